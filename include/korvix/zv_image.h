/* zv_image: the image layer of libkorvix.
 *
 * Images are opaque objects with a width, a height, a format, a row stride
 * and a 64-bit time stamp. Images made by zv_image_create/zv_image_copy own a
 * 64-byte aligned buffer whose rows are padded to a multiple of 64 bytes, so
 * row kernels may run to the end of a padded row. zv_image_wrap makes an image
 * over caller memory (no copy, no padding); kernels then stop at the width.
 *
 * Formats: ZV_FORMAT_U8 (8-bit grey) and ZV_FORMAT_BINARY (one byte per pixel,
 * 0 or 255).
 *
 * Value convention: a value passed by pointer (and a statistic returned) is a
 * signed 32-bit fraction of full scale with 16 fractional bits: 65536 is 255,
 * 257 is one grey level. A value v is turned into the grey level
 *     g = floor((v * 255 + 32768) / 65536)
 * (computed in 64 bits), i.e. v * 255 / 65536 rounded to the nearest, halves
 * upward. Comparisons use g unclamped; arithmetic clamps g to 0..255.
 *
 * Failures: functions that return a pointer return NULL, those that return an
 * int return 0 (false). Every failure is reported through the logger at level
 * -2. No function reads or writes outside an image: operands whose sizes or
 * formats do not fit are refused and leave the destination unchanged.
 *
 * Thread safety: distinct images may be used from different threads at once;
 * one image may be read (copied, used as a source operand) by several threads
 * at once. The buffer pool, the watch registry and the kernel dispatch table
 * are thread-safe. */
#ifndef KORVIX_ZV_IMAGE_H
#define KORVIX_ZV_IMAGE_H

#include <stddef.h>
#include <stdint.h>

#include <korvix/export.h>

KX_EXTERN_C_BEGIN

typedef struct zv_image zv_image;

/* 3x3 projective transform, row-major, mapping positions (x, y, 1) of the
 * source view to the destination view. Pixel (x, y) has its centre at (x, y). */
typedef struct zv_homography {
    float m[9];
} zv_homography;

/* Formats. */
#define ZV_FORMAT_BINARY 4
#define ZV_FORMAT_U8 5

/* The options argument of zv_image_create; every caller passes 7, the default
 * layout (owned, aligned, padded rows). */
#define ZV_CREATE_DEFAULT 7

/* Copy flags. ZV_COPY_DATA copies pixels and time stamp. ZV_COPY_PYRAMID is a
 * copy that keeps room for the reduced levels built by zv_image_pyramid.
 * ZV_COPY_DATA | k (k = 1..255) copies level k of an image whose pyramid was
 * built; level k halves level k - 1 (see zv_image_pyramid). */
#define ZV_COPY_DATA 0x100
#define ZV_COPY_PYRAMID 0x300
#define ZV_COPY_LEVEL_MASK 0xff

/* Logic operations: bytewise on either format (both operands of one format). */
#define ZV_LOGIC_CLEAR 0x10  /* a := 0 */
#define ZV_LOGIC_NOT 0x12    /* a := ~a */
#define ZV_LOGIC_COPY 0x13   /* a := b */
#define ZV_LOGIC_OR 0x15     /* a := a | b */
#define ZV_LOGIC_NOR 0x18    /* a := ~(a | b) */
#define ZV_LOGIC_ANDNOT 0x1a /* a := a & ~b */

/* Pixel operations (8-bit arithmetic, saturating). */
#define ZV_PIX_SET 0x1e  /* a := value */
#define ZV_PIX_COPY 0x23 /* a := b */
#define ZV_PIX_ADD 0x24  /* a := min(255, a + b) (or + value) */
#define ZV_PIX_SUB 0x26  /* a := max(0, a - b) (or - value) */

/* Comparisons. */
#define ZV_CMP_BELOW 0x2e /* strictly less */

/* Statistics. */
#define ZV_STAT_MEAN 0x33

/* Watch types. */
#define ZV_WATCH_INT32 0x10
#define ZV_WATCH_IMAGE 0x24

/* ---- images ---------------------------------------------------------- */

/* New image of the given format and size, content undefined. reserved and
 * user must be NULL, options ZV_CREATE_DEFAULT. Refuses sizes <= 0, unknown
 * formats and sizes whose byte count overflows. */
KX_API zv_image* zv_image_create(void* reserved, int options, int format, int width, int height,
                                 void* user);

/* Image over caller memory: pixel (x, y) at pixels[x + y * stride]. No copy is
 * made and the memory must outlive the image; deleting the image does not
 * free it. stride must be at least width. */
KX_API zv_image* zv_image_wrap(uint8_t* pixels, int stride, int format, int width, int height);

/* Deletes an image (its reduced levels too); accepts NULL. */
KX_API void zv_image_delete(zv_image* image);

/* New copy of image (or of its level k, see the copy flags), with its format,
 * pixels and time stamp. reserved must be NULL. */
