// korvix_gst_overhead: the cost of the korvixsubtract element over the
// library alone. Decodes the first frames of a video to GRAY8 in memory, then
// times, in interleaved rounds, (a) the library's calls on those frames as an
// application makes them and (b) appsrc ! korvixsubtract ! fakesink on
// writable copies of the same frames, and prints the median frame rates.
//
//     korvix_gst_overhead VIDEO [FRAMES (300)] [ROUNDS (5)] [OUTPUT (mask)] [THREADED (1)]
//
// Both wall-clock time and the process's CPU time (all threads) are taken:
// on a busy machine the CPU time is the steadier measure of the element's
// cost. The plugin is found through GST_PLUGIN_PATH.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <korvix/korvix.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Wall-clock and CPU seconds of one timed run.
struct Times {
    // Negative seconds mark a failed run; main() tests wall < 0, so a default-constructed Times is
    // the error value.
    double wall = -1;
    double cpu = -1;
};

// Only the difference of two readings is of use. With several threads working it can exceed the
// wall time of the same span.
double cpu_now() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Drops one reference, so an Element must be given one it owns: the results of gst_parse_launch
// and gst_bin_get_by_name both qualify.
struct ObjectDeleter {
    void operator()(gpointer o) const { gst_object_unref(o); }
};
struct BufferDeleter {
    void operator()(GstBuffer* b) const { gst_buffer_unref(b); }
};
struct KorvixDeleter {
    void operator()(korvix* k) const { korvix_delete(k); }
};
struct ImageDeleter {
    void operator()(zv_image* i) const { zv_image_delete(i); }
};
using Element = std::unique_ptr<GstElement, ObjectDeleter>;
using Buffer = std::unique_ptr<GstBuffer, BufferDeleter>;
using Subtractor = std::unique_ptr<korvix, KorvixDeleter>;
using Image = std::unique_ptr<zv_image, ImageDeleter>;

// info is set by decode() from the caps of the last frame pulled and holds nothing usable before
// that; the buffers are deep copies owned here.
struct Frames {
    GstVideoInfo info;
    std::vector<Buffer> buffers;
};

Element launch(const std::string& description) {
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (error) {
        std::fprintf(stderr, "%s: %s\n", description.c_str(), error->message);
        g_error_free(error);
        // The parser can report an error and still return a partly built pipeline. That counts as
        // a failure here, so its reference is dropped.
        if (pipeline) gst_object_unref(pipeline);
        return Element();
    }
    return Element(pipeline);
}

bool decode(const char* path, size_t count, Frames& out) {
    // Escaping keeps a quote or backslash in the path from ending or altering the quoted string in
    // the pipeline description.
    gchar* quoted = g_strescape(path, nullptr);
    Element pipeline = launch(std::string("filesrc location=\"") + quoted +
                              "\" ! decodebin ! videoconvert ! video/x-raw,format=GRAY8 ! "
                              "appsink name=sink sync=false");
    g_free(quoted);
    if (!pipeline) return false;
    Element sink(gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink"));
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    while (out.buffers.size() < count) {
        // NULL comes at the end of the stream or after 30 seconds without a frame, so a video
        // shorter than count just gives fewer frames.
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 30 * GST_SECOND);
        if (!sample) break;
        gst_video_info_from_caps(&out.info, gst_sample_get_caps(sample));
        // The sample only lends its buffer. A deep copy outlives the sample and leaves the
        // decoder's own buffers free for reuse.
        out.buffers.emplace_back(gst_buffer_copy_deep(gst_sample_get_buffer(sample)));
        gst_sample_unref(sample);
    }
    // A pipeline has to be back in the NULL state before its last reference goes, which happens
    // when this function returns.
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    if (out.buffers.empty()) std::fprintf(stderr, "%s: no frame decoded\n", path);
    return !out.buffers.empty();
}

// The library alone: wrap, stamp, classify and learn every frame.
Times time_library(const Frames& frames, bool threaded) {
    const int w = GST_VIDEO_INFO_WIDTH(&frames.info), h = GST_VIDEO_INFO_HEIGHT(&frames.info);
    Subtractor k(korvix_create(w, h, threaded ? 1 : 0, nullptr));
    Image index(zv_image_create(nullptr, ZV_CREATE_DEFAULT, ZV_FORMAT_U8, w, h, nullptr));
    if (!k || !index) return Times();
    const int32_t zero = 0;
    // The index image is filled once, outside the timed span, and then passed unchanged with each
    // frame.
    zv_pixop_single(index.get(), 0, ZV_PIX_SET, &zero);
    const Clock::time_point start = Clock::now();
    const double cpu_start = cpu_now();
    int64_t stamp = 0;
    for (const Buffer& b : frames.buffers) {
        GstVideoFrame frame;
        if (!gst_video_frame_map(&frame, const_cast<GstVideoInfo*>(&frames.info), b.get(),
                                 GST_MAP_READ))
            return Times();
        // Plane 0 is the whole GRAY8 picture. The mapped stride is passed on because rows may be
        // padded beyond the width.
        Image image(zv_image_wrap(static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
                                  GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0), ZV_FORMAT_U8, w, h));
        // Stamps run 1, 2, 3, ... by frame, independent of the video's own timestamps.
        zv_image_set_time(image.get(), ++stamp);
        Image mask(korvix_calc_foreground(k.get(), image.get(), index.get()));
        // The update takes the mask just computed for the same frame, so classification has to
        // come first.
        if (mask) korvix_update(k.get(), image.get(), mask.get());
        gst_video_frame_unmap(&frame);
    }
    return Times{std::chrono::duration<double>(Clock::now() - start).count(), cpu_now() - cpu_start};
}

