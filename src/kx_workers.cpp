// kx_workers: the two worker threads of a subtractor, the jobs they share
// with the caller's thread, and how a frame is divided into bands of rows.
#include "kx_workers.h"

#include <sched.h>
#include <stdint.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <korvix/logger.h>
#include <korvix/zv_system.h>

namespace {

// A worker's start record; lives in create_threads' frame until the worker
// has copied it and given `started`.
struct thread_start {
    kx_workers* workers;
    int32_t index;
    thread_signal* go;
};

// Waking a blocked thread takes from tens to hundreds of microseconds (most
// on virtual machines, whose idle cores halt), which is more than a band of a
// frame takes at 768x576. So a worker that waits for the next job spins for a
// while first, out of a credit that its work earns: a quarter of the time it
// worked, plus kSpinMinNs for every job it was woken for (even one whose
// parts other threads took first, so that a worker that woke too late once
// does not block for good), up to kSpinMaxNs. Spinning thus costs at most
// about a quarter of the CPU time the work takes, plus kSpinMinNs a job. A
// wait that ended later than kSpinMaxNs after it began (frames that do not
// follow each other closely, as a live camera's) makes the wait after the
// next one block at once: a frame's waits alternate between the one between
// its two jobs (foreground, then update), which is short, and the one until
// the next frame, which may be long; judged by the wait just before, the
// short wait blocked and the long one spun its whole credit in vain. The
// spinner yields its core about every microsecond, since on two
// cores it may hold the core that another thread needs. The caller's thread,
// waiting for the bands that run on workers when its own are done, spins for
// up to twice the time its own took (at least kSpinMinNs).
constexpr int64_t kSpinMinNs = 10000;
constexpr int64_t kSpinMaxNs = 500000;

// A thread is worth giving a share of a frame from this many pixels on: below
// it, what the hand-over costs (the signals and the caches' traffic, a few
// microseconds) is no longer small against the share's work.
constexpr int32_t kMinPixelsPerThread = 96 * 1024;

// The CPUs the process may run on are counted again after this many plans.
constexpr int32_t kPlansPerCount = 1024;

// Bands per thread of a shared job: enough that the threads finish close
// together (a band is the most one waits for another, and it spins while it
// waits), few enough that taking a band stays cheap next to its work. At
// 640x480 on two threads a band of eight is about 15 us of matching; with
// four, the thread that finished first waited half of a 30 us band on
// average, at both jobs of every frame.
constexpr int32_t kBandsPerThread = 8;

// The claim word: generation << 32 | shared << 31 | threads << 29 | parts << 24 | begun.
constexpr uint64_t kBegunMask = 0xffffff;
constexpr int kPartsShift = 24;
constexpr int kThreadsShift = 29;
constexpr uint64_t kSharedBit = uint64_t(1) << 31;
constexpr int kGenerationShift = 32;
static_assert(KX_WORKERS_MAX_THREADS * kBandsPerThread <= 24, "a job's parts fit the begun bits of the claim word");

int32_t parts_of(uint64_t word) { return static_cast<int32_t>((word >> kPartsShift) & 0x1f); }
int32_t threads_of(uint64_t word) { return static_cast<int32_t>((word >> kThreadsShift) & 0x3); }

int64_t monotonic_ns() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

int64_t clamp_spin(int64_t ns) { return ns < kSpinMinNs ? kSpinMinNs : ns > kSpinMaxNs ? kSpinMaxNs : ns; }

// The credit after a job in which the waiter worked worked_ns.
int64_t earned(int64_t credit, int64_t worked_ns) {
    const int64_t c = credit + worked_ns / 4 + kSpinMinNs;
    return c > kSpinMaxNs ? kSpinMaxNs : c;
}

// The CPUs this process may run on, at least 1.
int32_t count_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int32_t>(online) : 1;
}

}  // namespace

/* ---- one-shot signal --------------------------------------------------- */

static void thread_signal_init(thread_signal* s) {
    pthread_mutex_init(&s->mutex, NULL);
    pthread_cond_init(&s->cond, NULL);
    s->flag = 0;
    s->sleeping = 0;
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
    return __atomic_load_n(&s->flag, __ATOMIC_RELAXED) && __atomic_exchange_n(&s->flag, 0, __ATOMIC_ACQUIRE);
}

// Spins up to limit ns from start for the flag, yielding the core about every microsecond.
static bool thread_signal_spin(thread_signal* s, int64_t start, int64_t limit) {
    for (;;) {
        for (int i = 0; i < 32; ++i) {
            if (thread_signal_take(s)) return true;
            cpu_relax();
        }
        if (monotonic_ns() - start >= limit) return false;
        sched_yield();
    }
}

