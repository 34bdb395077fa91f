// `korvix demo`: the library on OpenCV's sample clip, with pictures to look at.
#include "checked_file.h"
#include "commands.h"
#include "file_identity.h"
#include "messages.h"
#include "outputs.h"
#include "pipeline.h"
#include "run_options.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const char kDefaultClip[] = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";

// This is a printf format: its one %s takes kDefaultClip, and a literal percent sign added to the
// text would have to be doubled.
const char kUsage[] =
    "usage: korvix demo [--input FILE] [--out DIR] [--quiet]\n"
    "\n"
    "Runs the subtractor with its default parameters on a video, by default OpenCV's\n"
    "sample clip from Debian's opencv-doc,\n"
    "  %s,\n"
    "and writes into DIR (default korvix-demo):\n"
    "  overlay.avi        the clip with the foreground tinted and outlined\n"
    "  contact_sheet.png  a few frames beside their foreground masks\n"
    "  summary.txt        frames, speed and foreground share\n";

// Frame numbers for the contact sheet: spread over the clip, after the
// subtractor has filled and settled.
std::vector<int64_t> pick_frames(const std::string& input) {
    // Stays -1 when the length is unknown: the clip does not open, or its container reports a
    // count that is zero, negative or not finite. Fixed early frame numbers are then used instead.
    int64_t total = -1;
    cv::VideoCapture probe(input);
    if (probe.isOpened()) {
        double count = probe.get(cv::CAP_PROP_FRAME_COUNT);
        if (std::isfinite(count) && count >= 1) total = static_cast<int64_t>(count);
    }
    if (total < 0) return {60, 120, 180, 240};
    std::vector<int64_t> picks;
    for (double share : {0.3, 0.5, 0.7, 0.9}) {
        // Numbers below 30 are raised to 30, and the test below drops repeats and those past the
        // end, so the list is strictly ascending. A clip of 100 frames gives 30, 50, 70, 90; one
        // of 40 gives 30 and 36; one of 20 gives none and falls back to its last frame.
        int64_t number = std::max<int64_t>(30, static_cast<int64_t>(std::lround(share * total)));
        if (number <= total && (picks.empty() || number > picks.back())) picks.push_back(number);
    }
    if (picks.empty()) picks.push_back(total);
    return picks;
}

// One row of the sheet: the frame with its foreground outlined and labelled
// with its number, beside its mask.
cv::Mat sheet_row(const kxcli::FrameView& view, int tile_width) {
    cv::Mat frame, mask;
    kxcli::draw_overlay(view.image, view.mask, frame);
    // hconcat needs the same type and height in all parts, so the single-channel mask becomes BGR
    // like the frame.
    cv::cvtColor(view.mask, mask, cv::COLOR_GRAY2BGR);
    // The height follows from the width: a 768x576 frame at tile width 384 has scale 0.5 and
    // becomes 384x288. The minimum of 1 keeps an extremely wide frame from rounding to an empty
    // tile.
    double scale = static_cast<double>(tile_width) / frame.cols;
    cv::Size tile(tile_width, std::max(1, static_cast<int>(std::lround(frame.rows * scale))));
    // Area averaging suits shrinking a picture; the mask uses the nearest pixel instead, so no
    // blended values appear that the mask never had.
    cv::resize(frame, frame, tile, 0, 0, cv::INTER_AREA);
    cv::resize(mask, mask, tile, 0, 0, cv::INTER_NEAREST);
    std::string label = "frame " + std::to_string(view.number);
    // Drawn twice, thick black under thin yellow, so the number is readable on bright and dark
    // ground. It comes after the resize, so its size does not depend on the clip's.
    cv::putText(frame, label, cv::Point(8, 22), cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(0, 0, 0),
                3, cv::LINE_AA);
    cv::putText(frame, label, cv::Point(8, 22), cv::FONT_HERSHEY_SIMPLEX, 0.6,
                cv::Scalar(0, 255, 255), 1, cv::LINE_AA);
    cv::Mat row;
    // A grey strip 4 pixels wide; with tiles of 384 a row is 772 pixels across.
    cv::Mat gap(tile.height, 4, CV_8UC3, cv::Scalar(64, 64, 64));
    cv::hconcat(std::vector<cv::Mat>{frame, gap, mask}, row);
    return row;
}

