// Cast shadows on flat ground, told by the side of the object they fall on
// (see kx_shadow_side.h).
#include "kx_shadow_side.h"

#include <korvix/logger.h>
#include <korvix/zv_system.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// What a pixel is to the side test.
enum Class : uint8_t {
    kOutside = 0,  // not in the raw mask (or outside the image)
    kCleared = 1,  // cleared by the shadow test: surely shadow
    kFlat = 2,     // a candidate left set because the ground under it is flat
    kDark = 3,     // a little darker than the background (a shadow's soft edge): neither shadow nor object
    kTextured = 4, // a candidate over textured ground the test refused: a texture of its own, or a shadow's rim
    kObject = 5,   // anything else set: lighter, or darker than a shadow
};
// Marks over a pixel's class, cleared with the classes every frame: the
// pixel has been given a blob; its blob is judged.
constexpr uint8_t kSeen = 0x40, kJudged = 0x80, kClass = 0x0f;

// The shadows' range of ratios frame / background and the least darkening,
// as the shadow test's candidates have them.
bool in_ratio_range(int f, int b) { return f * 256 >= 140 * b && f * 256 <= 240 * b && f + 6 <= b; }
bool darker_within_range(int f, int b) { return f < b && f * 256 >= 140 * b; }

// Below this mean absolute deviation of its 3x3 window the shadow test
// does not judge the background (too flat to tell).
constexpr float kFlatTexture = 2.0f;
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

// The mean absolute deviation of the 3x3 window (inside the image) at (x, y).
float deviation(const uint8_t* plane, ptrdiff_t stride, int32_t width, int32_t height, int32_t x, int32_t y) {
    const int32_t x0 = x > 0 ? x - 1 : 0, x1 = x + 1 < width ? x + 1 : x;
    const int32_t y0 = y > 0 ? y - 1 : 0, y1 = y + 1 < height ? y + 1 : y;
    int sum = 0, count = 0;
    for (int32_t yy = y0; yy <= y1; ++yy)
        for (int32_t xx = x0; xx <= x1; ++xx) {
            sum += plane[yy * stride + xx];
            ++count;
        }
    const float mean = static_cast<float>(sum) / static_cast<float>(count);
    float dev = 0;
    for (int32_t yy = y0; yy <= y1; ++yy)
        for (int32_t xx = x0; xx <= x1; ++xx) dev += std::fabs(plane[yy * stride + xx] - mean);
    return dev / static_cast<float>(count);
}

}  // namespace

struct kx_shadow_side {
    int32_t width, height;
    uint8_t* cls;    // per pixel: its Class and marks, in the rows the raw mask sets
    int32_t* queue;  // the blob being walked, as pixel indices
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
    s->queue = static_cast<int32_t*>(zv_calloc(n, sizeof(int32_t)));
    if (!s->cls || !s->queue) {
        LOGGER_ERROR("Failed to allocate the shadow side's planes");
        kx_shadow_side_delete(s);
        return nullptr;
    }
    return s;
}

