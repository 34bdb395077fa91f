// Foreground computation: thresholds, volatility raise, count and mask forms.
#include "fastpath_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

using namespace kxtest;

namespace {

// Checks the masks of korvix_calc_foreground against verdicts worked out by hand. In most tests
// filled() first teaches a handle 14 samples from a pixel function; one more frame is then judged,
// and the test compares the mask and often also thresh_image and the volatility, which the call
// leaves in the handle. A pixel is foreground when fewer than min_matches samples differ from the
// frame by less than the pixel's threshold. Other tests cover a handle still filling, refused
// input, a repeated call and injected faults, where the state left behind matters as much as the
// result.
constexpr int W = 64, H = 48;

using PixelFn = std::function<int(int call, int x, int y)>;

// A handle whose 14 samples were learnt from fn(call, x, y), calls 0..6
// going to the slow model and 7..13 to the fast one, stamped 1..14.
Korvix filled(const korvix_params& p, const PixelFn& fn, bool threaded = false) {
    Korvix k = make_korvix(W, H, threaded, &p);
    // A null handle goes back to the caller, whose ASSERT_TRUE ends the test, before korvix_update
    // could be given it.
    if (!k) return k;
    // A clear mask calls the whole frame background in each update, so the samples do not depend
    // on earlier verdicts.
    Image mask = make_clear_mask(W, H);
    for (int call = 0; call < 14; ++call) {
        // The last stamp is 14, so a new frame needs 15 or more; VolatilityRaisesThresholds
        // repeats 14 on purpose.
        Image f = make_frame(W, H, call + 1, [&](int x, int y) { return fn(call, x, y); });
        korvix_update(k.get(), f.get(), mask.get());
    }
    return k;
}

// The thresholds keep their defaults, 10 to 50 grey levels, so samples that differ from the frame
// by 0 or by 100 are clear matches or clear misses.
korvix_params params_with(int min_matches, bool similarity = true) {
    korvix_params p = korvix_default_params;
    p.min_matches = min_matches;
    p.similarity_update = similarity ? 1 : 0;
    return p;
}

// A single index value gives the whole frame one table threshold; 0 picks the lowest, 10 grey
// levels with the defaults.
Image uniform_index(int value) { return make_uniform(W, H, ZV_FORMAT_U8, value); }

// Per test pixel: how many slow and fast samples equal the frame (100); the
// other samples are 200. Every other pixel is 100 in samples and frame, so
// the brightness does not change and the volatility stays 0.
struct MatchCase {
    // Each is 0..7, as a model holds 7 samples, and only their sum decides: 2 slow and 1 fast make
    // 3 matches, which is background up to min_matches 3 and foreground for 14.
    int slow, fast;
    const char* expected;  // foreground for min_matches 0, 1, 2, 3, 14: 'F' or '.'
};
const MatchCase kMatchCases[] = {
    {0, 0, ".FFFF"}, {1, 0, "..FFF"}, {0, 1, "..FFF"}, {1, 1, "...FF"}, {2, 0, "...FF"},
    {0, 2, "...FF"}, {3, 0, "....F"}, {2, 1, "....F"}, {7, 6, "....F"}, {7, 7, "....."},
};
// Entry m belongs to character m of MatchCase::expected, so a value added here needs a letter in
// each of those strings.
const int kMinMatches[] = {0, 1, 2, 3, 14};

// Runs with the similarity update off and on, since that setting may not change a verdict.
TEST(KorvixForeground, MatchesOfBothModelsAgainstMinMatches) {
    auto sample = [](int call, int x, int y) {
        // Case i sits at x = 4 * i in row 10, so the ten cases end at x = 36 with three plain
        // pixels between neighbours.
        if (y != 10 || x % 4 != 0 || x / 4 >= static_cast<int>(std::size(kMatchCases))) return 100;
        const MatchCase& c = kMatchCases[x / 4];
        bool slow = call < 7;
        // Position within the model: with fast = 2, calls 7 and 8 become j = 0 and 1 and give 100,
        // while calls 9 to 13 give 200.
        int j = slow ? call : call - 7;
        return j < (slow ? c.slow : c.fast) ? 100 : 200;
    };
    for (size_t m = 0; m < std::size(kMinMatches); ++m) {
        for (int sim = 0; sim < 2; ++sim) {
            SCOPED_TRACE(testing::Message() << "min_matches " << kMinMatches[m] << " similarity " << sim);
            Korvix k = filled(params_with(kMinMatches[m], sim), sample);
            ASSERT_TRUE(k);
            // A handle still filling returns a clear mask, which would satisfy the background
            // cases without any matching.
            ASSERT_EQ(korvix_is_initialized(k.get()), 1);
            Image frame = make_uniform_frame(W, H, 15, 100);
            Image index = uniform_index(0);
            // Created after the learning, so that the count covers the foreground call alone.
            ReportRecorder rec;
            Image fg(korvix_calc_foreground(k.get(), frame.get(), index.get()));
            ASSERT_TRUE(fg);
            EXPECT_EQ(rec.count(), 0u);
            EXPECT_EQ(kx_illumination_get_volatility(k->illumination), 0);
            EXPECT_EQ(zv_image_get_format(fg.get()), ZV_FORMAT_BINARY);
            int expected_count = 0;
            for (size_t i = 0; i < std::size(kMatchCases); ++i) {
                bool fore = kMatchCases[i].expected[m] == 'F';
                expected_count += fore;
                EXPECT_EQ(pixel(fg.get(), static_cast<int>(i) * 4, 10), fore ? 255 : 0)
                    << kMatchCases[i].slow << " slow + " << kMatchCases[i].fast << " fast";
            }
            // The total also catches foreground outside the ten test pixels. For min_matches 2 it
            // is 3: the pixels with no match, one slow match and one fast match.
            EXPECT_EQ(count_set(fg.get()), expected_count);
        }
    }
}

// Defaults, volatility 0: index 0 gives 10 grey levels, 128 gives 30, 255 gives 50.
TEST(KorvixForeground, TableThresholdIsStrict) {
    // Pairs on both sides of each limit: with index 128 the threshold is 30, so a difference of 29
    // matches and one of 30 does not. Negative deltas show that the sign of the difference is
    // ignored.
    struct Case {
        int index, delta;
        bool fore;
    } cases[] = {
        {0, 0, false},   {0, 9, false},   {0, -9, false},   {0, 10, true},  {0, -10, true},
        {128, 29, false}, {128, 30, true}, {255, 49, false}, {255, -49, false},
        {255, 50, true}, {255, 120, true},
    };
    // All 14 samples are equal, so a pixel matches either all or none of them, and any min_matches
    // from 1 to 14 gives the same verdict.
    Korvix k = filled(korvix_default_params, [](int, int, int) { return 100; });
    ASSERT_TRUE(k);
    // Case i sits at x = 2 * i in row 20, in the frame and in the index image alike; both lambdas
    // must keep the same layout.
    Image frame = make_frame(W, H, 15, [&](int x, int y) {
        if (y != 20 || x / 2 >= static_cast<int>(std::size(cases)) || x % 2) return 100;
        return 100 + cases[x / 2].delta;
    });
    Image index = make_image(W, H, ZV_FORMAT_U8, [&](int x, int y) {
        if (y != 20 || x / 2 >= static_cast<int>(std::size(cases)) || x % 2) return 0;
        return cases[x / 2].index;
    });
    Image fg(korvix_calc_foreground(k.get(), frame.get(), index.get()));
    ASSERT_TRUE(fg);
    EXPECT_EQ(kx_illumination_get_volatility(k->illumination), 0);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(testing::Message() << "index " << cases[i].index << " delta " << cases[i].delta);
        // With volatility 0 nothing is added to the table, so the threshold image holds the plain
        // table entries.
        EXPECT_EQ(pixel(k->thresh_image, static_cast<int>(i) * 2, 20),
                  k->thresh_lut[cases[i].index]);
        EXPECT_EQ(pixel(fg.get(), static_cast<int>(i) * 2, 20), cases[i].fore ? 255 : 0);
    }
    int fore = 0;
    for (const auto& c : cases) fore += c.fore;
    // Five cases are foreground; the pixels around them have difference 0 and index 0, and must
    // stay background.
    EXPECT_EQ(count_set(fg.get()), fore);
}

