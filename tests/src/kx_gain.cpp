// The gain measurement: a darkened frame gives its gain back; light
// objects missed by the mask over almost half of the view do not move it;
// a view mostly kept from learning gives no measurement; refused arguments.
// The gain per tile: shade that deepens slowly over part of the view is
// followed there and nowhere else; a faint object that stays in one tile is
// not followed; refused arguments.
#include "kx_gain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

constexpr int kW = 64, kH = 48;

struct Scene {
    std::vector<uint8_t> frame = std::vector<uint8_t>(kW * kH);
    std::vector<uint8_t> background = std::vector<uint8_t>(kW * kH);
    std::vector<uint8_t> excluded = std::vector<uint8_t>(kW * kH, 0);

    // A textured background, and the frame as it scaled by light plus noise.
    explicit Scene(double light) {
        std::mt19937 rng(11);
        std::normal_distribution<double> noise(0.0, 2.0);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                const double b = 120 + 50 * std::sin(0.3 * x) * std::cos(0.2 * y);
                background[y * kW + x] = static_cast<uint8_t>(std::lround(b));
                frame[y * kW + x] = static_cast<uint8_t>(std::lround(b * light + noise(rng)));
            }
    }
    kx_gain_input input(int gain) const {
        return kx_gain_input{frame.data(), kW, background.data(), kW, excluded.data(), kW, nullptr, kW, kH, 1, gain};
    }
};

TEST(KxGain, DarkenedFrameGivesItsGain) {
    const Scene scene(0.8);
    // Measured from where the gain already stands near it, as the stage
    // follows a drift.
    const kx_gain_input in = scene.input(318);
    EXPECT_NEAR(kx_gain_measure(&in), 320, 3);
}

TEST(KxGain, MissedLightObjectsDoNotMoveIt) {
    // 45 % of the view covered by objects 12 grey levels lighter that the
    // mask missed (not excluded): within the tolerance of the background, so
    // a sum would follow them (about 5 % off); the median does not.
    Scene scene(1.0);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW * 45 / 100; ++x) scene.frame[y * kW + x] = static_cast<uint8_t>(scene.frame[y * kW + x] + 12);
    const kx_gain_input in = scene.input(256);
    EXPECT_NEAR(kx_gain_measure(&in), 256, 3);
}

TEST(KxGain, MostlyExcludedViewGivesNoMeasurement) {
    Scene scene(0.9);
    for (int i = 0; i < kW * kH * 9 / 10; ++i) scene.excluded[i] = 255;
    const kx_gain_input in = scene.input(256);
    EXPECT_EQ(kx_gain_measure(&in), 0);
}

TEST(KxGain, LightExplainsAScaledViewButNotAnObject) {
    // The light steps up by 30 % in the left half and 10 % in the right
    // (uneven, as a lamp lights a room): explained. A person filling 60 %
    // of the view with a texture of their own: not.
    Scene light(1.0), person(1.0);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const int i = y * kW + x;
            light.frame[i] = static_cast<uint8_t>(std::min(255.0, light.background[i] * (x < kW / 2 ? 1.3 : 1.1)));
            light.excluded[i] = 255;
            if (x >= 10 && x < 10 + kW * 6 / 10) {
                person.frame[i] = static_cast<uint8_t>(60 + 30 * ((x / 3 + y / 4) % 2));
                person.excluded[i] = 255;
            }
        }
    const kx_gain_input a = light.input(256), b = person.input(256);
    EXPECT_GE(kx_gain_explained(&a), 230);
    EXPECT_LE(kx_gain_explained(&b), 90);
}

// ---- the gain per tile ---------------------------------------------------------

constexpr int kSide = 8;

// Frames over the Scene's background, with the shade of light(x, y, frame)
// (1: none), given to the tiles one after the other; the last frame's
// output.
template <typename Light>
std::vector<uint8_t> follow(kx_gain_tiles* tiles, Scene& scene, int frames, Light light) {
    std::vector<uint8_t> out(kW * kH);
    for (int k = 1; k <= frames; ++k) {
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x)
                scene.frame[y * kW + x] = static_cast<uint8_t>(std::lround(scene.background[y * kW + x] * light(x, y, k)));
        const kx_gain_input in = scene.input(256);
        EXPECT_EQ(kx_gain_tiles_apply(tiles, &in, out.data(), kW), 0);
    }
    return out;
}

