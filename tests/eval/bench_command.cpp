// korvix bench end to end on tiny generated inputs: every method is timed and
// reported, with the memory floor and the ratios; bad input is refused.
#include "commands.h"
#include "eval_fixture.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

namespace kxevaltest {
namespace {

// Runs korvix_bench_command through run_command on generated scenes and a video, then checks the
// exit status and the text on both output streams. moving_square supplies the frames: its 6x6
// square starts at x = k % 24, so it ends at 29 at most and is never cut off by the 32-pixel
// width. row_of picks a method's line from the printed table, and its empty result is how the
// tests see that a method was not run. Status 2 stands for bad arguments, 1 for input that cannot
// be used.
cv::Mat moving_square(int k) {
    cv::Mat image(24, 32, CV_8UC3, cv::Scalar(40, 80, 120));
    cv::rectangle(image, cv::Rect(k % 24, 6, 6, 6), cv::Scalar(250, 250, 250), cv::FILLED);
    return image;
}

// The table's row for name: the text of the line that starts with it.
std::string row_of(const std::string& table, const std::string& name) {
    std::istringstream lines(table);
    // rfind with position 0 tests only the start of the line. The space after the name keeps
    // "mog2" from matching the "mog2-shadow" row.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(name + " ", 0) == 0) return line;
    return {};
}

TEST(BenchCommand, TimesEveryMethodAndTheFloor) {
    TempDir tmp;
    const fs::path scene = tmp.path() / "scene";
    // The scene has eight frames of 32x24, while the runs ask for six of 40x30, so the heading has
    // to show the requested values and not the scene's own.
    write_scene(scene, 8, 1, 1, moving_square, [](int) { return cv::Mat(24, 32, CV_8UC1, cv::Scalar(0)); });
    // --threads decides which korvix row the ratios refer to; both korvix rows are expected in the
    // table either way.
    const struct {
        const char* threads;
        const char* baseline;
    } cases[] = {{"1", "korvix (1 thread)"}, {"all", "korvix (2 workers)"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("--threads ") + c.threads);
        const auto r = run_command(korvix_bench_command,
                                   {"bench", scene.string(), "--frames", "6", "--rounds", "2",
                                    "--size", "40x30", "--threads", c.threads, "--methods", "all"});
        ASSERT_EQ(r.status, 0) << r.err << r.out;
        EXPECT_NE(r.out.find("6 frames of 40x30"), std::string::npos) << r.out;
        // Only the library's calls are timed, without the program's post-processing.
        EXPECT_NE(r.out.find("(the library's calls only)"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("x " + std::string(c.baseline)), std::string::npos) << r.out;
        // Both possible baselines are in this list, so the baseline row that is cut up after the
        // loop is known to exist.
        for (const char* name : {"korvix (2 workers)", "korvix (1 thread)", "mog2", "mog2-shadow", "knn",
                                 "cnt", "gsoc", "lsbp", "copy (floor)", "absdiff (floor)"}) {
            const std::string row = row_of(r.out, name);
            // Has to stop the test here: substr past the end of an empty row would throw.
            ASSERT_FALSE(row.empty()) << name << " missing in\n" << r.out;
            // ms/frame, fps, ns/pixel, ratio, spread and CPU time: all numbers.
            std::istringstream fields(row.substr(std::string(name).size()));
            double ms = 0, fps = 0, ns = 0, ratio = 0, cpu = -1;
            // Read as a word, so only its presence is checked, not its form.
            std::string spread;
            ASSERT_TRUE(fields >> ms >> fps >> ns >> ratio >> spread >> cpu) << row;
            EXPECT_GT(fps, 0) << row;
            EXPECT_GT(ratio, 0) << row;
            EXPECT_GE(cpu, 0) << row;
        }
        // The baseline's ratio to itself.
        std::istringstream baseline(row_of(r.out, c.baseline).substr(std::string(c.baseline).size()));
        double ms = 0, fps = 0, ns = 0, ratio = 0;
        ASSERT_TRUE(baseline >> ms >> fps >> ns >> ratio);
        EXPECT_DOUBLE_EQ(ratio, 1.0);
        EXPECT_NE(r.out.find("the memory floor"), std::string::npos) << r.out;
    }
}

TEST(BenchCommand, ReadsVideoFilesAndShortInputs) {
    TempDir tmp;
    const fs::path video = tmp.path() / "clip.avi";
    {
        // The inner scope destroys the writer, which finishes the file before bench opens it.
        cv::VideoWriter writer(video.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25,
                               cv::Size(32, 24));
        if (!writer.isOpened()) GTEST_SKIP() << "no video writer for MJPG/AVI";
        for (int k = 1; k <= 5; ++k) writer.write(moving_square(k));
    }
    // Fewer frames than asked for: the ones there are timed.
    const auto r = run_command(korvix_bench_command,
                               {"bench", video.string(), "--frames", "50", "--rounds", "1", "--methods", "mog2"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Asking for 50 frames when five exist gives a note on standard error, not a failure.
    EXPECT_NE(r.err.find("only 5 frames"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("5 frames of 32x24"), std::string::npos) << r.out;
    EXPECT_FALSE(row_of(r.out, "mog2").empty()) << r.out;
    EXPECT_TRUE(row_of(r.out, "knn").empty()) << r.out;
    // Only mog2 was asked for, yet korvix is timed as well, while knn stays out.
    EXPECT_FALSE(row_of(r.out, "korvix (1 thread)").empty()) << r.out;
}

TEST(BenchCommand, ReadsImageSequencePatterns) {
    TempDir tmp;
    write_scene(tmp.path(), 7, 1, 1, moving_square, [](int) { return cv::Mat(24, 32, CV_8UC1, cv::Scalar(0)); });
    const std::string pattern = (tmp.path() / "input" / "in%06d.png").string();
    // Four of the seven frames are asked for, so the count in the heading comes from --frames.
    const auto r = run_command(korvix_bench_command,
                               {"bench", pattern, "--frames", "4", "--rounds", "1", "--methods", "knn"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("4 frames of 32x24"), std::string::npos) << r.out;
    // Only one integer conversion is a pattern; other conversions never reach printf.
    for (const char* bad : {"in%s.png", "in%06d%d.png", "in%x.png"}) {
        // These names hold a string conversion, two integer conversions and a hexadecimal one.
        // Each is taken as a plain file name that does not exist, hence status 1 and not 2.
        const auto refused = run_command(korvix_bench_command,
                                         {"bench", (tmp.path() / "input" / bad).string()});
        EXPECT_EQ(refused.status, 1) << bad;
        EXPECT_NE(refused.err.find("no such file"), std::string::npos) << refused.err;
    }
}

TEST(BenchCommand, RefusesBadArguments) {
    TempDir tmp;
    const fs::path one_frame = tmp.path() / "one";
    write_scene(one_frame, 1, 1, 1, moving_square, [](int) { return cv::Mat(24, 32, CV_8UC1, cv::Scalar(0)); });
    // The input "a" is never created here, so status 2 with the option's name shows that the
    // arguments are checked before the input is opened.
    const struct {
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        {{"bench"}, 2, "no INPUT"},
        {{"bench", "a", "b"}, 2, "unexpected argument"},
        {{"bench", "a", "--frames", "1"}, 2, "--frames"},
        {{"bench", "a", "--frames", "ten"}, 2, "--frames"},
        {{"bench", "a", "--rounds", "0"}, 2, "--rounds"},
        {{"bench", "a", "--size", "0x10"}, 2, "--size"},
        {{"bench", "a", "--size", "640"}, 2, "--size"},
        {{"bench", "a", "--threads", "2"}, 2, "--threads"},
        {{"bench", "a", "--methods", "mog3"}, 2, "mog3"},
        {{"bench", "a", "--slow-update-interval", "1", "--fast-update-interval", "1"}, 2, "interval"},
        {{"bench", (tmp.path() / "missing.avi").string()}, 1, "cannot open"},
        {{"bench", one_frame.string()}, 1, "fewer than 2 frames"},
        {{"bench", one_frame.string(), "--size", "16384x16384", "--frames", "100"}, 1, "8 GiB"},
    };
    // one_frame appears twice with different messages. At 16384x16384 a frame has 2^28 pixels, so
    // 100 frames need 25 GiB even at one byte per pixel; the size limit is reported before the
    // lack of frames.
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        const auto r = run_command(korvix_bench_command, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // Help succeeds even though no INPUT is given.
    EXPECT_EQ(run_command(korvix_bench_command, {"bench", "--help"}).status, 0);
}

}  // namespace
}  // namespace kxevaltest
