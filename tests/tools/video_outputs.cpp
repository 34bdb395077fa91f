// Videos that korvix run writes are read back before they are put in place:
// a video cut short by a full disk (the writers' hook, a file size limit of
// the kernel, a real small tmpfs) is a failure with one line, and nothing
// incomplete is left at its name. --fourcc picks the codec.
#include "program_support.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <algorithm>

namespace {

using kxtest::MovingSquare;
using kxtest::ProgramResult;
using kxtest::ProgramSetup;
using kxtest::TempDir;
namespace fs = std::filesystem;

int frames_of(const std::string& path) {
    cv::VideoCapture capture(path);
    int frames = 0;
    while (capture.grab()) ++frames;
    return frames;
}

// Nothing but what the test made: no temporary file or directory is left.
void expect_no_temporaries(const fs::path& dir) {
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
}

class VideoOutputs : public ::testing::Test {
protected:
    void SetUp() override {
        sequence = kxtest::write_sequence(
            dir.path() / "seq", [&](int t) { return scene.frame(t); }, kFrames);
    }
    static constexpr int kFrames = 36;
    TempDir dir;
    MovingSquare scene;
    std::string sequence;
};

TEST_F(VideoOutputs, TheCodecIsChosenWithFourcc) {
    struct Case {
        const char* fourcc;
        const char* file;
    };
    const Case cases[] = {{"MJPG", "a.avi"}, {"FFV1", "b.avi"}, {"mp4v", "c.mp4"}, {"XVID", "d.avi"}};
    for (const Case& c : cases) {
        ProgramResult r = kxtest::run_program(
            {"run", sequence, "--fourcc", c.fourcc, "--mask-video", dir / c.file, "--quiet"},
            dir.path());
        if (r.status != 0 && r.err.find("is not available") != std::string::npos) continue;
        ASSERT_EQ(r.status, 0) << c.fourcc << ": " << r.err;
        EXPECT_EQ(frames_of(dir / c.file), kFrames) << c.fourcc;
    }
    EXPECT_EQ(frames_of(dir / "a.avi"), kFrames) << "MJPG in .avi is always there";
    const ProgramResult missing = kxtest::run_program(
        {"run", sequence, "--fourcc", "ZZZZ", "--overlay", dir / "z.avi"}, dir.path());
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "korvix run: cannot write video " + dir / "z.avi" +
                               ": codec ZZZZ is not available for .avi files (MJPG in .avi always is)\n");
    EXPECT_FALSE(fs::exists(dir / "z.avi"));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--fourcc", "MJP", "--overlay", dir / "o.avi"},
          std::vector<std::string>{"--fourcc", "MJPG"}}) {
        std::vector<std::string> all{"run", sequence};
        all.insert(all.end(), args.begin(), args.end());
        ProgramResult r = kxtest::run_program(all, dir.path());
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.err.rfind("korvix run: --fourcc", 0), 0u) << r.err;
    }
    expect_no_temporaries(dir.path());
}

// The writers' hook lets the masks through and cuts the video, as a disk
// that filled while the encoder wrote it.
TEST_F(VideoOutputs, AVideoCutShortIsAFailureAndIsNotPutInPlace) {
    ProgramSetup setup;
    setup.program = KORVIX_FAULTY_PROGRAM;
    setup.environment = {"KORVIX_TEST_WRITE_BUDGET=60000"};
    ProgramResult r = kxtest::run_program(
        {"run", sequence, "--masks", dir / "masks", "--overlay", dir / "o.avi", "--quiet"},
        dir.path(), setup);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("korvix run: cannot write video " + dir / "o.avi" +
                              ": No space left on device (only ",
                          0),
              0u)
        << r.err;
    EXPECT_NE(r.err.find(" of its 36 frames read back)\n"), std::string::npos) << r.err;
    EXPECT_EQ(kxtest::line_count(r.err), 1) << r.err;
    EXPECT_FALSE(fs::exists(dir / "o.avi"));
    expect_no_temporaries(dir.path());
}

// The kernel refuses the encoder's writes past a file size limit (EFBIG),
// which the encoder does not report: reading back finds it.
TEST_F(VideoOutputs, AWriteTheEncoderDoesNotReportIsFoundByReadingBack) {
    ProgramSetup setup;
    setup.file_size = 30 * 1024;
    ProgramResult r = kxtest::run_program(
        {"run", sequence, "--overlay", dir / "o.avi", "--quiet"}, dir.path(), setup);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("korvix run: cannot write video " + dir / "o.avi" + ": ", 0), 0u)
        << r.err;
    EXPECT_NE(r.err.find("of its 36 frames read back"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "o.avi"));
    expect_no_temporaries(dir.path());
}

TEST_F(VideoOutputs, AVideoOnASmallTmpfs) {
    const fs::path small = dir.path() / "small";
    fs::create_directories(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=48k") != 0)
        GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    ProgramResult r = kxtest::run_program(
        {"run", sequence, "--overlay", (small / "o.avi").string(), "--quiet"}, dir.path());
    const bool placed = fs::exists(small / "o.avi");
    ::umount2(small.c_str(), MNT_DETACH);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write video " + (small / "o.avi").string()), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_EQ(kxtest::line_count(r.err), 1) << r.err;
    EXPECT_FALSE(placed);
}

}  // namespace
