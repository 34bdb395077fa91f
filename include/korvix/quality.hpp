/* quality.hpp: what a caller of libkorvix decides per frame, beyond the
 * library's own algorithm (header-only, C++17, over the C API).
 *
 *  - the frame the library sees: as it is, or scaled back to the learnt
 *    brightness while the light drifts (brightness compensation);
 *  - the threshold index image: `constant` (one index for every pixel, the
 *    library's plain behaviour) or `adaptive` (per pixel, from how restless
 *    the pixel's own background is);
 *  - the post-processing of the raw foreground mask: cast shadows dropped,
 *    a 3x3 or 5x5 window filter, and removal of connected blobs below an
 *    area;
 *  - what the subtractor is told not to learn.
 *
 *     kx::quality::Refiner refiner;
 *     refiner.init(w, h, kx::quality::Options::tools_default());
 *     const zv_image* seen = refiner.prepare(frame);  // frame, or it scaled
 *     zv_image* raw = korvix_calc_foreground(k, seen, refiner.index_image());
 *     refiner.refine(raw, seen);                      // raw becomes the final mask
 *     if (refiner.global_change()) korvix_reset(k);   // the whole scene changed
 *     korvix_update(k, seen, refiner.exclusion(raw));
 *     // and after korvix_move(k, ...): refiner.moved();
 *
 * Header-only and free of OpenCV so that the korvix program, the C++ header,
 * the OpenCV adapter and the Python module share one implementation without
 * a new library; it only calls the C API (images and their pixel buffers).
 * The pixel work is plain row loops, a few per image row, which the
 * compiler vectorises; no exception is thrown. */
#ifndef KORVIX_QUALITY_HPP
#define KORVIX_QUALITY_HPP

#include <korvix/korvix.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace kx {
namespace quality {

/* ---- options ----------------------------------------------------------- */

enum class IndexMode { Constant, Adaptive };

/** How the threshold index image is made.
 *
 *  Adaptive: every pixel keeps a restlessness level L in 0..1 (16-bit fixed
 *  point) fed by blinks of its raw decision: a frame whose decision reverses
 *  the change of the frame before (background, foreground, background, or
 *  the other way round) is a blink. Objects passing by change a pixel's
 *  decision once on arrival and once on leaving and hardly blink; leaves,
 *  water and flicker blink all the time. A blink counts only where the
 *  filtered mask (what is kept from learning, the warm-up aside) was clear
 *  two frames before, when the blink began: the holes of an object near the
 *  background's colour, which come and go inside it, do not raise the index
 *  under it, while patches that flicker on and off still do. Neither does
 *  the level decay there. A blink raises L by
 *  1/2^rise_shift of what is left to 1 (default 1/4: a few blinks in a row
 *  raise the index near its top); every other frame lowers it by
 *  L/2^decay_shift, a decay with a time constant of 2^decay_shift frames
 *  (default 8 frames: a pixel calm for about 30 frames is back within a few
 *  index steps of the floor). The index is floor_index + gain x L, cut at 255
 *  (default gain 200: at most 4/5 of the table's range, so that restless
 *  pixels still see objects that differ strongly).
 *  The frame of a change of the whole scene and the one after it feed no
 *  blinks. */
struct IndexOptions {
    IndexMode mode = IndexMode::Constant;
    int constant = 0;       // index of every pixel in Constant mode, 0..255
    int floor_index = 0;    // adaptive: index of a calm pixel, 0..255
    int gain = 200;         // adaptive: index added at L = 1, 0..4096
    int rise_shift = 2;     // adaptive: 1..15, a blink adds (1 - L) / 2^rise_shift
    int decay_shift = 3;    // adaptive: 1..15, log2 of the decay's time constant in frames
};

/** Window filters of the raw mask.
 *  - median: sets a pixel where more than half of its window is set (for a
 *    binary mask the median is the majority): removes speckle and thin
 *    fringes, fills pinholes, rounds corners.
 *  - fill: sets a pixel where more than 30% of its window is set (3 of 9, 8
 *    of 25): closes the holes and gaps of an object whose colour is near the
 *    background's, drops isolated speckle, and grows straight edges by a
 *    pixel.
 *  - clean: keeps a set pixel where more than 30% of its window is set and
 *    sets a clear one where more than half is: speckle goes and holes are
 *    closed without growing the object.
 *  What is kept from being learnt (Refiner::exclusion) is the raw mask
 *  together with the filter's output (for clean: the fill), before blob
 *  removal. So a filter never lets the subtractor learn a pixel that it
 *  called foreground itself (a thin edge of a slow object, dropped as
 *  speckle, would be absorbed column by column), and an object's holes and
 *  rim do not enter the background either. */
enum class Filter { None, Median3, Median5, Fill3, Fill5, Clean3, Clean5 };

/** What is done with the raw mask: a window filter, then removal of
 *  8-connected foreground blobs of fewer than min_blob_area pixels. */
struct PostOptions {
    Filter filter = Filter::None;
    int min_blob_area = 0;  // 0: keep every blob
};

struct Options {
    IndexOptions index;
    PostOptions post;
    /** At or above this share of foreground pixels in the raw mask (0..1]
     *  the whole scene is taken to have changed at once (a light switched,
     *  the camera bumped). global_change() then tells the caller to empty the
     *  subtractor (korvix_reset) before it learns the frame, and that frame
     *  and the next global_change_frames - 1 are learnt everywhere: the models
     *  fill with the new look and show no foreground meanwhile. Learning the
     *  new look into the old models instead leaves them with one new sample
     *  among stale ones (the similarity updater keeps writing into the sample
     *  that is already similar), and noise then shows as foreground that is
     *  never learnt. Above 1: never. */
    double global_change_share = 2.0;
    int global_change_frames = 14;  // 1..1000
    /** The first warmup_frames frames are learnt everywhere. The library's
     *  models fill during the first fast_num_samples + slow_num_samples
     *  updates (14 by default) and learn whatever is in view; a few frames
     *  more, learnt everywhere, let the background uncovered by objects that
     *  were there at the start replace them, instead of leaving their ghosts
     *  as foreground that is never learnt. 0: none. */
    int warmup_frames = 0;  // 0..100000
    /** Brightness compensation: the stage keeps a running estimate of the
     *  background (each learnt pixel moves an eighth of the way, at least one
     *  grey level, towards the frame) and, before a frame reaches the
     *  library, measures the frame's overall gain against it on the pixels
     *  learnt last frame that still look alike. prepare() then hands the
     *  library the frame scaled back to the learnt brightness. The gain
     *  follows by at most 1/64 per frame, so a slow drift of the light (a
     *  cloud, the evening, an exposure control) is taken out while a sudden
     *  switch still shows as a change of the whole scene. Without it, a
     *  pixel that was foreground while the light drifted no longer matches
     *  its samples when uncovered and stays foreground for good. */
    bool compensate_light = false;
    /** Shadow suppression: a raw foreground pixel darker than the background
     *  estimate by a ratio within 0.55..0.94 whose 3x3 window shows the
     *  background's texture, scaled by the window's ratio (a shadow darkens
     *  what is under it evenly; a dark object brings its own texture), is
     *  taken for a cast shadow and dropped before the window filter; it is
     *  still kept from learning. Where the background is too flat to tell
     *  (mean deviation under 2 grey levels in the window), nothing is
     *  dropped. Needs the frame in refine(). */
    bool suppress_shadows = false;

