// Failure injection over a whole session of the public API: for every N the
// N-th failable step (image creation or copy, allocation, warp, homography
// adaptation, thread creation) fails. Each public call must then either
// succeed or return its failure value with a report, the handle must serve
// every later call normally, and nothing may be left behind (LeakSanitizer
// checks the memory in the sanitizer build).
#include "robust_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kxrobust;
using kxtest::ReportRecorder;

namespace {

constexpr int W = 24, H = 18;
constexpr int kFirstRun = 40, kSecondRun = 10;

struct Case {
    const char* name;
    bool threaded;
    bool similarity;
    int min_matches;
    bool neighbor;
};

// What one session saw; problems holds every broken rule, by call.
struct Session {
    bool created = false;
    bool injected = false;
    int failed_frames = 0;
    int failed_moves = 0;
    int reported_updates = 0;
    std::vector<std::string> problems;
};

// Watches one public call (see kxrobust::CallCheck).
class CallCheck : public kxrobust::CallCheck {
public:
    CallCheck(const ReportRecorder& rec, Session& s, std::string what)
        : kxrobust::CallCheck(rec, s.injected, s.problems, std::move(what)) {}
};

struct Inputs {
    std::vector<Image> frames;  // kFirstRun + kSecondRun + 2 (the moves' views)
    Image index;
    Image clear;
};

Inputs make_inputs() {
    Inputs in;
    for (int i = 0; i < kFirstRun + kSecondRun + 2; ++i) in.frames.push_back(scene_frame(W, H, i, 5));
    in.index = ramp_index(W, H);
    in.clear = kxtest::make_uniform(W, H, ZV_FORMAT_BINARY, 0);
    return in;
}

void frame_step(korvix* k, const zv_image* f, const Inputs& in, const ReportRecorder& rec,
                Session& s, int i) {
    Image fg;
    {
        CallCheck c(rec, s, "calc_foreground " + std::to_string(i));
        fg.reset(korvix_calc_foreground(k, f, in.index.get()));
        if (fg && !is_mask_of(fg.get(), W, H)) c.problem("result is not a mask of the frame size");
        c.finish(fg != nullptr);
        if (!fg) ++s.failed_frames;
    }
    CallCheck c(rec, s, "update " + std::to_string(i));
    korvix_update(k, f, fg ? fg.get() : in.clear.get());
    // The update has no result: a report is its failure.
    if (c.reported()) ++s.reported_updates;
    c.finish(!c.reported());
}

void move_step(korvix* k, const zv_image* view, const zv_homography& h, const ReportRecorder& rec,
               Session& s, const char* what) {
    CallCheck c(rec, s, what);
    int32_t r = korvix_move(k, view, &h);
    if (r != 0 && r != -1) c.problem("result neither 0 nor -1");
    c.finish(r == 0);
    if (r != 0) ++s.failed_moves;
}

// create, 40 frames with two moves, reset, 10 frames, delete.
Session run_session(const Case& cs, const Inputs& in, const ReportRecorder& rec) {
    Session s;
    korvix_params p = korvix_default_params;
    p.similarity_update = cs.similarity;
    p.min_matches = cs.min_matches;
    p.neighbor_difference = cs.neighbor;
    Korvix k;
    {
        CallCheck c(rec, s, "create");
        k.reset(create_handle(W, H, cs.threaded, &p));
        c.finish(k != nullptr);
    }
    if (!k) return s;
    s.created = true;

    const zv_homography shift{{1, 0, 3, 0, 1, -2, 0, 0, 1}};
    const zv_homography tilt{{0.995f, -0.05f, 1.2f, 0.05f, 0.995f, -0.4f, 0.0004f, -0.0002f, 1}};
    for (int i = 0; i < kFirstRun; ++i) {
        frame_step(k.get(), in.frames[i].get(), in, rec, s, i);
        if (i == kFirstRun / 2) move_step(k.get(), in.frames[kFirstRun + kSecondRun].get(), shift, rec, s, "move 1");
    }
    move_step(k.get(), in.frames[kFirstRun + kSecondRun + 1].get(), tilt, rec, s, "move 2");
    {
        CallCheck c(rec, s, "is_initialized");
        // 40 updates fill 7 + 7 samples even when one of them failed.
        if (!korvix_is_initialized(k.get())) c.problem("not initialised after 40 frames");
        c.finish(true);
    }
    {
        CallCheck c(rec, s, "reset");
        korvix_reset(k.get());
        if (korvix_is_initialized(k.get())) c.problem("initialised after reset");
        c.finish(true);
    }
    for (int i = kFirstRun; i < kFirstRun + kSecondRun; ++i)
        frame_step(k.get(), in.frames[i].get(), in, rec, s, i);
    {
        CallCheck c(rec, s, "delete");
        k.reset();
        c.finish(true);
    }
    return s;
}

class FaultSweep : public testing::TestWithParam<Case> {};

TEST_P(FaultSweep, EveryFailableStepFailsCleanly) {
    const Case& cs = GetParam();
#ifdef ROBUST_TSAN
    // The thread sanitizer looks for races: only sessions with workers have any.
    if (!cs.threaded) GTEST_SKIP() << "no worker threads in this session";
#endif
    const Inputs in = make_inputs();
    const int watches = watch_count();

    const int64_t steps =
        clean_session_steps<Session>([&](const ReportRecorder& rec) { return run_session(cs, in, rec); });
    ASSERT_GT(steps, 0);

    int create_failures = 0, frame_failures = 0, move_failures = 0, update_failures = 0;
    sweep_failures<Session>(
        steps, watches, [&](const ReportRecorder& rec) { return run_session(cs, in, rec); },
        [&](const Session& s, const ReportRecorder& rec, const std::string& where, bool last) {
            const int failures = s.failed_frames + s.failed_moves + s.reported_updates;
            if (last) {
                EXPECT_TRUE(s.created);
                EXPECT_EQ(failures, 0);
                return;
            }
            // One failing step costs at most one call.
            EXPECT_LE(failures, 1) << where;
            for (const std::string& r : rec.messages()) EXPECT_EQ(r.find("Sync error"), std::string::npos) << where;
            create_failures += !s.created;
            frame_failures += s.failed_frames;
            move_failures += s.failed_moves;
            update_failures += s.reported_updates;
        });
    EXPECT_GT(create_failures, 0);
    EXPECT_GT(frame_failures, 0);
    EXPECT_GT(move_failures, 0);
    EXPECT_GT(update_failures, 0);
    RecordProperty("failable_steps", static_cast<int>(steps));
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, FaultSweep,
    testing::Values(Case{"plain_similarity", false, true, 1, false},
                    Case{"threaded_similarity", true, true, 1, false},
                    Case{"plain_fifo_counts", false, false, 2, false},
                    Case{"threaded_fifo_neighbors", true, false, 3, true}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
