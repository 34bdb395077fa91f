// Matching speed of one 7-sample model in similarity mode, plain and
// neighbourhood difference, count and mask form, next to the memory floor of
// reading the seven samples once.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "kx_model.h"
#include "test_support.h"

namespace {

constexpr int kSamples = 7;

struct ModelDeleter {
    void operator()(kx_model* model) const { kx_model_delete(model); }
};
using Model = std::unique_ptr<kx_model, ModelDeleter>;

// Time per pixel and sample, shown in seconds (so "1.5n" is 1.5 ns).
void set_per_pixel_sample(benchmark::State& state, int w, int h) {
    state.counters["per_px_sample"] = benchmark::Counter(
        static_cast<double>(w) * h * kSamples,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

Model learnt_model(int w, int h, bool binary, std::mt19937& rng) {
    Model model(kx_model_create(w, h, kSamples, 1, binary, 1));
    kxtest::Image mask = kxtest::make_uniform(w, h, ZV_FORMAT_BINARY, 0);
    for (int i = 0; i < kSamples; ++i) {
        kxtest::Image frame = kxtest::make_random(w, h, ZV_FORMAT_U8, rng);
        zv_image_set_time(frame.get(), i + 1);
        kx_model_update_similarity(model.get(), frame.get(), mask.get());
    }
    return model;
}

// Args: width, height, neighbourhood difference, mask form.
void BM_ModelMatch(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    std::mt19937 rng(42);
    Model model = learnt_model(w, h, state.range(3) != 0, rng);
    kx_model_set_neighbor_difference(model.get(), state.range(2) != 0);
    kxtest::Image frame = kxtest::make_random(w, h, ZV_FORMAT_U8, rng);
    kxtest::Image thresh = kxtest::make_uniform(w, h, ZV_FORMAT_U8, 20);
    int64_t time = 1000;
    for (auto _ : state) {
        // A new time stamp per frame, as in a video: the keeper redoes its masks.
        zv_image_set_time(frame.get(), ++time);
        const zv_image* m = kx_model_calc_sample_matches(model.get(), frame.get(), thresh.get());
        if (!m) {
            state.SkipWithError("matching failed");
            break;
        }
        benchmark::DoNotOptimize(m);
    }
    set_per_pixel_sample(state, w, h);
}

// The floor: every pixel of the seven samples read once, nothing written.
void BM_SampleReadFloor(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    std::mt19937 rng(42);
    Model model = learnt_model(w, h, false, rng);
    std::vector<const uint8_t*> rows(kSamples);
    std::vector<int32_t> strides(kSamples);
    for (int i = 0; i < kSamples; ++i)
        rows[i] = zv_image_read_pixels_c(kx_model_get_sample(model.get(), i), 0, &strides[i]);
    for (auto _ : state) {
        uint64_t acc = 0;
        for (int i = 0; i < kSamples; ++i) {
            for (int y = 0; y < h; ++y) {
                const uint8_t* p = rows[i] + static_cast<ptrdiff_t>(y) * strides[i];
                uint8_t x8 = 0;
                for (int x = 0; x < w; ++x) x8 ^= p[x];
                acc += x8;
            }
        }
        benchmark::DoNotOptimize(acc);
    }
    set_per_pixel_sample(state, w, h);
}

void match_args(benchmark::internal::Benchmark* b) {
    b->ArgNames({"w", "h", "neighbor", "mask"});
    for (auto size : {std::pair<int, int>{768, 576}, std::pair<int, int>{1920, 1080}})
        for (int neighbor : {0, 1})
            for (int mask : {0, 1}) b->Args({size.first, size.second, neighbor, mask});
}

BENCHMARK(BM_ModelMatch)->Apply(match_args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SampleReadFloor)
    ->ArgNames({"w", "h"})
    ->Args({768, 576})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
