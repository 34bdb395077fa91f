// Illumination volatility: how fast the mean brightness of strongly reduced
// frames changes, mapped logarithmically onto 0..1, rising at once and
// falling back by half the gap per frame.
#include "kx_illumination.h"

#include <korvix/fixmath.h>
#include <korvix/logger.h>
#include <korvix/zv_image.h>
#include <korvix/zv_system.h>

#include <cstddef>
#include <cstdint>

#include "kernels/kernels.h"

namespace {

constexpr int32_t kDecay = 32768;               // 0.5
constexpr int32_t kLog2MinChange = -500948;     // log2(0.005), 16 fraction bits
constexpr int32_t kLog2ChangeRange = 283242;    // log2(20), 16 fraction bits
constexpr int32_t kFull = 65536;

// Integer part of log2(m / 16) for the longer side m, 0 up to 16. Below 2048
// m / 16 fits the 24-fraction-bit argument of fx_log2x; above, the bit length
// of m gives the same value without overflow.
int32_t reduction_level(int32_t m) {
    if (m <= 16) return 0;
    if (m < 2048) return fx_log2x(m * (1 << 20), 24) >> 24;
    int32_t top = 0;
    for (uint32_t v = static_cast<uint32_t>(m); v >> 1; v >>= 1) ++top;
    return top - 4;
}

// The frame reduced to the tracker's level, carrying the frame's time stamp,
// or NULL on failure.
zv_image* reduce(const kx_illumination* illumination, const zv_image* frame) {
    return zv_image_reduce(frame, illumination->level);
}

bool frame_fits(const kx_illumination* illumination, const zv_image* frame) {
    return zv_image_get_width(frame) == illumination->width &&
           zv_image_get_height(frame) == illumination->height;
}

// round(L / log2(20)) in 16 fraction bits, halves away from zero.
int32_t volatility_target(int32_t a, int32_t b) {
    if (a == b) return 0;
    int32_t d = a > b ? a - b : b - a;
    int64_t l = static_cast<int64_t>(fx_log2x(d, 16)) - kLog2MinChange;
    int64_t half = kLog2ChangeRange >> 1;
    int64_t target = (l * kFull + (l >= 0 ? half : -half)) / kLog2ChangeRange;
    if (target < 0) return 0;
    if (target > kFull) return kFull;
    return static_cast<int32_t>(target);
}

// The halvings of the frame that the banded form makes row by row, and the
// widest halved row it makes on the stack (two per level but the last, to
// halve them once more); wider frames are halved once in bands.
constexpr int32_t kRowHalvings = 3;
constexpr int32_t kHalfRowRoom = 4096;

int32_t halved(int32_t n) { return n / 2 + (n & 1); }

// The frame and the sizes of its first halvings, for rows made on the stack.
struct halving_rows {
    void (*halve_row)(uint8_t* d, const uint8_t* r0, const uint8_t* r1, int w);
    const uint8_t* frame;
    ptrdiff_t stride;
    int32_t width[kRowHalvings + 1];
    int32_t height[kRowHalvings + 1];
    uint8_t (*rows)[2][kHalfRowRoom]; // two rows of each level from the first to the last but one
};

// Row r of the frame halved `level` times into out: made from its rows of the
// level above (its one row there at an odd bottom), exactly as the halving of
// whole images pairs them; those rows are made the same way into the stack's
// rows of their level, or are the frame's own at level 0.
void halving_row(const halving_rows& s, int32_t level, int32_t r, uint8_t* out) {
    const int32_t above = level - 1, a = 2 * r, b = 2 * r + 1 < s.height[above] ? 2 * r + 1 : 2 * r;
    const uint8_t *ra, *rb;
    if (above == 0) {
        ra = s.frame + static_cast<ptrdiff_t>(a) * s.stride;
        rb = s.frame + static_cast<ptrdiff_t>(b) * s.stride;
    } else {
        halving_row(s, above, a, s.rows[above - 1][0]);
        if (b != a) halving_row(s, above, b, s.rows[above - 1][1]);
        ra = s.rows[above - 1][0];
        rb = s.rows[above - 1][b != a];
    }
    s.halve_row(out, ra, rb, s.width[above]);
}

}  // namespace

