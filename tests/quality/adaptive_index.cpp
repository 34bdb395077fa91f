// The adaptive threshold index: driven by hand-made raw masks, and by the
// library on small synthetic sequences with a flickering and a calm region.
#include "stage_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using kxtest::Image;

korvix_quality_options adaptive_only() {
    korvix_quality_options o = korvix_quality_raw_options;
    o.index = KORVIX_INDEX_ADAPTIVE;
    return o;
}

int index_at(const kxtest::Stage& r, int x, int y) { return kxtest::pixel(r.index_image(), x, y); }

// Column 0 blinks every frame, column 1 turns foreground once (an object
// arriving and staying), column 2 stays background, column 3 changes every
// second frame (a slow alternation: changes, but never two in a row).
TEST(AdaptiveIndex, BlinksRaiseTheIndexAndCalmLetsItDecay) {
    kxtest::Stage refiner;
    ASSERT_TRUE(refiner.init(4, 1, adaptive_only()));
    for (int x = 0; x < 4; ++x) EXPECT_EQ(index_at(refiner, x, 0), 0);
    for (int k = 0; k < 12; ++k) {
        Image raw = kxtest::make_image(4, 1, ZV_FORMAT_BINARY, [k](int x, int) {
            switch (x) {
                case 0: return k % 2 ? 255 : 0;
                case 1: return k >= 3 ? 255 : 0;
                case 2: return 0;
                default: return (k / 2) % 2 ? 255 : 0;
            }
        });
        ASSERT_TRUE(refiner.refine(raw.get()));
    }
    // Frames 2..11 blink (the first two feed none); without a filter the mask
    // kept from learning is the raw one, so only the blinks that began on a
    // clear frame count: five, giving 1 - (3/4)^5 of the gain.
    const korvix_quality_options& o = refiner.options();
    ASSERT_EQ(o.index_rise, 2);
    EXPECT_NEAR(index_at(refiner, 0, 0), o.index_gain * (1 - std::pow(0.75, 5)), 1.0);
    EXPECT_EQ(index_at(refiner, 1, 0), 0);
    EXPECT_EQ(index_at(refiner, 2, 0), 0);
    EXPECT_EQ(index_at(refiner, 3, 0), 0);

    // Calm again: the first calm frame is a last blink, the second follows
    // a set frame two back and keeps the level; then the level falls by
    // 1/2^decay_shift per frame.
    Image calm = kxtest::make_uniform(4, 1, ZV_FORMAT_BINARY, 0);
    ASSERT_TRUE(refiner.refine(calm.get()));
    ASSERT_TRUE(refiner.refine(calm.get()));
    const int start = refiner.level(0, 0);
    int previous = index_at(refiner, 0, 0);
    for (int k = 1; k <= 48; ++k) {
        ASSERT_TRUE(refiner.refine(calm.get()));
        EXPECT_LE(index_at(refiner, 0, 0), previous);
        previous = index_at(refiner, 0, 0);
        if (k == 16) {
            EXPECT_NEAR(refiner.level(0, 0), start * std::pow(1 - std::ldexp(1.0, -o.index_decay), 16),
                        40.0);
        }
    }
    EXPECT_LE(index_at(refiner, 0, 0), 12);
}

TEST(AdaptiveIndex, FloorGainAndConstantMode) {
    korvix_quality_options o = adaptive_only();
    o.index_floor = 20;
    o.index_gain = 100;
    kxtest::Stage refiner;
    ASSERT_TRUE(refiner.init(2, 2, o));
    EXPECT_EQ(index_at(refiner, 1, 1), 20);
    for (int k = 0; k < 40; ++k) {
        Image raw = kxtest::make_uniform(2, 2, ZV_FORMAT_BINARY, k % 2 ? 255 : 0);
        ASSERT_TRUE(refiner.refine(raw.get()));
    }
    EXPECT_NEAR(index_at(refiner, 1, 1), 120, 1);  // floor + gain at a level near 1

    korvix_quality_options constant = korvix_quality_raw_options;
    constant.index_constant = 77;
    ASSERT_TRUE(refiner.init(3, 3, constant));
    Image raw = kxtest::make_uniform(3, 3, ZV_FORMAT_BINARY, 255);
    ASSERT_TRUE(refiner.refine(raw.get()));
    EXPECT_EQ(kxtest::pixels_of(refiner.index_image()), std::vector<uint8_t>(9, 77));
}

