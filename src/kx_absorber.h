/* kx_absorber: the part of the quality stage that decides when foreground
 * becomes background. A conservative subtractor never learns what it calls
 * foreground, so an object that stops (a parked car, a bag put down, a door
 * left open) and the ghost of an object that stood in view while the model
 * learnt and then went away would stay in the mask for ever. Per frame the
 * absorber looks at the final mask and the frame and
 *
 *  - counts, per pixel, the frames for which the frame has shown what it
 *    showed when the pixel became foreground (within the pixel's noise and
 *    local gradient, a change counting once it has lasted two frames); a
 *    blob that moves (pixels covered anew where the frame changed) loses
 *    eight frames of its counts. Pixels whose count reaches `absorb`, and whole blobs
 *    of which at least half are that far, are learnt;
 *  - recognises ghosts: blobs whose outline shows less contrast in the frame
 *    than in the background estimate (the frame continues the surroundings
 *    where the estimate still has the old object's edge) at four checks in
 *    a row; they are learnt whatever `absorb` says;
 *  - keeps a learnt pixel off the mask and open to learning for as long as
 *    the frame there stays as it was, so that the subtractor has time to
 *    take the new look into several of its samples.
 * Learning a pixel means clearing it in the final mask and in the exclusion
 * mask, and setting the background estimate to the frame there.
 *
 * Stillness is slow, and checking it costs: the counts and the blob tests
 * run in every other frame (counts in steps of two frames, a ghost after
 * four checks, 8 frames), and the frames between only keep what is learnt
 * off the masks. */
#ifndef KORVIX_KX_ABSORBER_H
#define KORVIX_KX_ABSORBER_H

#include <stddef.h>
#include <stdint.h>

#include <korvix/export.h>

KX_EXTERN_C_BEGIN

/* One run of set pixels of the final mask, [x0, x1) of row y, with the
 * union-find parent and, at a root, its blob's sums. */
typedef struct kx_absorber_run {
    int32_t y, x0, x1, parent;
    int32_t area;          /* pixels */
    int32_t newly;         /* pixels covered anew (clear last frame) where the frame changed */
    int32_t ripe;          /* pixels whose count had reached absorb */
    int32_t outline;       /* pixel pairs across the outline */
    int64_t frame_edge;    /* their summed contrast in the frame */
    int64_t background_edge; /* and in the background estimate */
    uint8_t learn;         /* decision of the blob: bit 0 moving, bit 1 ghost, bit 2 learnt whole */
} kx_absorber_run;

typedef struct kx_absorber {
    int32_t width;
    int32_t height;
    uint16_t* still;   /* per pixel: frames the frame has held its value there since it became foreground */
    uint8_t* held;     /* per pixel: the frame's value when it last changed */
    uint8_t* flags;    /* per pixel: checks clear in both masks (bits 0-2, up to 5: at rest), the count had
                          reached absorb at the last check (bit 3), learnt (bit 4), checks in a ghost blob in
                          a row (bits 5-7, up to 7) */
    uint8_t* row_busy; /* per row: some pixel's state is not at rest */
    uint8_t* active;   /* per pixel: the frame left its held value at this check (bit 0, for the pixels looked
                          at) and at the pixel's last check (bit 1; a change counts once it lasts two) */
    int32_t ripe_for;  /* the count (absorb cut at 65535) the ripe bits of flags hold, -1: every count is 0 */
    uint8_t* row_look; /* per row: looked at in this frame */
    uint8_t* row_blob; /* one row: each pixel's blob decisions */
    uint64_t* row_bits; /* three rows: the final mask's rows about the one labelled, as bits, 64 pixels a word */
    int32_t* spans;    /* this frame's spans looked at: x0, x1 of each, row by row */
    int32_t* row_spans; /* per row: index of its first span's x0 in spans */
    size_t span_count;
    size_t span_capacity;
    uint8_t* block_awake; /* per block of 32 pixels of each row: not at rest after the last check */
    uint8_t* block_learnt; /* per block: holds learnt pixels */
    uint8_t* row_learnt;   /* per row: holds a block with learnt pixels */
    int32_t blocks_per_row;
    int64_t frames;        /* frames taken since the last reset; every other one is a check */
    kx_absorber_run* runs;
    int32_t* row_first; /* per row: index of its first run (runs of a row are consecutive) */
    size_t run_count;
    size_t run_capacity;
} kx_absorber;

/* What one frame brings. Pixels (x, y) lie at base + x + y * stride; masks
 * are set where nonzero. */
typedef struct kx_absorber_frame {
    const uint8_t* frame;      /* what the subtractor sees of this frame */
    ptrdiff_t frame_stride;
    const uint8_t* raw;        /* the raw mask (without cast shadows) */
    ptrdiff_t raw_stride;
    uint8_t* mask;             /* the final mask (0/255), cleared where learnt */
    ptrdiff_t mask_stride;
    const uint8_t* mask_rows;  /* per row: 0 when the final mask's row is clear (NULL: unknown) */
    uint8_t* exclusion;        /* the exclusion mask (0/255), cleared where learnt */
    ptrdiff_t exclusion_stride;
    uint8_t* background;       /* the stage's background estimate, or NULL: no ghost test */
    ptrdiff_t background_stride;
    const uint8_t* noise;      /* per pixel noise in 1/16 grey level (frame's layout, width
                                  stride), or NULL: 2 grey levels everywhere */
    int32_t absorb;            /* frames; 0: stopped objects are never learnt */
    uint8_t ghosts;            /* nonzero: the ghost test runs */
} kx_absorber_frame;

/* New absorber for width x height frames, every pixel at rest; NULL for a
 * refused size ("Invalid params") or a failed allocation. */
KX_API kx_absorber* kx_absorber_create(int32_t width, int32_t height);
KX_API void kx_absorber_delete(kx_absorber* absorber);

/* Forgets every count and every learnt pixel (the view changed). */
KX_API void kx_absorber_reset(kx_absorber* absorber);

/* Takes one frame (see above). Returns the number of pixels learnt in this
 * frame, or -1 for refused arguments ("Invalid params") or a failed
 * allocation of the runs (reported; nothing learnt). */
KX_API int32_t kx_absorber_apply(kx_absorber* absorber, const kx_absorber_frame* frame);

/* The count of a pixel (0 outside the image). */
KX_API int32_t kx_absorber_get_still(const kx_absorber* absorber, int32_t x, int32_t y);

KX_EXTERN_C_END

#endif
