// The OpenCV adapter behaves as a cv::BackgroundSubtractor and gives the
// masks of the C++ interface on the same grey frames.
#include <korvix/opencv.hpp>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "stderr_capture.h"

#include <opencv2/core/persistence.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace {

// The frame size also shows up as text: the refusal test below expects "40x30" and "40x60" in the
// error message, so changing either number means changing those strings too.
constexpr int kWidth = 40;
constexpr int kHeight = 30;

// Colour scene: a textured background with a bright block walking across.
cv::Mat colour_scene(int t) {
    cv::Mat frame(kHeight, kWidth, CV_8UC3);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            cv::Vec3b& p = frame.at<cv::Vec3b>(y, x);
            // Channels are in OpenCV's blue, green, red order. The remainders keep them within
            // 30..209, 40..199 and 50..199, so the white block differs from the background by at
            // least 46 in each channel. The background does not depend on t, which makes scene 0
            // the plain background.
            p = cv::Vec3b(static_cast<uint8_t>((x * 5 + y * 3) % 180 + 30),
                          static_cast<uint8_t>((x * 11 + y * 7) % 160 + 40),
                          static_cast<uint8_t>((x * 3 + y * 17) % 150 + 50));
            // The block is 6 columns wide and restarts every 20 frames: t = 17 puts it at columns
            // 34 to 39, t = 18 at 36 to 41, of which only 36 to 39 are in the frame, and t = 20 at
            // 0 to 5. It is cut off at the right edge and does not wrap. The first 16 frames show
            // no block, which gives a model time to fill.
            const int left = (t * 2) % kWidth;
            if (t > 16 && x >= left && x < left + 6 && y >= 8 && y < 16) p = cv::Vec3b(255, 255, 255);
        }
    return frame;
}

cv::Mat grey_scene(int t) {
    cv::Mat grey;
    // This is the same conversion as in as_grey, so a subtractor fed with this frame sees exactly
    // the grey values OpenCV makes from the colour scene.
    cv::cvtColor(colour_scene(t), grey, cv::COLOR_BGR2GRAY);
    return grey;
}

cv::Mat to_mat(const kx::Image& image) {
    // The copy goes row by row, so neither image needs contiguous rows, and the result has pixels
    // of its own that do not depend on the kx::Image.
    cv::Mat out(image.height(), image.width(), CV_8UC1);
    for (int y = 0; y < out.rows; ++y)
        std::copy(image.row(y), image.row(y) + image.width(), out.ptr(y));
    return out;
}

bool same(const cv::Mat& a, const cv::Mat& b) {
    // Size and type come first because comparing matrices that differ in them makes OpenCV throw;
    // the short circuit turns a mismatch into false. countNonZero takes one channel only, so this
    // is for grey images and masks.
    return a.size() == b.size() && a.type() == b.type() && cv::countNonZero(a != b) == 0;
}

// The library alone, for tests that compare with its own masks.
cv::Ptr<kx::BackgroundSubtractorKorvix> raw_adapter(const kx::Params& params, bool threaded) {
    // Passing raw() is what leaves the quality options out; the overload without options uses the
    // korvix program's defaults, whose masks would not match a plain kx::Subtractor.
    return kx::createBackgroundSubtractorKorvix(params, kx::quality::Options::raw(), threaded);
}

kx::Params fifo_params() {
    kx::Params p;
    // All other parameters keep their defaults. The learning test relies on this setting to have
    // the stored samples fully replaced after a run of equal frames.
    p.similarity_update = 0;
    return p;
}

struct InputCase {
    const char* name;
    // Makes the frame given to the adapter from the colour scene.
    cv::Mat (*make)(const cv::Mat& colour, std::vector<cv::Mat>& keep);
};

