// Quality options through the C++ header and the OpenCV adapter: the raw
// options give exactly the plain masks, the program's defaults drop speckle,
// refused options throw.
#include <korvix/korvix.hpp>
#include <korvix/opencv.hpp>
#include <korvix/quality.hpp>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <random>
#include <vector>

namespace {

constexpr int kW = 48, kH = 36;

// A noisy textured frame with a bright square moving right from frame 20 on,
// and at frame 30 one single changed pixel far from the square.
cv::Mat frame_at(int t) {
    cv::Mat f(kH, kW, CV_8UC1);
    std::mt19937 rng(static_cast<unsigned>(t));
    std::uniform_int_distribution<int> noise(-2, 2);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) f.at<uint8_t>(y, x) = static_cast<uint8_t>(80 + 3 * ((x + y) % 7) + noise(rng));
    if (t >= 20) f(cv::Rect(std::min(2 + t - 20, kW - 11), 12, 10, 10)).setTo(220);
    if (t == 30) f.at<uint8_t>(2, 40) = 250;
    return f;
}

std::vector<uint8_t> bytes(const kx::Image& mask) {
    std::vector<uint8_t> out;
    for (int y = 0; y < mask.height(); ++y) out.insert(out.end(), mask.row(y), mask.row(y) + mask.width());
    return out;
}

kx::Image view(cv::Mat& f) { return kx::Image::wrap(f.data, static_cast<int>(f.step[0]), f.cols, f.rows); }

TEST(QualityBindings, RawOptionsGiveThePlainMasksThroughTheHeader) {
    kx::Subtractor plain(kW, kH, false);
    kx::Subtractor refined(kW, kH, kx::quality::Options::raw(), false);
    for (int t = 1; t <= 40; ++t) {
        cv::Mat f = frame_at(t);
        const kx::Image a = plain.apply(view(f)), b = refined.apply(view(f));
        ASSERT_EQ(bytes(a), bytes(b)) << "frame " << t;
    }
}

TEST(QualityBindings, DefaultsDropASingleChangedPixelButKeepTheSquare) {
    kx::quality::Options options = kx::quality::Options::tools_default();
    options.warmup_frames = 0;  // the square appears after the models filled
    kx::Subtractor plain(kW, kH, false);
    kx::Subtractor refined(kW, kH, options, false);
    for (int t = 1; t <= 30; ++t) {
        cv::Mat f = frame_at(t);
        const kx::Image a = plain.apply(view(f)), b = refined.apply(view(f));
        if (t < 30) continue;
        EXPECT_NE(a.row(2)[40], 0);
        EXPECT_EQ(b.row(2)[40], 0);
        for (int y = 13; y < 21; ++y)
            for (int x = 13; x < 21; ++x) EXPECT_NE(b.row(y)[x], 0) << x << "," << y;
    }
    // reset() also forgets the refiner's state; the subtractor fills again.
    refined.reset();
    cv::Mat f = frame_at(31);
    EXPECT_EQ(bytes(refined.apply(view(f))), std::vector<uint8_t>(kW * kH, 0));
}

TEST(QualityBindings, RefusedOptionsThrow) {
    kx::quality::Options bad;
    bad.min_blob_area = -1;
    EXPECT_THROW(kx::Subtractor(kW, kH, bad, false), kx::Error);
    EXPECT_THROW(kx::createBackgroundSubtractorKorvix(kx::Params(), bad, false), cv::Exception);
}

TEST(QualityBindings, OpenCvAdapterWithRawOptionsGivesThePlainMasks) {
    auto plain = kx::createBackgroundSubtractorKorvix(kx::Params(), false);
    auto refined = kx::createBackgroundSubtractorKorvix(kx::Params(), kx::quality::Options::raw(), false);
    auto tuned = kx::createBackgroundSubtractorKorvix(kx::Params(), kx::quality::Options::tools_default(), false);
    cv::Mat a, b, c;
    for (int t = 1; t <= 40; ++t) {
        const cv::Mat f = frame_at(t);
        plain->apply(f, a);
        refined->apply(f, b);
        tuned->apply(f, c);
        ASSERT_EQ(cv::countNonZero(a != b), 0) << "frame " << t;
        ASSERT_EQ(c.size(), f.size());
    }
}

}  // namespace
