// The buffer pool: freed image buffers are kept and handed out again to
// images of the same byte size, which spares the system allocator the large
// per-frame allocations of the matching loop.
//
// Kept buffers are linked through their own first bytes, so the pool needs
// no memory of its own. Taking a buffer from the system is not a failable
// step here: the image creation that asks for it already is one.
#include <korvix/logger.h>
#include <korvix/zv_image.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "image_internal.h"

namespace {

struct kept_buffer {
    kept_buffer* next;
    size_t size;
};

std::mutex g_mutex;
kept_buffer* g_kept = nullptr;
size_t g_kept_buffers = 0;
size_t g_kept_bytes = 0;
size_t g_max_buffers = 64;
size_t g_max_bytes = size_t(256) << 20;
std::atomic<bool> g_enabled{true};  // read without the lock by zv_pool_keeps
uint64_t g_system_allocations = 0;
uint64_t g_reuses = 0;

// Buffers are whole multiples of the alignment, as aligned_alloc requires.
bool rounded_size(size_t size, size_t* out) {
    if (size == 0) size = 1;
    if (size > SIZE_MAX - (ZV_ROW_ALIGN - 1)) return false;
    *out = (size + ZV_ROW_ALIGN - 1) / ZV_ROW_ALIGN * ZV_ROW_ALIGN;
    return true;
}

// Unlinks kept buffers until the limits hold; returns the list to free
// outside the lock.
kept_buffer* shrink_locked(size_t max_buffers, size_t max_bytes) {
    kept_buffer* freed = nullptr;
    while (g_kept && (g_kept_buffers > max_buffers || g_kept_bytes > max_bytes)) {
        kept_buffer* b = g_kept;
        g_kept = b->next;
        g_kept_buffers -= 1;
        g_kept_bytes -= b->size;
        b->next = freed;
        freed = b;
    }
    return freed;
}

void free_list(kept_buffer* b) {
    while (b) {
        kept_buffer* next = b->next;
        std::free(b);
        b = next;
    }
}

}  // namespace

uint8_t* zv_pool_acquire(size_t size) {
    size_t bytes = 0;
    if (!rounded_size(size, &bytes)) return NULL;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (kept_buffer** link = &g_kept; *link; link = &(*link)->next) {
            if ((*link)->size != bytes) continue;
            kept_buffer* b = *link;
            *link = b->next;
            g_kept_buffers -= 1;
            g_kept_bytes -= bytes;
            g_reuses += 1;
            return reinterpret_cast<uint8_t*>(b);
        }
    }
    void* p = std::aligned_alloc(ZV_ROW_ALIGN, bytes);
    if (!p) return NULL;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_system_allocations += 1;
    return static_cast<uint8_t*>(p);
}

void zv_pool_release(uint8_t* buffer, size_t size) {
    if (!buffer) return;
    size_t bytes = 0;
    if (!rounded_size(size, &bytes)) return;  // cannot come from acquire
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_enabled && g_kept_buffers < g_max_buffers && bytes <= g_max_bytes - g_kept_bytes) {
            kept_buffer* b = reinterpret_cast<kept_buffer*>(buffer);
            b->next = g_kept;
            b->size = bytes;
            g_kept = b;
            g_kept_buffers += 1;
            g_kept_bytes += bytes;
            return;
        }
    }
    std::free(buffer);
}

int zv_pool_keeps(void) { return g_enabled.load() ? 1 : 0; }

void zv_pool_trim(void) {
    kept_buffer* freed;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        freed = shrink_locked(0, 0);
    }
    free_list(freed);
    zv_image_trim_records();
}

void zv_pool_set_enabled(int enabled) {
    kept_buffer* freed = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_enabled = enabled != 0;
        if (!g_enabled) freed = shrink_locked(0, 0);
    }
    free_list(freed);
    if (!enabled) zv_image_trim_records();
}

void zv_pool_set_limits(size_t max_buffers, size_t max_bytes) {
    kept_buffer* freed;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_max_buffers = max_buffers;
        g_max_bytes = max_bytes;
        freed = shrink_locked(max_buffers, max_bytes);
    }
    free_list(freed);
}

void zv_pool_get_stats(zv_pool_stats* stats) {
    if (!stats) {
        LOGGER_ERROR("Invalid param");
        return;
    }
    stats->record_allocations = zv_image_record_allocations();
    std::lock_guard<std::mutex> lock(g_mutex);
    stats->system_allocations = g_system_allocations;
    stats->reuses = g_reuses;
    stats->kept_buffers = g_kept_buffers;
    stats->kept_bytes = g_kept_bytes;
}
