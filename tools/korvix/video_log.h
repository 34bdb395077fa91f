// FFmpeg, under OpenCV's video reader and writer, prints its complaints
// straight to standard error: a corrupt video gives hundreds of lines. The
// program keeps them off the terminal and counts the errors of decoders and
// demuxers instead, so that a reader can say in one line how many frames
// were damaged.
#pragma once

#include <cstdint>

namespace kxcli {

// Takes FFmpeg's messages over (once per process; later calls do nothing).
// Without FFmpeg's headers at build time it only asks OpenCV to keep FFmpeg
// quiet, and nothing is counted.
void quiet_video_library();

// Errors that decoders and demuxers reported since the process started.
int64_t video_decode_errors();

// Runs `open` (a VideoWriter::open or the like) with standard error pointed
// at /dev/null: OpenCV's FFmpeg back end prints its refusals there itself,
// and the caller says what went wrong in its own words.
template <typename Open>
auto without_stderr(Open open) -> decltype(open());

// Implementation detail of without_stderr: the descriptor to restore, or -1.
int silence_stderr();
void restore_stderr(int saved);

template <typename Open>
auto without_stderr(Open open) -> decltype(open()) {
    struct Restore {
        int saved;
        ~Restore() { restore_stderr(saved); }
    } restore{silence_stderr()};
    return open();
}

}  // namespace kxcli
