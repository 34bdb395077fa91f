// AVX2 fused kernels: 32 pixels per step; rows end with the per-pixel forms.
//
// All images of one size have their buffers at the same offset within a
// page, so a store to one image and a load from another at the same pixel
// look alike to the CPU's store-to-load check (4K aliasing) and stall the
// load. Matching therefore runs one sample at a time over a band of rows,
// so that its stores lie behind its loads; the blend loads every sample of a
// step first and keeps its results on the stack until the step's last load.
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

template <bool kNeighbor, bool kBinary>
void match_step_t(const kx_fused_match_step* s) {
    // Locals, so that the stores through byte pointers do not make the
    // compiler read the step again.
    const uint8_t* const f = s->frame;
    const uint8_t* const t = s->thresh;
    const uint8_t* const a = s->above;
    const uint8_t* const c = s->centre;
    const uint8_t* const b = s->below;
    uint8_t* const sim = s->similar;
    uint8_t* const acc = s->matches;
    uint8_t* const diff = s->difference;
    const int n = s->width, first = s->first, below = s->similar_below;
    const __m256i ones = _mm256_set1_epi8(-1), one = _mm256_set1_epi8(1);
    const __m256i top = _mm256_set1_epi8(static_cast<char>(below > 0 ? below - 1 : 0));
    const __m256i on = _mm256_set1_epi8(below > 0 ? -1 : 0);
    int x = 0, end = n;
    if (kNeighbor) {
        // Blocks stay within columns 1 .. n - 2, so no neighbour lies beyond the row.
        if (n < 1) return;
        match_pixel(s, 0);
        x = 1;
        end = n - 1;
    }
    // One block of 32 pixels is computed, then the block before it stored:
    // the neighbourhood reads the centre row one pixel to the left, which
    // the previous block's stores would otherwise hide (same offset within
    // the page, see above). A block that overlaps the one before it (the
    // second of a neighbourhood row, the last of a row) reads its counts
    // before that block is stored, so it recomputes the shared pixels to the
    // same values.
    // Masks are streamed past the caches only where a row is made of whole
    // aligned blocks: a line written both ways would be flushed again.
    const bool stream = !kNeighbor && sim && n % 32 == 0 && (reinterpret_cast<uintptr_t>(sim) & 31) == 0;
    struct result {
        __m256i sum, similar, d;
    };
    auto compute = [&](int x) {
        const __m256i fv = load(f + x);
        const __m256i d = kNeighbor ? _mm256_min_epu8(min3(fv, c + x),
                                                      _mm256_min_epu8(min3(fv, a + x), min3(fv, b + x)))
                                    : absdiff(fv, load(c + x));
        // d < t  <=>  max(d, t) != d
        const __m256i m = _mm256_xor_si256(_mm256_cmpeq_epi8(_mm256_max_epu8(d, load(t + x)), d), ones);
        const __m256i prev = first ? _mm256_setzero_si256() : load(acc + x);
        result r;
        r.sum = kBinary ? _mm256_or_si256(prev, m) : _mm256_adds_epu8(prev, _mm256_and_si256(m, one));
        // d < below  <=>  min(d, below - 1) == d, for below >= 1
        r.similar = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_min_epu8(d, top), d), on);
        r.d = d;
        return r;
    };
    auto commit = [&](int x, const result& r) {
        store(acc + x, r.sum);
        if (sim) {
            if (stream)
                _mm256_stream_si256(reinterpret_cast<__m256i*>(sim + x), r.similar);
            else
                store(sim + x, r.similar);
        }
        if (diff) store(diff + x, r.d);
    };
    const int start = x;
    if (end - start >= 32) {
        int at = start;
        result pending = compute(at);
        auto next = [&](int position) {
            const result r = compute(position);
            commit(at, pending);
            pending = r;
            at = position;
        };
        x = start + 32;
        for (; x + 32 <= end; x += 32) next(x);
        if (x < end) next(end - 32);
        commit(at, pending);
        x = end;
    }
    for (; x < n; ++x) match_pixel(s, x);
}

