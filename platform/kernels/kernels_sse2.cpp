// SSE2 row kernels: 16 pixels per step.
#include <emmintrin.h>

#include "kernels_simd.h"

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
    static uint64_t sum64(reg a) {
        return uint64_t(_mm_cvtsi128_si64(a)) + uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(a, a)));
    }
};

}  // namespace

extern "C" const zv_kernels zv_kernels_sse2 = simd<sse2>::table(ZV_PATH_SSE2, "sse2");
