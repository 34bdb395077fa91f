// Motion events: objects found in masks, events started, continued and
// ended by the documented rules, options in their text form, refused calls
// and failed allocations that leave the detector as it was.
#include <gtest/gtest.h>

#include <korvix/events.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

using kxtest::ReportRecorder;

namespace {

// Drives the motion event detector through its C interface with synthetic masks whose objects are
// known to the pixel, and compares what comes out with values worked out by hand. Masks go in by
// push with rising frame numbers and times; finished events are drained through next, and finish
// closes what is still open. The helpers hold that order in one place: run_stream builds a
// detector, pushes every frame, drains after each one and copies the events into plain values that
// outlive the detector. Tests that look at state between two frames call the interface directly.
constexpr int kWidth = 96, kHeight = 64;

// Ties the detector's lifetime to its scope, so an ASSERT that returns early from a test still
// releases it.
struct DetectorDeleter {
    void operator()(korvix_events* d) const { korvix_events_delete(d); }
};
using Detector = std::unique_ptr<korvix_events, DetectorDeleter>;

// Position and size in pixels; columns x to x + w - 1 and rows y to y + h - 1 are set. Nothing
// clips a rectangle to the frame, so it must lie fully inside kWidth x kHeight.
struct Rect {
    int x, y, w, h;
};

// A mask of kWidth x kHeight with the given rectangles set.
std::vector<uint8_t> mask_with(const std::vector<Rect>& rects) {
    // Rows are packed without padding, which is why the tests pass kWidth as the stride. Each
    // rectangle is written row by row with 255, and overlapping rectangles simply merge.
    std::vector<uint8_t> mask(kWidth * kHeight, 0);
    for (const Rect& r : rects)
        for (int y = r.y; y < r.y + r.h; ++y)
            std::memset(&mask[static_cast<size_t>(y) * kWidth + r.x], 255, static_cast<size_t>(r.w));
    return mask;
}

// What a finished event says, copied out of the detector.
struct Seen {
    // Frame numbers as given to push, with both ends inclusive. The count runs from first to last
    // and includes the pauses the event bridged.
    int64_t first, last, frames, peak;
    // Times are in seconds on the clock given to push; shares are fractions of the whole frame,
    // not percentages.
    double start, end, duration, peak_share, mean_share;
    korvix_box box;
    std::vector<korvix_box> peak_boxes;
    std::vector<korvix_event_second> track;
    std::string json;
};

// Takes events until next returns null, so nothing is left waiting when it returns. Boxes, track
// and text are copied into each Seen, because run_stream destroys its detector before the caller
// reads the result.
void collect(korvix_events* d, std::vector<Seen>& out) {
    while (const korvix_event* e = korvix_events_next(d)) {
        // The initialisation is positional and must keep the order of the fields in Seen; the two
        // lists and the text start empty and are filled below.
        Seen s{e->first_frame, e->last_frame, e->frames,     e->peak_frame, e->start_time,
               e->end_time,    e->duration,   e->peak_share, e->mean_share, e->box,
               {},             {},            {}};
        s.peak_boxes.assign(e->peak_boxes, e->peak_boxes + e->num_peak_boxes);
        s.track.assign(e->track, e->track + e->num_track);
        // The first call, without a buffer, only asks for the length. The second passes one byte
        // more than the string's size, so the terminator lands on the string's own closing zero.
        std::string json(korvix_events_format_event(e, nullptr, 0), '\0');
        korvix_events_format_event(e, json.data(), json.size() + 1);
        s.json = json;
        out.push_back(s);
    }
}

// Frames 1..frames at 10 fps; `moving(n)` tells whether frame n shows the
// object (a 12x10 rectangle, 1.95 % of the frame).
template <typename Moving>
std::vector<Seen> run_stream(int frames, Moving moving,
                             const korvix_events_options* options = nullptr) {
    Detector d(korvix_events_create(kWidth, kHeight, options));
    EXPECT_TRUE(d);
    std::vector<Seen> events;
    // ASSERT macros cannot be used in a function that returns a value, so a missing detector is
    // recorded by EXPECT and left here by hand.
    if (!d) return events;
    const std::vector<uint8_t> empty = mask_with({}), object = mask_with({{40, 20, 12, 10}});
    for (int n = 1; n <= frames; ++n) {
        const std::vector<uint8_t>& mask = moving(n) ? object : empty;
        // Frame 1 has time 0, so frame n lies at (n - 1) / 10 seconds; the expected times in the
        // tests rest on this.
        EXPECT_GE(korvix_events_push(d.get(), mask.data(), kWidth, n, (n - 1) / 10.0), 0);
        collect(d.get(), events);
    }
    // An event whose gap has not run out by the last frame is still open; finish closes it, and
    // the second collect picks it up.
    EXPECT_GE(korvix_events_finish(d.get()), 0);
    collect(d.get(), events);
    return events;
}

// Frame numbers counted from 1, both ends inclusive.
struct Interval {
    int first, last;
};

// Each case gives the frames that show the object and the events expected from them. With a gap of
// 25, objects in 20..40 and 50..70 leave 9 empty frames and give one event, while 20..40 and
// 70..90 leave 29 and give two. For 20..40 and 65..80 the second run reaches three frames only at
// 67, 27 after frame 40, yet continues the event: what counts is where the run began.
TEST(Events, StartAndEndFollowTheRules) {
    korvix_events_options o = korvix_events_default_options;  // min-frames 3, gap 25
    struct Case {
        const char* what;
        std::vector<Interval> moving;  // frames showing the object
        std::vector<Interval> events;  // what must come out
    };
    const std::vector<Case> cases = {
        {"one object", {{20, 60}}, {{20, 60}}},
        {"a single frame starts nothing", {{30, 30}}, {}},
        {"two frames in a row start nothing", {{30, 31}}, {}},
        {"min-frames in a row start an event", {{30, 32}}, {{30, 32}}},
        {"a short pause continues the event", {{20, 40}, {50, 70}}, {{20, 70}}},
        {"a pause longer than the gap ends it", {{20, 40}, {70, 90}}, {{20, 40}, {70, 90}}},
        {"a blip in the gap neither continues nor starts", {{20, 40}, {50, 51}, {100, 110}},
         {{20, 40}, {100, 110}}},
        {"a run begun within the gap continues the event", {{20, 40}, {65, 80}}, {{20, 80}}},
        {"the end of the stream closes an open event", {{150, 200}}, {{150, 200}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto moving = [&c](int n) {
            for (const Interval& i : c.moving)
                if (n >= i.first && n <= i.last) return true;
            return false;
        };
        const std::vector<Seen> events = run_stream(200, moving, &o);
        // Stops the test on a wrong number of events, since the loop below indexes both lists
        // together.
        ASSERT_EQ(events.size(), c.events.size());
        for (size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].first, c.events[i].first);
            EXPECT_EQ(events[i].last, c.events[i].last);
            // Bridged pauses count as frames of the event: 20..70 gives 51, although the object
            // shows in only 42 of them.
            EXPECT_EQ(events[i].frames, c.events[i].last - c.events[i].first + 1);
            EXPECT_DOUBLE_EQ(events[i].start, (c.events[i].first - 1) / 10.0);
            EXPECT_DOUBLE_EQ(events[i].end, (c.events[i].last - 1) / 10.0);
            // Up to the frame after the last, also at the end of the stream.
            EXPECT_NEAR(events[i].duration, (c.events[i].last - c.events[i].first + 1) / 10.0, 1e-9);
        }
    }
}

// With min-frames 2 the pair 10..11 is enough for an event, and the 8 empty frames 12..19 exceed
// the gap of 5, so frame 20 opens a second one. The object covers 120 of 6144 pixels, about 0.02,
// far below the share of 0.5 set at the end.
TEST(Events, OptionsChangeTheRules) {
    auto moving = [](int n) { return (n >= 10 && n <= 11) || (n >= 20 && n <= 30); };
    korvix_events_options o = korvix_events_default_options;
    o.min_frames = 2;
    o.gap_frames = 5;
    std::vector<Seen> events = run_stream(60, moving, &o);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, 10);
    EXPECT_EQ(events[0].last, 11);
    EXPECT_EQ(events[1].first, 20);
    // A share above the object's: nothing moves.
    o.share = 0.5;
    EXPECT_TRUE(run_stream(60, moving, &o).empty());
}

