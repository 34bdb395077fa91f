// SSE2 quality kernels: 16 pixels per step.
#include <korvix/zv_image.h>

#include "quality.h"
#include "quality_simd.h"
#include "simd_sse2.h"

extern "C" const kx_quality_kernels kx_quality_kernels_sse2 = quality_simd<sse2>::table(ZV_PATH_SSE2, "sse2");
