// korvixsubtract: a GStreamer video filter that separates the moving
// foreground of grey video from its learnt background with libkorvix. It
// takes GRAY8 and the planar and semi-planar YUV 4:2:0 formats (I420, YV12,
// NV12, NV21), whose luma plane is a grey frame used in place: no
// videoconvert is needed in front of it.
//
// Per frame it follows a camera move given by a GstKorvixHomographyMeta,
// classifies the frame, learns it except at its foreground, writes the result
// according to the "output" property and posts an element message "korvix"
// with the share of foreground pixels.
#include <gst/gst.h>
#include <gst/video/gstvideofilter.h>
#include <gst/video/video.h>

#include <korvix/korvix.hpp>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "gstkorvixmeta.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

GST_DEBUG_CATEGORY_STATIC(korvix_subtract_debug);
#define GST_CAT_DEFAULT korvix_subtract_debug

namespace {

enum KorvixOutput { OUTPUT_MASK = 0, OUTPUT_OVERLAY = 1, OUTPUT_PASSTHROUGH = 2 };

enum {
    PROP_0,
    PROP_MIN_MATCHES,
    PROP_THRESH_MIN,
    PROP_THRESH_RANGE,
    PROP_VOLATILITY_THRESH,
    PROP_FAST_UPDATE_INTERVAL,
    PROP_FAST_NUM_SAMPLES,
    PROP_SLOW_UPDATE_INTERVAL,
    PROP_SLOW_NUM_SAMPLES,
    PROP_SIMILARITY_UPDATE,
    PROP_NEIGHBOR_DIFFERENCE,
    PROP_THREADED,
    PROP_THRESH_INDEX,
    PROP_OUTPUT,
    PROP_QUALITY,
};

// volatility_thresh is refused when its 16-bit fixed-point value leaves 32 bits.
constexpr float kVolatilityLimit = 32767.0f;

struct SubtractorDeleter {
    void operator()(korvix_quality* q) const { korvix_quality_delete(q); }
};
struct ImageDeleter {
    void operator()(zv_image* image) const { zv_image_delete(image); }
};
using SubtractorPtr = std::unique_ptr<korvix_quality, SubtractorDeleter>;
using ImagePtr = std::unique_ptr<zv_image, ImageDeleter>;

// The settings a subtractor is made from; a change of any of them makes the
// next frame start a new subtractor (a change of the quality options only
// restarts the quality stage).
struct Settings {
    korvix_params params = korvix_default_params;
    bool threaded = true;

    bool operator==(const Settings& o) const {
        return params.min_matches == o.params.min_matches &&
               params.thresh_min == o.params.thresh_min &&
               params.thresh_range == o.params.thresh_range &&
               params.volatility_thresh == o.params.volatility_thresh &&
               params.fast_update_interval == o.params.fast_update_interval &&
               params.fast_num_samples == o.params.fast_num_samples &&
               params.slow_update_interval == o.params.slow_update_interval &&
               params.slow_num_samples == o.params.slow_num_samples &&
               (params.similarity_update != 0) == (o.params.similarity_update != 0) &&
               (params.neighbor_difference != 0) == (o.params.neighbor_difference != 0) &&
               threaded == o.threaded;
    }
    bool operator!=(const Settings& o) const { return !(*this == o); }
};

// Streaming-thread state: only touched by the streaming thread, by start/stop
// and by set_info, which GStreamer never runs concurrently with a frame.
struct StreamState {
    SubtractorPtr subtractor;  // the subtractor with the quality stage around it
    Settings settings;         // those the subtractor was made with
    guint quality_generation = 0;  // of the quality options it follows
    int width = 0;
    int height = 0;
    guint64 frames = 0;        // running frame counter: frame numbers and time stamps
};

}  // namespace

G_BEGIN_DECLS

#define GST_TYPE_KORVIX_SUBTRACT (gst_korvix_subtract_get_type())
G_DECLARE_FINAL_TYPE(GstKorvixSubtract, gst_korvix_subtract, GST, KORVIX_SUBTRACT, GstVideoFilter)

struct _GstKorvixSubtract {
    GstVideoFilter parent;

    // Properties, under the object lock.
    Settings settings;
    korvix_quality_options quality;  // thresh-index is its constant index
    guint quality_generation;        // counts the changes of quality
    KorvixOutput output;