kx_illumination* kx_illumination_create(int32_t width, int32_t height) {
    if (width <= 0 || height <= 0) {
        LOGGER_ERROR("Invalid params");
        return nullptr;
    }
    kx_illumination* illumination =
        static_cast<kx_illumination*>(zv_calloc(1, sizeof(kx_illumination)));
    if (!illumination) {
        LOGGER_ERROR("Failed to allocate illumination");
        return nullptr;
    }
    illumination->level = reduction_level(width > height ? width : height);
    illumination->decay = kDecay;
    illumination->log2_min_change = kLog2MinChange;
    illumination->log2_change_range = kLog2ChangeRange;
    illumination->previous_image = nullptr;
    illumination->volatility = 0;
    illumination->last_target = 0;
    illumination->width = width;
    illumination->height = height;
    zv_watch_register(&illumination->volatility, ZV_WATCH_INT32, 4, nullptr, 0, 1, __LINE__,
                      __FILE__, "illumination->volatility");
    return illumination;
}

void kx_illumination_delete(kx_illumination* illumination) {
    if (!illumination) return;
    zv_watch_unregister(&illumination->volatility);
    zv_image_delete(illumination->previous_image);
    zv_free(illumination);
}

// The volatility after a change of brightness that calls for `target`: a
// rise is taken at once, a fall by the decay's share of the gap.
static int32_t approach(const kx_illumination* illumination, int32_t target) {
    if (illumination->volatility <= target) return target;
    int64_t p = static_cast<int64_t>(target - illumination->volatility) * illumination->decay;
    return illumination->volatility + static_cast<int32_t>(((p >> 15) + 1) >> 1);
}

// The volatility after the reduced frame `reduced`, which becomes the
// previous image. On failure -1 with *failure the reason, to be reported by
// the public operation.
static int32_t take_reduced(kx_illumination* illumination, zv_image* reduced, const char** failure) {
    zv_image* previous = illumination->previous_image;
    if (!previous) {
        illumination->previous_image = reduced;
        return 0;
    }
    int32_t a = zv_stat_single(reduced, 0, ZV_STAT_MEAN);
    int32_t b = zv_stat_single(previous, 0, ZV_STAT_MEAN);
    if (a < 0 || b < 0) {
        zv_image_delete(reduced);
        *failure = "Failed to measure mean brightness";
        return -1;
    }
    const int32_t target = volatility_target(a, b);
    illumination->volatility = approach(illumination, target);
    illumination->last_target = target;
    zv_image_delete(previous);
    illumination->previous_image = reduced;
    return 0;
}

// The steps of an update, for kx_illumination_update and its three-step
// form, each of which reports under its own name (*failure: what).
// A frame with the time stamp of the previous one is the same frame: it is
// recognised before any reduction work.
static int32_t begin_update(kx_illumination* illumination, const zv_image* frame, kx_illumination_rows* rows,
                            const char** failure) {
    *failure = "Invalid params";
    if (!illumination || !frame || !rows || !frame_fits(illumination, frame)) return -1;
    *rows = kx_illumination_rows{frame, nullptr, 0, 0};
    zv_image* previous = illumination->previous_image;
    if (previous && zv_image_get_time(frame) == zv_image_get_time(previous)) return 0;
    *failure = "Failed to reduce frame";
    if (illumination->level == 0) {
        zv_image* reduced = reduce(illumination, frame);
        return reduced ? take_reduced(illumination, reduced, failure) : -1;
    }
    // The first levels of the reduction, up to kRowHalvings (one for a very
    // wide frame), row by row; the others follow from them, on the caller's
    // thread alone, from an image an eighth of the frame's sides or less.
    const int w = zv_image_get_width(frame), h = zv_image_get_height(frame);
    const int32_t most = illumination->level < kRowHalvings ? illumination->level : kRowHalvings;
    rows->shift = halved(w) <= kHalfRowRoom ? most : 1;
    int rw = w, rh = h;
    for (int32_t i = 0; i < rows->shift; ++i) rw = halved(rw), rh = halved(rh);
    rows->reduced = zv_image_create(nullptr, ZV_CREATE_DEFAULT, ZV_FORMAT_U8, rw, rh, nullptr);
    if (!rows->reduced) return -1;
    zv_image_set_time(rows->reduced, zv_image_get_time(frame));
    rows->rows = rh;
    return 1;
}

static int32_t end_update(kx_illumination* illumination, kx_illumination_rows* rows, const char** failure) {
    zv_image* made = rows->reduced;
    rows->reduced = nullptr;
    const int32_t left = illumination->level - rows->shift;
    zv_image* reduced = left == 0 ? made : zv_image_reduce(made, left);
    if (reduced != made) zv_image_delete(made);
    *failure = "Failed to reduce frame";
    return reduced ? take_reduced(illumination, reduced, failure) : -1;
}

int32_t kx_illumination_update(kx_illumination* illumination, const zv_image* frame) {
    kx_illumination_rows rows;
    const char* failure = nullptr;
    int32_t result = begin_update(illumination, frame, &rows, &failure);
    if (result == 1) {
        kx_illumination_rows_run(&rows, 0, rows.rows);
        result = end_update(illumination, &rows, &failure);
    }
    if (result < 0) LOGGER_ERROR("%s", failure);
    return result;
}

