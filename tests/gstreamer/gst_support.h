// Shared helpers of the GStreamer element tests: RAII holders, GRAY8 frames
// of a moving-square scene, reading buffers back, and the masks that libkorvix
// itself gives for the same frames through its C API.
//
// Each test program includes this header once with KORVIX_GST_TEST_MAIN
// defined: its main initialises GStreamer with the plugin of this build, runs
// the tests and deinitialises GStreamer, so that the leaks tracer reports any
// object still alive (which fails the test).
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <korvix/korvix.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gstkorvixmeta.h"

namespace gsttest {

struct HarnessDeleter {
    void operator()(GstHarness* h) const { gst_harness_teardown(h); }
};
struct BufferDeleter {
    void operator()(GstBuffer* b) const { gst_buffer_unref(b); }
};
struct MessageDeleter {
    void operator()(GstMessage* m) const { gst_message_unref(m); }
};
struct ObjectDeleter {
    void operator()(gpointer o) const { gst_object_unref(o); }
};
struct KorvixDeleter {
    void operator()(korvix* k) const { korvix_delete(k); }
};
struct ImageDeleter {
    void operator()(zv_image* i) const { zv_image_delete(i); }
};
struct StructureDeleter {
    void operator()(GstStructure* s) const { gst_structure_free(s); }
};
using Harness = std::unique_ptr<GstHarness, HarnessDeleter>;
using Buffer = std::unique_ptr<GstBuffer, BufferDeleter>;
using Message = std::unique_ptr<GstMessage, MessageDeleter>;
using Bus = std::unique_ptr<GstBus, ObjectDeleter>;
using Element = std::unique_ptr<GstElement, ObjectDeleter>;
using Subtractor = std::unique_ptr<korvix, KorvixDeleter>;
using Image = std::unique_ptr<zv_image, ImageDeleter>;
using Structure = std::unique_ptr<GstStructure, StructureDeleter>;

// A grey frame, rows packed without padding.
struct Frame {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;

    uint8_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
    uint8_t& at(int x, int y) { return pixels[static_cast<size_t>(y) * width + x]; }
    bool operator==(const Frame& o) const {
        return width == o.width && height == o.height && pixels == o.pixels;
    }
};

inline uint32_t hash32(uint32_t v) {
    v ^= v >> 16;
    v *= 0x7feb352dU;
    v ^= v >> 15;
    v *= 0x846ca68bU;
    v ^= v >> 16;
    return v;
}

// A textured background with a little per-frame noise and a bright square of
// side `side` moving diagonally by `step` pixels a frame (wrapping around).
// Background pixel (x, y) of the view shifted by `pan` pixels to the right
// shows the scene at x - pan, so a camera pan can be simulated.
inline Frame scene_frame(int width, int height, int index, int side, int step, int pan = 0) {
    Frame f{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const int sx = x - pan;
            const uint32_t texture = hash32(static_cast<uint32_t>(sx * 7919 + y * 104729 + 1));
            const int base = 40 + static_cast<int>(texture % 8) * 4 + ((sx / 8 + y / 8) % 2) * 40;
            const int noise =
                static_cast<int>(hash32(static_cast<uint32_t>((index * 131 + y) * 977 + x)) % 3) - 1;
            f.at(x, y) = static_cast<uint8_t>(base + noise);
        }
    if (side > 0) {
        const int x0 = (index * step) % std::max(1, width - side);
        const int y0 = (index * step / 2) % std::max(1, height - side);
        for (int y = y0; y < std::min(height, y0 + side); ++y)
            for (int x = x0; x < std::min(width, x0 + side); ++x) f.at(x, y) = 230;
    }
    return f;
}

inline std::vector<Frame> moving_square(int width, int height, int count, int side = 0,
                                        int step = 3) {
    if (side == 0) side = std::max(1, std::min(width, height) / 4);
    std::vector<Frame> frames;
    for (int i = 0; i < count; ++i) frames.push_back(scene_frame(width, height, i, side, step));
    return frames;
}

inline std::string gray_caps(int width, int height) {
    return "video/x-raw,format=GRAY8,width=" + std::to_string(width) +
           ",height=" + std::to_string(height) + ",framerate=25/1";
}

// A GRAY8 buffer of the frame. stride 0: the caps' default layout; otherwise
// rows `stride` bytes apart, described by a GstVideoMeta.
inline GstBuffer* make_buffer(const Frame& f, int stride = 0, int64_t number = -1) {
    GstVideoInfo info;
    gst_video_info_set_format(&info, GST_VIDEO_FORMAT_GRAY8, static_cast<guint>(f.width),
                              static_cast<guint>(f.height));
    const int row = stride > 0 ? stride : GST_VIDEO_INFO_PLANE_STRIDE(&info, 0);
    const size_t size = static_cast<size_t>(row) * f.height;
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    std::memset(map.data, 0x5a, size);
    for (int y = 0; y < f.height; ++y)
        std::memcpy(map.data + static_cast<size_t>(y) * row, &f.pixels[static_cast<size_t>(y) * f.width],
                    static_cast<size_t>(f.width));
    gst_buffer_unmap(buffer, &map);
    if (stride > 0) {
        gsize offsets[GST_VIDEO_MAX_PLANES] = {0};
        gint strides[GST_VIDEO_MAX_PLANES] = {stride};
        gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_GRAY8,
                                       static_cast<guint>(f.width), static_cast<guint>(f.height),
                                       1, offsets, strides);
    }
    if (number >= 0) {
        GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(number) * GST_SECOND / 25;
        GST_BUFFER_DURATION(buffer) = GST_SECOND / 25;
    }
    return buffer;
}

