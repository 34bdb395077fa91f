// Pieces of the AVX2 fused kernels that their AVX-512 forms use too; both
// files are built with AVX2 at least. Like fused_scalar.h, the header is
// included into one anonymous namespace per translation unit, so that code
// built for one instruction set is never shared with another.
#ifndef KORVIX_PLATFORM_KERNELS_FUSED_AVX2_COMMON_H
#define KORVIX_PLATFORM_KERNELS_FUSED_AVX2_COMMON_H

#include <immintrin.h>
#include <stdint.h>
#include <string.h>

#include "fused.h"

namespace {

inline __m256i load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void store(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// The bits of the 32 pixels from x (a multiple of 8) of a bit row.
inline uint32_t bits32_at(const uint8_t* bits, int x) {
    uint32_t b;
    memcpy(&b, bits + (x >> 3), 4);
    return b;
}

// One bit per pixel of the 32 at exclusion, set where the pixel may be
// learnt: where its exclusion byte is not 255.
inline uint32_t open32(const uint8_t* exclusion) {
    return ~uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(load(exclusion), _mm256_set1_epi8(-1))));
}

// Whether the row wants every sample's similarity bits.
inline bool all_bits_wanted(const kx_fused_match_row* r) {
    for (int i = 0; i < r->count; ++i)
        if (!r->bits[i]) return false;
    return true;
}

}  // namespace

#endif
