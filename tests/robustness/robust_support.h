// Helpers of the robustness tests: owning subtractor handles, a scope for
// failure injection and deterministic generated frames.
#pragma once

#include "korvix.h"
#include "test_support.h"

#include <korvix/korvix.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace kxrobust {

using kxtest::Image;

struct KorvixDeleter {
    void operator()(korvix* k) const { korvix_delete(k); }
};
using Korvix = std::unique_ptr<korvix, KorvixDeleter>;

// korvix_create; a threaded handle's workers then take part in every frame,
// whatever its size, so that the small frames of these tests reach them.
inline korvix* create_handle(int32_t w, int32_t h, bool threaded, const korvix_params* p) {
    korvix* k = korvix_create(w, h, threaded ? 1 : 0, p);
    if (k && k->workers) kx_workers_fix_plan(k->workers, 3, 1);
    return k;
}

// Turns injection off and restarts the counters when the scope ends.
struct FaultScope {
    FaultScope(int64_t n, int mask) { zv_fault_fail_nth(n, mask); }
    ~FaultScope() { zv_fault_fail_nth(0, 0); }
    FaultScope(const FaultScope&) = delete;
    FaultScope& operator=(const FaultScope&) = delete;
};

inline uint32_t mix(uint32_t v) {
    v ^= v >> 16;
    v *= 0x7feb352du;
    v ^= v >> 15;
    v *= 0x846ca68bu;
    v ^= v >> 16;
    return v;
}

// Frame i of a small scene: a smooth textured background, a bright block
// moving right and some noise. Stamped i + 1.
inline Image scene_frame(int w, int h, int i, uint32_t seed) {
    Image image = kxtest::make_image(w, h, ZV_FORMAT_U8, [&](int x, int y) {
        int v = 70 + ((x * 5 + y * 3) & 63) + static_cast<int>(mix(seed ^ (x * 131 + y)) % 16);
        int bx = (i * 2) % (w + 6) - 6, by = h / 3;
        if (x >= bx && x < bx + 6 && y >= by && y < by + std::max(1, h / 3)) v = 230;
        v += static_cast<int>(mix(seed * 977u + i * 7919u + x * 31u + y) % 5) - 2;
        return std::clamp(v, 0, 255);
    });
    if (image) zv_image_set_time(image.get(), i + 1);
    return image;
}

// Threshold index image: a horizontal ramp over the whole index range.
inline Image ramp_index(int w, int h) {
    return kxtest::make_image(w, h, ZV_FORMAT_U8,
                              [w](int x, int) { return w > 1 ? x * 255 / (w - 1) : 0; });
}

// True when the image is a binary mask of the given size holding only 0 and 255.
inline bool is_mask_of(const zv_image* image, int w, int h) {
    if (!image || zv_image_get_format(image) != ZV_FORMAT_BINARY ||
        zv_image_get_width(image) != w || zv_image_get_height(image) != h)
        return false;
    for (uint8_t v : kxtest::pixels_of(image))
        if (v != 0 && v != 255) return false;
    return true;
}

inline int watch_count() { return zv_watch_list(nullptr, nullptr); }

}  // namespace kxrobust
