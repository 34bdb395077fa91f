// Memory and thread services of the library. Every call is one failable step
// of its kind, so tests can make any allocation or thread start fail.
#include <korvix/logger.h>
#include <korvix/zv_system.h>

#include <errno.h>
#include <pthread.h>

#include <cstdint>
#include <cstdlib>

#include "image_internal.h"

// A zero-byte request still gets a distinct pointer, so that NULL always
// means failure to the caller.
void* zv_malloc(size_t size) {
    if (zv_fault_step(ZV_FAULT_ALLOC)) {
        LOGGER_ERROR("Out of memory (%zu bytes)", size);
        return NULL;
    }
    void* p = std::malloc(size ? size : 1);
    if (!p) LOGGER_ERROR("Out of memory (%zu bytes)", size);
    return p;
}

void* zv_calloc(size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) {
        LOGGER_ERROR("Invalid params");
        return NULL;
    }
    if (zv_fault_step(ZV_FAULT_ALLOC)) {
        LOGGER_ERROR("Out of memory (%zu bytes)", count * size);
        return NULL;
    }
    void* p = (count && size) ? std::calloc(count, size) : std::calloc(1, 1);
    if (!p) LOGGER_ERROR("Out of memory (%zu bytes)", count * size);
    return p;
}

void zv_free(void* pointer) { std::free(pointer); }

// Reports nothing itself: like pthread_create it returns the error code and
// the caller decides what the failure means.
int zv_thread_create(pthread_t* thread, void* (*body)(void*), void* arg) {
    if (!thread || !body) return EINVAL;
    if (zv_fault_step(ZV_FAULT_THREAD)) return EAGAIN;
    return pthread_create(thread, NULL, body, arg);
}
