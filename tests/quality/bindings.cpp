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

// The adapter's quality options: set through the one parser (a refusal
// names the key and changes nothing), kept by write/read as their text; a
// file of an older adapter, with thresh_index only, gives a constant index.
TEST(QualityBindings, OpenCvAdapterQualityOptionsThroughTheParser) {
    auto adapter = kx::createBackgroundSubtractorKorvix("defaults,post=fill3", kx::Params(), false);
    EXPECT_EQ(adapter->getQualityOptions(), kx::quality::Options("defaults,post=fill3").text());
    adapter->setQualityOptions("blobs=7");
    EXPECT_NE(adapter->getQualityOptions().find("post=fill3,blobs=7"), std::string::npos);
    try {
        adapter->setQualityOptions("blobs=-1");
        ADD_FAILURE() << "no exception";
    } catch (const cv::Exception& e) {
        EXPECT_NE(std::string(e.what()).find("blobs"), std::string::npos) << e.what();
    }
    EXPECT_NE(adapter->getQualityOptions().find("blobs=7"), std::string::npos);
    adapter->setThresholdIndex(33);
    EXPECT_EQ(adapter->getThresholdIndex(), 33);
    EXPECT_NE(adapter->getQualityOptions().find("index=constant,constant=33"), std::string::npos);

    // write/read round-trips the options, frames already seen or not.
    cv::Mat mask;
    for (int t = 1; t <= 5; ++t) adapter->apply(frame_at(t), mask);
    cv::FileStorage out(".yml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
    adapter->write(out);
    const std::string text = out.releaseAndGetString();
    cv::FileStorage in(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
    auto copy = kx::createBackgroundSubtractorKorvix(kx::Params(), false);
    copy->read(in.root());
    EXPECT_EQ(copy->getQualityOptions(), adapter->getQualityOptions());

    cv::FileStorage old("%YAML:1.0\nthresh_index: 12\n", cv::FileStorage::READ | cv::FileStorage::MEMORY);
    copy->read(old.root());
    EXPECT_EQ(copy->getThresholdIndex(), 12);
    cv::FileStorage bad("%YAML:1.0\nquality: \"post=median4\"\n", cv::FileStorage::READ | cv::FileStorage::MEMORY);
    EXPECT_THROW(copy->read(bad.root()), cv::Exception);
    EXPECT_EQ(copy->getThresholdIndex(), 12);
}

}  // namespace
