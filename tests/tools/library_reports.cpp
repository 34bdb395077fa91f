// The library's reports in `korvix run`: a run that fails on a library step
// gives one error line that carries the library's own reports, and no
// report line of the library beside it on standard error.
#include "pipeline.h"
#include "program_support.h"
#include "stderr_capture.h"

#include <korvix/zv_faults.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace kxtest;

TEST(LibraryReports, AFailedStepIsOneLineWithTheLibrarysReports) {
    TempDir dir;
    const MovingSquare scene{48, 32, 8, make_texture(48, 32, 3)};
    const std::string clip = write_sequence(dir.path() / "in", [&](int t) { return scene.frame(t); }, 18);
    kxcli::RunOptions options;
    options.input = clip;
    options.quiet = true;
    options.threads = false;
    int failures = 0;
    for (int64_t n = 1;; ++n) {
        ASSERT_LT(n, 20000);
        kxcli::RunSummary summary;
        std::string error;
        StderrCapture capture;
        ASSERT_TRUE(capture.ok());
        zv_fault_fail_nth(n, ZV_FAULT_ALL);
        const int status = kxcli::run_pipeline(options, kxcli::FrameHook(), summary, error);
        const bool triggered = zv_fault_triggered() != 0;
        zv_fault_fail_nth(0, 0);
        const std::string printed = capture.text();
        if (!triggered) {
            EXPECT_EQ(status, 0);
            break;
        }
        if (status == 0) continue;  // a step whose failure the run survives
        ++failures;
        EXPECT_EQ(printed.find("korvix error:"), std::string::npos) << n << ": " << printed;
        EXPECT_NE(error.find(": "), std::string::npos) << n << ": " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << n << ": " << error;
    }
    EXPECT_GE(failures, 3);
}

}  // namespace
