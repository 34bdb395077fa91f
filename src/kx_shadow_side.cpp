// Cast shadows on flat ground, told by the side of the object they fall on
// (see kx_shadow_side.h).
#include "kx_shadow_side.h"

#include <korvix/logger.h>
#include <korvix/zv_system.h>

#include "kernels/quality_scalar.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// What a pixel is to the side test.
enum Class : uint8_t {
    kOutside = 0,    // not in the raw mask (or outside the image)
    kCleared = 1,    // cleared by the shadow test: surely shadow
    kCandidate = 2,  // a candidate the test left set, not yet told flat or textured (see class_at)
    kDark = 3,       // a little darker than the background (a shadow's soft edge): neither shadow nor object
    kTextured = 4,   // a candidate over textured ground the test refused: a texture of its own, or a shadow's rim
    kObject = 5,     // anything else set: lighter, or darker than a shadow
    kFlat = 6,       // a candidate left set because the ground under it is flat
};
// A mark over a pixel's class, cleared with the classes every frame: the
// pixel has been given a blob.
constexpr uint8_t kSeen = 0x40, kClass = 0x0f;

// A candidate is what the shadow test's own rule takes (shadow_candidate:
// the shadows' range of ratios frame / background and the least darkening);
// darker within the range's lower bound, without that darkening, is a
// shadow's soft edge.
bool darker_within_range(int f, int b) { return f < b && f * 256 >= 140 * b; }

// A blob teaches the side when it holds this many object pixels and as
// many pixels the shadow test cleared.
constexpr int64_t kLeastPixels = 16;
// Weight of each blob's vector in the running means (about the last 64 blobs).
constexpr double kRate = 1.0 / 64.0;
// The side is trusted after this many blobs, when their mean unit vector is
// at least this long (the blobs agree to within about 45 degrees).
constexpr int64_t kLeastSamples = 32;
constexpr double kAgreement = 0.7;
// A blob's flat candidates are judged when its own vector lies within 60
// degrees of the learnt side.
constexpr double kBlobAgreement = 0.5;

// True where the 3x3 window (inside the image) of a plane at (x, y) is too
// flat for the shadow test to judge: its mean absolute deviation,
// sum |p - mean| / n, below 2 grey levels, that is sum |n p - sum| below
// 2 n n, in integers.
bool flat_at(const uint8_t* plane, ptrdiff_t stride, int32_t width, int32_t height, int32_t x, int32_t y) {
    const int32_t x0 = x > 0 ? x - 1 : 0, x1 = x + 1 < width ? x + 1 : x;
    const int32_t y0 = y > 0 ? y - 1 : 0, y1 = y + 1 < height ? y + 1 : y;
    const int32_t n = (x1 - x0 + 1) * (y1 - y0 + 1);
    int32_t sum = 0;
    for (int32_t yy = y0; yy <= y1; ++yy)
        for (int32_t xx = x0; xx <= x1; ++xx) sum += plane[yy * stride + xx];
    int32_t deviation = 0;
    for (int32_t yy = y0; yy <= y1; ++yy)
        for (int32_t xx = x0; xx <= x1; ++xx) {
            const int32_t d = n * plane[yy * stride + xx] - sum;
            deviation += d < 0 ? -d : d;
        }
    return deviation < 2 * n * n;
}

// The first x in [x, to) where raw is set, not yet given a blob (cls) and,
// with kept, cleared in kept too; or to. Eight pixels at a time, as most
// of a row is passed over.
int32_t next_unseen(const uint8_t* raw, const uint8_t* cls, const uint8_t* kept, int32_t x, int32_t to) {
    for (; x + 8 <= to; x += 8) {
        uint64_t r, c, k = 0;
        std::memcpy(&r, raw + x, 8);
        std::memcpy(&c, cls + x, 8);
        if (kept) std::memcpy(&k, kept + x, 8);
        const uint64_t m = byte_bits(r) & ~byte_bits(k) & ~byte_bits(c & 0x4040404040404040ull);
        if (m) return x + __builtin_ctzll(m);
    }
    for (; x < to; ++x)
        if (raw[x] && !(kept && kept[x]) && !(cls[x] & 0x40)) return x;
    return to;
}

}  // namespace

