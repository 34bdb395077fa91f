// Illumination volatility tracker: reduction levels, the volatility's rise
// and decay, time stamps, reset, motion, refusals and every failure path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kx_illumination.h"
#include "test_support.h"

namespace {

using kxtest::Image;

// Lets unique_ptr own a tracker, so a test that stops at a failed ASSERT still deletes it.
// unique_ptr does not call the deleter for a null pointer, so deleting null has to be tested by a
// direct call.
struct TrackerDeleter {
    void operator()(kx_illumination* t) const { kx_illumination_delete(t); }
};
using Tracker = std::unique_ptr<kx_illumination, TrackerDeleter>;

// Makes a uniform frame with an explicit time stamp. The stamp matters as much as the grey here:
// an update whose frame carries the stamp of the previous one is ignored, so tests that want a
// frame to count must give it a new time.
Image frame_of(int w, int h, int grey, int64_t time) {
    Image f = kxtest::make_uniform(w, h, ZV_FORMAT_U8, grey);
    zv_image_set_time(f.get(), time);
    return f;
}

// Image buffers in use: with the pool enabled and never full, every buffer
// taken from the system is either in use or kept.
int64_t live_buffers() {
    zv_pool_stats s;
    zv_pool_get_stats(&s);
    return static_cast<int64_t>(s.system_allocations) - static_cast<int64_t>(s.kept_buffers);
}

class Illumination : public ::testing::Test {
protected:
    void SetUp() override {
        // live_buffers subtracts kept buffers from system allocations, which gives the buffers in
        // use only while the pool is on and has room to keep what is released. These settings make
        // that hold for the tests that compare the count before and after a call.
        zv_pool_set_enabled(1);
        zv_pool_set_limits(size_t(1) << 20, SIZE_MAX);
    }
    // A fault still armed when a test ends would strike inside the next one, so it is disarmed
    // here whatever way the test ended.
    void TearDown() override { zv_fault_fail_nth(0, 0); }
};

// The target for a change of mean from b to a, computed exactly: log2 of the
// change over 0.005 of full scale, over log2(20), in 16 fraction bits.
double exact_target(int32_t a, int32_t b) {
    // Equal means are handled first because the logarithm of zero has no finite value.
    if (a == b) return 0;
    long double d = std::fabs(static_cast<long double>(a) - b);
    // The difference is taken as a fraction of 65536. Adding 500948 moves the zero point to 0.005:
    // a difference of 328 lies just above it and gives a target of about 21, while 327 gives a
    // negative value.
    long double l = log2l(d / 65536.0L) * 65536.0L + 500948.0L;
    long double t = l * 65536.0L / 283242.0L;
    // Both ends are clamped, so a change of at most 0.005 counts as none and one of a tenth or
    // more as full. A difference of 6553.6 gives 283242 after the offset and so exactly 65536.
    if (t < 0) return 0;
    if (t > 65536) return 65536;
    return static_cast<double>(t);
}

// ---- creation ---------------------------------------------------------------

TEST_F(Illumination, LevelFollowsTheLongerSide) {
    // The expected level is the whole part of log2 of the longer side, less 4, and never below 0.
    // For 2047 that is 10 - 4 = 6, for 2048 it is 11 - 4 = 7. The pairs around powers of two pin
    // the steps, the swapped pairs show that either side can be the longer one, and INT32_MAX
    // gives 30 - 4 = 26.
    struct Case {
        int32_t w, h, level;
    } cases[] = {{1, 1, 0},       {16, 16, 0},      {31, 10, 0},       {10, 31, 0},
                 {17, 17, 0},     {32, 8, 1},       {8, 32, 1},        {320, 240, 4},
                 {640, 480, 5},   {1280, 720, 6},   {1920, 1080, 6},   {2047, 1, 6},
                 {2048, 1, 7},    {2560, 1440, 7},  {3840, 2160, 7},   {4095, 4095, 7},
                 {4096, 1, 8},    {7680, 4320, 8},  {1, INT32_MAX, 26}};
    for (const Case& c : cases) {
        Tracker t(kx_illumination_create(c.w, c.h));
        ASSERT_TRUE(t) << c.w << "x" << c.h;
        EXPECT_EQ(t->level, c.level) << c.w << "x" << c.h;
    }
}

TEST_F(Illumination, ReducedFramesAreAboutSixteenToThirtyOnePixelsLong) {
    struct Case {
        // Sides that do not divide evenly are rounded up: at level 6, 1080 / 64 = 16.875 becomes
        // 17 rows. A 31 x 10 frame has level 0 and keeps its size.
        int32_t w, h, rw, rh;
    } cases[] = {{16, 16, 16, 16}, {31, 10, 31, 10}, {32, 8, 16, 4}, {640, 480, 20, 15},
                 {1920, 1080, 30, 17}, {3840, 2160, 30, 17}};
    for (const Case& c : cases) {
        Tracker t(kx_illumination_create(c.w, c.h));
        Image f = frame_of(c.w, c.h, 90, 1);
        ASSERT_EQ(kx_illumination_update(t.get(), f.get()), 0);
        ASSERT_NE(t->previous_image, nullptr);
        EXPECT_EQ(zv_image_get_width(t->previous_image), c.rw) << c.w << "x" << c.h;
        EXPECT_EQ(zv_image_get_height(t->previous_image), c.rh) << c.w << "x" << c.h;
        // The reduced image has to carry the time of the frame it came from, since that stamp is
        // what the next update is compared with.
        EXPECT_EQ(zv_image_get_time(t->previous_image), 1);
        EXPECT_EQ(kxtest::pixel(t->previous_image, 0, 0), 90);
    }
}

TEST_F(Illumination, CreateRefusesEmptySizes) {
    // One side that is zero or negative is enough for a refusal, also when the other is valid. The
    // exact trace below demands a single report, so create must stop at its parameter check and
    // not go on to an allocation that fails as well.
    const int32_t sizes[][2] = {{0, 10}, {10, 0}, {10, -1}, {-5, -5}, {INT32_MIN, 4}};
    for (const auto& s : sizes) {
        kxtest::ReportRecorder recorder;
        EXPECT_EQ(kx_illumination_create(s[0], s[1]), nullptr);
        EXPECT_EQ(recorder.trace(), std::vector<std::string>{"kx_illumination_create: Invalid params"});
    }
}

TEST_F(Illumination, CreateSetsTheConstantsAndTheWatch) {
    Tracker t(kx_illumination_create(640, 480));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->decay, 32768);
    EXPECT_EQ(t->log2_min_change, -500948);
    EXPECT_EQ(t->log2_change_range, 283242);
    EXPECT_EQ(t->previous_image, nullptr);
    EXPECT_EQ(t->volatility, 0);
    // The constants are the rounded logarithms they stand for.
    EXPECT_EQ(t->log2_min_change, std::lround(std::log2(0.005) * 65536));
    EXPECT_EQ(t->log2_change_range, std::lround(std::log2(20.0) * 65536));

