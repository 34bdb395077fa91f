// The noise map on generated sequences: sensor noise gives about its sigma;
// objects crossing a pixel, seen or missed by the mask, do not raise it;
// flicker does; a camera move is not taken for noise; and the thresholds
// that follow (floor, multiplier, the edge term, the cap).
#include "kx_noise_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

constexpr int kW = 32, kH = 16;

struct Deleter {
    void operator()(kx_noise_map* m) const { kx_noise_map_delete(m); }
};
using Map = std::unique_ptr<kx_noise_map, Deleter>;

// Mean noise over the map, in grey levels.
double mean_noise(const kx_noise_map* map, int y0 = 0, int y1 = kH) {
    double sum = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = 0; x < kW; ++x) sum += kx_noise_map_get(map, x, y);
    return sum / 16.0 / ((y1 - y0) * kW);
}

// Runs frames made by fill(k, frame, mask) through the map.
template <typename Fill>
void run(kx_noise_map* map, int frames, Fill fill) {
    std::vector<uint8_t> frame(kW * kH), mask(kW * kH);
    for (int k = 1; k <= frames; ++k) {
        std::fill(mask.begin(), mask.end(), 0);
        fill(k, frame, mask);
        kx_noise_map_learn(map, frame.data(), kW, mask.data(), kW);
    }
}

TEST(KxNoiseMap, SensorNoiseGivesAboutSigma) {
    for (double sigma : {1.5, 3.0, 6.0}) {
        SCOPED_TRACE(sigma);
        Map map(kx_noise_map_create(kW, kH));
        ASSERT_TRUE(map);
        std::mt19937 rng(3);
        std::normal_distribution<double> noise(0.0, sigma);
        run(map.get(), 400, [&](int, std::vector<uint8_t>& f, std::vector<uint8_t>&) {
            for (auto& v : f) v = static_cast<uint8_t>(std::lround(120 + noise(rng)));
        });
        // The median of |difference of two frames| is 0.95 sigma.
        EXPECT_NEAR(mean_noise(map.get()), 0.95 * sigma, 0.25 * sigma + 0.3);
    }
}

TEST(KxNoiseMap, CrossingObjectsDoNotRaiseItButFlickerDoes) {
    // Rows 0-7: flat objects (grey 170 on 120) cross every pixel, covering it
    // 60 % of the frames; the mask finds them only in rows 0-3. Rows 8-15:
    // the background flickers by 20 grey levels from frame to frame.
    Map map(kx_noise_map_create(kW, kH));
    ASSERT_TRUE(map);
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0.0, 2.0);
    run(map.get(), 600, [&](int k, std::vector<uint8_t>& f, std::vector<uint8_t>& m) {
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                double v = 120;
                if (y < 8 && (x + 2 * k) % 20 < 12) {
                    v = 170;
                    if (y < 4) m[y * kW + x] = 255;
                }
                if (y >= 8) v += k % 2 ? 10 : -10;
                f[y * kW + x] = static_cast<uint8_t>(std::lround(v + noise(rng)));
            }
    });
    EXPECT_LT(mean_noise(map.get(), 0, 4), 3.0);
    EXPECT_LT(mean_noise(map.get(), 4, 8), 3.0);
    EXPECT_GT(mean_noise(map.get(), 8, 16), 12.0);
}

TEST(KxNoiseMap, MoveIsNotTakenForNoise) {
    Map map(kx_noise_map_create(kW, kH));
    ASSERT_TRUE(map);
    // A still picture, then every fourth frame the view jumps (a move the
    // caller reports): the jumps must not count.
    run(map.get(), 400, [&](int k, std::vector<uint8_t>& f, std::vector<uint8_t>&) {
        const int shift = k / 4;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) f[y * kW + x] = static_cast<uint8_t>(((x + shift) * 37 + y * 11) % 200);
        if (k % 4 == 0) kx_noise_map_moved(map.get());  // this frame shows the new view
    });
    // Every row is measured (moves at the rhythm of the rows measured in turn leave none out).
    for (int y = 0; y < kH; ++y) EXPECT_LT(mean_noise(map.get(), y, y + 1), 0.5) << "row " << y;
}

