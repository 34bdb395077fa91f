// Failure injection over a whole session of the quality stage's one-call
// handle: for every N the N-th failable step fails. Each call must then
// either succeed or return its failure value with a report, the handle must
// serve every later call, and nothing may be left behind (LeakSanitizer
// checks the memory in the sanitizer build).
#include "robust_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kxrobust;
using kxtest::ReportRecorder;

namespace {

// Replays one scripted session of a korvix_quality handle (create, process frames, move, new
// options, reset, more frames, delete), each time with a later failable step made to fail. The
// test builds the inputs and takes the watch count first, then a clean run supplies the number of
// steps, and sweep_failures repeats run_session until a session ends without meeting its failure.
// Within a session a CallCheck is set up before each judged call and closed with finish, and
// broken rules collect in Session::problems.
constexpr int W = 23, H = 17;
// The call form and index depend on i % 4 and the flags on i % 7, so the pattern repeats after 28
// frames and the first run meets each combination.
constexpr int kFirstRun = 36, kSecondRun = 8;

struct Case {
    const char* name;
    bool threaded;
    const char* options;
};

// The shared sweep helpers read created, injected and problems by name and need a default
// constructor. A session that leaves injected false ends the sweep.
struct Session {
    bool created = false;
    bool injected = false;
    int failed[5] = {0, 0, 0, 0, 0};  // create, process, move, set_options, delete (never)
    std::vector<std::string> problems;
};

// The values index Session::failed, so their order must match its slots. The fifth slot has no
// enumerator because a delete cannot return a failure.
enum Call { kCreate, kProcess, kMove, kSetOptions };

struct Deleter {
    void operator()(korvix_quality* q) const { korvix_quality_delete(q); }
};

// The frames (scene frames, a few with the light switched off to pass the
// global-change rule), an index image and the pixels of each frame.
struct Inputs {
    std::vector<Image> frames;
    std::vector<std::vector<uint8_t>> pixels;
    Image index;
};

Inputs make_inputs() {
    Inputs in;
    // Frames 0 to 43 are processed in order. The extra one, frame 44, serves only as the new view
    // for the move.
    for (int i = 0; i < kFirstRun + kSecondRun + 1; ++i) {
        Image f = scene_frame(W, H, i, 9);
        // Frames 28 to 30 keep a third of their brightness, so 230 becomes 76. This must happen
        // before the pixels are copied, or the two call forms would see different frames.
        if (i >= 28 && i < 31) {
            int32_t stride = 0;
            uint8_t* p = zv_image_write_pixels_c(f.get(), 0, &stride);
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x) p[x + y * stride] = static_cast<uint8_t>(p[x + y * stride] / 3);
        }
        in.pixels.push_back(kxtest::pixels_of(f.get()));
        in.frames.push_back(std::move(f));
    }
    in.index = ramp_index(W, H);
    return in;
}

// Odd i uses raw pixels and even i uses images. Frame 5, for example, goes in as pixels with an
// index plane (5 % 4 is 1) and the learn-all flag (5 % 7 is 5).
void process_step(korvix_quality* q, const Inputs& in, int i, const ReportRecorder& rec, Session& s) {
    // Every form and flag in turn: images, pixels, classify-only, learn-all, an index image.
    const uint32_t flags = i % 7 == 3 ? KORVIX_QUALITY_CLASSIFY : i % 7 == 5 ? KORVIX_QUALITY_LEARN_ALL : 0;
    CallCheck c(rec, s.injected, s.problems, "process " + std::to_string(i));
    bool ok = false;
    if (i % 2) {
        // The fill value 7 is neither 0 nor 255, so one buffer checks both outcomes: after success
        // no 7 may remain, and after a failure every byte must still be 7.
        std::vector<uint8_t> mask(static_cast<size_t>(W) * H, 7);
        const std::vector<uint8_t>& p = in.pixels[static_cast<size_t>(i)];
        ok = korvix_quality_process_pixels(q, p.data(), W, i % 4 == 1 ? in.pixels[0].data() : nullptr, W, flags,
                                           mask.data(), W) == 0;
        for (uint8_t v : mask)
            if (ok ? v != 0 && v != 255 : v != 7) {
                c.problem(ok ? "mask not 0/255" : "a failed call wrote the mask");
                break;
            }
    } else {
        Image mask(korvix_quality_process(q, in.frames[static_cast<size_t>(i)].get(),
                                          i % 4 == 2 ? in.index.get() : nullptr, flags));
        ok = mask != nullptr;
        if (mask && !is_mask_of(mask.get(), W, H)) c.problem("result is not a mask of the frame size");
    }
    c.finish(ok);
    if (!ok) ++s.failed[kProcess];
}