    // Filled by the callback below. Entries are matched by address, so watches registered by other
    // objects do not disturb the test, and the count would reveal a double registration.
    struct Found {
        const void* address;
        int count = 0;
        int type = 0, size = 0;
        std::string name;
    } found{&t->volatility, 0, 0, 0, ""};
    // The lambda captures nothing, so that it can be passed as a plain function pointer; its state
    // travels through the user argument instead.
    auto collect = [](const zv_watch_info* info, void* user) {
        auto* f = static_cast<Found*>(user);
        if (info->address != f->address) return;
        ++f->count;
        f->type = info->type;
        f->size = info->size;
        f->name = info->name;
    };
    zv_watch_list(collect, &found);
    EXPECT_EQ(found.count, 1);
    EXPECT_EQ(found.type, ZV_WATCH_INT32);
    EXPECT_EQ(found.size, 4);
    EXPECT_EQ(found.name, "illumination->volatility");
    // Deleting the tracker must also take its watch off the list, or the list would keep an
    // address inside freed memory. The stored address is merely compared afterwards, not read
    // through.
    t.reset();
    found.count = 0;
    zv_watch_list(collect, &found);
    EXPECT_EQ(found.count, 0);
}

// ---- volatility -------------------------------------------------------------

TEST_F(Illumination, FirstUpdateLeavesZero) {
    Tracker t(kx_illumination_create(16, 16));
    Image f = frame_of(16, 16, 255, 3);
    EXPECT_EQ(kx_illumination_update(t.get(), f.get()), 0);
    EXPECT_EQ(kx_illumination_get_volatility(t.get()), 0);
    EXPECT_NE(t->previous_image, nullptr);
}

// A 16 x 16 frame of grey g with `extra` pixels raised by one: its mean moves
// in steps of 1/256 grey level.
Image frame_with_mean(int g, int extra, int64_t time) {
    // Pixels are counted row by row, and those with an index below extra get the higher grey. With
    // g 100 and extra 128 the upper eight rows are 101 and the mean is 100.5. The formula relies
    // on a width of 16, and g has to stay below 255 when extra is positive.
    Image f = kxtest::make_image(16, 16, ZV_FORMAT_U8, [&](int x, int y) { return g + (x + 16 * y < extra ? 1 : 0); });
    zv_image_set_time(f.get(), time);
    return f;
}

