/* kx_similar_samples_keeper: per sample, a mask of where it lies within a
 * fixed distance of the current frame, keyed by the frame's time stamp. */
#include "kx_similar_samples_keeper.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <korvix/logger.h>
#include <korvix/zv_system.h>

#include "kx_tools.h"

namespace {

// Holds one mask per sample, either as an image in similar or as a bit plane, with bits_current
// telling which form counts. get brings stale masks up to date by writing the absolute difference
// into one shared work image, stamping it and passing it to add, which thresholds it; masks held
// as bits are expanded into images on the way. renew goes the other way and hands out bit planes
// for the caller to fill, while get_bits and read change nothing. Freshness is decided by equal
// time stamps alone, so two different frames must not share a stamp.
bool has_size(const kx_similar_samples_keeper* keeper, const zv_image* image) {
    return zv_image_get_width(image) == keeper->width &&
           zv_image_get_height(image) == keeper->height;
}

// bits_current stays NULL until ensure_bits has succeeded, so a keeper that never used bit planes
// answers false here.
bool holds_bits(const kx_similar_samples_keeper* keeper, int32_t i) {
    return keeper->bits_current && keeper->bits_current[i];
}

/* True when the mask of sample i is its bit plane, stamped t. */
bool bits_for(const kx_similar_samples_keeper* keeper, int32_t i, int64_t t) {
    // The stamp counts only where the flag is set: bits_time starts zeroed and would otherwise
    // match a frame stamped 0.
    return holds_bits(keeper, i) && keeper->bits_time[i] == t;
}

/* True when the mask of sample i, in either form, carries time stamp t. */
bool is_current(const kx_similar_samples_keeper* keeper, int32_t i, int64_t t) {
    if (holds_bits(keeper, i)) return keeper->bits_time[i] == t;
    return keeper->similar[i] && zv_image_get_time(keeper->similar[i]) == t;
}

// Planes lie back to back. At width 320 and height 240 the stride is 64, a plane takes 15360 bytes
// and sample 2 starts at byte 30720. The factors are widened first so that the product is not
// formed in 32 bits.
const uint8_t* plane_of(const kx_similar_samples_keeper* keeper, int32_t i) {
    return keeper->bits + static_cast<size_t>(i) * static_cast<size_t>(keeper->bits_stride) *
                              static_cast<size_t>(keeper->height);
}

/* Bit row -> 255/0 bytes, width pixels per row. */
void expand_bits(const kx_similar_samples_keeper* keeper, int32_t i, uint8_t* pixels,
                 ptrdiff_t stride) {
    const uint8_t* plane = plane_of(keeper, i);
    for (int32_t y = 0; y < keeper->height; ++y) {
        const uint8_t* bits = plane + static_cast<ptrdiff_t>(y) * keeper->bits_stride;
        uint8_t* row = pixels + y * stride;
        // Pixel 10 is bit 2 of byte 1. The padding bits after the last pixel are not read, so
        // whoever fills a plane may leave anything there.
        for (int32_t x = 0; x < keeper->width; ++x)
            row[x] = ((bits[x >> 3] >> (x & 7)) & 1) ? 255 : 0;
    }
}

/* The bit planes and their bookkeeping, allocated once on first use. */
bool ensure_bits(kx_similar_samples_keeper* keeper) {
    // The three arrays are stored together at the end of this function, so bits alone tells
    // whether all of them exist.
    if (keeper->bits) return true;
    /* Rows of whole 32-byte blocks keep the row starts aligned for vector loads. */
    const size_t stride = ((static_cast<size_t>(keeper->width) + 7) / 8 + 31) & ~static_cast<size_t>(31);
    // Width 100 needs 13 bytes and gets a stride of 32; width 257 needs 33 and gets 64.
    const size_t plane = stride * static_cast<size_t>(keeper->height);
    const size_t n = static_cast<size_t>(keeper->num_samples);
    // The stride must fit its int32_t field, and plane * n must not wrap, or too small a block
    // would be allocated. The test for 0 guards the division.
    if (stride > INT32_MAX || (plane != 0 && n > SIZE_MAX / plane)) return false;
    uint8_t* bits = static_cast<uint8_t*>(zv_malloc(plane * n));
    int64_t* times = static_cast<int64_t*>(zv_calloc(n, sizeof(int64_t)));
    uint8_t* current = static_cast<uint8_t*>(zv_calloc(n, 1));
    // The keeper is still untouched here, so after a failure a later call can try again.
    if (!bits || !times || !current) {
        zv_free(bits);
        zv_free(times);
        zv_free(current);
        return false;
    }
    keeper->bits = bits;
    keeper->bits_stride = static_cast<int32_t>(stride);
    keeper->bits_time = times;
    keeper->bits_current = current;
    return true;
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
    // Zeroed memory matters: delete can run on a half-built keeper, and the bit form is off until
    // the first renew.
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
    // Pointer and stride are fetched once and kept as long as the work image; get writes through
    // them for each mask it recomputes.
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
    zv_free(keeper->bits);
    zv_free(keeper->bits_time);
    zv_free(keeper->bits_current);
    zv_free(keeper);
}

// The stamp is taken from the difference image, so the caller has to set it before calling. The
// resulting mask is set where the difference is below similarity_thresh.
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
    if (is_current(keeper, index, t)) return 1;
    /* The new mask is made before the old one goes, so a failure keeps the old. */
    zv_image* mask = zv_thresh(difference, 0, ZV_CMP_BELOW, &keeper->similarity_thresh);
    if (!mask) {
        LOGGER_ERROR("Making the similarity mask failed.");
        return 0;
    }
    zv_image_set_time(mask, t);
    zv_image_delete(old);
    keeper->similar[index] = mask;
    // From here the image is the mask. With the flag left set, is_current and read would still
    // consult the old bit plane.
    if (keeper->bits_current) keeper->bits_current[index] = 0;
    return 1;
}

