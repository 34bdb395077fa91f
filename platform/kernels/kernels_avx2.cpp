// AVX2 row kernels: 32 pixels per step.
#include <immintrin.h>

#include "kernels_simd.h"
#include "simd_avx2.h"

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
