// The AVX2 vector type of the kernels written over a vector type V
// (kernels_simd.h, quality_simd.h): 32 lanes of bytes and the operations the
// kernels use. Included only by files compiled for AVX2.
#ifndef KORVIX_PLATFORM_KERNELS_SIMD_AVX2_H
#define KORVIX_PLATFORM_KERNELS_SIMD_AVX2_H

#include <immintrin.h>
#include <stdint.h>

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
    template <int N>
    static reg slli16(reg a) { return _mm256_slli_epi16(a, N); }
    static reg sub16(reg a, reg b) { return _mm256_sub_epi16(a, b); }
    static reg subs16(reg a, reg b) { return _mm256_subs_epu16(a, b); }
    static reg adds16(reg a, reg b) { return _mm256_adds_epu16(a, b); }
    static reg cmpeq16(reg a, reg b) { return _mm256_cmpeq_epi16(a, b); }
    // The low and the high half of the bytes as words, in the bytes' order
    // (the in-lane unpacks would interleave the two 128-bit lanes).
    static reg widen_lo(reg a) { return _mm256_cvtepu8_epi16(_mm256_castsi256_si128(a)); }
    static reg widen_hi(reg a) { return _mm256_cvtepu8_epi16(_mm256_extracti128_si256(a, 1)); }
    // Single-precision lanes, for arithmetic that must be that of plain
    // float code, step by step (no fused multiply-add: -mavx2 alone).
    using freg = __m256;
    static constexpr int flanes = 8;
    static freg fbytes(const uint8_t* p) {  // flanes bytes as floats
        return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
    }
    static freg fset1(float v) { return _mm256_set1_ps(v); }
    static freg fadd(freg a, freg b) { return _mm256_add_ps(a, b); }
    static freg fsub(freg a, freg b) { return _mm256_sub_ps(a, b); }
    static freg fmul(freg a, freg b) { return _mm256_mul_ps(a, b); }
    static freg fdiv(freg a, freg b) { return _mm256_div_ps(a, b); }
    static freg fabs(freg a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a); }
    static freg fand(freg a, freg b) { return _mm256_and_ps(a, b); }
    static freg fge(freg a, freg b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
    static freg fle(freg a, freg b) { return _mm256_cmp_ps(a, b, _CMP_LE_OQ); }
    static freg fneq(freg a, freg b) { return _mm256_cmp_ps(a, b, _CMP_NEQ_OQ); }
    static int fmask(freg a) { return _mm256_movemask_ps(a); }
    // 32-bit lanes, for the kernels that need products and gathers of words.
    static constexpr bool gathers = true;
    using w32 = __m256i;
    static w32 load32(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    static void store32(int32_t* p, w32 v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
    static w32 set1_32(int32_t v) { return _mm256_set1_epi32(v); }
    static w32 zero32() { return _mm256_setzero_si256(); }
    static w32 and32(w32 a, w32 b) { return _mm256_and_si256(a, b); }
    static w32 add32(w32 a, w32 b) { return _mm256_add_epi32(a, b); }
    static w32 sub32(w32 a, w32 b) { return _mm256_sub_epi32(a, b); }
    static w32 mullo32(w32 a, w32 b) { return _mm256_mullo_epi32(a, b); }
    static w32 abs32(w32 a) { return _mm256_abs_epi32(a); }
    static w32 max32(w32 a, w32 b) { return _mm256_max_epi32(a, b); }
    static w32 min32(w32 a, w32 b) { return _mm256_min_epi32(a, b); }
    template <int N>
    static w32 srli32(w32 a) { return _mm256_srli_epi32(a, N); }
    static w32 cmpeq32(w32 a, w32 b) { return _mm256_cmpeq_epi32(a, b); }
    static w32 cmpgt32(w32 a, w32 b) { return _mm256_cmpgt_epi32(a, b); }
    static w32 gather32(const uint32_t* base, w32 index) {
        return _mm256_i32gather_epi32(reinterpret_cast<const int*>(base), index, 4);
    }
    static w32 blend32(w32 a, w32 b, w32 mask) { return _mm256_blendv_epi8(a, b, mask); }  // b where mask
    static int mask32(w32 a) { return _mm256_movemask_ps(_mm256_castsi256_ps(a)); }
    static uint32_t movemask8(reg a) { return static_cast<uint32_t>(_mm256_movemask_epi8(a)); }  // top bit of each byte
    static uint64_t sum64(reg a) {
        __m128i s = _mm_add_epi64(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
        return uint64_t(_mm_cvtsi128_si64(s)) + uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(s, s)));
    }
};

}  // namespace

#endif
