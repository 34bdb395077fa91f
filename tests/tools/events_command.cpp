// `korvix run --events`: generated clips with objects entering and leaving
// at known frames give events that start and end within 3 frames of them,
// with times from the video's stamps (or the frame rate), a summary line and
// thumbnails of the peak frames.
#include "program_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using kxtest::TempDir;
namespace fs = std::filesystem;

// Draws clips of squares crossing a textured background, runs the korvix program on them and
// compares the events it writes with the frames at which the squares were drawn. Each scene goes
// in twice, as a video and as an image sequence, and one set of checks serves both, with the frame
// rate as the only difference. The JSON lines are read back by a small number finder. The last
// test turns to refusals and checks that they leave existing files alone.
constexpr int kWidth = 160, kHeight = 120, kFrames = 260;

// An object crossing the view from left to right: visible from frame
// `enter` to frame `leave` (numbers from 1), with the frames between spread
// evenly over its way in, across and out.
struct Crossing {
    // Here y is the top row of the square and side its edge in pixels. leave must be greater than
    // enter, as x_at divides by their difference.
    int enter, leave, y, side;
    // At enter the left edge is at 1 - side and at leave at kWidth - 1, so one column of the
    // square shows at both ends. With side 14 it runs from -13 to 159, which makes enter and leave
    // the true first and last visible frames.
    int x_at(int number) const {
        const double t = static_cast<double>(number - enter) / (leave - enter);
        return static_cast<int>(-side + 1 + t * (kWidth + side - 2));
    }
};

// Draws on a clone, because the background is shared by all frames. OpenCV clips the part of a
// square that lies outside the image.
cv::Mat crossing_frame(const cv::Mat& background, const std::vector<Crossing>& objects, int number) {
    cv::Mat out = background.clone();
    for (const Crossing& c : objects)
        if (number >= c.enter && number <= c.leave)
            cv::rectangle(out, cv::Rect(c.x_at(number), c.y, c.side, c.side), cv::Scalar(250),
                          cv::FILLED);
    return out;
}

// One event as read back: frame numbers count from 1, times are in seconds.
struct Found {
    long long first, last;
    double start, end;
};

// The number after "name": in one JSON line, or nullopt.
std::optional<double> json_number(const std::string& line, const std::string& name) {
    // The quotes and the colon are part of the key, so a longer name that merely contains this one
    // does not match.
    const std::string key = "\"" + name + "\":";
    const size_t at = line.find(key);
    if (at == std::string::npos) return std::nullopt;
    const char* start = line.c_str() + at + key.size();
    char* end = nullptr;
    const double value = std::strtod(start, &end);
    // strtod leaves end at start when it finds no number, which tells a null or a string from a
    // real 0.
    if (end == start) return std::nullopt;
    return value;
}

std::vector<Found> read_events(const std::string& path) {
    std::vector<Found> found;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const auto first = json_number(line, "first_frame"), last = json_number(line, "last_frame");
        const auto start = json_number(line, "start_time"), end = json_number(line, "end_time");
        // A fatal ASSERT cannot be used in a function that returns a value. A line lacking a field
        // is reported here and left out, so the count of events falls short as well.
        EXPECT_TRUE(first && last && start && end) << line;
        if (first && last && start && end)
            found.push_back({static_cast<long long>(*first), static_cast<long long>(*last), *start, *end});
    }
    return found;
}