TEST_F(Illumination, ChangeOfMeanSetsTheTarget) {
    struct Case {
        const char* what;
        int g0, extra0, g1, extra1;
        int32_t exactly;  // -1: compare with the exact logarithm only
    } cases[] = {
        {"10 % up", 100, 0, 126, 0, 65536},
        {"12 % down", 130, 0, 100, 0, 65536},
        {"full scale", 0, 0, 255, 0, 65536},
        {"one grey level", 100, 0, 101, 0, 0},
        {"one grey level down", 101, 0, 100, 0, 0},
        {"half a grey level", 100, 0, 100, 128, 0},
        {"no change", 77, 0, 77, 0, 0},
        {"two grey levels", 200, 0, 202, 0, -1},
        {"about 2.24 %", 100, 0, 105, 180, -1},
        {"five grey levels", 40, 0, 45, 0, -1},
        {"thirteen grey levels", 150, 0, 137, 0, -1},
        {"10 % in half grey levels", 100, 0, 125, 128, -1},
    };
    for (const Case& c : cases) {
        // A new tracker for each case starts at volatility 0, so the second update shows the
        // target itself. With a volatility left over from an earlier case, a lower target would be
        // blended with the decay. At 16 x 16 the level is 0, so the means of the full frames read
        // below belong to the images the tracker compares.
        Tracker t(kx_illumination_create(16, 16));
        Image f0 = frame_with_mean(c.g0, c.extra0, 1), f1 = frame_with_mean(c.g1, c.extra1, 2);
        ASSERT_EQ(kx_illumination_update(t.get(), f0.get()), 0);
        ASSERT_EQ(kx_illumination_update(t.get(), f1.get()), 0);
        int32_t got = kx_illumination_get_volatility(t.get());
        int32_t a = zv_stat_single(f1.get(), 0, ZV_STAT_MEAN), b = zv_stat_single(f0.get(), 0, ZV_STAT_MEAN);
        // fx_log2x is within one unit of 2^-16, which moves the target by at
        // most 65536 / 283242 < 0.24: one unit after rounding.
        double want = exact_target(a, b);
        // The bound is just under 1.5: one unit for the approximated logarithm and its rounding,
        // and half a unit because the wanted value is not rounded.
        EXPECT_LE(std::fabs(got - want), 1.0 - 1e-9 + 0.5) << c.what << ": " << got << " vs " << want;
        // Cases that lie clearly outside the range between 0.005 and 0.1 must be clamped without
        // any tolerance. A step of 100 to 125.5 is 25.5 / 255, right on the upper limit, where
        // rounding may fall to either side, so it is held to the tolerance alone.
        if (c.exactly >= 0) {
            EXPECT_EQ(got, c.exactly) << c.what;
        }
    }
}

TEST_F(Illumination, GeometricMiddleGivesAboutHalf) {
    // A change of sqrt(0.005 * 0.1) of full scale, 5.7 grey levels.
    Tracker t(kx_illumination_create(16, 16));
    // The second mean is 105 + 180 / 256 = 105.703. The change is 5.703 / 1.275 = 4.473 times the
    // smallest one that counts, close to sqrt(20) = 4.472, so its logarithm lies halfway along the
    // range and the result is near 32768.
    Image f0 = frame_with_mean(100, 0, 1), f1 = frame_with_mean(105, 180, 2);
    ASSERT_EQ(kx_illumination_update(t.get(), f0.get()), 0);
    ASSERT_EQ(kx_illumination_update(t.get(), f1.get()), 0);
    EXPECT_NEAR(kx_illumination_get_volatility(t.get()), 32768, 80);
}

TEST_F(Illumination, EqualMeansHalveTheVolatilityDownToOne) {
    Tracker t(kx_illumination_create(16, 16));
    int64_t time = 1;
    Image f0 = frame_of(16, 16, 100, time++), f1 = frame_of(16, 16, 200, time++);
    ASSERT_EQ(kx_illumination_update(t.get(), f0.get()), 0);
    ASSERT_EQ(kx_illumination_update(t.get(), f1.get()), 0);
    ASSERT_EQ(kx_illumination_get_volatility(t.get()), 65536);
    std::vector<int32_t> seen;
    // Twenty repeats outlast the halving: 32768 down to 1 takes sixteen updates, and the last four
    // show that the value then stays at 1. Half of the remaining gap is rounded up, so a gap of 1
    // remains 1 and zero is not reached without a reset.
    for (int i = 0; i < 20; ++i) {
        Image f = frame_of(16, 16, 200, time++);
        ASSERT_EQ(kx_illumination_update(t.get(), f.get()), 0);
        seen.push_back(kx_illumination_get_volatility(t.get()));
    }
    std::vector<int32_t> want;
    for (int32_t v = 32768; v >= 1; v /= 2) want.push_back(v);
    while (want.size() < seen.size()) want.push_back(1);
    EXPECT_EQ(seen, want);
}

