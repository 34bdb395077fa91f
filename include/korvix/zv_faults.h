/* zv_faults: failure injection for tests. It makes any one failable step of
 * the library (image creation or copy, allocation, warp, homography
 * rescaling, thread start) fail, so that tests reach every failure path.
 * Not part of the API applications use: korvix/korvix.h does not include it.
 * Counters and the injection setting are process-wide. */
#ifndef KORVIX_ZV_FAULTS_H
#define KORVIX_ZV_FAULTS_H

#include <stdint.h>

#include <korvix/export.h>

KX_EXTERN_C_BEGIN

/* Kinds of failable steps, combinable as a bit mask. */
#define ZV_FAULT_IMAGE 0x01  /* image creation or copy (zv_image_create, _wrap, _copy, new results) */
#define ZV_FAULT_ALLOC 0x02  /* zv_malloc / zv_calloc */
#define ZV_FAULT_WARP 0x04   /* zv_warp_perspective */
#define ZV_FAULT_ADAPT 0x08  /* zv_homography_adapt_to_image_size */
#define ZV_FAULT_THREAD 0x10 /* zv_thread_create */
#define ZV_FAULT_ALL 0x1f

/* From now on, counting from 1, the n-th step of any kind in mask fails (and
 * only that one); n <= 0 turns injection off. Counters restart at 0. */
KX_API void zv_fault_fail_nth(int64_t n, int mask);

/* Failable steps of the kinds in mask seen since the last zv_fault_fail_nth
 * or zv_fault_reset_counts (whether or not injection is on). */
KX_API int64_t zv_fault_count(int mask);

/* 1 once the injected failure has happened. */
KX_API int zv_fault_triggered(void);

/* Restarts the counters without changing the injection setting. */
KX_API void zv_fault_reset_counts(void);

KX_EXTERN_C_END

#endif