TEST(AdaptiveIndex, AChangeOfTheWholeSceneIsLearntAndFeedsNoBlinks) {
    korvix_quality_options o = adaptive_only();
    o.global_share = 0.5;
    o.global_frames = 8;
    kxtest::Stage refiner;
    ASSERT_TRUE(refiner.init(10, 10, o));
    Image calm = kxtest::make_uniform(10, 10, ZV_FORMAT_BINARY, 0);
    // Half the frame at once is a change of the whole scene; one pixel under half is not.
    Image half = kxtest::make_image(10, 10, ZV_FORMAT_BINARY, [](int, int y) { return y < 5 ? 255 : 0; });
    Image less = kxtest::make_image(10, 10, ZV_FORMAT_BINARY,
                                    [](int x, int y) { return y < 5 && !(x == 0 && y == 0) ? 255 : 0; });
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(refiner.refine(calm.get()));
    ASSERT_TRUE(refiner.refine(half.get()));
    EXPECT_TRUE(refiner.global_change());
    const zv_image* exclusion = refiner.exclusion(half.get());
    EXPECT_NE(exclusion, half.get());
    EXPECT_EQ(kxtest::pixels_of(exclusion), std::vector<uint8_t>(100, 0));
    ASSERT_TRUE(refiner.refine(calm.get()));  // back: a blink, but not counted
    EXPECT_FALSE(refiner.global_change());
    EXPECT_EQ(refiner.level(3, 3), 0);
    // The change's frame and the next seven are learnt everywhere; then the
    // mask is the exclusion again.
    for (int k = 3; k <= 8; ++k) {  // frame 2 was the calm one above
        ASSERT_TRUE(refiner.refine(less.get()));
        EXPECT_FALSE(refiner.global_change());
        EXPECT_EQ(kxtest::pixels_of(refiner.exclusion(less.get())), std::vector<uint8_t>(100, 0)) << k;
    }
    ASSERT_TRUE(refiner.refine(less.get()));
    EXPECT_EQ(refiner.exclusion(less.get()), less.get());
}

// The library on a 64x48 scene: a calm noisy texture is learnt, then the
// left third flickers (irregular patches 60 grey levels up) for 60 frames,
// then all is calm again.
TEST(AdaptiveIndex, FlickerOnTheLibraryRaisesTheIndexThereOnlyAndDecays) {
    const int w = 64, h = 48;
    korvix* k = korvix_create(w, h, 0, nullptr);
    ASSERT_NE(k, nullptr);
    kxtest::Stage refiner;
    ASSERT_TRUE(refiner.init(w, h, korvix_quality_default_options));
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0.0, 1.5);
    auto run = [&](int first, int last, bool flicker) {
        for (int t = first; t <= last; ++t) {
            Image frame = kxtest::make_image(w, h, ZV_FORMAT_U8, [&](int x, int y) {
                double v = 90 + 40 * ((x / 8 + y / 8) % 2) + noise(rng);
                // Irregular flicker, as of leaves: each 4x4 patch jumps on its own.
                if (flicker && x < w / 3 && ((x / 4 * 7 + y / 4 * 13 + t * 5) % 3 == 0)) v += 60;
                return std::lround(std::min(255.0, std::max(0.0, v)));
            });
            zv_image_set_time(frame.get(), t);
            Image fg(korvix_calc_foreground(k, frame.get(), refiner.index_image()));
            ASSERT_NE(fg, nullptr);
            ASSERT_TRUE(refiner.refine(fg.get()));
            korvix_update(k, frame.get(), refiner.exclusion(fg.get()));
        }
    };
    auto mean_index = [&](int x0, int x1) {
        double sum = 0;
        for (int y = 0; y < h; ++y)
            for (int x = x0; x < x1; ++x) sum += index_at(refiner, x, y);
        return sum / ((x1 - x0) * h);
    };
    run(1, 30, false);
    EXPECT_LT(mean_index(0, w), 2.0);
    run(31, 90, true);
    const double flickering = mean_index(0, w / 3), calm = mean_index(w / 2, w);
    EXPECT_GT(flickering, 60.0);
    EXPECT_LT(calm, 5.0);
    run(91, 170, false);
    EXPECT_LT(mean_index(0, w / 3), 10.0);
    korvix_delete(k);
}

}  // namespace
