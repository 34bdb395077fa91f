// The cost of handing a frame's bands to the workers: whole frames
// (foreground, then update) without workers, with workers as the handle
// decides (threaded 1: by the frame size and the CPUs the process may run
// on), and with workers at every size (threaded 2), from 64x48, where the
// matching is a few microseconds and the hand-over dominates, up to
// 3840x2160. Where threaded 2 beats threaded 0 the workers pay; threaded 1
// should be the better of the two at every size.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <ctime>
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
double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Args: width, height. One threaded handle, its frames in blocks of 16 that
// alternate between the caller's thread alone and the workers at every size
// (kx_workers_fix_plan), each frame timed in wall-clock and process CPU time;
// the first two frames of a block, during which the workers' waits settle,
// are not counted. The ratios workers / alone (time_ratio, cpu_ratio) come
// from frames timed side by side on the same samples, so that a machine whose
// speed drifts (other work, a busy host) moves both alike.
void BM_WorkersSideBySide(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    Korvix k(korvix_create(w, h, 1, nullptr));
    kxtest::Image index = kxtest::make_uniform(w, h, ZV_FORMAT_U8, 0);
    kxtest::Image clear = kxtest::make_uniform(w, h, ZV_FORMAT_BINARY, 0);
    std::vector<kxtest::Image> frames;
    for (int i = 0; i < 8; ++i) frames.push_back(scene_frame(w, h, i));
    if (!k || !k->workers || !index || !clear) {
        state.SkipWithError("set-up failed (or no workers)");
        return;
    }
    const int32_t cpus = k->workers->cpus;
    int64_t time = 0;
    auto one_frame = [&]() {
        zv_image* f = frames[static_cast<size_t>(time % 8)].get();
        zv_image_set_time(f, ++time);
        zv_image* fg = korvix_calc_foreground(k.get(), f, index.get());
        if (!fg) return false;
        korvix_update(k.get(), f, fg);
        zv_image_delete(fg);
        return true;
    };
    while (!korvix_is_initialized(k.get())) korvix_update(k.get(), frames[0].get(), clear.get()), ++time;
    double wall[2] = {0, 0}, cpu[2] = {0, 0};
    int64_t counted[2] = {0, 0}, frame = 0;
    for (auto _ : state) {
        const int64_t block = frame / 16, in_block = frame % 16;
        const int which = static_cast<int>(block % 2);
        if (in_block == 0) kx_workers_fix_plan(k->workers, which ? cpus : 1, 1);
        const double c0 = cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        if (!one_frame()) {
            state.SkipWithError("calc_foreground failed");
            return;
        }
        if (in_block >= 2) {
            wall[which] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            cpu[which] += cpu_seconds() - c0;
            ++counted[which];
        }
        ++frame;
    }
    if (counted[0] && counted[1]) {
        const double alone = wall[0] / counted[0], shared = wall[1] / counted[1];
        state.counters["alone_us"] = alone * 1e6;
        state.counters["time_ratio"] = shared / alone;
        state.counters["cpu_ratio"] = (cpu[1] / counted[1]) / (cpu[0] / counted[0]);
    }
}
BENCHMARK(BM_WorkersSideBySide)
    ->ArgNames({"w", "h"})
    ->Args({320, 240})
    ->Args({480, 360})
    ->Args({640, 480})
    ->Args({768, 576})
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMicrosecond);

void WorkerArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"w", "h", "threaded"});
    const int sizes[][2] = {{64, 48}, {160, 120}, {320, 240}, {480, 360}, {640, 480},
                            {768, 576}, {1920, 1080}, {3840, 2160}};
    for (const auto& s : sizes)
        for (int threaded : {0, 1, 2}) b->Args({s[0], s[1], threaded});
}
BENCHMARK(BM_WorkerFrame)->Apply(WorkerArgs)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