TEST(KorvixForeground, FrameEqualToEverySampleIsBackground) {
    // The call number is ignored, so the 14 samples of a pixel are identical and equal to the
    // frame built from call 0 below.
    auto texture = [](int, int x, int y) { return (x * 37 + y * 11 + (x ^ y)) & 255; };
    // 14 is the strictest setting: a single sample that failed to match would turn the pixel into
    // foreground.
    for (int m : {1, 2, 14}) {
        SCOPED_TRACE(m);
        korvix_params p = params_with(m);
        p.thresh_min = 1.0f / 255;  // threshold of 1 grey level everywhere
        // Without a range the table is flat, so the random index below must not matter. A
        // difference of 0 is still under the threshold of 1.
        p.thresh_range = 0.0f;
        Korvix k = filled(p, texture);
        ASSERT_TRUE(k);
        Image frame = make_frame(W, H, 15, [&](int x, int y) { return texture(0, x, y); });
        std::mt19937 rng(5);
        Image index = make_random(W, H, ZV_FORMAT_U8, rng);
        Image fg(korvix_calc_foreground(k.get(), frame.get(), index.get()));
        ASSERT_TRUE(fg);
        EXPECT_EQ(count_set(fg.get()), 0);
    }
}

TEST(KorvixForeground, MinMatchesZeroIsNeverForeground) {
    std::mt19937 rng(9);
    // The generator is shared by reference and advances with each pixel, so samples and frames are
    // unrelated noise in which many pixels have few matches or none.
    Korvix k = filled(params_with(0), [&](int, int, int) { return static_cast<int>(rng() & 255); });
    ASSERT_TRUE(k);
    for (int64_t t = 15; t < 18; ++t) {
        Image frame = make_random(W, H, ZV_FORMAT_U8, rng);
        // make_random takes no time, so the stamp is set by hand; it has to go on from the 14
        // learnt frames.
        zv_image_set_time(frame.get(), t);
        Image index = uniform_index(0);
        Image fg(korvix_calc_foreground(k.get(), frame.get(), index.get()));
        ASSERT_TRUE(fg);
        EXPECT_EQ(count_set(fg.get()), 0);
    }
}

