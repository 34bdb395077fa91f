/* kx_similarity_updater: decides pixel by pixel which sample takes a frame's
 * value, with a forced refresh of one whole sample every force_update_rate-th
 * update. Every step is a whole-image operation of the vision library. */
#include "kx_similarity_updater.h"

#include <stddef.h>
#include <stdint.h>

#include <korvix/logger.h>
#include <korvix/zv_system.h>

#include "kx_tools.h"
#include "kernels/fused.h"

namespace {

// Spreads each new frame over a set of samples owned by the caller. The first frames fill empty
// slots; after that each open pixel goes to the first sample in a rotating order that is similar
// there, or to the last one, except in forced updates, where one sample takes all open pixels.
// update does this with whole-image operations, while update_fused and the bit-plane functions do
// it row by row through kernels when the inputs fit. Both routes advance the same three counters
// (next_index, forced_index, updates_since_forced), so they can alternate between frames.
bool has_layout(const kx_similarity_updater* updater, const zv_image* image, int format) {
    return image && zv_image_get_format(image) == format &&
           zv_image_get_width(image) == updater->width &&
           zv_image_get_height(image) == updater->height;
}

// Looking at the first image is enough, because create makes all history images or fails. Without
// them the debug steps are skipped, even if zv_watch_debug is switched on later.
bool has_history(const kx_similarity_updater* updater) {
    return updater->samples_history && updater->samples_history[0] && updater->samples_history_max;
}

/* Frees everything the record owns and the record itself. */
void release(kx_similarity_updater* updater) {
    // create also calls this on a half-built record, where the array or some of its images may
    // still be NULL.
    if (updater->samples_history) {
        for (int32_t i = 0; i < updater->num_samples; ++i) {
            zv_image_delete(updater->samples_history[i]);
            updater->samples_history[i] = NULL;
        }
        zv_free(updater->samples_history);
        updater->samples_history = NULL;
    }
    zv_image_delete(updater->samples_history_max);
    updater->samples_history_max = NULL;
    zv_free(updater);
}

// Ages start at 0, so an image that could not be cleared is dropped rather than returned with
// undefined pixels.
zv_image* create_cleared(int32_t width, int32_t height) {
    zv_image* image = zv_image_create(NULL, ZV_CREATE_DEFAULT, ZV_FORMAT_U8, width, height, NULL);
    if (image && !zv_logic_single(image, 0, ZV_LOGIC_CLEAR)) {
        zv_image_delete(image);
        return NULL;
    }
    return image;
}

}  // namespace

/* Sample k takes the frame wherever mask is set; its age restarts at 0 there. */
static bool masked_write(kx_similarity_updater* updater, zv_image** samples, const zv_image* frame,
                         int32_t k, const zv_image* mask) {
    // The sample is written before its age. If the age step fails, the result is false although
    // the sample has already changed.
    if (!zv_cond_double(samples[k], frame, mask, 0, ZV_PIX_COPY, NULL)) return false;
    if (zv_watch_debug && has_history(updater)) {
        const int32_t v = 0;
        if (!zv_cond_single(updater->samples_history[k], mask, 0, ZV_PIX_SET, &v)) return false;
    }
    return true;
}

/* The oldest age of any sample at each pixel, into samples_history_max. */
static bool update_history_max(kx_similarity_updater* updater) {
    // Works on a copy, so the ages of sample 0 are not overwritten by the maximum.
    zv_image* m = zv_image_copy(updater->samples_history[0], ZV_COPY_DATA, NULL);
    // Each round replaces m by a new image. A failed maximum makes m NULL, which ends the loop and
    // is caught below it.
    for (int32_t i = 1; m && i < updater->num_samples; ++i) {
        zv_image* next = kx_tools_pixelwise_max(m, updater->samples_history[i]);
        zv_image_delete(m);
        m = next;
    }
    if (!m) return false;
    const bool copied = zv_pixop_double(updater->samples_history_max, m, 0, 1, ZV_PIX_COPY, NULL);
    zv_image_delete(m);
    return copied;
}

/* Writes every pixel open in closed (a copy of the exclusion mask) into exactly
 * one sample; closed is consumed. False when an operation failed. */