TEST_F(Illumination, DecayStopsOneAboveALowerTarget) {
    // Alternating greys 160 and 166 keep the target constant below 65536.
    Tracker t(kx_illumination_create(16, 16));
    int64_t time = 1;
    Image f0 = frame_of(16, 16, 100, time++), f1 = frame_of(16, 16, 160, time++);
    ASSERT_EQ(kx_illumination_update(t.get(), f0.get()), 0);
    ASSERT_EQ(kx_illumination_update(t.get(), f1.get()), 0);
    ASSERT_EQ(kx_illumination_get_volatility(t.get()), 65536);
    // A second, empty tracker measures the target for a change of six grey levels, because the
    // first one is still at 65536 and would return a value on its way down.
    Tracker probe(kx_illumination_create(16, 16));
    Image p0 = frame_of(16, 16, 160, 1), p1 = frame_of(16, 16, 166, 2);
    kx_illumination_update(probe.get(), p0.get());
    kx_illumination_update(probe.get(), p1.get());
    const int32_t target = kx_illumination_get_volatility(probe.get());
    ASSERT_GT(target, 0);
    ASSERT_LT(target, 65536);
    int64_t gap = 65536 - target;
    for (int i = 0; i < 24; ++i) {
        // The first frame of the loop is 166 because the tracker last saw 160. Two equal frames in
        // a row would set the target to 0, so the greys must go on alternating; up and down give
        // the same target since the size of the change is what counts.
        Image f = frame_of(16, 16, i % 2 ? 160 : 166, time++);
        ASSERT_EQ(kx_illumination_update(t.get(), f.get()), 0);
        // The gap starts below 65536, so sixteen halvings are enough to bring it to 1, and the
        // rest of the 24 steps check that it stays there. For example a gap of 5 goes to 3, 2, 1
        // and 1.
        gap = (gap + 1) / 2;  // the gap halves, rounded up
        ASSERT_EQ(kx_illumination_get_volatility(t.get()), target + gap) << "step " << i;
    }
    EXPECT_EQ(gap, 1);
}

TEST_F(Illumination, RiseIsImmediate) {
    Tracker t(kx_illumination_create(16, 16));
    int64_t time = 1;
    // The steps are 2, 0, 8 and 30 grey levels: a small rise, a repeat that makes the value decay,
    // a larger rise that must not be averaged with the decayed value, and a change above a tenth
    // of full scale that reaches the maximum.
    const int greys[] = {100, 102, 102, 110, 140};
    std::vector<int32_t> seen;
    for (int g : greys) {
        Image f = frame_of(16, 16, g, time++);
        ASSERT_EQ(kx_illumination_update(t.get(), f.get()), 0);
        seen.push_back(kx_illumination_get_volatility(t.get()));
    }
    EXPECT_EQ(seen[0], 0);
    EXPECT_GT(seen[1], 0);
    EXPECT_EQ(seen[2], (seen[1] + 1) / 2);  // no change: halfway down
    EXPECT_GT(seen[3], seen[1]);            // 8 grey levels: straight to its target
    EXPECT_EQ(seen[4], 65536);
}

TEST_F(Illumination, SameTimeStampChangesNothing) {
    Tracker t(kx_illumination_create(16, 16));
    Image f0 = frame_of(16, 16, 100, 1), f1 = frame_of(16, 16, 140, 2), again = frame_of(16, 16, 10, 2);
    ASSERT_EQ(kx_illumination_update(t.get(), f0.get()), 0);
    ASSERT_EQ(kx_illumination_update(t.get(), f1.get()), 0);
    const int32_t v = kx_illumination_get_volatility(t.get());
    // The volatility is at its maximum after 100 to 140, and a change from 140 to 10 would give
    // the maximum as well. The equal volatility therefore proves little by itself; the unchanged
    // image pointer and the pixel of 140 show that the frame was skipped.
    zv_image* previous = t->previous_image;
    kxtest::ReportRecorder recorder;
    EXPECT_EQ(kx_illumination_update(t.get(), again.get()), 0);
    EXPECT_EQ(kx_illumination_get_volatility(t.get()), v);
    EXPECT_EQ(t->previous_image, previous);
    EXPECT_EQ(kxtest::pixel(t->previous_image, 3, 3), 140);
    EXPECT_EQ(recorder.count(), 0u);
}

