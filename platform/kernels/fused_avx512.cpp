// AVX-512 (BW and VL) forms of the fused kernels, for the common cases; the
// others go to the AVX2 table.
//
// Matching, plain difference, every sample's bits wanted: 64 pixels per
// step. A comparison gives a sample's similarity bits straight in a mask
// register, which is the bit row's layout, so it is stored as it is; the
// count form adds one under the mask of the samples that match. The row's
// end is a masked step whose loads and stores stop at the row.
//
// The similarity update from bit masks, 32 pixels per step: byte-masked
// stores write a sample exactly where it takes pixels, without reading it
// first and without a branch per sample. In a scene that is mostly still,
// the first sample takes the whole block in about seven blocks out of ten,
// and which of the others take the rest is close to random. So the first
// sample is stored and the block left when nothing remains (a well-predicted
// branch); otherwise every further sample gets its masked store, the empty
// ones included: an empty masked store touches no memory, and is cheaper
// than a mispredicted branch around it. Storing to every sample in every
// block instead fills the store queue when the samples come from memory
// (large frames).
#include <immintrin.h>
#include <stdint.h>
#include <string.h>

#include "fused.h"
#include "fused_avx2_common.h"
#include "fused_scalar.h"

namespace {

// One row's matching; the record's fields are copied in, so that the stores
// through byte pointers do not make the compiler read the record again.
// kBinary: only whether any sample matches counts (the smallest difference
// is kept instead of a count). kForeground: the result is the foreground
// (fewer than min_matches samples match) instead of the matches. kCount: the
// number of samples when known at compile time (0: r->count). The first
// `lead` samples have bits, the others none.
template <bool kBinary, bool kForeground, int kCount>
struct Matcher {
    Matcher(const kx_fused_match_row* r, int lead_)
        : frame(r->frame), thresh(r->thresh), matches(r->matches), difference(r->difference),
          thresh_copy(r->thresh_copy),
          // The difference is not read again while the frame is processed:
          // where its row is aligned it is streamed past the caches; so are
          // the results and the copy of the thresholds when asked.
          stream(aligned(r->difference)), stream_matches(r->stream && aligned(r->matches)),
          stream_copy(r->stream && aligned(r->thresh_copy)),
          n(r->width), ahead(r->prefetch), count(kCount ? kCount : r->count), lead(lead_),
          below(_mm512_set1_epi8(static_cast<char>(r->similar_below))),
          least(_mm512_set1_epi8(static_cast<char>(r->min_matches))) {
        for (int i = 0; i < count; ++i) {
            centre[i] = r->centre[i];
            bits[i] = r->bits[i];
        }
    }

    // The 64 pixels from x (kFull) or the n - x < 64 that end the row.
    template <bool kFull>
    void step(int x) const {
        const __mmask64 in = kFull ? ~__mmask64(0) : (__mmask64(1) << (n - x)) - 1;
        const __m512i fv = _mm512_maskz_loadu_epi8(in, frame + x);
        const __m512i tv = _mm512_maskz_loadu_epi8(in, thresh + x);
        // Binary: the smallest difference of any sample; count: how many match.
        __m512i found = kBinary ? _mm512_set1_epi8(-1) : _mm512_setzero_si512();
        __m512i d = _mm512_setzero_si512();
        // The bytes of the bit rows that hold the step's pixels.
        const __mmask16 bit_bytes = kFull ? 0xff : __mmask16((1u << ((n - x + 7) / 8)) - 1);
        auto sample = [&](int i, bool with_bits) {
            const __m512i s = _mm512_maskz_loadu_epi8(in, centre[i] + x);
            d = _mm512_sub_epi8(_mm512_max_epu8(fv, s), _mm512_min_epu8(fv, s));
            if (ahead) _mm_prefetch(reinterpret_cast<const char*>(centre[i] + x + ahead), _MM_HINT_T0);
            if (kBinary)
                found = _mm512_min_epu8(found, d);
            else
                found = _mm512_mask_add_epi8(found, _mm512_cmplt_epu8_mask(d, tv), found, _mm512_set1_epi8(1));
            if (!with_bits) return;
            const uint64_t b = _mm512_cmplt_epu8_mask(d, below);
            if (kFull)
                memcpy(bits[i] + (x >> 3), &b, 8);
            else
                _mm_mask_storeu_epi8(bits[i] + (x >> 3), bit_bytes, _mm_cvtsi64_si128(static_cast<long long>(b)));
        };
#pragma GCC unroll 8
        for (int i = 0; i < (kCount ? kCount : lead); ++i) sample(i, true);
        if (!kCount)
            for (int i = lead; i < count; ++i) sample(i, false);
        __mmask64 set;
        if (kForeground)
            set = kBinary ? _mm512_cmpge_epu8_mask(found, tv) : _mm512_cmplt_epu8_mask(found, least);
        else
            set = kBinary ? _mm512_cmplt_epu8_mask(found, tv) : 0;
        const __m512i result = kForeground || kBinary ? _mm512_movm_epi8(set) : found;
        put<kFull>(matches + x, in, result, stream_matches);
        if (difference) put<kFull>(difference + x, in, d, stream);
        if (thresh_copy) put<kFull>(thresh_copy + x, in, tv, stream_copy);
    }