TEST(KxNoiseMap, Thresholds) {
    Map map(kx_noise_map_create(kW, kH));
    ASSERT_TRUE(map);
    std::vector<uint8_t> out(kW * kH);
    // Initial noise: 2 grey levels.
    kx_noise_map_thresholds(map.get(), out.data(), kW, 16, 5, nullptr, 0, 0, 1);  // 4 x 2 levels
    EXPECT_EQ(out[5 * kW + 5], 8);
    kx_noise_map_thresholds(map.get(), out.data(), kW, 14, 5, nullptr, 0, 0, 1);  // 3.5 x 2 levels
    EXPECT_EQ(out[5 * kW + 5], 7);
    kx_noise_map_thresholds(map.get(), out.data(), kW, 8, 6, nullptr, 0, 0, 1);
    EXPECT_EQ(out[5 * kW + 5], 6);  // the floor
    kx_noise_map_thresholds(map.get(), out.data(), kW, 255, 0, nullptr, 0, 0, 1);
    EXPECT_EQ(out[5 * kW + 5], 128);  // 63.75 x 2 levels
    {
        // Flicker of 40 grey levels saturates the noise (15.9 levels): the cap.
        Map loud(kx_noise_map_create(kW, kH));
        ASSERT_TRUE(loud);
        run(loud.get(), 100, [](int k, std::vector<uint8_t>& f, std::vector<uint8_t>&) {
            std::fill(f.begin(), f.end(), static_cast<uint8_t>(k % 2 ? 140 : 100));
        });
        kx_noise_map_thresholds(loud.get(), out.data(), kW, 255, 0, nullptr, 0, 0, 1);
        EXPECT_EQ(out[5 * kW + 5], 255);
    }
    // An edge: the picture steps from 50 to 150 at column 10; half the
    // larger central difference is 50 grey levels per pixel there, and the
    // edge gain 2 adds a half of it.
    std::vector<uint8_t> frame(kW * kH);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) frame[y * kW + x] = x < 10 ? 50 : 150;
    kx_noise_map_thresholds(map.get(), out.data(), kW, 16, 5, frame.data(), kW, 2, 1);
    EXPECT_EQ(out[5 * kW + 9], 8 + 25);
    EXPECT_EQ(out[5 * kW + 10], 8 + 25);
    EXPECT_EQ(out[5 * kW + 12], 8);
    EXPECT_EQ(out[0 * kW + 9], 8);  // border rows have no gradient
    // Only the rows the last learn measured: one in four.
    std::vector<uint8_t> f(kW * kH, 100), m(kW * kH, 0);
    kx_noise_map_learn(map.get(), f.data(), kW, m.data(), kW);
    kx_noise_map_learn(map.get(), f.data(), kW, m.data(), kW);
    std::fill(out.begin(), out.end(), 0);
    kx_noise_map_thresholds(map.get(), out.data(), kW, 16, 5, nullptr, 0, 0, 0);
    int rows = 0;
    for (int y = 0; y < kH; ++y) rows += out[y * kW] != 0;
    EXPECT_EQ(rows, kH / 4);
}

