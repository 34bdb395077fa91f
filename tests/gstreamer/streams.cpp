// Many streams in one process: eight pipelines with korvixsubtract play at
// once and each gives the masks it gives when it plays alone. YUV video
// straight from videotestsrc is subtracted on its luma plane.
#define KORVIX_GST_TEST_MAIN
#include "gst_support.h"

#include <thread>

namespace {

using namespace gsttest;

// The strings go verbatim into the launch text, so they must be values the elements accept;
// `output` also decides whether the result frames are counted as masks.
struct Stream {
    const char* motion;
    int width;
    int height;
    bool threaded;
    const char* output;
};

// Sizes, threading and outputs are mixed so that pipelines running side by side differ in their
// state. 97 is not a multiple of four, so GStreamer's default GRAY8 stride there is 100 and the
// reader has to drop three padding bytes per row.
const Stream kStreams[] = {
    {"wavy", 160, 120, true, "mask"},       {"sweep", 160, 120, false, "mask"},
    {"hsweep", 96, 80, true, "mask"},       {"wavy", 97, 61, false, "mask"},
    {"sweep", 128, 96, true, "overlay"},    {"hsweep", 160, 120, false, "overlay"},
    {"wavy", 64, 48, true, "mask"},         {"sweep", 200, 150, true, "mask"},
};

// animation-mode=frames ties the ball's position to the frame number instead of the clock, without
// which two plays would not get the same input. num-buffers ends the stream by itself, sync=false
// keeps the sink from waiting for the clock, and the name "sink" is the one play_planes_to_end
// looks up.
std::string description(const Stream& s) {
    return std::string("videotestsrc pattern=ball animation-mode=frames num-buffers=120 motion=") +
           s.motion + " ! video/x-raw,format=GRAY8,width=" + std::to_string(s.width) +
           ",height=" + std::to_string(s.height) + ",framerate=30/1 ! korvixsubtract threaded=" +
           (s.threaded ? "true" : "false") + " output=" + s.output +
           " ! appsink name=sink sync=false";
}

// Also runs on worker threads, so it touches nothing but its own pipeline. A description that does
// not parse gives an empty vector, which the callers' size checks turn into a failure.
std::vector<Frame> play(const Stream& s) {
    Element pipeline = parse_pipeline(description(s));
    if (!pipeline) return {};
    return play_to_end(pipeline.get());
}

TEST(Streams, EightPipelinesAtOnceGiveTheMasksOfEachAlone) {
    constexpr size_t n = sizeof kStreams / sizeof kStreams[0];
    std::vector<std::vector<Frame>> alone;
    for (const Stream& s : kStreams) {
        alone.push_back(play(s));
        // Pinning the length here keeps the later comparison from passing on two equally short or
        // empty runs.
        ASSERT_EQ(alone.back().size(), 120u) << description(s);
        size_t foreground = 0;
        for (const Frame& f : alone.back()) {
            ASSERT_EQ(f.width, s.width);
            ASSERT_EQ(f.height, s.height);
            // Overlay frames carry the picture itself, so nonzero pixels in them would say nothing
            // about foreground; only masks are counted.
            if (std::string(s.output) == "mask") foreground += count_set(f);
        }
        if (std::string(s.output) == "mask") {
            EXPECT_GT(foreground, 0u) << "the ball shows no foreground: " << description(s);
        }
    }

    // The interleaving of the threads differs from run to run, so the comparison is repeated
    // against the same baseline.
    for (int round = 0; round < 3; ++round) {
        // Sized before the threads start: each thread assigns its own element and the vector never
        // reallocates, so no lock is needed.
        std::vector<std::vector<Frame>> together(n);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < n; ++i)
            threads.emplace_back([&, i] { together[i] = play(kStreams[i]); });
        // All threads are joined before the first ASSERT, which returns from the test on failure;
        // leaving with a joinable std::thread would terminate the process.
        for (std::thread& t : threads) t.join();
        for (size_t i = 0; i < n; ++i) {
            ASSERT_EQ(together[i].size(), alone[i].size()) << description(kStreams[i]);
            for (size_t f = 0; f < alone[i].size(); ++f)
                ASSERT_EQ(together[i][f], alone[i][f])
                    << "round " << round << ", frame " << f << " of " << description(kStreams[i]);
        }
    }
}

