// Per-pixel background noise and the thresholds it gives (see kx_noise_map.h).
#include "kx_noise_map.h"

#include <korvix/logger.h>
#include <korvix/zv_system.h>

#include <cstring>

#include "kernels/quality.h"
#include "kernels/quality_scalar.h"

namespace {

// Rows measured per frame: one in kRowStep.
constexpr int32_t kRowStep = 4;

}  // namespace

// The struct comes zeroed, so when a plane cannot be allocated the pointers not yet set are null
// by the time kx_noise_map_delete releases the partial map. Returns null on failure; otherwise the
// caller owns the map and releases it with kx_noise_map_delete.
kx_noise_map* kx_noise_map_create(int32_t width, int32_t height) {
    if (width <= 0 || height <= 0) {
        LOGGER_ERROR("Invalid params");
        return nullptr;
    }
    kx_noise_map* map = static_cast<kx_noise_map*>(zv_calloc(1, sizeof(kx_noise_map)));
    if (!map) {
        LOGGER_ERROR("Failed to allocate the noise map");
        return nullptr;
    }
    map->width = width;
    map->height = height;
    // Widened before multiplying, so that the pixel count of a large view does not overflow 32
    // bits.
    const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
    // Left unfilled here: kx_noise_map_reset below writes every byte before the map is handed out.
    map->noise = static_cast<uint8_t*>(zv_malloc(n));
    map->previous = static_cast<uint8_t*>(zv_calloc(n, 1));
    map->previous_clear = static_cast<uint8_t*>(zv_calloc(n, 1));
    if (!map->noise || !map->previous || !map->previous_clear) {
        LOGGER_ERROR("Failed to allocate the noise map's planes");
        kx_noise_map_delete(map);
        return nullptr;
    }
    kx_noise_map_reset(map);
    return map;
}

void kx_noise_map_delete(kx_noise_map* map) {
    if (!map) return;
    zv_free(map->noise);
    zv_free(map->previous);
    zv_free(map->previous_clear);
    zv_free(map);
}

// The planes previous and previous_clear keep their old bytes. With have_previous at 0 the next
// learn rewrites the rows it needs before any comparison reads them.
void kx_noise_map_reset(kx_noise_map* map) {
    if (!map) return;
    std::memset(map->noise, KX_NOISE_MAP_INITIAL, static_cast<size_t>(map->width) * static_cast<size_t>(map->height));
    map->phase = 0;
    map->measured = -1;
    map->have_previous = 0;
}

// Noise and phase survive a move, since only the comparison across it is meaningless. The next
// learn measures nothing, stores its rows and sets measured to -1.
void kx_noise_map_moved(kx_noise_map* map) {
    if (map) map->have_previous = 0;
}