static bool normal_update(kx_similarity_updater* updater, zv_image** samples, const zv_image* frame,
                          zv_image* const* similar, zv_image* closed) {
    const int32_t n = updater->num_samples;
    // With 3 samples and next_index 1 the order is 1, 2, 0, and sample 0 takes what is left.
    int32_t k = updater->next_index;
    // Only n - 1 samples are asked for similarity. With a single sample the loop does not run and
    // sample 0 takes every open pixel.
    for (int32_t step = 0; step < n - 1; ++step) {
        /* The pixels where sample k is similar and no earlier sample took the value. */
        zv_image* taken = zv_image_copy(similar[k], ZV_COPY_DATA, NULL);
        if (!taken) return false;
        // The order of the three steps matters: closed must gain the taken pixels before the next
        // sample looks. A pixel similar in both samples 1 and 2 is then written to 1 alone.
        const bool ok = zv_logic_double(taken, closed, 0, 1, ZV_LOGIC_ANDNOT) &&
                        masked_write(updater, samples, frame, k, taken) &&
                        zv_logic_double(closed, taken, 0, 1, ZV_LOGIC_OR);
        zv_image_delete(taken);
        if (!ok) return false;
        k = (k + 1) % n;
    }
    /* The last sample of the order takes every pixel still open. */
    if (!zv_logic_single(closed, 0, ZV_LOGIC_NOT)) return false;
    // After the inversion closed is set exactly where the pixel is neither excluded nor taken, so
    // excluded pixels keep their old value in every sample.
    if (!masked_write(updater, samples, frame, k, closed)) return false;
    // Moving the start also moves the sample that takes the leftovers: with 3 samples, start 1
    // ends at 0 and start 2 ends at 1. After a failure the start stays where it was.
    updater->next_index = (updater->next_index + 1) % n;
    return true;
}

