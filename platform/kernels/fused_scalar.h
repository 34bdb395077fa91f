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

inline void match_pixel(const kx_fused_match_step* s, int x) {
    const int f = s->frame[x];
    int d;
    if (s->neighbor) {
        d = f_min3(f, s->centre, x, s->width);
        const int a = f_min3(f, s->above, x, s->width), b = f_min3(f, s->below, x, s->width);
        if (a < d) d = a;
        if (b < d) d = b;
    } else {
        d = f_absdiff(f, s->centre[x]);
    }
    int acc = s->first ? 0 : s->matches[x];
    if (d < s->thresh[x]) acc = s->binary ? 255 : (acc < 255 ? acc + 1 : 255);
    s->matches[x] = uint8_t(acc);
    if (s->similar) s->similar[x] = d < s->similar_below ? 255 : 0;
    if (s->difference) s->difference[x] = uint8_t(d);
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

}  // namespace

#endif
