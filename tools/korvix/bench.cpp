// korvix bench: times korvix against the OpenCV subtractors and against the
// memory floor (a frame copy, an absolute difference) on frames held in memory.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "commands.h"
#include "frame_source.h"
#include "messages.h"
#include "peers.h"
#include "report.h"

namespace fs = std::filesystem;

namespace kxeval {
namespace {

// These names are lookup keys as well as table labels. stage_share finds its two items by
// comparing names and the baseline is set to one of the korvix names, so items have to be created
// from these constants rather than from retyped text.
const char* const kKorvixThreaded = "korvix (2 workers)";
const char* const kKorvixUnthreaded = "korvix (1 thread)";
const char* const kLibraryUnthreaded = "korvix-raw (1 thread)";

// The initial values double as the help text: usage builds a default object and bench_groups
// prints its frames and rounds, so changing a number here changes both.
struct BenchOptions {
    std::string input;
    int frames = 300;
    cv::Size size;  // 0 x 0: as decoded
    bool single_thread = false;
    std::vector<std::string> methods = method_names();
    bool library = false;  // also time the library alone by hand (korvix-raw)
    int rounds = 3;
    KorvixSettings korvix = raw_korvix();

    // Only the library's own calls are timed unless the post-processing is asked for.
    static KorvixSettings raw_korvix() {
        KorvixSettings settings;
        settings.quality = kx::quality::Options::raw();
        return settings;
    }
};

// CPU time of the whole process so far, every thread together; -1 where the
// clock is not there.
double process_cpu_seconds() {
    timespec t{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t) != 0) return -1;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Wall-clock and process CPU time of one timed loop, from its construction
// on, so that both cover the same work and nothing of the setup around it.
struct LoopClock {
    // With several busy threads the CPU figure can exceed the wall figure: two workers busy for
    // one second give about 2 s of CPU time in 1 s of wall time.
    std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
    double cpu = process_cpu_seconds();
    double wall_seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    }
    // -1 where the CPU clock is not there.
    double cpu_seconds() const {
        const double now = process_cpu_seconds();
        // If either reading failed the difference would be meaningless, so -1 is passed on and the
        // timing loop stores no CPU value for that round.
        return cpu >= 0 && now >= 0 ? now - cpu : -1;
    }
};

// Splits at the first x or X, so 640x480 gives 640 and 480. The result is written only once both
// sides have parsed; on failure the caller's size keeps its former value, and the caller words its
// own message.
bool parse_size(const std::string& text, cv::Size& size) {
    const size_t x = text.find_first_of("xX");
    if (x == std::string::npos) return false;
    int64_t w = 0, h = 0;
    std::string why;
    if (!kxcli::parse_integer(text.substr(0, x), 1, 16384, w, why) ||
        !kxcli::parse_integer(text.substr(x + 1), 1, 16384, h, why))
        return false;
    size = cv::Size(static_cast<int>(w), static_cast<int>(h));
    return true;
}

// The setters in the Timing group hold references into the options object, so the returned groups
// must not be used after that object is gone.
std::vector<kxcli::OptionGroup> bench_groups(BenchOptions& o) {
    // Builds a setter for one int field. The limits are captured by copy because they are
    // parameters that end with this call, while the field is captured by reference so that parsing
    // writes into the options. The range is checked in 64 bits before the cast, which therefore
    // cannot lose digits.
    auto count = [](int& field, int64_t min, int64_t max) {
        return [&field, min, max](const std::string& v, std::string& why) {
            int64_t value = 0;
            if (!kxcli::parse_integer(v, min, max, value, why)) return false;
            field = static_cast<int>(value);
            return true;
        };
    };
    kxcli::OptionGroup own{
        "Timing:",
        {
            {"--frames", "N", "frames to decode and time, 2..100000", count(o.frames, 2, 100000),
             std::to_string(o.frames)},
            {"--size", "WxH", "resize every frame (sides 1..16384)",
             [&o](const std::string& v, std::string& why) {
                 if (parse_size(v, o.size)) return true;
                 why = "'" + v + "' is not WxH with sides 1..16384";
                 return false;
             },
             ""},
            {"--threads", "1|all",
             "OpenCV's threads: 1 for a single-threaded comparison, all for OpenCV's default; "
             "ratios refer to korvix (1 thread) with 1 and to korvix (2 workers) with all",
             [&o](const std::string& v, std::string& why) {
                 if (v != "1" && v != "all") {
                     why = "'" + v + "' is not 1 or all";
                     return false;
                 }
                 o.single_thread = v == "1";
                 return true;
             },
             "all"},
            {"--methods", "LIST",
             "korvix, korvix-raw (the library's calls by hand, without the quality stage, one "
             "thread), mog2, mog2-shadow, knn, cnt, gsoc, lsbp or all (korvix-raw aside); korvix is "
             "always timed",
             [&o](const std::string& v, std::string& why) {
                 // korvix-raw is bench's own: the rest is a list of eval's methods.
                 std::string rest;
                 // Cleared first, so that when the option is given again an earlier korvix-raw
                 // does not linger.
                 o.library = false;
                 size_t start = 0;
                 // The comparison includes the end of the text so that a trailing comma still
                 // yields an empty last item: "mog2," is passed on as "mog2," and
                 // parse_method_list decides about it, rather than the comma vanishing here.
                 // "korvix-raw,mog2" sets the flag and passes on "mog2".
                 while (start <= v.size()) {
                     const size_t comma = v.find(',', start);
                     const std::string item = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                     if (item == kLibraryMethod)
                         o.library = true;
                     else
                         rest += (rest.empty() ? "" : ",") + item;
                     if (comma == std::string::npos) break;
                     start = comma + 1;
                 }
                 // With korvix-raw alone nothing is left for parse_method_list. Naming korvix
                 // fills the gap without adding an item, since korvix is timed in any case.
                 if (rest.empty() && o.library) rest = "korvix";
                 return parse_method_list(rest, o.methods, why);
             },
             "all", "--method"},
            {"--rounds", "R", "rounds, 1..1000", count(o.rounds, 1, 1000),
             std::to_string(o.rounds)},
        },
    };
    return {own, kxcli::parameter_options(o.korvix), kxcli::quality_options(o.korvix)};
}

std::string usage() {
    BenchOptions defaults;
    return "usage: korvix bench INPUT [--frames N] [--size WxH] [--threads 1|all]\n"
           "                    [--methods NAME[,NAME...]|all] [--rounds R] [korvix parameters]\n"
           "\n"
           "Decodes N frames of INPUT (a video file, an image sequence pattern such as\n"
           "in%06d.png, or a CDnet scene directory) into memory as grey images, resized to\n"
           "WxH if given, then times only the subtraction calls over them: korvix\n"
           "(calc_foreground + update, with and without its two workers) and each OpenCV\n"
           "method, interleaved in R rounds; the median round is reported. A plain frame\n"
           "copy and an absolute difference against the previous frame give the memory floor.\n"
           "\n"
           "korvix is timed as the plain library (--raw) unless --quality (or one of its short\n"
           "forms --index, --post, ...) asks for the quality stage, e.g. --quality defaults.\n"
           "With korvix-raw among the methods the library alone is timed by hand beside it,\n"
           "and the stage's share of the library's own frame time is reported.\n" +
           kxcli::format_options(bench_groups(defaults)) + kxcli::quality_keys_help();
}

kxcli::ParseStatus parse_bench_options(int argc, char** argv, BenchOptions& options,
                                       std::string& error) {
    bool have_input = false;
    const kxcli::ParseStatus status =
        kxcli::parse_options(argc, argv, bench_groups(options), "bench",
                             kxcli::single_input(options.input, have_input), nullptr, error);
    // Anything but ok goes back untouched, before the INPUT check could replace it with an error
    // of its own.
    if (status != kxcli::ParseStatus::ok) return status;
    if (options.input.empty()) {
        error = "no INPUT given";
        return kxcli::ParseStatus::error;
    }
    // Parameters are checked together after the whole command line is read; an empty text means
    // they are acceptable.
    error = kxcli::check_params(options.korvix.params);
    return error.empty() ? kxcli::ParseStatus::ok : kxcli::ParseStatus::error;
}

// The frames of INPUT: a CDnet scene directory is its input/in%06d.jpg (or
// .png) sequence; a missing file is refused rather than taken for a camera.
std::unique_ptr<kxcli::FrameSource> open_input(const std::string& input, std::string& error) {
    std::error_code ec;
    if (fs::is_directory(input, ec)) {
        kxcli::SequencePattern pattern;
        if (!kxcli::scene_input_pattern(input, pattern, error)) return nullptr;
        return kxcli::open_image_sequence(std::move(pattern), input, error, 1);  // CDnet counts from 1
    }
    // A name that does not exist may still be a pattern such as in%06d.png, which is not itself a
    // file. The parse here only tests for that: the pattern is discarded and open_frame_source
    // receives the original text.
    if (!fs::exists(input, ec)) {
        kxcli::SequencePattern pattern;
        std::string ignored;
        if (!kxcli::parse_sequence_pattern(input, pattern, ignored)) {
            error = "cannot open " + input + ": no such file";
            return nullptr;
        }
    }
    return kxcli::open_frame_source(input, error);
}

// Decodes up to options.frames grey frames, resized as asked.
bool decode(const BenchOptions& options, std::vector<cv::Mat>& frames, std::string& error) {
    // Takes one decoded image through size check, grey conversion and resizing into the list. On
    // false the error text is set and decoding stops.
    auto keep = [&](const cv::Mat& image) {
        // Every frame is held in memory; refuse before the machine runs out.
        const cv::Size size = options.size.width > 0 ? options.size : image.size();
        constexpr double kMaxBytes = 8.0 * 1024 * 1024 * 1024;
        // Checked once, on the first frame, against the number of frames asked for rather than the
        // number the input holds. Grey takes one byte per pixel, so 1000 frames of 4096x2160 come
        // to about 8.85e9 bytes and are refused, as the limit is about 8.59e9. The product is
        // taken in double so that it cannot overflow an int.
        if (frames.empty() && static_cast<double>(options.frames) * size.area() > kMaxBytes) {
            error = std::to_string(options.frames) + " frames of " + std::to_string(size.width) + "x" +
                    std::to_string(size.height) + " need more than 8 GiB of memory; ask for fewer --frames";
            return false;
        }
        cv::Mat grey;
        if (!kxcli::to_grey(image, grey, error)) return false;
        if (options.size.width > 0 && grey.size() != options.size) {
            // Area averaging is used only if neither side grows; when just one side is enlarged,
            // the frame is interpolated linearly.
            const bool shrink = options.size.width <= grey.cols && options.size.height <= grey.rows;
            cv::Mat resized;
            cv::resize(grey, resized, options.size, 0, 0, shrink ? cv::INTER_AREA : cv::INTER_LINEAR);
            grey = resized;
        }
        // One size must hold for the whole run: the subtractors are made for the first frame's
        // width and height, the copy floor moves that many bytes, and absdiff needs equal sizes.
        if (!frames.empty() && grey.size() != frames.front().size()) {
            error = "frame " + std::to_string(frames.size() + 1) + " changes the frame size";
            return false;
        }
        // A frame is cloned if it still shares its pixels with the decoder's image, which the next
        // read may overwrite, or if its rows are padded, because the copy floor reads width times
        // height bytes as a single block.
        frames.push_back(grey.isContinuous() && grey.data != image.data ? grey : grey.clone());
        return true;
    };
    try {
        std::unique_ptr<kxcli::FrameSource> source = open_input(options.input, error);
        if (!source) return false;
        cv::Mat image;
        // Running out of input early is no failure here; the command notes the smaller count and
        // times what there is.
        while (static_cast<int>(frames.size()) < options.frames) {
            const kxcli::FrameSource::Status status = source->read(image, error);
            if (status == kxcli::FrameSource::Status::error) return false;
            if (status == kxcli::FrameSource::Status::end) break;
            if (!keep(image)) return false;
        }
    } catch (const cv::Exception& e) {
        error = options.input + ": " + e.what();
        return false;
    }
    if (frames.size() < 2) {
        error = options.input + ": fewer than 2 frames could be decoded";
        return false;
    }
    return true;
}

// One timed item: a subtractor factory or a floor kernel.
struct Timed {
    std::string name;
    std::string method;  // empty for a floor
    bool threaded = false;
};

// The quality stage's share of the library's own frame time: per round the
// time of korvix (1 thread) over that of the library alone, the median over
// the rounds (both were timed close together in each round).
std::string stage_share(const BenchResult& result) {
    const BenchItem *stage = nullptr, *library = nullptr;
    for (const BenchItem& item : result.items) {
        if (item.name == kKorvixUnthreaded) stage = &item;
        if (item.name == kLibraryUnthreaded) library = &item;
    }
    // Rounds are paired by index, so both items need the same number of them. The empty text
    // returned otherwise simply prints nothing, as when korvix-raw was not asked for.
    if (!stage || !library || !stage->ok || !library->ok ||
        stage->round_seconds.size() != library->round_seconds.size() || stage->round_seconds.empty())
        return "";
    std::vector<double> ratios;
    for (size_t r = 0; r < stage->round_seconds.size(); ++r)
        ratios.push_back(stage->round_seconds[r] / library->round_seconds[r]);
    std::sort(ratios.begin(), ratios.end());
    // An even count averages the middle two. Ratios of 1.10, 1.20 and 1.30 have the median 1.20,
    // reported as 20.0 %; a median below 1 gives a negative cost.
    const double median = ratios.size() % 2 ? ratios[ratios.size() / 2]
                                            : (ratios[ratios.size() / 2 - 1] + ratios[ratios.size() / 2]) / 2;
    char line[512];
    std::snprintf(line, sizeof line,
                  "The quality stage (%s) costs %.1f %% of the library's own frame time "
                  "(korvix (1 thread) against korvix-raw (1 thread), median over %zu rounds).\n",
                  result.korvix_setup.c_str(), 100.0 * (median - 1.0), ratios.size());
    return line;
}

}  // namespace
}  // namespace kxeval

