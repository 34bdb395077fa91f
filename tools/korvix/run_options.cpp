// Table-driven parser of the `korvix run` options.
#include "run_options.h"

#include "frame_source.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string_view>

namespace kxcli {
namespace {

bool parse_integer(const char* text, int64_t min, int64_t max, int64_t& out, std::string& error) {
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE) {
        error = "'" + std::string(text) + "' is not an integer";
        return false;
    }
    if (value < min || value > max) {
        error = std::to_string(value) + " is out of range (" + std::to_string(min) + ".." +
                std::to_string(max) + ")";
        return false;
    }
    out = value;
    return true;
}

template <typename T>
bool parse_int_to(const char* text, int64_t min, int64_t max, T& out, std::string& error) {
    int64_t value = 0;
    if (!parse_integer(text, min, max, value, error)) return false;
    out = static_cast<T>(value);
    return true;
}

// A float, also written as a fraction such as 10/255.
bool parse_float(const char* text, float& out, std::string& error) {
    std::string_view all(text);
    size_t slash = all.find('/');
    std::string head(all.substr(0, slash));
    auto number = [&](const std::string& part, double& value) {
        errno = 0;
        char* end = nullptr;
        value = std::strtod(part.c_str(), &end);
        return end != part.c_str() && *end == '\0' && errno != ERANGE && std::isfinite(value);
    };
    double value = 0;
    bool ok = number(head, value);
    if (ok && slash != std::string_view::npos) {
        double divisor = 0;
        ok = number(std::string(all.substr(slash + 1)), divisor) && divisor != 0;
        if (ok) value /= divisor;
    }
    if (!ok || !std::isfinite(static_cast<float>(value))) {
        error = "'" + std::string(text) + "' is not a finite number";
        return false;
    }
    out = static_cast<float>(value);
    return true;
}

template <typename T>
bool parse_on_off(const char* text, T& out, std::string& error) {
    if (std::strcmp(text, "on") == 0) {
        out = 1;
        return true;
    }
    if (std::strcmp(text, "off") == 0) {
        out = 0;
        return true;
    }
    error = "'" + std::string(text) + "' is neither on nor off";
    return false;
}

std::string show_int(int32_t value) { return std::to_string(value); }

// Fractions of full scale are shown in both forms: 0.0392157 (10/255).
std::string show_fraction(float value) {
    char buffer[64];
    double levels = static_cast<double>(value) * 255.0;
    if (std::fabs(levels - std::round(levels)) < 1e-3)
        std::snprintf(buffer, sizeof buffer, "%.6g (%d/255)", static_cast<double>(value),
                      static_cast<int>(std::lround(levels)));
    else
        std::snprintf(buffer, sizeof buffer, "%.6g", static_cast<double>(value));
    return buffer;
}

std::string show_on_off(uint8_t value) { return value ? "on" : "off"; }

constexpr int64_t kInt32Max = INT32_MAX;
constexpr int64_t kInt64Max = INT64_MAX;

struct OptionEntry {
    const char* name;     // nullptr: a section heading
    const char* metavar;  // nullptr: a flag without value
    const char* help;
    bool (*apply)(RunOptions& options, const char* value, std::string& error);
    std::string (*show_default)();  // nullptr: no default shown
};

#define KX_APPLY [](RunOptions & o, const char* v, std::string& e) -> bool
#define KX_FLAG(field) [](RunOptions & o, const char*, std::string&) -> bool { o.field = true; return true; }
#define KX_TEXT(field) [](RunOptions & o, const char* v, std::string&) -> bool { o.field = v; return true; }
#define KX_DEFAULT(expr) []() -> std::string { return expr; }

const OptionEntry kOptions[] = {
    {nullptr, nullptr, "Subtractor parameters (defaults are the library's):", nullptr, nullptr},
    {"--min-matches", "N", "samples that must match for background, 0..fast+slow samples",
     KX_APPLY { return parse_int_to(v, 0, kInt32Max, o.params.min_matches, e); },
     KX_DEFAULT(show_int(korvix_default_params.min_matches))},
    {"--thresh-min", "F", "threshold at index 0, fraction of full scale, 0..1",
     KX_APPLY { return parse_float(v, o.params.thresh_min, e); },
     KX_DEFAULT(show_fraction(korvix_default_params.thresh_min))},
    {"--thresh-range", "F", "threshold added from index 0 to 255, 0..1",
     KX_APPLY { return parse_float(v, o.params.thresh_range, e); },
     KX_DEFAULT(show_fraction(korvix_default_params.thresh_range))},
    {"--volatility-thresh", "F", "threshold added at full illumination volatility",
     KX_APPLY { return parse_float(v, o.params.volatility_thresh, e); },
     KX_DEFAULT(show_fraction(korvix_default_params.volatility_thresh))},
    {"--fast-update-interval", "N", "update interval of the fast model, >= 1",
     KX_APPLY { return parse_int_to(v, 1, kInt32Max, o.params.fast_update_interval, e); },
     KX_DEFAULT(show_int(korvix_default_params.fast_update_interval))},
    {"--fast-num-samples", "N", "samples of the fast model, >= 1",
     KX_APPLY { return parse_int_to(v, 1, kInt32Max, o.params.fast_num_samples, e); },
     KX_DEFAULT(show_int(korvix_default_params.fast_num_samples))},
    {"--slow-update-interval", "N", "update interval of the slow model, > fast interval",
     KX_APPLY { return parse_int_to(v, 2, kInt32Max, o.params.slow_update_interval, e); },
     KX_DEFAULT(show_int(korvix_default_params.slow_update_interval))},
    {"--slow-num-samples", "N", "samples of the slow model, >= 1",
     KX_APPLY { return parse_int_to(v, 1, kInt32Max, o.params.slow_num_samples, e); },
     KX_DEFAULT(show_int(korvix_default_params.slow_num_samples))},
    {"--similarity-update", "on|off", "learn through the similarity updater (else FIFO)",
     KX_APPLY { return parse_on_off(v, o.params.similarity_update, e); },
     KX_DEFAULT(show_on_off(korvix_default_params.similarity_update))},
    {"--neighbor-difference", "on|off", "compare with the 3x3 neighbourhood of each sample",
     KX_APPLY { return parse_on_off(v, o.params.neighbor_difference, e); },
     KX_DEFAULT(show_on_off(korvix_default_params.neighbor_difference))},

    {nullptr, nullptr, "Processing:", nullptr, nullptr},
    {"--threads", "on|off", "match the two models on two worker threads",
     KX_APPLY { return parse_on_off(v, o.threads, e); }, KX_DEFAULT("on")},
    {"--learn-foreground", nullptr, "learn foreground pixels too (no exclusion mask)",
     KX_FLAG(learn_foreground), nullptr},
    {"--thresh-index", "N", "constant threshold index of every pixel, 0..255",
     KX_APPLY {
         if (!parse_int_to(v, 0, 255, o.thresh_index, e)) return false;
         o.quality.index.mode = kx::quality::IndexMode::Constant;
         o.quality.index.constant = o.thresh_index;
         return true;
     },
     nullptr},
    {"--index", "adaptive|constant[:N]",
     "threshold index per pixel from how much its background blinks (rises where "
     "leaves or water move, decays over ~8 calm frames), or N (0..255) everywhere",
     KX_APPLY { return kx::quality::parse_index(v, o.quality.index, e); },
     KX_DEFAULT(kx::quality::describe(kx::quality::Options::tools_default().index))},
    {"--post", "FILTER[,blobs:AREA]",
     "mask filter none, median3, median5 (majority of the window), fill3, fill5 (more "
     "than 30% of the window: closes holes, grows edges by a pixel), clean3, clean5 "
     "(speckle out, holes closed, no growth), then drop blobs under AREA pixels",
     KX_APPLY { return kx::quality::parse_post(v, o.quality.post, e); },
     KX_DEFAULT(kx::quality::describe(kx::quality::Options::tools_default().post))},
    {"--global-change", "SHARE|off",
     "when SHARE (0..1] of a frame is foreground at once (light switched, camera bumped), "
     "the models start afresh from it and fill again over 14 frames",
     KX_APPLY {
         if (std::strcmp(v, "off") == 0) {
             o.quality.global_change_share = 2.0;
             return true;
         }
         float share = 0;
         if (!parse_float(v, share, e)) return false;
         if (!(share > 0.0f && share <= 1.0f)) {
             e = "'" + std::string(v) + "' is not off or a share in (0, 1]";
             return false;
         }
         o.quality.global_change_share = share;
         return true;
     },
     KX_DEFAULT("0.5")},
    {"--warmup", "N",
     "learn the first N frames everywhere, so that objects in view at the start leave "
     "no ghosts",
     KX_APPLY { return parse_int_to(v, 0, 100000, o.quality.warmup_frames, e); },
     KX_DEFAULT(std::to_string(kx::quality::Options::tools_default().warmup_frames))},
    {"--raw", nullptr,
     "the library's plain behaviour: index 0, no post-processing, no global-change rule, "
     "no warm-up",
     [](RunOptions& o, const char*, std::string&) -> bool {
         o.quality = kx::quality::Options::raw();
         return true;
     },
     nullptr},
    {"--thresh-index-image", "FILE", "per-pixel threshold index image (grey, frame size)",
     KX_TEXT(thresh_index_image), nullptr},
    {"--homographies", "FILE",
     "camera moves: row i of 9 numbers is the row-major 3x3 homography from frame i's "
     "view to frame i+1's (the layout of gen-scenes' homographies.txt); a row of 10 "
     "numbers K h00..h22 is the one from frame K-1 to K; # starts a comment",
     KX_TEXT(homographies), nullptr},
    {"--stabilize", nullptr, "estimate the camera motion between frames and follow it",
     KX_FLAG(stabilize), nullptr},
    {"--start", "N", "first frame number to process (frames count from 1)",
     KX_APPLY { return parse_int_to(v, 1, kInt64Max, o.start, e); }, KX_DEFAULT("1")},
    {"--max-frames", "N", "process at most N frames",
     KX_APPLY { return parse_int_to(v, 1, kInt64Max, o.max_frames, e); }, KX_DEFAULT("all")},

    {nullptr, nullptr, "Outputs:", nullptr, nullptr},
    {"--masks", "DIR", "write each foreground mask as DIR/bin%06d.png (0/255, frame number)",
     KX_TEXT(masks_dir), nullptr},
    {"--mask-video", "FILE", "write the foreground masks as a video",
     KX_TEXT(mask_video), nullptr},
    {"--overlay", "FILE", "write a video of the frames with the foreground tinted and outlined",
     KX_TEXT(overlay), nullptr},
    {"--quiet", nullptr, "no progress bar and no summary", KX_FLAG(quiet), nullptr},
};

#undef KX_APPLY
#undef KX_FLAG
#undef KX_DEFAULT
#undef KX_TEXT

const OptionEntry* find_option(std::string_view name) {
    for (const OptionEntry& entry : kOptions)
        if (entry.name && name == entry.name) return &entry;
    return nullptr;
}

// Words of `text` in lines of at most `width` columns, the lines after the
// first indented by `indent` (where the first line's text starts).
std::string wrap(const std::string& text, size_t indent, size_t width) {
    std::string out, word;
    size_t column = indent;
    auto flush = [&]() {
        if (word.empty()) return;
        if (column > indent && column + 1 + word.size() > width) {
            out += "\n" + std::string(indent, ' ');
            column = indent;
        } else if (column > indent) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        word.clear();
    };
    for (char c : text) {
        if (c == ' ') flush();
        else word += c;
    }
    flush();
    return out;
}

}  // namespace

