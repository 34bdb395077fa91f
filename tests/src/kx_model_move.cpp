// Carrying the samples along a homography: warped content, uncovered pixels
// from the frame, failures that stop at once and leave complete samples.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kx_model_fixture.h"

namespace {

using kxmodel::learn;
using kxmodel::make_model;
using kxmodel::Model;
using kxtest::Image;
using kxtest::ReportRecorder;

// Checks kx_model_move by comparing each slot's pixels after a move with patterns computed
// independently here. model_with fills a model so that slot i holds pattern i. After a move, a
// slot is expected to match one of three pictures: shifted for a completed warp, frame_pixels for
// a warp that stopped before drawing, or unmoved for a sample not reached. The failure tests arm a
// fault after the model and frame are built, so setup steps are not counted, and disarm it before
// the model is used again.
const zv_homography kIdentity = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
const zv_homography kShift10 = {{1, 0, 10, 0, 1, 0, 0, 0, 1}};  // content moves 10 columns right

// With a shift of 10, columns 0 to 9 must come from the frame and columns 10 to 30 from the
// sample, so one comparison covers both sources.
constexpr int kW = 31, kH = 6;

// Sample i: a pattern of its own, distinct from the frame's 222.
int sample_value(int i, int x, int y) { return (i * 37 + x * 5 + y * 11) % 200; }

// Slot i ends up with pattern i because learning runs from the highest index down. For filled = 3
// the order is 2, 1, 0 and each new frame pushes the earlier ones one slot up. Slots from filled
// onwards stay empty.
Model model_with(int num_samples, int filled) {
    Model model = make_model(kW, kH, num_samples, 1, false, false);
    for (int i = filled - 1; i >= 0; --i) {  // FIFO: the last learnt lands in slot 0
        Image f = kxtest::make_image(kW, kH, ZV_FORMAT_U8, [i](int x, int y) { return sample_value(i, x, y); });
        // Times rise in learning order: with three frames they are 8, 9 and 10, the newest
        // belonging to slot 0.
        zv_image_set_time(f.get(), 10 - i);
        learn(model.get(), f.get());
    }
    return model;
}

// 222 lies above the largest sample_value, 199, so a pixel taken from the frame cannot be mistaken
// for one taken from a sample.
Image frame_image() { return kxtest::make_uniform(kW, kH, ZV_FORMAT_U8, 222); }

// What slot i holds after the 10-column shift.
std::vector<uint8_t> shifted(int i) {
    // The expected picture is built without a warp: column x shows what was in column x - 10. For
    // sample 1, pixel (10, 0) is the old (0, 0), which is 37, while (9, 0) is 222.
    Image img = kxtest::make_image(kW, kH, ZV_FORMAT_U8,
                                   [i](int x, int y) { return x < 10 ? 222 : sample_value(i, x - 10, y); });
    return kxtest::pixels_of(img.get());
}
std::vector<uint8_t> unmoved(int i) {
    Image img = kxtest::make_image(kW, kH, ZV_FORMAT_U8, [i](int x, int y) { return sample_value(i, x, y); });
    return kxtest::pixels_of(img.get());
}
std::vector<uint8_t> frame_pixels() { return std::vector<uint8_t>(kW * kH, 222); }

TEST(KxModelMove, IdentityKeepsSamples) {
    Model model = model_with(3, 3);
    std::vector<const zv_image*> objects;
    // The pointers are kept to show that the slots still hold the same image objects afterwards,
    // not just equal pixels.
    for (int i = 0; i < 3; ++i) objects.push_back(kx_model_get_sample(model.get(), i));
    Image frame = frame_image();
    ReportRecorder recorder;
    EXPECT_EQ(kx_model_move(model.get(), frame.get(), &kIdentity), 0);
    EXPECT_EQ(recorder.count(), 0u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(kx_model_get_sample(model.get(), i), objects[i]);
        EXPECT_EQ(kxtest::pixels_of(kx_model_get_sample(model.get(), i)), unmoved(i)) << i;
    }
}

TEST(KxModelMove, TranslationShiftsAndFillsFromFrame) {
    Model model = model_with(3, 3);
    Image frame = frame_image();
    EXPECT_EQ(kx_model_move(model.get(), frame.get(), &kShift10), 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(kxtest::pixels_of(kx_model_get_sample(model.get(), i)), shifted(i)) << i;
}

// Exactly the present samples are warped; state and schedule stay.
TEST(KxModelMove, WarpsOnlyPresentSamples) {
    // The three counts cover an empty model, where the move succeeds with nothing to do, a partly
    // filled one and a full one.
    for (int filled : {0, 3, 7}) {
        SCOPED_TRACE(filled);
        Model model = model_with(7, filled);
        // Learning leaves this count at 0, so it is raised first; otherwise a move that wrongly
        // reset it would go unnoticed.
        kx_model_increment_iterations_since_update(model.get());
        const bool initialized = kx_model_is_initialized(model.get());
        const bool wants = kx_model_want_to_update(model.get());
        const int iterations = kx_model_get_iterations_since_update(model.get());
        Image frame = frame_image();
        zv_fault_reset_counts();
        EXPECT_EQ(kx_model_move(model.get(), frame.get(), &kShift10), 0);
        // One warp per present sample is expected, so an empty slot must not cost a warp: 0, 3 and
        // 7 for the three models.
        EXPECT_EQ(zv_fault_count(ZV_FAULT_WARP), filled);
        for (int i = 0; i < 7; ++i) {
            const zv_image* s = kx_model_get_sample(model.get(), i);
            if (i < filled)
                EXPECT_EQ(kxtest::pixels_of(s), shifted(i)) << i;
            else
                EXPECT_EQ(s, nullptr) << i;
        }
        EXPECT_EQ(kx_model_get_num_filled(model.get()), filled);
        EXPECT_EQ(kx_model_is_initialized(model.get()), initialized);
        EXPECT_EQ(kx_model_want_to_update(model.get()), wants);
        EXPECT_EQ(kx_model_get_iterations_since_update(model.get()), iterations);
    }
}

// A refused warp stops at once: earlier samples moved, this one holds the
// frame where nothing was drawn, later ones untouched.
TEST(KxModelMove, FailedWarpStopsAtOnce) {
    // An all-zero matrix has determinant 0 and therefore no inverse.
    const zv_homography singular = {{0, 0, 0, 0, 0, 0, 0, 0, 0}};
    struct Case {
        const char* name;
        int64_t failing_warp;  // 0: the homography itself is refused
        int stopped_at;        // -1: refused before any sample was touched
    };
    // In the second-warp case slot 0 is shifted, slot 1 is all 222 and slot 2 keeps its pattern.
    // With stopped_at = -1 neither comparison below matches an index, so all three slots are
    // expected unmoved.
    const Case cases[] = {{"singular homography", 0, -1}, {"first warp fails", 1, 0},
                          {"second warp fails", 2, 1}, {"third warp fails", 3, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model model = model_with(3, 3);
        Image frame = frame_image();
        ReportRecorder recorder;
        int32_t result;
        if (c.failing_warp) {
            zv_fault_fail_nth(c.failing_warp, ZV_FAULT_WARP);
            result = kx_model_move(model.get(), frame.get(), &kShift10);
            zv_fault_fail_nth(0, 0);
        } else {
            result = kx_model_move(model.get(), frame.get(), &singular);
        }
        EXPECT_EQ(result, -1);
        // This has to be an ASSERT, since back() on an empty trace would be undefined.
        ASSERT_GE(recorder.count(), 1u);
        EXPECT_EQ(recorder.trace().back(), "kx_model_move: Failed to warp sample");
        for (int i = 0; i < 3; ++i) {
            std::vector<uint8_t> expected =
                i < c.stopped_at ? shifted(i) : i == c.stopped_at ? frame_pixels() : unmoved(i);
            EXPECT_EQ(kxtest::pixels_of(kx_model_get_sample(model.get(), i)), expected) << i;
        }
        // The model stays usable.
        EXPECT_EQ(kx_model_move(model.get(), frame.get(), &kIdentity), 0);
    }
}

// Every failable step fails once in turn: the result is 0 with every sample
// moved, or -1 with a prefix moved, at most one sample holding the frame and
// the rest untouched; never a missing or partial sample.
TEST(KxModelMove, InjectedFailuresLeaveCompleteSamples) {
    // The loop has no upper bound: it ends at the first step number the move does not reach, when
    // the armed fault stays untriggered and the move succeeds.
    for (int64_t step = 1;; ++step) {
        SCOPED_TRACE(step);
        // A failed move may leave a prefix of the samples shifted, so each step starts from a
        // fresh model.
        Model model = model_with(3, 3);
        Image frame = frame_image();
        ReportRecorder recorder;
        zv_fault_fail_nth(step, ZV_FAULT_ALL);
        int32_t result = kx_model_move(model.get(), frame.get(), &kShift10);
        bool triggered = zv_fault_triggered();
        zv_fault_fail_nth(0, 0);
        if (!triggered) {
            EXPECT_EQ(result, 0);
            break;
        }
        int state = 0;  // 0 moved so far, 1 after the stop
        EXPECT_EQ(result, -1);
        ASSERT_GE(recorder.count(), 1u);
        EXPECT_EQ(recorder.reports().back().function, "kx_model_move");
        for (int i = 0; i < 3; ++i) {
            const zv_image* s = kx_model_get_sample(model.get(), i);
            ASSERT_NE(s, nullptr);
            std::vector<uint8_t> px = kxtest::pixels_of(s);
            // For a failure in the second warp, slot 0 matches shifted and continues, slot 1
            // matches the frame and sets state to 1, and slot 2 must then be unmoved. If no slot
            // holds the frame, the first unmoved sample marks the stop.
            if (state == 0 && px == shifted(i)) continue;
            if (state == 0 && px == frame_pixels()) {
                state = 1;
                continue;
            }
            EXPECT_EQ(px, unmoved(i)) << i;
            state = 1;
        }
    }
}

TEST(KxModelMove, FailedSampleCopyLeavesSampleUnwarped) {
    Model model = model_with(3, 3);
    Image frame = frame_image();
    ReportRecorder recorder;
    // The fault hits the first image step instead of a warp. Slot 0 must then keep its own
    // pattern, not the frame's 222, so the copy has to succeed before the slot's content is
    // replaced.
    zv_fault_fail_nth(1, ZV_FAULT_IMAGE);
    EXPECT_EQ(kx_model_move(model.get(), frame.get(), &kShift10), -1);
    zv_fault_fail_nth(0, 0);
    EXPECT_EQ(recorder.trace().back(), "kx_model_move: Failed to copy sample");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(kxtest::pixels_of(kx_model_get_sample(model.get(), i)), unmoved(i)) << i;
}

TEST(KxModelMove, UnfitInputChangesNothing) {
    Model model = model_with(3, 2);
    Image frame = frame_image();
    Image narrow = kxtest::make_uniform(kW - 1, kH, ZV_FORMAT_U8, 222);
    Image tall = kxtest::make_uniform(kW, kH + 1, ZV_FORMAT_U8, 222);
    Image tiny = kxtest::make_uniform(1, 1, ZV_FORMAT_U8, 222);
    Image binary = kxtest::make_uniform(kW, kH, ZV_FORMAT_BINARY, 255);
    struct Case {
        const char* name;
        kx_model* model;
        const zv_image* frame;
        const zv_homography* h;
    };
    const Case cases[] = {
        {"NULL model", nullptr, frame.get(), &kShift10},
        {"NULL frame", model.get(), nullptr, &kShift10},
        {"NULL homography", model.get(), frame.get(), nullptr},
        {"narrow frame", model.get(), narrow.get(), &kShift10},
        {"tall frame", model.get(), tall.get(), &kShift10},
        {"1x1 frame", model.get(), tiny.get(), &kShift10},
        {"binary frame", model.get(), binary.get(), &kShift10},
    };
    // All cases share one model, so a change caused by one refused call would also show up in the
    // cases after it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReportRecorder recorder;
        EXPECT_EQ(kx_model_move(c.model, c.frame, c.h), -1);
        // Comparing the whole trace demands exactly one report, with no further messages from
        // deeper calls.
        EXPECT_EQ(recorder.trace(), std::vector<std::string>{"kx_model_move: Invalid params"});
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(kxtest::pixels_of(kx_model_get_sample(model.get(), i)), unmoved(i)) << i;
    }
}

}  // namespace
