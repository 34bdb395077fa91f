// Image pyramid: successive halvings of an image, each pixel the rounded mean
// of a 2x2 block of the level above.
#include <korvix/logger.h>
#include <korvix/zv_image.h>
#include <korvix/zv_system.h>

#include <cstddef>
#include <cstdint>

#include "image_internal.h"
#include "kernels/kernels.h"

namespace {

// The bulk of a pyramid's work at full size: the rows come from the kernel
// table, so the vector paths halve 16 or 32 output pixels per step.
void halve_rows(const zv_image* src, zv_image* dst, int first, int end) {
    const auto row = zv_kernels_get()->halve_row;
    for (int y = first; y < end; ++y) {
        const uint8_t* r0 = src->pixels + static_cast<ptrdiff_t>(2 * y) * src->stride;
        const uint8_t* r1 = 2 * y + 1 < src->height ? r0 + src->stride : r0;
        row(dst->pixels + static_cast<ptrdiff_t>(y) * dst->stride, r0, r1, src->width);
    }
}

void halve(const zv_image* src, zv_image* dst) { halve_rows(src, dst, 0, dst->height); }

// Deletes the level images; the table goes back for reuse when its size is
// known (entries), else to the system.
void delete_levels(zv_image** levels, int count, int32_t entries) {
    if (!levels) return;
    for (int i = 0; i < count; ++i) zv_image_delete(levels[i]);
    zv_image_give_levels(levels, entries);
}

// Number of levels a pyramid of a w x h image has: halvings until both
// sides are 1.
int level_count(int w, int h) {
    int count = 0;
    for (; w > 1 || h > 1; ++count) {
        w = w / 2 + (w & 1);
        h = h / 2 + (h & 1);
    }
    return count;
}

}  // namespace

// New levels are built completely before the old ones are dropped, so a
// failure leaves the image with the levels it had.
int zv_image_pyramid(zv_image* image) {
    if (!image || !image->pyramid_room || image->format != ZV_FORMAT_U8) {
        LOGGER_ERROR("Invalid param");
        return 0;
    }
    const int count = level_count(image->width, image->height);
    // A kept table of this size spares the system allocator; taking it is
    // still the one failable allocation step of a build.
    zv_image** levels = nullptr;
    if (count > 0) {
        zv_image** kept = zv_image_take_levels(count);
        levels = static_cast<zv_image**>(
            zv_calloc(static_cast<size_t>(count), sizeof(zv_image*), kept));
        if (!levels) {
            zv_image_give_levels(kept, count);
            LOGGER_ERROR("Failed to allocate pyramid levels");
            return 0;
        }
    }
    const zv_image* above = image;
    for (int i = 0; i < count; ++i) {
        int w = above->width / 2 + (above->width & 1);
        int h = above->height / 2 + (above->height & 1);
        zv_image* level = zv_image_create(nullptr, ZV_CREATE_DEFAULT, ZV_FORMAT_U8, w, h, nullptr);
        if (!level) {
            delete_levels(levels, i, count);
            LOGGER_ERROR("Failed to create pyramid level");
            return 0;
        }
        level->time = image->time;
        halve(above, level);
        levels[i] = level;
        above = level;
    }
    delete_levels(image->levels, image->num_levels, image->levels_entries);
    image->levels = levels;
    image->num_levels = count;
    image->levels_entries = count;
    return 1;
}

// Each level is made from the one above and replaces it, so no more than two
// levels exist at a time and the full-size image is read once.
zv_image* zv_image_reduce(const zv_image* image, int level) {
    if (!image || image->format != ZV_FORMAT_U8 || level < 0) {
        LOGGER_ERROR("Invalid param");
        return nullptr;
    }
    if (level > level_count(image->width, image->height)) {
        LOGGER_ERROR("No pyramid level %d", level);
        return nullptr;
    }
    if (level == 0) return zv_image_copy(image, ZV_COPY_DATA, nullptr);
    const zv_image* above = image;
    zv_image* held = nullptr;
    for (int i = 0; i < level; ++i) {
        int w = above->width / 2 + (above->width & 1);
        int h = above->height / 2 + (above->height & 1);
        zv_image* next = zv_image_create(nullptr, ZV_CREATE_DEFAULT, ZV_FORMAT_U8, w, h, nullptr);
        if (!next) {
            zv_image_delete(held);
            LOGGER_ERROR("Failed to create pyramid level");
            return nullptr;
        }
        halve(above, next);
        next->time = image->time;
        zv_image_delete(held);
        held = next;
        above = next;
    }
    return held;
}

int zv_image_halve_rows(const zv_image* image, zv_image* half, int first, int end) {
    if (!image || !half || image->format != ZV_FORMAT_U8 || half->format != ZV_FORMAT_U8 ||
        half->width != image->width / 2 + (image->width & 1) ||
        half->height != image->height / 2 + (image->height & 1) || first < 0 || end < first ||
        end > half->height) {
        LOGGER_ERROR("Invalid param");
        return 0;
    }
    halve_rows(image, half, first, end);
    return 1;
}

int zv_image_pyramid_levels(const zv_image* image) {
    if (!image) {
        LOGGER_ERROR("Invalid param");
        return 0;
    }
    return image->num_levels;
}
