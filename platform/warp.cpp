// Perspective warp and homography rescaling.
//
// Source positions are computed in double precision and turned into 8-bit
// fixed-point fractions only after a range check, so no float-to-int
// conversion can overflow whatever the matrix; the interpolation itself is
// integer arithmetic and gives the same pixels on every machine.
#include <korvix/logger.h>
#include <korvix/zv_image.h>
#include <korvix/zv_system.h>

#include <cmath>
#include <cstdint>

#include "image_internal.h"

namespace {

struct mat3 {
    double m[9];
};

mat3 to_mat3(const zv_homography* h) {
    mat3 r;
    for (int i = 0; i < 9; ++i) r.m[i] = h->m[i];
    return r;
}

mat3 multiply(const mat3& a, const mat3& b) {
    mat3 r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r.m[3 * i + j] =
                a.m[3 * i] * b.m[j] + a.m[3 * i + 1] * b.m[3 + j] + a.m[3 * i + 2] * b.m[6 + j];
    return r;
}

bool all_finite(const mat3& a) {
    for (double v : a.m)
        if (!std::isfinite(v)) return false;
    return true;
}

// Inverse by cofactors; false for a singular matrix or one whose inverse
// does not fit a double.
bool invert(const mat3& a, mat3* out) {
    const double* m = a.m;
    double c0 = m[4] * m[8] - m[5] * m[7];
    double c1 = m[5] * m[6] - m[3] * m[8];
    double c2 = m[3] * m[7] - m[4] * m[6];
    double det = m[0] * c0 + m[1] * c1 + m[2] * c2;
    if (det == 0.0 || !std::isfinite(det)) return false;
    mat3 r;
    r.m[0] = c0 / det;
    r.m[1] = (m[2] * m[7] - m[1] * m[8]) / det;
    r.m[2] = (m[1] * m[5] - m[2] * m[4]) / det;
    r.m[3] = c1 / det;
    r.m[4] = (m[0] * m[8] - m[2] * m[6]) / det;
    r.m[5] = (m[2] * m[3] - m[0] * m[5]) / det;
    r.m[6] = c2 / det;
    r.m[7] = (m[1] * m[6] - m[0] * m[7]) / det;
    r.m[8] = (m[0] * m[4] - m[1] * m[3]) / det;
    if (!all_finite(r)) return false;
    *out = r;
    return true;
}

// Fixed-point position, 8 fraction bits, rounded, of a coordinate known to
// lie in [0, limit] with limit < 2^31: the conversion cannot overflow, and
// truncation is the floor for such values.
inline int64_t to_fixed(double v) { return static_cast<int64_t>(v * 256.0 + 0.5); }

struct warp_job {
    const uint8_t* src;
    int64_t src_stride;
    int src_w;
    int src_h;
    uint8_t* dst;
    int64_t dst_stride;
    int dst_w;
    int dst_h;
    bool binary;
    mat3 inv;  // destination position -> source position
};

// One pixel from its source position, known to lie inside the source.
inline int interpolate(const warp_job& job, double sx, double sy) {
    int64_t fx = to_fixed(sx), fy = to_fixed(sy);
    int64_t ix = fx >> 8, iy = fy >> 8;
    int ax = static_cast<int>(fx & 255), ay = static_cast<int>(fy & 255);
    // Rounding keeps ix <= w - 1; at the last column or row the weight of the
    // next one is 0, so it is not read.
    int64_t ix1 = ix + (ax ? 1 : 0);
    const uint8_t* r0 = job.src + iy * job.src_stride;
    const uint8_t* r1 = ay ? r0 + job.src_stride : r0;
    // top * (256 - ay) + bottom * ay, and likewise across, with one product each.
    int top = (r0[ix] << 8) + (r0[ix1] - r0[ix]) * ax;
    int bottom = (r1[ix] << 8) + (r1[ix1] - r1[ix]) * ax;
    return ((top << 8) + (bottom - top) * ay + 32768) >> 16;
}

template <bool Affine, bool Binary>
void warp_rows(const warp_job& job, const mat3& inv) {
    const double* q = inv.m;
    const double max_x = job.src_w - 1, max_y = job.src_h - 1;
    for (int y = 0; y < job.dst_h; ++y) {
        uint8_t* d = job.dst + y * job.dst_stride;
        double bx = q[1] * y + q[2], by = q[4] * y + q[5], bw = q[7] * y + q[8];
        for (int x = 0; x < job.dst_w; ++x) {
            double sx = q[0] * x + bx, sy = q[3] * x + by;
            if (!Affine) {
                double r = 1.0 / (q[6] * x + bw);
                sx *= r;
                sy *= r;
            }
            // Negated test so that NaN (w == 0 with a zero numerator) is outside too.
            if (!(sx >= 0.0 && sx <= max_x && sy >= 0.0 && sy <= max_y)) continue;
            int v = interpolate(job, sx, sy);
            d[x] = static_cast<uint8_t>(Binary ? (v >= 128 ? 255 : 0) : v);
        }
    }
}

// An affine inverse is divided through by its corner once (exact for the
// usual corner 1), leaving no division per pixel.
void warp(const warp_job& job) {
    mat3 inv = job.inv;
    bool affine = inv.m[6] == 0.0 && inv.m[7] == 0.0;
    if (affine)
        for (double& v : inv.m) v /= job.inv.m[8];
    if (affine)
        job.binary ? warp_rows<true, true>(job, inv) : warp_rows<true, false>(job, inv);
    else
        job.binary ? warp_rows<false, true>(job, inv) : warp_rows<false, false>(job, inv);
}

}  // namespace

