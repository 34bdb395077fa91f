// AVX2 fused kernels: 32 pixels per step; rows end with the per-pixel forms.
//
// Two images can sit at the same offset within a page (callers' frames are
// often page-aligned, and owned images take one of only 64 offsets), so a
// store to one image and a load from another at the same pixel can look
// alike to the CPU's store-to-load check (4K aliasing) and stall the load.
// Matching therefore takes every sample of a block before it stores the
// block's results, and in the neighbourhood form (whose loads reach one
// pixel back) stores a block only after the next block's loads.
#include <immintrin.h>
#include <string.h>

#include "fused.h"
#include "fused_avx2_common.h"
#include "fused_scalar.h"

namespace {

inline __m256i absdiff(__m256i a, __m256i b) {
    return _mm256_or_si256(_mm256_subs_epu8(a, b), _mm256_subs_epu8(b, a));
}

// c shifted one pixel to the right with c[0] repeated: the left neighbours of
// a block at the start of a row (the repeated pixel is the centre itself).
inline __m256i shift_in_left(__m256i c) {
    const __m256i lanes = _mm256_permute2x128_si256(c, c, 0x08);  // [0, c.low]
    const __m256i l = _mm256_alignr_epi8(c, lanes, 15);
    return _mm256_blendv_epi8(l, c, _mm256_setr_epi8(-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
}

// c shifted one pixel to the left with c[31] repeated: the right neighbours
// of a block that ends the row.
inline __m256i shift_in_right(__m256i c) {
    const __m256i lanes = _mm256_permute2x128_si256(c, c, 0x81);  // [c.high, 0]
    const __m256i r = _mm256_alignr_epi8(lanes, c, 1);
    return _mm256_blendv_epi8(r, c, _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1));
}

// Smallest |f - r[x']| over the three columns around each pixel of the block
// at x, within the row of n pixels.
inline __m256i min3(__m256i f, const uint8_t* r, int x, int n) {
    const __m256i c = load(r + x);
    const __m256i l = x > 0 ? load(r + x - 1) : shift_in_left(c);
    const __m256i rt = x + 32 < n ? load(r + x + 1) : shift_in_right(c);
    return _mm256_min_epu8(absdiff(f, c), _mm256_min_epu8(absdiff(f, l), absdiff(f, rt)));
}

// kSmallTop: 1 <= similar_below <= 128, where d < similar_below is the sign
// bit of (127 + similar_below) - d, saturated at 0: one operation.
// kBinary: only whether any sample matches counts (the smallest difference
// is kept instead of a count): the any-match mask, or the foreground with
// min_matches 1.
// kForeground: the row's result is the foreground (fewer than min_matches
// samples match) instead of the matches.
// kCount: the number of samples when known at compile time (0: r->count),
// with every sample's bits written; the loop over the samples then unrolls
// whole and its pointers stay in registers.
template <bool kNeighbor, bool kBinary, bool kSmallTop, bool kForeground, int kCount = 0>
void match_row_t(const kx_fused_match_row* r) {
    const int n = r->width, count = kCount ? kCount : r->count, ahead = r->prefetch;
    const uint8_t* const f = r->frame;
    const uint8_t* const t = r->thresh;
    uint8_t* const acc = r->matches;
    uint8_t* const diff = r->difference;
    const int below = r->similar_below;
    const __m256i ones = _mm256_set1_epi8(-1), zero = _mm256_setzero_si256();
    const __m256i top = _mm256_set1_epi8(static_cast<char>(kSmallTop ? 127 + below : below > 0 ? below - 1 : 0));
    const uint32_t on = below > 0 ? ~0u : 0u;
    const __m256i total = _mm256_set1_epi8(static_cast<char>(count));
    const __m256i least = _mm256_set1_epi8(static_cast<char>(r->min_matches));
    // Locals, so that the stores through byte pointers do not make the
    // compiler read the row record again.
    const uint8_t* centre[KX_FUSED_MAX_ROW_SAMPLES];
    const uint8_t* above[KX_FUSED_MAX_ROW_SAMPLES];
    const uint8_t* below_rows[KX_FUSED_MAX_ROW_SAMPLES];
    uint8_t* bits[KX_FUSED_MAX_ROW_SAMPLES];
    for (int i = 0; i < count; ++i) {
        centre[i] = r->centre[i];
        above[i] = r->above[i];
        below_rows[i] = r->below[i];
        bits[i] = r->bits[i];
    }
    // The samples before `lead` all have bits; those after are tested one by one.
    int lead = 0;
    if (kCount) {
        lead = count;
    } else {
        while (lead < count && bits[lead]) ++lead;
    }
    struct result {
        __m256i matches, d;
    };
    auto compute = [&](int x) {
        const __m256i fv = load(f + x);
        const __m256i tv = load(t + x);
        // Binary: the smallest difference of any sample (some sample matches
        // where it is below t); count: how many samples missed.
        __m256i found = kBinary ? ones : zero;
        __m256i d = zero;
        auto sample = [&](int i, bool with_bits) {
            d = kNeighbor ? _mm256_min_epu8(min3(fv, centre[i], x, n),
                                            _mm256_min_epu8(min3(fv, above[i], x, n), min3(fv, below_rows[i], x, n)))
                          : absdiff(fv, load(centre[i] + x));
            if (!kNeighbor && ahead) _mm_prefetch(reinterpret_cast<const char*>(centre[i] + x + ahead), _MM_HINT_T0);
            // d < t  <=>  t - d (saturated) != 0
            found = kBinary ? _mm256_min_epu8(found, d)
                            : _mm256_sub_epi8(found, _mm256_cmpeq_epi8(_mm256_subs_epu8(tv, d), zero));
            if (with_bits) {
                uint32_t b;
                if (kSmallTop) {
                    b = uint32_t(_mm256_movemask_epi8(_mm256_subs_epu8(top, d)));
                } else {
                    // d < below  <=>  min(d, below - 1) == d, for below >= 1
                    b = uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_min_epu8(d, top), d))) & on;
                }
                memcpy(bits[i] + (x >> 3), &b, 4);
            }
        };
#pragma GCC unroll 32
        for (int i = 0; i < lead; ++i) sample(i, true);
        for (int i = lead; i < count; ++i) sample(i, bits[i] != nullptr);
        result res;
        // Binary: some sample matches where found < t; count: matches = total - found.
        const __m256i none = _mm256_cmpeq_epi8(_mm256_subs_epu8(tv, found), zero);
        if (kForeground) {
            res.matches = kBinary ? none
                                  : _mm256_xor_si256(
                                        _mm256_cmpeq_epi8(_mm256_subs_epu8(least, _mm256_sub_epi8(total, found)), zero),
                                        ones);
        } else {
            res.matches = kBinary ? _mm256_xor_si256(none, ones) : _mm256_sub_epi8(total, found);
        }
        res.d = d;
        return res;
    };
    // The difference is not read again while the frame is processed: where
    // its row is aligned it is streamed past the caches, which keeps them
    // for the samples and saves reading its lines before they are written.
    // So are the results and the copy of the thresholds when asked.
    uint8_t* const copy = r->thresh_copy;
    auto aligned = [](const uint8_t* p) { return p && (reinterpret_cast<uintptr_t>(p) & 31) == 0; };
    const bool stream = aligned(diff), stream_acc = r->stream && aligned(acc),
               stream_copy = r->stream && aligned(copy);
    auto put = [](uint8_t* p, __m256i v, bool streamed) {
        if (streamed)
            _mm256_stream_si256(reinterpret_cast<__m256i*>(p), v);
        else
            store(p, v);
    };
    auto commit = [&](int x, const result& res) {
        put(acc + x, res.matches, stream_acc);
        if (diff) put(diff + x, res.d, stream);
        if (copy) put(copy + x, load(t + x), stream_copy);
    };
    int x = 0;
    if (n >= 32) {
        if (kNeighbor) {
            result pending = compute(0);
            for (x = 32; x + 32 <= n; x += 32) {
                const result next = compute(x);
                commit(x - 32, pending);
                pending = next;
            }
            commit(x - 32, pending);
        } else {
            for (; x + 32 <= n; x += 32) commit(x, compute(x));
        }
    }
    for (; x < n; ++x) match_pixel(r, x);
}