int korvix_bench_command(int argc, char** argv) {
    using namespace kxeval;
    BenchOptions options;
    std::string error;
    const int parsed = kxcli::finish_parse(parse_bench_options(argc, argv, options, error), "bench", usage, error);
    // A value of zero or more is the exit status to leave with; a negative one means the run goes
    // on.
    if (parsed >= 0) return parsed;

    std::vector<cv::Mat> images;
    if (!decode(options, images, error)) {
        kxcli::print_error("bench", error);
        return 1;
    }
    if (static_cast<int>(images.size()) < options.frames)
        kxcli::print_note("bench", options.input + " has only " + std::to_string(images.size()) +
                                       " frames; timing those");
    std::vector<Frame> frames;
    frames.reserve(images.size());
    for (size_t i = 0; i < images.size(); ++i) {
        frames.emplace_back(images[i], static_cast<int64_t>(i) + 1);
        if (!frames.back().valid()) {
            kxcli::print_error("bench", "cannot wrap frame " + std::to_string(i + 1));
            return 1;
        }
    }
    const int width = images.front().cols, height = images.front().rows;

    // Read before the setting is changed, so that it can be restored after the last round.
    const int default_threads = cv::getNumThreads();
    if (options.single_thread) cv::setNumThreads(1);

    // Both korvix items are added unconditionally, hence the filter on the method list below,
    // which keeps korvix from being timed a third time.
    std::vector<Timed> timed = {{kKorvixThreaded, "korvix", true}, {kKorvixUnthreaded, "korvix", false}};
    if (options.library) timed.push_back({kLibraryUnthreaded, kLibraryMethod, false});
    for (const auto& method : options.methods)
        if (method != "korvix") timed.push_back({method, method, false});
    timed.push_back({"copy (floor)", "", false});
    timed.push_back({"absdiff (floor)", "", false});

    BenchResult result;
    result.input = options.input;
    result.frames = static_cast<int>(frames.size());
    result.width = width;
    result.height = height;
    result.rounds = options.rounds;
    result.opencv_threads =
        options.single_thread ? "1" : "all (" + std::to_string(cv::getNumThreads()) + ")";
    result.baseline = options.single_thread ? kKorvixUnthreaded : kKorvixThreaded;
    result.korvix_setup = kxcli::describe_quality(options.korvix.quality) +
                          (kxcli::is_plain(options.korvix.quality) ? " (the library's calls only)" : "");
    // Items are created in the order of the timed list because the loop below uses one index for
    // both.
    for (const auto& t : timed) {
        BenchItem item;
        item.name = t.name;
        item.is_floor = t.method.empty();
        result.items.push_back(item);
    }

    // Allocated once, ahead of the clocks, with the size and type absdiff produces, so that
    // neither floor kernel pays for an allocation inside its timed loop.
    cv::Mat floor_out(height, width, CV_8UC1, cv::Scalar(0));
    uint64_t checksum = 0;
    for (int round = 0; round < options.rounds; ++round) {
        kxcli::print_note("bench", "round " + std::to_string(round + 1) + "/" +
                                       std::to_string(options.rounds));
        // Rotating the order spreads warm-up and drift over every item alike.
        for (size_t n = 0; n < timed.size(); ++n) {
            // With six items, round 0 runs 0 to 5 and round 1 runs 1, 2, 3, 4, 5, 0.
            const size_t i = (n + static_cast<size_t>(round)) % timed.size();
            BenchItem& item = result.items[i];
            // An item that failed once is left out of the remaining rounds.
            if (!item.ok) continue;
            const Timed& t = timed[i];
            double seconds = 0, cpu_seconds = -1;
            if (t.method.empty()) {
                const bool copy = t.name.rfind("copy", 0) == 0;
                const size_t bytes = static_cast<size_t>(width) * height;
                const LoopClock loop;
                for (size_t f = 0; f < frames.size(); ++f) {
                    if (copy)
                        std::memcpy(floor_out.data, images[f].data, bytes);
                    else
                        cv::absdiff(images[f], images[f ? f - 1 : images.size() - 1], floor_out);
                }
                seconds = loop.wall_seconds();
                cpu_seconds = loop.cpu_seconds();
                checksum += floor_out.data[bytes / 2];
            } else {
                KorvixSettings settings = options.korvix;
                settings.threads = t.threaded;
                std::string why;
                auto subtractor = make_subtractor(t.method, width, height, settings, why);
                if (!subtractor) {
                    item.ok = false;
                    item.error = why;
                    continue;
                }
                const LoopClock loop;
                for (const Frame& frame : frames)
                    if (!subtractor->apply(frame, nullptr, why)) {
                        item.ok = false;
                        item.error = why;
                        break;
                    }
                seconds = loop.wall_seconds();
                cpu_seconds = loop.cpu_seconds();
                if (!item.ok) continue;
            }
            item.round_seconds.push_back(seconds);
            if (cpu_seconds >= 0) item.round_cpu_seconds.push_back(cpu_seconds);
        }
    }
    if (options.single_thread) cv::setNumThreads(default_threads);

    std::cout << bench_table(result);
    if (options.library) std::cout << stage_share(result);
    bool all_ok = checksum != UINT64_MAX;  // keeps the floor kernels' results alive
    for (const auto& item : result.items)
        if (!item.ok) all_ok = false;
    return all_ok ? 0 : 1;
}
