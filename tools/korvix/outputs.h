// Output files of `korvix run`: mask images written whole or not at all, videos,
// and the overlay drawing.
#pragma once

#include "checked_file.h"

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace kxcli {

// Video file written frame by frame, opened by the first frame. Frames are
// encoded on a thread of their own, so that encoding overlaps the next
// frame's work; the destructor writes what is queued and closes the file,
// also after an error elsewhere.
class VideoOutput {
public:
    VideoOutput(std::string path, double fps) : path_(std::move(path)), fps_(fps) {}
    ~VideoOutput();
    VideoOutput(const VideoOutput&) = delete;
    VideoOutput& operator=(const VideoOutput&) = delete;

    // `frame` is 8-bit grey or BGR; every frame has the first one's size.
    bool write(const cv::Mat& frame, std::string& error);
    const std::string& path() const { return path_; }
    int64_t frames() const { return frames_; }

private:
    void encode_queued();

    std::string path_;
    double fps_;
    cv::VideoWriter writer_;
    int64_t frames_ = 0;
    std::thread encoder_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<cv::Mat> queue_;  // guarded by mutex_, as are the two flags
    bool closing_ = false;
    bool failed_ = false;
};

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
