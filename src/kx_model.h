/* kx_model: the learnt background of every pixel at one time scale. */
#ifndef KORVIX_KX_MODEL_H
#define KORVIX_KX_MODEL_H

#include <stdint.h>

#include <korvix/export.h>
#include <korvix/zv_image.h>

#include "kx_similar_samples_keeper.h"
#include "kx_similarity_updater.h"
#include "kernels/fused.h"

KX_EXTERN_C_BEGIN

typedef struct kx_model {
    int32_t update_interval;
    int32_t iterations_since_update;
    int32_t num_samples;
    int32_t num_filled;
    zv_image** samples;
    uint8_t similarity_update;
    kx_similar_samples_keeper* keeper;
    kx_similarity_updater* updater;
    uint8_t binary_matches;
    zv_image* sample_matches;
    zv_image* difference;
    uint8_t* difference_pixels;
    int32_t difference_stride;
    uint8_t neighbor_difference;
} kx_model;

KX_API kx_model* kx_model_create(int32_t width, int32_t height, int32_t num_samples,
                                 int32_t update_interval, uint8_t binary_matches,
                                 uint8_t similarity_update);
KX_API void kx_model_delete(kx_model* model);
KX_API void kx_model_reset(kx_model* model);
KX_API uint8_t kx_model_is_initialized(const kx_model* model);
KX_API uint8_t kx_model_want_to_update(const kx_model* model);
KX_API void kx_model_increment_iterations_since_update(kx_model* model);
KX_API void kx_model_set_neighbor_difference(kx_model* model, uint8_t neighbor_difference);

/* Matching: the model's own sample_matches (count or mask), or NULL. */
KX_API zv_image* kx_model_calc_sample_matches(kx_model* model, const zv_image* frame,
                                              const zv_image* thresh_image);

/* Matching row by row with the fused kernels: the record of row 0 of the
 * samples (and their bit planes) and what advances them. */
typedef struct kx_model_match_rows {
    kx_fused_match_row row;
    ptrdiff_t sample_strides[KX_FUSED_MAX_ROW_SAMPLES];
    ptrdiff_t bits_stride;
    ptrdiff_t frame_stride;
    int32_t height;
    const kx_fused_kernels* fused;
} kx_model_match_rows;

/* Both models of a subtractor matched against frame in one pass: the rows of
 * their samples together, the result of each row the foreground (fewer than
 * min_matches samples of the two match). Only first's similarity masks are
 * renewed for the frame, and only when masks_of_first is set; second's keep
 * what they held. 1 when rows is ready for kx_model_match_row; 0 when the
 * one-pass form does not apply (no fused kernels, a model still filling or
 * with more than KX_FUSED_MAX_SAMPLES samples, different neighbourhood
 * settings), with nothing changed and nothing reported; -1 on invalid
 * arguments or when first's masks cannot be made (reported, nothing changed). */
/* Whether kx_model_pair_begin takes these two models (it returns 0 exactly
 * when this is false); no report. */
KX_API uint8_t kx_model_pair_applies(const kx_model* first, const kx_model* second);
KX_API int32_t kx_model_pair_begin(kx_model_match_rows* rows, kx_model* first, kx_model* second,
                                   uint8_t masks_of_first, const zv_image* frame, int32_t min_matches);
/* Row y of a matching prepared by kx_model_pair_begin (or of one model's):
 * thresh is the row's thresholds, out receives its result, difference (when
 * not NULL) the last sample's difference and thresh_copy (when not NULL) a
 * copy of thresh. Rows may be matched in any order and from several threads
 * at once; each thread ends its rows with kx_model_pair_end. rows->row.stream
 * says whether out and thresh_copy are stored past the caches (large frames):
 * the thresholds are then best made in a buffer of the thread's own. */
KX_API void kx_model_match_row(const kx_model_match_rows* rows, int32_t y, const uint8_t* thresh,
                               uint8_t* out, uint8_t* difference, uint8_t* thresh_copy);
/* After the rows a thread matched, on that thread: orders its streamed stores. */
KX_API void kx_model_pair_end(const kx_model_match_rows* rows);

/* Replacement: first in, first out, or through the similarity updater. */
KX_API void kx_model_update(kx_model* model, const zv_image* frame, const zv_image* exclusion_mask);
KX_API void kx_model_update_similarity(kx_model* model, const zv_image* frame,
                                       const zv_image* exclusion_mask);

/* Learning a frame row by row, so that several threads can share the rows:
 * kx_model_update_begin checks and reports as kx_model_update_similarity
 * (similarity set) or kx_model_update does, and either makes rows ready and
 * returns 1, or does the whole update itself (while the model fills, where
 * the similarity masks are not the bit planes of matching this frame, or
 * when the one-pass form does not apply) and returns 0, as it does after a
 * refusal. After 1: kx_model_update_rows_run for every row once (bands in
 * any order, from several threads at once), then kx_model_update_end on the
 * calling thread. The frame and the mask must stay as they are until then. */
typedef struct kx_model_update_rows {
    kx_model* model;
    kx_similarity_updater_rows similar;
    /* first in, first out: the new sample, made from the frame and the oldest */
    zv_image* fresh;
    uint8_t* fresh_pixels;
    const uint8_t* oldest_pixels;
    const uint8_t* frame_pixels;
    const uint8_t* exclusion_pixels;
    ptrdiff_t fresh_stride, oldest_stride, frame_stride, exclusion_stride;
    int32_t width, height;
} kx_model_update_rows;

KX_API int32_t kx_model_update_begin(kx_model_update_rows* rows, kx_model* model, const zv_image* frame,
                                     const zv_image* exclusion_mask, uint8_t similarity);
KX_API void kx_model_update_rows_run(const kx_model_update_rows* rows, int32_t first, int32_t end);
KX_API void kx_model_update_end(kx_model_update_rows* rows);

/* Motion: warps every present sample; 0, or -1. */
KX_API int32_t kx_model_move(kx_model* model, const zv_image* frame, const zv_homography* h);

/* Read-only queries for tools and tests. */
KX_API int32_t kx_model_get_num_filled(const kx_model* model);
KX_API int32_t kx_model_get_num_samples(const kx_model* model);
KX_API int32_t kx_model_get_iterations_since_update(const kx_model* model);
KX_API const zv_image* kx_model_get_sample(const kx_model* model, int32_t index);

KX_EXTERN_C_END

#endif
