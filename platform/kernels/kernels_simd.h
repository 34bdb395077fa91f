// Row kernels written once over a vector type V (16 or 32 lanes of bytes),
// included by kernels_sse2.cpp and kernels_avx2.cpp, each compiled for its
// own instruction set. Everything here lives in an anonymous namespace so
// that no function compiled for one instruction set is shared with another
// translation unit; for the same reason no standard library templates are
// used here.
//
// Each kernel runs whole vectors and finishes the last n % lanes pixels one
// by one, so it never touches memory past n.
#ifndef KORVIX_PLATFORM_KERNELS_SIMD_H
#define KORVIX_PLATFORM_KERNELS_SIMD_H

#include <stdint.h>

#include <korvix/zv_image.h>

#include "kernels.h"

namespace {

// Byte-row kernels as static members of a template over a vector type V, which supplies the
// register type, the lane count and the operations. A kernel loads blocks from the rows, combines
// them in registers and stores the result, while the s_ helpers compute the same values for pixels
// handled singly. Nothing is kept between calls except what the caller leaves in d. The kernels
// become reachable through table(), which gathers their addresses for one path; the AVX2 file then
// puts its own lut in place of the one here.
inline uint8_t s_absdiff(uint8_t a, uint8_t b) { return uint8_t(a > b ? a - b : b - a); }
inline uint8_t s_addsat(uint8_t a, uint8_t b) {
    int s = a + b;
    return uint8_t(s > 255 ? 255 : s);
}
inline uint8_t s_subsat(uint8_t a, uint8_t b) { return uint8_t(a > b ? a - b : 0); }

// V must offer load and store that accept any address: rows are read at x - 1 and x + 1 as well as
// at x, so alignment cannot be assumed.
template <typename V>
struct simd {
    using reg = typename V::reg;
    static constexpr int W = V::lanes;

    // where m is zero keep d, elsewhere take r
    static reg select(reg m, reg d, reg r) {
        // Comparing with zero turns any nonzero mask byte into a full 0 and a zero byte into 255,
        // so a mask value such as 1 selects the whole byte of r rather than one bit of it.
        reg keep = V::cmpeq(m, V::zero());
        return V::or_(V::and_(keep, d), V::andnot(keep, r));
    }
    // Of the two saturating differences at least one is 0, so OR yields the other without
    // widening: for 10 and 14 they are 0 and 4, giving 4.
    static reg absdiff(reg a, reg b) { return V::or_(V::subs(a, b), V::subs(b, a)); }

    static void sub_abs(uint8_t* d, const uint8_t* a, const uint8_t* b, int n) {
        int x = 0;
        for (; x + W <= n; x += W) V::store(d + x, absdiff(V::load(a + x), V::load(b + x)));
        for (; x < n; ++x) d[x] = s_absdiff(a[x], b[x]);
    }

    // Scalar form for any column, including the ends, where the missing neighbour is left out. The
    // vector kernels fall back on it wherever a block would read outside the row.
    static uint8_t min3_at(const uint8_t* f, const uint8_t* s, int x, int n) {
        uint8_t m = s_absdiff(f[x], s[x]);
        if (x > 0) {
            uint8_t l = s_absdiff(f[x], s[x - 1]);
            if (l < m) m = l;
        }
        if (x + 1 < n) {
            uint8_t r = s_absdiff(f[x], s[x + 1]);
            if (r < m) m = r;
        }
        return m;
    }

    static void min_abs3(uint8_t* d, const uint8_t* f, const uint8_t* s, int n, int first) {
        // Pixel 0 is written before any loop tests n, so an empty row has to leave here.
        if (n <= 0) return;
        uint8_t m0 = min3_at(f, s, 0, n);
        d[0] = (first || m0 < d[0]) ? m0 : d[0];
        // Blocks start at column 1 because each one reads s[x - 1]. With W = 16 and n = 34 they
        // cover 1..16 and 17..32, and the scalar loop does column 33.
        int x = 1;
        // s is read at x - 1 .. x + W, so the vector loop ends one pixel early.
        for (; x + W < n; x += W) {
            reg fv = V::load(f + x);
            reg m = V::min(absdiff(fv, V::load(s + x)),
                           V::min(absdiff(fv, V::load(s + x - 1)), absdiff(fv, V::load(s + x + 1))));
            // d is merged only when an earlier call has filled it; with first set its old content
            // must not affect the minimum.
            if (!first) m = V::min(m, V::load(d + x));
            V::store(d + x, m);
        }
        for (; x < n; ++x) {
            uint8_t m = min3_at(f, s, x, n);
            d[x] = (first || m < d[x]) ? m : d[x];
        }
    }

