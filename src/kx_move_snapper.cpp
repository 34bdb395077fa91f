// Camera moves in whole pixels (see kx_move_snapper.h).
#include "kx_move_snapper.h"

#include <korvix/logger.h>

#include <cmath>

namespace {

struct Mat {
    double m[9];
};

Mat product(const Mat& a, const Mat& b) {
    Mat p;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            p.m[r * 3 + c] = a.m[r * 3] * b.m[c] + a.m[r * 3 + 1] * b.m[3 + c] + a.m[r * 3 + 2] * b.m[6 + c];
    return p;
}

Mat translation(double x, double y) { return Mat{{1, 0, x, 0, 1, y, 0, 0, 1}}; }

// Scaled so that the last element is 1; false when that is impossible or
// the matrix is not finite or not invertible.
bool normalise(Mat& a) {
    if (!std::isfinite(a.m[8]) || std::fabs(a.m[8]) < 1e-12) return false;
    for (double& v : a.m) v /= a.m[8];
    const double det = a.m[0] * (a.m[4] * a.m[8] - a.m[5] * a.m[7]) - a.m[1] * (a.m[3] * a.m[8] - a.m[5] * a.m[6]) +
                       a.m[2] * (a.m[3] * a.m[7] - a.m[4] * a.m[6]);
    for (double v : a.m)
        if (!std::isfinite(v)) return false;
    return std::isfinite(det) && std::fabs(det) > 1e-12;
}

// Where a carries (x, y); false behind the camera.
bool carry(const Mat& a, double x, double y, double& ox, double& oy) {
    const double z = a.m[6] * x + a.m[7] * y + a.m[8];
    if (!(z > 1e-12)) return false;
    ox = (a.m[0] * x + a.m[1] * y + a.m[2]) / z;
    oy = (a.m[3] * x + a.m[4] * y + a.m[5]) / z;
    return true;
}

// The largest component of a's displacement of the view's corners and
// centre beyond the translation (tx, ty); a huge value when a point falls
// behind the camera.
double worst_beyond(const Mat& a, int32_t w, int32_t h, double tx, double ty) {
    const double xs[5] = {0, w - 1.0, 0, w - 1.0, (w - 1) / 2.0};
    const double ys[5] = {0, 0, h - 1.0, h - 1.0, (h - 1) / 2.0};
    double worst = 0;
    for (int i = 0; i < 5; ++i) {
        double ox = 0, oy = 0;
        if (!carry(a, xs[i], ys[i], ox, oy)) return 1e300;
        const double dx = std::fabs(ox - xs[i] - tx), dy = std::fabs(oy - ys[i] - ty);
        if (dx > worst) worst = dx;
        if (dy > worst) worst = dy;
    }
    return worst;
}

void store(const Mat& a, zv_homography* out) {
    for (int i = 0; i < 9; ++i) out->m[i] = static_cast<float>(a.m[i]);
}

}  // namespace

void kx_move_snapper_reset(kx_move_snapper* s, int32_t width, int32_t height) {
    if (!s) return;
    const Mat identity = translation(0, 0);
    for (int i = 0; i < 9; ++i) s->residual[i] = identity.m[i];
    s->width = width;
    s->height = height;
}

int32_t kx_move_snapper_next(kx_move_snapper* s, const zv_homography* h, zv_homography* out) {
    if (!s || !h || !out || s->width <= 0 || s->height <= 0) {
        LOGGER_ERROR("Invalid params");
        return -1;
    }
    Mat move, residual;
    for (int i = 0; i < 9; ++i) {
        move.m[i] = h->m[i];
        residual.m[i] = s->residual[i];
    }
    Mat acc = product(move, residual);
    if (!normalise(move) || !normalise(acc)) {
        LOGGER_ERROR("Invalid params");
        return -1;
    }
    const double cx = (s->width - 1) / 2.0, cy = (s->height - 1) / 2.0;
    double ox = 0, oy = 0;
    if (!carry(acc, cx, cy, ox, oy)) {
        LOGGER_ERROR("Invalid params");
        return -1;
    }
    const double dx = ox - cx, dy = oy - cy;
    const double ix = std::round(dx), iy = std::round(dy);
    Mat apply, next;
    // What a translation cannot carry (zoom, roll, perspective) is measured
    // against the centre's own displacement: the translation's fraction is
    // never resampled, it waits for the next whole pixel. Counted against
    // the rounded translation instead, a residue near half a pixel sent
    // almost every frame of a zoom on to the samples, blurring them.
    if (worst_beyond(acc, s->width, s->height, dx, dy) <= 0.5) {
        if (ix == 0 && iy == 0) {
            for (int i = 0; i < 9; ++i) s->residual[i] = acc.m[i];
            return 0;
        }
        // acc = residual' x t: the whole-pixel translation now, the rest later.
        apply = translation(ix, iy);
        next = product(acc, translation(-ix, -iy));
    } else {
        // acc shifted so that the centre moves by whole pixels: the fraction left over stays.
        apply = product(translation(ix - dx, iy - dy), acc);
        next = translation(dx - ix, dy - iy);
    }
    if (!normalise(apply) || !normalise(next)) {
        LOGGER_ERROR("Invalid params");
        return -1;
    }
    for (int i = 0; i < 9; ++i) s->residual[i] = next.m[i];
    store(apply, out);
    return 1;
}

double kx_move_snapper_pending(const kx_move_snapper* s) {
    if (!s || s->width <= 0 || s->height <= 0) return 0;
    Mat r;
    for (int i = 0; i < 9; ++i) r.m[i] = s->residual[i];
    return worst_beyond(r, s->width, s->height, 0, 0);
}

void kx_move_snapper_corners(const kx_move_snapper* s, double out[8]) {
    if (!out) return;
    for (int i = 0; i < 8; ++i) out[i] = 0;
    if (!s || s->width <= 0 || s->height <= 0) return;
    Mat r;
    for (int i = 0; i < 9; ++i) r.m[i] = s->residual[i];
    for (int i = 0; i < 4; ++i) {
        const double x = i & 1 ? s->width - 1.0 : 0.0, y = i & 2 ? s->height - 1.0 : 0.0;
        double ox = x, oy = y;
        // A corner behind the camera cannot be placed: it counts as a pixel off.
        if (!carry(r, x, y, ox, oy)) ox = x + 1, oy = y + 1;
        out[2 * i] = ox - x;
        out[2 * i + 1] = oy - y;
    }
}
