// 64 subtractors of different sizes and parameters, driven by 8 caller
// threads at once with interleaved frames, give exactly the masks and
// samples that the same subtractors give when run one after another:
// handles share nothing (the thread sanitizer build checks the races).
#include "robust_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace kxrobust;

namespace {

constexpr int kHandles = 64, kThreads = 8, kFrames = 24, kMoveAt = 12;

struct HandleSetup {
    int w, h;
    bool threaded;
    korvix_params p;
    uint32_t seed;
};

HandleSetup setup_of(int i) {
    static const int sizes[][2] = {{1, 1},  {2, 1},  {1, 3},   {7, 5},  {16, 16}, {33, 17},
                                   {64, 2}, {3, 40}, {129, 3}, {40, 31}, {17, 64}, {80, 45}};
    HandleSetup s;
    s.w = sizes[i % 12][0] + i / 12;
    s.h = sizes[i % 12][1] + (i / 12) % 3;
    s.threaded = i % 4 == 1;
    s.p = korvix_default_params;
    s.p.similarity_update = i % 3 != 2;
    s.p.min_matches = i % 5 == 3 ? 2 : 1;
    s.p.neighbor_difference = i % 7 == 4;
    s.p.fast_num_samples = 2 + i % 6;
    s.p.slow_num_samples = 3 + i % 4;
    s.p.slow_update_interval = 2 + i % 3;
    s.seed = 1000u + static_cast<uint32_t>(i);
    return s;
}

// Everything a subtractor produced: each frame's mask, then its samples.
using Trace = std::vector<uint8_t>;

struct Runner {
    HandleSetup s;
    Korvix k;
    Image index;
    Trace trace;
    bool ok = true;

    explicit Runner(int i) : s(setup_of(i)) {}

    void start() {
        k.reset(create_handle(s.w, s.h, s.threaded, &s.p));
        index = ramp_index(s.w, s.h);
        ok = k && index;
    }

    void step(int f) {
        if (!ok) return;
        Image frame = scene_frame(s.w, s.h, f, s.seed);
        if (f == kMoveAt) {
            const zv_homography h{{1, 0, 1, 0, 1, -1, 0, 0, 1}};
            if (korvix_move(k.get(), frame.get(), &h) != 0) ok = false;
        }
        Image fg(korvix_calc_foreground(k.get(), frame.get(), index.get()));
        if (!fg) {
            ok = false;
            return;
        }
        korvix_update(k.get(), frame.get(), fg.get());
        std::vector<uint8_t> px = kxtest::pixels_of(fg.get());
        trace.insert(trace.end(), px.begin(), px.end());
    }

    void finish() {
        if (!ok) return;
        for (int m = 0; m < 2; ++m)
            for (int i = 0; i < korvix_get_num_samples(k.get(), m); ++i) {
                std::vector<uint8_t> px = kxtest::pixels_of(korvix_get_sample(k.get(), m, i));
                trace.insert(trace.end(), px.begin(), px.end());
            }
        k.reset();
    }
};

TEST(ManyHandles, ConcurrentCallersGiveTheSameResultsAsOneByOne) {
    std::vector<Trace> alone(kHandles);
    for (int i = 0; i < kHandles; ++i) {
        Runner r(i);
        r.start();
        for (int f = 0; f < kFrames; ++f) r.step(f);
        r.finish();
        ASSERT_TRUE(r.ok) << i;
        alone[i] = std::move(r.trace);
    }

    std::vector<std::unique_ptr<Runner>> runners;
    for (int i = 0; i < kHandles; ++i) runners.push_back(std::make_unique<Runner>(i));
    std::mutex m;
    std::condition_variable cv;
    int ready = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = t; i < kHandles; i += kThreads) runners[i]->start();
            {
                // All callers start their frames together.
                std::unique_lock<std::mutex> lock(m);
                if (++ready == kThreads) cv.notify_all();
                cv.wait(lock, [&] { return ready == kThreads; });
            }
            for (int f = 0; f < kFrames; ++f)
                for (int i = t; i < kHandles; i += kThreads) runners[i]->step(f);
            for (int i = t; i < kHandles; i += kThreads) runners[i]->finish();
        });
    for (std::thread& t : threads) t.join();

    long foreground = 0;
    for (const Trace& t : alone) foreground += std::count(t.begin(), t.end(), 255);
    EXPECT_GT(foreground, 1000) << "the masks show no foreground: nothing is compared";
    for (int i = 0; i < kHandles; ++i) {
        const HandleSetup& s = runners[i]->s;
        SCOPED_TRACE(testing::Message() << "subtractor " << i << ": " << s.w << "x" << s.h
                                        << (s.threaded ? " threaded" : ""));
        ASSERT_TRUE(runners[i]->ok);
        EXPECT_EQ(runners[i]->trace.size(), alone[i].size());
        EXPECT_TRUE(runners[i]->trace == alone[i]);
    }
}

// Ten thousand handles alive at once, each with its watches (watching off):
// every watch is listed under its name while its handle lives, and deleting
// the handles in the order they came (as a server closing its oldest
// streams) leaves the registry as it was. How long creating and deleting
// take against the number of live handles is measured by BM_CreateDelete.
TEST(ManyHandles, TenThousandHandlesComeAndGo) {
    constexpr int kCount = 10000;
    const int base = zv_watch_list(nullptr, nullptr);
    std::vector<korvix*> handles;
    for (int i = 0; i < kCount; ++i) {
        handles.push_back(korvix_create(8, 8, 0, nullptr));
        ASSERT_NE(handles.back(), nullptr) << i;
    }
    const int per_handle = (zv_watch_list(nullptr, nullptr) - base) / kCount;
    EXPECT_EQ(zv_watch_list(nullptr, nullptr), base + per_handle * kCount);
    EXPECT_GE(per_handle, 4) << "the threshold image, the volatility and the updaters' histories";
    struct Names {
        int thresh = 0, volatility = 0;
    } names;
    zv_watch_list(
        [](const zv_watch_info* info, void* user) {
            auto* n = static_cast<Names*>(user);
            if (std::string(info->name) == "kx->thresh_image") ++n->thresh;
            if (std::string(info->name) == "illumination->volatility") ++n->volatility;
        },
        &names);
    EXPECT_GE(names.thresh, kCount);
    EXPECT_GE(names.volatility, kCount);
    for (korvix* k : handles) korvix_delete(k);
    EXPECT_EQ(zv_watch_list(nullptr, nullptr), base);
}

}  // namespace