TEST(EventsCommand, ObjectsEnteringAndLeavingGiveEventsWithin3Frames) {
    const cv::Mat background = kxtest::make_texture(kWidth, kHeight, 11);
    struct Case {
        const char* what;
        std::vector<Crossing> objects;
        std::vector<std::pair<int, int>> truth;  // first and last frame of each event
    };
    // In the second case 79 empty frames part the objects, which gives two events. In the third
    // the objects share frames 100 to 130, so the truth is one event from the first entry, 50, to
    // the last exit, 200.
    const std::vector<Case> cases = {
        {"one small object", {{60, 120, 50, 14}}, {{60, 120}}},
        {"two objects apart", {{40, 90, 20, 24}, {170, 230, 70, 20}}, {{40, 90}, {170, 230}}},
        {"two objects overlapping in time", {{50, 130, 10, 18}, {100, 200, 80, 18}}, {{50, 200}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // The writers count t from 0, the crossings count frames from 1.
        auto scene = [&](int t) { return crossing_frame(background, c.objects, t + 1); };
        ASSERT_TRUE(kxtest::write_avi(dir / "clip.avi", scene, kFrames, 20));
        const std::string pattern = kxtest::write_sequence(dir.path() / "seq", scene, kFrames);
        struct Input {
            std::string path;
            std::vector<std::string> extra;
            double fps;
        };
        // The fps here must agree with the 20 given to write_avi above. Images carry no time
        // stamps, so the sequence gets its rate from --fps.
        for (const Input& input : {Input{dir / "clip.avi", {}, 20.0},
                                   Input{pattern, {"--fps", "8"}, 8.0}}) {
            SCOPED_TRACE(input.path);
            // Both inputs write to the same paths in dir, so the second run needs --overwrite to
            // replace the results of the first.
            std::vector<std::string> args = {"run",       input.path, "--events", dir / "e.jsonl",
                                             "--summary", dir / "s.csv", "--thumbnails",
                                             dir / "th",  "--overwrite", "--quiet"};
            args.insert(args.end(), input.extra.begin(), input.extra.end());
            const kxtest::ProgramResult r = kxtest::run_program(args, dir.path());
            ASSERT_EQ(r.status, 0) << r.err;
            const std::vector<Found> events = read_events(dir / "e.jsonl");
            // Fatal, because the loop below uses the index of an event to look up its truth.
            ASSERT_EQ(events.size(), c.truth.size());
            double seconds = 0;
            for (size_t i = 0; i < events.size(); ++i) {
                EXPECT_NEAR(events[i].first, c.truth[i].first, 3);
                EXPECT_NEAR(events[i].last, c.truth[i].second, 3);
                // Times from the video's stamps or from --fps: frame 1 at 0 s.
                EXPECT_NEAR(events[i].start, (events[i].first - 1) / input.fps, 1e-3);
                EXPECT_NEAR(events[i].end, (events[i].last - 1) / input.fps, 1e-3);
                // Both end frames count: an event from 60 to 120 has 61 frames, 3.05 s at 20 fps,
                // although its end time minus its start time is 3.00 s.
                seconds += (events[i].last - events[i].first + 1) / input.fps;
                // The five fixed zeros give the right name for up to nine events.
                EXPECT_TRUE(fs::is_regular_file(dir.path() / "th" /
                                                ("event_00000" + std::to_string(i + 1) + ".png")));
            }
            EXPECT_FALSE(fs::exists(dir.path() / "th" /
                                    ("event_00000" + std::to_string(events.size() + 1) + ".png")))
                << "--overwrite leaves this run's thumbnails only";
            char line[160];
            // The expected seconds are summed from the events the program reported, not from the
            // truth, so this exact comparison holds even where an event is a frame or two off.
            std::snprintf(line, sizeof line, ",%d,%zu,%.3f\n", kFrames, events.size(), seconds);
            EXPECT_EQ(kxtest::read_file(dir / "s.csv"),
                      "input,frames,events,motion_seconds\n" + input.path + line);
        }
    }
}

// Each case adds its own options to an otherwise valid run and must end with the given status and
// message. All cases share one directory, so a refusal that damaged a file would show in the
// checks after the loop.
TEST(EventsCommand, RefusesWhatWouldLoseOrMixResults) {
    TempDir dir;
    kxtest::MovingSquare square;
    ASSERT_TRUE(kxtest::write_avi(dir / "in.avi", [&](int t) { return square.frame(t); }, 30));
    fs::create_directories(dir.path() / "th");
    { std::ofstream(dir / "th/event_000001.png") << "x"; }
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    // The first two cases name the input as an output, the third gives two outputs one path, and
    // the fourth meets the thumbnail placed above. The last two are bad option values and so end
    // with status 2.
    const std::vector<Case> cases = {
        {{"--events", dir / "in.avi"}, 1, "is the same file as the input"},
        {{"--summary", dir / "in.avi"}, 1, "is the same file as the input"},
        {{"--events", dir / "x.json", "--summary", dir / "x.json"}, 1, "x.json"},
        {{"--thumbnails", dir / "th"}, 1, "already holds 1 thumbnails of an earlier run"},
        {{"--event-options", "gap=0"}, 2, "gap=0: gap takes 1..100000"},
        {{"--fps", "0"}, 2, "--fps"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"run", dir / "in.avi", "--quiet"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const kxtest::ProgramResult r = kxtest::run_program(args, dir.path());
        EXPECT_EQ(r.status, c.status) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // Opening the input for writing would have cut it to nothing, so its size shows that the
    // refusals came first.
    EXPECT_GT(fs::file_size(dir.path() / "in.avi"), 1000u);
    EXPECT_EQ(kxtest::read_file(dir / "th/event_000001.png"), "x");
}

}  // namespace
