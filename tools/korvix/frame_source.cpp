// Frame sources: OpenCV video capture for files and cameras, and image
// sequences read file by file so that frame numbers follow the file numbers.
#include "frame_source.h"

#include "video_log.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>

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
        const int64_t errors_before = video_decode_errors();
        const bool read = capture_.read(image) && !image.empty();
        if (video_decode_errors() != errors_before) ++damaged_;
        if (!read) {
            if (next_number_ == 1) {
                error = "cannot read a frame from " + name_ +
                        (camera_ ? "" : " (not a video OpenCV can decode?)");
                return Status::error;
            }
            return Status::end;
        }
        ++next_number_;
        if (!camera_) {
            const double ms = capture_.get(cv::CAP_PROP_POS_MSEC);
            time_ms_ = std::isfinite(ms) && ms >= 0 ? ms : -1;
        }
        return Status::frame;
    }

    int64_t total_frames() const override { return total_; }
    double fps() const override { return fps_; }
    double time_ms() const override { return time_ms_; }
    int64_t damaged_frames() const override { return damaged_; }

private:
    cv::VideoCapture capture_;
    std::string name_;
    bool camera_;
    int64_t total_ = -1;
    double fps_ = 0;
    double time_ms_ = -1;
    int64_t damaged_ = 0;
};

class SequenceSource : public FrameSource {
public:
    // total: the files from first_index on without a gap; after_gap: the
    // number of the last file beyond them, or -1.
    SequenceSource(SequencePattern pattern, int64_t first_index, int64_t total, int64_t after_gap)
        : pattern_(std::move(pattern)), first_index_(first_index), total_(total),
          after_gap_(after_gap) {}

    Status read(cv::Mat& image, std::string& error) override {
        std::string path = pattern_.path(first_index_ + next_number_ - 1);
        if (!exists(path)) {
            if (after_gap_ < 0) return Status::end;
            // Frames after a gap would be numbered as if it were not there.
            error = "frame " + std::to_string(next_number_) + " is missing: " + path +
                    " does not exist, but the sequence goes on to " + pattern_.path(after_gap_);
            return Status::error;
        }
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
    int64_t after_gap_;
};

// The largest number beyond `last` whose file exists, or -1: from a listing
// of the sequence's directory, or, when its files are spread over several,
// by looking at the next thousand numbers.
int64_t last_file_after(const SequencePattern& pattern, int64_t last) {
    int64_t found = -1;
    const std::string dir = pattern.directory();
    if (dir.empty()) {
        for (int64_t k = last + 1; k <= last + 1000; ++k)
            if (exists(pattern.path(k))) found = k;
        return found;
    }
    // The listing gives names as dir/name; the pattern's own prefix may spell
    // dir differently ("./", "a//b"), so each name is put after it.
    const std::string prefix_dir = pattern.prefix.substr(0, pattern.prefix.rfind('/') + 1);
    std::error_code code;
    for (std::filesystem::directory_iterator it(dir, code), end; !code && it != end;
         it.increment(code)) {
        int64_t number = 0;
        if (pattern.number_of(prefix_dir + it->path().filename().string(), number) &&
            number > last && number > found)
            found = number;
    }
    return found;
}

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

bool SequencePattern::number_of(const std::string& path, int64_t& number) const {
    if (path.size() <= prefix.size() + suffix.size() || path.compare(0, prefix.size(), prefix) != 0 ||
        path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::string middle = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    size_t digits = 0;
    while (digits < middle.size() && middle[digits] == ' ') ++digits;
    if (digits == middle.size() || middle.size() - digits > 18) return false;
    int64_t value = 0;
    for (size_t i = digits; i < middle.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(middle[i]))) return false;
        value = value * 10 + (middle[i] - '0');
    }
    // Only the spelling path() gives: no other padding, no leading zeros.
    if (this->path(value) != path) return false;
    number = value;
    return true;
}

std::string SequencePattern::directory() const {
    if (suffix.find('/') != std::string::npos) return {};
    const size_t slash = prefix.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : prefix.substr(0, slash);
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
    const int64_t after_gap = last_file_after(pattern, first + total - 1);
    return std::make_unique<SequenceSource>(std::move(pattern), first, total, after_gap);
}

// A video on standard input. FFmpeg reads it through /dev/stdin as it
// comes, without a copy on disk, so that a live stream (ffmpeg -f avi - |
// korvix run -) starts at once; a pipe cannot seek, so a format that needs
// to (MP4 with its index at the end) must come as a file: `< file.mp4` is
// one, and is read like any file.
std::unique_ptr<FrameSource> open_standard_input(std::string& error) {
    struct stat info;
    if (::fstat(STDIN_FILENO, &info) != 0 || ::isatty(STDIN_FILENO) == 1) {
        error = "standard input is a terminal or closed: give a video on it (... | korvix run -)";
        return nullptr;
    }
    cv::VideoCapture video;
    try {
        video.open("/dev/stdin", cv::CAP_FFMPEG);
    } catch (const cv::Exception&) {
    }
    if (!video.isOpened()) {
        error = std::string("cannot open the video on standard input (") +
                (S_ISREG(info.st_mode) ? "not a video OpenCV can decode"
                                       : "not a video, or a format that cannot be read from a "
                                         "pipe: AVI, MKV, MPEG-TS and NUT can, MP4 as a file") +
                ")";
        return nullptr;
    }
    return std::make_unique<VideoSource>(std::move(video), "standard input", false);
}

std::unique_ptr<FrameSource> open_frame_source(const std::string& input, std::string& error) {
    quiet_video_library();
    if (input == "-") return open_standard_input(error);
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
