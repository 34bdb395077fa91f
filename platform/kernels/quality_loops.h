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

void c_column_add(uint8_t* __restrict counts, const uint8_t* __restrict row, int n) {
    for (int x = 0; x < n; ++x) counts[x] = static_cast<uint8_t>(counts[x] + (row[x] != 0));
}

void c_column_sub(uint8_t* __restrict counts, const uint8_t* __restrict row, int n) {
    for (int x = 0; x < n; ++x) counts[x] = static_cast<uint8_t>(counts[x] - (row[x] != 0));
}

void c_column_add_sub(uint8_t* __restrict counts, const uint8_t* __restrict in,
                      const uint8_t* __restrict out, int n) {
    for (int x = 0; x < n; ++x) counts[x] = static_cast<uint8_t>(counts[x] + (in[x] != 0) - (out[x] != 0));
}

template <int R>
void c_vote(const uint8_t* __restrict padded, int n, int rows, uint8_t* __restrict out_a, int share_a,
            uint8_t* __restrict out_b, int share_b) {
    int x0 = 0, x1 = 0;
    vote_interior<R>(n, x0, x1);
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

void c_index_row(const uint16_t* __restrict level, uint8_t* __restrict out, int n, uint16_t base,
                 uint16_t gain) {
    for (int x = 0; x < n; ++x) out[x] = index_pixel(level[x], base, gain);
}

// The two loops of a blink row, over pointers that do not alias: the
// decisions in bytes, the levels in 16-bit words, so that each vectorises.
int c_blink_loops(const uint8_t* __restrict raw, uint16_t* __restrict level, uint8_t* __restrict state,
                  uint8_t* __restrict index, uint8_t* __restrict scratch, int n, uint8_t counted,
                  uint16_t rise_factor, uint16_t decay_factor, uint16_t base, uint16_t gain) {
    for (int x = 0; x < n; ++x) scratch[x] = blink_decide(raw[x], state[x], counted);
    for (int x = 0; x < n; ++x) index[x] = blink_level(level[x], scratch[x], rise_factor, decay_factor, base, gain);
    const uint32_t decaying = decaying_level(decay_factor);
    int lively = 0;
    for (int x = 0; x < n; ++x) lively |= blink_lively(level[x], state[x], decaying);
    return lively;
}

int c_blink_row(const kx_quality_blink_row* r) {
    return c_blink_loops(r->raw, r->level, r->state, r->index, r->scratch, r->width, r->count ? 2 : 0,
                         r->rise_factor, r->decay_factor, r->base, r->gain);
}

void c_scale_row(const uint8_t* __restrict in, uint8_t* __restrict out, int n, uint16_t gain) {
    for (int x = 0; x < n; ++x) out[x] = scale_pixel(in[x], gain);
}

int c_count_row(const uint8_t* __restrict row, uint8_t* __restrict copy, int n) {
    // Counted in bytes, 255 pixels at a time.
    int set = 0;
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

void c_shadow_candidates(const uint8_t* __restrict raw, const uint8_t* __restrict frame,
                         const uint8_t* __restrict background, uint8_t* __restrict out, int n) {
    for (int x = 0; x < n; ++x) out[x] = shadow_candidate(raw[x], frame[x], background[x]);
}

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
        const uint8_t k = (mask[x] | v) ? 255 : 0;
        exclusion[x] = k;
        uint8_t o = v;
        if (Clean) o = static_cast<uint8_t>((shadowless[x] ? v : 0) | majority[x]);
        o = o ? 255 : 0;
        mask[x] = o;
        any |= o;
        if (Background) background[x] = background_pixel(frame[x], background[x], static_cast<uint8_t>(~k));
        if (State) state[x] = static_cast<uint8_t>((state[x] & 3) | ((state[x] & 4) << 1) | (k & 4));
    }
    return any;
}

// c_finish_loop over the pixels of row r from x0 on.
template <bool Clean, bool Background, bool State>
uint8_t c_finish_from(const kx_quality_finish_row* r, int x0) {
    auto at = [x0](auto* p) { return p ? p + x0 : p; };
    return c_finish_loop<Clean, Background, State>(at(r->mask), at(r->vote), at(r->shadowless), at(r->majority),
                                                   at(r->exclusion), at(r->frame), at(r->background),
                                                   at(r->state), r->width - x0);
}

template <bool Clean, bool Background, bool State>
struct CFinish {
    static uint8_t run(const kx_quality_finish_row* r) { return c_finish_from<Clean, Background, State>(r, 0); }
};

uint8_t c_finish_row(const kx_quality_finish_row* r) { return finish_dispatch<CFinish>(r); }

void c_clear_row(const uint8_t* __restrict frame, uint8_t* __restrict background, uint8_t* __restrict state,
                 int n) {
    if (frame)
        for (int x = 0; x < n; ++x) background[x] = background_pixel(frame[x], background[x], 0xff);
    if (state)
        for (int x = 0; x < n; ++x) state[x] = state_pixel(0, state[x]);
}

void c_state_row(const uint8_t* __restrict mask, uint8_t* __restrict state, int n) {
    for (int x = 0; x < n; ++x) state[x] = state_pixel(mask[x], state[x]);
}

void c_noise_track_row(uint8_t* __restrict noise, const uint8_t* __restrict frame,
                       const uint8_t* __restrict previous, const uint8_t* __restrict clear,
                       const uint8_t* __restrict mask, int n) {
    for (int x = 0; x < n; ++x) noise[x] = noise_pixel(noise[x], frame[x], previous[x], clear[x], mask[x]);
}

// A table of the plain loops.
constexpr kx_quality_kernels loops_table(int path, const char* name) {
    return kx_quality_kernels{path,        name,        c_column_add,        c_column_sub, c_column_add_sub,
                              c_vote<1>,   c_vote<2>,   c_index_row,         c_blink_row,  c_scale_row,
                              c_count_row, c_shadow_candidates, c_shadow_test, c_finish_row,
                              c_clear_row, c_state_row, c_noise_track_row};
}

}  // namespace

#endif
