/* The subtractor handle record, for the front end's source file and tests. */
#ifndef KORVIX_SRC_KORVIX_H
#define KORVIX_SRC_KORVIX_H

#include <pthread.h>
#include <stdint.h>

#include <korvix/korvix.h>

#include "kx_illumination.h"
#include "kx_model.h"

KX_EXTERN_C_BEGIN

/* One-shot signal: a signal given before anyone waits is kept in the flag;
 * each wait consumes it; two signals before one wait count as one. Each
 * signal has one waiting thread. flag and sleeping are accessed atomically:
 * the waiter may spin on flag for up to half a millisecond before it blocks,
 * and a signaller takes the mutex and wakes the condition only when sleeping
 * says that the waiter blocks (or is about to). */
typedef struct thread_signal {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    uint8_t flag;
    uint8_t sleeping;
    uint8_t spin; /* the waiter's own: its last wait was short, so the next one spins first */
    int64_t signalled_at; /* under mutex: when a signal woke the blocked waiter (monotonic ns) */
} thread_signal;

struct korvix {
    int32_t min_matches;
    uint8_t binary_matches;
    uint8_t similarity_update;
    zv_image* thresh_image;
    uint8_t thresh_lut[256];
    int32_t volatility_thresh;
    kx_model* fast_model;
    kx_model* slow_model;
    kx_illumination* illumination;
    /* worker state */
    pthread_t slow_thread;
    pthread_t fast_thread;
    thread_signal started;
    thread_signal fast_go;
    thread_signal slow_go;
    thread_signal done;
    int32_t finished_count;
    pthread_mutex_t finished_lock;
    int32_t num_threads;
    pthread_mutex_t running_lock;
    uint8_t running;
    const zv_image* job_thresh;
    const zv_image* job_frame;
    zv_image* slow_result;
    zv_image* fast_result;
};

KX_EXTERN_C_END

#endif
