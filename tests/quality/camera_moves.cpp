// The stage after camera moves. Thresholds at edges, with moves that reach
// the samples in whole pixels: they allow what the motion kept back from the
// samples explains (the frame's gradient times the misregistration, per
// direction), and nothing once the camera has held still for as many frames
// as are remembered; a resampling of the samples allows half a pixel more.
// Pixels a move brings into view: a passer-by there as they come into view
// leaves no ghost.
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

// A panning view of a static textured world: the view moves 2 pixels right
// in every frame from frame 2 on. A bright passer-by stands where the view's
// right edge comes into view in frames 40 and 41, and is gone from frame 42.
constexpr int kPanW = 48, kPanH = 32, kStep = 2, kArrive = 40;

int world(int x, int y, int t) {
    const int passer_x = kStep * (kArrive - 1) + kPanW - kStep;
    if (t >= kArrive && t <= kArrive + 1 && x >= passer_x && x < passer_x + 2 * kStep && y >= 8 && y < 24) return 235;
    return 60 + (x * 29 + y * 13 + (x * y) % 7 * 11) % 90;
}

// Foreground pixels in each frame from kArrive + 2 on where the passer-by was.
std::vector<int> ghost_after_passing(const char* options) {
    const korvix_quality_options o = kxtest::quality_options(options);
    kxtest::Handle q(korvix_quality_create(kPanW, kPanH, 0, nullptr, &o));
    EXPECT_TRUE(q);
    if (!q) return {};
    const zv_homography pan{{1, 0, -kStep, 0, 1, 0, 0, 0, 1}};
    std::vector<int> ghost;
    const int passer_x = kStep * (kArrive - 1) + kPanW - kStep;
    for (int t = 1; t <= kArrive + 30; ++t) {
        const int offset = kStep * (t - 1);
        Image frame = kxtest::make_image(kPanW, kPanH, ZV_FORMAT_U8, [&](int x, int y) { return world(x + offset, y, t); });
        if (t > 1) {
            EXPECT_EQ(korvix_quality_move(q.get(), frame.get(), &pan), 0);
        }
        Image mask(korvix_quality_process(q.get(), frame.get(), nullptr, 0));
        EXPECT_TRUE(mask);
        if (!mask || t < kArrive + 2) continue;
        int set = 0;
        for (int y = 8; y < 24; ++y)
            for (int x = passer_x - offset; x < passer_x - offset + 2 * kStep; ++x)
                set += x >= 0 && x < kPanW && kxtest::pixel(mask.get(), x, y) != 0;
        ghost.push_back(set);
    }
    return ghost;
}

TEST(ExposedPixels, APasserByAtTheEdgeOfAPanLeavesNoGhost) {
    // Without: the samples of the pixels the move brought into view hold the
    // passer-by alone, and the mask keeps them from learning what is there.
    const std::vector<int> kept = ghost_after_passing("defaults,exposed=off");
    ASSERT_EQ(kept.size(), 29u);
    EXPECT_GT(kept[20], 16) << "the ghost stays without it";
    // With: learnt within a few frames.
    const std::vector<int> healed = ghost_after_passing("defaults");
    ASSERT_EQ(healed.size(), 29u);
    for (size_t k = 6; k < healed.size(); ++k) EXPECT_EQ(healed[k], 0) << "frame " << kArrive + 2 + k;
}

TEST(ExposedPixels, LearntForTheWarmupFramesThenMaskedAgain) {
    kxtest::Stage stage;
    ASSERT_TRUE(stage.init(kW, kH, kxtest::quality_options("raw,exposed=on,warmup=3")));
    Image picture = edges();
    Image everywhere = kxtest::make_uniform(kW, kH, ZV_FORMAT_BINARY, 255);
    // Past the warm-up (3 frames learnt everywhere).
    for (int t = 0; t < 3; ++t) {
        Image mask = kxtest::make_uniform(kW, kH, ZV_FORMAT_BINARY, 0);
        ASSERT_TRUE(stage.refine(mask.get(), picture.get()));
    }
    // A move 5 pixels to the left: columns 35.. come into view.
    const zv_homography left{{1, 0, -5, 0, 1, 0, 0, 0, 1}};
    ASSERT_EQ(kx_quality_exposed(stage.get(), &left), 0);
    for (int t = 0; t < 4; ++t) {
        Image mask = kxtest::make_uniform(kW, kH, ZV_FORMAT_BINARY, 255);
        ASSERT_TRUE(stage.refine(mask.get(), picture.get()));
        const zv_image* exclusion = stage.exclusion(mask.get());
        const bool learnt = t < 3;
        EXPECT_EQ(kxtest::pixel(exclusion, 34, 5), 255) << t;
        EXPECT_EQ(kxtest::pixel(exclusion, 35, 5), learnt ? 0 : 255) << t;
        EXPECT_EQ(kxtest::pixel(exclusion, kW - 1, kH - 1), learnt ? 0 : 255) << t;
        EXPECT_EQ(kxtest::pixel(mask.get(), 36, 5), 255) << "the final mask is the masks' own";
    }
    // Refused.
    kxtest::ReportRecorder reports;
    EXPECT_EQ(kx_quality_exposed(stage.get(), nullptr), -1);
    EXPECT_EQ(kx_quality_exposed(nullptr, &left), -1);
    const zv_homography singular{{0, 0, 0, 0, 0, 0, 0, 0, 1}};
    EXPECT_EQ(kx_quality_exposed(stage.get(), &singular), -1);
    EXPECT_EQ(reports.count(), 4u);
}

}  // namespace
