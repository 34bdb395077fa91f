// Options of `korvix run`: what they hold, how they are parsed and checked.
#pragma once

#include "options.h"

#include <korvix/events.h>

#include <cstdint>
#include <string>

namespace kxcli {

// The subtractor's settings (params, threads, thresh_index, quality) and
// what run does with the input.
struct RunOptions : KorvixSettings {
    std::string input;  // video file, image sequence pattern, camera index or - (standard input)
    bool learn_foreground = false;    // learn every pixel, not only the background
    std::string thresh_index_image;   // or a per-pixel index image
    std::string homographies;         // row i: frame i -> frame i+1
    bool stabilize = false;           // estimate the camera motion instead
    std::string masks;                // DIR (DIR/bin%06d.png) or a pattern such as out/%06d.png
    bool overwrite = false;           // replace the masks of an earlier run in the same place
    std::string mask_video;
    std::string overlay;
    std::string fourcc;               // codec of both videos; empty: by file type
    std::string events;               // motion events, one JSON object per line
    std::string summary;              // CSV: input, frames, events, seconds of motion
    std::string thumbnails;           // DIR/event_%06d.png: each event's peak frame
    korvix_events_options events_options = korvix_events_default_options;
    double fps = 0;                   // frame rate for times; 0: the input's (else 25)
    bool progress_lines = false;      // "korvix-progress DONE TOTAL" lines on stderr
    int64_t max_frames = 0;           // 0: all
    int64_t start = 1;                // first frame number (frames count from 1)
    bool quiet = false;
};

// Parses the arguments of `korvix run` (argv[0] is the sub-command's name).
// On error, `error` holds a one-line message naming the offending option.
ParseStatus parse_run_options(int argc, char** argv, RunOptions& options, std::string& error);

// The --help text, with the library's defaults.
std::string run_usage();

// Every option of korvix run, one per line: "--name<TAB>value" or
// "--name<TAB>flag" (what `korvix run --list-options` prints for programs
// that pass run options on, such as korvix batch).
std::string run_option_table();

// The events options in their text form, and the keys' help on one line.
std::string events_options_text(const korvix_events_options& options);
std::string events_keys_help();

}  // namespace kxcli
