// The C++ header against the C API it wraps: same masks, refused input,
// ownership, report routing.
#include <korvix/korvix.hpp>
#include <korvix/zv_faults.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "stderr_capture.h"

#include <atomic>
#include <cstring>
#include <random>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Drives kx::Subtractor, kx::Image and the report handlers over small synthetic frames, and
// compares the results with direct C calls, with a second subtractor or with fixed values.
// Typically scene(t) builds a frame, apply() turns it into a mask, and pixels() flattens that into
// a vector without row padding, so that images of different strides compare directly. The reporter
// pointer and the armed image fault are shared by the whole process: a test that changes one sets
// it back at its end, and later tests rely on that.
constexpr int kWidth = 48;
constexpr int kHeight = 36;

// A textured background with a bright square that walks across it: enough
// for the masks to have both foreground and background.
kx::Image scene(int t, int width = kWidth, int height = kHeight) {
    kx::Image image(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Background values lie in 20..219, so the square's 250 differs from them by at least
            // 31. At x = 10, y = 10 the sum is 200, which wraps to 0 and gives 20.
            int v = (x * 7 + y * 13) % 200 + 20;
            // The square's left edge wraps at the width but the square itself does not: at t = 17
            // and width 48 it starts at 51 % 48 = 3, while at t = 31 it starts at 45 and only
            // columns 45 to 47 are drawn.
            const int left = (t * 3) % width;
            // Up to t = 16 the scene is still, which is longer than the 14 frames that fill the
            // default models, so these fill with pure background before the square appears.
            if (t > 16 && x >= left && x < left + 8 && y >= 10 && y < 18) v = 250;
            image.row(y)[x] = static_cast<uint8_t>(v);
        }
    return image;
}

std::vector<uint8_t> pixels(const kx::Image& image) {
    std::vector<uint8_t> out;
    for (int y = 0; y < image.height(); ++y)
        out.insert(out.end(), image.row(y), image.row(y) + image.width());
    return out;
}

// The same flattening for a C handle: the stride comes back from the read call, and the result
// holds width * height bytes, so it can be compared with the vector from the other overload.
std::vector<uint8_t> pixels(const zv_image* image) {
    int32_t stride = 0;
    const uint8_t* p = zv_image_read_pixels_c(image, 0, &stride);
    std::vector<uint8_t> out;
    for (int y = 0; y < zv_image_get_height(image); ++y)
        out.insert(out.end(), p + y * stride, p + y * stride + zv_image_get_width(image));
    return out;
}

// Counts any non-zero value, so that callers do not depend on which value marks foreground.
size_t count_set(const std::vector<uint8_t>& mask) {
    size_t n = 0;
    for (uint8_t v : mask) n += v != 0;
    return n;
}

struct ParamCase {
    const char* name;
    int32_t min_matches;
    bool similarity;
    bool neighbor;
    bool threaded;
};

// Test names show the case's name rather than its bytes.
void PrintTo(const ParamCase& c, std::ostream* os) { *os << c.name; }

class SameMasksAsC : public ::testing::TestWithParam<ParamCase> {};

