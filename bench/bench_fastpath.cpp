// One frame of the default pipeline stage by stage, on the fused kernels
// (path 0: the CPU's best) and on the whole-image sequences (path 1:
// ZV_PATH_C): the front end's thresholds, the tracker, the matching of both
// models, the update of one model, each model matched on its own, and the
// whole frame with the pool's system allocations and the image creations it
// makes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "korvix.h"
#include "kx_illumination.h"
#include "kx_model.h"
#include "kx_tools.h"
#include "test_support.h"

namespace {

struct KorvixDeleter {
    void operator()(korvix* k) const { korvix_delete(k); }
};
using Korvix = std::unique_ptr<korvix, KorvixDeleter>;

constexpr int kDistinct = 8;

// Textured background, a few grey levels of noise, a moving square.
kxtest::Image frame_of(int w, int h, int i) {
    const int side = h / 5, sx = (i * 11) % (w - side), sy = h / 4 + (i * 3) % (h / 2);
    uint32_t state = 777u + static_cast<uint32_t>(i) * 2654435761u;
    return kxtest::make_image(w, h, ZV_FORMAT_U8, [&](int x, int y) {
        state = state * 1664525u + 1013904223u;
        int v = 90 + (x * 5 + y * 3) % 50 + static_cast<int>(state >> 29);
        if (x >= sx && x < sx + side && y >= sy && y < sy + side) v = 200 + (x - sx) % 30;
        return v;
    });
}

struct Rig {
    Rig(int w_, int h_, bool threaded) : w(w_), h(h_) {
        k.reset(korvix_create(w, h, threaded ? 1 : 0, nullptr));
        for (int i = 0; i < kDistinct; ++i) frames.push_back(frame_of(w, h, i));
        index = kxtest::make_uniform(w, h, ZV_FORMAT_U8, 0);
        clear = kxtest::make_uniform(w, h, ZV_FORMAT_BINARY, 0);
        while (k && !korvix_is_initialized(k.get())) korvix_update(k.get(), next(), clear.get());
    }
    bool ok() const { return k && index && clear; }
    // The next frame, with a time stamp of its own.
    zv_image* next() {
        zv_image* f = frames[static_cast<size_t>(time % kDistinct)].get();
        zv_image_set_time(f, ++time);
        return f;
    }
    int w, h;
    Korvix k;
    std::vector<kxtest::Image> frames;
    kxtest::Image index, clear;
    int64_t time = 0;
};

void set_per_pixel(benchmark::State& state, int w, int h) {
    state.counters["per_px"] = benchmark::Counter(
        static_cast<double>(w) * h, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

struct PathScope {
    explicit PathScope(int64_t reference) { zv_kernels_set_path(reference ? ZV_PATH_C : ZV_PATH_AUTO); }
    ~PathScope() { zv_kernels_set_path(ZV_PATH_AUTO); }
};

// Args: width, height, reference path, stage. One frame's stages on one
// thread: 0, the thresholds from the table (whole image); 1, the tracker;
// 2, matching both models (in one pass on the fused kernels, with each row's
// thresholds made on the way; on the reference path the table, the raise,
// each model's matching and the combination): korvix_calc_foreground after
// the tracker has seen the frame; 3, the update of the model due to learn the
// frame, after its matching (korvix_update); 4 and 5, matching the fast and
// the slow model on its own (kx_model_calc_sample_matches).
void BM_Stage(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    PathScope path(state.range(2));
    const int64_t stage = state.range(3);
    Rig rig(w, h, false);
    if (!rig.ok()) {
        state.SkipWithError("set-up failed");
        return;
    }
    korvix* k = rig.k.get();
    for (auto _ : state) {
        zv_image* f = rig.next();
        switch (stage) {
            case 0:
                kx_tools_transform_using_lut(k->thresh_image, rig.index.get(), k->thresh_lut);
                break;
            case 1:
                kx_illumination_update(k->illumination, f);
                break;
            case 2: {
                state.PauseTiming();
                kx_illumination_update(k->illumination, f);
                state.ResumeTiming();
                zv_image* fg = korvix_calc_foreground(k, f, rig.index.get());
                state.PauseTiming();
                korvix_update(k, f, rig.clear.get());
                zv_image_delete(fg);
                state.ResumeTiming();
                break;
            }
            case 3: {
                state.PauseTiming();
                zv_image_delete(korvix_calc_foreground(k, f, rig.index.get()));
                state.ResumeTiming();
                korvix_update(k, f, rig.clear.get());
                break;
            }
            case 4:
                benchmark::DoNotOptimize(kx_model_calc_sample_matches(k->fast_model, f, k->thresh_image));
                break;
            default:
                benchmark::DoNotOptimize(kx_model_calc_sample_matches(k->slow_model, f, k->thresh_image));
                break;
        }
    }
    set_per_pixel(state, w, h);
}

void StageArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"w", "h", "reference", "stage"});
    for (int reference : {0, 1})
        for (int stage = 0; stage < 6; ++stage) {
            b->Args({768, 576, reference, stage});
            b->Args({1920, 1080, reference, stage});
        }
}
BENCHMARK(BM_Stage)->Apply(StageArgs)->Unit(benchmark::kMicrosecond);

// Args: width, height, threaded, reference path. The whole frame, with the
// pool's system allocations and the image creations per frame.
void BM_Frame(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    PathScope path(state.range(3));
    Rig rig(w, h, state.range(2) != 0);
    if (!rig.ok()) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (int i = 0; i < 20; ++i) {
        zv_image* f = rig.next();
        zv_image* fg = korvix_calc_foreground(rig.k.get(), f, rig.index.get());
        korvix_update(rig.k.get(), f, fg);
        zv_image_delete(fg);
    }
    zv_pool_stats before{};
    zv_pool_get_stats(&before);
    zv_fault_reset_counts();
    for (auto _ : state) {
        zv_image* f = rig.next();
        zv_image* fg = korvix_calc_foreground(rig.k.get(), f, rig.index.get());
        if (!fg) {
            state.SkipWithError("calc_foreground failed");
            break;
        }
        korvix_update(rig.k.get(), f, fg);
        zv_image_delete(fg);
    }
    zv_pool_stats after{};
    zv_pool_get_stats(&after);
    const double frames = static_cast<double>(state.iterations());
    state.counters["system_allocs_per_frame"] =
        static_cast<double>(after.system_allocations - before.system_allocations) / frames;
    state.counters["images_per_frame"] = static_cast<double>(zv_fault_count(ZV_FAULT_IMAGE)) / frames;
    set_per_pixel(state, w, h);
}
BENCHMARK(BM_Frame)
    ->ArgNames({"w", "h", "threaded", "reference"})
    ->Args({768, 576, 0, 0})
    ->Args({768, 576, 1, 0})
    ->Args({768, 576, 0, 1})
    ->Args({1920, 1080, 0, 0})
    ->Args({1920, 1080, 1, 0})
    ->Args({1920, 1080, 0, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
