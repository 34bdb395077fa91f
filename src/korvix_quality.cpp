// The one-call handle of the quality stage: a subtractor and the stage
// around it, frame in, final mask out, as the korvix program runs them.
#include <korvix/korvix.h>
#include <korvix/logger.h>
#include <korvix/quality.h>
#include <korvix/zv_system.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "kx_move_snapper.h"
#include "kx_quality.h"

struct korvix_quality {
    korvix* subtractor;
    kx_quality* stage;
    zv_image* nothing;  // the all-clear exclusion of frames learnt everywhere
    int32_t width;
    int32_t height;
    int64_t next_time;
    int64_t frames;  // processed since create or reset
    uint8_t threaded;
    korvix_params params;     // the caller's (or the defaults)
    korvix_params used;       // what the subtractor was made with: params as the options adjust them
    kx_move_snapper snapper;  // the camera's motion the subtractor has not been told of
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

// The subtractor's parameters: the caller's, with the two the options set.
korvix_params adjusted(const korvix_params& params, const korvix_quality_options& options) {
    korvix_params p = params;
    if (options.matches > 0) p.min_matches = options.matches;
    if (options.index == KORVIX_INDEX_NOISE) {
        // The stage writes each pixel's threshold in grey levels: the table is the identity.
        p.thresh_min = 0.0f;
        p.thresh_range = 1.0f;
    }
    return p;
}

// Field by field: the record's padding bytes are nobody's.
bool same_params(const korvix_params& a, const korvix_params& b) {
    return a.min_matches == b.min_matches && a.thresh_min == b.thresh_min && a.thresh_range == b.thresh_range &&
           a.volatility_thresh == b.volatility_thresh && a.fast_update_interval == b.fast_update_interval &&
           a.fast_num_samples == b.fast_num_samples && a.slow_update_interval == b.slow_update_interval &&
           a.slow_num_samples == b.slow_num_samples && a.similarity_update == b.similarity_update &&
           a.neighbor_difference == b.neighbor_difference;
}

// A move that is a translation by whole pixels: exact in the warp.
bool whole_pixels(const zv_homography& h) {
    return h.m[0] == 1.0f && h.m[1] == 0.0f && h.m[3] == 0.0f && h.m[4] == 1.0f && h.m[6] == 0.0f &&
           h.m[7] == 0.0f && h.m[8] == 1.0f && h.m[2] == std::round(h.m[2]) && h.m[5] == std::round(h.m[5]);
}

}  // namespace

int32_t korvix_quality_params(const korvix_params* params, const korvix_quality_options* options,
                              korvix_params* out) {
    if (!options || !out) {
        LOGGER_ERROR("Invalid params");
        return -1;
    }
    *out = adjusted(params ? *params : korvix_default_params, *options);
    return 0;
}

namespace {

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
    q->threaded = threaded;
    q->params = params ? *params : korvix_default_params;
    q->used = adjusted(q->params, *options);
    kx_move_snapper_reset(&q->snapper, width, height);
    q->subtractor = korvix_create(width, height, threaded, &q->used);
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
    kx_move_snapper_reset(&q->snapper, q->width, q->height);
    q->frames = 0;
}

int32_t korvix_quality_set_options(korvix_quality* q, const korvix_quality_options* options) {
    if (!q || !options) {
        LOGGER_ERROR("Invalid params");
        return -1;
    }
    if (!options_ok(options)) return -1;
    // Options that change the subtractor's parameters need a subtractor made with them.
    const korvix_params used = adjusted(q->params, *options);
    korvix* subtractor = nullptr;
    if (!same_params(used, q->used)) {
        subtractor = korvix_create(q->width, q->height, q->threaded, &used);
        if (!subtractor) {
            LOGGER_ERROR("Creating the subtractor failed");
            return -1;
        }
    }
    kx_quality* stage = kx_quality_create(q->width, q->height, options);
    if (!stage) {
        LOGGER_ERROR("Creating the quality stage failed");
        korvix_delete(subtractor);
        return -1;
    }
    if (subtractor) {
        korvix_delete(q->subtractor);
        q->subtractor = subtractor;
        q->used = used;
        kx_move_snapper_reset(&q->snapper, q->width, q->height);
        q->frames = 0;
    }
    // A stream under way goes on with the frames it still learns everywhere
    // (the warm-up's rest, or after a change of the whole scene) instead of
    // starting a new warm-up.
    if (q->frames > 0) stage->learn_all_frames = q->stage->learn_all_frames;
    kx_quality_delete(q->stage);
    q->stage = stage;
    return 0;
}

int32_t korvix_quality_set_absorb(korvix_quality* q, int32_t absorb) {
    if (!q || kx_quality_set_absorb(q->stage, absorb) != 0) {
        LOGGER_ERROR("Invalid params");
        return -1;
    }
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
    int32_t moved = 0, exposed = 0;
    bool resampled = false;
    if (q->stage->options.snap) {
        // Only moves that are exact in the warp reach the samples; the rest waits.
        zv_homography now;
        const int32_t step = kx_move_snapper_next(&q->snapper, h, &now);
        if (step < 0) {
            LOGGER_ERROR("Invalid params");
            return -1;
        }
        if (step == 1) moved = korvix_move(q->subtractor, frame, &now);
        if (step == 1 && moved == 0) exposed = kx_quality_exposed(q->stage, &now);
        resampled = step == 1 && !whole_pixels(now);
    } else {
        moved = korvix_move(q->subtractor, frame, h);
        if (moved == 0) exposed = kx_quality_exposed(q->stage, h);
    }
    // Even a partly moved subtractor no longer shows the old view.
    kx_quality_moved(q->stage);
    if (q->stage->options.snap) {
        double corners[8];
        kx_move_snapper_corners(&q->snapper, corners);
        kx_quality_camera_residue(q->stage, corners, resampled ? 1 : 0);
    }
    if (moved != 0) {
        LOGGER_ERROR("Moving the subtractor failed");
        return -1;
    }
    if (exposed != 0) {
        LOGGER_ERROR("Following the pixels the move brought into view failed");
        return -1;
    }
    return 0;
}

korvix* korvix_quality_subtractor(korvix_quality* q) { return q ? q->subtractor : nullptr; }

int64_t korvix_quality_next_time(const korvix_quality* q) { return q ? q->next_time : 0; }
