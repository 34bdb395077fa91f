/* kx_gain: how much brighter or darker a frame is than the learnt
 * background, measured so that traffic does not move it.
 *
 * The gain is the median, over the pixels that were background in the last
 * final mask and whose scaled value lies near the background estimate, of
 * background / frame. A sum of those values (the plain estimate) follows
 * whatever covers much of the view: a stream of light cars on a light road
 * lifts the frame's sum and the gain drops, which then hides the cars. A
 * median moves only when more than half of the measured pixels agree, as
 * they do when the light (or the camera's exposure) changes. */
#ifndef KORVIX_KX_GAIN_H
#define KORVIX_KX_GAIN_H

#include <stddef.h>
#include <stdint.h>

#include <korvix/export.h>

KX_EXTERN_C_BEGIN

/* What one measurement looks at. Pixels (x, y) at base + x + y * stride. */
typedef struct kx_gain_input {
    const uint8_t* frame;
    ptrdiff_t frame_stride;
    const uint8_t* background; /* the stage's background estimate */
    ptrdiff_t background_stride;
    const uint8_t* excluded;   /* set where the last frame was foreground (or kept from learning) */
    ptrdiff_t excluded_stride;
    const uint8_t* noise;      /* per pixel noise in 1/16 grey level, width stride, or NULL */
    int32_t width;
    int32_t height;
    int32_t row_step;          /* rows measured: every row_step-th, >= 1 (and in each one pixel in four) */
    int32_t gain;              /* the gain applied so far, in 1/256 */
} kx_gain_input;

/* Measures the frame's gain in 1/256 (frame x gain / 256 looks like the
 * background), from pixels not excluded, neither near black nor near white,
 * whose value scaled by the current gain lies within max(6, 3 x noise) + 5 %
 * of the background. Returns the gain, or 0 when fewer than one in eight of
 * the measured pixels qualify (most of the view covered or changed: keep
 * the gain), or -1 for refused arguments ("Invalid params"). */
KX_API int32_t kx_gain_measure(const kx_gain_input* input);

/* How much of a change the light explains: in each block of a 4x4 grid of
 * the view, the median ratio frame / background over the block, and the
 * share of the mask's set pixels whose frame lies within max(6, 3 x noise)
 * + 5 % of that ratio times the background. A light switched or the
 * exposure stepped scales what was there; an object brings a picture of its
 * own. Uses frame, background, excluded (here: the mask of the change),
 * noise, width and height of input (row_step and gain are not read).
 * Returns the share in 1/256 (256 when the mask is clear), or -1 for refused
 * arguments ("Invalid params"). */
KX_API int32_t kx_gain_explained(const kx_gain_input* input);

/* The brightness followed per tile, on top of the frame's gain: shade that
 * drifts over part of the view (a cloud's, a building's as the sun moves)
 * darkens some tiles and not others, which one gain cannot follow. Each
 * tile of side x side pixels has a factor; per frame a tile measures the
 * median, over its pixels not excluded, neither near black nor near white,
 * whose value scaled by the gain and the tile factors so far lies within
 * max(3, 2 x noise) of the background estimate, of background / (frame x
 * gain); a tile with fewer than one in eight of its pixels qualifying
 * measures nothing. A tile's factor then steps, by at most 1/64 of itself a
 * frame and within 1/2..2, towards the median of what it and its 8
 * neighbouring tiles measured (when at least two did): shade is broader than
 * a tile, while an object that stays in one tile (a slow, faint walker)
 * moves its own tile's ratio and not its neighbours'. The frame is scaled by
 * the gain and by the factors interpolated bilinearly between tile centres. */
typedef struct kx_gain_tiles {
    int32_t width;
    int32_t height;
    int32_t side;
    int32_t columns;   /* tiles across */
    int32_t rows;      /* tiles down */
    int32_t* factor;   /* per tile, in 1/4096 */
    int32_t* measured; /* per tile, this frame's ratio in 1/4096, 0: none */
    uint16_t* ratios;  /* the qualifying ratios of one row of tiles, each tile's share side x side */
    uint32_t* counts;  /* per tile of that row: ratios gathered */
    int32_t* blend;    /* per tile column: the factors above and below one row, blended */
    uint32_t* gains;   /* one row: gain x factor at each pixel, in 1/2^20 */
    /* Per column and per row: the tiles whose centres lie before and after
     * it and its weight towards the one after, in 1/256. */
    int32_t* column_before;
    int32_t* column_after;
    int32_t* column_weight;
    int32_t* row_before;
    int32_t* row_after;
    int32_t* row_weight;
    uint64_t reciprocal[256]; /* this frame's 2^40 / (value x gain) */
} kx_gain_tiles;

/* New tiles for width x height frames, every factor 1; NULL for a refused
 * size or side ("Invalid params") or a failed allocation. */
KX_API kx_gain_tiles* kx_gain_tiles_create(int32_t width, int32_t height, int32_t side);
KX_API void kx_gain_tiles_delete(kx_gain_tiles* tiles);
/* Every factor back to 1 (the background estimate starts again). */
KX_API void kx_gain_tiles_reset(kx_gain_tiles* tiles);
/* Measures the tiles on input (frame, background, excluded, noise, width,
 * height and gain, the frame's gain in 1/256; row_step is not read), steps
 * their factors and writes the frame scaled by gain and factors into out
 * (width x height, out_stride). Returns 0, or -1 for refused arguments
 * ("Invalid params"). */
KX_API int32_t kx_gain_tiles_apply(kx_gain_tiles* tiles, const kx_gain_input* input, uint8_t* out,
                                   ptrdiff_t out_stride);

/* The factor of the tile holding pixel (x, y), in 1/4096 (4096 outside). */
KX_API int32_t kx_gain_tiles_get(const kx_gain_tiles* tiles, int32_t x, int32_t y);

KX_EXTERN_C_END

#endif
