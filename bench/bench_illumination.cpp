// The illumination tracker's share of a frame: its update at 1920x1080 (one
// full-size copy, the pyramid, a level copy and two means), the pyramid on
// its own, the frame copy the update makes, the no-op update of a frame seen
// before, and a move.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>

#include "kx_illumination.h"
#include "test_support.h"

namespace {

// Times the tracker calls and the image operations beneath them on random 8-bit frames. Set-up
// comes before the timed loops, so frame generation and tracker creation stay out of the figures.
// The time stamp on a frame steers the tracker: a raised stamp makes the update do its full work,
// an unchanged one takes the short path. Owning handles free trackers and images at the end of
// their scope. The warp is also timed by itself, without a tracker.
struct TrackerDeleter {
    void operator()(kx_illumination* t) const { kx_illumination_delete(t); }
};
using Tracker = std::unique_ptr<kx_illumination, TrackerDeleter>;

// The generator starts from the same seed on each call, so the input does not vary from run to
// run.
kxtest::Image random_frame(int w, int h) {
    std::mt19937 rng(3);
    return kxtest::make_random(w, h, ZV_FORMAT_U8, rng);
}

void BM_IlluminationUpdate(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    Tracker t(kx_illumination_create(w, h));
    kxtest::Image frame = random_frame(w, h);
    int64_t time = 0;
    for (auto _ : state) {
        zv_image_set_time(frame.get(), ++time);  // a new frame every time
        benchmark::DoNotOptimize(kx_illumination_update(t.get(), frame.get()));
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * int64_t(w) * h);
}
BENCHMARK(BM_IlluminationUpdate)->Args({640, 480})->Args({1920, 1080})->Args({3840, 2160})
    ->Unit(benchmark::kMicrosecond);

void BM_IlluminationUpdateSameFrame(benchmark::State& state) {
    Tracker t(kx_illumination_create(1920, 1080));
    kxtest::Image frame = random_frame(1920, 1080);
    zv_image_set_time(frame.get(), 1);
    // The tracker sees the frame once outside the loop; the stamp then stays at 1, so the timed
    // calls get the repeated frame.
    kx_illumination_update(t.get(), frame.get());
    for (auto _ : state) benchmark::DoNotOptimize(kx_illumination_update(t.get(), frame.get()));
}
BENCHMARK(BM_IlluminationUpdateSameFrame)->Unit(benchmark::kMicrosecond);

void BM_Pyramid(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    kxtest::Image frame = random_frame(w, h);
    // Copied once outside the loop, with the flags BM_PyramidCopy times, so the copy's cost is not
    // counted here.
    kxtest::Image copy(zv_image_copy(frame.get(), ZV_COPY_DATA | ZV_COPY_PYRAMID, nullptr));
    for (auto _ : state) benchmark::DoNotOptimize(zv_image_pyramid(copy.get()));
    state.SetBytesProcessed(state.iterations() * int64_t(w) * h);
}
BENCHMARK(BM_Pyramid)->Args({640, 480})->Args({1920, 1080})->Args({3840, 2160})
    ->Unit(benchmark::kMicrosecond);

// The full-size copy that every update makes before the pyramid.
void BM_PyramidCopy(benchmark::State& state) {
    kxtest::Image frame = random_frame(1920, 1080);
    for (auto _ : state) {
        // The handle dies at the end of the iteration, so the time includes deleting the copy.
        kxtest::Image copy(zv_image_copy(frame.get(), ZV_COPY_DATA | ZV_COPY_PYRAMID, nullptr));
        benchmark::DoNotOptimize(copy.get());
    }
    state.SetBytesProcessed(state.iterations() * int64_t(1920) * 1080);
}
BENCHMARK(BM_PyramidCopy)->Unit(benchmark::kMicrosecond);

void BM_IlluminationMove(benchmark::State& state) {
    Tracker t(kx_illumination_create(1920, 1080));
    kxtest::Image frame = random_frame(1920, 1080);
    zv_image_set_time(frame.get(), 1);
    kx_illumination_update(t.get(), frame.get());
    // Close to the identity, with a small projective term: at x = 1919 the divisor is 1 + 1919 *
    // 1e-6, about 1.0019.
    zv_homography h = {{0.99f, -0.02f, 12.5f, 0.02f, 0.99f, -7.25f, 1e-6f, 0, 1}};
    for (auto _ : state) benchmark::DoNotOptimize(kx_illumination_move(t.get(), frame.get(), &h));
}
BENCHMARK(BM_IlluminationMove)->Unit(benchmark::kMicrosecond);

void BM_WarpFullFrame(benchmark::State& state) {
    kxtest::Image src = random_frame(1920, 1080);
    kxtest::Image dst = random_frame(1920, 1080);
    // Argument 0 makes the last row 0, 0, 1, a purely affine map; argument 1 adds the projective
    // term.
    zv_homography h = {{0.99f, -0.02f, 12.5f, 0.02f, 0.99f, -7.25f, state.range(0) ? 1e-6f : 0.0f, 0, 1}};
    for (auto _ : state) benchmark::DoNotOptimize(zv_warp_perspective(src.get(), 0, &h, 0, 0, dst.get()));
    state.SetBytesProcessed(state.iterations() * int64_t(1920) * 1080);
}
BENCHMARK(BM_WarpFullFrame)->Arg(0)->Arg(1)->ArgName("projective")->Unit(benchmark::kMicrosecond);

}  // namespace
