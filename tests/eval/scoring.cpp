// The CDnet scorer: which pixels count as what, the metrics and their means.
#include "scoring.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kxeval {
namespace {

struct PixelCase {
    int label;
    bool detected;
    bool in_roi;
    Counts expected;
};

Counts make_counts(uint64_t tp, uint64_t fp, uint64_t fn, uint64_t tn) {
    Counts c;
    c.tp = tp;
    c.fp = fp;
    c.fn = fn;
    c.tn = tn;
    return c;
}

void expect_counts(const Counts& actual, const Counts& expected) {
    EXPECT_EQ(actual.tp, expected.tp);
    EXPECT_EQ(actual.fp, expected.fp);
    EXPECT_EQ(actual.fn, expected.fn);
    EXPECT_EQ(actual.tn, expected.tn);
}

TEST(EvalScoring, EachLabelCountsAsCdnetDoes) {
    const PixelCase cases[] = {
        {255, true, true, make_counts(1, 0, 0, 0)},
        {255, false, true, make_counts(0, 0, 1, 0)},
        {0, true, true, make_counts(0, 1, 0, 0)},
        {0, false, true, make_counts(0, 0, 0, 1)},
        // A detection on a hard shadow is a false positive.
        {50, true, true, make_counts(0, 1, 0, 0)},
        {50, false, true, make_counts(0, 0, 0, 1)},
        {85, true, true, make_counts(0, 0, 0, 0)},
        {85, false, true, make_counts(0, 0, 0, 0)},
        {170, true, true, make_counts(0, 0, 0, 0)},
        {170, false, true, make_counts(0, 0, 0, 0)},
        // Values that are no label are not scored either.
        {100, true, true, make_counts(0, 0, 0, 0)},
        // Outside ROI.png nothing is scored, whatever the label.
        {255, true, false, make_counts(0, 0, 0, 0)},
        {0, true, false, make_counts(0, 0, 0, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("label " + std::to_string(c.label) + (c.detected ? " detected" : " clear") +
                     (c.in_roi ? "" : " outside ROI"));
        const cv::Mat mask(1, 1, CV_8UC1, cv::Scalar(c.detected ? 255 : 0));
        const cv::Mat truth(1, 1, CV_8UC1, cv::Scalar(c.label));
        const cv::Mat roi(1, 1, CV_8UC1, cv::Scalar(c.in_roi ? 255 : 0));
        Counts counts;
        std::string error;
        ASSERT_TRUE(score_frame(mask, truth, roi, counts, error)) << error;
        expect_counts(counts, c.expected);
    }
}

TEST(EvalScoring, HandMadeFrameAccumulates) {
    // Ground truth and detections of a 6x2 frame; the last column is outside the ROI.
    const uint8_t truth_data[] = {255, 255, 0,  50, 85,  255,  //
                                  170, 0,   50, 0,  255, 0};
    const uint8_t mask_data[] = {255, 0, 255, 255, 255, 255,  //
                                 255, 0, 0,   0,   0,   255};
    const uint8_t roi_data[] = {1, 1, 1, 1, 1, 0,  //
                                1, 1, 1, 1, 1, 0};
    const cv::Mat truth(2, 6, CV_8UC1, const_cast<uint8_t*>(truth_data));
    const cv::Mat mask(2, 6, CV_8UC1, const_cast<uint8_t*>(mask_data));
    const cv::Mat roi(2, 6, CV_8UC1, const_cast<uint8_t*>(roi_data));
    Counts counts;
    std::string error;
    ASSERT_TRUE(score_frame(mask, truth, roi, counts, error)) << error;
    // TP (0,0); FN (1,0), (4,1); FP (2,0), shadow (3,0); TN (1,1), shadow (2,1), (3,1).
    expect_counts(counts, make_counts(1, 2, 2, 3));
    // Scoring the frame again without the ROI adds its last column: TP (5,0), FP (5,1).
    ASSERT_TRUE(score_frame(mask, truth, cv::Mat(), counts, error)) << error;
    expect_counts(counts, make_counts(1 + 2, 2 + 3, 2 + 2, 3 + 3));
}

TEST(EvalScoring, RefusesMismatchedImagesAndKeepsCounts) {
    const cv::Mat mask(4, 4, CV_8UC1, cv::Scalar(255));
    const cv::Mat truth(4, 4, CV_8UC1, cv::Scalar(255));
    const cv::Mat other_size(4, 5, CV_8UC1, cv::Scalar(255));
    const cv::Mat colour(4, 4, CV_8UC3, cv::Scalar(255, 255, 255));
    const struct {
        const char* what;
        cv::Mat mask, truth, roi;
    } cases[] = {
        {"mask size", other_size, truth, cv::Mat()},
        {"truth size", mask, other_size, cv::Mat()},
        {"roi size", mask, truth, other_size},
        {"colour mask", colour, truth, cv::Mat()},
        {"colour truth", mask, colour, cv::Mat()},
        {"colour roi", mask, truth, colour},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Counts counts = make_counts(1, 2, 3, 4);
        std::string error;
        EXPECT_FALSE(score_frame(c.mask, c.truth, c.roi, counts, error));
        EXPECT_FALSE(error.empty());
        expect_counts(counts, make_counts(1, 2, 3, 4));
    }
}

TEST(EvalScoring, MetricsOfKnownCounts) {
    const Metrics m = metrics_of(make_counts(6, 2, 3, 9));
    EXPECT_DOUBLE_EQ(m.recall, 6.0 / 9);
    EXPECT_DOUBLE_EQ(m.specificity, 9.0 / 11);
    EXPECT_DOUBLE_EQ(m.fpr, 2.0 / 11);
    EXPECT_DOUBLE_EQ(m.fnr, 3.0 / 9);
    EXPECT_DOUBLE_EQ(m.pwc, 25.0);
    EXPECT_DOUBLE_EQ(m.precision, 0.75);
    EXPECT_DOUBLE_EQ(m.f_measure, 2 * 0.75 * (6.0 / 9) / (0.75 + 6.0 / 9));
}

TEST(EvalScoring, UndefinedMetricsAreNaN) {
    // No motion in the scene: recall and FNR are undefined; a detection makes F 0.
    const Metrics no_motion = metrics_of(make_counts(0, 1, 0, 9));
    EXPECT_TRUE(std::isnan(no_motion.recall));
    EXPECT_TRUE(std::isnan(no_motion.fnr));
    EXPECT_DOUBLE_EQ(no_motion.precision, 0.0);
    EXPECT_DOUBLE_EQ(no_motion.f_measure, 0.0);
    // Nothing detected on a scene with motion: precision undefined, F 0, recall 0.
    const Metrics blind = metrics_of(make_counts(0, 0, 5, 5));
    EXPECT_TRUE(std::isnan(blind.precision));
    EXPECT_DOUBLE_EQ(blind.recall, 0.0);
    EXPECT_DOUBLE_EQ(blind.f_measure, 0.0);
    // Nothing scored at all.
    const Metrics empty = metrics_of(Counts());
    for (const auto& field : metric_fields()) EXPECT_TRUE(std::isnan(empty.*field.member)) << field.name;
}

TEST(EvalScoring, MeanOverScenesSkipsUndefinedValues) {
    const Metrics a = metrics_of(make_counts(1, 1, 1, 1));  // recall 0.5, F 0.5
    const Metrics b = metrics_of(make_counts(3, 1, 0, 4));  // recall 1, F 6/7
    const Metrics c = metrics_of(make_counts(0, 0, 0, 8));  // recall, precision, F undefined
    const Metrics mean = mean_of({a, b, c});
    EXPECT_DOUBLE_EQ(mean.recall, (0.5 + 1.0) / 2);
    EXPECT_DOUBLE_EQ(mean.f_measure, (0.5 + 6.0 / 7) / 2);
    EXPECT_DOUBLE_EQ(mean.specificity, (0.5 + 0.8 + 1.0) / 3);
    EXPECT_DOUBLE_EQ(mean.pwc, (50.0 + 12.5 + 0.0) / 3);
    EXPECT_TRUE(std::isnan(mean_of({c}).recall));
    EXPECT_TRUE(std::isnan(mean_of({}).f_measure));
}

}  // namespace
}  // namespace kxeval
