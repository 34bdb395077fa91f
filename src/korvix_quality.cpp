// The one-call handle of the quality stage: a subtractor and the stage
// around it, frame in, final mask out, as the korvix program runs them.
#include <korvix/korvix.h>
#include <korvix/logger.h>
#include <korvix/quality.h>
#include <korvix/zv_system.h>

#include <cstdint>
#include <cstring>

#include "kx_quality.h"

struct korvix_quality {
    korvix* subtractor;
    kx_quality* stage;
    zv_image* nothing;  // the all-clear exclusion of frames learnt everywhere
    int32_t width;
    int32_t height;
    int64_t next_time;
    int64_t frames;  // processed since create or reset
};

namespace {

constexpr uint32_t kKnownFlags = KORVIX_QUALITY_CLASSIFY | KORVIX_QUALITY_LEARN_ALL;

bool fits(const korvix_quality* q, const zv_image* image, int format) {
    return image && zv_image_get_width(image) == q->width && zv_image_get_height(image) == q->height &&
           zv_image_get_format(image) == format;
}

bool flags_ok(uint32_t flags) {
    return (flags & ~kKnownFlags) == 0 && flags != (KORVIX_QUALITY_CLASSIFY | KORVIX_QUALITY_LEARN_ALL);
}

// The stage's options with their first refusal reported.
bool options_ok(const korvix_quality_options* options) {
    char why[160];
    if (korvix_quality_check(options, why, sizeof why) == 0) return true;
    LOGGER_ERROR("Invalid params (%s)", why);
    return false;
}

}  // namespace

korvix_quality* korvix_quality_create(int32_t width, int32_t height, uint8_t threaded, const korvix_params* params,
                                      const korvix_quality_options* options) {
    if (!options) options = &korvix_quality_default_options;
    if (width <= 0 || height <= 0) {
        LOGGER_ERROR("Invalid params");
        return nullptr;
    }
    if (!options_ok(options)) return nullptr;
    korvix_quality* q = static_cast<korvix_quality*>(zv_calloc(1, sizeof(korvix_quality)));
    if (!q) {
        LOGGER_ERROR("Failed to allocate korvix_quality");
        return nullptr;
    }
    q->width = width;
    q->height = height;
    q->next_time = 1;
    q->subtractor = korvix_create(width, height, threaded, params);
    if (!q->subtractor) {
        LOGGER_ERROR("Creating the subtractor failed");
        korvix_quality_delete(q);
        return nullptr;
    }
    q->stage = kx_quality_create(width, height, options);
    if (!q->stage) {
        LOGGER_ERROR("Creating the quality stage failed");
        korvix_quality_delete(q);
        return nullptr;
    }
    q->nothing = zv_image_create(nullptr, ZV_CREATE_DEFAULT, ZV_FORMAT_BINARY, width, height, nullptr);
    if (!q->nothing || !zv_logic_single(q->nothing, 0, ZV_LOGIC_CLEAR)) {
        LOGGER_ERROR("Creating the empty exclusion failed");
        korvix_quality_delete(q);
        return nullptr;
    }
    return q;
}

void korvix_quality_delete(korvix_quality* q) {
    if (!q) return;
    korvix_delete(q->subtractor);
    kx_quality_delete(q->stage);
    zv_image_delete(q->nothing);
    zv_free(q);
}

void korvix_quality_reset(korvix_quality* q) {
    if (!q) {
        LOGGER_ERROR("Invalid params");
        return;
    }
    korvix_reset(q->subtractor);
    kx_quality_reset(q->stage);
    q->frames = 0;
}

int32_t korvix_quality_set_options(korvix_quality* q, const korvix_quality_options* options) {
    if (!q || !options) {
        LOGGER_ERROR("Invalid params");
        return -1;
    }
    if (!options_ok(options)) return -1;
    kx_quality* stage = kx_quality_create(q->width, q->height, options);
    if (!stage) {
        LOGGER_ERROR("Creating the quality stage failed");
        return -1;
    }
    // A stream under way goes on with the frames it still learns everywhere
    // (the warm-up's rest, or after a change of the whole scene) instead of
    // starting a new warm-up.
    if (q->frames > 0) stage->learn_all_frames = q->stage->learn_all_frames;
    kx_quality_delete(q->stage);
    q->stage = stage;
    return 0;
}

const korvix_quality_options* korvix_quality_get_options(const korvix_quality* q) {
    return q ? &q->stage->options : nullptr;
}

