// The cost of handing a frame's matching to the two workers: whole frames
// (foreground, then update) with and without workers from 64x48, where the
// matching is a few microseconds and the hand-over dominates, up to 1920x1080.
// The difference of the two at 64x48 is the workers' fixed cost per frame.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include <korvix/korvix.h>

#include "test_support.h"

namespace {

struct KorvixDeleter {
    void operator()(korvix* k) const { korvix_delete(k); }
};
using Korvix = std::unique_ptr<korvix, KorvixDeleter>;

// Textured background with a few grey levels of noise and a moving square,
// so that both models keep matching and learning.
kxtest::Image scene_frame(int w, int h, int i) {
    const int side = h / 5 > 0 ? h / 5 : 1;
    const int sx = w > side ? (i * 7) % (w - side) : 0;
    uint32_t state = 1234u + static_cast<uint32_t>(i) * 2654435761u;
    return kxtest::make_image(w, h, ZV_FORMAT_U8, [&](int x, int y) {
        state = state * 1664525u + 1013904223u;
        int v = 80 + (x * 3 + y * 5) % 60 + static_cast<int>(state >> 29);
        if (x >= sx && x < sx + side && y >= h / 3 && y < h / 3 + side) v = 210;
        return v;
    });
}

// Args: width, height, threaded. Frames carry time stamps of their own.
void BM_WorkerFrame(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    Korvix k(korvix_create(w, h, state.range(2) != 0 ? 1 : 0, nullptr));
    kxtest::Image index = kxtest::make_uniform(w, h, ZV_FORMAT_U8, 0);
    kxtest::Image clear = kxtest::make_uniform(w, h, ZV_FORMAT_BINARY, 0);
    std::vector<kxtest::Image> frames;
    for (int i = 0; i < 8; ++i) frames.push_back(scene_frame(w, h, i));
    if (!k || !index || !clear) {
        state.SkipWithError("set-up failed");
        return;
    }
    int64_t time = 0;
    auto next = [&]() {
        zv_image* f = frames[static_cast<size_t>(time % 8)].get();
        zv_image_set_time(f, ++time);
        return f;
    };
    while (!korvix_is_initialized(k.get())) korvix_update(k.get(), next(), clear.get());
    auto one_frame = [&]() {
        zv_image* f = next();
        zv_image* fg = korvix_calc_foreground(k.get(), f, index.get());
        if (!fg) return false;
        korvix_update(k.get(), f, fg);
        zv_image_delete(fg);
        return true;
    };
    for (int i = 0; i < 20; ++i) one_frame();
    for (auto _ : state) {
        if (!one_frame()) {
            state.SkipWithError("calc_foreground failed");
            break;
        }
    }
}
BENCHMARK(BM_WorkerFrame)
    ->ArgNames({"w", "h", "threaded"})
    ->Args({64, 48, 0})
    ->Args({64, 48, 1})
    ->Args({320, 240, 0})
    ->Args({320, 240, 1})
    ->Args({768, 576, 0})
    ->Args({768, 576, 1})
    ->Args({1920, 1080, 0})
    ->Args({1920, 1080, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
