// Output files of `korvix run`: mask images written whole or not at all, videos,
// and the overlay drawing.
#pragma once

#include "checked_file.h"
#include "frame_source.h"

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kxcli {

// Video file written frame by frame, opened by the first frame. Frames are
// encoded on a thread of their own, so that encoding overlaps the next
// frame's work. The encoder writes into a private directory beside the
// target (checked_file.h); finish() closes the file, reads it back to count
// its frames and only then puts it in place. Without finish() (a failure
// elsewhere before the first frame was written) nothing is left behind.
class VideoOutput {
public:
    // fourcc: the codec, or empty for the one the extension suggests (mp4v
    // for .mp4, .m4v and .mov, MJPG otherwise).
    VideoOutput(std::string path, double fps, std::string fourcc = {})
        : path_(std::move(path)), fps_(fps), fourcc_(std::move(fourcc)) {}
    ~VideoOutput();
    VideoOutput(const VideoOutput&) = delete;
    VideoOutput& operator=(const VideoOutput&) = delete;

    // `frame` is 8-bit grey or BGR; every frame has the first one's size.
    bool write(const cv::Mat& frame, std::string& error);
    // Writes what is queued, closes the file, checks that it holds every
    // frame and puts it at its path. True without frames (nothing to write).
    bool finish(std::string& error);
    const std::string& path() const { return path_; }
    int64_t frames() const { return frames_; }

private:
    void encode_queued();
    void stop_encoder();
    // False with the reason when the file does not read back whole.
    bool check_written(const std::string& file, std::string& why) const;

    std::string path_;
    double fps_;
    std::string fourcc_;
    PrivateDir scratch_;
    std::string file_;  // inside scratch_
    int backend_ = 0;
    cv::VideoWriter writer_;
    int64_t frames_ = 0;
    std::thread encoder_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<cv::Mat> queue_;  // guarded by mutex_, as are the two flags
    bool closing_ = false;
    bool failed_ = false;
};

// Whether `text` names a codec: four printable ASCII characters.
bool is_fourcc(const std::string& text);

// Where the masks of `korvix run --masks VALUE` go: VALUE/bin%06d.png for a
// directory, or a pattern whose file name holds one integer conversion
// (out/%06d.png, masks/m%d.pgm) in a format OpenCV can write.
struct MaskFiles {
    std::string dir;
    SequencePattern pattern;
};
bool parse_mask_files(const std::string& value, MaskFiles& masks, std::string& error);

// The masks already in the directory (names the pattern gives), sorted.
std::vector<std::string> existing_masks(const MaskFiles& masks);

// Images written with write_image (checked_file.h) on a thread of their own. A
// failed write is reported by the next call of write() or by finish(); every
// file that exists is complete.
class ImageFilesOutput {
public:
    ImageFilesOutput();
    ~ImageFilesOutput();  // writes what is queued
    ImageFilesOutput(const ImageFilesOutput&) = delete;
    ImageFilesOutput& operator=(const ImageFilesOutput&) = delete;

    // Queues a copy of `image` for `path`; false once a write has failed.
    bool write(const std::string& path, const cv::Mat& image, std::string& error);
    // Waits until everything queued is written; false if a write failed.
    bool finish(std::string& error);
    int64_t written() const;

private:
    void write_queued();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::pair<std::string, cv::Mat>> queue_;  // guarded by mutex_, as is the rest
    bool busy_ = false;
    bool closing_ = false;
    std::string failure_;
    int64_t written_ = 0;
    // Last: the thread starts in the constructor's initialiser list and uses
    // every member above, which must be constructed before it.
    std::thread writer_;
};

// The frame (grey or BGR) with the foreground tinted red and its outline drawn.
void draw_overlay(const cv::Mat& frame, const cv::Mat& mask, cv::Mat& out);

}  // namespace kxcli