// The volatility raise: v x volatility_thresh / 65536 rounded (halves up),
// added in grey levels with saturation. The tracker keeps the volatility set
// here because the frame carries the time stamp it saw last.
TEST(KorvixForeground, VolatilityRaisesThresholds) {
    // Full volatility is 65536. Half of it with 30 / 255 raises the threshold by 15 levels. The
    // small values test the rounding to grey levels: 129 units of 1/65536 are 129 x 255 / 65536 =
    // 0.502 level and count as 1, while 128 units are 0.498 and count as 0. Sums such as 240 + 30
    // stop at 255, and a negative volatility_thresh lowers nothing.
    struct Case {
        int32_t volatility;
        float volatility_thresh;
        float thresh_min;
        int expected;  // threshold in grey levels at every pixel
    } cases[] = {
        {0, 30.0f / 255, 0.0f, 0},
        {32768, 30.0f / 255, 0.0f, 15},
        {65536, 30.0f / 255, 0.0f, 30},
        {65536, 30.0f / 255, 10.0f / 255, 40},
        {65536, 30.0f / 255, 240.0f / 255, 255},
        {32768, 257.0f / 65536, 0.0f, 1},  // 128.5 rounds up to 129 units
        {32767, 257.0f / 65536, 0.0f, 0},  // 128.496 rounds to 128 units
        {65536, 128.0f / 65536, 0.0f, 0},
        {65536, 129.0f / 65536, 0.0f, 1},
        {65536, 1.0f, 0.0f, 255},
        {65536, 2.0f, 0.0f, 255},
        {65536, 30000.0f, 100.0f / 255, 255},
        {65536, -0.5f, 100.0f / 255, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "v " << c.volatility << " vt " << c.volatility_thresh
                                        << " min " << c.thresh_min);
        korvix_params p = korvix_default_params;
        p.volatility_thresh = c.volatility_thresh;
        p.thresh_min = c.thresh_min;
        // Keeps the table flat at thresh_min, so that one expected value holds for the whole
        // image.
        p.thresh_range = 0.0f;
        Korvix k = filled(p, [](int, int, int) { return 100; });
        ASSERT_TRUE(k);
        // Written straight into the tracker, because frames alone would not reach exact values
        // such as 32767. It has to come after filled(), whose updates run with the handle.
        k->illumination->volatility = c.volatility;
        Image frame = make_uniform_frame(W, H, 14, 100);
        Image index = uniform_index(0);
        Image fg(korvix_calc_foreground(k.get(), frame.get(), index.get()));
        ASSERT_TRUE(fg);
        // Guards the set-up: had the tracker computed a new volatility, the thresholds below would
        // say nothing about the value under test.
        ASSERT_EQ(kx_illumination_get_volatility(k->illumination), c.volatility);
        std::vector<uint8_t> t = pixels_of(k->thresh_image);
        // Equal minimum and maximum pin down the threshold of each pixel, not just an average.
        EXPECT_EQ(*std::min_element(t.begin(), t.end()), c.expected);
        EXPECT_EQ(*std::max_element(t.begin(), t.end()), c.expected);
        // Equal frame and samples: background exactly where the threshold is above 0.
        EXPECT_EQ(count_set(fg.get()), c.expected > 0 ? 0 : W * H);
    }
}

