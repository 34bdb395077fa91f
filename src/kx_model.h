/* kx_model: the learnt background of every pixel at one time scale. */
#ifndef KORVIX_KX_MODEL_H
#define KORVIX_KX_MODEL_H

#include <stdint.h>

#include <korvix/export.h>
#include <korvix/zv_image.h>

#include "kx_similar_samples_keeper.h"
#include "kx_similarity_updater.h"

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

/* Replacement: first in, first out, or through the similarity updater. */
KX_API void kx_model_update(kx_model* model, const zv_image* frame, const zv_image* exclusion_mask);
KX_API void kx_model_update_similarity(kx_model* model, const zv_image* frame,
                                       const zv_image* exclusion_mask);

/* Motion: warps every present sample; 0, or -1. */
KX_API int32_t kx_model_move(kx_model* model, const zv_image* frame, const zv_homography* h);

/* Read-only queries for tools and tests. */
KX_API int32_t kx_model_get_num_filled(const kx_model* model);
KX_API int32_t kx_model_get_num_samples(const kx_model* model);
KX_API int32_t kx_model_get_iterations_since_update(const kx_model* model);
KX_API const zv_image* kx_model_get_sample(const kx_model* model, int32_t index);

KX_EXTERN_C_END

#endif