// Returns a header on the same pixels, with no copy, so the adapter reads the scene's own buffer.
cv::Mat as_bgr(const cv::Mat& colour, std::vector<cv::Mat>&) { return colour; }
cv::Mat as_bgra(const cv::Mat& colour, std::vector<cv::Mat>&) {
    cv::Mat out;
    cv::cvtColor(colour, out, cv::COLOR_BGR2BGRA);
    return out;
}
cv::Mat as_grey(const cv::Mat& colour, std::vector<cv::Mat>&) {
    cv::Mat out;
    cv::cvtColor(colour, out, cv::COLOR_BGR2GRAY);
    return out;
}
// A region of a larger grey image: rows are not contiguous.
cv::Mat as_grey_roi(const cv::Mat& colour, std::vector<cv::Mat>& keep) {
    // The parent's rows are 61 bytes long while the region uses 40 of them, starting at column 5
    // of row 4. An adapter that took the step for the width would read the filler value 7 and
    // drift from row to row.
    cv::Mat big(kHeight + 9, kWidth + 21, CV_8UC1, cv::Scalar(7));
    cv::Mat roi = big(cv::Rect(5, 4, kWidth, kHeight));
    // The region already has the size and type cvtColor wants, so the grey values are written into
    // the parent's pixels instead of a new contiguous matrix. The check on isContinuous below
    // fails if that ever stops being so.
    cv::cvtColor(colour, roi, cv::COLOR_BGR2GRAY);
    keep.push_back(big);
    EXPECT_FALSE(roi.isContinuous());
    return roi;
}

// Test names show the case's name rather than its bytes.
void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

class SameMasksAsCpp : public ::testing::TestWithParam<InputCase> {};

