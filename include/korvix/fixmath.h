/* fixmath: fixed-point helpers of the platform layer. */
#ifndef KORVIX_FIXMATH_H
#define KORVIX_FIXMATH_H

#include <stdint.h>

#include <korvix/export.h>

KX_EXTERN_C_BEGIN

/* Base-2 logarithm of x / 2^frac_bits, returned with frac_bits fractional
 * bits (frac_bits 0..30), within one unit in the last place of the exactly
 * rounded result (exact for powers of two). Integer arithmetic only. For
 * x <= 0 the result is INT32_MIN (no report). A result below the 32-bit range
 * (frac_bits 27..30 and small x) saturates to INT32_MIN + 1. frac_bits
 * outside 0..30 gives INT32_MIN and an "Invalid param" report. */
KX_API int32_t fx_log2x(int32_t x, int frac_bits);

KX_EXTERN_C_END

#endif
