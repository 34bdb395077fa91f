// The quality kernels written once over a vector type V (simd_sse2.h,
// simd_avx2.h), included by quality_sse2.cpp and quality_avx2.cpp, each
// compiled for its own instruction set. Each kernel runs whole vectors and
// finishes the row's last pixels with the one-pixel forms of
// quality_scalar.h, so it never touches memory past n and gives the
// reference's results bit for bit.
//
// Bytes are handled as bytes wherever the arithmetic allows (masks, counts,
// state bits, the background's steps); products go through 16-bit words,
// unpacked within the vector's lanes where they only return to bytes, in the
// bytes' order (V::widen_lo, V::widen_hi, V::pack16_in_order) where they meet
// rows of 16-bit levels.
#ifndef KORVIX_PLATFORM_KERNELS_QUALITY_SIMD_H
#define KORVIX_PLATFORM_KERNELS_QUALITY_SIMD_H

#include <stdint.h>
#include <string.h>

#include "quality.h"
#include "quality_loops.h"
#include "quality_scalar.h"

namespace {

template <typename V>
struct quality_simd {
    using reg = typename V::reg;
    static constexpr int W = V::lanes;
    static constexpr int H = V::lanes / 2;  // words per register

    // 0xff where a is nonzero.
    static reg nonzero(reg a) { return V::andnot(V::cmpeq(a, V::zero()), V::ones()); }
    // The bytes of a as words in two registers, and back: in-lane unpacks and
    // their pack, for kernels whose words only go back to bytes (quicker than
    // the words in the bytes' order, which 16-bit rows need).
    static reg lo8(reg a) { return V::unpacklo8(a, V::zero()); }
    static reg hi8(reg a) { return V::unpackhi8(a, V::zero()); }
    // 0xff where a word mask (0xffff or 0) of lo8/hi8 words is set, packed into bytes.
    static reg pack_masks(reg lo, reg hi) {
        const reg one = V::set1_16(1);
        return nonzero(V::packus16(V::and_(lo, one), V::and_(hi, one)));
    }
    static reg load16(const uint16_t* p) { return V::load(reinterpret_cast<const uint8_t*>(p)); }
    static void store16(uint16_t* p, reg v) { V::store(reinterpret_cast<uint8_t*>(p), v); }
    // Bytes shifted right by 3 (no byte shift exists: words, then the bits
    // that came in from the neighbour masked off).
    static reg bytes_shr3(reg a) { return V::and_(V::template srli16<3>(a), V::set1(0x1f)); }

    static void column_add(uint8_t* counts, const uint8_t* row, int n) {
        int x = 0;
        // +1 where set: minus the 0xff of the mask.
        for (; x + W <= n; x += W) V::store(counts + x, V::sub8(V::load(counts + x), nonzero(V::load(row + x))));
        for (; x < n; ++x) counts[x] = static_cast<uint8_t>(counts[x] + (row[x] != 0));
    }
    static void column_sub(uint8_t* counts, const uint8_t* row, int n) {
        int x = 0;
        for (; x + W <= n; x += W) V::store(counts + x, V::add8(V::load(counts + x), nonzero(V::load(row + x))));
        for (; x < n; ++x) counts[x] = static_cast<uint8_t>(counts[x] - (row[x] != 0));
    }
    static void column_add_sub(uint8_t* counts, const uint8_t* in, const uint8_t* out, int n) {
        int x = 0;
        for (; x + W <= n; x += W)
            V::store(counts + x, V::add8(V::sub8(V::load(counts + x), nonzero(V::load(in + x))),
                                         nonzero(V::load(out + x))));
        for (; x < n; ++x) counts[x] = static_cast<uint8_t>(counts[x] + (in[x] != 0) - (out[x] != 0));
    }

