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
    /* Masks the fused matching writes are held as bit rows instead (pixel x
     * of a row is bit x & 7 of byte x >> 3). A sample's mask is either its
     * image in similar or, where bits_current is set, its bit plane. */
    uint8_t* bits;               /* num_samples planes of bits_stride x height bytes; NULL until first renewed */
    int32_t bits_stride;         /* bytes per bit row */
    int64_t* bits_time;          /* time stamp of each sample's bit plane */
    uint8_t* bits_current;       /* 1 where the sample's mask is its bit plane (similar[i] is then NULL) */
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
/* For a matching that writes the masks itself, as bit rows: for each of the
 * first count samples, planes[i] = NULL where the mask already carries time,
 * else the sample's bit plane (bits_stride bytes per row), which from now on
 * is its mask, stamped with time, and which the caller must fill before the
 * keeper is used again. 0 when the bit planes cannot be allocated (nothing
 * changes), else 1. */
KX_API uint8_t kx_similar_samples_keeper_renew(kx_similar_samples_keeper* keeper, int32_t count,
                                               int64_t time, uint8_t** planes);
/* The bit planes of the first count samples, when every one of them holds its
 * mask as bits stamped time: 1, else 0 with planes untouched. Reports nothing. */
KX_API uint8_t kx_similar_samples_keeper_get_bits(const kx_similar_samples_keeper* keeper,
                                                  int32_t count, int64_t time,
                                                  const uint8_t** planes);
/* The mask of sample index, whatever form it is held in: 1 with its time
 * stamp and, when pixels is not NULL, its pixels (255 where set, else 0;
 * width bytes per row, rows stride bytes apart); 0 when the sample has no
 * mask yet; -1 on bad arguments ("Invalid params"). */
KX_API int32_t kx_similar_samples_keeper_read(const kx_similar_samples_keeper* keeper,
                                              int32_t index, int64_t* time, uint8_t* pixels,
                                              int32_t stride);

KX_EXTERN_C_END

#endif