void avx2_match_step(const kx_fused_match_step* s) {
    if (s->neighbor)
        s->binary ? match_step_t<true, true>(s) : match_step_t<true, false>(s);
    else
        s->binary ? match_step_t<false, true>(s) : match_step_t<false, false>(s);
}

// 64 pixels (one cache line of every image) per step. A sample that takes
// no pixel of the step is not stored, so its line stays clean and need not
// be written back: each pixel goes to one sample only.
void avx2_blend_row(const kx_fused_blend_row* r) {
    const int n = r->width, last = r->count - 1;
    const __m256i ones = _mm256_set1_epi8(-1), zero = _mm256_setzero_si256();
    __m256i held[2 * KX_FUSED_MAX_SAMPLES];
    int x = 0;
    for (; x + 64 <= n; x += 64) {
        const __m256i f0 = load(r->frame + x), f1 = load(r->frame + x + 32);
        __m256i open0 = _mm256_xor_si256(load(r->exclusion + x), ones);
        __m256i open1 = _mm256_xor_si256(load(r->exclusion + x + 32), ones);
        uint32_t taken = 0;
        for (int j = 0; j < last; ++j) {
            const __m256i take0 = _mm256_and_si256(load(r->masks[j] + x), open0);
            const __m256i take1 = _mm256_and_si256(load(r->masks[j] + x + 32), open1);
            held[2 * j] = _mm256_blendv_epi8(f0, load(r->samples[j] + x), _mm256_cmpeq_epi8(take0, zero));
            held[2 * j + 1] =
                _mm256_blendv_epi8(f1, load(r->samples[j] + x + 32), _mm256_cmpeq_epi8(take1, zero));
            const __m256i any = _mm256_or_si256(take0, take1);
            taken |= uint32_t(!_mm256_testz_si256(any, any)) << j;
            open0 = _mm256_andnot_si256(take0, open0);
            open1 = _mm256_andnot_si256(take1, open1);
        }
        held[2 * last] = _mm256_blendv_epi8(f0, load(r->samples[last] + x), _mm256_cmpeq_epi8(open0, zero));
        held[2 * last + 1] =
            _mm256_blendv_epi8(f1, load(r->samples[last] + x + 32), _mm256_cmpeq_epi8(open1, zero));
        const __m256i any = _mm256_or_si256(open0, open1);
        taken |= uint32_t(!_mm256_testz_si256(any, any)) << last;
        for (int j = 0; j <= last; ++j) {
            if (!(taken >> j & 1)) continue;
            store(r->samples[j] + x, held[2 * j]);
            store(r->samples[j] + x + 32, held[2 * j + 1]);
        }
    }
    for (; x + 32 <= n; x += 32) {
        const __m256i f = load(r->frame + x);
        __m256i open = _mm256_xor_si256(load(r->exclusion + x), ones);
        for (int j = 0; j < last; ++j) {
            const __m256i take = _mm256_and_si256(load(r->masks[j] + x), open);
            held[j] = _mm256_blendv_epi8(f, load(r->samples[j] + x), _mm256_cmpeq_epi8(take, zero));
            open = _mm256_andnot_si256(take, open);
        }
        held[last] = _mm256_blendv_epi8(f, load(r->samples[last] + x), _mm256_cmpeq_epi8(open, zero));
        for (int j = 0; j <= last; ++j) store(r->samples[j] + x, held[j]);
    }
    for (; x < n; ++x) blend_pixel(r, x);
}

// Orders the streaming stores of the similarity masks before later stores.
void avx2_finish() { _mm_sfence(); }

}  // namespace

extern "C" const kx_fused_kernels kx_fused_kernels_avx2 = {"avx2", avx2_match_step, avx2_blend_row,
                                                           avx2_finish};
