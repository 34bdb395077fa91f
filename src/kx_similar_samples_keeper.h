/* kx_similar_samples_keeper: per sample, a mask of where it lies within a
 * fixed distance of the current frame, keyed by the frame's time stamp. */
#ifndef KORVIX_KX_SIMILAR_SAMPLES_KEEPER_H
#define KORVIX_KX_SIMILAR_SAMPLES_KEEPER_H

#include <stdint.h>

#include <korvix/export.h>
#include <korvix/zv_image.h>

KX_EXTERN_C_BEGIN

typedef struct kx_similar_samples_keeper {
    int32_t num_samples;
    int32_t similarity_thresh;   /* value convention; 2570 = 10 grey levels */
    zv_image** similar;          /* num_samples masks, NULL until first made */
    zv_image* difference;        /* work image of get */
    uint8_t* difference_pixels;
    int32_t difference_stride;
    int32_t width;               /* size of every difference image and mask */
    int32_t height;
} kx_similar_samples_keeper;

/* New keeper, or NULL ("Invalid params"; a failed allocation is reported and
 * leaves nothing behind). */
KX_API kx_similar_samples_keeper* kx_similar_samples_keeper_create(int32_t num_samples,
                                                                   int32_t similarity_thresh,
                                                                   int32_t width, int32_t height);
KX_API void kx_similar_samples_keeper_delete(kx_similar_samples_keeper* keeper);
/* Makes the mask of sample index from a difference image, unless that
 * sample's mask already carries the difference's time stamp (the first mask
 * made for a frame stays). False for bad arguments, including a difference of
 * another size, or when the mask cannot be made (the old mask is kept). */
KX_API uint8_t kx_similar_samples_keeper_add(kx_similar_samples_keeper* keeper, int32_t index,
                                             zv_image* difference);
/* The masks for frame, recomputing only those that are missing or carry
 * another time stamp (reading only those samples). NULL for bad arguments or a
 * mask that could not be brought up to date. */
KX_API zv_image** kx_similar_samples_keeper_get(kx_similar_samples_keeper* keeper,
                                                zv_image* const* samples, const zv_image* frame);
/* For a matching that writes the masks itself: for each of the first count
 * samples, masks[i] = NULL where the mask already carries time, else a new
 * mask image stamped with time that replaces the old one and that the caller
 * must fill before the keeper is used again. When a new mask cannot be made,
 * every mask replaced so far in this call is dropped (its slot NULL, so that
 * get recomputes it) and the result is 0; else 1. */
KX_API uint8_t kx_similar_samples_keeper_renew(kx_similar_samples_keeper* keeper, int32_t count,
                                               int64_t time, zv_image** masks);

KX_EXTERN_C_END

#endif
