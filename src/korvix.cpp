// The subtractor front end: handle and parameters, foreground computation,
// update scheduling, camera-motion compensation and the two matching workers.
#include "korvix.h"

#include <math.h>
#include <pthread.h>
#include <stdint.h>
#include <sched.h>
#include <string.h>
#include <time.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <korvix/logger.h>
#include <korvix/zv_image.h>
#include <korvix/zv_system.h>

#include "kx_illumination.h"
#include "kx_model.h"
#include "kx_tools.h"

extern "C" {

const korvix_params korvix_default_params = {
    /* min_matches */ 1,
    /* thresh_min */ 0.039215688f,
    /* thresh_range */ 0.15686275f,
    /* volatility_thresh */ 0.11764706f,
    /* fast_update_interval */ 1,
    /* fast_num_samples */ 7,
    /* slow_update_interval */ 2,
    /* slow_num_samples */ 7,
    /* similarity_update */ 1,
    /* neighbor_difference */ 0,
};

}  // extern "C"

namespace {

// A worker's start record; lives in korvix_create's frame until the worker
// has copied it and given `started`.
struct thread_start {
    korvix* handle;
    kx_model* model;
    thread_signal* go;
};

typedef void (*update_fn)(kx_model*, const zv_image*, const zv_image*);

}  // namespace

/* ---- fixed-point conversions ------------------------------------------ */

// f x 65536 rounded half away from zero in single precision (0 rounds down to -0.5).
static int32_t q16(float f) {
    float scaled = f * 65536.0f;
    float rounded = f > 0.0f ? scaled + 0.5f : scaled - 0.5f;
    return static_cast<int32_t>(rounded);
}

// A fraction of full scale as grey levels: q16(f) x 255 / 65536, halves upward.
static int32_t thresh_level(float f) {
    int64_t product = static_cast<int64_t>(q16(f)) * 255;
    return static_cast<int32_t>(((product >> 15) + 1) >> 1);
}

// True when q16(f) is defined: f finite and |f| x 65536 below 2^31.
static bool q16_fits(float f) {
    if (!isfinite(f)) return false;
    return fabs(static_cast<double>(f)) * 65536.0 < 2147483648.0;
}

// A fraction in 0..1; NaN is not.
static bool in_unit_range(float f) { return f >= 0.0f && f <= 1.0f; }

/* ---- one-shot signal --------------------------------------------------- */

// How long a waiter whose previous wait was short spins before it blocks. A
// blocked thread takes from tens to hundreds of microseconds to wake (most on
// virtual machines, whose idle cores halt), which on frames that follow each
// other is more than a job or the caller's work between jobs takes at
// 768x576. The spin covers those gaps; after a longer wait, as between the
// frames of a live camera, the next wait blocks at once, so the spinning
// costs CPU time only while frames come back to back. The spinner yields the
// core about every microsecond, since on two cores it may hold the core that
// another of the three threads needs.
static const int64_t kSpinNs = 500000;

static int64_t monotonic_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