    template <int R>
    static void vote(const uint8_t* padded, int n, int rows, uint8_t* out_a, int share_a, uint8_t* out_b,
                     int share_b) {
        int x0 = 0, x1 = 0;
        vote_interior<R>(n, x0, x1);
        const uint8_t limit_a = vote_limit(share_a, rows, R), limit_b = vote_limit(share_b, rows, R);
        const reg la = V::set1(limit_a), lb = V::set1(limit_b);
        int x = x0;
        // Window sums of at most 25 fit bytes; sum > limit where sum - limit saturates above 0.
        auto votes = [&](int at) {
            reg sum = V::load(padded + at);
            for (int d = 1; d <= 2 * R; ++d) sum = V::add8(sum, V::load(padded + at + d));
            V::store(out_a + at, nonzero(V::subs(sum, la)));
            if (out_b) V::store(out_b + at, nonzero(V::subs(sum, lb)));
        };
        for (; x + W <= x1; x += W) votes(x);
        // The last interior columns as one more vector ending at x1: the
        // columns it repeats get the same votes again (the outputs are not
        // the counts).
        if (x < x1 && x1 - x0 >= W) {
            votes(x1 - W);
            x = x1;
        }
        for (; x < x1; ++x) {
            int sum = 0;
            for (int d = 0; d <= 2 * R; ++d) sum += padded[x + d];
            out_a[x] = sum > limit_a ? 255 : 0;
            if (out_b) out_b[x] = sum > limit_b ? 255 : 0;
        }
        for (x = 0; x < x0; ++x) vote_border<R>(padded, n, rows, x, out_a, share_a, out_b, share_b);
        for (x = x1; x < n; ++x) vote_border<R>(padded, n, rows, x, out_a, share_a, out_b, share_b);
    }

    // base + the high half of level x gain, for two registers of words, as bytes cut at 255.
    static reg index_of(reg lo, reg hi, reg base, reg gain) {
        return V::pack16_in_order(V::add16(base, V::mulhi16(lo, gain)), V::add16(base, V::mulhi16(hi, gain)));
    }

    static void index_row(const uint16_t* level, uint8_t* out, int n, uint16_t base, uint16_t gain) {
        const reg b = V::set1_16(base), g = V::set1_16(gain);
        int x = 0;
        for (; x + W <= n; x += W) V::store(out + x, index_of(load16(level + x), load16(level + x + H), b, g));
        for (; x < n; ++x) out[x] = index_pixel(level[x], base, gain);
    }

    // One register of levels: the rise where rises, the decay where decays
    // (word masks), and the new levels stored.
    static reg level_step(uint16_t* level, reg rises, reg decays, reg rise, reg decay) {
        const reg l = load16(level);
        const reg up = V::mulhi16(V::xor_(l, V::ones()), rise), down = V::mulhi16(l, decay);
        const reg kept = V::sub16(V::add16(l, V::and_(up, rises)), V::and_(down, decays));
        store16(level, kept);
        return kept;
    }

    static int blink_row(const kx_quality_blink_row* r) {
        const int n = r->width;
        const uint8_t counted = r->count ? 2 : 0;
        const reg counts_frame = r->count ? V::ones() : V::zero();
        const reg rise = V::set1_16(r->rise_factor), decay = V::set1_16(r->decay_factor);
        const reg base = V::set1_16(r->base), gain = V::set1_16(r->gain);
        const reg one = V::set1(1), two = V::set1(2), three = V::set1(3), eight = V::set1(8),
                  twelve = V::set1(0x0c);
        reg lively = V::zero();
        int x = 0;
        for (; x + W <= n; x += W) {
            const reg s = V::load(r->state + x);
            const reg now = nonzero(V::load(r->raw + x));
            const reg change = V::xor_(now, nonzero(V::and_(s, one)));
            // Counted only where the exclusion was clear two frames before (bit 3).
            const reg counts = V::andnot(nonzero(V::and_(s, eight)), counts_frame);
            const reg blink = V::and_(V::and_(change, nonzero(V::and_(s, two))), counts);
            const reg decays8 = V::andnot(blink, counts);
            const reg state = V::or_(V::and_(s, twelve), V::or_(V::and_(now, one), V::and_(change, two)));
            V::store(r->state + x, state);
            // Words in the bytes' order: the byte masks widened to word masks.
            const reg rises_lo = V::cmpeq16(V::widen_lo(blink), V::set1_16(0xff));
            const reg rises_hi = V::cmpeq16(V::widen_hi(blink), V::set1_16(0xff));
            const reg decays_lo = V::cmpeq16(V::widen_lo(decays8), V::set1_16(0xff));
            const reg decays_hi = V::cmpeq16(V::widen_hi(decays8), V::set1_16(0xff));
            const reg lo = level_step(r->level + x, rises_lo, decays_lo, rise, decay);
            const reg hi = level_step(r->level + x + H, rises_hi, decays_hi, rise, decay);
            V::store(r->index + x, index_of(lo, hi, base, gain));
            lively = V::or_(V::or_(lively, V::and_(state, three)),
                            V::or_(V::mulhi16(lo, decay), V::mulhi16(hi, decay)));
        }
        int tail = 0;
        for (; x < n; ++x) {
            const uint8_t scratch = blink_decide(r->raw[x], r->state[x], counted);
            r->index[x] = blink_level(r->level[x], scratch, r->rise_factor, r->decay_factor, r->base, r->gain);
            tail |= blink_lively(r->level[x], r->state[x], decaying_level(r->decay_factor));
        }
        return tail | (V::sum64(V::sad0(lively)) != 0);
    }

