// Frames from a video file, an image sequence or a camera, numbered from 1.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace kxcli {

class FrameSource {
public:
    enum class Status { frame, end, error };

    virtual ~FrameSource() = default;

    // The next frame, 8-bit with 1, 3 (BGR) or 4 (BGRA) channels. `image` may
    // share memory with the source until the next call.
    virtual Status read(cv::Mat& image, std::string& error) = 0;

    // Frames in the whole input, or -1 when unknown (cameras, some videos).
    virtual int64_t total_frames() const = 0;

    // Frames per second of the input, or 0 when unknown.
    virtual double fps() const = 0;

    // The time stamp of the frame read last in milliseconds, as the video
    // file gives it, or -1 when the input has none (sequences, cameras).
    virtual double time_ms() const { return -1; }

    // Number of the frame the next read returns.
    int64_t next_number() const { return next_number_; }

    // Frames read so far whose decoding reported errors (a damaged video:
    // they were read, repaired as far as the decoder could).
    virtual int64_t damaged_frames() const { return 0; }

    // Moves on to frame number `number` (>= next_number()); false with a
    // message when the input ends or fails before it.
    virtual bool seek(int64_t number, std::string& error);

protected:
    int64_t next_number_ = 1;
};

// Opens INPUT: "-" for a video on standard input, an image sequence when it
// holds one printf-style integer conversion (in%06d.jpg), a camera when it is
// a number and no such file exists, else a video file. NULL with a message
// when it cannot be opened.
std::unique_ptr<FrameSource> open_frame_source(const std::string& input, std::string& error);

// 8-bit grey version of a frame as read (16-bit scaled down, colour
// converted); shares the frame's memory when it already is one. False with a
// message for an unsupported number of channels.
bool to_grey(const cv::Mat& image, cv::Mat& grey, std::string& error);

// Splits an image sequence pattern into the text around its one integer
// conversion ("%d", "%06d", "%6d"); "%%" stands for "%". False when the
// pattern has no conversion, several, or one of another kind.
struct SequencePattern {
    std::string prefix, suffix;
    int width = 0;
    bool zero_pad = false;
    std::string path(int64_t number) const;
    // The number whose path() is `path`, when there is one.
    bool number_of(const std::string& path, int64_t& number) const;
    // The directory its files lie in, when that is one directory (no '/'
    // after the conversion), else empty.
    std::string directory() const;
};
bool parse_sequence_pattern(const std::string& text, SequencePattern& pattern, std::string& error);

// The files of `pattern` from number `first` on, or when it is negative or
// missing from the first number in 0..1000 that exists; `name` is how
// messages refer to it. NULL with a message when none exists. A file missing
// after the first while later ones exist is a gap: reading stops there with
// an error that names the missing file and the ones after it.
std::unique_ptr<FrameSource> open_image_sequence(SequencePattern pattern, const std::string& name,
                                                std::string& error, int64_t first = -1);

// The frames of a scene directory in the CDnet layout: DIR/input/in%06d.jpg,
// or .png when there is no in000001.jpg. False with a message when it has
// neither.
bool scene_input_pattern(const std::string& dir, SequencePattern& pattern, std::string& error);

}  // namespace kxcli
