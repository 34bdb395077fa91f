/* Fused row kernels of the matching and the similarity update: each runs the
 * whole chain of per-pixel steps that the whole-image operations would run one
 * after the other, in one pass over a row, with results bit for bit equal to
 * that chain.
 *
 * kx_fused_kernels_get() follows the kernel path of zv_kernels_set_path: NULL
 * on ZV_PATH_C, where the modules keep to their whole-image sequences (the
 * reference), the AVX2 table on ZV_PATH_AVX2 and a portable table elsewhere. */
#ifndef KORVIX_PLATFORM_KERNELS_FUSED_H
#define KORVIX_PLATFORM_KERNELS_FUSED_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Largest number of samples a fused pass takes; models with more samples use
 * the whole-image sequence. */
#define KX_FUSED_MAX_SAMPLES 32

/* One sample over one row of a model's matching against a frame.
 * D = |frame[x] - centre[x]| (plain), or with neighbor set the smallest
 * |frame[x] - r[x']| over r in {above, centre, below} and x' in {x - 1, x,
 * x + 1} with 0 <= x' < width. The sample matches where D < thresh[x]:
 * matches[x] (taken as 0 when first is set) then grows by one, saturating at
 * 255, or with binary set becomes 255. similar (when not NULL) becomes 255
 * where D < similar_below (0..256), else 0; difference (when not NULL)
 * receives D. Only columns 0 .. width - 1 are touched. */
typedef struct kx_fused_match_step {
    const uint8_t* frame;
    const uint8_t* thresh;
    const uint8_t* above;
    const uint8_t* centre;
    const uint8_t* below;
    uint8_t* similar;
    uint8_t* matches;
    uint8_t* difference;
    int width;
    int first;
    int binary;
    int neighbor;
    int similar_below;
} kx_fused_match_step;

/* One row of a similarity update, samples in the order of the update.
 * open = ~exclusion[x] (bytewise); for j = 0 .. count - 2: take = masks[j][x]
 * & open, samples[j][x] = frame[x] where take != 0, open &= ~take; finally
 * samples[count - 1][x] = frame[x] where open != 0. With count 1 this is the
 * forced update. masks[count - 1] is not read. */
typedef struct kx_fused_blend_row {
    uint8_t* samples[KX_FUSED_MAX_SAMPLES];
    const uint8_t* masks[KX_FUSED_MAX_SAMPLES];
    const uint8_t* frame;
    const uint8_t* exclusion;
    int count;
    int width;
} kx_fused_blend_row;

typedef struct kx_fused_kernels {
    const char* name;
    void (*match_step)(const kx_fused_match_step* step);
    void (*blend_row)(const kx_fused_blend_row* row);
    /* Called once after a model's steps: makes their stores, some of which
     * may bypass the caches, visible in order with the stores that follow. */
    void (*finish)(void);
} kx_fused_kernels;

const kx_fused_kernels* kx_fused_kernels_get(void);

/* The tables themselves (fused_c.cpp, fused_avx2.cpp). */
extern const kx_fused_kernels kx_fused_kernels_portable;
#if defined(__x86_64__)
extern const kx_fused_kernels kx_fused_kernels_avx2;
#endif

#ifdef __cplusplus
}
#endif

#endif
