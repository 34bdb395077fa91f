// The per-frame cost of the quality stage (brightness compensation,
// threshold index, shadow test, post-processing) next to the subtractor's
// own frame: korvix_calc_foreground + korvix_update without workers, at
// CIF-like, VGA and 768x576 sizes. Compare them in one run: the stage costs
// BM_QualityHandle(defaults) - BM_SubtractorFrame, a share of the library's
// own frame of that over BM_SubtractorFrame.
#include <korvix/korvix.h>

#include "kernels/quality.h"
#include "kx_quality.h"
#include "test_support.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace {

using kxtest::Image;

// A few textured frames with noise and a moving block, stamped 1, 2, ...;
// with drift the light falls by 0.5% a frame.
std::vector<Image> frames(int w, int h, int count, bool drift = false) {
    std::vector<Image> out;
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0.0, 3.0);
    for (int t = 0; t < count; ++t) {
        out.push_back(kxtest::make_image(w, h, ZV_FORMAT_U8, [&](int x, int y) {
            double v = 100 + 40 * (((x / 9) + (y / 7)) % 3) + noise(rng);
            if (x >= (t * 4) % w && x < (t * 4) % w + w / 8 && y > h / 3 && y < h / 2) v = 220;
            if (drift) v *= 1.0 - 0.005 * t;
            return static_cast<int>(v < 0 ? 0 : v > 255 ? 255 : v);
        }));
        zv_image_set_time(out.back().get(), t + 1);
    }
    return out;
}

void BM_SubtractorFrame(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    std::vector<Image> input = frames(w, h, 32);
    korvix* k = korvix_create(w, h, 0, nullptr);
    Image index = kxtest::make_uniform(w, h, ZV_FORMAT_U8, 0);
    int64_t t = 0;
    for (auto _ : state) {
        zv_image* frame = input[static_cast<size_t>(t % 32)].get();
        zv_image_set_time(frame, ++t);
        Image fg(korvix_calc_foreground(k, frame, index.get()));
        korvix_update(k, frame, fg.get());
    }
    korvix_delete(k);
    state.SetItemsProcessed(state.iterations());
}

// The one-call handle, frame in and final mask out, with the raw options
// (range 2 = 0: the library's plain behaviour through the handle) or the
// korvix program's defaults (1).
void BM_QualityHandle(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    std::vector<Image> input = frames(w, h, 32);
    const korvix_quality_options& options =
        state.range(2) ? korvix_quality_default_options : korvix_quality_raw_options;
    korvix_quality* q = korvix_quality_create(w, h, 0, nullptr, &options);
    int64_t t = 0;
    for (auto _ : state) {
        zv_image* frame = input[static_cast<size_t>(t % 32)].get();
        zv_image_set_time(frame, ++t);
        Image mask(korvix_quality_process(q, frame, nullptr, 0));
        benchmark::DoNotOptimize(mask.get());
    }
    korvix_quality_delete(q);
    state.SetItemsProcessed(state.iterations());
}