// A brightness jump of more than a tenth of full scale: full volatility, every
// table threshold up by 30 grey levels.
TEST(KorvixForeground, FullVolatilityAfterBrightnessJump) {
    korvix_params p = korvix_default_params;
    p.thresh_min = 0.0f;
    p.thresh_range = 1.0f;  // table[i] = i
    Korvix k = filled(p, [](int, int, int) { return 100; });
    ASSERT_TRUE(k);
    // From 100 to 200 is about 39% of full scale, well past the tenth that gives full volatility.
    Image frame = make_uniform_frame(W, H, 15, 200);
    Image index = make_image(W, H, ZV_FORMAT_U8, [](int x, int) { return x * 4; });
    Image fg(korvix_calc_foreground(k.get(), frame.get(), index.get()));
    ASSERT_TRUE(fg);
    EXPECT_EQ(kx_illumination_get_volatility(k->illumination), 65536);
    for (int x = 0; x < W; ++x) {
        // At x = 17 the threshold is 68 + 30 = 98, so the difference of 100 is foreground; at x =
        // 18 it is 102 and the pixel is background. From x = 57 on, 228 + 30 passes 255 and is cut
        // off.
        int expected = std::min(255, x * 4 + 30);
        EXPECT_EQ(pixel(k->thresh_image, x, 7), expected) << x;
        // Difference 100 matches where the threshold is above it.
        EXPECT_EQ(pixel(fg.get(), x, 7), expected > 100 ? 0 : 255) << x;
    }
    EXPECT_EQ(pixel(k->thresh_image, 60, 0), 255);  // table 240 + 30
}

