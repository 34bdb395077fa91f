/* kx_heal: background uncovered inside a blob of the final mask, learnt from
 * the blob's outline inward.
 *
 * A ghost (background exposed where something stood while the model learnt)
 * and the object that moved away from it are often one blob, and a test of
 * the whole blob learns both or neither. Per pixel they differ: uncovered
 * background looks like the background next to it, an object generally does
 * not. A pixel of the final mask with an open 8-neighbour is on the outline;
 * open are the pixels clear in the final mask outside every blob (the clear
 * pixels of a blob's hole are not: a hole is often a stale part of the model
 * that matches what stands there now, as where an object that moved by a
 * little still covers its old place) and the pixels healed in the last
 * frame. An outline pixel whose frame value lies within 3/4 of its
 * threshold of the reference at three or more open neighbours, for `frames`
 * frames in a row, is healed: cleared from the final mask and the exclusion
 * (so that the subtractor learns it), the background estimate taking the
 * frame there. The reference of a clear neighbour is the background estimate
 * there; a healed pixel carries the reference it matched best, so that a
 * chain of healed pixels compares each pixel further in with the background
 * found at the outline, not with the pixel before it (which would let a
 * smooth object heal pixel by pixel). A healed pixel stays healed while its
 * frame stays within that of the reference it carries and it keeps its
 * matches; the next frame its neighbour inside is on the outline, and so a
 * ghost heals a pixel a step. The neighbours' match is stricter than the
 * pixel's own test since they differ from it by the picture's texture too.
 *
 * The work is over the rows that hold foreground: the clear runs of those
 * rows joined to the border, then two passes over their pixels (each
 * pixel's matches from the masks as they came, so that no pixel healed in
 * this frame opens the way for another in the same frame, whatever the order
 * of the rows; then the healed pixels cleared and learnt). Two planes of
 * bytes and a few rows are made at creation; the clear runs grow as needed. */
#ifndef KORVIX_KX_HEAL_H
#define KORVIX_KX_HEAL_H

#include <stddef.h>
#include <stdint.h>

#include <korvix/export.h>

KX_EXTERN_C_BEGIN

/* Open neighbours that must match for a pixel to match in a frame. */
#define KX_HEAL_NEIGHBOURS 3
/* The longest run of matching frames a pixel may be asked for. */
#define KX_HEAL_MAX_FRAMES 63

typedef struct kx_heal {
    int32_t width;
    int32_t height;
    uint8_t* state;     /* per pixel: frames in a row on the outline matching (bits 0-5, up to 63),
                           healed in this frame (bit 6), healed in the last frame (bit 7) */
    uint8_t* row_state; /* per row: holds a nonzero state */
    uint8_t* carried;   /* per pixel healed: the reference of the background it was matched with */
    uint8_t* open;      /* four rows of width + 2 (a closed column each side): 1 where open; the
                           fourth is closed, for the rows beyond the image */
    uint8_t* reference; /* four rows of width + 2: the reference values */
    int32_t* open_row;  /* per slot of open and reference: the row it holds, or -1 */
    uint8_t* near;      /* one row: the pixel is set in the final mask and has an open neighbour */
    /* The clear runs of the rows that hold foreground, [x0, x1) of row y, with
     * a union-find parent: a run joined to the image's border is outside every
     * blob, one that is not lies in a hole of a blob. */
    int32_t* runs;      /* four values a run: x0, x1, parent, outside */
    size_t run_count;
    size_t run_capacity;
    int32_t* row_runs;  /* per row + 1: index of its first run (rows without foreground have none) */
} kx_heal;

/* What one frame brings. Pixels (x, y) lie at base + x + y * stride; masks
 * are set where nonzero. */
typedef struct kx_heal_frame {
    const uint8_t* frame;      /* what the subtractor sees of this frame */
    ptrdiff_t frame_stride;
    uint8_t* mask;             /* the final mask (0/255), cleared where healed */
    ptrdiff_t mask_stride;
    const uint8_t* mask_rows;  /* per row: 0 when the final mask's row is clear (NULL: unknown) */
    uint8_t* exclusion;        /* the exclusion mask (0/255), cleared where healed */
    ptrdiff_t exclusion_stride;
    uint8_t* background;       /* the background estimate (the reference); takes the frame where healed */
    ptrdiff_t background_stride;
    const uint8_t* threshold;  /* per pixel, grey levels (index=noise's index image), or NULL: threshold_fixed */
    ptrdiff_t threshold_stride;
    int32_t threshold_fixed;   /* the threshold without a threshold plane, grey levels */
    int32_t frames;            /* frames in a row a pixel must match, 1..KX_HEAL_MAX_FRAMES */
} kx_heal_frame;

/* New healer for width x height frames, nothing matching yet; NULL for a
 * refused size ("Invalid params") or a failed allocation. */
KX_API kx_heal* kx_heal_create(int32_t width, int32_t height);
KX_API void kx_heal_delete(kx_heal* heal);

/* Forgets every pixel's matching frames and what was healed (the view changed). */
KX_API void kx_heal_reset(kx_heal* heal);

/* Takes one frame (see above). Returns the number of pixels healed in this
 * frame, or -1 for refused arguments ("Invalid params") or a failed
 * allocation of the clear runs (reported); nothing changed then. */
KX_API int32_t kx_heal_apply(kx_heal* heal, const kx_heal_frame* frame);

KX_EXTERN_C_END

#endif