// The update in three steps, its rows in bands taken in any order, leaves
// what the update leaves: volatility and previous image, frame after frame,
// also for a repeated frame and for a tracker that works on frames as they
// are (no rows). The frames are noise over a changing brightness, so that
// every pixel of the reduced image depends on how its rows were paired;
// the sizes give rows of the frame halved three times and twice (odd sides:
// a last row or column of its own at every level), halved once (a tracker of
// one level, a frame too wide to halve more in rows) and none.
TEST_F(Illumination, UpdateInStepsIsTheUpdate) {
    std::mt19937 rng(9);
    // The longer side gives levels 5, 3, 3, 2, 2, 9, 1 and 0 in this order. The last one takes the
    // path without rows, where begin does the entire update.
    for (auto size : {std::pair<int, int>{640, 480}, {203, 101}, {131, 9}, {67, 45}, {65, 66}, {8200, 3}, {33, 7}, {16, 16}}) {
        const int w = size.first, h = size.second;
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        Tracker whole(kx_illumination_create(w, h)), steps(kx_illumination_create(w, h));
        ASSERT_TRUE(whole && steps);
        for (int i = 0; i < 12; ++i) {
            // The base stays below 190 and the noise adds at most 63, so no pixel passes 255. Both
            // trackers get the same frame, so the random values do not have to match between runs
            // of the generator.
            const int base = 40 + (i * 37) % 150;
            std::uniform_int_distribution<int> noise(0, 63);
            Image f = kxtest::make_image(w, h, ZV_FORMAT_U8, [&](int, int) { return base + noise(rng); });
            ASSERT_TRUE(f);
            // Frames 4 and 9 get the stamp of the frame before them: i = 3 and i = 4 both give
            // time 4. Both trackers must then ignore the frame.
            zv_image_set_time(f.get(), i % 5 == 4 ? i : i + 1);
            ASSERT_EQ(kx_illumination_update(whole.get(), f.get()), 0);
            kx_illumination_rows rows;
            // A result of 1 means that rows are left to run and that end must follow. With 0 the
            // update is already complete, as for level 0 or a repeated stamp, and neither rows_run
            // nor end is called.
            const int32_t begun = kx_illumination_begin(steps.get(), f.get(), &rows);
            ASSERT_GE(begun, 0);
            EXPECT_EQ(begun == 1, steps->level > 0 && i % 5 != 4) << i;
            if (begun == 1) {
                EXPECT_EQ(rows.shift, w > 8192 ? 1 : std::min(steps->level, 3));
                // Integer division makes the four bands meet without gap or overlap: 5 rows are
                // cut at 0, 1, 2, 3 and 5. With fewer than four rows some bands are empty, which
                // the function has to accept. They run last to first, so a band cannot depend on
                // the one above it.
                for (int part = 3; part >= 0; --part)
                    kx_illumination_rows_run(&rows, rows.rows * part / 4, rows.rows * (part + 1) / 4);
                // An independent reduction by the same shift is the reference for the banded one.
                // It is compared before end, so an error in the rows is told apart from one in the
                // rest of the update.
                Image expected(zv_image_reduce(f.get(), rows.shift));
                ASSERT_TRUE(expected);
                EXPECT_EQ(kxtest::pixels_of(rows.reduced), kxtest::pixels_of(expected.get())) << i;
                ASSERT_EQ(kx_illumination_end(steps.get(), &rows), 0);
            }
            EXPECT_EQ(kx_illumination_get_volatility(steps.get()), kx_illumination_get_volatility(whole.get())) << i;
            EXPECT_EQ(kxtest::pixels_of(steps->previous_image), kxtest::pixels_of(whole->previous_image)) << i;
            EXPECT_EQ(zv_image_get_time(steps->previous_image), zv_image_get_time(whole->previous_image)) << i;
        }
    }
}

// The guess for the next update is its volatility whenever the brightness
// changes by as much as at the last update: through rises, a plateau and the
// decay that follows. A changed step makes it wrong, a reset forgets it.
TEST_F(Illumination, ExpectedVolatilityIsTheUpdateForARepeatedChange) {
    Tracker t(kx_illumination_create(64, 48));
    ASSERT_TRUE(t);
    // Steps of 3, of 41 and of 0 each come more than once in a row, which covers a steady small
    // change, one at the maximum and the decay. The first frame of each run breaks the pattern,
    // and its guess is checked only at two places.
    const int greys[] = {100, 100, 103, 106, 109, 150, 191, 191, 191, 191, 191, 191, 60};
    int64_t time = 1;
    for (size_t i = 0; i < sizeof(greys) / sizeof(greys[0]); ++i) {
        SCOPED_TRACE(i);
        const int32_t guess = kx_illumination_expected_volatility(t.get());
        // The differences are compared with their sign, and two of them need three frames, hence
        // the start at index 2. The very first guess is checked too, because an empty tracker must
        // expect the 0 that its first update gives.
        const bool repeated = i >= 2 && greys[i] - greys[i - 1] == greys[i - 1] - greys[i - 2];
        Image f = frame_of(64, 48, greys[i], time++);
        ASSERT_EQ(kx_illumination_update(t.get(), f.get()), 0);
        if (i == 0 || repeated) {
            EXPECT_EQ(guess, kx_illumination_get_volatility(t.get()));
        }
        // At index 5 the step grows from 3 to 41 grey levels, so the guess is too low. At index 12
        // five equal frames have taken the volatility to 2048 and the guess continues to 1024,
        // while the drop to 60 sends the update to 65536.
        if (i == 5 || i == 12) {
            EXPECT_NE(guess, kx_illumination_get_volatility(t.get()));
        }
    }
    ASSERT_GT(kx_illumination_get_volatility(t.get()), 0);
    EXPECT_EQ(kx_illumination_reset(t.get()), 0);
    EXPECT_EQ(kx_illumination_expected_volatility(t.get()), 0);
    // One frame after the reset there is still no change of brightness to repeat, so the guess
    // must stay 0 and not fall back on the step known before the reset.
    Image f = frame_of(64, 48, 120, time++);
    ASSERT_EQ(kx_illumination_update(t.get(), f.get()), 0);
    EXPECT_EQ(kx_illumination_expected_volatility(t.get()), 0);
}

