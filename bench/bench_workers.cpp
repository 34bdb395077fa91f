// The cost of handing a frame's bands to the workers: whole frames
// (foreground, then update) without workers, with workers as the handle
// decides (threaded 1: by the frame size and the CPUs the process may run
// on), and with workers at every size (threaded 2), from 64x48, where the
// matching is a few microseconds and the hand-over dominates, up to
// 3840x2160. Where threaded 2 beats threaded 0 the workers pay; threaded 1
// should be the better of the two at every size.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include <korvix/korvix.h>

#include "korvix.h"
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
    if (k && k->workers && state.range(2) == 2) kx_workers_fix_plan(k->workers, k->workers->cpus, 1);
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
void WorkerArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"w", "h", "threaded"});
    const int sizes[][2] = {{64, 48}, {160, 120}, {320, 240}, {480, 360}, {640, 480},
                            {768, 576}, {1920, 1080}, {3840, 2160}};
    for (const auto& s : sizes)
        for (int threaded : {0, 1, 2}) b->Args({s[0], s[1], threaded});
}
BENCHMARK(BM_WorkerFrame)->Apply(WorkerArgs)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
