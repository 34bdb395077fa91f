// Per-pixel forms of the fused kernels: the portable table is made of them
// and the vector tables finish their rows with them. Included into one
// anonymous namespace per translation unit, so that code built for one
// instruction set is never shared with another.
#ifndef KORVIX_PLATFORM_KERNELS_FUSED_SCALAR_H
#define KORVIX_PLATFORM_KERNELS_FUSED_SCALAR_H

#include <stdint.h>

#include "fused.h"

namespace {

inline int f_absdiff(int a, int b) { return a > b ? a - b : b - a; }

// Smallest |f - r[x']| over x' in {x - 1, x, x + 1} within the row.
inline int f_min3(int f, const uint8_t* r, int x, int n) {
    int m = f_absdiff(f, r[x]);
    if (x > 0) {
        int l = f_absdiff(f, r[x - 1]);
        if (l < m) m = l;
    }
    if (x + 1 < n) {
        int v = f_absdiff(f, r[x + 1]);
        if (v < m) m = v;
    }
    return m;
}

inline bool get_bit(const uint8_t* bits, int x) { return (bits[x >> 3] >> (x & 7)) & 1; }

inline void put_bit(uint8_t* bits, int x, bool on) {
    const uint8_t b = uint8_t(1u << (x & 7));
    bits[x >> 3] = on ? uint8_t(bits[x >> 3] | b) : uint8_t(bits[x >> 3] & ~b);
}

inline void match_pixel(const kx_fused_match_row* r, int x) {
    const int f = r->frame[x], t = r->thresh[x], n = r->width;
    int matched = 0, d = 0;
    for (int i = 0; i < r->count; ++i) {
        if (r->neighbor) {
            d = f_min3(f, r->centre[i], x, n);
            const int a = f_min3(f, r->above[i], x, n), b = f_min3(f, r->below[i], x, n);
            if (a < d) d = a;
            if (b < d) d = b;
        } else {
            d = f_absdiff(f, r->centre[i][x]);
        }
        if (d < t) ++matched;
        if (r->bits[i]) put_bit(r->bits[i], x, d < r->similar_below);
    }
    if (r->foreground)
        r->matches[x] = uint8_t(matched < r->min_matches ? 255 : 0);
    else
        r->matches[x] = uint8_t(r->binary ? (matched ? 255 : 0) : (matched < 255 ? matched : 255));
    if (r->difference) r->difference[x] = uint8_t(d);
    if (r->thresh_copy) r->thresh_copy[x] = uint8_t(t);
}

inline void blend_pixel(const kx_fused_blend_row* r, int x) {
    const uint8_t f = r->frame[x];
    uint8_t open = uint8_t(~r->exclusion[x]);
    for (int j = 0; j + 1 < r->count; ++j) {
        uint8_t take = uint8_t(r->masks[j][x] & open);
        if (take) r->samples[j][x] = f;
        open = uint8_t(open & ~take);
    }
    if (open) r->samples[r->count - 1][x] = f;
}

inline void blend_bits_pixel(const kx_fused_blend_bits_row* r, int x) {
    if (r->exclusion[x] == 255) return;
    int j = 0;
    while (j + 1 < r->count && !get_bit(r->bits[j], x)) ++j;
    r->samples[j][x] = r->frame[x];
}

}  // namespace

#endif