// apply() is calc_foreground then update with the mask, on frames stamped
// 1, 2, 3, ...: the C calls made by hand must give the same masks.
TEST_P(SameMasksAsC, ApplyEqualsCalcForegroundThenUpdate) {
    const ParamCase& c = GetParam();
    kx::Params params;
    params.min_matches = c.min_matches;
    params.similarity_update = c.similarity;
    params.neighbor_difference = c.neighbor;

    kx::Subtractor subtractor(kWidth, kHeight, c.threaded, params);
    // The third argument stays 0 whatever c.threaded is, so the threaded cases also require that
    // threading leaves the masks unchanged.
    korvix* reference = korvix_create(kWidth, kHeight, 0, &params);
    ASSERT_NE(reference, nullptr);
    kx::Image index(kWidth, kHeight);  // uniform index 0, the default

    size_t foreground = 0;
    for (int t = 1; t <= 40; ++t) {
        kx::Image frame = scene(t);
        const int64_t before = frame.time();
        kx::Image mask = subtractor.apply(frame);
        EXPECT_EQ(frame.time(), before) << "apply must not restamp the caller's frame";

        // The stamp goes on a clone because the caller's frame must keep its own time. It is t
        // because the subtractor's counter starts at 1 and goes up by one per applied frame.
        kx::Image stamped = frame.clone();
        stamped.set_time(t);
        zv_image* expected = korvix_calc_foreground(reference, stamped.get(), index.get());
        ASSERT_NE(expected, nullptr);
        // The update must follow the classification of the same frame and use its mask. In another
        // order the reference would learn different samples, and its later masks would drift from
        // those of apply().
        korvix_update(reference, stamped.get(), expected);

        ASSERT_EQ(mask.format(), kx::Format::Binary);
        ASSERT_EQ(pixels(mask), pixels(expected)) << "frame " << t;
        foreground += count_set(pixels(mask));
        zv_image_delete(expected);
    }
    // Two empty masks are equal as well, so without this check the comparison could pass on frames
    // that show nothing.
    EXPECT_GT(foreground, 0u) << "the walking square should be seen";
    EXPECT_TRUE(subtractor.initialized());
    korvix_delete(reference);
}

// The lambda makes each case's name part of the test name, so names must be unique and consist of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Params, SameMasksAsC,
    ::testing::Values(ParamCase{"defaults_threaded", 1, true, false, true},
                      ParamCase{"defaults_unthreaded", 1, true, false, false},
                      ParamCase{"fifo", 1, false, false, true},
                      ParamCase{"count_form", 3, true, false, true},
                      ParamCase{"neighbourhood", 2, false, true, false}),
    [](const ::testing::TestParamInfo<ParamCase>& info) { return std::string(info.param.name); });

TEST(Subtractor, ExplicitTimeStampsAndRawPixelsGiveTheSameMasks) {
    kx::Subtractor a(kWidth, kHeight, false);
    kx::Subtractor b(kWidth, kHeight, false);
    for (int t = 1; t <= 30; ++t) {
        kx::Image frame = scene(t);
        // b gets its pixels through a padded caller buffer and explicit stamps.
        const int stride = kWidth + 13;
        // Rows are 61 bytes apart with 13 padding bytes of value 77. A reader that took the width
        // for the stride would pick up padding from the second row on, and the masks would differ.
        std::vector<uint8_t> buffer(static_cast<size_t>(stride) * kHeight, 77);
        for (int y = 0; y < kHeight; ++y)
            std::memcpy(&buffer[static_cast<size_t>(y) * stride], frame.row(y), kWidth);
        kx::Image ma = a.apply(frame);
        // Here the stamps run from 101 to 130, while the counter of a runs from 1 to 30. Both
        // advance by one per frame, so equal masks show that the offset of the stamps does not
        // matter.
        kx::Image mb = b.apply(buffer.data(), stride, 100 + t);
        ASSERT_EQ(pixels(ma), pixels(mb)) << "frame " << t;
    }
    EXPECT_EQ(a.next_time(), 31);
    EXPECT_EQ(b.next_time(), 131) << "the counter goes on after an explicit stamp";
}

TEST(Subtractor, ClassifyDoesNotLearn) {
    kx::Subtractor subtractor(kWidth, kHeight, false);
    for (int t = 1; t <= 20; ++t) subtractor.apply(scene(t));
    // Holds copies of the sample pixels taken before the classification, so that a later change in
    // the models cannot show up on both sides of the comparison.
    std::vector<std::vector<uint8_t>> before;
    for (kx::Model model : {kx::Model::Fast, kx::Model::Slow})
        for (int i = 0; i < subtractor.num_samples(model); ++i)
            before.push_back(pixels(*subtractor.sample(model, i)));
    kx::Image odd(kWidth, kHeight);
    // Grey 3 lies below 20, the darkest value scene() produces, so classifying this frame should
    // find foreground. If nothing were found, unchanged samples would prove little.
    odd.fill(3);
    size_t foreground = 0;
    for (int i = 0; i < 10; ++i) foreground += count_set(pixels(subtractor.classify(odd)));
    EXPECT_GT(foreground, 0u);
    std::vector<std::vector<uint8_t>> after;
    for (kx::Model model : {kx::Model::Fast, kx::Model::Slow})
        for (int i = 0; i < subtractor.num_samples(model); ++i)
            after.push_back(pixels(*subtractor.sample(model, i)));
    EXPECT_EQ(before, after);
    // 20 applied and 10 classified frames have used the stamps 1 to 30.
    EXPECT_EQ(subtractor.next_time(), 31) << "classified frames are stamped too";
}