zv_image* korvix_quality_process(korvix_quality* q, const zv_image* frame, const zv_image* thresh_index_image,
                                 uint32_t flags) {
    if (!q || !fits(q, frame, ZV_FORMAT_U8) || (thresh_index_image && !fits(q, thresh_index_image, ZV_FORMAT_U8)) ||
        !flags_ok(flags)) {
        LOGGER_ERROR("Invalid params");
        return nullptr;
    }
    // The stamp after the largest is the smallest: unsigned arithmetic wraps.
    q->next_time = static_cast<int64_t>(static_cast<uint64_t>(zv_image_get_time(frame)) + 1u);
    // The frame as the subtractor sees it (with the brightness compensation, scaled).
    const zv_image* seen = kx_quality_prepare(q->stage, frame);
    if (!seen) {
        LOGGER_ERROR("Preparing the frame failed");
        return nullptr;
    }
    const zv_image* index = thresh_index_image ? thresh_index_image : kx_quality_get_index_image(q->stage);
    zv_image* mask = korvix_calc_foreground(q->subtractor, seen, index);
    if (!mask) {
        LOGGER_ERROR("Calculating the foreground failed");
        return nullptr;
    }
    if (kx_quality_refine(q->stage, mask, seen) != 0) {
        LOGGER_ERROR("Refining the mask failed");
        zv_image_delete(mask);
        return nullptr;
    }
    ++q->frames;
    if (!(flags & KORVIX_QUALITY_CLASSIFY)) {
        // After a change of the whole scene the models start afresh from this frame.
        if (kx_quality_is_global_change(q->stage)) korvix_reset(q->subtractor);
        korvix_update(q->subtractor, seen,
                      flags & KORVIX_QUALITY_LEARN_ALL ? q->nothing : kx_quality_get_exclusion(q->stage, mask));
    }
    return mask;
}

int32_t korvix_quality_process_pixels(korvix_quality* q, const uint8_t* pixels, int32_t stride,
                                      const uint8_t* thresh_index, int32_t thresh_index_stride, uint32_t flags,
                                      uint8_t* mask, int32_t mask_stride) {
    if (!q || !pixels || !mask || stride < q->width || mask_stride < q->width ||
        (thresh_index && thresh_index_stride < q->width) || !flags_ok(flags)) {
        LOGGER_ERROR("Invalid params");
        return -1;
    }
    // Views of the caller's pixels; the library only reads frames and index images.
    zv_image* frame = zv_image_wrap(const_cast<uint8_t*>(pixels), stride, ZV_FORMAT_U8, q->width, q->height);
    zv_image* index = thresh_index && frame ? zv_image_wrap(const_cast<uint8_t*>(thresh_index), thresh_index_stride,
                                                            ZV_FORMAT_U8, q->width, q->height)
                                            : nullptr;
    if (!frame || (thresh_index && !index)) {
        LOGGER_ERROR("Failed to wrap the caller's pixels");
        zv_image_delete(frame);
        zv_image_delete(index);
        return -1;
    }
    zv_image_set_time(frame, q->next_time);
    zv_image* result = korvix_quality_process(q, frame, index, flags);
    zv_image_delete(frame);
    zv_image_delete(index);
    if (!result) {
        LOGGER_ERROR("Processing the frame failed");
        return -1;
    }
    int32_t result_stride = 0;
    const uint8_t* rows = zv_image_read_pixels_c(result, 0, &result_stride);
    for (int32_t y = 0; y < q->height; ++y)
        std::memcpy(mask + static_cast<ptrdiff_t>(y) * mask_stride, rows + static_cast<ptrdiff_t>(y) * result_stride,
                    static_cast<size_t>(q->width));
    zv_image_delete(result);
    return 0;
}

int32_t korvix_quality_move(korvix_quality* q, const zv_image* frame, const zv_homography* h) {
    if (!q || !fits(q, frame, ZV_FORMAT_U8) || !h) {
        LOGGER_ERROR("Invalid params");
        return -1;
    }
    const int32_t moved = korvix_move(q->subtractor, frame, h);
    // Even a partly moved subtractor no longer shows the old view.
    kx_quality_moved(q->stage);
    if (moved != 0) {
        LOGGER_ERROR("Moving the subtractor failed");
        return -1;
    }
    return 0;
}

korvix* korvix_quality_subtractor(korvix_quality* q) { return q ? q->subtractor : nullptr; }

int64_t korvix_quality_next_time(const korvix_quality* q) { return q ? q->next_time : 0; }
