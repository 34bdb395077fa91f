// `korvix run`: background subtraction of a video, a sequence or a camera.
#include "commands.h"
#include "events_output.h"
#include "messages.h"
#include "pipeline.h"
#include "run_options.h"

#include <opencv2/core.hpp>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

// "korvix-progress DONE TOTAL" on standard error for a program that drives
// korvix run, at most five times a second and once at the end.
class ProgressLines {
public:
    explicit ProgressLines(bool enabled) : enabled_(enabled) {}
    void update(int64_t done, int64_t total, bool last = false) {
        if (!enabled_) return;
        const auto now = std::chrono::steady_clock::now();
        // The first frame and the closing line get through whatever the clock says; other calls
        // within 200 ms of the last printed line are dropped and leave shown_ alone, so a fast run
        // cannot hold back its own next line.
        if (!last && done > 1 && now - shown_ < std::chrono::milliseconds(200)) return;
        shown_ = now;
        std::fprintf(stderr, "korvix-progress %lld %lld\n", static_cast<long long>(done),
                     static_cast<long long>(total));
        std::fflush(stderr);
    }

private:
    bool enabled_;
    std::chrono::steady_clock::time_point shown_;
};

}  // namespace

int korvix_run_command(int argc, char** argv) {
    using namespace kxcli;
    // Answered before parsing, which would fail for want of an INPUT; with further arguments
    // beside it the word goes to the normal parser.
    if (argc == 2 && std::string(argv[1]) == "--list-options") {
        std::fputs(run_option_table().c_str(), stdout);
        return 0;
    }
    RunOptions options;
    std::string error;
    const int parsed =
        finish_parse(parse_run_options(argc, argv, options, error), "run", run_usage, error);
    if (parsed >= 0) return parsed;
    RunSummary summary;
    EventsOutput events(options);
    ProgressLines progress(options.progress_lines);
    // Stays -1, the "unknown" total, if the run ends before the hook has seen a frame.
    int64_t planned = -1;
    int status = 1;
    single_threaded_opencv();
    try {
        if (!events.prepare(error)) {
            print_error("run", error);
            return 1;
        }
        // Left empty when neither events nor progress lines need the frames. It refers to locals
        // of this function, so it must not outlive the call to run_pipeline.
        FrameHook hook;
        if (events.wanted() || options.progress_lines)
            hook = [&](const FrameView& view, std::string& why) {
                planned = view.planned;
                progress.update(summary.frames, view.planned);
                return events.frame(view, why);
            };
        status = run_pipeline(options, hook, summary, error);
        // A failed run leaves no events or summary that look complete.
        if (status == 0 && !events.finish(summary.input, summary.frames, error)) status = 1;
        if (status == 0 && events.wanted())
            summary.outputs.push_back(std::to_string(events.events()) + " events");
        progress.update(summary.frames, planned, true);
    } catch (...) {
        error = current_exception_message();
        status = 1;
    }
    // Reached after success, failure and exceptions alike, so damage to the input and the frames
    // done so far are reported even when the run broke off.
    const std::string damage = damage_warning(summary);
    if (!damage.empty()) print_warning("run", damage);
    if (status != 0) print_error("run", error);
    if (!options.quiet && summary.frames > 0) std::fputs(format_summary(summary).c_str(), stdout);
    // An interrupted run still finishes its events and prints its summary, but the caller must see
    // a nonzero status.
    if (status == 0 && summary.interrupted) status = 1;
    return status;
}
