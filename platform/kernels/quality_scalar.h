// The quality kernels one pixel at a time: the reference table is built of
// these, and the vector tables finish their rows' tails with them. Included
// by each kernel file; everything lives in an anonymous namespace so that no
// function compiled for one instruction set is shared with another.
#ifndef KORVIX_PLATFORM_KERNELS_QUALITY_SCALAR_H
#define KORVIX_PLATFORM_KERNELS_QUALITY_SCALAR_H

#include <stdint.h>
#include <string.h>

#include <cmath>

#include "quality.h"

namespace {

// Asks for the cache lines of the n bytes from row on. For rows read far
// apart (one in four): the hardware prefetcher does not follow such jumps
// across pages, and each row would wait for memory line by line.
inline void prefetch_row(const uint8_t* row, int n) {
    for (int x = 0; x < n; x += 64) __builtin_prefetch(row + x);
}

// Asks for every cache line that bytes [p, p + n) touch (n > 0), the last
// one too when p is not on a line's start.
inline void prefetch_bytes(const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    for (size_t i = 0; i < n; i += 64) __builtin_prefetch(c + i);
    __builtin_prefetch(c + n - 1);
}

// 256 x sum > share x pixels, for the window pixels inside the image.
inline uint8_t vote_pixel(int sum, int share, int pixels) {
    return 256 * sum > share * pixels ? 255 : 0;
}

// The window vote of column x near the row's ends, where only the columns
// inside the row count.
template <int R>
inline void vote_border(const uint8_t* padded, int n, int rows, int x, uint8_t* out_a, int share_a,
                        uint8_t* out_b, int share_b) {
    int sum = 0;
    for (int d = 0; d <= 2 * R; ++d) sum += padded[x + d];
    const int last = x + R < n - 1 ? x + R : n - 1, first = x - R > 0 ? x - R : 0;
    const int pixels = rows * (last - first + 1);
    out_a[x] = vote_pixel(sum, share_a, pixels);
    if (out_b) out_b[x] = vote_pixel(sum, share_b, pixels);
}

// Interior columns have the full window of rows x (2R + 1) pixels, so that
// 256 x sum > share x pixels becomes sum > floor(share x pixels / 256).
inline uint8_t vote_limit(int share, int rows, int R) {
    const int limit = share * rows * (2 * R + 1) / 256;
    return static_cast<uint8_t>(limit < 255 ? limit : 255);
}

// The interior columns [x0, x1) of a vote: a fixed window, so that the
// caller's vector loop covers them.
template <int R>
inline void vote_interior(int n, int& x0, int& x1) {
    x0 = R < n ? R : n;
    x1 = n - R > x0 ? n - R : x0;
}

inline uint8_t index_pixel(uint16_t level, uint16_t base, uint16_t gain) {
    const uint16_t scaled = static_cast<uint16_t>((static_cast<uint32_t>(level) * gain) >> 16);
    const uint16_t v = static_cast<uint16_t>(base + scaled);
    return static_cast<uint8_t>(v > 255 ? 255 : v);
}

// The decision part of a blink: the new state bits 0 and 1 and the scratch
// byte (bit 0 a blink, bit 1 a counted frame without one). counted is 2 when
// this frame counts, else 0.
inline uint8_t blink_decide(uint8_t raw, uint8_t& state, uint8_t counted) {
    const uint8_t s = state;
    const uint8_t now = raw ? 1 : 0;
    const uint8_t change = static_cast<uint8_t>(now ^ (s & 1));
    // Counted only where the exclusion was clear two frames before.
    const uint8_t counts_here = static_cast<uint8_t>(counted & ~(s >> 2));
    const uint8_t blink = static_cast<uint8_t>(change & (s >> 1) & (counts_here >> 1));
    state = static_cast<uint8_t>((s & 0x0c) | now | (change << 1));
    return static_cast<uint8_t>(blink | (counts_here & ~(blink << 1)));
}

// The smallest level that decays with decay_factor: the high half of
// level x decay_factor is not 0 from there on (65536, none, for 0).
inline uint32_t decaying_level(uint16_t decay_factor) {
    return decay_factor ? (65536u + decay_factor - 1) / decay_factor : 65536u;
}

// Whether a pixel stays lively after its blink step (see blink_row);
// decaying is decaying_level's. Bitwise, so that the row's loop has no branch.
inline bool blink_lively(uint16_t level, uint8_t state, uint32_t decaying) {
    return ((state & 3) != 0) | (level >= decaying);
}

// The level part of a blink: the new level and the pixel's index.
inline uint8_t blink_level(uint16_t& level, uint8_t scratch, uint16_t rise_factor,
                           uint16_t decay_factor, uint16_t base, uint16_t gain) {
    const uint16_t l = level;
    const uint16_t rises = static_cast<uint16_t>(-static_cast<int16_t>(scratch & 1));
    const uint16_t decays = static_cast<uint16_t>(-static_cast<int16_t>((scratch >> 1) & 1));
    const uint16_t up = static_cast<uint16_t>(
        (static_cast<uint32_t>(static_cast<uint16_t>(~l)) * static_cast<uint32_t>(rise_factor)) >> 16);
    const uint16_t down =
        static_cast<uint16_t>((static_cast<uint32_t>(l) * static_cast<uint32_t>(decay_factor)) >> 16);
    const uint16_t kept = static_cast<uint16_t>(l + (up & rises) - (down & decays));
    level = kept;
    return index_pixel(kept, base, gain);
}

// In 16-bit arithmetic: the product's bits from 8 up are the high half of
// (value << 8) x gain, its bit 7 (the rounding) that of the low half of
// value x gain.
inline uint8_t scale_pixel(uint8_t in, uint16_t gain) {
    const uint16_t p = in;
    const uint16_t high = static_cast<uint16_t>(
        (static_cast<uint32_t>(static_cast<uint16_t>(p << 8)) * static_cast<uint32_t>(gain)) >> 16);
    const uint16_t low = static_cast<uint16_t>(p * gain);
    const uint16_t v = static_cast<uint16_t>(high + ((low >> 7) & 1));
    return static_cast<uint8_t>(v > 255 ? 255 : v);
}

// All ones where the gain measurement takes the pixel, else 0.
inline uint8_t shadow_candidate(uint8_t raw, uint8_t frame, uint8_t background) {
    const uint16_t f = frame, b = background;
    const uint16_t f256 = static_cast<uint16_t>(f << 8);
    const bool dark = (f256 >= static_cast<uint16_t>(140 * b)) & (f256 <= static_cast<uint16_t>(240 * b)) &
                      (f + 6 <= b) & (raw != 0);
    return dark ? 255 : 0;
}

// Bit i set where byte i of word is nonzero: the top bit of each byte set
// where any of its bits is (the low seven bits' carry into the top), then
// the top bits gathered by one multiplication.
inline uint64_t byte_bits(uint64_t word) {
    const uint64_t low = 0x7f7f7f7f7f7f7f7full;
    const uint64_t top = (word | ((word & low) + low)) & ~low;
    return (top * 0x0002040810204081ull) >> 56;
}

// Bit i set where byte i of the count <= 64 bytes at row is nonzero.
inline uint64_t mask_bits(const uint8_t* row, int count) {
    uint64_t bits = 0;
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        uint64_t word = 0;
        memcpy(&word, row + i, 8);
        bits |= byte_bits(word) << i;
    }
    for (; i < count; ++i) bits |= static_cast<uint64_t>(row[i] != 0) << i;
    return bits;
}

