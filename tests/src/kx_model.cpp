// Lifecycle of the sample model: creation (also under injected failures),
// deletion, reset, the update counter and the read-only queries.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kx_model.h"
#include "test_support.h"

namespace {

using kxtest::Image;
using kxtest::ReportRecorder;

// Frees a model when its owner goes out of scope, also after a failed ASSERT. unique_ptr skips the
// deleter for null, so an unsuccessful create needs no special care in the tests.
struct ModelDeleter {
    void operator()(kx_model* model) const { kx_model_delete(model); }
};
using Model = std::unique_ptr<kx_model, ModelDeleter>;

// Passes a null result on as an empty pointer without checking it, since several tests expect
// create to fail.
Model make_model(int w, int h, int n, int interval, bool binary, bool similarity) {
    return Model(kx_model_create(w, h, n, interval, binary, similarity));
}

// Teaches the model one uniform frame.
void learn(kx_model* model, int value, int64_t time) {
    // The frame size is taken from the model's own difference image, so the helper fits a model of
    // any size. The model must not be null.
    int w = zv_image_get_width(model->difference), h = zv_image_get_height(model->difference);
    Image frame = kxtest::make_uniform(w, h, ZV_FORMAT_U8, value);
    Image mask = kxtest::make_uniform(w, h, ZV_FORMAT_BINARY, 0);
    zv_image_set_time(frame.get(), time);
    // The two kinds of model are updated through different functions, and the flag set at creation
    // decides which one applies. Tests can therefore run the same steps on both.
    if (model->similarity_update)
        kx_model_update_similarity(model, frame.get(), mask.get());
    else
        kx_model_update(model, frame.get(), mask.get());
}

bool all_zero(const zv_image* image) {
    for (uint8_t v : kxtest::pixels_of(image))
        if (v != 0) return false;
    return true;
}

struct BadCreate {
    const char* name;
    int width, height, samples, interval;
};

// Each case breaks one argument and keeps the others valid, so a missing check cannot be covered
// by another one. INT32_MIN guards against size arithmetic done before the check.
TEST(KxModelCreate, RefusesNonPositiveArguments) {
    const BadCreate cases[] = {
        {"width 0", 0, 8, 3, 1},           {"height -1", 8, -1, 3, 1},
        {"no samples", 8, 8, 0, 1},        {"interval 0", 8, 8, 3, 0},
        {"negative samples", 8, 8, -2, 1}, {"negative interval", 8, 8, 3, -5},
        {"INT32_MIN width", INT32_MIN, 8, 3, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReportRecorder recorder;
        Model model = make_model(c.width, c.height, c.samples, c.interval, false, true);
        EXPECT_EQ(model, nullptr);
        EXPECT_EQ(recorder.trace(), std::vector<std::string>{"kx_model_create: Invalid params"});
    }
}

// Sizes whose byte count overflows: the image layer refuses them and create
// releases what it made.
TEST(KxModelCreate, OversizedImagesGiveNull) {
    for (bool similarity : {false, true}) {
        SCOPED_TRACE(similarity);
        ReportRecorder recorder;
        Model model = make_model(INT32_MAX, INT32_MAX, 2, 1, false, similarity);
        EXPECT_EQ(model, nullptr);
        // Lower layers may report too, so the count has only a lower limit, but the last report
        // must come from create itself.
        ASSERT_GE(recorder.count(), 1u);
        EXPECT_EQ(recorder.reports().back().function, "kx_model_create");
    }
}

TEST(KxModelCreate, NewModelState) {
    struct Case {
        bool binary, similarity;
    };
    for (Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
        SCOPED_TRACE(testing::Message() << "binary " << c.binary << " similarity " << c.similarity);
        ReportRecorder recorder;
        Model model = make_model(13, 7, 4, 2, c.binary, c.similarity);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(recorder.count(), 0u);
        EXPECT_EQ(model->update_interval, 2);
        // The counter starts at the interval and not at 0, so that an empty model asks for its
        // first frame at once; the last check of this test depends on it.
        EXPECT_EQ(model->iterations_since_update, 2);
        EXPECT_EQ(model->num_samples, 4);
        EXPECT_EQ(model->num_filled, 0);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(model->samples[i], nullptr);
        EXPECT_EQ(model->similarity_update, c.similarity ? 1 : 0);
        // The keeper and the updater exist only in a similarity model. They are checked together
        // with the flag, because learn and the update functions choose their path by that flag.
        EXPECT_EQ(model->keeper != nullptr, c.similarity);
        EXPECT_EQ(model->updater != nullptr, c.similarity);
        if (c.similarity) {
            EXPECT_EQ(model->updater->force_update_rate, 20);
            EXPECT_EQ(model->keeper->similarity_thresh, 2570);
        }
        EXPECT_EQ(model->binary_matches, c.binary ? 1 : 0);
        EXPECT_EQ(model->neighbor_difference, 0);
        ASSERT_NE(model->sample_matches, nullptr);
        // The format of this image follows the binary option, while the difference image is U8 in
        // both cases.
        EXPECT_EQ(zv_image_get_format(model->sample_matches),
                  c.binary ? ZV_FORMAT_BINARY : ZV_FORMAT_U8);
        EXPECT_EQ(zv_image_get_width(model->sample_matches), 13);
        EXPECT_EQ(zv_image_get_height(model->sample_matches), 7);
        EXPECT_TRUE(all_zero(model->sample_matches));
        ASSERT_NE(model->difference, nullptr);
        EXPECT_EQ(zv_image_get_format(model->difference), ZV_FORMAT_U8);
        EXPECT_TRUE(all_zero(model->difference));
        int32_t stride = 0;
        // The model keeps the pixel pointer and stride of its difference image beside the image.
        // They must agree with what the image itself returns, or writes through the stored pointer
        // would go to the wrong place.
        EXPECT_EQ(model->difference_pixels, zv_image_write_pixels_c(model->difference, 0, &stride));
        EXPECT_EQ(model->difference_stride, stride);
        EXPECT_FALSE(kx_model_is_initialized(model.get()));
        EXPECT_TRUE(kx_model_want_to_update(model.get()));
    }
}

// Every failable step of create fails once in turn: the result is either
// NULL after a report or a complete model; leaks show under LeakSanitizer.
TEST(KxModelCreate, InjectedFailuresGiveNullOrCompleteModel) {
    for (bool similarity : {false, true}) {
        int failures = 0;
        for (int64_t n = 1;; ++n) {
            SCOPED_TRACE(testing::Message() << "similarity " << similarity << " step " << n);
            ReportRecorder recorder;
            zv_fault_fail_nth(n, ZV_FAULT_ALL);
            // The number of failable steps is not written down: n grows until create completes
            // with the fault not triggered. The fault is disarmed directly after create, so that
            // the frames taught below are not hit by it.
            Model model = make_model(33, 9, 3, 1, false, similarity);
            bool triggered = zv_fault_triggered();
            zv_fault_fail_nth(0, 0);
            if (!triggered) {
                ASSERT_NE(model, nullptr);
                break;
            }
            // A triggered fault may end in two ways. Either create gives up, returns null and
            // reports last, or it gets by without the failed step, and then the model must pass
            // the checks that follow.
            if (!model) {
                ++failures;
                ASSERT_GE(recorder.count(), 1u);
                EXPECT_EQ(recorder.reports().back().function, "kx_model_create");
                continue;
            }
            // A model that survived the failure must be fully usable.
            EXPECT_NE(model->sample_matches, nullptr);
            EXPECT_NE(model->difference, nullptr);
            EXPECT_NE(model->difference_pixels, nullptr);
            EXPECT_EQ(model->keeper != nullptr, similarity);
            EXPECT_EQ(model->updater != nullptr, similarity);
            // Four frames for three samples, so that a model which survived a fault is tested
            // while filling and also once when it is already full.
            for (int i = 0; i < 4; ++i) learn(model.get(), 10 * i, i + 1);
            EXPECT_TRUE(kx_model_is_initialized(model.get()));
        }
        // A lower limit on the steps that must give null. It keeps the test from passing when
        // faults no longer reach create; a similarity model has at least two more such steps.
        EXPECT_GE(failures, similarity ? 5 : 3);
    }
}

TEST(KxModelDelete, NullDoesNothing) {
    ReportRecorder recorder;
    kx_model_delete(nullptr);
    EXPECT_EQ(recorder.count(), 0u);
}

TEST(KxModelDelete, FreesModelsInEveryState) {
    ReportRecorder recorder;
    for (bool similarity : {false, true}) {
        // With a capacity of three, these counts stand for an empty model, a partly filled one and
        // one whose samples have already been replaced.
        for (int learnt : {0, 2, 5}) {
            kx_model* model = kx_model_create(6, 5, 3, 1, false, similarity);
            ASSERT_NE(model, nullptr);
            for (int i = 0; i < learnt; ++i) learn(model, i, i + 1);
            kx_model_delete(model);  // LeakSanitizer checks the rest
        }
    }
    EXPECT_EQ(recorder.count(), 0u);
}

TEST(KxModelCounter, IntervalThree) {
    Model model = make_model(4, 4, 2, 3, false, false);
    ASSERT_NE(model, nullptr);
    // No frame has been learnt and no increment made, yet the model wants an update because its
    // counter starts at 3, equal to the interval.
    EXPECT_TRUE(kx_model_want_to_update(model.get()));
    learn(model.get(), 1, 1);
    EXPECT_EQ(kx_model_get_iterations_since_update(model.get()), 0);
    // Learning sets the counter to 0. It reaches the interval at the third increment and the wish
    // remains at the fourth, so the comparison is "at least" and a late update is not missed.
    const bool expected[] = {false, false, true, true};  // after 1, 2, 3, 4 increments
    EXPECT_FALSE(kx_model_want_to_update(model.get()));
    for (bool want : expected) {
        kx_model_increment_iterations_since_update(model.get());
        EXPECT_EQ(kx_model_want_to_update(model.get()), want);
    }
    EXPECT_EQ(kx_model_get_iterations_since_update(model.get()), 4);
    learn(model.get(), 2, 2);
    EXPECT_FALSE(kx_model_want_to_update(model.get()));
}

TEST(KxModelCounter, FillsToCapacityAndStays) {
    for (bool similarity : {false, true}) {
        SCOPED_TRACE(similarity);
        Model model = make_model(5, 3, 3, 1, false, similarity);
        for (int i = 0; i < 3; ++i) {
            EXPECT_FALSE(kx_model_is_initialized(model.get()));
            learn(model.get(), i * 20, i + 1);
            EXPECT_EQ(kx_model_get_num_filled(model.get()), i + 1);
        }
        EXPECT_TRUE(kx_model_is_initialized(model.get()));
        // A fourth frame goes into a full model: the number filled stays at 3 and does not run
        // past the capacity, and the model stays initialized.
        learn(model.get(), 99, 4);
        EXPECT_EQ(kx_model_get_num_filled(model.get()), 3);
        EXPECT_TRUE(kx_model_is_initialized(model.get()));
    }
}

TEST(KxModelReset, EmptiesAndWantsUpdate) {
    for (bool similarity : {false, true}) {
        SCOPED_TRACE(similarity);
        ReportRecorder recorder;
        Model model = make_model(5, 3, 3, 4, false, similarity);
        // Changed from its default so that the check after the reset can tell a kept setting from
        // one put back to 0.
        kx_model_set_neighbor_difference(model.get(), 1);
        // Four frames for three samples take the model beyond its first filling, so the updater's
        // position and count have something to be reset from.
        for (int i = 0; i < 4; ++i) learn(model.get(), i, i + 1);
        ASSERT_TRUE(kx_model_is_initialized(model.get()));
        zv_image* matches = model->sample_matches;
        kx_model_reset(model.get());
        EXPECT_FALSE(kx_model_is_initialized(model.get()));
        EXPECT_TRUE(kx_model_want_to_update(model.get()));
        // The reset puts the counter back to the interval of 4, as in a new model. With 0 the
        // emptied model would wait four increments before asking for a frame.
        EXPECT_EQ(kx_model_get_iterations_since_update(model.get()), 4);
        EXPECT_EQ(kx_model_get_num_filled(model.get()), 0);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(kx_model_get_sample(model.get(), i), nullptr);
        // The working image survives the reset as the same object, so resetting discards what was
        // learnt without building the model again.
        EXPECT_EQ(model->sample_matches, matches);
        EXPECT_EQ(model->neighbor_difference, 1);
        if (similarity) {
            EXPECT_EQ(model->updater->next_index, 0);
            EXPECT_EQ(model->updater->updates_since_forced, 0);
        }
        // The model fills again from the start.
        learn(model.get(), 77, 10);
        EXPECT_EQ(kx_model_get_num_filled(model.get()), 1);
        // The first frame after the reset must land in sample 0, which shows that filling starts
        // over and does not continue where it had stopped.
        EXPECT_EQ(kxtest::pixel(kx_model_get_sample(model.get(), 0), 2, 1), 77);
        EXPECT_EQ(recorder.count(), 0u);
    }
}

TEST(KxModelNull, OperationsReportInvalidParam) {
    // The functions return different values for a null model: false for the two questions, -1 for
    // the numbers and null for the sample. The checks sit inside the calls, so the loop below has
    // to compare just the report. Deleting null is not in the table because it stays silent.
    const std::vector<std::pair<std::string, std::function<void()>>> calls = {
        {"kx_model_reset", [] { kx_model_reset(nullptr); }},
        {"kx_model_is_initialized", [] { EXPECT_FALSE(kx_model_is_initialized(nullptr)); }},
        {"kx_model_want_to_update", [] { EXPECT_FALSE(kx_model_want_to_update(nullptr)); }},
        {"kx_model_increment_iterations_since_update",
         [] { kx_model_increment_iterations_since_update(nullptr); }},
        {"kx_model_set_neighbor_difference", [] { kx_model_set_neighbor_difference(nullptr, 1); }},
        {"kx_model_get_num_filled", [] { EXPECT_EQ(kx_model_get_num_filled(nullptr), -1); }},
        {"kx_model_get_num_samples", [] { EXPECT_EQ(kx_model_get_num_samples(nullptr), -1); }},
        {"kx_model_get_iterations_since_update",
         [] { EXPECT_EQ(kx_model_get_iterations_since_update(nullptr), -1); }},
        {"kx_model_get_sample", [] { EXPECT_EQ(kx_model_get_sample(nullptr, 0), nullptr); }},
    };
    for (const auto& [function, call] : calls) {
        SCOPED_TRACE(function);
        ReportRecorder recorder;
        call();
        EXPECT_EQ(recorder.trace(), std::vector<std::string>{function + ": Invalid param"});
    }
}

TEST(KxModelQueries, SampleIndexRange) {
    Model model = make_model(4, 4, 3, 1, false, false);
    learn(model.get(), 5, 1);
    EXPECT_EQ(kx_model_get_num_samples(model.get()), 3);
    ReportRecorder recorder;
    EXPECT_NE(kx_model_get_sample(model.get(), 0), nullptr);
    // Samples 1 and 2 are within the capacity of three but still empty. Null without a report
    // means "not there yet", while null with a report means a wrong index, so callers can tell the
    // two apart by the report.
    EXPECT_EQ(kx_model_get_sample(model.get(), 1), nullptr);  // not learnt yet: no failure
    EXPECT_EQ(kx_model_get_sample(model.get(), 2), nullptr);
    EXPECT_EQ(recorder.count(), 0u);
    // The values lie just below the range, just above it and at the far end. The recorder is
    // cleared before each call so that the trace holds the report of that call alone.
    for (int index : {-1, 3, INT32_MAX}) {
        recorder.clear();
        EXPECT_EQ(kx_model_get_sample(model.get(), index), nullptr);
        EXPECT_EQ(recorder.trace(), std::vector<std::string>{"kx_model_get_sample: Invalid param"});
    }
}

TEST(KxModelQueries, NeighborDifferenceFlag) {
    Model model = make_model(4, 4, 1, 1, false, false);
    // Any nonzero value is stored as 1, so code that reads the field may compare it with 1.
    kx_model_set_neighbor_difference(model.get(), 7);
    EXPECT_EQ(model->neighbor_difference, 1);
    kx_model_set_neighbor_difference(model.get(), 0);
    EXPECT_EQ(model->neighbor_difference, 0);
}

}  // namespace
