// Failure injection over a whole session of the public API: every failable
// step, one at a time, gives either success or a clean, reported failure.
// Leaks on the failure paths are caught by the sanitizer build.
#include "korvix_fixture.h"

#include <gtest/gtest.h>

using namespace kxtest;

namespace {

// 14 of the 30 frames fill the default 7 + 7 samples, so 16 more run on full models.
constexpr int W = 24, H = 18, kFrames = 30;

int watch_count() {
    return zv_watch_list([](const zv_watch_info*, void*) {}, nullptr);
}

// What one session did. An unreported flag is set when a step failed without adding a report, so a
// silent failure is told from a reported one.
struct Outcome {
    bool created = false;
    int failed_frames = 0;
    int first_failed_frame = -1;
    bool frame_failure_unreported = false;
    bool move_failed = false;
    bool move_failure_unreported = false;
    bool create_failure_unreported = false;
};

// create, 30 frames of calc_foreground + update, one move, delete. The
// frames are made beforehand, so that only the library's steps are counted.
Outcome run_session(bool threaded, const korvix_params& p, const std::vector<Image>& frames,
                    const zv_image* index, const zv_image* clear, ReportRecorder& rec) {
    Outcome out;
    korvix* k = korvix_create(W, H, threaded, &p);
    // Called before the null check, so it has to accept a null handle from a failed create.
    share_every_frame(k);
    if (!k) {
        out.create_failure_unreported = rec.count() == 0;
        return out;
    }
    out.created = true;
    for (int i = 0; i < kFrames; ++i) {
        const zv_image* f = frames[i].get();
        // Reports pile up over the session, so a failure counts as reported only if the count has
        // grown since here.
        size_t before = rec.count();
        Image fg(korvix_calc_foreground(k, f, index));
        if (!fg) {
            if (out.failed_frames++ == 0) out.first_failed_frame = i;
            if (rec.count() == before) out.frame_failure_unreported = true;
        }
        // After a failed foreground the session goes on with the clear mask, which shows whether
        // the handle is still usable.
        korvix_update(k, f, fg ? fg.get() : clear);
    }
    zv_homography h{{1, 0, 2, 0, 1, -1, 0, 0, 1}};
    size_t before = rec.count();
    // The frame after the last one of the loop; a result other than 0 means failure.
    if (korvix_move(k, frames[kFrames].get(), &h) != 0) {
        out.move_failed = true;
        out.move_failure_unreported = rec.count() == before;
    }
    korvix_delete(k);
    return out;
}

struct SweepCase {
    const char* name;
    bool threaded;
    bool similarity;
    int min_matches;
};

class KorvixFaultSweep : public testing::TestWithParam<SweepCase> {};

TEST_P(KorvixFaultSweep, EveryStepFailsCleanly) {
    const SweepCase& c = GetParam();
    korvix_params p = korvix_default_params;
    p.similarity_update = c.similarity;
    p.min_matches = c.min_matches;
    TestVideo video(W, H, 21);
    Image index = video.thresh_index();
    Image clear = make_clear_mask(W, H);
    std::vector<Image> frames;
    // kFrames + 1 frames: the extra one is for the move.
    for (int i = 0; i <= kFrames; ++i) frames.push_back(video.frame(i));
    const int watches = watch_count();

    int64_t n = 1;
    int create_failures = 0, frame_failures = 0, move_failures = 0;
    // Repeats the same session with a later failing step each time, until a run ends without
    // reaching step n.
    for (;; ++n) {
        ReportRecorder rec;
        Outcome out;
        bool triggered;
        {
            FaultScope fault(n, ZV_FAULT_ALL);
            out = run_session(c.threaded, p, frames, index.get(), clear.get(), rec);
            triggered = zv_fault_triggered() != 0;
        }
        SCOPED_TRACE(testing::Message() << "failing step " << n);
        // The session has deleted its handle by now, so a difference is a watch left registered.
        EXPECT_EQ(watch_count(), watches);
        // No step failed in this run, so it must be free of failures and reports.
        if (!triggered) {
            EXPECT_TRUE(out.created);
            EXPECT_EQ(out.failed_frames, 0);
            EXPECT_FALSE(out.move_failed);
            EXPECT_EQ(rec.count(), 0u);
            break;
        }
        EXPECT_FALSE(out.create_failure_unreported);
        EXPECT_FALSE(out.frame_failure_unreported);
        EXPECT_FALSE(out.move_failure_unreported);
        // One failing step fails at most one frame: the handle stays usable.
        EXPECT_LE(out.failed_frames, 1);
        for (const std::string& r : rec.trace()) EXPECT_EQ(r.find("Sync error"), std::string::npos) << r;
        create_failures += !out.created;
        frame_failures += out.failed_frames;
        move_failures += out.move_failed;
        // Keeps the sweep from running forever if the fault triggers in every session.
        ASSERT_LT(n, 200000);
    }
    // The sweep must have hit create, a frame and the move at least once each, otherwise the
    // checks above proved nothing for that phase.
    EXPECT_GT(create_failures, 0);
    EXPECT_GT(frame_failures, 0);
    EXPECT_GT(move_failures, 0);
    // The last n triggered nothing, so the number of failable steps is n - 1.
    RecordProperty("failable_steps", static_cast<int>(n - 1));
}

// The names become part of the test names, where GoogleTest takes only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Sessions, KorvixFaultSweep,
    testing::Values(SweepCase{"unthreaded_similarity", false, true, 1},
                    SweepCase{"threaded_similarity", true, true, 1},
                    SweepCase{"unthreaded_fifo_count", false, false, 2},
                    SweepCase{"threaded_fifo_count", true, false, 2}),
    [](const testing::TestParamInfo<SweepCase>& info) { return std::string(info.param.name); });

}  // namespace