KX_API zv_image* zv_image_copy(const zv_image* image, int flags, void* reserved);

KX_API int zv_image_get_width(const zv_image* image);
KX_API int zv_image_get_height(const zv_image* image);
KX_API int zv_image_get_format(const zv_image* image);
KX_API int zv_image_get_stride(const zv_image* image);
KX_API int64_t zv_image_get_time(const zv_image* image);
KX_API void zv_image_set_time(zv_image* image, int64_t time);
/* True when every row extends to a multiple of 64 bytes past its start. */
KX_API int zv_image_is_padded(const zv_image* image);

/* Address of pixel (0, 0) and the row stride (written to *stride); plane must
 * be 0. The address is valid for the image's life. */
KX_API const uint8_t* zv_image_read_pixels_c(const zv_image* image, int plane, int32_t* stride);
KX_API uint8_t* zv_image_write_pixels_c(zv_image* image, int plane, int32_t* stride);

/* ---- whole-image operations ------------------------------------------ */

/* In place on a: ZV_LOGIC_CLEAR, ZV_LOGIC_NOT. reserved must be 0. */
KX_API int zv_logic_single(zv_image* a, int reserved, int op);

/* ZV_LOGIC_COPY, _OR, _NOR, _ANDNOT of a and b (same size and format).
 * in_place 1: a := a op b, returns a; in_place 0: returns a new image of a's
 * format. NULL on failure. */
KX_API zv_image* zv_logic_double(zv_image* a, const zv_image* b, int reserved, int in_place, int op);

/* In place on a (ZV_FORMAT_U8): ZV_PIX_SET, ZV_PIX_ADD, ZV_PIX_SUB with *value. */
KX_API int zv_pixop_single(zv_image* a, int reserved, int op, const int32_t* value);

/* ZV_PIX_COPY, ZV_PIX_ADD, ZV_PIX_SUB of a and b (same size and format);
 * value must be NULL. in_place as for zv_logic_double. */
KX_API zv_image* zv_pixop_double(zv_image* a, const zv_image* b, int reserved, int in_place,
                                 int op, const int32_t* value);

/* Where mask (ZV_FORMAT_BINARY) is set: dst := dst op *value, for ZV_PIX_SET,
 * ZV_PIX_ADD, ZV_PIX_SUB. */
KX_API int zv_cond_single(zv_image* dst, const zv_image* mask, int reserved, int op,
                          const int32_t* value);

/* Where mask is set: dst := dst op src, for ZV_PIX_COPY, ZV_PIX_ADD,
 * ZV_PIX_SUB; value must be NULL. */
KX_API int zv_cond_double(zv_image* dst, const zv_image* src, const zv_image* mask, int reserved,
                          int op, const int32_t* value);

/* New ZV_FORMAT_BINARY mask set where image(x, y) cmp *value holds. */
KX_API zv_image* zv_thresh(const zv_image* image, int reserved, int cmp, const int32_t* value);

/* New ZV_FORMAT_BINARY mask set where image(x, y) cmp T(x, y) holds, T being
 * the ZV_FORMAT_U8 image held in *threshold (same size as image). */
KX_API zv_image* zv_thresh_pixel(const zv_image* image, int reserved, int cmp,
                                 zv_image* const* threshold);

/* Statistic of the image in the value convention (ZV_STAT_MEAN: the mean grey
 * level times 65536 / 255, rounded to the nearest). -1 on failure. */
KX_API int32_t zv_stat_single(const zv_image* image, int reserved, int stat);

/* Builds the reduced levels of an image made with ZV_COPY_PYRAMID. Level k has
 * size ceil(w / 2) x ceil(h / 2) of level k - 1; each pixel is the mean of its
 * 2x2 block of the level above, rounded to the nearest (halves upward), a
 * block cut by an odd border repeating the border pixels. Levels are built
 * until both sides are 1 (none for a 1x1 image) and carry the image's time
 * stamp; building again replaces them. ZV_FORMAT_U8 only. Returns 1, or 0 on
 * failure, which leaves the levels of the last build in place. */
KX_API int zv_image_pyramid(zv_image* image);

/* New ZV_FORMAT_U8 image holding level `level` of image's pyramid, exactly as
 * zv_image_pyramid would build it, with the image's time stamp; level 0 is a
 * copy. Only the levels down to the one asked for are computed, each from the
 * one above, and the image needs no pyramid room. NULL on failure (a level
 * the pyramid would not have, a format other than ZV_FORMAT_U8, no memory). */
KX_API zv_image* zv_image_reduce(const zv_image* image, int level);

/* Rows first .. end - 1 of half, the first reduced level of image as
 * zv_image_pyramid and zv_image_reduce build it (half: ZV_FORMAT_U8 of
 * ceil(w / 2) x ceil(h / 2)): so that several threads can each make a band
 * of rows of it. Returns 1, or 0 ("Invalid param": sizes, formats or rows
 * that do not fit; half unchanged). The time stamp of half is not set. */
