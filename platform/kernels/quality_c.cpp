// The reference quality kernels (the plain loops of quality_loops.h) and
// the choice of the quality table for the current kernel path.
#include <korvix/zv_image.h>

#include "kernels.h"
#include "quality.h"
#include "quality_loops.h"

extern "C" {

const kx_quality_kernels kx_quality_kernels_c = loops_table(ZV_PATH_C, "c");

const kx_quality_kernels* kx_quality_kernels_for_path(int path) {
    switch (path) {
        case ZV_PATH_C:
            return &kx_quality_kernels_c;
#if defined(__x86_64__)
        case ZV_PATH_SSE2:
            return __builtin_cpu_supports("sse2") ? &kx_quality_kernels_sse2 : nullptr;
        case ZV_PATH_AVX2:
            return __builtin_cpu_supports("avx2") ? &kx_quality_kernels_avx2 : nullptr;
#endif
        default:
            return nullptr;
    }
}

const kx_quality_kernels* kx_quality_kernels_get(void) {
    const kx_quality_kernels* k = kx_quality_kernels_for_path(zv_kernels_get()->path);
    return k ? k : &kx_quality_kernels_c;
}

}  // extern "C"
