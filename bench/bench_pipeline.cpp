// The whole per-frame pipeline of a subtractor: korvix_calc_foreground and
// korvix_update with the default parameters, with and without the matching
// workers, with the image buffer pool on and off (the difference is the cost
// of taking image memory from the system); and, at 1920x1080, the two
// calls timed apart.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "test_support.h"

namespace {

struct KorvixDeleter {
    void operator()(korvix* k) const { korvix_delete(k); }
};
using Korvix = std::unique_ptr<korvix, KorvixDeleter>;

constexpr int kDistinctFrames = 8;

// Textured background with noise and a square that moves from frame to frame.
kxtest::Image make_frame(int w, int h, int i) {
    const int side = h / 6, sx = (i * 9) % (w - side), sy = h / 3 + (i * 5) % (h / 3);
    uint32_t state = 12345u + static_cast<uint32_t>(i) * 7919u;
    return kxtest::make_image(w, h, ZV_FORMAT_U8, [&](int x, int y) {
        state = state * 1664525u + 1013904223u;
        int v = 100 + (x * 7 + y * 13) % 48 + static_cast<int>(state >> 29);
        if (x >= sx && x < sx + side && y >= sy && y < sy + side) v = 30 + ((x - sx) ^ (y - sy)) % 32;
        return v;
    });
}

// Which part of a frame is timed.
enum Part { kWhole = 0, kForegroundOnly = 1, kUpdateOnly = 2 };

// Args: width, height, threaded, pool enabled, part.
void BM_Pipeline(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const bool threaded = state.range(2) != 0, pool = state.range(3) != 0;
    const Part part = static_cast<Part>(state.range(4));
    zv_pool_set_enabled(pool ? 1 : 0);
    zv_pool_trim();

    Korvix k(korvix_create(w, h, threaded ? 1 : 0, nullptr));
    std::vector<kxtest::Image> frames;
    for (int i = 0; i < kDistinctFrames; ++i) frames.push_back(make_frame(w, h, i));
    kxtest::Image index = kxtest::make_uniform(w, h, ZV_FORMAT_U8, 64);
    kxtest::Image clear = kxtest::make_uniform(w, h, ZV_FORMAT_BINARY, 0);
    if (!k || !index || !clear) {
        state.SkipWithError("set-up failed");
        zv_pool_set_enabled(1);
        return;
    }
    int64_t time = 0;
    // Learn the background first, so that every timed frame is matched.
    while (!korvix_is_initialized(k.get())) {
        zv_image* f = frames[time % kDistinctFrames].get();
        zv_image_set_time(f, ++time);
        korvix_update(k.get(), f, clear.get());
    }

    int64_t foreground_frames = 0;
    for (auto _ : state) {
        zv_image* f = frames[time % kDistinctFrames].get();
        zv_image_set_time(f, ++time);  // every frame its own time stamp
        if (part == kUpdateOnly) state.PauseTiming();
        zv_image* fg = korvix_calc_foreground(k.get(), f, index.get());
        if (!fg) {
            state.SkipWithError("calc_foreground failed");
            break;
        }
        if (part == kUpdateOnly) state.ResumeTiming();
        if (part == kForegroundOnly) state.PauseTiming();
        korvix_update(k.get(), f, fg);
        zv_image_delete(fg);
        if (part == kForegroundOnly) state.ResumeTiming();
        ++foreground_frames;
    }
    zv_pool_set_enabled(1);

    state.counters["fps"] = benchmark::Counter(static_cast<double>(foreground_frames),
                                               benchmark::Counter::kIsRate);
    // Shown in seconds per pixel: "2.5n" is 2.5 ns.
    state.counters["per_px"] = benchmark::Counter(
        static_cast<double>(w) * h, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The whole frame at three sizes, with and without workers and pool; then
// at 1920x1080 the foreground computation and the update timed on their own.
void PipelineArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"w", "h", "threaded", "pool", "part"});
    const int sizes[][2] = {{320, 240}, {768, 576}, {1920, 1080}};
    for (const auto& s : sizes)
        for (int threaded : {0, 1})
            for (int pool : {1, 0}) b->Args({s[0], s[1], threaded, pool, kWhole});
    for (int part : {kForegroundOnly, kUpdateOnly})
        for (int threaded : {0, 1}) b->Args({1920, 1080, threaded, 1, part});
}
BENCHMARK(BM_Pipeline)->Apply(PipelineArgs)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
