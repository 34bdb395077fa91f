// The korvix program: one sub-command per task.
#include "commands.h"
#include "progress.h"

#include <korvix/korvix.h>

#include <opencv2/core/utils/logger.hpp>

#include <cstdio>
#include <cstring>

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
};

void usage(std::FILE* out) {
    std::fprintf(out, "usage: korvix COMMAND [options]   (korvix COMMAND --help for more)\n\n");
    for (const Command& command : kCommands)
        std::fprintf(out, "  %-10s %s\n", command.name, command.summary);
}

}  // namespace

int main(int argc, char** argv) {
    // OpenCV's own warnings would interleave with our messages; errors reach
    // the user through ours.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    kxcli::install_library_reporter();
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
        if (std::strcmp(argv[1], command.name) == 0) return command.run(argc - 1, argv + 1);
    std::fprintf(stderr, "korvix: unknown command '%s'\n", argv[1]);
    usage(stderr);
    return 2;
}