    // Set by a flush, taken by the next frame.
    gint reset_pending;

    // The library's reports while the element works, posted as the element's
    // errors and warnings. It outlives the state, whose subtractor's workers
    // report to it.
    kx::ReportCollector* reports;

    StreamState* state;
};

G_END_DECLS

G_DEFINE_TYPE(GstKorvixSubtract, gst_korvix_subtract, GST_TYPE_VIDEO_FILTER)

namespace {

#define KORVIX_CAPS GST_VIDEO_CAPS_MAKE("{ GRAY8, I420, YV12, NV12, NV21 }")

GType korvix_output_get_type() {
    static gsize type = 0;
    if (g_once_init_enter(&type)) {
        static const GEnumValue values[] = {
            {OUTPUT_MASK, "The foreground mask: 255 at foreground pixels, 0 elsewhere", "mask"},
            {OUTPUT_OVERLAY,
             "The frame with its foreground brightened and outlined in black", "overlay"},
            {OUTPUT_PASSTHROUGH, "The frame unchanged, the mask attached as GstKorvixMaskMeta",
             "passthrough"},
            {0, nullptr, nullptr}};
        GType registered = g_enum_register_static("GstKorvixSubtractOutput", values);
        g_once_init_leave(&type, static_cast<gsize>(registered));
    }
    return static_cast<GType>(type);
}

// ---- frame work -----------------------------------------------------------

// Foreground pixels of a row of a 0/255 mask; with SSE2 sixteen at a time
// (sum of absolute differences of the low bits against zero).
guint64 count_row(const uint8_t* m, int width) {
    guint64 count = 0;
    int x = 0;
#if defined(__SSE2__)
    const __m128i low = _mm_set1_epi8(1);
    __m128i sums = _mm_setzero_si128();
    for (; width - x >= 16; x += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m + x));
        sums = _mm_add_epi64(sums, _mm_sad_epu8(_mm_and_si128(v, low), _mm_setzero_si128()));
    }
    count += static_cast<guint64>(_mm_cvtsi128_si64(sums)) +
             static_cast<guint64>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
#endif
    for (; x < width; ++x) count += m[x] & 1u;
    return count;
}

guint64 count_mask(const uint8_t* mask, int mask_stride, int width, int height) {
    guint64 count = 0;
    for (int y = 0; y < height; ++y)
        count += count_row(mask + static_cast<std::ptrdiff_t>(y) * mask_stride, width);
    return count;
}

// Writes the mask into the frame (0/255) and returns the number of
// foreground pixels.
guint64 write_mask(const uint8_t* mask, int mask_stride, uint8_t* out, int out_stride, int width,
                   int height) {
    guint64 count = 0;
    for (int y = 0; y < height; ++y) {
        const uint8_t* m = mask + static_cast<std::ptrdiff_t>(y) * mask_stride;
        std::memcpy(out + static_cast<std::ptrdiff_t>(y) * out_stride, m, static_cast<size_t>(width));
        count += count_row(m, width);
    }
    return count;
}

// One overlay pixel: brightened inside the foreground, black on its edge.
inline uint8_t overlay_pixel(uint8_t frame, uint8_t m, uint8_t up, uint8_t down, uint8_t left,
                             uint8_t right) {
    const uint8_t inner = m & up & down & left & right;
    const uint8_t bright = static_cast<uint8_t>((frame >> 1) | 0x80);
    return static_cast<uint8_t>((frame & ~m) | (bright & inner));
}

// One row of the overlay: m is the mask row, up and down the rows beside it;
// outside the frame counts as foreground. Bytewise on 0/255 masks without
// branches, so that the loop vectorises.
void overlay_row(const uint8_t* __restrict m, const uint8_t* __restrict up,
                 const uint8_t* __restrict down, uint8_t* __restrict f, int width) {
    if (width == 1) {
        f[0] = overlay_pixel(f[0], m[0], up[0], down[0], 0xff, 0xff);
        return;
    }
    f[0] = overlay_pixel(f[0], m[0], up[0], down[0], 0xff, m[1]);
    for (int x = 1; x < width - 1; ++x)
        f[x] = overlay_pixel(f[x], m[x], up[x], down[x], m[x - 1], m[x + 1]);
    const int last = width - 1;
    f[last] = overlay_pixel(f[last], m[last], up[last], down[last], m[last - 1], 0xff);
}

