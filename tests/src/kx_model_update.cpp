// Learning frames: first in, first out with the exclusion mask, similarity
// updates through keeper and updater, refusal of unfit input, failed copies.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "kx_model_fixture.h"

namespace {

using kxmodel::learn_uniform;
using kxmodel::make_model;
using kxmodel::Model;
using kxtest::Image;
using kxtest::ReportRecorder;

// Value of every slot at one pixel, -1 for an empty slot.
std::vector<int> slot_values(const kx_model* model, int x, int y) {
    // The result has one entry per slot, in slot order, so a single comparison checks both the
    // values and which slots are empty.
    std::vector<int> out;
    for (int i = 0; i < model->num_samples; ++i) {
        const zv_image* s = kx_model_get_sample(model, i);
        out.push_back(s ? kxtest::pixel(s, x, y) : -1);
    }
    return out;
}

Image uniform_frame(int w, int h, int value, int64_t time) {
    Image frame = kxtest::make_uniform(w, h, ZV_FORMAT_U8, value);
    zv_image_set_time(frame.get(), time);
    return frame;
}

// The table gives slots 0 to 2 after each frame. The fourth frame finds the model full, so 1 drops
// out and {3, 2, 1} becomes {4, 3, 2}.
TEST(KxModelUpdate, FirstInFirstOutSlotOrder) {
    Model model = make_model(9, 4, 3, 1, false, false);
    // An all-zero mask excludes no pixel, which leaves the plain slot order to be tested.
    Image none = kxtest::make_uniform(9, 4, ZV_FORMAT_BINARY, 0);
    const std::vector<std::vector<int>> expected = {
        {1, -1, -1}, {2, 1, -1}, {3, 2, 1}, {4, 3, 2}, {5, 4, 3}};
    for (int f = 1; f <= 5; ++f) {
        Image frame = uniform_frame(9, 4, f, f);
        kx_model_update(model.get(), frame.get(), none.get());
        EXPECT_EQ(slot_values(model.get(), 8, 3), expected[f - 1]) << "after F" << f;
        // The frame's time has to travel with its pixels into slot 0, as the time set here equals
        // the frame number.
        EXPECT_EQ(zv_image_get_time(kx_model_get_sample(model.get(), 0)), f);
        EXPECT_EQ(kx_model_get_num_filled(model.get()), std::min(f, 3));
        EXPECT_EQ(kx_model_get_iterations_since_update(model.get()), 0);
    }
}

// Pointers move, pixels do not: F4's update keeps F3 and F2 as the same objects.
TEST(KxModelUpdate, FirstInFirstOutMovesPointersOnly) {
    Model model = make_model(5, 5, 3, 1, false, false);
    for (int f = 1; f <= 3; ++f) learn_uniform(model.get(), f, f);
    // After three frames slot 0 holds F3 and slot 1 holds F2. The fourth update must move these
    // same objects to slots 1 and 2.
    const zv_image* f3 = kx_model_get_sample(model.get(), 0);
    const zv_image* f2 = kx_model_get_sample(model.get(), 1);
    learn_uniform(model.get(), 4, 4);
    EXPECT_EQ(kx_model_get_sample(model.get(), 1), f3);
    EXPECT_EQ(kx_model_get_sample(model.get(), 2), f2);
}

// Filling ignores the mask in both kinds of update: whole frames are stored.
TEST(KxModelUpdate, ExclusionHasNoEffectWhileFilling) {
    for (bool similarity : {false, true}) {
        SCOPED_TRACE(similarity);
        Model model = make_model(8, 3, 3, 1, false, similarity);
        // The mask is set everywhere, so if filling did honour it, no pixel of the frame would be
        // stored and the comparison below would fail.
        Image all = kxtest::make_uniform(8, 3, ZV_FORMAT_BINARY, 255);
        for (int f = 1; f <= 3; ++f) {
            // At a given pixel the three frames differ by 10, so each pixel tells which frame a
            // slot holds. Pixel (7, 2) is 19, 29 or 39.
            Image frame = kxtest::make_image(8, 3, ZV_FORMAT_U8, [f](int x, int y) { return f * 10 + x + y; });
            zv_image_set_time(frame.get(), f);
            if (similarity)
                kx_model_update_similarity(model.get(), frame.get(), all.get());
            else
                kx_model_update(model.get(), frame.get(), all.get());
        }
        ASSERT_TRUE(kx_model_is_initialized(model.get()));
        for (int i = 0; i < 3; ++i) {
            // FIFO keeps the newest first, similarity the order of arrival.
            int f = similarity ? i + 1 : 3 - i;
            const zv_image* s = kx_model_get_sample(model.get(), i);
            for (int y = 0; y < 3; ++y)
                for (int x = 0; x < 8; ++x) ASSERT_EQ(kxtest::pixel(s, x, y), f * 10 + x + y);
        }
    }
}

// Under the mask the dropped sample's value moves to slot 0; elsewhere the
// frame replaces it.
TEST(KxModelUpdate, ExclusionKeepsValuesOfFullModel) {
    const int w = 6, h = 2;
    Model model = make_model(w, h, 3, 1, false, false);
    for (int f = 1; f <= 3; ++f) learn_uniform(model.get(), f, f);  // slots 3, 2, 1
    // Columns 0 and 1 are excluded, columns 2 to 5 are open.
    Image mask = kxtest::make_image(w, h, ZV_FORMAT_BINARY, [](int x, int) { return x < 2 ? 255 : 0; });
    Image frame = uniform_frame(w, h, 9, 4);
    kx_model_update(model.get(), frame.get(), mask.get());
    // The full model held {3, 2, 1} and 1 is the value dropped. In an excluded column it returns
    // in slot 0, giving {1, 3, 2}; in an open column the frame's 9 takes its place, giving {9, 3,
    // 2}.
    EXPECT_EQ(slot_values(model.get(), 0, 0), (std::vector<int>{1, 3, 2}));
    EXPECT_EQ(slot_values(model.get(), 1, 1), (std::vector<int>{1, 3, 2}));
    EXPECT_EQ(slot_values(model.get(), 2, 0), (std::vector<int>{9, 3, 2}));
    EXPECT_EQ(slot_values(model.get(), 5, 1), (std::vector<int>{9, 3, 2}));

    // Set everywhere: the set of values stays, the oldest now in slot 0.
    Image all = kxtest::make_uniform(w, h, ZV_FORMAT_BINARY, 255);
    Image other = uniform_frame(w, h, 50, 5);
    kx_model_update(model.get(), other.get(), all.get());
    // No pixel takes the new 50. Column 0 goes from {1, 3, 2} to {2, 1, 3} and column 4 from {9,
    // 3, 2} to {2, 9, 3}: the last value wraps round to the front.
    EXPECT_EQ(slot_values(model.get(), 0, 0), (std::vector<int>{2, 1, 3}));
    EXPECT_EQ(slot_values(model.get(), 4, 0), (std::vector<int>{2, 9, 3}));
}

// With a single slot, the sample dropped by an update is also the one just learnt before it, so
// excluded pixels must keep the value that slot 0 already had.
TEST(KxModelUpdate, OneSampleModel) {
    const int w = 4, h = 3;
    Model model = make_model(w, h, 1, 1, false, false);
    Image none = kxtest::make_uniform(w, h, ZV_FORMAT_BINARY, 0);
    Image left = kxtest::make_image(w, h, ZV_FORMAT_BINARY, [](int x, int) { return x == 0 ? 255 : 0; });
    Image f1 = uniform_frame(w, h, 10, 1);
    kx_model_update(model.get(), f1.get(), left.get());  // filling: mask ignored
    EXPECT_EQ(slot_values(model.get(), 0, 0), std::vector<int>{10});
    Image f2 = uniform_frame(w, h, 20, 2);
    kx_model_update(model.get(), f2.get(), none.get());
    EXPECT_EQ(slot_values(model.get(), 0, 0), std::vector<int>{20});
    Image f3 = uniform_frame(w, h, 30, 3);
    // The model is full now, so the same mask that was ignored for the first frame takes effect:
    // column 0 keeps 20 from the second frame, the other columns become 30.
    kx_model_update(model.get(), f3.get(), left.get());
    EXPECT_EQ(slot_values(model.get(), 0, 2), std::vector<int>{20});
    EXPECT_EQ(slot_values(model.get(), 1, 2), std::vector<int>{30});
    EXPECT_EQ(kx_model_get_num_filled(model.get()), 1);
}

// While filling, a similarity update appends: frame f goes to slot f - 1 and earlier samples stay
// where they are, in contrast to the FIFO update, which puts the newest in slot 0.
TEST(KxModelUpdateSimilarity, FillsInOrderOfArrival) {
    Model model = make_model(7, 3, 3, 2, false, true);
    for (int f = 1; f <= 3; ++f) {
        learn_uniform(model.get(), f * 11, f);
        EXPECT_EQ(kx_model_get_num_filled(model.get()), f);
        EXPECT_EQ(kx_model_get_iterations_since_update(model.get()), 0);
        EXPECT_EQ(zv_image_get_time(kx_model_get_sample(model.get(), f - 1)), f);
    }
    EXPECT_EQ(slot_values(model.get(), 6, 2), (std::vector<int>{11, 22, 33}));
}

// A full model learns in place: slots keep their objects, the count stays,
// each open pixel goes to exactly one sample, excluded pixels to none.
TEST(KxModelUpdateSimilarity, FullModelWritesInPlace) {
    const int w = 8, h = 2, n = 3;
    Model model = make_model(w, h, n, 2, false, true);
    // The samples lie 40 apart, so the frame's 85 is close to just one of them: 5 from 80, but 45
    // from 40 and 35 from 120.
    for (int f = 1; f <= n; ++f) learn_uniform(model.get(), f * 40, f);  // 40, 80, 120
    std::vector<const zv_image*> objects;
    for (int i = 0; i < n; ++i) objects.push_back(kx_model_get_sample(model.get(), i));
    // Raised to a nonzero count so that the check for 0 after the update shows a real reset.
    kx_model_increment_iterations_since_update(model.get());
    Image mask = kxtest::make_image(w, h, ZV_FORMAT_BINARY, [](int x, int) { return x >= 6 ? 255 : 0; });
    // Columns 0..1 near 80 (similar to slot 1), 2..5 far from all, 6..7 excluded.
    Image frame = kxtest::make_image(w, h, ZV_FORMAT_U8, [](int x, int) { return x < 2 ? 85 : 250; });
    zv_image_set_time(frame.get(), 10);
    kx_model_update_similarity(model.get(), frame.get(), mask.get());
    EXPECT_EQ(kx_model_get_iterations_since_update(model.get()), 0);
    EXPECT_EQ(kx_model_get_num_filled(model.get()), n);
    // The slots must still hold the same objects, since a full model is changed pixel by pixel and
    // not by replacing whole samples.
    for (int i = 0; i < n; ++i) EXPECT_EQ(kx_model_get_sample(model.get(), i), objects[i]);
    EXPECT_EQ(slot_values(model.get(), 0, 0), (std::vector<int>{40, 85, 120}));
    // No sample similar: the last of the order (slot n - 1 for next_index 0).
    EXPECT_EQ(slot_values(model.get(), 3, 1), (std::vector<int>{40, 80, 250}));
    // In the excluded columns the frame's 250 must appear in no slot, although open pixels with
    // the same value were stored.
    EXPECT_EQ(slot_values(model.get(), 7, 0), (std::vector<int>{40, 80, 120}));
}

// The model has one of two slots filled, so the refusal must come before the filling step too: an
// accepted frame would raise the count to 2 and reset the iterations to 0.
TEST(KxModelUpdateSimilarity, RefusedWithoutSimilarityMode) {
    Model model = make_model(4, 4, 2, 3, false, false);
    learn_uniform(model.get(), 1, 1);
    kx_model_increment_iterations_since_update(model.get());
    Image frame = uniform_frame(4, 4, 5, 2);
    Image mask = kxtest::make_uniform(4, 4, ZV_FORMAT_BINARY, 0);
    ReportRecorder recorder;
    kx_model_update_similarity(model.get(), frame.get(), mask.get());
    EXPECT_EQ(recorder.trace(),
              std::vector<std::string>{
                  "kx_model_update_similarity: Similarity update is not enabled. Update is aborted."});
    EXPECT_EQ(kx_model_get_iterations_since_update(model.get()), 1);
    EXPECT_EQ(kx_model_get_num_filled(model.get()), 1);
}

// NULL, a size or a format that does not fit: "Invalid params", no change.
TEST(KxModelUpdateBoth, UnfitInputChangesNothing) {
    const int w = 10, h = 6;
    // The value 99 differs from the learnt values 1 to 3, so a refused frame that got stored
    // anyway would be visible in the slots.
    Image frame = uniform_frame(w, h, 99, 50);
    Image mask = kxtest::make_uniform(w, h, ZV_FORMAT_BINARY, 0);
    Image narrow = kxtest::make_uniform(w - 1, h, ZV_FORMAT_U8, 99);
    Image tall = kxtest::make_uniform(w, h + 1, ZV_FORMAT_U8, 99);
    Image tiny = kxtest::make_uniform(1, 1, ZV_FORMAT_U8, 99);
    Image narrow_mask = kxtest::make_uniform(w - 1, h, ZV_FORMAT_BINARY, 255);
    Image short_mask = kxtest::make_uniform(w, h - 2, ZV_FORMAT_BINARY, 255);
    Image u8_mask = kxtest::make_uniform(w, h, ZV_FORMAT_U8, 255);
    Image binary_frame = kxtest::make_uniform(w, h, ZV_FORMAT_BINARY, 255);
    struct Case {
        const char* name;
        const zv_image* frame;
        const zv_image* mask;
    };
    const Case cases[] = {
        {"NULL frame", nullptr, mask.get()},         {"NULL mask", frame.get(), nullptr},
        {"narrow frame", narrow.get(), mask.get()},  {"tall frame", tall.get(), mask.get()},
        {"1x1 frame", tiny.get(), mask.get()},       {"binary frame", binary_frame.get(), mask.get()},
        {"narrow mask", frame.get(), narrow_mask.get()}, {"short mask", frame.get(), short_mask.get()},
        {"8-bit mask", frame.get(), u8_mask.get()},
    };
    for (bool similarity : {false, true}) {
        // One filled slot exercises the filling path and three the full one. Filling does not use
        // the mask's pixels, yet an unfit mask must be refused there as well.
        for (int filled : {1, 3}) {
            Model model = make_model(w, h, 3, 5, false, similarity);
            for (int f = 1; f <= filled; ++f) learn_uniform(model.get(), f, f);
            // The count becomes 1, and since a successful update sets it to 0, a count still at 1
            // shows that the update did not go through.
            kx_model_increment_iterations_since_update(model.get());
            // With one slot filled, the entries for slots 1 and 2 are null, so the later
            // comparison also proves that they stay empty.
            const std::vector<const zv_image*> objects = {kx_model_get_sample(model.get(), 0),
                                                          kx_model_get_sample(model.get(), 1),
                                                          kx_model_get_sample(model.get(), 2)};
            const std::vector<int> values = slot_values(model.get(), 0, 0);
            for (const Case& c : cases) {
                SCOPED_TRACE(testing::Message() << c.name << " similarity " << similarity
                                                << " filled " << filled);
                ReportRecorder recorder;
                const char* function =
                    similarity ? "kx_model_update_similarity" : "kx_model_update";
                if (similarity)
                    kx_model_update_similarity(model.get(), c.frame, c.mask);
                else
                    kx_model_update(model.get(), c.frame, c.mask);
                EXPECT_EQ(recorder.trace(), std::vector<std::string>{std::string(function) +
                                                                     ": Invalid params"});
                EXPECT_EQ(kx_model_get_num_filled(model.get()), filled);
                EXPECT_EQ(kx_model_get_iterations_since_update(model.get()), 1);
                for (int i = 0; i < 3; ++i) EXPECT_EQ(kx_model_get_sample(model.get(), i), objects[i]);
                EXPECT_EQ(slot_values(model.get(), 0, 0), values);
                // The opposite corner is checked as well, so that a partial write at either end of
                // the image would be noticed.
                EXPECT_EQ(slot_values(model.get(), w - 1, h - 1), values);
            }
        }
    }
    // A NULL model has no state to compare, so just the reports are checked: one from each
    // function, in call order.
    ReportRecorder recorder;
    kx_model_update(nullptr, frame.get(), mask.get());
    kx_model_update_similarity(nullptr, frame.get(), mask.get());
    EXPECT_EQ(recorder.trace(), (std::vector<std::string>{"kx_model_update: Invalid params",
                                                          "kx_model_update_similarity: Invalid params"}));
}

// Every failable step of a FIFO update fails once in turn, filling and full:
// either the update happened completely or the model is exactly as before.
TEST(KxModelUpdate, InjectedFailuresKeepEverySample) {
    const int w = 9, h = 5, n = 3;
    Image mask = kxtest::make_image(w, h, ZV_FORMAT_BINARY, [](int x, int) { return x == 4 ? 255 : 0; });
    // The counts cover an empty model, a partly filled one and a full one. In the full one the
    // update also has to carry over the dropped sample's values under the mask.
    for (int filled : {0, 1, n}) {
        // Steps are tried without an upper limit until the armed fault is not reached, which means
        // that the update ran through without a failure.
        for (int64_t step = 1;; ++step) {
            SCOPED_TRACE(testing::Message() << "filled " << filled << " step " << step);
            Model model = make_model(w, h, n, 2, false, false);
            for (int f = 1; f <= filled; ++f) learn_uniform(model.get(), f, f);
            // Without this the count would already be 0 after learning, and a failed update that
            // reset it would look unchanged.
            kx_model_increment_iterations_since_update(model.get());
            const std::vector<const zv_image*> before = {kx_model_get_sample(model.get(), 0),
                                                         kx_model_get_sample(model.get(), 1),
                                                         kx_model_get_sample(model.get(), 2)};
            // Pixel (4, 2) lies in the excluded column, where a full model mixes old values with
            // the new frame. For a full model the values are {3, 2, 1} and must be the same after
            // a failure.
            const std::vector<int> values = slot_values(model.get(), 4, 2);
            const int iterations = kx_model_get_iterations_since_update(model.get());
            Image frame = uniform_frame(w, h, 77, 100);
            ReportRecorder recorder;
            // Armed after all images and the model exist, so step 1 is the first failable step
            // inside the update itself.
            zv_fault_fail_nth(step, ZV_FAULT_ALL);
            kx_model_update(model.get(), frame.get(), mask.get());
            bool triggered = zv_fault_triggered();
            // The fault is disarmed before the checks, because the retry further down has to
            // succeed.
            zv_fault_fail_nth(0, 0);
            if (!triggered) {
                EXPECT_EQ(kx_model_get_num_filled(model.get()), std::min(filled + 1, n));
                break;
            }
            ASSERT_GE(recorder.count(), 1u);
            EXPECT_EQ(recorder.reports().back().function, "kx_model_update");
            EXPECT_EQ(kx_model_get_num_filled(model.get()), filled);
            EXPECT_EQ(kx_model_get_iterations_since_update(model.get()), iterations);
            // Equal pointers show that no slot was shifted, replaced or cleared before the failing
            // step.
            for (int i = 0; i < n; ++i) EXPECT_EQ(kx_model_get_sample(model.get(), i), before[i]);
            EXPECT_EQ(slot_values(model.get(), 4, 2), values);
            // Still usable: the next update goes through.
            kx_model_update(model.get(), frame.get(), mask.get());
            // The retry on the same model must grow it as an undisturbed update would: from 0 to
            // 1, from 1 to 2, and from 3 to 3 at the limit.
            EXPECT_EQ(kx_model_get_num_filled(model.get()), std::min(filled + 1, n));
        }
    }
}

// Similarity updates under injected failures keep the invariant: every
// filled slot holds a sample, every other slot is empty.
TEST(KxModelUpdateSimilarity, InjectedFailuresKeepInvariant) {
    const int w = 9, h = 5, n = 3;
    Image mask = kxtest::make_uniform(w, h, ZV_FORMAT_BINARY, 0);
    // Two filled slots leave room for one more sample, while n makes the update write into
    // existing samples.
    for (int filled : {0, 2, n}) {
        for (int64_t step = 1;; ++step) {
            SCOPED_TRACE(testing::Message() << "filled " << filled << " step " << step);
            Model model = make_model(w, h, n, 1, false, true);
            for (int f = 1; f <= filled; ++f) learn_uniform(model.get(), f * 30, f);
            Image frame = uniform_frame(w, h, 31, 100);
            zv_fault_fail_nth(step, ZV_FAULT_ALL);
            {
                // The recorder lives just for this block, so it covers the update's reports and is
                // gone before the checks.
                ReportRecorder recorder;  // the failures' reports are expected
                kx_model_update_similarity(model.get(), frame.get(), mask.get());
            }
            bool triggered = zv_fault_triggered();
            zv_fault_fail_nth(0, 0);
            int count = kx_model_get_num_filled(model.get());
            ASSERT_GE(count, filled);
            // A failure may leave the count as it was or one higher, but not above n. For a full
            // model both bounds are 3, so the count must not change at all.
            ASSERT_LE(count, std::min(filled + 1, n));
            for (int i = 0; i < n; ++i)
                EXPECT_EQ(kx_model_get_sample(model.get(), i) != nullptr, i < count) << i;
            // The exit comes after the checks, so the final run, in which no step fails, has to
            // satisfy the invariant too.
            if (!triggered) break;
        }
    }
}

}  // namespace