TEST(Subtractor, FillsAndResets) {
    kx::Subtractor subtractor(kWidth, kHeight);
    const kx::Params defaults;
    const int needed = defaults.fast_num_samples + defaults.slow_num_samples;
    kx::Image frame = scene(0);
    for (int i = 0; i < needed; ++i) {
        // Checked before the apply, so even the last round, i = needed - 1, must still find the
        // models unfilled; the frame applied in that round completes them.
        EXPECT_FALSE(subtractor.initialized()) << i;
        EXPECT_EQ(count_set(pixels(subtractor.apply(frame))), 0u) << "filling gives an empty mask";
    }
    EXPECT_TRUE(subtractor.initialized());
    EXPECT_EQ(subtractor.num_samples(kx::Model::Fast), defaults.fast_num_samples);
    EXPECT_EQ(subtractor.num_samples(kx::Model::Slow), defaults.slow_num_samples);
    subtractor.reset();
    EXPECT_FALSE(subtractor.initialized());
    EXPECT_EQ(subtractor.num_samples(kx::Model::Slow), 0);
    EXPECT_FALSE(subtractor.background().has_value());
    EXPECT_FALSE(subtractor.sample(kx::Model::Slow, 0).has_value());
}

// The background is the per-pixel median of the slow model, whatever the
// order in which the samples arrived.
TEST(Subtractor, BackgroundIsTheMedianOfTheSlowSamples) {
    for (bool similarity : {true, false}) {
        kx::Params params;
        params.similarity_update = similarity;
        kx::Subtractor subtractor(4, 3, false, params);
        // Sorted, the values are 10, 20, 30, 50, 60, 70, 90, so the median is 50. The value that
        // arrived in the middle is 30, the last is 60 and the mean is about 47, so picking any of
        // those instead would fail the check.
        const int values[] = {90, 10, 70, 30, 50, 20, 60};  // the slow model's 7 frames
        int64_t t = 0;
        for (int v : values) {
            kx::Image frame(4, 3);
            frame.fill(static_cast<uint8_t>(v));
            frame.set_time(++t);
            // Learns without a mask. The stamps are set by hand, 1 to 7, because the frame goes to
            // update() directly.
            subtractor.update(frame);
        }
        ASSERT_EQ(subtractor.num_samples(kx::Model::Slow), 7);
        std::optional<kx::Image> background = subtractor.background();
        ASSERT_TRUE(background.has_value());
        EXPECT_EQ(pixels(*background), std::vector<uint8_t>(12, 50)) << similarity;
        std::optional<kx::Image> first = subtractor.sample(kx::Model::Slow, 0);
        ASSERT_TRUE(first.has_value());
        // The returned sample owns its pixels, so the caller may keep it while the subtractor goes
        // on learning.
        EXPECT_FALSE(first->is_view());
    }
}