    // The 3x3 minimum is the smallest of three row minima, so the edge handling of min3_at serves
    // all three rows.
    static uint8_t min9_at(const uint8_t* f, const uint8_t* a, const uint8_t* s,
                           const uint8_t* b, int x, int n) {
        uint8_t m = min3_at(f, a, x, n), c = min3_at(f, s, x, n), e = min3_at(f, b, x, n);
        if (c < m) m = c;
        return e < m ? e : m;
    }
    // Needs x >= 1 and x + W < n, since it reads r[x - 1] up to r[x + W]; the callers' loop bounds
    // ensure this.
    static reg min3_block(reg fv, const uint8_t* r, int x) {
        return V::min(absdiff(fv, V::load(r + x)),
                      V::min(absdiff(fv, V::load(r + x - 1)), absdiff(fv, V::load(r + x + 1))));
    }
    static reg min9_block(const uint8_t* f, const uint8_t* a, const uint8_t* s, const uint8_t* b,
                          int x) {
        reg fv = V::load(f + x);
        return V::min(min3_block(fv, s, x), V::min(min3_block(fv, a, x), min3_block(fv, b, x)));
    }
    // Vector blocks stay within columns 1 .. n - 2, so no neighbour beyond
    // the row is read; the last block overlaps its predecessor instead of
    // leaving a scalar tail (d is not read, so recomputing it is harmless).
    static void min_abs9(uint8_t* d, const uint8_t* f, const uint8_t* a, const uint8_t* s,
                         const uint8_t* b, int n) {
        if (n <= 0) return;
        d[0] = min9_at(f, a, s, b, 0, n);
        int x = 1;
        // At least W interior columns are needed for one block; shorter rows go entirely through
        // the scalar loop below.
        if (n - 2 >= W) {
            for (; x + W <= n - 1; x += W) V::store(d + x, min9_block(f, a, s, b, x));
            // With W = 16 and n = 40 the loop covers 1..32 and this block covers 23..38. Columns
            // 23..32 are computed twice from f, so d must not be the same row as f.
            if (x < n - 1) V::store(d + n - 1 - W, min9_block(f, a, s, b, n - 1 - W));
            // Only the last column, which has no right neighbour, is left for the scalar loop.
            x = n - 1;
        }
        for (; x < n; ++x) d[x] = min9_at(f, a, s, b, x, n);
    }

    static void logic_not(uint8_t* d, const uint8_t* a, int n) {
        int x = 0;
        reg ones = V::ones();
        for (; x + W <= n; x += W) V::store(d + x, V::xor_(V::load(a + x), ones));
        for (; x < n; ++x) d[x] = uint8_t(~a[x]);
    }
    static void logic_or(uint8_t* d, const uint8_t* a, const uint8_t* b, int n) {
        int x = 0;
        for (; x + W <= n; x += W) V::store(d + x, V::or_(V::load(a + x), V::load(b + x)));
        for (; x < n; ++x) d[x] = uint8_t(a[x] | b[x]);
    }
    static void logic_nor(uint8_t* d, const uint8_t* a, const uint8_t* b, int n) {
        int x = 0;
        reg ones = V::ones();
        for (; x + W <= n; x += W) V::store(d + x, V::xor_(V::or_(V::load(a + x), V::load(b + x)), ones));
        for (; x < n; ++x) d[x] = uint8_t(~(a[x] | b[x]));
    }
    static void logic_andnot(uint8_t* d, const uint8_t* a, const uint8_t* b, int n) {
        int x = 0;
        // V::andnot complements its first operand, hence b goes first to obtain a & ~b; select
        // relies on the same order.
        for (; x + W <= n; x += W) V::store(d + x, V::andnot(V::load(b + x), V::load(a + x)));
        for (; x < n; ++x) d[x] = uint8_t(a[x] & ~b[x]);
    }

