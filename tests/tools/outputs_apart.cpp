// Outputs never destroy inputs or each other, masks of an earlier run are
// not mixed with new ones, mask names follow a pattern, and no planted link
// makes a run write outside its directory.
#include "program_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace {

using kxtest::MovingSquare;
using kxtest::ProgramResult;
using kxtest::TempDir;
namespace fs = std::filesystem;

// Every file below `dir` with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = entry.path().lexically_relative(dir).string();
        // The runner sends the program's stdout and stderr to these two files in its scratch
        // directory. They change with each run, so counting them would make every before-and-after
        // comparison fail.
        if (name == "program.out" || name == "program.err") continue;
        // The link test has to come first, because is_directory follows links and would report a
        // link to a directory as a directory. A link is recorded by its target text, so a link
        // replaced by a regular file counts as a change. The "/" entry makes a newly created empty
        // directory show up too.
        files[name] = entry.is_symlink()    ? "-> " + fs::read_symlink(entry.path()).string()
                      : entry.is_directory() ? "/"
                                             : kxtest::read_file(entry.path().string());
    }
    return files;
}

// All cases run against one set of inputs and one snapshot taken before the loop. That works
// because every run must be refused without touching the directory; a case that does write
// something makes the snapshot check of the cases after it fail as well.
TEST(OutputsApart, AnOutputThatIsAnInputIsRefusedBeforeAnythingIsWritten) {
    TempDir dir;
    MovingSquare scene;
    auto frame = [&](int t) { return scene.frame(t); };
    ASSERT_TRUE(kxtest::write_avi(dir / "same.avi", frame, 12));
    const std::string sequence = kxtest::write_sequence(dir.path() / "seq", frame, 12);
    kxtest::write_sequence(dir.path() / "binseq", frame, 12);
    // Gives the input frames the names that --masks gives its masks in a plain directory:
    // in000001.png loses its first two characters and becomes bin000001.png. Without this, the
    // binseq case would have no clash to find.
    for (const auto& entry : fs::directory_iterator(dir.path() / "binseq"))
        fs::rename(entry.path(), entry.path().parent_path() /
                                     ("bin" + entry.path().filename().string().substr(2)));
    // Two more names for the same video. The symbolic link can be resolved to same.avi, but the
    // hard link has a path of its own, so comparing resolved paths would not reveal it; the file's
    // identity has to be compared.
    fs::create_symlink(dir / "same.avi", dir / "link.avi");
    fs::create_hard_link(dir / "same.avi", dir / "hard.avi");
    // The directory must exist for paths such as sub/../same.avi to resolve, since the system
    // looks up sub before it steps back out of it.
    fs::create_directories(dir.path() / "sub");
    std::ofstream(dir / "h.txt") << "1 0 0 0 1 0 0 0 1\n";
    fs::create_directories(dir.path() / "demo");
    ASSERT_TRUE(kxtest::write_avi(dir / "demo/overlay.avi", frame, 12));
    // Taken after the last input is in place, so any later difference comes from the program.
    const std::map<std::string, std::string> before = snapshot(dir.path());

    struct Case {
        std::vector<std::string> args;
        // Part of the expected error line, in which {} stands for the scratch directory.
        const char* says;
    };
    const std::string avi = dir / "same.avi";
    // Some clashes are between files that do not exist yet, so looking at files on disk is not
    // enough: o.avi is reached by two spellings, and the pattern %06d.png gives 000001.png for
    // mask 1, which is also the overlay's name.
    const Case cases[] = {
        {{"run", avi, "--overlay", avi}, "--overlay {}/same.avi is the same file as the input"},
        {{"run", avi, "--mask-video", avi}, "--mask-video {}/same.avi is the same file as the input"},
        {{"run", avi, "--overlay", dir / "link.avi"}, "--overlay {}/link.avi is the same file"},
        {{"run", avi, "--overlay", dir / "sub/../same.avi"}, "is the same file as the input"},
        {{"run", avi, "--overlay", dir / "hard.avi"}, "--overlay {}/hard.avi is the same file"},
        {{"run", avi, "--overlay", dir / "o.avi", "--mask-video", dir / "sub/../o.avi"},
         "--mask-video {}/sub/../o.avi is the same file as --overlay {}/o.avi"},
        {{"run", avi, "--homographies", dir / "h.txt", "--mask-video", dir / "h.txt"},
         "is the same file as --homographies"},
        {{"run", sequence, "--masks", dir / "seq/in%06d.png"}, "would write over the input frames"},
        {{"run", dir / "binseq/bin%06d.png", "--masks", dir / "binseq"},
         "would write over the input frames"},
        {{"run", avi, "--masks", dir.path().string() + "/%06d.png", "--overlay",
          dir / "000001.png"},
         "is one of the files of --masks"},
        {{"demo", "--input", dir / "demo/overlay.avi", "--out", dir / "demo"},
         "the overlay {}/demo/overlay.avi is the same file as --input"},
    };
    for (const Case& c : cases) {
        std::string says = c.says;
        // Each search starts again from the front, so a text with two placeholders, as in the case
        // of --mask-video against --overlay, gets both filled in.
        for (size_t at = says.find("{}"); at != std::string::npos; at = says.find("{}"))
            says.replace(at, 2, dir.path().string());
        ProgramResult r = kxtest::run_program(c.args, dir.path());
        EXPECT_EQ(r.status, 1) << says << "\n" << r.err;
        EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
        EXPECT_EQ(kxtest::line_count(r.err), 1) << r.err;
        // Compared with == inside EXPECT_TRUE so that a failure prints the case's text and not the
        // bytes of whole videos.
        EXPECT_TRUE(snapshot(dir.path()) == before) << says << ": a file changed or appeared";
    }
}