    /** The library's plain behaviour: index 0 everywhere, no post-processing,
     *  the raw mask is the exclusion. */
    static Options raw() { return Options(); }

    /** The defaults of the korvix program, chosen by measurement with korvix
     *  eval (highway F-measure 0.787 with raw(), 0.917 with these; the
     *  brightness compensation lifts the generated light-slow scene from
     *  0.617 to 0.963, the shadow test the shadow scene from 0.734 to
     *  0.815). */
    static Options tools_default() {
        Options o;
        o.index.mode = IndexMode::Adaptive;
        o.post.filter = Filter::Clean5;
        o.post.min_blob_area = 20;
        o.global_change_share = 0.5;
        o.warmup_frames = 20;
        o.compensate_light = true;
        o.suppress_shadows = true;
        return o;
    }
};

/* ---- parsing, for the command lines and the bindings -------------------- */

namespace detail {

inline bool parse_int(const std::string& text, long min, long max, int& out) {
    if (text.empty() || !(text[0] == '-' || (text[0] >= '0' && text[0] <= '9'))) return false;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (*end != '\0' || value < min || value > max) return false;
    out = static_cast<int>(value);
    return true;
}

}  // namespace detail

/** "adaptive", "constant" (index 0) or "constant:N" (N in 0..255). */
inline bool parse_index(const std::string& text, IndexOptions& out, std::string& error) {
    if (text == "adaptive") {
        out.mode = IndexMode::Adaptive;
        return true;
    }
    if (text == "constant") {
        out.mode = IndexMode::Constant;
        out.constant = 0;
        return true;
    }
    const std::string prefix = "constant:";
    int value = 0;
    if (text.compare(0, prefix.size(), prefix) == 0 &&
        detail::parse_int(text.substr(prefix.size()), 0, 255, value)) {
        out.mode = IndexMode::Constant;
        out.constant = value;
        return true;
    }
    error = "'" + text + "' is not adaptive, constant or constant:N with N in 0..255";
    return false;
}

namespace detail {

struct FilterName {
    const char* name;
    Filter filter;
};
constexpr FilterName kFilterNames[] = {{"none", Filter::None},       {"median3", Filter::Median3},
                                       {"median5", Filter::Median5}, {"fill3", Filter::Fill3},
                                       {"fill5", Filter::Fill5},     {"clean3", Filter::Clean3},
                                       {"clean5", Filter::Clean5}};

}  // namespace detail

/** "none", "median3", "median5", "fill3", "fill5", "clean3" or "clean5", optionally followed by
 *  ",blobs:AREA" (AREA >= 1 pixels); "blobs:AREA" alone removes blobs without
 *  a window filter. */
inline bool parse_post(const std::string& text, PostOptions& out, std::string& error) {
    PostOptions parsed;
    bool have_filter = false, have_blobs = false, ok = !text.empty();
    size_t start = 0;
    while (ok) {
        const size_t comma = text.find(',', start);
        const std::string item =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const std::string blobs = "blobs:";
        int area = 0;
        bool known = false;
        for (const auto& f : detail::kFilterNames)
            if (!have_filter && !have_blobs && item == f.name) {
                parsed.filter = f.filter;
                have_filter = known = true;
            }
        if (!known && !have_blobs && item.compare(0, blobs.size(), blobs) == 0 &&
            detail::parse_int(item.substr(blobs.size()), 1, 1L << 30, area)) {
            parsed.min_blob_area = area;
            have_blobs = known = true;
        }
        ok = known;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (!ok) {
        error = "'" + text +
                "' is not none|median3|median5|fill3|fill5|clean3|clean5, optionally followed by "
                ",blobs:AREA "
                "(AREA >= 1)";
        return false;
    }
    out = parsed;
    return true;
}

inline std::string describe(const IndexOptions& o) {
    return o.mode == IndexMode::Adaptive ? std::string("adaptive")
                                         : "constant:" + std::to_string(o.constant);
}

inline std::string describe(const PostOptions& o) {
    std::string text = "none";
    for (const auto& f : detail::kFilterNames)
        if (f.filter == o.filter) text = f.name;
    if (o.min_blob_area > 0)
        text = (o.filter == Filter::None ? "" : text + ",") + "blobs:" + std::to_string(o.min_blob_area);
    return text;
}

/* ---- mask filters on pixel buffers (0 background, nonzero foreground) --- */

// The row loops are compiled on their own: inlined into the stage, the
// compiler loses what it knows of their operands (the 16-bit products, the
// pointers that do not alias) and vectorises them worse.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__) && \
    !defined(__SANITIZE_THREAD__)
// On x86-64 Linux also compiled for AVX2, chosen when the processor has it.
// Not under ThreadSanitizer: the choice is made by an ifunc resolver, which
// runs before the sanitizer's runtime is set up and crashes the program.
#define KX_QUALITY_ROW [[gnu::noinline]] __attribute__((target_clones("avx2", "default"))) inline
#elif defined(__GNUC__) || defined(__clang__)
#define KX_QUALITY_ROW [[gnu::noinline]] inline
#else
#define KX_QUALITY_ROW inline
#endif

namespace detail {

// Window vote of one row for radius R: out_a (and out_b when given) is 255
// where 256 x (set pixels of the window) > share x (window pixels inside the
// image). padded holds the row's column counts (at most 2R + 1 each) with R
// zeros on each side; window sums of at most 25 fit 8-bit lanes.
template <int R>
KX_QUALITY_ROW void vote_row(const uint8_t* __restrict padded, int width, int rows, uint8_t* __restrict out_a,
                     int share_a, uint8_t* __restrict out_b, int share_b) {
    // 256 x sum > share x n  <=>  sum > floor(share x n / 256) for whole sums.
    const int full = rows * (2 * R + 1);
    const uint8_t limit_a = static_cast<uint8_t>(std::min(share_a * full / 256, 255));
    const uint8_t limit_b = static_cast<uint8_t>(std::min(share_b * full / 256, 255));
    // Interior columns: a fixed window, so the loops vectorise; one window
    // sum gives both votes.
    const int x0 = std::min(R, width), x1 = std::max(x0, width - R);
    if (out_b) {
        for (int x = x0; x < x1; ++x) {
            uint8_t sum = 0;
            for (int d = 0; d <= 2 * R; ++d) sum = static_cast<uint8_t>(sum + padded[x + d]);
            out_a[x] = sum > limit_a ? 255 : 0;
            out_b[x] = sum > limit_b ? 255 : 0;
        }
    } else {
        for (int x = x0; x < x1; ++x) {
            uint8_t sum = 0;
            for (int d = 0; d <= 2 * R; ++d) sum = static_cast<uint8_t>(sum + padded[x + d]);
            out_a[x] = sum > limit_a ? 255 : 0;
        }
    }
    // Border columns: only the columns inside the image count.
    for (int x = 0; x < width; ++x) {
        if (x == x0 && x1 > x0) x = x1;
        if (x >= width) break;
        int sum = 0;
        for (int d = 0; d <= 2 * R; ++d) sum += padded[x + d];
        const int cols = std::min(width - 1, x + R) - std::max(0, x - R) + 1;
        out_a[x] = 256 * sum > share_a * rows * cols ? 255 : 0;
        if (out_b) out_b[x] = 256 * sum > share_b * rows * cols ? 255 : 0;
    }
}

// One row of the index image: floor + gain x level / 65536 (the high half
// of a 16-bit product), cut at 255.
KX_QUALITY_ROW void index_row(const uint16_t* __restrict level, uint8_t* __restrict out, size_t width,
                      uint16_t base, uint16_t gain) {
    for (size_t x = 0; x < width; ++x) {
        const uint16_t scaled = static_cast<uint16_t>((static_cast<uint32_t>(level[x]) * gain) >> 16);
        const uint16_t v = static_cast<uint16_t>(base + scaled);
        out[x] = static_cast<uint8_t>(v > 255 ? 255 : v);
    }
}

// One row of the restlessness levels (see IndexOptions) and of the index
// image. state holds per pixel: bit 0 the last raw decision, bit 1 whether
// it changed, bit 2 and bit 3 the filtered mask of the last frame and of the
// frame before. The rise and the decay come as factors: x >> k is the high
// half of x times 2^(16 - k), a 16-bit multiply, where a shift by a count
// unknown at compile time would widen the lanes to 32 bits. scratch holds a
// row. Three branch-free loops over pointers
// that do not alias: the decisions in 8-bit lanes, the levels and the index
// in 16-bit ones, so that each vectorises fully.
KX_QUALITY_ROW void blink_row(const uint8_t* __restrict raw, uint16_t* __restrict level,
                              uint8_t* __restrict state, uint8_t* __restrict index,
                              uint8_t* __restrict scratch, size_t width, uint16_t rise_factor,
                              uint16_t decay_factor, bool count, uint16_t base, uint16_t gain) {
    // scratch: bit 0 a blink (the level rises), bit 1 a counted frame
    // without one (the level decays); neither: the level stays.
    const uint8_t counted = count ? 2 : 0;
    for (size_t x = 0; x < width; ++x) {
        const uint8_t s = state[x];
        const uint8_t now = raw[x] ? 1 : 0;
        const uint8_t change = static_cast<uint8_t>(now ^ (s & 1));
        // Counted only where the filtered mask was clear two frames before.
        const uint8_t counts_here = static_cast<uint8_t>(counted & ~(s >> 2));
        const uint8_t blink = static_cast<uint8_t>(change & (s >> 1) & (counts_here >> 1));
        scratch[x] = static_cast<uint8_t>(blink | (counts_here & ~(blink << 1)));
        state[x] = static_cast<uint8_t>((s & 0x0c) | now | (change << 1));
    }
    for (size_t x = 0; x < width; ++x) {
        const uint16_t l = level[x];
        const uint16_t rises = static_cast<uint16_t>(-static_cast<int16_t>(scratch[x] & 1));
        const uint16_t decays = static_cast<uint16_t>(-static_cast<int16_t>((scratch[x] >> 1) & 1));
        const uint16_t up = static_cast<uint16_t>(
            (static_cast<uint32_t>(static_cast<uint16_t>(~l)) * static_cast<uint32_t>(rise_factor)) >> 16);
        const uint16_t down = static_cast<uint16_t>(
            (static_cast<uint32_t>(l) * static_cast<uint32_t>(decay_factor)) >> 16);
        const uint16_t kept = static_cast<uint16_t>(l + (up & rises) - (down & decays));
        level[x] = kept;
        const uint16_t v = static_cast<uint16_t>(
            base + static_cast<uint16_t>((static_cast<uint32_t>(kept) * static_cast<uint32_t>(gain)) >> 16));
        index[x] = static_cast<uint8_t>(v > 255 ? 255 : v);
    }
}

// The frame's pixels scaled by gain / 256, rounded to the nearest (gain 256
// gives the frame back), cut at 255; rounding otherwise would make the
// background estimate, which learns the scaled frames, creep. In 16-bit
// lanes: the product's bits from 8 up are the high half of (value << 8) x
// gain, its bit 7 (the rounding) that of the low half of value x gain.
KX_QUALITY_ROW void scale_row(const uint8_t* __restrict in, uint8_t* __restrict out, size_t width,
                              uint16_t gain) {
    for (size_t x = 0; x < width; ++x) {
        const uint16_t p = in[x];
        const uint16_t high = static_cast<uint16_t>(
            (static_cast<uint32_t>(static_cast<uint16_t>(p << 8)) * static_cast<uint32_t>(gain)) >> 16);
        const uint16_t low = static_cast<uint16_t>(p * gain);
        const uint16_t v = static_cast<uint16_t>(high + ((low >> 7) & 1));
        out[x] = static_cast<uint8_t>(v > 255 ? 255 : v);
    }
}

// Sums for the gain measurement over one row: the frame and the background
// estimate at the pixels learnt last frame (excluded clear) whose scaled
// value lies within 20 grey levels of the estimate and that are not near
// black or white.
struct GainSums {
    uint64_t frame = 0, background = 0, pixels = 0;
};

KX_QUALITY_ROW void gain_row(const uint8_t* __restrict frame, const uint8_t* __restrict background,
                             const uint8_t* __restrict excluded, size_t width, uint16_t gain,
                             GainSums& sums) {
    // 16-bit lanes throughout: the scaled value as the high half of a 16-bit
    // product (rounded down, close enough for the tolerance), the sums over
    // blocks of 256 pixels (at most 255 x 256).
    for (size_t x0 = 0; x0 < width; x0 += 256) {
        const size_t x1 = std::min(width, x0 + 256);
        uint16_t f = 0, b = 0, n = 0;
        for (size_t x = x0; x < x1; ++x) {
            const uint16_t p = frame[x], e = background[x];
            const uint16_t v = static_cast<uint16_t>(
                (static_cast<uint32_t>(static_cast<uint16_t>(p << 8)) * static_cast<uint32_t>(gain)) >> 16);
            const uint16_t d = static_cast<uint16_t>(v > e ? v - e : e - v);
            const uint16_t keep = static_cast<uint16_t>(
                -static_cast<int16_t>((excluded[x] == 0) & (d <= 20) & (p > 4) & (p < 250)));
            f = static_cast<uint16_t>(f + (p & keep));
            b = static_cast<uint16_t>(b + (e & keep));
            n = static_cast<uint16_t>(n + (keep & 1u));
        }
        sums.frame += f;
        sums.background += b;
        sums.pixels += n;
    }
}

// Copies a mask row (when copy is given) and returns how many of its pixels
// are set, counted in 8-bit lanes 255 pixels at a time.
KX_QUALITY_ROW size_t count_row(const uint8_t* __restrict row, uint8_t* __restrict copy, size_t width) {
    size_t set = 0;
    for (size_t x0 = 0; x0 < width; x0 += 255) {
        const size_t x1 = std::min(width, x0 + 255);
        uint8_t in_block = 0;
        if (copy) {
            for (size_t x = x0; x < x1; ++x) {
                const uint8_t v = row[x];
                copy[x] = v;
                in_block = static_cast<uint8_t>(in_block + (v != 0));
            }
        } else {
            for (size_t x = x0; x < x1; ++x) in_block = static_cast<uint8_t>(in_block + (row[x] != 0));
        }
        set += in_block;
    }
    return set;
}

// A raw foreground pixel may be cast shadow when it is darker than the
// background estimate by a ratio within 140/256..240/256 and by more than
// the noise. Branch-free over a stretch: out is 255 at such pixels, else 0.
KX_QUALITY_ROW void shadow_candidates(const uint8_t* __restrict raw, const uint8_t* __restrict frame,
                              const uint8_t* __restrict background, uint8_t* __restrict out,
                              size_t width) {
    for (size_t x = 0; x < width; ++x) {
        const uint16_t f = frame[x], b = background[x];
        const uint16_t f256 = static_cast<uint16_t>(f << 8);
        const bool dark = (f256 >= static_cast<uint16_t>(140 * b)) &
                          (f256 <= static_cast<uint16_t>(240 * b)) & (f + 6 <= b) & (raw[x] != 0);
        out[x] = dark ? 255 : 0;
    }
}

// Whether the 3x3 window around (x, y) looks like the background darkened
// evenly: the background's texture there is marked enough to tell (mean
// absolute deviation at least 2 grey levels) and the frame reproduces it,
// scaled by the window's ratio, within half of it plus 5 grey levels of
// noise. A dark object over the background brings its own texture, or none.
inline bool shadow_texture(const uint8_t* frame, ptrdiff_t frame_stride, const uint8_t* background,
                           ptrdiff_t background_stride, int width, int height, int x, int y) {
    const int x0 = x > 0 ? x - 1 : 0, x1 = x + 1 < width ? x + 1 : x;
    const int y0 = y > 0 ? y - 1 : 0, y1 = y + 1 < height ? y + 1 : y;
    int sum_f = 0, sum_b = 0, n = 0;
    for (int yy = y0; yy <= y1; ++yy)
        for (int xx = x0; xx <= x1; ++xx) {
            sum_f += frame[yy * frame_stride + xx];
            sum_b += background[yy * background_stride + xx];
            ++n;
        }
    if (sum_b == 0) return false;
    const float ratio = static_cast<float>(sum_f) / static_cast<float>(sum_b);
    const float mean_b = static_cast<float>(sum_b) / static_cast<float>(n);
    float residual = 0, texture = 0;
    for (int yy = y0; yy <= y1; ++yy)
        for (int xx = x0; xx <= x1; ++xx) {
            const float f = frame[yy * frame_stride + xx], b = background[yy * background_stride + xx];
            residual += std::fabs(f - ratio * b);
            texture += std::fabs(b - mean_b);
        }
    residual /= static_cast<float>(n);
    texture /= static_cast<float>(n);
    return texture >= 2.0f && residual <= 0.5f * ratio * texture + 5.0f;
}

// One row of the exclusion and the final mask, and what is learnt from
// them. mask holds the raw row and receives the final one; vote is the
// filter's output (or, without a filter, the raw row without shadows).
//  - exclusion: the raw mask with the filter's output (before blob removal);
//  - final: the vote, for clean only where the raw mask without shadows is
//    set, and with the majority; 0/255;
//  - Background: the estimate follows the frame where the exclusion is
//    clear, by an eighth of the difference, at least one grey level;
//  - State: bits 2 and 3 (see blink_row) take the exclusion.
// Returns nonzero when the final row has a set pixel.
template <bool Clean, bool Background, bool State>
KX_QUALITY_ROW uint8_t finish_row(uint8_t* mask, const uint8_t* __restrict vote,
                          const uint8_t* __restrict shadowless, const uint8_t* __restrict majority,
                          uint8_t* __restrict exclusion, const uint8_t* __restrict frame,
                          uint8_t* __restrict background, uint8_t* __restrict state, size_t width) {
    uint8_t any = 0;
    for (size_t x = 0; x < width; ++x) {
        const uint8_t r = mask[x], v = vote[x];
        const uint8_t k = (r | v) ? 255 : 0;
        exclusion[x] = k;
        uint8_t o = v;
        if (Clean) o = static_cast<uint8_t>((shadowless[x] ? v : 0) | majority[x]);
        o = o ? 255 : 0;
        mask[x] = o;
        any |= o;
        if (Background) {
            const uint8_t f = frame[x], b = background[x];
            const uint8_t up = static_cast<uint8_t>(f > b ? f - b : 0);
            const uint8_t down = static_cast<uint8_t>(b > f ? b - f : 0);
            const uint8_t learn = static_cast<uint8_t>(~k);
            const uint8_t step_up = static_cast<uint8_t>((up >> 3) + ((up & 7) != 0));
            const uint8_t step_down = static_cast<uint8_t>((down >> 3) + ((down & 7) != 0));
            background[x] = static_cast<uint8_t>(b + (step_up & learn) - (step_down & learn));
        }
        if (State) {
            const uint8_t s = state[x];
            state[x] = static_cast<uint8_t>((s & 3) | ((s & 4) << 1) | (k & 4));
        }
    }
    return any;
}

// State bits 2 and 3 (see blink_row) from a mask row.
KX_QUALITY_ROW void state_row(const uint8_t* __restrict mask, uint8_t* __restrict state, size_t width) {
    for (size_t x = 0; x < width; ++x) {
        const uint8_t s = state[x];
        state[x] = static_cast<uint8_t>((s & 3) | ((s & 4) << 1) | (mask[x] ? 4 : 0));
    }
}

}  // namespace detail

namespace detail {

// The vote window moving down an image row by row: the column counts of
// the rows around the current one, kept up to date as rows enter and leave.
// Rows that row_set marks clear (0) are neither added nor removed, and a
// window of clear rows gives a clear row at once.
class VoteWindow {
public:
    void start(const uint8_t* src, ptrdiff_t src_stride, int width, int height, int radius,
               std::vector<uint8_t>& counts, const uint8_t* row_set) {
        src_ = src;
        stride_ = src_stride;
        width_ = width;
        height_ = height;
        radius_ = radius <= 1 ? 1 : 2;
        row_set_ = row_set;
        // counts[radius + x]: set pixels of column x in rows y - radius .. y + radius.
        counts.assign(static_cast<size_t>(width + 2 * radius_), 0);
        padded_ = counts.data();
        window_set_ = 0;
        for (int y = 0; y < std::min(radius_, height); ++y) {
            add(y, 1);
            window_set_ += set_in(y);
        }
    }

    // The votes of row y (called for y = 0, 1, ... in turn).
    void row(int y, uint8_t* out_a, int share_a, uint8_t* out_b, int share_b) {
        const int in = y + radius_, out = y - radius_ - 1;
        if (in < height_ && out >= 0 && set_in(in) && set_in(out)) {
            // The entering row added and the leaving one removed in one pass.
            const uint8_t* __restrict a = src_ + in * stride_;
            const uint8_t* __restrict r = src_ + out * stride_;
            uint8_t* __restrict c = padded_ + radius_;
            for (int x = 0; x < width_; ++x) c[x] = static_cast<uint8_t>(c[x] + (a[x] != 0) - (r[x] != 0));
        } else {
            if (in < height_) add(in, 1);
            if (out >= 0) add(out, -1);
        }
        if (in < height_) window_set_ += set_in(in);
        if (out >= 0) window_set_ -= set_in(out);
        if (window_set_ == 0) {
            std::memset(out_a, 0, static_cast<size_t>(width_));
            if (out_b) std::memset(out_b, 0, static_cast<size_t>(width_));
            return;
        }
        const int rows = std::min(height_ - 1, y + radius_) - std::max(0, y - radius_) + 1;
        if (radius_ == 1)
            vote_row<1>(padded_, width_, rows, out_a, share_a, out_b, share_b);
        else
            vote_row<2>(padded_, width_, rows, out_a, share_a, out_b, share_b);
    }

private:
    int set_in(int y) const { return !row_set_ || row_set_[y] != 0 ? 1 : 0; }

    void add(int y, int sign) {
        if (!set_in(y)) return;
        const uint8_t* __restrict row = src_ + y * stride_;
        uint8_t* __restrict c = padded_ + radius_;
        if (sign > 0)
            for (int x = 0; x < width_; ++x) c[x] = static_cast<uint8_t>(c[x] + (row[x] != 0));
        else
            for (int x = 0; x < width_; ++x) c[x] = static_cast<uint8_t>(c[x] - (row[x] != 0));
    }

    const uint8_t* src_ = nullptr;
    ptrdiff_t stride_ = 0;
    int width_ = 0, height_ = 0, radius_ = 1, window_set_ = 0;
    const uint8_t* row_set_ = nullptr;
    uint8_t* padded_ = nullptr;
};

}  // namespace detail

/** Vote over the (2 radius + 1)^2 window (radius 1 or 2): dst is 255 where
 *  more than share256/256 of the window's pixels inside the image are set,
 *  else 0 (128: more than half, the median of a binary mask; 0: any, a
 *  dilation). Near the border only the pixels inside the image count. When
 *  dst_b is given it receives the same vote with share256_b, at little extra
 *  cost. src must not overlap a destination; counts is scratch. row_set,
 *  when given, tells per row of src whether it may have a set pixel (0:
 *  certainly clear), so that clear stretches of rows cost next to nothing. */
inline void vote_filter(const uint8_t* src, ptrdiff_t src_stride, uint8_t* dst,
                        ptrdiff_t dst_stride, int width, int height, int radius,
                        std::vector<uint8_t>& counts, int share256, uint8_t* dst_b = nullptr,
                        ptrdiff_t dst_b_stride = 0, int share256_b = 0,
                        const uint8_t* row_set = nullptr) {
    if (width <= 0 || height <= 0) return;
    detail::VoteWindow window;
    window.start(src, src_stride, width, height, radius, counts, row_set);
    for (int y = 0; y < height; ++y)
        window.row(y, dst + y * dst_stride, share256, dst_b ? dst_b + y * dst_b_stride : nullptr, share256_b);
}

namespace detail {

// Blob removal on a mask whose set pixels are 255, over runs: each row's
// stretches of set pixels are found eight pixels at a time, joined to the
// runs of the row above that touch them (8-connected) in a union-find that
// sums the areas, and the runs of small blobs are cleared at the end. The
// work grows with the runs, not with the pixels. row_set as in vote_filter;
// runs is scratch (y, x0, x1, parent, area per run).
inline int remove_small_blobs_255(uint8_t* mask, ptrdiff_t stride, int width, int height,
                                  int min_area, std::vector<int32_t>& runs,
                                  const uint8_t* row_set) {
    constexpr size_t kY = 0, kX0 = 1, kX1 = 2, kParent = 3, kArea = 4, kRun = 5;
    runs.clear();
    auto root = [&runs](int32_t r) {
        while (runs[r * kRun + kParent] != r) {
            // Path halving.
            const int32_t up = runs[runs[r * kRun + kParent] * kRun + kParent];
            runs[r * kRun + kParent] = up;
            r = up;
        }
        return r;
    };
    size_t above_begin = 0, above_end = 0;  // runs of the row above
    int above_y = -2;
    constexpr uint64_t kAllSet = ~uint64_t{0};
    for (int y = 0; y < height; ++y) {
        if (row_set && !row_set[y]) continue;
        const uint8_t* row = mask + y * stride;
        const size_t begin = runs.size() / kRun;
        if (above_y != y - 1) above_begin = above_end = begin;
        size_t joined = above_begin;  // first run above that may touch the next run
        int x = 0;
        while (x < width) {
            uint64_t word = 0;
            while (x + 8 <= width && (std::memcpy(&word, row + x, 8), word == 0)) x += 8;
            while (x < width && !row[x]) ++x;
            if (x >= width) break;
            const int x0 = x;
            while (x + 8 <= width && (std::memcpy(&word, row + x, 8), word == kAllSet)) x += 8;
            while (x < width && row[x]) ++x;
            const int32_t self = static_cast<int32_t>(runs.size() / kRun);
            runs.insert(runs.end(), {y, x0, x, self, x - x0});
            // Runs above touching [x0, x): x0' <= x and x1' >= x0.
            while (joined < above_end && runs[joined * kRun + kX1] < x0) ++joined;
            for (size_t a = joined; a < above_end && runs[a * kRun + kX0] <= x; ++a) {
                const int32_t ra = root(static_cast<int32_t>(a)), rb = root(self);
                if (ra == rb) continue;
                // The older root stays, so that roots keep pointing backwards.
                const int32_t keep = std::min(ra, rb), gone = std::max(ra, rb);
                runs[gone * kRun + kParent] = keep;
                runs[keep * kRun + kArea] += runs[gone * kRun + kArea];
            }
        }
        above_begin = begin;
        above_end = runs.size() / kRun;
        above_y = y;
    }
    int removed = 0;
    const size_t count = runs.size() / kRun;
    for (size_t r = 0; r < count; ++r) {
        const int32_t top = root(static_cast<int32_t>(r));
        if (runs[top * kRun + kArea] >= min_area) continue;
        removed += top == static_cast<int32_t>(r);
        std::memset(mask + runs[r * kRun + kY] * stride + runs[r * kRun + kX0], 0,
                    static_cast<size_t>(runs[r * kRun + kX1] - runs[r * kRun + kX0]));
    }
    return removed;
}

}  // namespace detail

/** Clears every 8-connected blob of set pixels smaller than min_area, in
 *  place; set pixels become 255. Returns the number of blobs removed. seen is
 *  unused (kept for the signature); stack is scratch (the runs). */
inline int remove_small_blobs(uint8_t* mask, ptrdiff_t stride, int width, int height, int min_area,
                              std::vector<uint8_t>& seen, std::vector<int32_t>& stack) {
    (void)seen;
    if (width <= 0 || height <= 0 || min_area <= 1) return 0;
    for (int y = 0; y < height; ++y) {
        uint8_t* row = mask + y * stride;
        for (int x = 0; x < width; ++x) row[x] = row[x] ? 255 : 0;
    }
    return detail::remove_small_blobs_255(mask, stride, width, height, min_area, stack, nullptr);
}

/* ---- the per-frame stage ------------------------------------------------ */

/** Brightness compensation, threshold index, post-processing and learning
 *  policy of one stream. Per frame: prepare() on the frame, index_image()
 *  for korvix_calc_foreground on the prepared frame, refine() on the mask
 *  it returned (which becomes the final mask) with the prepared frame,
 *  exclusion() for korvix_update of the prepared frame; moved() after
 *  korvix_move. Movable, not copyable; one thread at a time. */
class Refiner {
public:
    Refiner() = default;
    Refiner(const Refiner&) = delete;
    Refiner& operator=(const Refiner&) = delete;
    Refiner(Refiner&& other) noexcept { *this = std::move(other); }
    Refiner& operator=(Refiner&& other) noexcept {
        if (this != &other) {
            release();
            options_ = other.options_;
            width_ = other.width_;
            height_ = other.height_;
            index_ = other.index_;
            learn_all_ = other.learn_all_;
            filtered_ = other.filtered_;
            corrected_ = other.corrected_;
            quiet_frames_ = other.quiet_frames_;
            learn_all_frames_ = other.learn_all_frames_;
            learn_all_now_ = other.learn_all_now_;
            global_change_ = other.global_change_;
            background_ready_ = other.background_ready_;
            gain_ = other.gain_;
            level_ = std::move(other.level_);
            state_ = std::move(other.state_);
            raw_ = std::move(other.raw_);
            fill_ = std::move(other.fill_);
            majority_ = std::move(other.majority_);
            background_ = std::move(other.background_);
            row_set_ = std::move(other.row_set_);
            scratch_ = std::move(other.scratch_);
            candidates_ = std::move(other.candidates_);
            final_set_ = std::move(other.final_set_);
            counts_ = std::move(other.counts_);
            stack_ = std::move(other.stack_);
            other.index_ = other.learn_all_ = other.filtered_ = other.corrected_ = nullptr;
            other.width_ = other.height_ = 0;
        }
        return *this;
    }
    ~Refiner() { release(); }

    /** Checks the options, allocates for width x height frames and starts
     *  afresh. False (with a message when error is given) for bad options or
     *  sizes, or when the library cannot create an image. */
    bool init(int width, int height, const Options& options, std::string* error = nullptr) {
        release();
        std::string why = check(options);
        if (why.empty() && (width <= 0 || height <= 0)) why = "the frame size must be positive";
        if (!why.empty()) {
            if (error) *error = why;
            return false;
        }
        const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
        const bool frames = options.compensate_light || options.suppress_shadows;
        const bool filter = options.post.filter != Filter::None;
        index_ = zv_image_create(nullptr, ZV_CREATE_DEFAULT, ZV_FORMAT_U8, width, height, nullptr);
        learn_all_ = zv_image_create(nullptr, ZV_CREATE_DEFAULT, ZV_FORMAT_BINARY, width, height, nullptr);
        bool ok = index_ && learn_all_ && zv_logic_single(learn_all_, 0, ZV_LOGIC_CLEAR);
        if (ok && options.compensate_light) {
            corrected_ = zv_image_create(nullptr, ZV_CREATE_DEFAULT, ZV_FORMAT_U8, width, height, nullptr);
            ok = corrected_ != nullptr;
        }
        if (ok && (options.post.min_blob_area > 1 || filter || frames)) {
            filtered_ = zv_image_create(nullptr, ZV_CREATE_DEFAULT, ZV_FORMAT_BINARY, width, height, nullptr);
            ok = filtered_ && zv_logic_single(filtered_, 0, ZV_LOGIC_CLEAR);
        }
        if (!ok) {
            release();
            if (error) *error = "the library could not create the images of the post-processing";
            return false;
        }
        options_ = options;
        width_ = width;
        height_ = height;
        // A second init starts from nothing: no state of the last size or mode stays.
        const bool clean = options.post.filter == Filter::Clean3 || options.post.filter == Filter::Clean5;
        auto sized = [](std::vector<uint8_t>& v, size_t size) {
            v.clear();
            v.assign(size, 0);
        };
        level_.clear();
        if (options.index.mode == IndexMode::Adaptive) level_.assign(n, 0);
        sized(state_, options.index.mode == IndexMode::Adaptive ? n : 0);
        sized(raw_, filtered_ ? n : 0);
        sized(fill_, filter ? static_cast<size_t>(width) : 0);
        sized(majority_, clean ? static_cast<size_t>(width) : 0);
        sized(background_, frames ? n : 0);
        sized(scratch_, static_cast<size_t>(width));
        sized(candidates_, static_cast<size_t>(width));
        sized(row_set_, static_cast<size_t>(height));
        sized(final_set_, static_cast<size_t>(height));
        reset();
        return true;
    }

    /** Empty when the options are usable, else what is wrong. */
    static std::string check(const Options& o) {
        if (o.index.constant < 0 || o.index.constant > 255) return "the constant index must lie in 0..255";
        if (o.index.floor_index < 0 || o.index.floor_index > 255)
            return "the adaptive floor index must lie in 0..255";
        if (o.index.gain < 0 || o.index.gain > 4096) return "the adaptive gain must lie in 0..4096";
        if (o.index.rise_shift < 1 || o.index.rise_shift > 15 || o.index.decay_shift < 1 ||
            o.index.decay_shift > 15)
            return "the adaptive time constants must lie in 1..15 (log2 of frames)";
        if (o.post.min_blob_area < 0) return "the blob area must not be negative";
        if (!(o.global_change_share > 0.0)) return "the global change share must be above 0";
        if (o.warmup_frames < 0 || o.warmup_frames > 100000)
            return "the warm-up frames must lie in 0..100000";
        if (o.global_change_frames < 1 || o.global_change_frames > 1000)
            return "the frames learnt after a global change must lie in 1..1000";
        return {};
    }

    /** Forgets what was learnt about the scene: every pixel calm again, the
     *  background estimate and the gain gone. */
    void reset() {
        std::fill(level_.begin(), level_.end(), 0);
        std::fill(state_.begin(), state_.end(), 0);
        quiet_frames_ = 2;
        learn_all_frames_ = options_.warmup_frames;
        global_change_ = false;
        background_ready_ = false;
        gain_ = 1.0;
        write_index();
    }

    bool valid() const { return index_ != nullptr; }
    const Options& options() const { return options_; }
    int width() const { return width_; }
    int height() const { return height_; }

    /** The threshold index image (ZV_FORMAT_U8) for the next frame's
     *  korvix_calc_foreground; stays the refiner's. */
    const zv_image* index_image() const { return index_; }

    /** The frame to give korvix_calc_foreground, korvix_update and refine()
     *  for this frame (ZV_FORMAT_U8, frame size): the frame itself, or with
     *  brightness compensation, once the light has drifted, the refiner's
     *  copy scaled back to the learnt brightness, with the frame's time
     *  stamp (valid until the next prepare()). NULL for a NULL or misfitting
     *  frame. */
    const zv_image* prepare(const zv_image* frame) {
        if (!fits(frame, ZV_FORMAT_U8)) return nullptr;
        if (!options_.compensate_light || !background_ready_) return frame;
        int32_t fs = 0, es = 0;
        const uint8_t* pixels = zv_image_read_pixels_c(frame, 0, &fs);
        const uint8_t* excluded = zv_image_read_pixels_c(filtered_, 0, &es);
        if (!pixels || !excluded) return frame;
        const size_t w = static_cast<size_t>(width_);
        // Every fourth row is plenty for one number per frame (every eighth
        // costs the highway scene 0.002 of F-measure).
        detail::GainSums sums;
        size_t measured = 0;
        for (int y = 0; y < height_; y += 4, measured += w)
            detail::gain_row(pixels + static_cast<ptrdiff_t>(y) * fs, &background_[y * w],
                             excluded + static_cast<ptrdiff_t>(y) * es, w, applied_gain(), sums);
        // Too few pixels alike (most of the view covered or changed): the gain stays.
        if (sums.frame > 0 && sums.pixels * 8 >= measured) {
            const double target = static_cast<double>(sums.background) / static_cast<double>(sums.frame);
            const double step = gain_ / 64.0;
            gain_ = std::min(4.0, std::max(0.25, std::min(gain_ + step, std::max(gain_ - step, target))));
        }
        const uint16_t gain = applied_gain();
        if (gain == 256) return frame;
        int32_t cs = 0;
        uint8_t* out = zv_image_write_pixels_c(corrected_, 0, &cs);
        if (!out) return frame;
        for (int y = 0; y < height_; ++y)
            detail::scale_row(pixels + static_cast<ptrdiff_t>(y) * fs,
                              out + static_cast<ptrdiff_t>(y) * cs, w, gain);
        zv_image_set_time(corrected_, zv_image_get_time(frame));
        return corrected_;
    }

    /** The camera's view changed (after korvix_move): the background
     *  estimate no longer fits the view and is learnt again from the next
     *  frame; the gain stays. */
    void moved() { background_ready_ = false; }

    /** The frame's gain that prepare() applies, in 1/256 (256: none). */
    int gain() const { return applied_gain(); }

    /** Turns the raw mask (as korvix_calc_foreground returned it, frame size)
     *  into the final one in place and learns from it for the next frame's
     *  index. frame, what prepare() returned for this frame, feeds the
     *  background estimate and the shadow test; without it neither runs.
     *  False for a NULL or misfitting mask or a misfitting frame (nothing
     *  changed). */
    bool refine(zv_image* mask, const zv_image* frame = nullptr) {
        if (!fits(mask, ZV_FORMAT_BINARY) || (frame && !fits(frame, ZV_FORMAT_U8))) return false;
        int32_t stride32 = 0, frame_stride32 = 0;
        uint8_t* pixels = zv_image_write_pixels_c(mask, 0, &stride32);
        const uint8_t* frame_pixels = frame ? zv_image_read_pixels_c(frame, 0, &frame_stride32) : nullptr;
        int32_t es32 = 0;
        uint8_t* excl = filtered_ ? zv_image_write_pixels_c(filtered_, 0, &es32) : nullptr;
        if (!pixels || (frame && !frame_pixels) || (filtered_ && !excl)) return false;
        if (background_.empty()) frame_pixels = nullptr;
        const ptrdiff_t stride = stride32, frame_stride = frame_stride32, excl_stride = es32;
        const size_t w = static_cast<size_t>(width_);

        // One pass over the raw mask: its set pixels counted, rows with any
        // marked, and the copy that the shadow test and the filter read.
        size_t set = 0;
        for (int y = 0; y < height_; ++y) {
            const size_t in_row =
                detail::count_row(pixels + y * stride, raw_.empty() ? nullptr : &raw_[y * w], w);
            set += in_row;
            row_set_[y] = in_row ? 1 : 0;
        }
        global_change_ = static_cast<double>(set) >=
                         options_.global_change_share * static_cast<double>(w * height_);
        if (global_change_) learn_all_frames_ = std::max(learn_all_frames_, options_.global_change_frames);
        learn_all_now_ = learn_all_frames_ > 0;
        if (learn_all_frames_ > 0) --learn_all_frames_;
        bool shadows = options_.suppress_shadows && frame_pixels && background_ready_;
        if (global_change_) {
            // The new look is learnt afresh, from the next frame on.
            background_ready_ = false;
            gain_ = 1.0;
            shadows = false;
        }

        // Row by row from here on, each row's work while its data are at
        // hand: the index learns the raw row, the shadow test clears the
        // rows that the window reaches next, the window votes, and the row
        // is finished (exclusion, final mask, background estimate).
        const Filter f = options_.post.filter;
        const bool clean = f == Filter::Clean3 || f == Filter::Clean5;
        Blink blink;
        if (!level_.empty()) blink = start_blink();
        // The window starts with the first rows: their shadows go first.
        int cleared = 0;  // rows of raw_ already free of shadows
        if (shadows)
            for (; cleared <= std::min(2, height_ - 1); ++cleared) drop_shadows(cleared, frame_pixels, frame_stride);
        detail::VoteWindow window;
        const int share = f == Filter::Median3 || f == Filter::Median5 ? 128 : 77;
        if (f != Filter::None) {
            const int radius = f == Filter::Median3 || f == Filter::Fill3 || f == Filter::Clean3 ? 1 : 2;
            window.start(raw_.data(), static_cast<ptrdiff_t>(w), width_, height_, radius, counts_,
                         row_set_.data());
        }
        const bool background = frame_pixels && background_ready_;
        uint8_t* state = state_.empty() ? nullptr : state_.data();
        for (int y = 0; y < height_; ++y) {
            const size_t at = y * w;
            uint8_t* m = pixels + y * stride;
            if (blink.index)
                detail::blink_row(m, &level_[at], &state_[at], blink.index + y * blink.stride,
                                  scratch_.data(), w, blink.rise, blink.decay, blink.count,
                                  blink.base, blink.gain);
            if (shadows)
                for (; cleared <= std::min(y + 2, height_ - 1); ++cleared)
                    drop_shadows(cleared, frame_pixels, frame_stride);
            const uint8_t* vote = raw_.empty() ? nullptr : &raw_[at];
            if (f != Filter::None) {
                window.row(y, fill_.data(), share, clean ? majority_.data() : nullptr, 128);
                vote = fill_.data();
            }
            if (!excl) {
                if (state) detail::state_row(m, state + at, w);
                continue;
            }
            uint8_t* k = excl + y * excl_stride;
            const uint8_t* fr = background ? frame_pixels + y * frame_stride : nullptr;
            uint8_t* b = background ? &background_[at] : nullptr;
            uint8_t* s = state ? state + at : nullptr;
            const uint8_t* sl = &raw_[at];
            const uint8_t* mj = clean ? majority_.data() : nullptr;
            uint8_t any = 0;
            if (clean) {
                if (background)
                    any = s ? detail::finish_row<true, true, true>(m, vote, sl, mj, k, fr, b, s, w)
                            : detail::finish_row<true, true, false>(m, vote, sl, mj, k, fr, b, s, w);
                else
                    any = s ? detail::finish_row<true, false, true>(m, vote, sl, mj, k, fr, b, s, w)
                            : detail::finish_row<true, false, false>(m, vote, sl, mj, k, fr, b, s, w);
            } else {
                if (background)
                    any = s ? detail::finish_row<false, true, true>(m, vote, sl, mj, k, fr, b, s, w)
                            : detail::finish_row<false, true, false>(m, vote, sl, mj, k, fr, b, s, w);
                else
                    any = s ? detail::finish_row<false, false, true>(m, vote, sl, mj, k, fr, b, s, w)
                            : detail::finish_row<false, false, false>(m, vote, sl, mj, k, fr, b, s, w);
            }
            final_set_[y] = any;
        }
        if (excl && options_.post.min_blob_area > 1)
            detail::remove_small_blobs_255(pixels, stride, width_, height_, options_.post.min_blob_area,
                                           stack_, final_set_.data());
        if (frame_pixels && !background_ready_ && !global_change_) {
            for (int y = 0; y < height_; ++y)
                std::memcpy(&background_[y * w], frame_pixels + y * frame_stride, w);
            background_ready_ = true;
        }
        return true;
    }

    /** The exclusion mask for korvix_update after refine(final_mask): the raw
     *  mask with the filter's output (for clean, the fill) before blob
     *  removal, or an empty mask for the warm-up frames and the frames learnt
     *  after a change of the whole scene. */
    const zv_image* exclusion(const zv_image* final_mask) const {
        if (learn_all_now_) return learn_all_;
        return filtered_ ? filtered_ : final_mask;
    }

    /** True when the last refined frame was taken for a change of the whole
     *  scene: the caller should korvix_reset the subtractor before learning it. */
    bool global_change() const { return global_change_; }

    /** Restlessness level of a pixel, 0..65535 (0 outside adaptive mode). */
    int level(int x, int y) const {
        if (level_.empty() || x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
        return level_[static_cast<size_t>(y) * width_ + x];
    }

private:
    bool fits(const zv_image* image, int format) const {
        return index_ && image && zv_image_get_width(image) == width_ &&
               zv_image_get_height(image) == height_ && zv_image_get_format(image) == format;
    }

    uint16_t applied_gain() const { return static_cast<uint16_t>(std::lround(gain_ * 256.0)); }

    void release() {
        zv_image_delete(index_);
        zv_image_delete(learn_all_);
        zv_image_delete(filtered_);
        zv_image_delete(corrected_);
        index_ = learn_all_ = filtered_ = corrected_ = nullptr;
        width_ = height_ = 0;
        level_.clear();
    }

    // What blink_row needs for this frame's rows: the raw decisions feed
    // the levels, and the index image for the next frame is rewritten.
    struct Blink {
        uint8_t* index = nullptr;
        ptrdiff_t stride = 0;
        uint16_t rise = 0, decay = 0, base = 0, gain = 0;
        bool count = false;
    };

    Blink start_blink() {
        Blink b;
        if (global_change_) quiet_frames_ = 2;
        b.count = quiet_frames_ == 0;
        if (quiet_frames_ > 0) --quiet_frames_;
        int32_t stride = 0;
        b.index = zv_image_write_pixels_c(index_, 0, &stride);
        b.stride = stride;
        b.rise = static_cast<uint16_t>(1u << (16 - options_.index.rise_shift));
        b.decay = static_cast<uint16_t>(1u << (16 - options_.index.decay_shift));
        b.base = static_cast<uint16_t>(options_.index.floor_index);
        b.gain = static_cast<uint16_t>(options_.index.gain);
        return b;
    }

    // Clears the cast shadows from row y of the copy of the raw mask:
    // candidates stretch by stretch where the mask is set, then the texture
    // test.
    void drop_shadows(int y, const uint8_t* frame, ptrdiff_t frame_stride) {
        if (!row_set_[y]) return;
        const size_t w = static_cast<size_t>(width_);
        constexpr size_t kStretch = 16;
        uint8_t* raw = &raw_[y * w];
        const uint8_t* f = frame + y * frame_stride;
        const uint8_t* b = &background_[y * w];
        for (size_t x0 = 0; x0 < w; x0 += kStretch) {
            const size_t n = std::min(kStretch, w - x0);
            uint64_t word[2] = {0, 0};
            std::memcpy(word, raw + x0, n);
            if ((word[0] | word[1]) == 0) continue;
            uint8_t* c = &candidates_[x0];
            detail::shadow_candidates(raw + x0, f + x0, b + x0, c, n);
            for (size_t x = 0; x < n; ++x)
                if (c[x] && detail::shadow_texture(frame, frame_stride, background_.data(),
                                                   static_cast<ptrdiff_t>(w), width_, height_,
                                                   static_cast<int>(x0 + x), y))
                    raw[x0 + x] = 0;
        }
    }

    void write_index() {
        if (!index_) return;
        int32_t stride = 0;
        uint8_t* pixels = zv_image_write_pixels_c(index_, 0, &stride);
        if (!pixels) return;
        const size_t w = static_cast<size_t>(width_);
        if (options_.index.mode == IndexMode::Constant) {
            for (int y = 0; y < height_; ++y)
                std::memset(pixels + static_cast<ptrdiff_t>(y) * stride, options_.index.constant, w);
            return;
        }
        const uint16_t base = static_cast<uint16_t>(options_.index.floor_index);
        const uint16_t gain = static_cast<uint16_t>(options_.index.gain);
        for (int y = 0; y < height_; ++y)
            detail::index_row(&level_[y * w], pixels + static_cast<ptrdiff_t>(y) * stride, w, base, gain);
    }

    Options options_;
    int width_ = 0, height_ = 0;
    zv_image* index_ = nullptr;      // threshold index of the next frame
    zv_image* learn_all_ = nullptr;  // empty exclusion after a change of the whole scene
    zv_image* filtered_ = nullptr;   // the exclusion: raw mask and filter output, before blob removal
    zv_image* corrected_ = nullptr;  // the frame scaled back to the learnt brightness
    int quiet_frames_ = 0;           // frames that feed no blinks
    int learn_all_frames_ = 0;       // frames still to be learnt everywhere
    bool learn_all_now_ = false;     // the last refined frame is learnt everywhere
    bool global_change_ = false;
    bool background_ready_ = false;  // background_ holds an estimate of this view
    double gain_ = 1.0;              // what prepare() scales the frames by
    std::vector<uint16_t> level_;    // restlessness, 0..65535
    std::vector<uint8_t> state_;     // last raw decision, its change, the last two exclusions (bits 0..3)
    std::vector<uint8_t> raw_;       // copy of the raw mask, without cast shadows
    std::vector<uint8_t> fill_;      // the filter's vote, one row
    std::vector<uint8_t> majority_;  // the clean filter's majority vote, one row
    std::vector<uint8_t> background_;  // running estimate of the background, where learnt
    std::vector<uint8_t> row_set_;     // per row: may hold a set pixel
    std::vector<uint8_t> scratch_;     // one row: blinks
    std::vector<uint8_t> candidates_;  // one row: shadow candidates
    std::vector<uint8_t> final_set_;   // per row of the final mask: holds a set pixel
    std::vector<uint8_t> counts_;
    std::vector<int32_t> stack_;
};

}  // namespace quality
}  // namespace kx

#endif
