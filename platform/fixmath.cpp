// Fixed-point base-2 logarithm, integers only: normalise x to m in [1, 2),
// then take the fraction bits of log2(m) one by one by repeated squaring.
#include <korvix/fixmath.h>
#include <korvix/logger.h>

#include <cstdint>

namespace {

// High and low 64 bits of a * b.
inline void mul_64x64(uint64_t a, uint64_t b, uint64_t* hi, uint64_t* lo) {
#if defined(__SIZEOF_INT128__)
    unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    *hi = static_cast<uint64_t>(p >> 64);
    *lo = static_cast<uint64_t>(p);
#else
    uint64_t a0 = a & 0xffffffffu, a1 = a >> 32, b0 = b & 0xffffffffu, b1 = b >> 32;
    uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    uint64_t mid = (p00 >> 32) + (p01 & 0xffffffffu) + (p10 & 0xffffffffu);
    *hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
    *lo = (mid << 32) | (p00 & 0xffffffffu);
#endif
}

// Position of the highest set bit of x (x > 0).
inline int top_bit(uint32_t x) {
    int e = 0;
    while (x >> 1) {
        x >>= 1;
        ++e;
    }
    return e;
}

// The first count fraction bits of log2(m), m = mantissa / 2^63 in [1, 2).
// Each squaring truncates m to 63 fraction bits, which only lowers later
// bits: the result is short of the exact floor only when the logarithm lies
// within about 2^-62 above a multiple of 2^-count.
uint64_t log2_fraction(uint64_t mantissa, int count) {
    uint64_t bits = 0;
    for (int i = 0; i < count; ++i) {
        uint64_t hi, lo;
        mul_64x64(mantissa, mantissa, &hi, &lo);
        // m^2 has 126 fraction bits in hi:lo; m^2 >= 2 when bit 127 is set.
        bits <<= 1;
        if (hi >> 63) {
            bits |= 1;
            mantissa = hi;  // m^2 / 2, 63 fraction bits
        } else {
            mantissa = (hi << 1) | (lo >> 63);
        }
    }
    return bits;
}

}  // namespace

// Results below the 32-bit range (frac_bits 27..30 with small x) saturate to
// INT32_MIN + 1, keeping INT32_MIN for x <= 0.
int32_t fx_log2x(int32_t x, int frac_bits) {
    if (frac_bits < 0 || frac_bits > 30) {
        LOGGER_ERROR("Invalid param");
        return INT32_MIN;
    }
    if (x <= 0) return INT32_MIN;
    uint32_t ux = static_cast<uint32_t>(x);
    int e = top_bit(ux);
    uint64_t mantissa = static_cast<uint64_t>(ux) << (63 - e);
    // Rounding the floor at one more bit rounds the exact value the same way.
    uint64_t rounded = (log2_fraction(mantissa, frac_bits + 1) + 1) >> 1;
    int64_t result = static_cast<int64_t>(e - frac_bits) * (int64_t(1) << frac_bits) +
                     static_cast<int64_t>(rounded);
    if (result <= INT32_MIN) return INT32_MIN + 1;
    return static_cast<int32_t>(result);
}