extern "C" {

KX_API kx_similarity_updater* kx_similarity_updater_create(int32_t width, int32_t height,
                                                           int32_t num_samples,
                                                           int32_t similarity_thresh) {
    if (width <= 0 || height <= 0 || num_samples <= 0 || similarity_thresh <= 0) {
        LOGGER_ERROR("Invalid params");
        return NULL;
    }
    // Zeroed, so all counters start at 0 and forced updates are off until a rate is set.
    kx_similarity_updater* updater =
        static_cast<kx_similarity_updater*>(zv_calloc(1, sizeof(kx_similarity_updater)));
    if (!updater) {
        LOGGER_ERROR("Allocating the updater failed.");
        return NULL;
    }
    updater->similarity_thresh = similarity_thresh;
    updater->num_samples = num_samples;
    updater->width = width;
    updater->height = height;
    updater->samples_history =
        static_cast<zv_image**>(zv_calloc(static_cast<size_t>(num_samples), sizeof(zv_image*)));
    if (!updater->samples_history) {
        LOGGER_ERROR("Allocating the sample history failed.");
        release(updater);
        return NULL;
    }
    // Whether ages are kept is settled here, once for the life of the updater.
    if (zv_watch_debug) {
        for (int32_t i = 0; i < num_samples; ++i) {
            updater->samples_history[i] = create_cleared(width, height);
            if (!updater->samples_history[i]) {
                LOGGER_ERROR("Creating the sample history images failed.");
                release(updater);
                return NULL;
            }
        }
        updater->samples_history_max = create_cleared(width, height);
        if (!updater->samples_history_max) {
            LOGGER_ERROR("Creating the sample history images failed.");
            release(updater);
            return NULL;
        }
    }
    /* Watched whether or not the images exist; the variables then hold NULL. */
    for (int32_t i = 0; i < num_samples; ++i)
        zv_watch_register(&updater->samples_history[i], ZV_WATCH_IMAGE, sizeof(zv_image*), NULL,
                          0, 1, __LINE__, __FILE__, "kx_updater->samples_history[i]");
    // The watch is given addresses inside memory the updater owns, which is why delete has to
    // unregister them before anything is freed.
    zv_watch_register(&updater->samples_history_max, ZV_WATCH_IMAGE, sizeof(zv_image*), NULL, 0,
                      1, __LINE__, __FILE__, "kx_updater->samples_history_max");
    return updater;
}

// The samples are not touched; they belong to the caller.
KX_API void kx_similarity_updater_delete(kx_similarity_updater* updater) {
    if (!updater) return;
    for (int32_t i = 0; i < updater->num_samples; ++i)
        zv_watch_unregister(&updater->samples_history[i]);
    zv_watch_unregister(&updater->samples_history_max);
    release(updater);
}

// Either fills one empty slot or performs one forced or normal update. There is no return value:
// failures are only logged, and num_filled changes only when a slot was filled.
KX_API void kx_similarity_updater_update(kx_similarity_updater* updater, zv_image** samples,
                                         const zv_image* frame, zv_image* const* similar,
                                         const zv_image* exclusion_mask, int32_t* num_filled) {
    if (!updater || !samples || !frame || !exclusion_mask || !num_filled) {
        LOGGER_ERROR("Invalid params");
        return;
    }
    const int32_t n = updater->num_samples;
    if (*num_filled < 0 || *num_filled > n || !has_layout(updater, frame, ZV_FORMAT_U8) ||
        !has_layout(updater, exclusion_mask, ZV_FORMAT_BINARY)) {
        LOGGER_ERROR("Invalid params");
        return;
    }

    // While filling, the whole frame is copied, excluded pixels included, similar may be NULL and
    // no counter moves. With 20 samples the first 20 successful calls do only this.
    if (*num_filled < n) {
        zv_image* copy = zv_image_copy(frame, ZV_COPY_DATA, NULL);
        if (!copy) {
            LOGGER_ERROR("Copying the frame into a new sample failed.");
            return;
        }
        // The count is raised only after the copy is stored, so a failed copy leaves the slot to
        // the next call. The caller's array owns the copy from now on.
        samples[*num_filled] = copy;
        *num_filled += 1;
        return;
    }

    if (!similar) {
        LOGGER_ERROR("After the initialization phase, similar samples must be provided.");
        return;
    }
    // All samples and masks are checked before the first write, so a refused argument cannot leave
    // the set half updated.
    for (int32_t i = 0; i < n; ++i) {
        if (!has_layout(updater, samples[i], ZV_FORMAT_U8) ||
            !has_layout(updater, similar[i], ZV_FORMAT_BINARY)) {
            LOGGER_ERROR("Invalid params");
            return;
        }
    }

    /* Taken first, so that a failure here leaves every counter as it was. */
    zv_image* closed = zv_image_copy(exclusion_mask, ZV_COPY_DATA, NULL);
    if (!closed) {
        LOGGER_ERROR("Updating the samples failed.");
        return;
    }

    /* Without forced updates the count keeps climbing; it stops short of overflow. */
    if (updater->updates_since_forced < INT32_MAX) updater->updates_since_forced += 1;
    const bool debug = zv_watch_debug && has_history(updater);
    bool ok = true;
    // All ages rise by one level (257 in the value convention, where 2570 is 10) before the
    // writes. The other way round, pixels written in this update would show age 1 instead of 0.
    if (debug) {
        const int32_t one_level = 257;
        for (int32_t i = 0; ok && i < n; ++i)
            ok = zv_pixop_single(updater->samples_history[i], 0, ZV_PIX_ADD, &one_level) != 0;
    }

    // The count was raised just above, so at rate 16 the 16th update after the last forced one is
    // forced.
    if (ok && updater->force_update_rate > 0 &&
        updater->updates_since_forced >= updater->force_update_rate) {
        /* Forced: one whole sample takes the frame wherever it is not excluded. */
        ok = zv_logic_single(closed, 0, ZV_LOGIC_NOT) &&
             masked_write(updater, samples, frame, updater->forced_index, closed);
        // next_index is left alone, so the normal order goes on after a forced update where it
        // stopped. After a failure the count is not reset, and the next update tries the same
        // sample again.
        if (ok) {
            updater->forced_index = (updater->forced_index + 1) % n;
            updater->updates_since_forced = 0;
        }
    } else if (ok) {
        ok = normal_update(updater, samples, frame, similar, closed);
    }
    // normal_update uses up the contents of closed but does not free it, so both branches end
    // here.
    zv_image_delete(closed);
    // Some samples may already hold new pixels at this point; nothing is rolled back.
    if (!ok) {
        LOGGER_ERROR("Updating the samples failed.");
        return;
    }

    // Runs after the writes so that the restarted ages count. The samples are already updated, so
    // a failure here is only reported.
    if (debug && !update_history_max(updater))
        LOGGER_ERROR("Updating the oldest sample age failed.");
}

}  // extern "C"

