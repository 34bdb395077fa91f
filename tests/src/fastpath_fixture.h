// Helpers of the fast-path tests: the kernel paths to compare, a scene
// generator, and a snapshot of everything a subtractor holds, so that a run
// on the fused kernels can be compared bit for bit with a run on ZV_PATH_C,
// where every module keeps to its whole-image sequence.
#pragma once

#include "korvix_fixture.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kxtest {

// Fused paths of this machine (SSE2 runs the portable fused kernels).
inline std::vector<int> fused_paths() {
    std::vector<int> out;
    for (int path : {ZV_PATH_SSE2, ZV_PATH_AVX2, ZV_PATH_NEON})
        if (zv_kernels_path_available(path)) out.push_back(path);
    return out;
}

// Sets the kernel path for its lifetime.
struct KernelPath {
    explicit KernelPath(int path) { EXPECT_EQ(zv_kernels_set_path(path), 0); }
    ~KernelPath() { zv_kernels_set_path(ZV_PATH_AUTO); }
    KernelPath(const KernelPath&) = delete;
    KernelPath& operator=(const KernelPath&) = delete;
};

// With workers, how many frame-sized buffers (and image records) are alive at
// once depends on how the two workers' jobs interleave, so the pool's
// high-water mark can still rise after a warm-up on a busy machine. Leaving a
// few spares in the pool first makes a count of system allocations over the
// following frames independent of that interleaving.
inline void keep_spares_in_pool(int w, int h, int count) {
    std::vector<Image> spares;
    for (int i = 0; i < count; ++i)
        spares.emplace_back(zv_image_create(nullptr, ZV_CREATE_DEFAULT, ZV_FORMAT_U8, w, h, nullptr));
}

// Textured background drifting slowly, noise of a few grey levels, and a
// bright square moving across: similarity masks and matches come out mixed.
inline Image scene_frame(int w, int h, int i, int64_t time, unsigned seed) {
    std::mt19937 rng(seed * 7919u + static_cast<unsigned>(i));
    std::uniform_int_distribution<int> noise(-9, 9);
    const int side = std::max(1, std::min(w, h) / 3);
    const int sx = (i * 3) % std::max(1, w), sy = (i * 2) % std::max(1, h);
    return make_frame(w, h, time, [&](int x, int y) {
        int v = 90 + (x * 11 + y * 5 + i / 8) % 60 + noise(rng);
        if (x >= sx && x < sx + side && y >= sy && y < sy + side) v = 200 + (x ^ y) % 40;
        return std::clamp(v, 0, 255);
    });
}

// Pixels and time stamp of an image, or a marker for a missing one.
struct ImageState {
    bool present = false;
    int64_t time = 0;
    std::vector<uint8_t> pixels;
    bool operator==(const ImageState& o) const {
        return present == o.present && time == o.time && pixels == o.pixels;
    }
};

inline ImageState state_of(const zv_image* image, bool with_time = true) {
    ImageState s;
    if (!image) return s;
    s.present = true;
    s.time = with_time ? zv_image_get_time(image) : 0;
    s.pixels = pixels_of(image);
    return s;
}

// A keeper's mask of one sample, whether it is held as an image or as bits.
inline ImageState mask_state_of(const kx_similar_samples_keeper* keeper, int i) {
    ImageState s;
    int64_t time = 0;
    if (kx_similar_samples_keeper_read(keeper, i, &time, nullptr, 0) != 1) return s;
    s.present = true;
    s.time = time;
    s.pixels.assign(static_cast<size_t>(keeper->width) * keeper->height, 0);
    kx_similar_samples_keeper_read(keeper, i, &time, s.pixels.data(), keeper->width);
    return s;
}

struct ModelState {
    std::vector<int64_t> numbers;  // counters of the model and its updater
    std::vector<ImageState> images;  // samples
    std::vector<ImageState> masks;   // the keeper's masks
    std::vector<ImageState> work;    // match result and difference (of a model alone)
    // Matching both models in one pass left this model's masks out for the
    // frame (the model not due to learn it makes them should it learn that
    // frame after all): its masks are then not compared.
    bool masks_left_out = false;
    bool operator==(const ModelState& o) const {
        return numbers == o.numbers && images == o.images && work == o.work &&
               (masks == o.masks || masks_left_out || o.masks_left_out);
    }
};

// work_images: with the model's match result and difference, which matching
// a model alone writes (matching both models in one pass writes neither).
inline ModelState state_of(const kx_model* m, bool work_images = true, bool masks_left_out = false) {
    ModelState s;
    s.numbers = {m->num_filled, m->iterations_since_update};
    for (int i = 0; i < m->num_samples; ++i) s.images.push_back(state_of(m->samples[i]));
    if (m->keeper)
        for (int i = 0; i < m->num_samples; ++i) s.masks.push_back(mask_state_of(m->keeper, i));
    if (m->updater) {
        s.numbers.push_back(m->updater->next_index);
        s.numbers.push_back(m->updater->forced_index);
        s.numbers.push_back(m->updater->updates_since_forced);
    }
    if (work_images) {
        s.work.push_back(state_of(m->sample_matches, false));
        s.work.push_back(state_of(m->difference));
    }
    s.masks_left_out = masks_left_out;
    return s;
}

// Everything one frame leaves behind.
struct FrameState {
    ImageState foreground;
    ModelState fast, slow;
    int32_t volatility = 0;
    std::vector<std::string> reports;
    bool operator==(const FrameState& o) const {
        return foreground == o.foreground && fast == o.fast && slow == o.slow &&
               volatility == o.volatility && reports == o.reports;
    }
};

inline FrameState state_of(korvix* k, const zv_image* fg, const ReportRecorder& rec) {
    auto left_out = [&](int model) { return k->unmasked[model] != 0; };
    FrameState s;
    s.foreground = state_of(fg, false);
    s.fast = state_of(k->fast_model, false, left_out(0));
    s.slow = state_of(k->slow_model, false, left_out(1));
    s.volatility = kx_illumination_get_volatility(k->illumination);
    s.reports = rec.trace();
    return s;
}

// First frame at which two runs differ, and in what; empty when they agree.
inline std::string first_difference(const std::vector<FrameState>& a, const std::vector<FrameState>& b) {
    if (a.size() != b.size()) return "runs of different lengths";
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] == b[i]) continue;
        std::string what;
        if (!(a[i].foreground == b[i].foreground)) what += " foreground";
        if (!(a[i].fast == b[i].fast)) what += " fast model";
        if (!(a[i].slow == b[i].slow)) what += " slow model";
        if (a[i].volatility != b[i].volatility) what += " volatility";
        if (a[i].reports != b[i].reports) what += " reports";
        return "frame " + std::to_string(i) + ":" + what;
    }
    return "";
}

}  // namespace kxtest
