// The OpenCV adapter behaves as a cv::BackgroundSubtractor and gives the
// masks of the C++ interface on the same grey frames.
#include <korvix/opencv.hpp>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 40;
constexpr int kHeight = 30;

// Colour scene: a textured background with a bright block walking across.
cv::Mat colour_scene(int t) {
    cv::Mat frame(kHeight, kWidth, CV_8UC3);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            cv::Vec3b& p = frame.at<cv::Vec3b>(y, x);
            p = cv::Vec3b(static_cast<uint8_t>((x * 5 + y * 3) % 180 + 30),
                          static_cast<uint8_t>((x * 11 + y * 7) % 160 + 40),
                          static_cast<uint8_t>((x * 3 + y * 17) % 150 + 50));
            const int left = (t * 2) % kWidth;
            if (t > 16 && x >= left && x < left + 6 && y >= 8 && y < 16) p = cv::Vec3b(255, 255, 255);
        }
    return frame;
}

cv::Mat grey_scene(int t) {
    cv::Mat grey;
    cv::cvtColor(colour_scene(t), grey, cv::COLOR_BGR2GRAY);
    return grey;
}

cv::Mat to_mat(const kx::Image& image) {
    cv::Mat out(image.height(), image.width(), CV_8UC1);
    for (int y = 0; y < out.rows; ++y)
        std::copy(image.row(y), image.row(y) + image.width(), out.ptr(y));
    return out;
}

bool same(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::countNonZero(a != b) == 0;
}

kx::Params fifo_params() {
    kx::Params p;
    p.similarity_update = 0;
    return p;
}

struct InputCase {
    const char* name;
    // Makes the frame given to the adapter from the colour scene.
    cv::Mat (*make)(const cv::Mat& colour, std::vector<cv::Mat>& keep);
};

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
    cv::Mat big(kHeight + 9, kWidth + 21, CV_8UC1, cv::Scalar(7));
    cv::Mat roi = big(cv::Rect(5, 4, kWidth, kHeight));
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
    for (bool threaded : {false, true}) {
        cv::Ptr<kx::BackgroundSubtractorKorvix> adapter =
            kx::createBackgroundSubtractorKorvix(kx::Params(), threaded);
        kx::Subtractor reference(kWidth, kHeight, false);
        int foreground = 0;
        for (int t = 1; t <= 36; ++t) {
            std::vector<cv::Mat> keep;
            cv::Mat colour = colour_scene(t);
            cv::Mat frame = c.make(colour, keep);
            cv::Mat mask;
            adapter->apply(frame, mask);
            cv::Mat grey = grey_scene(t);
            cv::Mat expected =
                to_mat(reference.apply(grey.ptr(), static_cast<int>(grey.step[0])));
            ASSERT_TRUE(same(mask, expected)) << c.name << " frame " << t;
            foreground += cv::countNonZero(mask);
        }
        EXPECT_GT(foreground, 0) << c.name;
        EXPECT_TRUE(adapter->isInitialized());
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, SameMasksAsCpp,
                         ::testing::Values(InputCase{"bgr", as_bgr}, InputCase{"bgra", as_bgra},
                                           InputCase{"grey", as_grey},
                                           InputCase{"grey_roi", as_grey_roi}),
                         [](const ::testing::TestParamInfo<InputCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(OpenCvAdapter, MaskIsBinaryOfTheFrameSizeAndEmptyWhileFilling) {
    cv::Ptr<kx::BackgroundSubtractorKorvix> adapter = kx::createBackgroundSubtractorKorvix();
    EXPECT_EQ(adapter->getFrameSize(), cv::Size());
    cv::Mat mask(3, 3, CV_32F, cv::Scalar(1));  // replaced by the adapter
    const kx::Params defaults;
    for (int t = 1; t <= defaults.fast_num_samples + defaults.slow_num_samples; ++t) {
        adapter->apply(colour_scene(t + 20), mask);
        ASSERT_EQ(mask.type(), CV_8UC1);
        ASSERT_EQ(mask.size(), cv::Size(kWidth, kHeight));
        ASSERT_EQ(cv::countNonZero(mask), 0) << t;
    }
    adapter->apply(colour_scene(40), mask);
    cv::Mat other = (mask != 0) & (mask != 255);
    EXPECT_EQ(cv::countNonZero(other), 0) << "only 0 and 255";
    EXPECT_GT(cv::countNonZero(mask), 0);
    EXPECT_EQ(adapter->getFrameSize(), cv::Size(kWidth, kHeight));
}

TEST(OpenCvAdapter, LearningRateZeroClassifiesWithoutLearning) {
    cv::Ptr<kx::BackgroundSubtractorKorvix> adapter =
        kx::createBackgroundSubtractorKorvix(fifo_params(), false);
    cv::Mat mask;
    for (int t = 1; t <= 16; ++t) adapter->apply(grey_scene(0), mask);
    cv::Mat background_before;
    adapter->getBackgroundImage(background_before);
    // A frame close to the background is background, so learning takes it in.
    cv::Mat near = grey_scene(0) + cv::Scalar(3);
    for (int i = 0; i < 20; ++i) adapter->apply(near, mask, 0.0);
    EXPECT_EQ(cv::countNonZero(mask), 0);
    cv::Mat background_after;
    adapter->getBackgroundImage(background_after);
    EXPECT_TRUE(same(background_before, background_after)) << "nothing was learnt";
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
    int code;
};

TEST(OpenCvAdapter, RefusesFramesWithClearErrors) {
    cv::Ptr<kx::BackgroundSubtractorKorvix> adapter = kx::createBackgroundSubtractorKorvix();
    cv::Mat mask;
    adapter->apply(grey_scene(1), mask);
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
            EXPECT_NE(e.err.find("korvix"), std::string::npos) << c.name;
        }
    }
    try {
        adapter->apply(cv::Mat(kHeight * 2, kWidth, CV_8UC1, cv::Scalar(0)), mask);
    } catch (const cv::Exception& e) {
        EXPECT_NE(e.err.find("40x60"), std::string::npos) << e.err;
        EXPECT_NE(e.err.find("40x30"), std::string::npos) << e.err;
    }
    EXPECT_NO_THROW(adapter->apply(grey_scene(2), mask)) << "the adapter stays usable";
    EXPECT_THROW(adapter->setThresholdIndex(256), cv::Exception);
    EXPECT_THROW(adapter->setThresholdIndex(-1), cv::Exception);
}

