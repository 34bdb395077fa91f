// The SSE2 vector type of the kernels written over a vector type V
// (kernels_simd.h, quality_simd.h): 16 lanes of bytes and the operations the
// kernels use. Included only by files compiled for SSE2.
#ifndef KORVIX_PLATFORM_KERNELS_SIMD_SSE2_H
#define KORVIX_PLATFORM_KERNELS_SIMD_SSE2_H

#include <emmintrin.h>
#include <stdint.h>
#include <string.h>

namespace {

struct sse2 {
    using reg = __m128i;
    static constexpr int lanes = 16;
    static reg load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    static void store(uint8_t* p, reg v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
    static reg zero() { return _mm_setzero_si128(); }
    static reg ones() { return _mm_set1_epi8(-1); }
    static reg set1(uint8_t v) { return _mm_set1_epi8(static_cast<char>(v)); }
    static reg adds(reg a, reg b) { return _mm_adds_epu8(a, b); }
    static reg subs(reg a, reg b) { return _mm_subs_epu8(a, b); }
    static reg min(reg a, reg b) { return _mm_min_epu8(a, b); }
    static reg max(reg a, reg b) { return _mm_max_epu8(a, b); }
    static reg cmpeq(reg a, reg b) { return _mm_cmpeq_epi8(a, b); }
    static reg or_(reg a, reg b) { return _mm_or_si128(a, b); }
    static reg and_(reg a, reg b) { return _mm_and_si128(a, b); }
    static reg xor_(reg a, reg b) { return _mm_xor_si128(a, b); }
    static reg andnot(reg a, reg b) { return _mm_andnot_si128(a, b); }  // ~a & b
    static reg sad0(reg a) { return _mm_sad_epu8(a, _mm_setzero_si128()); }
    static reg add64(reg a, reg b) { return _mm_add_epi64(a, b); }
    static reg add8(reg a, reg b) { return _mm_add_epi8(a, b); }
    static reg sub8(reg a, reg b) { return _mm_sub_epi8(a, b); }
    static reg set1_16(uint16_t v) { return _mm_set1_epi16(static_cast<short>(v)); }
    static reg unpacklo8(reg a, reg b) { return _mm_unpacklo_epi8(a, b); }
    static reg unpackhi8(reg a, reg b) { return _mm_unpackhi_epi8(a, b); }
    static reg packus16(reg a, reg b) { return _mm_packus_epi16(a, b); }
    static reg pack16_in_order(reg a, reg b) { return _mm_packus_epi16(a, b); }
    static reg add16(reg a, reg b) { return _mm_add_epi16(a, b); }
    static reg mullo16(reg a, reg b) { return _mm_mullo_epi16(a, b); }
    static reg mulhi16(reg a, reg b) { return _mm_mulhi_epu16(a, b); }
    template <int N>
    static reg srli16(reg a) { return _mm_srli_epi16(a, N); }
    template <int N>
    static reg slli16(reg a) { return _mm_slli_epi16(a, N); }
    static reg sub16(reg a, reg b) { return _mm_sub_epi16(a, b); }
    static reg subs16(reg a, reg b) { return _mm_subs_epu16(a, b); }
    static reg adds16(reg a, reg b) { return _mm_adds_epu16(a, b); }
    static reg cmpeq16(reg a, reg b) { return _mm_cmpeq_epi16(a, b); }
    // The low and the high half of the bytes as words, in the bytes' order.
    static reg widen_lo(reg a) { return _mm_unpacklo_epi8(a, _mm_setzero_si128()); }
    static reg widen_hi(reg a) { return _mm_unpackhi_epi8(a, _mm_setzero_si128()); }
    // Single-precision lanes, for arithmetic that must be that of plain
    // float code, step by step.
    using freg = __m128;
    static constexpr int flanes = 4;
    static freg fbytes(const uint8_t* p) {  // flanes bytes as floats
        int32_t v;
        memcpy(&v, p, sizeof v);
        const __m128i b = _mm_unpacklo_epi8(_mm_cvtsi32_si128(v), _mm_setzero_si128());
        return _mm_cvtepi32_ps(_mm_unpacklo_epi16(b, _mm_setzero_si128()));
    }
    static freg fset1(float v) { return _mm_set1_ps(v); }
    static freg fadd(freg a, freg b) { return _mm_add_ps(a, b); }
    static freg fsub(freg a, freg b) { return _mm_sub_ps(a, b); }
    static freg fmul(freg a, freg b) { return _mm_mul_ps(a, b); }
    static freg fdiv(freg a, freg b) { return _mm_div_ps(a, b); }
    static freg fabs(freg a) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), a); }
    static freg fand(freg a, freg b) { return _mm_and_ps(a, b); }
    static freg fge(freg a, freg b) { return _mm_cmpge_ps(a, b); }
    static freg fle(freg a, freg b) { return _mm_cmple_ps(a, b); }
    static freg fneq(freg a, freg b) { return _mm_cmpneq_ps(a, b); }
    static int fmask(freg a) { return _mm_movemask_ps(a); }
    static constexpr bool gathers = false;  // no 32-bit products or gathers: the one-pixel forms
    static uint32_t movemask8(reg a) { return static_cast<uint32_t>(_mm_movemask_epi8(a)); }  // top bit of each byte
    static uint64_t sum64(reg a) {
        return uint64_t(_mm_cvtsi128_si64(a)) + uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(a, a)));
    }
};

}  // namespace

#endif