    // The high half of (p << 8) x gain, p the bytes' words.
    static reg scaled(reg p, reg gain) { return V::mulhi16(V::template slli16<8>(p), gain); }

    static void scale_row(const uint8_t* in, uint8_t* out, int n, uint16_t gain) {
        const reg g = V::set1_16(gain), one = V::set1_16(1);
        int x = 0;
        for (; x + W <= n; x += W) {
            const reg p = V::load(in + x);
            reg v[2];
            for (int half = 0; half < 2; ++half) {
                const reg w = half ? hi8(p) : lo8(p);
                // Rounded by bit 7 of the low half of the product.
                v[half] = V::add16(scaled(w, g), V::and_(V::template srli16<7>(V::mullo16(w, g)), one));
            }
            V::store(out + x, V::packus16(v[0], v[1]));
        }
        for (; x < n; ++x) out[x] = scale_pixel(in[x], gain);
    }

    static int count_row(const uint8_t* row, uint8_t* copy, int n) {
        const reg one = V::set1(1);
        reg total = V::zero();
        int x = 0;
        for (; x + W <= n; x += W) {
            const reg a = V::load(row + x);
            if (copy) V::store(copy + x, a);
            total = V::add64(total, V::sad0(V::and_(nonzero(a), one)));
        }
        int set = static_cast<int>(V::sum64(total));
        for (; x < n; ++x) {
            if (copy) copy[x] = row[x];
            set += row[x] != 0;
        }
        return set;
    }

    static int shadow_candidates(const uint8_t* raw, const uint8_t* frame, const uint8_t* background, uint8_t* out,
                                 int n) {
        const reg k140 = V::set1_16(140), k240 = V::set1_16(240), five = V::set1(5);
        reg any = V::zero();
        int x = 0;
        for (; x + W <= n; x += W) {
            const reg set = nonzero(V::load(raw + x));
            // Only raw foreground can be a candidate: clear stretches cost a test.
            if (V::movemask8(set) == 0) {
                V::store(out + x, V::zero());
                continue;
            }
            const reg f = V::load(frame + x), b = V::load(background + x);
            // b - f >= 6, and raw set: most foreground is not darker than the
            // background, and a stretch without such pixels needs no ratios.
            const reg darker = V::and_(nonzero(V::subs(V::subs(b, f), five)), set);
            if (V::movemask8(darker) == 0) {
                V::store(out + x, V::zero());
                continue;
            }
            reg within[2];
            for (int half = 0; half < 2; ++half) {
                const reg fw = V::template slli16<8>(half ? hi8(f) : lo8(f));
                const reg bw = half ? hi8(b) : lo8(b);
                // 140 b <= f << 8 <= 240 b, unsigned: a <= c where a - c saturates to 0.
                within[half] = V::and_(V::cmpeq16(V::subs16(V::mullo16(bw, k140), fw), V::zero()),
                                       V::cmpeq16(V::subs16(fw, V::mullo16(bw, k240)), V::zero()));
            }
            const reg candidates = V::and_(darker, pack_masks(within[0], within[1]));
            V::store(out + x, candidates);
            any = V::or_(any, candidates);
        }
        uint8_t tail = 0;
        for (; x < n; ++x) {
            out[x] = shadow_candidate(raw[x], frame[x], background[x]);
            tail = static_cast<uint8_t>(tail | out[x]);
        }
        return (V::movemask8(any) != 0) | (tail != 0);
    }

