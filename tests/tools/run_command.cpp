// `korvix run` as a user runs it: generated videos and sequences in, masks,
// videos and messages out.
#include "program_support.h"

#include <gtest/gtest.h>

#include <opencv2/videoio.hpp>

#include <algorithm>
#include <csignal>
#include <fstream>

namespace {

using kxtest::ProgramResult;
using kxtest::TempDir;
using kxtest::MovingSquare;
namespace fs = std::filesystem;

// The default MovingSquare stays wholly inside its 176 pixel width up to t = 50 (4 + 150 + 20 =
// 174), so raising this above 51 would push the square over the right edge and upset the share
// checks.
constexpr int kFrames = 36;
// From this frame on the square no longer overlaps where it stood while the
// models were filling (frames 1 to 14, all learnt).
constexpr int kFirstScored = 22;

// Checks every mask from kFirstScored to `frames` against the square's known position. The ASSERT
// macros return from this helper and not from the calling test, so the caller goes on after a
// failure here.
void expect_square_found(const fs::path& masks, const MovingSquare& scene, int frames,
                         const std::string& what) {
    // On frame 14 the square covers x 43 to 62. On frame 22 it starts at x 67, so even the box 3
    // pixels wider used below, which starts at 64, is clear of the area learnt while filling.
    for (int number = kFirstScored; number <= frames; ++number) {
        cv::Mat mask = cv::imread(kxtest::mask_path(masks, number), cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(mask.empty()) << what << ": mask " << number;
        ASSERT_EQ(mask.type(), CV_8UC1) << what;
        ASSERT_EQ(mask.size(), cv::Size(scene.width, scene.height)) << what;
        for (int y = 0; y < mask.rows; ++y)
            for (int x = 0; x < mask.cols; ++x) {
                int v = mask.at<uint8_t>(y, x);
                // An assertion and not an expectation, so a bad mask gives one message instead of
                // one for each pixel.
                ASSERT_TRUE(v == 0 || v == 255) << what << ": value " << v;
            }
        cv::Rect square = scene.at(number - 1);  // frame numbers count from 1
        // The square's edge is left unscored, since pixels there may go either way. On frame 22
        // the square is 20x20 at (67, 29): the core is 16x16 at (69, 31) and must be over 90% set,
        // while outside the 26x26 box at (64, 26) fewer than 1% of the pixels may be set, which is
        // at most 204 of 20444.
        cv::Rect core(square.x + 2, square.y + 2, square.width - 4, square.height - 4);
        cv::Rect around(square.x - 3, square.y - 3, square.width + 6, square.height + 6);
        EXPECT_GT(kxtest::share_set(mask, core), 0.9) << what << ": frame " << number;
        EXPECT_LT(kxtest::share_set_outside(mask, around), 0.01) << what << ": frame " << number;
    }
}

TEST(RunCommand, FindsTheMovingSquareInAnAviAndInAPngSequence) {
    TempDir dir;
    MovingSquare scene;
    auto frame = [&](int t) { return scene.frame(t); };
    ASSERT_TRUE(kxtest::write_avi(dir / "square.avi", frame, kFrames));
    std::string pattern = kxtest::write_sequence(dir.path() / "seq", frame, kFrames);

    struct Case {
        std::string input;
        std::vector<std::string> options;
        const char* what;
    };
    const std::vector<Case> cases = {
        {dir / "square.avi", {}, "avi"},
        {pattern, {}, "png sequence"},
        {pattern, {"--threads", "off"}, "png sequence without workers"},
        {pattern, {"--similarity-update", "off", "--min-matches", "2"}, "fifo, count form"},
    };
    for (const Case& c : cases) {
        fs::path masks = dir.path() / "masks";
        // The cases share one directory, and a run without --overwrite refuses a directory that
        // holds masks of an earlier run.
        fs::remove_all(masks);
        // No warm-up: the square is looked for from the first classified frame on,
        // and a warm-up would learn its first positions.
        std::vector<std::string> args{"run", c.input, "--masks", masks.string(), "--quiet",
                                      "--warmup", "0"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ProgramResult r = kxtest::run_program(args, dir.path());
        ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
        EXPECT_EQ(r.out, "") << "--quiet prints no summary";
        expect_square_found(masks, scene, kFrames, c.what);
        // One mask per frame, named by frame number, and nothing else.
        int files = 0;
        for (const auto& entry : fs::directory_iterator(masks)) {
            (void)entry;
            ++files;
        }
        // The count catches leftover temporaries and extra files, which the checks by name would
        // miss.
        EXPECT_EQ(files, kFrames) << c.what;
        EXPECT_TRUE(fs::exists(kxtest::mask_path(masks, 1)));
        EXPECT_TRUE(fs::exists(kxtest::mask_path(masks, kFrames)));
    }
}

TEST(RunCommand, StartAndMaxFramesSelectFramesByNumber) {
    TempDir dir;
    MovingSquare scene;
    // The last argument numbers the files from 0, so the sequence is in000000.png to in000011.png.
    // Four frames from number 5 on are 5, 6, 7 and 8, and the masks carry those same numbers.
    std::string pattern = kxtest::write_sequence(
        dir.path() / "seq", [&](int t) { return scene.frame(t); }, 12, 0);
    ProgramResult r = kxtest::run_program(
        {"run", pattern, "--start", "5", "--max-frames", "4", "--masks", dir / "masks"},
        dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    for (int number = 1; number <= 12; ++number)
        EXPECT_EQ(fs::exists(kxtest::mask_path(dir.path() / "masks", number)),
                  number >= 5 && number <= 8)
            << number;
    EXPECT_NE(r.out.find("4 (5 to 8)"), std::string::npos) << r.out;
}

TEST(RunCommand, WritesMaskAndOverlayVideosAndASummary) {
    TempDir dir;
    MovingSquare scene;
    ASSERT_TRUE(kxtest::write_avi(dir / "square.avi", [&](int t) { return scene.frame(t); },
                                  kFrames));
    ProgramResult r = kxtest::run_program({"run", dir / "square.avi", "--mask-video",
                                           dir / "masks.avi", "--overlay", dir / "overlay.avi"},
                                          dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* video : {"masks.avi", "overlay.avi"}) {
        cv::VideoCapture capture(dir / video);
        ASSERT_TRUE(capture.isOpened()) << video;
        int frames = 0;
        cv::Mat image, last;
        while (capture.read(image)) {
            ++frames;
            // The reader may reuse the buffer of `image` for the next frame, and a failed read at
            // the end empties it, so the last good frame needs a copy of its own.
            last = image.clone();
        }
        EXPECT_EQ(frames, kFrames) << video;
        ASSERT_EQ(last.size(), cv::Size(scene.width, scene.height)) << video;
        // Pixels are addressed by row and then column, hence y before x. On the last frame, t =
        // 35, the square is at (109, 43), so this is its centre at x 119, y 53. Channels are in
        // the order blue, green, red.
        cv::Vec3b centre = last.at<cv::Vec3b>(scene.at(kFrames - 1).y + 10,
                                              scene.at(kFrames - 1).x + 10);
        if (std::string(video) == "masks.avi") {
            EXPECT_GT(centre[0], 200) << "the square is foreground";
        } else {
            // Tinted red: red well above blue and green (the square itself is near white).
            EXPECT_GT(centre[2], centre[0] + 60) << "tint";
            EXPECT_GT(centre[2], centre[1] + 60) << "tint";
            // Row 116, column 4 is near the bottom left corner, far from the square, which ends at
            // row 62. An untinted grey pixel has nearly equal channels.
            cv::Vec3b far = last.at<cv::Vec3b>(scene.height - 4, 4);
            EXPECT_LT(std::abs(far[2] - far[0]), 20) << "background stays grey";
        }
    }
    // The counts of 36 are written out here and have to change together with kFrames.
    for (const char* line : {"frames:", "library:", "whole loop:", "foreground:", "written:",
                             "masks.avi (36 frames)", "overlay.avi (36 frames)"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << " in\n" << r.out;
}

// A square that stops: the default run never learns it (the foreground is
// excluded from learning), --learn-foreground absorbs it into the background.
TEST(RunCommand, LearnForegroundAbsorbsAStillObject) {
    TempDir dir;
    cv::Mat background = kxtest::make_texture(96, 64, 3);
    const cv::Rect still(30, 20, 24, 20);
    auto frame = [&](int t) {
        cv::Mat out = background.clone();
        // The object appears at t = 20, which is frame 21, and stays to the end, so it is in view
        // for 70 of the 90 frames. That is the time --learn-foreground has to absorb it.
        if (t >= 20) cv::rectangle(out, still, cv::Scalar(245), cv::FILLED);
        return out;
    };
    const int frames = 90;
    std::string pattern = kxtest::write_sequence(dir.path() / "seq", frame, frames);
    // Index 0 holds the default run and index 1 the run with --learn-foreground. Both are judged
    // after the loop, on the last mask.
    double last_share[2] = {0, 0};
    for (int learn = 0; learn < 2; ++learn) {
        fs::path masks = dir.path() / ("masks" + std::to_string(learn));
        std::vector<std::string> args{"run", pattern, "--masks", masks.string(), "--quiet"};
        if (learn) args.push_back("--learn-foreground");
        ProgramResult r = kxtest::run_program(args, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        // Mask 21 is the first that shows the object. It must be foreground in both runs, or a low
        // share at the end would not prove that the object was absorbed.
        cv::Mat first = cv::imread(kxtest::mask_path(masks, 21), cv::IMREAD_GRAYSCALE);
        cv::Mat last = cv::imread(kxtest::mask_path(masks, frames), cv::IMREAD_GRAYSCALE);
        ASSERT_FALSE(first.empty());
        ASSERT_FALSE(last.empty());
        EXPECT_GT(kxtest::share_set(first, still), 0.9) << "appears as foreground";
        last_share[learn] = kxtest::share_set(last, still);
    }
    EXPECT_GT(last_share[0], 0.9) << "never learnt while it is foreground";
    EXPECT_LT(last_share[1], 0.1) << "learnt with --learn-foreground";
}

TEST(RunCommand, ThresholdIndexRaisesTheThreshold) {
    // A square only 30 grey levels off its background: found with index 0
    // (10 levels), missed with index 255 (50 levels), whether given as a
    // constant or as an image.
    TempDir dir;
    MovingSquare scene;
    // A flat background makes the contrast exactly 130 - 100 = 30 everywhere, which lies between
    // the two thresholds. The usual texture varies in grey level and would blur that line.
    scene.background = cv::Mat(scene.height, scene.width, CV_8UC1, cv::Scalar(100));
    // Draws the square itself because scene.frame uses grey 250, which is 150 levels off this
    // background and beyond both thresholds.
    auto frame = [&](int t) {
        cv::Mat out = scene.background.clone();
        cv::rectangle(out, scene.at(t), cv::Scalar(130), cv::FILLED);
        return out;
    };
    std::string pattern = kxtest::write_sequence(dir.path() / "seq", frame, kFrames);
    // Has to match the frame size; an index image of another size is an error, as the 10x10 one in
    // the user error test shows.
    cv::imwrite(dir / "index255.png",
                cv::Mat(scene.height, scene.width, CV_8UC1, cv::Scalar(255)));
    struct Case {
        std::vector<std::string> options;
        bool found;
    };
    const std::vector<Case> cases = {
        {{}, true},
        {{"--thresh-index", "255"}, false},
        {{"--thresh-index-image", dir / "index255.png"}, false},
    };
    for (const Case& c : cases) {
        fs::path masks = dir.path() / "masks";
        fs::remove_all(masks);
        std::vector<std::string> args{"run", pattern, "--masks", masks.string(), "--quiet"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ProgramResult r = kxtest::run_program(args, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        cv::Mat mask = cv::imread(kxtest::mask_path(masks, kFrames), cv::IMREAD_GRAYSCALE);
        ASSERT_FALSE(mask.empty());
        double share = kxtest::share_set(mask, scene.at(kFrames - 1));
        if (c.found) EXPECT_GT(share, 0.9);
        else EXPECT_LT(share, 0.1);
    }
}

// One command line that must fail. Status 2 goes with a wrong command line, and status 1 with a
// well-formed one that fails on its files or data.
struct Failure {
    std::vector<std::string> args;  // "@" stands for the scratch directory
    int status;
    const char* says;
};

TEST(RunCommand, UserErrorsGiveOneLineAndTheirExitStatus) {
    TempDir dir;
    MovingSquare scene;
    // The frames are numbered 1 to 8, so --start 9 asks for the first number that has no frame.
    std::string pattern = kxtest::write_sequence(
        dir.path() / "seq", [&](int t) { return scene.frame(t); }, 8);
    std::ofstream(dir / "garbage.avi") << "this is not a video";
    // A regular file where a parent directory is needed, so @/file/masks cannot be created.
    std::ofstream(dir / "file") << "a file, not a directory";
    std::ofstream(dir / "short.txt") << "1 0 0 0 1 0 0 0 1\n1 0 0 0 1 0 0 0 1\n";
    std::ofstream(dir / "bad.txt") << "1 0 0 0 1 0 0 0 1\n1 0 0 0 1 0 0\n";
    cv::imwrite(dir / "small_index.png", cv::Mat(10, 10, CV_8UC1, cv::Scalar(0)));
    const std::string seq = pattern;
    const std::vector<Failure> cases = {
        {{"run"}, 2, "missing INPUT"},
        {{"run", seq, "--bogus"}, 2, "--bogus"},
        {{"run", seq, "--min-matches", "15"}, 2, "--min-matches"},
        {{"run", seq, "--thresh-min", "1.5"}, 2, "--thresh-min"},
        {{"run", seq, "--thresh-range", "x"}, 2, "--thresh-range"},
        {{"run", seq, "--fast-update-interval", "3", "--slow-update-interval", "3"}, 2,
         "--slow-update-interval"},
        {{"run", seq, "--threads", "maybe"}, 2, "--threads"},
        {{"run", "@/missing.avi"}, 1, "does not exist"},
        {{"run", "@/garbage.avi"}, 1, "garbage.avi"},
        {{"run", "@/nothing%04d.png"}, 1, "no file matches"},
        {{"run", seq, "--masks", "@/file/masks"}, 1, "cannot create output directory"},
        {{"run", seq, "--overlay", "@/no/such/dir/o.avi"}, 1, "cannot write video"},
        {{"run", seq, "--homographies", "@/short.txt"}, 1, "short.txt has 2 rows"},
        {{"run", seq, "--homographies", "@/bad.txt"}, 1, "bad.txt:2: expected 9 numbers"},
        {{"run", seq, "--homographies", "@/missing.txt"}, 1, "cannot read homography file"},
        {{"run", seq, "--thresh-index-image", "@/small_index.png"}, 1, "is 10x10"},
        {{"run", seq, "--thresh-index-image", "@/missing.png"}, 1, "cannot read"},
        {{"run", seq, "--start", "9"}, 1, "none numbered 9"},
        {{"bogus"}, 2, "unknown command"},
        {{}, 2, "usage"},
    };
    // Taken by value because the loop rewrites the arguments: "@/file/masks" becomes the scratch
    // path followed by /file/masks. Only a leading @ is replaced.
    for (Failure c : cases) {
        std::string joined;
        for (std::string& arg : c.args) {
            if (!arg.empty() && arg[0] == '@') arg = dir.path().string() + arg.substr(1);
            joined += arg + " ";
        }
        ProgramResult r = kxtest::run_program(c.args, dir.path());
        EXPECT_EQ(r.status, c.status) << joined << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << joined << "\n" << r.err;
        // The rule of a single line starting with "korvix run: " applies to the run command; an
        // unknown command and an empty command line are checked for status and text alone.
        if (c.status != 0 && !c.args.empty() && c.args[0] == "run") {
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << joined << "\n" << r.err;
            EXPECT_EQ(r.err.rfind("korvix run: ", 0), 0u) << r.err;
        }
    }
}

TEST(RunCommand, ASizeChangeStopsTheRunWithCompleteMasksSoFar) {
    TempDir dir;
    MovingSquare scene;
    auto frame = [&](int t) {
        cv::Mat out = scene.frame(t);
        // Halves frame 6 from 176x120 to 88x60, the two sizes the error message has to name.
        if (t == 5) cv::resize(out, out, cv::Size(), 0.5, 0.5);  // frame 6
        return out;
    };
    std::string pattern = kxtest::write_sequence(dir.path() / "seq", frame, 10);
    fs::path masks = dir.path() / "masks";
    ProgramResult r = kxtest::run_program({"run", pattern, "--masks", masks.string()}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("frame 6 is 88x60"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("176x120"), std::string::npos) << r.err;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(masks))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    // Comparing the whole list shows that the five masks are there and also that neither a mask
    // nor a temporary of frame 6 was left behind.
    EXPECT_EQ(names, (std::vector<std::string>{"bin000001.png", "bin000002.png", "bin000003.png",
                                               "bin000004.png", "bin000005.png"}));
    for (int number = 1; number <= 5; ++number)
        EXPECT_FALSE(cv::imread(kxtest::mask_path(masks, number)).empty()) << number;
    EXPECT_NE(r.out.find("5 (1 to 5)"), std::string::npos) << "the summary still comes:\n" << r.out;
}

TEST(RunCommand, ProgressBarOnlyOnATerminalAndNotWhenQuiet) {
    TempDir dir;
    MovingSquare scene;
    std::string pattern = kxtest::write_sequence(
        dir.path() / "seq", [&](int t) { return scene.frame(t); }, 20);

    // Here stderr goes to a file, so the program must notice that it is not a terminal and draw no
    // bar.
    ProgramResult piped = kxtest::run_program({"run", pattern}, dir.path());
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.err, "") << "nothing on stderr when it is not a terminal";
    EXPECT_EQ(piped.out.find('\r'), std::string::npos);
    EXPECT_NE(piped.out.find("frames:"), std::string::npos) << "the summary still comes";

    // The pseudo-terminal carries stdout and stderr together, so the bar and the summary are both
    // looked for in `out`.
    ProgramResult terminal = kxtest::run_program_on_terminal({"run", pattern});
    ASSERT_EQ(terminal.status, 0) << terminal.out;
    EXPECT_NE(terminal.out.find("\r["), std::string::npos) << terminal.out;
    EXPECT_NE(terminal.out.find("/20 frames"), std::string::npos) << terminal.out;
    EXPECT_NE(terminal.out.find("frames:"), std::string::npos) << terminal.out;

    ProgramResult quiet = kxtest::run_program_on_terminal({"run", pattern, "--quiet"});
    ASSERT_EQ(quiet.status, 0) << quiet.out;
    EXPECT_EQ(quiet.out, "") << "--quiet: no bar, no summary";
}

}  // namespace

namespace {

TEST(RunCommand, TinyAndOddFrameSizesRunWithEveryOutput) {
    for (cv::Size size : {cv::Size(1, 1), cv::Size(2, 1), cv::Size(17, 9), cv::Size(67, 5)}) {
        TempDir dir;
        auto frame = [&](int t) {
            // The number of rectangles is width * height / 150, so the 1x1 and 2x1 frames are
            // plain grey 120 while 17x9 gets one rectangle. A blur of 0 skips the smoothing.
            cv::Mat out = kxtest::make_texture(size.width, size.height, 5, 0);
            // One bright pixel moves through the frame, and the remainders keep it inside at any
            // size. For 17x9 at t = 10 it is at row 1, column 13; in a 1x1 frame it is the whole
            // image.
            out.at<uint8_t>(t % size.height, (3 * t) % size.width) = 250;
            return out;
        };
        std::string pattern = kxtest::write_sequence(dir.path() / "seq", frame, 20);
        for (const char* mode : {"--threads=on", "--stabilize"}) {
            fs::path masks = dir.path() / "masks";
            // Both modes write to the same paths, so the second needs --overwrite to get past the
            // masks of the first.
            ProgramResult r = kxtest::run_program(
                {"run", pattern, mode, "--masks", masks.string(), "--overwrite", "--overlay",
                 dir / "o.avi", "--mask-video", dir / "m.avi", "--quiet"},
                dir.path());
            ASSERT_EQ(r.status, 0) << size << " " << mode << ": " << r.err;
            cv::Mat mask = cv::imread(kxtest::mask_path(masks, 20), cv::IMREAD_UNCHANGED);
            ASSERT_FALSE(mask.empty()) << size;
            EXPECT_EQ(mask.size(), size);
        }
    }
}

}  // namespace

namespace {

TEST(RunCommand, InterruptStopsAfterTheCurrentFrameWithOutputsComplete) {
    TempDir dir;
    kxtest::MovingSquare scene;
    // Long enough that the run is still going when the signal comes.
    const int frames = 1500;
    // The remainder repeats the first 30 positions. Without it the square would leave the frame
    // long before t = 1499, as it moves 3 pixels to the right each frame.
    std::string pattern = kxtest::write_sequence(
        dir.path() / "seq", [&](int t) { return scene.frame(t % 30); }, frames);
    fs::path masks = dir.path() / "masks";
    pid_t pid = kxtest::start_program(
        {"run", pattern, "--masks", masks.string(), "--overlay", dir / "o.avi"}, dir.path());
    ASSERT_GT(pid, 0);
    // Signal once a few masks exist (polling, no timing assumption).
    while (!fs::exists(kxtest::mask_path(masks, 5))) {
        int wstatus = 0;
        // With WNOHANG the result is 0 while the program runs. If it has ended, this call collects
        // it and the assertion stops the test, so finish_program does not wait for a process that
        // is already gone.
        ASSERT_EQ(waitpid(pid, &wstatus, WNOHANG), 0) << "ended before the signal";
        usleep(2000);
    }
    kill(pid, SIGINT);
    ProgramResult r = kxtest::finish_program(pid, dir.path());
    // A program killed by the signal would have status -1, so a 1 shows that it caught SIGINT and
    // exited by itself.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find("interrupted"), std::string::npos) << r.out;
    int written = 0;
    for (const auto& entry : fs::directory_iterator(masks)) {
        EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos);
        EXPECT_FALSE(cv::imread(entry.path().string()).empty()) << entry.path();
        ++written;
    }
    EXPECT_GE(written, 5);
    // Fewer masks than frames proves that the signal cut the run short and that it did not simply
    // finish.
    EXPECT_LT(written, frames);
    cv::VideoCapture overlay(dir / "o.avi");
    int overlay_frames = 0;
    for (cv::Mat image; overlay.read(image);) ++overlay_frames;
    // As many readable overlay frames as masks means that both outputs stopped after the same
    // frame.
    EXPECT_EQ(overlay_frames, written) << "the video is closed properly";
}

}  // namespace

namespace {

TEST(RunCommand, AFailedMaskWriteStopsTheRunWithEarlierMasksComplete) {
    TempDir dir;
    kxtest::MovingSquare scene;
    std::string pattern = kxtest::write_sequence(
        dir.path() / "seq", [&](int t) { return scene.frame(t); }, 30);
    fs::path masks = dir.path() / "masks";
    // A directory where mask 4 should go: its rename must fail.
    fs::create_directories(kxtest::mask_path(masks, 4));
    // Runs without --overwrite, so the planted directory must not count as a mask of an earlier
    // run; otherwise the program would refuse to start and masks 1 to 3 would be missing.
    ProgramResult r = kxtest::run_program({"run", pattern, "--masks", masks.string()}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write " + kxtest::mask_path(masks, 4)), std::string::npos)
        << r.err;
    for (int number = 1; number <= 3; ++number)
        EXPECT_FALSE(cv::imread(kxtest::mask_path(masks, number)).empty()) << number;
    // Only the names are checked here, because the entry for mask 4 is a directory and cannot be
    // read as an image.
    for (const auto& entry : fs::directory_iterator(masks))
        EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos)
            << entry.path();
    // The last mask is missing, so the run stopped at the failure and did not just skip frame 4.
    EXPECT_FALSE(fs::exists(kxtest::mask_path(masks, 30)));
}

}  // namespace
