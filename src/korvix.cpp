// The subtractor front end: handle and parameters, foreground computation,
// update scheduling and camera-motion compensation. The work on a frame is
// handed to the workers (kx_workers) as jobs of bands of rows.
#include "korvix.h"

#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include <korvix/logger.h>
#include <korvix/zv_image.h>
#include <korvix/zv_system.h>

#include "kx_illumination.h"
#include "kx_model.h"
#include "kx_tools.h"
#include "kx_workers.h"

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
        // Without its two workers the handle works on the caller's thread alone.
        k->workers = kx_workers_create();
        if (k->workers && k->workers->num_threads == 0) {
            kx_workers_delete(k->workers);
            k->workers = NULL;
        }
    }

    zv_watch_register(&k->thresh_image, ZV_WATCH_IMAGE, static_cast<int>(sizeof(zv_image*)), NULL,
                      0, 1, __LINE__, __FILE__, "kx->thresh_image");
    return k;
}

KX_API void korvix_delete(korvix* k) {
    if (!k) return;
    kx_workers_delete(k->workers);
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

// The model that korvix_update lets learn a frame, with the update counters
// advanced by `ahead` first (1: the choice of the next korvix_update): the
// slow model while it fills, then the fast one, then the one that is due,
// the slow one first; NULL when neither is due.
static kx_model* model_to_learn(const korvix* k, int32_t ahead) {
    if (!kx_model_is_initialized(k->slow_model)) return k->slow_model;
    if (!kx_model_is_initialized(k->fast_model)) return k->fast_model;
    auto due = [ahead](const kx_model* m) {
        return static_cast<int64_t>(m->iterations_since_update) + ahead >= m->update_interval;
    };
    if (due(k->slow_model)) return k->slow_model;
    if (due(k->fast_model)) return k->fast_model;
    return NULL;
}

// The count threshold of the combination: min_matches grey levels in the
// value convention, rounded as the other q16 values.
static int32_t count_thresh(const korvix* k) {
    float fraction = static_cast<float>(static_cast<double>(k->min_matches) / 255.0);
    float scaled = fraction * 65536.0f;
    return static_cast<int32_t>(fraction > 0.0f ? scaled + 0.5f : scaled - 0.5f);
}

namespace {

// One foreground computation's matching: what it matches, how, and what it
// yields (the two models' match results, or in one pass the result itself).
struct matching {
    const zv_image* frame;
    const zv_image* index;
    int32_t raise;  // the volatility's raise of every threshold, value convention
    int32_t threads;  // threads of a one-pass matching
    bool one_pass;
    zv_image* fast;
    zv_image* slow;
    zv_image* result;
    // The tracker's halving of the frame while it is still to be done, then
    // in the one-pass matching's bands; raise is then only a guess.
    const kx_illumination_rows* halve;
};

// Both models matched against the frame in one pass, band of rows by band:
// each row's thresholds (the table, then the raise) are written to
// thresh_image and matched at once against the samples of both models, and
// the foreground goes straight into the result.
struct band_job {
    kx_model_match_rows rows;
    kx_tools_lut_rows lut;
    const uint8_t* index;
    uint8_t* thresh;
    uint8_t* result;
    ptrdiff_t index_stride, thresh_stride, result_stride;
    int32_t width, height;
    const kx_illumination_rows* halve;  // or NULL
};

// The matching of one model per worker (part 0 the fast model's, part 1 the
// slow one's), each against its own copies of the frame and the thresholds.
struct model_job {
    kx_model* models[2];
    const zv_image* frame;
    const zv_image* thresh;
    zv_image* results[2];
};

struct update_job {
    kx_model_update_rows* rows;
    int32_t height;
};

struct track_job {
    const kx_illumination_rows* rows;
};

}  // namespace

// Rows of thresholds up to this width are made in a buffer of the thread's
// own, from which matching reads them and copies them to thresh_image.
static const int32_t kRowBuffer = 8192;

static void match_band(const band_job* job, int32_t first, int32_t end, bool match) {
    // Where the frame's results are streamed past the caches (large frames),
    // so are the thresholds: they are made in the buffer, which stays in the
    // cache for matching, and matching stores the copy.
    uint8_t buffer[kRowBuffer];
    const bool buffered = match && job->rows.row.stream && job->width <= kRowBuffer;
    for (int32_t y = first; y < end; ++y) {
        uint8_t* t = job->thresh + y * job->thresh_stride;
        uint8_t* made = buffered ? buffer : t;
        kx_tools_lut_row(&job->lut, made, job->index + y * job->index_stride, job->width);
        if (match)
            kx_model_match_row(&job->rows, y, made, job->result + y * job->result_stride, NULL, buffered ? t : NULL);
        // A row of the reduced frame as soon as all of its frame rows were
        // matched, while they are still in the cache. Each reduced row belongs
        // to the band of its last frame row (the frame's last row, at the
        // bottom of a height that is not a multiple), so the bands share them
        // out exactly.
        if (job->halve) {
            const int32_t shift = job->halve->shift, last = (1 << shift) - 1;
            if ((y & last) == last || y + 1 == job->height) kx_illumination_rows_run(job->halve, y >> shift, (y >> shift) + 1);
        }
    }
    if (match) kx_model_pair_end(&job->rows);
}

static int32_t match_band_part(void* context, int32_t part, int32_t parts) {
    const band_job* job = static_cast<const band_job*>(context);
    match_band(job, kx_workers_band_start(job->height, part, parts),
               kx_workers_band_start(job->height, part + 1, parts), true);
    return 0;
}

static int32_t match_model_part(void* context, int32_t part, int32_t) {
    model_job* job = static_cast<model_job*>(context);
    zv_image* frame = zv_image_copy(job->frame, ZV_COPY_DATA, NULL);
    zv_image* thresh = zv_image_copy(job->thresh, ZV_COPY_DATA, NULL);
    int32_t status = 0;
    if (frame && thresh) {
        job->results[part] = kx_model_calc_sample_matches(job->models[part], frame, thresh);
        if (!job->results[part]) status = -1;
    }
    zv_image_delete(frame);
    zv_image_delete(thresh);
    return status;
}

static int32_t update_band_part(void* context, int32_t part, int32_t parts) {
    const update_job* job = static_cast<const update_job*>(context);
    kx_model_update_rows_run(job->rows, kx_workers_band_start(job->height, part, parts),
                             kx_workers_band_start(job->height, part + 1, parts));
    return 0;
}

static int32_t track_band_part(void* context, int32_t part, int32_t parts) {
    const kx_illumination_rows* rows = static_cast<const track_job*>(context)->rows;
    kx_illumination_rows_run(rows, kx_workers_band_start(rows->rows, part, parts),
                             kx_workers_band_start(rows->rows, part + 1, parts));
    return 0;
}

// The first halvings of the frame, the bulk of the tracker's work, on the
// bands of `threads` threads.
static void halve_in_bands(korvix* k, const kx_illumination_rows* rows, int32_t threads) {
    if (threads <= 1) {
        kx_illumination_rows_run(rows, 0, rows->rows);
        return;
    }
    track_job job = {rows};
    const kx_workers_job bands = {track_band_part, &job, 1, threads, rows->rows};
    kx_workers_run(k->workers, &bands);
}

// The tracker takes in the frame, on the bands of `threads` threads.
static void track(korvix* k, const zv_image* frame, int32_t threads) {
    kx_illumination_rows rows;
    if (kx_illumination_begin(k->illumination, frame, &rows) != 1) return;
    halve_in_bands(k, &rows, threads);
    kx_illumination_end(k->illumination, &rows);
}

// The volatility's raise of every threshold, value convention.
static int32_t raise_of(const korvix* k, int32_t volatility) {
    int64_t product = static_cast<int64_t>(volatility) * k->volatility_thresh;
    return static_cast<int32_t>(((product >> 15) + 1) >> 1);
}

// The tracker's update once its halving is done: the raise is then the
// frame's own.
static void end_track(korvix* k, matching* m) {
    kx_illumination_end(k->illumination, const_cast<kx_illumination_rows*>(m->halve));
    m->halve = NULL;
    m->raise = raise_of(k, kx_illumination_get_volatility(k->illumination));
}

// The tracker's update where the matching did not do its halving.
static void finish_track(korvix* k, matching* m) {
    if (!m->halve) return;
    halve_in_bands(k, m->halve, m->threads);
    end_track(k, m);
}

// Prepares a one-pass matching into m->result: the similarity masks are made
// for the model due to learn next only, the other's are left out (noted in
// unmasked). NULL when ready; else the model whose masks could not be made.
static kx_model* begin_one_pass(korvix* k, const matching* m, band_job* job) {
    kx_model* due = k->similarity_update ? model_to_learn(k, 1) : NULL;
    kx_model* first = due ? due : k->fast_model;
    kx_model* second = first == k->fast_model ? k->slow_model : k->fast_model;
    const uint8_t masks = due != NULL;
    const int32_t limit = kx_tools_grey_limit(count_thresh(k));
    if (kx_model_pair_begin(&job->rows, first, second, masks, m->frame, limit) != 1) return first;
    const int64_t time = zv_image_get_time(m->frame);
    k->unmasked[0] = k->similarity_update && !(masks && first == k->fast_model);
    k->unmasked[1] = k->similarity_update && !(masks && first == k->slow_model);
    k->unmasked_time = time;
    kx_tools_lut_rows_init(&job->lut, k->thresh_lut, static_cast<uint8_t>(kx_tools_grey_level(m->raise)));
    int32_t stride = 0;
    job->index = zv_image_read_pixels_c(m->index, 0, &stride);
    job->index_stride = stride;
    job->thresh = zv_image_write_pixels_c(k->thresh_image, 0, &stride);
    job->thresh_stride = stride;
    job->result = zv_image_write_pixels_c(m->result, 0, &stride);
    job->result_stride = stride;
    job->width = zv_image_get_width(m->frame);
    job->height = zv_image_get_height(m->frame);
    return NULL;
}

// The bands of a one-pass matching on m->threads threads.
static void match_bands(korvix* k, const matching* m, band_job* job) {
    if (m->threads <= 1) {
        match_band(job, 0, job->height, true);
        return;
    }
    const kx_workers_job bands = {match_band_part, job, 1, m->threads, job->height};
    kx_workers_run(k->workers, &bands);
}

// A prepared one-pass matching, which does the tracker's halving on the way
// where it is still to be done. The raise is then the tracker's guess; where
// the frame's own raise proves different, the frame is matched again with it
// (every result of the matching is written anew, so nothing of the guess
// remains).
static void match_one_pass(korvix* k, matching* m, band_job* job) {
    job->halve = m->halve;
    match_bands(k, m, job);
    if (!m->halve) return;
    const int32_t guessed = kx_tools_grey_level(m->raise);
    end_track(k, m);
    const int32_t raise = kx_tools_grey_level(m->raise);
    if (raise == guessed) return;
    kx_tools_lut_rows_init(&job->lut, k->thresh_lut, static_cast<uint8_t>(raise));
    job->halve = NULL;
    match_bands(k, m, job);
}

static bool calc_sample_matches_in_sequence(korvix* k, matching* m) {
    if (m->one_pass) {
        band_job job;
        if (kx_model* failed = begin_one_pass(k, m, &job)) {
            LOGGER_ERROR("Calculating sample_matches_%s failed.", failed == k->fast_model ? "fast" : "slow");
            return false;
        }
        match_one_pass(k, m, &job);
        return true;
    }
    m->fast = kx_model_calc_sample_matches(k->fast_model, m->frame, k->thresh_image);
    if (!m->fast) {
        LOGGER_ERROR("Calculating sample_matches_fast failed.");
        return false;
    }
    m->slow = kx_model_calc_sample_matches(k->slow_model, m->frame, k->thresh_image);
    if (!m->slow) {
        LOGGER_ERROR("Calculating sample_matches_slow failed.");
        return false;
    }
    return true;
}

// Hands the bands of a one-pass matching to the workers and the caller's
// thread, or the two models to one worker each, and waits for them.
static bool calc_sample_matches_concurrently(korvix* k, matching* m) {
    if (m->one_pass) {
        band_job job;
        if (kx_model* failed = begin_one_pass(k, m, &job)) {
            LOGGER_ERROR("Calculating sample_matches_%s failed.", failed == k->fast_model ? "fast" : "slow");
            return false;
        }
        match_one_pass(k, m, &job);
        return true;
    }
    model_job job = {{k->fast_model, k->slow_model}, m->frame, k->thresh_image, {NULL, NULL}};
    const kx_workers_job models = {match_model_part, &job, 0, 0, 0};
    kx_workers_run(k->workers, &models);
    m->fast = job.results[0];
    m->slow = job.results[1];
    if (m->fast && m->slow) return true;
    LOGGER_ERROR("Threads return null pointer(s): fast = %p, slow = %p.", static_cast<void*>(m->fast),
                 static_cast<void*>(m->slow));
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
    const int32_t w = zv_image_get_width(frame), h = zv_image_get_height(frame);
    if (!korvix_is_initialized(k)) {
        zv_image* clear = zv_image_create(NULL, ZV_CREATE_DEFAULT, ZV_FORMAT_BINARY, w, h, NULL);
        if (clear) zv_logic_single(clear, 0, ZV_LOGIC_CLEAR);
        return clear;
    }

    matching m = {frame, thresh_index_image, 0, 1, false, NULL, NULL, NULL, NULL};
    // Both models in one pass where the fused kernels take them (the
    // thresholds are then made row by row on the way); else the table
    // transform and the raise as whole-image operations, and each model
    // matched on its own.
    m.one_pass = kx_model_pair_applies(k->fast_model, k->slow_model) != 0;
    if (!m.one_pass) kx_tools_transform_using_lut(k->thresh_image, thresh_index_image, k->thresh_lut);
    // The one-pass matching reads the frame row by row anyway: the tracker's
    // halving of it goes along, with the raise guessed until the tracker
    // knows it (and the frame matched again where the guess was wrong).
    // Elsewhere the tracker takes in the frame first.
    kx_illumination_rows rows;
    if (m.one_pass) {
        m.threads = kx_workers_plan(k->workers, w, h);
        if (kx_illumination_begin(k->illumination, frame, &rows) == 1) m.halve = &rows;
    } else {
        track(k, frame, m.threads);
    }
    m.raise = raise_of(k, m.halve ? kx_illumination_expected_volatility(k->illumination)
                                  : kx_illumination_get_volatility(k->illumination));
    if (!m.one_pass) zv_pixop_single(k->thresh_image, 0, ZV_PIX_ADD, &m.raise);

    bool concurrent = false;
    if (m.one_pass) {
        concurrent = m.threads > 1;
        m.result = zv_image_create(NULL, ZV_CREATE_DEFAULT, ZV_FORMAT_BINARY, w, h, NULL);
        if (!m.result) {
            finish_track(k, &m);
            return NULL;
        }
    } else {
        concurrent = kx_workers_ready(k->workers) != 0;
    }
    const bool matched = concurrent ? calc_sample_matches_concurrently(k, &m) : calc_sample_matches_in_sequence(k, &m);
    if (!matched) {
        if (m.one_pass) {
            zv_image_delete(m.result);
            // The tracker takes in the frame, and the thresholds are this
            // frame's, all the same.
            finish_track(k, &m);
            band_job job;
            kx_tools_lut_rows_init(&job.lut, k->thresh_lut, static_cast<uint8_t>(kx_tools_grey_level(m.raise)));
            int32_t stride = 0;
            job.index = zv_image_read_pixels_c(thresh_index_image, 0, &stride);
            job.index_stride = stride;
            job.thresh = zv_image_write_pixels_c(k->thresh_image, 0, &stride);
            job.thresh_stride = stride;
            job.width = w;
            job.halve = NULL;
            match_band(&job, 0, h, false);
        }
        if (concurrent)
            LOGGER_ERROR("Calculating sample matches concurrently failed.");
        else
            LOGGER_ERROR("Calculating sample matches in sequence failed.");
        return NULL;
    }
    if (m.one_pass) return m.result;

    k->unmasked[0] = k->unmasked[1] = 0;
    if (k->binary_matches) return zv_logic_double(m.fast, m.slow, 0, 0, ZV_LOGIC_NOR);
    zv_image* sum = zv_pixop_double(m.fast, m.slow, 0, 0, ZV_PIX_ADD, NULL);
    if (!sum) return NULL;
    const int32_t limit = count_thresh(k);
    zv_image* result = zv_thresh(sum, 0, ZV_CMP_BELOW, &limit);
    zv_image_delete(sum);
    return result;
}

}  // extern "C"