    // The texture test of flanes neighbouring windows at once, each lane
    // the plain float code's steps in the same order; bit i of the result
    // set where the window at x + i shows the background darkened evenly.
    static int shadow_lanes(const kx_quality_shadow_row* r, int x) {
        using freg = typename V::freg;
        freg f[9], b[9];
        for (int yy = 0; yy < 3; ++yy)
            for (int dx = 0; dx < 3; ++dx) {
                f[yy * 3 + dx] = V::fbytes(r->frame[yy] + x - 1 + dx);
                b[yy * 3 + dx] = V::fbytes(r->background[yy] + x - 1 + dx);
            }
        // Sums of whole numbers below 2^24: exact in any order.
        freg sum_f = f[0], sum_b = b[0];
        for (int i = 1; i < 9; ++i) {
            sum_f = V::fadd(sum_f, f[i]);
            sum_b = V::fadd(sum_b, b[i]);
        }
        const freg nine = V::fset1(9.0f);
        const freg ratio = V::fdiv(sum_f, sum_b), mean_b = V::fdiv(sum_b, nine);
        freg residual = V::fset1(0.0f), texture = V::fset1(0.0f);
        for (int i = 0; i < 9; ++i) {
            residual = V::fadd(residual, V::fabs(V::fsub(f[i], V::fmul(ratio, b[i]))));
            texture = V::fadd(texture, V::fabs(V::fsub(b[i], mean_b)));
        }
        residual = V::fdiv(residual, nine);
        texture = V::fdiv(texture, nine);
        const freg limit = V::fadd(V::fmul(V::fmul(V::fset1(0.5f), ratio), texture), V::fset1(5.0f));
        const freg shadow = V::fand(V::fand(V::fge(texture, V::fset1(2.0f)), V::fle(residual, limit)),
                                    V::fneq(sum_b, V::fset1(0.0f)));
        return V::fmask(shadow);
    }

    // Bit i set where byte i of the count <= 64 bytes at row is nonzero:
    // whole vectors by their top bits, the rest byte by byte.
    static uint64_t candidate_bits(const uint8_t* row, int count) {
        uint64_t bits = 0;
        int i = 0;
        for (; i + W <= count; i += W) bits |= static_cast<uint64_t>(V::movemask8(nonzero(V::load(row + i)))) << i;
        return bits | (i < count ? mask_bits(row + i, count - i) << i : 0);
    }

    // The activity (see kx_quality_active_row) in bytes, in one pass: the
    // threshold max(6, noise >> 2), plus half the larger central difference
    // added with saturation (the cut at 255), against |frame - held|. The
    // vector columns lie inside the image's interior when the row has one
    // (their lanes read the frame one column to each side); the columns
    // before and after them take the plain loops.
    static void absorb_active(const kx_quality_active_row* r) {
        const int w = r->width, x0 = r->x0, x1 = r->x1;
        const uint8_t *f = r->frame[1], *up = r->frame[0], *down = r->frame[2];
        const bool inner = up && down;
        int lo = x0, hi = x1;
        if (inner) {
            lo = x0 > 1 ? x0 : 1;
            lo = lo < x1 ? lo : x1;
            hi = x1 < w - 1 ? x1 : w - 1;
            hi = hi > lo ? hi : lo;
        }
        const reg six = V::set1(6), eight = V::set1(8), one = V::set1(KX_ABSORB_ACTIVE_NOW);
        const reg last = V::set1(KX_ABSORB_ACTIVE_LAST);
        const reg low6 = V::set1(0x3f), low7 = V::set1(0x7f);
        auto absdiff = [](reg a, reg b) { return V::or_(V::subs(a, b), V::subs(b, a)); };
        auto step = [&](int at) {
            reg t = r->noise ? V::and_(V::template srli16<2>(V::load(r->noise + at)), low6) : eight;
            t = V::max(t, six);
            if (inner) {
                const reg g = V::max(absdiff(V::load(f + at + 1), V::load(f + at - 1)),
                                     absdiff(V::load(up + at), V::load(down + at)));
                t = V::adds(t, V::and_(V::template srli16<1>(g), low7));
            }
            const reg d = absdiff(V::load(f + at), V::load(r->held + at));
            V::store(r->out + at, V::or_(V::and_(V::load(r->out + at), last), V::and_(nonzero(V::subs(d, t)), one)));
        };
        int x = lo;
        if (hi - lo >= W) {
            for (; x + W <= hi; x += W) step(x);
            // The last columns as one more vector ending at hi (out's bit
            // kept is not what a step writes: columns done twice come out
            // the same).
            if (x < hi) step(hi - W);
            x = hi;
        }
        // The columns before and after the vectors in the plain loops.
        kx_quality_active_row rest = *r;
        rest.x1 = lo;
        c_absorb_active(&rest);
        rest.x0 = x;
        rest.x1 = x1;
        c_absorb_active(&rest);
    }