    static bool aligned(const uint8_t* p) { return p && (reinterpret_cast<uintptr_t>(p) & 63) == 0; }

    template <bool kFull>
    static void put(uint8_t* p, __mmask64 in, __m512i v, bool streamed) {
        if (streamed && kFull)
            _mm512_stream_si512(reinterpret_cast<__m512i*>(p), v);
        else
            _mm512_mask_storeu_epi8(p, in, v);
    }

    const uint8_t* const frame;
    const uint8_t* const thresh;
    uint8_t* const matches;
    uint8_t* const difference;
    uint8_t* const thresh_copy;
    const bool stream, stream_matches, stream_copy;
    const int n, ahead, count, lead;
    const __m512i below, least;
    const uint8_t* centre[kCount ? kCount : KX_FUSED_MAX_ROW_SAMPLES];
    uint8_t* bits[kCount ? kCount : KX_FUSED_MAX_ROW_SAMPLES];
};

template <bool kBinary, bool kForeground, int kCount>
void match_row_t(const kx_fused_match_row* r, int lead) {
    const Matcher<kBinary, kForeground, kCount> m(r, lead);
    int x = 0;
    for (; x + 64 <= m.n; x += 64) m.template step<true>(x);
    if (x < m.n) m.template step<false>(x);
}

// One model's samples, every one with bits, in the usual numbers; any other
// count or a leading run of samples with bits followed by samples without.
template <bool kBinary, bool kForeground>
void match_row_counted(const kx_fused_match_row* r, int lead) {
    if (lead == r->count) {
        switch (r->count) {
            case 1: match_row_t<kBinary, kForeground, 1>(r, lead); return;
            case 2: match_row_t<kBinary, kForeground, 2>(r, lead); return;
            case 3: match_row_t<kBinary, kForeground, 3>(r, lead); return;
            case 4: match_row_t<kBinary, kForeground, 4>(r, lead); return;
            case 5: match_row_t<kBinary, kForeground, 5>(r, lead); return;
            case 6: match_row_t<kBinary, kForeground, 6>(r, lead); return;
            case 7: match_row_t<kBinary, kForeground, 7>(r, lead); return;
            case 8: match_row_t<kBinary, kForeground, 8>(r, lead); return;
            default: break;
        }
    }
    match_row_t<kBinary, kForeground, 0>(r, lead);
}

// The number of leading samples with bits, or -1 when a later sample has bits too.
int leading_bits(const kx_fused_match_row* r) {
    int lead = 0;
    while (lead < r->count && r->bits[lead]) ++lead;
    for (int i = lead; i < r->count; ++i)
        if (r->bits[i]) return -1;
    return lead;
}

}  // namespace

extern "C" void kx_fused_match_row_avx512(const kx_fused_match_row* r) {
    const int lead = r->neighbor ? -1 : leading_bits(r);
    // Bits from an unsigned comparison with a byte: similar_below 1 to 255,
    // or any value when no sample wants bits.
    if (lead >= 0 && (lead == 0 || (r->similar_below >= 1 && r->similar_below <= 255))) {
        if (r->foreground)
            r->min_matches == 1 ? match_row_counted<true, true>(r, lead) : match_row_counted<false, true>(r, lead);
        else
            r->binary ? match_row_counted<true, false>(r, lead) : match_row_counted<false, false>(r, lead);
        return;
    }
    kx_fused_kernels_avx2.match_row(r);
}

extern "C" void kx_fused_blend_bits_row_avx512(const kx_fused_blend_bits_row* r) {
    const int n = r->width, last = r->count - 1;
    int x = 0;
    for (; x + 32 <= n; x += 32) {
        uint32_t open = open32(r->exclusion + x);
        if (!open) continue;
        const __m256i fv = load(r->frame + x);
        int j = 0;
        if (last > 0) {
            const uint32_t take = open & bits32_at(r->bits[0], x);
            _mm256_mask_storeu_epi8(r->samples[0] + x, take, fv);
            open &= ~take;
            if (!open) continue;
            j = 1;
        }
        for (; j < last; ++j) {
            const uint32_t take = open & bits32_at(r->bits[j], x);
            _mm256_mask_storeu_epi8(r->samples[j] + x, take, fv);
            open &= ~take;
        }
        _mm256_mask_storeu_epi8(r->samples[last] + x, open, fv);
    }
    for (; x < n; ++x) blend_bits_pixel(r, x);
}
