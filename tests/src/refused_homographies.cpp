// A homography that the warp cannot use (non-finite, singular) is refused by
// every move before anything is changed: the samples and the tracker's
// previous view stay as they were, and the call reports and returns -1.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "korvix.h"
#include "kx_illumination.h"
#include "kx_model.h"
#include "test_support.h"

namespace {

using kxtest::Image;
using kxtest::ReportRecorder;

constexpr int kW = 29, kH = 7;
const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// The name becomes part of the test name further down, so it has to be unique and limited to
// characters that GoogleTest accepts there.
struct Case {
    const char* name;
    zv_homography h;
};

// The last matrix is finite but its second triple is twice the first, so its determinant is 0. The
// first two spoil a single entry of an otherwise usable matrix.
const Case kCases[] = {
    {"nan", {{1, 0, kNan, 0, 1, 0, 0, 0, 1}}},
    {"inf", {{1, 0, 0, 0, kInf, 0, 0, 0, 1}}},
    {"zero", {{0, 0, 0, 0, 0, 0, 0, 0, 0}}},
    {"singular", {{1, 2, 3, 2, 4, 6, 0, 0, 1}}},
};

// Values stay within 0..249. Seeds shift the whole pattern by 31 modulo 250, so the samples differ
// from one another and a swapped pair would be noticed.
Image pattern(int seed) {
    return kxtest::make_image(kW, kH, ZV_FORMAT_U8,
                              [seed](int x, int y) { return (seed * 31 + x * 7 + y * 13) % 250; });
}

class RefusedHomography : public ::testing::TestWithParam<Case> {};

TEST_P(RefusedHomography, ModelKeepsEverySample) {
    kx_model* model = kx_model_create(kW, kH, 3, 1, 1, 0);
    ASSERT_NE(model, nullptr);
    Image clear = kxtest::make_uniform(kW, kH, ZV_FORMAT_BINARY, 0);
    for (int i = 0; i < 3; ++i) {
        Image f = pattern(i);
        zv_image_set_time(f.get(), i + 1);
        kx_model_update(model, f.get(), clear.get());
    }
    // Copies the pixels rather than keeping image pointers, since a move that changed a sample in
    // place would otherwise be compared with itself.
    std::vector<std::vector<uint8_t>> before;
    for (int i = 0; i < 3; ++i) before.push_back(kxtest::pixels_of(kx_model_get_sample(model, i)));
    Image frame = kxtest::make_uniform(kW, kH, ZV_FORMAT_U8, 222);
    // Created after the updates, so the expected list concerns the move alone.
    ReportRecorder recorder;
    EXPECT_EQ(kx_model_move(model, frame.get(), &GetParam().h), -1);
    EXPECT_EQ(recorder.messages(), std::vector<std::string>{"Failed to warp sample"});
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(kxtest::pixels_of(kx_model_get_sample(model, i)), before[i]) << "sample " << i;
    kx_model_delete(model);
}

TEST_P(RefusedHomography, TrackerKeepsItsPreviousView) {
    kx_illumination* tracker = kx_illumination_create(kW, kH);
    ASSERT_NE(tracker, nullptr);
    Image first = pattern(4);
    zv_image_set_time(first.get(), 1);
    // The update has to succeed first, because it supplies the previous view that is read directly
    // from the struct below.
    ASSERT_EQ(kx_illumination_update(tracker, first.get()), 0);
    std::vector<uint8_t> before = kxtest::pixels_of(tracker->previous_image);
    Image frame = kxtest::make_uniform(kW, kH, ZV_FORMAT_U8, 222);
    ReportRecorder recorder;
    EXPECT_EQ(kx_illumination_move(tracker, frame.get(), &GetParam().h), -1);
    // Any report will do here; unlike the other two tests, the text is not fixed.
    EXPECT_FALSE(recorder.messages().empty());
    EXPECT_EQ(kxtest::pixels_of(tracker->previous_image), before);
    kx_illumination_delete(tracker);
}

TEST_P(RefusedHomography, SubtractorKeepsBothModels) {
    korvix* k = korvix_create(kW, kH, 0, nullptr);
    ASSERT_NE(k, nullptr);
    Image clear = kxtest::make_uniform(kW, kH, ZV_FORMAT_BINARY, 0);
    // The 14 frames match the two models of seven samples read below, and the assertion after the
    // loop confirms that the subtractor is ready.
    for (int n = 1; n <= 14; ++n) {
        Image f = pattern(n);
        zv_image_set_time(f.get(), n);
        korvix_update(k, f.get(), clear.get());
    }
    ASSERT_TRUE(korvix_is_initialized(k));
    std::vector<std::vector<uint8_t>> before;
    for (int m = 0; m < 2; ++m)
        for (int i = 0; i < 7; ++i) before.push_back(kxtest::pixels_of(korvix_get_sample(k, m, i)));
    Image frame = kxtest::make_uniform(kW, kH, ZV_FORMAT_U8, 222);
    ReportRecorder recorder;
    EXPECT_EQ(korvix_move(k, frame.get(), &GetParam().h), -1);
    // The sample's failure is reported first, then the enclosing step for the fast model. Both
    // models are still compared afterwards.
    std::vector<std::string> expected = {"Failed to warp sample", "Failed moving fast kx model"};
    EXPECT_EQ(recorder.messages(), expected);
    // Walks the snapshots in the order they were stored, so j equals m * 7 + i.
    size_t j = 0;
    for (int m = 0; m < 2; ++m)
        for (int i = 0; i < 7; ++i, ++j)
            EXPECT_EQ(kxtest::pixels_of(korvix_get_sample(k, m, i)), before[j]) << m << "/" << i;
    korvix_delete(k);
}

INSTANTIATE_TEST_SUITE_P(Matrices, RefusedHomography, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(HomographyIsInvertible, TellsUsableFromUnusable) {
    const zv_homography identity = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    // Its determinant is 1 - 0.001 - 0.003 = 0.996, so a perspective term alone does not make a
    // matrix unusable.
    const zv_homography shear = {{1, 0.5f, 3, 0, 1, -2, 0.001f, 0, 1}};
    EXPECT_EQ(zv_homography_is_invertible(&identity), 1);
    EXPECT_EQ(zv_homography_is_invertible(&shear), 1);
    EXPECT_EQ(zv_homography_is_invertible(nullptr), 0);
    // Uses the same matrices as the move tests, which ties this predicate to what the moves
    // refuse.
    for (const Case& c : kCases) EXPECT_EQ(zv_homography_is_invertible(&c.h), 0) << c.name;
}

}  // namespace