Session run_session(const Case& cs, const Inputs& in, const ReportRecorder& rec) {
    Session s;
    korvix_quality_options options = korvix_quality_raw_options;
    if (korvix_quality_parse(&options, cs.options, nullptr, 0) != 0) {
        s.problems.push_back("options refused");
        return s;
    }
    std::unique_ptr<korvix_quality, Deleter> q;
    {
        CallCheck c(rec, s.injected, s.problems, "create");
        q.reset(korvix_quality_create(W, H, cs.threaded, nullptr, &options));
        c.finish(q != nullptr);
        if (!q) ++s.failed[kCreate];
    }
    // Without a handle there is nothing more to call. The injected flag is already set by finish,
    // so the sweep goes on to the next step.
    if (!q) return s;
    s.created = true;
    const zv_homography shift{{1, 0, 2, 0, 1, -1, 0, 0, 1}};
    for (int i = 0; i < kFirstRun; ++i) {
        process_step(q.get(), in, i, rec, s);
        if (i == kFirstRun / 2) {
            CallCheck c(rec, s.injected, s.problems, "move");
            const bool ok = korvix_quality_move(q.get(), in.frames.back().get(), &shift) == 0;
            c.finish(ok);
            if (!ok) ++s.failed[kMove];
        }
    }
    {
        // New options: on failure the old ones stay in force.
        korvix_quality_options other = options;
        other.filter = KORVIX_FILTER_MEDIAN3;
        other.min_blob_area = 5;
        CallCheck c(rec, s.injected, s.problems, "set_options");
        const bool ok = korvix_quality_set_options(q.get(), &other) == 0;
        // The filter alone tells which set is in force, and it has to agree with the return value.
        if (korvix_quality_get_options(q.get())->filter != (ok ? other.filter : options.filter))
            c.problem("options after set_options");
        c.finish(ok);
        if (!ok) ++s.failed[kSetOptions];
    }
    {
        CallCheck c(rec, s.injected, s.problems, "reset");
        // Reset returns nothing, so finish(true) checks only the reports: one is required if the
        // injected failure fell inside the call, and none is allowed otherwise.
        korvix_quality_reset(q.get());
        c.finish(true);
    }
    for (int i = kFirstRun; i < kFirstRun + kSecondRun; ++i) process_step(q.get(), in, i, rec, s);
    {
        // The handle is deleted explicitly, while the failure is still armed, so that steps inside
        // the delete are swept too.
        CallCheck c(rec, s.injected, s.problems, "delete");
        q.reset();
        c.finish(true);
    }
    return s;
}

class QualityFaultSweep : public testing::TestWithParam<Case> {};

TEST_P(QualityFaultSweep, EveryFailableStepFailsCleanly) {
    const Case& cs = GetParam();
#ifdef ROBUST_TSAN
    if (!cs.threaded) GTEST_SKIP() << "no worker threads in this session";
#endif
    const Inputs in = make_inputs();
    const int watches = watch_count();
    const int64_t steps =
        clean_session_steps<Session>([&](const ReportRecorder& rec) { return run_session(cs, in, rec); });
    // A clean run that broke a rule also yields 0, which stops the test before the sweep.
    ASSERT_GT(steps, 0);
    int failed[5] = {0, 0, 0, 0, 0};
    sweep_failures<Session>(
        steps, watches, [&](const ReportRecorder& rec) { return run_session(cs, in, rec); },
        [&](const Session& s, const ReportRecorder&, const std::string& where, bool last) {
            int calls = 0;
            for (int k = 0; k < 5; ++k) {
                calls += s.failed[k];
                failed[k] += s.failed[k];
            }
            // One failing step costs at most one call, none when it is not reached.
            EXPECT_LE(calls, last ? 0 : 1) << where;
        });
    // These totals guard against a sweep that passes without ever making one of the four calls
    // fail.
    EXPECT_GT(failed[kCreate], 0);
    EXPECT_GT(failed[kProcess], 0);
    EXPECT_GT(failed[kMove], 0);
    EXPECT_GT(failed[kSetOptions], 0);
    RecordProperty("failable_steps", static_cast<int>(steps));
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, QualityFaultSweep,
    testing::Values(Case{"raw", false, "raw"}, Case{"defaults", false, "defaults,warmup=3"},
                    Case{"defaults_threaded", true, "defaults,warmup=3"},
                    Case{"defaults_shadow_groups", false, "defaults,warmup=3,shadow-groups=on"},
                    Case{"defaults_light_tiles", false, "defaults,warmup=3,light-tiles=8"},
                    Case{"defaults_heal", false, "defaults,warmup=3,heal=1"},
                    Case{"adaptive_fill_blobs", false, "index=adaptive,post=fill5,blobs=4,light=on,global=0.4"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