    // One check of the absorber (see kx_quality_absorb_row and c_absorb_loop,
    // whose steps these are): flags, blob decisions and masks in bytes, the
    // counts in 16-bit words in the bytes' order; the row's last pixels in the
    // plain loop.
    template <bool Background>
    static int absorb_loop(kx_quality_absorb_row* r) {
        const int n = r->width;
        const reg one = V::set1(1), four = V::set1(KX_ABSORB_SETTLED), five = V::set1(KX_ABSORB_REST);
        const reg six = V::set1(6), low_clear = V::set1(KX_ABSORB_CLEAR_MASK), low3 = V::set1(7);
        const reg moving_bits = V::set1(KX_ABSORB_IN_BLOB | KX_ABSORB_MOVING);
        const reg ghost_bits = V::set1(KX_ABSORB_IN_BLOB | KX_ABSORB_GHOST);
        const reg whole_bits = V::set1(KX_ABSORB_IN_BLOB | KX_ABSORB_WHOLE);
        const reg learnt_bit = V::set1(1u << KX_ABSORB_LEARNT_SHIFT), ripe_bit = V::set1(1u << KX_ABSORB_RIPE_SHIFT);
        const reg step = V::set1_16(KX_ABSORB_CHECK_EVERY), lose = V::set1_16(2 * KX_ABSORB_CHECK_EVERY);
        const reg low_byte = V::set1_16(0xff);
        const reg absorb = V::set1_16(static_cast<uint16_t>(r->absorb > 0xffff ? 0xffff : r->absorb));
        const reg absorbs = r->absorb > 0 ? V::ones() : V::zero();
        const reg zero = V::zero(), ones = V::ones();
        int learnt_now = 0;
        reg any = zero;
        int x = 0;
        for (; x + W <= n; x += W) {
            const reg fl = V::load(r->flags + x), bl = V::load(r->blob + x);
            const reg act = V::load(r->active + x), now = V::and_(act, one);
            // A change counts once it has lasted two checks (both bits of
            // active; the 16-bit shift brings no other byte's bit to bit 0).
            const reg a = nonzero(V::and_(now, V::template srli16<1>(act)));
            V::store(r->active + x, V::or_(now, V::add8(now, now)));
            const reg m = V::load(r->mask + x), fin = nonzero(m);
            const reg fg = V::or_(fin, nonzero(V::load(r->raw + x)));
            const reg clear0 = V::and_(fl, low_clear);
            const reg clear = V::andnot(fg, V::add8(clear0, V::and_(V::cmpeq(V::min(clear0, four), clear0), one)));
            const reg settled = nonzero(V::subs(clear, four));
            const reg moving = V::cmpeq(V::and_(bl, moving_bits), moving_bits);
            const reg ghost0 = V::and_(V::template srli16<KX_ABSORB_GHOST_SHIFT>(fl), low3);
            const reg ghost = V::and_(V::add8(ghost0, V::and_(V::cmpeq(V::min(ghost0, six), ghost0), one)),
                                      V::cmpeq(V::and_(bl, ghost_bits), ghost_bits));
            const reg was = nonzero(V::and_(fl, learnt_bit));
            // The counts: 0 where the frame changed, then grown, lost or ended.
            reg ripe[2], still_set[2];
            for (int h = 0; h < 2; ++h) {
                auto wide = [h](reg b) { return V::cmpeq16(h ? V::widen_hi(b) : V::widen_lo(b), V::zero()); };  // ~b
                uint16_t* still = r->still + x + h * H;
                const reg not_a = wide(a), not_fg = wide(fg), not_moving = wide(moving), not_settled = wide(settled);
                const reg st0 = V::and_(load16(still), not_a);
                const reg grows = V::andnot(V::and_(not_fg, V::cmpeq16(st0, V::zero())), ones);
                const reg grown = V::adds16(st0, V::and_(grows, step));
                const reg lost = V::subs16(st0, lose);
                const reg kept = V::or_(V::and_(not_moving, grown), V::andnot(not_moving, lost));
                const reg st = V::and_(kept, not_settled);
                store16(still, st);
                ripe[h] = V::and_(V::cmpeq16(V::subs16(absorb, st), V::zero()), low_byte);
                still_set[h] = V::andnot(V::cmpeq16(st, V::zero()), low_byte);
            }
            const reg at_absorb = V::pack16_in_order(ripe[0], ripe[1]);
            const reg counting = V::pack16_in_order(still_set[0], still_set[1]);
            const reg take = V::or_(V::or_(V::and_(V::and_(absorbs, fin), at_absorb),
                                           V::cmpeq(V::and_(bl, whole_bits), whole_bits)),
                                    nonzero(V::subs(ghost, V::set1(KX_ABSORB_GHOST_FRAMES - 1))));
            learnt_now += __builtin_popcount(V::movemask8(V::andnot(was, take)));
            const reg learnt = V::andnot(V::or_(a, settled), V::or_(was, take));
            V::store(r->mask + x, V::andnot(learnt, m));
            V::store(r->exclusion + x, V::andnot(learnt, V::load(r->exclusion + x)));
            const reg f = V::load(r->frame + x);
            if (Background) V::store(r->background + x, V::or_(V::and_(learnt, f), V::andnot(learnt, V::load(r->background + x))));
            V::store(r->held + x, V::or_(V::and_(a, f), V::andnot(a, V::load(r->held + x))));
            V::store(r->flags + x, V::or_(V::or_(V::or_(clear, V::and_(at_absorb, ripe_bit)), V::and_(learnt, learnt_bit)),
                                          V::template slli16<KX_ABSORB_GHOST_SHIFT>(ghost)));
            const reg awake = V::or_(V::or_(V::andnot(V::cmpeq(clear, five), ones), counting),
                                     V::or_(V::or_(learnt, nonzero(ghost)), nonzero(now)));
            V::store(r->blob + x, V::or_(V::and_(awake, one), V::and_(learnt, V::set1(2))));
            any = V::or_(any, awake);
        }
        uint8_t busy = 0;
        learnt_now += c_absorb_loop<Background>(r->frame + x, r->raw + x, r->mask + x, r->exclusion + x,
                                                Background ? r->background + x : nullptr, r->active + x, r->blob + x,
                                                r->held + x, r->flags + x, r->still + x, n - x, r->absorb, busy);
        r->busy = (V::movemask8(any) != 0 || busy) ? 1 : 0;
        return learnt_now;
    }
    static int absorb_row(kx_quality_absorb_row* r) {
        return r->background ? absorb_loop<true>(r) : absorb_loop<false>(r);
    }