TEST_F(Illumination, ResetEmptiesTheTracker) {
    Tracker t(kx_illumination_create(16, 16));
    Image f0 = frame_of(16, 16, 100, 1), f1 = frame_of(16, 16, 200, 2), f2 = frame_of(16, 16, 0, 3);
    kx_illumination_update(t.get(), f0.get());
    kx_illumination_update(t.get(), f1.get());
    ASSERT_EQ(kx_illumination_get_volatility(t.get()), 65536);
    EXPECT_EQ(kx_illumination_reset(t.get()), 0);
    EXPECT_EQ(t->previous_image, nullptr);
    EXPECT_EQ(kx_illumination_get_volatility(t.get()), 0);
    // Going from 200 to 0 would give the maximum if the old image were still in use. A result of 0
    // shows that the frame was taken as the first one. The two resets after it check that an empty
    // tracker can be reset again without an error.
    EXPECT_EQ(kx_illumination_update(t.get(), f2.get()), 0);
    EXPECT_EQ(kx_illumination_get_volatility(t.get()), 0);
    EXPECT_EQ(kx_illumination_reset(t.get()), 0);
    EXPECT_EQ(kx_illumination_reset(t.get()), 0);
}

// ---- motion -----------------------------------------------------------------

TEST_F(Illumination, MoveActsOnlyWhenPrimed) {
    Tracker t(kx_illumination_create(64, 64));
    Image f = frame_of(64, 64, 100, 1);
    zv_homography h = {{1, 0, 32, 0, 1, 0, 0, 0, 1}};
    kxtest::ReportRecorder recorder;
    // With no previous image there is nothing to carry along, and this counts as success. The
    // given frame must not become the previous image either, or the next update would no longer be
    // a first one.
    EXPECT_EQ(kx_illumination_move(t.get(), f.get(), &h), 0);
    EXPECT_EQ(t->previous_image, nullptr);
    EXPECT_EQ(recorder.count(), 0u);
}

TEST_F(Illumination, MoveCarriesThePreviousViewAlong) {
    // 64 x 64 frames are compared at level 2 (16 x 16): 32 pixels of motion
    // are 8 reduced ones.
    struct Case {
        const char* what;
        zv_homography h;
        // Columns outside this span lose sight of the old view and must show the new frame, so
        // they do not count as a change in the next comparison. A span from 16 to -1 contains no
        // column, which stands for a view that has moved out entirely.
        int first_old_column, last_old_column;  // of the moved previous view
    } cases[] = {
        {"identity", {{1, 0, 0, 0, 1, 0, 0, 0, 1}}, 0, 15},
        {"32 right", {{1, 0, 32, 0, 1, 0, 0, 0, 1}}, 8, 15},
        {"32 left", {{1, 0, -32, 0, 1, 0, 0, 0, 1}}, 0, 7},
        {"out of view", {{1, 0, 100, 0, 1, 0, 0, 0, 1}}, 16, -1},
    };
    for (const Case& c : cases) {
        Tracker t(kx_illumination_create(64, 64));
        ASSERT_EQ(t->level, 2);
        Image old_frame = frame_of(64, 64, 100, 1), new_frame = frame_of(64, 64, 200, 5);
        ASSERT_EQ(kx_illumination_update(t.get(), old_frame.get()), 0);
        // An arbitrary value written straight into the field: a move must leave it alone, and a
        // recalculated volatility would hardly hit the same number.
        t->volatility = 1234;
        zv_image* previous = t->previous_image;
        const int64_t live = live_buffers();
        kxtest::ReportRecorder recorder;
        ASSERT_EQ(kx_illumination_move(t.get(), new_frame.get(), &c.h), 0) << c.what;
        EXPECT_EQ(recorder.count(), 0u);
        EXPECT_EQ(live_buffers(), live) << c.what << ": temporaries left";
        // The move rewrites the pixels of the same image and keeps its time, although the new
        // frame has stamp 5. If it took over that stamp, the update with this very frame would be
        // skipped as a repeat.
        EXPECT_EQ(t->previous_image, previous);
        EXPECT_EQ(zv_image_get_time(previous), 1);
        EXPECT_EQ(t->volatility, 1234);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
                bool old = x >= c.first_old_column && x <= c.last_old_column;
                ASSERT_EQ(kxtest::pixel(previous, x, y), old ? 100 : 200) << c.what << " " << x << "," << y;
            }
    }
}