// Three successful runs and one refused run share a single mask directory, so the order matters:
// each step checks what the run before it left behind.
TEST(OutputsApart, MasksOfAnEarlierRunStayUnlessOverwriteReplacesThemAll) {
    TempDir dir;
    MovingSquare scene;
    auto frame = [&](int t) { return scene.frame(t); };
    const std::string long_run = kxtest::write_sequence(dir.path() / "long", frame, 20);
    const std::string short_run = kxtest::write_sequence(dir.path() / "short", frame, 8);
    const fs::path masks = dir.path() / "masks";
    ASSERT_EQ(kxtest::run_program({"run", long_run, "--masks", masks.string()}, dir.path()).status, 0);
    const std::map<std::string, std::string> first = snapshot(masks);
    ASSERT_EQ(first.size(), 20u);

    // Without the refusal, this run of 8 frames would replace masks 1 to 8 and leave 9 to 20 from
    // the longer run beside them.
    ProgramResult again = kxtest::run_program({"run", short_run, "--masks", masks.string()}, dir.path());
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("already holds 20 masks of an earlier run"), std::string::npos)
        << again.err;
    EXPECT_NE(again.err.find("--overwrite"), std::string::npos) << again.err;
    EXPECT_TRUE(snapshot(masks) == first);

    ProgramResult replaced = kxtest::run_program(
        {"run", short_run, "--masks", masks.string(), "--overwrite"}, dir.path());
    ASSERT_EQ(replaced.status, 0) << replaced.err;
    std::vector<std::string> expected;
    // names_in returns sorted names, and the zero-padded numbers sort in counting order, so this
    // list needs no sorting of its own.
    for (int number = 1; number <= 8; ++number)
        expected.push_back(fs::path(kxtest::mask_path(masks, number)).filename().string());
    EXPECT_EQ(kxtest::names_in(masks), expected) << "the earlier run's masks 9 to 20 are gone";
    // Other files in the directory are not masks and stay.
    std::ofstream(masks / "notes.txt") << "mine";
    ASSERT_EQ(kxtest::run_program({"run", short_run, "--masks", masks.string(), "--overwrite",
                                   "--max-frames", "3"},
                                  dir.path())
                  .status,
              0);
    EXPECT_EQ(kxtest::names_in(masks), (std::vector<std::string>{"bin000001.png", "bin000002.png",
                                                         "bin000003.png", "notes.txt"}));
}

