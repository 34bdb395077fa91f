// Registration and copying of the korvixsubtract buffer metadata.
#include "gstkorvixmeta.h"

#include <gst/video/video.h>

#include <cstring>

namespace {

// Shared by both API types. The closing null is needed, as the registration walks the list up to
// it.
const gchar* const kMetaTags[] = {GST_META_TAG_VIDEO_STR, GST_META_TAG_VIDEO_SIZE_STR,
                                  GST_META_TAG_VIDEO_ORIENTATION_STR, nullptr};

// A copy of the whole buffer keeps the meta; anything else (a region, a
// scaled or converted frame) drops it, since its pixels belong to the frame.
gboolean is_whole_copy(GstBuffer* source, GQuark type, gpointer data) {
    // This test must come before the cast: only a copy transform passes a GstMetaTransformCopy as
    // its data.
    if (!GST_META_TRANSFORM_IS_COPY(type)) return FALSE;
    const GstMetaTransformCopy* copy = static_cast<const GstMetaTransformCopy*>(data);
    // A region still counts as whole if it starts at 0 and its size is -1 (up to the end) or the
    // full buffer size. For a 307200 byte source, offset 0 with size 307200 passes, while offset
    // 640 or size 1000 doesn't.
    return !copy->region || (copy->offset == 0 &&
                             (copy->size == static_cast<gsize>(-1) ||
                              copy->size == gst_buffer_get_size(source)));
}

// Runs inside gst_buffer_add_meta, before the add function fills in the real values. The null mask
// matters most, since mask_meta_free tests it to decide whether there is a reference to drop.
gboolean mask_meta_init(GstMeta* meta, gpointer, GstBuffer*) {
    GstKorvixMaskMeta* m = reinterpret_cast<GstKorvixMaskMeta*>(meta);
    m->mask = nullptr;
    m->width = m->height = m->stride = 0;
    m->frame = 0;
    m->foreground_share = 0.0;
    return TRUE;
}

// Drops the one reference that gst_buffer_add_korvix_mask_meta took; the mask lives on if the
// caller or a copied frame still holds its own.
void mask_meta_free(GstMeta* meta, GstBuffer*) {
    GstKorvixMaskMeta* m = reinterpret_cast<GstKorvixMaskMeta*>(meta);
    if (m->mask) gst_buffer_unref(m->mask);
    m->mask = nullptr;
}

// Gives the copied frame a meta of its own that shares the mask buffer: the add function takes
// another reference, and no mask pixels are duplicated. Each meta can then be freed independently,
// in either order.
gboolean mask_meta_transform(GstBuffer* dest, GstMeta* meta, GstBuffer* source, GQuark type,
                             gpointer data) {
    if (!is_whole_copy(source, type, data)) return FALSE;
    const GstKorvixMaskMeta* m = reinterpret_cast<const GstKorvixMaskMeta*>(meta);
    return gst_buffer_add_korvix_mask_meta(dest, m->mask, m->width, m->height, m->stride, m->frame,
                                           m->foreground_share) != nullptr;
}

// Starts from the identity, which maps each position to itself, so the matrix describes no camera
// motion until the add function overwrites it.
gboolean homography_meta_init(GstMeta* meta, gpointer, GstBuffer*) {
    GstKorvixHomographyMeta* m = reinterpret_cast<GstKorvixHomographyMeta*>(meta);
    const gfloat identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::memcpy(m->m, identity, sizeof identity);
    return TRUE;
}

gboolean homography_meta_transform(GstBuffer* dest, GstMeta* meta, GstBuffer* source, GQuark type,
                                   gpointer data) {
    if (!is_whole_copy(source, type, data)) return FALSE;
    const GstKorvixHomographyMeta* m = reinterpret_cast<const GstKorvixHomographyMeta*>(meta);
    // The nine floats are copied by value, so the two frames share nothing afterwards.
    return gst_buffer_add_korvix_homography_meta(dest, m->m) != nullptr;
}

}  // namespace