int32_t kx_illumination_begin(kx_illumination* illumination, const zv_image* frame,
                              kx_illumination_rows* rows) {
    const char* failure = nullptr;
    const int32_t result = begin_update(illumination, frame, rows, &failure);
    if (result < 0) LOGGER_ERROR("%s", failure);
    return result;
}

// Each row of the reduced image is made from the frame's rows, the halved
// rows between them on the stack only.
void kx_illumination_rows_run(const kx_illumination_rows* rows, int32_t first, int32_t end) {
    uint8_t stack_rows[kRowHalvings - 1][2][kHalfRowRoom];
    halving_rows s;
    s.halve_row = zv_kernels_get()->halve_row;
    int32_t stride = 0, out_stride = 0;
    s.frame = zv_image_read_pixels_c(rows->frame, 0, &stride);
    s.stride = stride;
    s.width[0] = zv_image_get_width(rows->frame);
    s.height[0] = zv_image_get_height(rows->frame);
    for (int32_t i = 1; i <= rows->shift; ++i) s.width[i] = halved(s.width[i - 1]), s.height[i] = halved(s.height[i - 1]);
    s.rows = stack_rows;
    uint8_t* out = zv_image_write_pixels_c(rows->reduced, 0, &out_stride);
    for (int32_t r = first; r < end; ++r) halving_row(s, rows->shift, r, out + static_cast<ptrdiff_t>(r) * out_stride);
}

int32_t kx_illumination_end(kx_illumination* illumination, kx_illumination_rows* rows) {
    const char* failure = nullptr;
    const int32_t result = end_update(illumination, rows, &failure);
    if (result < 0) LOGGER_ERROR("%s", failure);
    return result;
}

int32_t kx_illumination_get_volatility(const kx_illumination* illumination) {
    if (!illumination) {
        LOGGER_ERROR("Invalid param");
        return 0;
    }
    return illumination->volatility;
}

int32_t kx_illumination_expected_volatility(const kx_illumination* illumination) {
    if (!illumination) {
        LOGGER_ERROR("Invalid param");
        return 0;
    }
    // The first frame only becomes the previous image.
    if (!illumination->previous_image) return illumination->volatility;
    return approach(illumination, illumination->last_target);
}

int32_t kx_illumination_reset(kx_illumination* illumination) {
    if (!illumination) {
        LOGGER_ERROR("Invalid param");
        return -1;
    }
    zv_image_delete(illumination->previous_image);
    illumination->previous_image = nullptr;
    illumination->volatility = 0;
    illumination->last_target = 0;
    return 0;
}

// The previous view is carried along by h and what it does not cover comes
// from the new frame; its time stamp stays, so the next update compares the
// moved view with the next frame.
int32_t kx_illumination_move(kx_illumination* illumination, const zv_image* frame,
                             const zv_homography* h) {
    if (!illumination || !frame || !h || !frame_fits(illumination, frame)) {
        LOGGER_ERROR("Invalid params");
        return -1;
    }
    zv_image* previous = illumination->previous_image;
    if (!previous) return 0;
    zv_image* old = zv_image_copy(previous, ZV_COPY_DATA, nullptr);
    if (!old) {
        LOGGER_ERROR("Failed to copy previous_image");
        return -1;
    }
    zv_image* reduced = reduce(illumination, frame);
    if (!reduced) {
        zv_image_delete(old);
        LOGGER_ERROR("Failed to reduce frame");
        return -1;
    }
    int32_t result = 0;
    zv_homography adapted;
    int64_t time = zv_image_get_time(previous);
    if (!zv_homography_adapt_to_image_size(h, zv_image_get_width(frame), zv_image_get_height(frame),
                                           zv_image_get_width(reduced),
                                           zv_image_get_height(reduced), &adapted)) {
        LOGGER_ERROR("Failed to adapt homography to image size");
        result = -1;
    } else if (!zv_homography_is_invertible(&adapted)) {
        // Refused before previous_image is filled, so it keeps the old view.
        LOGGER_ERROR("Failed to warp previous_image");
        result = -1;
    } else if (!zv_logic_double(previous, reduced, 0, 1, ZV_LOGIC_COPY)) {
        LOGGER_ERROR("Failed to copy frame into previous_image");
        result = -1;
    } else {
        zv_image_set_time(previous, time);
        if (!zv_warp_perspective(old, 0, &adapted, 0, 0, previous)) {
            LOGGER_ERROR("Failed to warp previous_image");
            result = -1;
        }
    }
    zv_image_delete(old);
    zv_image_delete(reduced);
    return result;
}
