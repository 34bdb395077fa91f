// Options of `korvix run`: what they hold, how they are parsed and checked.
#pragma once

#include <korvix/korvix.h>
#include <korvix/quality.hpp>

#include <cstdint>
#include <string>

namespace kxcli {

struct RunOptions {
    std::string input;  // video file, image sequence pattern or camera index
    korvix_params params = korvix_default_params;
    bool threads = true;
    bool learn_foreground = false;    // learn every pixel, not only the background
    int32_t thresh_index = 0;         // constant threshold index, 0..255
    // Threshold index strategy, mask post-processing, learning policy.
    kx::quality::Options quality = kx::quality::Options::tools_default();
    std::string thresh_index_image;   // or a per-pixel index image
    std::string homographies;         // row i: frame i -> frame i+1
    bool stabilize = false;           // estimate the camera motion instead
    std::string masks_dir;            // bin%06d.png per frame
    std::string mask_video;
    std::string overlay;
    int64_t max_frames = 0;           // 0: all
    int64_t start = 1;                // first frame number (frames count from 1)
    bool quiet = false;
};

enum class ParseStatus { ok, help, error };

// Parses the arguments of `korvix run` (argv[0] is the sub-command's name).
// On error, `error` holds a one-line message naming the offending option.
ParseStatus parse_run_options(int argc, char** argv, RunOptions& options, std::string& error);

// The --help text, with the library's defaults.
std::string run_usage();

// Checks the rules korvix_create applies to its parameters, naming the
// options of this program. Empty when the parameters are accepted.
std::string check_params(const korvix_params& params);

}  // namespace kxcli
