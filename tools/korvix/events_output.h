// The motion events of `korvix run`: the library's detector fed with every
// final mask, the events written as JSON lines (--events), the per-input
// CSV line (--summary) and each event's peak frame with its boxes
// (--thumbnails).
#pragma once

#include "checked_file.h"
#include "pipeline.h"
#include "run_options.h"

#include <korvix/events.h>

#include <opencv2/core.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace kxcli {

class EventsOutput {
public:
    // Nothing to do unless options ask for events, a summary or thumbnails.
    explicit EventsOutput(const RunOptions& options);
    bool wanted() const { return wanted_; }

    // Checks before the run: a thumbnails directory that holds thumbnails
    // of an earlier run is refused unless --overwrite. Opens the events file.
    bool prepare(std::string& error);

    // Takes one frame's mask (the pipeline's frame hook).
    bool frame(const FrameView& view, std::string& error);

    // The end of the input: closes an open event and puts the files in place.
    bool finish(const std::string& input, int64_t frames, std::string& error);

    int64_t events() const { return events_; }
    double motion_seconds() const { return motion_seconds_; }

private:
    struct DetectorDeleter {
        void operator()(korvix_events* d) const { korvix_events_delete(d); }
    };

    bool take_events(std::string& error);
    bool write_thumbnail(const korvix_event& event, std::string& error);

    const RunOptions& options_;
    bool wanted_;
    std::unique_ptr<korvix_events, DetectorDeleter> detector_;
    CheckedFile events_file_;
    std::map<int64_t, cv::Mat> pictures_;  // frames that may still be a peak
    int64_t events_ = 0;
    int64_t thumbnails_ = 0;
    double motion_seconds_ = 0;
};

// The CSV summary of one input: a header and one line.
std::string summary_csv(const std::string& input, int64_t frames, int64_t events,
                        double motion_seconds);

}  // namespace kxcli
