// Helpers of the subtractor front end's tests: owning handles, stamped
// frames, fault-injection scope and a generated test video.
#pragma once

#include "korvix.h"
#include "test_support.h"

#include <korvix/korvix.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kxtest {

struct KorvixDeleter {
    void operator()(korvix* k) const { korvix_delete(k); }
};
using Korvix = std::unique_ptr<korvix, KorvixDeleter>;

// Workers that take bands of rows at any frame size, as on a machine with
// cpus CPUs (2: the caller and one worker; 3: both workers too).
inline void share_every_frame(korvix* k, int cpus = 3) {
    if (k && k->workers) kx_workers_fix_plan(k->workers, cpus, 1);
}

// A handle; a threaded one's workers take part in every frame, whatever its
// size (share_every_frame), so that tests of small frames reach them.
inline Korvix make_korvix(int w, int h, bool threaded, const korvix_params* p = nullptr) {
    Korvix k(korvix_create(w, h, threaded ? 1 : 0, p));
    share_every_frame(k.get());
    return k;
}

// Turns fault injection off again when the scope ends.
struct FaultScope {
    FaultScope(int64_t n, int mask) { zv_fault_fail_nth(n, mask); }
    ~FaultScope() { zv_fault_fail_nth(0, 0); }
    FaultScope(const FaultScope&) = delete;
    FaultScope& operator=(const FaultScope&) = delete;
};

// An 8-bit frame filled by fn(x, y) and stamped with time.
template <typename Fn>
Image make_frame(int w, int h, int64_t time, Fn fn) {
    Image image = make_image(w, h, ZV_FORMAT_U8, fn);
    if (image) zv_image_set_time(image.get(), time);
    return image;
}

inline Image make_uniform_frame(int w, int h, int64_t time, int value) {
    return make_frame(w, h, time, [value](int, int) { return value; });
}

inline Image make_clear_mask(int w, int h) { return make_uniform(w, h, ZV_FORMAT_BINARY, 0); }

inline int count_set(const zv_image* mask) {
    std::vector<uint8_t> p = pixels_of(mask);
    return static_cast<int>(std::count_if(p.begin(), p.end(), [](uint8_t v) { return v != 0; }));
}

inline int64_t time_of(const zv_image* image) { return zv_image_get_time(image); }

// Parts of the current job run so far (0 between jobs), or 0 without workers.
inline int32_t finished_count(korvix* k) {
    return k->workers ? __atomic_load_n(&k->workers->finished_count, __ATOMIC_ACQUIRE) : 0;
}

// The reports of the library's own modules: those of the platform layer
// (functions zv_*) left out.
inline std::vector<std::string> module_trace(const ReportRecorder& rec) {
    std::vector<std::string> out;
    for (const std::string& r : rec.trace())
        if (r.rfind("zv_", 0) != 0) out.push_back(r);
    return out;
}

// A small synthetic video: a textured, slowly brightening background with two
// textured objects moving across it, plus per-frame noise. Deterministic.
class TestVideo {
public:
    TestVideo(int w, int h, uint32_t seed = 1) : w_(w), h_(h), seed_(seed) {}

    int width() const { return w_; }
    int height() const { return h_; }

    // Frame i (0-based), stamped i + 1.
    Image frame(int i) const {
        // Brightness ramp: flat, then a steep rise, then a slow fall.
        int offset = 0;
        if (i >= 100 && i < 130) offset = (i - 100) * 2;
        else if (i >= 130) offset = std::max(0, 60 - (i - 130) / 2);
        int ax = (i * 2) % (w_ + 30) - 30, ay = h_ / 4;
        int bx = w_ - (i * 3) % (w_ + 20), by = h_ / 2 + (i / 4) % (h_ / 4 + 1);
        return make_frame(w_, h_, i + 1, [&](int x, int y) {
            int v = background(x, y) + offset;
            if (x >= ax && x < ax + 24 && y >= ay && y < ay + 18)
                v = 30 + ((x - ax) * 7 + (y - ay) * 3) % 40;
            if (x >= bx && x < bx + 16 && y >= by && y < by + 16)
                v = 220 - ((x - bx) ^ (y - by)) * 3;
            v += noise(i, x, y);
            return std::clamp(v, 0, 255);
        });
    }

    // Threshold index image: a horizontal ramp over the whole index range.
    Image thresh_index() const {
        return make_image(w_, h_, ZV_FORMAT_U8,
                          [this](int x, int) { return w_ > 1 ? x * 255 / (w_ - 1) : 0; });
    }

private:
    int background(int x, int y) const {
        return 90 + static_cast<int>(40.0 * std::sin(x * 0.21) * std::cos(y * 0.17)) +
               static_cast<int>(hash(0, x, y) % 9);
    }
    int noise(int i, int x, int y) const { return static_cast<int>(hash(i + 1, x, y) % 7) - 3; }
    uint32_t hash(int i, int x, int y) const {
        uint32_t v = seed_ * 0x9e3779b9u ^ static_cast<uint32_t>(i) * 0x85ebca6bu ^
                     static_cast<uint32_t>(x) * 0xc2b2ae35u ^ static_cast<uint32_t>(y) * 0x27d4eb2fu;
        v ^= v >> 15;
        v *= 0x2c1b3c6du;
        v ^= v >> 12;
        return v;
    }

    int w_, h_;
    uint32_t seed_;
};

}  // namespace kxtest
