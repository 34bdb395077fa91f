// The frame's gain against the background estimate, as a median of ratios
// (see kx_gain.h).
#include "kx_gain.h"

#include <korvix/logger.h>

#include <korvix/zv_system.h>

#include <algorithm>
#include <cstring>

#include "kernels/quality.h"
#include "kernels/quality_scalar.h"

namespace {

// Ratios are counted from 1/4 to 4 in 1/256.
constexpr int32_t kLeast = KX_GAIN_LEAST, kMost = KX_GAIN_MOST, kBins = kMost - kLeast + 1;
constexpr int32_t kLanes = 4;
// The samples of a row are taken in stretches of at most this many pixels.
constexpr int32_t kStretch = 1024;

struct Reciprocals {
    uint32_t of[256];  // 256 x 65536 / v, rounded (0 for 0)
    Reciprocals() {
        of[0] = 0;
        for (uint32_t v = 1; v < 256; ++v) of[v] = (256u * 65536u + v / 2) / v;
    }
};

const Reciprocals& reciprocals() {
    static const Reciprocals table;
    return table;
}

// Asks for the cache lines of row y of every plane the measurement reads.
void prefetch_planes(const kx_gain_input* in, int32_t y) {
    prefetch_row(in->frame + y * in->frame_stride, in->width);
    prefetch_row(in->background + y * in->background_stride, in->width);
    prefetch_row(in->excluded + y * in->excluded_stride, in->width);
    if (in->noise) prefetch_row(in->noise + static_cast<size_t>(y) * in->width, in->width);
}

}  // namespace

int32_t kx_gain_measure(const kx_gain_input* in) {
    if (!in || !in->frame || !in->background || !in->excluded || in->width <= 0 || in->height <= 0 ||
        in->row_step < 1 || in->gain <= 0) {
        LOGGER_ERROR("Invalid params");
        return -1;
    }
    const kx_quality_kernels* k = kx_quality_kernels_get();
    // Four histograms taken in turn: most ratios fall in the same few bins,
    // and one histogram would make every count wait for the one before.
    // Each sample is counted without a branch: one that does not qualify
    // (which follows the mask and the noise, and no predictor guesses) goes
    // to a bin of its own that the median never reads.
    uint32_t histogram[kLanes][kBins + 1];
    int32_t bins[kStretch / 4];
    std::memset(histogram, 0, sizeof histogram);
    uint64_t counted = 0, measured = 0;
    kx_quality_gain_row row = {nullptr, nullptr, nullptr, nullptr, reciprocals().of, bins, 0,
                               static_cast<uint32_t>(in->gain)};
    for (int32_t y = 0; y < in->height; y += in->row_step) {
        const uint8_t* f = in->frame + y * in->frame_stride;
        const uint8_t* b = in->background + y * in->background_stride;
        const uint8_t* e = in->excluded + y * in->excluded_stride;
        const uint8_t* n = in->noise ? in->noise + static_cast<size_t>(y) * in->width : nullptr;
        // The rows measured are far apart (often on another page), out of
        // the hardware prefetcher's reach: the next one's lines are asked
        // for while this one is measured.
        if (y + in->row_step < in->height) prefetch_planes(in, y + in->row_step);
        // One pixel in four of the row, starting one further on each row
        // measured: a median needs a sample, not every pixel.
        const int32_t first = (y / in->row_step) % 4;
        measured += static_cast<uint64_t>((in->width - first + 3) / 4);
        for (int32_t x = first; x < in->width; x += kStretch) {
            row.frame = f + x;
            row.background = b + x;
            row.excluded = e + x;
            row.noise = n ? n + x : nullptr;
            row.n = in->width - x < kStretch ? in->width - x : kStretch;
            counted += static_cast<uint64_t>(k->gain_samples(&row));
            const int32_t samples = (row.n + 3) / 4;
            int32_t i = 0;
            for (; i + kLanes <= samples; i += kLanes) {
                ++histogram[0][bins[i]];
                ++histogram[1][bins[i + 1]];
                ++histogram[2][bins[i + 2]];
                ++histogram[3][bins[i + 3]];
            }
            for (; i < samples; ++i) ++histogram[i & (kLanes - 1)][bins[i]];
        }
    }
    if (counted == 0 || counted * 8 < measured) return 0;
    uint64_t below = 0;
    for (int32_t q = kLeast; q <= kMost; ++q) {
        for (int32_t l = 0; l < kLanes; ++l) below += histogram[l][q - kLeast];
        if (2 * below >= counted) return q;
    }
    return kMost;
}

