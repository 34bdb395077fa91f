/* kx_similar_samples_keeper: per sample, a mask of where it lies within a
 * fixed distance of the current frame, keyed by the frame's time stamp. */
#include "kx_similar_samples_keeper.h"

#include <stddef.h>

#include <korvix/logger.h>
#include <korvix/zv_system.h>

#include "kx_tools.h"

namespace {

bool has_size(const kx_similar_samples_keeper* keeper, const zv_image* image) {
    return zv_image_get_width(image) == keeper->width &&
           zv_image_get_height(image) == keeper->height;
}

}  // namespace

extern "C" {

KX_API kx_similar_samples_keeper* kx_similar_samples_keeper_create(int32_t num_samples,
                                                                   int32_t similarity_thresh,
                                                                   int32_t width, int32_t height) {
    if (num_samples <= 0 || similarity_thresh <= 0) {
        LOGGER_ERROR("Invalid params");
        return NULL;
    }
    kx_similar_samples_keeper* keeper = static_cast<kx_similar_samples_keeper*>(
        zv_calloc(1, sizeof(kx_similar_samples_keeper)));
    if (!keeper) {
        LOGGER_ERROR("Allocating the keeper failed.");
        return NULL;
    }
    keeper->num_samples = num_samples;
    keeper->similarity_thresh = similarity_thresh;
    keeper->width = width;
    keeper->height = height;
    keeper->similar = static_cast<zv_image**>(zv_calloc(static_cast<size_t>(num_samples),
                                                        sizeof(zv_image*)));
    if (!keeper->similar) {
        LOGGER_ERROR("Allocating the similarity masks failed.");
        kx_similar_samples_keeper_delete(keeper);
        return NULL;
    }
    keeper->difference = zv_image_create(NULL, ZV_CREATE_DEFAULT, ZV_FORMAT_U8, width, height, NULL);
    if (!keeper->difference) {
        LOGGER_ERROR("Creating the difference image failed.");
        kx_similar_samples_keeper_delete(keeper);
        return NULL;
    }
    keeper->difference_pixels =
        zv_image_write_pixels_c(keeper->difference, 0, &keeper->difference_stride);
    zv_logic_single(keeper->difference, 0, ZV_LOGIC_CLEAR);
    return keeper;
}

KX_API void kx_similar_samples_keeper_delete(kx_similar_samples_keeper* keeper) {
    if (!keeper) return;
    if (keeper->similar) {
        for (int32_t i = 0; i < keeper->num_samples; ++i) {
            zv_image_delete(keeper->similar[i]);
            keeper->similar[i] = NULL;
        }
        zv_free(keeper->similar);
        keeper->similar = NULL;
    }
    zv_image_delete(keeper->difference);
    keeper->difference = NULL;
    keeper->difference_pixels = NULL;
    zv_free(keeper);
}

KX_API uint8_t kx_similar_samples_keeper_add(kx_similar_samples_keeper* keeper, int32_t index,
                                             zv_image* difference) {
    if (!keeper || index < 0 || !difference || index >= keeper->num_samples ||
        !has_size(keeper, difference)) {
        LOGGER_ERROR("Invalid params");
        return 0;
    }
    const int64_t t = zv_image_get_time(difference);
    zv_image* old = keeper->similar[index];
    /* Masks are keyed by time stamp alone: the first one made for a frame stays. */
    if (old && zv_image_get_time(old) == t) return 1;
    /* The new mask is made before the old one goes, so a failure keeps the old. */
    zv_image* mask = zv_thresh(difference, 0, ZV_CMP_BELOW, &keeper->similarity_thresh);
    if (!mask) {
        LOGGER_ERROR("Making the similarity mask failed.");
        return 0;
    }
    zv_image_set_time(mask, t);
    zv_image_delete(old);
    keeper->similar[index] = mask;
    return 1;
}

KX_API zv_image** kx_similar_samples_keeper_get(kx_similar_samples_keeper* keeper,
                                                zv_image* const* samples, const zv_image* frame) {
    if (!samples || !frame || !keeper || !has_size(keeper, frame)) {
        LOGGER_ERROR("Invalid params");
        return NULL;
    }
    const int64_t t = zv_image_get_time(frame);
    /* Every sample that will be read is checked before any mask changes. */
    for (int32_t i = 0; i < keeper->num_samples; ++i) {
        const zv_image* mask = keeper->similar[i];
        if (mask && zv_image_get_time(mask) == t) continue;
        if (!samples[i] || !has_size(keeper, samples[i])) {
            LOGGER_ERROR("Invalid params");
            return NULL;
        }
    }
    for (int32_t i = 0; i < keeper->num_samples; ++i) {
        const zv_image* mask = keeper->similar[i];
        if (mask && zv_image_get_time(mask) == t) continue;
        /* A mask that cannot be brought up to date must not be handed out stale. */
        if (kx_tools_calculate_sub_abs(keeper->difference_pixels, keeper->difference_stride,
                                       samples[i], frame) != 0) {
            LOGGER_ERROR("Computing a similarity mask failed.");
            return NULL;
        }
        zv_image_set_time(keeper->difference, t);
        if (!kx_similar_samples_keeper_add(keeper, i, keeper->difference)) {
            LOGGER_ERROR("Computing a similarity mask failed.");
            return NULL;
        }
    }
    return keeper->similar;
}

KX_API uint8_t kx_similar_samples_keeper_renew(kx_similar_samples_keeper* keeper, int32_t count,
                                               int64_t time, zv_image** masks) {
    if (!keeper || !masks || count < 0 || count > keeper->num_samples) {
        LOGGER_ERROR("Invalid params");
        return 0;
    }
    for (int32_t i = 0; i < count; ++i) {
        zv_image* old = keeper->similar[i];
        if (old && zv_image_get_time(old) == time) {
            masks[i] = NULL;
            continue;
        }
        /* The old buffer goes back to the pool first, so the new mask reuses it. */
        zv_image_delete(old);
        keeper->similar[i] = zv_image_create(NULL, ZV_CREATE_DEFAULT, ZV_FORMAT_BINARY,
                                             keeper->width, keeper->height, NULL);
        masks[i] = keeper->similar[i];
        if (!masks[i]) {
            /* Masks without their pixels must not be found by their time stamp. */
            for (int32_t j = 0; j < i; ++j) {
                if (!masks[j]) continue;
                zv_image_delete(masks[j]);
                keeper->similar[j] = NULL;
                masks[j] = NULL;
            }
            LOGGER_ERROR("Making the similarity mask failed.");
            return 0;
        }
        zv_image_set_time(masks[i], time);
    }
    return 1;
}

}  // extern "C"