void kx_shadow_side_delete(kx_shadow_side* s) {
    if (!s) return;
    zv_free(s->cls);
    zv_free(s->queue);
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

    // Each set pixel's class.
    bool any_flat = false;
    for (int32_t y = 0; y < height; ++y) {
        if (!row_set(y)) continue;
        const uint8_t* r = in->raw + y * in->raw_stride;
        const uint8_t* k = in->shadowless + y * in->shadowless_stride;
        const uint8_t* f = in->frame + y * in->frame_stride;
        const uint8_t* b = in->background + y * in->background_stride;
        const uint8_t* u = in->untested ? in->untested + y * in->untested_stride : nullptr;
        uint8_t* c = &s->cls[y * w];
        for (int32_t x = 0; x < width; ++x) {
            uint8_t v = kOutside;
            if (!r[x]) {
            } else if (!k[x]) {
                v = kCleared;
            } else if (in_ratio_range(f[x], b[x]) && !(u && u[x] == 1)) {
                // A candidate the test left: over flat ground it cannot tell.
                const bool flat = deviation(in->background, in->background_stride, width, height, x, y) < kFlatTexture;
                v = flat ? kFlat : kTextured;
                any_flat = any_flat || flat;
            } else {
                v = darker_within_range(f[x], b[x]) ? kDark : kObject;
            }
            c[x] = v;
        }
    }
    auto class_at = [&](int32_t x, int32_t y) -> uint8_t {
        if (x < 0 || y < 0 || x >= width || y >= height || !row_set(y)) return kOutside;
        return static_cast<uint8_t>(s->cls[y * w + x] & kClass);
    };

    // The side learnt so far judges this frame's blobs.
    double dx = 0, dy = 0, offset = 0;
    const bool trusted = kx_shadow_side_direction(s, &dx, &dy, &offset) != 0;
    bool any_judged = false;
    // The blobs (8-connected) of the raw mask that hold cleared pixels or flat candidates, each once.
    for (int32_t sy = 0; sy < height; ++sy) {
        if (!row_set(sy)) continue;
        for (int32_t sx = 0; sx < width; ++sx) {
            const size_t at = sy * w + sx;
            if (s->cls[at] != kCleared && s->cls[at] != kFlat) continue;  // (marked pixels differ from both)
            int32_t count = 0;
            s->queue[count++] = sy * width + sx;
            s->cls[at] |= kSeen;
            double object_x = 0, object_y = 0, shadow_x = 0, shadow_y = 0;
            int64_t objects = 0, shadows = 0, flats = 0;
            for (int32_t next = 0; next < count; ++next) {
                const int32_t x = s->queue[next] % width, y = s->queue[next] / width;
                const uint8_t c = s->cls[y * w + x] & kClass;
                if (c == kObject) {
                    object_x += x;
                    object_y += y;
                    ++objects;
                } else if (c == kCleared) {
                    shadow_x += x;
                    shadow_y += y;
                    ++shadows;
                }
                flats += c == kFlat;
                for (int32_t ny = y > 0 ? y - 1 : 0; ny <= y + 1 && ny < height; ++ny) {
                    if (!row_set(ny)) continue;
                    for (int32_t nx = x > 0 ? x - 1 : 0; nx <= x + 1 && nx < width; ++nx) {
                        const size_t n = ny * w + nx;
                        if (s->cls[n] != kOutside && !(s->cls[n] & kSeen)) {
                            s->cls[n] |= kSeen;
                            s->queue[count++] = ny * width + nx;
                        }
                    }
                }
            }
            if (objects < kLeastPixels || shadows < kLeastPixels) continue;
            // From the object to its sure shadow.
            const double vx = shadow_x / static_cast<double>(shadows) - object_x / static_cast<double>(objects);
            const double vy = shadow_y / static_cast<double>(shadows) - object_y / static_cast<double>(objects);
            const double length = std::sqrt(vx * vx + vy * vy);
            if (length < 1.0) continue;
            // A cast shadow reaches beyond its object along the light; the
            // dark parts of an object (windows, a dark roof between lit
            // parts) lie within the object's extent.
            const double ux = vx / length, uy = vy / length;
            double object_far = -1e30, shadow_far = -1e30;
            for (int32_t i = 0; i < count; ++i) {
                const double along = (s->queue[i] % width) * ux + (s->queue[i] / width) * uy;
                const uint8_t c = s->cls[s->queue[i]] & kClass;
                if (c == kObject && along > object_far) object_far = along;
                if (c == kCleared && along > shadow_far) shadow_far = along;
            }
            if (shadow_far < object_far) continue;
            if (trusted && flats && vx * dx + vy * dy >= kBlobAgreement * length) {
                // This blob's own sure shadow lies on the learnt side: its flat candidates are judged.
                for (int32_t i = 0; i < count; ++i) s->cls[s->queue[i]] |= kJudged;
                any_judged = true;
            }
            s->mean_x += kRate * (vx / length - s->mean_x);
            s->mean_y += kRate * (vy / length - s->mean_y);
            s->mean_offset += kRate * (length - s->mean_offset);
            ++s->samples;
        }
    }
    if (!any_flat || !any_judged) return 0;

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
    for (int32_t y = 0; y < height; ++y) {
        if (!row_set(y)) continue;
        uint8_t* k = in->shadowless + y * in->shadowless_stride;
        for (int32_t x = 0; x < width; ++x) {
            const size_t at = y * w + x;
            if (s->cls[at] != (kFlat | kSeen | kJudged)) continue;
            if (first_met(x, y, -dx, -dy) != kObject || first_met(x, y, dx, dy) != kOutside) continue;
            k[x] = 0;
            ++cleared;
        }
    }
    return cleared;
}

}  // extern "C"