int32_t kx_gain_explained(const kx_gain_input* in) {
    if (!in || !in->frame || !in->background || !in->excluded || in->width <= 0 || in->height <= 0) {
        LOGGER_ERROR("Invalid params");
        return -1;
    }
    constexpr int32_t kGrid = 4;
    const uint32_t* recip = reciprocals().of;
    uint32_t histogram[kBins];
    uint64_t set = 0, explained = 0;
    for (int32_t by = 0; by < kGrid; ++by)
        for (int32_t bx = 0; bx < kGrid; ++bx) {
            const int32_t x0 = bx * in->width / kGrid, x1 = (bx + 1) * in->width / kGrid;
            const int32_t y0 = by * in->height / kGrid, y1 = (by + 1) * in->height / kGrid;
            // The block's median of frame / background, in 1/256.
            std::memset(histogram, 0, sizeof histogram);
            uint64_t counted = 0;
            for (int32_t y = y0; y < y1; ++y) {
                const uint8_t* f = in->frame + y * in->frame_stride;
                const uint8_t* b = in->background + y * in->background_stride;
                for (int32_t x = x0; x < x1; ++x) {
                    if (b[x] <= 4) continue;
                    int32_t q = static_cast<int32_t>((f[x] * recip[b[x]] + 32768u) >> 16);
                    q = q < kLeast ? kLeast : q > kMost ? kMost : q;
                    ++histogram[q - kLeast];
                    ++counted;
                }
            }
            int32_t ratio = 256;
            uint64_t below = 0;
            for (int32_t q = kLeast; q <= kMost && counted; ++q) {
                below += histogram[q - kLeast];
                if (2 * below >= counted) {
                    ratio = q;
                    break;
                }
            }
            for (int32_t y = y0; y < y1; ++y) {
                const uint8_t* f = in->frame + y * in->frame_stride;
                const uint8_t* b = in->background + y * in->background_stride;
                const uint8_t* m = in->excluded + y * in->excluded_stride;
                const uint8_t* n = in->noise ? in->noise + static_cast<size_t>(y) * in->width : nullptr;
                for (int32_t x = x0; x < x1; ++x) {
                    if (!m[x]) continue;
                    ++set;
                    const int32_t expected = static_cast<int32_t>((b[x] * static_cast<uint32_t>(ratio) + 128) >> 8);
                    int32_t tol = n ? 3 * n[x] / 16 : 6;
                    if (tol < 6) tol = 6;
                    tol += expected / 20;
                    const int32_t d = f[x] > expected ? f[x] - expected : expected - f[x];
                    explained += d <= tol;
                }
            }
        }
    return set ? static_cast<int32_t>(explained * 256 / set) : 256;
}

// ---- the gain per tile --------------------------------------------------------