ParseStatus parse_run_options(int argc, char** argv, RunOptions& options, std::string& error) {
    std::set<std::string> given;
    bool have_input = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg(argv[i]);
        if (arg == "-h" || arg == "--help") return ParseStatus::help;
        if (arg.size() < 2 || arg[0] != '-') {
            if (have_input) {
                error = "unexpected argument '" + std::string(arg) + "' (INPUT is already '" +
                        options.input + "')";
                return ParseStatus::error;
            }
            options.input = std::string(arg);
            have_input = true;
            continue;
        }
        size_t equals = arg.find('=');
        std::string name(arg.substr(0, equals));
        const OptionEntry* entry = find_option(name);
        if (!entry) {
            error = "unknown option '" + name + "' (see korvix run --help)";
            return ParseStatus::error;
        }
        std::string value;
        if (entry->metavar) {
            if (equals != std::string_view::npos) {
                value = std::string(arg.substr(equals + 1));
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                error = name + " needs a value " + entry->metavar;
                return ParseStatus::error;
            }
            if (value.empty()) {
                error = name + " needs a value " + entry->metavar;
                return ParseStatus::error;
            }
        } else if (equals != std::string_view::npos) {
            error = name + " takes no value";
            return ParseStatus::error;
        }
        std::string why;
        if (!entry->apply(options, value.c_str(), why)) {
            error = name + ": " + why;
            return ParseStatus::error;
        }
        given.insert(name);
    }
    if (!have_input) {
        error = "missing INPUT (a video file, an image sequence pattern or a camera index)";
        return ParseStatus::error;
    }
    // A malformed sequence pattern is a mistake on the command line, unless
    // a file of that name exists.
    std::error_code ignored;
    if (options.input.find('%') != std::string::npos &&
        !std::filesystem::exists(options.input, ignored)) {
        SequencePattern pattern;
        if (!parse_sequence_pattern(options.input, pattern, error)) return ParseStatus::error;
    }
    if (given.count("--thresh-index") && given.count("--thresh-index-image")) {
        error = "--thresh-index and --thresh-index-image exclude each other";
        return ParseStatus::error;
    }
    if (given.count("--homographies") && options.stabilize) {
        error = "--homographies and --stabilize exclude each other";
        return ParseStatus::error;
    }
    error = check_params(options.params);
    return error.empty() ? ParseStatus::ok : ParseStatus::error;
}

