// Output files and the overlay drawing.
#include "outputs.h"

#include "checked_file.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace kxcli {
namespace fs = std::filesystem;

bool VideoOutput::write(const cv::Mat& frame, std::string& error) {
    cv::Mat picture;  // a frame of its own: the caller reuses its buffers
    if (frame.channels() == 1)
        cv::cvtColor(frame, picture, cv::COLOR_GRAY2BGR);
    else
        picture = frame.clone();
    if (!writer_.isOpened()) {
        std::string extension = fs::path(path_).extension().string();
        for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        int fourcc = (extension == ".mp4" || extension == ".m4v" || extension == ".mov")
                         ? cv::VideoWriter::fourcc('m', 'p', '4', 'v')
                         : cv::VideoWriter::fourcc('M', 'J', 'P', 'G');
        // As for reading: FFmpeg, else OpenCV's own MJPG writer.
        bool opened = false;
        for (int backend : {cv::CAP_FFMPEG, cv::CAP_OPENCV_MJPEG}) {
            try {
                opened = writer_.open(path_, backend, fourcc, fps_ > 0 ? fps_ : 25.0,
                                      picture.size(), true);
            } catch (const cv::Exception&) {
                opened = false;
            }
            if (opened) break;
        }
        if (!opened) {
            error = "cannot write video " + path_ +
                    " (unwritable, or no encoder for this file type; .avi works)";
            return false;
        }
        encoder_ = std::thread(&VideoOutput::encode_queued, this);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // A short queue: enough to overlap, without holding many frames.
    changed_.wait(lock, [&] { return queue_.size() < 4 || failed_; });
    if (failed_) {
        error = "cannot write video " + path_;
        return false;
    }
    queue_.push_back(std::move(picture));
    ++frames_;
    changed_.notify_all();
    return true;
}

void VideoOutput::encode_queued() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return !queue_.empty() || closing_; });
        if (queue_.empty()) return;  // closing, and everything written
        cv::Mat picture = std::move(queue_.front());
        queue_.pop_front();
        changed_.notify_all();
        lock.unlock();
        bool ok = true;
        try {
            writer_.write(picture);
        } catch (const cv::Exception&) {
            ok = false;
        }
        lock.lock();
        if (!ok) {
            failed_ = true;
            queue_.clear();
            changed_.notify_all();
        }
    }
}

VideoOutput::~VideoOutput() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
        changed_.notify_all();
    }
    if (encoder_.joinable()) encoder_.join();
    writer_.release();
}

ImageFilesOutput::ImageFilesOutput() : writer_(&ImageFilesOutput::write_queued, this) {}

ImageFilesOutput::~ImageFilesOutput() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
        changed_.notify_all();
    }
    writer_.join();
}

bool ImageFilesOutput::write(const std::string& path, const cv::Mat& image, std::string& error) {
    cv::Mat copy = image.clone();
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return queue_.size() < 4 || !failure_.empty(); });
    if (!failure_.empty()) {
        error = failure_;
        return false;
    }
    queue_.emplace_back(path, std::move(copy));
    changed_.notify_all();
    return true;
}

bool ImageFilesOutput::finish(std::string& error) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return (queue_.empty() && !busy_) || !failure_.empty(); });
    if (failure_.empty()) return true;
    error = failure_;
    return false;
}

int64_t ImageFilesOutput::written() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
}

void ImageFilesOutput::write_queued() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return !queue_.empty() || closing_; });
        if (queue_.empty()) return;  // closing, and everything written
        std::pair<std::string, cv::Mat> job = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        lock.unlock();
        std::string why;
        bool ok = false;
        try {
            ok = write_image(job.first, job.second, why);
        } catch (const std::exception&) {
            // Out of memory while encoding: this thread must not end the process.
            why = "cannot write " + job.first + ": out of memory";
        }
        lock.lock();
        busy_ = false;
        if (ok) {
            ++written_;
        } else if (failure_.empty()) {
            failure_ = why;
            queue_.clear();  // later files would leave a gap before them
        }
        changed_.notify_all();
    }
}

void draw_overlay(const cv::Mat& frame, const cv::Mat& mask, cv::Mat& out) {
    if (frame.channels() == 1)
        cv::cvtColor(frame, out, cv::COLOR_GRAY2BGR);
    else if (frame.channels() == 4)
        cv::cvtColor(frame, out, cv::COLOR_BGRA2BGR);
    else
        frame.copyTo(out);
    if (mask.size() != out.size() || mask.type() != CV_8UC1) return;
    // Halfway towards pure red, in one pass over the foreground only.
    for (int y = 0; y < out.rows; ++y) {
        const uint8_t* m = mask.ptr<uint8_t>(y);
        uint8_t* p = out.ptr<uint8_t>(y);
        for (int x = 0; x < out.cols; ++x, p += 3) {
            if (!m[x]) continue;
            p[0] = static_cast<uint8_t>(p[0] >> 1);
            p[1] = static_cast<uint8_t>(p[1] >> 1);
            p[2] = static_cast<uint8_t>((p[2] + 256) >> 1);
        }
    }
    std::vector<std::vector<cv::Point>> outlines;
    cv::findContours(mask, outlines, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    cv::drawContours(out, outlines, -1, cv::Scalar(0, 255, 255), 1, cv::LINE_8);
}

}  // namespace kxcli