namespace {

constexpr int32_t kUnit = 4096;                      // a factor of 1
constexpr int32_t kFactorLeast = kUnit / 2, kFactorMost = 2 * kUnit;
constexpr int kGainShift = 20;                       // gain (1/256) x factor (1/4096)

// Where pixel i (a column or a row) lies between tile centres: the tiles
// before and after it (the same one beyond the outer centres) and its
// weight towards the one after, in 1/256. Pixel i lies at 2i + 1 and tile
// t's centre at (2t + 1) side, in 1/(2 side) of a pixel.
void place_between(int32_t count, int32_t side, int32_t tiles, int32_t* before, int32_t* after, int32_t* weight) {
    const int64_t span = 2 * static_cast<int64_t>(side);
    for (int32_t i = 0; i < count; ++i) {
        const int64_t p = 2 * static_cast<int64_t>(i) + 1 - side;
        const int64_t t = p >= 0 ? p / span : -1;
        const int64_t w = ((p - t * span) * 256 + side) / span;  // 0..256
        before[i] = static_cast<int32_t>(std::clamp<int64_t>(t, 0, tiles - 1));
        after[i] = static_cast<int32_t>(std::clamp<int64_t>(t + 1, 0, tiles - 1));
        weight[i] = static_cast<int32_t>(w);
    }
}

// The factors of row y interpolated bilinearly between tile centres, times
// gain (1/256), into gains (1/2^20).
void row_gains(const kx_gain_tiles* t, int32_t y, uint32_t gain) {
    // Factors up to 2^13 and weights up to 2^8: the sums fit 31 bits. The
    // rows of tiles above and below blended once per tile column, then each
    // pixel between its two columns (the same sum, regrouped).
    const int32_t wy = t->row_weight[y];
    const int32_t* above = t->factor + static_cast<size_t>(t->row_before[y]) * t->columns;
    const int32_t* below = t->factor + static_cast<size_t>(t->row_after[y]) * t->columns;
    int32_t* blend = t->blend;
    for (int32_t c = 0; c < t->columns; ++c) blend[c] = (256 - wy) * above[c] + wy * below[c];
    for (int32_t x = 0; x < t->width; ++x) {
        const int32_t wx = t->column_weight[x];
        const int32_t f = (256 - wx) * blend[t->column_before[x]] + wx * blend[t->column_after[x]];
        const uint32_t factor = static_cast<uint32_t>(f + 32768) >> 16;  // 1/4096
        t->gains[x] = factor * gain;
    }
}

// The value of rank count / 2 among the count ratios (1024..16384) at r,
// as std::nth_element would leave there, by two counting passes of 7 bits
// (most ratios of a tile are alike, which slows a partition; four
// histograms taken in turn, so that counts of one bin do not wait for each
// other). bins comes in clear and is left clear: only the bins the ratios
// counted in are cleared, by walking the ratios again.
uint16_t middle_of(const uint16_t* r, size_t count, uint32_t (*bins)[128]) {
    auto rank_in = [&](size_t& rank, size_t from, size_t to) {
        size_t bin = from;
        for (; bin < to; ++bin) {
            const size_t here = static_cast<size_t>(bins[0][bin]) + bins[1][bin] + bins[2][bin] + bins[3][bin];
            if (rank < here) break;
            rank -= here;
        }
        return bin;
    };
    size_t least = 127, most = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t high = r[i] >> 7;
        ++bins[i & (kLanes - 1)][high];
        least = high < least ? high : least;
        most = high > most ? high : most;
    }
    size_t rank = count / 2;
    const size_t high = rank_in(rank, least, most + 1);
    for (size_t bin = least; bin <= most; ++bin) bins[0][bin] = bins[1][bin] = bins[2][bin] = bins[3][bin] = 0;
    for (size_t i = 0; i < count; ++i)
        if ((r[i] >> 7) == high) ++bins[i & (kLanes - 1)][r[i] & 127];
    const size_t low = rank_in(rank, 0, 128);
    for (size_t i = 0; i < count; ++i)
        if ((r[i] >> 7) == high) bins[i & (kLanes - 1)][r[i] & 127] = 0;
    return static_cast<uint16_t>(high << 7 | low);
}

// A pixel's value under the combined gain g (1/2^20), up to 255.
inline int32_t scaled_by(uint32_t value, uint32_t g) {
    const uint64_t v = (static_cast<uint64_t>(value) * g + (1u << (kGainShift - 1))) >> kGainShift;
    return v > 255 ? 255 : static_cast<int32_t>(v);
}

}  // namespace

