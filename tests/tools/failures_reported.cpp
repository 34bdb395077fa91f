// Failures to write are failures: a file system that fills during a run
// (the writers' hook, and a real small tmpfs where it can be mounted), a
// full standard output. Each ends with one line naming the file and the
// reason, exit status 1, and only complete files.
#include "program_support.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <algorithm>
#include <fstream>

namespace {

using kxtest::MovingSquare;
using kxtest::ProgramResult;
using kxtest::ProgramSetup;
using kxtest::TempDir;
namespace fs = std::filesystem;

// The program with its writers' budget: `bytes` go through, then ENOSPC.
ProgramSetup write_budget(long bytes) {
    ProgramSetup setup;
    setup.program = KORVIX_FAULTY_PROGRAM;
    setup.environment = {"KORVIX_TEST_WRITE_BUDGET=" + std::to_string(bytes)};
    return setup;
}

// Every file in `dir` is complete (an image that decodes, for images) and
// none is a temporary; returns how many there are.
int expect_only_complete_files(const fs::path& dir) {
    int files = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        EXPECT_NE(name[0], '.') << "a temporary is left: " << name;
        if (entry.path().extension() == ".png") {
            EXPECT_FALSE(cv::imread(entry.path().string()).empty()) << name;
        }
        EXPECT_GT(fs::file_size(entry.path()), 0u) << name;
        ++files;
    }
    return files;
}

