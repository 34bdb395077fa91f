// Shadows over flat ground told by their side: blobs whose sure shadow lies
// to the right of their lit part teach that side; then a flat shadow on it
// is cleared, while a dark flat object alone and a dark flat part on the
// other side of a lit part stay; blobs that disagree teach no side, and
// without a side nothing changes; refused arguments.
#include "kx_shadow_side.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

constexpr int kW = 96, kH = 64;
constexpr uint8_t kGround = 160, kLit = 220, kShade = 112;  // shade: 0.7 of the ground

struct Rect {
    int x0, y0, x1, y1;
    bool holds(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
    int area() const { return (x1 - x0) * (y1 - y0); }
};

// One frame's planes over flat ground: the raw mask before and after the
// shadow test, the frame and the background estimate.
struct Frame {
    std::vector<uint8_t> raw = std::vector<uint8_t>(kW * kH, 0);
    std::vector<uint8_t> shadowless = std::vector<uint8_t>(kW * kH, 0);
    std::vector<uint8_t> frame = std::vector<uint8_t>(kW * kH, kGround);
    std::vector<uint8_t> background = std::vector<uint8_t>(kW * kH, kGround);

    void paint(const Rect& r, uint8_t value, bool test_clears) {
        for (int y = r.y0; y < r.y1; ++y)
            for (int x = r.x0; x < r.x1; ++x) {
                raw[y * kW + x] = 255;
                shadowless[y * kW + x] = test_clears ? 0 : 255;
                frame[y * kW + x] = value;
            }
    }
    // A lit object part; a shadow the texture test cleared; a dark part over flat ground it left.
    void object(const Rect& r) { paint(r, kLit, false); }
    void sure_shadow(const Rect& r) { paint(r, kShade, true); }
    void flat_dark(const Rect& r) { paint(r, kShade, false); }