// Calls add(x0, x1) for each run [x0, x1) of set pixels among the width
// pixels whose bits word(base, count) gives 64 at a time (bit i for pixel
// base + i, none past count), left to right: each change from clear to set
// or back is the next set bit of the bits (or of their complement inside a
// run). False as soon as add returns false.
template <typename Word, typename Add>
bool for_each_run_of(int width, Word&& word, Add&& add) {
    bool in_run = false;
    int start = 0;
    for (int base = 0; base < width; base += 64) {
        const int count = width - base < 64 ? width - base : 64;
        const uint64_t bits = word(base, count);
        int at = 0;
        while (at < count) {
            const uint64_t rest = (in_run ? ~bits : bits) >> at;
            if (rest == 0) break;
            at += __builtin_ctzll(rest);
            if (at >= count) break;  // only past the row's end
            if (in_run && !add(start, base + at)) return false;
            start = base + at;
            in_run = !in_run;
        }
    }
    return !in_run || add(start, width);
}

// for_each_run_of over the width bytes of row (set where nonzero).
template <typename Add>
bool for_each_run(const uint8_t* row, int width, Add&& add) {
    return for_each_run_of(width, [row](int base, int count) { return mask_bits(row + base, count); }, add);
}

// for_each_run_of over a row's bits as row_bits writes them.
template <typename Add>
bool for_each_run_in_bits(const uint64_t* bits, int width, Add&& add) {
    return for_each_run_of(width, [bits](int base, int) { return bits[base / 64]; }, add);
}