TEST(Subtractor, MovesWithAHomography) {
    kx::Subtractor subtractor(kWidth, kHeight, false);
    // 14 frames fill both default models, so the move acts on complete ones.
    for (int t = 1; t <= 14; ++t) subtractor.apply(scene(0));
    // The identity leaves each pixel where it is, so the unchanged scene must still match the
    // moved samples and give an empty mask.
    const std::array<float, 9> identity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    subtractor.move(scene(0), identity);
    EXPECT_EQ(count_set(pixels(subtractor.apply(scene(0)))), 0u);
    // An all-zero matrix has no inverse and cannot serve as a homography, so the move has to
    // throw.
    const std::array<float, 9> singular = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    kx::ScopedReportHandler quiet([](const kx::Report&) {});
    EXPECT_THROW(subtractor.move(scene(0), singular), kx::Error);
    EXPECT_NO_THROW(subtractor.apply(scene(0))) << "a failed move leaves the subtractor usable";
}

struct BadInput {
    const char* name;
    int width, height;
    kx::Format format;
    // Searched for anywhere in the message, so the wording around it may change. For a wrong size
    // it is the size of the refused frame, such as 47x36.
    const char* expected;  // part of the message
};

TEST(Subtractor, RefusesFramesThatDoNotFit) {
    const BadInput cases[] = {
        {"narrower", kWidth - 1, kHeight, kx::Format::Grey, "47x36"},
        {"taller", kWidth, kHeight + 1, kx::Format::Grey, "48x37"},
        {"mask_as_frame", kWidth, kHeight, kx::Format::Binary, "Format::Grey"},
    };
    kx::Subtractor subtractor(kWidth, kHeight);
    for (const BadInput& c : cases) {
        kx::Image frame(c.width, c.height, c.format);
        try {
            subtractor.apply(frame);
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const kx::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos)
                << c.name << ": " << e.what();
        }
        // The separate calls must refuse the same frames as apply(), since a caller can use them
        // without it.
        EXPECT_THROW(subtractor.calc_foreground(frame), kx::Error) << c.name;
        EXPECT_THROW(subtractor.update(frame), kx::Error) << c.name;
    }
    EXPECT_THROW(subtractor.apply(kx::Image()), kx::Error);
    kx::Image frame(kWidth, kHeight);
    // The size fits and only the format is wrong: a mask has to be Binary. The next check but one
    // is the reverse case, a Binary image as the second argument of apply().
    kx::Image grey_mask(kWidth, kHeight, kx::Format::Grey);
    EXPECT_THROW(subtractor.update(frame, grey_mask), kx::Error);
    EXPECT_THROW(subtractor.apply(frame, kx::Image(kWidth, kHeight, kx::Format::Binary)), kx::Error);
    // Refusal has to come before stamping: had a refused frame taken a stamp, the counter would
    // have moved past its starting value of 1.
    EXPECT_EQ(subtractor.next_time(), 1) << "refused frames use no time stamp";
}

TEST(Subtractor, RefusesSizesAndParameters) {
    kx::ScopedReportHandler quiet([](const kx::Report&) {});
    EXPECT_THROW(kx::Subtractor(0, 10), kx::Error);
    EXPECT_THROW(kx::Subtractor(10, -1), kx::Error);
    kx::Params params;
    // One more than all samples together, 15 with the defaults, so that no pixel could ever reach
    // it.
    params.min_matches = params.fast_num_samples + params.slow_num_samples + 1;
    EXPECT_THROW(kx::Subtractor(10, 10, false, params), kx::Error);
    params = kx::Params();
    // The slow interval must be strictly above the fast one, so equal intervals are the nearest
    // refused case.
    params.fast_update_interval = params.slow_update_interval;
    EXPECT_THROW(kx::Subtractor(10, 10, params), kx::Error);
}

