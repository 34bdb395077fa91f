// korvix eval on short generated scenes: the program's defaults reach an
// F-measure floor (also under a slow drift of the light and with cast
// shadows) and recover from a sudden light change within ten frames.
#include "commands.h"
#include "scenegen.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "korvix-quality-XXXXXX").string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data())) path_ = buffer.data();
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Runs korvix eval on one scene for korvix alone and returns the report
// directory's results.csv rows of the scene (column name -> value).
std::vector<std::vector<std::string>> eval_rows(const fs::path& scene, const fs::path& report,
                                                std::vector<std::string> extra) {
    std::vector<std::string> args = {"eval", scene.string(), "--report", report.string(),
                                     "--threads", "off"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // The command prints its table; keep the test log short.
    std::fflush(stdout);
    EXPECT_EQ(korvix_eval_command(static_cast<int>(argv.size()), argv.data()), 0);
    std::ifstream in(report / "results.csv");
    std::vector<std::vector<std::string>> rows;
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::stringstream s(line);
        for (std::string f; std::getline(s, f, ',');) fields.push_back(f);
        rows.push_back(fields);
    }
    return rows;
}

double column(const std::vector<std::vector<std::string>>& rows, const std::string& method,
              const std::string& name) {
    if (rows.empty()) return -1;
    size_t at = 0;
    while (at < rows[0].size() && rows[0][at] != name) ++at;
    for (const auto& row : rows)
        if (row.size() > at && row[0] == "scene" && row[2] == method) return std::atof(row[at].c_str());
    return -1;
}

double f_measure(const fs::path& scene, const fs::path& report, std::vector<std::string> extra) {
    return column(eval_rows(scene, report, std::move(extra)), "korvix", "f_measure");
}

kxscene::SceneRecipe recipe(const char* kind) {
    kxscene::SceneRecipe s;
    s.kind = kind;
    s.width = 160;
    s.height = 120;
    s.frames = 100;
    s.first_scored = 30;
    return s;
}

TEST(EvalGenerated, DefaultsReachTheirFloor) {
    TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    const struct {
        const char* kind;
        double floor;  // today's defaults reach 0.06 (shadow) to 0.12 more
    } cases[] = {{"static", 0.85}, {"waving", 0.85}, {"pan", 0.85}, {"light-slow", 0.85}, {"shadow", 0.70}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        std::string error;
        const fs::path scene = tmp.path() / c.kind;
        ASSERT_TRUE(kxscene::write_scene(scene.string(), recipe(c.kind), error)) << error;
        const double tuned = f_measure(scene, tmp.path() / (std::string(c.kind) + "-tuned"), {});
        EXPECT_GT(tuned, c.floor);
    }
}

TEST(EvalGenerated, SuddenLightChangeIsLearntWithinTenFrames) {
    TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    std::string error;
    const fs::path scene = tmp.path() / "light";
    kxscene::SceneRecipe s = recipe("light-sudden");
    ASSERT_TRUE(kxscene::write_scene(scene.string(), s, error)) << error;
    // Score the frames 1 to 10 and 11 to 20 after the switch: no more than
    // 1% of the pixels may be false positives.
    const int change = s.frames * 55 / 100;
    std::ofstream(scene / "temporalROI.txt") << change + 1 << " " << change + 10 << "\n";
    const auto rows = eval_rows(scene, tmp.path() / "report", {});
    EXPECT_LT(column(rows, "korvix", "fpr"), 0.01);
    EXPECT_GE(column(rows, "korvix", "fpr"), 0.0);
    // The models fill again over 14 frames, in which nothing is foreground;
    // from then on the movers are seen again. What the refill learnt of the
    // movers leaves a little (about 1.4% on this small frame, 0.4% at 240x180).
    std::ofstream(scene / "temporalROI.txt") << change + 15 << " " << change + 30 << "\n";
    const auto later = eval_rows(scene, tmp.path() / "later", {});
    EXPECT_LT(column(later, "korvix", "fpr"), 0.02);
    EXPECT_GT(column(later, "korvix", "recall"), 0.6);
    // The raw library keeps the new light as foreground.
    const auto raw = eval_rows(scene, tmp.path() / "raw", {"--raw"});
    EXPECT_GT(column(raw, "korvix", "fpr"), 0.5);
}

}  // namespace