TEST(KxGainTiles, SlowShadeOverPartOfTheViewIsFollowedThereAlone) {
    // The left half darkens by 0.4 % a frame to 80 % (a cloud's shade moving
    // in), the right half stays lit.
    kx_gain_tiles* tiles = kx_gain_tiles_create(kW, kH, kSide);
    ASSERT_NE(tiles, nullptr);
    Scene scene(1.0);
    auto shade = [](int x, int, int k) { return x < kW / 2 ? std::max(0.8, 1.0 - 0.004 * k) : 1.0; };
    const std::vector<uint8_t> out = follow(tiles, scene, 80, shade);
    EXPECT_NEAR(kx_gain_tiles_get(tiles, 4, 20), 4096 * 1.25, 4096 * 0.02);
    EXPECT_EQ(kx_gain_tiles_get(tiles, kW - 4, 20), 4096);
    // Away from the edge of the shade (where the factors are interpolated)
    // the output is the background again.
    int worst = 0;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            if (x >= kW / 2 - 2 * kSide && x < kW / 2 + 2 * kSide) continue;
            worst = std::max(worst, std::abs(out[y * kW + x] - scene.background[y * kW + x]));
        }
    EXPECT_LE(worst, 3);
    kx_gain_tiles_delete(tiles);
}

TEST(KxGainTiles, FaintObjectInOneTileIsNotFollowed) {
    // An object 3 % darker than the ground (within the tolerance, missed by
    // the mask) covers one whole tile for 100 frames: its tile measures it,
    // but the median of the 3x3 tiles around it does not move.
    kx_gain_tiles* tiles = kx_gain_tiles_create(kW, kH, kSide);
    ASSERT_NE(tiles, nullptr);
    Scene scene(1.0);
    auto object = [](int x, int y, int) { return x >= 24 && x < 32 && y >= 16 && y < 24 ? 0.97 : 1.0; };
    const std::vector<uint8_t> out = follow(tiles, scene, 100, object);
    for (int y = 0; y < kH; y += kSide)
        for (int x = 0; x < kW; x += kSide) EXPECT_EQ(kx_gain_tiles_get(tiles, x, y), 4096) << x << "," << y;
    EXPECT_EQ(out, scene.frame);
    kx_gain_tiles_delete(tiles);
}

TEST(KxGainTiles, RefusesBadArguments) {
    kxtest::ReportRecorder reports;
    EXPECT_EQ(kx_gain_tiles_create(0, kH, kSide), nullptr);
    EXPECT_EQ(kx_gain_tiles_create(kW, kH, 0), nullptr);
    kx_gain_tiles* tiles = kx_gain_tiles_create(kW, kH, kSide);
    ASSERT_NE(tiles, nullptr);
    const Scene scene(1.0), other(1.0);
    std::vector<uint8_t> out(kW * kH);
    kx_gain_input in = scene.input(256);
    EXPECT_EQ(kx_gain_tiles_apply(tiles, &in, out.data(), kW - 1), -1);
    in.width = kW - 1;
    EXPECT_EQ(kx_gain_tiles_apply(tiles, &in, out.data(), kW), -1);
    in = scene.input(0);
    EXPECT_EQ(kx_gain_tiles_apply(tiles, &in, out.data(), kW), -1);
    EXPECT_EQ(kx_gain_tiles_apply(nullptr, &in, out.data(), kW), -1);
    EXPECT_EQ(reports.messages(), std::vector<std::string>(6, "Invalid params"));
    kx_gain_tiles_delete(tiles);
    kx_gain_tiles_delete(nullptr);
}

TEST(KxGain, RefusesBadArguments) {
    kxtest::ReportRecorder reports;
    const Scene scene(1.0);
    kx_gain_input in = scene.input(256);
    in.row_step = 0;
    EXPECT_EQ(kx_gain_measure(&in), -1);
    in = scene.input(0);
    EXPECT_EQ(kx_gain_measure(&in), -1);
    EXPECT_EQ(kx_gain_measure(nullptr), -1);
    EXPECT_EQ(kx_gain_explained(nullptr), -1);
    EXPECT_EQ(reports.messages(), std::vector<std::string>(4, "Invalid params"));
}

}  // namespace
