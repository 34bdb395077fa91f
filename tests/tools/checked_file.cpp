// The checked file writer and the quoting of messages: files are complete
// or absent, failures name the file and the reason, nothing is written
// through a planted link, and no byte of a name reaches the terminal raw.
#include "checked_file.h"
#include "messages.h"
#include "program_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <fstream>

namespace {

using kxtest::TempDir;
namespace fs = std::filesystem;

// Every test starts and ends with the file-system-full hook off.
class CheckedFileTest : public ::testing::Test {
protected:
    void SetUp() override { kxcli::inject_write_failure(-1, ENOSPC); }
    void TearDown() override { kxcli::inject_write_failure(-1, ENOSPC); }
    TempDir dir;
};

TEST_F(CheckedFileTest, WritesWholeFilesAndReplacesOldOnes) {
    std::string error;
    const std::string path = dir / "out.txt";
    ASSERT_TRUE(kxcli::write_file(path, "first version, rather long\n", error)) << error;
    ASSERT_TRUE(kxcli::write_file(path, "second\n", error)) << error;
    EXPECT_EQ(kxtest::read_file(path), "second\n");
    EXPECT_EQ(kxtest::names_in(dir.path()), std::vector<std::string>{"out.txt"}) << "no temporary left";
    // Created like any file: the umask decides, not the temporary's 0600.
    struct stat info;
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

// A file system that fills, at the first byte or in the middle of the file:
// the old file stays, the message names the file and the reason.
TEST_F(CheckedFileTest, AFullFileSystemLeavesTheOldFileAndSaysSo) {
    for (int64_t budget : {0, 5, 4000}) {
        SCOPED_TRACE(budget);
        const std::string path = dir / "keep.txt";
        std::string error;
        ASSERT_TRUE(kxcli::write_file(path, "old\n", error));
        kxcli::inject_write_failure(budget, ENOSPC);
        EXPECT_FALSE(kxcli::write_file(path, std::string(5000, 'x'), error));
        kxcli::inject_write_failure(-1, ENOSPC);
        EXPECT_EQ(error, "cannot write " + path + ": No space left on device");
        EXPECT_EQ(kxtest::read_file(path), "old\n");
        EXPECT_EQ(kxtest::names_in(dir.path()), std::vector<std::string>{"keep.txt"});
    }
}

TEST_F(CheckedFileTest, RefusalsNameTheFileAndTheReason) {
    fs::create_directories(dir.path() / "a directory");
    struct Case {
        std::string path;
        const char* reason;
    };
    const Case cases[] = {
        {dir / "a directory", "Is a directory"},
        {dir / "missing/out.txt", "No such file or directory"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(kxcli::write_file(c.path, "x", error)) << c.path;
        EXPECT_EQ(error, "cannot write " + c.path + ": " + c.reason);
    }
    EXPECT_EQ(kxtest::names_in(dir.path()), std::vector<std::string>{"a directory"});
    EXPECT_TRUE(fs::is_empty(dir.path() / "a directory"));
}

// Links planted at the target and at the names earlier versions used for
// their temporaries: the file outside is never written, the target becomes
// a file of its own.
TEST_F(CheckedFileTest, NeverWritesThroughAPlantedLink) {
    const std::string outside = dir / "outside.txt";
    std::ofstream(outside) << "precious\n";
    fs::create_directories(dir.path() / "out");
    for (const char* name : {"mask.png", ".mask.part.png", ".mask.png.part", "mask.png.part"})
        fs::create_symlink(outside, dir.path() / "out" / name);
    std::string error;
    const cv::Mat image(4, 6, CV_8UC1, cv::Scalar(255));
    ASSERT_TRUE(kxcli::write_image(dir / "out/mask.png", image, error)) << error;
    EXPECT_EQ(kxtest::read_file(outside), "precious\n");
    EXPECT_FALSE(fs::is_symlink(dir.path() / "out/mask.png"));
    const cv::Mat back = cv::imread(dir / "out/mask.png", cv::IMREAD_UNCHANGED);
    ASSERT_EQ(back.size(), image.size());
    EXPECT_EQ(cv::countNonZero(back != image), 0);
}

TEST_F(CheckedFileTest, APieceByPieceFileAppearsOnlyWhenCommitted) {
    const std::string path = dir / "events.csv";
    std::string error;
    {
        kxcli::CheckedFile file;
        ASSERT_TRUE(file.open(path, error)) << error;
        ASSERT_TRUE(file.write("frame,share\n", error));
        ASSERT_TRUE(file.write("1,0.5\n", error));
        EXPECT_FALSE(fs::exists(path)) << "not before commit";
    }
    EXPECT_TRUE(fs::is_empty(dir.path())) << "an abandoned file leaves nothing";
    kxcli::CheckedFile file;
    ASSERT_TRUE(file.open(path, error));
    ASSERT_TRUE(file.write("frame,share\n", error));
    kxcli::CheckedFile moved = std::move(file);
    ASSERT_TRUE(moved.write("2,0.25\n", error));
    ASSERT_TRUE(moved.commit(error)) << error;
    EXPECT_EQ(kxtest::read_file(path), "frame,share\n2,0.25\n");
    EXPECT_FALSE(moved.write("more", error)) << "closed after commit";
    EXPECT_EQ(kxtest::names_in(dir.path()), std::vector<std::string>{"events.csv"});
}

TEST_F(CheckedFileTest, ImagesInTheFormatOfTheirExtension) {
    const cv::Mat image(5, 7, CV_8UC1, cv::Scalar(17));
    std::string error;
    for (const char* name : {"a.png", "a.pgm", "a.bmp"}) {
        ASSERT_TRUE(kxcli::write_image(dir / name, image, error)) << name << ": " << error;
        const cv::Mat back = cv::imread(dir / name, cv::IMREAD_UNCHANGED);
        ASSERT_EQ(back.size(), image.size()) << name;
        EXPECT_EQ(cv::countNonZero(back != image), 0) << name;
    }
    for (const char* name : {"a.unknown", "noextension"}) {
        EXPECT_FALSE(kxcli::write_image(dir / name, image, error)) << name;
        EXPECT_NE(error.find("cannot write " + dir / name), std::string::npos) << error;
        EXPECT_FALSE(fs::exists(dir / name));
    }
}

// Files that another library writes by name: a private directory nobody
// else can plant anything in, a file placed from it, the rest removed.
TEST_F(CheckedFileTest, PrivateDirectoriesPlaceTheirFiles) {
    const std::string target = dir / "video.avi";
    std::string error;
    std::string private_path;
    {
        kxcli::PrivateDir scratch;
        ASSERT_TRUE(scratch.create(target, error)) << error;
        private_path = scratch.path();
        struct stat info;
        ASSERT_EQ(::lstat(private_path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        EXPECT_EQ(fs::path(private_path).parent_path(), dir.path());
        std::ofstream(scratch.file("video.avi")) << "frames";
        std::ofstream(scratch.file("left over")) << "x";
        ASSERT_TRUE(scratch.place("video.avi", target, error)) << error;
        EXPECT_FALSE(scratch.place("missing", dir / "other", error));
        EXPECT_NE(error.find("cannot write " + dir / "other"), std::string::npos) << error;
    }
    EXPECT_EQ(kxtest::read_file(target), "frames");
    EXPECT_FALSE(fs::exists(private_path));
    EXPECT_EQ(kxtest::names_in(dir.path()), std::vector<std::string>{"video.avi"});
}

// The hook also covers files that other libraries write: what the budget
// does not cover is cut off, as a disk that filled would have left it.
TEST_F(CheckedFileTest, TheHookCutsFilesWrittenByOthers) {
    const std::string path = dir / "video.avi";
    std::ofstream(path) << std::string(100, 'v');
    int why = 0;
    EXPECT_TRUE(kxcli::charge_written_file(path, why)) << "no budget: nothing happens";
    kxcli::inject_write_failure(60, ENOSPC);
    EXPECT_FALSE(kxcli::charge_written_file(path, why));
    EXPECT_EQ(why, ENOSPC);
    EXPECT_EQ(fs::file_size(path), 60u);
}

TEST(Printable, ControlBytesAndBrokenUtf8AreQuoted) {
    struct Case {
        std::string text, shown;
    };
    const Case cases[] = {
        {"plain name 1.5e3 /tmp/x.avi", "plain name 1.5e3 /tmp/x.avi"},
        {"\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
        {"line\nbreak\r\t", "line\\x0abreak\\x0d\\x09"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"del\x7f", "del\\x7f"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa5", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa5"},
        {"c1 csi \xc2\x9b" "31m", "c1 csi \\xc2\\x9b31m"},
        {"lone \xff\xfe", "lone \\xff\\xfe"},
        {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        {"cut \xe2\x82", "cut \\xe2\\x82"},
    };
    for (const Case& c : cases) EXPECT_EQ(kxcli::printable(c.text), c.shown) << c.shown;
}

}  // namespace
