// korvix bench: times korvix against the OpenCV subtractors and against the
// memory floor (a frame copy, an absolute difference) on frames held in memory.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "commands.h"
#include "peers.h"
#include "report.h"

namespace fs = std::filesystem;

namespace kxeval {
namespace {

const char* const kKorvixThreaded = "korvix (2 workers)";
const char* const kKorvixUnthreaded = "korvix (1 thread)";

struct BenchOptions {
    std::string input;
    int frames = 300;
    cv::Size size;  // 0 x 0: as decoded
    bool single_thread = false;
    std::vector<std::string> methods = method_names();
    int rounds = 3;
    KorvixSettings korvix = raw_korvix();

    // Only the library's own calls are timed unless the post-processing is asked for.
    static KorvixSettings raw_korvix() {
        KorvixSettings settings;
        settings.quality = kx::quality::Options::raw();
        return settings;
    }
};

std::string usage() {
    return "usage: korvix bench INPUT [--frames N] [--size WxH] [--threads 1|all]\n"
           "                    [--methods NAME[,NAME...]|all] [--rounds R] [korvix parameters]\n"
           "\n"
           "Decodes N frames of INPUT (a video file, an image sequence pattern such as\n"
           "in%06d.png numbered from 1, or a CDnet scene directory) into memory as grey\n"
           "images, resized to WxH if given, then times only the subtraction calls over\n"
           "them: korvix (calc_foreground + update, with and without its two workers) and\n"
           "each OpenCV method, interleaved in R rounds; the median round is reported. A\n"
           "plain frame copy and an absolute difference against the previous frame give\n"
           "the memory floor.\n"
           "\n"
           "  --frames N       frames to decode and time (300)\n"
           "  --size WxH       resize every frame\n"
           "  --threads 1|all  OpenCV's threads: 1 for a single-threaded comparison, all for\n"
           "                   OpenCV's default (all); ratios refer to korvix (1 thread) with 1\n"
           "                   and to korvix (2 workers) with all\n"
           "  --methods LIST   korvix, mog2, mog2-shadow, knn, cnt, gsoc, lsbp or all (all);\n"
           "                   korvix is always timed\n"
           "  --rounds R       rounds (3)\n"
           "\n"
           "korvix is timed as the plain library (--raw) unless --index, --post or\n"
           "--global-change ask for the program's mask post-processing.\n\n" +
           korvix_options_usage();
}

enum class Parse { ok, help, error };

bool parse_size(const std::string& text, cv::Size& size) {
    const size_t x = text.find_first_of("xX");
    if (x == std::string::npos) return false;
    int64_t w = 0, h = 0;
    if (!parse_int(text.substr(0, x), 1, 16384, w) || !parse_int(text.substr(x + 1), 1, 16384, h))
        return false;
    size = cv::Size(static_cast<int>(w), static_cast<int>(h));
    return true;
}

Parse parse_options(int argc, char** argv, BenchOptions& options, std::string& error) {
    ArgReader args(argc, argv);
    std::string value;
    while (!args.done()) {
        if (args.current() == "-h" || args.current() == "--help") return Parse::help;
        if (!args.is_option()) {
            if (!options.input.empty()) {
                error = "unexpected argument '" + args.current() + "' (INPUT is already '" +
                        options.input + "')";
                return Parse::error;
            }
            options.input = args.take_positional();
            continue;
        }
        int64_t number = 0;
        if (args.take("--frames", value, error)) {
            if (error.empty() && !parse_int(value, 2, 100000, number))
                error = "--frames: '" + value + "' is not an integer in 2..100000";
            options.frames = static_cast<int>(number);
        } else if (args.take("--rounds", value, error)) {
            if (error.empty() && !parse_int(value, 1, 1000, number))
                error = "--rounds: '" + value + "' is not an integer in 1..1000";
            options.rounds = static_cast<int>(number);
        } else if (args.take("--size", value, error)) {
            if (error.empty() && !parse_size(value, options.size))
                error = "--size: '" + value + "' is not WxH with sides 1..16384";
        } else if (args.take("--threads", value, error)) {
            if (error.empty()) {
                if (value == "1")
                    options.single_thread = true;
                else if (value == "all")
                    options.single_thread = false;
                else
                    error = "--threads: '" + value + "' is not 1 or all";
            }
        } else if (args.take("--methods", value, error) || args.take("--method", value, error)) {
            if (error.empty() && !parse_method_list(value, options.methods, error))
                error = "--methods: " + error;
        } else if (!take_korvix_option(args, options.korvix, error)) {
            error = "unknown option '" + args.current() + "'";
        }
        if (!error.empty()) return Parse::error;
    }
    if (options.input.empty()) {
        error = "no INPUT given";
        return Parse::error;
    }
    error = check_korvix_settings(options.korvix);
    return error.empty() ? Parse::ok : Parse::error;
}

cv::Mat to_grey(const cv::Mat& image) {
    cv::Mat grey;
    if (image.channels() == 3)
        cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    else if (image.channels() == 4)
        cv::cvtColor(image, grey, cv::COLOR_BGRA2GRAY);
    else
        grey = image;
    if (grey.depth() != CV_8U) {
        cv::Mat scaled;
        grey.convertTo(scaled, CV_8U, grey.depth() == CV_16U ? 1.0 / 257 : 1.0);
        grey = scaled;
    }
    return grey;
}

// An image sequence pattern with one integer conversion ("in%06d.png"; "%%"
// stands for "%"), split around the conversion. False for anything else, so
// that user text never reaches a printf format.
struct Pattern {
    std::string prefix, suffix;
    int width = 0;
    bool zero_pad = false;
    std::string path(int64_t number) const {
        std::string digits = std::to_string(number);
        if (static_cast<int>(digits.size()) < width)
            digits.insert(0, static_cast<size_t>(width) - digits.size(), zero_pad ? '0' : ' ');
        return prefix + digits + suffix;
    }
};

bool parse_pattern(const std::string& text, Pattern& pattern) {
    int conversions = 0;
    std::string* part = &pattern.prefix;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            *part += text[i];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '%') {
            *part += '%';
            ++i;
            continue;
        }
        size_t j = i + 1;
        if (j < text.size() && text[j] == '0') {
            pattern.zero_pad = true;
            ++j;
        }
        int width = 0;
        while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])) && width < 100)
            width = width * 10 + (text[j++] - '0');
        if (j >= text.size() || text[j] != 'd' || ++conversions > 1) return false;
        pattern.width = width;
        part = &pattern.suffix;
        i = j;
    }
    return conversions == 1;
}