// The frame a GRAY8 buffer holds, read through its GstVideoMeta if it has one.
inline Frame read_buffer(GstBuffer* buffer, int width, int height) {
    GstVideoInfo info;
    gst_video_info_set_format(&info, GST_VIDEO_FORMAT_GRAY8, static_cast<guint>(width),
                              static_cast<guint>(height));
    Frame f{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height)};
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) {
        ADD_FAILURE() << "the buffer does not hold a " << width << "x" << height << " GRAY8 frame";
        return f;
    }
    const uint8_t* data = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
    const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
    for (int y = 0; y < height; ++y)
        std::memcpy(&f.pixels[static_cast<size_t>(y) * width], data + static_cast<size_t>(y) * stride,
                    static_cast<size_t>(width));
    gst_video_frame_unmap(&frame);
    return f;
}

inline Frame read_mask_meta(const GstKorvixMaskMeta* meta) {
    Frame f{static_cast<int>(meta->width), static_cast<int>(meta->height),
            std::vector<uint8_t>(static_cast<size_t>(meta->width) * meta->height)};
    GstMapInfo map;
    if (!gst_buffer_map(meta->mask, &map, GST_MAP_READ)) {
        ADD_FAILURE() << "the mask buffer cannot be mapped";
        return f;
    }
    for (guint y = 0; y < meta->height; ++y)
        std::memcpy(&f.pixels[static_cast<size_t>(y) * meta->width],
                    map.data + static_cast<size_t>(y) * meta->stride, meta->width);
    gst_buffer_unmap(meta->mask, &map);
    return f;
}

inline size_t count_set(const Frame& f) {
    size_t n = 0;
    for (uint8_t v : f.pixels) n += v != 0;
    return n;
}

// What libkorvix itself makes of the frames: frames stamped 1, 2, ..., the
// uniform threshold index, calc_foreground then update with the mask
// excluded, and before frame i the move moves[i] if there is one.
struct Reference {
    korvix_params params = korvix_default_params;
    bool threaded = false;
    int thresh_index = 0;

    std::vector<Frame> masks(const std::vector<Frame>& frames,
                             const std::vector<std::optional<std::array<float, 9>>>& moves = {}) const {
        std::vector<Frame> out;
        if (frames.empty()) return out;
        const int w = frames[0].width, h = frames[0].height;
        Subtractor k(korvix_create(w, h, threaded ? 1 : 0, &params));
        if (!k) {
            ADD_FAILURE() << "korvix_create refused the reference's parameters";
            return out;
        }
        Image index(zv_image_create(nullptr, ZV_CREATE_DEFAULT, ZV_FORMAT_U8, w, h, nullptr));
        const int32_t v = (thresh_index * 65536 + 127) / 255;
        zv_pixop_single(index.get(), 0, ZV_PIX_SET, &v);
        for (size_t i = 0; i < frames.size(); ++i) {
            std::vector<uint8_t> copy = frames[i].pixels;
            Image frame(zv_image_wrap(copy.data(), w, ZV_FORMAT_U8, w, h));
            zv_image_set_time(frame.get(), static_cast<int64_t>(i) + 1);
            if (i < moves.size() && moves[i]) {
                zv_homography hom;
                std::memcpy(hom.m, moves[i]->data(), sizeof hom.m);
                EXPECT_EQ(korvix_move(k.get(), frame.get(), &hom), 0);
            }
            Image mask(korvix_calc_foreground(k.get(), frame.get(), index.get()));
            if (!mask) {
                ADD_FAILURE() << "the reference's mask of frame " << i << " failed";
                return out;
            }
            korvix_update(k.get(), frame.get(), mask.get());
            int32_t stride = 0;
            const uint8_t* m = zv_image_read_pixels_c(mask.get(), 0, &stride);
            Frame f{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h)};
            for (int y = 0; y < h; ++y)
                std::memcpy(&f.pixels[static_cast<size_t>(y) * w], m + static_cast<size_t>(y) * stride,
                            static_cast<size_t>(w));
            out.push_back(std::move(f));
        }
        return out;
    }
};