std::string check_params(const korvix_params& p) {
    auto fraction_ok = [](float f) { return f >= 0.0f && f <= 1.0f; };  // false for NaN
    int64_t samples = static_cast<int64_t>(p.fast_num_samples) + p.slow_num_samples;
    if (p.min_matches < 0) return "--min-matches must not be negative";
    if (p.fast_num_samples <= 0) return "--fast-num-samples must be at least 1";
    if (p.slow_num_samples <= 0) return "--slow-num-samples must be at least 1";
    if (samples > INT32_MAX)
        return "--fast-num-samples + --slow-num-samples must not exceed " +
               std::to_string(INT32_MAX);
    if (p.min_matches > samples)
        return "--min-matches " + std::to_string(p.min_matches) +
               " exceeds the samples of both models (--fast-num-samples + --slow-num-samples = " +
               std::to_string(samples) + ")";
    if (!fraction_ok(p.thresh_min)) return "--thresh-min must lie in 0..1";
    if (!fraction_ok(p.thresh_range)) return "--thresh-range must lie in 0..1";
    // The library keeps it with 16 fractional bits in 32 bits.
    if (!(std::fabs(static_cast<double>(p.volatility_thresh)) * 65536.0 < 2147483647.0))
        return "--volatility-thresh must be a finite number of magnitude below 32768";
    if (p.fast_update_interval <= 0) return "--fast-update-interval must be at least 1";
    if (p.fast_update_interval >= p.slow_update_interval)
        return "--slow-update-interval (" + std::to_string(p.slow_update_interval) +
               ") must exceed --fast-update-interval (" +
               std::to_string(p.fast_update_interval) + ")";
    return {};
}

std::string run_usage() {
    std::string text =
        "usage: korvix run INPUT [options]\n"
        "\n"
        "Separates the moving foreground of INPUT from its background. INPUT is a video\n"
        "file, an image sequence pattern such as input/in%06d.jpg, or a camera index.\n"
        "Frames are numbered from 1 in input order; masks carry their frame's number.\n"
        "Values may be given as --option VALUE or --option=VALUE; fractions as 10/255.\n";
    for (const OptionEntry& entry : kOptions) {
        if (!entry.name) {
            text += "\n";
            text += entry.help;
            text += "\n";
            continue;
        }
        std::string left = "  " + std::string(entry.name);
        if (entry.metavar) left += " " + std::string(entry.metavar);
        if (left.size() < 32) left.resize(32, ' ');
        else left += "\n" + std::string(32, ' ');
        std::string help = entry.help;
        if (entry.show_default) help += " [" + entry.show_default() + "]";
        text += left + wrap(help, 32, 96) + "\n";
    }
    text += "\n  -h, --help                    this text\n";
    text += "\nExit status: 0 done, 1 runtime failure (files, video, library), 2 usage error.\n";
    return text;
}

}  // namespace kxcli