// Draws the foreground over the frame: foreground pixels are brightened
// halfway to white, and those with a background 4-neighbour become black, so
// the outline shows on bright and dark scenes alike (outside the frame counts
// as foreground). Returns the number of foreground pixels.
guint64 draw_overlay(const uint8_t* mask, int mask_stride, uint8_t* frame, int frame_stride,
                     int width, int height) {
    guint64 count = 0;
    for (int y = 0; y < height; ++y) {
        const uint8_t* m = mask + static_cast<std::ptrdiff_t>(y) * mask_stride;
        const uint8_t* up = y > 0 ? m - mask_stride : m;
        const uint8_t* down = y + 1 < height ? m + mask_stride : m;
        // A row without foreground stays as it is.
        const guint64 row = count_row(m, width);
        count += row;
        if (row)
            overlay_row(m, up, down, frame + static_cast<std::ptrdiff_t>(y) * frame_stride, width);
    }
    return count;
}

void post_frame_message(GstKorvixSubtract* self, GstBuffer* buffer, guint64 frame, double share) {
    GstBaseTransform* trans = GST_BASE_TRANSFORM(self);
    const GstClockTime pts = GST_BUFFER_PTS(buffer);
    GstClockTime running_time = GST_CLOCK_TIME_NONE;
    GstClockTime stream_time = GST_CLOCK_TIME_NONE;
    if (GST_CLOCK_TIME_IS_VALID(pts) && trans->segment.format == GST_FORMAT_TIME) {
        running_time = gst_segment_to_running_time(&trans->segment, GST_FORMAT_TIME, pts);
        stream_time = gst_segment_to_stream_time(&trans->segment, GST_FORMAT_TIME, pts);
    }
    GstStructure* s = gst_structure_new(
        "korvix", "foreground-share", G_TYPE_DOUBLE, share, "frame", G_TYPE_UINT64, frame,
        "timestamp", G_TYPE_UINT64, pts, "running-time", G_TYPE_UINT64, running_time,
        "stream-time", G_TYPE_UINT64, stream_time, nullptr);
    gst_element_post_message(GST_ELEMENT(self), gst_message_new_element(GST_OBJECT(self), s));
}

// The library's reports of calls that went on anyway, as element warnings.
void post_report_warnings(GstKorvixSubtract* self) {
    for (const kx::ReportCollector::Entry& e : self->reports->take())
        GST_ELEMENT_WARNING(self, LIBRARY, FAILED, ("libkorvix reported a failure"),
                            ("%s: %s", e.function.c_str(), e.message.c_str()));
}

// A property name as the element shows it: min_matches -> min-matches.
std::string property_text(std::string text) {
    for (const kx::ParamField& f : kx::param_fields()) {
        std::string name = f.name, dashed = f.name;
        for (char& c : dashed)
            if (c == '_') c = '-';
        for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1))
            text.replace(at, name.size(), dashed);
    }
    return text;
}

// Makes sure a subtractor exists for the current size, settings and quality
// options; posts an element error and returns false when the library refuses them.
bool ensure_subtractor(GstKorvixSubtract* self, const Settings& settings, const korvix_quality_options& quality,
                       guint generation) {
    StreamState& st = *self->state;
    if (st.subtractor && st.settings == settings) {
        if (st.quality_generation == generation) return true;
        // New quality options: the subtractor keeps what it learnt.
        int32_t applied = 0;
        {
            kx::CollectReports reports(*self->reports, kx::CollectReports::Keep);
            applied = korvix_quality_set_options(st.subtractor.get(), &quality);
        }
        if (applied != 0) {
            const std::string text = self->reports->take_text();
            GST_ELEMENT_ERROR(self, LIBRARY, SETTINGS, ("korvixsubtract could not apply its quality options"),
                              ("%s", text.c_str()));
            return false;
        }
        st.quality_generation = generation;
        return true;
    }
    st.subtractor.reset();
    const std::string why = kx::describe_invalid(settings.params);
    if (!why.empty()) {
        GST_ELEMENT_ERROR(self, LIBRARY, SETTINGS,
                          ("korvixsubtract refused its properties: %s", property_text(why).c_str()),
                          ("for %dx%d frames", st.width, st.height));
        return false;
    }
    {
        kx::CollectReports reports(*self->reports, kx::CollectReports::Keep);
        st.subtractor.reset(korvix_quality_create(st.width, st.height, settings.threaded ? 1 : 0,
                                                  &settings.params, &quality));
    }
    if (!st.subtractor) {
        const std::string text = self->reports->take_text();
        GST_ELEMENT_ERROR(self, LIBRARY, INIT,
                          ("korvixsubtract could not create its subtractor for %dx%d frames "
                           "(out of memory)",
                           st.width, st.height),
                          ("%s", text.c_str()));
        return false;
    }
    post_report_warnings(self);
    st.settings = settings;
    st.quality_generation = generation;
    GST_DEBUG_OBJECT(self, "new subtractor for %dx%d frames", st.width, st.height);
    return true;
}