TEST(KorvixForeground, FillingHandleGivesClearMaskAndTouchesNothing) {
    Korvix k = make_korvix(W, H, false);
    ASSERT_TRUE(k);
    Image mask = make_clear_mask(W, H);
    // Three updates of the 14 needed, so the handle is still filling.
    for (int i = 0; i < 3; ++i) {
        Image f = make_uniform_frame(W, H, i + 1, 100);
        korvix_update(k.get(), f.get(), mask.get());
    }
    // A marker that a recomputed threshold image would overwrite; without it a rewrite with the
    // same values could go unnoticed.
    set_pixel(k->thresh_image, 5, 5, 77);
    std::vector<uint8_t> thresh = pixels_of(k->thresh_image);
    const zv_image* previous = k->illumination->previous_image;
    // Far from the samples and much brighter, with a new stamp: if it were processed, it would
    // show up in the mask, the volatility or the tracker's previous image.
    Image frame = make_uniform_frame(W, H, 50, 250);
    Image index = uniform_index(255);
    ReportRecorder rec;
    Image fg(korvix_calc_foreground(k.get(), frame.get(), index.get()));
    ASSERT_TRUE(fg);
    EXPECT_EQ(rec.count(), 0u);
    EXPECT_EQ(zv_image_get_format(fg.get()), ZV_FORMAT_BINARY);
    EXPECT_EQ(zv_image_get_width(fg.get()), W);
    EXPECT_EQ(zv_image_get_height(fg.get()), H);
    EXPECT_EQ(count_set(fg.get()), 0);
    EXPECT_EQ(pixels_of(k->thresh_image), thresh);
    EXPECT_EQ(k->illumination->previous_image, previous);
    // Still the last frame given to korvix_update, not the one stamped 50.
    EXPECT_EQ(time_of(k->illumination->previous_image), 3);
    EXPECT_EQ(kx_illumination_get_volatility(k->illumination), 0);
}

