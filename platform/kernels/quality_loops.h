// The quality kernels as plain loops over the one-pixel forms of
// quality_scalar.h, for the compiler to vectorise for the instruction set of
// the file that includes this one: the reference table is made of them, and
// the vector tables take those that their own forms do not beat.
#ifndef KORVIX_PLATFORM_KERNELS_QUALITY_LOOPS_H
#define KORVIX_PLATFORM_KERNELS_QUALITY_LOOPS_H

#include <stdint.h>

#include "quality.h"
#include "quality_scalar.h"

namespace {

// Works on one image row at a time: it counts set pixels per column, votes over windows, makes the
// final mask and exclusion, and steps the per-pixel memories for blinking, background, noise and
// absorption. The functions hold no state of their own; it lies in the caller's rows and is
// updated in place, so repeating a call is another step in time. The state byte links them: the
// blink step writes bits 0 and 1, while the finish, clear and state steps pass the exclusion
// through bits 2 and 3. loops_table puts them behind one table.
void c_column_add(uint8_t* __restrict counts, const uint8_t* __restrict row, int n) {
    for (int x = 0; x < n; ++x) counts[x] = static_cast<uint8_t>(counts[x] + (row[x] != 0));
}

// Undoes c_column_add for the same row. The bytes wrap, so a row may only be taken out after it
// was added.
void c_column_sub(uint8_t* __restrict counts, const uint8_t* __restrict row, int n) {
    for (int x = 0; x < n; ++x) counts[x] = static_cast<uint8_t>(counts[x] - (row[x] != 0));
}

void c_column_add_sub(uint8_t* __restrict counts, const uint8_t* __restrict in,
                      const uint8_t* __restrict out, int n) {
    for (int x = 0; x < n; ++x) counts[x] = static_cast<uint8_t>(counts[x] + (in[x] != 0) - (out[x] != 0));
}

// padded[x + R] belongs to column x, with R entries of padding on each side. The padding must be
// zero, because the border votes add it to the sum but leave it out of the pixel count.
template <int R>
void c_vote(const uint8_t* __restrict padded, int n, int rows, uint8_t* __restrict out_a, int share_a,
            uint8_t* __restrict out_b, int share_b) {
    int x0 = 0, x1 = 0;
    vote_interior<R>(n, x0, x1);
    // With share 128, 3 rows and R = 1 the limit is 128 x 9 / 256 = 4, so 5 of 9 pixels win. At
    // the row's first column only 6 pixels count and 4 win.
    const uint8_t limit_a = vote_limit(share_a, rows, R), limit_b = vote_limit(share_b, rows, R);
    // Window sums of at most 25 fit bytes; one sum gives both votes.
    for (int x = x0; x < x1; ++x) {
        uint8_t sum = 0;
        for (int d = 0; d <= 2 * R; ++d) sum = static_cast<uint8_t>(sum + padded[x + d]);
        out_a[x] = sum > limit_a ? 255 : 0;
        if (out_b) out_b[x] = sum > limit_b ? 255 : 0;
    }
    for (int x = 0; x < x0; ++x) vote_border<R>(padded, n, rows, x, out_a, share_a, out_b, share_b);
    for (int x = x1; x < n; ++x) vote_border<R>(padded, n, rows, x, out_a, share_a, out_b, share_b);
}

// The scaled level is added to base and stops at 255: level 32768 with gain 200 and base 16 gives
// 100 + 16 = 116.
void c_index_row(const uint16_t* __restrict level, uint8_t* __restrict out, int n, uint16_t base,
                 uint16_t gain) {
    for (int x = 0; x < n; ++x) out[x] = index_pixel(level[x], base, gain);
}

// The two loops of a blink row, over pointers that do not alias: the
// decisions in bytes, the levels in 16-bit words, so that each vectorises.
int c_blink_loops(const uint8_t* __restrict raw, uint16_t* __restrict level, uint8_t* __restrict state,
                  uint8_t* __restrict index, uint8_t* __restrict scratch, int n, uint8_t counted,
                  uint16_t rise_factor, uint16_t decay_factor, uint16_t base, uint16_t gain) {
    // This must run first: it replaces state bits 0 and 1 and leaves in scratch what the level
    // loop needs. A blink is a second change in a row, such as clear, set, clear.
    for (int x = 0; x < n; ++x) scratch[x] = blink_decide(raw[x], state[x], counted);
    for (int x = 0; x < n; ++x) index[x] = blink_level(level[x], scratch[x], rise_factor, decay_factor, base, gain);
    const uint32_t decaying = decaying_level(decay_factor);
    int lively = 0;
    // Reads the new state and level. With decay factor 256 a level of 256 still loses 1 per
    // counted frame, while 255 loses nothing and no longer keeps the row lively.
    for (int x = 0; x < n; ++x) lively |= blink_lively(level[x], state[x], decaying);
    return lively;
}

int c_blink_row(const kx_quality_blink_row* r) {
    return c_blink_loops(r->raw, r->level, r->state, r->index, r->scratch, r->width, r->count ? 2 : 0,
                         r->rise_factor, r->decay_factor, r->base, r->gain);
}

// Multiplies by gain / 256, rounds to nearest and stops at 255: 101 with gain 384 is 151.5 and
// becomes 152.
void c_scale_row(const uint8_t* __restrict in, uint8_t* __restrict out, int n, uint16_t gain) {
    for (int x = 0; x < n; ++x) out[x] = scale_pixel(in[x], gain);
}

int c_count_row(const uint8_t* __restrict row, uint8_t* __restrict copy, int n) {
    // Counted in bytes, 255 pixels at a time.
    int set = 0;
    // A block of 255 cannot overflow its byte counter even if every pixel is set. A row of 600 is
    // counted as 255, 255 and 90.
    for (int x0 = 0; x0 < n; x0 += 255) {
        const int x1 = n - x0 < 255 ? n : x0 + 255;
        uint8_t in_block = 0;
        if (copy) {
            for (int x = x0; x < x1; ++x) {
                copy[x] = row[x];
                in_block = static_cast<uint8_t>(in_block + (row[x] != 0));
            }
        } else {
            for (int x = x0; x < x1; ++x) in_block = static_cast<uint8_t>(in_block + (row[x] != 0));
        }
        set += in_block;
    }
    return set;
}

// A candidate is set in raw, lies between 140/256 and 240/256 of the background and is at least 6
// darker. For background 100 that means frame values 55 to 93. The return value lets a caller see
// that a row has none.
int c_shadow_candidates(const uint8_t* __restrict raw, const uint8_t* __restrict frame,
                        const uint8_t* __restrict background, uint8_t* __restrict out, int n) {
    uint8_t any = 0;
    for (int x = 0; x < n; ++x) {
        out[x] = shadow_candidate(raw[x], frame[x], background[x]);
        any = static_cast<uint8_t>(any | out[x]);
    }
    return any != 0;
}

// Clears raw at candidates that pass the texture test. The test reads only frame and background,
// so clearing one pixel does not affect the next one's result.
void c_shadow_test(const kx_quality_shadow_row* r) { shadow_span(r, 0, r->width); }

// finish_row over n pixels (see kx_quality_finish_row), the pixel's steps
// written out in the loop over restricted pointers so that it vectorises.
template <bool Clean, bool Background, bool State>
uint8_t c_finish_loop(uint8_t* __restrict mask, const uint8_t* __restrict vote, const uint8_t* __restrict shadowless,
                      const uint8_t* __restrict majority, uint8_t* __restrict exclusion,
                      const uint8_t* __restrict frame, uint8_t* __restrict background,
                      uint8_t* __restrict state, int n) {
    uint8_t any = 0;
    for (int x = 0; x < n; ++x) {
        const uint8_t v = vote[x];
        // Must read mask before it is overwritten below. The exclusion takes the vote before
        // cleaning, so a pixel that cleaning drops is still kept out of the background.
        const uint8_t k = (mask[x] | v) ? 255 : 0;
        exclusion[x] = k;
        uint8_t o = v;
        // Cleaning keeps a vote only where shadowless is set; majority can add pixels that had no
        // vote.
        if (Clean) o = static_cast<uint8_t>((shadowless[x] ? v : 0) | majority[x]);
        o = o ? 255 : 0;
        mask[x] = o;
        any |= o;
        // Learns only where the exclusion is clear. The step is an eighth rounded up, so 100 moves
        // to 102 towards 110, and a difference of 1 is still closed.
        if (Background) background[x] = background_pixel(frame[x], background[x], static_cast<uint8_t>(~k));
        if (State) state[x] = static_cast<uint8_t>((state[x] & 3) | ((state[x] & 4) << 1) | (k & 4));
    }
    return any;
}

// c_finish_loop over the pixels of row r from x0 on.
template <bool Clean, bool Background, bool State>
uint8_t c_finish_from(const kx_quality_finish_row* r, int x0) {
    // Optional rows may be null and must stay null instead of being offset.
    auto at = [x0](auto* p) { return p ? p + x0 : p; };
    return c_finish_loop<Clean, Background, State>(at(r->mask), at(r->vote), at(r->shadowless), at(r->majority),
                                                   at(r->exclusion), at(r->frame), at(r->background),
                                                   at(r->state), r->width - x0);
}

// A class because finish_dispatch takes a class template as its parameter, which a function
// template cannot be.
template <bool Clean, bool Background, bool State>
struct CFinish {
    static uint8_t run(const kx_quality_finish_row* r) { return c_finish_from<Clean, Background, State>(r, 0); }
};

uint8_t c_finish_row(const kx_quality_finish_row* r) { return finish_dispatch<CFinish>(r); }

// Does to background and state what c_finish_row does for a row with empty mask and vote: every
// pixel learns and a clear exclusion enters the state. Either part is skipped when its pointer is
// null.
void c_clear_row(const uint8_t* __restrict frame, uint8_t* __restrict background, uint8_t* __restrict state,
                 int n) {
    if (frame)
        for (int x = 0; x < n; ++x) background[x] = background_pixel(frame[x], background[x], 0xff);
    if (state)
        for (int x = 0; x < n; ++x) state[x] = state_pixel(0, state[x]);
}

// Moves the previous exclusion from bit 2 to bit 3, where blink_decide looks for it, and puts the
// new one in bit 2. A second call for the same frame would age it too early.
void c_state_row(const uint8_t* __restrict mask, uint8_t* __restrict state, int n) {
    for (int x = 0; x < n; ++x) state[x] = state_pixel(mask[x], state[x]);
}

// Noise is in sixteenths of a grey level and moves by about a fifth, at least 2, towards the
// change between frames. From 100, a change of 10 levels (160) gives 119 and one of 2 levels (32)
// gives 81. Pixels that are masked or not marked clear keep their value.
void c_noise_track_row(uint8_t* __restrict noise, const uint8_t* __restrict frame,
                       const uint8_t* __restrict previous, const uint8_t* __restrict clear,
                       const uint8_t* __restrict mask, int n) {
    for (int x = 0; x < n; ++x) noise[x] = noise_pixel(noise[x], frame[x], previous[x], clear[x], mask[x]);
}

// Compares the frame with the held value, not with the previous frame, so a slow drift adds up
// until it passes the threshold. Only [x0, x1) is written.
void c_absorb_active(const kx_quality_active_row* r) {
    const int w = r->width, x0 = r->x0, x1 = r->x1;
    const uint8_t* __restrict f = r->frame[1];
    const uint8_t* __restrict up = r->frame[0];
    const uint8_t* __restrict down = r->frame[2];
    const uint8_t* __restrict held = r->held;
    const uint8_t* __restrict noise = r->noise;
    uint8_t* __restrict out = r->out;
    const bool inner = up && down;
    for (int x = x0; x < x1; ++x) {
        const uint16_t n = noise ? static_cast<uint16_t>(noise[x] >> 2) : 8;  // 4 x noise / 16
        uint16_t t = n > 6 ? n : 6;
        if (inner && x >= 1 && x < w - 1) {
            const uint16_t gx = static_cast<uint16_t>(f[x + 1] > f[x - 1] ? f[x + 1] - f[x - 1] : f[x - 1] - f[x + 1]);
            const uint16_t gy = static_cast<uint16_t>(up[x] > down[x] ? up[x] - down[x] : down[x] - up[x]);
            // Half the stronger gradient is added, so that slight shifts of an edge do not count
            // as change. Noise 40 gives 10, and side neighbours of 100 and 120 raise it to 20.
            t = static_cast<uint16_t>(t + ((gx > gy ? gx : gy) >> 1));
            t = t < 255 ? t : 255;
        }
        const uint8_t d = static_cast<uint8_t>(f[x] > held[x] ? f[x] - held[x] : held[x] - f[x]);
        // The last check's bit must survive here, since c_absorb_loop needs both bits to confirm a
        // change.
        out[x] = static_cast<uint8_t>((out[x] & KX_ABSORB_ACTIVE_LAST) | (d > t ? KX_ABSORB_ACTIVE_NOW : 0));
    }
}

// One check of the absorber, branch-free over restricted pointers so that
// it vectorises: conditions as 0/1 values, choices as masks.
template <bool Background>
int c_absorb_loop(const uint8_t* __restrict f, const uint8_t* __restrict raw, uint8_t* __restrict m,
                  uint8_t* __restrict e, uint8_t* __restrict b, uint8_t* __restrict act,
                  uint8_t* __restrict blob, uint8_t* __restrict held,
                  uint8_t* __restrict flags, uint16_t* __restrict still, int width, uint32_t absorb_frames,
                  uint8_t& busy) {
    // The absorption time as a count (a count saturates at 65535).
    const uint16_t absorb = static_cast<uint16_t>(absorb_frames > 0xffff ? 0xffff : absorb_frames);
    // Zero frames turns absorption by time off; without this factor every foreground pixel would
    // meet st >= 0 at once.
    const uint16_t absorbs = absorb_frames > 0 ? 1 : 0;
    constexpr uint16_t kStep = KX_ABSORB_CHECK_EVERY, kLose = 2 * KX_ABSORB_CHECK_EVERY;
    uint16_t learnt_now = 0, any = 0;  // width is at most 16384
    for (int x = 0; x < width; ++x) {
        const uint16_t fl = flags[x], bl = blob[x], now = act[x] & KX_ABSORB_ACTIVE_NOW;
        // A change counts once it has lasted two checks: a noisy frame alone
        // does not restart a count.
        const uint16_t a = now & (act[x] >> 1);
        // Copies this check's result into both bits, so that the next check finds it as the last
        // one.
        act[x] = static_cast<uint8_t>(now * (KX_ABSORB_ACTIVE_NOW | KX_ABSORB_ACTIVE_LAST));
        const uint16_t fin = m[x] != 0, fg = static_cast<uint16_t>(fin | (raw[x] != 0));
        const uint16_t clear0 = fl & KX_ABSORB_CLEAR_MASK;
        // fg - 1 is all ones for a clear pixel and 0 for foreground, so foreground restarts the
        // clear count. The count stops at KX_ABSORB_REST.
        const uint16_t clear = static_cast<uint16_t>((clear0 + (clear0 < KX_ABSORB_REST)) & (fg - 1u));
        const uint16_t st0 = static_cast<uint16_t>(still[x] & (a - 1u));
        const uint16_t moving = (bl & (KX_ABSORB_IN_BLOB | KX_ABSORB_MOVING)) == (KX_ABSORB_IN_BLOB | KX_ABSORB_MOVING);
        // Settled: the count starts again; its blob moved: it loses twice
        // what a check adds; else it grows while the pixel is or has just
        // been foreground (kx_absorber.cpp says why).
        const uint16_t grows = fg | (st0 != 0);
        const uint16_t room = static_cast<uint16_t>(0xffff - st0);
        // Adds no more than the room left, so the count stays at 65535 instead of wrapping to 0.
        const uint16_t grown = static_cast<uint16_t>(st0 + ((0u - grows) & (kStep < room ? kStep : room)));
        const uint16_t lost = static_cast<uint16_t>(st0 - (st0 < kLose ? st0 : kLose));
        const uint16_t kept = moving ? lost : grown;
        const uint16_t st = static_cast<uint16_t>(kept & ((clear > KX_ABSORB_SETTLED) - 1u));
        const uint16_t ghost0 = fl >> KX_ABSORB_GHOST_SHIFT;
        const uint16_t in_ghost = (bl & (KX_ABSORB_IN_BLOB | KX_ABSORB_GHOST)) == (KX_ABSORB_IN_BLOB | KX_ABSORB_GHOST);
        // Counts checks in a row inside a ghost blob, up to 7, and falls to 0 at the first check
        // outside one.
        const uint16_t ghost = static_cast<uint16_t>((ghost0 + (ghost0 < 7)) & (0u - in_ghost));
        const uint16_t was = (fl >> KX_ABSORB_LEARNT_SHIFT) & 1;
        // Three independent ways to be learnt: foreground still for long enough, a blob marked
        // whole, or enough checks as a ghost.
        const uint16_t take =
            static_cast<uint16_t>((absorbs & fin & (st >= absorb)) |
                                  ((bl & (KX_ABSORB_IN_BLOB | KX_ABSORB_WHOLE)) == (KX_ABSORB_IN_BLOB | KX_ABSORB_WHOLE)) |
                                  (ghost >= KX_ABSORB_GHOST_FRAMES));
        learnt_now = static_cast<uint16_t>(learnt_now + (take & (was ^ 1)));
        // Once learnt, a pixel stays so until a confirmed change or a settled clear spell, and
        // either of these also overrides a take in the same check.
        const uint16_t learnt = static_cast<uint16_t>((was | take) & ((a | (clear > KX_ABSORB_SETTLED)) ^ 1));
        const uint8_t keep = static_cast<uint8_t>(learnt - 1u);  // 0xff unless learnt
        m[x] = static_cast<uint8_t>(m[x] & keep);
        e[x] = static_cast<uint8_t>(e[x] & keep);
        // The background estimate takes the frame where the pixel is learnt.
        if (Background) b[x] = static_cast<uint8_t>((f[x] & ~keep) | (b[x] & keep));
        const uint8_t take_frame = static_cast<uint8_t>(0u - a);
        // The held value moves only on a confirmed change and is otherwise the fixed reference for
        // c_absorb_active.
        held[x] = static_cast<uint8_t>((f[x] & take_frame) | (held[x] & ~take_frame));
        flags[x] = static_cast<uint8_t>(clear | ((st >= absorb) << KX_ABSORB_RIPE_SHIFT) | (learnt << KX_ABSORB_LEARNT_SHIFT) |
                                        (ghost << KX_ABSORB_GHOST_SHIFT));
        still[x] = st;
        // A pixel is at rest only when all its counts have run out and nothing is changing; one
        // awake pixel makes the row busy.
        const uint16_t awake = static_cast<uint16_t>((clear != KX_ABSORB_REST) | (st != 0) | learnt | (ghost != 0) | now);
        blob[x] = static_cast<uint8_t>(awake | (learnt << 1));  // read above; now its rest (bit 0) and learning (bit 1)
        any = static_cast<uint16_t>(any | awake);
    }
    busy = any ? 1 : 0;
    return learnt_now;
}

// Expects c_absorb_active to have run for this check and blob to be filled anew, since the loop
// overwrites blob with its results. Returns the number of newly learnt pixels.
int c_absorb_row(kx_quality_absorb_row* r) {
    return r->background ? c_absorb_loop<true>(r->frame, r->raw, r->mask, r->exclusion, r->background, r->active,
                                                r->blob, r->held, r->flags, r->still, r->width, r->absorb, r->busy)
                         : c_absorb_loop<false>(r->frame, r->raw, r->mask, r->exclusion, nullptr, r->active, r->blob,
                                                 r->held, r->flags, r->still, r->width, r->absorb, r->busy);
}

// Samples every fourth pixel: 10 pixels fill 3 bins, from x = 0, 4 and 8. Samples that do not
// qualify are stored as KX_GAIN_NONE and not counted.
int c_gain_samples(const kx_quality_gain_row* r) { return gain_span(r, 0); }

// Multiplier 10 (2.5) with noise 32 (2 levels) gives (320 + 32) >> 6 = 5. The floor is applied
// before the cap, so no result exceeds 255.
void c_noise_threshold_row(uint8_t* __restrict out, const uint8_t* __restrict noise, int n, uint16_t multiplier,
                           uint16_t floor) {
    for (int x = 0; x < n; ++x) out[x] = noise_threshold(noise[x], multiplier, floor);
}

// Pixel x becomes bit x % 64 of word x / 64. The row needs n / 64 words, rounded up; for 100
// pixels the second word holds 36 and its other bits are 0, as for_each_run_in_bits expects.
void c_row_bits(const uint8_t* __restrict row, int n, uint64_t* __restrict bits) {
    for (int base = 0; base < n; base += 64) bits[base / 64] = mask_bits(row + base, n - base < 64 ? n - base : 64);
}

// A table of the plain loops.
constexpr kx_quality_kernels loops_table(int path, const char* name) {
    // The values are matched to the fields by position, so their order must follow the declaration
    // of kx_quality_kernels.
    return kx_quality_kernels{path,        name,        c_column_add,        c_column_sub, c_column_add_sub,
                              c_vote<1>,   c_vote<2>,   c_index_row,         c_blink_row,  c_scale_row,
                              c_count_row, c_shadow_candidates, c_shadow_test, c_finish_row,
                              c_clear_row, c_state_row, c_noise_track_row, c_absorb_active, c_absorb_row,
                              c_gain_samples, c_noise_threshold_row, c_row_bits};
}

}  // namespace

#endif