    static void row_bits(const uint8_t* row, int n, uint64_t* bits) {
        for (int base = 0; base < n; base += 64) bits[base / 64] = candidate_bits(row + base, n - base < 64 ? n - base : 64);
    }

    static void shadow_test(const kx_quality_shadow_row* r) {
        constexpr int F = V::flanes;
        const int n = r->width;
        // Whole windows only: rows above and below, columns 1 .. n - 2; the
        // windows at the image's border take the one-pixel form.
        if (!r->frame[0] || !r->frame[2] || n < 3) {
            shadow_span(r, 0, n);
            return;
        }
        // The last lane reads column x + F, which must lie inside the row.
        const int last = n - 1 - F;
        if (last < 1) {
            shadow_span(r, 0, n);
            return;
        }
        // The candidates found 64 columns at a time from their bits; each
        // block of F windows starts at a candidate (or earlier at the row's
        // end) and covers those that follow within it. A window's test does
        // not depend on raw, so a pixel tested twice gives the same.
        int covered = 1;  // interior columns below are done
        for (int base = 0; base < n; base += 64) {
            uint64_t bits = candidate_bits(r->candidates + base, n - base < 64 ? n - base : 64);
            while (bits) {
                const int x = base + __builtin_ctzll(bits);
                bits &= bits - 1;
                if (x == 0 || x == n - 1) {
                    shadow_span(r, x, x + 1);
                    continue;
                }
                if (x < covered) continue;
                const int block = x > last ? last : x;
                // The candidates among the block's windows that show a shadow.
                uint64_t cleared = static_cast<uint64_t>(shadow_lanes(r, block)) & mask_bits(r->candidates + block, F);
                for (; cleared; cleared &= cleared - 1) r->raw[block + __builtin_ctzll(cleared)] = 0;
                covered = block + F;
                // The candidates the block covered need no look of their own
                // (covered lies past x, and never past column n - 1).
                const int skip = covered - base;
                bits = skip >= 64 ? 0 : bits & (~0ull << skip);
            }
        }
    }

    // The background estimate's step towards the frame where learn is set:
    // an eighth of the difference, rounded up.
    static reg background_step(reg f, reg b, reg learn) {
        const reg one = V::set1(1), seven = V::set1(7);
        const reg up = V::subs(f, b), down = V::subs(b, f);
        const reg step_up = V::add8(bytes_shr3(up), V::and_(nonzero(V::and_(up, seven)), one));
        const reg step_down = V::add8(bytes_shr3(down), V::and_(nonzero(V::and_(down, seven)), one));
        return V::sub8(V::add8(b, V::and_(step_up, learn)), V::and_(step_down, learn));
    }