// describe_invalid names the parameter that korvix_create refuses and what it
// allows, and accepts exactly what the library accepts.
TEST(Subtractor, DescribeInvalidAgreesWithTheLibrary) {
    struct Case {
        const char* name;
        // A plain function pointer, which only lambdas without captures convert to.
        void (*change)(korvix_params&);
        const char* expected;  // start of the description; "" when accepted
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The lambdas in the table cannot capture the local nan, but they can name a static variable,
    // so the value is passed to them through this one.
    static float s_nan;
    s_nan = nan;
    const Case cases[] = {
        {"defaults", [](korvix_params&) {}, ""},
        {"min_matches_negative", [](korvix_params& p) { p.min_matches = -1; }, "min_matches is -1; it must lie in 0..14"},
        {"min_matches_all", [](korvix_params& p) { p.min_matches = 14; }, ""},
        {"min_matches_above", [](korvix_params& p) { p.min_matches = 15; }, "min_matches is 15; it must lie in 0..14"},
        {"thresh_min_above", [](korvix_params& p) { p.thresh_min = 1.5f; }, "thresh_min is 1.5; it must lie in 0..1"},
        {"thresh_min_nan", [](korvix_params& p) { p.thresh_min = s_nan; }, "thresh_min is nan"},
        {"thresh_range_negative", [](korvix_params& p) { p.thresh_range = -0.1f; }, "thresh_range is -0.1"},
        {"thresh_one", [](korvix_params& p) { p.thresh_min = p.thresh_range = 1; }, ""},
        {"fast_interval_zero", [](korvix_params& p) { p.fast_update_interval = 0; }, "fast_update_interval is 0; it must be at least 1"},
        {"fast_samples_zero", [](korvix_params& p) { p.fast_num_samples = 0; p.min_matches = 0; }, "fast_num_samples is 0"},
        {"slow_not_above_fast", [](korvix_params& p) { p.slow_update_interval = 1; }, "slow_update_interval is 1; it must be above fast_update_interval (1)"},
        {"slow_samples_negative", [](korvix_params& p) { p.slow_num_samples = -3; p.min_matches = 0; }, "slow_num_samples is -3"},
        {"volatility_large", [](korvix_params& p) { p.volatility_thresh = 40000; }, "volatility_thresh is 40000"},
        {"volatility_nan", [](korvix_params& p) { p.volatility_thresh = s_nan; }, "volatility_thresh is nan"},
        {"volatility_negative", [](korvix_params& p) { p.volatility_thresh = -5; }, ""},
    };
    const logger_reporter_fn saved = logger_reporter;
    // Several cases make korvix_create refuse its parameters on purpose, so the process-wide
    // reporter is taken out for the loop and put back after it.
    logger_reporter = nullptr;
    for (const Case& c : cases) {
        korvix_params p = korvix_default_params;
        c.change(p);
        korvix* k = korvix_create(4, 4, 0, &p);
        const std::string why = kx::describe_invalid(p);
        // Checks both directions: a refused set must have a description, and an accepted one must
        // have none.
        EXPECT_EQ(k != nullptr, why.empty()) << c.name << ": " << why;
        // Searching backwards from position 0 can match only at the start of the text, so this is
        // a prefix test. The parameter's name must therefore come first in the description.
        EXPECT_EQ(why.rfind(c.expected, 0), 0u) << c.name << ": " << why;
        korvix_delete(k);
    }
    logger_reporter = saved;
}

// A refused creation and a failing frame become one kx::Error that carries
// the library's own reports (the workers' too), and nothing reaches stderr.
TEST(Subtractor, FailuresCarryTheLibraryReportsAndPrintNothing) {
    // The silence checked below means something only while the default reporter is installed, so
    // the test first makes sure that no earlier test left another one.
    ASSERT_EQ(logger_reporter, &logger_report_default);
    kx::Params params;
    params.min_matches = 20;
    {
        kxtest::StderrCapture capture;
        ASSERT_TRUE(capture.ok());
        try {
            kx::Subtractor refused(16, 12, false, params);
            ADD_FAILURE() << "no exception";
        } catch (const kx::Error& e) {
            // The library's reports, callee first: the subtractor's, then its handle's.
            EXPECT_STREQ(e.what(), "kx::Subtractor: min_matches is 20; it must lie in 0..14 "
                                   "(fast_num_samples + slow_num_samples) "
                                   "(korvix_create: Invalid params; "
                                   "korvix_quality_create: Creating the subtractor failed)");
        }
        EXPECT_EQ(capture.text(), "");
    }
    // Each failing image step of one threaded frame: the error names the
    // library's reports, and stderr stays empty.
    int failures = 0;
    // Each round makes the n-th image step fail, with n going up by one, and the loop ends at the
    // first n that the frame no longer reaches. So the number of steps need not be known here, and
    // the bound of 2000 only stops a run that would not end.
    for (int64_t n = 1;; ++n) {
        ASSERT_LT(n, 2000);
        kx::Subtractor subtractor(kWidth, kHeight, true);
        // The models are filled before the fault is armed, so the count starts with the frame
        // under test and not with creation or learning.
        for (int t = 1; t <= 14; ++t) subtractor.apply(scene(0));
        kxtest::StderrCapture capture;
        zv_fault_fail_nth(n, ZV_FAULT_IMAGE);
        std::string what;
        try {
            // scene(20) is built with the fault already armed, so any image steps it takes count
            // too. That is why the check on the message asks only for the prefix kx:: and not for
            // one function.
            subtractor.apply(scene(20));
        } catch (const kx::Error& e) {
            what = e.what();
        }
        // Read before the fault is disarmed. Disarming then comes before the next round, which
        // creates and fills a new subtractor that must not fail.
        const bool triggered = zv_fault_triggered() != 0;
        zv_fault_fail_nth(0, 0);
        const std::string printed = capture.text();
        if (!triggered) break;
        // A step whose failure the library absorbs (the frame still gets its
        // mask) has its reports printed: the user hears of it once.
        if (what.empty()) continue;
        EXPECT_EQ(printed, "") << n;
        ++failures;
        EXPECT_EQ(what.rfind("kx::", 0), 0u) << what;
        EXPECT_NE(what.find(" ("), std::string::npos) << "no library report in: " << what;
    }
    // At least two steps must have led to an exception; otherwise the checks on the message would
    // hardly have run.
    EXPECT_GE(failures, 2);
}

TEST(Subtractor, MovedFromIsRefusedAndMovedToWorks) {
    kx::Subtractor a(kWidth, kHeight);
    for (int t = 1; t <= 14; ++t) a.apply(scene(0));
    kx::Subtractor b = std::move(a);
    EXPECT_TRUE(b.initialized());
    // A moved-from subtractor still answers this query, with false, while apply() and reset()
    // throw because they have nothing to work on.
    EXPECT_FALSE(a.initialized());  // NOLINT(bugprone-use-after-move)
    EXPECT_THROW(a.apply(scene(0)), kx::Error);
    EXPECT_THROW(a.reset(), kx::Error);
    EXPECT_EQ(count_set(pixels(b.apply(scene(0)))), 0u);
}

TEST(Image, WrapIsAViewOfCallerMemory) {
    std::vector<uint8_t> memory(10 * 4, 0);
    // The arguments are memory, stride, width and height: rows of 7 pixels that start 10 bytes
    // apart. Byte 36 is therefore the last pixel of the last row, and byte 37 the first padding
    // byte after it.
    kx::Image view = kx::Image::wrap(memory.data(), 10, 7, 4);
    EXPECT_TRUE(view.is_view());
    EXPECT_EQ(view.stride(), 10);
    EXPECT_EQ(view.data(), memory.data());
    view.fill(9);
    EXPECT_EQ(memory[3 * 10 + 6], 9);
    EXPECT_EQ(memory[3 * 10 + 7], 0) << "fill stays inside the width";
    view.set_time(42);
    kx::Image copy = view.clone();
    EXPECT_FALSE(copy.is_view());
    EXPECT_EQ(copy.time(), 42);
    memory[0] = 1;
    EXPECT_EQ(copy.row(0)[0], 9) << "a clone owns its pixels";

    kx::Image moved = std::move(view);
    // Moving hands over the view itself, so the new image still refers to the caller's memory and
    // the old one becomes empty with width 0.
    EXPECT_TRUE(moved.is_view());
    EXPECT_TRUE(view.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(view.width(), 0);
}

TEST(Image, RefusesBadArguments) {
    uint8_t byte = 0;
    kx::ScopedReportHandler quiet([](const kx::Report&) {});
    EXPECT_THROW(kx::Image::wrap(nullptr, 4, 4, 4), kx::Error);
    // A stride of 3 is shorter than the width of 4, so rows would overlap. Only one byte exists
    // behind the pointer, so the refusal must come before any pixel is touched.
    EXPECT_THROW(kx::Image::wrap(&byte, 3, 4, 1), kx::Error);
    EXPECT_THROW(kx::Image::wrap(&byte, 1, 0, 1), kx::Error);
    EXPECT_THROW(kx::Image(0, 5), kx::Error);
    EXPECT_THROW(kx::Image(5, -5), kx::Error);
    kx::Image one(1, 1);
    EXPECT_EQ(one.row(0)[0], 0) << "new images are cleared";
}

// Global because the reporter is a plain C function pointer and cannot carry a reference to a
// local counter.
std::atomic<int> plain_reports{0};
void count_plain_report(int32_t, const char*, const char*, int32_t, const char*, ...) {
    ++plain_reports;
}

TEST(Reports, RoutedToTheHandlerAndRestored) {
    const logger_reporter_fn original = logger_reporter;
    logger_reporter = &count_plain_report;  // stands for the reporter a program had before
    plain_reports = 0;
    std::vector<kx::Report> seen;
    {
        kx::ScopedReportHandler handler([&](const kx::Report& r) { seen.push_back(r); });
        // Resetting a null handle is a short way to cause exactly one report, so the size of seen
        // can be followed step by step: 1 here, still 1 after the inner handler's report, 2 once
        // the outer one is back, and 2 to the end.
        korvix_reset(nullptr);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].level, -2);
        EXPECT_EQ(seen[0].function, "korvix_reset");
        EXPECT_EQ(seen[0].message, "Invalid param");
        EXPECT_GT(seen[0].line, 0);
        {
            kx::ScopedReportHandler inner([](const kx::Report&) {});
            korvix_reset(nullptr);
        }
        EXPECT_EQ(seen.size(), 1u) << "the inner handler took the report";
        korvix_reset(nullptr);
        EXPECT_EQ(seen.size(), 2u) << "the outer handler is back";
    }
    EXPECT_EQ(plain_reports, 0);
    korvix_reset(nullptr);
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(plain_reports, 1) << "without a handler reports go to the reporter from before";
    logger_reporter = original;
}