    kx_shadow_side_frame planes() {
        return {raw.data(), kW, shadowless.data(), kW, frame.data(), kW, background.data(), kW, nullptr, nullptr, 0};
    }
    int kept(const Rect& r) const {
        int n = 0;
        for (int y = r.y0; y < r.y1; ++y)
            for (int x = r.x0; x < r.x1; ++x) n += shadowless[y * kW + x] != 0;
        return n;
    }
};

// Frames of one blob each: a lit part with its sure shadow offset by (dx, dy).
void teach(kx_shadow_side* side, int frames, std::mt19937* rng) {
    for (int i = 0; i < frames; ++i) {
        Frame f;
        const Rect object{30, 20, 38, 28};
        int dx = 8, dy = 0;  // the shadow touches the part
        if (rng) {
            const double a = std::uniform_real_distribution<double>(0, 6.2831853)(*rng);
            dx = static_cast<int>(std::lround(8 * std::cos(a)));
            dy = static_cast<int>(std::lround(8 * std::sin(a)));
        }
        f.sure_shadow({object.x0 + dx, object.y0 + dy, object.x1 + dx, object.y1 + dy});
        f.object(object);
        kx_shadow_side_frame in = f.planes();
        ASSERT_EQ(kx_shadow_side_apply(side, &in), 0);
    }
}

// The frame judged: a lit part with a flat shadow on the right (part of it
// surely shadow), a dark flat object alone, and a lit part with a dark flat
// part on its left, its sure shadow on its right and a dark flat part below
// that shadow (nothing of the object behind it), and a lit part whose sure
// shadow lies on its left, with a dark flat part on its right (the blob
// disagrees with the side: a dark object part, not a shadow).
struct Judged {
    Rect lit{10, 30, 20, 40}, shadow{20, 30, 36, 38}, shadow_sure{20, 38, 36, 40};
    Rect alone{60, 8, 75, 18};
    Rect lit2{62, 44, 70, 54}, left_dark{52, 44, 62, 54}, right_sure{70, 44, 80, 54}, below{70, 54, 80, 58};
    Rect wrong_sure{2, 48, 10, 58}, lit3{10, 48, 18, 58}, right_dark{18, 48, 30, 58};
    Frame f;
    Judged() {
        f.sure_shadow(wrong_sure);
        f.object(lit3);
        f.flat_dark(right_dark);
        f.object(lit);
        f.flat_dark(shadow);
        f.sure_shadow(shadow_sure);
        f.flat_dark(alone);
        f.object(lit2);
        f.flat_dark(left_dark);
        f.sure_shadow(right_sure);
        f.flat_dark(below);
    }
};

TEST(KxShadowSide, FlatShadowOnTheLearntSideIsClearedDarkObjectsStay) {
    kx_shadow_side* side = kx_shadow_side_create(kW, kH);
    ASSERT_NE(side, nullptr);
    teach(side, 40, nullptr);
    double dx = 0, dy = 0, offset = 0;
    ASSERT_TRUE(kx_shadow_side_direction(side, &dx, &dy, &offset));
    EXPECT_NEAR(dx, 1.0, 1e-9);
    EXPECT_NEAR(dy, 0.0, 1e-9);
    EXPECT_NEAR(offset, 8.0, 0.5);

    Judged j;
    kx_shadow_side_frame in = j.f.planes();
    EXPECT_EQ(kx_shadow_side_apply(side, &in), j.shadow.area());
    EXPECT_EQ(j.f.kept(j.shadow), 0);
    EXPECT_EQ(j.f.kept(j.lit), j.lit.area());
    EXPECT_EQ(j.f.kept(j.alone), j.alone.area());
    EXPECT_EQ(j.f.kept(j.left_dark), j.left_dark.area());
    EXPECT_EQ(j.f.kept(j.lit2), j.lit2.area());
    EXPECT_EQ(j.f.kept(j.below), j.below.area());
    EXPECT_EQ(j.f.kept(j.right_dark), j.right_dark.area());

    // A new view forgets the side.
    kx_shadow_side_reset(side);
    EXPECT_FALSE(kx_shadow_side_direction(side, &dx, &dy, &offset));
    kx_shadow_side_delete(side);
}

TEST(KxShadowSide, WithoutAnAgreedSideNothingChanges) {
    // A fresh state, and one taught by blobs whose shadows point anywhere.
    std::mt19937 rng(5);
    for (bool taught : {false, true}) {
        SCOPED_TRACE(taught);
        kx_shadow_side* side = kx_shadow_side_create(kW, kH);
        ASSERT_NE(side, nullptr);
        if (taught) teach(side, 200, &rng);
        EXPECT_FALSE(kx_shadow_side_direction(side, nullptr, nullptr, nullptr));
        Judged j;
        const std::vector<uint8_t> before = j.f.shadowless;
        kx_shadow_side_frame in = j.f.planes();
        EXPECT_EQ(kx_shadow_side_apply(side, &in), 0);
        EXPECT_EQ(j.f.shadowless, before);
        kx_shadow_side_delete(side);
    }
}

TEST(KxShadowSide, RefusesBadArguments) {
    kxtest::ReportRecorder reports;
    EXPECT_EQ(kx_shadow_side_create(0, kH), nullptr);
    EXPECT_EQ(kx_shadow_side_create(kW, -1), nullptr);
    kx_shadow_side* side = kx_shadow_side_create(kW, kH);
    ASSERT_NE(side, nullptr);
    Frame f;
    kx_shadow_side_frame in = f.planes();
    EXPECT_EQ(kx_shadow_side_apply(nullptr, &in), -1);
    EXPECT_EQ(kx_shadow_side_apply(side, nullptr), -1);
    in.shadowless = nullptr;
    EXPECT_EQ(kx_shadow_side_apply(side, &in), -1);
    in = f.planes();
    in.background = nullptr;
    EXPECT_EQ(kx_shadow_side_apply(side, &in), -1);
    EXPECT_EQ(reports.messages(), std::vector<std::string>(6, "Invalid params"));
    EXPECT_FALSE(kx_shadow_side_direction(nullptr, nullptr, nullptr, nullptr));
    kx_shadow_side_delete(side);
    kx_shadow_side_delete(nullptr);
    kx_shadow_side_reset(nullptr);
}

}  // namespace