kx_gain_tiles* kx_gain_tiles_create(int32_t width, int32_t height, int32_t side) {
    if (width <= 0 || height <= 0 || side <= 0) {
        LOGGER_ERROR("Invalid params");
        return nullptr;
    }
    kx_gain_tiles* t = static_cast<kx_gain_tiles*>(zv_calloc(1, sizeof(kx_gain_tiles)));
    if (!t) {
        LOGGER_ERROR("Failed to allocate the gain tiles");
        return nullptr;
    }
    t->width = width;
    t->height = height;
    t->side = side;
    t->columns = static_cast<int32_t>((static_cast<int64_t>(width) + side - 1) / side);
    t->rows = static_cast<int32_t>((static_cast<int64_t>(height) + side - 1) / side);
    const size_t tiles = static_cast<size_t>(t->columns) * static_cast<size_t>(t->rows);
    const size_t area = static_cast<size_t>(std::min(side, width)) * static_cast<size_t>(std::min(side, height));
    t->factor = static_cast<int32_t*>(zv_calloc(tiles, sizeof(int32_t)));
    t->measured = static_cast<int32_t*>(zv_calloc(tiles, sizeof(int32_t)));
    t->ratios = static_cast<uint16_t*>(zv_calloc(area * static_cast<size_t>(t->columns), sizeof(uint16_t)));
    t->counts = static_cast<uint32_t*>(zv_calloc(static_cast<size_t>(t->columns), sizeof(uint32_t)));
    t->blend = static_cast<int32_t*>(zv_calloc(static_cast<size_t>(t->columns), sizeof(int32_t)));
    t->gains = static_cast<uint32_t*>(zv_calloc(static_cast<size_t>(width), sizeof(uint32_t)));
    t->column_before = static_cast<int32_t*>(zv_calloc(3 * static_cast<size_t>(width), sizeof(int32_t)));
    t->row_before = static_cast<int32_t*>(zv_calloc(3 * static_cast<size_t>(height), sizeof(int32_t)));
    if (!t->factor || !t->measured || !t->ratios || !t->counts || !t->blend || !t->gains || !t->column_before ||
        !t->row_before) {
        LOGGER_ERROR("Failed to allocate the gain tiles' planes");
        kx_gain_tiles_delete(t);
        return nullptr;
    }
    t->column_after = t->column_before + width;
    t->column_weight = t->column_after + width;
    t->row_after = t->row_before + height;
    t->row_weight = t->row_after + height;
    place_between(width, side, t->columns, t->column_before, t->column_after, t->column_weight);
    place_between(height, side, t->rows, t->row_before, t->row_after, t->row_weight);
    kx_gain_tiles_reset(t);
    return t;
}

void kx_gain_tiles_delete(kx_gain_tiles* t) {
    if (!t) return;
    zv_free(t->factor);
    zv_free(t->measured);
    zv_free(t->ratios);
    zv_free(t->counts);
    zv_free(t->blend);
    zv_free(t->gains);
    zv_free(t->column_before);
    zv_free(t->row_before);
    zv_free(t);
}

void kx_gain_tiles_reset(kx_gain_tiles* t) {
    if (!t) return;
    std::fill(t->factor, t->factor + static_cast<size_t>(t->columns) * t->rows, kUnit);
}

int32_t kx_gain_tiles_get(const kx_gain_tiles* t, int32_t x, int32_t y) {
    if (!t || x < 0 || y < 0 || x >= t->width || y >= t->height) return kUnit;
    return t->factor[static_cast<size_t>(y / t->side) * t->columns + x / t->side];
}

