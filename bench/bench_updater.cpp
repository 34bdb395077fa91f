// Speed of the similarity updater's update (normal and forced) with 7 samples
// at 768x576, and of the absolute difference tool at 1920x1080.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "kx_similarity_updater.h"
#include "kx_tools.h"
#include "test_support.h"

namespace {

// Sizes the updater, its slot array, the warm-up updates and the mask set, which must all agree.
constexpr int kUpdaterSamples = 7;

struct UpdaterDeleter {
    void operator()(kx_similarity_updater* u) const { kx_similarity_updater_delete(u); }
};
using Updater = std::unique_ptr<kx_similarity_updater, UpdaterDeleter>;

// Args: width, height, forced (1: every update rewrites one whole sample).
void BM_UpdaterUpdate(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const bool forced = state.range(2) != 0;
    std::mt19937 rng(7);
    Updater updater(kx_similarity_updater_create(w, h, kUpdaterSamples, 2570));
    if (!updater) {
        state.SkipWithError("create failed");
        return;
    }
    kx_similarity_updater_set_force_update_rate(updater.get(), forced ? 1 : 0);
    // The slots start null and are raw pointers, so nothing frees them on its own; the loop at the
    // end of the function does.
    std::vector<zv_image*> samples(kUpdaterSamples, nullptr);
    int32_t filled = 0;
    // Blocks of 32x32 pixels whose column and row numbers add up to a multiple of 5 are set, about
    // one in five: x = 0 gives block 0 and 255, x = 32 gives block 1 and 0, x = 160 gives block 5
    // and 255 again.
    kxtest::Image exclusion = kxtest::make_image(w, h, ZV_FORMAT_BINARY,
                                                 [](int x, int y) { return (x / 32 + y / 32) % 5 ? 0 : 255; });
    std::vector<kxtest::Image> masks;
    std::vector<zv_image*> mask_ptrs;
    // Untimed warm-up: one update per sample, each with a new random frame and no masks, so that
    // the timed loop doesn't measure the first updates.
    for (int i = 0; i < kUpdaterSamples; ++i) {
        kxtest::Image frame = kxtest::make_random(w, h, ZV_FORMAT_U8, rng);
        kx_similarity_updater_update(updater.get(), samples.data(), frame.get(), nullptr,
                                     exclusion.get(), &filled);
        masks.push_back(kxtest::make_random(w, h, ZV_FORMAT_BINARY, rng));
        // Borrowed pointers: masks has to stay alive for as long as the timed loop passes these
        // on.
        mask_ptrs.push_back(masks.back().get());
    }
    // One frame serves every timed update, which keeps random generation out of the measurement.
    kxtest::Image frame = kxtest::make_random(w, h, ZV_FORMAT_U8, rng);
    for (auto _ : state) {
        kx_similarity_updater_update(updater.get(), samples.data(), frame.get(), mask_ptrs.data(),
                                     exclusion.get(), &filled);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(w) * h);
    for (zv_image* s : samples) zv_image_delete(s);
}
BENCHMARK(BM_UpdaterUpdate)
    ->ArgNames({"w", "h", "forced"})
    ->Args({768, 576, 0})
    ->Args({768, 576, 1})
    ->Unit(benchmark::kMicrosecond);

// Args: width, height, kernel path (ZV_PATH_*; 0 the automatic choice).
void BM_ToolsSubAbs(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const int path = static_cast<int>(state.range(2));
    if (zv_kernels_set_path(path) != 0) {
        state.SkipWithError("kernel path not available");
        return;
    }
    std::mt19937 rng(3);
    kxtest::Image a = kxtest::make_random(w, h, ZV_FORMAT_U8, rng);
    kxtest::Image b = kxtest::make_random(w, h, ZV_FORMAT_U8, rng);
    kxtest::Image d = kxtest::make_uniform(w, h, ZV_FORMAT_U8, 0);
    int32_t stride = 0;
    // The pointer and stride are fetched once, so the loop times only the difference itself.
    uint8_t* pixels = zv_image_write_pixels_c(d.get(), 0, &stride);
    for (auto _ : state) {
        if (kx_tools_calculate_sub_abs(pixels, stride, a.get(), b.get()) != 0) {
            state.SkipWithError("sub_abs failed");
            // Leaves by break, not return, so that the automatic path is still restored below for
            // the benchmarks that follow.
            break;
        }
        benchmark::ClobberMemory();
    }
    zv_kernels_set_path(ZV_PATH_AUTO);
    // Three bytes per pixel: two read and one written, 6220800 per call at 1920x1080.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(w) * h * 3);
}
// Width 1917 is a multiple of neither 16 nor 32 (59 * 32 + 29), so its rows end in a partial
// vector, unlike those of 1920.
BENCHMARK(BM_ToolsSubAbs)
    ->ArgNames({"w", "h", "path"})
    ->Args({1920, 1080, ZV_PATH_AUTO})
    ->Args({1920, 1080, ZV_PATH_C})
    ->Args({1920, 1080, ZV_PATH_SSE2})
    ->Args({1920, 1080, ZV_PATH_AVX2})
    ->Args({1917, 1080, ZV_PATH_AUTO})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
