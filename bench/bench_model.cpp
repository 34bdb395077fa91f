// Matching speed of one 7-sample model in similarity mode, plain and
// neighbourhood difference, count and mask form, next to the memory floor of
// reading the seven samples once, on one thread and on two threads with a
// model each; the floor of matching both models in one pass, on one thread
// and in two bands; and the matching of a model whose last update ran on
// another thread.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>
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
// With two threads each reads a model of its own at the same time, as the two
// matching workers do. model_read is the time one thread takes to read its
// model: where it stays what one thread alone takes, two cores read the two
// models in the time one core reads one, and the memory does not stand in the
// way of matching on two workers.
void BM_SampleReadFloor(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    std::mt19937 rng(42);
    Model model = learnt_model(w, h, false, rng);
    std::vector<const uint8_t*> rows(kSamples);
    std::vector<int32_t> strides(kSamples);
    for (int i = 0; i < kSamples; ++i)
        rows[i] = zv_image_read_pixels_c(kx_model_get_sample(model.get(), i), 0, &strides[i]);
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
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
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["model_read"] = benchmark::Counter(
        state.iterations() ? seconds / static_cast<double>(state.iterations()) : 0.0, benchmark::Counter::kAvgThreads);
    if (state.threads() == 1) set_per_pixel_sample(state, w, h);
}

// The planes of a frame's one-pass matching at one size, made once and
// shared by every thread of a benchmark.
const std::vector<kxtest::Image>& frame_planes(int w, int h) {
    static std::mutex mutex;
    static std::map<std::pair<int, int>, std::vector<kxtest::Image>> made;
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<kxtest::Image>& planes = made[{w, h}];
    if (planes.empty()) {
        std::mt19937 rng(43);
        for (int i = 0; i < 2 + 2 * kSamples; ++i) planes.push_back(kxtest::make_random(w, h, ZV_FORMAT_U8, rng));
    }
    return planes;
}

// The floor of matching both models of a subtractor in one pass: every
// plane that matching reads (the frame, the threshold index and the 14
// samples), read once, block of 64 pixels by block across all planes as the
// kernels read them, with the same prefetch a row ahead for large frames;
// nothing written. With two threads each reads one half of the rows, as the
// caller's thread and a worker do.
void BM_FrameReadFloor(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const std::vector<kxtest::Image>& planes = frame_planes(w, h);
    std::vector<const uint8_t*> rows(planes.size());
    std::vector<int32_t> strides(planes.size());
    for (size_t i = 0; i < planes.size(); ++i) rows[i] = zv_image_read_pixels_c(planes[i].get(), 0, &strides[i]);
    const int ahead = int64_t(w) * h * 2 * kSamples >= (int64_t(8) << 20) ? 768 : 0;
    const int first = h * state.thread_index() / state.threads(), end = h * (state.thread_index() + 1) / state.threads();
    for (auto _ : state) {
        uint64_t acc = 0;
        for (int y = first; y < end; ++y) {
            for (int x = 0; x + 64 <= w; x += 64) {
                for (size_t i = 0; i < rows.size(); ++i) {
                    const uint8_t* p = rows[i] + static_cast<ptrdiff_t>(y) * strides[i] + x;
                    if (ahead) __builtin_prefetch(p + ahead);
                    uint64_t v[8];
                    std::memcpy(v, p, sizeof v);
                    acc |= v[0] | v[1] | v[2] | v[3] | v[4] | v[5] | v[6] | v[7];
                }
            }
        }
        benchmark::DoNotOptimize(acc);
    }
    if (state.thread_index() == 0)
        state.counters["per_px"] = benchmark::Counter(
            static_cast<double>(w) * h, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Runs one job at a time on a thread of its own and waits for it. It sleeps
// between jobs, so that it takes nothing from the timed thread's core.
class Partner {
public:
    Partner() : thread_([this] { serve(); }) {}
    ~Partner() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        cond_.notify_all();
        thread_.join();
    }
    void run(std::function<void()> job) {
        std::unique_lock<std::mutex> lock(mutex_);
        job_ = std::move(job);
        cond_.notify_all();
        cond_.wait(lock, [this] { return !job_; });
    }

private:
    void serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            cond_.wait(lock, [this] { return quit_ || job_; });
            if (quit_) return;
            job_();
            job_ = nullptr;
            cond_.notify_all();
        }
    }
    std::mutex mutex_;
    std::condition_variable cond_;
    std::function<void()> job_;
    bool quit_ = false;
    std::thread thread_;
};

// Args: width, height, where the update runs (0: this thread, 1: another).
// Frame after frame the model is matched, timed alone, and then learns the
// frame, as a subtractor's model does (there every other frame at the
// defaults). With the update on another thread the samples it wrote move
// between the two cores' caches before the matching can read them; the
// difference between the two forms is what that costs a matching worker on
// the machine at hand.
void BM_MatchAfterUpdate(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const bool elsewhere = state.range(2) != 0;
    std::mt19937 rng(42);
    Model model = learnt_model(w, h, true, rng);
    std::vector<kxtest::Image> frames;
    for (int i = 0; i < 4; ++i) frames.push_back(kxtest::make_random(w, h, ZV_FORMAT_U8, rng));
    kxtest::Image thresh = kxtest::make_uniform(w, h, ZV_FORMAT_U8, 20);
    kxtest::Image mask = kxtest::make_uniform(w, h, ZV_FORMAT_BINARY, 0);
    std::unique_ptr<Partner> partner(elsewhere ? new Partner : nullptr);
    int64_t time = 1000;
    for (auto _ : state) {
        zv_image* frame = frames[static_cast<size_t>(time % 4)].get();
        zv_image_set_time(frame, ++time);
        const auto start = std::chrono::steady_clock::now();
        const zv_image* m = kx_model_calc_sample_matches(model.get(), frame, thresh.get());
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!m) {
            state.SkipWithError("matching failed");
            break;
        }
        auto learn = [&] { kx_model_update_similarity(model.get(), frame, mask.get()); };
        if (partner)
            partner->run(learn);
        else
            learn();
    }
    set_per_pixel_sample(state, w, h);
}
BENCHMARK(BM_MatchAfterUpdate)
    ->ArgNames({"w", "h", "elsewhere"})
    ->Args({768, 576, 0})
    ->Args({768, 576, 1})
    ->Args({1920, 1080, 0})
    ->Args({1920, 1080, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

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
    ->Threads(1)
    ->Threads(2)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameReadFloor)
    ->ArgNames({"w", "h"})
    ->Args({768, 576})
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Threads(1)
    ->Threads(2)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
