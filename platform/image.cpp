// Image objects: creation (owned, padded, pooled buffers and kept records),
// wrapping of caller memory, copies (of the image or of one pyramid level),
// accessors.
#include <korvix/logger.h>
#include <korvix/zv_image.h>
#include <korvix/zv_system.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "image_internal.h"

namespace {

bool known_format(int format) { return format == ZV_FORMAT_U8 || format == ZV_FORMAT_BINARY; }

// Pixel offsets are 32-bit signed (x + y * stride) throughout the library, so
// every byte of an image must be addressable that way.
bool fits_offsets(int64_t stride, int64_t width, int64_t height) {
    return stride * (height - 1) + width <= INT32_MAX;
}

// Deleted image records and pyramid level tables are kept for reuse, so that
// a steady stream of frames takes no bookkeeping memory from the system. Both
// lists are bounded; zv_pool_trim empties them and a disabled pool keeps
// nothing. Taking a record is not a failable step here: the image creation
// that asks for it already is one (ZV_FAULT_IMAGE).
constexpr int kMaxKeptRecords = 256;
constexpr int kMaxKeptTables = 8;

struct kept_table {
    zv_image** table;
    int32_t entries;
};

std::mutex g_mutex;
zv_image* g_records[kMaxKeptRecords];
int g_kept_records = 0;
kept_table g_tables[kMaxKeptTables];
int g_kept_tables = 0;
uint64_t g_record_allocations = 0;

zv_image* new_record() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_kept_records > 0) {
            zv_image* image = g_records[--g_kept_records];
            std::memset(image, 0, sizeof(zv_image));
            return image;
        }
    }
    zv_image* image = static_cast<zv_image*>(std::calloc(1, sizeof(zv_image)));
    if (!image) return nullptr;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_record_allocations += 1;
    return image;
}

void release_record(zv_image* image) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (zv_pool_keeps() && g_kept_records < kMaxKeptRecords) {
            g_records[g_kept_records++] = image;
            return;
        }
    }
    std::free(image);
}

constexpr size_t kColourFrom = size_t(64) << 10;  // bytes from which images are offset
constexpr size_t kColourSpan = 4096;              // 64 offsets of ZV_ROW_ALIGN bytes

// A new owned image, padded rows, content undefined; NULL when memory is out.
// The arguments are already checked.
zv_image* new_owned(int format, int width, int height) {
    int64_t stride = (int64_t(width) + ZV_ROW_ALIGN - 1) / ZV_ROW_ALIGN * ZV_ROW_ALIGN;
    size_t bytes = size_t(stride) * size_t(height);
    // Large buffers come page-aligned from the system, so every image of one
    // size would start at the same offset within a page, and a kernel that
    // walks a dozen of them in step (the sample planes, the frame, the
    // thresholds) finds all its streams in the same few cache sets. Each
    // large image therefore starts at one of 64 cache-line offsets within its
    // first page, picked by a hashed creation count so that images created
    // together land far apart.
    size_t colour = 0;
    if (bytes >= kColourFrom) {
        static std::atomic<unsigned> created{0};
        colour = size_t(((created.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B1u) >> 26) & 63) *
                 ZV_ROW_ALIGN;
        bytes += kColourSpan;
    }
    zv_image* image = new_record();
    if (!image) return nullptr;
    image->buffer = zv_pool_acquire(bytes);
    if (!image->buffer) {
        release_record(image);
        return nullptr;
    }
    image->width = width;
    image->height = height;
    image->format = format;
    image->stride = int32_t(stride);
    image->time = 0;
    image->pixels = image->buffer + colour;
    image->buffer_size = bytes;
    image->padded = 1;
    return image;
}

// Checks of an image for creation: number of bad arguments, 0 if fine.
int count_bad_layout(int format, int width, int height) {
    return !known_format(format) + (width <= 0) + (height <= 0);
}

bool padded_fits(int width, int height) {
    int64_t stride = (int64_t(width) + ZV_ROW_ALIGN - 1) / ZV_ROW_ALIGN * ZV_ROW_ALIGN;
    return stride <= INT32_MAX && fits_offsets(stride, stride, height);
}

void copy_pixels(zv_image* dst, const zv_image* src) {
    size_t row = size_t(src->width);
    if (src->stride == dst->stride && src->padded && dst->padded) {
        std::memcpy(dst->pixels, src->pixels, size_t(src->stride) * size_t(src->height));
        return;
    }
    for (int32_t y = 0; y < src->height; ++y)
        std::memcpy(dst->pixels + ptrdiff_t(y) * dst->stride, src->pixels + ptrdiff_t(y) * src->stride,
                    row);
}

}  // namespace

zv_image* zv_image_create(void* reserved, int options, int format, int width, int height,
                          void* user) {
    int bad = (reserved != nullptr) + (options != ZV_CREATE_DEFAULT) + (user != nullptr) +
              count_bad_layout(format, width, height);
    if (bad) {
        REPORT_INVALID(bad);
        return nullptr;
    }
    if (!padded_fits(width, height)) {
        LOGGER_ERROR("Image too large: %d x %d", width, height);
        return nullptr;
    }
    if (zv_fault_step(ZV_FAULT_IMAGE)) {
        LOGGER_ERROR("Failed to allocate image");
        return nullptr;
    }
    zv_image* image = new_owned(format, width, height);
    if (!image) LOGGER_ERROR("Failed to allocate image");
    return image;
}