TEST(Reports, AThrowingHandlerDoesNotUnwindIntoTheLibrary) {
    // The report is made from inside a C function, so the exception has to be caught before it
    // gets back there.
    kx::ScopedReportHandler handler([](const kx::Report&) { throw std::runtime_error("no"); });
    EXPECT_NO_THROW(korvix_reset(nullptr));
}

TEST(Reports, HandlerCalledFromManyThreadsWhileItIsReplaced) {
    // The counters are atomic because the handler runs on four threads at once. They are declared
    // before the handler that refers to them, so they outlive it.
    std::atomic<int> first{0}, second{0};
    kx::ScopedReportHandler handler([&](const kx::Report&) { ++first; });
    std::vector<std::thread> threads;
    constexpr int kThreads = 4, kReports = 500;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([] {
            for (int j = 0; j < kReports; ++j) korvix_reset(nullptr);
        });
    // Makes 100 replacements while the threads report. The last one installs a handler that counts
    // in first again.
    for (int j = 0; j < 50; ++j) {
        kx::set_report_handler([&](const kx::Report&) { ++second; });
        kx::set_report_handler([&](const kx::Report&) { ++first; });
    }
    // Joining comes before the counters are read, since a thread still running could add to them
    // between the two reads.
    for (std::thread& t : threads) t.join();
    // How the reports split between the counters depends on timing, but the sum must be 4 * 500 =
    // 2000: a report lost during a replacement would lower it, and one delivered twice would raise
    // it.
    EXPECT_EQ(first + second, kThreads * kReports) << "every report reaches exactly one handler";
}

}  // namespace