    template <bool Clean, bool Background, bool State>
    struct Finish {
        static uint8_t run(const kx_quality_finish_row* r) {
            const reg three = V::set1(3), four = V::set1(4);
            reg any = V::zero();
            int x = 0;
            for (; x + W <= r->width; x += W) {
                const reg v = V::load(r->vote + x);
                const reg k = nonzero(V::or_(V::load(r->mask + x), v));
                V::store(r->exclusion + x, k);
                reg o = v;
                if (Clean) o = V::or_(V::and_(nonzero(V::load(r->shadowless + x)), v), V::load(r->majority + x));
                o = nonzero(o);
                V::store(r->mask + x, o);
                any = V::or_(any, o);
                if (Background)
                    V::store(r->background + x, background_step(V::load(r->frame + x), V::load(r->background + x),
                                                                V::xor_(k, V::ones())));
                if (State) {
                    const reg s = V::load(r->state + x), bit2 = V::and_(s, four);
                    V::store(r->state + x,
                             V::or_(V::or_(V::and_(s, three), V::add8(bit2, bit2)), V::and_(k, four)));
                }
            }
            const uint8_t vector_any = V::sum64(V::sad0(any)) ? 255 : 0;
            return static_cast<uint8_t>(vector_any | c_finish_from<Clean, Background, State>(r, x));
        }
    };

    static uint8_t finish_row(const kx_quality_finish_row* r) { return finish_dispatch<Finish>(r); }

    static void clear_row(const uint8_t* frame, uint8_t* background, uint8_t* state, int n) {
        const reg three = V::set1(3), four = V::set1(4);
        int x = 0;
        if (frame) {
            for (; x + W <= n; x += W)
                V::store(background + x, background_step(V::load(frame + x), V::load(background + x), V::ones()));
            for (; x < n; ++x) background[x] = background_pixel(frame[x], background[x], 0xff);
        }
        if (state) {
            for (x = 0; x + W <= n; x += W) {
                const reg s = V::load(state + x), bit2 = V::and_(s, four);
                V::store(state + x, V::or_(V::and_(s, three), V::add8(bit2, bit2)));
            }
            for (; x < n; ++x) state[x] = state_pixel(0, state[x]);
        }
    }

    static void state_row(const uint8_t* mask, uint8_t* state, int n) {
        const reg three = V::set1(3), four = V::set1(4);
        int x = 0;
        for (; x + W <= n; x += W) {
            const reg s = V::load(state + x), bit2 = V::and_(s, four);
            V::store(state + x, V::or_(V::or_(V::and_(s, three), V::add8(bit2, bit2)),
                                       V::and_(nonzero(V::load(mask + x)), four)));
        }
        for (; x < n; ++x) state[x] = state_pixel(mask[x], state[x]);
    }

    // The noise tracker's row in bytes: the change 16 x |frame - previous|
    // saturates at 255 (any difference of 16 or more), the step is
    // max(2, noise x 51 >> 8) (the high half of (noise << 8) x 51), and the
    // rooms up and down keep the noise within 5 .. 255 as the one-pixel form.
    static void noise_track_row(uint8_t* noise, const uint8_t* frame, const uint8_t* previous, const uint8_t* clear,
                                const uint8_t* mask, int n) {
        const reg fifteen = V::set1(15), two = V::set1(2), least = V::set1(kNoiseLeast), k51 = V::set1_16(51);
        const reg high_nibble = V::set1(0xf0);
        int x = 0;
        for (; x + W <= n; x += W) {
            const reg nz = V::load(noise + x), f = V::load(frame + x), p = V::load(previous + x);
            const reg d = V::or_(V::subs(f, p), V::subs(p, f));
            // d << 4 where d < 16 (the nibble shifted within each word, the
            // bits from the neighbour masked off), 255 from 16 on.
            const reg small = V::cmpeq(V::min(d, fifteen), d);
            const reg change = V::or_(V::and_(small, V::and_(V::template slli16<4>(d), high_nibble)),
                                      V::andnot(small, V::ones()));
            const reg fifth = V::packus16(V::mulhi16(V::unpacklo8(V::zero(), nz), k51),
                                          V::mulhi16(V::unpackhi8(V::zero(), nz), k51));
            const reg step = V::max(fifth, two);
            const reg up = V::min(step, V::xor_(nz, V::ones()));  // room up: 255 - noise
            const reg down = V::min(step, V::subs(nz, least));
            const reg measured = V::andnot(V::cmpeq(V::load(clear + x), V::zero()),
                                           V::cmpeq(V::load(mask + x), V::zero()));
            const reg rises = V::and_(nonzero(V::subs(change, nz)), measured);
            const reg falls = V::and_(nonzero(V::subs(nz, change)), measured);
            V::store(noise + x, V::sub8(V::add8(nz, V::and_(up, rises)), V::and_(down, falls)));
        }
        for (; x < n; ++x) noise[x] = noise_pixel(noise[x], frame[x], previous[x], clear[x], mask[x]);
    }