// ---- refusals ---------------------------------------------------------------

TEST_F(Illumination, RefusesMissingOrMismatchedArguments) {
    Tracker t(kx_illumination_create(32, 24));
    // The odd frames are one pixel off in one direction and carry new stamps, so they must be
    // refused for their size and cannot pass through the early return for a repeated stamp.
    Image good = frame_of(32, 24, 50, 1), wider = frame_of(33, 24, 50, 2), shorter = frame_of(32, 23, 50, 3);
    ASSERT_EQ(kx_illumination_update(t.get(), good.get()), 0);
    zv_image* previous = t->previous_image;
    zv_homography h = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    struct Case {
        const char* what;
        int32_t result;
        std::string trace;
    };
    auto update = [&](kx_illumination* tr, const zv_image* f) {
        kxtest::ReportRecorder recorder;
        int32_t r = kx_illumination_update(tr, f);
        // With exactly one report its text is kept, otherwise the number of reports. A missing or
        // second report then fails the comparison below and shows the number in the message.
        return Case{"", r, recorder.count() == 1 ? recorder.trace()[0] : std::to_string(recorder.count())};
    };
    auto move = [&](kx_illumination* tr, const zv_image* f, const zv_homography* hh) {
        kxtest::ReportRecorder recorder;
        int32_t r = kx_illumination_move(tr, f, hh);
        return Case{"", r, recorder.count() == 1 ? recorder.trace()[0] : std::to_string(recorder.count())};
    };
    const std::string bad_update = "kx_illumination_update: Invalid params";
    const std::string bad_move = "kx_illumination_move: Invalid params";
    Case cases[] = {
        update(nullptr, good.get()),         update(t.get(), nullptr),
        update(t.get(), wider.get()),        update(t.get(), shorter.get()),
        move(nullptr, good.get(), &h),       move(t.get(), nullptr, &h),
        move(t.get(), good.get(), nullptr),  move(t.get(), wider.get(), &h),
    };
    // The table holds four updates followed by four moves, so the index selects the expected text.
    // A case added among the updates needs this limit raised.
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        EXPECT_EQ(cases[i].result, -1) << i;
        EXPECT_EQ(cases[i].trace, i < 4 ? bad_update : bad_move) << i;
    }
    EXPECT_EQ(t->previous_image, previous);
    EXPECT_EQ(zv_image_get_width(previous), 16);

    kxtest::ReportRecorder recorder;
    EXPECT_EQ(kx_illumination_get_volatility(nullptr), 0);
    EXPECT_EQ(kx_illumination_reset(nullptr), -1);
    kx_illumination_delete(nullptr);
    // Exactly two entries are expected after three calls with a null tracker and the delete, so
    // deleting null must stay silent.
    EXPECT_EQ(recorder.trace(), (std::vector<std::string>{"kx_illumination_get_volatility: Invalid param",
                                                          "kx_illumination_reset: Invalid param"}));
}

// ---- failure paths ----------------------------------------------------------

TEST_F(Illumination, CreateFailures) {
    // The failing step moves on by one per round until create finishes without reaching it, so the
    // loop covers its failable steps without knowing their number. The flag is read before the
    // fault is disarmed, as it must tell about this create.
    for (int n = 1;; ++n) {
        kxtest::ReportRecorder recorder;
        zv_fault_fail_nth(n, ZV_FAULT_ALL);
        Tracker t(kx_illumination_create(640, 480));
        bool triggered = zv_fault_triggered();
        zv_fault_fail_nth(0, 0);
        if (!triggered) {
            ASSERT_TRUE(t);
            EXPECT_EQ(recorder.count(), 0u);
            break;
        }
        EXPECT_FALSE(t) << n;
        // The failing step reports first and create adds its own message, so at least two reports
        // are needed and the one from create comes last.
        ASSERT_GE(recorder.count(), 2u);
        EXPECT_EQ(recorder.trace().back(), "kx_illumination_create: Failed to allocate illumination");
    }
}

