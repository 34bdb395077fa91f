// The frame's gain against the background estimate, as a median of ratios
// (see kx_gain.h).
#include "kx_gain.h"

#include <korvix/logger.h>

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
