/* The zv_image record, shared by the platform layer's source files only. */
#ifndef KORVIX_PLATFORM_IMAGE_INTERNAL_H
#define KORVIX_PLATFORM_IMAGE_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include <korvix/zv_faults.h>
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
    int32_t levels_entries;   /* size of the levels table when zv_image_pyramid made it, else 0 */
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

/* Buffer pool (platform/pool.cpp): 64-byte aligned buffers of size bytes;
 * large ones are 2 MiB aligned, on huge pages where the system has them. */
uint8_t* zv_pool_acquire(size_t size);
void zv_pool_release(uint8_t* buffer, size_t size);
/* Nonzero while the pool is enabled: freed records and tables may be kept. */
int zv_pool_keeps(void);

/* Kept image records and level tables (platform/image.cpp). A kept table of
 * exactly entries pointers, or NULL (its content undefined); giving a table
 * back keeps or frees it (entries 0: a table of unknown size, freed). */
struct zv_image** zv_image_take_levels(int32_t entries);
void zv_image_give_levels(struct zv_image** table, int32_t entries);
void zv_image_trim_records(void); /* frees every kept record and table */
uint64_t zv_image_record_allocations(void);

/* Failure injection hook (platform/faults.cpp): counts one step of the given
 * kind and returns nonzero when that step must fail. */
int zv_fault_step(int kind);

#ifdef __cplusplus
}

/* zv_calloc for memory the caller already holds (held, count * size bytes,
 * may be NULL): the same failable step and reports as zv_calloc, then held
 * cleared, or new memory when held is NULL. On failure held stays the
 * caller's. */
void* zv_calloc(size_t count, size_t size, void* held);
#endif

#endif