TEST(KorvixForeground, RefusedInput) {
    Korvix k = filled(korvix_default_params, [](int, int, int) { return 100; });
    ASSERT_TRUE(k);
    // Invalid input must be refused while filling too, so the checks have to come before the
    // shortcut that returns a clear mask.
    Korvix filling = make_korvix(W, H, false);
    ASSERT_TRUE(filling);
    // Differs from the learnt 100 in brightness and carries a newer stamp, so a call that got past
    // the checks would disturb the tracker.
    Image frame = make_uniform_frame(W, H, 20, 10);
    Image index = uniform_index(0);
    Image wide = make_uniform_frame(W + 1, H, 20, 10);
    Image short_ = make_uniform_frame(W, H - 1, 20, 10);
    Image tiny = make_uniform_frame(1, 1, 20, 10);
    // Has the right size, so that only its format can be the reason for refusal.
    Image binary = make_uniform(W, H, ZV_FORMAT_BINARY, 0);
    struct Case {
        const char* name;
        korvix* k;
        const zv_image* frame;
        const zv_image* index;
    } cases[] = {
        {"null handle", nullptr, frame.get(), index.get()},
        {"null frame", k.get(), nullptr, index.get()},
        {"null index", k.get(), frame.get(), nullptr},
        {"all null", nullptr, nullptr, nullptr},
        {"wider frame", k.get(), wide.get(), index.get()},
        {"shorter frame", k.get(), short_.get(), index.get()},
        {"1x1 frame", k.get(), tiny.get(), index.get()},
        {"wider index", k.get(), frame.get(), wide.get()},
        {"1x1 index", k.get(), frame.get(), tiny.get()},
        {"binary frame", k.get(), binary.get(), index.get()},
        {"binary index", k.get(), frame.get(), binary.get()},
        {"filling, wider frame", filling.get(), wide.get(), index.get()},
        {"filling, binary index", filling.get(), frame.get(), binary.get()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases without a handle watch k instead, which gives the comparisons below a state to
        // read.
        korvix* target = c.k ? c.k : k.get();
        std::vector<uint8_t> thresh = pixels_of(target->thresh_image);
        int32_t volatility = kx_illumination_get_volatility(target->illumination);
        const zv_image* previous = target->illumination->previous_image;
        ReportRecorder rec;
        Image fg(korvix_calc_foreground(c.k, c.frame, c.index));
        EXPECT_FALSE(fg);
        // Exactly one report, and the same text for each kind of bad input.
        EXPECT_EQ(rec.trace(), std::vector<std::string>{"korvix_calc_foreground: Invalid params"});
        EXPECT_EQ(pixels_of(target->thresh_image), thresh);
        EXPECT_EQ(kx_illumination_get_volatility(target->illumination), volatility);
        EXPECT_EQ(target->illumination->previous_image, previous);
    }
}

TEST(KorvixForeground, RepeatedFrameGivesTheSameMask) {
    TestVideo video(W, H, 3);
    for (int m : {1, 2}) {
        korvix_params p = params_with(m);
        Korvix k = make_korvix(W, H, false, &p);
        ASSERT_TRUE(k);
        Image index = video.thresh_index();
        // The mask is clear while the first 14 updates fill the models; the last six updates learn
        // with computed masks, as in normal use.
        for (int i = 0; i < 20; ++i) {
            Image f = video.frame(i);
            Image fg(korvix_calc_foreground(k.get(), f.get(), index.get()));
            ASSERT_TRUE(fg);
            korvix_update(k.get(), f.get(), fg.get());
        }
        // Frame 20 is never passed to korvix_update, so both calls see the same samples, and the
        // second also finds its own stamp already in the tracker.
        Image f = video.frame(20);
        Image a(korvix_calc_foreground(k.get(), f.get(), index.get()));
        Image b(korvix_calc_foreground(k.get(), f.get(), index.get()));
        ASSERT_TRUE(a && b);
        EXPECT_EQ(pixels_of(a.get()), pixels_of(b.get()));
        // Two empty masks would be equal without proving anything.
        EXPECT_GT(count_set(a.get()), 0);
    }
}

// Must equal the library's report to the letter; it is searched for in the traces below, where a
// changed text would simply not be found.
const std::string kFastFailed = "calc_sample_matches_in_sequence: Calculating sample_matches_fast failed.";

// Every failing step of one frame: NULL with the caller's summary last,
// or a mask; the next frame is then exactly what it is without the failure.
// On ZV_PATH_C each model is matched on its own (on the workers with their
// copies of the images, when threaded); on the fused kernels both models are
// matched in one pass, which makes only the similarity masks of the model
// due to learn the frame (the slow one here).
TEST(KorvixForeground, FailedFrameLeavesHandleUsable) {
    const std::vector<std::string> summaries = {
        "korvix_calc_foreground: Calculating sample matches in sequence failed.",
        "korvix_calc_foreground: Calculating sample matches concurrently failed.",
    };
    for (int path : {ZV_PATH_C, ZV_PATH_AUTO})
    for (int threaded = 0; threaded < 2; ++threaded) {
        for (int m : {1, 2}) {
            SCOPED_TRACE(testing::Message() << "path " << path << " threaded " << threaded << " min_matches " << m);
            KernelPath kernels(path);
            // Goes by the path in force, not the one asked for, since ZV_PATH_AUTO may resolve to
            // ZV_PATH_C and the expected reports differ.
            const bool on_reference_path = zv_kernels_get_path() == ZV_PATH_C;
            // Textured, with the same mean brightness in every frame (each row
            // runs through all 64 values of its texture), so the volatility stays 0.
            auto fn = [](int call, int x, int y) { return 60 + ((x + call) * 13) % 64 + (y * 7) % 16; };
            // Sees the same frames as the handles below but without faults, so its masks are the
            // standard for them.
            Korvix reference = filled(params_with(m), fn, threaded);
            ASSERT_TRUE(reference);
            Image f15 = make_frame(W, H, 15, [&](int x, int y) { return fn(3, x, y) + (x > 30); });
            // The block adds 40 to 64 of 3072 pixels, less than one grey level on average: enough
            // for some foreground, too little to cause volatility.
            Image f16 = make_frame(W, H, 16, [&](int x, int y) {
                return fn(5, x, y) + (x >= 20 && x < 28 && y >= 20 && y < 28 ? 40 : 0);
            });
            Image index = make_image(W, H, ZV_FORMAT_U8, [](int x, int) { return x * 4; });
            Image expected15(korvix_calc_foreground(reference.get(), f15.get(), index.get()));
            Image expected16(korvix_calc_foreground(reference.get(), f16.get(), index.get()));
            ASSERT_TRUE(expected15 && expected16);
            ASSERT_EQ(kx_illumination_get_volatility(reference->illumination), 0);
            ASSERT_GT(count_set(expected16.get()), 0);

            int failures = 0;
            std::set<std::string> seen;
            // Fails the first fault point, then the second and so on, each time on a fresh handle,
            // until a call ends before reaching point n. The number of points need not be known.
            for (int64_t n = 1;; ++n) {
                // Filled before the fault is armed, so that only the foreground call can fail.
                Korvix k = filled(params_with(m), fn, threaded);
                ASSERT_TRUE(k);
                ReportRecorder rec;
                Image fg;
                bool triggered;
                {
                    FaultScope fault(n, ZV_FAULT_ALL);
                    fg.reset(korvix_calc_foreground(k.get(), f15.get(), index.get()));
                    // Read inside the scope, because its destructor resets the injection. The
                    // scope also has to end before the next frame, which must run without faults.
                    triggered = zv_fault_triggered() != 0;
                }
                // Fewer than n points were reached, so each of them has had its turn.
                if (!triggered) break;
                SCOPED_TRACE(n);
                std::vector<std::string> trace = rec.trace();
                seen.insert(trace.begin(), trace.end());
                if (!threaded && std::find(trace.begin(), trace.end(), kFastFailed) != trace.end()) {
                    // The slow model was not matched: none of its masks is for this frame.
                    const kx_similar_samples_keeper* keeper = k->slow_model->keeper;
                    for (int i = 0; i < keeper->num_samples; ++i) {
                        int64_t time = 0;
                        // The stamp is compared only when the read reports 1; otherwise time still
                        // holds its initial 0. No pixels are requested.
                        if (kx_similar_samples_keeper_read(keeper, i, &time, nullptr, 0) == 1) {
                            EXPECT_NE(time, 15) << i;
                        }
                    }
                }
                // A triggered fault does not have to lose the mask, so only NULL results count as
                // failures, and these must have left a report.
                if (!fg) {
                    ++failures;
                    ASSERT_FALSE(trace.empty());
                    for (size_t i = 0; i < trace.size(); ++i) {
                        if (trace[i].rfind("calc_sample_matches_", 0) == 0) {
                            // The matching report is the last but one and the summary follows it:
                            // in a trace of three they are at 1 and 2.
                            ASSERT_EQ(i + 2, trace.size());
                            EXPECT_EQ(trace[i + 1], threaded ? summaries[1] : summaries[0]);
                        }
                    }
                }
                for (const std::string& r : trace) EXPECT_EQ(r.find("Sync error"), std::string::npos) << r;
                // A failed job must not leave finished parts counted, or the next job would start
                // from a wrong number.
                EXPECT_EQ(finished_count(k.get()), 0);
                rec.clear();
                // Same handle, next frame: anything stale from the failed call would show as a
                // report or as a difference from the reference.
                Image next(korvix_calc_foreground(k.get(), f16.get(), index.get()));
                ASSERT_TRUE(next);
                EXPECT_EQ(rec.count(), 0u);
                EXPECT_EQ(pixels_of(next.get()), pixels_of(expected16.get()));
                // Ends the otherwise unbounded loop if faults keep triggering.
                ASSERT_LT(n, 5000);
            }
            // Without this the test could pass although no fault ever cost a mask.
            EXPECT_GT(failures, 0);
            // Failed matchings of either model (of the one due to learn, in
            // one pass) were among the failures.
            if (!on_reference_path) {
                // One pass over both models reports a failure under the slow model's name, and the
                // function name tells whether workers were in use.
                const char* due = threaded ? "calc_sample_matches_concurrently: Calculating sample_matches_slow failed."
                                           : "calc_sample_matches_in_sequence: Calculating sample_matches_slow failed.";
                EXPECT_EQ(seen.count(due), 1u);
            } else if (threaded) {
                // Here the workers do the matching, so the report comes from korvix_thread and
                // does not name the model.
                EXPECT_EQ(seen.count("korvix_thread: Calculating sample_matches failed."), 1u);
            } else {
                EXPECT_EQ(seen.count(kFastFailed), 1u);
                EXPECT_EQ(seen.count("calc_sample_matches_in_sequence: Calculating sample_matches_slow failed."), 1u);
            }
        }
    }
}

}  // namespace