int demo(int argc, char** argv) {
    using namespace kxcli;
    std::string input = kDefaultClip, out_dir = "korvix-demo";
    bool quiet = false;
    // The callbacks write straight into the locals above through reference captures, so those must
    // outlive the parsing, and their initial values serve as the defaults.
    const std::vector<OptionGroup> groups = {{
        "Options:",
        {
            {"--input", "FILE", "the video to run on (default: the sample clip)",
             [&input](const std::string& v, std::string&) {
                 input = v;
                 return true;
             },
             ""},
            {"--out", "DIR", "where the results go (default: korvix-demo)",
             [&out_dir](const std::string& v, std::string&) {
                 out_dir = v;
                 return true;
             },
             ""},
            {"--quiet", nullptr, "no progress bar",
             [&quiet](const std::string&, std::string&) {
                 quiet = true;
                 return true;
             },
             ""},
        },
    }};
    auto no_positional = [](const std::string& arg, std::string& why) {
        why = "unexpected argument '" + arg + "' (see korvix demo --help)";
        return false;
    };
    auto usage = [&groups] {
        // The two array sizes together always hold the result, since the path replaces the %s and
        // each size counts a terminating zero.
        char text[sizeof kUsage + sizeof kDefaultClip];
        std::snprintf(text, sizeof text, kUsage, kDefaultClip);
        return std::string(text) + format_options(groups);
    };
    std::string parse_error;
    const int parsed = finish_parse(
        parse_options(argc, argv, groups, "demo", no_positional, nullptr, parse_error), "demo",
        usage, parse_error);
    // A negative value means carry on; anything else is already the exit status.
    if (parsed >= 0) return parsed;
    std::error_code ignored;
    if (!fs::exists(input, ignored)) {
        print_error("demo", input + " not found (install Debian's opencv-doc, or pass --input FILE)");
        return 1;
    }
    std::string error;
    const std::string overlay = out_dir + "/overlay.avi", sheet_path = out_dir + "/contact_sheet.png",
                      summary_path = out_dir + "/summary.txt";
    // Checked before the output directory is made, so a clash between the input and an output ends
    // the command with nothing created or overwritten.
    if (!check_outputs_apart({{"--input", input}},
                             {{"the overlay", overlay},
                              {"the contact sheet", sheet_path},
                              {"the summary", summary_path}},
                             error)) {
        print_error("demo", error);
        return 1;
    }
    if (!prepare_output_dir(out_dir, error)) {
        print_error("demo", error);
        return 1;
    }

    RunOptions options;
    options.input = input;
    options.overlay = overlay;
    options.quiet = quiet;

    // Opens the clip once on its own to read its length, before the pipeline runs on it.
    const std::vector<int64_t> picks = pick_frames(input);
    // One width for all rows, because vconcat accepts only rows of equal width.
    const int tile_width = 384;
    std::vector<cv::Mat> rows;
    // Keeps a finished row for each picked frame. sheet_row builds it in a new image, so the row
    // does not depend on the view's pixels after the call.
    auto collect = [&](const FrameView& view, std::string&) {
        if (std::find(picks.begin(), picks.end(), view.number) != picks.end())
            rows.push_back(sheet_row(view, tile_width));
        return true;
    };

    RunSummary summary;
    // Starts as a failure, so only a pipeline that returns 0 can lead to success.
    int status = 1;
    single_threaded_opencv();
    try {
        status = run_pipeline(options, collect, summary, error);
        // No rows means that none of the picked frames came by, as when a clip of unknown length
        // ends before frame 60. The sheet is then left out and the run still counts as a success.
        if (status == 0 && !rows.empty()) {
            cv::Mat sheet;
            cv::vconcat(rows, sheet);
            if (write_image(sheet_path, sheet, error))
                summary.outputs.push_back(sheet_path + " (" +
                                          std::to_string(rows.size()) + " frames and masks)");
            else
                status = 1;
        }
    } catch (...) {
        // The exception ends here rather than in the caller, so the damage warning and the summary
        // below are still printed.
        error = current_exception_message();
        status = 1;
    }
    if (status == 0) {
        // Added before the text is formatted, so that format_summary gets the summary file among
        // the outputs too.
        summary.outputs.push_back(summary_path);
        std::string text = format_summary(summary);
        if (!write_file(summary_path, text, error)) status = 1;
    }
    const std::string damage = damage_warning(summary);
    if (!damage.empty()) print_warning("demo", damage);
    if (status != 0) print_error("demo", error);
    // Depends on the frames processed, not on the status: a run that failed part of the way still
    // prints its figures.
    if (!quiet && summary.frames > 0) std::fputs(format_summary(summary).c_str(), stdout);
    // An interrupted run keeps the files it wrote but exits with 1, so a script does not take it
    // for a complete one.
    if (status == 0 && summary.interrupted) status = 1;
    return status;
}

}  // namespace

int korvix_demo_command(int argc, char** argv) { return demo(argc, argv); }
