// Update scheduling of the two models and camera-motion compensation.
#include "korvix_fixture.h"

#include <gtest/gtest.h>

using namespace kxtest;

namespace {

// Checks how korvix_update shares calls between the slow and fast models, and how korvix_move
// warps what has been learnt. Handles run without workers on small synthetic frames, so the
// outcome of each call can be predicted. Tests first fill the models (14 updates with the default
// parameters), then make the call of interest and read the models and the illumination tracker
// directly. Order matters: the slow model fills before the fast one, so with the defaults update
// 15 goes to the slow model and 16 to the fast. Refused or failing calls are checked by comparing
// copies taken before and after.
constexpr int W = 40, H = 30;

// Which model learnt the last update: 'S' slow, 'F' fast, '-' none. A model
// that learnt restarts its counter at 0; the other was just incremented.
char who_learnt(const korvix* k) {
    bool slow = kx_model_get_iterations_since_update(k->slow_model) == 0;
    bool fast = kx_model_get_iterations_since_update(k->fast_model) == 0;
    // No expected pattern contains '!', so a call that leaves both counters at 0 fails the
    // comparison in the schedule test.
    if (slow && fast) return '!';
    return slow ? 'S' : fast ? 'F' : '-';
}

// Makes the given number of updates and returns one letter per call. Frame times rise from 1, and
// the clear mask excludes no pixel, so only the intervals and sample counts shape the pattern.
std::string schedule(korvix* k, int calls) {
    std::string out;
    Image mask = make_clear_mask(W, H);
    for (int i = 0; i < calls; ++i) {
        Image f = make_uniform_frame(W, H, i + 1, 80 + i % 3);
        korvix_update(k, f.get(), mask.get());
        out += who_learnt(k);
    }
    return out;
}

// Filling comes first, slow before fast; after that each model is due once its interval has
// passed, and the slow one wins when both are due. With intervals 2 and 3, the slow model learns
// at call 15 and the fast at 16, and 17 is idle. At 18 both are due: slow learns, and fast follows
// at 19.
TEST(KorvixSchedule, PatternsOfTheIntervals) {
    // The slow counter keeps running while the fast model fills. In the last case slow learns at
    // call 1 and is due again at call 6, five calls later, although the fast model filled in
    // between.
    struct Case {
        int fast_interval, slow_interval, fast_n, slow_n;
        const char* expected;
    } cases[] = {
        // Defaults: 7 slow, 7 fast, then alternating.
        {1, 2, 7, 7, "SSSSSSSFFFFFFFSFSFSFSF"},
        {1, 4, 7, 7, "SSSSSSSFFFFFFFSFFFSFFFSFFF"},
        {2, 3, 7, 7, "SSSSSSSFFFFFFFSF-SF-SF-SF-"},
        {1, 2, 2, 3, "SSSFFSFSFSF"},
        {1, 5, 1, 1, "SFFFFSFFFFSFFFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "intervals " << c.fast_interval << ", " << c.slow_interval);
        korvix_params p = korvix_default_params;
        p.fast_update_interval = c.fast_interval;
        p.slow_update_interval = c.slow_interval;
        p.fast_num_samples = c.fast_n;
        p.slow_num_samples = c.slow_n;
        // The update mode decides how a sample is written, not when, so both modes must give the
        // same pattern.
        for (int sim = 0; sim < 2; ++sim) {
            p.similarity_update = static_cast<uint8_t>(sim);
            Korvix k = make_korvix(W, H, false, &p);
            ASSERT_TRUE(k);
            // The length of the expected string sets the number of updates, so a longer pattern
            // needs no other change.
            EXPECT_EQ(schedule(k.get(), static_cast<int>(std::string(c.expected).size())), c.expected);
        }
    }
}

// Model index 1 is the slow model and 0 the fast one. At call 10 the slow model is full with 7
// samples and the fast one holds 10 - 7 = 3. The handle counts as initialised from call 14, when
// both are full, and the counts stay at 7 afterwards.
TEST(KorvixSchedule, FillingCountsAndInitialisation) {
    Korvix k = make_korvix(W, H, false);
    ASSERT_TRUE(k);
    Image mask = make_clear_mask(W, H);
    for (int call = 1; call <= 16; ++call) {
        Image f = make_uniform_frame(W, H, call, 50 + call);
        korvix_update(k.get(), f.get(), mask.get());
        EXPECT_EQ(korvix_get_num_samples(k.get(), 1), std::min(call, 7)) << call;
        EXPECT_EQ(korvix_get_num_samples(k.get(), 0), std::clamp(call - 7, 0, 7)) << call;
        EXPECT_EQ(korvix_is_initialized(k.get()), call >= 14 ? 1 : 0) << call;
    }
}

// Snapshot of what an update may change.
struct State {
    // Samples are held as pixel copies, so writes in place show up. The previous image is only a
    // borrowed pointer, compared by address and time, with -1 standing for no image.
    int32_t fast_iter, slow_iter, fast_filled, slow_filled, volatility;
    const zv_image* previous;
    int64_t previous_time;
    std::vector<std::vector<uint8_t>> samples;

    static State of(const korvix* k) {
        State s{kx_model_get_iterations_since_update(k->fast_model),
                kx_model_get_iterations_since_update(k->slow_model),
                kx_model_get_num_filled(k->fast_model),
                kx_model_get_num_filled(k->slow_model),
                kx_illumination_get_volatility(k->illumination),
                k->illumination->previous_image,
                k->illumination->previous_image ? time_of(k->illumination->previous_image) : -1,
                {}};
        // Fast samples go in before slow ones in one flat list. The filled counts are compared as
        // well, so two states with a different split between the models cannot look equal.
        for (int m = 0; m < 2; ++m)
            for (int i = 0; i < korvix_get_num_samples(k, m); ++i)
                s.samples.push_back(pixels_of(korvix_get_sample(k, m, i)));
        return s;
    }
    bool operator==(const State& o) const {
        return fast_iter == o.fast_iter && slow_iter == o.slow_iter &&
               fast_filled == o.fast_filled && slow_filled == o.slow_filled &&
               volatility == o.volatility && previous == o.previous &&
               previous_time == o.previous_time && samples == o.samples;
    }
};

// Sixteen updates fill both models and let each learn once more, so the refusals are tested on a
// handle in its regular alternation. An accepted call would also move a counter, which the
// snapshot would reveal.
TEST(KorvixUpdate, RefusedInputChangesNothing) {
    Korvix k = make_korvix(W, H, false);
    ASSERT_TRUE(k);
    Image mask = make_clear_mask(W, H);
    for (int i = 0; i < 16; ++i) {
        Image f = make_uniform_frame(W, H, i + 1, 100);
        korvix_update(k.get(), f.get(), mask.get());
    }
    // Grey 10 and time 99 differ from all that was learnt (grey 100, times 1 to 16), so traces of
    // a refused frame would be visible in the samples or the tracker.
    Image frame = make_uniform_frame(W, H, 99, 10);
    Image wide = make_uniform_frame(W + 1, H, 99, 10);
    Image tall = make_uniform_frame(W, H + 1, 99, 10);
    Image binary_frame = make_uniform(W, H, ZV_FORMAT_BINARY, 0);
    Image u8_mask = make_uniform(W, H, ZV_FORMAT_U8, 0);
    Image small_mask = make_clear_mask(W - 1, H);
    struct Case {
        const char* name;
        korvix* k;
        const zv_image* frame;
        const zv_image* mask;
    } cases[] = {
        {"null handle", nullptr, frame.get(), mask.get()},
        {"null frame", k.get(), nullptr, mask.get()},
        {"null mask", k.get(), frame.get(), nullptr},
        {"wider frame", k.get(), wide.get(), mask.get()},
        {"taller frame", k.get(), tall.get(), mask.get()},
        {"binary frame", k.get(), binary_frame.get(), mask.get()},
        {"8-bit mask", k.get(), frame.get(), u8_mask.get()},
        {"smaller mask", k.get(), frame.get(), small_mask.get()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken from the real handle even in the null handle case, where it shows that the call
        // touched no other state.
        State before = State::of(k.get());
        ReportRecorder rec;
        korvix_update(c.k, c.frame, c.mask);
        EXPECT_EQ(rec.trace(), std::vector<std::string>{"korvix_update: Invalid params"});
        EXPECT_TRUE(State::of(k.get()) == before);
    }
}

// The tracker must follow frames from the first update on, long before the handle is initialised.
// The first frame has no predecessor, so volatility stays 0; the jump from grey 40 to 140 in the
// second raises it.
TEST(KorvixUpdate, FillingHandleFeedsTheTracker) {
    Korvix k = make_korvix(W, H, false);
    ASSERT_TRUE(k);
    Image mask = make_clear_mask(W, H);
    Image dark = make_uniform_frame(W, H, 1, 40);
    korvix_update(k.get(), dark.get(), mask.get());
    ASSERT_NE(k->illumination->previous_image, nullptr);
    EXPECT_EQ(time_of(k->illumination->previous_image), 1);
    EXPECT_EQ(kx_illumination_get_volatility(k->illumination), 0);
    Image bright = make_uniform_frame(W, H, 2, 140);
    korvix_update(k.get(), bright.get(), mask.get());
    EXPECT_EQ(time_of(k->illumination->previous_image), 2);
    EXPECT_EQ(kx_illumination_get_volatility(k->illumination), 65536);
}

// First in, first out moves the sample images along their slots; the
// similarity updater writes into the images in place.
TEST(KorvixUpdate, ModeSelectsTheUpdateOfBothModels) {
    for (int sim = 0; sim < 2; ++sim) {
        SCOPED_TRACE(sim ? "similarity" : "first in, first out");
        korvix_params p = korvix_default_params;
        p.similarity_update = static_cast<uint8_t>(sim);
        Korvix k = make_korvix(W, H, false, &p);
        ASSERT_TRUE(k);
        Image mask = make_clear_mask(W, H);
        for (int i = 0; i < 14; ++i) {
            Image f = make_uniform_frame(W, H, i + 1, 100 + i);
            korvix_update(k.get(), f.get(), mask.get());
        }
        // With the default intervals, call 15 is the slow model's turn and call 16 the fast one's,
        // so the loop covers one regular update of each.
        for (int call = 15; call <= 16; ++call) {
            kx_model* m = call == 15 ? k->slow_model : k->fast_model;
            // Addresses, not pixels, are kept here: they tell images that moved between slots from
            // images rewritten where they are.
            std::vector<const zv_image*> before;
            for (int i = 0; i < 7; ++i) before.push_back(kx_model_get_sample(m, i));
            Image f = make_uniform_frame(W, H, call, 200);
            korvix_update(k.get(), f.get(), mask.get());
            // Guards the choice of model above: if the schedule changed, the slot checks would be
            // looking at a model that did not learn.
            ASSERT_EQ(kx_model_get_iterations_since_update(m), 0);
            if (sim) {
                for (int i = 0; i < 7; ++i) EXPECT_EQ(kx_model_get_sample(m, i), before[i]) << i;
            } else {
                // The new frame enters at slot 0 and the image from slot i - 1 is now at slot i,
                // so the one that was in slot 6 drops out of the sequence.
                EXPECT_EQ(pixels_of(kx_model_get_sample(m, 0)), pixels_of(f.get()));
                for (int i = 1; i < 7; ++i) EXPECT_EQ(kx_model_get_sample(m, i), before[i - 1]) << i;
            }
        }
    }
}

TEST(KorvixUpdate, ExclusionMaskReachesTheModel) {
    // First in, first out is needed here because it puts the new sample in slot 0, where the test
    // looks for it.
    korvix_params p = korvix_default_params;
    p.similarity_update = 0;
    Korvix k = make_korvix(W, H, false, &p);
    ASSERT_TRUE(k);
    Image clear = make_clear_mask(W, H);
    for (int i = 0; i < 14; ++i) {
        Image f = make_uniform_frame(W, H, i + 1, 100);
        korvix_update(k.get(), f.get(), clear.get());
    }
    // Columns 0 to 9 are excluded. The checks at x = 9 and x = 10 sit on either side of the edge:
    // excluded pixels keep the learnt grey 100, the others take 30 from the frame.
    Image left = make_image(W, H, ZV_FORMAT_BINARY, [](int x, int) { return x < 10 ? 255 : 0; });
    Image f = make_uniform_frame(W, H, 15, 30);
    korvix_update(k.get(), f.get(), left.get());
    const zv_image* newest = korvix_get_sample(k.get(), 1, 0);
    EXPECT_EQ(pixel(newest, 0, 0), 100);
    EXPECT_EQ(pixel(newest, 9, H - 1), 100);
    EXPECT_EQ(pixel(newest, 10, 0), 30);
}

/* ---- move -------------------------------------------------------------- */

zv_homography shift(float dx, float dy) { return zv_homography{{1, 0, dx, 0, 1, dy, 0, 0, 1}}; }

// Values lie between 20 and 219, so the fill greys 3 and 9 used by the move tests cannot be
// mistaken for texture. The seed step of 31 makes the frames differ, and ten columns change a
// value by 90 modulo 200, so a shift by 10 is visible.
Image textured(int64_t time, int seed) {
    return make_frame(W, H, time, [seed](int x, int y) { return (x * 9 + y * 5 + seed * 31) % 200 + 20; });
}

// A handle with 7 + 7 samples and a primed tracker, all from textured frames.
Korvix learnt_handle() {
    // The result is not checked here, so callers must assert the returned handle. The slow model
    // ends up with seeds 0 to 6, the fast one with 7 to 13, and the tracker holds the frame of
    // time 14.
    Korvix k = make_korvix(W, H, false);
    Image mask = make_clear_mask(W, H);
    for (int i = 0; i < 14; ++i) {
        Image f = textured(i + 1, i);
        korvix_update(k.get(), f.get(), mask.get());
    }
    return k;
}

// Returns copies in slot order, which stay valid as a reference after the model's own images are
// warped or replaced.
std::vector<std::vector<uint8_t>> samples_of(const kx_model* m) {
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < kx_model_get_num_filled(m); ++i) out.push_back(pixels_of(kx_model_get_sample(m, i)));
    return out;
}

// A refused move returns -1 with a single report, before any sample or the tracker's image has
// been warped.
TEST(KorvixMove, RefusedInput) {
    Korvix k = learnt_handle();
    ASSERT_TRUE(k);
    Image frame = make_uniform_frame(W, H, 50, 9);
    Image wide = make_uniform_frame(W + 2, H, 50, 9);
    Image binary = make_uniform(W, H, ZV_FORMAT_BINARY, 0);
    zv_homography h = shift(3, 0);
    struct Case {
        const char* name;
        korvix* k;
        const zv_image* frame;
        const zv_homography* h;
    } cases[] = {{"null handle", nullptr, frame.get(), &h},
                 {"null frame", k.get(), nullptr, &h},
                 {"null homography", k.get(), frame.get(), nullptr},
                 {"wider frame", k.get(), wide.get(), &h},
                 {"binary frame", k.get(), binary.get(), &h}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto fast = samples_of(k->fast_model), slow = samples_of(k->slow_model);
        auto previous = pixels_of(k->illumination->previous_image);
        ReportRecorder rec;
        EXPECT_EQ(korvix_move(c.k, c.frame, c.h), -1);
        EXPECT_EQ(rec.trace(), std::vector<std::string>{"korvix_move: Invalid params"});
        EXPECT_EQ(samples_of(k->fast_model), fast);
        EXPECT_EQ(samples_of(k->slow_model), slow);
        EXPECT_EQ(pixels_of(k->illumination->previous_image), previous);
    }
}

// An empty handle is not an error: the move succeeds silently, and the frame passed for filling is
// not taken as a sample or as the tracker's previous image.
TEST(KorvixMove, NothingLearntMovesNothing) {
    Korvix k = make_korvix(W, H, false);
    ASSERT_TRUE(k);
    Image frame = make_uniform_frame(W, H, 1, 9);
    zv_homography h = shift(5, 0);
    ReportRecorder rec;
    EXPECT_EQ(korvix_move(k.get(), frame.get(), &h), 0);
    EXPECT_EQ(rec.count(), 0u);
    EXPECT_EQ(korvix_get_num_samples(k.get(), 0), 0);
    EXPECT_EQ(korvix_get_num_samples(k.get(), 1), 0);
    EXPECT_EQ(k->illumination->previous_image, nullptr);
}

// A move changes where pixels are, not what has been learnt when: counters, volatility and the
// previous image's time must survive, and the time 77 of the passed frame must not be taken over.
TEST(KorvixMove, ShiftCarriesModelsAndTrackerAlong) {
    Korvix k = learnt_handle();
    ASSERT_TRUE(k);
    auto fast = samples_of(k->fast_model), slow = samples_of(k->slow_model);
    int32_t fast_iter = kx_model_get_iterations_since_update(k->fast_model);
    int32_t slow_iter = kx_model_get_iterations_since_update(k->slow_model);
    auto previous = pixels_of(k->illumination->previous_image);
    int64_t previous_time = time_of(k->illumination->previous_image);
    int32_t volatility = kx_illumination_get_volatility(k->illumination);
    Image frame = make_uniform_frame(W, H, 77, 3);
    zv_homography h = shift(10, 0);
    ReportRecorder rec;
    ASSERT_EQ(korvix_move(k.get(), frame.get(), &h), 0);
    EXPECT_EQ(rec.count(), 0u);
    for (int m = 0; m < 2; ++m) {
        const auto& before = m == 0 ? fast : slow;
        const kx_model* model = m == 0 ? k->fast_model : k->slow_model;
        ASSERT_EQ(kx_model_get_num_filled(model), 7);
        for (int i = 0; i < 7; ++i) {
            auto after = pixels_of(kx_model_get_sample(model, i));
            for (int y = 0; y < H; ++y) {
                // With a shift of 10 to the right, column 5 would come from column -5, outside the
                // sample, so it is filled from the frame (grey 3). Column 25 has a source and
                // receives the old column 15.
                EXPECT_EQ(after[y * W + 5], 3) << m << " " << i;
                EXPECT_EQ(after[y * W + 25], before[i][y * W + 15]) << m << " " << i;
            }
        }
    }
    EXPECT_EQ(kx_model_get_iterations_since_update(k->fast_model), fast_iter);
    EXPECT_EQ(kx_model_get_iterations_since_update(k->slow_model), slow_iter);
    EXPECT_NE(pixels_of(k->illumination->previous_image), previous);
    EXPECT_EQ(time_of(k->illumination->previous_image), previous_time);
    EXPECT_EQ(kx_illumination_get_volatility(k->illumination), volatility);
    EXPECT_EQ(korvix_is_initialized(k.get()), 1);
}

// The move works through the fast model, the slow model and then the tracker. With seven samples
// each, warp 1 is the first fast sample, warp 8 the first slow one and warp 15 the tracker's
// image. A failure does not roll back parts already moved.
TEST(KorvixMove, FailuresStopAtTheFirstAndKeepTheRest) {
    struct Case {
        const char* name;
        int mask;
        int64_t n;
        std::vector<std::string> trace;
        bool fast_moved, slow_moved;
    } cases[] = {
        {"first fast warp", ZV_FAULT_WARP, 1,
         {"kx_model_move: Failed to warp sample", "korvix_move: Failed moving fast kx model"},
         false, false},
        {"first slow warp", ZV_FAULT_WARP, 8,
         {"kx_model_move: Failed to warp sample", "korvix_move: Failed moving slow kx model"},
         true, false},
        {"tracker warp", ZV_FAULT_WARP, 15,
         {"kx_illumination_move: Failed to warp previous_image",
          "korvix_move: Failed moving kx_illumination"},
         true, true},
        {"tracker adaptation", ZV_FAULT_ADAPT, 1,
         {"kx_illumination_move: Failed to adapt homography to image size",
          "korvix_move: Failed moving kx_illumination"},
         true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Korvix k = learnt_handle();
        ASSERT_TRUE(k);
        auto fast = samples_of(k->fast_model), slow = samples_of(k->slow_model);
        auto previous = pixels_of(k->illumination->previous_image);
        Image frame = make_uniform_frame(W, H, 77, 3);
        zv_homography h = shift(10, 0);
        ReportRecorder rec;
        {
            // The fault is confined to this block, so the later move in the same case runs without
            // it.
            FaultScope fault(c.n, c.mask);
            EXPECT_EQ(korvix_move(k.get(), frame.get(), &h), -1);
        }
        // The part that failed reports first, then korvix_move names the stage it stopped at.
        EXPECT_EQ(module_trace(rec), c.trace);
        if (c.fast_moved) {
            // Looking at the last slot shows that the whole model was worked through, not just its
            // first sample.
            EXPECT_NE(samples_of(k->fast_model).back(), fast.back());
        } else {
            // Only the first sample was touched.
            auto after = samples_of(k->fast_model);
            // Slots 1 to 6 must be untouched; slot 0, whose warp failed, is left out of the
            // comparison.
            EXPECT_EQ(std::vector<std::vector<uint8_t>>(after.begin() + 1, after.end()),
                      std::vector<std::vector<uint8_t>>(fast.begin() + 1, fast.end()));
        }
        auto slow_after = samples_of(k->slow_model);
        if (c.slow_moved) {
            EXPECT_NE(slow_after.back(), slow.back());
        } else if (!c.fast_moved) {
            // The fast model failed, so the slow one was never reached and must be identical in
            // all slots, the first included.
            EXPECT_EQ(slow_after, slow);
        } else {
            EXPECT_EQ(std::vector<std::vector<uint8_t>>(slow_after.begin() + 1, slow_after.end()),
                      std::vector<std::vector<uint8_t>>(slow.begin() + 1, slow.end()));
        }
        // The tracker comes last, so a failure in either model must leave its image as it was.
        if (!c.slow_moved) {
            EXPECT_EQ(pixels_of(k->illumination->previous_image), previous);
        }

        // Still usable: a later move succeeds.
        rec.clear();
        // In the cases where a model had already moved, this shifts it a second time; only success
        // and silence are checked, not the pixels.
        EXPECT_EQ(korvix_move(k.get(), frame.get(), &h), 0);
        EXPECT_EQ(rec.count(), 0u);
    }
}

}  // namespace
