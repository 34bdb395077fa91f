// Frame sources: OpenCV video capture for files and cameras, and image
// sequences read file by file so that frame numbers follow the file numbers.
#include "frame_source.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <sys/stat.h>

#include <cctype>
#include <cmath>
#include <cstdio>

namespace kxcli {
namespace {

bool is_regular_file(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

bool is_number(const std::string& text) {
    if (text.empty() || text.size() > 4) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

class VideoSource : public FrameSource {
public:
    VideoSource(cv::VideoCapture capture, std::string name, bool camera)
        : capture_(std::move(capture)), name_(std::move(name)), camera_(camera) {
        if (!camera_) {
            double count = capture_.get(cv::CAP_PROP_FRAME_COUNT);
            if (std::isfinite(count) && count >= 1) total_ = static_cast<int64_t>(count);
        }
        double fps = capture_.get(cv::CAP_PROP_FPS);
        if (std::isfinite(fps) && fps > 0 && fps < 1000) fps_ = fps;
    }

    Status read(cv::Mat& image, std::string& error) override {
        if (!capture_.read(image) || image.empty()) {
            if (next_number_ == 1) {
                error = "cannot read a frame from " + name_ +
                        (camera_ ? "" : " (not a video OpenCV can decode?)");
                return Status::error;
            }
            return Status::end;
        }
        ++next_number_;
        return Status::frame;
    }

    int64_t total_frames() const override { return total_; }
    double fps() const override { return fps_; }

private:
    cv::VideoCapture capture_;
    std::string name_;
    bool camera_;
    int64_t total_ = -1;
    double fps_ = 0;
};

class SequenceSource : public FrameSource {
public:
    SequenceSource(SequencePattern pattern, int64_t first_index, int64_t total)
        : pattern_(std::move(pattern)), first_index_(first_index), total_(total) {}

    Status read(cv::Mat& image, std::string& error) override {
        std::string path = pattern_.path(first_index_ + next_number_ - 1);
        if (!exists(path)) return Status::end;
        image = cv::imread(path, cv::IMREAD_ANYCOLOR);
        if (image.empty()) {
            error = "cannot read image " + path;
            return Status::error;
        }
        ++next_number_;
        return Status::frame;
    }

    bool seek(int64_t number, std::string& error) override {
        if (number > total_) {
            error = "the sequence has " + std::to_string(total_) + " frames, none numbered " +
                    std::to_string(number);
            return false;
        }
        next_number_ = number;
        return true;
    }

    int64_t total_frames() const override { return total_; }
    double fps() const override { return 0; }

private:
    SequencePattern pattern_;
    int64_t first_index_;
    int64_t total_;
};

}  // namespace

bool FrameSource::seek(int64_t number, std::string& error) {
    cv::Mat skipped;
    while (next_number_ < number) {
        Status status = read(skipped, error);
        if (status == Status::error) return false;
        if (status == Status::end) {
            error = "the input ends after frame " + std::to_string(next_number_ - 1) +
                    ", before frame " + std::to_string(number);
            return false;
        }
    }
    return true;
}

std::string SequencePattern::path(int64_t number) const {
    std::string digits = std::to_string(number);
    if (static_cast<int>(digits.size()) < width)
        digits.insert(0, static_cast<size_t>(width) - digits.size(), zero_pad ? '0' : ' ');
    return prefix + digits + suffix;
}

bool parse_sequence_pattern(const std::string& text, SequencePattern& pattern,
                            std::string& error) {
    SequencePattern out;
    bool found = false;
    std::string* part = &out.prefix;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            *part += text[i];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '%') {
            *part += '%';
            ++i;
            continue;
        }
        size_t j = i + 1;
        bool zero = j < text.size() && text[j] == '0';
        if (zero) ++j;
        int width = 0;
        while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])) && width < 100)
            width = width * 10 + (text[j++] - '0');
        if (j >= text.size() || (text[j] != 'd' && text[j] != 'u') || width >= 100 || found) {
            error = "'" + text + "' is not an image sequence pattern (one %d, %0Nd or %Nd)";
            return false;
        }
        found = true;
        out.zero_pad = zero;
        out.width = width;
        part = &out.suffix;
        i = j;
    }
    if (!found) {
        error = "'" + text + "' has no %d conversion";
        return false;
    }
    pattern = std::move(out);
    return true;
}

