/* kx_workers: the two worker threads of a subtractor, and how the work of a
 * frame is divided between them and the caller's thread.
 *
 * A shared job runs on a number of threads (the caller's and one or two
 * workers) over the rows of a frame, divided into bands, a few per thread.
 * Each thread has a home: a run of adjacent bands, the same from frame to
 * frame, so that the samples of its rows stay in its core's caches; it takes
 * the bands of its home from the first on, and then, while bands are left,
 * the last band no thread has begun, from the far end of another home. So a
 * thread that is slower than the others, or slow to wake, gives up bands
 * instead of holding up the frame. In a job of one part per worker, part i
 * runs on worker i alone (part 0 on the first worker started) while the
 * caller's thread waits. A job is over when every part has run; the caller's
 * thread returns from kx_workers_run only then. */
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
    /* A shared job (1): the threads that take part (2 .. KX_WORKERS_MAX_THREADS,
     * as kx_workers_plan gives it) and the rows to divide among them; part p
     * of parts is the band from row kx_workers_band_start(rows, p, parts). A
     * job of one part per worker (0): two parts, threads and rows unused. */
    uint8_t shared;
    int32_t threads;
    int32_t rows;
} kx_workers_job;

#define KX_WORKERS_MAX_THREADS 3

/* What a thread that waits for jobs knows of its recent waits and work, from
 * which it decides how long to spin before it blocks. */
typedef struct kx_waiter {
    int64_t credit_ns; /* how long its waits may still spin */
    int64_t worked_ns; /* its work since its last wait */
    uint8_t long_gaps; /* bit 0: its last wait was long; bit 1: the one before it, and then the next one blocks at once */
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
     * says how many parts the current one has, on how many threads, whether
     * it is shared, and which parts a thread has begun: generation << 32 |
     * shared << 31 | threads << 29 | parts << 24 | begun. A thread takes a
     * part by setting its bit. */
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

/* On how many threads the work on a frame of width x height pixels runs: 1
 * (the caller's thread alone) for frames too small to pay for a hand-over,
 * when the process may run on one CPU only or when there are no workers;
 * else one thread per CPU the process may run on, at most the caller's and
 * both workers. NULL gives 1. */
KX_API int32_t kx_workers_plan(kx_workers* workers, int32_t width, int32_t height);

/* The first row of band part of parts over rows rows (part = parts gives
 * rows). */
KX_API int32_t kx_workers_band_start(int32_t rows, int32_t part, int32_t parts);

/* Runs job and returns when every part has run. Only for a record with
 * running workers (kx_workers_ready), from one thread at a time. */
KX_API void kx_workers_run(kx_workers* workers, const kx_workers_job* job);

/* For tests and measurements: divides frames as if the process could run on
 * cpus CPUs (counting them no more) and gave a part at least min_pixels
 * pixels. */
KX_API void kx_workers_fix_plan(kx_workers* workers, int32_t cpus, int32_t min_pixels);

KX_EXTERN_C_END

#endif