// The texture test of one candidate (see kx_quality_shadow_row), in the
// order of plain code: the window's sums, then its residual and texture
// accumulated row by row, column by column.
inline bool shadow_window(const kx_quality_shadow_row* r, int x) {
    const int x0 = x > 0 ? x - 1 : 0, x1 = x + 1 < r->width ? x + 1 : x;
    const int y0 = r->frame[0] ? 0 : 1, y1 = r->frame[2] ? 2 : 1;
    int sum_f = 0, sum_b = 0, n = 0;
    for (int yy = y0; yy <= y1; ++yy)
        for (int xx = x0; xx <= x1; ++xx) {
            sum_f += r->frame[yy][xx];
            sum_b += r->background[yy][xx];
            ++n;
        }
    if (sum_b == 0) return false;
    const float ratio = static_cast<float>(sum_f) / static_cast<float>(sum_b);
    const float mean_b = static_cast<float>(sum_b) / static_cast<float>(n);
    float residual = 0, texture = 0;
    for (int yy = y0; yy <= y1; ++yy)
        for (int xx = x0; xx <= x1; ++xx) {
            const float f = r->frame[yy][xx], b = r->background[yy][xx];
            residual += std::fabs(f - ratio * b);
            texture += std::fabs(b - mean_b);
        }
    residual /= static_cast<float>(n);
    texture /= static_cast<float>(n);
    return texture >= 2.0f && residual <= 0.5f * ratio * texture + 5.0f;
}

// The texture test at the candidates of [x0, x1).
inline void shadow_span(const kx_quality_shadow_row* r, int x0, int x1) {
    for (int x = x0; x < x1; ++x)
        if (r->candidates[x] && shadow_window(r, x)) r->raw[x] = 0;
}

// One sample of the gain measurement (see kx_quality_gain_row): its bin, or
// KX_GAIN_NONE where it does not qualify.
inline int32_t gain_bin(const kx_quality_gain_row* r, int x) {
    const uint32_t p = r->frame[x], bg = r->background[x];
    const int32_t scaled = static_cast<int32_t>((p * r->gain + 128) >> 8);
    const int32_t diff =
        scaled > static_cast<int32_t>(bg) ? scaled - static_cast<int32_t>(bg) : static_cast<int32_t>(bg) - scaled;
    int32_t tol = r->noise ? 3 * r->noise[x] / 16 : 6;
    tol = tol < 6 ? 6 : tol;
    tol += static_cast<int32_t>(bg) / 20;
    const bool qualifies = (r->excluded[x] == 0) & (p > 4) & (p < 250) & (bg > 4) & (diff <= tol);
    int32_t q = static_cast<int32_t>((bg * r->reciprocal[p] + 32768u) >> 16);
    q = q < KX_GAIN_LEAST ? KX_GAIN_LEAST : q > KX_GAIN_MOST ? KX_GAIN_MOST : q;
    return qualifies ? q - KX_GAIN_LEAST : KX_GAIN_NONE;
}