TEST(OutputsApart, MaskNamesFollowAPatternWithOneIntegerConversion) {
    TempDir dir;
    // Used for its width and height; write_square_sequence draws from a default MovingSquare of
    // its own, which has the same size.
    MovingSquare scene;
    const std::string sequence = kxtest::write_square_sequence(dir.path() / "seq", 3);
    struct Case {
        std::string masks;
        std::vector<std::string> files;  // below the scratch directory
    };
    // In the third pattern %% stands for a plain percent sign, so mask 1 is 100%_001.bmp. The last
    // value holds a percent sign but no conversion, so it is taken as a directory and gets the
    // default bin names.
    const Case cases[] = {
        {dir / "a/%06d.png", {"a/000001.png", "a/000002.png", "a/000003.png"}},
        {dir / "b/m%d.pgm", {"b/m1.pgm", "b/m2.pgm", "b/m3.pgm"}},
        {dir / "c/100%%_%03u.bmp", {"c/100%_001.bmp", "c/100%_002.bmp", "c/100%_003.bmp"}},
        {dir / "50%/d", {"50%/d/bin000001.png", "50%/d/bin000002.png", "50%/d/bin000003.png"}},
    };
    for (const Case& c : cases) {
        ProgramResult r = kxtest::run_program({"run", sequence, "--masks", c.masks, "--quiet"},
                                              dir.path());
        ASSERT_EQ(r.status, 0) << c.masks << ": " << r.err;
        for (const std::string& file : c.files) {
            // An unreadable or missing file gives an empty image of size 0x0, so the size check
            // also proves that the mask exists and decodes.
            const cv::Mat mask = cv::imread(dir / file, cv::IMREAD_UNCHANGED);
            EXPECT_EQ(mask.size(), cv::Size(scene.width, scene.height)) << file;
        }
    }
    // In turn: two conversions, a conversion that is not an integer, no file extension, an unknown
    // extension, and a flag that is not accepted. These are command line errors, hence status 2
    // and not the 1 of a refused run.
    for (const char* bad : {"x/%d%d.png", "x/%s.png", "x/%06d", "x/%06d.nonsense", "x/%-3d.png"}) {
        ProgramResult r = kxtest::run_program({"run", sequence, "--masks", dir / bad}, dir.path());
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_EQ(r.err.rfind("korvix run: --masks", 0), 0u) << r.err;
    }
    // The pattern has to be rejected before its directory is created.
    EXPECT_FALSE(fs::exists(dir.path() / "x"));
}

// Links planted where masks and their temporaries go (also the names that
// earlier versions gave their temporaries): the file outside stays as it
// was, and the masks are files of their own.
TEST(OutputsApart, PlantedLinksAreNeverFollowed) {
    TempDir dir;
    const std::string sequence = kxtest::write_square_sequence(dir.path() / "seq", 6);
    const std::string outside = dir / "outside.txt";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the program starts.
    std::ofstream(outside) << "precious";
    const fs::path masks = dir.path() / "masks";
    fs::create_directories(masks);
    for (const char* name : {".bin000003.part.png", ".bin000004.png.part", "bin000005.png"})
        fs::create_symlink(outside, masks / name);
    ProgramResult refused = kxtest::run_program({"run", sequence, "--masks", masks.string()},
                                                dir.path());
    EXPECT_EQ(refused.status, 1) << "a link with a mask's name counts as an earlier mask";
    ProgramResult r = kxtest::run_program({"run", sequence, "--masks", masks.string(), "--overwrite"},
                                          dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(kxtest::read_file(outside), "precious");
    for (int number = 1; number <= 6; ++number) {
        const fs::path mask = kxtest::mask_path(masks, number);
        // imread follows links, so a link to a readable image would pass the next check; the file
        // type is therefore tested separately.
        EXPECT_FALSE(fs::is_symlink(mask)) << mask;
        EXPECT_FALSE(cv::imread(mask.string()).empty()) << mask;
    }
}

}  // namespace