// With s = to / from per axis, a position p at the old size is S p at the
// new one, S = [s 0 (s - 1) / 2; 0 s (s - 1) / 2; 0 0 1] (pixel centres kept),
// so the motion becomes S H S^-1.
int zv_homography_adapt_to_image_size(const zv_homography* h, int from_w, int from_h, int to_w,
                                      int to_h, zv_homography* out) {
    if (!h || !out || from_w <= 0 || from_h <= 0 || to_w <= 0 || to_h <= 0) {
        LOGGER_ERROR("Invalid params");
        return 0;
    }
    if (zv_fault_step(ZV_FAULT_ADAPT)) {
        LOGGER_ERROR("Failed to adapt homography (injected)");
        return 0;
    }
    double sx = static_cast<double>(to_w) / from_w, sy = static_cast<double>(to_h) / from_h;
    mat3 s = {{sx, 0, (sx - 1) / 2, 0, sy, (sy - 1) / 2, 0, 0, 1}};
    mat3 s_inv = {{1 / sx, 0, -(sx - 1) / (2 * sx), 0, 1 / sy, -(sy - 1) / (2 * sy), 0, 0, 1}};
    mat3 r = multiply(multiply(s, to_mat3(h)), s_inv);
    zv_homography result;
    for (int i = 0; i < 9; ++i) {
        result.m[i] = static_cast<float>(r.m[i]);
        if (!std::isfinite(r.m[i]) || !std::isfinite(result.m[i])) {
            LOGGER_ERROR("Invalid param");
            return 0;
        }
    }
    *out = result;
    return 1;
}

int zv_homography_is_invertible(const zv_homography* h) {
    if (!h) return 0;
    mat3 forward = to_mat3(h), inv;
    return all_finite(forward) && invert(forward, &inv) ? 1 : 0;
}

int zv_warp_perspective(const zv_image* src, int reserved, const zv_homography* h, int reserved2,
                        int reserved3, zv_image* dst) {
    if (!src || !h || !dst || reserved || reserved2 || reserved3 || src->format != dst->format) {
        LOGGER_ERROR("Invalid params");
        return 0;
    }
    mat3 forward = to_mat3(h), inv;
    if (!all_finite(forward) || !invert(forward, &inv)) {
        LOGGER_ERROR("Invalid param");
        return 0;
    }
    if (zv_fault_step(ZV_FAULT_WARP)) {
        LOGGER_ERROR("Failed to warp (injected)");
        return 0;
    }
    // Warping an image onto itself reads from a copy of it.
    zv_image* copy = nullptr;
    if (src == dst) {
        copy = zv_image_copy(src, ZV_COPY_DATA, nullptr);
        if (!copy) {
            LOGGER_ERROR("Failed to copy source");
            return 0;
        }
        src = copy;
    }
    warp_job job;
    job.src = src->pixels;
    job.src_stride = src->stride;
    job.src_w = src->width;
    job.src_h = src->height;
    job.dst = dst->pixels;
    job.dst_stride = dst->stride;
    job.dst_w = dst->width;
    job.dst_h = dst->height;
    job.binary = dst->format == ZV_FORMAT_BINARY;
    job.inv = inv;
    warp(job);
    zv_image_delete(copy);
    return 1;
}
