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
    static uint64_t sum64(reg a) {
        __m128i s = _mm_add_epi64(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
        return uint64_t(_mm_cvtsi128_si64(s)) + uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(s, s)));
    }
};

}  // namespace

namespace {

// d = table[a] with byte shuffles: the table as 16 rows of 16 entries, each
// row shuffled by the low nibble where the high nibble selects it. x - 16 k
// lies in 0 .. 15 exactly for the pixels of row k; adding 0x70 with
// saturation sets the top bit of every other pixel, which the shuffle turns
// into 0.
void avx2_lut(uint8_t* d, const uint8_t* a, const uint8_t* table, int n) {
    int x = 0;
    if (n >= 32) {
        __m256i rows[16];
        for (int k = 0; k < 16; ++k)
            rows[k] = _mm256_broadcastsi128_si256(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 16 * k)));
        const __m256i step = _mm256_set1_epi8(16), bias = _mm256_set1_epi8(0x70);
        for (; x + 32 <= n; x += 32) {
            __m256i v = avx2::load(a + x), r = _mm256_setzero_si256();
            for (int k = 0; k < 16; ++k) {
                r = _mm256_or_si256(r, _mm256_shuffle_epi8(rows[k], _mm256_adds_epu8(v, bias)));
                v = _mm256_sub_epi8(v, step);
            }
            avx2::store(d + x, r);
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
