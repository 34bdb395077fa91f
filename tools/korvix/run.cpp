// `korvix run`: background subtraction of a video, a sequence or a camera.
#include "commands.h"
#include "messages.h"
#include "pipeline.h"
#include "run_options.h"

#include <opencv2/core.hpp>

#include <cstdio>
#include <string>

int korvix_run_command(int argc, char** argv) {
    using namespace kxcli;
    RunOptions options;
    std::string error;
    const int parsed =
        finish_parse(parse_run_options(argc, argv, options, error), "run", run_usage, error);
    if (parsed >= 0) return parsed;
    RunSummary summary;
    int status = 1;
    try {
        status = run_pipeline(options, FrameHook(), summary, error);
    } catch (...) {
        error = current_exception_message();
        status = 1;
    }
    const std::string damage = damage_warning(summary);
    if (!damage.empty()) print_warning("run", damage);
    if (status != 0) print_error("run", error);
    if (!options.quiet && summary.frames > 0) std::fputs(format_summary(summary).c_str(), stdout);
    if (status == 0 && summary.interrupted) status = 1;
    return status;
}
