// The buffer pool: freed image buffers are kept and handed out again to
// images of the same byte size, which spares the system allocator the large
// per-frame allocations of the matching loop.
//
// Kept buffers are linked through their own first bytes, so the pool needs
// no memory of its own. Taking a buffer from the system is not a failable
// step here: the image creation that asks for it already is one.
//
// Large buffers (the sample planes, frames and masks of HD and larger
// streams) are placed on huge pages: the kernels stream a dozen such planes
// at once, and on 4 KiB pages each of those streams misses the TLB every
// 4 KiB, which under a hypervisor costs a nested page walk. Such a buffer is
// taken on a 2 MiB boundary and marked for transparent huge pages; its size
// is rounded up to whole huge pages where that adds at most an eighth (a
// 1920x1080 plane becomes 2 MiB), otherwise only the whole huge pages it
// spans are huge and its tail stays on small pages. Where the system gives
// no huge pages the buffer is an ordinary one, only aligned.
#include <korvix/logger.h>
#include <korvix/zv_image.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include <sys/mman.h>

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

constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kSmallPage = 4096;

size_t round_up(size_t size, size_t unit) { return (size + unit - 1) / unit * unit; }

// What the pool takes from the system for a request of size bytes: the byte
// size and its alignment. Both follow from size alone, so a released buffer
// finds its kept size again and buffers are reused between the requests that
// round alike.
struct buffer_shape {
    size_t bytes;
    size_t align;
};

bool shape_of(size_t size, buffer_shape* out) {
    if (size == 0) size = 1;
    if (size > SIZE_MAX - kHugePage) return false;
    const size_t whole = round_up(size, kHugePage);
    if (whole - size <= size / 8) {
        *out = {whole, kHugePage};
    } else if (size >= kHugePage) {
        *out = {round_up(size, kSmallPage), kHugePage};
    } else {
        *out = {round_up(size, ZV_ROW_ALIGN), ZV_ROW_ALIGN};
    }
    return true;
}

void* take_from_system(const buffer_shape& shape) {
    void* p = nullptr;
    if (posix_memalign(&p, shape.align, shape.bytes) != 0) return nullptr;
#ifdef MADV_HUGEPAGE
    // Advice only: without huge pages the buffer works as well, just slower.
    if (shape.align == kHugePage) (void)madvise(p, shape.bytes, MADV_HUGEPAGE);
#endif
    return p;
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
    buffer_shape shape;
    if (!shape_of(size, &shape)) return NULL;
    const size_t bytes = shape.bytes;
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
    void* p = take_from_system(shape);
    if (!p) return NULL;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_system_allocations += 1;
    return static_cast<uint8_t*>(p);
}

void zv_pool_release(uint8_t* buffer, size_t size) {
    if (!buffer) return;
    buffer_shape shape;
    if (!shape_of(size, &shape)) return;  // cannot come from acquire
    const size_t bytes = shape.bytes;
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