zv_image* zv_image_wrap(uint8_t* pixels, int stride, int format, int width, int height) {
    int bad = (pixels == nullptr) + count_bad_layout(format, width, height);
    if (!bad && stride < width) bad = 1;
    if (bad) {
        REPORT_INVALID(bad);
        return nullptr;
    }
    if (!fits_offsets(stride, width, height)) {
        LOGGER_ERROR("Image too large: %d x %d, stride %d", width, height, stride);
        return nullptr;
    }
    if (zv_fault_step(ZV_FAULT_IMAGE)) {
        LOGGER_ERROR("Failed to allocate image");
        return nullptr;
    }
    zv_image* image = new_record();
    if (!image) {
        LOGGER_ERROR("Failed to allocate image");
        return nullptr;
    }
    image->width = width;
    image->height = height;
    image->format = format;
    image->stride = stride;
    image->pixels = pixels;
    return image;
}

void zv_image_delete(zv_image* image) {
    if (!image) return;
    if (image->levels) {
        for (int32_t i = 0; i < image->num_levels; ++i) zv_image_delete(image->levels[i]);
        zv_image_give_levels(image->levels, image->levels_entries);
    }
    if (image->buffer) zv_pool_release(image->buffer, image->buffer_size);
    release_record(image);
}

zv_image** zv_image_take_levels(int32_t entries) {
    if (entries <= 0) return nullptr;
    std::lock_guard<std::mutex> lock(g_mutex);
    for (int i = 0; i < g_kept_tables; ++i) {
        if (g_tables[i].entries != entries) continue;
        zv_image** table = g_tables[i].table;
        g_tables[i] = g_tables[--g_kept_tables];
        return table;
    }
    return nullptr;
}

void zv_image_give_levels(zv_image** table, int32_t entries) {
    if (!table) return;
    if (entries > 0) {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (zv_pool_keeps() && g_kept_tables < kMaxKeptTables) {
            g_tables[g_kept_tables++] = {table, entries};
            return;
        }
    }
    zv_free(table);
}

void zv_image_trim_records(void) {
    zv_image* records[kMaxKeptRecords];
    kept_table tables[kMaxKeptTables];
    int num_records, num_tables;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        num_records = g_kept_records;
        num_tables = g_kept_tables;
        std::memcpy(records, g_records, sizeof(zv_image*) * size_t(num_records));
        std::memcpy(tables, g_tables, sizeof(kept_table) * size_t(num_tables));
        g_kept_records = 0;
        g_kept_tables = 0;
    }
    for (int i = 0; i < num_records; ++i) std::free(records[i]);
    for (int i = 0; i < num_tables; ++i) zv_free(tables[i].table);
}

uint64_t zv_image_record_allocations(void) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_record_allocations;
}

zv_image* zv_image_copy(const zv_image* image, int flags, void* reserved) {
    int bad = (image == nullptr) + (reserved != nullptr);
    int level = flags & ZV_COPY_LEVEL_MASK;
    bool pyramid = (flags & ~ZV_COPY_LEVEL_MASK) == ZV_COPY_PYRAMID;
    if ((flags & ~ZV_COPY_LEVEL_MASK) != ZV_COPY_DATA && !(pyramid && level == 0)) ++bad;
    if (bad) {
        REPORT_INVALID(bad);
        return nullptr;
    }
    const zv_image* source = image;
    if (level > 0) {
        if (level > image->num_levels || !image->levels || !image->levels[level - 1]) {
            LOGGER_ERROR("No pyramid level %d", level);
            return nullptr;
        }
        source = image->levels[level - 1];
    }
    if (zv_fault_step(ZV_FAULT_IMAGE)) {
        LOGGER_ERROR("Failed to allocate image");
        return nullptr;
    }
    zv_image* copy = new_owned(source->format, source->width, source->height);
    if (!copy) {
        LOGGER_ERROR("Failed to allocate image");
        return nullptr;
    }
    copy_pixels(copy, source);
    // A level shows the same frame as its image: it carries the image's time.
    copy->time = image->time;
    copy->pyramid_room = pyramid ? 1 : 0;
    return copy;
}

int zv_image_get_width(const zv_image* image) {
    if (!image) {
        LOGGER_ERROR("Invalid param");
        return 0;
    }
    return image->width;
}

int zv_image_get_height(const zv_image* image) {
    if (!image) {
        LOGGER_ERROR("Invalid param");
        return 0;
    }
    return image->height;
}

int zv_image_get_format(const zv_image* image) {
    if (!image) {
        LOGGER_ERROR("Invalid param");
        return 0;
    }
    return image->format;
}

int zv_image_get_stride(const zv_image* image) {
    if (!image) {
        LOGGER_ERROR("Invalid param");
        return 0;
    }
    return image->stride;
}

int64_t zv_image_get_time(const zv_image* image) {
    if (!image) {
        LOGGER_ERROR("Invalid param");
        return 0;
    }
    return image->time;
}

void zv_image_set_time(zv_image* image, int64_t time) {
    if (!image) {
        LOGGER_ERROR("Invalid param");
        return;
    }
    image->time = time;
}

int zv_image_is_padded(const zv_image* image) {
    if (!image) {
        LOGGER_ERROR("Invalid param");
        return 0;
    }
    return image->padded != 0;
}

const uint8_t* zv_image_read_pixels_c(const zv_image* image, int plane, int32_t* stride) {
    int bad = (image == nullptr) + (plane != 0) + (stride == nullptr);
    if (bad) {
        REPORT_INVALID(bad);
        return nullptr;
    }
    *stride = image->stride;
    return image->pixels;
}

uint8_t* zv_image_write_pixels_c(zv_image* image, int plane, int32_t* stride) {
    int bad = (image == nullptr) + (plane != 0) + (stride == nullptr);
    if (bad) {
        REPORT_INVALID(bad);
        return nullptr;
    }
    *stride = image->stride;
    return image->pixels;
}
