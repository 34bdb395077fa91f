/* Row kernels of the image operations, one table per instruction set.
 *
 * Every kernel works on n consecutive pixels. d may be the same address as a
 * source (in-place operation) but must not otherwise overlap one. A kernel
 * touches exactly n pixels of each row: callers that know their rows are
 * padded pass the padded width to let the vector loop skip its tail.
 * Masks are "set" where nonzero. */
#ifndef KORVIX_PLATFORM_KERNELS_H
#define KORVIX_PLATFORM_KERNELS_H

#include <stddef.h>
#include <stdint.h>



#ifdef __cplusplus
extern "C" {
#endif

typedef struct zv_kernels {
    int path; /* ZV_PATH_* */
    const char* name;

    /* d = |a - b| */
    void (*sub_abs)(uint8_t* d, const uint8_t* a, const uint8_t* b, int n);
    /* Neighbourhood step: m = min(|f[x] - s[x - 1]|, |f[x] - s[x]|,
     * |f[x] - s[x + 1]|), the outer two only for 0 <= x +- 1 < n;
     * d = m when first, else d = min(d, m). Always stops at n. */
    void (*min_abs3)(uint8_t* d, const uint8_t* f, const uint8_t* s, int n, int first);

    void (*logic_not)(uint8_t* d, const uint8_t* a, int n);                      /* ~a */
    void (*logic_or)(uint8_t* d, const uint8_t* a, const uint8_t* b, int n);     /* a | b */
    void (*logic_nor)(uint8_t* d, const uint8_t* a, const uint8_t* b, int n);    /* ~(a | b) */
    void (*logic_andnot)(uint8_t* d, const uint8_t* a, const uint8_t* b, int n); /* a & ~b */

    void (*set)(uint8_t* d, uint8_t v, int n);
    void (*copy)(uint8_t* d, const uint8_t* a, int n);
    void (*add_sat)(uint8_t* d, const uint8_t* a, const uint8_t* b, int n); /* min(255, a + b) */
    void (*sub_sat)(uint8_t* d, const uint8_t* a, const uint8_t* b, int n); /* max(0, a - b) */
    void (*add_sat_value)(uint8_t* d, const uint8_t* a, uint8_t v, int n);
    void (*sub_sat_value)(uint8_t* d, const uint8_t* a, uint8_t v, int n);

    /* Where m is set: d = v, d + v, d - v (saturating); elsewhere d is kept. */
    void (*cond_set)(uint8_t* d, const uint8_t* m, uint8_t v, int n);
    void (*cond_add_value)(uint8_t* d, const uint8_t* m, uint8_t v, int n);
    void (*cond_sub_value)(uint8_t* d, const uint8_t* m, uint8_t v, int n);
    /* Where m is set: d = s, d + s, d - s (saturating). */
    void (*cond_copy)(uint8_t* d, const uint8_t* s, const uint8_t* m, int n);
    void (*cond_add)(uint8_t* d, const uint8_t* s, const uint8_t* m, int n);
    void (*cond_sub)(uint8_t* d, const uint8_t* s, const uint8_t* m, int n);

    /* d = a < limit ? 255 : 0 */
    void (*thresh_below_value)(uint8_t* d, const uint8_t* a, uint8_t limit, int n);
    /* d = a < t ? 255 : 0 */
    void (*thresh_below)(uint8_t* d, const uint8_t* a, const uint8_t* t, int n);

    /* Sum of the n pixels. */
    uint64_t (*row_sum)(const uint8_t* a, int n);
    /* d = table[a] */
    void (*lut)(uint8_t* d, const uint8_t* a, const uint8_t* table, int n);

    /* Whole 3x3 neighbourhood: d = the smallest |f[x] - r[x']| over the rows
     * r in {a, s, b} and x' in {x - 1, x, x + 1} with 0 <= x' < n. At the top
     * or bottom of an image the caller passes s for the missing row. d must
     * not overlap a source. Always stops at n. */
    void (*min_abs9)(uint8_t* d, const uint8_t* f, const uint8_t* a, const uint8_t* s,
                     const uint8_t* b, int n);

    /* d = table[a] for the linear ramp table from low to high:
     * d = low + floor(a * (high - low) / 255) when high >= low, else
     * d = low - floor(a * (low - high) / 255). */
    void (*lut_linear)(uint8_t* d, const uint8_t* a, uint8_t low, uint8_t high, int n);

    /* One row of a halved pyramid level from rows r0 and r1 of the level
     * above, w pixels wide (r1 may be r0 at an odd bottom border):
     * d[x] = (r0[2x] + r0[2x + 1] + r1[2x] + r1[2x + 1] + 2) >> 2 for
     * x < w / 2, and at an odd w the last column is repeated:
     * d[w / 2] = (2 r0[w - 1] + 2 r1[w - 1] + 2) >> 2. */
    void (*halve_row)(uint8_t* d, const uint8_t* r0, const uint8_t* r1, int w);
} zv_kernels;

/* The table in use (the CPU's best unless zv_kernels_set_path chose one). */
const zv_kernels* zv_kernels_get(void);

/* The table of one path, NULL when this build or CPU lacks it. */
const zv_kernels* zv_kernels_for_path(int path);

/* The tables themselves (kernels_c.cpp, kernels_sse2.cpp, kernels_avx2.cpp). */
extern const zv_kernels zv_kernels_c;
#if defined(__x86_64__)
extern const zv_kernels zv_kernels_sse2;
extern const zv_kernels zv_kernels_avx2;
#endif

#ifdef __cplusplus
}
#endif

#endif