// Waits for the signal, spinning first for up to the waiter's credit (none
// after a long wait), which the spin uses up.
static void thread_signal_wait(thread_signal* s, kx_waiter* waiter) {
    if (thread_signal_take(s)) return;
    const int64_t start = monotonic_ns();
    const int64_t limit = waiter->long_gaps & 2 ? 0 : waiter->credit_ns;
    if (limit > 0) {
        const bool taken = thread_signal_spin(s, start, limit);
        const int64_t spun = monotonic_ns() - start;
        waiter->credit_ns = spun < waiter->credit_ns ? waiter->credit_ns - spun : 0;
        if (taken) {
            waiter->long_gaps = static_cast<uint8_t>((waiter->long_gaps << 1) & 3);
            return;
        }
    }
    pthread_mutex_lock(&s->mutex);
    s->signalled_at = 0;
    __atomic_store_n(&s->sleeping, 1, __ATOMIC_SEQ_CST);
    while (!__atomic_exchange_n(&s->flag, 0, __ATOMIC_SEQ_CST)) pthread_cond_wait(&s->cond, &s->mutex);
    __atomic_store_n(&s->sleeping, 0, __ATOMIC_RELAXED);
    const int64_t signalled = s->signalled_at ? s->signalled_at : monotonic_ns();
    pthread_mutex_unlock(&s->mutex);
    // The time of the signal counts, not that of the wake-up, which lags.
    waiter->long_gaps = static_cast<uint8_t>((waiter->long_gaps << 1 | (signalled - start >= kSpinMaxNs)) & 3);
}

static void thread_signal_destroy(thread_signal* s) {
    pthread_mutex_destroy(&s->mutex);
    pthread_cond_destroy(&s->cond);
    s->flag = 0;
    s->sleeping = 0;
}

/* ---- jobs -------------------------------------------------------------- */

// running is written under running_lock (start, stop) and read atomically.
static uint8_t read_running(kx_workers* w) { return __atomic_load_n(&w->running, __ATOMIC_ACQUIRE); }