TEST(Events, ObjectsAreConnectedCellsAndNoiseCountsForNothing) {
    Detector d(korvix_events_create(kWidth, kHeight, nullptr));
    ASSERT_TRUE(d);
    // Two objects, the larger one first, and pixels of noise.
    std::vector<uint8_t> mask = mask_with({{5, 6, 7, 9}, {50, 30, 30, 20}});
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> x(0, kWidth - 1), y(0, kHeight - 1);
    // The noise lies left of the large object and below the small one.
    for (int i = 0; i < 40; ++i)
        mask[static_cast<size_t>(30 + y(rng) % 34) * kWidth + static_cast<size_t>(x(rng) % 40)] = 255;
    ASSERT_EQ(korvix_events_push(d.get(), mask.data(), kWidth, 1, 0.0), 0);
    const korvix_box* boxes = nullptr;
    int32_t count = 0;
    const double share = korvix_events_last_frame(d.get(), &boxes, &count);
    // Guards the reads of boxes[0] and boxes[1]; the exact count is checked further down.
    ASSERT_GE(count, 2);
    EXPECT_EQ(boxes[0].x, 50);
    EXPECT_EQ(boxes[0].y, 30);
    EXPECT_EQ(boxes[0].width, 30);
    EXPECT_EQ(boxes[0].height, 20);
    EXPECT_EQ(boxes[1].x, 5);
    EXPECT_EQ(boxes[1].width, 7);
    EXPECT_EQ(boxes[1].height, 9);
    // The noise (40 pixels over 640 cells) reaches no cell's eighth.
    EXPECT_EQ(count, 2);
    // 63 + 600 = 663 pixels of 6144: only pixels of the two objects enter the share, not the noise
    // beside them.
    EXPECT_DOUBLE_EQ(share, (7.0 * 9 + 30 * 20) / (kWidth * kHeight));

    // Noise alone (1 % of the pixels): no object, no event, however long.
    Detector quiet(korvix_events_create(kWidth, kHeight, nullptr));
    std::vector<uint8_t> noise(kWidth * kHeight, 0);
    for (int n = 1; n <= 100; ++n) {
        std::fill(noise.begin(), noise.end(), 0);
        // Positions may coincide, so at most 60 of 6144 pixels are set. They are drawn anew for
        // each frame, so the noise moves as it would in a real mask.
        for (int i = 0; i < 60; ++i) noise[static_cast<size_t>(y(rng)) * kWidth + x(rng)] = 255;
        ASSERT_EQ(korvix_events_push(quiet.get(), noise.data(), kWidth, n, n / 25.0), 0);
        EXPECT_EQ(korvix_events_last_frame(quiet.get(), nullptr, nullptr), 0.0);
    }
    EXPECT_EQ(korvix_events_finish(quiet.get()), 0);
}

