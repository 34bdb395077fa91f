// Output files and the overlay drawing.
#include "outputs.h"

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

bool prepare_output_dir(const std::string& dir, std::string& error) {
    std::error_code code;
    fs::create_directories(dir, code);
    if (code || !fs::is_directory(dir)) {
        error = "cannot create output directory " + dir +
                (code ? ": " + code.message() : ": not a directory");
        return false;
    }
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        error = "output directory " + dir + " is not writable: " + std::strerror(errno);
        return false;
    }
    return true;
}

bool write_image_atomically(const std::string& path, const cv::Mat& image, std::string& error) {
    fs::path target(path);
    // The temporary keeps the extension, from which OpenCV picks the format.
    fs::path temporary = target.parent_path() /
                         ("." + target.stem().string() + ".part" + target.extension().string());
    bool written = false;
    try {
        written = cv::imwrite(temporary.string(), image);
    } catch (const cv::Exception&) {
        written = false;
    }
    if (!written) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        error = "cannot write " + path;
        return false;
    }
    if (std::rename(temporary.c_str(), target.c_str()) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return false;
    }
    return true;
}

bool VideoOutput::write(const cv::Mat& frame, std::string& error) {
    const cv::Mat* picture = &frame;
    if (frame.channels() == 1) {
        cv::cvtColor(frame, colour_, cv::COLOR_GRAY2BGR);
        picture = &colour_;
    }
    if (!writer_.isOpened()) {
        std::string extension = fs::path(path_).extension().string();
        for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        int fourcc = (extension == ".mp4" || extension == ".m4v" || extension == ".mov")
                         ? cv::VideoWriter::fourcc('m', 'p', '4', 'v')
                         : cv::VideoWriter::fourcc('M', 'J', 'P', 'G');
        bool opened = false;
        try {
            opened = writer_.open(path_, fourcc, fps_ > 0 ? fps_ : 25.0, picture->size(), true);
        } catch (const cv::Exception&) {
            opened = false;
        }
        if (!opened) {
            error = "cannot write video " + path_ +
                    " (unwritable, or no encoder for this file type; .avi works)";
            return false;
        }
    }
    writer_.write(*picture);
    ++frames_;
    return true;
}

void draw_overlay(const cv::Mat& frame, const cv::Mat& mask, cv::Mat& out) {
    if (frame.channels() == 1)
        cv::cvtColor(frame, out, cv::COLOR_GRAY2BGR);
    else if (frame.channels() == 4)
        cv::cvtColor(frame, out, cv::COLOR_BGRA2BGR);
    else
        frame.copyTo(out);
    cv::Mat tinted;
    cv::addWeighted(out, 0.5, cv::Mat(out.size(), out.type(), cv::Scalar(0, 0, 255)), 0.5, 0,
                    tinted);
    tinted.copyTo(out, mask);
    std::vector<std::vector<cv::Point>> outlines;
    cv::findContours(mask, outlines, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    cv::drawContours(out, outlines, -1, cv::Scalar(0, 255, 255), 1, cv::LINE_8);
}

}  // namespace kxcli
