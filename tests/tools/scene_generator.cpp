// The modelled scenes of korvix gen-scenes: their truth agrees with what
// the frames show, a panning camera's homographies carry one frame onto the
// next, the seed changes the scene itself, and korvix eval scores them.
#include "commands.h"
#include "homography_file.h"
#include "program_support.h"
#include "scene_render.h"
#include "scenegen.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <fstream>
#include <sstream>

namespace {

using kxtest::TempDir;
namespace fs = std::filesystem;

kxscene::SceneRecipe recipe(const std::string& kind, int frames, unsigned seed = 1, cv::Size size = {160, 120}) {
    kxscene::SceneRecipe r;
    r.kind = kind;
    r.width = size.width;
    r.height = size.height;
    r.frames = frames;
    r.first_scored = std::min(10, frames);
    r.seed = seed;
    return r;
}

int run(int (*command)(int, char**), std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    std::fflush(stdout);
    return command(static_cast<int>(argv.size()), argv.data());
}

// What a rendered sequence shows, summed over its frames.
struct Agreement {
    int64_t background = 0, background_changed = 0;  // truth 0; of those, changed by more than 2 levels
    int64_t motion = 0, motion_visible = 0;          // truth 255; of those, changed by more than 1 level
    int64_t bad_labels = 0;
    double noise = 0;  // mean |written - clean|
};

Agreement render(const kxscene::SceneRecipe& r) {
    Agreement a;
    std::string error;
    auto renderer = kxscene::SceneRenderer::create(r, error);
    EXPECT_TRUE(renderer) << error;
    if (!renderer) return a;
    kxscene::SceneFrame f;
    for (int k = 1; k <= r.frames; ++k) {
        EXPECT_TRUE(renderer->next(f, error)) << error;
        EXPECT_EQ(f.image.size(), cv::Size(r.width, r.height));
        EXPECT_EQ(f.truth.type(), CV_8UC1);
        cv::Mat changed = cv::abs(f.clean - f.background);
        for (int y = 0; y < f.truth.rows; ++y)
            for (int x = 0; x < f.truth.cols; ++x) {
                const uint8_t t = f.truth.at<uint8_t>(y, x);
                const float d = changed.at<float>(y, x);
                if (t == 0) {
                    ++a.background;
                    a.background_changed += d > 2.01f;
                } else if (t == 255) {
                    ++a.motion;
                    a.motion_visible += d > 1;
                } else if (t != 50 && t != 85 && t != 170) {
                    ++a.bad_labels;
                }
            }
        cv::Mat written;
        f.image.convertTo(written, CV_32F);
        a.noise += cv::mean(cv::abs(written - cv::min(cv::max(f.clean, 0.0), 255.0)))[0] / r.frames;
    }
    return a;
}

// A square of 200 on a ground of 100, drawn at sub-pixel positions and
// seen through a still camera and through a turned, shifted view: the truth
// is 255 exactly where the picture shows the square over half a pixel or
// more, and the picture is where the square is.
TEST(SceneRendering, TruthCoversWhatThePictureShows) {
    struct Case {
        const char* name;
        cv::Point2d at;
        double angle;
        bool view;
    } cases[] = {{"still", {20.3, 30.6}, 0, false},
                 {"turned", {31.7, 22.2}, 0.4, false},
                 {"moving view", {26.1, 28.9}, 0.1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat ground(60, 64, CV_32F, cv::Scalar(100));
        kxscene::Sprite square(cv::Rect2f(-6, -6, 12, 12));
        square.polygon({{-5, -5}, {5, -5}, {5, 5}, {-5, 5}}, 200);
        kxscene::FrameParts parts;
        parts.pieces.push_back({kxscene::place(square, c.at, c.angle), kxscene::Role::motion, 0});
        kxscene::Layers layers;
        kxscene::compose(ground, parts, layers);
        kxscene::CameraModel model;
        model.blur = 0;
        model.vignetting = 0;
        model.read_noise = model.shot_gain = 0;
        // World to view: turned by 0.05 rad and shifted by a fraction of a pixel.
        const cv::Matx33d view(std::cos(0.05), -std::sin(0.05), -3.3, std::sin(0.05), std::cos(0.05), 1.7, 0, 0, 1);
        if (c.view) {
            model.view = [view](int) { return view; };
            model.supersample_view = true;
        }
        kxscene::Camera camera(model, ground.size(), 1);
        kxscene::CameraFrame f;
        camera.shoot(1, layers, f);
        // Where the square's centre lands and how much of it there is.
        const cv::Vec3d centre = (c.view ? view : cv::Matx33d::eye()) * cv::Vec3d(c.at.x, c.at.y, 1);
        const cv::Moments m = cv::moments(f.truth == 255, true);
        ASSERT_GT(m.m00, 0);
        EXPECT_NEAR(m.m10 / m.m00, centre[0], 0.3);
        EXPECT_NEAR(m.m01 / m.m00, centre[1], 0.3);
        EXPECT_NEAR(m.m00, 100, 8);
        int disagree = 0;
        for (int y = 0; y < f.truth.rows; ++y)
            for (int x = 0; x < f.truth.cols; ++x) {
                const float v = f.clean.at<float>(y, x);
                const uint8_t t = f.truth.at<uint8_t>(y, x);
                // Mostly square: 255; mostly ground: not; the rim between
                // is left to the interpolations' rounding.
                if ((v > 160 && t != 255) || (v < 140 && t == 255) || (v < 101 && t != 0)) ++disagree;
                EXPECT_NEAR(f.background.at<float>(y, x), 100, 0.5);
            }
        EXPECT_EQ(disagree, 0);
    }
}

// The truth says motion where movers are and background where the frame is
// the background's: a mover's faint edges are 170 (not scored), its shadow
// or reflection 50. The sensor's noise is that of a camera, not more.
TEST(ModelledScenes, TruthAgreesWithWhatTheFramesShow) {
    for (const std::string& kind : kxscene::modelled_kinds()) {
        SCOPED_TRACE(kind);
        const Agreement a = render(recipe(kind, 60));
        EXPECT_EQ(a.bad_labels, 0);
        ASSERT_GT(a.motion, 0) << "no motion in 60 frames";
        // Background is where the frame shows the background picture.
        EXPECT_EQ(a.background_changed, 0);
        // Movers look different from what they cover; a few parts of some
        // walkers and objects match the floor behind them.
        EXPECT_GT(a.motion_visible, a.motion * 9 / 10) << a.motion_visible << " of " << a.motion;
        EXPECT_GT(a.noise, 0.5);
        EXPECT_LT(a.noise, 5.0);
    }
}

TEST(ModelledScenes, RenderAtTheLargestAndSmallestSupportedSizes) {
    for (const std::string& kind : kxscene::modelled_kinds())
        for (const cv::Size size : {cv::Size(720, 576), cv::Size(160, 120)}) {
            SCOPED_TRACE(kind + " " + std::to_string(size.width));
            const Agreement a = render(recipe(kind, 2, 3, size));
            EXPECT_EQ(a.bad_labels, 0);
            EXPECT_EQ(a.background + a.motion > 0, true);
        }
}

// Warping the previous frame's background by the written homography gives
// this frame's background within the interpolation's error (which is large
// on cobbles): closer than the previous frame unwarped, and closer than with
// the homography moved by a sixth of a pixel either way (it is the exact
// move, not about right).
TEST(ModelledScenes, PanHomographiesCarryOneFrameOntoTheNext) {
    for (unsigned seed : {1u, 2u, 5u}) {
        SCOPED_TRACE(seed);
        const kxscene::SceneRecipe r = recipe("pan-texture", 60, seed, {200, 150});
        std::string error;
        auto renderer = kxscene::SceneRenderer::create(r, error);
        ASSERT_TRUE(renderer) << error;
        kxscene::SceneFrame previous, f;
        ASSERT_TRUE(renderer->next(previous, error)) << error;
        double warped_error = 0, still_error = 0;
        int moved_frames = 0;
        // Pixels that the previous view saw, away from its border.
        cv::Mat inside(previous.background.size(), CV_8U, cv::Scalar(0));
        inside(cv::Rect(4, 4, inside.cols - 8, inside.rows - 8)).setTo(255);
        for (int k = 2; k <= r.frames; ++k) {
            ASSERT_TRUE(renderer->next(f, error)) << error;
            ASSERT_TRUE(f.moved);
            cv::Mat reached;
            cv::warpPerspective(inside, reached, f.move, inside.size(), cv::INTER_NEAREST);
            auto error_of = [&](const cv::Matx33d& move) {
                cv::Mat warped;
                cv::warpPerspective(previous.background, warped, move, f.background.size(), cv::INTER_CUBIC);
                return cv::mean(cv::abs(warped - f.background), reached)[0];
            };
            const double a = error_of(f.move);
            EXPECT_LT(a, 2.0) << "frame " << k;
            if (std::hypot(f.move(0, 2), f.move(1, 2)) > 0.5) {
                warped_error += a;
                still_error += cv::mean(cv::abs(previous.background - f.background), reached)[0];
                ++moved_frames;
                for (const cv::Point2d d : {cv::Point2d(0.17, 0), cv::Point2d(-0.17, 0), cv::Point2d(0, 0.17),
                                            cv::Point2d(0, -0.17)})
                    EXPECT_LT(a, error_of(cv::Matx33d(1, 0, d.x, 0, 1, d.y, 0, 0, 1) * f.move)) << "frame " << k;
            }
            previous = f;
        }
        ASSERT_GT(moved_frames, 3) << "the camera hardly moved";
        EXPECT_LT(warped_error, 0.6 * still_error);
    }
}

// Another seed gives another scene: another background and movers
// elsewhere, not only other noise.
TEST(ModelledScenes, TheSeedChangesTheSceneNotOnlyTheNoise) {
    for (const std::string& kind : kxscene::modelled_kinds()) {
        SCOPED_TRACE(kind);
        std::string error;
        kxscene::SceneFrame a, b, a_again;
        auto ra = kxscene::SceneRenderer::create(recipe(kind, 1, 1), error);
        auto rb = kxscene::SceneRenderer::create(recipe(kind, 1, 2), error);
        auto ra2 = kxscene::SceneRenderer::create(recipe(kind, 1, 1), error);
        ASSERT_TRUE(ra && rb && ra2) << error;
        ASSERT_TRUE(ra->next(a, error) && rb->next(b, error) && ra2->next(a_again, error)) << error;
        // The same seed, the same frame.
        EXPECT_EQ(cv::norm(a.image, a_again.image, cv::NORM_INF), 0);
        EXPECT_GT(cv::mean(cv::abs(a.background - b.background))[0], 5.0);
        EXPECT_GT(cv::countNonZero(a.truth != b.truth), a.truth.total() / 100);
    }
}

// Without OpenCV's sample photographs the photographed kinds fall back to
// generated pictures, say so, and still carry their truth and moves.
TEST(ModelledScenes, GeneratedPicturesStandInForMissingPhotographs) {
    TempDir empty;
    ASSERT_EQ(setenv("KORVIX_SAMPLE_DATA", empty.path().c_str(), 1), 0);
    for (const char* kind : {"pan-texture", "small-far"}) {
        SCOPED_TRACE(kind);
        std::string error;
        auto renderer = kxscene::SceneRenderer::create(recipe(kind, 12, 1), error);
        ASSERT_TRUE(renderer) << error;
        EXPECT_NE(renderer->note().find("generated"), std::string::npos) << renderer->note();
        kxscene::SceneFrame f;
        for (int k = 1; k <= 12; ++k) ASSERT_TRUE(renderer->next(f, error)) << error;
        cv::Scalar mean, spread;
        cv::meanStdDev(f.background, mean, spread);
        EXPECT_GT(spread[0], 15) << "a flat picture";
        EXPECT_GT(cv::countNonZero(f.truth == 255), 0);
    }
    unsetenv("KORVIX_SAMPLE_DATA");
}

// gen-scenes writes every modelled kind (one as JPEG), and korvix eval scores
// them beside an OpenCV subtractor.
TEST(ModelledScenes, WrittenScenesAreScoredEndToEnd) {
    TempDir dir;
    std::string kinds;
    for (const std::string& kind : kxscene::modelled_kinds()) kinds += (kinds.empty() ? "" : ",") + kind;
    const std::string out = (dir.path() / "scenes").string();
    ASSERT_EQ(run(korvix_gen_scenes_command, {"gen-scenes", out, "--kind", kinds, "--frames", "30", "--size",
                                              "160x120", "--scored-from", "15", "--seed", "4"}),
              0);
    // Written again as JPEG, no PNG frame of the first run is left to be read.
    ASSERT_EQ(run(korvix_gen_scenes_command, {"gen-scenes", out, "--kind", "crowd", "--frames", "30", "--size",
                                              "160x120", "--scored-from", "15", "--jpeg", "80"}),
              0);
    EXPECT_TRUE(fs::exists(fs::path(out) / "crowd" / "input" / "in000030.jpg"));
    EXPECT_FALSE(fs::exists(fs::path(out) / "crowd" / "input" / "in000001.png"));
    EXPECT_TRUE(fs::exists(fs::path(out) / "pan-texture" / "homographies.txt"));
    // Traffic is scored on the road: 85 in the truth where ROI.png is 0.
    const cv::Mat roi = cv::imread((fs::path(out) / "traffic-top" / "ROI.png").string(), cv::IMREAD_GRAYSCALE);
    const cv::Mat truth =
        cv::imread((fs::path(out) / "traffic-top" / "groundtruth" / "gt000020.png").string(), cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(roi.empty());
    ASSERT_EQ(roi.size(), truth.size());
    EXPECT_GT(cv::countNonZero(roi == 0), 0);
    EXPECT_GT(cv::countNonZero(roi), 0);
    EXPECT_EQ(cv::countNonZero((roi == 0) != (truth == 85)), 0);
    kxcli::Homographies moves;
    std::string error;
    ASSERT_TRUE(kxcli::load_homographies((fs::path(out) / "pan-texture" / "homographies.txt").string(), moves, error))
        << error;
    EXPECT_EQ(moves.rows(), 29u);

    std::vector<std::string> args = {"eval"};
    for (const std::string& kind : kxscene::modelled_kinds()) args.push_back((fs::path(out) / kind).string());
    const std::string report = (dir.path() / "report").string();
    for (const char* a : {"--method", "korvix,mog2", "--report", report.c_str(), "--threads", "off"})
        args.push_back(a);
    ASSERT_EQ(run(korvix_eval_command, args), 0);
    std::ifstream csv(fs::path(report) / "results.csv");
    int scored = 0;
    for (std::string line; std::getline(csv, line);) {
        std::vector<std::string> fields;
        std::stringstream s(line);
        for (std::string f; std::getline(s, f, ',');) fields.push_back(f);
        if (fields.size() < 15 || fields[0] != "scene") continue;
        EXPECT_EQ(fields[3], "ok") << line;
        const double f_measure = std::atof(fields[14].c_str());
        EXPECT_GE(f_measure, 0.0) << line;
        EXPECT_LE(f_measure, 1.0) << line;
        ++scored;
    }
    EXPECT_EQ(scored, 2 * static_cast<int>(kxscene::modelled_kinds().size()));
}

TEST(ModelledScenes, RefusesBadOptions) {
    TempDir dir;
    const std::string out = (dir.path() / "x").string();
    const std::vector<std::vector<std::string>> cases = {
        {"--jpeg", "0"}, {"--jpeg", "101"}, {"--jpeg", "q"}, {"--scored-from", "0"}, {"--frames", "20", "--scored-from", "21"},
        {"--kind", "traffic"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"gen-scenes", out, "--kind", "crowd"};
        args.insert(args.end(), c.begin(), c.end());
        EXPECT_EQ(run(korvix_gen_scenes_command, args), 2) << c[0] << " " << c[1];
    }
}

}  // namespace
