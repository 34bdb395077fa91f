// Quality options through the C++ header and the OpenCV adapter: the raw
// options give exactly the plain masks, the program's defaults drop speckle,
// refused options throw.
#include <korvix/korvix.hpp>
#include <korvix/opencv.hpp>
#include <korvix/quality.hpp>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <memory>
#include <random>
#include <string>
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

// Options made without a preset start from the korvix program's defaults,
// as korvix_quality_create with NULL options; "raw" is the library alone.
TEST(QualityBindings, OptionsStartFromTheProgramsDefaults) {
    const std::string defaults = kx::quality::Options::tools_default().text();
    EXPECT_EQ(kx::quality::Options().text(), defaults);
    EXPECT_EQ(kx::quality::Options("post=fill5").text(), kx::quality::Options::tools_default().apply("post=fill5").text());
    EXPECT_EQ(kx::quality::Options("raw").text(), kx::quality::Options::raw().text());
    EXPECT_NE(kx::quality::Options::raw().text(), defaults);
    kx::Subtractor made(kW, kH, kx::quality::Options(), false);
    std::unique_ptr<korvix_quality, void (*)(korvix_quality*)> c(korvix_quality_create(kW, kH, 0, nullptr, nullptr),
                                                                  korvix_quality_delete);
    ASSERT_TRUE(c);
    EXPECT_EQ(made.options().text(), kx::quality::Options(*korvix_quality_get_options(c.get())).text());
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

// The raw options, as a record or as text, give the library's own masks; a
// default-made adapter gives those of the korvix program's defaults.
TEST(QualityBindings, OpenCvAdapterWithRawOptionsGivesThePlainMasks) {
    kx::Subtractor plain(kW, kH, false);
    auto refined = kx::createBackgroundSubtractorKorvix(kx::Params(), kx::quality::Options::raw(), false);
    auto raw_text = kx::createBackgroundSubtractorKorvix("raw", kx::Params(), false);
    auto tuned = kx::createBackgroundSubtractorKorvix(kx::Params(), kx::quality::Options::tools_default(), false);
    auto made = kx::createBackgroundSubtractorKorvix();
    cv::Mat b, r, c, d;
    for (int t = 1; t <= 40; ++t) {
        cv::Mat f = frame_at(t);
        const std::vector<uint8_t> a = bytes(plain.apply(view(f)));
        refined->apply(f, b);
        raw_text->apply(f, r);
        tuned->apply(f, c);
        made->apply(f, d);
        ASSERT_EQ(std::vector<uint8_t>(b.datastart, b.dataend), a) << "frame " << t;
        ASSERT_EQ(cv::countNonZero(b != r), 0) << "frame " << t;
        ASSERT_EQ(cv::countNonZero(c != d), 0) << "frame " << t;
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

namespace {

// Share of the stopped square (it stops at x = 37 from frame 55 on) that a mask sets.
double square_share(const cv::Mat& mask) {
    return cv::countNonZero(mask(cv::Rect(kW - 11, 12, 10, 10))) / 100.0;
}

}  // namespace

TEST(QualityBindings, OpenCvLearningRateSetsHowSoonStillObjectsAreLearnt) {
    // learningRate r in (0, 1] absorbs what stays still for 1/r frames; the
    // default -1 follows the options: after their absorb of 250 frames in a
    // default-made adapter (as MOG2 absorbs a parked object by default,
    // within 250 +- 10 %), never with the raw ones; 0 learns nothing. The
    // square stops at frame 55.
    const struct {
        double rate;
        bool raw;       // the raw options, else the default-made adapter
        int gone_from;  // the frames in which the square must go, 0: never
        int gone_by;
    } cases[] = {{1.0 / 30, true, 55 + 30 - 6, 55 + 30 + 4},
                 {1.0 / 60, true, 55 + 60 - 6, 55 + 60 + 4},
                 {1.0 / 30, false, 55 + 30 - 6, 55 + 30 + 4},
                 {-1, true, 0, 0},
                 {-1, false, 55 + 225, 55 + 275},
                 {0, false, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "rate " << c.rate << (c.raw ? ", raw" : ", default"));
        auto adapter = c.raw ? kx::createBackgroundSubtractorKorvix(kx::Params(), kx::quality::Options::raw(), false)
                             : kx::createBackgroundSubtractorKorvix();
        cv::Mat mask;
        int gone = 0;
        bool seen = false;
        for (int t = 1; t <= 360; ++t) {
            adapter->apply(frame_at(t), mask, t < 20 ? -1 : c.rate);
            if (t == 56) seen = square_share(mask) > 0.9;
            if (t > 56 && !gone && square_share(mask) <= 0.1) gone = t;
        }
        EXPECT_TRUE(seen) << "the stopped square is foreground at first";
        if (c.gone_by == 0) {
            EXPECT_EQ(gone, 0) << "absorbed at frame " << gone;
        } else {
            ASSERT_GT(gone, 0);
            EXPECT_LE(gone, c.gone_by);
            EXPECT_GE(gone, c.gone_from);
        }
    }
}
