// kx_model: the samples of one background model, matching a frame against
// them, learning frames and carrying the samples along a camera move.
#include "kx_model.h"

#include <korvix/logger.h>
#include <korvix/zv_system.h>

#include "kx_similar_samples_keeper.h"
#include "kx_similarity_updater.h"
#include "kx_tools.h"
#include "kernels/fused.h"
#include "kernels/kernels.h"

namespace {

// Distance below which a sample counts as similar to the frame: 10 grey levels.
constexpr int32_t kSimilarityThresh = 2570;
// Every 20th similarity update after filling rewrites one whole sample.
constexpr int32_t kForceUpdateRate = 20;
// One grey level in the value convention of the image library.
constexpr int32_t kOneGreyLevel = 257;

int model_width(const kx_model* model) { return zv_image_get_width(model->difference); }
int model_height(const kx_model* model) { return zv_image_get_height(model->difference); }

// True when image is present, of the given format and of the model's size.
bool fits_model(const kx_model* model, const zv_image* image, int format) {
    return image && zv_image_get_format(image) == format &&
           zv_image_get_width(image) == model_width(model) &&
           zv_image_get_height(image) == model_height(model);
}

// Deletes the filled samples and empties their slots; the array stays.
void release_samples(kx_model* model) {
    for (int32_t i = 0; i < model->num_filled; ++i) {
        zv_image_delete(model->samples[i]);
        model->samples[i] = nullptr;
    }
    model->num_filled = 0;
}

// Frees a model in any state of construction.
void destroy(kx_model* model) {
    if (model->samples) {
        release_samples(model);
        zv_free(model->samples);
        model->samples = nullptr;
    }
    kx_similar_samples_keeper_delete(model->keeper);
    kx_similarity_updater_delete(model->updater);
    zv_image_delete(model->sample_matches);
    zv_image_delete(model->difference);
    zv_free(model);
}

// A new image of the given format and size, cleared, or NULL.
zv_image* create_cleared(int format, int32_t width, int32_t height) {
    zv_image* image = zv_image_create(nullptr, ZV_CREATE_DEFAULT, format, width, height, nullptr);
    if (image && !zv_logic_single(image, 0, ZV_LOGIC_CLEAR)) {
        zv_image_delete(image);
        image = nullptr;
    }
    return image;
}

// D(x, y) = min over the sample's 3x3 neighbourhood of |F(x, y) - S(x', y')|,
// positions outside the image left out; the frame has the sample's size.
// The row kernel leaves out the columns beyond either end of a row; a row
// outside the image is replaced by the centre row, whose positions count
// anyway, so the minimum is unchanged.
void neighbor_difference(kx_model* model, const zv_image* sample, const zv_image* frame) {
    int32_t s_stride = 0, f_stride = 0;
    const uint8_t* s = zv_image_read_pixels_c(sample, 0, &s_stride);
    const uint8_t* f = zv_image_read_pixels_c(frame, 0, &f_stride);
    const int w = zv_image_get_width(sample);
    const int h = zv_image_get_height(sample);
    const ptrdiff_t ss = s_stride, fs = f_stride, ds = model->difference_stride;
    uint8_t* d = model->difference_pixels;
    const auto min_abs9 = zv_kernels_get()->min_abs9;

    min_abs9(d, f, s, s, h > 1 ? s + ss : s, w);
    for (int y = 1; y + 1 < h; ++y) {
        const uint8_t* sr = s + y * ss;
        min_abs9(d + y * ds, f + y * fs, sr - ss, sr, sr + ss, w);
    }
    if (h > 1) {
        const uint8_t* sr = s + (h - 1) * ss;
        min_abs9(d + (h - 1) * ds, f + (h - 1) * fs, sr - ss, sr, sr, w);
    }
}

// Appends the samples of model to the row record of rows, each with its bit
// plane from planes (NULL: no bits), and their strides.
void add_samples(kx_model_match_rows* rows, const kx_model* model, uint8_t* const* planes) {
    kx_fused_match_row& row = rows->row;
    for (int32_t i = 0; i < model->num_filled; ++i) {
        int32_t stride = 0;
        const int j = row.count++;
        row.centre[j] = zv_image_read_pixels_c(model->samples[i], 0, &stride);
        rows->sample_strides[j] = stride;
        row.bits[j] = planes ? planes[i] : nullptr;
    }
    if (model->keeper && model->keeper->bits_stride) rows->bits_stride = model->keeper->bits_stride;
}

// The record and strides of a matching of width x height pixels against frame.
void begin_rows(kx_model_match_rows* rows, const zv_image* frame, int w, int h, int neighbor,
                const kx_fused_kernels* fused) {
    *rows = kx_model_match_rows{};
    int32_t f_stride = 0;
    rows->row.frame = zv_image_read_pixels_c(frame, 0, &f_stride);
    rows->frame_stride = f_stride;
    rows->row.width = w;
    rows->row.neighbor = neighbor;
    rows->height = h;
    rows->fused = fused;
}

// Samples of many megabytes come from memory rather than the last-level
// cache: they are then fetched a row of 768 pixels ahead, and the results of
// both models' matching (the foreground, the thresholds' copy), which the
// rest of the frame's matching does not read, are stored past the caches.
void set_large_hints(kx_model_match_rows* rows) {
    const bool large = int64_t(rows->row.width) * rows->height * rows->row.count >= (int64_t(8) << 20);
    rows->row.prefetch = large ? 768 : 0;
    rows->row.stream = large && rows->row.foreground;
}

// Matching in one pass over the frame: per pixel, every sample's difference,
// its match against the threshold, the count or mask and the similarity bits,
// with the same results as the sequence of whole-image operations. planes[i]
// is the keeper's bit plane to renew for sample i, or NULL where it is current
// or not kept.
zv_image* match_fused(kx_model* model, const zv_image* frame, const zv_image* thresh_image,
                      uint8_t* const* planes, const kx_fused_kernels* fused) {
    kx_model_match_rows rows;
    begin_rows(&rows, frame, model_width(model), model_height(model), model->neighbor_difference, fused);
    add_samples(&rows, model, planes);
    rows.row.binary = model->binary_matches;
    rows.row.similar_below = model->similarity_update ? kx_tools_grey_limit(model->keeper->similarity_thresh) : 0;
    set_large_hints(&rows);
    int32_t t_stride = 0, m_stride = 0;
    const uint8_t* t = zv_image_read_pixels_c(thresh_image, 0, &t_stride);
    uint8_t* m = zv_image_write_pixels_c(model->sample_matches, 0, &m_stride);
    for (int y = 0; y < rows.height; ++y)
        kx_model_match_row(&rows, y, t + ptrdiff_t(y) * t_stride, m + ptrdiff_t(y) * m_stride,
                           model->difference_pixels + ptrdiff_t(y) * model->difference_stride, nullptr);
    fused->finish();
    if (model->similarity_update) zv_image_set_time(model->difference, zv_image_get_time(frame));
    return model->sample_matches;
}

// The fused kernels when the one-pass matching of model applies: initialised,
// and with no more samples than a pass takes.
const kx_fused_kernels* one_pass_kernels(const kx_model* model) {
    if (!model || model->num_filled < model->num_samples || model->num_filled > KX_FUSED_MAX_SAMPLES) return nullptr;
    return kx_fused_kernels_get();
}

}  // namespace