struct YuvCase {
    const char* format;
    const char* output;
};

class Yuv : public ::testing::TestWithParam<YuvCase> {};

// videotestsrc in a YUV format, no videoconvert: the element works on the
// luma plane in place, as the library does on those luma frames. The mask
// output sets the chroma to neutral grey; the overlay keeps the chroma.
TEST_P(Yuv, TheLumaPlaneIsTheFrame) {
    const YuvCase c = GetParam();
    // Both pipelines share this source text, so the plain one yields the very frames the other
    // subtracts. The odd size makes the chroma round up: 97x61 gives 49x31 samples, which
    // read_planes returns for NV12 as one plane of 98 bytes by 31 rows.
    const std::string source = std::string("videotestsrc pattern=ball animation-mode=frames "
                                           "num-buffers=60 motion=sweep ! video/x-raw,format=") +
                               c.format + ",width=97,height=61,framerate=30/1";
    Element plain = parse_pipeline(source + " ! appsink name=sink sync=false");
    Element subtracted = parse_pipeline(source + " ! korvixsubtract threaded=false quality=raw output=" +
                                        c.output + " ! appsink name=sink sync=false");
    ASSERT_TRUE(plain && subtracted);
    const std::vector<std::vector<Frame>> in = play_planes_to_end(plain.get());
    const std::vector<std::vector<Frame>> out = play_planes_to_end(subtracted.get());
    ASSERT_EQ(in.size(), 60u);
    ASSERT_EQ(out.size(), 60u);
    std::vector<Frame> luma;
    for (const auto& planes : in) luma.push_back(planes[0]);
    // A default Reference is unthreaded with threshold index 0, matching threaded=false and
    // quality=raw above. The model carries over from frame to frame, so the luma frames must be
    // passed complete and in order.
    const std::vector<Frame> masks = Reference{}.masks(luma);
    size_t foreground = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        ASSERT_EQ(out[i].size(), in[i].size());
        ASSERT_GE(out[i].size(), 2u) << c.format << " has chroma planes";
        if (std::string(c.output) == "mask") {
            ASSERT_EQ(out[i][0], masks[i]) << c.format << " frame " << i;
            // 128 is the zero point of 8-bit chroma, so a plane filled with it has no colour.
            for (size_t p = 1; p < out[i].size(); ++p)
                for (uint8_t v : out[i][p].pixels) ASSERT_EQ(v, 128) << c.format << " plane " << p;
        } else {
            for (size_t p = 1; p < out[i].size(); ++p)
                ASSERT_EQ(out[i][p], in[i][p]) << c.format << " plane " << p;
        }
        // Counted on the reference masks, so the overlay cases are covered too: a scene without
        // any foreground would make the comparisons above prove little.
        foreground += count_set(masks[i]);
    }
    EXPECT_GT(foreground, 0u);
}

INSTANTIATE_TEST_SUITE_P(Formats, Yuv,
                         ::testing::Values(YuvCase{"I420", "mask"}, YuvCase{"NV12", "mask"},
                                           YuvCase{"YV12", "mask"}, YuvCase{"NV21", "mask"},
                                           YuvCase{"I420", "overlay"}, YuvCase{"NV12", "overlay"}),
                         [](const ::testing::TestParamInfo<YuvCase>& info) {
                             // Gives names such as "I420_mask". GoogleTest wants them unique and
                             // made of letters, digits and underscores, so a new case must not
                             // repeat a format and output pair.
                             return std::string(info.param.format) + "_" + info.param.output;
                         });

}  // namespace
