// Inputs that are not what they should be are said so, once: a sequence
// with a missing file, a damaged video, a file or an argument holding
// terminal escapes. And a video can come on standard input.
#include "program_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>

namespace {

using kxtest::MovingSquare;
using kxtest::ProgramResult;
using kxtest::ProgramSetup;
using kxtest::TempDir;
namespace fs = std::filesystem;

// Feeds the korvix program sequences with gaps, damaged video, control characters and video on
// standard input, then checks its status, its messages and its masks. Masks are loaded from
// numbered files and compared pixel by pixel, so that runs over the same clip by different routes
// can be held against each other. The loader returns one entry per frame asked for, and a file
// that cannot be read becomes an empty image, which the comparison counts as a difference.
std::vector<cv::Mat> masks_in(const fs::path& dir, int frames) {
    std::vector<cv::Mat> masks;
    for (int number = 1; number <= frames; ++number)
        masks.push_back(cv::imread(kxtest::mask_path(dir, number), cv::IMREAD_UNCHANGED));
    return masks;
}

// The sizes are compared before the pixels, because OpenCV throws when images of different sizes
// are compared. An empty image fails on either side, so two runs that both lost a mask do not pass
// as equal.
bool same_masks(const std::vector<cv::Mat>& a, const std::vector<cv::Mat>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].empty() || b[i].empty() || a[i].size() != b[i].size() ||
            cv::countNonZero(a[i] != b[i]) != 0)
            return false;
    return true;
}

TEST(InputProblems, ASequenceWithAMissingFileStopsThereAndSaysWhich) {
    TempDir dir;
    MovingSquare scene;
    const std::string pattern = kxtest::write_sequence(
        dir.path() / "seq", [&](int t) { return scene.frame(t); }, 20);
    // Files 12 to 20 stay, which makes this a gap and not simply a shorter sequence.
    fs::remove(dir.path() / "seq/in000011.png");
    const fs::path masks = dir.path() / "masks";
    ProgramResult r = kxtest::run_program({"run", pattern, "--masks", masks.string(), "--quiet"},
                                          dir.path());
    EXPECT_EQ(r.status, 1);
    // The whole of stderr is compared, so the message must come once and with nothing beside it.
    EXPECT_EQ(r.err, "korvix run: frame 11 is missing: " + dir / "seq/in000011.png" +
                         " does not exist, but the sequence goes on to " +
                         dir / "seq/in000020.png" + "\n");
    // The frames before the gap are done, and their masks are complete.
    for (int number = 1; number <= 20; ++number)
        EXPECT_EQ(fs::exists(kxtest::mask_path(masks, number)), number <= 10) << number;
    // back() is the mask of frame 10, the last one before the failure and so the likeliest to be
    // cut short.
    EXPECT_EQ(masks_in(masks, 10).back().size(), cv::Size(scene.width, scene.height));
    // A run that ends before the gap does not meet it.
    ProgramResult before = kxtest::run_program({"run", pattern, "--max-frames", "10", "--quiet"},
                                               dir.path());
    EXPECT_EQ(before.status, 0) << before.err;
    // Files spread over directories ("%d/frame.png") are looked for one by one.
    fs::create_directories(dir.path() / "dirs");
    // Frame 4 has to exist, or the missing frame 3 would look like the end of the sequence.
    for (int number : {1, 2, 4}) {
        fs::create_directories(dir.path() / "dirs" / std::to_string(number));
        cv::imwrite(dir / ("dirs/" + std::to_string(number) + "/frame.png"), scene.frame(number));
    }
    ProgramResult spread = kxtest::run_program({"run", dir / "dirs/%d/frame.png", "--quiet"},
                                               dir.path());
    EXPECT_EQ(spread.status, 1);
    EXPECT_NE(spread.err.find("frame 3 is missing"), std::string::npos) << spread.err;
}

// A video whose JPEG data is overwritten in places: the decoder repairs
// what it can and says nothing; one line counts the damaged frames.
TEST(InputProblems, ADamagedVideoGivesOneLineWithTheDamagedFrames) {
    TempDir dir;
    MovingSquare scene;
    cv::RNG rng(5);
    ASSERT_TRUE(kxtest::write_avi(dir / "clip.avi",
                                  [&](int t) {
                                      cv::Mat frame = scene.frame(t), noise(frame.size(), CV_8UC1);
                                      // Noise compresses badly, so picture data fills most of the
                                      // file and the damage below lands in it. The fixed seed
                                      // gives the same clip on each run.
                                      rng.fill(noise, cv::RNG::UNIFORM, 0, 40);
                                      // The explicit cv::Mat evaluates the sum, so the lambda
                                      // returns an image and not an OpenCV expression.
                                      return cv::Mat(frame + noise);
                                  },
                                  40));
    std::string bytes = kxtest::read_file(dir / "clip.avi");
    ASSERT_GT(bytes.size(), 100000u);
    std::mt19937 garbage(9);
    // Ten patches of 200 bytes, a twentieth of the file apart, start between one quarter and 14/20
    // of its length. The header at the front and the index at the end stay whole, so the video
    // still opens.
    for (size_t at = bytes.size() / 4; at + 300 < bytes.size() * 3 / 4; at += bytes.size() / 20)
        for (size_t i = 0; i < 200; ++i) bytes[at + i] = static_cast<char>(garbage());
    std::ofstream(dir / "damaged.avi", std::ios::binary) << bytes;

    ProgramResult r = kxtest::run_program({"run", dir / "damaged.avi", "--quiet"}, dir.path());
    // Damaged frames are a warning and not a failure, so the status stays 0.
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(kxtest::line_count(r.err), 1) << r.err;
    EXPECT_EQ(r.err.rfind("korvix run: warning: " + dir / "damaged.avi" + ": ", 0), 0u) << r.err;
    const size_t of = r.err.find(" of 40 frames had decoding errors");
    ASSERT_NE(of, std::string::npos) << r.err;
    // of is the space after the count, so the search backwards from of - 1 finds the space before
    // it. In "x.avi: 7 of 40 frames" the substring starts at the 7, and stoi stops at the next
    // space.
    const int damaged = std::stoi(r.err.substr(r.err.rfind(' ', of - 1) + 1));
    // The range is wide because how many frames a patch spoils, and which of them the decoder
    // notices, is not fixed.
    EXPECT_GE(damaged, 3);
    EXPECT_LT(damaged, 40);
    ProgramResult summary = kxtest::run_program({"run", dir / "damaged.avi"}, dir.path());
    EXPECT_NE(summary.out.find(std::to_string(damaged) + " damaged"), std::string::npos)
        << summary.out;
    ProgramResult intact = kxtest::run_program({"run", dir / "clip.avi", "--quiet"}, dir.path());
    EXPECT_EQ(intact.status, 0);
    EXPECT_EQ(intact.err, "") << "an intact video gives no warning";
}

