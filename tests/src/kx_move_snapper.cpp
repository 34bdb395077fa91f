// The move snapper on sequences of camera moves: a slow pan goes on as
// whole-pixel translations only, a zoom as an occasional full move; what is
// applied and what is pending always add up to the camera's motion, and the
// pending part never moves the view by more than a pixel (half of it the
// translation's rounding) after a move is handed on.
#include "kx_move_snapper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "test_support.h"

namespace {

struct M3 {
    double m[9];
};

M3 mul(const M3& a, const M3& b) {
    M3 p{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 3; ++k) p.m[r * 3 + c] += a.m[r * 3 + k] * b.m[k * 3 + c];
    return p;
}

M3 of(const zv_homography& h) {
    M3 a;
    for (int i = 0; i < 9; ++i) a.m[i] = h.m[i];
    return a;
}

zv_homography to_h(const M3& a) {
    zv_homography h;
    for (int i = 0; i < 9; ++i) h.m[i] = static_cast<float>(a.m[i] / a.m[8]);
    return h;
}

// Where a carries (x, y).
void carry(const M3& a, double x, double y, double& ox, double& oy) {
    const double z = a.m[6] * x + a.m[7] * y + a.m[8];
    ox = (a.m[0] * x + a.m[1] * y + a.m[2]) / z;
    oy = (a.m[3] * x + a.m[4] * y + a.m[5]) / z;
}

constexpr int kW = 320, kH = 240;

struct Tally {
    int applied = 0, translations = 0;
    double worst_pending = 0, worst_mismatch = 0;
};

// Feeds frames moves made by move(k) and checks the bookkeeping after each.
template <typename Move>
Tally feed(int frames, Move move) {
    kx_move_snapper s;
    kx_move_snapper_reset(&s, kW, kH);
    M3 truth{{1, 0, 0, 0, 1, 0, 0, 0, 1}}, applied = truth;
    Tally run;
    for (int k = 0; k < frames; ++k) {
        const zv_homography h = to_h(move(k));
        truth = mul(of(h), truth);
        zv_homography out;
        const int32_t r = kx_move_snapper_next(&s, &h, &out);
        EXPECT_GE(r, 0);
        if (r == 1) {
            applied = mul(of(out), applied);
            ++run.applied;
            const bool translation = out.m[0] == 1 && out.m[1] == 0 && out.m[3] == 0 && out.m[4] == 1 &&
                                     out.m[6] == 0 && out.m[7] == 0 && out.m[2] == std::round(out.m[2]) &&
                                     out.m[5] == std::round(out.m[5]);
            run.translations += translation;
        }
        // residual x applied == truth, checked on the view's corners.
        M3 residual;
        for (int i = 0; i < 9; ++i) residual.m[i] = s.residual[i];
        const M3 both = mul(residual, applied);
        for (double x : {0.0, kW - 1.0})
            for (double y : {0.0, kH - 1.0}) {
                double ax, ay, tx, ty;
                carry(both, x, y, ax, ay);
                carry(truth, x, y, tx, ty);
                run.worst_mismatch = std::max(run.worst_mismatch, std::max(std::fabs(ax - tx), std::fabs(ay - ty)));
            }
        run.worst_pending = std::max(run.worst_pending, kx_move_snapper_pending(&s));
    }
    return run;
}

TEST(KxMoveSnapper, SlowPanGoesOnInWholePixels) {
    // 0.37 pixels right and 0.11 down per frame for 300 frames: 111 pixels.
    const Tally run = feed(300, [](int) { return M3{{1, 0, 0.37, 0, 1, 0.11, 0, 0, 1}}; });
    EXPECT_EQ(run.translations, run.applied);  // no resampling at all
    EXPECT_GE(run.applied, 100);
    EXPECT_LE(run.applied, 150);
    EXPECT_LE(run.worst_pending, 0.5 + 1e-6);
    EXPECT_LT(run.worst_mismatch, 1e-3);
}

TEST(KxMoveSnapper, ZoomAndRollGoOnNowAndThen) {
    // A pan with a slow zoom and roll: the corners drift from any
    // translation by about 0.2 pixels a frame, so a full move goes on every
    // few frames, and the centre always moves by whole pixels.
    const double a = 0.0004, s = 1.0006;
    const Tally run = feed(300, [&](int) {
        const double c = s * std::cos(a), n = s * std::sin(a);
        const double cx = (kW - 1) / 2.0, cy = (kH - 1) / 2.0;
        // about the view's centre, then 0.5 pixels right
        return M3{{c, -n, cx - c * cx + n * cy + 0.5, n, c, cy - n * cx - c * cy, 0, 0, 1}};
    });
    EXPECT_LT(run.translations, run.applied);
    EXPECT_LE(run.worst_pending, 1.0);
    EXPECT_LT(run.worst_mismatch, 1e-2);
}

// A zoom about the view's centre by s per frame, after a first frame that
// also shifts the view by shift pixels to the right.
M3 zoom_after_shift(int k, double s, double shift) {
    const double cx = (kW - 1) / 2.0, cy = (kH - 1) / 2.0;
    return M3{{s, 0, cx - s * cx + (k == 0 ? shift : 0), 0, s, cy - s * cy, 0, 0, 1}};
}

TEST(KxMoveSnapper, TheTranslationsFractionDoesNotSendAZoomOn) {
    // The corners drift 0.04 pixels a frame from the centre: a full move
    // every 12 or 13 frames, whether a translation of almost half a pixel
    // is pending or not (counted against the rounded translation, it sent
    // on a full move in almost every frame).
    const double s = 1 + 0.04 / ((kW - 1) / 2.0);
    const Tally alone = feed(100, [&](int k) { return zoom_after_shift(k, s, 0); });
    const Tally shifted = feed(100, [&](int k) { return zoom_after_shift(k, s, 0.49); });
    const int full_alone = alone.applied - alone.translations;
    const int full_shifted = shifted.applied - shifted.translations;
    EXPECT_GE(full_alone, 7);
    EXPECT_LE(full_alone, 9);
    EXPECT_LE(full_shifted, full_alone + 1);
    EXPECT_LE(shifted.worst_pending, 1.0);
    EXPECT_LT(shifted.worst_mismatch, 1e-2);
}

TEST(KxMoveSnapper, CornersShowThePendingMotion) {
    kx_move_snapper s;
    kx_move_snapper_reset(&s, kW, kH);
    double c[8];
    kx_move_snapper_corners(&s, c);
    for (double v : c) EXPECT_EQ(v, 0);
    zv_homography out;
    const zv_homography pan = to_h(M3{{1, 0, 0.3, 0, 1, -0.2, 0, 0, 1}});
    ASSERT_EQ(kx_move_snapper_next(&s, &pan, &out), 0);
    kx_move_snapper_corners(&s, c);
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(c[2 * i], 0.3, 1e-6);
        EXPECT_NEAR(c[2 * i + 1], -0.2, 1e-6);
    }
    // A zoom pending as well: the corners part from the centre, left from right.
    kx_move_snapper_reset(&s, kW, kH);
    const zv_homography zoom = to_h(zoom_after_shift(1, 1 + 0.2 / ((kW - 1) / 2.0), 0));
    ASSERT_EQ(kx_move_snapper_next(&s, &zoom, &out), 0);
    kx_move_snapper_corners(&s, c);
    EXPECT_NEAR(c[0], -0.2, 1e-4);  // top left: left and up
    EXPECT_NEAR(c[2], 0.2, 1e-4);   // top right: right
    EXPECT_LT(c[1], 0);
    EXPECT_GT(c[7], 0);  // bottom right: down
    kx_move_snapper_corners(nullptr, c);
    for (double v : c) EXPECT_EQ(v, 0);
}

TEST(KxMoveSnapper, StillCameraAppliesNothing) {
    const Tally run = feed(50, [](int) { return M3{{1, 0, 0, 0, 1, 0, 0, 0, 1}}; });
    EXPECT_EQ(run.applied, 0);
    EXPECT_EQ(run.worst_pending, 0);
}

TEST(KxMoveSnapper, RefusesBadMoves) {
    kxtest::ReportRecorder reports;
    kx_move_snapper s;
    kx_move_snapper_reset(&s, kW, kH);
    zv_homography out;
    const zv_homography singular = {{1, 2, 0, 2, 4, 0, 0, 0, 1}};
    const zv_homography not_finite = {{1, 0, NAN, 0, 1, 0, 0, 0, 1}};
    EXPECT_EQ(kx_move_snapper_next(&s, &singular, &out), -1);
    EXPECT_EQ(kx_move_snapper_next(&s, &not_finite, &out), -1);
    EXPECT_EQ(kx_move_snapper_next(&s, nullptr, &out), -1);
    EXPECT_EQ(kx_move_snapper_pending(&s), 0);  // nothing taken in
    EXPECT_EQ(reports.messages().size(), 3u);
}

}  // namespace