namespace {

/* True when a one-pass update can stand for the whole-image sequence: the
 * model is full, the samples fit and no debug history is kept. */
bool one_pass_fits(const kx_similarity_updater* updater, zv_image* const* samples,
                   const zv_image* frame, const zv_image* exclusion_mask, const int32_t* num_filled) {
    // The NULL tests come first because the later ones read through the pointers. The limit on
    // num_samples protects the fixed-size arrays of the one-pass functions.
    if (!updater || !samples || !frame || !exclusion_mask || !num_filled ||
        *num_filled != updater->num_samples || updater->num_samples > KX_FUSED_MAX_SAMPLES ||
        (zv_watch_debug && has_history(updater)) || !has_layout(updater, frame, ZV_FORMAT_U8) ||
        !has_layout(updater, exclusion_mask, ZV_FORMAT_BINARY))
        return false;
    // The similarity masks are not looked at, since they come as images or as bit planes; each
    // caller checks its own form.
    for (int32_t i = 0; i < updater->num_samples; ++i)
        if (!has_layout(updater, samples[i], ZV_FORMAT_U8)) return false;
    return true;
}

/* The samples in the order of this update, and the counters advanced as the
 * update advances them: the forced sample alone, or next_index onwards with
 * the last of the order taking what is left. Returns the number of samples
 * the rows take. */
int32_t plan_order(kx_similarity_updater* updater, int32_t* order) {
    // Changes the counters, so it must run once per update and only after every check that could
    // still refuse it.
    const int32_t n = updater->num_samples;
    if (updater->updates_since_forced < INT32_MAX) updater->updates_since_forced += 1;
    const bool forced = updater->force_update_rate > 0 &&
                        updater->updates_since_forced >= updater->force_update_rate;
    const int32_t count = forced ? 1 : n;
    const int32_t first = forced ? updater->forced_index : updater->next_index;
    // With 4 samples and next_index 2 the order is 2, 3, 0, 1. A forced update yields forced_index
    // alone.
    for (int32_t j = 0; j < count; ++j) order[j] = (first + j) % n;
    if (forced) {
        updater->forced_index = (updater->forced_index + 1) % n;
        updater->updates_since_forced = 0;
    } else {
        updater->next_index = (updater->next_index + 1) % n;
    }
    return count;
}

/* The similarity update in one pass over the rows. Mask k of row y comes from
 * mask_row(k, y); the row kernel takes the samples in the order of this
 * update. */
template <typename Row, typename MaskRow, typename Kernel>
void update_in_one_pass(kx_similarity_updater* updater, zv_image** samples, const zv_image* frame,
                        const zv_image* exclusion_mask, MaskRow mask_row, Kernel kernel) {
    // Expects arguments that one_pass_fits has accepted: it checks nothing and has no way to
    // report a failure.
    int32_t order[KX_FUSED_MAX_SAMPLES];
    const int32_t count = plan_order(updater, order);
    uint8_t* sample_pixels[KX_FUSED_MAX_SAMPLES];
    ptrdiff_t sample_strides[KX_FUSED_MAX_SAMPLES];
    // These arrays go by position in the order, not by sample number: slot 0 is the sample asked
    // first.
    for (int32_t j = 0; j < count; ++j) {
        int32_t stride = 0;
        sample_pixels[j] = zv_image_write_pixels_c(samples[order[j]], 0, &stride);
        sample_strides[j] = stride;
    }
    int32_t f_stride = 0, e_stride = 0;
    const uint8_t* f = zv_image_read_pixels_c(frame, 0, &f_stride);
    const uint8_t* e = zv_image_read_pixels_c(exclusion_mask, 0, &e_stride);
    Row row = {};
    row.count = count;
    row.width = updater->width;
    for (int32_t y = 0; y < updater->height; ++y) {
        row.frame = f + ptrdiff_t(y) * f_stride;
        row.exclusion = e + ptrdiff_t(y) * e_stride;
        for (int32_t j = 0; j < count; ++j) {
            row.samples[j] = sample_pixels[j] + ptrdiff_t(y) * sample_strides[j];
            // Gets both the slot j to fill and the sample number order[j] to read from; mixing
            // them up would pair a sample with another sample's mask.
            mask_row(row, j, order[j], y);
        }
        kernel(&row);
    }
}

}  // namespace