// Works in two passes: check all, then convert or recompute. The returned array stays the
// keeper's, and later calls may delete the masks in it. After a failure in the second pass, the
// samples before the failing one already carry the new masks.
KX_API zv_image** kx_similar_samples_keeper_get(kx_similar_samples_keeper* keeper,
                                                zv_image* const* samples, const zv_image* frame) {
    if (!samples || !frame || !keeper || !has_size(keeper, frame)) {
        LOGGER_ERROR("Invalid params");
        return NULL;
    }
    const int64_t t = zv_image_get_time(frame);
    /* Every sample that will be read is checked before any mask changes. */
    for (int32_t i = 0; i < keeper->num_samples; ++i) {
        // A sample whose mask is current is not read later, so its entry in samples may even be
        // NULL.
        if (is_current(keeper, i, t)) continue;
        if (!samples[i] || !has_size(keeper, samples[i])) {
            LOGGER_ERROR("Invalid params");
            return NULL;
        }
    }
    for (int32_t i = 0; i < keeper->num_samples; ++i) {
        if (bits_for(keeper, i, t)) {
            /* A mask held as bits is handed out as an image from now on. */
            zv_image* mask = zv_image_create(NULL, ZV_CREATE_DEFAULT, ZV_FORMAT_BINARY,
                                             keeper->width, keeper->height, NULL);
            int32_t stride = 0;
            uint8_t* pixels = mask ? zv_image_write_pixels_c(mask, 0, &stride) : NULL;
            if (!pixels) {
                zv_image_delete(mask);
                LOGGER_ERROR("Computing a similarity mask failed.");
                return NULL;
            }
            expand_bits(keeper, i, pixels, stride);
            zv_image_set_time(mask, t);
            zv_image_delete(keeper->similar[i]);
            keeper->similar[i] = mask;
            // Cleared only once the image is in place, so a failed creation above leaves the bit
            // plane as the mask.
            keeper->bits_current[i] = 0;
            continue;
        }
        // A stale bit plane also arrives here; its entry in similar is NULL, so it is recomputed,
        // and add clears its flag.
        const zv_image* mask = keeper->similar[i];
        if (mask && zv_image_get_time(mask) == t) continue;
        /* A mask that cannot be brought up to date must not be handed out stale. */
        if (kx_tools_calculate_sub_abs(keeper->difference_pixels, keeper->difference_stride,
                                       samples[i], frame) != 0) {
            LOGGER_ERROR("Computing a similarity mask failed.");
            return NULL;
        }
        // The work image still carries the stamp of its last use. Were that the stamp of the old
        // mask, add would return early and the stale mask would stay.
        zv_image_set_time(keeper->difference, t);
        if (!kx_similar_samples_keeper_add(keeper, i, keeper->difference)) {
            LOGGER_ERROR("Computing a similarity mask failed.");
            return NULL;
        }
    }
    return keeper->similar;
}