// The stage alone on the raw masks of the same frames: prepare and refine
// with the frame.
void BM_QualityStage(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    std::vector<Image> input = frames(w, h, 32, state.range(3) != 0);
    korvix* k = korvix_create(w, h, 0, nullptr);
    Image index = kxtest::make_uniform(w, h, ZV_FORMAT_U8, 0);
    std::vector<Image> masks;
    for (int t = 0; t < 32; ++t) {
        Image fg(korvix_calc_foreground(k, input[static_cast<size_t>(t)].get(), index.get()));
        korvix_update(k, input[static_cast<size_t>(t)].get(), fg.get());
        masks.push_back(std::move(fg));
    }
    korvix_delete(k);
    korvix_quality_options options = korvix_quality_default_options;
    options.filter = static_cast<int32_t>(state.range(2));
    kx_quality* stage = kx_quality_create(w, h, &options);
    Image work = kxtest::make_uniform(w, h, ZV_FORMAT_BINARY, 0);
    int64_t t = 0;
    for (auto _ : state) {
        // Timed by hand, without the copy of the raw mask that each frame
        // starts from (pausing the timer costs more than the stage's steps).
        const size_t at = static_cast<size_t>(t++ % 32);
        zv_logic_double(work.get(), masks[at].get(), 0, 1, ZV_LOGIC_COPY);
        zv_image* frame = input[at].get();
        zv_image_set_time(frame, t);
        const auto start = std::chrono::steady_clock::now();
        const zv_image* seen = kx_quality_prepare(stage, frame);
        kx_quality_refine(stage, work.get(), seen);
        benchmark::DoNotOptimize(kx_quality_get_exclusion(stage, work.get()));
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    kx_quality_delete(stage);
    state.SetItemsProcessed(state.iterations());
}

// The quality kernels over a whole 768x576 frame, row by row, on one path
// (range 1: ZV_PATH_C, SSE2 or AVX2): what each step of the stage costs.
struct KernelFrame {
    static constexpr int kW = 768, kH = 576;
    std::vector<uint8_t> a, b, c, d, e, f, g, m2, m3;  // m2, m3: more masks
    std::vector<uint16_t> level;
    KernelFrame() {
        std::mt19937 rng(9);
        for (auto* v : {&a, &b, &c, &d, &e, &f, &g, &m2, &m3}) v->resize(static_cast<size_t>(kW) * kH + 64);
        level.resize(static_cast<size_t>(kW) * kH);
        for (size_t i = 0; i < a.size(); ++i) {
            a[i] = static_cast<uint8_t>(rng() % 4 == 0 ? 255 : 0);  // masks, a quarter set
            m2[i] = static_cast<uint8_t>(rng() % 4 == 0 ? 255 : 0);
            m3[i] = static_cast<uint8_t>(rng() % 4 == 0 ? 255 : 0);
            b[i] = static_cast<uint8_t>(100 + rng() % 60);          // frame
            c[i] = static_cast<uint8_t>(b[i] + rng() % 5);          // background
            d[i] = static_cast<uint8_t>(rng() % 16);                // state
            e[i] = static_cast<uint8_t>(rng() % 6);                 // column counts
        }
        for (auto& l : level) l = static_cast<uint16_t>(rng());
    }
    uint8_t* row(std::vector<uint8_t>& v, int y) { return v.data() + static_cast<size_t>(y) * kW; }
};

using KernelStep = void (*)(const kx_quality_kernels*, KernelFrame&, int y);

const struct {
    const char* name;
    KernelStep step;
} kKernelSteps[] = {
    {"count_row", [](const kx_quality_kernels* k, KernelFrame& f, int y) {
         benchmark::DoNotOptimize(k->count_row(f.row(f.a, y), f.row(f.f, y), KernelFrame::kW));
     }},
    {"blink_row", [](const kx_quality_kernels* k, KernelFrame& f, int y) {
         kx_quality_blink_row r = {f.row(f.a, y), f.level.data() + static_cast<size_t>(y) * KernelFrame::kW,
                                   f.row(f.d, y), f.row(f.f, y), f.row(f.g, y), KernelFrame::kW, 1, 16384, 8192, 0, 200};
         k->blink_row(&r);
     }},
    {"vote5", [](const kx_quality_kernels* k, KernelFrame& f, int y) {
         k->vote5(f.row(f.e, y), KernelFrame::kW, 5, f.row(f.f, y), 77, f.row(f.g, y), 128);
     }},
    {"column_add_sub", [](const kx_quality_kernels* k, KernelFrame& f, int y) {
         k->column_add_sub(f.row(f.e, y), f.row(f.a, y), f.row(f.a, (y + 5) % KernelFrame::kH), KernelFrame::kW);
     }},
    {"scale_row", [](const kx_quality_kernels* k, KernelFrame& f, int y) {
         k->scale_row(f.row(f.b, y), f.row(f.f, y), KernelFrame::kW, 262);
     }},
    {"shadow_candidates", [](const kx_quality_kernels* k, KernelFrame& f, int y) {
         k->shadow_candidates(f.row(f.a, y), f.row(f.b, y), f.row(f.c, y), f.row(f.f, y), KernelFrame::kW);
     }},
    {"noise_track_row", [](const kx_quality_kernels* k, KernelFrame& f, int y) {
         k->noise_track_row(f.row(f.g, y), f.row(f.b, y), f.row(f.c, y), f.row(f.m2, y), f.row(f.a, y), KernelFrame::kW);
     }},
    {"absorb_active", [](const kx_quality_kernels* k, KernelFrame& f, int y) {
         const int above = y > 0 ? y - 1 : y, below = y + 1 < KernelFrame::kH ? y + 1 : y;
         const kx_quality_active_row r = {{f.row(f.b, above), f.row(f.b, y), f.row(f.b, below)}, f.row(f.c, y),
                                          f.row(f.e, y), f.row(f.f, y), 0, KernelFrame::kW, KernelFrame::kW};
         k->absorb_active(&r);
     }},
    {"absorb_row", [](const kx_quality_kernels* k, KernelFrame& f, int y) {
         // Held values (c), activity (f), blob decisions (d), flags (e); no background.
         kx_quality_absorb_row r = {f.row(f.b, y),  f.row(f.a, y),  f.row(f.g, y),
                                    f.row(f.m2, y), nullptr,        f.row(f.f, y),
                                    f.row(f.d, y),  f.row(f.c, y),  f.row(f.e, y),
                                    f.level.data() + static_cast<size_t>(y) * KernelFrame::kW,
                                    KernelFrame::kW, 250,           0};
         benchmark::DoNotOptimize(k->absorb_row(&r));
     }},
    {"gain_samples", [](const kx_quality_kernels* k, KernelFrame& f, int y) {
         // Every row (the stage samples one in four); frame (b), background (c), exclusion (a), noise (e).
         static const std::vector<uint32_t> reciprocal = [] {
             std::vector<uint32_t> r(256, 0);
             for (uint32_t v = 1; v < 256; ++v) r[v] = (256u * 65536u + v / 2) / v;
             return r;
         }();
         int32_t bins[KernelFrame::kW / 4];
         const kx_quality_gain_row r = {f.row(f.b, y), f.row(f.c, y), f.row(f.a, y), f.row(f.e, y),
                                        reciprocal.data(), bins, KernelFrame::kW, 256};
         benchmark::DoNotOptimize(k->gain_samples(&r));
         benchmark::DoNotOptimize(bins);
     }},
    {"finish_row", [](const kx_quality_kernels* k, KernelFrame& f, int y) {
         // Every row an array of its own, as in the stage.
         const kx_quality_finish_row r = {f.row(f.g, y), f.row(f.a, y), f.row(f.m2, y), f.row(f.m3, y), f.row(f.f, y),
                                          f.row(f.b, y), f.row(f.c, y), f.row(f.d, y), KernelFrame::kW};
         benchmark::DoNotOptimize(k->finish_row(&r));
     }},
};

void BM_QualityKernel(benchmark::State& state) {
    const kx_quality_kernels* k = kx_quality_kernels_for_path(static_cast<int>(state.range(1)));
    if (!k) {
        state.SkipWithError("path not available");
        return;
    }
    KernelFrame frame;
    const KernelStep step = kKernelSteps[state.range(0)].step;
    state.SetLabel(std::string(kKernelSteps[state.range(0)].name) + " " + k->name);
    for (auto _ : state)
        for (int y = 0; y < KernelFrame::kH; ++y) step(k, frame, y);
    state.SetItemsProcessed(state.iterations());
}

void kernel_args(benchmark::internal::Benchmark* b) {
    for (int i = 0; i < static_cast<int>(sizeof kKernelSteps / sizeof kKernelSteps[0]); ++i)
        for (int path : {ZV_PATH_C, ZV_PATH_SSE2, ZV_PATH_AVX2}) b->Args({i, path});
}

}  // namespace

BENCHMARK(BM_QualityKernel)->Apply(kernel_args);
BENCHMARK(BM_SubtractorFrame)->Args({320, 240})->Args({640, 480})->Args({768, 576});
BENCHMARK(BM_QualityHandle)
    ->Args({320, 240, 0})
    ->Args({320, 240, 1})
    ->Args({640, 480, 0})
    ->Args({640, 480, 1})
    ->Args({768, 576, 0})
    ->Args({768, 576, 1});
// Filter: 0 none, 2 median5, 4 fill5, 6 clean5 (the program's default);
// last: 1 for frames whose light drifts (the compensation scales them).
BENCHMARK(BM_QualityStage)
    ->UseManualTime()
    ->Args({320, 240, 0, 0})
    ->Args({320, 240, 2, 0})
    ->Args({320, 240, 4, 0})
    ->Args({320, 240, 6, 0})
    ->Args({320, 240, 6, 1})
    ->Args({640, 480, 6, 0})
    ->Args({768, 576, 6, 0});
