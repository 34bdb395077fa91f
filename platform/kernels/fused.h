/* Fused row kernels of the matching and the similarity update: each runs the
 * whole chain of per-pixel steps that the whole-image operations would run one
 * after the other, in one pass over a row, with results bit for bit equal to
 * that chain.
 *
 * Similarity masks travel as bit rows: pixel x of a row is bit (x & 7) of
 * byte x >> 3, set where the mask is set (255). A bit row holds at least
 * (width + 7) / 8 bytes; the bits beyond the width are not defined.
 *
 * kx_fused_kernels_get() follows the kernel path of zv_kernels_set_path: NULL
 * on ZV_PATH_C, where the modules keep to their whole-image sequences (the
 * reference), the AVX2 table on ZV_PATH_AVX2 (its AVX-512 variant where the
 * CPU and the OS support AVX-512 BW and VL) and a portable table elsewhere. */
#ifndef KORVIX_PLATFORM_KERNELS_FUSED_H
#define KORVIX_PLATFORM_KERNELS_FUSED_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Largest number of samples of one model a fused pass takes; models with
 * more samples use the whole-image sequence. */
#define KX_FUSED_MAX_SAMPLES 32
/* Largest number of samples of one row of matching: both models at once. */
#define KX_FUSED_MAX_ROW_SAMPLES (2 * KX_FUSED_MAX_SAMPLES)

/* One row of matching against a frame, all samples at once (one model's, or
 * both models' of a subtractor).
 * For sample i, D_i = |frame[x] - centre[i][x]| (plain), or with neighbor set
 * the smallest |frame[x] - r[x']| over r in {above[i], centre[i], below[i]}
 * and x' in {x - 1, x, x + 1} with 0 <= x' < width. Sample i matches where
 * D_i < thresh[x]. Without foreground, matches[x] becomes the number of
 * matching samples, or with binary set 255 where any sample matches and 0
 * elsewhere; with foreground set it becomes 255 where fewer than min_matches
 * (0..255) samples match and 0 elsewhere (binary is then not read). bits[i]
 * (when not NULL) receives the bit row of D_i < similar_below (0..256);
 * difference (when not NULL) receives D of the last sample; thresh_copy
 * (when not NULL) receives a copy of thresh. Only columns 0 .. width - 1 are
 * written, and bits only within the row's bytes. The kernels are fastest when
 * the samples with bits come first. */
typedef struct kx_fused_match_row {
    const uint8_t* frame;
    const uint8_t* thresh;
    const uint8_t* centre[KX_FUSED_MAX_ROW_SAMPLES];
    const uint8_t* above[KX_FUSED_MAX_ROW_SAMPLES];
    const uint8_t* below[KX_FUSED_MAX_ROW_SAMPLES];
    uint8_t* bits[KX_FUSED_MAX_ROW_SAMPLES];
    uint8_t* matches;
    uint8_t* difference;
    int count;
    int width;
    int binary;
    int neighbor;
    int similar_below;
    /* Bytes ahead of each block at which the samples are prefetched, 0 for
     * none: a hint for samples that do not fit the last-level cache. */
    int prefetch;
    int foreground;
    int min_matches;
    uint8_t* thresh_copy;
    /* Nonzero: matches and thresh_copy, which the frame's work does not read
     * again, are stored past the caches where their rows are aligned (a hint
     * for images larger than the last-level cache; finish orders them). */
    int stream;
} kx_fused_match_row;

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

/* The same update with the masks as bit rows (set bits stand for 255): a
 * pixel whose exclusion byte is not 255 goes to the first sample of the order
 * whose bit is set, or to the last sample when none is. bits[count - 1] is
 * not read. */
typedef struct kx_fused_blend_bits_row {
    uint8_t* samples[KX_FUSED_MAX_SAMPLES];
    const uint8_t* bits[KX_FUSED_MAX_SAMPLES];
    const uint8_t* frame;
    const uint8_t* exclusion;
    int count;
    int width;
} kx_fused_blend_bits_row;

typedef struct kx_fused_kernels {
    const char* name;
    void (*match_row)(const kx_fused_match_row* row);
    void (*blend_row)(const kx_fused_blend_row* row);
    void (*blend_bits_row)(const kx_fused_blend_bits_row* row);
    /* Called once after the rows of a matching: makes their stores, some of
     * which may bypass the caches, visible in order with later stores. */
    void (*finish)(void);
} kx_fused_kernels;

const kx_fused_kernels* kx_fused_kernels_get(void);

/* The tables themselves (fused_c.cpp, fused_avx2.cpp). */
extern const kx_fused_kernels kx_fused_kernels_portable;
#if defined(__x86_64__)
extern const kx_fused_kernels kx_fused_kernels_avx2;
/* The AVX2 table with AVX-512 matching (its common cases) and update from
 * bit masks. */
extern const kx_fused_kernels kx_fused_kernels_avx512;
void kx_fused_match_row_avx512(const kx_fused_match_row* row);
void kx_fused_blend_bits_row_avx512(const kx_fused_blend_bits_row* row);
/* Whether the CPU and the OS run the AVX-512 table: 1 or 0. */
int kx_fused_avx512_available(void);
#endif

#ifdef __cplusplus
}
#endif

#endif
