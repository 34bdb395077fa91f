// Input readers of the korvix program: sequence patterns, frame sources and
// homography files.
#include "frame_source.h"
#include "homography_file.h"
#include "program_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <utility>

namespace {

using kxtest::TempDir;
namespace fs = std::filesystem;

// Calls the program's input readers directly, without starting the program: the parser of numbered
// file patterns, the frame sources, the lookup of a scene directory's images and the loader of
// homography files. The tests write small files to a temporary directory, open them through a
// reader and check both what comes out and the error text on refusal. Frame numbers start at 1
// throughout, whatever the files are called.
TEST(SequencePattern, ConversionsAndRefusals) {
    struct Case {
        const char* text;
        bool ok;
        const char* path_of_7;
    };
    const Case cases[] = {
        {"in%06d.jpg", true, "in000007.jpg"},
        {"dir/%d.png", true, "dir/7.png"},
        {"f%3d.png", true, "f  7.png"},
        {"100%%/f%02u.png", true, "100%/f07.png"},
        {"%d", true, "7"},
        {"no-conversion.png", false, ""},
        {"a%s.png", false, ""},
        {"a%n.png", false, ""},
        {"%d%d.png", false, ""},
        {"%x.png", false, ""},
        {"trailing%", false, ""},
        {"%-5d.png", false, ""},
        {"%999999999999d.png", false, ""},
    };
    for (const Case& c : cases) {
        kxcli::SequencePattern pattern;
        std::string error;
        bool ok = kxcli::parse_sequence_pattern(c.text, pattern, error);
        EXPECT_EQ(ok, c.ok) << c.text;
        if (ok) EXPECT_EQ(pattern.path(7), c.path_of_7) << c.text;
        else EXPECT_FALSE(error.empty()) << c.text;
    }
}

TEST(FrameSource, SequenceFramesCountFromOneWhateverTheFirstFileNumber) {
    // Each turn has a directory of its own, so files numbered for one start do not lengthen the
    // next sequence.
    for (int first : {0, 1, 5}) {
        TempDir dir;
        // Image t is filled with the value 10 * t, so a single pixel tells which file a frame came
        // from.
        std::string pattern = kxtest::write_sequence(
            dir.path(), [](int t) { return cv::Mat(6, 9, CV_8UC1, cv::Scalar(10 * t)); }, 4,
            first);
        std::string error;
        auto source = kxcli::open_frame_source(pattern, error);
        ASSERT_TRUE(source) << error;
        EXPECT_EQ(source->total_frames(), 4);
        ASSERT_TRUE(source->seek(2, error)) << error;
        cv::Mat image;
        ASSERT_EQ(source->read(image, error), kxcli::FrameSource::Status::frame);
        EXPECT_EQ(image.at<uint8_t>(0, 0), 10) << "frame 2 is the second file, first " << first;
        // next_number is the frame the next read will give: 3 after frame 2. Two more reads reach
        // frame 4, and the one after reports the end, which is a status apart from error.
        EXPECT_EQ(source->next_number(), 3);
        EXPECT_EQ(source->read(image, error), kxcli::FrameSource::Status::frame);
        EXPECT_EQ(source->read(image, error), kxcli::FrameSource::Status::frame);
        EXPECT_EQ(source->read(image, error), kxcli::FrameSource::Status::end);
        // Only four frames exist, so seeking to the ninth must fail.
        EXPECT_FALSE(source->seek(9, error));
    }
}

TEST(FrameSource, RefusesWhatCannotBeOpened) {
    TempDir dir;
    std::ofstream(dir / "garbage.avi") << "not a video at all";
    std::string error;
    // In turn: a file that is not there, a directory, a pattern that matches no file, and a
    // pattern with a conversion that is refused.
    for (std::string input : {dir / "missing.avi", dir.path().string(), dir / "none%04d.png",
                              dir / "bad%s.png"}) {
        // Cleared on each turn, so that a message left by the previous input cannot satisfy the
        // check.
        error.clear();
        EXPECT_FALSE(kxcli::open_frame_source(input, error)) << input;
        EXPECT_FALSE(error.empty()) << input;
    }
    // A file OpenCV cannot decode either fails to open or yields no frame.
    error.clear();
    auto garbage = kxcli::open_frame_source(dir / "garbage.avi", error);
    if (garbage) {
        cv::Mat image;
        EXPECT_EQ(garbage->read(image, error), kxcli::FrameSource::Status::error);
    }
    EXPECT_FALSE(error.empty());
}

// A scene directory's frames: input/in%06d.jpg, else .png, counted from 1 even
// when a frame 0 lies beside them; a '%' in the directory's name is only a name.
TEST(SceneInput, JpgBeforePngAndCountedFromOne) {
    struct Case {
        std::vector<const char*> files;
        const char* suffix;  // nullptr: refused
    };
    // In the third row a jpg and a png exist but neither is number 1, so the scene is refused.
    const Case cases[] = {
        {{"in000000.png", "in000001.png", "in000002.png"}, ".png"},
        {{"in000001.jpg", "in000002.jpg", "in000001.png"}, ".jpg"},
        {{"in000002.jpg", "in000000.png"}, nullptr},
        {{}, nullptr},
    };
    for (const Case& c : cases) {
        TempDir dir;
        // Copied unescaped into a pattern, the "% s" in this name would be read as a conversion.
        const fs::path scene = dir.path() / "50% scene";
        fs::create_directories(scene / "input");
        for (const char* name : c.files)
            cv::imwrite((scene / "input" / name).string(), cv::Mat(6, 8, CV_8UC1, cv::Scalar(9)));
        kxcli::SequencePattern pattern;
        std::string error;
        const bool found = kxcli::scene_input_pattern(scene.string(), pattern, error);
        ASSERT_EQ(found, c.suffix != nullptr) << error;
        if (!found) {
            EXPECT_NE(error.find("no input/in000001.jpg"), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(pattern.path(1), (scene / "input" / (std::string("in000001") + c.suffix)).string());
        auto source = kxcli::open_image_sequence(pattern, scene.string(), error, 1);
        ASSERT_NE(source, nullptr) << error;
        // The first row has three files but two frames, since in000000.png is left out. The second
        // has two as well, because the png beside the jpgs is not counted.
        EXPECT_EQ(source->total_frames(), 2);
    }
}

TEST(HomographyFile, RowIMovesFrameIToFrameIPlusOne) {
    TempDir dir;
    // The rows mix the accepted forms: spaces, commas and tabs between numbers, an exponent, a
    // comment after the data and a CRLF ending. Comment lines and blank lines do not count as
    // rows.
    std::ofstream(dir / "h.txt") << "# frame i -> frame i+1\n"
                                 << "1 0 0 0 1 0 0 0 1\n"
                                 << "\n"
                                 << "  1.5,0,-2.25, 0,1,3e1,\t0,0,1  # trailing comment\r\n"
                                 << "2 0 0 0 2 0 0 0 2\n";
    kxcli::Homographies h;
    std::string error;
    ASSERT_TRUE(kxcli::load_homographies(dir / "h.txt", h, error)) << error;
    ASSERT_EQ(h.rows(), 3u);
    // Row i is the motion into frame i + 1, so three rows serve frames 2, 3 and 4.
    EXPECT_EQ(h.last_frame(), 4);
    EXPECT_EQ(h.before(1), nullptr);  // the first frame has nothing to move from
    ASSERT_NE(h.before(2), nullptr);
    ASSERT_NE(h.before(3), nullptr);
    ASSERT_NE(h.before(4), nullptr);
    EXPECT_EQ(h.before(5), nullptr);
    EXPECT_TRUE(kxcli::is_identity(*h.before(2)));
    EXPECT_FALSE(kxcli::is_identity(*h.before(3)));
    EXPECT_TRUE(kxcli::is_identity(*h.before(4)));  // a multiple of the identity
    // These values are exact in binary floating point, so they can be compared without a
    // tolerance.
    const float expected[9] = {1.5f, 0, -2.25f, 0, 1, 30, 0, 0, 1};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(h.before(3)->m[i], expected[i]) << i;
}

TEST(HomographyFile, FrameNumbersFirstNameTheirFrameAndTheRowsAfterGoOn) {
    TempDir dir;
    // Ten numbers mean a frame number and then the matrix, nine the matrix alone. The second row
    // therefore follows on from 5 as frame 6, and the third goes back to frame 2, so frames need
    // not come in rising order.
    std::ofstream(dir / "h.txt") << "5 1 0 1 0 1 0 0 0 1\n"
                                 << "1 0 2 0 1 0 0 0 1\n"
                                 << "2, 1 0 3 0 1 0 0 0 1\n";
    kxcli::Homographies h;
    std::string error;
    ASSERT_TRUE(kxcli::load_homographies(dir / "h.txt", h, error)) << error;
    ASSERT_EQ(h.rows(), 3u);
    // The highest frame named, not the frame of the last row, which is 2.
    EXPECT_EQ(h.last_frame(), 6);
    // Each row has its own shift in x, held in m[2], so a matrix filed under the wrong frame would
    // show.
    const std::pair<int64_t, float> shifts[] = {{2, 3}, {5, 1}, {6, 2}};
    for (const auto& [frame, dx] : shifts) {
        ASSERT_NE(h.before(frame), nullptr) << frame;
        EXPECT_EQ(h.before(frame)->m[2], dx) << frame;
    }
    for (int64_t frame : {1, 3, 4, 7}) EXPECT_EQ(h.before(frame), nullptr) << frame;
}

TEST(HomographyFile, MalformedRowsNameTheirLine) {
    struct Case {
        const char* bad_row;
        const char* says;
    };
    // The third row has ten numbers, so its leading 1 is taken as a frame, and frame 1 has no
    // frame before it. 1e99 is too large for a float. In the last row the second line of the
    // matrix is twice the first.
    const Case cases[] = {
        {"1 0 0 0 1 0 0 0", "found 8"},
        {"1 0 0 0 1 0 0 0 1 0 0", "found 11"},
        {"1 0 0 0 1 0 0 0 1 0", "not a frame number"},
        {"2.5 1 0 0 0 1 0 0 0 1", "not a frame number"},
        {"2 1 0 0 0 1 0 0 0 1", "a second row for frame 2"},
        {"1 0 0 0 one 0 0 0 1", "not a number"},
        {"1 0 0 0 1x 0 0 0 1", "not a number"},
        {"1 0 0 0 1/2 0 0 0 1", "not a number"},
        {"1 0 0 0 1 0 0 0 nan", "finite"},
        {"1 0 0 0 1 0 0 0 1e99", "finite"},
        {"0 0 0 0 0 0 0 0 0", "singular"},
        {"1 2 3 2 4 6 0 0 1", "singular"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::ofstream(dir / "h.txt") << "1 0 0 0 1 0 0 0 1\n# comment\n" << c.bad_row << "\n";
        kxcli::Homographies h;
        std::string error;
        EXPECT_FALSE(kxcli::load_homographies(dir / "h.txt", h, error)) << c.bad_row;
        EXPECT_NE(error.find("h.txt:3:"), std::string::npos) << c.bad_row << " -> " << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.bad_row << " -> " << error;
    }
    kxcli::Homographies h;
    std::string error;
    TempDir dir;
    EXPECT_FALSE(kxcli::load_homographies(dir / "missing.txt", h, error));
    EXPECT_FALSE(kxcli::load_homographies(dir.path().string(), h, error));
    // A large translation is not singular.
    std::ofstream(dir / "far.txt") << "1 0 5000 0 1 -4000 0 0 1\n";
    // The determinant of this matrix is 1 however large the shifts are.
    EXPECT_TRUE(kxcli::load_homographies(dir / "far.txt", h, error)) << error;
}

}  // namespace