    // The thresholds in words: (multiplier x noise + 32) >> 6 is at most
    // 1016, so the signed saturating pack cuts it at 255; the floor (a
    // byte) is applied after the cut, which gives the same.
    static void noise_threshold_row(uint8_t* out, const uint8_t* noise, int n, uint16_t multiplier, uint16_t floor) {
        const reg m = V::set1_16(multiplier), half = V::set1_16(32);
        const reg least = V::set1(static_cast<uint8_t>(floor > 255 ? 255 : floor));
        int x = 0;
        for (; x + W <= n; x += W) {
            const reg v = V::load(noise + x);
            const reg lo = V::template srli16<6>(V::add16(V::mullo16(lo8(v), m), half));
            const reg hi = V::template srli16<6>(V::add16(V::mullo16(hi8(v), m), half));
            V::store(out + x, V::max(V::packus16(lo, hi), least));
        }
        for (; x < n; ++x) out[x] = noise_threshold(noise[x], multiplier, floor);
    }

    // The gain samples eight at a time where the vector type has 32-bit
    // lanes with gathers (AVX2): each sample the low byte of a 32-bit word
    // of four consecutive pixels.
    static int gain_samples(const kx_quality_gain_row* r) {
        int x = 0, counted = 0;
        if constexpr (V::gathers) {
            using w32 = typename V::w32;
            const w32 low = V::set1_32(0xff), four = V::set1_32(4), six = V::set1_32(6), k250 = V::set1_32(250);
            const w32 gain = V::set1_32(static_cast<int32_t>(r->gain)), half = V::set1_32(128);
            const w32 least = V::set1_32(KX_GAIN_LEAST), most = V::set1_32(KX_GAIN_MOST);
            const w32 none = V::set1_32(KX_GAIN_NONE), round = V::set1_32(32768), twentieth = V::set1_32(3277);
            for (; x + 32 <= r->n; x += 32) {
                const w32 p = V::and32(V::load32(r->frame + x), low), bg = V::and32(V::load32(r->background + x), low);
                const w32 e = V::and32(V::load32(r->excluded + x), low);
                const w32 scaled = V::template srli32<8>(V::add32(V::mullo32(p, gain), half));
                const w32 diff = V::abs32(V::sub32(scaled, bg));
                // 3 x noise / 16 and background / 20 (exact for bytes: (b x 3277) >> 16).
                w32 tol = six;
                if (r->noise) tol = V::max32(six, V::template srli32<4>(
                                                 V::mullo32(V::and32(V::load32(r->noise + x), low), V::set1_32(3))));
                tol = V::add32(tol, V::template srli32<16>(V::mullo32(bg, twentieth)));
                const w32 ok = V::and32(V::and32(V::cmpeq32(e, V::zero32()), V::cmpgt32(p, four)),
                                        V::and32(V::and32(V::cmpgt32(k250, p), V::cmpgt32(bg, four)),
                                                 V::cmpgt32(V::add32(tol, V::set1_32(1)), diff)));
                const w32 q = V::template srli32<16>(V::add32(V::mullo32(bg, V::gather32(r->reciprocal, p)), round));
                const w32 bin = V::sub32(V::min32(V::max32(q, least), most), least);
                V::store32(r->bins + x / 4, V::blend32(none, bin, ok));
                counted += __builtin_popcount(V::mask32(ok));
            }
        }
        return counted + gain_span(r, x);
    }

    static constexpr kx_quality_kernels table(int path, const char* name) {
        return kx_quality_kernels{path,          name,        column_add,        column_sub, column_add_sub,
                                  vote<1>,       vote<2>,     index_row,         blink_row,  scale_row,
                                  count_row,     shadow_candidates, shadow_test, finish_row,
                                  clear_row,     state_row, noise_track_row, absorb_active, absorb_row,
                                  gain_samples,  noise_threshold_row, row_bits};
    }
};

}  // namespace

#endif