TEST(OpenCvAdapter, RefusesInvalidParametersAtCreation) {
    kx::ScopedReportHandler quiet([](const kx::Report&) {});
    kx::Params p;
    p.thresh_min = 1.5f;
    EXPECT_THROW(kx::createBackgroundSubtractorKorvix(p), cv::Exception);
    p = kx::Params();
    p.slow_num_samples = 0;
    EXPECT_THROW(kx::createBackgroundSubtractorKorvix(p), cv::Exception);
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
    const cv::Matx33d shift(1, 0, 4, 0, 1, 0, 0, 0, 1);  // 4 columns to the right
    adapter->move(shift);
    cv::Mat grey = grey_scene(0);
    cv::Mat shifted;
    cv::warpAffine(grey, shifted, cv::Mat(shift).rowRange(0, 2), grey.size());
    adapter->apply(shifted, mask);

    kx::Image view = kx::Image::wrap(shifted.ptr(), static_cast<int>(shifted.step[0]), kWidth,
                                     kHeight);
    reference.move(view, std::array<float, 9>{1, 0, 4, 0, 1, 0, 0, 0, 1});
    cv::Mat expected = to_mat(reference.apply(shifted.ptr(), static_cast<int>(shifted.step[0])));
    EXPECT_TRUE(same(mask, expected));

    EXPECT_THROW(adapter->move(cv::Mat::eye(2, 3, CV_64F)), cv::Exception);
    EXPECT_THROW(adapter->move(cv::Mat::zeros(3, 3, CV_64F)), cv::Exception);
    cv::Mat nan = cv::Mat::eye(3, 3, CV_32F);
    nan.at<float>(0, 2) = std::numeric_limits<float>::quiet_NaN();
    EXPECT_THROW(adapter->move(nan), cv::Exception);
}

TEST(OpenCvAdapter, ClearForgetsWhatWasLearnt) {
    cv::Ptr<kx::BackgroundSubtractorKorvix> adapter = kx::createBackgroundSubtractorKorvix();
    cv::Mat mask;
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
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        long size = 0;
        FILE* status = std::fopen("/proc/self/status", "r");
        char line[256];
        while (status && std::fgets(line, sizeof line, status))
            if (std::sscanf(line, "VmSize: %ld kB", &size) == 1) break;
        if (status) std::fclose(status);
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
            _exit(e.code == cv::Error::StsNoMem ? 0 : 1);
        } catch (...) {
            _exit(2);
        }
        _exit(4);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(wstatus)) << "the child died of a signal";
    EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "1: another OpenCV error, 2: another exception, 4: none";
#endif
}

}  // namespace