// Checks the values gathered over the life of one event: the frame of its peak, the box around the
// whole path, the shares and the track by seconds.
TEST(Events, PeakBoxesAndTrackPerSecond) {
    Detector d(korvix_events_create(kWidth, kHeight, nullptr));
    ASSERT_TRUE(d);
    // An object moving right by 2 pixels a frame, frames 5..34 at 10 fps,
    // growing at frame 20 (the peak).
    std::vector<Seen> events;
    // There is no finish here: frames 35..80 are empty and outlast the default gap, so the event
    // has to end and be collected inside the loop.
    for (int n = 1; n <= 80; ++n) {
        std::vector<Rect> rects;
        if (n >= 5 && n <= 34) rects.push_back({2 * n, 10, 10, n == 20 ? 30 : 12});
        const std::vector<uint8_t> mask = mask_with(rects);
        ASSERT_GE(korvix_events_push(d.get(), mask.data(), kWidth, n, (n - 1) / 10.0), 0);
        collect(d.get(), events);
    }
    ASSERT_EQ(events.size(), 1u);
    const Seen& e = events[0];
    EXPECT_EQ(e.peak, 20);
    ASSERT_EQ(e.peak_boxes.size(), 1u);
    EXPECT_EQ(e.peak_boxes[0].x, 40);
    EXPECT_EQ(e.peak_boxes[0].height, 30);
    EXPECT_EQ(e.box.x, 10);
    // The box is the union over all frames: the left edge is 10 at frame 5 and the right edge 2 *
    // 34 + 10 = 78 at frame 34, which makes 68. The height of 30 comes from frame 20 alone.
    EXPECT_EQ(e.box.width, 2 * 34 + 10 - 10);
    EXPECT_EQ(e.box.height, 30);
    EXPECT_NEAR(e.peak_share, 300.0 / (kWidth * kHeight), 1e-12);
    // 29 frames of 120 pixels and one of 300 make 3780, or 126 a frame on average over the 30
    // frames.
    EXPECT_NEAR(e.mean_share, (29 * 120.0 + 300) / 30 / (kWidth * kHeight), 1e-12);
    // Frames 5..10 lie in second 0, 11..20 in 1, 21..30 in 2, 31..34 in 3.
    ASSERT_EQ(e.track.size(), 4u);
    // Seconds are those of the stream's clock, not counted from the start of the event: frame 10
    // has time 0.9 and frame 11 has 1.0, so the first entry holds only six frames.
    const int64_t firsts[] = {5, 11, 21, 31}, lasts[] = {10, 20, 30, 34};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(e.track[i].second, static_cast<int64_t>(i));
        EXPECT_EQ(e.track[i].first_frame, firsts[i]);
        EXPECT_EQ(e.track[i].last_frame, lasts[i]);
        EXPECT_EQ(e.track[i].box.x, 2 * firsts[i]);
        // The box of an entry covers that second's path: frames 5..10 move the left edge from 10
        // to 20, and with the object's width of 10 that gives 20.
        EXPECT_EQ(e.track[i].box.width, 2 * (lasts[i] - firsts[i]) + 10);
    }
    // Searching backwards from position 0 can match only at the start, so this tests a prefix. The
    // duration of 3.000 is one frame longer than end minus start, 2.9.
    EXPECT_EQ(e.json.rfind("{\"event\":1,\"first_frame\":5,\"last_frame\":34,\"frames\":30,"
                           "\"start_time\":0.400,\"end_time\":3.300,\"duration\":3.000,"
                           "\"peak_frame\":20,",
                           0),
              0u)
        << e.json;
    EXPECT_NE(e.json.find("\"track\":[{\"second\":0,\"first_frame\":5,\"last_frame\":10,"
                          "\"box\":[10,10,20,12]},"),
              std::string::npos)
        << e.json;
}

