// Per-pixel background noise and the thresholds it gives (see kx_noise_map.h).
#include "kx_noise_map.h"

#include <korvix/logger.h>
#include <korvix/zv_system.h>

#include <cstring>

namespace {

// Rows measured per frame: one in kRowStep.
constexpr int32_t kRowStep = 4;
// The tracker's floor: 5/16 of a grey level (a JPEG's flat areas are quieter than any sensor).
constexpr int kLeast = 5;

inline uint8_t track(uint8_t noise, int change16) {
    // A median tracker: a step towards the change, a fifth of the noise (at
    // least 2/16 of a grey level), as large as it must be for a pixel seen
    // one frame in four.
    const int n = noise;
    int step = (n * 51) >> 8;
    if (step < 2) step = 2;
    if (change16 > n) return static_cast<uint8_t>(n + step > 255 ? 255 : n + step);
    if (change16 < n) return static_cast<uint8_t>(n - step < kLeast ? kLeast : n - step);
    return noise;
}

}  // namespace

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
    const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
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

void kx_noise_map_reset(kx_noise_map* map) {
    if (!map) return;
    std::memset(map->noise, KX_NOISE_MAP_INITIAL, static_cast<size_t>(map->width) * static_cast<size_t>(map->height));
    map->phase = 0;
    map->have_previous = 0;
}

void kx_noise_map_moved(kx_noise_map* map) {
    if (map) map->have_previous = 0;
}

void kx_noise_map_learn(kx_noise_map* map, const uint8_t* frame, ptrdiff_t frame_stride, const uint8_t* mask,
                        ptrdiff_t mask_stride) {
    if (!map || !frame || !mask) {
        LOGGER_ERROR("Invalid params");
        return;
    }
    const int32_t w = map->width, h = map->height;
    if (map->have_previous) {
        for (int32_t y = map->phase; y < h; y += kRowStep) {
            const uint8_t* f = frame + y * frame_stride;
            const uint8_t* m = mask + y * mask_stride;
            const size_t at = static_cast<size_t>(y) * w;
            const uint8_t* p = map->previous + at;
            const uint8_t* c = map->previous_clear + at;
            uint8_t* n = map->noise + at;
            for (int32_t x = 0; x < w; ++x) {
                if (m[x] || !c[x]) continue;
                const int d = f[x] > p[x] ? f[x] - p[x] : p[x] - f[x];
                n[x] = track(n[x], d >= 16 ? 255 : d * 16);
            }
        }
        map->phase = (map->phase + 1) % kRowStep;
    }
    // Without a previous frame the same rows wait for the next one, so that
    // moves at any rhythm leave no row unmeasured.
    for (int32_t y = map->phase; y < h; y += kRowStep) {
        const uint8_t* f = frame + y * frame_stride;
        const uint8_t* m = mask + y * mask_stride;
        const size_t at = static_cast<size_t>(y) * w;
        std::memcpy(map->previous + at, f, static_cast<size_t>(w));
        uint8_t* c = map->previous_clear + at;
        for (int32_t x = 0; x < w; ++x) c[x] = m[x] ? 0 : 1;
    }
    map->have_previous = 1;
}

void kx_noise_map_thresholds(const kx_noise_map* map, uint8_t* out, ptrdiff_t out_stride, int32_t multiplier,
                             int32_t floor, const uint8_t* frame, ptrdiff_t frame_stride, int32_t edge_gain) {
    if (!map || !out || multiplier < 0 || floor < 0 || edge_gain < 0) {
        LOGGER_ERROR("Invalid params");
        return;
    }
    const int32_t w = map->width, h = map->height;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* n = map->noise + static_cast<size_t>(y) * w;
        uint8_t* o = out + y * out_stride;
        const uint8_t* f = frame ? frame + y * frame_stride : nullptr;
        const bool inner_row = f && y > 0 && y + 1 < h;
        for (int32_t x = 0; x < w; ++x) {
            int t = (multiplier * n[x] + 8) >> 4;
            if (t < floor) t = floor;
            if (inner_row && x > 0 && x + 1 < w) {
                const int gx = f[x + 1] > f[x - 1] ? f[x + 1] - f[x - 1] : f[x - 1] - f[x + 1];
                const int up = f[x - frame_stride], down = f[x + frame_stride];
                const int gy = down > up ? down - up : up - down;
                // Half the larger central difference: grey levels per pixel.
                t += (edge_gain * ((gx > gy ? gx : gy) >> 1)) >> 2;
            }
            o[x] = static_cast<uint8_t>(t > 255 ? 255 : t);
        }
    }
}

int32_t kx_noise_map_get(const kx_noise_map* map, int32_t x, int32_t y) {
    if (!map || x < 0 || y < 0 || x >= map->width || y >= map->height) return 0;
    return map->noise[static_cast<size_t>(y) * map->width + x];
}
