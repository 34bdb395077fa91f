// The gain measurement: a darkened frame gives its gain back; light
// objects missed by the mask over almost half of the view do not move it;
// a view mostly kept from learning gives no measurement; refused arguments.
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
