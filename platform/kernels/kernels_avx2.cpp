// AVX2 row kernels: 32 pixels per step.
#include <immintrin.h>

#include "kernels_simd.h"

namespace {

struct avx2 {
    using reg = __m256i;
    static constexpr int lanes = 32;
    static reg load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    static void store(uint8_t* p, reg v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
    static reg zero() { return _mm256_setzero_si256(); }
    static reg ones() { return _mm256_set1_epi8(-1); }
    static reg set1(uint8_t v) { return _mm256_set1_epi8(static_cast<char>(v)); }
    static reg adds(reg a, reg b) { return _mm256_adds_epu8(a, b); }
    static reg subs(reg a, reg b) { return _mm256_subs_epu8(a, b); }
    static reg min(reg a, reg b) { return _mm256_min_epu8(a, b); }
    static reg max(reg a, reg b) { return _mm256_max_epu8(a, b); }
    static reg cmpeq(reg a, reg b) { return _mm256_cmpeq_epi8(a, b); }
    static reg or_(reg a, reg b) { return _mm256_or_si256(a, b); }
    static reg and_(reg a, reg b) { return _mm256_and_si256(a, b); }
    static reg xor_(reg a, reg b) { return _mm256_xor_si256(a, b); }
    static reg andnot(reg a, reg b) { return _mm256_andnot_si256(a, b); }  // ~a & b
    static reg sad0(reg a) { return _mm256_sad_epu8(a, _mm256_setzero_si256()); }
    static reg add64(reg a, reg b) { return _mm256_add_epi64(a, b); }
    static reg add8(reg a, reg b) { return _mm256_add_epi8(a, b); }
    static reg sub8(reg a, reg b) { return _mm256_sub_epi8(a, b); }
    static reg set1_16(uint16_t v) { return _mm256_set1_epi16(static_cast<short>(v)); }
    // Byte/word conversions interleave within each 128-bit lane, so a pack
    // of the two unpacked halves restores the bytes' order.
    static reg unpacklo8(reg a, reg b) { return _mm256_unpacklo_epi8(a, b); }
    static reg unpackhi8(reg a, reg b) { return _mm256_unpackhi_epi8(a, b); }
    static reg packus16(reg a, reg b) { return _mm256_packus_epi16(a, b); }
    // The words of a, then those of b, as bytes in that order: the lane-wise
    // pack gives a.low b.low a.high b.high in 64-bit quarters.
    static reg pack16_in_order(reg a, reg b) {
        return _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
    }
    static reg add16(reg a, reg b) { return _mm256_add_epi16(a, b); }
    static reg mullo16(reg a, reg b) { return _mm256_mullo_epi16(a, b); }
    static reg mulhi16(reg a, reg b) { return _mm256_mulhi_epu16(a, b); }
    template <int N>
    static reg srli16(reg a) { return _mm256_srli_epi16(a, N); }
    static uint64_t sum64(reg a) {
        __m128i s = _mm_add_epi64(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
        return uint64_t(_mm_cvtsi128_si64(s)) + uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(s, s)));
    }
};

}  // namespace

namespace {

// d = table[a] with byte shuffles over the table's 16 rows of 16 entries.
// A shuffle picks by the index's low nibble and gives 0 where its bit 7 is
// set, so rows k and k + 8 shuffled by the pixels with bit 7 kept and with
// bit 7 flipped, then ORed, give the right one of the two rows. Bits 4, 5
// and 6 then choose among the eight results by a tree of byte blends, each
// bit shifted to the top of its byte where the blend reads it.
void avx2_lut(uint8_t* d, const uint8_t* a, const uint8_t* table, int n) {
    int x = 0;
    if (n >= 32) {
        __m256i rows[16];
        for (int k = 0; k < 16; ++k)
            rows[k] = _mm256_broadcastsi128_si256(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 16 * k)));
        const __m256i keep = _mm256_set1_epi8(static_cast<char>(0x8f));
        const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
        for (; x + 32 <= n; x += 32) {
            const __m256i v = avx2::load(a + x);
            const __m256i low = _mm256_and_si256(v, keep), high = _mm256_xor_si256(low, flip);
            __m256i t[8];
            for (int k = 0; k < 8; ++k)
                t[k] = _mm256_or_si256(_mm256_shuffle_epi8(rows[k], low),
                                       _mm256_shuffle_epi8(rows[k + 8], high));
            const __m256i bit4 = _mm256_slli_epi16(v, 3), bit5 = _mm256_slli_epi16(v, 2),
                          bit6 = _mm256_slli_epi16(v, 1);
            for (int k = 0; k < 4; ++k) t[k] = _mm256_blendv_epi8(t[2 * k], t[2 * k + 1], bit4);
            for (int k = 0; k < 2; ++k) t[k] = _mm256_blendv_epi8(t[2 * k], t[2 * k + 1], bit5);
            avx2::store(d + x, _mm256_blendv_epi8(t[0], t[1], bit6));
        }
    }
    for (; x < n; ++x) d[x] = table[a[x]];
}

constexpr zv_kernels avx2_table() {
    zv_kernels k = simd<avx2>::table(ZV_PATH_AVX2, "avx2");
    k.lut = avx2_lut;
    return k;
}

}  // namespace

extern "C" const zv_kernels zv_kernels_avx2 = avx2_table();
