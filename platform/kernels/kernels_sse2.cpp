// SSE2 row kernels: 16 pixels per step.
#include <emmintrin.h>

#include "kernels_simd.h"
#include "simd_sse2.h"

extern "C" const zv_kernels zv_kernels_sse2 = simd<sse2>::table(ZV_PATH_SSE2, "sse2");
