/* fixmath: fixed-point helpers of the platform layer. */
#ifndef KORVIX_FIXMATH_H
#define KORVIX_FIXMATH_H

#include <stdint.h>

#include <korvix/export.h>

KX_EXTERN_C_BEGIN

/* Base-2 logarithm of x / 2^frac_bits, returned with frac_bits fractional
 * bits (frac_bits 0..30), within one unit in the last place of the exactly
 * rounded result. For x <= 0 the result is INT32_MIN (no report). */
KX_API int32_t fx_log2x(int32_t x, int frac_bits);

KX_EXTERN_C_END

#endif