namespace {

// multiplier and floor as the kernel noise_threshold_row takes them.
uint16_t threshold_multiplier(int32_t multiplier) {
    // The multiplier is in quarters and the noise in sixteenths, so their product is in 1/64 grey
    // level: noise 32 (2 levels) with multiplier 16 (4 times) gives 512 / 64 = 8 levels. The
    // callers refuse negative values, so only the upper end is limited here.
    return static_cast<uint16_t>(multiplier > 255 ? 255 : multiplier);  // 255 x 255 + 32 fits 16 bits
}
uint16_t threshold_floor(int32_t floor) { return static_cast<uint16_t>(floor > 255 ? 255 : floor); }

// The absolute central differences across x and up/down at pixel x of the
// row f (an interior pixel).
inline void central_differences(const uint8_t* f, int32_t x, ptrdiff_t stride, int& gx, int& gy) {
    // The two neighbours lie two pixels apart, so this is twice the gradient: 40 and 100 give 60,
    // or 30 levels per pixel. Both callers do the halving themselves.
    gx = f[x + 1] > f[x - 1] ? f[x + 1] - f[x - 1] : f[x - 1] - f[x + 1];
    const int up = f[x - stride], below = f[x + stride];
    gy = below > up ? below - up : up - below;
}

// kx_noise_map_learn, with the thresholds of the rows measured written into
// out when it is not NULL.
void learn(kx_noise_map* map, const uint8_t* frame, ptrdiff_t frame_stride, const uint8_t* mask,
           ptrdiff_t mask_stride, uint8_t* out, ptrdiff_t out_stride, uint16_t multiplier, uint16_t floor) {
    const int32_t w = map->width, h = map->height;
    // Noted before phase advances below, so that kx_noise_map_thresholds can find the rows whose
    // noise this call changes.
    map->measured = map->have_previous ? map->phase : -1;
    if (map->have_previous) {
        const kx_quality_kernels* k = kx_quality_kernels_get();
        // These are the rows the last learn stored, as phase has not moved since then.
        for (int32_t y = map->phase; y < h; y += kRowStep) {
            const size_t at = static_cast<size_t>(y) * w;
            if (y + kRowStep < h) {
                // One row in four: the next one's lines are asked for ahead.
                const size_t next = at + static_cast<size_t>(kRowStep) * w;
                prefetch_row(map->noise + next, w);
                prefetch_row(frame + (y + kRowStep) * frame_stride, w);
                prefetch_row(map->previous + next, w);
                prefetch_row(map->previous_clear + next, w);
                prefetch_row(mask + (y + kRowStep) * mask_stride, w);
            }
            k->noise_track_row(map->noise + at, frame + y * frame_stride, map->previous + at,
                               map->previous_clear + at, mask + y * mask_stride, w);
            // Must follow the tracking above, so that the threshold comes from the noise just
            // updated.
            if (out) k->noise_threshold_row(out + y * out_stride, map->noise + at, w, multiplier, floor);
        }
        // From a reset, frame 0 stores rows 0, 4, 8 and so on; frame 1 measures them, moves phase
        // to 1 and stores rows 1, 5, 9; frame 2 measures those. Each comparison is thus between
        // consecutive frames, though a given row is measured only every fourth frame.
        map->phase = (map->phase + 1) % kRowStep;
    }
    // Without a previous frame the same rows wait for the next one, so that
    // moves at any rhythm leave no row unmeasured.
    for (int32_t y = map->phase; y < h; y += kRowStep) {
        const uint8_t* f = frame + y * frame_stride;
        const uint8_t* m = mask + y * mask_stride;
        const size_t at = static_cast<size_t>(y) * w;
        if (y + kRowStep < h) {
            prefetch_row(f + kRowStep * frame_stride, w);
            prefetch_row(m + kRowStep * mask_stride, w);
        }
        // The frame's row is copied whole, pixels under the mask included; which of them were
        // clear is kept separately in previous_clear. The map's planes are packed at w bytes per
        // row, whatever the frame's stride.
        std::memcpy(map->previous + at, f, static_cast<size_t>(w));
        uint8_t* c = map->previous_clear + at;
        for (int32_t x = 0; x < w; ++x) c[x] = static_cast<uint8_t>(m[x] == 0);
    }
    map->have_previous = 1;
}

}  // namespace

void kx_noise_map_learn(kx_noise_map* map, const uint8_t* frame, ptrdiff_t frame_stride, const uint8_t* mask,
                        ptrdiff_t mask_stride) {
    if (!map || !frame || !mask) {
        LOGGER_ERROR("Invalid params");
        return;
    }
    learn(map, frame, frame_stride, mask, mask_stride, nullptr, 0, 0, 0);
}

// Only the measured rows of out are written, so the caller must have filled the others before. On
// the first frame after a reset or a move no row is measured and out stays untouched.
void kx_noise_map_learn_thresholds(kx_noise_map* map, const uint8_t* frame, ptrdiff_t frame_stride,
                                   const uint8_t* mask, ptrdiff_t mask_stride, uint8_t* out, ptrdiff_t out_stride,
                                   int32_t multiplier, int32_t floor) {
    if (!map || !frame || !mask || !out || multiplier < 0 || floor < 0) {
        LOGGER_ERROR("Invalid params");
        return;
    }
    learn(map, frame, frame_stride, mask, mask_stride, out, out_stride, threshold_multiplier(multiplier),
          threshold_floor(floor));
}

void kx_noise_map_thresholds(const kx_noise_map* map, uint8_t* out, ptrdiff_t out_stride, int32_t multiplier,
                             int32_t floor, const uint8_t* frame, ptrdiff_t frame_stride, int32_t edge_gain,
                             uint8_t all_rows) {
    if (!map || !out || multiplier < 0 || floor < 0 || edge_gain < 0) {
        LOGGER_ERROR("Invalid params");
        return;
    }
    const int32_t w = map->width, h = map->height;
    const uint16_t mult = threshold_multiplier(multiplier), least = threshold_floor(floor);
    // The last learn measured nothing, so no row of out is stale.
    if (!all_rows && map->measured < 0) return;
    const kx_quality_kernels* k = kx_quality_kernels_get();
    const int32_t first = all_rows ? 0 : map->measured, step = all_rows ? 1 : kRowStep;
    for (int32_t y = first; y < h; y += step) {
        const uint8_t* n = map->noise + static_cast<size_t>(y) * w;
        uint8_t* o = out + y * out_stride;
        // Rewrites the row from the noise alone before the edge term is added in place; without
        // this the term would pile up from call to call.
        k->noise_threshold_row(o, n, w, mult, least);
        // The central differences need a neighbour on every side, so the border rows and columns
        // keep the plain threshold.
        if (!frame || edge_gain == 0 || y == 0 || y + 1 == h) continue;
        const uint8_t* f = frame + y * frame_stride;
        for (int32_t x = 1; x + 1 < w; ++x) {
            int gx = 0, gy = 0;
            central_differences(f, x, frame_stride, gx, gy);
            // Half the larger central difference: grey levels per pixel.
            const int t = o[x] + ((edge_gain * ((gx > gy ? gx : gy) >> 1)) >> 2);
            // With edge_gain 8 (twice the gradient), gx 60 and gy 20, the term is (8 x 30) >> 2 =
            // 60: a threshold of 12 becomes 72, and one of 200 is held at 255 instead of wrapping.
            o[x] = static_cast<uint8_t>(t > 255 ? 255 : t);
        }
    }
}

