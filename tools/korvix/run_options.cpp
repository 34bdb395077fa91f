// The options of `korvix run`: the shared subtractor settings and run's own.
#include "run_options.h"

#include "frame_source.h"
#include "outputs.h"

#include <filesystem>
#include <set>

namespace kxcli {
namespace {

// The returned setter keeps a reference to the field, as do those of text and count, so the
// RunOptions behind them must outlive the option groups.
std::function<bool(const std::string&, std::string&)> flag(bool& field) {
    return [&field](const std::string&, std::string&) {
        field = true;
        return true;
    };
}

// Stores the value unchecked; whether the file can be used shows later.
std::function<bool(const std::string&, std::string&)> text(std::string& field) {
    return [&field](const std::string& value, std::string&) {
        field = value;
        return true;
    };
}

// The lower bound is copied into the setter while the field is held by reference. The upper bound
// is that of int64_t, so --start takes 1 and up.
std::function<bool(const std::string&, std::string&)> count(int64_t& field, int64_t min) {
    return [&field, min](const std::string& value, std::string& why) {
        return parse_integer(value, min, INT64_MAX, field, why);
    };
}

// Builds the option table bound to o: parsing through it writes into o. Some texts are also read
// from o while the table is built, such as the default shown for --event-options, so help and
// listings need a freshly constructed RunOptions.
std::vector<OptionGroup> run_groups(RunOptions& o) {
    OptionGroup processing{
        "Processing:",
        {
            threads_option(o),
            {"--learn-foreground", nullptr, "learn foreground pixels too (no exclusion mask)",
             flag(o.learn_foreground), ""},
            {"--thresh-index-image", "FILE", "per-pixel threshold index image (grey, frame size)",
             text(o.thresh_index_image), ""},
            {"--homographies", "FILE",
             "camera moves: row i of 9 numbers is the row-major 3x3 homography from frame i's "
             "view to frame i+1's (the layout of gen-scenes' homographies.txt); a row of 10 "
             "numbers K h00..h22 is the one from frame K-1 to K; # starts a comment",
             text(o.homographies), ""},
            {"--stabilize", nullptr, "estimate the camera motion between frames and follow it",
             flag(o.stabilize), ""},
            {"--start", "N", "first frame number to process (frames count from 1)",
             count(o.start, 1), "1"},
            {"--max-frames", "N", "process at most N frames", count(o.max_frames, 1), "all"},
        },
    };
    OptionGroup outputs{
        "Outputs:",
        {
            {"--masks", "DIR|PATTERN",
             "write each foreground mask (0/255) as DIR/bin%06d.png, or as PATTERN, a file name "
             "with one integer conversion such as out/%06d.png or m/f%d.pgm; the number is the "
             "frame's. A place that holds masks already is refused unless --overwrite",
             [&o](const std::string& value, std::string& why) {
                 // Parsed here just to reject a bad pattern while the option can still be named in
                 // the message; the result is thrown away and the text itself is stored.
                 MaskFiles masks;
                 if (!parse_mask_files(value, masks, why)) return false;
                 o.masks = value;
                 return true;
             },
             ""},
            {"--overwrite", nullptr,
             "replace the masks (and thumbnails) of an earlier run: afterwards the place holds "
             "this run's only",
             flag(o.overwrite), ""},
            {"--mask-video", "FILE", "write the foreground masks as a video", text(o.mask_video),
             ""},
            {"--overlay", "FILE",
             "write a video of the frames with the foreground tinted and outlined",
             text(o.overlay), ""},
            {"--fourcc", "XXXX",
             "codec of the videos, e.g. MJPG, XVID, mp4v, avc1, FFV1 (lossless) [by file type: "
             "mp4v for .mp4/.m4v/.mov, else MJPG]",
             [&o](const std::string& value, std::string& why) {
                 if (!is_fourcc(value)) {
                     why = "'" + value + "' is not four characters such as MJPG";
                     return false;
                 }
                 o.fourcc = value;
                 return true;
             },
             ""},
            {"--quiet", nullptr, "no progress bar and no summary", flag(o.quiet), ""},
            {"--progress-lines", nullptr,
             "for programs that drive korvix: print 'korvix-progress DONE TOTAL' lines on "
             "standard error (TOTAL -1 when unknown), a few a second and after the last frame",
             flag(o.progress_lines), ""},
        },
    };
    OptionGroup events{
        "Motion events:",
        {
            {"--events", "FILE",
             "write the motion events, one JSON object per line: first and last frame, start "
             "and end time, duration, peak and mean object share, boxes [x, y, w, h] around "
             "everything, around the peak frame's objects and per second (track)",
             text(o.events), ""},
            {"--summary", "FILE", "write a CSV line: input, frames, events, seconds of motion",
             text(o.summary), ""},
            {"--thumbnails", "DIR",
             "write each event's peak frame with its objects' boxes as DIR/event_%06d.png",
             text(o.thumbnails), ""},
            {"--event-options", "TEXT",
             "how events are found, key=value,...: " + events_keys_help(),
             [&o](const std::string& value, std::string& why) {
                 char message[256];
                 // The library writes into the options in place and reports a refusal through the
                 // buffer, which is copied to why before it goes out of scope.
                 if (korvix_events_parse(&o.events_options, value.c_str(), message,
                                         sizeof message) != 0) {
                     why = message;
                     return false;
                 }
                 return true;
             },
             events_options_text(o.events_options)},
            {"--fps", "N",
             "frame rate that gives the frames' times where the input has no time stamps "
             "[the input's, else 25]",
             [&o](const std::string& value, std::string& why) {
                 float fps = 0;
                 if (!parse_float(value, fps, why)) return false;
                 // Written as a negated range so that NaN, for which both comparisons are false,
                 // is refused as well. 0 must not get in either, since in RunOptions it stands for
                 // "use the input's rate".
                 if (!(fps > 0 && fps <= 10000)) {
                     why = "takes a frame rate in (0, 10000]";
                     return false;
                 }
                 o.fps = fps;
                 return true;
             },
             ""},
        },
    };
    // run_option_table lists the options in this order.
    return {parameter_options(o), quality_options(o), processing, outputs, events};
}

}  // namespace

std::string run_option_table() {
    // Needed just to build the groups: names and metavars are read and no setter is called, so
    // nothing is stored in it.
    RunOptions defaults;
    std::string table;
    for (const OptionGroup& group : run_groups(defaults))
        for (const Option& option : group.options) {
            // A metavar is what marks an option that takes a value; "--masks" gives "value" and
            // "--quiet", with a null metavar, gives "flag".
            table += option.name + (option.metavar ? "\tvalue\n" : "\tflag\n");
            // An alias gets a line of its own with the same kind, so a program reading the table
            // need not know that the two belong together.
            if (!option.alias.empty())
                table += option.alias + (option.metavar ? "\tvalue\n" : "\tflag\n");
        }
    return table;
}

std::string events_options_text(const korvix_events_options& options) {
    // Two calls, as with snprintf: the first, without a buffer, returns the length and the second
    // fills the string. The size passed is one more than the length because the terminating zero
    // lands on the string's own terminator.
    std::string text(korvix_events_format(&options, nullptr, 0), '\0');
    korvix_events_format(&options, text.data(), text.size() + 1);
    return text;
}

std::string events_keys_help() {
    // Measured first and filled second, like events_options_text.
    std::string text(korvix_events_help(nullptr, 0), '\0');
    korvix_events_help(text.data(), text.size() + 1);
    // One line per key becomes one sentence per key.
    std::string out;
    // For example "a\nb\n" becomes "a; b; ", and the loop after this one strips the trailing
    // separator to leave "a; b".
    for (char c : text) out += c == '\n' ? std::string("; ") : std::string(1, c);
    while (!out.empty() && (out.back() == ' ' || out.back() == ';')) out.pop_back();
    return out;
}

// Parses first and tests combinations afterwards, when every option has been seen, so the order on
// the command line does not matter. The set of given names tells an option that was typed from a
// field that merely holds its default.
ParseStatus parse_run_options(int argc, char** argv, RunOptions& options, std::string& error) {
    std::set<std::string> given;
    bool have_input = false;
    const ParseStatus status = parse_options(argc, argv, run_groups(options), "run",
                                             single_input(options.input, have_input), &given, error);
    // Whatever is not ok goes back unchanged, before the checks below could complain of a missing
    // INPUT.
    if (status != ParseStatus::ok) return status;
    if (!have_input) {
        error = "missing INPUT (a video file, an image sequence pattern or a camera index)";
        return ParseStatus::error;
    }
    // A malformed sequence pattern is a mistake on the command line, unless
    // a file of that name exists.
    std::error_code ignored;
    // The error_code overload keeps exists from throwing; if the lookup fails it returns false and
    // the text is judged as a pattern.
    if (options.input.find('%') != std::string::npos &&
        !std::filesystem::exists(options.input, ignored)) {
        SequencePattern pattern;
        if (!parse_sequence_pattern(options.input, pattern, error)) return ParseStatus::error;
    }
    if (given.count("--thresh-index") && given.count("--thresh-index-image")) {
        error = "--thresh-index and --thresh-index-image exclude each other";
        return ParseStatus::error;
    }
    // The codec applies to the two videos, so without either it would be ignored silently;
    // refusing it shows the user the slip.
    if (given.count("--fourcc") && options.overlay.empty() && options.mask_video.empty()) {
        error = "--fourcc needs --overlay or --mask-video";
        return ParseStatus::error;
    }
    // Either output is enough, since both masks and thumbnails may be left from an earlier run.
    if (options.overwrite && options.masks.empty() && options.thumbnails.empty()) {
        error = "--overwrite needs --masks or --thumbnails";
        return ParseStatus::error;
    }
    // Both supply the camera motion from one frame to the next, one from a file and the other by
    // estimate, so there is no telling which to follow.
    if (given.count("--homographies") && options.stabilize) {
        error = "--homographies and --stabilize exclude each other";
        return ParseStatus::error;
    }
    // An empty text from check_params means that the parameters are in order, so error doubles as
    // the verdict and ends up empty on success.
    error = check_params(options.params);
    return error.empty() ? ParseStatus::ok : ParseStatus::error;
}

std::string run_usage() {
    // A fresh object, so the help shows the built-in defaults and not values from a command line
    // parsed before.
    RunOptions defaults;
    return "usage: korvix run INPUT [options]\n"
           "\n"
           "Separates the moving foreground of INPUT from its background. INPUT is a video\n"
           "file, an image sequence pattern such as input/in%06d.jpg, a camera index, or -\n"
           "for a video on standard input (a pipe needs a streamable format: AVI, MKV,\n"
           "MPEG-TS, NUT; MP4 only as a file).\n"
           "Frames are numbered from 1 in input order; masks carry their frame's number.\n"
           "Values may be given as --option VALUE or --option=VALUE; fractions as 10/255.\n" +
           format_options(run_groups(defaults)) + quality_keys_help() +
           "\n  -h, --help                    this text\n"
           "\nExit status: 0 done, 1 runtime failure (files, video, library), 2 usage error.\n";
}

}  // namespace kxcli
