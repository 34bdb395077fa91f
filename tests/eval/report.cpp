// The report writers: CSV and JSON that parse, with failures and awkward
// names; the terminal tables; contact sheets; charts through gnuplot.
#include "report.h"

#include "eval_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>

namespace kxeval {
namespace {

using kxevaltest::Json;
using kxevaltest::JsonReader;
using kxevaltest::TempDir;

// Derives the metrics from the counts through metrics_of, so the two agree in the sample data.
MethodResult method_result(const std::string& method, uint64_t tp, uint64_t fp, uint64_t fn, uint64_t tn) {
    MethodResult m;
    m.method = method;
    m.counts.tp = tp;
    m.counts.fp = fp;
    m.counts.fn = fn;
    m.counts.tn = tn;
    m.metrics = metrics_of(m.counts);
    m.seconds = 0.5;
    for (int k = 1; k <= 3; ++k) {
        FrameRecord f;
        f.number = k;
        f.foreground_share = 0.1 * k;
        // Matches first = 2 and last = 3 in scene_result: frame 1 is recorded but not scored. The
        // two helpers have to be changed together.
        f.scored = k >= 2;
        f.counts = m.counts;
        m.frames.push_back(f);
    }
    return m;
}

SceneResult scene_result(const std::string& name) {
    SceneResult s;
    s.name = name;
    s.path = "/scenes/" + name;
    s.width = 8;
    s.height = 6;
    s.frames = 3;
    s.first = 2;
    s.last = 3;
    // Gives a truth share for the scored frames 2 and 3 only.
    s.truth_share = {{2, 0.25}, {3, 0.5}};
    return s;
}

// Two scenes; mog2 fails in the second with a message that needs quoting.
EvalResult sample_result() {
    EvalResult r;
    r.methods = {"korvix", "mog2"};
    r.settings = {{"threads", "on"}, {"min_matches", "1"}};
    SceneResult a = scene_result("plain");
    // For korvix F is 2*8 / (2*8 + 2 + 2) = 0.8, for mog2 2*6 / (2*6 + 6 + 4) = 12/22. The tests
    // below rely on these values.
    a.methods = {method_result("korvix", 8, 2, 2, 28), method_result("mog2", 6, 6, 4, 24)};
    // The quotes, comma, tab and control character exercise the escaping of both the CSV and the
    // JSON writer.
    SceneResult b = scene_result("odd \"name\", with\tcontrol \x01");
    b.methods = {method_result("korvix", 0, 0, 0, 40), method_result("mog2", 0, 0, 0, 0)};
    b.methods[1].ok = false;
    // The newline checks that a message spanning two lines stays within one CSV field.
    b.methods[1].error = "frame 2: \"bad\", really\nbad";
    r.scenes = {a, b};
    return r;
}

TEST(EvalReport, OverallIsTheMeanOfTheScenesThatRan) {
    // The result follows the order of r.methods: index 0 is korvix, index 1 is mog2.
    const auto overall = overall_of(sample_result());
    ASSERT_EQ(overall.size(), 2u);
    EXPECT_EQ(overall[0].scenes, 2);
    // Scene b has no positives and no detections: only its specificity and PWC are defined.
    EXPECT_DOUBLE_EQ(overall[0].metrics.f_measure, 0.8);
    // The plain scene gives 28 / (28 + 2), the odd one 40 / 40.
    EXPECT_DOUBLE_EQ(overall[0].metrics.specificity, (28.0 / 30 + 1.0) / 2);
    // In the plain scene 4 of 40 scored pixels are wrong, which is 10 percent.
    EXPECT_DOUBLE_EQ(overall[0].metrics.pwc, (10.0 + 0.0) / 2);
    // Counts are summed over the scenes, not averaged: 28 + 40.
    EXPECT_EQ(overall[0].counts.tn, 68u);
    // The failed second scene is left out for mog2, so its F is that of the plain scene alone.
    EXPECT_EQ(overall[1].scenes, 1);
    EXPECT_DOUBLE_EQ(overall[1].metrics.f_measure, 12.0 / 22);
}

TEST(EvalReport, CsvRowsHaveTheHeadersFields) {
    TempDir tmp;
    const std::string path = (tmp.path() / "results.csv").string();
    std::string error;
    ASSERT_TRUE(write_results_csv(path, sample_result(), error)) << error;
    const auto rows = kxevaltest::parse_csv(kxevaltest::read_file(path));
    // One header, four rows for two scenes with two methods each, and two overall rows. This must
    // hold before the fixed row indices below are used.
    ASSERT_EQ(rows.size(), 1u + 4 + 2);
    // Holds for the failed method's row too, which has to fill up its missing values with fields.
    for (const auto& row : rows) EXPECT_EQ(row.size(), rows[0].size());
    EXPECT_EQ(rows[0][0], "kind");
    // Rows 1 and 2 belong to the plain scene, so 3 is korvix and 4 is mog2 in the odd one.
    EXPECT_EQ(rows[3][1], "odd \"name\", with\tcontrol \x01");
    EXPECT_EQ(rows[4][3], "failed: frame 2: \"bad\", really\nbad");
    // Undefined metrics are empty fields, not "nan".
    EXPECT_EQ(kxevaltest::read_file(path).find("nan"), std::string::npos);
}

TEST(EvalReport, JsonParsesAndCarriesEveryResult) {
    TempDir tmp;
    const std::string path = (tmp.path() / "results.json").string();
    std::string error;
    ASSERT_TRUE(write_results_json(path, sample_result(), error)) << error;
    const std::string text = kxevaltest::read_file(path);
    Json json;
    ASSERT_TRUE(JsonReader(text).parse(json)) << text;
    ASSERT_EQ(json["scenes"].array.size(), 2u);
    const Json& b = json["scenes"].array[1];
    EXPECT_EQ(b["name"].string, "odd \"name\", with\tcontrol \\u0001");
    EXPECT_FALSE(b["results"]["mog2"]["ok"].boolean);
    EXPECT_EQ(b["results"]["mog2"]["error"].string, "frame 2: \"bad\", really\nbad");
    // korvix has no true positives and no false negatives here, so recall is 0/0. JSON has no NaN,
    // and the value is written as null.
    EXPECT_EQ(b["results"]["korvix"]["recall"].kind, Json::Kind::null);
    EXPECT_EQ(b["results"]["korvix"]["tn"].number, 40);
    const Json& a = json["scenes"].array[0]["results"]["korvix"];
    EXPECT_DOUBLE_EQ(a["f_measure"].number, 0.8);
    EXPECT_DOUBLE_EQ(a["specificity"].number, 28.0 / 30);
    EXPECT_EQ(json["overall"]["mog2"]["scenes"].number, 1);
    EXPECT_EQ(json["settings"]["threads"].string, "on");
}

TEST(EvalReport, WritingToAMissingDirectoryFails) {
    std::string error;
    EXPECT_FALSE(write_results_csv("/nonexistent-dir/results.csv", sample_result(), error));
    EXPECT_NE(error.find("/nonexistent-dir/results.csv"), std::string::npos);
    // Cleared so that the last check sees a message from the JSON writer, not the one left by the
    // CSV writer.
    error.clear();
    EXPECT_FALSE(write_results_json("/nonexistent-dir/results.json", sample_result(), error));
    EXPECT_FALSE(error.empty());
}

TEST(EvalReport, EvalTableShowsScoresAndFailures) {
    const std::string table = eval_table(sample_result());
    EXPECT_NE(table.find("Scene plain (8x6, frames 2-3 scored of 3)"), std::string::npos) << table;
    // With counts 8, 2, 2 and 28, recall, precision and F are all 0.8, shown with four decimals.
    EXPECT_NE(table.find("0.8000"), std::string::npos) << table;
    EXPECT_NE(table.find("mog2  failed: frame 2"), std::string::npos) << table;
    EXPECT_NE(table.find("Overall"), std::string::npos) << table;
}

TEST(EvalReport, ContactSheetLaysOutTilesAndToleratesGaps) {
    const cv::Mat a(50, 100, CV_8UC1, cv::Scalar(200));
    // The second row has an empty image and a three-channel one, neither of which may upset the
    // layout.
    const std::vector<SheetRow> rows = {{7, {a, a, a}}, {9, {a, cv::Mat(), cv::Mat(50, 100, CV_8UC3)}}};
    const cv::Mat sheet = contact_sheet({"input", "truth", "korvix"}, rows);
    ASSERT_EQ(sheet.type(), CV_8UC1);
    // Each tile is 100 wide with a gap of 4, plus one closing gap: 316 columns. Each row adds a
    // label band of 20 to the height: 2 * 74 + 4 = 152.
    EXPECT_EQ(sheet.cols, 3 * (100 + 4) + 4);
    EXPECT_EQ(sheet.rows, 2 * (50 + 20 + 4) + 4);
    // A tile lands below its label band.
    EXPECT_EQ(sheet.at<uint8_t>(4 + 20 + 25, 4 + 50), 200);
    // Wide frames are scaled down to the tile width.
    const cv::Mat wide(1080, 1920, CV_8UC1, cv::Scalar(9));
    // 1920 to 320 is a factor of 6, so the height becomes 1080 / 6 = 180. The gaps on both sides
    // add 8.
    const cv::Mat scaled = contact_sheet({"input"}, {{1, {wide}}}, 320);
    EXPECT_EQ(scaled.cols, 320 + 8);
    EXPECT_EQ(scaled.rows, 180 + 20 + 8);
    EXPECT_TRUE(contact_sheet({"input"}, {}).empty());
    // A single-pixel image, in a row with fewer images than there are titles.
    const cv::Mat tiny = contact_sheet({"a", "b"}, {{1, {cv::Mat(1, 1, CV_8UC1, cv::Scalar(1))}}});
    EXPECT_FALSE(tiny.empty());
}

TEST(EvalReport, BenchTableRatiosAndMedians) {
    BenchResult r;
    r.input = "clip.avi";
    r.frames = 100;
    r.width = 10;
    r.height = 10;
    r.rounds = 3;
    r.opencv_threads = "1";
    r.baseline = "korvix (1 thread)";
    auto item = [](const std::string& name, std::vector<double> seconds, bool floor = false) {
        BenchItem i;
        i.name = name;
        i.is_floor = floor;
        i.round_seconds = std::move(seconds);
        return i;
    };
    // The rounds are deliberately out of order, so a median taken without sorting would show: 3,
    // 1, 2 gives 2 only when sorted.
    r.items = {item("korvix (1 thread)", {3, 1, 2}), item("mog2", {4, 9, 4}),
               item("absdiff (floor)", {0.5, 0.5, 0.25}, true)};
    // korvix's CPU time is taken, mog2's is not.
    r.items[0].round_cpu_seconds = {6, 1, 5};
    BenchItem failed = item("gsoc", {});
    failed.ok = false;
    failed.error = "boom";
    r.items.push_back(failed);
    EXPECT_DOUBLE_EQ(r.items[0].median_seconds(), 2.0);
    // With an even number of rounds the median is the mean of the middle two; with none it is NaN.
    EXPECT_DOUBLE_EQ(item("x", {1, 3}).median_seconds(), 2.0);
    EXPECT_TRUE(std::isnan(item("x", {}).median_seconds()));
    const std::string table = bench_table(r);
    // Finds the line that starts with the name and splits the rest at white space. The name is cut
    // off by its length because it may contain spaces itself. An unknown name gives an empty list,
    // which fails the comparison.
    auto fields_of = [&](const std::string& name) {
        std::istringstream lines(table);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(name + " ", 0) == 0) {
                std::istringstream in(line.substr(name.size()));
                std::vector<std::string> fields;
                for (std::string f; in >> f;) fields.push_back(f);
                return fields;
            }
        return std::vector<std::string>();
    };
    // korvix: 2 s for 100 frames of 100 pixels: 20 ms/frame, 50 fps, 200000 ns/pixel;
    // a median of 5 s of CPU time: 50 ms of CPU per frame.
    EXPECT_EQ(fields_of("korvix (1 thread)"),
              (std::vector<std::string>{"20.000", "50.0", "200000.000", "1.00", "100.0%", "50.000"}))
        << table;
    // mog2 at twice korvix's time; the spread of 4, 4, 9 is 125%; no CPU time.
    EXPECT_EQ(fields_of("mog2"),
              (std::vector<std::string>{"40.000", "25.0", "400000.000", "2.00", "125.0%", "-"}))
        << table;
    EXPECT_NE(table.find("gsoc  failed: boom"), std::string::npos) << table;
    // The floor's median is 0.5 s, and korvix's 2 s is four times that.
    EXPECT_NE(table.find("takes 4.00x the memory floor"), std::string::npos) << table;
}

TEST(EvalReport, ChartsThroughGnuplot) {
    TempDir tmp;
    std::vector<std::string> written;
    std::string message;
    const char* path = std::getenv("PATH");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    const std::string saved = path ? path : "";
    // Without gnuplot the charts are skipped with a message.
    ::setenv("PATH", tmp.path().c_str(), 1);
    EXPECT_EQ(write_eval_plots(tmp.path().string(), sample_result(), written, message),
              ChartStatus::skipped);
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_NE(message.find("gnuplot not found"), std::string::npos) << message;
    EXPECT_TRUE(written.empty());
    // Runs after PATH is restored, so it looks for the real gnuplot; the skip leaves the checks
    // above in force.
    if (std::system("command -v gnuplot >/dev/null 2>&1") != 0) GTEST_SKIP() << "gnuplot is not installed";
    ASSERT_EQ(write_eval_plots(tmp.path().string(), sample_result(), written, message),
              ChartStatus::done)
        << message;
    EXPECT_EQ(written.size(), 1u + 2 * 2);
    // imread returns an empty image for a file that is absent or cannot be decoded, so this proves
    // that each listed chart is a readable picture.
    for (const auto& png : written) EXPECT_FALSE(cv::imread(png).empty()) << png;
}

}  // namespace
}  // namespace kxeval
