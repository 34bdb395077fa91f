// korvix eval end to end: generated scenes with known scores, the report
// files, camera motion through homographies, and refused input.
#include "commands.h"
#include "eval_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <random>

namespace kxevaltest {
namespace {

// Runs korvix_eval_command on scenes written to temporary directories and checks the exit status,
// the printed text and the files in the report directory. The generators fix frames, truth and
// region of interest, so that true and false positives and negatives can be counted by hand and
// compared with results.json. The tests write the scene first, run the command, assert its status
// and only then parse the report, because the later checks rely on those files. Frame numbers
// count from 1, and scoring covers the first and last frame given to write_scene, both included.
constexpr int kWidth = 16, kHeight = 12;

// The texture stays within 60..99: x 5, y 1 gives 60 + 48 % 40 = 68. The square's 230 is therefore
// at least 131 brighter than what it covers, which leaves no doubt about what should be detected.
cv::Mat background() {
    cv::Mat image(kHeight, kWidth, CV_8UC1);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) image.at<uint8_t>(y, x) = static_cast<uint8_t>(60 + (x * 7 + y * 13) % 40);
    return image;
}

// Static textured frames; from frame 21 on a bright square at x 4..11, y 3..8.
cv::Mat square_frame(int k) {
    cv::Mat image = background();
    // Frames 1 to 20 show only the background, so the model has settled before scoring starts at
    // 21. The region shares memory with image, which is a fresh copy on each call, so the square
    // does not leak into other frames.
    if (k >= 21) image(cv::Rect(4, 3, 8, 6)).setTo(230);
    return image;
}

// Labels chosen so that the counts are known. Inside the square (detected):
// row 3 motion, 4 shadow, 5 outside ROI, 6 unknown, 7 static, 8 motion. Outside
// (not detected): row 9 motion, 10 shadow, 11 unknown, the rest static. Column
// 15, excluded by ROI.png, is motion everywhere.
cv::Mat square_truth(int) {
    cv::Mat truth(kHeight, kWidth, CV_8UC1, cv::Scalar(0));
    const int square_rows[] = {255, 50, 85, 170, 0, 255};
    // Entry i labels row 3 + i, and only across the square's columns 4..11; the rest of these rows
    // stays static.
    for (int i = 0; i < 6; ++i) truth(cv::Rect(4, 3 + i, 8, 1)).setTo(square_rows[i]);
    truth.row(9).setTo(255);
    truth.row(10).setTo(50);
    truth.row(11).setTo(170);
    // Has to come last, so that it also overwrites the ends of rows 9 to 11. If the ROI were
    // ignored, this column would add 12 false negatives per frame.
    truth.col(15).setTo(255);
    return truth;
}

cv::Mat square_roi() {
    cv::Mat roi(kHeight, kWidth, CV_8UC1, cv::Scalar(255));
    // 255 keeps a pixel in the score and 0 takes it out, which leaves 15 of the 16 columns.
    roi.col(15).setTo(0);
    return roi;
}

// Per scored frame: TP 16 (rows 3, 8), FP 16 (shadow row 4, static row 7),
// FN 15 (row 9), TN 15 (shadow row 10) + 87 (static outside the square).
constexpr uint64_t kFrames = 4, kTp = 16 * kFrames, kFp = 16 * kFrames, kFn = 15 * kFrames,
                   kTn = 102 * kFrames;

// Scores frames 21 to 24, the four of kFrames. The 87 static pixels outside the square are 3 rows
// of 15 above it plus 6 rows of 7 beside it. As a cross-check, 180 pixels inside the ROI less the
// 8, 8 and 15 unscored ones in rows 5, 6 and 11 leave 149, which is 16 + 16 + 15 + 102.
void write_square_scene(const fs::path& dir) {
    write_scene(dir, 24, 21, 24, square_frame, square_truth, square_roi());
}

Json parse_json_file(const fs::path& path) {
    const std::string text = read_file(path);
    Json json;
    // An EXPECT, because ASSERT cannot be used in a function that returns a value. After a parse
    // error the caller goes on with whatever was read, and its own checks fail too.
    EXPECT_TRUE(JsonReader(text).parse(json)) << "not valid JSON:\n" << text;
    return json;
}

TEST(EvalCommand, KnownScoresWithAndWithoutWorkers) {
    // Both thread settings have to give exactly the same counts, not merely similar scores.
    for (const char* threads : {"on", "off"}) {
        SCOPED_TRACE(std::string("--threads ") + threads);
        TempDir tmp;
        const fs::path scene = tmp.path() / "square";
        write_square_scene(scene);
        const fs::path report = tmp.path() / "report";
        const auto r = run_command(korvix_eval_command,
                                   {"eval", scene.string(), "--raw", "--threads", threads, "--report", report.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        const Json json = parse_json_file(report / "results.json");
        // Without --method the results are looked up under korvix, the default.
        const Json& korvix = json["scenes"].array.at(0)["results"]["korvix"];
        EXPECT_TRUE(korvix["ok"].boolean);
        EXPECT_EQ(korvix["tp"].number, kTp);
        EXPECT_EQ(korvix["fp"].number, kFp);
        EXPECT_EQ(korvix["fn"].number, kFn);
        EXPECT_EQ(korvix["tn"].number, kTn);
        // With 64 TP, 64 FP and 60 FN this is 128 / 252, about 0.508. The share of wrong pixels
        // below is 124 of 596, about 20.8 percent.
        EXPECT_NEAR(korvix["f_measure"].number, 2.0 * kTp / (2.0 * kTp + kFp + kFn), 1e-9);
        EXPECT_NEAR(korvix["pwc"].number, 100.0 * (kFp + kFn) / (kTp + kFp + kFn + kTn), 1e-9);
        EXPECT_NE(r.out.find(std::to_string(kTp)), std::string::npos) << r.out;
    }
}

// eval takes the subtractor's options exactly as run does: both forms of a
// value, fractions, and the settings reach the report.
TEST(EvalCommand, TakesTheSubtractorOptionsOfRun) {
    TempDir tmp;
    const fs::path scene = tmp.path() / "square";
    write_square_scene(scene);
    const fs::path report = tmp.path() / "report";
    // Mixes "--name=value" with "--name value" on purpose, so that both forms are parsed in one
    // run.
    const auto r = run_command(
        korvix_eval_command,
        {"eval", scene.string(), "--raw", "--min-matches=2", "--thresh-min", "20/255",
         "--fast-num-samples", "5", "--slow-update-interval=4", "--similarity-update", "off",
         "--neighbor-difference=on", "--thresh-index", "7", "--threads=off", "--report",
         report.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const Json json = parse_json_file(report / "results.json");
    const Json& settings = json["settings"];
    // The report keeps every one of these settings as a string, numbers included. The last entry
    // was not passed by that name: giving --thresh-index 7 shows up as index "constant:7".
    const std::pair<const char*, const char*> expected[] = {
        {"min_matches", "2"},       {"fast_num_samples", "5"},    {"slow_update_interval", "4"},
        {"similarity_update", "off"}, {"neighbor_difference", "on"}, {"thresh_index", "7"},
        {"threads", "off"},         {"index", "constant:7"},
    };
    for (const auto& [name, value] : expected) EXPECT_EQ(settings[name].string, value) << name;
    // The fraction comes back as decimal text, about 0.0784, so it is compared with a tolerance
    // and not as a string.
    EXPECT_NEAR(std::stod(settings["thresh_min"].string), 20.0 / 255, 1e-6);

    // Values run refuses are refused here too, on one line that names the option.
    const std::vector<std::vector<std::string>> refused = {
        {"--similarity-update", "yes"}, {"--threads", "1"},      {"--min-matches", "3x"},
        {"--thresh-range", "2"},        {"--warmup", "-1"},      {"--index", "sometimes"},
        {"--global-change", "0"},       {"--post", "median4"},   {"--raw=yes"},
        {"--fast-update-interval", "2", "--slow-update-interval", "2"},
    };
    for (const auto& options : refused) {
        std::vector<std::string> args = {"eval", scene.string()};
        args.insert(args.end(), options.begin(), options.end());
        const auto refusal = run_command(korvix_eval_command, args);
        EXPECT_EQ(refusal.status, 2) << options[0];
        // Works out which option the message has to name. The entry with two options conflicts as
        // a pair, and the second one is expected; otherwise it is the first word up to any '=', so
        // "--raw=yes" gives "--raw".
        const std::string named = options.size() > 2 ? options[2] : options[0].substr(0, options[0].find('='));
        EXPECT_NE(refusal.err.find(named), std::string::npos) << refusal.err;
        // Exactly one newline means one line of message, with no usage text after it.
        EXPECT_EQ(std::count(refusal.err.begin(), refusal.err.end(), '\n'), 1) << refusal.err;
    }
}

TEST(EvalCommand, ReportFilesAreWrittenAndParse) {
    TempDir tmp;
    // A name that needs quoting in JSON and CSV.
    const std::string name = "odd \"scene\", 1";
    const fs::path scene = tmp.path() / name;
    write_square_scene(scene);
    const fs::path report = tmp.path() / "report";
    const auto r = run_command(korvix_eval_command,
                               {"eval", scene.string(), "--raw", "--method", "all", "--report", report.string()});
    ASSERT_EQ(r.status, 0) << r.err;

    const std::vector<std::string> methods = {"korvix", "mog2", "mog2-shadow", "knn", "cnt", "gsoc", "lsbp"};
    const Json json = parse_json_file(report / "results.json");
    // Checked as a count first, so that a method missing from the report or added to it shows up
    // before the scores of each are looked at.
    ASSERT_EQ(json["methods"].array.size(), methods.size());
    ASSERT_EQ(json["scenes"].array.size(), 1u);
    const Json& s = json["scenes"].array[0];
    EXPECT_EQ(s["name"].string, name);
    EXPECT_EQ(s["width"].number, kWidth);
    EXPECT_EQ(s["temporal_roi"].array.at(0).number, 21);
    EXPECT_EQ(s["temporal_roi"].array.at(1).number, 24);
    EXPECT_TRUE(s["roi"].boolean);
    for (const auto& method : methods) {
        SCOPED_TRACE(method);
        const Json& m = s["results"][method];
        ASSERT_TRUE(m["ok"].boolean);
        // Every method scores the same pixels.
        EXPECT_EQ(m["tp"].number + m["fp"].number + m["fn"].number + m["tn"].number,
                  kTp + kFp + kFn + kTn);
        const Json& overall = json["overall"][method];
        EXPECT_EQ(overall["scenes"].number, 1);
        // With a single scene the overall mean is the scene's own score. The kinds are compared
        // first because an undefined score is not a number, and then there is no value to compare.
        EXPECT_EQ(overall["f_measure"].kind, m["f_measure"].kind);
        if (m["f_measure"].kind == Json::Kind::number) {
            EXPECT_DOUBLE_EQ(overall["f_measure"].number, m["f_measure"].number);
        }
    }

    const auto rows = parse_csv(read_file(report / "results.csv"));
    // One header, then a scene row and an overall row for each of the seven methods: 15 rows.
    ASSERT_EQ(rows.size(), 1 + 2 * methods.size());
    const auto& header = rows[0];
    for (const auto& row : rows) EXPECT_EQ(row.size(), header.size());
    // Looks columns up by name, so the test does not depend on their order. A key that is not in
    // the header gives header.size(), one past the last column.
    auto column = [&](const std::string& key) {
        return static_cast<size_t>(std::find(header.begin(), header.end(), key) - header.begin());
    };
    ASSERT_LT(column("f_measure"), header.size());
    EXPECT_EQ(rows[1][column("kind")], "scene");
    EXPECT_EQ(rows[1][column("scene")], name);
    EXPECT_EQ(rows[1][column("method")], "korvix");
    EXPECT_EQ(rows[1][column("tp")], std::to_string(kTp));
    EXPECT_EQ(rows[1][column("tn")], std::to_string(kTn));
    // The overall rows come after the scene rows, so the last row has to be one of them.
    EXPECT_EQ(rows.back()[column("kind")], "overall");

    int sheets = 0;
    for (const auto& entry : fs::directory_iterator(report)) {
        const std::string file = entry.path().filename().string();
        if (file.rfind("contact_", 0) != 0) continue;
        ++sheets;
        const cv::Mat sheet = cv::imread(entry.path().string(), cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(sheet.empty());
        // input, truth and one column per method, side by side.
        EXPECT_GE(sheet.cols, static_cast<int>(2 + methods.size()) * kWidth);
    }
    EXPECT_EQ(sheets, 1);
    // Charts are checked only where gnuplot is on the path, so the test also passes on machines
    // without it.
    if (std::system("command -v gnuplot >/dev/null 2>&1") == 0) {
        for (const char* chart : {"fmeasure.png"}) EXPECT_FALSE(cv::imread((report / chart).string()).empty()) << chart;
        int per_scene = 0;
        for (const auto& entry : fs::directory_iterator(report)) {
            const std::string file = entry.path().filename().string();
            // The underscore in "fmeasure_" keeps the overall chart fmeasure.png out of this
            // count, which has to reach two for the one scene.
            if ((file.rfind("share_", 0) == 0 || file.rfind("fmeasure_", 0) == 0) &&
                entry.path().extension() == ".png") {
                EXPECT_FALSE(cv::imread(entry.path().string()).empty()) << file;
                ++per_scene;
            }
        }
        EXPECT_EQ(per_scene, 2);
    }
}

TEST(EvalCommand, OverallIsTheMeanOverScenes) {
    TempDir tmp;
    // Scene a has the known counts, with motion in its truth, so all its scores are defined.
    write_square_scene(tmp.path() / "a");
    // The second scene has no motion: the square's rows are static or shadow.
    write_scene(tmp.path() / "b", 24, 21, 24, square_frame, [](int) {
        return cv::Mat(kHeight, kWidth, CV_8UC1, cv::Scalar(0));
    });
    const fs::path report = tmp.path() / "report";
    // Scenes are named after their directories, however the paths are written.
    const auto r = run_command(korvix_eval_command, {"eval", (tmp.path() / "a").string() + "/",
                                                     (tmp.path() / "b" / ".").string(), "--raw", "--report", report.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const Json json = parse_json_file(report / "results.json");
    EXPECT_EQ(json["scenes"].array.at(0)["name"].string, "a");
    EXPECT_EQ(json["scenes"].array.at(1)["name"].string, "b");
    const Json& a = json["scenes"].array.at(0)["results"]["korvix"];
    const Json& b = json["scenes"].array.at(1)["results"]["korvix"];
    // Scene b: every detection is a false positive, recall is undefined.
    EXPECT_EQ(b["fp"].number, 48 * kFrames);
    // Recall would be 0 / 0 here, since there is no motion to find; the report writes null instead
    // of a number.
    EXPECT_EQ(b["recall"].kind, Json::Kind::null);
    const Json& overall = json["overall"]["korvix"];
    EXPECT_EQ(overall["scenes"].number, 2);
    // Scene b has a defined F-measure of 0, as it has false positives but no hits, so it counts in
    // the mean and halves the value of scene a.
    EXPECT_DOUBLE_EQ(overall["f_measure"].number, (a["f_measure"].number + b["f_measure"].number) / 2);
    // An undefined score is left out of the mean instead of counting as 0, so scene a alone
    // decides the overall recall.
    EXPECT_DOUBLE_EQ(overall["recall"].number, a["recall"].number);
    // Pixel counts are added up over the scenes, while the scores are averaged.
    EXPECT_EQ(overall["tp"].number, a["tp"].number + b["tp"].number);
}

// A random texture panning right by 2 pixels per frame; nothing moves in the scene.
cv::Mat panned_frame(int k) {
    // Built once and shared by every frame and all three cases, so the false positives of the
    // cases can be compared exactly.
    static const cv::Mat wide = [] {
        cv::Mat image(30, 200, CV_8UC1);
        cv::randu(image, 0, 256);
        return image;
    }();
    // The window moves left by 2 per frame, so its content moves right by 2. Its left edge runs
    // from 118 in frame 1 to 60 in frame 30, inside the 200 columns. The clone detaches the frame
    // from the shared texture.
    return wide(cv::Rect(120 - 2 * k, 0, 40, 30)).clone();
}

TEST(EvalCommand, KorvixFollowsTheHomographies) {
    // The truth holds no motion at all, so every detection is a false positive and that one count
    // measures how well the pan is followed.
    const auto none = [](int) { return cv::Mat(30, 40, CV_8UC1, cv::Scalar(0)); };
    std::string sequential, indexed;
    // Starts at 2 because frame 1 has no frame before it, which makes 29 matrices for 30 frames.
    for (int k = 2; k <= 30; ++k) {
        // The nine numbers are the matrix row by row; the 2 in third place shifts x by 2 pixels
        // and y stays as it is.
        sequential += "1 0 2 0 1 0 0 0 1\n";
        // Carries the same matrices in the other accepted layout: a leading frame number, commas
        // and a trailing comment.
        indexed += std::to_string(k) + ", 1, 0, 2, 0, 1, 0, 0, 0, 1  # frame " + std::to_string(k) + "\n";
    }
    const struct {
        const char* what;
        std::string homographies;
    } cases[] = {{"without", ""}, {"nine numbers per frame", sequential}, {"frame number first", indexed}};
    std::vector<double> false_positives;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        write_scene(tmp.path() / "pan", 30, 20, 30, panned_frame, none, cv::Mat(), c.homographies);
        const fs::path report = tmp.path() / "report";
        const auto r = run_command(korvix_eval_command,
                                   {"eval", (tmp.path() / "pan").string(), "--raw", "--report", report.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        const Json json = parse_json_file(report / "results.json");
        EXPECT_EQ(json["scenes"].array.at(0)["homographies"].number, c.homographies.empty() ? 0 : 29);
        false_positives.push_back(json["scenes"].array.at(0)["results"]["korvix"]["fp"].number);
    }
    // Frames 20 to 30 are 11 frames of 1200 pixels, 13200 in all. The limits are therefore more
    // than 3300 false positives without matrices and fewer than 264 with them.
    const double scored = 11.0 * 40 * 30;
    // Unfollowed, the panning texture is mostly foreground; followed, almost nothing is.
    EXPECT_GT(false_positives[0], 0.25 * scored);
    EXPECT_LT(false_positives[1], 0.02 * scored);
    // Both layouts describe the same motion, so the counts have to be equal, not just close.
    EXPECT_EQ(false_positives[1], false_positives[2]);
}

TEST(EvalCommand, ScenesOfOneNameStayApart) {
    TempDir tmp;
    write_square_scene(tmp.path() / "x" / "square");
    write_square_scene(tmp.path() / "y" / "square");
    const fs::path report = tmp.path() / "report";
    const auto r = run_command(korvix_eval_command, {"eval", (tmp.path() / "x" / "square").string(),
                                                     (tmp.path() / "y" / "square").string(), "--report",
                                                     report.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const Json json = parse_json_file(report / "results.json");
    EXPECT_EQ(json["scenes"].array.at(0)["name"].string, "square");
    // The second scene gets a suffix, which its contact sheet uses too, so neither scene
    // overwrites the other's result or image.
    EXPECT_EQ(json["scenes"].array.at(1)["name"].string, "square-2");
    EXPECT_TRUE(fs::exists(report / "contact_square.png"));
    EXPECT_TRUE(fs::exists(report / "contact_square-2.png"));
}

TEST(EvalCommand, TinyOddAndLargeFrames) {
    // The small and odd sizes run every method; the largest is limited to korvix.
    const struct {
        int width, height;
        const char* methods;
    } cases[] = {{1, 1, "all"}, {2, 1, "all"}, {3, 5, "all"}, {33, 17, "all"}, {3840, 2160, "korvix"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        TempDir tmp;
        // A static frame that turns bright from frame 16 on; the truth says so.
        const auto frame = [&](int k) { return cv::Mat(c.height, c.width, CV_8UC1, cv::Scalar(k >= 16 ? 220 : 40)); };
        const auto truth = [&](int k) { return cv::Mat(c.height, c.width, CV_8UC1, cv::Scalar(k >= 16 ? 255 : 0)); };
        // Scores frames 15 to 17: one dark frame and two bright ones, after 14 dark frames that
        // are not scored.
        write_scene(tmp.path() / "scene", 17, 15, 17, frame, truth);
        const fs::path report = tmp.path() / "report";
        const auto r = run_command(korvix_eval_command, {"eval", (tmp.path() / "scene").string(), "--raw", "--method",
                                                         c.methods, "--report", report.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        const Json json = parse_json_file(report / "results.json");
        // No ROI is given and the labels are only 0 and 255, so every pixel of the three frames
        // counts: 3 for the 1x1 scene.
        const double pixels = 3.0 * c.width * c.height;
        for (const auto& [method, m] : json["scenes"].array.at(0)["results"].object) {
            SCOPED_TRACE(method);
            EXPECT_TRUE(m["ok"].boolean);
            EXPECT_EQ(m["tp"].number + m["fp"].number + m["fn"].number + m["tn"].number, pixels);
        }
        // korvix learnt the dark frame and finds the bright ones foreground.
        const Json& korvix = json["scenes"].array.at(0)["results"]["korvix"];
        // Demands a perfect result: both bright frames wholly foreground and the dark one wholly
        // background, down to a single pixel.
        EXPECT_EQ(korvix["tp"].number, 2.0 * c.width * c.height);
        EXPECT_EQ(korvix["tn"].number, 1.0 * c.width * c.height);
    }
}

// Each broken scene differs from a valid one in a single defect, so the message can be tied to its
// cause. Status 2 is expected for bad arguments and 1 for scenes that cannot be scored.
TEST(EvalCommand, RefusesBadArgumentsAndScenes) {
    TempDir tmp;
    const fs::path good = tmp.path() / "good";
    write_square_scene(good);
    const fs::path beyond = tmp.path() / "beyond";
    write_scene(beyond, 10, 5, 10, square_frame, square_truth);
    // Replaces the valid range with one that ends a frame after the last of the ten. The temporary
    // stream closes at the end of the statement, so the file is complete before the command runs.
    std::ofstream(beyond / "temporalROI.txt") << "5 11\n";
    const fs::path no_truth = tmp.path() / "no_truth";
    write_scene(no_truth, 24, 21, 24, square_frame, square_truth);
    // Frame 23 lies inside the scored range 21 to 24, so its truth image is needed.
    fs::remove(no_truth / "groundtruth" / numbered("gt", 23, ".png"));
    const fs::path bad_size = tmp.path() / "bad_size";
    // The truth images are 5x5 while the frames are 16x12; the message has to give the wrong size.
    write_scene(bad_size, 24, 21, 24, square_frame, [](int) { return cv::Mat(5, 5, CV_8UC1, cv::Scalar(0)); });
    const fs::path bad_h = tmp.path() / "bad_h";
    // Eight numbers, one short of a matrix. The error has to point at the file and its first line.
    write_scene(bad_h, 24, 21, 24, square_frame, square_truth, cv::Mat(), "1 0 0 0 1 0 0 0\n");
    const fs::path no_roi_file = tmp.path() / "no_roi_file";
    write_scene(no_roi_file, 24, 21, 24, square_frame, square_truth);
    fs::remove(no_roi_file / "temporalROI.txt");

    const struct {
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        {{"eval"}, 2, "no SCENE_DIR"},
        {{"eval", good.string(), "--bogus"}, 2, "--bogus"},
        {{"eval", good.string(), "--method", "magic"}, 2, "magic"},
        {{"eval", good.string(), "--method"}, 2, "needs a value"},
        {{"eval", good.string(), "--threads", "maybe"}, 2, "--threads"},
        {{"eval", good.string(), "--min-matches", "15"}, 2, "--min-matches"},
        {{"eval", good.string(), "--thresh-min", "1.5"}, 2, "--thresh-min"},
        {{"eval", good.string(), "--thresh-index=256"}, 2, "--thresh-index"},
        {{"eval", (tmp.path() / "missing").string()}, 1, "not a directory"},
        {{"eval", beyond.string()}, 1, "only 10"},
        {{"eval", no_truth.string()}, 1, "gt000023.png"},
        {{"eval", bad_size.string()}, 1, "5x5"},
        {{"eval", bad_h.string()}, 1, "homographies.txt:1"},
        {{"eval", no_roi_file.string()}, 1, "temporalROI.txt"},
        // One bad scene fails the run but the good one is still scored.
        {{"eval", good.string(), no_truth.string()}, 1, "gt000023.png"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        const auto r = run_command(korvix_eval_command, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // Repeats the last case to look at standard output: the good scene's result is printed
    // although the run as a whole fails.
    const auto mixed = run_command(korvix_eval_command, {"eval", good.string(), no_truth.string()});
    EXPECT_NE(mixed.out.find("Scene good"), std::string::npos) << mixed.out;
    EXPECT_EQ(run_command(korvix_eval_command, {"eval", "--help"}).status, 0);
}

TEST(EvalCommand, HighwayScene) {
    const fs::path highway = fs::path(KORVIX_SOURCE_DIR) / ".." / "shared" / "scenes" / "highway";
    std::error_code ec;
    // The scene is optional data, so the test is skipped where it is absent. The error_code
    // overload reports a missing path as false instead of throwing.
    if (!fs::is_directory(highway / "input", ec)) GTEST_SKIP() << "no scene at " << highway;
    TempDir tmp;
    // Runs without --raw and without further options, so this checks the default settings on real
    // footage.
    const auto r = run_command(korvix_eval_command,
                               {"eval", highway.string(), "--report", (tmp.path() / "r").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const Json json = parse_json_file(tmp.path() / "r" / "results.json");
    const Json& korvix = json["scenes"].array.at(0)["results"]["korvix"];
    EXPECT_EQ(json["scenes"].array.at(0)["temporal_roi"].array.at(0).number, 100);
    // A working subtractor finds most of the traffic without flooding the road.
    EXPECT_GT(korvix["f_measure"].number, 0.6);
    EXPECT_GT(korvix["recall"].number, 0.6);
    // Specificity is the share of background pixels left alone, so fewer than 5 in 100 may be
    // marked wrongly. All three limits are loose lower bounds, not expected values.
    EXPECT_GT(korvix["specificity"].number, 0.95);
}

}  // namespace
}  // namespace kxevaltest