// Follows the list of candidates through a run, an open event, a gap and a new run. The large
// object fills 1600 pixels and the small one 256, so frame 1 remains the peak while the small one
// follows.
TEST(Events, PeakCandidatesCoverEveryFrameThatCanStillBeAPeak) {
    Detector d(korvix_events_create(kWidth, kHeight, nullptr));
    ASSERT_TRUE(d);
    int64_t frames[KORVIX_EVENTS_MAX_CANDIDATES];
    const std::vector<uint8_t> small = mask_with({{0, 0, 16, 16}}), large = mask_with({{0, 0, 40, 40}}),
                               empty = mask_with({});
    // A failed ASSERT inside the lambda leaves only the lambda; the test itself goes on.
    auto push = [&](const std::vector<uint8_t>& m, int n) {
        ASSERT_GE(korvix_events_push(d.get(), m.data(), kWidth, n, n), 0);
    };
    EXPECT_EQ(korvix_events_peak_candidates(d.get(), frames), 0);
    push(large, 1);  // a run, not yet an event
    ASSERT_EQ(korvix_events_peak_candidates(d.get(), frames), 1);
    EXPECT_EQ(frames[0], 1);
    push(small, 2);
    push(small, 3);  // the event opens with its peak at 1
    ASSERT_EQ(korvix_events_peak_candidates(d.get(), frames), 1);
    EXPECT_EQ(frames[0], 1);
    push(empty, 4);
    push(large, 5);  // a run in the gap: the event, the gap and the run each have one
    // The frames come in rising order. Even the empty frame 4 is listed, since a gap that is
    // bridged becomes part of the event.
    ASSERT_EQ(korvix_events_peak_candidates(d.get(), frames), 3);
    EXPECT_EQ(frames[0], 1);
    EXPECT_EQ(frames[1], 4);
    EXPECT_EQ(frames[2], 5);
}

