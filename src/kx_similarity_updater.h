/* kx_similarity_updater: decides pixel by pixel which sample takes a frame's
 * value, with a forced refresh of one whole sample every force_update_rate-th
 * update. */
#ifndef KORVIX_KX_SIMILARITY_UPDATER_H
#define KORVIX_KX_SIMILARITY_UPDATER_H

#include <stdint.h>

#include <korvix/export.h>
#include <korvix/zv_image.h>

#include "kernels/fused.h"

KX_EXTERN_C_BEGIN

typedef struct kx_similarity_updater {
    int32_t similarity_thresh;
    int32_t num_samples;
    int32_t force_update_rate;
    int32_t next_index;
    int32_t forced_index;
    int32_t updates_since_forced;
    zv_image** samples_history;   /* debug: age of each sample per pixel */
    zv_image* samples_history_max;
    int32_t width;                /* size of every frame, sample and mask */
    int32_t height;
} kx_similarity_updater;

/* New updater for frames of width x height, or NULL ("Invalid params"; a
 * failed allocation is reported and leaves nothing behind). With zv_watch_debug
 * set, keeps per-sample age images; their watches are registered either way. */
KX_API kx_similarity_updater* kx_similarity_updater_create(int32_t width, int32_t height,
                                                           int32_t num_samples,
                                                           int32_t similarity_thresh);
KX_API void kx_similarity_updater_delete(kx_similarity_updater* updater);
/* While *num_filled < num_samples, appends a copy of the frame to samples.
 * Afterwards writes each pixel open in exclusion_mask into exactly one sample,
 * guided by the similarity masks (required then). Frames, samples and masks of
 * another size or format are refused ("Invalid params") and nothing changes; a
 * failed image operation stops the update with one report, every sample
 * still a complete image. */
KX_API void kx_similarity_updater_update(kx_similarity_updater* updater, zv_image** samples,
                                         const zv_image* frame, zv_image* const* similar,
                                         const zv_image* exclusion_mask, int32_t* num_filled);
/* The same update in one pass per row where it can be (fused kernels on the
 * current kernel path, at most KX_FUSED_MAX_SAMPLES samples, no age images);
 * everything else, filling and every refusal included, goes through
 * kx_similarity_updater_update. Samples, counters and reports are those of
 * kx_similarity_updater_update; the one-pass form makes no work image and so
 * cannot fail. */
KX_API void kx_similarity_updater_update_fused(kx_similarity_updater* updater, zv_image** samples,
                                               const zv_image* frame, zv_image* const* similar,
                                               const zv_image* exclusion_mask,
                                               int32_t* num_filled);
/* The one-pass update of a full model with the similarity masks given as bit
 * planes (bit x & 7 of byte x >> 3 of each row, rows bits_stride bytes apart,
 * plane k for sample k), with the samples and counters of
 * kx_similarity_updater_update given the same masks as images. 1 when done;
 * 0, with nothing changed and nothing reported, when the one-pass form does
 * not apply (no fused kernels, a model still filling, images that do not fit,
 * age images kept): the caller then uses the image form. */
KX_API uint8_t kx_similarity_updater_update_bits(kx_similarity_updater* updater, zv_image** samples,
                                                 const zv_image* frame,
                                                 const uint8_t* const* planes, int32_t bits_stride,
                                                 const zv_image* exclusion_mask,
                                                 int32_t* num_filled);
/* kx_similarity_updater_update_bits in two steps, so that its rows can be
 * written by several threads: begin takes the same arguments (and returns 1
 * or 0 as update_bits does), advances the counters and makes rows ready;
 * then kx_similarity_updater_rows_run writes rows first .. end - 1, for every
 * row of the frame once, in any order and from several threads at once. The
 * samples, planes, frame and exclusion mask must stay as they are until the
 * last row is written. */
typedef struct kx_similarity_updater_rows {
    kx_fused_blend_bits_row row; /* row 0, the samples in the order of this update */
    ptrdiff_t sample_strides[KX_FUSED_MAX_SAMPLES];
    ptrdiff_t bits_stride;
    ptrdiff_t frame_stride;
    ptrdiff_t exclusion_stride;
    int32_t height;
    const kx_fused_kernels* fused;
} kx_similarity_updater_rows;

KX_API uint8_t kx_similarity_updater_begin_bits(kx_similarity_updater* updater, zv_image** samples,
                                                const zv_image* frame, const uint8_t* const* planes,
                                                int32_t bits_stride, const zv_image* exclusion_mask,
                                                const int32_t* num_filled, kx_similarity_updater_rows* rows);
KX_API void kx_similarity_updater_rows_run(const kx_similarity_updater_rows* rows, int32_t first,
                                           int32_t end);
KX_API void kx_similarity_updater_reset(kx_similarity_updater* updater);
KX_API void kx_similarity_updater_set_force_update_rate(kx_similarity_updater* updater,
                                                        int32_t rate);

KX_EXTERN_C_END

#endif
