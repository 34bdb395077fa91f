/* zv_system: memory and thread services of the platform layer.
 *
 * The library allocates its records and arrays only through zv_malloc,
 * zv_calloc and zv_free, and starts threads only through zv_thread_create, so
 * that a test can make any one of these steps fail (korvix/zv_faults.h).
 * Applications do not need this header: korvix/korvix.h does not include it. */
#ifndef KORVIX_ZV_SYSTEM_H
#define KORVIX_ZV_SYSTEM_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <korvix/export.h>

KX_EXTERN_C_BEGIN

KX_API void* zv_malloc(size_t size);
KX_API void* zv_calloc(size_t count, size_t size); /* refuses count * size overflow */
KX_API void zv_free(void* pointer);

/* zv_malloc and zv_calloc calls served by the system allocator since the
 * library was loaded (memory the platform layer reuses is not counted). */
KX_API uint64_t zv_heap_allocations(void);

/* pthread_create with default attributes; returns its error code. */
KX_API int zv_thread_create(pthread_t* thread, void* (*body)(void*), void* arg);

KX_EXTERN_C_END

#endif