// The gain samples from pixel x on (a multiple of 4), sample x / 4 first.
inline int gain_span(const kx_quality_gain_row* r, int x) {
    int counted = 0;
    for (; x < r->n; x += 4) {
        const int32_t bin = gain_bin(r, x);
        r->bins[x / 4] = bin;
        counted += bin != KX_GAIN_NONE;
    }
    return counted;
}

// One threshold of the noise index (see noise_threshold_row): multiplier
// in quarters, noise in sixteenths, so t = multiplier x noise / 64, rounded.
inline uint8_t noise_threshold(uint8_t noise, uint16_t multiplier, uint16_t floor) {
    uint16_t t = static_cast<uint16_t>((multiplier * noise + 32) >> 6);
    t = t < floor ? floor : t;
    return static_cast<uint8_t>(t > 255 ? 255 : t);
}

// The noise tracker's floor: 5/16 of a grey level (a JPEG's flat areas are
// quieter than any sensor).
constexpr uint16_t kNoiseLeast = 5;

// The noise tracker's step at one pixel (see noise_track_row).
inline uint8_t noise_pixel(uint8_t noise, uint8_t frame, uint8_t previous, uint8_t clear, uint8_t mask) {
    const uint16_t n = noise;
    const uint16_t f = frame, p = previous;
    const uint16_t d = static_cast<uint16_t>(f > p ? f - p : p - f);
    const uint16_t change = static_cast<uint16_t>(d * 16 < 255 ? d * 16 : 255);
    const uint16_t fifth = static_cast<uint16_t>((n * 51) >> 8);
    const uint16_t step = fifth > 2 ? fifth : 2;
    const uint16_t room_up = static_cast<uint16_t>(255 - n);
    const uint16_t up = step < room_up ? step : room_up;
    const uint16_t room_down = static_cast<uint16_t>(n > kNoiseLeast ? n - kNoiseLeast : 0);
    const uint16_t down = step < room_down ? step : room_down;
    // All ones where the condition holds (16-bit lanes), so that loops of it vectorise.
    const uint16_t rises = static_cast<uint16_t>(0u - (change > n));
    const uint16_t falls = static_cast<uint16_t>(0u - (change < n));
    const uint16_t measured = static_cast<uint16_t>(0u - ((mask == 0) & (clear != 0)));
    return static_cast<uint8_t>(n + (((up & rises) - (down & falls)) & measured));
}

inline uint8_t state_pixel(uint8_t mask, uint8_t state) {
    return static_cast<uint8_t>((state & 3) | ((state & 4) << 1) | (mask ? 4 : 0));
}

// The background estimate's step towards the frame: an eighth of the
// difference, rounded up, where learn is all ones.
inline uint8_t background_pixel(uint8_t frame, uint8_t background, uint8_t learn) {
    const uint8_t up = static_cast<uint8_t>(frame > background ? frame - background : 0);
    const uint8_t down = static_cast<uint8_t>(background > frame ? background - frame : 0);
    const uint8_t step_up = static_cast<uint8_t>((up >> 3) + ((up & 7) != 0));
    const uint8_t step_down = static_cast<uint8_t>((down >> 3) + ((down & 7) != 0));
    return static_cast<uint8_t>(background + (step_up & learn) - (step_down & learn));
}

// finish_row's eight forms, chosen once per row by what the row holds:
// Body<Clean, Background, State>::run(r).
template <template <bool, bool, bool> class Body>
inline uint8_t finish_dispatch(const kx_quality_finish_row* r) {
    const bool clean = r->majority != nullptr, background = r->frame != nullptr, state = r->state != nullptr;
    if (clean) {
        if (background) return state ? Body<true, true, true>::run(r) : Body<true, true, false>::run(r);
        return state ? Body<true, false, true>::run(r) : Body<true, false, false>::run(r);
    }
    if (background) return state ? Body<false, true, true>::run(r) : Body<false, true, false>::run(r);
    return state ? Body<false, false, true>::run(r) : Body<false, false, false>::run(r);
}

}  // namespace

#endif
