/* kx_workers: the two worker threads of a subtractor, and how the work of a
 * frame is divided between them and the caller's thread.
 *
 * A job has a number of parts. In a shared job (the bands of rows of a frame)
 * the caller's thread takes part 0 and worker i part i + 1, and a thread that
 * is done with its part takes any part that no thread has begun, so a worker
 * that is slow to wake loses its part to another thread instead of holding up
 * the job. In a job of one part per worker, part i runs on worker i alone
 * (part 0 on the first worker started) while the caller's thread waits. A job
 * is over when every part has run; the caller's thread returns from
 * kx_workers_run only then. */
#ifndef KORVIX_KX_WORKERS_H
#define KORVIX_KX_WORKERS_H

#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>

#include <korvix/export.h>

KX_EXTERN_C_BEGIN

/* One-shot signal: a signal given before anyone waits is kept in the flag;
 * each wait consumes it; two signals before one wait count as one. Each
 * signal has one waiting thread. flag and sleeping are accessed atomically:
 * the waiter may spin on flag for a while before it blocks, and a signaller
 * takes the mutex and wakes the condition only when sleeping says that the
 * waiter blocks (or is about to). */
typedef struct thread_signal {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    uint8_t flag;
    uint8_t sleeping;
    int64_t signalled_at; /* under mutex: when a signal woke the blocked waiter (monotonic ns) */
} thread_signal;

/* One part of a job: returns 0, or -1 when the part's matching gave no result
 * (the worker that ran it reports that). The parts of a shared job cannot
 * fail. */
typedef int32_t (*kx_workers_part_fn)(void* context, int32_t part, int32_t parts);

typedef struct kx_workers_job {
    kx_workers_part_fn run;
    void* context;
    int32_t parts;  /* 1 .. KX_WORKERS_MAX_PARTS */
    uint8_t shared; /* bands for every thread (1), or one part per worker (0) */
} kx_workers_job;

#define KX_WORKERS_MAX_PARTS 3

/* A waiting thread's record of its recent waits, from which it decides how
 * long to spin before it blocks. */
typedef struct kx_waiter {
    int64_t spin_ns;   /* how long the next wait may spin */
    int64_t worked_ns; /* the thread's work since its last wait */
} kx_waiter;

typedef struct kx_workers {
    pthread_t slow_thread; /* the second worker; 0 until it is created */
    pthread_t fast_thread; /* the first worker */
    thread_signal started;
    thread_signal fast_go;
    thread_signal slow_go;
    thread_signal done;
    int32_t finished_count; /* parts of the current job run so far; 0 between jobs */
    pthread_mutex_t finished_lock;
    int32_t num_threads; /* workers that run: 2, or 0 */
    pthread_mutex_t running_lock;
    uint8_t running; /* the workers serve jobs; written under running_lock, read atomically */
    /* The job in flight: its record, and one word that numbers the jobs and
     * says how many parts the current one has, whether it is shared, and
     * which parts a thread has begun: generation << 16 | shared << 15 |
     * parts << 8 | begun. A thread takes a part by setting its bit. */
    const kx_workers_job* job;
    uint64_t claims;
    kx_waiter caller;
    /* How a frame is divided: the CPUs this process may run on (counted again
     * from time to time unless fixed), and the fewest pixels a part gets. */
    int32_t cpus;
    int32_t min_pixels;
    uint8_t cpus_fixed;
    int32_t plans_since_count;
    pid_t pid; /* the process whose threads these are */
} kx_workers;

/* Starts the two workers ("pthread_create failed" when one cannot be
 * started: the record then has no workers, num_threads 0 and running 0).
 * NULL when the record cannot be allocated (reported). */
KX_API kx_workers* kx_workers_create(void);
/* Stops and joins the workers and frees the record; accepts NULL. In a child
 * process forked from the one that started the workers, whose threads do not
 * exist there, only the record is freed. */
KX_API void kx_workers_delete(kx_workers* workers);

/* Whether jobs can run on the workers in this process: 1 when the workers run
 * here, starting them again first in a child forked since they were started
 * (0, with "pthread_create failed", when that fails: the caller then works
 * alone). */
KX_API uint8_t kx_workers_ready(kx_workers* workers);

/* Into how many bands of rows (parts of a shared job) the work on a frame of
 * width x height pixels is divided: 1 (the caller's thread alone) for frames
 * too small to pay for a hand-over, when the process may run on one CPU only
 * or when there are no workers; else one part per thread that has a CPU of
 * its own, at most one per worker plus the caller's. NULL gives 1. */
KX_API int32_t kx_workers_plan(kx_workers* workers, int32_t width, int32_t height);

/* The first row of band part of parts over height rows (part = parts gives
 * height). */
KX_API int32_t kx_workers_band_start(int32_t height, int32_t part, int32_t parts);

/* Runs job (parts 2 .. KX_WORKERS_MAX_PARTS, or 1 .. 2 for a job of one part
 * per worker) and returns when every part has run. Only for a record with
 * running workers, from one thread at a time. */
KX_API void kx_workers_run(kx_workers* workers, const kx_workers_job* job);

/* For tests and measurements: divides frames as if the process could run on
 * cpus CPUs (counting them no more) and gave a part at least min_pixels
 * pixels. */
KX_API void kx_workers_fix_plan(kx_workers* workers, int32_t cpus, int32_t min_pixels);

KX_EXTERN_C_END

#endif