static inline void cpu_relax(void) {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

static void thread_signal_init(thread_signal* s) {
    pthread_mutex_init(&s->mutex, NULL);
    pthread_cond_init(&s->cond, NULL);
    s->flag = 0;
    s->sleeping = 0;
    s->spin = 1;
    s->signalled_at = 0;
}

// Sets the flag; a waiter that blocks (or is about to) is woken under the mutex.
// The flag is stored before sleeping is read and sleeping before the flag is
// read by the waiter (both sequentially consistent), so one of the two sees
// the other and no wake-up is lost.
static void thread_signal_signal(thread_signal* s) {
    __atomic_store_n(&s->flag, 1, __ATOMIC_SEQ_CST);
    if (!__atomic_load_n(&s->sleeping, __ATOMIC_SEQ_CST)) return;
    const int64_t now = monotonic_ns();
    pthread_mutex_lock(&s->mutex);
    s->signalled_at = now;
    pthread_cond_signal(&s->cond);
    pthread_mutex_unlock(&s->mutex);
}

// Takes the flag if it is set.
static inline bool thread_signal_take(thread_signal* s) {
    return __atomic_load_n(&s->flag, __ATOMIC_RELAXED) &&
           __atomic_exchange_n(&s->flag, 0, __ATOMIC_ACQUIRE);
}

// Spins up to kSpinNs for the flag, yielding the core about every microsecond.
static bool thread_signal_spin(thread_signal* s, int64_t start) {
    for (;;) {
        for (int i = 0; i < 32; ++i) {
            if (thread_signal_take(s)) return true;
            cpu_relax();
        }
        if (monotonic_ns() - start >= kSpinNs) return false;
        sched_yield();
    }
}

static void thread_signal_wait(thread_signal* s) {
    if (thread_signal_take(s)) return;
    const int64_t start = monotonic_ns();
    if (s->spin && thread_signal_spin(s, start)) return;
    pthread_mutex_lock(&s->mutex);
    s->signalled_at = 0;
    __atomic_store_n(&s->sleeping, 1, __ATOMIC_SEQ_CST);
    while (!__atomic_exchange_n(&s->flag, 0, __ATOMIC_SEQ_CST)) pthread_cond_wait(&s->cond, &s->mutex);
    __atomic_store_n(&s->sleeping, 0, __ATOMIC_RELAXED);
    const int64_t signalled = s->signalled_at ? s->signalled_at : monotonic_ns();
    pthread_mutex_unlock(&s->mutex);
    // A signal that came within the spin's reach makes the next wait spin again;
    // the time of the signal counts, not that of the wake-up, which lags.
    s->spin = signalled - start < kSpinNs;
}

static void thread_signal_destroy(thread_signal* s) {
    pthread_mutex_destroy(&s->mutex);
    pthread_cond_destroy(&s->cond);
    s->flag = 0;
    s->sleeping = 0;
}

/* ---- workers ----------------------------------------------------------- */

// running is written under running_lock (start, stop) and read atomically.
static uint8_t read_running(korvix* k) { return __atomic_load_n(&k->running, __ATOMIC_ACQUIRE); }

// Counts one delivery of the current job; the delivery that completes it gives
// `done`. The count restarts at 0 before `done` is given, so the caller finds
// it at 0 once the job is over.
static void thread_signal_delivery(korvix* k) {
    int32_t count = __atomic_add_fetch(&k->finished_count, 1, __ATOMIC_ACQ_REL);
    if (count < k->num_threads) return;
    if (count > k->num_threads) LOGGER_ERROR("Sync error %d", count);
    __atomic_store_n(&k->finished_count, 0, __ATOMIC_RELAXED);
    thread_signal_signal(&k->done);
}

// Body of a worker: matches its model against each job's frame until stopped.
static void* korvix_thread(void* arg) {
    const thread_start* start = static_cast<const thread_start*>(arg);
    korvix* k = start->handle;
    kx_model* model = start->model;
    thread_signal* go = start->go;
    pthread_t self = pthread_self();
    thread_signal_signal(&k->started);

    uint8_t running = read_running(k);
    while (running) {
        thread_signal_wait(go);
        running = read_running(k);
        if (!running) break;

        zv_image* frame = zv_image_copy(k->job_frame, ZV_COPY_DATA, NULL);
        zv_image* thresh = zv_image_copy(k->job_thresh, ZV_COPY_DATA, NULL);
        if (frame && thresh) {
            zv_image* matches = kx_model_calc_sample_matches(model, frame, thresh);
            if (!matches) LOGGER_ERROR("Calculating sample_matches failed.");
            if (pthread_equal(self, k->fast_thread))
                k->fast_result = matches;
            else if (pthread_equal(self, k->slow_thread))
                k->slow_result = matches;
        }
        zv_image_delete(frame);
        zv_image_delete(thresh);

        thread_signal_delivery(k);
        running = read_running(k);
    }
    return NULL;
}

static void destroy_worker_sync(korvix* k) {
    pthread_mutex_destroy(&k->running_lock);
    pthread_mutex_destroy(&k->finished_lock);
    thread_signal_destroy(&k->started);
    thread_signal_destroy(&k->slow_go);
    thread_signal_destroy(&k->fast_go);
    thread_signal_destroy(&k->done);
}

// Ends and joins the workers, the slow one before the fast one is signalled.
static void stop_threads(korvix* k) {
    pthread_mutex_lock(&k->running_lock);
    __atomic_store_n(&k->running, 0, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&k->running_lock);

    thread_signal_signal(&k->slow_go);
    if (k->slow_thread != 0) pthread_join(k->slow_thread, NULL);
    thread_signal_signal(&k->fast_go);
    if (k->fast_thread != 0) pthread_join(k->fast_thread, NULL);

    destroy_worker_sync(k);
}

// Starts the fast worker, then the slow one. Without both the handle runs
// without workers: a lone fast worker is stopped again, so matching runs in
// sequence and the handle keeps num_threads 0 and running false.
static void create_threads(korvix* k, thread_start* start) {
    k->slow_thread = 0;
    k->fast_thread = 0;
    k->running = 1;

    pthread_mutex_init(&k->running_lock, NULL);
    pthread_mutex_init(&k->finished_lock, NULL);
    thread_signal_init(&k->started);
    thread_signal_init(&k->fast_go);
    thread_signal_init(&k->slow_go);
    thread_signal_init(&k->done);

    start->handle = k;
    start->model = k->fast_model;
    start->go = &k->fast_go;
    pthread_t thread = 0;
    if (zv_thread_create(&thread, korvix_thread, start) != 0) {
        LOGGER_ERROR("pthread_create failed");
        k->running = 0;
        destroy_worker_sync(k);
        return;
    }
    k->fast_thread = thread;
    k->num_threads += 1;
    thread_signal_wait(&k->started);

    start->model = k->slow_model;
    start->go = &k->slow_go;
    thread = 0;
    if (zv_thread_create(&thread, korvix_thread, start) != 0) {
        LOGGER_ERROR("pthread_create failed");
        stop_threads(k);
        k->fast_thread = 0;
        k->num_threads = 0;
        return;
    }
    k->slow_thread = thread;
    k->num_threads += 1;
    thread_signal_wait(&k->started);
}

/* ---- lifecycle --------------------------------------------------------- */

// The parameter tests of create, in their order.
static bool params_valid(const korvix_params* p) {
    if (p->min_matches < 0) return false;
    int64_t total = static_cast<int64_t>(p->fast_num_samples) + p->slow_num_samples;
    if (p->min_matches > total) return false;
    if (!in_unit_range(p->thresh_min)) return false;
    if (!in_unit_range(p->thresh_range)) return false;
    if (p->fast_update_interval <= 0) return false;
    if (p->fast_num_samples <= 0) return false;
    if (p->fast_update_interval >= p->slow_update_interval) return false;
    if (p->slow_num_samples <= 0) return false;
    if (!q16_fits(p->volatility_thresh)) return false;
    return true;
}

// What the stores can hold, tested after the rules above: a model's samples
// and a pixel's match count are 8-bit. Larger values made every pixel
// foreground (a count that wraps) or took minutes to create.
enum class beyond_limit { none, fast_num_samples, slow_num_samples, min_matches };

static beyond_limit params_beyond_limits(const korvix_params* p) {
    if (p->fast_num_samples > KORVIX_MAX_NUM_SAMPLES) return beyond_limit::fast_num_samples;
    if (p->slow_num_samples > KORVIX_MAX_NUM_SAMPLES) return beyond_limit::slow_num_samples;
    if (p->min_matches > KORVIX_MAX_MIN_MATCHES) return beyond_limit::min_matches;
    return beyond_limit::none;
}

extern "C" {

KX_API korvix* korvix_create(int32_t width, int32_t height, uint8_t threaded,
                             const korvix_params* params) {
    if (width <= 0 || height <= 0) {
        LOGGER_ERROR("Invalid params");
        return NULL;
    }
    const korvix_params* p = params ? params : &korvix_default_params;
    if (params && !params_valid(params)) {
        LOGGER_ERROR("Invalid params");
        return NULL;
    }
    switch (params ? params_beyond_limits(params) : beyond_limit::none) {
    case beyond_limit::none:
        break;
    case beyond_limit::fast_num_samples:
        LOGGER_ERROR("Invalid params: fast_num_samples above 255, the most samples a model holds.");
        return NULL;
    case beyond_limit::slow_num_samples:
        LOGGER_ERROR("Invalid params: slow_num_samples above 255, the most samples a model holds.");
        return NULL;
    case beyond_limit::min_matches:
        LOGGER_ERROR("Invalid params: min_matches above 255, the most matches a pixel's count holds.");
        return NULL;
    }

    korvix* k = static_cast<korvix*>(zv_calloc(1, sizeof(korvix)));
    if (!k) {
        LOGGER_ERROR("Failed to allocate korvix handle.");
        return NULL;
    }

    k->thresh_image = zv_image_create(NULL, ZV_CREATE_DEFAULT, ZV_FORMAT_U8, width, height, NULL);
    if (!k->thresh_image) {
        LOGGER_ERROR("Failed to allocate thresh image.");
        korvix_delete(k);
        return NULL;
    }
    zv_logic_single(k->thresh_image, 0, ZV_LOGIC_CLEAR);

    // Levels beyond 255 together are cut at 255 so that the table still rises to 255.
    int32_t low = thresh_level(p->thresh_min);
    int32_t high = low + thresh_level(p->thresh_range);
    if (high > 255) high = 255;
    kx_tools_calc_linear_lut(k->thresh_lut, low, high);

    k->min_matches = p->min_matches;
    k->volatility_thresh = q16(p->volatility_thresh);
    k->binary_matches = p->min_matches == 1;
    k->similarity_update = p->similarity_update;

    k->fast_model = kx_model_create(width, height, p->fast_num_samples, p->fast_update_interval,
                                    k->binary_matches, k->similarity_update);
    if (!k->fast_model) {
        LOGGER_ERROR("Failed to allocate kx_model fast scale.");
        korvix_delete(k);
        return NULL;
    }
    kx_model_set_neighbor_difference(k->fast_model, p->neighbor_difference);

    k->slow_model = kx_model_create(width, height, p->slow_num_samples, p->slow_update_interval,
                                    k->binary_matches, k->similarity_update);
    if (!k->slow_model) {
        LOGGER_ERROR("Failed to allocate kx_model slow scale.");
        korvix_delete(k);
        return NULL;
    }
    kx_model_set_neighbor_difference(k->slow_model, p->neighbor_difference);

    k->illumination = kx_illumination_create(width, height);
    if (!k->illumination) {
        LOGGER_ERROR("Failed to create kx_illumination.");
        korvix_delete(k);
        return NULL;
    }

    if (threaded) {
        thread_start start;
        create_threads(k, &start);
    }

    zv_watch_register(&k->thresh_image, ZV_WATCH_IMAGE, static_cast<int>(sizeof(zv_image*)), NULL,
                      0, 1, __LINE__, __FILE__, "kx->thresh_image");
    return k;
}

KX_API void korvix_delete(korvix* k) {
    if (!k) return;
    if (k->num_threads != 0) stop_threads(k);
    zv_watch_unregister(&k->thresh_image);
    zv_image_delete(k->thresh_image);
    kx_model_delete(k->fast_model);
    kx_model_delete(k->slow_model);
    kx_illumination_delete(k->illumination);
    zv_free(k);
}

KX_API void korvix_reset(korvix* k) {
    if (!k) {
        LOGGER_ERROR("Invalid param");
        return;
    }
    kx_model_reset(k->fast_model);
    kx_model_reset(k->slow_model);
    kx_illumination_reset(k->illumination);
}

KX_API uint8_t korvix_is_initialized(const korvix* k) {
    if (!k) {
        LOGGER_ERROR("Invalid param");
        return 0;
    }
    if (!kx_model_is_initialized(k->fast_model)) return 0;
    return kx_model_is_initialized(k->slow_model);
}

}  // extern "C"

/* ---- foreground -------------------------------------------------------- */

// True when image is of the given format and of the handle's size.
static bool fits_handle(const korvix* k, const zv_image* image, int format) {
    return zv_image_get_format(image) == format &&
           zv_image_get_width(image) == zv_image_get_width(k->thresh_image) &&
           zv_image_get_height(image) == zv_image_get_height(k->thresh_image);
}

static bool calc_sample_matches_in_sequence(korvix* k, const zv_image* frame, zv_image** fast,
                                            zv_image** slow) {
    *fast = kx_model_calc_sample_matches(k->fast_model, frame, k->thresh_image);
    if (!*fast) {
        LOGGER_ERROR("Calculating sample_matches_fast failed.");
        return false;
    }
    *slow = kx_model_calc_sample_matches(k->slow_model, frame, k->thresh_image);
    if (!*slow) {
        LOGGER_ERROR("Calculating sample_matches_slow failed.");
        return false;
    }
    return true;
}

// Hands the frame and the thresholds to both workers and waits for both results.
static bool calc_sample_matches_concurrently(korvix* k, const zv_image* frame, zv_image** fast,
                                             zv_image** slow) {
    k->job_thresh = k->thresh_image;
    k->job_frame = frame;
    k->slow_result = NULL;
    k->fast_result = NULL;

    thread_signal_signal(&k->fast_go);
    thread_signal_signal(&k->slow_go);
    thread_signal_wait(&k->done);

    *slow = k->slow_result;
    k->slow_result = NULL;
    *fast = k->fast_result;
    k->fast_result = NULL;
    k->job_thresh = NULL;
    k->job_frame = NULL;
    if (*fast && *slow) return true;
    LOGGER_ERROR("Threads return null pointer(s): fast = %p, slow = %p.",
                 static_cast<void*>(*fast), static_cast<void*>(*slow));
    return false;
}

extern "C" {

KX_API zv_image* korvix_calc_foreground(korvix* k, const zv_image* frame,
                                        const zv_image* thresh_index_image) {
    if (!k || !frame || !thresh_index_image || !fits_handle(k, frame, ZV_FORMAT_U8) ||
        !fits_handle(k, thresh_index_image, ZV_FORMAT_U8)) {
        LOGGER_ERROR("Invalid params");
        return NULL;
    }

    if (!korvix_is_initialized(k)) {
        zv_image* clear = zv_image_create(NULL, ZV_CREATE_DEFAULT, ZV_FORMAT_BINARY,
                                          zv_image_get_width(frame), zv_image_get_height(frame),
                                          NULL);
        if (clear) zv_logic_single(clear, 0, ZV_LOGIC_CLEAR);
        return clear;
    }

    kx_tools_transform_using_lut(k->thresh_image, thresh_index_image, k->thresh_lut);

    kx_illumination_update(k->illumination, frame);
    int32_t volatility = kx_illumination_get_volatility(k->illumination);
    int64_t product = static_cast<int64_t>(volatility) * k->volatility_thresh;
    int32_t raise = static_cast<int32_t>(((product >> 15) + 1) >> 1);
    zv_pixop_single(k->thresh_image, 0, ZV_PIX_ADD, &raise);

    zv_image* fast = NULL;
    zv_image* slow = NULL;
    if (!k->running) {
        if (!calc_sample_matches_in_sequence(k, frame, &fast, &slow)) {
            LOGGER_ERROR("Calculating sample matches in sequence failed.");
            return NULL;
        }
    } else if (!calc_sample_matches_concurrently(k, frame, &fast, &slow)) {
        LOGGER_ERROR("Calculating sample matches concurrently failed.");
        return NULL;
    }

    if (k->binary_matches) return zv_logic_double(fast, slow, 0, 0, ZV_LOGIC_NOR);

    zv_image* sum = zv_pixop_double(fast, slow, 0, 0, ZV_PIX_ADD, NULL);
    if (!sum) return NULL;
    // min_matches grey levels in the value convention, rounded as the other q16 values.
    float fraction = static_cast<float>(static_cast<double>(k->min_matches) / 255.0);
    float scaled = fraction * 65536.0f;
    int32_t count_thresh =
        static_cast<int32_t>(fraction > 0.0f ? scaled + 0.5f : scaled - 0.5f);
    zv_image* result = zv_thresh(sum, 0, ZV_CMP_BELOW, &count_thresh);
    zv_image_delete(sum);
    return result;
}

/* ---- update and move --------------------------------------------------- */

KX_API void korvix_update(korvix* k, const zv_image* frame, const zv_image* exclusion_mask) {
    if (!k || !frame || !exclusion_mask || !fits_handle(k, frame, ZV_FORMAT_U8) ||
        !fits_handle(k, exclusion_mask, ZV_FORMAT_BINARY)) {
        LOGGER_ERROR("Invalid params");
        return;
    }

    kx_model_increment_iterations_since_update(k->fast_model);
    kx_model_increment_iterations_since_update(k->slow_model);

    update_fn update = k->similarity_update ? kx_model_update_similarity : kx_model_update;
    // Filling goes slow model first, then fast; afterwards the slow one has priority when due.
    if (!kx_model_is_initialized(k->slow_model))
        update(k->slow_model, frame, exclusion_mask);
    else if (!kx_model_is_initialized(k->fast_model))
        update(k->fast_model, frame, exclusion_mask);
    else if (kx_model_want_to_update(k->slow_model))
        update(k->slow_model, frame, exclusion_mask);
    else if (kx_model_want_to_update(k->fast_model))
        update(k->fast_model, frame, exclusion_mask);

    kx_illumination_update(k->illumination, frame);
}

KX_API int32_t korvix_move(korvix* k, const zv_image* frame, const zv_homography* h) {
    if (!k || !frame || !h || !fits_handle(k, frame, ZV_FORMAT_U8)) {
        LOGGER_ERROR("Invalid params");
        return -1;
    }
    if (kx_model_move(k->fast_model, frame, h) < 0) {
        LOGGER_ERROR("Failed moving fast kx model");
        return -1;
    }
    if (kx_model_move(k->slow_model, frame, h) < 0) {
        LOGGER_ERROR("Failed moving slow kx model");
        return -1;
    }
    if (kx_illumination_move(k->illumination, frame, h) < 0) {
        LOGGER_ERROR("Failed moving kx_illumination");
        return -1;
    }
    return 0;
}

/* ---- sample access ----------------------------------------------------- */

static const kx_model* model_of(const korvix* k, int32_t model) {
    if (model == 0) return k->fast_model;
    if (model == 1) return k->slow_model;
    return NULL;
}

KX_API const zv_image* korvix_get_sample(const korvix* k, int32_t model, int32_t index) {
    const kx_model* m = k ? model_of(k, model) : NULL;
    if (!m || index < 0 || index >= m->num_samples) {
        LOGGER_ERROR("Invalid params");
        return NULL;
    }
    // A slot that is not filled yet holds no sample.
    if (index >= m->num_filled) return NULL;
    return m->samples[index];
}

KX_API int32_t korvix_get_num_samples(const korvix* k, int32_t model) {
    const kx_model* m = k ? model_of(k, model) : NULL;
    if (!m) {
        LOGGER_ERROR("Invalid params");
        return -1;
    }
    return m->num_filled;
}

}  // extern "C"