void kx_noise_map_thresholds_misaligned(const kx_noise_map* map, uint8_t* out, ptrdiff_t out_stride,
                                        int32_t multiplier, int32_t floor, const uint8_t* frame,
                                        ptrdiff_t frame_stride, int32_t edge_gain, const float bound[8]) {
    if (!map || !out || !frame || !bound || multiplier < 0 || floor < 0 || edge_gain < 0) {
        LOGGER_ERROR("Invalid params");
        return;
    }
    const int32_t w = map->width, h = map->height;
    const uint16_t mult = threshold_multiplier(multiplier), least = threshold_floor(floor);
    const kx_quality_kernels* k = kx_quality_kernels_get();
    // Half a central difference is a gradient in grey levels per pixel; the
    // gain is in quarters.
    const float scale = static_cast<float>(edge_gain) / 8.0f;
    // A view one pixel wide or high has nothing to interpolate, and 0 avoids the division by zero.
    const float across = w > 1 ? 1.0f / static_cast<float>(w - 1) : 0.0f;
    const float down = h > 1 ? 1.0f / static_cast<float>(h - 1) : 0.0f;
    // A misregistration of 255 pixels or more already saturates every edge;
    // larger, infinite or undefined ones (a degenerate camera move) count as
    // that much, so that the sums below stay finite and within int.
    float b[8];
    // The test is negated so that NaN, which fails every comparison, also becomes 255. Negative
    // bounds become 0, so the edge term never lowers a threshold.
    for (int i = 0; i < 8; ++i) b[i] = !(bound[i] < 255.0f) ? 255.0f : bound[i] > 0.0f ? bound[i] : 0.0f;
    for (int32_t y = 0; y < h; ++y) {
        uint8_t* o = out + y * out_stride;
        k->noise_threshold_row(o, map->noise + static_cast<size_t>(y) * w, w, mult, least);
        if (edge_gain == 0 || y == 0 || y + 1 == h) continue;
        // The bounds at this row's ends, then along the row.
        const float v = static_cast<float>(y) * down;
        // Even entries of b are x bounds and odd ones y bounds. v runs from 0 in the top row to 1
        // in the bottom row: at a quarter of the way down, left bounds of 0 and 2 pixels give 0.5
        // before scaling.
        const float left_x = scale * (b[0] + v * (b[4] - b[0]));
        const float left_y = scale * (b[1] + v * (b[5] - b[1]));
        const float right_x = scale * (b[2] + v * (b[6] - b[2]));
        const float right_y = scale * (b[3] + v * (b[7] - b[3]));
        const float step_x = (right_x - left_x) * across, step_y = (right_y - left_y) * across;
        const uint8_t* f = frame + y * frame_stride;
        for (int32_t x = 1; x + 1 < w; ++x) {
            int gx = 0, gy = 0;
            central_differences(f, x, frame_stride, gx, gy);
            // Computed from x each time rather than by adding the step repeatedly, so rounding
            // errors do not build up along a wide row.
            const float mx = left_x + static_cast<float>(x) * step_x, my = left_y + static_cast<float>(x) * step_y;
            // With edge_gain 4 the scale is 0.5, so a bound of half a pixel in x gives mx = 0.25;
            // gx 40 then adds 10 levels, the gradient of 20 times half a pixel. The 0.5 makes the
            // cast below round to nearest.
            const float e = static_cast<float>(gx) * mx + static_cast<float>(gy) * my + 0.5f;
            const int t = o[x] + (e > 0.0f ? static_cast<int>(e) : 0);
            o[x] = static_cast<uint8_t>(t > 255 ? 255 : t);
        }
    }
}

// Divide by 16 for grey levels: a pixel not measured since the reset gives 32, which is 2 levels.
// A null map also gives 0.
int32_t kx_noise_map_get(const kx_noise_map* map, int32_t x, int32_t y) {
    if (!map || x < 0 || y < 0 || x >= map->width || y >= map->height) return 0;
    return map->noise[static_cast<size_t>(y) * map->width + x];
}