// A small tmpfs mounted for the life of the object (as root); mounted()
// tells whether that was permitted.
class SmallFileSystem {
public:
    SmallFileSystem(const fs::path& at, const char* size) : at_(at) {
        fs::create_directories(at_);
        const std::string options = std::string("size=") + size;
        mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallFileSystem() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    bool mounted() const { return mounted_; }

private:
    fs::path at_;
    bool mounted_ = false;
};

TEST(FailuresReported, MasksOnAFileSystemThatFills) {
    TempDir dir;
    const int frames = 60;
    const std::string pattern = kxtest::write_square_sequence(dir.path() / "seq", frames);
    const fs::path masks = dir.path() / "masks";
    ProgramResult r = kxtest::run_program({"run", pattern, "--masks", masks.string(), "--quiet"},
                                          dir.path(), write_budget(6000));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(kxtest::line_count(r.err), 1) << r.err;
    EXPECT_EQ(r.err.rfind("korvix run: cannot write " + masks.string() + "/bin", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(".png: No space left on device\n"), std::string::npos) << r.err;
    const int written = expect_only_complete_files(masks);
    EXPECT_GT(written, 2);
    EXPECT_LT(written, frames);
    // The masks that exist are the first ones, without a gap.
    for (int number = 1; number <= written; ++number)
        EXPECT_TRUE(fs::exists(kxtest::mask_path(masks, number))) << number;
}

TEST(FailuresReported, ReportsAndSummariesOnAFileSystemThatFills) {
    TempDir dir;
    MovingSquare scene;
    ASSERT_TRUE(kxtest::write_avi(dir / "clip.avi", [&](int t) { return scene.frame(t); }, 30));
    ASSERT_EQ(kxtest::run_program({"gen-scenes", dir / "scenes", "--kind", "static", "--frames",
                                   "50", "--size", "48x32"},
                                  dir.path())
                  .status,
              0);
    struct Case {
        std::vector<std::string> args;
        long budget;
        fs::path out;
    };
    const Case cases[] = {
        {{"demo", "--input", dir / "clip.avi", "--out", dir / "demo", "--quiet"}, 2000,
         dir.path() / "demo"},
        {{"eval", dir / "scenes/static", "--report", dir / "report"}, 300, dir.path() / "report"},
        {{"eval", dir / "scenes/static", "--report", dir / "report2"}, 3000,
         dir.path() / "report2"},
        {{"gen-scenes", dir / "more", "--kind", "static", "--frames", "20", "--size", "48x32"},
         5000, dir.path() / "more/static/input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " with " + std::to_string(c.budget) + " bytes");
        ProgramResult r = kxtest::run_program(c.args, dir.path(), write_budget(c.budget));
        EXPECT_EQ(r.status, 1) << r.err;
        const std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
        EXPECT_EQ(last.rfind("korvix " + c.args[0] + ": cannot write ", 0), 0u) << r.err;
        EXPECT_NE(last.find(c.out.string()), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(": No space left on device"), std::string::npos) << r.err;
        if (fs::exists(c.out)) expect_only_complete_files(c.out);
    }
}

// A real file system that fills: a tmpfs of 64 KiB, where it can be mounted.
TEST(FailuresReported, MasksOnASmallTmpfs) {
    TempDir dir;
    SmallFileSystem small(dir.path() / "small", "64k");
    if (!small.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    MovingSquare scene;
    // Noisy frames give masks of a few KiB each.
    cv::RNG rng(3);
    const std::string pattern = kxtest::write_sequence(
        dir.path() / "seq",
        [&](int t) {
            cv::Mat frame = scene.frame(t), noise(frame.size(), CV_8UC1);
            rng.fill(noise, cv::RNG::UNIFORM, 0, 60);
            return cv::Mat(frame + noise);
        },
        60);
    const fs::path masks = dir.path() / "small" / "masks";
    ProgramResult r = kxtest::run_program(
        {"run", pattern, "--masks", masks.string(), "--quiet", "--raw"}, dir.path());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(kxtest::line_count(r.err), 1) << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_GT(expect_only_complete_files(masks), 0);
}

// Standard output on a full device: the summary, the help and the tables
// are lost, and the program says so.
TEST(FailuresReported, AFullStandardOutputIsAFailure) {
    TempDir dir;
    const std::string pattern = kxtest::write_square_sequence(dir.path() / "seq", 10);
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{"run", pattern}, "korvix run: cannot write standard output: No space left on device\n"},
        {{"--help"}, "korvix: cannot write standard output: No space left on device\n"},
        {{"run", "--help"}, "korvix run: cannot write standard output: No space left on device\n"},
    };
    for (const Case& c : cases) {
        ProgramSetup setup;
        setup.stdout_path = "/dev/full";
        ProgramResult r = kxtest::run_program(c.args, dir.path(), setup);
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_EQ(r.err, c.says);
    }
    // --quiet writes nothing there, so nothing can be lost.
    ProgramSetup setup;
    setup.stdout_path = "/dev/full";
    ProgramResult quiet = kxtest::run_program({"run", pattern, "--quiet"}, dir.path(), setup);
    EXPECT_EQ(quiet.status, 0) << quiet.err;
}

// Under an address-space limit, large frames run out of memory somewhere:
// in OpenCV, in the library or in the program. Wherever it happens, the run
// ends with one line of its own and exit status 1, never with a signal.
TEST(FailuresReported, OutOfMemoryEndsWithOneLine) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve more address space than any limit leaves";
#else
    TempDir dir;
    // The smallest limit at which the program starts at all, to 8 MiB.
    auto starts = [&](rlim_t limit) {
        ProgramSetup setup;
        setup.address_space = limit;
        return kxtest::run_program({"--version"}, dir.path(), setup).status == 0;
    };
    rlim_t low = 8u << 20, high = rlim_t{8} << 30;
    ASSERT_TRUE(starts(high));
    while (high - low > (8u << 20)) {
        const rlim_t middle = low + (high - low) / 2;
        (starts(middle) ? high : low) = middle;
    }
    const cv::Mat texture = kxtest::make_texture(1600, 1200, 4, 0);
    const std::string pattern = kxtest::write_sequence(
        dir.path() / "seq",
        [&](int t) {
            cv::Mat frame = texture.clone();
            cv::rectangle(frame, cv::Rect(40 * t, 100, 200, 200), cv::Scalar(250), cv::FILLED);
            return frame;
        },
        4);
    int failed = 0;
    for (rlim_t extra : {16u, 48u, 96u, 160u, 256u, 1024u}) {
        SCOPED_TRACE(std::to_string(extra) + " MiB above the start");
        ProgramSetup setup;
        setup.address_space = high + (extra << 20);
        fs::remove_all(dir.path() / "masks");
        ProgramResult r = kxtest::run_program(
            {"run", pattern, "--masks", dir / "masks", "--overlay", dir / "o.avi", "--quiet"},
            dir.path(), setup);
        ASSERT_TRUE(r.exited()) << "ended by signal " << r.signal << "\n" << r.err;
        if (r.status == 0) continue;
        ++failed;
        EXPECT_EQ(r.status, 1) << r.err;
        ASSERT_FALSE(r.err.empty());
        const size_t last = r.err.rfind('\n', r.err.size() - 2);
        const std::string last_line = r.err.substr(last == std::string::npos ? 0 : last + 1);
        EXPECT_EQ(last_line.rfind("korvix run: ", 0), 0u) << r.err;
        EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
    }
    EXPECT_GT(failed, 0) << "no limit was tight enough to fail";
#endif
}

}  // namespace
