// The two matching workers: same results as matching in sequence, start-up
// failures, failed jobs.
#include "fastpath_fixture.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <mutex>
#include <cstdio>
#include <thread>

using namespace kxtest;

namespace {

std::vector<std::vector<uint8_t>> all_samples(const korvix* k) {
    std::vector<std::vector<uint8_t>> out;
    for (int m = 0; m < 2; ++m)
        for (int i = 0; i < korvix_get_num_samples(k, m); ++i) out.push_back(pixels_of(korvix_get_sample(k, m, i)));
    return out;
}

struct Combo {
    bool similarity, neighbour;
    int min_matches;
};

// A threaded and an unthreaded handle learn the same 300 frames, each with
// the mask it computed itself; masks and samples must agree bit for bit.
TEST(KorvixThreads, SameMasksAndSamplesAsInSequence) {
    const int w = 160, h = 120, frames = 300;
    TestVideo video(w, h, 11);
    Image index = video.thresh_index();
    std::vector<Image> stream;
    for (int i = 0; i < frames; ++i) stream.push_back(video.frame(i));

    for (bool similarity : {false, true})
        for (bool neighbour : {false, true})
            for (int min_matches : {1, 2}) {
                SCOPED_TRACE(testing::Message() << "similarity " << similarity << " neighbour "
                                                << neighbour << " min_matches " << min_matches);
                korvix_params p = korvix_default_params;
                p.similarity_update = similarity;
                p.neighbor_difference = neighbour;
                p.min_matches = min_matches;
                ReportRecorder rec;
                Korvix seq = make_korvix(w, h, false, &p);
                Korvix thr = make_korvix(w, h, true, &p);
                ASSERT_TRUE(seq && thr);
                ASSERT_TRUE(thr->workers);
                ASSERT_EQ(thr->workers->num_threads, 2);
                ASSERT_EQ(thr->workers->running, 1);
                int64_t foreground = 0;
                int32_t max_volatility = 0;
                for (int i = 0; i < frames; ++i) {
                    const zv_image* f = stream[i].get();
                    Image a(korvix_calc_foreground(seq.get(), f, index.get()));
                    Image b(korvix_calc_foreground(thr.get(), f, index.get()));
                    ASSERT_TRUE(a && b) << i;
                    ASSERT_EQ(pixels_of(a.get()), pixels_of(b.get())) << "frame " << i;
                    ASSERT_EQ(finished_count(thr.get()), 0);
                    foreground += count_set(a.get());
                    korvix_update(seq.get(), f, a.get());
                    korvix_update(thr.get(), f, b.get());
                    max_volatility = std::max(max_volatility, kx_illumination_get_volatility(seq->illumination));
                    if (i % 50 == 49) {
                        ASSERT_EQ(all_samples(seq.get()), all_samples(thr.get())) << i;
                    }
                }
                EXPECT_EQ(all_samples(seq.get()), all_samples(thr.get()));
                EXPECT_EQ(kx_illumination_get_volatility(seq->illumination),
                          kx_illumination_get_volatility(thr->illumination));
                EXPECT_EQ(rec.count(), 0u);
                // The video exercises both the foreground and the volatility raise.
                EXPECT_GT(foreground, 0);
                EXPECT_GT(max_volatility, 0);
            }
}

// Reset keeps the workers; both handles fill again and keep agreeing.
TEST(KorvixThreads, ResetKeepsTheWorkers) {
    const int w = 40, h = 30;
    TestVideo video(w, h, 6);
    Image index = video.thresh_index();
    Korvix seq = make_korvix(w, h, false), thr = make_korvix(w, h, true);
    ASSERT_TRUE(seq && thr);
    ReportRecorder rec;
    for (int i = 0; i < 60; ++i) {
        if (i == 25) {
            korvix_reset(seq.get());
            korvix_reset(thr.get());
            EXPECT_EQ(thr->workers->num_threads, 2);
            EXPECT_EQ(thr->workers->running, 1);
        }
        Image f = video.frame(i);
        Image a(korvix_calc_foreground(seq.get(), f.get(), index.get()));
        Image b(korvix_calc_foreground(thr.get(), f.get(), index.get()));
        ASSERT_TRUE(a && b);
        ASSERT_EQ(pixels_of(a.get()), pixels_of(b.get())) << i;
        korvix_update(seq.get(), f.get(), a.get());
        korvix_update(thr.get(), f.get(), b.get());
        EXPECT_EQ(korvix_is_initialized(thr.get()), i >= 38 || (i >= 13 && i < 25) ? 1 : 0) << i;
    }
    EXPECT_EQ(all_samples(seq.get()), all_samples(thr.get()));
    EXPECT_EQ(rec.count(), 0u);
}

// The workers spin for a short while before they block, and the caller does
// the same for the result; pauses of the caller between frames, from none to
// milliseconds, make each side switch between a hand-over while spinning and
// one while blocked. Every frame agrees with matching in sequence at sizes
// down to one pixel.
TEST(KorvixThreads, PausesBetweenFramesKeepResultsExact) {
    struct Size {
        int w, h;
    };
    const std::vector<int> pauses_us = {0, 0, 0, 3, 40, 0, 2000, 0, 0, 300, 7000, 1, 0, 0, 15};
    for (Size size : {Size{1, 1}, Size{3, 2}, Size{64, 48}, Size{161, 120}}) {
        SCOPED_TRACE(testing::Message() << size.w << "x" << size.h);
        TestVideo video(size.w, size.h, 5);
        Image index = video.thresh_index();
        ReportRecorder rec;
        Korvix seq = make_korvix(size.w, size.h, false);
        Korvix thr = make_korvix(size.w, size.h, true);
        ASSERT_TRUE(seq && thr);
        ASSERT_TRUE(thr->workers);
        ASSERT_EQ(thr->workers->num_threads, 2);
        for (int i = 0; i < 90; ++i) {
            const int pause = pauses_us[static_cast<size_t>(i) % pauses_us.size()];
            if (pause > 0) std::this_thread::sleep_for(std::chrono::microseconds(pause));
            Image f = video.frame(i);
            Image a(korvix_calc_foreground(seq.get(), f.get(), index.get()));
            Image b(korvix_calc_foreground(thr.get(), f.get(), index.get()));
            ASSERT_TRUE(a && b) << i;
            ASSERT_EQ(pixels_of(a.get()), pixels_of(b.get())) << "frame " << i;
            ASSERT_EQ(finished_count(thr.get()), 0);
            korvix_update(seq.get(), f.get(), a.get());
            korvix_update(thr.get(), f.get(), b.get());
        }
        EXPECT_EQ(all_samples(seq.get()), all_samples(thr.get()));
        EXPECT_EQ(rec.count(), 0u);
    }
}

// Handles are independent: two callers drive a threaded handle each at the
// same time, one without pauses (its workers hand over while spinning), one
// pausing (its workers block), and both agree with matching in sequence.
TEST(KorvixThreads, TwoCallersWithTwoHandles) {
    const int w = 48, h = 36, frames = 120;
    ReportRecorder rec;
    auto drive = [&](uint32_t seed, int pause_us, std::string* failure) {
        TestVideo video(w, h, seed);
        Image index = video.thresh_index();
        Korvix seq = make_korvix(w, h, false), thr = make_korvix(w, h, true);
        if (!seq || !thr || !thr->workers || thr->workers->num_threads != 2) {
            *failure = "set-up failed";
            return;
        }
        for (int i = 0; i < frames; ++i) {
            if (pause_us > 0 && i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
            Image f = video.frame(i);
            Image a(korvix_calc_foreground(seq.get(), f.get(), index.get()));
            Image b(korvix_calc_foreground(thr.get(), f.get(), index.get()));
            if (!a || !b || pixels_of(a.get()) != pixels_of(b.get())) {
                *failure = "frame " + std::to_string(i) + " differs";
                return;
            }
            korvix_update(seq.get(), f.get(), a.get());
            korvix_update(thr.get(), f.get(), b.get());
        }
        if (all_samples(seq.get()) != all_samples(thr.get())) *failure = "samples differ";
    };
    std::string first, second;
    std::thread other(drive, 21u, 0, &first);
    drive(22u, 3000, &second);
    other.join();
    EXPECT_EQ(first, "");
    EXPECT_EQ(second, "");
    EXPECT_EQ(rec.count(), 0u);
}

// Deleting a handle whose workers have just delivered, and are spinning for
// the next job, ends and joins them as it does idle ones.
TEST(KorvixThreads, DeleteRightAfterJobs) {
    const int w = 16, h = 12;
    TestVideo video(w, h, 9);
    Image index = video.thresh_index();
    ReportRecorder rec;
    for (int round = 0; round < 30; ++round) {
        Korvix k = make_korvix(w, h, true);
        ASSERT_TRUE(k);
        const int jobs = round % 4;
        for (int i = 0; i < 14 + jobs; ++i) {
            Image f = video.frame(i);
            Image fg(korvix_calc_foreground(k.get(), f.get(), index.get()));
            ASSERT_TRUE(fg);
            korvix_update(k.get(), f.get(), fg.get());
        }
        k.reset();
    }
    EXPECT_EQ(rec.count(), 0u);
}

TEST(KorvixThreads, DeleteRightAfterCreate) {
    ReportRecorder rec;
    for (int i = 0; i < 20; ++i) {
        korvix* k = korvix_create(8, 8, 1, nullptr);
        ASSERT_NE(k, nullptr);
        ASSERT_NE(k->workers, nullptr);
        EXPECT_EQ(k->workers->num_threads, 2);
        EXPECT_EQ(k->workers->running, 1);
        EXPECT_NE(k->workers->fast_thread, pthread_t{});
        EXPECT_NE(k->workers->slow_thread, pthread_t{});
        EXPECT_EQ(pthread_equal(k->workers->fast_thread, k->workers->slow_thread), 0);
        korvix_delete(k);
    }
    EXPECT_EQ(rec.count(), 0u);
}

// A worker that cannot be started: the handle works without workers.
TEST(KorvixThreads, FailedThreadStartGoesOnWithoutWorkers) {
    const int w = 48, h = 36;
    TestVideo video(w, h, 4);
    Image index = video.thresh_index();
    for (int64_t n : {1, 2}) {
        SCOPED_TRACE(n == 1 ? "fast worker fails" : "slow worker fails");
        ReportRecorder rec;
        Korvix k;
        {
            FaultScope fault(n, ZV_FAULT_THREAD);
            k = make_korvix(w, h, true);
            EXPECT_EQ(zv_fault_count(ZV_FAULT_THREAD), n);
        }
        ASSERT_TRUE(k);
        EXPECT_EQ(rec.trace(), std::vector<std::string>{"create_threads: pthread_create failed"});
        EXPECT_EQ(k->workers, nullptr);

        rec.clear();
        Korvix reference = make_korvix(w, h, false);
        ASSERT_TRUE(reference);
        for (int i = 0; i < 30; ++i) {
            Image f = video.frame(i);
            Image a(korvix_calc_foreground(reference.get(), f.get(), index.get()));
            Image b(korvix_calc_foreground(k.get(), f.get(), index.get()));
            ASSERT_TRUE(a && b);
            ASSERT_EQ(pixels_of(a.get()), pixels_of(b.get())) << i;
            korvix_update(reference.get(), f.get(), a.get());
            korvix_update(k.get(), f.get(), b.get());
        }
        EXPECT_EQ(rec.count(), 0u);
    }
}

std::string null_pointers_message(const void* fast, const void* slow) {
    char text[200];
    std::snprintf(text, sizeof text, "calc_sample_matches_concurrently: Threads return null pointer(s): fast = %p, slow = %p.",
                  fast, slow);
    return text;
}

// Each failing image step of one threaded frame, where each worker matches
// one model against its own copies of the frame and the thresholds (as on
// ZV_PATH_C). A worker whose copy fails delivers no result; the other
// worker's result is its own model's image.
TEST(KorvixThreads, WorkerWithoutResultFailsTheFrameOnly) {
    KernelPath reference(ZV_PATH_C);
    const int w = 40, h = 30;
    TestVideo video(w, h, 8);
    Image index = video.thresh_index();
    int null_results = 0;
    for (int64_t n = 1;; ++n) {
        Korvix k = make_korvix(w, h, true);
        ASSERT_TRUE(k);
        for (int i = 0; i < 14; ++i) {
            Image f = video.frame(i);
            Image mask = make_clear_mask(w, h);
            korvix_update(k.get(), f.get(), mask.get());
        }
        Image f = video.frame(14);
        ReportRecorder rec;
        Image fg;
        bool triggered;
        {
            FaultScope fault(n, ZV_FAULT_IMAGE);
            fg.reset(korvix_calc_foreground(k.get(), f.get(), index.get()));
            triggered = zv_fault_triggered() != 0;
        }
        if (!triggered) break;
        SCOPED_TRACE(n);
        std::vector<std::string> trace = rec.trace();
        const std::string summary = "korvix_calc_foreground: Calculating sample matches concurrently failed.";
        if (!fg && !trace.empty() && trace.back() == summary) {
            ASSERT_GE(trace.size(), 2u);
            const std::string& detail = trace[trace.size() - 2];
            const void* fast = k->fast_model->sample_matches;
            const void* slow = k->slow_model->sample_matches;
            bool fast_missing = detail == null_pointers_message(nullptr, slow);
            bool slow_missing = detail == null_pointers_message(fast, nullptr);
            EXPECT_TRUE(fast_missing || slow_missing) << detail;
            ++null_results;
        }
        EXPECT_EQ(finished_count(k.get()), 0);
        // Both workers serve the next job.
        rec.clear();
        Image next_frame = video.frame(15);
        Image next(korvix_calc_foreground(k.get(), next_frame.get(), index.get()));
        EXPECT_TRUE(next);
        EXPECT_EQ(rec.count(), 0u);
        ASSERT_LT(n, 5000);
    }
    // At least the two workers' copies of the frame fail in this sweep.
    EXPECT_GE(null_results, 2);
}

namespace {

struct ThreadedSinkLog {
    std::mutex mutex;
    std::vector<std::string> reports;
    int from_other_threads = 0;
    pthread_t owner = pthread_self();

    static void receive(void* user, int32_t, const char*, const char* function, int32_t,
                        const char* message) {
        auto* self = static_cast<ThreadedSinkLog*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->reports.push_back(std::string(function) + ": " + message);
        if (!pthread_equal(pthread_self(), self->owner)) ++self->from_other_threads;
    }
};

}  // namespace

// The workers of a handle created under a thread sink report to that sink:
// a failing frame's reports, the workers' own among them, reach the
// creator's sink (each report goes to one place only, so not to stderr).
TEST(KorvixThreads, WorkersReportToTheSinkOfTheirCreator) {
    // Each worker matches one model against its own copies of the images, as
    // on ZV_PATH_C: a failing copy or matching is reported on the worker.
    KernelPath reference(ZV_PATH_C);
    const int w = 40, h = 30;
    TestVideo video(w, h, 8);
    Image index = video.thresh_index();
    int worker_reports = 0;
    for (int64_t n = 1; worker_reports == 0; ++n) {
        ASSERT_LT(n, 5000);
        ThreadedSinkLog log;
        const logger_sink previous = logger_set_thread_sink({&ThreadedSinkLog::receive, &log});
        {
            Korvix k = make_korvix(w, h, true);
            ASSERT_TRUE(k);
            for (int i = 0; i < 14; ++i) {
                Image f = video.frame(i);
                Image mask = make_clear_mask(w, h);
                korvix_update(k.get(), f.get(), mask.get());
            }
            Image f = video.frame(14);
            ASSERT_EQ(logger_reporter, &logger_report_default);
            bool triggered;
            {
                FaultScope fault(n, ZV_FAULT_IMAGE);
                Image fg(korvix_calc_foreground(k.get(), f.get(), index.get()));
                triggered = zv_fault_triggered() != 0;
            }
            ASSERT_TRUE(triggered);
        }
        logger_set_thread_sink(previous);
        worker_reports = log.from_other_threads;
        if (worker_reports) {
            ASSERT_GE(log.reports.size(), 2u);
            EXPECT_EQ(log.reports.back(),
                      "korvix_calc_foreground: Calculating sample matches concurrently failed.");
        }
    }
}

}  // namespace
