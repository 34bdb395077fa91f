// The per-frame loop of `korvix run`: read, subtract, learn, write.
#pragma once

#include "frame_source.h"
#include "run_options.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kxcli {

struct RunSummary {
    std::string input;
    int width = 0, height = 0;
    int64_t frames = 0;  // frames processed
    int64_t first_frame = 0, last_frame = 0;
    double library_seconds = 0;  // inside korvix_move, _calc_foreground and _update
    double loop_seconds = 0;     // the whole loop: reading, converting, writing
    double foreground_share_sum = 0;  // sum over frames of the share of foreground pixels
    bool motion = false;              // camera moves were followed
    int64_t moves_applied = 0, moves_not_estimated = 0;
    std::vector<std::string> outputs;  // one description per output written
    bool interrupted = false;
    int64_t damaged_frames = 0;  // frames whose decoding reported errors
};

// What a frame hook sees of each processed frame: the frame as read (grey,
// BGR or BGRA), its grey version, the foreground mask (0/255), its time in
// seconds (frame_time) and the frames the run will take (-1: unknown).
struct FrameView {
    int64_t number;
    const cv::Mat& image;
    const cv::Mat& grey;
    const cv::Mat& mask;
    double time;
    int64_t planned;
};
// Returns false with a one-line `error` to end the run with that failure.
using FrameHook = std::function<bool(const FrameView&, std::string& error)>;

// The time of frame `number` in seconds: the video's own time stamp where
// it has one, else (number - 1) / fps with the input's frame rate (or
// `fps_option` when given, or 25 when neither is known). Never earlier than
// `previous`, the time of the frame before (negative for none).
double frame_time(const FrameSource& source, int64_t number, double fps_option, double previous);

// Runs the subtractor over the input. Returns the exit status: 0 done, 1
// runtime failure with a one-line `error`. Outputs written before a failure
// stay complete. `hook` (may be empty) is called after every frame.
int run_pipeline(const RunOptions& options, const FrameHook& hook, RunSummary& summary,
                 std::string& error);

// Runs OpenCV's own functions on the calling thread. Its thread pool (TBB
// on Debian) ends the process when it cannot start a thread, which happens
// under a memory limit; the pipeline's few OpenCV calls (colour conversion,
// outlines) do not need it, and the library and the encoders have their own.
void single_threaded_opencv();

// The end-of-run summary, a few aligned lines.
std::string format_summary(const RunSummary& summary);

// The one warning about a damaged input ("IN: 17 of 50 frames had decoding
// errors ..."), or empty when no frame had any.
std::string damage_warning(const RunSummary& summary);

}  // namespace kxcli
