// Memory and thread services of the library. Every call is one failable step
// of its kind, so tests can make any allocation or thread start fail.
#include <korvix/logger.h>
#include <korvix/zv_system.h>

#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "image_internal.h"

namespace {

// zv_malloc and zv_calloc calls served by the system allocator.
std::atomic<uint64_t> g_heap_allocations{0};

}  // namespace

// A zero-byte request still gets a distinct pointer, so that NULL always
// means failure to the caller.
void* zv_malloc(size_t size) {
    if (zv_fault_step(ZV_FAULT_ALLOC)) {
        LOGGER_ERROR("Out of memory (%zu bytes)", size);
        return NULL;
    }
    void* p = std::malloc(size ? size : 1);
    if (!p) {
        LOGGER_ERROR("Out of memory (%zu bytes)", size);
        return NULL;
    }
    g_heap_allocations.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void* zv_calloc(size_t count, size_t size) { return zv_calloc(count, size, nullptr); }

void* zv_calloc(size_t count, size_t size, void* held) {
    if (size != 0 && count > SIZE_MAX / size) {
        LOGGER_ERROR("Invalid params");
        return NULL;
    }
    if (zv_fault_step(ZV_FAULT_ALLOC)) {
        LOGGER_ERROR("Out of memory (%zu bytes)", count * size);
        return NULL;
    }
    if (held) {
        std::memset(held, 0, count * size);
        return held;
    }
    void* p = (count && size) ? std::calloc(count, size) : std::calloc(1, 1);
    if (!p) {
        LOGGER_ERROR("Out of memory (%zu bytes)", count * size);
        return NULL;
    }
    g_heap_allocations.fetch_add(1, std::memory_order_relaxed);
    return p;
}

uint64_t zv_heap_allocations(void) { return g_heap_allocations.load(std::memory_order_relaxed); }

void zv_free(void* pointer) { std::free(pointer); }

namespace {

// What a new thread needs before its body runs: the body, its argument and
// the report sink of the thread that started it.
struct ThreadStart {
    void* (*body)(void*);
    void* arg;
    logger_sink sink;
};

void* thread_main(void* p) {
    const ThreadStart start = *static_cast<ThreadStart*>(p);
    std::free(p);
    logger_set_thread_sink(start.sink);
    return start.body(start.arg);
}

}  // namespace

// Reports nothing itself: like pthread_create it returns the error code and
// the caller decides what the failure means. The new thread reports to the
// sink of the thread that starts it (korvix/logger.h).
int zv_thread_create(pthread_t* thread, void* (*body)(void*), void* arg) {
    if (!thread || !body) return EINVAL;
    if (zv_fault_step(ZV_FAULT_THREAD)) return EAGAIN;
    // Plain malloc: this record is not one of the library's failable allocations.
    auto* start = static_cast<ThreadStart*>(std::malloc(sizeof(ThreadStart)));
    if (!start) return ENOMEM;
    *start = ThreadStart{body, arg, logger_get_thread_sink()};
    const int error = pthread_create(thread, NULL, thread_main, start);
    if (error != 0) std::free(start);
    return error;
}