// The text form has to survive writing and reading without loss, and a refused text must leave the
// options alone and say which item was wrong.
TEST(Events, OptionsTextRoundTripsAndRefusalsNameTheKey) {
    korvix_events_options o = korvix_events_default_options;
    // Blanks around items and before commas are accepted; format then writes the same options
    // without them.
    ASSERT_EQ(korvix_events_parse(&o, " share=0.01 , min-frames=5,gap=100,cell=4 ", nullptr, 0), 0);
    EXPECT_EQ(o.share, 0.01);
    EXPECT_EQ(o.min_frames, 5);
    EXPECT_EQ(o.gap_frames, 100);
    EXPECT_EQ(o.cell, 4);
    char text[256];
    korvix_events_format(&o, text, sizeof text);
    EXPECT_STREQ(text, "share=0.01,min-frames=5,gap=100,cell=4");
    korvix_events_options back = korvix_events_default_options;
    ASSERT_EQ(korvix_events_parse(&back, text, nullptr, 0), 0);
    EXPECT_EQ(std::memcmp(&back, &o, sizeof o), 0);
    // Items take effect from left to right, so defaults undoes the gap set before it.
    ASSERT_EQ(korvix_events_parse(&back, "gap=7,defaults", nullptr, 0), 0);
    EXPECT_EQ(back.gap_frames, korvix_events_default_options.gap_frames);
    o.share = 0.1;  // no short decimal form in binary: still read back exactly
    korvix_events_format(&o, text, sizeof text);
    ASSERT_EQ(korvix_events_parse(&back, text, nullptr, 0), 0);
    EXPECT_EQ(back.share, 0.1);

    struct Refused {
        const char* text;
        const char* message;
    };
    const Refused refused[] = {
        {"share=0", "share=0: share takes a number in (0, 1]"},
        {"share=1.5", "share=1.5: share takes a number in (0, 1]"},
        {"share=nan", "share=nan: share takes a number in (0, 1]"},
        {"min-frames=0", "min-frames=0: min-frames takes 1..10000"},
        {"gap=2x", "gap=2x: gap takes 1..100000"},
        {"cell=65", "cell=65: cell takes 1..64"},
        {"cells=4", "'cells': unknown key (keys share, min-frames, gap, cell)"},
        {"fast", "'fast': items are key=value (keys share, min-frames, gap, cell) or defaults"},
    };
    // Every refused item follows a valid gap=9, so the parser has something acceptable before it
    // fails. That the gap still has its default afterwards shows that nothing is applied unless
    // the whole text is accepted.
    for (const Refused& r : refused) {
        korvix_events_options before = korvix_events_default_options;
        char error[200] = "";
        EXPECT_EQ(korvix_events_parse(&before, (std::string("gap=9,") + r.text).c_str(), error,
                                      sizeof error),
                  -1);
        EXPECT_STREQ(error, r.message);
        EXPECT_EQ(before.gap_frames, korvix_events_default_options.gap_frames) << "unchanged";
    }
    // Options can also be filled in without the parser; check applies the same range to the struct
    // and words its message alike.
    o = korvix_events_default_options;
    o.cell = 0;
    char error[200];
    EXPECT_EQ(korvix_events_check(&o, error, sizeof error), -1);
    EXPECT_STREQ(error, "cell=0: cell takes 1..64");
    // Created only now, so that the list holds the report of the refused create and nothing from
    // the calls above.
    ReportRecorder recorder;
    EXPECT_FALSE(korvix_events_create(kWidth, kHeight, &o));
    EXPECT_EQ(recorder.messages(), std::vector<std::string>{"Invalid params"});
    char help[1024];
    ASSERT_LT(korvix_events_help(help, sizeof help), sizeof help);
    for (const char* key : {"share=", "min-frames=", "gap=", "cell="})
        EXPECT_NE(std::string(help).find(key), std::string::npos) << key;
}