// The chroma planes of a YUV frame set to 128, so that a mask written to its
// luma shows as a grey picture; GRAY8 has none.
void neutral_chroma(GstVideoFrame* frame) {
    const GstVideoFormatInfo* format = frame->info.finfo;
    for (guint plane = 1; plane < GST_VIDEO_FRAME_N_PLANES(frame); ++plane) {
        guint comp = 0;
        while (comp < GST_VIDEO_FORMAT_INFO_N_COMPONENTS(format) &&
               GST_VIDEO_FORMAT_INFO_PLANE(format, comp) != plane)
            ++comp;
        if (comp == GST_VIDEO_FORMAT_INFO_N_COMPONENTS(format)) continue;
        // A plane's row: its first component's width times its pixel stride
        // (2 where the two chroma components interleave, as in NV12).
        const int rows = GST_VIDEO_FRAME_COMP_HEIGHT(frame, comp);
        const size_t row_bytes = static_cast<size_t>(GST_VIDEO_FRAME_COMP_WIDTH(frame, comp)) *
                                 GST_VIDEO_FORMAT_INFO_PSTRIDE(format, comp);
        auto* data = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(frame, plane));
        const int plane_stride = GST_VIDEO_FRAME_PLANE_STRIDE(frame, plane);
        for (int y = 0; y < rows; ++y)
            std::memset(data + static_cast<std::ptrdiff_t>(y) * plane_stride, 128, row_bytes);
    }
}

// Mask pixels handed to a GstBuffer without a copy: the buffer owns the image.
void delete_image_notify(gpointer image) { zv_image_delete(static_cast<zv_image*>(image)); }

