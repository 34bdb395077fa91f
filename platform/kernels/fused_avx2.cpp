// AVX2 fused kernels: 32 pixels per step, every sample of the model within
// the step, so each sample byte is read once per frame; rows end with the
// per-pixel forms.
#include <immintrin.h>

#include "fused.h"
#include "fused_scalar.h"

namespace {

inline __m256i load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void store(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
inline __m256i absdiff(__m256i a, __m256i b) {
    return _mm256_or_si256(_mm256_subs_epu8(a, b), _mm256_subs_epu8(b, a));
}
inline __m256i min3(__m256i f, const uint8_t* r) {
    return _mm256_min_epu8(absdiff(f, load(r)),
                           _mm256_min_epu8(absdiff(f, load(r - 1)), absdiff(f, load(r + 1))));
}

// Pixels x .. x + 31 of a row. neighbor: x - 1 and x + 32 lie within the row.
template <bool kNeighbor, bool kBinary>
inline void match_block(const kx_fused_match_row* r, int x, __m256i similar_top, __m256i similar_on) {
    const __m256i ones = _mm256_set1_epi8(-1), one = _mm256_set1_epi8(1);
    const __m256i f = load(r->frame + x), t = load(r->thresh + x);
    __m256i acc = _mm256_setzero_si256(), d = acc;
    for (int i = 0; i < r->count; ++i) {
        if (kNeighbor)
            d = _mm256_min_epu8(min3(f, r->centre[i] + x),
                                _mm256_min_epu8(min3(f, r->above[i] + x), min3(f, r->below[i] + x)));
        else
            d = absdiff(f, load(r->centre[i] + x));
        // d < t  <=>  max(d, t) != d
        const __m256i m = _mm256_xor_si256(_mm256_cmpeq_epi8(_mm256_max_epu8(d, t), d), ones);
        acc = kBinary ? _mm256_or_si256(acc, m) : _mm256_adds_epu8(acc, _mm256_and_si256(m, one));
        // d < below  <=>  min(d, below - 1) == d, for below >= 1
        if (r->similar[i])
            store(r->similar[i] + x,
                  _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_min_epu8(d, similar_top), d), similar_on));
    }
    if (r->difference) store(r->difference + x, d);
    store(r->matches + x, acc);
}

template <bool kNeighbor, bool kBinary>
void match_row_t(const kx_fused_match_row* r) {
    const int n = r->width;
    const int below = r->similar_below;
    const __m256i top = _mm256_set1_epi8(static_cast<char>(below > 0 ? below - 1 : 0));
    const __m256i on = _mm256_set1_epi8(below > 0 ? -1 : 0);
    int x = 0;
    if (kNeighbor) {
        // Blocks stay within columns 1 .. n - 2 so that no neighbour lies beyond the row.
        if (n < 1) return;
        match_pixel(r, 0);
        x = 1;
        for (; x + 32 <= n - 1; x += 32) match_block<true, kBinary>(r, x, top, on);
    } else {
        for (; x + 32 <= n; x += 32) match_block<false, kBinary>(r, x, top, on);
    }
    for (; x < n; ++x) match_pixel(r, x);
}

void avx2_match_row(const kx_fused_match_row* r) {
    if (r->neighbor)
        r->binary ? match_row_t<true, true>(r) : match_row_t<true, false>(r);
    else
        r->binary ? match_row_t<false, true>(r) : match_row_t<false, false>(r);
}

void avx2_blend_row(const kx_fused_blend_row* r) {
    const int n = r->width, last = r->count - 1;
    const __m256i ones = _mm256_set1_epi8(-1), zero = _mm256_setzero_si256();
    int x = 0;
    for (; x + 32 <= n; x += 32) {
        const __m256i f = load(r->frame + x);
        __m256i open = _mm256_xor_si256(load(r->exclusion + x), ones);
        for (int j = 0; j < last; ++j) {
            const __m256i take = _mm256_and_si256(load(r->masks[j] + x), open);
            const __m256i keep = _mm256_cmpeq_epi8(take, zero);
            store(r->samples[j] + x, _mm256_blendv_epi8(f, load(r->samples[j] + x), keep));
            open = _mm256_andnot_si256(take, open);
        }
        const __m256i keep = _mm256_cmpeq_epi8(open, zero);
        store(r->samples[last] + x, _mm256_blendv_epi8(f, load(r->samples[last] + x), keep));
    }
    for (; x < n; ++x) blend_pixel(r, x);
}

}  // namespace

extern "C" const kx_fused_kernels kx_fused_kernels_avx2 = {"avx2", avx2_match_row, avx2_blend_row};