    static void set(uint8_t* d, uint8_t v, int n) {
        int x = 0;
        reg vv = V::set1(v);
        for (; x + W <= n; x += W) V::store(d + x, vv);
        for (; x < n; ++x) d[x] = v;
    }
    static void copy(uint8_t* d, const uint8_t* a, int n) {
        int x = 0;
        for (; x + W <= n; x += W) V::store(d + x, V::load(a + x));
        for (; x < n; ++x) d[x] = a[x];
    }
    static void add_sat(uint8_t* d, const uint8_t* a, const uint8_t* b, int n) {
        int x = 0;
        for (; x + W <= n; x += W) V::store(d + x, V::adds(V::load(a + x), V::load(b + x)));
        for (; x < n; ++x) d[x] = s_addsat(a[x], b[x]);
    }
    static void sub_sat(uint8_t* d, const uint8_t* a, const uint8_t* b, int n) {
        int x = 0;
        for (; x + W <= n; x += W) V::store(d + x, V::subs(V::load(a + x), V::load(b + x)));
        for (; x < n; ++x) d[x] = s_subsat(a[x], b[x]);
    }
    static void add_sat_value(uint8_t* d, const uint8_t* a, uint8_t v, int n) {
        int x = 0;
        reg vv = V::set1(v);
        for (; x + W <= n; x += W) V::store(d + x, V::adds(V::load(a + x), vv));
        for (; x < n; ++x) d[x] = s_addsat(a[x], v);
    }
    static void sub_sat_value(uint8_t* d, const uint8_t* a, uint8_t v, int n) {
        int x = 0;
        reg vv = V::set1(v);
        for (; x + W <= n; x += W) V::store(d + x, V::subs(V::load(a + x), vv));
        for (; x < n; ++x) d[x] = s_subsat(a[x], v);
    }

    static void cond_set(uint8_t* d, const uint8_t* m, uint8_t v, int n) {
        int x = 0;
        reg vv = V::set1(v);
        // The whole block is written back, so unselected pixels are stored again with the value
        // just loaded, unlike the scalar tail, which leaves them alone.
        for (; x + W <= n; x += W) V::store(d + x, select(V::load(m + x), V::load(d + x), vv));
        for (; x < n; ++x)
            if (m[x]) d[x] = v;
    }
    static void cond_add_value(uint8_t* d, const uint8_t* m, uint8_t v, int n) {
        int x = 0;
        reg vv = V::set1(v);
        for (; x + W <= n; x += W) {
            // One load of d serves both as the value kept where m is zero and as the operand of
            // the sum.
            reg dv = V::load(d + x);
            V::store(d + x, select(V::load(m + x), dv, V::adds(dv, vv)));
        }
        for (; x < n; ++x)
            if (m[x]) d[x] = s_addsat(d[x], v);
    }
    static void cond_sub_value(uint8_t* d, const uint8_t* m, uint8_t v, int n) {
        int x = 0;
        reg vv = V::set1(v);
        for (; x + W <= n; x += W) {
            reg dv = V::load(d + x);
            V::store(d + x, select(V::load(m + x), dv, V::subs(dv, vv)));
        }
        for (; x < n; ++x)
            if (m[x]) d[x] = s_subsat(d[x], v);
    }
    // The argument order here is source, then mask, whereas the kernels taking a value have the
    // mask second; both are const uint8_t*, so a mix-up compiles.
    static void cond_copy(uint8_t* d, const uint8_t* s, const uint8_t* m, int n) {
        int x = 0;
        for (; x + W <= n; x += W) V::store(d + x, select(V::load(m + x), V::load(d + x), V::load(s + x)));
        for (; x < n; ++x)
            if (m[x]) d[x] = s[x];
    }
    static void cond_add(uint8_t* d, const uint8_t* s, const uint8_t* m, int n) {
        int x = 0;
        for (; x + W <= n; x += W) {
            reg dv = V::load(d + x);
            V::store(d + x, select(V::load(m + x), dv, V::adds(dv, V::load(s + x))));
        }
        for (; x < n; ++x)
            if (m[x]) d[x] = s_addsat(d[x], s[x]);
    }
    static void cond_sub(uint8_t* d, const uint8_t* s, const uint8_t* m, int n) {
        int x = 0;
        for (; x + W <= n; x += W) {
            reg dv = V::load(d + x);
            V::store(d + x, select(V::load(m + x), dv, V::subs(dv, V::load(s + x))));
        }
        for (; x < n; ++x)
            if (m[x]) d[x] = s_subsat(d[x], s[x]);
    }

