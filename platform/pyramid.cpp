// Image pyramid: successive halvings of an image, each pixel the rounded mean
// of a 2x2 block of the level above.
#include <korvix/logger.h>
#include <korvix/zv_image.h>
#include <korvix/zv_system.h>

#include <cstdint>

#include "image_internal.h"

namespace {

// One row of a halved level from rows r0 and r1 of the level above (r1 may
// be r0 at an odd bottom border). The pair loop is kept plain so that the
// compiler vectorises it; it is the bulk of the work at full size.
void halve_row(const uint8_t* __restrict r0, const uint8_t* __restrict r1, uint8_t* __restrict d,
               int src_width) {
    int pairs = src_width / 2;
    for (int x = 0; x < pairs; ++x)
        d[x] = static_cast<uint8_t>(
            (r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1] + 2) >> 2);
    if (src_width & 1) {
        int last = src_width - 1;
        d[pairs] = static_cast<uint8_t>((2 * r0[last] + 2 * r1[last] + 2) >> 2);
    }
}

void halve(const zv_image* src, zv_image* dst) {
    for (int y = 0; y < dst->height; ++y) {
        const uint8_t* r0 = src->pixels + static_cast<ptrdiff_t>(2 * y) * src->stride;
        const uint8_t* r1 = 2 * y + 1 < src->height ? r0 + src->stride : r0;
        halve_row(r0, r1, dst->pixels + static_cast<ptrdiff_t>(y) * dst->stride, src->width);
    }
}

void delete_levels(zv_image** levels, int count) {
    if (!levels) return;
    for (int i = 0; i < count; ++i) zv_image_delete(levels[i]);
    zv_free(levels);
}

}  // namespace

// New levels are built completely before the old ones are dropped, so a
// failure leaves the image with the levels it had.
int zv_image_pyramid(zv_image* image) {
    if (!image || !image->pyramid_room || image->format != ZV_FORMAT_U8) {
        LOGGER_ERROR("Invalid param");
        return 0;
    }
    int count = 0;
    for (int w = image->width, h = image->height; w > 1 || h > 1; ++count) {
        w = w / 2 + (w & 1);
        h = h / 2 + (h & 1);
    }
    zv_image** levels = nullptr;
    if (count > 0) {
        levels = static_cast<zv_image**>(zv_calloc(static_cast<size_t>(count), sizeof(zv_image*)));
        if (!levels) {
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
            delete_levels(levels, i);
            LOGGER_ERROR("Failed to create pyramid level");
            return 0;
        }
        level->time = image->time;
        halve(above, level);
        levels[i] = level;
        above = level;
    }
    delete_levels(image->levels, image->num_levels);
    image->levels = levels;
    image->num_levels = count;
    return 1;
}

int zv_image_pyramid_levels(const zv_image* image) {
    if (!image) {
        LOGGER_ERROR("Invalid param");
        return 0;
    }
    return image->num_levels;
}
