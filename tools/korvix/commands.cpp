// The korvix program's command table and the checks around every command.
#include "commands.h"

#include "messages.h"
#include "progress.h"
#include "video_log.h"

#include <korvix/korvix.h>

#include <opencv2/core/utils/logger.hpp>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct Command {
    const char* name;
    int (*run)(int argc, char** argv);
    const char* summary;
};

const Command kCommands[] = {
    {"run", korvix_run_command, "subtract the background of a video, sequence or camera"},
    {"demo", korvix_demo_command, "run on OpenCV's sample clip and write an overlay and a contact sheet"},
    {"eval", korvix_eval_command, "score foreground masks against ground truth"},
    {"bench", korvix_bench_command, "measure the speed of the library"},
    {"gen-scenes", korvix_gen_scenes_command, "write synthetic scenes with exact ground truth"},
    {"batch", korvix_batch_command,
     "run on many inputs on a Dask cluster: events, masks, a summary (korvix.batch)"},
};

void usage(std::FILE* out) {
    std::fprintf(out, "usage: korvix COMMAND [options]   (korvix COMMAND --help for more)\n\n");
    for (const Command& command : kCommands)
        std::fprintf(out, "  %-10s %s\n", command.name, command.summary);
}

// Runs one command; what escapes it becomes its error line.
int run_guarded(const Command& command, int argc, char** argv) {
    try {
        return command.run(argc, argv);
    } catch (...) {
        kxcli::print_error(command.name, kxcli::current_exception_message());
    }
    return 1;
}

int dispatch(int argc, char** argv, const char*& name) {
    if (argc < 2) {
        usage(stderr);
        return 2;
    }
    if (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
        usage(stdout);
        return 0;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        std::printf("korvix %d.%d.%d\n", KORVIX_VERSION_MAJOR, KORVIX_VERSION_MINOR,
                    KORVIX_VERSION_PATCH);
        return 0;
    }
    for (const Command& command : kCommands)
        if (std::strcmp(argv[1], command.name) == 0) {
            name = command.name;
            return run_guarded(command, argc - 1, argv + 1);
        }
    kxcli::print_error("", "unknown command '" + std::string(argv[1]) + "'");
    usage(stderr);
    return 2;
}

}  // namespace

int korvix_main(int argc, char** argv) {
    // OpenCV's own warnings would interleave with our messages; errors reach
    // the user through ours.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    kxcli::install_library_reporter();
    kxcli::quiet_video_library();
    // Into a file or a pipe, output is kept until the end in a buffer large
    // enough for help, summaries and tables, so that a failure to write it
    // shows up in the one flush below with its reason.
    static char output_buffer[1 << 16];
    if (::isatty(STDOUT_FILENO) != 1) std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
    const char* name = "";
    int status = dispatch(argc, argv, name);
    // A full disk or a closed pipe behind standard output loses the summary
    // and tables: that is a failure, not a success.
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int why = errno;
    if (!flushed || std::ferror(stdout)) {
        kxcli::print_error(name, std::string("cannot write standard output: ") +
                                     (why ? std::strerror(why) : "a write failed"));
        if (status == 0) status = 1;
    }
    return status;
}