GstFlowReturn korvix_transform_frame_ip(GstVideoFilter* filter, GstVideoFrame* frame) {
    GstKorvixSubtract* self = GST_KORVIX_SUBTRACT(filter);
    StreamState& st = *self->state;

    GST_OBJECT_LOCK(self);
    const Settings settings = self->settings;
    const korvix_quality_options quality = self->quality;
    const guint generation = self->quality_generation;
    const KorvixOutput output = self->output;
    GST_OBJECT_UNLOCK(self);

    if (!ensure_subtractor(self, settings, quality, generation)) return GST_FLOW_ERROR;
    if (g_atomic_int_compare_and_exchange(&self->reset_pending, 1, 0))
        korvix_quality_reset(st.subtractor.get());

    const guint64 number = st.frames++;
    // GRAY8, or the luma plane of a YUV frame: plane 0 either way.
    const int width = GST_VIDEO_FRAME_WIDTH(frame);
    const int height = GST_VIDEO_FRAME_HEIGHT(frame);
    uint8_t* pixels = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(frame, 0));
    const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(frame, 0);
    // Reports made from here on are this frame's.
    kx::CollectReports reports(*self->reports, kx::CollectReports::Keep);

    // A frame without a mask is a warning; it goes on showing no foreground.
    auto skip_frame = [&](const char* why) {
        const std::string text = self->reports->take_text();
        GST_ELEMENT_WARNING(self, LIBRARY, FAILED,
                            ("korvixsubtract could not compute the mask of frame %" G_GUINT64_FORMAT,
                             number),
                            ("%s%s%s", why, text.empty() ? "" : ": ", text.c_str()));
        if (output == OUTPUT_MASK) {
            for (int y = 0; y < height; ++y)
                std::memset(pixels + static_cast<std::ptrdiff_t>(y) * stride, 0,
                            static_cast<size_t>(width));
            neutral_chroma(frame);
        }
        return GST_FLOW_OK;
    };

    ImagePtr image(zv_image_wrap(pixels, stride, ZV_FORMAT_U8, width, height));
    if (!image) return skip_frame("out of memory for the frame's image");
    // Every frame gets a stamp of its own: the library takes equal stamps for the same frame.
    zv_image_set_time(image.get(), static_cast<int64_t>(number) + 1);

    GstKorvixHomographyMeta* move = gst_buffer_get_korvix_homography_meta(frame->buffer);
    if (move) {
        zv_homography h;
        std::memcpy(h.m, move->m, sizeof h.m);
        if (korvix_quality_move(st.subtractor.get(), image.get(), &h) != 0) {
            const std::string text = self->reports->take_text();
            GST_ELEMENT_WARNING(self, LIBRARY, FAILED,
                                ("korvixsubtract could not follow the camera move of frame %"
                                 G_GUINT64_FORMAT, number),
                                ("korvix_move failed (%s); the background stays partly in the "
                                 "old view", text.c_str()));
        }
    }

    ImagePtr mask(korvix_quality_process(st.subtractor.get(), image.get(), nullptr, 0));
    if (!mask) return skip_frame("korvix_quality_process failed; the frame is not learnt");

    int32_t mask_stride = 0;
    const uint8_t* mask_pixels = zv_image_read_pixels_c(mask.get(), 0, &mask_stride);
    guint64 count = 0;
    switch (output) {
    case OUTPUT_MASK:
        count = write_mask(mask_pixels, mask_stride, pixels, stride, width, height);
        neutral_chroma(frame);
        break;
    case OUTPUT_OVERLAY:
        count = draw_overlay(mask_pixels, mask_stride, pixels, stride, width, height);
        break;
    case OUTPUT_PASSTHROUGH: {
        count = count_mask(mask_pixels, mask_stride, width, height);
        const double share = static_cast<double>(count) / (static_cast<double>(width) * height);
        const gsize size = static_cast<gsize>(mask_stride) * (height - 1) + width;
        zv_image* owned = mask.release();
        GstBuffer* mask_buffer = gst_buffer_new_wrapped_full(
            GST_MEMORY_FLAG_READONLY, const_cast<uint8_t*>(mask_pixels), size, 0, size, owned,
            delete_image_notify);
        // A mask from an element further upstream no longer describes this result.
        while (GstKorvixMaskMeta* old = gst_buffer_get_korvix_mask_meta(frame->buffer))
            gst_buffer_remove_meta(frame->buffer, &old->meta);
        gst_buffer_add_korvix_mask_meta(frame->buffer, mask_buffer, width, height,
                                        static_cast<guint>(mask_stride), number, share);
        gst_buffer_unref(mask_buffer);
        break;
    }
    }
    post_frame_message(self, frame->buffer, number,
                       static_cast<double>(count) / (static_cast<double>(width) * height));
    post_report_warnings(self);
    return GST_FLOW_OK;
}

// ---- element life ---------------------------------------------------------

gboolean korvix_set_info(GstVideoFilter* filter, GstCaps*, GstVideoInfo* in_info, GstCaps*,
                         GstVideoInfo*) {
    GstKorvixSubtract* self = GST_KORVIX_SUBTRACT(filter);
    StreamState& st = *self->state;
    const int width = GST_VIDEO_INFO_WIDTH(in_info);
    const int height = GST_VIDEO_INFO_HEIGHT(in_info);
    if (width != st.width || height != st.height) {
        // A new size is a new scene: the next frame starts a new subtractor.
        st.subtractor.reset();
        st.width = width;
        st.height = height;
    }
    return TRUE;
}

gboolean korvix_start(GstBaseTransform* trans) {
    GstKorvixSubtract* self = GST_KORVIX_SUBTRACT(trans);
    *self->state = StreamState();
    g_atomic_int_set(&self->reset_pending, 0);
    return TRUE;
}

gboolean korvix_stop(GstBaseTransform* trans) {
    GstKorvixSubtract* self = GST_KORVIX_SUBTRACT(trans);
    *self->state = StreamState();
    return TRUE;
}

