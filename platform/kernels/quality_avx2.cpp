// AVX2 quality kernels: 32 pixels per step.
#include <korvix/zv_image.h>

#include "quality.h"
#include "quality_simd.h"
#include "simd_avx2.h"

extern "C" const kx_quality_kernels kx_quality_kernels_avx2 = quality_simd<avx2>::table(ZV_PATH_AVX2, "avx2");