// The plain difference with every sample's bits wanted, for the usual
// numbers of samples of one model.
template <bool kBinary, bool kForeground>
bool match_row_known(const kx_fused_match_row* r) {
    if (!all_bits_wanted(r)) return false;
    switch (r->count) {
        case 1: match_row_t<false, kBinary, true, kForeground, 1>(r); return true;
        case 2: match_row_t<false, kBinary, true, kForeground, 2>(r); return true;
        case 3: match_row_t<false, kBinary, true, kForeground, 3>(r); return true;
        case 4: match_row_t<false, kBinary, true, kForeground, 4>(r); return true;
        case 5: match_row_t<false, kBinary, true, kForeground, 5>(r); return true;
        case 6: match_row_t<false, kBinary, true, kForeground, 6>(r); return true;
        case 7: match_row_t<false, kBinary, true, kForeground, 7>(r); return true;
        case 8: match_row_t<false, kBinary, true, kForeground, 8>(r); return true;
        default: return false;
    }
}

template <bool kNeighbor, bool kBinary, bool kForeground>
void match_row_top(const kx_fused_match_row* r) {
    if (r->similar_below >= 1 && r->similar_below <= 128) {
        if (!kNeighbor && match_row_known<kBinary, kForeground>(r)) return;
        match_row_t<kNeighbor, kBinary, true, kForeground>(r);
    } else {
        match_row_t<kNeighbor, kBinary, false, kForeground>(r);
    }
}