gboolean korvix_sink_event(GstBaseTransform* trans, GstEvent* event) {
    GstKorvixSubtract* self = GST_KORVIX_SUBTRACT(trans);
    // After a flushing seek the frames no longer follow the learnt ones.
    if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) g_atomic_int_set(&self->reset_pending, 1);
    return GST_BASE_TRANSFORM_CLASS(gst_korvix_subtract_parent_class)->sink_event(trans, event);
}

void korvix_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    GstKorvixSubtract* self = GST_KORVIX_SUBTRACT(object);
    GST_OBJECT_LOCK(self);
    korvix_params& p = self->settings.params;
    switch (id) {
    case PROP_MIN_MATCHES:
        p.min_matches = g_value_get_int(value);
        // The count is the caller's now, also under the quality stage (whose
        // matches would otherwise set it); the subtractor is made anew anyway.
        self->quality.matches = 0;
        ++self->quality_generation;
        break;
    case PROP_THRESH_MIN: p.thresh_min = g_value_get_float(value); break;
    case PROP_THRESH_RANGE: p.thresh_range = g_value_get_float(value); break;
    case PROP_VOLATILITY_THRESH: p.volatility_thresh = g_value_get_float(value); break;
    case PROP_FAST_UPDATE_INTERVAL: p.fast_update_interval = g_value_get_int(value); break;
    case PROP_FAST_NUM_SAMPLES: p.fast_num_samples = g_value_get_int(value); break;
    case PROP_SLOW_UPDATE_INTERVAL: p.slow_update_interval = g_value_get_int(value); break;
    case PROP_SLOW_NUM_SAMPLES: p.slow_num_samples = g_value_get_int(value); break;
    case PROP_SIMILARITY_UPDATE: p.similarity_update = g_value_get_boolean(value) ? 1 : 0; break;
    case PROP_NEIGHBOR_DIFFERENCE:
        p.neighbor_difference = g_value_get_boolean(value) ? 1 : 0;
        break;
    case PROP_THREADED: self->settings.threaded = g_value_get_boolean(value); break;
    case PROP_THRESH_INDEX:
        self->quality.index = KORVIX_INDEX_CONSTANT;
        self->quality.index_constant = static_cast<int32_t>(g_value_get_uint(value));
        ++self->quality_generation;
        break;
    case PROP_QUALITY: {
        // The text applies over the korvix program's defaults (not over the
        // current options), so that the property alone says what the stage
        // does; a refused text keeps the options.
        korvix_quality_options options = korvix_quality_default_options;
        char error[256];
        const gchar* text = g_value_get_string(value);
        if (korvix_quality_parse(&options, text ? text : "", error, sizeof error) != 0) {
            GST_OBJECT_UNLOCK(self);
            GST_ELEMENT_WARNING(self, LIBRARY, SETTINGS, ("korvixsubtract refused its quality property"),
                                ("%s", error));
            return;
        }
        self->quality = options;
        ++self->quality_generation;
        break;
    }
    case PROP_OUTPUT: self->output = static_cast<KorvixOutput>(g_value_get_enum(value)); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
    }
    GST_OBJECT_UNLOCK(self);
}

void korvix_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    GstKorvixSubtract* self = GST_KORVIX_SUBTRACT(object);
    GST_OBJECT_LOCK(self);
    const korvix_params& p = self->settings.params;
    switch (id) {
    case PROP_MIN_MATCHES: g_value_set_int(value, p.min_matches); break;
    case PROP_THRESH_MIN: g_value_set_float(value, p.thresh_min); break;
    case PROP_THRESH_RANGE: g_value_set_float(value, p.thresh_range); break;
    case PROP_VOLATILITY_THRESH: g_value_set_float(value, p.volatility_thresh); break;
    case PROP_FAST_UPDATE_INTERVAL: g_value_set_int(value, p.fast_update_interval); break;
    case PROP_FAST_NUM_SAMPLES: g_value_set_int(value, p.fast_num_samples); break;
    case PROP_SLOW_UPDATE_INTERVAL: g_value_set_int(value, p.slow_update_interval); break;
    case PROP_SLOW_NUM_SAMPLES: g_value_set_int(value, p.slow_num_samples); break;
    case PROP_SIMILARITY_UPDATE: g_value_set_boolean(value, p.similarity_update != 0); break;
    case PROP_NEIGHBOR_DIFFERENCE: g_value_set_boolean(value, p.neighbor_difference != 0); break;
    case PROP_THREADED: g_value_set_boolean(value, self->settings.threaded); break;
    case PROP_THRESH_INDEX: g_value_set_uint(value, static_cast<guint>(self->quality.index_constant)); break;
    case PROP_QUALITY: {
        char text[512];
        korvix_quality_format(&self->quality, text, sizeof text);
        g_value_set_string(value, text);
        break;
    }
    case PROP_OUTPUT: g_value_set_enum(value, self->output); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
    }
    GST_OBJECT_UNLOCK(self);
}

