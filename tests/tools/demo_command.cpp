// `korvix demo` and the program's command table.
#include "program_support.h"

#include <gtest/gtest.h>

#include <korvix/korvix.h>

#include <cmath>
#include <fstream>

namespace {

using kxtest::ProgramResult;
using kxtest::TempDir;
namespace fs = std::filesystem;

// Runs the korvix program in a temporary directory and judges it from outside, by its exit status,
// its captured output and the files it leaves. The first test renders a 36-frame clip, runs demo
// on it and reads the overlay, contact sheet and summary back. The other two go through bad
// command lines and the top-level help and version texts.
TEST(DemoCommand, WritesOverlayContactSheetAndSummary) {
    TempDir dir;
    kxtest::MovingSquare scene;
    ASSERT_TRUE(kxtest::write_avi(dir / "clip.avi", [&](int t) { return scene.frame(t); }, 36));
    fs::path out = dir.path() / "demo";
    ProgramResult r =
        kxtest::run_program({"demo", "--input", dir / "clip.avi", "--out", out.string()},
                            dir.path());
    ASSERT_EQ(r.status, 0) << r.err;

    // Decoding the overlay to its end counts the frames that can really be read, where a frame
    // count from the header could hide a cut file.
    cv::VideoCapture overlay((out / "overlay.avi").string());
    ASSERT_TRUE(overlay.isOpened());
    int frames = 0;
    for (cv::Mat image; overlay.read(image);) ++frames;
    EXPECT_EQ(frames, 36);

    // Rows of frame | gap | mask, each tile 384 pixels wide.
    cv::Mat sheet = cv::imread((out / "contact_sheet.png").string(), cv::IMREAD_COLOR);
    ASSERT_FALSE(sheet.empty());
    EXPECT_EQ(sheet.cols, 2 * 384 + 4);
    // The tile keeps the shape of a 176x120 frame: 120 * 384 / 176 is 261.8, which rounds to 262.
    // Truncating to 261 would break the remainder check below.
    const int tile_height = static_cast<int>(std::lround(120 * 384 / 176.0));
    EXPECT_EQ(sheet.rows % tile_height, 0) << sheet.rows;
    EXPECT_GE(sheet.rows / tile_height, 1);

    std::string summary = kxtest::read_file((out / "summary.txt").string());
    for (const char* line : {"frames:", "36 (1 to 36)", "library:", "foreground:", "overlay.avi"})
        EXPECT_NE(summary.find(line), std::string::npos) << line << " in\n" << summary;
    EXPECT_NE(r.out.find("contact_sheet.png"), std::string::npos) << r.out;
    for (const auto& entry : fs::directory_iterator(out))
        EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos)
            << "no temporary left: " << entry.path();
}

TEST(DemoCommand, Refusals) {
    TempDir dir;
    // The unnamed stream closes at the end of the statement, so the file is complete before any
    // program runs.
    std::ofstream(dir / "file") << "x";
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    // Status 2 goes with a command line that cannot be parsed, status 1 with a path that fails.
    // "file/sub" lies below a regular file, so no directory can be created there.
    const std::vector<Case> cases = {
        {{"demo", "--input", dir / "missing.avi"}, 1, "missing.avi not found"},
        {{"demo", "--out"}, 2, "--out needs a value"},
        {{"demo", "--bogus"}, 2, "unknown option '--bogus'"},
        {{"demo", "clip.avi"}, 2, "unexpected argument 'clip.avi'"},
        {{"demo", "--input", dir / "file", "--out", dir / "file/sub"}, 1,
         "cannot create output directory"},
    };
    for (const Case& c : cases) {
        ProgramResult r = kxtest::run_program(c.args, dir.path());
        EXPECT_EQ(r.status, c.status) << c.says << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

TEST(Program, HelpAndVersion) {
    TempDir dir;
    ProgramResult r = kxtest::run_program({"--help"}, dir.path());
    EXPECT_EQ(r.status, 0);
    // The spaces around the name match an indented entry of the command table, so the same word
    // inside a description does not count.
    for (const char* command : {"run", "demo", "eval", "bench"})
        EXPECT_NE(r.out.find(std::string("  ") + command + " "), std::string::npos) << command;
    r = kxtest::run_program({"--version"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "korvix " + std::to_string(KORVIX_VERSION_MAJOR) + "." +
                         std::to_string(KORVIX_VERSION_MINOR) + "." +
                         std::to_string(KORVIX_VERSION_PATCH) + "\n");
    r = kxtest::run_program({"run", "--help"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("usage: korvix run INPUT"), std::string::npos);
    r = kxtest::run_program({"demo", "--help"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("usage: korvix demo"), std::string::npos);
}

}  // namespace