// After one good frame, a series of refused calls must each return -1 with one report, and the
// stream must then continue from that frame.
TEST(Events, RefusedCallsAreReportedAndChangeNothing) {
    Detector d(korvix_events_create(kWidth, kHeight, nullptr));
    ASSERT_TRUE(d);
    const std::vector<uint8_t> object = mask_with({{0, 0, 20, 20}});
    ASSERT_EQ(korvix_events_push(d.get(), object.data(), kWidth, 10, 1.0), 0);
    ReportRecorder recorder;
    struct Call {
        const char* what;
        const uint8_t* mask;
        int32_t stride;
        int64_t frame;
        double time;
    };
    // Each entry spoils one argument of what would be a valid push of frame 11 at 1.1 s, so a
    // refusal can have no other cause. Frame numbers must rise strictly, and time must not fall
    // below the 1.0 of frame 10.
    const Call calls[] = {
        {"no mask", nullptr, kWidth, 11, 1.1},
        {"short stride", object.data(), kWidth - 1, 11, 1.1},
        {"same frame", object.data(), kWidth, 10, 1.1},
        {"earlier frame", object.data(), kWidth, 9, 1.1},
        {"time going back", object.data(), kWidth, 11, 0.9},
        {"time not finite", object.data(), kWidth, 11, std::numeric_limits<double>::infinity()},
    };
    for (const Call& c : calls) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(korvix_events_push(d.get(), c.mask, c.stride, c.frame, c.time), -1);
    }
    // Exactly one report for each call, six in all; the count is taken before the further refusals
    // below add to it.
    EXPECT_EQ(recorder.count(), std::size(calls));
    EXPECT_FALSE(korvix_events_create(0, kHeight, nullptr));
    EXPECT_EQ(korvix_events_push(nullptr, object.data(), kWidth, 11, 1.1), -1);
    EXPECT_EQ(korvix_events_finish(nullptr), -1);
    korvix_events_delete(nullptr);
    // The stream goes on as if the refused calls had not been made.
    for (int n = 11; n <= 12; ++n)
        ASSERT_EQ(korvix_events_push(d.get(), object.data(), kWidth, n, n / 10.0), 0);
    // Frames 10, 11 and 12 are just the three that min-frames asks for, so the event exists only
    // if frame 10 was kept through the refused calls.
    ASSERT_EQ(korvix_events_finish(d.get()), 1);
    const korvix_event* e = korvix_events_next(d.get());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->first_frame, 10);
    EXPECT_EQ(e->last_frame, 12);
    EXPECT_FALSE(korvix_events_next(d.get()));

    // A mask image of another size is refused.
    kxtest::Image wrong = kxtest::make_uniform(kWidth + 1, kHeight, ZV_FORMAT_BINARY, 0);
    EXPECT_EQ(korvix_events_push_image(d.get(), wrong.get(), 20, 5.0), -1);
    kxtest::Image right = kxtest::make_uniform(kWidth, kHeight, ZV_FORMAT_BINARY, 255);
    // The same frame number and time that were refused with the wrong image are accepted here: a
    // refused call does not use them up. It also shows that a detector takes further frames after
    // finish.
    EXPECT_EQ(korvix_events_push_image(d.get(), right.get(), 20, 5.0), 0);
    EXPECT_EQ(korvix_events_last_frame(d.get(), nullptr, nullptr), 1.0);
}

// Whatever allocation fails, the call reports it and returns -1 or NULL, and
// repeating the call afterwards gives the events of a run without failures.
TEST(Events, FailedAllocationsLeaveTheDetectorAsItWas) {
    // Frames 10..29 of every 60 show the object, the last time at 370..389, which makes seven
    // runs. The 40 empty frames between them exceed the default gap, so none merge; the seventh
    // event is closed by finish, as only 11 frames follow it.
    auto moving = [](int n) { return (n % 60) >= 10 && (n % 60) < 30; };
    // The reference run comes before any failure is armed.
    const std::vector<Seen> expected = run_stream(400, moving);
    ASSERT_EQ(expected.size(), 7u);
    const std::vector<uint8_t> empty = mask_with({}), object = mask_with({{40, 20, 12, 10}});
    // Each round makes a later allocation fail than the one before. The loop has no limit of its
    // own and ends with the break at its foot.
    for (int64_t nth = 1;; ++nth) {
        SCOPED_TRACE(nth);
        ReportRecorder recorder;
        zv_fault_fail_nth(nth, ZV_FAULT_ALL);
        Detector d(korvix_events_create(kWidth, kHeight, nullptr));
        if (!d) {
            EXPECT_GE(recorder.count(), 1u);
            zv_fault_fail_nth(0, 0);
            d.reset(korvix_events_create(kWidth, kHeight, nullptr));
            ASSERT_TRUE(d);
        }
        std::vector<Seen> events;
        for (int n = 1; n <= 400; ++n) {
            const std::vector<uint8_t>& mask = moving(n) ? object : empty;
            int32_t ready = korvix_events_push(d.get(), mask.data(), kWidth, n, (n - 1) / 10.0);
            // Repeating the push with the same frame number works only if the failed one left no
            // trace, since a number already taken is refused. The check of the trigger makes sure
            // that the failure was the armed one.
            if (ready < 0) {
                EXPECT_TRUE(zv_fault_triggered());
                ready = korvix_events_push(d.get(), mask.data(), kWidth, n, (n - 1) / 10.0);
            }
            ASSERT_GE(ready, 0);
            collect(d.get(), events);
        }
        // Unlike push, finish is not repeated here, so a failure in it ends the test.
        ASSERT_GE(korvix_events_finish(d.get()), 0);
        collect(d.get(), events);
        const bool triggered = zv_fault_triggered() != 0;
        zv_fault_fail_nth(0, 0);
        ASSERT_EQ(events.size(), expected.size());
        // Comparing the texts covers every value the format writes, so a frame lost or counted
        // twice around the failure would show.
        for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].json, expected[i].json);
        if (!triggered) break;  // every allocation of a session has failed once
    }
}

}  // namespace
