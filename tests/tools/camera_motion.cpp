// Following a panning camera: with a homography file and with --stabilize.
#include "program_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace {

using kxtest::ProgramResult;
using kxtest::TempDir;
namespace fs = std::filesystem;

// A static textured world seen through a window that pans by (2, 1) pixels per
// frame: nothing moves, so every foreground pixel is a false positive.
struct PanningScene {
    static constexpr int kWidth = 160, kHeight = 120, kFrames = 50;
    static constexpr int kStepX = 2, kStepY = 1;
    cv::Mat world = kxtest::make_texture(kWidth + kStepX * kFrames, kHeight + kStepY * kFrames,
                                         11, 1.5);
    cv::Mat frame(int t) const {
        return world(cv::Rect(kStepX * t, kStepY * t, kWidth, kHeight)).clone();
    }
};

// Mean share of foreground pixels over the frames after the models are
// full, and the largest share of one frame (in *peak).
double false_positive_rate(const fs::path& masks, int first, int last, double* peak = nullptr) {
    double sum = 0, most = 0;
    for (int number = first; number <= last; ++number) {
        cv::Mat mask = cv::imread(kxtest::mask_path(masks, number), cv::IMREAD_GRAYSCALE);
        if (mask.empty()) return -1;
        const double share = cv::countNonZero(mask) / static_cast<double>(mask.total());
        sum += share;
        most = share > most ? share : most;
    }
    if (peak) *peak = most;
    return sum / (last - first + 1);
}

// Row i moves frame i to frame i+1; the window's step moves content by (-dx, -dy).
void write_homographies(const std::string& path, int dx, int dy) {
    std::ofstream out(path);
    out << "# frame i -> frame i+1\n";
    for (int t = 1; t < PanningScene::kFrames; ++t)
        out << "1 0 " << dx << " 0 1 " << dy << " 0 0 1\n";
}

TEST(CameraMotion, FollowingThePanRemovesTheFalsePositives) {
    TempDir dir;
    PanningScene scene;
    std::string pattern = kxtest::write_sequence(
        dir.path() / "seq", [&](int t) { return scene.frame(t); }, PanningScene::kFrames);
    write_homographies(dir / "exact.txt", -PanningScene::kStepX, -PanningScene::kStepY);
    write_homographies(dir / "inverse.txt", PanningScene::kStepX, PanningScene::kStepY);

    struct Case {
        const char* name;
        std::vector<std::string> options;
        double rate = 0;
        double peak = 0;
    };
    std::vector<Case> cases = {
        {"still", {}},
        {"stabilize", {"--stabilize"}},
        {"exact homographies", {"--homographies", dir / "exact.txt"}},
        {"inverse homographies", {"--homographies", dir / "inverse.txt"}},
    };
    for (Case& c : cases) {
        fs::path masks = dir.path() / "masks";
        fs::remove_all(masks);
        std::vector<std::string> args{"run", pattern, "--masks", masks.string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ProgramResult r = kxtest::run_program(args, dir.path());
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        c.rate = false_positive_rate(masks, 20, PanningScene::kFrames, &c.peak);
        ASSERT_GE(c.rate, 0) << c.name;
        std::printf("false-positive rate, %s: %.6f\n", c.name, c.rate);
        if (!c.options.empty()) {
            EXPECT_NE(r.out.find("camera moves: " + std::to_string(PanningScene::kFrames - 1) +
                                 " followed"),
                      std::string::npos)
                << c.name << "\n" << r.out;
        }
        RecordProperty(std::string("false_positive_rate_") + c.name, std::to_string(c.rate));
    }
    const double still = cases[0].rate, stabilized = cases[1].rate, exact = cases[2].rate,
                 inverse = cases[3].rate;
    EXPECT_GT(still, 0.05) << "the pan alone must look like motion";
    EXPECT_LT(stabilized, still / 10);
    EXPECT_LT(exact, 0.01);
    // The wrong direction leaves the view twice as far off as none: the view
    // is foreground wholesale until the whole-scene rule starts the models
    // afresh, which it may do now and then (how often depends on how much of
    // the textured view stays below the thresholds), but it must stay far
    // worse than the right direction.
    EXPECT_GT(cases[3].peak, 0.5) << "the wrong direction must not help";
    EXPECT_GT(inverse, 0.02) << "the wrong direction must not help";
    EXPECT_GT(inverse, 100 * exact) << "the wrong direction must not help";
}

TEST(CameraMotion, MissingHomographyRowsAreFoundBeforeAnyFrame) {
    TempDir dir;
    PanningScene scene;
    std::string pattern = kxtest::write_sequence(
        dir.path() / "seq", [&](int t) { return scene.frame(t); }, 6);
    std::ofstream(dir / "h.txt") << "1 0 0 0 1 0 0 0 1\n1 0 -2 0 1 -1 0 0 1\n";
    fs::path masks = dir.path() / "masks";
    ProgramResult r = kxtest::run_program(
        {"run", pattern, "--homographies", dir / "h.txt", "--masks", masks.string()}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("h.txt has 2 rows, but frames up to 6 need one row each"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(!fs::exists(masks) || fs::is_empty(masks)) << "nothing processed";
    // Only the frames that are run need rows.
    r = kxtest::run_program({"run", pattern, "--homographies", dir / "h.txt", "--max-frames", "2",
                             "--masks", masks.string(), "--quiet"},
                            dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
}

// gen-scenes writes the file that run reads: the pan scene runs with its own
// homographies.txt and the pan no longer looks like motion.
TEST(CameraMotion, RunFollowsTheHomographiesOfAGeneratedPanScene) {
    TempDir dir;
    ProgramResult r = kxtest::run_program(
        {"gen-scenes", dir.path().string(), "--kind", "pan", "--frames", "60", "--size", "96x72"},
        dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path scene = dir.path() / "pan";
    ASSERT_TRUE(fs::exists(scene / "homographies.txt"));
    double rates[2] = {0, 0};
    for (int follow = 0; follow < 2; ++follow) {
        const fs::path masks = dir.path() / ("masks" + std::to_string(follow));
        std::vector<std::string> args{"run", (scene / "input" / "in%06d.png").string(), "--raw",
                                      "--quiet", "--masks", masks.string()};
        if (follow) {
            args.push_back("--homographies");
            args.push_back((scene / "homographies.txt").string());
        }
        r = kxtest::run_program(args, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        // Foreground where the ground truth has none.
        double sum = 0;
        for (int number = 20; number <= 60; ++number) {
            cv::Mat mask = cv::imread(kxtest::mask_path(masks, number), cv::IMREAD_GRAYSCALE);
            char name[32];
            std::snprintf(name, sizeof name, "gt%06d.png", number);
            cv::Mat truth = cv::imread((scene / "groundtruth" / name).string(), cv::IMREAD_GRAYSCALE);
            ASSERT_FALSE(mask.empty() || truth.empty()) << number;
            sum += cv::countNonZero(mask & (truth != 255)) / static_cast<double>(mask.total());
        }
        rates[follow] = sum / 41;
    }
    std::printf("false-positive rate of the pan scene: %.4f still, %.4f followed\n", rates[0],
                rates[1]);
    EXPECT_GT(rates[0], 0.05) << "the pan alone must look like motion";
    EXPECT_LT(rates[1], 0.01);
}

}  // namespace