// Silences the library's failure reports for its lifetime (for failures a
// test provokes on purpose).
class Silence {
public:
    Silence() : previous_(logger_reporter) { logger_reporter = nullptr; }
    ~Silence() { logger_reporter = previous_; }
    Silence(const Silence&) = delete;
    Silence& operator=(const Silence&) = delete;

private:
    logger_reporter_fn previous_;
};

// A harness around one korvixsubtract with a bus of its own, so that the
// element's messages, warnings and errors can be read. The element runs the
// library alone (quality=raw), whose masks Reference computes.
class Subtract {
public:
    explicit Subtract(int width, int height) : h_(gst_harness_new("korvixsubtract")), bus_(gst_bus_new()) {
        gst_element_set_bus(h_->element, bus_.get());
        g_object_set(h_->element, "quality", "raw", nullptr);
        set_caps(width, height);
    }
    ~Subtract() {
        if (h_) gst_element_set_bus(h_->element, nullptr);
    }

    GstElement* element() const { return h_->element; }
    GstHarness* harness() const { return h_.get(); }

    void set_caps(int width, int height) {
        width_ = width;
        height_ = height;
        gst_harness_set_src_caps_str(h_.get(), gray_caps(width, height).c_str());
    }

    // Pushes the frame and returns the flow result.
    GstFlowReturn push(const Frame& f, int stride = 0) {
        return gst_harness_push(h_.get(), make_buffer(f, stride, pushed_++));
    }
    GstFlowReturn push_buffer(GstBuffer* b) {
        pushed_++;
        return gst_harness_push(h_.get(), b);
    }
    Buffer pull() { return Buffer(gst_harness_try_pull(h_.get())); }

    // Pushes a frame and reads back what comes out; fails the test when
    // nothing does.
    Frame run(const Frame& f, int stride = 0) {
        EXPECT_EQ(push(f, stride), GST_FLOW_OK);
        Buffer out = pull();
        if (!out) {
            ADD_FAILURE() << "no buffer came out";
            return Frame{};
        }
        return read_buffer(out.get(), width_, height_);
    }
    std::vector<Frame> run_all(const std::vector<Frame>& frames) {
        std::vector<Frame> out;
        for (const Frame& f : frames) out.push_back(run(f));
        return out;
    }

    // Messages of the given types posted so far, in order; the others stay
    // for a later call.
    std::vector<Message> messages(GstMessageType types) {
        while (GstMessage* m = gst_bus_pop(bus_.get())) pending_.emplace_back(m);
        std::vector<Message> out, rest;
        for (Message& m : pending_)
            (GST_MESSAGE_TYPE(m.get()) & types ? out : rest).push_back(std::move(m));
        pending_ = std::move(rest);
        return out;
    }
    // Structures of the "korvix" element messages posted so far.
    std::vector<Structure> korvix_messages() {
        std::vector<Structure> out;
        for (Message& m : messages(GST_MESSAGE_ELEMENT)) {
            const GstStructure* s = gst_message_get_structure(m.get());
            if (s && gst_structure_has_name(s, "korvix")) out.emplace_back(gst_structure_copy(s));
        }
        return out;
    }

private:
    Harness h_;
    Bus bus_;
    std::vector<Message> pending_;
    int width_ = 0;
    int height_ = 0;
    int64_t pushed_ = 0;
};