    // a < limit  <=>  min(a, limit - 1) == a, for limit >= 1
    static void thresh_below_value(uint8_t* d, const uint8_t* a, uint8_t limit, int n) {
        int x = 0;
        // limit - 1 would wrap to 255, and min(a, 255) == a holds for every pixel, filling the row
        // with 255 instead of 0.
        if (limit == 0) {
            set(d, 0, n);
            return;
        }
        reg top = V::set1(uint8_t(limit - 1));
        for (; x + W <= n; x += W) {
            reg av = V::load(a + x);
            // For limit 100, top is 99: a pixel of 99 stays equal to its minimum and gives 255,
            // while 100 becomes 99, differs and gives 0.
            V::store(d + x, V::cmpeq(V::min(av, top), av));
        }
        for (; x < n; ++x) d[x] = a[x] < limit ? 255 : 0;
    }
    // a < t  <=>  not (max(a, t) == a)
    static void thresh_below(uint8_t* d, const uint8_t* a, const uint8_t* t, int n) {
        int x = 0;
        reg ones = V::ones();
        for (; x + W <= n; x += W) {
            reg av = V::load(a + x);
            // Equality is tested and then inverted, so a pixel equal to its threshold gives 0. A
            // threshold of 0 needs no special case, as max(a, 0) is a.
            V::store(d + x, V::xor_(V::cmpeq(V::max(av, V::load(t + x)), av), ones));
        }
        for (; x < n; ++x) d[x] = a[x] < t[x] ? 255 : 0;
    }

    static uint64_t row_sum(const uint8_t* a, int n) {
        int x = 0;
        reg acc = V::zero();
        // Block sums build up in 64-bit lanes and are folded into one number only after the loop;
        // the tail pixels are added to that.
        for (; x + W <= n; x += W) acc = V::add64(acc, V::sad0(V::load(a + x)));
        uint64_t s = V::sum64(acc);
        for (; x < n; ++x) s += a[x];
        return s;
    }

    // No byte gather in these instruction sets: four independent lookups
    // per step keep the loads in flight.
    static void lut(uint8_t* d, const uint8_t* a, const uint8_t* table, int n) {
        int x = 0;
        // The kernel may run in place with d equal to a, since a step reads its four pixels before
        // storing any.
        for (; x + 4 <= n; x += 4) {
            uint8_t v0 = table[a[x]], v1 = table[a[x + 1]], v2 = table[a[x + 2]], v3 = table[a[x + 3]];
            d[x] = v0;
            d[x + 1] = v1;
            d[x + 2] = v2;
            d[x + 3] = v3;
        }
        for (; x < n; ++x) d[x] = table[a[x]];
    }