// 8-bit grey version of a frame as read; shares the frame's memory when it
// already is one.
bool scene_input_pattern(const std::string& dir, SequencePattern& pattern, std::string& error) {
    const std::string input = dir + (dir.empty() || dir.back() == '/' ? "" : "/") + "input/in";
    for (const char* ext : {".jpg", ".png"}) {
        SequencePattern candidate;
        candidate.prefix = input;
        candidate.suffix = ext;
        candidate.width = 6;
        candidate.zero_pad = true;
        if (is_regular_file(candidate.path(1))) {
            pattern = std::move(candidate);
            return true;
        }
    }
    error = dir + ": no input/in000001.jpg or input/in000001.png";
    return false;
}

bool to_grey(const cv::Mat& image, cv::Mat& grey, std::string& error) {
    cv::Mat eight = image;
    if (image.depth() != CV_8U) {
        double scale = image.depth() == CV_16U ? 1.0 / 257.0 : 1.0;
        image.convertTo(eight, CV_8U, scale);
    }
    switch (eight.channels()) {
        case 1: grey = eight; return true;
        case 3: cv::cvtColor(eight, grey, cv::COLOR_BGR2GRAY); return true;
        case 4: cv::cvtColor(eight, grey, cv::COLOR_BGRA2GRAY); return true;
        default:
            error = "frames with " + std::to_string(eight.channels()) + " channels are not supported";
            return false;
    }
}

std::unique_ptr<FrameSource> open_image_sequence(SequencePattern pattern, const std::string& name,
                                                std::string& error, int64_t first) {
    // Sequences start at 0 or 1 in practice; allow a few more.
    if (first >= 0 && !exists(pattern.path(first))) first = -1;
    for (int64_t index = 0; index <= 1000 && first < 0; ++index)
        if (exists(pattern.path(index))) first = index;
    if (first < 0) {
        error = "no file matches " + name + " (looked for numbers 0 to 1000)";
        return nullptr;
    }
    int64_t total = 0;
    while (exists(pattern.path(first + total))) ++total;
    return std::make_unique<SequenceSource>(std::move(pattern), first, total);
}

std::unique_ptr<FrameSource> open_frame_source(const std::string& input, std::string& error) {
    if (input.find('%') != std::string::npos && !is_regular_file(input)) {
        SequencePattern pattern;
        if (!parse_sequence_pattern(input, pattern, error)) return nullptr;
        return open_image_sequence(std::move(pattern), input, error);
    }
    if (is_number(input) && !exists(input)) {
        cv::VideoCapture camera(std::stoi(input));
        if (!camera.isOpened()) {
            error = "cannot open camera " + input;
            return nullptr;
        }
        return std::make_unique<VideoSource>(std::move(camera), "camera " + input, true);
    }
    if (!exists(input)) {
        error = "input " + input + " does not exist";
        return nullptr;
    }
    if (!is_regular_file(input)) {
        error = "input " + input + " is not a file";
        return nullptr;
    }
    // FFmpeg reads nearly every file; OpenCV's own reader covers MJPG AVIs
    // without it. Other back ends are left out: they are slow to give up on
    // files they cannot read, and some leak when they do.
    cv::VideoCapture video;
    for (int backend : {cv::CAP_FFMPEG, cv::CAP_OPENCV_MJPEG}) {
        try {
            if (video.open(input, backend)) break;
        } catch (const cv::Exception&) {
        }
    }
    if (!video.isOpened()) {
        error = "cannot open video " + input + " (unreadable, or not a video OpenCV can decode)";
        return nullptr;
    }
    return std::make_unique<VideoSource>(std::move(video), input, false);
}

}  // namespace kxcli