struct kx_shadow_side {
    int32_t width, height;
    uint8_t* cls;    // per pixel: its Class and mark, in this frame's blobs
    int32_t* spans;  // the spans of the blob being filled, (y, x0, x1); at most half a row's pixels a row
    // Running means of the blobs' unit vectors and lengths, from 0.
    double mean_x, mean_y, mean_offset;
    int64_t samples;
};

extern "C" {

kx_shadow_side* kx_shadow_side_create(int32_t width, int32_t height) {
    if (width <= 0 || height <= 0) {
        LOGGER_ERROR("Invalid params");
        return nullptr;
    }
    kx_shadow_side* s = static_cast<kx_shadow_side*>(zv_calloc(1, sizeof(kx_shadow_side)));
    if (!s) {
        LOGGER_ERROR("Failed to allocate the shadow side");
        return nullptr;
    }
    s->width = width;
    s->height = height;
    const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
    s->cls = static_cast<uint8_t*>(zv_calloc(n, 1));
    s->spans = static_cast<int32_t*>(zv_calloc(3 * static_cast<size_t>(height) * ((static_cast<size_t>(width) + 1) / 2), sizeof(int32_t)));
    if (!s->cls || !s->spans) {
        LOGGER_ERROR("Failed to allocate the shadow side's planes");
        kx_shadow_side_delete(s);
        return nullptr;
    }
    return s;
}

void kx_shadow_side_delete(kx_shadow_side* s) {
    if (!s) return;
    zv_free(s->cls);
    zv_free(s->spans);
    zv_free(s);
}

void kx_shadow_side_reset(kx_shadow_side* s) {
    if (!s) return;
    s->mean_x = s->mean_y = s->mean_offset = 0;
    s->samples = 0;
}

uint8_t kx_shadow_side_direction(const kx_shadow_side* s, double* dx, double* dy, double* offset) {
    double x = 0, y = 0, length = 0, mean_offset = 0;
    if (s && s->samples > 0) {
        // Means that start from 0 hold 1 - (1 - rate)^n of the weight after n samples.
        const double weight = 1.0 - std::pow(1.0 - kRate, static_cast<double>(s->samples));
        x = s->mean_x / weight;
        y = s->mean_y / weight;
        length = std::sqrt(x * x + y * y);
        mean_offset = s->mean_offset / weight;
    }
    const bool trusted = s && s->samples >= kLeastSamples && length >= kAgreement && mean_offset >= 1.0;
    if (dx) *dx = trusted ? x / length : 0;
    if (dy) *dy = trusted ? y / length : 0;
    if (offset) *offset = trusted ? mean_offset : 0;
    return trusted ? 1 : 0;
}

int64_t kx_shadow_side_apply(kx_shadow_side* s, const kx_shadow_side_frame* in) {
    if (!s || !in || !in->raw || !in->shadowless || !in->frame || !in->background) {
        LOGGER_ERROR("Invalid params");
        return -1;
    }
    const int32_t width = s->width, height = s->height;
    const size_t w = static_cast<size_t>(width);
    auto row_set = [&](int32_t y) { return !in->row_set || in->row_set[y]; };
    auto raw_at = [&](int32_t x, int32_t y) { return in->raw[y * in->raw_stride + x] != 0; };
    // Classes are given to the pixels of the blobs filled below, as they are taken.
    for (int32_t y = 0; y < height; ++y)
        if (row_set(y)) std::memset(&s->cls[y * w], 0, w);
    // The class at (x, y) of a pixel of a filled blob (kOutside off the raw
    // mask), a candidate told flat (the test could not judge the ground) or
    // textured once it is asked for.
    auto class_at = [&](int32_t x, int32_t y) -> uint8_t {
        if (x < 0 || y < 0 || x >= width || y >= height || !row_set(y) || !raw_at(x, y)) return kOutside;
        uint8_t& c = s->cls[y * w + x];
        if ((c & kClass) == kCandidate)
            c = static_cast<uint8_t>((c & ~kClass) |
                                     (flat_at(in->background, in->background_stride, width, height, x, y) ? kFlat : kTextured));
        return static_cast<uint8_t>(c & kClass);
    };

    // The side learnt so far judges this frame's blobs.
    double dx = 0, dy = 0, offset = 0;
    const bool trusted = kx_shadow_side_direction(s, &dx, &dy, &offset) != 0;
    // A flat candidate of a judged blob is a shadow when, against the side,
    // an object pixel (or a textured candidate) is met through the blob's
    // darker pixels, and with the side the darker run reaches the blob's
    // outline, both within twice the learnt offset.
    const int32_t reach = static_cast<int32_t>(std::ceil(2.0 * offset)) + 2;
    auto first_met = [&](int32_t x, int32_t y, double sx, double sy) -> uint8_t {
        for (int32_t step = 1; step <= reach; ++step) {
            const uint8_t c = class_at(static_cast<int32_t>(std::lround(x + step * sx)),
                                       static_cast<int32_t>(std::lround(y + step * sy)));
            if (c == kOutside) return c;
            if (c == kObject || c == kTextured) return kObject;
        }
        return kFlat;  // neither within reach
    };
    int64_t cleared = 0;

    // The blobs (8-connected) of the raw mask that hold cleared pixels, each
    // once, filled span by span: a span is a run of a row's raw pixels not
    // yet given a blob, stored as (y, x0, x1).
    int32_t* spans = s->spans;
    for (int32_t sy = 0; sy < height; ++sy) {
        if (!row_set(sy)) continue;
        const uint8_t* raw_row = in->raw + sy * in->raw_stride;
        const uint8_t* kept_row = in->shadowless + sy * in->shadowless_stride;
        // A row the shadow test cleared nothing in seeds no blob.
        if (std::memcmp(raw_row, kept_row, w) == 0) continue;
        for (int32_t sx = next_unseen(raw_row, &s->cls[sy * w], kept_row, 0, width); sx < width;
             sx = next_unseen(raw_row, &s->cls[sy * w], kept_row, sx + 1, width)) {
            int32_t count = 0;
            int64_t object_x = 0, object_y = 0, shadow_x = 0, shadow_y = 0;
            int64_t objects = 0, shadows = 0, candidates = 0;
            // The span through (x, y), taken into the blob; its end.
            auto take = [&](int32_t x, int32_t y) {
                uint8_t* const row = &s->cls[y * w];
                const uint8_t* const raw = in->raw + y * in->raw_stride;
                const uint8_t* const kept = in->shadowless + y * in->shadowless_stride;
                const uint8_t* const f = in->frame + y * in->frame_stride;
                const uint8_t* const b = in->background + y * in->background_stride;
                const uint8_t* const u = in->untested ? in->untested + y * in->untested_stride : nullptr;
                int32_t x0 = x, x1 = x + 1;
                while (x0 > 0 && raw[x0 - 1] && !(row[x0 - 1] & kSeen)) --x0;
                while (x1 < width && raw[x1] && !(row[x1] & kSeen)) ++x1;
                int64_t span_objects = 0, span_shadows = 0, span_x = 0, span_shadow_x = 0, span_candidates = 0;
                for (int32_t i = x0; i < x1; ++i) {
                    const int fi = f[i], bi = b[i];
                    const bool candidate = shadow_candidate(raw[i], f[i], b[i]) && !(u && u[i] == 1);
                    const uint8_t other = static_cast<uint8_t>(darker_within_range(fi, bi) ? kDark : kObject);
                    const uint8_t c = !kept[i] ? static_cast<uint8_t>(kCleared)
                                               : candidate ? static_cast<uint8_t>(kCandidate) : other;
                    row[i] = static_cast<uint8_t>(c | kSeen);
                    const int32_t object = c == kObject, shadow = c == kCleared;
                    span_x += object * i;
                    span_objects += object;
                    span_shadow_x += shadow * i;
                    span_shadows += shadow;
                    span_candidates += c == kCandidate;
                }
                object_x += span_x;
                shadow_x += span_shadow_x;
                candidates += span_candidates;
                objects += span_objects;
                shadows += span_shadows;
                object_y += span_objects * y;
                shadow_y += span_shadows * y;
                spans[3 * count] = y;
                spans[3 * count + 1] = x0;
                spans[3 * count + 2] = x1;
                ++count;
                return x1;
            };
            take(sx, sy);
            for (int32_t next = 0; next < count; ++next) {
                const int32_t y = spans[3 * next], x0 = spans[3 * next + 1], x1 = spans[3 * next + 2];
                const int32_t from = x0 > 0 ? x0 - 1 : 0, to = x1 < width ? x1 + 1 : width;
                for (int32_t ny = y - 1; ny <= y + 1; ny += 2) {
                    if (ny < 0 || ny >= height || !row_set(ny)) continue;
                    const uint8_t* row = &s->cls[ny * w];
                    const uint8_t* raw = in->raw + ny * in->raw_stride;
                    for (int32_t nx = next_unseen(raw, row, nullptr, from, to); nx < to;
                         nx = next_unseen(raw, row, nullptr, take(nx, ny), to)) {
                    }
                }
            }
            if (objects < kLeastPixels || shadows < kLeastPixels) continue;
            // From the object to its sure shadow.
            const double vx = static_cast<double>(shadow_x) / static_cast<double>(shadows) -
                              static_cast<double>(object_x) / static_cast<double>(objects);
            const double vy = static_cast<double>(shadow_y) / static_cast<double>(shadows) -
                              static_cast<double>(object_y) / static_cast<double>(objects);
            const double length = std::sqrt(vx * vx + vy * vy);
            if (length < 1.0) continue;
            // A cast shadow reaches beyond its object along the light; the
            // dark parts of an object (windows, a dark roof between lit
            // parts) lie within the object's extent.
            const double ux = vx / length, uy = vy / length;
            double object_far = -1e30, shadow_far = -1e30;
            for (int32_t i = 0; i < count; ++i) {
                const int32_t y = spans[3 * i];
                const uint8_t* row = &s->cls[y * w];
                // Along the vector, a row's farthest pixel of a class is its first or last.
                int32_t first[2] = {-1, -1}, last[2] = {-1, -1};
                for (int32_t x = spans[3 * i + 1]; x < spans[3 * i + 2]; ++x) {
                    const uint8_t c = row[x] & kClass;
                    const int which = c == kObject ? 0 : c == kCleared ? 1 : -1;
                    if (which < 0) continue;
                    if (first[which] < 0) first[which] = x;
                    last[which] = x;
                }
                for (int which = 0; which < 2; ++which) {
                    if (first[which] < 0) continue;
                    double& far = which == 0 ? object_far : shadow_far;
                    const double along = (ux >= 0 ? last[which] : first[which]) * ux + y * uy;
                    if (along > far) far = along;
                }
            }
            if (shadow_far < object_far) continue;
            if (trusted && candidates && vx * dx + vy * dy >= kBlobAgreement * length) {
                // This blob's own sure shadow lies on the learnt side: its flat candidates are judged.
                for (int32_t i = 0; i < count; ++i) {
                    const int32_t y = spans[3 * i];
                    uint8_t* kept = in->shadowless + y * in->shadowless_stride;
                    for (int32_t x = spans[3 * i + 1]; x < spans[3 * i + 2]; ++x) {
                        if (class_at(x, y) != kFlat) continue;
                        if (first_met(x, y, -dx, -dy) != kObject || first_met(x, y, dx, dy) != kOutside) continue;
                        kept[x] = 0;
                        ++cleared;
                    }
                }
            }
            s->mean_x += kRate * (vx / length - s->mean_x);
            s->mean_y += kRate * (vy / length - s->mean_y);
            s->mean_offset += kRate * (length - s->mean_offset);
            ++s->samples;
        }
    }
    return cleared;
}

}  // extern "C"
