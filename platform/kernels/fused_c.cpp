// Portable fused kernels, one pixel at a time (the compiler may vectorise
// them), and the choice of the fused table for the current kernel path.
#include <korvix/zv_image.h>

#include "fused.h"
#include "fused_scalar.h"
#include "kernels.h"

namespace {

void portable_match_row(const kx_fused_match_row* r) {
    for (int x = 0; x < r->width; ++x) match_pixel(r, x);
}

void portable_blend_row(const kx_fused_blend_row* r) {
    for (int x = 0; x < r->width; ++x) blend_pixel(r, x);
}

void portable_blend_bits_row(const kx_fused_blend_bits_row* r) {
    for (int x = 0; x < r->width; ++x) blend_bits_pixel(r, x);
}

void portable_finish() {}

}  // namespace

extern "C" {

const kx_fused_kernels kx_fused_kernels_portable = {"portable", portable_match_row, portable_blend_row,
                                                    portable_blend_bits_row, portable_finish};

#if defined(__x86_64__)
int kx_fused_avx512_available(void) {
    return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") ? 1 : 0;
}
#endif

const kx_fused_kernels* kx_fused_kernels_get(void) {
    switch (zv_kernels_get()->path) {
        case ZV_PATH_C:
            return nullptr;
#if defined(__x86_64__)
        case ZV_PATH_AVX2: {
            static const bool avx512 = kx_fused_avx512_available() != 0;
            return avx512 ? &kx_fused_kernels_avx512 : &kx_fused_kernels_avx2;
        }
#endif
        default:
            return &kx_fused_kernels_portable;
    }
}

}  // extern "C"