template <bool kNeighbor>
void match_row_form(const kx_fused_match_row* r) {
    if (r->foreground)
        r->min_matches == 1 ? match_row_top<kNeighbor, true, true>(r) : match_row_top<kNeighbor, false, true>(r);
    else
        r->binary ? match_row_top<kNeighbor, true, false>(r) : match_row_top<kNeighbor, false, false>(r);
}

void avx2_match_row(const kx_fused_match_row* r) {
    r->neighbor ? match_row_form<true>(r) : match_row_form<false>(r);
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

// 32 bits -> 32 bytes, 0xff where the bit is set.
inline __m256i expand(uint32_t bits) {
    const __m256i spread = _mm256_shuffle_epi8(
        _mm256_set1_epi32(static_cast<int>(bits)),
        _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3,
                         3, 3, 3));
    const __m256i select = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
    return _mm256_cmpeq_epi8(_mm256_and_si256(spread, select), select);
}

// The decisions are made on 32-bit masks in general registers: which pixels
// each sample takes. A sample is read and written only where it takes a
// pixel, and a block it takes whole is written without being read.
void avx2_blend_bits_row(const kx_fused_blend_bits_row* r) {
    const int n = r->width, last = r->count - 1;
    int x = 0;
    for (; x + 32 <= n; x += 32) {
        uint32_t open = open32(r->exclusion + x);
        if (!open) continue;
        const __m256i fv = load(r->frame + x);
        for (int j = 0; j <= last && open; ++j) {
            uint32_t take = open;
            if (j < last) {
                take &= bits32_at(r->bits[j], x);
                if (!take) continue;
            }
            open &= ~take;
            uint8_t* s = r->samples[j] + x;
            store(s, take == ~0u ? fv : _mm256_blendv_epi8(load(s), fv, expand(take)));
        }
    }
    for (; x < n; ++x) blend_bits_pixel(r, x);
}

// Orders the streamed stores of the difference before later stores.
void avx2_finish() { _mm_sfence(); }

}  // namespace

extern "C" const kx_fused_kernels kx_fused_kernels_avx2 = {"avx2", avx2_match_row, avx2_blend_row,
                                                           avx2_blend_bits_row, avx2_finish};
extern "C" const kx_fused_kernels kx_fused_kernels_avx512 = {"avx512", kx_fused_match_row_avx512, avx2_blend_row,
                                                             kx_fused_blend_bits_row_avx512, avx2_finish};
