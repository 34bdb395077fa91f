/* The subtractor handle record, for the front end's source file and tests. */
#ifndef KORVIX_SRC_KORVIX_H
#define KORVIX_SRC_KORVIX_H

#include <stdint.h>

#include <korvix/korvix.h>

#include "kx_illumination.h"
#include "kx_model.h"
#include "kx_workers.h"

KX_EXTERN_C_BEGIN

struct korvix {
    int32_t min_matches;
    uint8_t binary_matches;
    uint8_t similarity_update;
    zv_image* thresh_image;
    uint8_t thresh_lut[256];
    int32_t volatility_thresh;
    kx_model* fast_model;
    kx_model* slow_model;
    kx_illumination* illumination;
    /* The workers (NULL on a handle made without them). */
    kx_workers* workers;
    /* Which models' similarity masks matching in one pass left out (fast 0,
     * slow 1) for the frame of time stamp unmasked_time: set until the
     * model's keeper gets masks again; if the model learns that frame after
     * all, its masks are made then, as that matching would have made them. */
    uint8_t unmasked[2];
    int64_t unmasked_time;
};

KX_EXTERN_C_END

#endif