// The element on writable copies of the frames, from PLAYING to EOS.
Times time_element(const Frames& frames, const char* output, bool threaded) {
    GstCaps* info_caps = gst_video_info_to_caps(const_cast<GstVideoInfo*>(&frames.info));
    gchar* caps = info_caps ? gst_caps_to_string(info_caps) : nullptr;
    if (info_caps) gst_caps_unref(info_caps);
    // quality=raw: the library alone inside the element, so that the
    // difference is the element's own cost, not the quality stage's.
    Element pipeline = launch(std::string("appsrc name=src format=time max-bytes=0 caps=\"") +
                              (caps ? caps : "") + "\" ! korvixsubtract quality=raw output=" + output +
                              " threaded=" + (threaded ? "true" : "false") +
                              " ! fakesink sync=false");
    g_free(caps);
    if (!pipeline) return Times();
    std::vector<GstBuffer*> copies;
    // Copied before the clock starts, so the copying is not measured. The pointers stay raw
    // because gst_app_src_push_buffer takes over each reference.
    for (const Buffer& b : frames.buffers) copies.push_back(gst_buffer_copy_deep(b.get()));
    Element src(gst_bin_get_by_name(GST_BIN(pipeline.get()), "src"));
    GstBus* bus = gst_element_get_bus(pipeline.get());

    const Clock::time_point start = Clock::now();
    const double cpu_start = cpu_now();
    // The start-up of the pipeline falls inside the timed span; with few frames it weighs more on
    // each one.
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    for (GstBuffer* b : copies) gst_app_src_push_buffer(GST_APP_SRC(src.get()), b);
    gst_app_src_end_of_stream(GST_APP_SRC(src.get()));
    // Waits without a time limit. EOS reaches the bus only once the sink has seen it, that is,
    // after the last frame went through the element.
    GstMessage* end = gst_bus_timed_pop_filtered(
        bus, GST_CLOCK_TIME_NONE, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    // Taken before the clean-up below, so shutting the pipeline down is not counted.
    const Times times{std::chrono::duration<double>(Clock::now() - start).count(),
                      cpu_now() - cpu_start};
    const bool ok = end && GST_MESSAGE_TYPE(end) == GST_MESSAGE_EOS;
    if (end) gst_message_unref(end);
    gst_object_unref(bus);
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    return ok ? times : Times();
}

// Takes a copy to sort, leaving the caller's order alone. Five values give index 2, the middle
// one; four also give index 2, the upper of the two middle ones.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The shortest time, hence the highest rate. v must not be empty, which main() ensures by refusing
// rounds <= 0.
double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
    gst_init(&argc, &argv);
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: %s VIDEO [FRAMES (300)] [ROUNDS (5)] [OUTPUT (mask)] [THREADED (1)]\n",
                     argv[0]);
        return 2;
    }
    const size_t count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 300;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    const char* output = argc > 4 ? argv[4] : "mask";
    const bool threaded = argc > 5 ? std::atoi(argv[5]) != 0 : true;
    // Text that is not a number parses as 0 and is refused here too.
    if (count == 0 || rounds <= 0) {
        std::fprintf(stderr, "FRAMES and ROUNDS must be positive\n");
        return 2;
    }
    if (!gst_element_factory_find("korvixsubtract")) {
        std::fprintf(stderr, "korvixsubtract not found: set GST_PLUGIN_PATH\n");
        return 1;
    }
    Frames frames;
    if (!decode(argv[1], count, frames)) return 1;

    std::vector<double> library, element, library_cpu, element_cpu;
    // Both variants run in each round, so a slow change in the machine's load falls on both alike.
    for (int r = 0; r < rounds; ++r) {
        const Times l = time_library(frames, threaded);
        const Times e = time_element(frames, output, threaded);
        if (l.wall < 0 || e.wall < 0) {
            std::fprintf(stderr, "round %d failed\n", r + 1);
            return 1;
        }
        library.push_back(l.wall);
        element.push_back(e.wall);
        library_cpu.push_back(l.cpu);
        element_cpu.push_back(e.cpu);
    }
    // The number actually decoded, which may be less than the number asked for.
    const double n = static_cast<double>(frames.buffers.size());
    std::printf("%zu frames of %dx%d, %s, %d interleaved rounds (median, best)\n",
                frames.buffers.size(), GST_VIDEO_INFO_WIDTH(&frames.info),
                GST_VIDEO_INFO_HEIGHT(&frames.info), threaded ? "threaded" : "unthreaded", rounds);
    // 300 frames in a median of 1.5 s print as 200 fps; 0.6 s of CPU time for them prints as 2
    // ms/frame.
    std::printf("library alone:          %8.1f %8.1f fps   CPU %7.3f %7.3f ms/frame\n",
                n / median(library), n / best(library), 1e3 * median(library_cpu) / n,
                1e3 * best(library_cpu) / n);
    std::printf("korvixsubtract %-8s %8.1f %8.1f fps   CPU %7.3f %7.3f ms/frame\n", output,
                n / median(element), n / best(element), 1e3 * median(element_cpu) / n,
                1e3 * best(element_cpu) / n);
    // Ratios of times, not of rates: 1.65 s against 1.5 s gives 10 %. A negative figure means the
    // element's run was the shorter.
    std::printf("element overhead:       %8.1f %8.1f %%     CPU %7.1f %7.1f %%\n",
                100.0 * (median(element) / median(library) - 1.0),
                100.0 * (best(element) / best(library) - 1.0),
                100.0 * (median(element_cpu) / median(library_cpu) - 1.0),
                100.0 * (best(element_cpu) / best(library_cpu) - 1.0));
    return 0;
}