    // floor(p / 255) in 16-bit lanes, exact for every p up to 65535:
    // p * 0x8081 / 2^23 = p / 255 + p / 2^24, and p / 2^24 < 1 / 256 never
    // reaches the next multiple of 1 / 255.
    static reg div255_16(reg p) { return V::template srli16<7>(V::mulhi16(p, V::set1_16(0x8081))); }
    // floor(a * span / 255) per byte, span <= 255: the products fit 16 bits.
    static reg ramp_step(reg a, reg span) {
        // Widening, multiplying and dividing for a = 128 and span = 10: the product is 1280, the
        // high half of 1280 x 0x8081 is 642, and 642 >> 7 = 5. On AVX2 both unpacks and the pack
        // work within 128-bit halves, so the pack restores the original pixel order.
        reg lo = div255_16(V::mullo16(V::unpacklo8(a, V::zero()), span));
        reg hi = div255_16(V::mullo16(V::unpackhi8(a, V::zero()), span));
        return V::packus16(lo, hi);
    }
    // The direction is a template argument, so the choice between adding and subtracting is
    // settled at compile time and not made per block.
    template <bool Rising>
    static void lut_ramp(uint8_t* d, const uint8_t* a, uint8_t low, unsigned span, int n) {
        int x = 0;
        reg base = V::set1(low), sv = V::set1_16(uint16_t(span));
        for (; x + W <= n; x += W) {
            reg q = ramp_step(V::load(a + x), sv);
            // Plain wrapping arithmetic is enough: q is at most span, so the result stays between
            // low and high.
            V::store(d + x, Rising ? V::add8(base, q) : V::sub8(base, q));
        }
        for (; x < n; ++x) {
            unsigned q = a[x] * span / 255u;
            d[x] = uint8_t(Rising ? low + q : low - q);
        }
    }
    // Splitting by direction keeps the span non-negative, as ramp_step needs. Equal ends take the
    // rising branch with span 0 and fill the row with low.
    static void lut_linear(uint8_t* d, const uint8_t* a, uint8_t low, uint8_t high, int n) {
        if (high >= low)
            lut_ramp<true>(d, a, low, unsigned(high - low), n);
        else
            lut_ramp<false>(d, a, low, unsigned(low - high), n);
    }

    // 16-bit sums of the byte pairs of a and of b, added.
    static reg pair_sums(reg a, reg b) {
        // In each 16-bit lane the mask keeps the byte at the lower address and the shift brings
        // down the other one. Pairs 10, 20 and 30, 41 add up to 101.
        const reg low = V::set1_16(0x00ff);
        return V::add16(V::add16(V::and_(a, low), V::template srli16<8>(a)),
                        V::add16(V::and_(b, low), V::template srli16<8>(b)));
    }
    // W output pixels per step from 2W pixels of each row; the sums (at most
    // 1022) and the rounded quarters fit 16 bits, so the pack never clips.
    static void halve_row(uint8_t* d, const uint8_t* r0, const uint8_t* r1, int w) {
        const int pairs = w / 2;
        const reg two = V::set1_16(2);
        int x = 0;
        // A step reads up to column 2x + 2W - 1 of both rows, which lies inside them because x + W
        // <= pairs.
        for (; x + W <= pairs; x += W) {
            const reg s0 = pair_sums(V::load(r0 + 2 * x), V::load(r1 + 2 * x));
            const reg s1 = pair_sums(V::load(r0 + 2 * x + W), V::load(r1 + 2 * x + W));
            // s0 and s1 hold consecutive pixels, so they need a pack that keeps register order;
            // the AVX2 pack instruction alone would interleave their 128-bit halves.
            V::store(d + x, V::pack16_in_order(V::template srli16<2>(V::add16(s0, two)),
                                               V::template srli16<2>(V::add16(s1, two))));
        }
        for (; x < pairs; ++x)
            d[x] = uint8_t((r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1] + 2) >> 2);
        // The unpaired last column of an odd width counts twice, which matches c_halve_row.
        if (w & 1) d[pairs] = uint8_t((2 * r0[w - 1] + 2 * r1[w - 1] + 2) >> 2);
    }

    // Being constexpr, it lets the tables be built at compile time, so they do not depend on the
    // order in which static objects are initialised.
    static constexpr zv_kernels table(int path, const char* name) {
        // Filled by position, so this order has to follow the fields of zv_kernels just as the
        // list in kernels_c.cpp does; a new kernel must be added at the same place in both.
        zv_kernels k = {path,           name,           sub_abs,        min_abs3,      logic_not,
                        logic_or,       logic_nor,      logic_andnot,   set,           copy,
                        add_sat,        sub_sat,        add_sat_value,  sub_sat_value, cond_set,
                        cond_add_value, cond_sub_value, cond_copy,      cond_add,      cond_sub,
                        thresh_below_value, thresh_below, row_sum,      lut,
                        min_abs9,       lut_linear,    halve_row};
        return k;
    }
};

}  // namespace

#endif