// Takes a part of the current job for a thread (worker index, or -1 for the
// caller's): in a shared job the first band of its home not begun, else the
// last band not begun; in a job of one part per worker only its own. The
// part, or -1 when none is left; *word receives the claim word the part was
// taken from.
static int32_t claim_part(kx_workers* w, int32_t index, uint64_t* word) {
    uint64_t current = __atomic_load_n(&w->claims, __ATOMIC_ACQUIRE);
    for (;;) {
        const int32_t parts = parts_of(current);
        const uint64_t open = ~current & kBegunMask & ((uint64_t(1) << parts) - 1);
        int32_t part = -1;
        if (current & kSharedBit) {
            const int32_t threads = threads_of(current), self = index + 1;
            if (open && self < threads) {
                const int32_t home = parts * self / threads, end = parts * (self + 1) / threads;
                const uint64_t mine = open & (((uint64_t(1) << end) - 1) & ~((uint64_t(1) << home) - 1));
                part = mine ? __builtin_ctzll(mine) : 63 - __builtin_clzll(open);
            }
        } else if (index >= 0 && index < parts && (open >> index & 1)) {
            part = index;
        }
        if (part < 0) return -1;
        if (__atomic_compare_exchange_n(&w->claims, &current, current | (uint64_t(1) << part), false,
                                        __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            *word = current;
            return part;
        }
    }
}

// Counts `ran` parts of the job as run, all that a thread ran of it (each
// thread delivers once, when no part is left for it to take, so that the
// threads touch the shared count once per job rather than once per part);
// the delivery that completes the job gives `done` when a worker made it,
// for the caller's thread waits for it then. The count restarts at 0 before
// `done` is given, so the caller finds it at 0 once the job is over. True
// when this delivery completed the job.
static bool thread_signal_delivery(kx_workers* w, int32_t parts, int32_t ran, bool from_worker) {
    if (ran == 0) return false;
    const int32_t count = __atomic_add_fetch(&w->finished_count, ran, __ATOMIC_ACQ_REL);
    if (count < parts) return false;
    if (count > parts) LOGGER_ERROR("Sync error %d", count);
    __atomic_store_n(&w->finished_count, 0, __ATOMIC_RELEASE);
    if (from_worker) thread_signal_signal(&w->done);
    return true;
}

// Runs one part of the current job, adding its time to *worked_ns. The job's
// record is read only once a part of it is taken: until that part has run,
// the caller's thread cannot end the job. True when the part failed.
static bool run_part(kx_workers* w, int32_t part, int32_t parts, int64_t* worked_ns) {
    const int64_t began = monotonic_ns();
    const kx_workers_job* job = __atomic_load_n(&w->job, __ATOMIC_ACQUIRE);
    const bool failed = job->run(job->context, part, parts) != 0;
    *worked_ns += monotonic_ns() - began;
    return failed;
}

/* ---- workers ----------------------------------------------------------- */

// Body of a worker: runs parts of each job it is woken for until stopped.
static void* korvix_thread(void* arg) {
    const thread_start* start = static_cast<const thread_start*>(arg);
    kx_workers* w = start->workers;
    const int32_t index = start->index;
    thread_signal* go = start->go;
    thread_signal_signal(&w->started);

    kx_waiter waiter = {0, 0, 0};
    uint8_t running = read_running(w);
    while (running) {
        thread_signal_wait(go, &waiter);
        running = read_running(w);
        if (!running) break;
        waiter.worked_ns = 0;
        uint64_t word = 0;
        int32_t ran = 0;
        for (int32_t part; (part = claim_part(w, index, &word)) >= 0; ++ran) {
            if (run_part(w, part, parts_of(word), &waiter.worked_ns))
                LOGGER_ERROR("Calculating sample_matches failed.");
        }
        thread_signal_delivery(w, parts_of(word), ran, true);
        waiter.credit_ns = earned(waiter.credit_ns, waiter.worked_ns);
        running = read_running(w);
    }
    return NULL;
}

static void init_worker_sync(kx_workers* w) {
    pthread_mutex_init(&w->running_lock, NULL);
    pthread_mutex_init(&w->finished_lock, NULL);
    thread_signal_init(&w->started);
    thread_signal_init(&w->fast_go);
    thread_signal_init(&w->slow_go);
    thread_signal_init(&w->done);
}

static void destroy_worker_sync(kx_workers* w) {
    pthread_mutex_destroy(&w->running_lock);
    pthread_mutex_destroy(&w->finished_lock);
    thread_signal_destroy(&w->started);
    thread_signal_destroy(&w->slow_go);
    thread_signal_destroy(&w->fast_go);
    thread_signal_destroy(&w->done);
}

// Ends and joins the workers, the second one before the first is signalled.
static void stop_threads(kx_workers* w) {
    pthread_mutex_lock(&w->running_lock);
    __atomic_store_n(&w->running, 0, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&w->running_lock);

    thread_signal_signal(&w->slow_go);
    if (w->slow_thread != 0) pthread_join(w->slow_thread, NULL);
    thread_signal_signal(&w->fast_go);
    if (w->fast_thread != 0) pthread_join(w->fast_thread, NULL);

    destroy_worker_sync(w);
    w->slow_thread = 0;
    w->fast_thread = 0;
    w->num_threads = 0;
}

// Starts the first worker, then the second. Without both the record has no
// workers: a lone first worker is stopped again, and the record keeps
// num_threads 0 and running 0. Every field of the workers is set afresh, as
// in a child process, where those of the parent may be in any state.
static void create_threads(kx_workers* w) {
    w->slow_thread = 0;
    w->fast_thread = 0;
    w->num_threads = 0;
    w->finished_count = 0;
    w->job = NULL;
    w->claims &= ~((uint64_t(1) << kGenerationShift) - 1);
    w->caller = kx_waiter{0, 0, 0};
    w->running = 1;
    w->pid = getpid();
    init_worker_sync(w);

    thread_start start = {w, 0, &w->fast_go};
    pthread_t thread = 0;
    if (zv_thread_create(&thread, korvix_thread, &start) != 0) {
        LOGGER_ERROR("pthread_create failed");
        w->running = 0;
        destroy_worker_sync(w);
        return;
    }
    w->fast_thread = thread;
    w->num_threads += 1;
    kx_waiter once = {0, 0, 0};
    thread_signal_wait(&w->started, &once);

    start.index = 1;
    start.go = &w->slow_go;
    thread = 0;
    if (zv_thread_create(&thread, korvix_thread, &start) != 0) {
        LOGGER_ERROR("pthread_create failed");
        stop_threads(w);
        return;
    }
    w->slow_thread = thread;
    w->num_threads += 1;
    thread_signal_wait(&w->started, &once);
}

// True when the workers were started by another process than this one: a
// child forked since, which has none of their threads.
static bool forked_since_start(const kx_workers* w) { return w->pid != getpid(); }

extern "C" {

KX_API kx_workers* kx_workers_create(void) {
    kx_workers* w = static_cast<kx_workers*>(zv_calloc(1, sizeof(kx_workers)));
    if (!w) {
        LOGGER_ERROR("Failed to allocate the workers.");
        return NULL;
    }
    w->cpus = count_cpus();
    w->min_pixels = kMinPixelsPerThread;
    create_threads(w);
    return w;
}

KX_API void kx_workers_delete(kx_workers* w) {
    if (!w) return;
    // A child's copy of the record names threads of its parent: nothing to join.
    if (w->num_threads != 0 && !forked_since_start(w)) stop_threads(w);
    zv_free(w);
}

KX_API uint8_t kx_workers_ready(kx_workers* w) {
    if (!w || w->num_threads == 0) return 0;
    if (forked_since_start(w)) {
        // The parent's threads are not in this process: start this process's own.
        create_threads(w);
        w->cpus = w->cpus_fixed ? w->cpus : count_cpus();
        w->plans_since_count = 0;
        if (w->num_threads == 0) return 0;
    }
    return read_running(w);
}

KX_API int32_t kx_workers_plan(kx_workers* w, int32_t width, int32_t height) {
    if (!w || w->num_threads == 0 || width <= 0 || height <= 0) return 1;
    if (!w->cpus_fixed && ++w->plans_since_count >= kPlansPerCount) {
        w->cpus = count_cpus();
        w->plans_since_count = 0;
    }
    int64_t threads = 1 + w->num_threads;
    if (threads > w->cpus) threads = w->cpus;
    // Every thread gets at least min_pixels, and a row of its own.
    const int64_t by_size = static_cast<int64_t>(width) * height / (w->min_pixels > 0 ? w->min_pixels : 1);
    if (threads > by_size) threads = by_size;
    if (threads > height) threads = height;
    if (threads > KX_WORKERS_MAX_THREADS) threads = KX_WORKERS_MAX_THREADS;
    if (threads <= 1) return 1;
    return kx_workers_ready(w) ? static_cast<int32_t>(threads) : 1;
}

KX_API int32_t kx_workers_band_start(int32_t rows, int32_t part, int32_t parts) {
    if (parts <= 0) return 0;
    return static_cast<int32_t>(static_cast<int64_t>(rows) * part / parts);
}

KX_API void kx_workers_run(kx_workers* w, const kx_workers_job* job) {
    w->caller.worked_ns = 0;
    int32_t threads = 2, parts = 2;
    if (job->shared) {
        threads = job->threads < 1 ? 1 : job->threads > KX_WORKERS_MAX_THREADS ? KX_WORKERS_MAX_THREADS : job->threads;
        // A few bands per thread, each of one row at least.
        parts = threads * kBandsPerThread;
        if (parts > job->rows) parts = job->rows < 1 ? 1 : job->rows;
    }
    // The job is published with the claim word of its generation; a thread
    // reads the record only after it has taken a part of it.
    __atomic_store_n(&w->job, job, __ATOMIC_RELAXED);
    const uint64_t previous = __atomic_load_n(&w->claims, __ATOMIC_RELAXED);
    const uint64_t generation = (previous >> kGenerationShift) + 1;
    const uint64_t word = generation << kGenerationShift | (job->shared ? kSharedBit : 0) |
                          static_cast<uint64_t>(threads) << kThreadsShift |
                          static_cast<uint64_t>(parts) << kPartsShift;
    __atomic_store_n(&w->claims, word, __ATOMIC_RELEASE);

    if (job->shared) {
        // The caller's thread works at once; the workers are woken for the others.
        if (threads > 1) thread_signal_signal(&w->fast_go);
        if (threads > 2) thread_signal_signal(&w->slow_go);
        uint64_t taken = 0;
        int32_t ran = 0;
        for (int32_t part; (part = claim_part(w, -1, &taken)) >= 0; ++ran)
            run_part(w, part, parts, &w->caller.worked_ns);  // the parts of a shared job cannot fail
        if (thread_signal_delivery(w, parts, ran, false)) return;
    } else {
        thread_signal_signal(&w->fast_go);
        thread_signal_signal(&w->slow_go);
    }
    // Some part is still running on a worker, which gives `done` when the job is over.
    w->caller.credit_ns = clamp_spin(2 * w->caller.worked_ns);
    w->caller.long_gaps = 0;
    thread_signal_wait(&w->done, &w->caller);
}

KX_API void kx_workers_fix_plan(kx_workers* w, int32_t cpus, int32_t min_pixels) {
    if (!w) return;
    w->cpus = cpus > 0 ? cpus : 1;
    w->cpus_fixed = 1;
    w->min_pixels = min_pixels > 0 ? min_pixels : 1;
}

}  // extern "C"
