/* Buffer metadata of the korvixsubtract GStreamer element (libgstkorvixmeta).
 *
 * GstKorvixMaskMeta: attached by korvixsubtract output=passthrough to every
 * frame whose mask was computed. The frame itself is left unchanged; the mask
 * is a separate GRAY8 buffer, one byte per pixel, 255 at foreground pixels and
 * 0 elsewhere, pixel (x, y) at offset x + y * stride.
 *
 *     GstKorvixMaskMeta* meta = gst_buffer_get_korvix_mask_meta(buffer);
 *     if (meta) {
 *         GstMapInfo map;
 *         if (gst_buffer_map(meta->mask, &map, GST_MAP_READ)) {
 *             guint8 fg = map.data[x + y * meta->stride];
 *             gst_buffer_unmap(meta->mask, &map);
 *         }
 *     }
 *
 * GstKorvixHomographyMeta: attached by an upstream element or an application
 * (for example in a pad probe) to a frame whose camera view moved since the
 * previous frame. korvixsubtract then carries its learnt background along the
 * move before it classifies the frame.
 *
 *     const gfloat h[9] = {1, 0, 3, 0, 1, 0, 0, 0, 1};  // view moved 3 pixels right
 *     gst_buffer_add_korvix_homography_meta(buffer, h);
 *
 * Both metas carry the tags "video", "size" and "orientation": elements that
 * change the pixels' geometry (videoscale, videoflip, ...) drop them, while
 * elements that copy frames (queue, tee, videoconvert) keep them.
 *
 * Installed as <prefix>/include/korvix/gstkorvixmeta.h with
 * <prefix>/lib/libgstkorvixmeta-1.0.so, which applications link with
 * (-lgstkorvixmeta-1.0 and gstreamer-1.0's flags). */
#ifndef GST_KORVIX_META_H
#define GST_KORVIX_META_H

#include <gst/gst.h>

G_BEGIN_DECLS

#if defined(__GNUC__)
#define GST_KORVIX_META_API __attribute__((visibility("default")))
#else
#define GST_KORVIX_META_API
#endif

/* ---- foreground mask --------------------------------------------------- */

typedef struct GstKorvixMaskMeta {
    GstMeta meta;
    /* GRAY8 mask, 0 or 255 per pixel; a reference owned by the meta. */
    GstBuffer* mask;
    guint width;
    guint height;
    /* Bytes from one mask row to the next (at least width). */
    guint stride;
    /* The element's running frame number of this frame (0 for the first). */
    guint64 frame;
    /* Share of foreground pixels, 0..1. */
    gdouble foreground_share;
} GstKorvixMaskMeta;

GST_KORVIX_META_API GType gst_korvix_mask_meta_api_get_type(void);
#define GST_KORVIX_MASK_META_API_TYPE (gst_korvix_mask_meta_api_get_type())

GST_KORVIX_META_API const GstMetaInfo* gst_korvix_mask_meta_get_info(void);
#define GST_KORVIX_MASK_META_INFO (gst_korvix_mask_meta_get_info())

/* Attaches a mask to buffer (which must be writable). The meta takes a
 * reference of mask, whose size must hold stride * (height - 1) + width bytes.
 * Returns NULL for invalid arguments. */
GST_KORVIX_META_API GstKorvixMaskMeta* gst_buffer_add_korvix_mask_meta(
    GstBuffer* buffer, GstBuffer* mask, guint width, guint height, guint stride, guint64 frame,
    gdouble foreground_share);

#define gst_buffer_get_korvix_mask_meta(b) \
    ((GstKorvixMaskMeta*)gst_buffer_get_meta((b), GST_KORVIX_MASK_META_API_TYPE))

/* ---- camera motion ----------------------------------------------------- */

typedef struct GstKorvixHomographyMeta {
    GstMeta meta;
    /* 3x3 projective transform, row-major, in pixels of this frame: maps a
     * position (x, y, 1) of the previous frame's view to this frame's view.
     * Pixel (x, y) has its centre at (x, y). */
    gfloat m[9];
} GstKorvixHomographyMeta;

GST_KORVIX_META_API GType gst_korvix_homography_meta_api_get_type(void);
#define GST_KORVIX_HOMOGRAPHY_META_API_TYPE (gst_korvix_homography_meta_api_get_type())

GST_KORVIX_META_API const GstMetaInfo* gst_korvix_homography_meta_get_info(void);
#define GST_KORVIX_HOMOGRAPHY_META_INFO (gst_korvix_homography_meta_get_info())

/* Attaches a homography (9 floats, row-major) to buffer (which must be
 * writable). Returns NULL for invalid arguments. */
GST_KORVIX_META_API GstKorvixHomographyMeta* gst_buffer_add_korvix_homography_meta(
    GstBuffer* buffer, const gfloat m[9]);

#define gst_buffer_get_korvix_homography_meta(b) \
    ((GstKorvixHomographyMeta*)gst_buffer_get_meta((b), GST_KORVIX_HOMOGRAPHY_META_API_TYPE))

G_END_DECLS

#endif
