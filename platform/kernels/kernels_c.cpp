// Reference row kernels: plain loops, the definition every vector path must
// match bit for bit. GCC is kept from auto-vectorising them so that they
// stay a fair baseline for the vector paths.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-tree-vectorize")
#endif

#include <korvix/zv_image.h>

#include <cstdint>

#include "kernels.h"

namespace {

// Row kernels over n bytes that work out one output pixel at a time, with saturation and absolute
// difference done by small inline helpers. They share no state: callers reach them through the
// function pointers of zv_kernels_c at the end, and whatever has to last from one call to the next
// lives in the rows passed in, such as the running minimum that c_min_abs3 keeps in d. A count of
// zero writes nothing.
inline uint8_t absdiff(uint8_t a, uint8_t b) { return static_cast<uint8_t>(a > b ? a - b : b - a); }
// The operands promote to int, so the sum can reach 510 before it is cut: 200 + 100 = 300 gives
// 255.
inline uint8_t addsat(uint8_t a, uint8_t b) {
    int s = a + b;
    return static_cast<uint8_t>(s > 255 ? 255 : s);
}
inline uint8_t subsat(uint8_t a, uint8_t b) { return static_cast<uint8_t>(a > b ? a - b : 0); }

void c_sub_abs(uint8_t* d, const uint8_t* a, const uint8_t* b, int n) {
    for (int x = 0; x < n; ++x) d[x] = absdiff(a[x], b[x]);
}

// A nonzero first starts a new minimum and ignores what d held. Later calls with first zero can
// only lower d, so it ends as the smallest difference over the rows s passed since then.
void c_min_abs3(uint8_t* d, const uint8_t* f, const uint8_t* s, int n, int first) {
    for (int x = 0; x < n; ++x) {
        uint8_t m = absdiff(f[x], s[x]);
        // An end column lacks a neighbour on one side, which is left out rather than replaced;
        // with n = 1 only s[0] is compared.
        if (x > 0) {
            uint8_t l = absdiff(f[x], s[x - 1]);
            if (l < m) m = l;
        }
        if (x + 1 < n) {
            uint8_t r = absdiff(f[x], s[x + 1]);
            if (r < m) m = r;
        }
        d[x] = (first || m < d[x]) ? m : d[x];
    }
}

void c_not(uint8_t* d, const uint8_t* a, int n) {
    // ~ acts on the promoted int, and the cast keeps its low byte: 0 becomes 255, but 1 becomes
    // 254, so only 0/255 masks invert to 0/255.
    for (int x = 0; x < n; ++x) d[x] = static_cast<uint8_t>(~a[x]);
}
void c_or(uint8_t* d, const uint8_t* a, const uint8_t* b, int n) {
    for (int x = 0; x < n; ++x) d[x] = static_cast<uint8_t>(a[x] | b[x]);
}
void c_nor(uint8_t* d, const uint8_t* a, const uint8_t* b, int n) {
    for (int x = 0; x < n; ++x) d[x] = static_cast<uint8_t>(~(a[x] | b[x]));
}
void c_andnot(uint8_t* d, const uint8_t* a, const uint8_t* b, int n) {
    for (int x = 0; x < n; ++x) d[x] = static_cast<uint8_t>(a[x] & ~b[x]);
}

void c_set(uint8_t* d, uint8_t v, int n) {
    for (int x = 0; x < n; ++x) d[x] = v;
}
void c_copy(uint8_t* d, const uint8_t* a, int n) {
    for (int x = 0; x < n; ++x) d[x] = a[x];
}
void c_add_sat(uint8_t* d, const uint8_t* a, const uint8_t* b, int n) {
    for (int x = 0; x < n; ++x) d[x] = addsat(a[x], b[x]);
}
void c_sub_sat(uint8_t* d, const uint8_t* a, const uint8_t* b, int n) {
    for (int x = 0; x < n; ++x) d[x] = subsat(a[x], b[x]);
}
void c_add_sat_value(uint8_t* d, const uint8_t* a, uint8_t v, int n) {
    for (int x = 0; x < n; ++x) d[x] = addsat(a[x], v);
}
void c_sub_sat_value(uint8_t* d, const uint8_t* a, uint8_t v, int n) {
    for (int x = 0; x < n; ++x) d[x] = subsat(a[x], v);
}

// Here and in the other c_cond_ kernels any nonzero m selects the pixel, not just 255; elsewhere d
// keeps its value.
void c_cond_set(uint8_t* d, const uint8_t* m, uint8_t v, int n) {
    for (int x = 0; x < n; ++x)
        if (m[x]) d[x] = v;
}
void c_cond_add_value(uint8_t* d, const uint8_t* m, uint8_t v, int n) {
    for (int x = 0; x < n; ++x)
        if (m[x]) d[x] = addsat(d[x], v);
}
void c_cond_sub_value(uint8_t* d, const uint8_t* m, uint8_t v, int n) {
    for (int x = 0; x < n; ++x)
        if (m[x]) d[x] = subsat(d[x], v);
}
void c_cond_copy(uint8_t* d, const uint8_t* s, const uint8_t* m, int n) {
    for (int x = 0; x < n; ++x)
        if (m[x]) d[x] = s[x];
}
void c_cond_add(uint8_t* d, const uint8_t* s, const uint8_t* m, int n) {
    for (int x = 0; x < n; ++x)
        if (m[x]) d[x] = addsat(d[x], s[x]);
}
void c_cond_sub(uint8_t* d, const uint8_t* s, const uint8_t* m, int n) {
    for (int x = 0; x < n; ++x)
        if (m[x]) d[x] = subsat(d[x], s[x]);
}

// The comparison is strict: a pixel equal to limit gives 0, and limit 0 clears the whole row.
void c_thresh_below_value(uint8_t* d, const uint8_t* a, uint8_t limit, int n) {
    for (int x = 0; x < n; ++x) d[x] = a[x] < limit ? 255 : 0;
}
void c_thresh_below(uint8_t* d, const uint8_t* a, const uint8_t* t, int n) {
    for (int x = 0; x < n; ++x) d[x] = a[x] < t[x] ? 255 : 0;
}

uint64_t c_row_sum(const uint8_t* a, int n) {
    uint64_t s = 0;
    for (int x = 0; x < n; ++x) s += a[x];
    return s;
}

void c_lut(uint8_t* d, const uint8_t* a, const uint8_t* table, int n) {
    for (int x = 0; x < n; ++x) d[x] = table[a[x]];
}

void c_min_abs9(uint8_t* d, const uint8_t* f, const uint8_t* a, const uint8_t* s,
                const uint8_t* b, int n) {
    const uint8_t* rows[3] = {a, s, b};
    for (int x = 0; x < n; ++x) {
        uint8_t m = 255;
        for (const uint8_t* r : rows)
            for (int sx = x - 1; sx <= x + 1; ++sx) {
                // Columns outside the row are skipped, so the first and last pixels compare
                // against two columns of each row instead of three.
                if (sx < 0 || sx >= n) continue;
                uint8_t v = absdiff(f[x], r[sx]);
                if (v < m) m = v;
            }
        d[x] = m;
    }
}

// The division truncates the distance from low, so both directions round towards low. Pixel 0
// gives low and 255 gives high exactly; 128 with low 10, high 20 gives 10 + 1280 / 255 = 15.
void c_lut_linear(uint8_t* d, const uint8_t* a, uint8_t low, uint8_t high, int n) {
    if (high >= low) {
        const unsigned span = unsigned(high - low);
        for (int x = 0; x < n; ++x) d[x] = static_cast<uint8_t>(low + a[x] * span / 255u);
    } else {
        // The span is taken the other way round to stay non-negative in unsigned arithmetic; the
        // quotient never exceeds it, so low minus it cannot fall below high.
        const unsigned span = unsigned(low - high);
        for (int x = 0; x < n; ++x) d[x] = static_cast<uint8_t>(low - a[x] * span / 255u);
    }
}

void c_halve_row(uint8_t* d, const uint8_t* r0, const uint8_t* r1, int w) {
    const int pairs = w / 2;
    for (int x = 0; x < pairs; ++x)
        d[x] = static_cast<uint8_t>((r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1] + 2) >> 2);
    // An odd width leaves one column without a partner; counting it twice keeps the same rounding.
    // With w = 5 this writes d[2] from column 4, so d needs (w + 1) / 2 bytes.
    if (w & 1) d[pairs] = static_cast<uint8_t>((2 * r0[w - 1] + 2 * r1[w - 1] + 2) >> 2);
}

}  // namespace

// The entries are matched to the fields of zv_kernels by position. Neighbours such as c_or and
// c_nor have the same signature, so swapping them would still compile and silently call the wrong
// kernel.
extern "C" const zv_kernels zv_kernels_c = {
    ZV_PATH_C,         "c",
    c_sub_abs,         c_min_abs3,
    c_not,             c_or,
    c_nor,             c_andnot,
    c_set,             c_copy,
    c_add_sat,         c_sub_sat,
    c_add_sat_value,   c_sub_sat_value,
    c_cond_set,        c_cond_add_value,
    c_cond_sub_value,  c_cond_copy,
    c_cond_add,        c_cond_sub,
    c_thresh_below_value, c_thresh_below,
    c_row_sum,         c_lut,
    c_min_abs9,        c_lut_linear,
    c_halve_row,
};