void korvix_finalize(GObject* object) {
    GstKorvixSubtract* self = GST_KORVIX_SUBTRACT(object);
    delete self->state;  // its subtractor's workers first
    self->state = nullptr;
    delete self->reports;
    self->reports = nullptr;
    G_OBJECT_CLASS(gst_korvix_subtract_parent_class)->finalize(object);
}

constexpr GParamFlags kPropFlags =
    static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING);

void install_int(GObjectClass* klass, guint id, const char* name, const char* blurb, int minimum,
                 int maximum, int def) {
    g_object_class_install_property(
        klass, id, g_param_spec_int(name, name, blurb, minimum, maximum, def, kPropFlags));
}

void install_float(GObjectClass* klass, guint id, const char* name, const char* blurb,
                   float minimum, float maximum, float def) {
    g_object_class_install_property(
        klass, id, g_param_spec_float(name, name, blurb, minimum, maximum, def, kPropFlags));
}

void install_boolean(GObjectClass* klass, guint id, const char* name, const char* blurb,
                     bool def) {
    g_object_class_install_property(
        klass, id, g_param_spec_boolean(name, name, blurb, def ? TRUE : FALSE, kPropFlags));
}

}  // namespace

static void gst_korvix_subtract_class_init(GstKorvixSubtractClass* klass) {
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GstBaseTransformClass* trans_class = GST_BASE_TRANSFORM_CLASS(klass);
    GstVideoFilterClass* filter_class = GST_VIDEO_FILTER_CLASS(klass);

    object_class->set_property = korvix_set_property;
    object_class->get_property = korvix_get_property;
    object_class->finalize = korvix_finalize;

    const korvix_params& d = korvix_default_params;
    install_int(object_class, PROP_MIN_MATCHES, "min-matches",
                "Samples of both models together that must match a pixel for it to be "
                "background (at most fast-num-samples + slow-num-samples; 0: never foreground)",
                0, KORVIX_MAX_MIN_MATCHES, d.min_matches);
    install_float(object_class, PROP_THRESH_MIN, "thresh-min",
                  "Matching threshold at threshold index 0, fraction of full scale", 0.0f, 1.0f,
                  d.thresh_min);
    install_float(object_class, PROP_THRESH_RANGE, "thresh-range",
                  "Threshold added from threshold index 0 to 255, fraction of full scale", 0.0f,
                  1.0f, d.thresh_range);
    install_float(object_class, PROP_VOLATILITY_THRESH, "volatility-thresh",
                  "Threshold added at full illumination volatility, fraction of full scale "
                  "(<= 0 adds nothing)",
                  -kVolatilityLimit, kVolatilityLimit, d.volatility_thresh);
    install_int(object_class, PROP_FAST_UPDATE_INTERVAL, "fast-update-interval",
                "Update interval of the fast model (below slow-update-interval)", 1, G_MAXINT,
                d.fast_update_interval);
    install_int(object_class, PROP_FAST_NUM_SAMPLES, "fast-num-samples",
                "Samples of the fast model", 1, KORVIX_MAX_NUM_SAMPLES, d.fast_num_samples);
    install_int(object_class, PROP_SLOW_UPDATE_INTERVAL, "slow-update-interval",
                "Update interval of the slow model (above fast-update-interval)", 2, G_MAXINT,
                d.slow_update_interval);
    install_int(object_class, PROP_SLOW_NUM_SAMPLES, "slow-num-samples",
                "Samples of the slow model", 1, KORVIX_MAX_NUM_SAMPLES, d.slow_num_samples);
    install_boolean(object_class, PROP_SIMILARITY_UPDATE, "similarity-update",
                    "Learn through the similarity updater instead of first in, first out",
                    d.similarity_update != 0);
    install_boolean(object_class, PROP_NEIGHBOR_DIFFERENCE, "neighbor-difference",
                    "Compare each pixel with the 3x3 neighbourhood of the samples",
                    d.neighbor_difference != 0);
    install_boolean(object_class, PROP_THREADED, "threaded",
                    "Share large frames in bands of rows with two worker threads of the subtractor (same masks)", true);
    g_object_class_install_property(
        object_class, PROP_THRESH_INDEX,
        g_param_spec_uint("thresh-index", "thresh-index",
                          "Threshold index of every pixel: 0 selects thresh-min, 255 "
                          "thresh-min + thresh-range (the quality options' index=constant:N; setting it "
                          "replaces the default index=noise)",
                          0, 255, 0, kPropFlags));
    std::string quality_blurb =
        "The quality stage's options as KEY=VALUE,... over the korvix program's defaults (the default, "
        "\"defaults\", gives its masks), e.g. \"post=fill5\"; \"raw\" is the library alone; reading "
        "gives every option. Keys:";
    for (size_t i = 0; const korvix_quality_key* k = korvix_quality_get_key(i); ++i)
        quality_blurb += std::string(i ? ";" : "") + " " + k->name + "=" + k->values;
    // The blurb is made here, so GObject keeps a copy of it.
    g_object_class_install_property(
        object_class, PROP_QUALITY,
        g_param_spec_string("quality", "quality", quality_blurb.c_str(), "defaults",
                            static_cast<GParamFlags>(kPropFlags & ~G_PARAM_STATIC_BLURB)));
    g_object_class_install_property(
        object_class, PROP_OUTPUT,
        g_param_spec_enum("output", "output", "What the element sends downstream",
                          korvix_output_get_type(), OUTPUT_MASK, kPropFlags));

    gst_element_class_set_static_metadata(
        element_class, "Korvix background subtraction", "Filter/Analyzer/Video",
        "Separates the moving foreground of grey video (GRAY8, or the luma of I420, YV12, "
        "NV12 and NV21) from its learnt background; posts a \"korvix\" element message per frame",
        "libkorvix developers");
    GstCaps* caps = gst_caps_from_string(KORVIX_CAPS);
    gst_element_class_add_pad_template(
        element_class, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, caps));
    gst_element_class_add_pad_template(
        element_class, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, caps));
    gst_caps_unref(caps);

    trans_class->start = korvix_start;
    trans_class->stop = korvix_stop;
    trans_class->sink_event = korvix_sink_event;
    trans_class->passthrough_on_same_caps = FALSE;
    trans_class->transform_ip_on_passthrough = FALSE;
    filter_class->set_info = korvix_set_info;
    filter_class->transform_frame_ip = korvix_transform_frame_ip;

    gst_type_mark_as_plugin_api(korvix_output_get_type(), static_cast<GstPluginAPIFlags>(0));
}

static void gst_korvix_subtract_init(GstKorvixSubtract* self) {
    self->settings = Settings();
    self->quality = korvix_quality_default_options;
    self->quality_generation = 0;
    self->output = OUTPUT_MASK;
    self->reset_pending = 0;
    self->reports = new kx::ReportCollector();
    self->state = new StreamState();
}

static gboolean plugin_init(GstPlugin* plugin) {
    GST_DEBUG_CATEGORY_INIT(korvix_subtract_debug, "korvixsubtract", 0,
                            "korvix background subtraction");
    return gst_element_register(plugin, "korvixsubtract", GST_RANK_NONE, GST_TYPE_KORVIX_SUBTRACT);
}

#define PACKAGE "korvix"
// The origin is a URL where the plugin comes from; a build that knows none
// gives GStreamer's own wording for that.
#ifndef KORVIX_GST_ORIGIN
#define KORVIX_GST_ORIGIN "Unknown package origin"
#endif
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, korvix,
                  "Background subtraction of grey video with libkorvix", plugin_init,
                  KORVIX_GST_VERSION, "BSD", "libkorvix", KORVIX_GST_ORIGIN)