// Bytes of a file and of an argument that a terminal would obey come out
// as \xNN.
TEST(InputProblems, TerminalEscapesInFilesAndArgumentsAreQuoted) {
    TempDir dir;
    const std::string pattern = kxtest::write_square_sequence(dir.path() / "seq", 4);
    // The first row is valid. The second begins with sequences that would set a terminal's title
    // and clear its screen, and as they hold no space they are read as one field.
    std::ofstream(dir / "h.txt") << "1 0 0 0 1 0 0 0 1\n"
                                 << "\x1b]0;owned\x07\x1b[2J 0 0 0 1 0 0 0 1\n";
    struct Case {
        std::vector<std::string> args;
        const char* shown;
    };
    // The literal "--bogus\x9b" "1m" is in two parts because a hex escape takes in every hex digit
    // that follows, and the 1 would become part of it. Byte 0x9b is the one-byte form of ESC [.
    const Case cases[] = {
        {{"run", pattern, "--homographies", dir / "h.txt"}, "'\\x1b]0;owned\\x07\\x1b[2J' is not a number"},
        {{"run", dir / "clip\x1b[31m.avi"}, "clip\\x1b[31m.avi does not exist"},
        {{"run", pattern, "--bogus\x9b" "1m"}, "unknown option '--bogus\\x9b1m'"},
        {{"run", pattern, "--min-matches", "\x1b[1m"}, "'\\x1b[1m' is not an integer"},
    };
    for (const Case& c : cases) {
        ProgramResult r = kxtest::run_program(c.args, dir.path());
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "a raw escape reached stderr";
        EXPECT_EQ(r.err.find('\x07'), std::string::npos);
        EXPECT_EQ(r.err.find('\x9b'), std::string::npos);
        EXPECT_EQ(kxtest::line_count(r.err), 1) << r.err;
    }
}

// `korvix run -`: the same masks from a pipe (written as it is read) and
// from a file on standard input as from the file itself.
TEST(InputProblems, AVideoOnStandardInput) {
    TempDir dir;
    MovingSquare scene;
    const int frames = 30;
    ASSERT_TRUE(kxtest::write_avi(dir / "clip.avi", [&](int t) { return scene.frame(t); }, frames));
    ProgramResult direct = kxtest::run_program(
        {"run", dir / "clip.avi", "--masks", dir / "direct", "--quiet"}, dir.path());
    ASSERT_EQ(direct.status, 0) << direct.err;
    // These masks, made from the named file, are the reference for both runs below.
    const std::vector<cv::Mat> expected = masks_in(dir.path() / "direct", frames);

    ProgramSetup from_file;
    from_file.stdin_path = dir / "clip.avi";
    // Runs without --quiet, as the summary is needed to see how the input is named.
    ProgramResult file = kxtest::run_program({"run", "-", "--masks", dir / "file"}, dir.path(),
                                             from_file);
    ASSERT_EQ(file.status, 0) << file.err;
    EXPECT_TRUE(same_masks(masks_in(dir.path() / "file", frames), expected));
    EXPECT_NE(file.out.find("input:        standard input"), std::string::npos) << file.out;

    const std::string fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ProgramSetup from_pipe;
    from_pipe.stdin_path = fifo;
    // Opening a FIFO for writing waits until a reader has it open, so the program must already be
    // running in the background. run_program would wait here for a program that is itself waiting
    // for data.
    const pid_t pid = kxtest::start_program({"run", "-", "--masks", dir / "piped", "--quiet"},
                                            dir.path(), from_pipe);
    ASSERT_GT(pid, 0);
    {
        // Written in small pieces, as a live source would.
        const std::string bytes = kxtest::read_file(dir / "clip.avi");
        // The stream closes at the end of this block, which gives the program its end of file. It
        // must do so before finish_program, or each side would wait for the other.
        std::ofstream pipe(fifo, std::ios::binary);
        // The last piece is shorter: min keeps the write inside the string.
        for (size_t at = 0; at < bytes.size(); at += 4096)
            pipe.write(bytes.data() + at, static_cast<std::streamsize>(std::min<size_t>(4096, bytes.size() - at)));
    }
    ProgramResult piped = kxtest::finish_program(pid, dir.path());
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_TRUE(same_masks(masks_in(dir.path() / "piped", frames), expected));

    ProgramResult nothing = kxtest::run_program({"run", "-"}, dir.path());
    EXPECT_EQ(nothing.status, 1);
    EXPECT_EQ(nothing.err.rfind("korvix run: cannot open the video on standard input", 0), 0u)
        << nothing.err;
}

}  // namespace
