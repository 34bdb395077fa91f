// AVX-512 (BW and VL) form of the similarity update from bit masks, 32 pixels
// per step. Byte-masked stores write a sample exactly where it takes pixels,
// without reading it first and without a branch per sample.
//
// In a scene that is mostly still, the first sample takes the whole block in
// about seven blocks out of ten, and which of the others take the rest is
// close to random. So the first sample is stored and the block left when
// nothing remains (a well-predicted branch); otherwise every further sample
// gets its masked store, the empty ones included: an empty masked store
// touches no memory, and is cheaper than a mispredicted branch around it.
// Storing to every sample in every block instead fills the store queue when
// the samples come from memory (large frames).
#include <immintrin.h>
#include <string.h>

#include "fused.h"
#include "fused_scalar.h"

namespace {

inline __m256i load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

inline uint32_t bits_at(const uint8_t* bits, int x) {
    uint32_t b;
    memcpy(&b, bits + (x >> 3), 4);
    return b;
}

}  // namespace

extern "C" void kx_fused_blend_bits_row_avx512(const kx_fused_blend_bits_row* r) {
    const int n = r->width, last = r->count - 1;
    const __m256i ones = _mm256_set1_epi8(-1);
    int x = 0;
    for (; x + 32 <= n; x += 32) {
        uint32_t open = ~uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(load(r->exclusion + x), ones)));
        if (!open) continue;
        const __m256i fv = load(r->frame + x);
        int j = 0;
        if (last > 0) {
            const uint32_t take = open & bits_at(r->bits[0], x);
            _mm256_mask_storeu_epi8(r->samples[0] + x, take, fv);
            open &= ~take;
            if (!open) continue;
            j = 1;
        }
        for (; j < last; ++j) {
            const uint32_t take = open & bits_at(r->bits[j], x);
            _mm256_mask_storeu_epi8(r->samples[j] + x, take, fv);
            open &= ~take;
        }
        _mm256_mask_storeu_epi8(r->samples[last] + x, open, fv);
    }
    for (; x < n; ++x) blend_bits_pixel(r, x);
}