// Any failing step of an update leaves the tracker as it was and frees what
// the update had made; the last report is the update's own.
TEST_F(Illumination, UpdateFailuresChangeNothing) {
    for (bool primed : {false, true}) {
        for (int kind : {ZV_FAULT_IMAGE, ZV_FAULT_ALLOC}) {
            int failures = 0;
            for (int n = 1;; ++n) {
                Tracker t(kx_illumination_create(640, 480));
                // The frames are made before the fault is armed. Otherwise their own images would
                // be counted and the fault could strike in the test's setup instead of in the
                // update.
                Image f0 = frame_of(640, 480, 100, 1), f1 = frame_of(640, 480, 180, 2);
                if (primed) {
                    ASSERT_EQ(kx_illumination_update(t.get(), f0.get()), 0);
                    t->volatility = 777;
                }
                zv_image* previous = t->previous_image;
                const int64_t live = live_buffers();
                kxtest::ReportRecorder recorder;
                zv_fault_fail_nth(n, kind);
                int32_t r = kx_illumination_update(t.get(), f1.get());
                bool triggered = zv_fault_triggered();
                zv_fault_fail_nth(0, 0);
                if (!triggered) {
                    EXPECT_EQ(r, 0);
                    // The change from 100 to 180 is about 31 % of full scale, so a primed tracker
                    // jumps to the maximum, which also proves that the 777 written above was
                    // replaced. An unprimed one has nothing to compare with and stays at 0.
                    EXPECT_EQ(kx_illumination_get_volatility(t.get()), primed ? 65536 : 0);
                    break;
                }
                ++failures;
                EXPECT_EQ(r, -1) << "step " << n;
                EXPECT_EQ(live_buffers(), live) << "step " << n << ": temporaries left";
                EXPECT_EQ(t->previous_image, previous);
                EXPECT_EQ(t->volatility, primed ? 777 : 0);
                if (previous) {
                    EXPECT_EQ(kxtest::pixel(previous, 5, 5), 100);
                }
                ASSERT_GE(recorder.count(), 2u);
                EXPECT_EQ(recorder.trace().back(), "kx_illumination_update: Failed to reduce frame");
            }
            // An update makes images and allocates nothing else.
            if (kind == ZV_FAULT_IMAGE) {
                // Without this check the test would pass unnoticed if faults no longer reached the
                // update, because the loop would end in its first round.
                EXPECT_GT(failures, 0);
            } else {
                EXPECT_EQ(failures, 0);
            }
        }
    }
}

TEST_F(Illumination, MoveFailuresFreeTheTemporaries) {
    struct Expect {
        int kind;
        const char* last;  // nullptr: any of the copy and reduction reports
        int previous_grey;  // -1: not checked
    } kinds[] = {
        {ZV_FAULT_IMAGE, nullptr, 100},
        {ZV_FAULT_ALLOC, nullptr, 100},
        {ZV_FAULT_ADAPT, "kx_illumination_move: Failed to adapt homography to image size", 100},
        {ZV_FAULT_WARP, "kx_illumination_move: Failed to warp previous_image", 200},
    };
    zv_homography h = {{1, 0, 8, 0, 1, 0, 0, 0, 1}};
    for (const Expect& e : kinds) {
        int failures = 0;
        for (int n = 1;; ++n) {
            Tracker t(kx_illumination_create(64, 64));
            Image f0 = frame_of(64, 64, 100, 1), f1 = frame_of(64, 64, 200, 2);
            ASSERT_EQ(kx_illumination_update(t.get(), f0.get()), 0);
            t->volatility = 4321;
            zv_image* previous = t->previous_image;
            const int64_t live = live_buffers();
            kxtest::ReportRecorder recorder;
            zv_fault_fail_nth(n, e.kind);
            int32_t r = kx_illumination_move(t.get(), f1.get(), &h);
            bool triggered = zv_fault_triggered();
            zv_fault_fail_nth(0, 0);
            // These checks stand before the test for the end of the loop, so they hold for failed
            // moves and for the final successful one alike.
            EXPECT_EQ(live_buffers(), live) << "kind " << e.kind << ", step " << n;
            EXPECT_EQ(t->previous_image, previous);
            EXPECT_EQ(t->volatility, 4321);
            EXPECT_EQ(zv_image_get_time(previous), 1);
            if (!triggered) {
                EXPECT_EQ(r, 0);
                break;
            }
            ++failures;
            EXPECT_EQ(r, -1);
            ASSERT_GE(recorder.count(), 2u);
            std::string last = recorder.trace().back();
            if (e.last) {
                EXPECT_EQ(last, e.last);
            } else {
                EXPECT_TRUE(last == "kx_illumination_move: Failed to copy previous_image" ||
                            last == "kx_illumination_move: Failed to reduce frame")
                    << last;
            }
            EXPECT_EQ(kxtest::pixel(previous, 0, 0), e.previous_grey) << "kind " << e.kind;
        }
        // A move makes images and allocates nothing else.
        if (e.kind == ZV_FAULT_ALLOC) {
            EXPECT_EQ(failures, 0);
        } else {
            EXPECT_GT(failures, 0) << "kind " << e.kind;
        }
    }
}

}  // namespace