extern "C" {

// Meant to be callable wherever update is: filling, debug ages, too many samples or bad arguments
// all go to update, which also does the logging.
KX_API void kx_similarity_updater_update_fused(kx_similarity_updater* updater, zv_image** samples,
                                               const zv_image* frame, zv_image* const* similar,
                                               const zv_image* exclusion_mask,
                                               int32_t* num_filled) {
    const kx_fused_kernels* fused = kx_fused_kernels_get();
    bool one_pass = fused && similar && one_pass_fits(updater, samples, frame, exclusion_mask, num_filled);
    // Checked here because the row loop reads these masks without further tests.
    for (int32_t i = 0; one_pass && i < updater->num_samples; ++i)
        one_pass = has_layout(updater, similar[i], ZV_FORMAT_BINARY);
    if (!one_pass) {
        // Reached before plan_order has run, so the counters advance once, inside update.
        kx_similarity_updater_update(updater, samples, frame, similar, exclusion_mask, num_filled);
        return;
    }
    // Indexed by sample number, unlike the slots of the row; the lambda below translates between
    // the two.
    const uint8_t* mask_pixels[KX_FUSED_MAX_SAMPLES];
    ptrdiff_t mask_strides[KX_FUSED_MAX_SAMPLES];
    for (int32_t k = 0; k < updater->num_samples; ++k) {
        int32_t stride = 0;
        mask_pixels[k] = zv_image_read_pixels_c(similar[k], 0, &stride);
        mask_strides[k] = stride;
    }
    update_in_one_pass<kx_fused_blend_row>(
        updater, samples, frame, exclusion_mask,
        [&](kx_fused_blend_row& row, int32_t j, int32_t k, int32_t y) {
            row.masks[j] = mask_pixels[k] + ptrdiff_t(y) * mask_strides[k];
        },
        fused->blend_row);
}

// Does the set-up of a bit-plane update and leaves the pixels to kx_similarity_updater_rows_run.
// The counters advance here, so after a 1 every row from 0 to height has to be run, or the update
// counts without having been written. A 0 leaves counters, samples and rows untouched and logs
// nothing.
KX_API uint8_t kx_similarity_updater_begin_bits(kx_similarity_updater* updater, zv_image** samples,
                                                const zv_image* frame, const uint8_t* const* planes,
                                                int32_t bits_stride, const zv_image* exclusion_mask,
                                                const int32_t* num_filled, kx_similarity_updater_rows* rows) {
    const kx_fused_kernels* fused = kx_fused_kernels_get();
    // A bit row needs width / 8 bytes rounded up: 13 for width 100.
    if (!fused || !planes || !rows || !one_pass_fits(updater, samples, frame, exclusion_mask, num_filled) ||
        bits_stride < (updater->width + 7) / 8)
        return 0;
    // renew sets planes to NULL for masks that were already current, so its output may be refused
    // here; the planes from get_bits are complete. The test has to precede plan_order, which
    // cannot be undone.
    for (int32_t k = 0; k < updater->num_samples; ++k)
        if (!planes[k]) return 0;
    int32_t order[KX_FUSED_MAX_SAMPLES];
    const int32_t count = plan_order(updater, order);
    *rows = kx_similarity_updater_rows{};
    // The row stored in rows points at row 0 of every plane; rows_run adds the offsets.
    kx_fused_blend_bits_row& row = rows->row;
    row.count = count;
    row.width = updater->width;
    for (int32_t j = 0; j < count; ++j) {
        int32_t stride = 0;
        row.samples[j] = zv_image_write_pixels_c(samples[order[j]], 0, &stride);
        rows->sample_strides[j] = stride;
        // Reordered like the samples, so that slot j pairs a sample with its own mask.
        row.bits[j] = planes[order[j]];
    }
    int32_t f_stride = 0, e_stride = 0;
    row.frame = zv_image_read_pixels_c(frame, 0, &f_stride);
    row.exclusion = zv_image_read_pixels_c(exclusion_mask, 0, &e_stride);
    rows->frame_stride = f_stride;
    rows->exclusion_stride = e_stride;
    rows->bits_stride = bits_stride;
    rows->height = updater->height;
    rows->fused = fused;
    return 1;
}

// Handles rows first up to but not including end, so 240 rows can be split into 0 to 120 and 120
// to 240. The range is not checked against height. The images and planes behind rows must stay
// alive until the last call.
KX_API void kx_similarity_updater_rows_run(const kx_similarity_updater_rows* rows, int32_t first,
                                           int32_t end) {
    const kx_fused_blend_bits_row& top = rows->row;
    // A local row, so the shared record is only read. Just the first count slots are filled; the
    // rest stay uninitialised.
    kx_fused_blend_bits_row row;
    row.count = top.count;
    row.width = top.width;
    for (int32_t y = first; y < end; ++y) {
        // Widened so that row times stride is computed as ptrdiff_t for every plane.
        const ptrdiff_t yy = y;
        row.frame = top.frame + yy * rows->frame_stride;
        row.exclusion = top.exclusion + yy * rows->exclusion_stride;
        for (int32_t j = 0; j < row.count; ++j) {
            row.samples[j] = top.samples[j] + yy * rows->sample_strides[j];
            row.bits[j] = top.bits[j] + yy * rows->bits_stride;
        }
        rows->fused->blend_bits_row(&row);
    }
}

// Set-up and all rows in one call. A 0 means that nothing was changed, so the caller can still
// pass the same frame to another update function; this one does not fill empty slots.
KX_API uint8_t kx_similarity_updater_update_bits(kx_similarity_updater* updater, zv_image** samples,
                                                 const zv_image* frame,
                                                 const uint8_t* const* planes, int32_t bits_stride,
                                                 const zv_image* exclusion_mask,
                                                 int32_t* num_filled) {
    kx_similarity_updater_rows rows;
    if (!kx_similarity_updater_begin_bits(updater, samples, frame, planes, bits_stride, exclusion_mask,
                                          num_filled, &rows))
        return 0;
    kx_similarity_updater_rows_run(&rows, 0, rows.height);
    return 1;
}

// Restarts the rotation and the forced count, but keeps the forced rate. The samples and
// num_filled belong to the caller and stay as they are.
KX_API void kx_similarity_updater_reset(kx_similarity_updater* updater) {
    if (!updater) {
        LOGGER_ERROR("Invalid param");
        return;
    }
    updater->next_index = 0;
    updater->forced_index = 0;
    updater->updates_since_forced = 0;
    // Ages restart together with the counters; otherwise the debug images would go on counting
    // from before the reset.
    if (zv_watch_debug && has_history(updater)) {
        for (int32_t i = 0; i < updater->num_samples; ++i)
            zv_logic_single(updater->samples_history[i], 0, ZV_LOGIC_CLEAR);
        zv_logic_single(updater->samples_history_max, 0, ZV_LOGIC_CLEAR);
    }
}

// A rate of 0 or less turns forced updates off. The running count is kept: if it stands at 30 and
// the rate becomes 16, the very next update is forced.
KX_API void kx_similarity_updater_set_force_update_rate(kx_similarity_updater* updater,
                                                        int32_t rate) {
    if (!updater) {
        LOGGER_ERROR("Invalid param");
        return;
    }
    updater->force_update_rate = rate;
}

}  // extern "C"
