// Brightness compensation: the gain measured against the background
// estimate on synthetic ramps of the light, its rate limit on a sudden
// switch, its reset on a change of the whole scene and after a camera move,
// and that the options without it hand the library the caller's frame.
#include "stage_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <utility>
#include <vector>

namespace {

using kxtest::Image;

constexpr int kW = 64, kH = 48;

korvix_quality_options compensation_only() {
    korvix_quality_options o = korvix_quality_raw_options;
    o.light = true;
    return o;
}

// A textured scene (60..200) scaled by light and stamped with time.
Image scene(double light, int64_t time, std::mt19937* noise = nullptr) {
    std::normal_distribution<double> n(0.0, 2.0);
    Image image = kxtest::make_image(kW, kH, ZV_FORMAT_U8, [&](int x, int y) {
        const double base = 130 + 50 * std::sin(x * 0.37) * std::cos(y * 0.29) + 20 * ((x / 5 + y / 3) % 2);
        const double v = base * light + (noise ? n(*noise) : 0.0);
        return static_cast<int>(std::lround(std::min(255.0, std::max(0.0, v))));
    });
    zv_image_set_time(image.get(), time);
    return image;
}

// Mean of a - b over the pixels, and mean of |a - b|.
std::pair<double, double> differences(const zv_image* a, const zv_image* b) {
    const std::vector<uint8_t> pa = kxtest::pixels_of(a), pb = kxtest::pixels_of(b);
    double sum = 0, abs_sum = 0;
    for (size_t i = 0; i < pa.size(); ++i) {
        sum += int(pa[i]) - int(pb[i]);
        abs_sum += std::abs(int(pa[i]) - int(pb[i]));
    }
    return {sum / static_cast<double>(pa.size()), abs_sum / static_cast<double>(pa.size())};
}

// One frame through the stage with a clear raw mask; returns the prepared frame.
const zv_image* step(kxtest::Stage& refiner, const zv_image* frame) {
    const zv_image* seen = refiner.prepare(frame);
    EXPECT_NE(seen, nullptr);
    Image clear = kxtest::make_uniform(kW, kH, ZV_FORMAT_BINARY, 0);
    EXPECT_TRUE(refiner.refine(clear.get(), seen));
    return seen;
}

TEST(LightCompensation, SlowRampsAreScaledBackToTheLearntBrightness) {
    // Falling to 47% and rising to 118% at up to 0.6% a frame: the frames
    // the library sees keep the first one's brightness within two grey
    // levels (the estimate has no anchor but itself, so the rounding of the
    // gain lets it creep a little), and differ from it by little more than
    // the noise scaled with them.
    const struct {
        const char* what;
        double per_frame;
    } ramps[] = {{"falling", -0.006}, {"rising", 0.002}};
    for (const auto& ramp : ramps) {
        SCOPED_TRACE(ramp.what);
        kxtest::Stage refiner;
        ASSERT_TRUE(refiner.init(kW, kH, compensation_only()));
        std::mt19937 rng(5);
        const Image first = scene(1.0, 1);
        double light = 1.0, worst_bias = 0, worst = 0;
        for (int k = 1; k <= 90; ++k) {
            light = 1.0 + ramp.per_frame * (k - 1);
            const Image frame = scene(light, k, &rng);
            const zv_image* seen = step(refiner, frame.get());
            EXPECT_EQ(zv_image_get_time(seen), k);
            const auto d = differences(seen, first.get());
            if (k > 5) {
                worst_bias = std::max(worst_bias, std::abs(d.first));
                worst = std::max(worst, d.second);
            }
        }
        EXPECT_LT(worst_bias, 2.0);
        EXPECT_LT(worst, 2.0 / light + 1.0);
        EXPECT_NEAR(refiner.gain(), 256.0 / light, 2.0);
    }
}

TEST(LightCompensation, ASuddenSwitchIsFollowedOnlyAtTheRateLimit) {
    kxtest::Stage refiner;
    ASSERT_TRUE(refiner.init(kW, kH, compensation_only()));
    for (int k = 1; k <= 5; ++k) step(refiner, scene(1.0, k).get());
    EXPECT_EQ(refiner.gain(), 256);
    // The light drops to 90% at once: the gain rises by at most 1/64 a
    // frame, so a switch still shows as a change (the global-change rule's
    // business), and reaches the new light within some frames.
    int previous = refiner.gain();
    for (int k = 6; k <= 10; ++k) {
        step(refiner, scene(0.9, k).get());
        EXPECT_GT(refiner.gain(), previous);
        EXPECT_LE(refiner.gain(), previous + previous / 64 + 1);
        previous = refiner.gain();
    }
    EXPECT_LT(refiner.gain(), 256 / 0.9 - 8);
    // Meanwhile the background estimate learns part of the new light (by
    // an eighth a frame), so the gain settles short of 1 / 0.9.
    for (int k = 11; k <= 40; ++k) step(refiner, scene(0.9, k).get());
    const int settled = refiner.gain();
    for (int k = 41; k <= 50; ++k) step(refiner, scene(0.9, k).get());
    EXPECT_NEAR(refiner.gain(), settled, 1);
    EXPECT_GT(settled, 256);
    EXPECT_LE(settled, 286);
}

TEST(LightCompensation, AChangeOfTheWholeSceneOrAMoveStartsAfresh) {
    korvix_quality_options options = compensation_only();
    options.global_share = 0.5;
    kxtest::Stage refiner;
    ASSERT_TRUE(refiner.init(kW, kH, options));
    int64_t t = 0;
    for (double light = 1.0; light > 0.8; light -= 0.005) step(refiner, scene(light, ++t).get());
    ASSERT_GT(refiner.gain(), 280);
    // Most of the raw mask set: a change of the whole scene; the gain is
    // back to none and the next frame goes to the library as it is.
    const Image frame = scene(0.8, ++t);
    ASSERT_NE(refiner.prepare(frame.get()), frame.get());
    Image full = kxtest::make_uniform(kW, kH, ZV_FORMAT_BINARY, 255);
    ASSERT_TRUE(refiner.refine(full.get(), frame.get()));
    EXPECT_TRUE(refiner.global_change());
    EXPECT_EQ(refiner.gain(), 256);
    const Image next = scene(0.8, ++t);
    EXPECT_EQ(step(refiner, next.get()), next.get());

    // After a camera move the estimate is learnt again from the next frame,
    // which the library sees with the gain as it was.
    for (double light = 0.8; light > 0.7; light -= 0.005) step(refiner, scene(light, ++t).get());
    const int gain = refiner.gain();
    ASSERT_GT(gain, 256);
    refiner.moved();
    const Image moved = scene(0.7, ++t);
    const zv_image* seen = step(refiner, moved.get());
    EXPECT_EQ(seen, moved.get());  // nothing to measure against: no scaling
    EXPECT_EQ(refiner.gain(), gain);
}

TEST(LightCompensation, WithoutItTheCallersFrameGoesThrough) {
    // The library's plain options and the options without compensation hand
    // the caller's own frame on, whatever the light does.
    for (bool shadows : {false, true}) {
        korvix_quality_options options = korvix_quality_default_options;
        options.light = false;
        options.shadows = shadows;
        for (const korvix_quality_options& o : {korvix_quality_raw_options, options}) {
            kxtest::Stage refiner;
            ASSERT_TRUE(refiner.init(kW, kH, o));
            for (int k = 1; k <= 20; ++k) {
                const Image frame = scene(1.0 - 0.01 * k, k);
                EXPECT_EQ(step(refiner, frame.get()), frame.get());
            }
            EXPECT_EQ(refiner.gain(), 256);
        }
    }
}

TEST(LightCompensation, RefusesMisfittingFrames) {
    kxtest::Stage refiner;
    EXPECT_EQ(refiner.prepare(nullptr), nullptr);  // not initialised
    ASSERT_TRUE(refiner.init(kW, kH, korvix_quality_default_options));
    Image small = kxtest::make_uniform(kW - 1, kH, ZV_FORMAT_U8, 100);
    Image mask_format = kxtest::make_uniform(kW, kH, ZV_FORMAT_BINARY, 0);
    EXPECT_EQ(refiner.prepare(nullptr), nullptr);
    EXPECT_EQ(refiner.prepare(small.get()), nullptr);
    EXPECT_EQ(refiner.prepare(mask_format.get()), nullptr);
    // refine() with a frame that does not fit changes nothing.
    Image mask = kxtest::make_uniform(kW, kH, ZV_FORMAT_BINARY, 255);
    EXPECT_FALSE(refiner.refine(mask.get(), small.get()));
    EXPECT_EQ(kxtest::pixel(mask.get(), 3, 3), 255);
    // One-pixel and odd sizes go through every step.
    for (const auto& size : {std::pair<int, int>{1, 1}, {3, 1}, {1, 5}, {17, 9}}) {
        kxtest::Stage tiny;
        ASSERT_TRUE(tiny.init(size.first, size.second, korvix_quality_default_options));
        for (int k = 1; k <= 30; ++k) {
            Image frame = kxtest::make_uniform(size.first, size.second, ZV_FORMAT_U8, 200 - 3 * k);
            zv_image_set_time(frame.get(), k);
            const zv_image* seen = tiny.prepare(frame.get());
            ASSERT_NE(seen, nullptr);
            Image raw = kxtest::make_uniform(size.first, size.second, ZV_FORMAT_BINARY, k % 3 ? 0 : 255);
            ASSERT_TRUE(tiny.refine(raw.get(), seen));
        }
    }
}

TEST(LightCompensation, WholeStageAt4K) {
    // The program's defaults on 4K frames whose light falls by 1% a frame,
    // with a moving block in the raw masks: the gain follows, the block stays.
    const int w = 3840, h = 2160;
    korvix_quality_options options = korvix_quality_default_options;
    options.warmup_frames = 0;
    kxtest::Stage refiner;
    ASSERT_TRUE(refiner.init(w, h, options));
    double light = 1.0;
    for (int k = 1; k <= 6; ++k, light -= 0.01) {
        Image frame = kxtest::make_image(w, h, ZV_FORMAT_U8, [&](int x, int y) {
            return static_cast<int>((120 + 40 * ((x / 13 + y / 11) % 3)) * light);
        });
        zv_image_set_time(frame.get(), k);
        const zv_image* seen = refiner.prepare(frame.get());
        ASSERT_NE(seen, nullptr);
        Image raw = kxtest::make_image(w, h, ZV_FORMAT_BINARY, [k](int x, int y) {
            return x >= 100 * k && x < 100 * k + 200 && y >= 1000 && y < 1150 ? 255 : 0;
        });
        ASSERT_TRUE(refiner.refine(raw.get(), seen));
        EXPECT_EQ(kxtest::pixel(raw.get(), 100 * k + 100, 1075), 255);
    }
    // Noise-free frames of three greys: the estimate follows every rounding
    // of the scaled frames by a grey level, so the gain lags by up to 1%.
    EXPECT_NEAR(refiner.gain(), 256 / (light + 0.01), 4.0);
}

}  // namespace