KX_API uint8_t kx_similar_samples_keeper_renew(kx_similar_samples_keeper* keeper, int32_t count,
                                               int64_t time, uint8_t** planes) {
    if (!keeper || !planes || count < 0 || count > keeper->num_samples) {
        LOGGER_ERROR("Invalid params");
        return 0;
    }
    if (!ensure_bits(keeper)) {
        LOGGER_ERROR("Making the similarity mask failed.");
        return 0;
    }
    for (int32_t i = 0; i < count; ++i) {
        // A mask current as an image also yields NULL and stays an image, so get_bits can still
        // return 0 after a renew.
        if (is_current(keeper, i, time)) {
            planes[i] = NULL;
            continue;
        }
        /* The image form goes back to the pool; the bit plane is the mask now. */
        zv_image_delete(keeper->similar[i]);
        keeper->similar[i] = NULL;
        keeper->bits_current[i] = 1;
        // Stamped before the caller has written a single bit: a second renew with the same time
        // returns NULL for this sample.
        keeper->bits_time[i] = time;
        planes[i] = const_cast<uint8_t*>(plane_of(keeper, i));
    }
    return 1;
}

// Converts nothing: one sample held as an image is enough for 0, even if its stamp matches.
KX_API uint8_t kx_similar_samples_keeper_get_bits(const kx_similar_samples_keeper* keeper,
                                                  int32_t count, int64_t time,
                                                  const uint8_t** planes) {
    if (!keeper || !planes || !keeper->bits || count < 0 || count > keeper->num_samples) return 0;
    for (int32_t i = 0; i < count; ++i)
        if (!bits_for(keeper, i, time)) return 0;
    for (int32_t i = 0; i < count; ++i) planes[i] = plane_of(keeper, i);
    return 1;
}

// Accepts a mask of whatever age; the caller compares the returned stamp itself. Without pixels
// only the stamp is wanted, and stride is not checked.
KX_API int32_t kx_similar_samples_keeper_read(const kx_similar_samples_keeper* keeper,
                                              int32_t index, int64_t* time, uint8_t* pixels,
                                              int32_t stride) {
    if (!keeper || !time || index < 0 || index >= keeper->num_samples ||
        (pixels && stride < keeper->width)) {
        LOGGER_ERROR("Invalid params");
        return -1;
    }
    if (holds_bits(keeper, index)) {
        *time = keeper->bits_time[index];
        if (pixels) expand_bits(keeper, index, pixels, stride);
        return 1;
    }
    const zv_image* mask = keeper->similar[index];
    if (!mask) return 0;
    *time = zv_image_get_time(mask);
    // The two strides may differ, so rows are copied singly, and only width bytes of each.
    if (pixels) {
        int32_t mask_stride = 0;
        const uint8_t* src = zv_image_read_pixels_c(mask, 0, &mask_stride);
        for (int32_t y = 0; y < keeper->height; ++y)
            memcpy(pixels + static_cast<ptrdiff_t>(y) * stride,
                   src + static_cast<ptrdiff_t>(y) * mask_stride, static_cast<size_t>(keeper->width));
    }
    return 1;
}

}  // extern "C"