extern "C" {

kx_model* kx_model_create(int32_t width, int32_t height, int32_t num_samples,
                          int32_t update_interval, uint8_t binary_matches,
                          uint8_t similarity_update) {
    if (width <= 0 || height <= 0 || num_samples <= 0 || update_interval <= 0) {
        LOGGER_ERROR("Invalid params");
        return nullptr;
    }
    kx_model* model = static_cast<kx_model*>(zv_calloc(1, sizeof(kx_model)));
    if (!model) {
        LOGGER_ERROR("Failed to allocate model");
        return nullptr;
    }
    model->update_interval = update_interval;
    model->iterations_since_update = update_interval;
    model->num_samples = num_samples;
    model->binary_matches = binary_matches ? 1 : 0;
    model->similarity_update = similarity_update ? 1 : 0;

    model->samples =
        static_cast<zv_image**>(zv_calloc(static_cast<size_t>(num_samples), sizeof(zv_image*)));
    if (!model->samples) {
        LOGGER_ERROR("Failed to allocate samples");
        destroy(model);
        return nullptr;
    }
    model->sample_matches =
        create_cleared(binary_matches ? ZV_FORMAT_BINARY : ZV_FORMAT_U8, width, height);
    if (!model->sample_matches) {
        LOGGER_ERROR("Failed to create sample matches");
        destroy(model);
        return nullptr;
    }
    model->difference = create_cleared(ZV_FORMAT_U8, width, height);
    if (!model->difference) {
        LOGGER_ERROR("Failed to create difference image");
        destroy(model);
        return nullptr;
    }
    model->difference_pixels = zv_image_write_pixels_c(model->difference, 0, &model->difference_stride);
    if (!model->difference_pixels) {
        LOGGER_ERROR("Failed to create difference image");
        destroy(model);
        return nullptr;
    }
    if (model->similarity_update) {
        model->keeper = kx_similar_samples_keeper_create(num_samples, kSimilarityThresh, width, height);
        if (!model->keeper) {
            LOGGER_ERROR("Failed to create similar samples keeper");
            destroy(model);
            return nullptr;
        }
        model->updater = kx_similarity_updater_create(width, height, num_samples, kSimilarityThresh);
        if (!model->updater) {
            LOGGER_ERROR("Failed to create similarity updater");
            destroy(model);
            return nullptr;
        }
        kx_similarity_updater_set_force_update_rate(model->updater, kForceUpdateRate);
    }
    return model;
}

void kx_model_delete(kx_model* model) {
    if (!model) return;
    destroy(model);
}

void kx_model_reset(kx_model* model) {
    if (!model) {
        LOGGER_ERROR("Invalid param");
        return;
    }
    release_samples(model);
    model->iterations_since_update = model->update_interval;
    if (model->similarity_update) kx_similarity_updater_reset(model->updater);
}

uint8_t kx_model_is_initialized(const kx_model* model) {
    if (!model) {
        LOGGER_ERROR("Invalid param");
        return 0;
    }
    return model->num_filled >= model->num_samples;
}

uint8_t kx_model_want_to_update(const kx_model* model) {
    if (!model) {
        LOGGER_ERROR("Invalid param");
        return 0;
    }
    return model->iterations_since_update >= model->update_interval;
}

void kx_model_increment_iterations_since_update(kx_model* model) {
    if (!model) {
        LOGGER_ERROR("Invalid param");
        return;
    }
    // Saturates so that a model left alone for long keeps wanting its update.
    if (model->iterations_since_update < INT32_MAX) ++model->iterations_since_update;
}

void kx_model_set_neighbor_difference(kx_model* model, uint8_t neighbor_difference) {
    if (!model) {
        LOGGER_ERROR("Invalid param");
        return;
    }
    model->neighbor_difference = neighbor_difference ? 1 : 0;
}

zv_image* kx_model_calc_sample_matches(kx_model* model, const zv_image* frame,
                                       const zv_image* thresh_image) {
    if (!model || !fits_model(model, frame, ZV_FORMAT_U8) ||
        !fits_model(model, thresh_image, ZV_FORMAT_U8)) {
        LOGGER_ERROR("Invalid params");
        return nullptr;
    }
    if (!kx_model_is_initialized(model)) {
        LOGGER_ERROR("kx_mobel not initialized");
        return nullptr;
    }
    const kx_fused_kernels* fused = one_pass_kernels(model);
    if (fused) {
        // The masks to renew are taken first: a failure then changes nothing.
        uint8_t* planes[KX_FUSED_MAX_SAMPLES] = {};
        if (model->similarity_update &&
            !kx_similar_samples_keeper_renew(model->keeper, model->num_filled,
                                             zv_image_get_time(frame), planes)) {
            LOGGER_ERROR("Failed to make the similarity masks");
            return nullptr;
        }
        return match_fused(model, frame, thresh_image, planes, fused);
    }
    // The reference: one whole-image operation after the other.
    zv_logic_single(model->sample_matches, 0, ZV_LOGIC_CLEAR);
    // zv_thresh_pixel only reads the threshold image it is handed.
    zv_image* const threshold = const_cast<zv_image*>(thresh_image);
    const int32_t one = kOneGreyLevel;
    for (int32_t i = 0; i < model->num_filled; ++i) {
        const zv_image* sample = model->samples[i];
        if (model->neighbor_difference) {
            neighbor_difference(model, sample, frame);
        } else if (kx_tools_calculate_sub_abs(model->difference_pixels, model->difference_stride,
                                              sample, frame) != 0) {
            LOGGER_ERROR("Failed to compute sample difference");
            return nullptr;
        }
        zv_image* match = zv_thresh_pixel(model->difference, 0, ZV_CMP_BELOW, &threshold);
        if (!match) {
            LOGGER_ERROR("Failed to match sample");
            return nullptr;
        }
        int ok = model->binary_matches
                     ? zv_logic_double(model->sample_matches, match, 0, 1, ZV_LOGIC_OR) != nullptr
                     : zv_cond_single(model->sample_matches, match, 0, ZV_PIX_ADD, &one);
        zv_image_delete(match);
        if (!ok) {
            LOGGER_ERROR("Failed to match sample");
            return nullptr;
        }
        if (model->similarity_update) {
            zv_image_set_time(model->difference, zv_image_get_time(frame));
            kx_similar_samples_keeper_add(model->keeper, i, model->difference);
        }
    }
    return model->sample_matches;
}

uint8_t kx_model_pair_applies(const kx_model* first, const kx_model* second) {
    return one_pass_kernels(first) && one_pass_kernels(second) &&
           first->neighbor_difference == second->neighbor_difference &&
           model_width(first) == model_width(second) && model_height(first) == model_height(second);
}

int32_t kx_model_pair_begin(kx_model_match_rows* rows, kx_model* first, kx_model* second,
                            uint8_t masks_of_first, const zv_image* frame, int32_t min_matches) {
    if (!rows || !first || !second || !fits_model(first, frame, ZV_FORMAT_U8) ||
        !fits_model(second, frame, ZV_FORMAT_U8) || model_width(first) != model_width(second) ||
        model_height(first) != model_height(second) || min_matches < 0) {
        LOGGER_ERROR("Invalid params");
        return -1;
    }
    const kx_fused_kernels* fused = one_pass_kernels(first);
    if (!fused || !one_pass_kernels(second) || first->neighbor_difference != second->neighbor_difference)
        return 0;
    // The masks to renew are taken first: a failure then changes nothing.
    uint8_t* planes[KX_FUSED_MAX_SAMPLES] = {};
    const bool masks = masks_of_first && first->similarity_update;
    if (masks && !kx_similar_samples_keeper_renew(first->keeper, first->num_filled,
                                                  zv_image_get_time(frame), planes)) {
        LOGGER_ERROR("Failed to make the similarity masks");
        return -1;
    }
    begin_rows(rows, frame, model_width(first), model_height(first), first->neighbor_difference, fused);
    add_samples(rows, first, masks ? planes : nullptr);
    add_samples(rows, second, nullptr);
    rows->row.foreground = 1;
    rows->row.min_matches = min_matches > 255 ? 255 : min_matches;
    rows->row.similar_below = masks ? kx_tools_grey_limit(first->keeper->similarity_thresh) : 0;
    set_large_hints(rows);
    return 1;
}

void kx_model_match_row(const kx_model_match_rows* rows, int32_t y, const uint8_t* thresh, uint8_t* out,
                        uint8_t* difference, uint8_t* thresh_copy) {
    const kx_fused_match_row& first = rows->row;
    // Only the fields and samples in use are copied: the record's arrays are large.
    kx_fused_match_row row;
    const ptrdiff_t yy = y;
    row.frame = first.frame + yy * rows->frame_stride;
    row.thresh = thresh;
    row.matches = out;
    row.difference = difference;
    row.count = first.count;
    row.width = first.width;
    row.binary = first.binary;
    row.neighbor = first.neighbor;
    row.similar_below = first.similar_below;
    row.prefetch = first.prefetch;
    row.foreground = first.foreground;
    row.min_matches = first.min_matches;
    row.thresh_copy = thresh_copy;
    row.stream = first.stream;
    // The kernel reads the rows above and below only for the neighbourhood
    // form; rows beyond the image are replaced by the centre row, which
    // counts anyway.
    const ptrdiff_t up = y > 0 ? 1 : 0, down = y + 1 < rows->height ? 1 : 0;
    for (int i = 0; i < row.count; ++i) {
        const ptrdiff_t stride = rows->sample_strides[i];
        row.centre[i] = first.centre[i] + yy * stride;
        row.above[i] = row.neighbor ? row.centre[i] - up * stride : row.centre[i];
        row.below[i] = row.neighbor ? row.centre[i] + down * stride : row.centre[i];
        row.bits[i] = first.bits[i] ? first.bits[i] + yy * rows->bits_stride : nullptr;
    }
    rows->fused->match_row(&row);
}

void kx_model_pair_end(const kx_model_match_rows* rows) {
    if (rows && rows->fused) rows->fused->finish();
}

void kx_model_update(kx_model* model, const zv_image* frame, const zv_image* exclusion_mask) {
    if (!model || !fits_model(model, frame, ZV_FORMAT_U8) ||
        !fits_model(model, exclusion_mask, ZV_FORMAT_BINARY)) {
        LOGGER_ERROR("Invalid params");
        return;
    }
    const int32_t n = model->num_samples;
    // The new sample is complete before any slot changes, so a failed copy
    // leaves the model as it was.
    zv_image* fresh = zv_image_copy(frame, ZV_COPY_DATA, nullptr);
    if (!fresh) {
        LOGGER_ERROR("Failed to copy frame");
        return;
    }
    zv_image* oldest = model->samples[n - 1];
    if (oldest) {
        if (!zv_cond_double(fresh, oldest, exclusion_mask, 0, ZV_PIX_COPY, nullptr)) {
            zv_image_delete(fresh);
            LOGGER_ERROR("Failed to keep excluded pixels");
            return;
        }
        zv_image_delete(oldest);
    }
    for (int32_t i = n - 2; i >= 0; --i) model->samples[i + 1] = model->samples[i];
    model->samples[0] = fresh;
    model->iterations_since_update = 0;
    if (model->num_filled < n) ++model->num_filled;
}

void kx_model_update_similarity(kx_model* model, const zv_image* frame,
                                const zv_image* exclusion_mask) {
    if (!model || !fits_model(model, frame, ZV_FORMAT_U8) ||
        !fits_model(model, exclusion_mask, ZV_FORMAT_BINARY)) {
        LOGGER_ERROR("Invalid params");
        return;
    }
    if (!model->similarity_update) {
        LOGGER_ERROR("Similarity update is not enabled. Update is aborted.");
        return;
    }
    zv_image** similar = nullptr;
    if (kx_model_is_initialized(model)) {
        // Masks that the fused matching left as bits for this frame are used
        // as they are; otherwise the keeper hands out (and completes) images.
        const uint8_t* planes[KX_FUSED_MAX_SAMPLES];
        if (model->num_samples <= KX_FUSED_MAX_SAMPLES &&
            kx_similar_samples_keeper_get_bits(model->keeper, model->num_samples,
                                               zv_image_get_time(frame), planes) &&
            kx_similarity_updater_update_bits(model->updater, model->samples, frame, planes,
                                              model->keeper->bits_stride, exclusion_mask,
                                              &model->num_filled)) {
            model->iterations_since_update = 0;
            return;
        }
        similar = kx_similar_samples_keeper_get(model->keeper, model->samples, frame);
    }
    kx_similarity_updater_update_fused(model->updater, model->samples, frame, similar,
                                       exclusion_mask, &model->num_filled);
    model->iterations_since_update = 0;
}

int32_t kx_model_update_begin(kx_model_update_rows* rows, kx_model* model, const zv_image* frame,
                              const zv_image* exclusion_mask, uint8_t similarity) {
    if (!rows || !model || !fits_model(model, frame, ZV_FORMAT_U8) ||
        !fits_model(model, exclusion_mask, ZV_FORMAT_BINARY)) {
        LOGGER_ERROR("Invalid params");
        return 0;
    }
    *rows = kx_model_update_rows{};
    rows->model = model;
    rows->height = model_height(model);
    const bool full = kx_model_is_initialized(model) && model->num_samples <= KX_FUSED_MAX_SAMPLES;
    if (similarity) {
        const uint8_t* planes[KX_FUSED_MAX_SAMPLES];
        if (model->similarity_update && full &&
            kx_similar_samples_keeper_get_bits(model->keeper, model->num_samples, zv_image_get_time(frame), planes) &&
            kx_similarity_updater_begin_bits(model->updater, model->samples, frame, planes,
                                             model->keeper->bits_stride, exclusion_mask, &model->num_filled,
                                             &rows->similar)) {
            model->iterations_since_update = 0;
            return 1;
        }
        kx_model_update_similarity(model, frame, exclusion_mask);
        return 0;
    }
    if (!full || !kx_fused_kernels_get()) {
        kx_model_update(model, frame, exclusion_mask);
        return 0;
    }
    // The new sample is complete before any slot changes (kx_model_update_end),
    // so a failure leaves the model as it was.
    rows->fresh = zv_image_create(nullptr, ZV_CREATE_DEFAULT, ZV_FORMAT_U8, model_width(model), rows->height, nullptr);
    if (!rows->fresh) {
        LOGGER_ERROR("Failed to copy frame");
        return 0;
    }
    zv_image_set_time(rows->fresh, zv_image_get_time(frame));
    int32_t stride = 0;
    rows->fresh_pixels = zv_image_write_pixels_c(rows->fresh, 0, &stride);
    rows->fresh_stride = stride;
    rows->oldest_pixels = zv_image_read_pixels_c(model->samples[model->num_samples - 1], 0, &stride);
    rows->oldest_stride = stride;
    rows->frame_pixels = zv_image_read_pixels_c(frame, 0, &stride);
    rows->frame_stride = stride;
    rows->exclusion_pixels = zv_image_read_pixels_c(exclusion_mask, 0, &stride);
    rows->exclusion_stride = stride;
    rows->width = model_width(model);
    return 1;
}

void kx_model_update_rows_run(const kx_model_update_rows* rows, int32_t first, int32_t end) {
    if (!rows->fresh) {
        kx_similarity_updater_rows_run(&rows->similar, first, end);
        return;
    }
    // The frame's value, except where the exclusion mask keeps the oldest sample's.
    const zv_kernels* k = zv_kernels_get();
    for (int32_t y = first; y < end; ++y) {
        const ptrdiff_t yy = y;
        uint8_t* d = rows->fresh_pixels + yy * rows->fresh_stride;
        k->copy(d, rows->frame_pixels + yy * rows->frame_stride, rows->width);
        k->cond_copy(d, rows->oldest_pixels + yy * rows->oldest_stride,
                     rows->exclusion_pixels + yy * rows->exclusion_stride, rows->width);
    }
}

void kx_model_update_end(kx_model_update_rows* rows) {
    if (!rows->fresh) return;
    kx_model* model = rows->model;
    const int32_t n = model->num_samples;
    zv_image_delete(model->samples[n - 1]);
    for (int32_t i = n - 2; i >= 0; --i) model->samples[i + 1] = model->samples[i];
    model->samples[0] = rows->fresh;
    rows->fresh = nullptr;
    model->iterations_since_update = 0;
}

int32_t kx_model_move(kx_model* model, const zv_image* frame, const zv_homography* h) {
    if (!model || !h || !fits_model(model, frame, ZV_FORMAT_U8)) {
        LOGGER_ERROR("Invalid params");
        return -1;
    }
    // A homography the warp would refuse is refused before the first sample
    // is filled from the frame, so the samples keep the old view.
    if (model->num_filled > 0 && !zv_homography_is_invertible(h)) {
        LOGGER_ERROR("Failed to warp sample");
        return -1;
    }
    for (int32_t i = 0; i < model->num_filled; ++i) {
        zv_image* sample = model->samples[i];
        // Taken first: if it fails the sample has not been touched yet.
        zv_image* old = zv_image_copy(sample, ZV_COPY_DATA, nullptr);
        if (!old) {
            LOGGER_ERROR("Failed to copy sample");
            return -1;
        }
        if (!zv_logic_double(sample, frame, 0, 1, ZV_LOGIC_COPY)) {
            zv_image_delete(old);
            LOGGER_ERROR("Failed to fill sample from frame");
            return -1;
        }
        int ok = zv_warp_perspective(old, 0, h, 0, 0, sample);
        zv_image_delete(old);
        if (!ok) {
            LOGGER_ERROR("Failed to warp sample");
            return -1;
        }
    }
    return 0;
}

int32_t kx_model_get_num_filled(const kx_model* model) {
    if (!model) {
        LOGGER_ERROR("Invalid param");
        return -1;
    }
    return model->num_filled;
}

int32_t kx_model_get_num_samples(const kx_model* model) {
    if (!model) {
        LOGGER_ERROR("Invalid param");
        return -1;
    }
    return model->num_samples;
}

int32_t kx_model_get_iterations_since_update(const kx_model* model) {
    if (!model) {
        LOGGER_ERROR("Invalid param");
        return -1;
    }
    return model->iterations_since_update;
}

const zv_image* kx_model_get_sample(const kx_model* model, int32_t index) {
    if (!model || index < 0 || index >= model->num_samples) {
        LOGGER_ERROR("Invalid param");
        return nullptr;
    }
    return model->samples[index];
}

}  // extern "C"