int32_t kx_gain_tiles_apply(kx_gain_tiles* t, const kx_gain_input* in, uint8_t* out, ptrdiff_t out_stride) {
    if (!t || !in || !out || !in->frame || !in->background || !in->excluded || in->width != t->width ||
        in->height != t->height || in->gain <= 0 || out_stride < t->width) {
        LOGGER_ERROR("Invalid params");
        return -1;
    }
    const uint32_t gain = static_cast<uint32_t>(in->gain);
    const size_t tiles = static_cast<size_t>(t->columns) * t->rows;
    std::fill(t->measured, t->measured + tiles, 0);
    // Each band of tile rows: the ratios of its pixels that qualify under
    // the factors so far, gathered row by row into each tile's share of
    // ratios, then each tile's median.
    const size_t area_most = static_cast<size_t>(std::min(t->side, t->width)) * std::min(t->side, t->height);
    // background / (frame x gain) in 1/4096 is (background x 2^40 / (frame x gain)) >> 20.
    for (uint32_t p = 1; p < 256; ++p) {
        const uint64_t below = static_cast<uint64_t>(p) * gain;
        t->reciprocal[p] = ((1ull << 40) + below / 2) / below;
    }
    uint32_t bins[kLanes][128];
    std::memset(bins, 0, sizeof bins);
    for (int32_t ty = 0; ty < t->rows; ++ty) {
        const int32_t y0 = ty * t->side, y1 = std::min(t->height, y0 + t->side);
        std::fill(t->counts, t->counts + t->columns, 0);
        for (int32_t y = y0; y < y1; ++y) {
            row_gains(t, y, gain);
            const uint8_t* f = in->frame + y * in->frame_stride;
            const uint8_t* b = in->background + y * in->background_stride;
            const uint8_t* e = in->excluded + y * in->excluded_stride;
            const uint8_t* n = in->noise ? in->noise + static_cast<size_t>(y) * in->width : nullptr;
            for (int32_t tx = 0; tx < t->columns; ++tx) {
                uint16_t* ratios = t->ratios + static_cast<size_t>(tx) * area_most;
                uint32_t count = t->counts[tx];
                // Each pixel's ratio is written at the next place and kept
                // (the place taken) only where it qualifies: no branch, which
                // the mask and the noise would make unpredictable.
                for (int32_t x = tx * t->side, x1 = std::min(t->width, x + t->side); x < x1; ++x) {
                    const int32_t p = f[x], bg = b[x];
                    int32_t tol = n ? 2 * n[x] / 16 : 4;
                    tol = tol < 3 ? 3 : tol;
                    const int32_t d = scaled_by(static_cast<uint32_t>(p), t->gains[x]) - bg;
                    const bool qualifies = (e[x] == 0) & (p > 4) & (p < 250) & (bg > 4) & (d <= tol) & (-d <= tol);
                    const uint64_t r = (bg * t->reciprocal[p] + (1ull << 19)) >> kGainShift;
                    ratios[count] = static_cast<uint16_t>(std::clamp<uint64_t>(r, kFactorLeast / 2, kFactorMost * 2));
                    count += qualifies ? 1u : 0u;
                }
                t->counts[tx] = count;
            }
        }
        for (int32_t tx = 0; tx < t->columns; ++tx) {
            const size_t count = t->counts[tx];
            const size_t area = static_cast<size_t>(std::min(t->width, (tx + 1) * t->side) - tx * t->side) *
                                static_cast<size_t>(y1 - y0);
            if (count == 0 || count * 8 < area) continue;
            t->measured[static_cast<size_t>(ty) * t->columns + tx] =
                middle_of(t->ratios + static_cast<size_t>(tx) * area_most, count, bins);
        }
    }
    // Each factor towards the median of its 3x3 tiles' measurements.
    for (int32_t ty = 0; ty < t->rows; ++ty)
        for (int32_t tx = 0; tx < t->columns; ++tx) {
            int32_t around[9];
            int count = 0;
            for (int32_t yy = std::max(0, ty - 1); yy <= std::min(t->rows - 1, ty + 1); ++yy)
                for (int32_t xx = std::max(0, tx - 1); xx <= std::min(t->columns - 1, tx + 1); ++xx) {
                    const int32_t m = t->measured[static_cast<size_t>(yy) * t->columns + xx];
                    if (m > 0) around[count++] = m;
                }
            if (count < 2) continue;
            std::nth_element(around, around + count / 2, around + count);
            int32_t& factor = t->factor[static_cast<size_t>(ty) * t->columns + tx];
            const int32_t step = std::max(1, factor / 64);
            const int32_t target = std::clamp(around[count / 2], factor - step, factor + step);
            factor = std::clamp(target, kFactorLeast, kFactorMost);
        }
    for (int32_t y = 0; y < t->height; ++y) {
        row_gains(t, y, gain);
        const uint8_t* f = in->frame + y * in->frame_stride;
        uint8_t* o = out + y * out_stride;
        for (int32_t x = 0; x < t->width; ++x) o[x] = static_cast<uint8_t>(scaled_by(f[x], t->gains[x]));
    }
    return 0;
}