extern "C" {

// Registers the type on the first call, from whichever thread comes first; other threads wait in
// g_once_init_enter until g_once_init_leave publishes the result. Zero marks the type as not yet
// registered, so the published value must be non-zero.
GType gst_korvix_mask_meta_api_get_type(void) {
    static gsize type = 0;
    if (g_once_init_enter(&type)) {
        GType registered = gst_meta_api_type_register("GstKorvixMaskMetaAPI",
                                                      const_cast<const gchar**>(kMetaTags));
        g_once_init_leave(&type, static_cast<gsize>(registered));
    }
    return static_cast<GType>(type);
}

// Same once-only scheme, with the pointer kept in a gsize because the g_once_init calls work on
// that type. The API type macro in the arguments registers the API first if needed.
const GstMetaInfo* gst_korvix_mask_meta_get_info(void) {
    static gsize info = 0;
    if (g_once_init_enter(&info)) {
        const GstMetaInfo* registered = gst_meta_register(
            GST_KORVIX_MASK_META_API_TYPE, "GstKorvixMaskMeta", sizeof(GstKorvixMaskMeta),
            mask_meta_init, mask_meta_free, mask_meta_transform);
        g_once_init_leave(&info, reinterpret_cast<gsize>(registered));
    }
    return reinterpret_cast<const GstMetaInfo*>(info);
}

// Checks every argument before touching the buffer, so a rejected call leaves it without a
// half-filled meta.
GstKorvixMaskMeta* gst_buffer_add_korvix_mask_meta(GstBuffer* buffer, GstBuffer* mask,
                                                   guint width, guint height, guint stride,
                                                   guint64 frame, gdouble foreground_share) {
    g_return_val_if_fail(GST_IS_BUFFER(buffer), nullptr);
    g_return_val_if_fail(GST_IS_BUFFER(mask), nullptr);
    g_return_val_if_fail(width > 0 && height > 0 && stride >= width, nullptr);
    // The last row needs only width bytes, not a full stride: 640x480 with stride 704 needs 704 *
    // 479 + 640 = 337856. The cast makes the product 64 bits wide so that it can't wrap, and the
    // height check above keeps height - 1 from wrapping at 0.
    const guint64 needed = static_cast<guint64>(stride) * (height - 1) + width;
    g_return_val_if_fail(gst_buffer_get_size(mask) >= needed, nullptr);

    GstKorvixMaskMeta* m = reinterpret_cast<GstKorvixMaskMeta*>(
        gst_buffer_add_meta(buffer, GST_KORVIX_MASK_META_INFO, nullptr));
    if (!m) return nullptr;
    // Taken only once the meta exists, so the failure return above has nothing to release. The
    // caller keeps its own reference and still has to drop it.
    m->mask = gst_buffer_ref(mask);
    m->width = width;
    m->height = height;
    m->stride = stride;
    m->frame = frame;
    m->foreground_share = foreground_share;
    return m;
}

GType gst_korvix_homography_meta_api_get_type(void) {
    static gsize type = 0;
    if (g_once_init_enter(&type)) {
        GType registered = gst_meta_api_type_register("GstKorvixHomographyMetaAPI",
                                                      const_cast<const gchar**>(kMetaTags));
        g_once_init_leave(&type, static_cast<gsize>(registered));
    }
    return static_cast<GType>(type);
}

const GstMetaInfo* gst_korvix_homography_meta_get_info(void) {
    static gsize info = 0;
    if (g_once_init_enter(&info)) {
        // No free function is passed, since the matrix is stored inside the meta and owns nothing
        // outside it.
        const GstMetaInfo* registered = gst_meta_register(
            GST_KORVIX_HOMOGRAPHY_META_API_TYPE, "GstKorvixHomographyMeta",
            sizeof(GstKorvixHomographyMeta), homography_meta_init, nullptr,
            homography_meta_transform);
        g_once_init_leave(&info, reinterpret_cast<gsize>(registered));
    }
    return reinterpret_cast<const GstMetaInfo*>(info);
}

GstKorvixHomographyMeta* gst_buffer_add_korvix_homography_meta(GstBuffer* buffer,
                                                               const gfloat m[9]) {
    g_return_val_if_fail(GST_IS_BUFFER(buffer), nullptr);
    g_return_val_if_fail(m != nullptr, nullptr);
    GstKorvixHomographyMeta* meta = reinterpret_cast<GstKorvixHomographyMeta*>(
        gst_buffer_add_meta(buffer, GST_KORVIX_HOMOGRAPHY_META_INFO, nullptr));
    if (!meta) return nullptr;
    // The size must come from the field, a true array of 36 bytes; the parameter m is really a
    // pointer, and its sizeof would be that of a pointer.
    std::memcpy(meta->m, m, sizeof meta->m);
    return meta;
}

}  // extern "C"