TEST_P(SameMasksAsCpp, OnTheGreyOfEveryInputForm) {
    const InputCase& c = GetParam();
    // The reference is made the same way in both passes, so the threaded adapter is held to the
    // very masks of the unthreaded one.
    for (bool threaded : {false, true}) {
        // Both with their defaults: the korvix program's quality options.
        cv::Ptr<kx::BackgroundSubtractorKorvix> adapter =
            kx::createBackgroundSubtractorKorvix(kx::Params(), threaded);
        kx::Subtractor reference(kWidth, kHeight, kx::quality::Options(), false);
        int foreground = 0;
        // The block enters at frame 17, so 36 frames give 16 of plain background and then 20 with
        // the block, one full crossing of the 40 columns.
        for (int t = 1; t <= 36; ++t) {
            std::vector<cv::Mat> keep;
            cv::Mat colour = colour_scene(t);
            cv::Mat frame = c.make(colour, keep);
            cv::Mat mask;
            adapter->apply(frame, mask);
            cv::Mat grey = grey_scene(t);
            // The reference gets OpenCV's grey whatever form the adapter was given, so for the
            // colour forms this also checks the adapter's own conversion. The step is passed as
            // the row length in bytes.
            cv::Mat expected =
                to_mat(reference.apply(grey.ptr(), static_cast<int>(grey.step[0])));
            // An assertion that stops is used because both sides carry state from frame to frame:
            // after one difference the later frames say nothing new.
            ASSERT_TRUE(same(mask, expected)) << c.name << " frame " << t;
            foreground += cv::countNonZero(mask);
        }
        // Two subtractors that marked nothing at all would agree as well, so some foreground must
        // have been seen for the comparison to count.
        EXPECT_GT(foreground, 0) << c.name;
        EXPECT_TRUE(adapter->isInitialized());
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, SameMasksAsCpp,
                         ::testing::Values(InputCase{"bgr", as_bgr}, InputCase{"bgra", as_bgra},
                                           InputCase{"grey", as_grey},
                                           InputCase{"grey_roi", as_grey_roi}),
                         [](const ::testing::TestParamInfo<InputCase>& info) {
                             // The text becomes part of the test's name, so a new case needs a
                             // unique name without spaces or dashes.
                             return std::string(info.param.name);
                         });

TEST(OpenCvAdapter, MaskIsBinaryOfTheFrameSizeAndEmptyWhileFilling) {
    cv::Ptr<kx::BackgroundSubtractorKorvix> adapter = kx::createBackgroundSubtractorKorvix();
    EXPECT_EQ(adapter->getFrameSize(), cv::Size());
    cv::Mat mask(3, 3, CV_32F, cv::Scalar(1));  // replaced by the adapter
    const kx::Params defaults;
    // The number of filling frames is taken from the parameters, not written out, so the loop
    // follows a change of the defaults.
    for (int t = 1; t <= defaults.fast_num_samples + defaults.slow_num_samples; ++t) {
        // Scenes from 21 on have the block in view and moving (columns 2 to 7 in scene 21). The
        // clear masks therefore come from the filling and not from an empty scene.
        adapter->apply(colour_scene(t + 20), mask);
        ASSERT_EQ(mask.type(), CV_8UC1);
        ASSERT_EQ(mask.size(), cv::Size(kWidth, kHeight));
        ASSERT_EQ(cv::countNonZero(mask), 0) << t;
    }
    // The first frame after filling: the block is at columns 0 to 5, since 40 * 2 % 40 is 0, and
    // must now be marked.
    adapter->apply(colour_scene(40), mask);
    // Each comparison gives 255 where it holds, so the result is nonzero just where a mask byte is
    // neither 0 nor 255.
    cv::Mat other = (mask != 0) & (mask != 255);
    EXPECT_EQ(cv::countNonZero(other), 0) << "only 0 and 255";
    EXPECT_GT(cv::countNonZero(mask), 0);
    EXPECT_EQ(adapter->getFrameSize(), cv::Size(kWidth, kHeight));
}

TEST(OpenCvAdapter, LearningRateZeroClassifiesWithoutLearning) {
    cv::Ptr<kx::BackgroundSubtractorKorvix> adapter = raw_adapter(fifo_params(), false);
    cv::Mat mask;
    // Sixteen equal frames fill the model, so the background image read next is the plain scene.
    for (int t = 1; t <= 16; ++t) adapter->apply(grey_scene(0), mask);
    cv::Mat background_before;
    adapter->getBackgroundImage(background_before);
    // A frame close to the background is background, so learning takes it in.
    cv::Mat near = grey_scene(0) + cv::Scalar(3);
    // The grey values stay at or below 209, so adding 3 never saturates and each pixel differs
    // from the background by exactly 3. The explicit 0.0 is the rate under test.
    for (int i = 0; i < 20; ++i) adapter->apply(near, mask, 0.0);
    // The frame has to count as background here. Were it foreground, an unchanged background image
    // could be due to that and not to the rate of zero.
    EXPECT_EQ(cv::countNonZero(mask), 0);
    cv::Mat background_after;
    adapter->getBackgroundImage(background_after);
    EXPECT_TRUE(same(background_before, background_after)) << "nothing was learnt";
    // Twenty learning frames are enough to replace the stored samples, so the background image
    // must become the new frame exactly, not just move towards it.
    for (int i = 0; i < 20; ++i) adapter->apply(near, mask, 0.5);
    adapter->getBackgroundImage(background_after);
    EXPECT_TRUE(same(background_after, near)) << "any other rate learns";
}

TEST(OpenCvAdapter, BackgroundImageIsTheMedianOfTheSlowSamples) {
    cv::Ptr<kx::BackgroundSubtractorKorvix> adapter = kx::createBackgroundSubtractorKorvix();
    cv::Mat background;
    adapter->getBackgroundImage(background);
    EXPECT_TRUE(background.empty()) << "nothing learnt yet";
    cv::Mat mask;
    // Sorted, the values are 40, 60, 80, 100, 120, 160, 200, so the median is the fourth, 100.
    // Their mean would be about 108.6, which tells the two apart.
    for (int v : {200, 40, 120, 80, 160, 60, 100}) {  // the slow model's 7 frames
        adapter->apply(cv::Mat(kHeight, kWidth, CV_8UC1, cv::Scalar(v)), mask);
    }
    adapter->getBackgroundImage(background);
    ASSERT_EQ(background.type(), CV_8UC1);
    ASSERT_EQ(background.size(), cv::Size(kWidth, kHeight));
    EXPECT_EQ(cv::countNonZero(background != 100), 0);
}

struct BadFrame {
    const char* name;
    cv::Mat frame;
    // The cv::Error code expected; the test reads it from the exception, so each kind of refusal
    // can be told from the others.
    int code;
};

TEST(OpenCvAdapter, RefusesFramesWithClearErrors) {
    cv::Ptr<kx::BackgroundSubtractorKorvix> adapter = kx::createBackgroundSubtractorKorvix();
    cv::Mat mask;
    // The first accepted frame fixes the size at 40x30; without it there would be nothing for the
    // wrongly sized frames to disagree with.
    adapter->apply(grey_scene(1), mask);
    // Each case has one thing wrong. The first two have a usable format and are one column or one
    // row off, the next three have the right size and a format that is refused, and the empty
    // matrix has a code of its own.
    const BadFrame cases[] = {
        {"wider", cv::Mat(kHeight, kWidth + 1, CV_8UC1, cv::Scalar(0)), cv::Error::StsBadSize},
        {"shorter_colour", cv::Mat(kHeight - 1, kWidth, CV_8UC3, cv::Scalar(0)),
         cv::Error::StsBadSize},
        {"float", cv::Mat(kHeight, kWidth, CV_32FC1, cv::Scalar(0)),
         cv::Error::StsUnsupportedFormat},
        {"16_bit", cv::Mat(kHeight, kWidth, CV_16UC1, cv::Scalar(0)),
         cv::Error::StsUnsupportedFormat},
        {"two_channels", cv::Mat(kHeight, kWidth, CV_8UC2, cv::Scalar(0)),
         cv::Error::StsUnsupportedFormat},
        {"empty", cv::Mat(), cv::Error::StsBadArg},
    };
    for (const BadFrame& c : cases) {
        try {
            adapter->apply(c.frame, mask);
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const cv::Exception& e) {
            EXPECT_EQ(e.code, c.code) << c.name << ": " << e.what();
            // The err member is the message alone, while what() also carries the source position,
            // where the library's name could turn up by chance.
            EXPECT_NE(e.err.find("korvix"), std::string::npos) << c.name;
        }
    }
    try {
        adapter->apply(cv::Mat(kHeight * 2, kWidth, CV_8UC1, cv::Scalar(0)), mask);
    } catch (const cv::Exception& e) {
        // Sizes are written width first: 30 * 2 rows of 40 columns read "40x60", and the size in
        // use reads "40x30".
        EXPECT_NE(e.err.find("40x60"), std::string::npos) << e.err;
        EXPECT_NE(e.err.find("40x30"), std::string::npos) << e.err;
    }
    EXPECT_NO_THROW(adapter->apply(grey_scene(2), mask)) << "the adapter stays usable";
    // The threshold index is checked in its setter, unlike setMinMatches, whose value is refused
    // only by the next apply.
    EXPECT_THROW(adapter->setThresholdIndex(256), cv::Exception);
    EXPECT_THROW(adapter->setThresholdIndex(-1), cv::Exception);
}

// Refused parameters are named with their range in the exception, and
// nothing is printed.
TEST(OpenCvAdapter, RefusesInvalidParametersAtCreation) {
    // The capture has to start before the first creation, since the last check wants both refusals
    // to have printed nothing.
    kxtest::StderrCapture capture;
    ASSERT_TRUE(capture.ok());
    kx::Params p;
    // 1.5 has an exact float value, so the message can be compared with the short text "1.5".
    p.thresh_min = 1.5f;
    try {
        kx::createBackgroundSubtractorKorvix(p);
        ADD_FAILURE() << "no exception";
    } catch (const cv::Exception& e) {
        EXPECT_EQ(e.code, cv::Error::StsBadArg);
        EXPECT_NE(e.err.find("thresh_min is 1.5; it must lie in 0..1"), std::string::npos) << e.err;
    }
    // Fresh defaults, so that the zero sample count is the only value left to refuse.
    p = kx::Params();
    p.slow_num_samples = 0;
    EXPECT_THROW(kx::createBackgroundSubtractorKorvix(p), cv::Exception);
    EXPECT_EQ(capture.text(), "");
}

// Each setter: its getter and getParams show the value, and the next frame
// starts a new subtractor with it (all clear while it fills), whose masks
// are those of a C++ subtractor made with the same parameters at that frame.
struct Setter {
    const char* name;
    std::function<void(kx::BackgroundSubtractorKorvix&)> set;
    std::function<bool(const kx::BackgroundSubtractorKorvix&)> shows;
    // Makes the same change on default parameters. These are compared with getParams and also
    // build the reference subtractor. The threaded case leaves them alone, because threading is
    // not part of kx::Params.
    std::function<void(kx::Params&)> expected;
};

class Setters : public ::testing::TestWithParam<Setter> {};

TEST_P(Setters, ShowTheValueAndRenewTheSubtractorWithTheNextFrame) {
    const Setter& c = GetParam();
    // Raw options are needed here because the reference below is built from parameters alone,
    // without quality options.
    cv::Ptr<kx::BackgroundSubtractorKorvix> adapter = raw_adapter(kx::Params(), false);
    cv::Mat mask;
    // Twenty frames fill the subtractor first; otherwise a mask that is clear at frame 21 would
    // not show that a new one had started.
    for (int t = 1; t <= 20; ++t) adapter->apply(grey_scene(t), mask);
    ASSERT_TRUE(adapter->isInitialized());
    c.set(*adapter);
    EXPECT_TRUE(c.shows(*adapter)) << c.name;
    kx::Params expected;
    c.expected(expected);
    EXPECT_TRUE(kx::same_params(adapter->getParams(), expected)) << c.name;
    EXPECT_TRUE(adapter->isInitialized()) << "nothing changes before the next frame";
    // Made only now, so that its first frame is 21, the same as for the adapter's new subtractor.
    // Had it seen earlier frames, its samples would differ.
    kx::Subtractor reference(kWidth, kHeight, false, expected);
    // Forty frames cover the filling and two full crossings of the block, so the changed value has
    // time to act on the masks.
    for (int t = 21; t <= 60; ++t) {
        const cv::Mat grey = grey_scene(t);
        adapter->apply(grey, mask);
        const cv::Mat ref = to_mat(reference.apply(grey.ptr(), static_cast<int>(grey.step[0])));
        ASSERT_TRUE(same(mask, ref)) << c.name << " frame " << t;
        // Scene 21 has the block at columns 2 to 7, yet nothing may be marked. This holds for the
        // threaded case too: changing the threading also starts a new subtractor.
        if (t == 21) {
            EXPECT_EQ(cv::countNonZero(mask), 0) << c.name << ": a new subtractor fills";
        }
    }
}

// A new parameter needs a row with its setter, its getter and its field. 0.02 has no exact float
// value, so thresh_min is compared with a tolerance, while 0.5 and 0.25 are exact. The interval
// case raises both intervals together, because a fast interval of 3 with the other defaults is
// refused, as the next test shows.
INSTANTIATE_TEST_SUITE_P(
    EveryParameter, Setters,
    ::testing::Values(
        Setter{"min_matches", [](auto& a) { a.setMinMatches(3); },
               [](const auto& a) { return a.getMinMatches() == 3; },
               [](kx::Params& p) { p.min_matches = 3; }},
        Setter{"thresh_min", [](auto& a) { a.setThreshMin(0.02); },
               [](const auto& a) { return std::abs(a.getThreshMin() - 0.02) < 1e-6; },
               [](kx::Params& p) { p.thresh_min = 0.02f; }},
        Setter{"thresh_range", [](auto& a) { a.setThreshRange(0.5); },
               [](const auto& a) { return a.getThreshRange() == 0.5; },
               [](kx::Params& p) { p.thresh_range = 0.5f; }},
        Setter{"volatility_thresh", [](auto& a) { a.setVolatilityThresh(0.25); },
               [](const auto& a) { return a.getVolatilityThresh() == 0.25; },
               [](kx::Params& p) { p.volatility_thresh = 0.25f; }},
        Setter{"fast_update_interval", [](auto& a) { a.setFastUpdateInterval(2); a.setSlowUpdateInterval(5); },
               [](const auto& a) { return a.getFastUpdateInterval() == 2 && a.getSlowUpdateInterval() == 5; },
               [](kx::Params& p) { p.fast_update_interval = 2; p.slow_update_interval = 5; }},
        Setter{"fast_num_samples", [](auto& a) { a.setFastNumSamples(4); },
               [](const auto& a) { return a.getFastNumSamples() == 4; },
               [](kx::Params& p) { p.fast_num_samples = 4; }},
        Setter{"slow_num_samples", [](auto& a) { a.setSlowNumSamples(9); },
               [](const auto& a) { return a.getSlowNumSamples() == 9; },
               [](kx::Params& p) { p.slow_num_samples = 9; }},
        Setter{"similarity_update", [](auto& a) { a.setSimilarityUpdate(false); },
               [](const auto& a) { return !a.getSimilarityUpdate(); },
               [](kx::Params& p) { p.similarity_update = 0; }},
        Setter{"neighbor_difference", [](auto& a) { a.setNeighborDifference(true); },
               [](const auto& a) { return a.getNeighborDifference(); },
               [](kx::Params& p) { p.neighbor_difference = 1; }},
        Setter{"threaded", [](auto& a) { a.setThreaded(true); },
               [](const auto& a) { return a.getThreaded(); }, [](kx::Params&) {}},
        Setter{"setParams", [](auto& a) { kx::Params p; p.min_matches = 2; p.slow_num_samples = 5; a.setParams(p); },
               [](const auto& a) { return a.getMinMatches() == 2 && a.getSlowNumSamples() == 5; },
               [](kx::Params& p) { p.min_matches = 2; p.slow_num_samples = 5; }}),
    [](const ::testing::TestParamInfo<Setter>& info) { return std::string(info.param.name); });

// Setting a value back, or to what it was, keeps the subtractor; values
// the library refuses make apply throw and keep the subtractor in use.
TEST(OpenCvAdapter, RefusedSettingsKeepTheSubtractorInUse) {
    cv::Ptr<kx::BackgroundSubtractorKorvix> adapter =
        kx::createBackgroundSubtractorKorvix(kx::Params(), false);
    cv::Mat mask;
    for (int t = 1; t <= 20; ++t) adapter->apply(grey_scene(t), mask);
    adapter->setMinMatches(adapter->getMinMatches());
    adapter->apply(grey_scene(21), mask);
    // One frame cannot fill a new subtractor, so still being initialized proves that the old one
    // was kept.
    EXPECT_TRUE(adapter->isInitialized());
    kxtest::StderrCapture capture;
    // The setter takes 50 without complaint; the range is checked when the next apply tries to
    // build a subtractor with it.
    adapter->setMinMatches(50);
    try {
        adapter->apply(grey_scene(22), mask);
        ADD_FAILURE() << "no exception";
    } catch (const cv::Exception& e) {
        EXPECT_EQ(e.code, cv::Error::StsBadArg);
        EXPECT_NE(e.err.find("min_matches is 50; it must lie in 0..14"), std::string::npos) << e.err;
    }
    // The refused value is still set at this point, but the subtractor built before it stays in
    // place, filled as it was.
    EXPECT_TRUE(adapter->isInitialized());
    adapter->setMinMatches(1);
    adapter->apply(grey_scene(23), mask);
    EXPECT_TRUE(adapter->isInitialized()) << "back to the values in use: no new subtractor";
    kx::Params bad;
    // setParams, in contrast to the single setters, checks the whole set at once and throws
    // itself, so the adapter keeps its fast interval of 1.
    bad.fast_update_interval = 3;
    EXPECT_THROW(adapter->setParams(bad), cv::Exception);
    EXPECT_EQ(adapter->getFastUpdateInterval(), 1) << "a refused setParams changes nothing";
    EXPECT_EQ(capture.text(), "");
}

// write and read through cv::FileStorage keep every setting, in YAML and in
// JSON; a second write gives the same text.
TEST(OpenCvAdapter, WriteAndReadRoundTrip) {
    cv::Ptr<kx::BackgroundSubtractorKorvix> a = kx::createBackgroundSubtractorKorvix();
    a->setMinMatches(3);
    // 0.03125, 0.25 and -0.5 are exact in binary, so the trip through text cannot change them by
    // rounding.
    a->setThreshMin(0.03125);
    a->setThreshRange(0.25);
    a->setVolatilityThresh(-0.5);
    a->setFastUpdateInterval(2);
    a->setFastNumSamples(5);
    a->setSlowUpdateInterval(7);
    a->setSlowNumSamples(6);
    a->setSimilarityUpdate(false);
    a->setNeighborDifference(true);
    a->setThreaded(false);
    a->setThresholdIndex(17);
    for (const char* format : {".yml", ".json"}) {
        // With the MEMORY flag the name only selects the format by its extension and no file is
        // made. The text is complete only once releaseAndGetString has closed the storage.
        cv::FileStorage out(format, cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
        a->write(out);
        const std::string text = out.releaseAndGetString();
        EXPECT_NE(text.find("min_matches"), std::string::npos) << text;
        cv::FileStorage in(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
        // The second adapter starts from the defaults, so the values set above can only have
        // reached it through the text.
        cv::Ptr<kx::BackgroundSubtractorKorvix> b = kx::createBackgroundSubtractorKorvix();
        b->read(in.root());
        EXPECT_TRUE(kx::same_params(a->getParams(), b->getParams())) << format;
        EXPECT_EQ(b->getThreaded(), false) << format;
        EXPECT_EQ(b->getThresholdIndex(), 17) << format;
        cv::FileStorage again(format, cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
        b->write(again);
        EXPECT_EQ(again.releaseAndGetString(), text) << format;
    }
    // A file with a refused value changes nothing.
    cv::FileStorage bad(".yml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
    // 99 lies outside the 0..14 allowed for min_matches. Here read itself throws, without waiting
    // for a frame, and the 3 set earlier must survive.
    bad << "min_matches" << 99;
    cv::FileStorage in(bad.releaseAndGetString(), cv::FileStorage::READ | cv::FileStorage::MEMORY);
    EXPECT_THROW(a->read(in.root()), cv::Exception);
    EXPECT_EQ(a->getMinMatches(), 3);
}

// A move given without a frame happens with the next frame, before it is
// classified: the same as moving the C++ subtractor with that frame.
TEST(OpenCvAdapter, PendingMoveHappensWithTheNextFrame) {
    cv::Ptr<kx::BackgroundSubtractorKorvix> adapter =
        kx::createBackgroundSubtractorKorvix(kx::Params(), false);
    kx::Subtractor reference(kWidth, kHeight, false);
    cv::Mat mask;
    for (int t = 1; t <= 20; ++t) {
        cv::Mat grey = grey_scene(0);
        adapter->apply(grey, mask);
        reference.apply(grey.ptr(), static_cast<int>(grey.step[0]));
    }
    // Maps x to x + 4 and leaves y alone, in homogeneous form; warpAffine takes only the upper two
    // rows.
    const cv::Matx33d shift(1, 0, 4, 0, 1, 0, 0, 0, 1);  // 4 columns to the right
    adapter->move(shift);
    cv::Mat grey = grey_scene(0);
    cv::Mat shifted;
    // The picture moves the same way as the matrix says: column 0 lands in column 4, and the four
    // columns left free are filled with 0, warpAffine's default border.
    cv::warpAffine(grey, shifted, cv::Mat(shift).rowRange(0, 2), grey.size());
    adapter->apply(shifted, mask);

    kx::Image view = kx::Image::wrap(shifted.ptr(), static_cast<int>(shifted.step[0]), kWidth,
                                     kHeight);
    // The reference is moved before it classifies the same frame. The other order would compare
    // the shifted frame with samples still in their old places.
    reference.move(view, std::array<float, 9>{1, 0, 4, 0, 1, 0, 0, 0, 1});
    cv::Mat expected = to_mat(reference.apply(shifted.ptr(), static_cast<int>(shifted.step[0])));
    EXPECT_TRUE(same(mask, expected));

    // These are refused by move itself, not by the next frame: a matrix that is not 3x3, one that
    // cannot be inverted, and one with a NaN in its x shift.
    EXPECT_THROW(adapter->move(cv::Mat::eye(2, 3, CV_64F)), cv::Exception);
    EXPECT_THROW(adapter->move(cv::Mat::zeros(3, 3, CV_64F)), cv::Exception);
    cv::Mat nan = cv::Mat::eye(3, 3, CV_32F);
    nan.at<float>(0, 2) = std::numeric_limits<float>::quiet_NaN();
    EXPECT_THROW(adapter->move(nan), cv::Exception);
}

TEST(OpenCvAdapter, ClearForgetsWhatWasLearnt) {
    cv::Ptr<kx::BackgroundSubtractorKorvix> adapter = kx::createBackgroundSubtractorKorvix();
    cv::Mat mask;
    // Filled and checked first, so that the cleared state below is a real change.
    for (int t = 1; t <= 14; ++t) adapter->apply(grey_scene(0), mask);
    EXPECT_TRUE(adapter->isInitialized());
    adapter->clear();
    EXPECT_FALSE(adapter->isInitialized());
    cv::Mat background;
    adapter->getBackgroundImage(background);
    EXPECT_TRUE(background.empty());
    EXPECT_EQ(adapter->getFrameSize(), cv::Size(kWidth, kHeight)) << "the size stays";
    // Used through the OpenCV base class, as generic code does.
    cv::Ptr<cv::BackgroundSubtractor> base = adapter;
    base->apply(grey_scene(0), mask);
    EXPECT_EQ(base->getDefaultName(), "korvix.BackgroundSubtractorKorvix");
}

// Under an address-space limit the subtractor for a large frame cannot get
// its memory: OpenCV's own out-of-memory error, in a child process that has
// the limit.
TEST(OpenCvAdapter, OutOfMemoryIsOpenCvsNoMemError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve more address space than any limit leaves";
#else
    // The limit holds for a whole process and would starve the tests that follow, hence the child.
    // It leaves through _exit on each path, so it neither runs the parent's exit handlers nor goes
    // on with the test run.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        long size = 0;
        FILE* status = std::fopen("/proc/self/status", "r");
        char line[256];
        // VmSize is given in kB. If the file cannot be opened or has no such line, size stays 0
        // and the child ends with code 3.
        while (status && std::fgets(line, sizeof line, status))
            if (std::sscanf(line, "VmSize: %ld kB", &size) == 1) break;
        if (status) std::fclose(status);
        // The limit is set relative to what the process already maps: 256 MB on top. The frame of
        // 8000 * 8000 = 64,000,000 bytes fits in that, so it is the subtractor's allocation that
        // runs out.
        const rlim_t limit = static_cast<rlim_t>(size) * 1024 + (256u << 20);
        const rlimit as{limit, limit};
        if (size == 0 || setrlimit(RLIMIT_AS, &as) != 0) _exit(3);
        const cv::Mat frame(8000, 8000, CV_8UC1, cv::Scalar(7));  // 64 MB of 1 GB needed
        cv::Ptr<kx::BackgroundSubtractorKorvix> bs =
            kx::createBackgroundSubtractorKorvix(kx::Params(), false);
        cv::Mat mask;
        try {
            bs->apply(frame, mask);
        } catch (const cv::Exception& e) {
            // The exit code is the child's only report: 0 for the expected error, 1 for another
            // OpenCV error, 2 for another exception, and 4 below when apply returned normally.
            _exit(e.code == cv::Error::StsNoMem ? 0 : 1);
        } catch (...) {
            _exit(2);
        }
        _exit(4);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    // Must come before the exit status is read, which has a meaning only for a child that ended by
    // exiting.
    ASSERT_TRUE(WIFEXITED(wstatus)) << "the child died of a signal";
    EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "1: another OpenCV error, 2: another exception, 4: none";
#endif
}

}  // namespace
