// Thresholds at edges after camera moves that reach the samples in whole
// pixels: they allow what the motion kept back from the samples explains
// (the frame's gradient times the misregistration, per direction), and
// nothing once the camera has held still for as many frames as are
// remembered; a resampling of the samples allows half a pixel more.
#include "stage_support.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using kxtest::Image;

constexpr int kW = 40, kH = 30;

// A vertical edge (50 | 150 at column 20) and a horizontal one (50 / 150 at
// row 20, right of column 30): half the central difference is 50 grey
// levels per pixel across each.
Image edges() {
    return kxtest::make_image(kW, kH, ZV_FORMAT_U8, [](int x, int y) {
        if (x >= 30) return y < 20 ? 50 : 150;
        return x < 20 ? 50 : 150;
    });
}

struct Probe {
    int vertical, horizontal, flat;
};

// One frame through the stage (nothing in the mask): the thresholds it
// wrote for the frame, at the two edges and on flat ground.
Probe frame(kxtest::Stage& stage, const zv_image* picture) {
    const zv_image* seen = stage.prepare(picture);
    EXPECT_NE(seen, nullptr);
    const Probe p = {kxtest::pixel(stage.index_image(), 20, 10), kxtest::pixel(stage.index_image(), 35, 20),
                     kxtest::pixel(stage.index_image(), 10, 10)};
    Image mask = kxtest::make_uniform(kW, kH, ZV_FORMAT_BINARY, 0);
    EXPECT_TRUE(stage.refine(mask.get(), seen));
    return p;
}

void residue(kxtest::Stage& stage, double x, double y, uint8_t resampled) {
    const double corners[8] = {x, y, x, y, x, y, x, y};
    stage.moved();
    stage.camera_residue(corners, resampled);
}

TEST(EdgeResidue, ThresholdsFollowTheMotionKeptBack) {
    kxtest::Stage stage;
    ASSERT_TRUE(stage.init(kW, kH, kxtest::quality_options("defaults")));
    Image picture = edges();
    // The initial noise (2 grey levels) x 2.5 is the floor of 5.
    for (int t = 0; t < 3; ++t) {
        residue(stage, 0, 0, 0);
        const Probe p = frame(stage, picture.get());
        EXPECT_EQ(p.vertical, 5);
        EXPECT_EQ(p.horizontal, 5);
    }
    // A pan of 0.4 pixels to the right that the samples have not been told
    // of: 0.75 x 50 x 0.4 = 15 more across the vertical edge only.
    residue(stage, 0.4, 0, 0);
    Probe p = frame(stage, picture.get());
    EXPECT_EQ(p.vertical, 5 + 15);
    EXPECT_EQ(p.horizontal, 5);
    EXPECT_EQ(p.flat, 5);
    // The camera holds still: the frames learnt come to agree with the
    // frame, and the allowance goes once all remembered ones do (the frame
    // of the move and the next ones).
    for (int k = 1; k < KX_QUALITY_RESIDUE_FRAMES; ++k) EXPECT_EQ(frame(stage, picture.get()).vertical, 5 + 15) << k;
    EXPECT_EQ(frame(stage, picture.get()).vertical, 5);
    // The samples resampled (a zoom went on): half a pixel in both directions.
    residue(stage, 0.4, 0, 1);
    p = frame(stage, picture.get());
    EXPECT_EQ(p.vertical, 5 + 19);
    EXPECT_EQ(p.horizontal, 5 + 19);
    EXPECT_EQ(p.flat, 5);
}

TEST(EdgeResidue, OffKeepsTheFixedTermAfterMoves) {
    kxtest::Stage stage;
    ASSERT_TRUE(stage.init(kW, kH, kxtest::quality_options("defaults,edge-residue=off")));
    Image picture = edges();
    residue(stage, 0, 0, 0);
    // 0.75 x 50 after every move, whatever is kept back.
    const Probe p = frame(stage, picture.get());
    EXPECT_EQ(p.vertical, 5 + 37);
    EXPECT_EQ(p.horizontal, 5 + 37);
}

}  // namespace
