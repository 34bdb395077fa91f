/* The zv_image record, shared by the platform layer's source files only. */
#ifndef KORVIX_PLATFORM_IMAGE_INTERNAL_H
#define KORVIX_PLATFORM_IMAGE_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include <korvix/zv_image.h>

/* Rows of owned images are padded to this many bytes, and buffers aligned to it. */
#define ZV_ROW_ALIGN 64

struct zv_image {
    int32_t width;
    int32_t height;
    int32_t format;       /* ZV_FORMAT_U8 or ZV_FORMAT_BINARY */
    int32_t stride;       /* bytes from one row to the next */
    int64_t time;         /* time stamp, copied along */
    uint8_t* pixels;      /* pixel (0, 0) */
    uint8_t* buffer;      /* owned buffer (from the pool), NULL for wrapped images */
    size_t buffer_size;   /* bytes of buffer */
    uint8_t padded;       /* rows extend to a multiple of ZV_ROW_ALIGN bytes */
    uint8_t pyramid_room; /* made with ZV_COPY_PYRAMID */
    int32_t num_levels;   /* reduced levels built by zv_image_pyramid */
    struct zv_image** levels; /* levels[0] is level 1, ..., owned */
};

/* Reports a refused call: "Invalid param" when one argument is at fault,
 * "Invalid params" when several are. Needs korvix/logger.h. */
#define REPORT_INVALID(bad)                            \
    do {                                               \
        if ((bad) == 1) LOGGER_ERROR("Invalid param"); \
        else LOGGER_ERROR("Invalid params");           \
    } while (0)

#ifdef __cplusplus
extern "C" {
#endif

/* Buffer pool (platform/pool.cpp): 64-byte aligned buffers of size bytes. */
uint8_t* zv_pool_acquire(size_t size);
void zv_pool_release(uint8_t* buffer, size_t size);

/* Failure injection hook (platform/faults.cpp): counts one step of the given
 * kind and returns nonzero when that step must fail. */
int zv_fault_step(int kind);

#ifdef __cplusplus
}
#endif

#endif