KX_API int zv_image_halve_rows(const zv_image* image, zv_image* half, int first, int end);

/* Number of reduced levels built by zv_image_pyramid (0 if none). */
KX_API int zv_image_pyramid_levels(const zv_image* image);

/* ---- geometry -------------------------------------------------------- */

/* The same motion as h (given at from_w x from_h) at the size to_w x to_h,
 * written to *out (which may be h). Pixel centres are kept: x' = (x + 0.5) *
 * to_w / from_w - 0.5. Returns 1, or 0 (out unchanged) on invalid arguments
 * or when an element of the result is not a finite float. */
KX_API int zv_homography_adapt_to_image_size(const zv_homography* h, int from_w, int from_h,
                                             int to_w, int to_h, zv_homography* out);

/* 1 when h has finite entries and an inverse that zv_warp_perspective can
 * use (the warp's own test), else 0; reports nothing. Lets a caller refuse a
 * homography before it changes anything. */
KX_API int zv_homography_is_invertible(const zv_homography* h);

/* Draws src carried by h over dst: for each dst pixel its source position is
 * h^-1 (x, y); where that lies inside src (0 <= sx <= w - 1, 0 <= sy <= h - 1)
 * dst takes the bilinear interpolation of src (the position rounded to 1/256
 * of a pixel, integer weights, the result rounded), elsewhere dst keeps its
 * content. Integer translations are exact. src and dst have one format and
 * may differ in size; a ZV_FORMAT_BINARY result is 255 where the
 * interpolation reaches 128. src may be dst (the warp then reads a copy).
 * The reserved arguments must be 0. Refuses (returns 0, dst unchanged) a
 * singular or non-finite homography. */
KX_API int zv_warp_perspective(const zv_image* src, int reserved, const zv_homography* h,
                               int reserved2, int reserved3, zv_image* dst);

/* ---- watches --------------------------------------------------------- */

/* When nonzero at creation, modules keep debug images for the watch list. */
KX_API extern uint8_t zv_watch_debug;

/* Registers a variable for a debugging tool: address, type (ZV_WATCH_INT32 or
 * ZV_WATCH_IMAGE, the variable then holding a zv_image pointer, maybe NULL),
 * its size (4, or the size of a pointer), reserved NULL, 0, 1, the source line
 * and file and a display name (both copied). An address is watched once:
 * registering it again replaces its entry. The registry does not use the
 * failable allocations of zv_system.h. Returns 0, or -1 on invalid arguments. */
KX_API int zv_watch_register(void* address, int type, int size, const void* reserved, int reserved2,
                             int reserved3, int line, const char* file, const char* name);

/* Forgets a watched address; does nothing for an address never registered. */
KX_API void zv_watch_unregister(void* address);

typedef struct zv_watch_info {
    const void* address;
    int type;
    int size;
    int line;
    const char* file;
    const char* name;
} zv_watch_info;

/* Calls fn for every registered watch, under the registry's lock (fn must
 * not register or unregister; fn may be NULL to count only). Returns the
 * number of watches. For
 * ZV_WATCH_IMAGE, *(zv_image* const*)info->address is the current image. */
KX_API int zv_watch_list(void (*fn)(const zv_watch_info* info, void* user), void* user);

/* ---- buffer pool ----------------------------------------------------- */

/* Freed image buffers are kept for reuse by images of the same byte size, up
 * to a bounded number and total of bytes. Freed image records (up to 256) and
 * pyramid level tables (up to 8) are kept for reuse too. */
KX_API void zv_pool_trim(void); /* frees every kept buffer, record and table */
/* 0: every buffer, record and table goes back to the system. */
KX_API void zv_pool_set_enabled(int enabled);
/* Bounds the kept buffers (records and tables have their fixed bounds). */
KX_API void zv_pool_set_limits(size_t max_buffers, size_t max_bytes);

typedef struct zv_pool_stats {
    uint64_t system_allocations; /* buffers taken from the system */
    uint64_t reuses;             /* buffers served from the pool */
    size_t kept_buffers;
    size_t kept_bytes;
    uint64_t record_allocations; /* image records taken from the system */
} zv_pool_stats;
KX_API void zv_pool_get_stats(zv_pool_stats* stats);

/* ---- kernel dispatch ------------------------------------------------- */

#define ZV_PATH_AUTO 0
#define ZV_PATH_C 1
#define ZV_PATH_SSE2 2
#define ZV_PATH_AVX2 3
#define ZV_PATH_NEON 4 /* reserved: no NEON kernels are built, never available */

/* Forces the pixel kernels onto one path (ZV_PATH_AUTO: the best the CPU
 * has). Returns 0, or -1 when the path is not available here. */
KX_API int zv_kernels_set_path(int path);
KX_API int zv_kernels_get_path(void);
KX_API int zv_kernels_path_available(int path);

KX_EXTERN_C_END

#endif
