// Motion events of `korvix run`.
#include "events_output.h"

#include <opencv2/imgproc.hpp>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace kxcli {
namespace fs = std::filesystem;
namespace {

// Turns the masks of a run into motion events and writes them as JSON lines, a CSV summary and
// thumbnails. prepare() comes first, then frame() for each mask, then finish(). frame() pushes the
// mask into the library's detector, and both frame() and finish() collect the ended events through
// take_events(), which counts and writes them. Pictures of frames that may still become a peak
// wait in pictures_ until write_thumbnail() needs them.
std::string thumbnail_name(int64_t index) {
    char name[40];
    std::snprintf(name, sizeof name, "event_%06lld.png", static_cast<long long>(index));
    return name;
}

// The event number of a thumbnail's file name, or -1.
int64_t thumbnail_index(const std::string& name) {
    long long index = -1;
    char tail[8] = "";
    // The length test refuses "event_12.png"; the scan then takes at most six digits and leaves
    // the rest for `tail`, so "event_000012.png" gives 12 and "event_00001x.png" gives -1.
    if (name.size() == thumbnail_name(1).size() &&
        std::sscanf(name.c_str(), "event_%6lld%7s", &index, tail) == 2 &&
        std::strcmp(tail, ".png") == 0)
        return index;
    return -1;
}

// Thumbnails of an earlier run in `dir`, by file name.
std::vector<fs::path> existing_thumbnails(const std::string& dir) {
    std::vector<fs::path> found;
    std::error_code code;
    // A directory that does not exist sets `code` and yields an empty list, not an error.
    for (fs::directory_iterator it(dir, code), end; !code && it != end; it.increment(code))
        if (thumbnail_index(it->path().filename().string()) >= 0) found.push_back(it->path());
    return found;
}

// Quotes a field only when it needs it, doubling the quotes inside: a,"b" becomes "a,""b""".
std::string csv_field(const std::string& text) {
    if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

// The picture of a frame as read, in colour, at most 640 pixels a side.
cv::Mat thumbnail_of(const cv::Mat& image, double& scale) {
    cv::Mat colour;
    if (image.channels() == 1)
        cv::cvtColor(image, colour, cv::COLOR_GRAY2BGR);
    else if (image.channels() == 4)
        cv::cvtColor(image, colour, cv::COLOR_BGRA2BGR);
    else
        colour = image.clone();
    // 65535 / 257 is 255, so the full 16-bit range maps onto 8 bits.
    if (colour.depth() != CV_8U) colour.convertTo(colour, CV_8U, 1.0 / 257);
    const int side = std::max(colour.cols, colour.rows);
    // Pictures are never enlarged. A frame of 1280x720 gets scale 0.5 and becomes 640x360; the
    // caller needs the scale to place the boxes.
    scale = side > 640 ? 640.0 / side : 1.0;
    if (scale < 1) cv::resize(colour, colour, cv::Size(), scale, scale, cv::INTER_AREA);
    return colour;
}

}  // namespace

// Keeps a reference to the options, so they must outlive this object.
EventsOutput::EventsOutput(const RunOptions& options)
    : options_(options),
      wanted_(!options.events.empty() || !options.summary.empty() || !options.thumbnails.empty()) {}

bool EventsOutput::prepare(std::string& error) {
    if (!wanted_) return true;
    if (!options_.thumbnails.empty() && !options_.overwrite) {
        const std::vector<fs::path> earlier = existing_thumbnails(options_.thumbnails);
        if (!earlier.empty()) {
            error = "--thumbnails " + options_.thumbnails + " already holds " +
                    std::to_string(earlier.size()) +
                    " thumbnails of an earlier run; add --overwrite to replace them, or choose "
                    "another place";
            return false;
        }
    }
    // Opened after the thumbnail check, so a refused run leaves the events file alone.
    if (!options_.events.empty() && !events_file_.open(options_.events, error)) return false;
    return true;
}

bool EventsOutput::frame(const FrameView& view, std::string& error) {
    if (!wanted_) return true;
    // Created with the first frame, because the size of the masks is not known earlier.
    if (!detector_) {
        detector_.reset(korvix_events_create(view.mask.cols, view.mask.rows, &options_.events_options));
        if (!detector_) {
            error = "the library could not create an event detector for " +
                    std::to_string(view.mask.cols) + "x" + std::to_string(view.mask.rows) +
                    " masks";
            return false;
        }
    }
    // The row step is passed in bytes, so masks whose rows are padded are read correctly.
    if (korvix_events_push(detector_.get(), view.mask.data, static_cast<int32_t>(view.mask.step[0]),
                           view.number, view.time) < 0) {
        error = "the library could not take the mask of frame " + std::to_string(view.number) +
                " for the events";
        return false;
    }
    // Events that ended draw on pictures still kept; then only the frames
    // that can still become a peak stay.
    if (!take_events(error)) return false;
    if (options_.thumbnails.empty()) return true;
    int64_t candidates[KORVIX_EVENTS_MAX_CANDIDATES];
    const int32_t count = korvix_events_peak_candidates(detector_.get(), candidates);
    for (auto it = pictures_.begin(); it != pictures_.end();) {
        bool kept = false;
        for (int32_t i = 0; i < count; ++i) kept = kept || candidates[i] == it->first;
        it = kept ? std::next(it) : pictures_.erase(it);
    }
    // The current picture is copied only if it is a candidate and is not kept yet. With the
    // pruning above, pictures_ never holds more entries than there are candidates.
    for (int32_t i = 0; i < count; ++i)
        if (candidates[i] == view.number && !pictures_.count(view.number))
            pictures_.emplace(view.number, view.image.clone());
    return true;
}

bool EventsOutput::take_events(std::string& error) {
    // The totals are counted whether or not an events file is wanted, as the summary needs them
    // too.
    while (const korvix_event* event = korvix_events_next(detector_.get())) {
        ++events_;
        motion_seconds_ += event->duration;
        if (events_file_.is_open()) {
            // The first call only measures the line and the second fills it; the extra byte is the
            // terminating null that the string keeps behind its characters.
            std::string line(korvix_events_format_event(event, nullptr, 0), '\0');
            korvix_events_format_event(event, line.data(), line.size() + 1);
            line += '\n';
            if (!events_file_.write(line, error)) return false;
        }
        if (!options_.thumbnails.empty() && !write_thumbnail(*event, error)) return false;
    }
    return true;
}

bool EventsOutput::write_thumbnail(const korvix_event& event, std::string& error) {
    const auto picture = pictures_.find(event.peak_frame);
    if (picture == pictures_.end()) {
        error = "the picture of frame " + std::to_string(event.peak_frame) +
                ", the peak of event " + std::to_string(event.index) + ", was not kept";
        return false;
    }
    // The directory is prepared with the first thumbnail, so a run without events does not touch
    // it.
    if (thumbnails_ == 0 && !prepare_output_dir(options_.thumbnails, error)) return false;
    double scale = 1;
    cv::Mat out = thumbnail_of(picture->second, scale);
    // Scales both corners rather than the width: at scale 0.5 a box with x 101 and width 50 runs
    // from 50 to 75.
    auto rect = [scale](const korvix_box& b) {
        return cv::Rect(cv::Point(static_cast<int>(b.x * scale), static_cast<int>(b.y * scale)),
                        cv::Point(static_cast<int>((b.x + b.width) * scale),
                                  static_cast<int>((b.y + b.height) * scale)));
    };
    for (int32_t i = 0; i < event.num_peak_boxes; ++i)
        cv::rectangle(out, rect(event.peak_boxes[i]), cv::Scalar(0, 255, 0), 2);
    char label[96];
    std::snprintf(label, sizeof label, "event %lld  frame %lld  %.1f s",
                  static_cast<long long>(event.index), static_cast<long long>(event.peak_frame),
                  event.duration);
    // Thick black text under thin white text gives an outline that is readable on bright and dark
    // pictures.
    cv::putText(out, label, cv::Point(6, 18), cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar(0, 0, 0), 3);
    cv::putText(out, label, cv::Point(6, 18), cv::FONT_HERSHEY_SIMPLEX, 0.5,
                cv::Scalar(255, 255, 255), 1);
    const std::string path = (fs::path(options_.thumbnails) / thumbnail_name(event.index)).string();
    if (!write_image(path, out, error)) return false;
    ++thumbnails_;
    return true;
}

// The detector is closed first, since that can yield one more event, which must be written before
// the file is committed. Without frames there is no detector, and the summary shows zero events.
// Old thumbnails go last: after a run that wrote 3, those numbered 4 and up are removed, and one
// already gone is no error.
bool EventsOutput::finish(const std::string& input, int64_t frames, std::string& error) {
    if (!wanted_) return true;
    if (detector_) {
        if (korvix_events_finish(detector_.get()) < 0) {
            error = "the library could not close the last event";
            return false;
        }
        if (!take_events(error)) return false;
    }
    if (events_file_.is_open() && !events_file_.commit(error)) return false;
    if (!options_.summary.empty() &&
        !write_file(options_.summary, summary_csv(input, frames, events_, motion_seconds_), error))
        return false;
    // With --overwrite the directory holds this run's thumbnails only.
    if (!options_.thumbnails.empty() && options_.overwrite)
        for (const fs::path& path : existing_thumbnails(options_.thumbnails))
            if (thumbnail_index(path.filename().string()) > thumbnails_ &&
                ::unlink(path.c_str()) != 0 && errno != ENOENT) {
                error = "cannot remove " + path.string() + ", a thumbnail of an earlier run: " +
                        std::strerror(errno);
                return false;
            }
    return true;
}

std::string summary_csv(const std::string& input, int64_t frames, int64_t events,
                        double motion_seconds) {
    // The input may contain commas or quotes, hence csv_field(); 300 frames with 2 events of 12.5
    // seconds in all end the line with ",300,2,12.500".
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, ",%lld,%lld,%.3f\n", static_cast<long long>(frames),
                  static_cast<long long>(events), motion_seconds);
    return "input,frames,events,motion_seconds\n" + csv_field(input) + numbers;
}

}  // namespace kxcli