// Every plane of a video buffer laid out as info says: plane p as a Frame
// of its bytes per row (component width x pixel stride) by its rows.
inline std::vector<Frame> read_planes(GstBuffer* buffer, const GstVideoInfo& info) {
    std::vector<Frame> planes;
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, const_cast<GstVideoInfo*>(&info), buffer, GST_MAP_READ)) {
        ADD_FAILURE() << "the buffer does not hold the frame its caps describe";
        return planes;
    }
    const GstVideoFormatInfo* format = info.finfo;
    for (guint p = 0; p < GST_VIDEO_FRAME_N_PLANES(&frame); ++p) {
        guint comp = 0;
        while (GST_VIDEO_FORMAT_INFO_PLANE(format, comp) != p) ++comp;
        const int width = GST_VIDEO_FRAME_COMP_WIDTH(&frame, comp) *
                          GST_VIDEO_FORMAT_INFO_PSTRIDE(format, comp);
        const int height = GST_VIDEO_FRAME_COMP_HEIGHT(&frame, comp);
        Frame f{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height)};
        const auto* data = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, p));
        const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p);
        for (int y = 0; y < height; ++y)
            std::memcpy(&f.pixels[static_cast<size_t>(y) * width],
                        data + static_cast<size_t>(y) * stride, static_cast<size_t>(width));
        planes.push_back(std::move(f));
    }
    gst_video_frame_unmap(&frame);
    return planes;
}

// Plays a pipeline whose last element is an appsink named "sink" to its
// end and returns the planes of each buffer that reaches the sink. feed, if
// given, runs on the calling thread once the pipeline plays (for example to
// push into an appsrc). Fails the test on an error message or when the end
// is not reached.
inline std::vector<std::vector<Frame>> play_planes_to_end(GstElement* pipeline,
                                                          const std::function<void()>& feed = {}) {
    std::vector<std::vector<Frame>> out;
    Element sink(gst_bin_get_by_name(GST_BIN(pipeline), "sink"));
    if (!sink) {
        ADD_FAILURE() << "the pipeline has no element named sink";
        return out;
    }
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        ADD_FAILURE() << "the pipeline does not play";
        return out;
    }
    if (feed) feed();
    for (;;) {
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 20 * GST_SECOND);
        if (!sample) break;
        GstVideoInfo info;
        if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample)))
            out.push_back(read_planes(gst_sample_get_buffer(sample), info));
        gst_sample_unref(sample);
    }
    EXPECT_TRUE(gst_app_sink_is_eos(GST_APP_SINK(sink.get()))) << "the stream did not end";
    Bus bus(gst_element_get_bus(pipeline));
    Message end(gst_bus_timed_pop_filtered(bus.get(), 20 * GST_SECOND,
                                           static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
    if (!end || GST_MESSAGE_TYPE(end.get()) != GST_MESSAGE_EOS) {
        std::string what = "no end of stream on the bus";
        if (end) {
            GError* error = nullptr;
            gst_message_parse_error(end.get(), &error, nullptr);
            what = std::string("error: ") + error->message;
            g_error_free(error);
        }
        ADD_FAILURE() << what;
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    return out;
}

// As play_planes_to_end, with the first plane of each buffer: the GRAY8
// frame, or the luma of a YUV frame.
inline std::vector<Frame> play_to_end(GstElement* pipeline, const std::function<void()>& feed = {}) {
    std::vector<Frame> out;
    for (std::vector<Frame>& planes : play_planes_to_end(pipeline, feed))
        if (!planes.empty()) out.push_back(std::move(planes[0]));
    return out;
}

inline Element parse_pipeline(const std::string& description) {
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (error) {
        ADD_FAILURE() << description << ": " << error->message;
        g_error_free(error);
        if (pipeline) gst_object_unref(pipeline);
        return Element();
    }
    return Element(pipeline);
}

// Pushes the frames into the appsrc named "src" of pipeline, then ends the stream.
inline void push_frames(GstElement* pipeline, const std::vector<Frame>& frames) {
    Element src(gst_bin_get_by_name(GST_BIN(pipeline), "src"));
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src.get()),
                                          make_buffer(frames[i], 0, static_cast<int64_t>(i))),
                  GST_FLOW_OK);
    gst_app_src_end_of_stream(GST_APP_SRC(src.get()));
}

}  // namespace gsttest

#ifdef KORVIX_GST_TEST_MAIN
int main(int argc, char** argv) {
    // The plugin of this build, and a registry of the tests' own.
    g_setenv("GST_PLUGIN_PATH", KORVIX_GST_PLUGIN_DIR, TRUE);
    g_setenv("GST_REGISTRY", KORVIX_GST_REGISTRY, FALSE);
    // Plugins are scanned in this process: a sanitizer build of the plugin
    // cannot be loaded by the uninstrumented scanner helper.
    g_setenv("GST_REGISTRY_FORK", "no", FALSE);
    // Objects still alive at gst_deinit are reported by the leaks tracer with
    // a warning, and every warning or critical of GLib fails the test.
    g_setenv("GST_TRACERS", "leaks", FALSE);
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL));
    gst_init(&argc, &argv);
    ::testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    gst_deinit();
    return result;
}
#endif