// Decodes up to options.frames grey frames, resized as asked.
bool decode(const BenchOptions& options, std::vector<cv::Mat>& frames, std::string& error) {
    auto keep = [&](const cv::Mat& image) {
        // Every frame is held in memory; refuse before the machine runs out.
        const cv::Size size = options.size.width > 0 ? options.size : image.size();
        constexpr double kMaxBytes = 8.0 * 1024 * 1024 * 1024;
        if (frames.empty() && static_cast<double>(options.frames) * size.area() > kMaxBytes) {
            error = std::to_string(options.frames) + " frames of " + std::to_string(size.width) + "x" +
                    std::to_string(size.height) + " need more than 8 GiB of memory; ask for fewer --frames";
            return false;
        }
        cv::Mat grey = to_grey(image);
        if (options.size.width > 0 && grey.size() != options.size) {
            const bool shrink = options.size.width <= grey.cols && options.size.height <= grey.rows;
            cv::Mat resized;
            cv::resize(grey, resized, options.size, 0, 0, shrink ? cv::INTER_AREA : cv::INTER_LINEAR);
            grey = resized;
        }
        if (!frames.empty() && grey.size() != frames.front().size()) {
            error = "frame " + std::to_string(frames.size() + 1) + " changes the frame size";
            return false;
        }
        frames.push_back(grey.isContinuous() && grey.data != image.data ? grey : grey.clone());
        return true;
    };
    std::error_code ec;
    try {
        if (fs::is_directory(options.input, ec)) {
            // A CDnet scene: input/in%06d.jpg or .png, numbered from 1.
            for (int k = 1; static_cast<int>(frames.size()) < options.frames; ++k) {
                char name[32];
                std::string path;
                for (const char* ext : {".jpg", ".png"}) {
                    std::snprintf(name, sizeof name, "in%06d%s", k, ext);
                    path = (fs::path(options.input) / "input" / name).string();
                    if (fs::exists(path, ec)) break;
                    path.clear();
                }
                if (path.empty()) break;
                const cv::Mat image = cv::imread(path, cv::IMREAD_UNCHANGED);
                if (image.empty()) {
                    error = "cannot read " + path;
                    return false;
                }
                if (!keep(image)) return false;
            }
            if (frames.empty()) {
                error = options.input + ": no input/in000001.jpg or .png";
                return false;
            }
        } else if (Pattern pattern; !fs::exists(options.input, ec) &&
                                      parse_pattern(options.input, pattern)) {
            // An image sequence, numbered from 1 (or from 0 when there is no frame 1).
            int64_t k = fs::exists(pattern.path(1), ec) ? 1 : 0;
            for (; static_cast<int>(frames.size()) < options.frames; ++k) {
                const std::string path = pattern.path(k);
                if (!fs::exists(path, ec)) break;
                const cv::Mat image = cv::imread(path, cv::IMREAD_UNCHANGED);
                if (image.empty()) {
                    error = "cannot read " + path;
                    return false;
                }
                if (!keep(image)) return false;
            }
        } else {
            // A missing file would send OpenCV probing for cameras.
            if (!fs::exists(options.input, ec)) {
                error = "cannot open " + options.input + ": no such file";
                return false;
            }
            cv::VideoCapture capture(options.input);
            if (!capture.isOpened()) {
                error = "cannot open " + options.input;
                return false;
            }
            cv::Mat image;
            while (static_cast<int>(frames.size()) < options.frames && capture.read(image) &&
                   !image.empty())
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

}  // namespace
}  // namespace kxeval

int korvix_bench_command(int argc, char** argv) {
    using namespace kxeval;
    BenchOptions options;
    std::string error;
    switch (parse_options(argc, argv, options, error)) {
        case Parse::help:
            std::cout << usage();
            return 0;
        case Parse::error:
            std::cerr << "korvix bench: " << error << "\n" << "Try 'korvix bench --help'.\n";
            return 2;
        case Parse::ok:
            break;
    }

    std::vector<cv::Mat> images;
    if (!decode(options, images, error)) {
        std::cerr << "korvix bench: " << error << "\n";
        return 1;
    }
    if (static_cast<int>(images.size()) < options.frames)
        std::cerr << "korvix bench: " << options.input << " has only " << images.size()
                  << " frames; timing those\n";
    std::vector<Frame> frames;
    frames.reserve(images.size());
    for (size_t i = 0; i < images.size(); ++i) {
        frames.emplace_back(images[i], static_cast<int64_t>(i) + 1);
        if (!frames.back().valid()) {
            std::cerr << "korvix bench: cannot wrap frame " << i + 1 << "\n";
            return 1;
        }
    }
    const int width = images.front().cols, height = images.front().rows;

    const int default_threads = cv::getNumThreads();
    if (options.single_thread) cv::setNumThreads(1);

    std::vector<Timed> timed = {{kKorvixThreaded, "korvix", true}, {kKorvixUnthreaded, "korvix", false}};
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
    const kx::quality::Options& quality = options.korvix.quality;
    result.korvix_setup = "threshold index " + kx::quality::describe(quality.index) + ", post-processing " +
                          kx::quality::describe(quality.post) +
                          (quality.global_change_share < 1.0 ? ", global-change rule" : "") +
                          (quality.index.mode == kx::quality::IndexMode::Constant &&
                                   quality.post.filter == kx::quality::Filter::None &&
                                   quality.post.min_blob_area == 0 && quality.global_change_share >= 1.0
                               ? " (the library's calls only)"
                               : "");
    for (const auto& t : timed) {
        BenchItem item;
        item.name = t.name;
        item.is_floor = t.method.empty();
        result.items.push_back(item);
    }

    cv::Mat floor_out(height, width, CV_8UC1, cv::Scalar(0));
    uint64_t checksum = 0;
    using clock = std::chrono::steady_clock;
    for (int round = 0; round < options.rounds; ++round) {
        std::cerr << "korvix bench: round " << round + 1 << "/" << options.rounds << "\n";
        // Rotating the order spreads warm-up and drift over every item alike.
        for (size_t n = 0; n < timed.size(); ++n) {
            const size_t i = (n + static_cast<size_t>(round)) % timed.size();
            BenchItem& item = result.items[i];
            if (!item.ok) continue;
            const Timed& t = timed[i];
            double seconds = 0;
            if (t.method.empty()) {
                const bool copy = t.name.rfind("copy", 0) == 0;
                const size_t bytes = static_cast<size_t>(width) * height;
                const auto start = clock::now();
                for (size_t f = 0; f < frames.size(); ++f) {
                    if (copy)
                        std::memcpy(floor_out.data, images[f].data, bytes);
                    else
                        cv::absdiff(images[f], images[f ? f - 1 : images.size() - 1], floor_out);
                }
                seconds = std::chrono::duration<double>(clock::now() - start).count();
                checksum += floor_out.data[bytes / 2];
            } else {
                KorvixSettings settings = options.korvix;
                settings.threaded = t.threaded;
                std::string why;
                auto subtractor = make_subtractor(t.method, width, height, settings, why);
                if (!subtractor) {
                    item.ok = false;
                    item.error = why;
                    continue;
                }
                const auto start = clock::now();
                for (const Frame& frame : frames)
                    if (!subtractor->apply(frame, nullptr, why)) {
                        item.ok = false;
                        item.error = why;
                        break;
                    }
                seconds = std::chrono::duration<double>(clock::now() - start).count();
                if (!item.ok) continue;
            }
            item.round_seconds.push_back(seconds);
        }
    }
    if (options.single_thread) cv::setNumThreads(default_threads);

    std::cout << bench_table(result);
    std::cout.flush();
    bool all_ok = checksum != UINT64_MAX;  // keeps the floor kernels' results alive
    for (const auto& item : result.items)
        if (!item.ok) all_ok = false;
    return all_ok ? 0 : 1;
}