/* ---- update and move --------------------------------------------------- */

// model learns the frame: row by row, on the workers' bands where they run.
static void learn(korvix* k, kx_model* model, const zv_image* frame, const zv_image* exclusion_mask) {
    const int which = model == k->slow_model ? 1 : 0;
    if (k->unmasked[which] && kx_model_is_initialized(model)) {
        // Matching this frame left this model's similarity masks out, for the
        // other model was to learn it: they are made now, as that matching
        // would have made them (its results are not needed). For another
        // frame the update makes them itself.
        if (k->unmasked_time == zv_image_get_time(frame))
            kx_model_calc_sample_matches(model, frame, k->thresh_image);
        k->unmasked[which] = 0;
    }
    kx_model_update_rows rows;
    if (!kx_model_update_begin(&rows, model, frame, exclusion_mask, k->similarity_update)) return;
    const int32_t h = zv_image_get_height(frame);
    const int32_t threads = kx_workers_plan(k->workers, zv_image_get_width(frame), h);
    if (threads > 1) {
        update_job job = {&rows, h};
        const kx_workers_job bands = {update_band_part, &job, 1, threads, h};
        kx_workers_run(k->workers, &bands);
    } else {
        kx_model_update_rows_run(&rows, 0, h);
    }
    kx_model_update_end(&rows);
}

extern "C" {

KX_API void korvix_update(korvix* k, const zv_image* frame, const zv_image* exclusion_mask) {
    if (!k || !frame || !exclusion_mask || !fits_handle(k, frame, ZV_FORMAT_U8) ||
        !fits_handle(k, exclusion_mask, ZV_FORMAT_BINARY)) {
        LOGGER_ERROR("Invalid params");
        return;
    }

    kx_model_increment_iterations_since_update(k->fast_model);
    kx_model_increment_iterations_since_update(k->slow_model);

    // Both models learn through the same operation: by similarity or first
    // in, first out.
    kx_model* model = model_to_learn(k, 0);
    if (model) learn(k, model, frame, exclusion_mask);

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
