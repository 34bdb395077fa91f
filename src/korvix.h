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
 * each wait consumes it; two signals before one wait count as one. */
typedef struct thread_signal {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    uint8_t flag;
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
