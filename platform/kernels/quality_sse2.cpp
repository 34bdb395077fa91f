// SSE2 quality kernels.
#include <korvix/zv_image.h>

#include "quality.h"
#include "quality_loops.h"

extern "C" const kx_quality_kernels kx_quality_kernels_sse2 = loops_table(ZV_PATH_SSE2, "sse2");