TEST(KxNoiseMap, MisalignedThresholdsFollowTheDirection) {
    Map map(kx_noise_map_create(kW, kH));
    ASSERT_TRUE(map);
    std::vector<uint8_t> out(kW * kH);
    // A vertical edge (50 | 150 at column 10) and a horizontal one (50 / 150
    // at row 8, right of column 20): half a central difference is 50 grey
    // levels per pixel across each. Edge gain 1 (4 quarters).
    std::vector<uint8_t> frame(kW * kH);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) frame[y * kW + x] = x >= 20 ? (y < 8 ? 50 : 150) : (x < 10 ? 50 : 150);
    // Half a pixel off in x everywhere: 25 more across the vertical edge, nothing across the horizontal one.
    const float across[8] = {0.5f, 0, 0.5f, 0, 0.5f, 0, 0.5f, 0};
    kx_noise_map_thresholds_misaligned(map.get(), out.data(), kW, 16, 5, frame.data(), kW, 4, across);
    EXPECT_EQ(out[4 * kW + 10], 8 + 25);
    EXPECT_EQ(out[8 * kW + 25], 8);
    EXPECT_EQ(out[4 * kW + 5], 8);
    EXPECT_EQ(out[0 * kW + 10], 8);  // border rows have no gradient
    // A quarter of a pixel in y: the horizontal edge only.
    const float down[8] = {0, 0.25f, 0, 0.25f, 0, 0.25f, 0, 0.25f};
    kx_noise_map_thresholds_misaligned(map.get(), out.data(), kW, 16, 5, frame.data(), kW, 4, down);
    EXPECT_EQ(out[4 * kW + 10], 8);
    EXPECT_EQ(out[8 * kW + 25], 8 + 13);  // 12.5, rounded
    // From none at the left corners to one pixel at the right ones: at
    // column 10 of 32, 10/31 of a pixel.
    const float growing[8] = {0, 0, 1, 0, 0, 0, 1, 0};
    kx_noise_map_thresholds_misaligned(map.get(), out.data(), kW, 16, 5, frame.data(), kW, 4, growing);
    EXPECT_EQ(out[4 * kW + 10], 8 + 16);  // 50 x 10 / 31 = 16.1
    // No misregistration: the plain thresholds.
    const float none[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> plain(kW * kH);
    kx_noise_map_thresholds(map.get(), plain.data(), kW, 16, 5, nullptr, 0, 0, 1);
    kx_noise_map_thresholds_misaligned(map.get(), out.data(), kW, 16, 5, frame.data(), kW, 4, none);
    EXPECT_EQ(out, plain);
    // A degenerate camera move can give infinite or undefined bounds: they
    // count as the largest misregistration (every edge saturated, flat
    // pixels untouched), never as an overflow.
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const float wild[8] = {inf, nan, -inf, 1e30f, nan, inf, -1e30f, inf};
    kx_noise_map_thresholds_misaligned(map.get(), out.data(), kW, 16, 5, frame.data(), kW, 4, wild);
    EXPECT_EQ(out[4 * kW + 10], 255);
    EXPECT_EQ(out[8 * kW + 25], 255);
    EXPECT_EQ(out[4 * kW + 5], 8);
}

TEST(KxNoiseMap, RefusesBadArguments) {
    kxtest::ReportRecorder reports;
    EXPECT_EQ(kx_noise_map_create(0, 4), nullptr);
    EXPECT_EQ(kx_noise_map_create(4, -1), nullptr);
    kx_noise_map_delete(nullptr);
    EXPECT_EQ(kx_noise_map_get(nullptr, 0, 0), 0);
    // Misaligned thresholds need the frame and the bounds.
    Map map(kx_noise_map_create(kW, kH));
    ASSERT_TRUE(map);
    std::vector<uint8_t> out(kW * kH, 7), frame(kW * kH, 100);
    const float bound[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    kx_noise_map_thresholds_misaligned(map.get(), out.data(), kW, 16, 5, nullptr, 0, 4, bound);
    kx_noise_map_thresholds_misaligned(map.get(), out.data(), kW, 16, 5, frame.data(), kW, 4, nullptr);
    kx_noise_map_thresholds_misaligned(map.get(), out.data(), kW, 16, 5, frame.data(), kW, -1, bound);
    EXPECT_EQ(out, std::vector<uint8_t>(kW * kH, 7));  // untouched
    EXPECT_EQ(reports.messages(), std::vector<std::string>(5, "Invalid params"));
}

}  // namespace
