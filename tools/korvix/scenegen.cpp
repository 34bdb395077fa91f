// Synthetic scenes with exact ground truth: every frame is composed from a
// background picture, textured movers pasted through their masks, lighting
// and sensor noise; the masks are the ground truth.
#include "scenegen.h"

#include "checked_file.h"
#include "commands.h"
#include "messages.h"
#include "scene_model.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <iostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace kxscene {
namespace {

// Labels written into the truth masks; pixels that get neither stay 0, which is background.
constexpr int kMotion = 255, kShadow = 50;

// Smooth random texture with values spread around mean: noise blurred at
// two scales, so that it has both blotches and fine grain.
cv::Mat texture(cv::Size size, double mean, double spread, cv::RNG& rng) {
    // All randomness comes from the caller's rng, so the number and order of draws decide every
    // later texture and mover. An added or removed draw changes the scene that a given seed
    // produces.
    cv::Mat coarse(size, CV_32F), fine(size, CV_32F);
    rng.fill(coarse, cv::RNG::NORMAL, 0.0, 1.0);
    rng.fill(fine, cv::RNG::NORMAL, 0.0, 1.0);
    cv::GaussianBlur(coarse, coarse, cv::Size(), 6.0);
    cv::GaussianBlur(fine, fine, cv::Size(), 1.2);
    // Blurring shrinks the noise by an amount that depends on the sigma, so both layers are
    // stretched back to -1..1 before they are mixed. The weights 0.7 and 0.3 add up to 1, which
    // keeps the result within mean +- spread: 110 and 60 give at most 50..170.
    cv::normalize(coarse, coarse, -1.0, 1.0, cv::NORM_MINMAX);
    cv::normalize(fine, fine, -1.0, 1.0, cv::NORM_MINMAX);
    cv::Mat out = mean + spread * (0.7 * coarse + 0.3 * fine);
    return out;  // CV_32F
}

// A body that paste() draws where at(k) puts it. look and shape must have the same size, because
// one source rectangle cuts both; the position may lie partly or wholly outside the frame.
struct Mover {
    cv::Mat look;   // CV_32F, the mover's own texture
    cv::Mat shape;  // CV_8U mask of the look's size
    // Top-left corner at frame k (integer pixels, so that the truth is exact).
    std::function<cv::Point(int)> at;
    // Both ends are inclusive, and the default end lies beyond any run the command line allows.
    int from = 1, to = 1 << 30;  // frames in which it is present
    bool shadow = false;         // casts a soft shadow below and right of it
};

// Leaves at empty: the caller must set it before paste() sees the mover, since calling an empty
// std::function throws.
Mover make_mover(cv::Size size, double mean, double spread, bool ellipse, cv::RNG& rng) {
    Mover m;
    m.look = texture(size, mean, spread, rng);
    m.shape = cv::Mat::zeros(size, CV_8U);
    // Half axes one pixel short of half the size keep the outline inside the mask: a 36x28 body
    // gets centre (18,14) and half axes 17 and 13.
    if (ellipse)
        cv::ellipse(m.shape, cv::Point(size.width / 2, size.height / 2),
                    cv::Size(size.width / 2 - 1, size.height / 2 - 1), 0, 0, 360, 255, cv::FILLED);
    else
        m.shape.setTo(255);
    return m;
}

// A mover that crosses the frame back and forth along a line.
std::function<cv::Point(int)> bounce(cv::Point start, cv::Point velocity, cv::Size frame,
                                     cv::Size body) {
    // Captures by value, since the returned function is called long after the arguments are gone.
    // The position depends on k alone, so any frame can be computed without the ones before it.
    return [=](int k) {
        auto fold = [](int p, int span) {
            // A body as large as the frame or larger has no room to move and stays at 0; this also
            // keeps the modulo below from dividing by zero.
            if (span <= 0) return 0;
            int period = 2 * span;
            // The remainder of a negative number is negative in C++, so a period is added and the
            // modulo taken again to land in 0..period-1.
            int q = ((p % period) + period) % period;
            // The second half of the period runs backwards. In a 240 wide frame a 36 wide body has
            // span 204 and period 408; start 5 and velocity 3 at k = 100 give 305, which folds to
            // 103.
            return q <= span ? q : period - q;
        };
        return cv::Point(fold(start.x + velocity.x * k, frame.width - body.width),
                         fold(start.y + velocity.y * k, frame.height - body.height));
    };
}

// Pastes the movers present at frame k into picture (CV_32F) and marks them
// in truth; shadows darken the picture and are marked 50 where no mover is.
void paste(std::vector<Mover>& movers, int k, cv::Mat& picture, cv::Mat& truth) {
    // Brightness factor of each pixel, 1 where no shadow falls. The shadows of all movers are
    // gathered here first and applied to the picture once.
    cv::Mat shade(picture.size(), CV_32F, cv::Scalar(1.0));
    bool any_shadow = false;
    for (const Mover& m : movers) {
        if (k < m.from || k > m.to || !m.shadow) continue;
        // A soft shadow: the body's mask, offset, blurred, darkening by up to 45%.
        const cv::Point p = m.at(k) + cv::Point(m.shape.cols / 3, m.shape.rows / 2);
        cv::Mat blob = cv::Mat::zeros(picture.size(), CV_32F);
        // Clipped to the frame, because taking a region of a cv::Mat that reaches outside it
        // throws.
        const cv::Rect target = cv::Rect(p, m.shape.size()) & cv::Rect(cv::Point(), picture.size());
        if (target.area() == 0) continue;
        cv::Mat part;
        // target.tl() - p is how much was cut off at the left and top, so the visible part of the
        // mask is used and not its corner. The scale turns 0..255 into 0..1.
        m.shape(cv::Rect(target.tl() - p, target.size())).convertTo(part, CV_32F, 1.0 / 255);
        part.copyTo(blob(target));
        // Blurred in a picture-sized blob and not in the mask itself, so that the soft edge can
        // spread beyond the body's rectangle.
        cv::GaussianBlur(blob, blob, cv::Size(), 3.0);
        // Overlapping shadows add up: in the full depth of two, the factor is 1 - 0.9 = 0.1.
        shade -= 0.45 * blob;
        any_shadow = true;
    }
    if (any_shadow) {
        picture = picture.mul(shade);
        // Only pixels darkened by more than 7% are labelled as shadow; the faint outer rim of the
        // blur is darkened in the picture but stays 0 in the truth.
        truth.setTo(kShadow, shade < 0.93);
    }
    // A second pass after the shadows, so that bodies are not darkened by them and 255 replaces 50
    // where both fall. Later movers cover earlier ones.
    for (const Mover& m : movers) {
        if (k < m.from || k > m.to) continue;
        const cv::Point p = m.at(k);
        const cv::Rect target = cv::Rect(p, m.shape.size()) & cv::Rect(cv::Point(), picture.size());
        if (target.area() == 0) continue;
        const cv::Rect source(target.tl() - p, target.size());
        m.look(source).copyTo(picture(target), m.shape(source));
        // Uses the same mask as the copy above, so exactly the pasted pixels are marked as motion.
        truth(target).setTo(kMotion, m.shape(source));
    }
}

// Quality 0, the default, leaves the format to write_image and the path's extension; a positive
// quality encodes the JPEG in memory and writes the bytes.
bool save(const fs::path& path, const cv::Mat& image, std::string& error, int jpeg_quality = 0) {
    if (jpeg_quality <= 0) return kxcli::write_image(path.string(), image, error);
    std::vector<uint8_t> bytes;
    bool encoded = false;
    try {
        // OpenCV can report failure by returning false or by throwing; both end in the same
        // message below.
        encoded = cv::imencode(".jpg", image, bytes, {cv::IMWRITE_JPEG_QUALITY, jpeg_quality});
    } catch (const cv::Exception&) {
        encoded = false;
    }
    if (!encoded) {
        error = "cannot write " + path.string() + ": the image cannot be encoded as JPEG";
        return false;
    }
    // The view points into bytes without copying, so bytes has to live until the call returns.
    return kxcli::write_file(path.string(),
                             std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), error);
}

std::string numbered(const char* prefix, int k, const char* extension = ".png") {
    char name[32];
    // Zero padding to six digits keeps names in frame order when sorted as text: frame 7 becomes
    // in000007.png.
    std::snprintf(name, sizeof name, "%s%06d%s", prefix, k, extension);
    return name;
}

const char* input_extension(const SceneRecipe& recipe) { return recipe.jpeg_quality > 0 ? ".jpg" : ".png"; }

// Frames of the other format left by an earlier run would be read instead of
// (or after) the new ones: korvix eval takes in000001.jpg before .png.
void remove_other_inputs(const fs::path& input, const SceneRecipe& recipe) {
    // The extension this run does not write.
    const std::string other = recipe.jpeg_quality > 0 ? ".png" : ".jpg";
    std::error_code ec;
    // With an error code, a directory that cannot be opened gives an empty loop instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(input, ec)) {
        const std::string name = entry.path().filename().string();
        // Matches exactly "in", six digits and the extension, 12 characters in all, so other files
        // in the directory are kept. The length is tested first, which makes the fixed positions
        // below valid.
        if (name.size() == 8 + other.size() && name.compare(0, 2, "in") == 0 &&
            name.compare(8, std::string::npos, other) == 0 &&
            std::all_of(name.begin() + 2, name.begin() + 8, [](char c) { return c >= '0' && c <= '9'; }))
            fs::remove(entry.path(), ec);
    }
}

bool write_roi(const fs::path& dir, const SceneRecipe& recipe, std::string& error) {
    // One line with the first and last scored frame, both counted from 1: the default recipe gives
    // "40 200".
    return kxcli::write_file((dir / "temporalROI.txt").string(),
                             std::to_string(recipe.first_scored) + " " + std::to_string(recipe.frames) + "\n",
                             error);
}

// Expects dir/input and dir/groundtruth to exist, as write_scene() leaves them. Frames are pulled
// from the renderer strictly in order and written one at a time, so a failure midway leaves the
// earlier ones on disk.
bool write_modelled_scene(const fs::path& dir, const SceneRecipe& recipe, std::string& error) {
    std::unique_ptr<SceneRenderer> renderer = SceneRenderer::create(recipe, error);
    if (!renderer) return false;
    if (!renderer->note().empty()) kxcli::print_note("gen-scenes", renderer->note());
    std::error_code ec;
    fs::remove(dir / "ROI.png", ec);  // an earlier scene's would be read with this one
    if (!renderer->roi().empty() && !save(dir / "ROI.png", renderer->roi(), error)) return false;
    std::ostringstream homographies;
    // The default of six significant digits would round the small fractional terms of a
    // homography.
    homographies.precision(10);
    SceneFrame frame;
    for (int k = 1; k <= recipe.frames; ++k) {
        if (!renderer->next(frame, error)) return false;
        if (frame.moved) {
            // The heading goes out once, before the first matrix, which belongs to frame 2.
            if (k == 2) homographies << "# frame k >= 2: row-major 3x3 homography from frame k-1 to frame k\n";
            // Walks the matrix by rows: i = 5 is row 1, column 2.
            for (int i = 0; i < 9; ++i) homographies << (i ? " " : "") << frame.move(i / 3, i % 3);
            homographies << "\n";
        }
        if (!save(dir / "input" / numbered("in", k, input_extension(recipe)), frame.image, error, recipe.jpeg_quality) ||
            !save(dir / "groundtruth" / numbered("gt", k), frame.truth, error))
            return false;
    }
    // Without camera movement nothing was collected, and no file is written.
    if (!homographies.str().empty() &&
        !kxcli::write_file((dir / "homographies.txt").string(), homographies.str(), error))
        return false;
    return write_roi(dir, recipe, error);
}

}  // namespace

const std::vector<std::string>& scene_kinds() {
    // Built on the first call and kept, so the returned reference stays valid for the whole run.
    // The order is also the order in which the command writes scenes by default.
    static const std::vector<std::string> kinds = [] {
        std::vector<std::string> all = {"static", "waving",     "light-slow", "light-sudden",
                                        "pan",    "camouflage", "stopping",   "shadow"};
        for (const std::string& kind : modelled_kinds()) all.push_back(kind);
        return all;
    }();
    return kinds;
}

bool write_scene(const std::string& dir_text, const SceneRecipe& recipe, std::string& error) {
    const auto& kinds = scene_kinds();
    if (std::find(kinds.begin(), kinds.end(), recipe.kind) == kinds.end()) {
        error = "unknown scene kind '" + recipe.kind + "'";
        return false;
    }
    // Two frames are the least that light-slow can handle, as it divides by frames - 1.
    if (recipe.width < 32 || recipe.height < 32 || recipe.frames < 2 || recipe.first_scored < 1 ||
        recipe.first_scored > recipe.frames) {
        error = "a scene needs at least 2 frames of at least 32x32 pixels, and its first scored frame among them";
        return false;
    }
    const fs::path dir(dir_text);
    std::error_code ec;
    fs::create_directories(dir / "input", ec);
    fs::create_directories(dir / "groundtruth", ec);
    // Judged by the outcome and not by the error code of the calls above, so directories left by
    // an earlier run are accepted.
    if (!fs::is_directory(dir / "input", ec) || !fs::is_directory(dir / "groundtruth", ec)) {
        error = "cannot create " + (dir / "input").string();
        return false;
    }
    if (recipe.jpeg_quality < 0 || recipe.jpeg_quality > 100) {
        error = "a JPEG quality is 1..100";
        return false;
    }
    remove_other_inputs(dir / "input", recipe);
    // Modelled kinds leave here; everything below serves the eight simple ones.
    if (is_modelled_kind(recipe.kind)) return write_modelled_scene(dir, recipe, error);

    // The kind enters only through the length of its name: static, waving and shadow have six
    // letters each and so start from the same random stream, which gives them the same world for a
    // given seed. With seed 1 the state starts from 636293.
    cv::RNG rng(recipe.seed * 7919u + static_cast<unsigned>(recipe.kind.size()) * 104729u);
    const cv::Size size(recipe.width, recipe.height);
    const std::string& kind = recipe.kind;
    const bool pan = kind == "pan";

    // The background: for pan a wider world of which each frame shows a part;
    // the camera pans 4 pixels per frame to the right. offset(k) is the view's
    // left edge in the world.
    const int pan_step = 4;
    const auto offset = [&](int k) { return pan_step * (k - 1); };
    // Wide enough for the last view: 240 pixels and 200 frames give offset 796 and a world 1037
    // wide, of which the last frame shows columns 796..1035.
    const cv::Size world_size = pan ? cv::Size(recipe.width + offset(recipe.frames) + 1, recipe.height) : size;
    cv::Mat world = texture(world_size, 110.0, 60.0, rng);
    // Edges and structure, so that the picture is not only blotches.
    for (int i = 0; i < world_size.width / 30; ++i) {
        const int x = rng.uniform(0, world_size.width), y = rng.uniform(0, world_size.height);
        cv::rectangle(world, cv::Rect(x, y, rng.uniform(8, 30), rng.uniform(8, 30)),
                      cv::Scalar(rng.uniform(40.0, 200.0)), cv::FILLED);
    }
    // Softens the hard block edges a little, as a lens would.
    cv::GaussianBlur(world, world, cv::Size(), 0.8);
    if (pan) {
        // Bricks of every size and grey, as of a facade, so that a pixel sees
        // the whole range of greys pass by while the camera pans.
        for (int i = 0; i < world_size.width; ++i) {
            const int x = rng.uniform(0, world_size.width), y = rng.uniform(0, world_size.height);
            cv::rectangle(world, cv::Rect(x, y, rng.uniform(3, 25), rng.uniform(3, 25)),
                          cv::Scalar(rng.uniform(0.0, 255.0)), cv::FILLED);
        }
        // Fine grain, so that a view moved by a few pixels differs from the last.
        cv::Mat grain(world_size, CV_32F);
        rng.fill(grain, cv::RNG::NORMAL, 0.0, 25.0);
        cv::GaussianBlur(grain, grain, cv::Size(), 0.7);
        world += grain;
    }

    // Movers: textured bodies, distinct from the background unless camouflaged.
    std::vector<Mover> movers;
    const int w = recipe.width, h = recipe.height;
    // Adds a mover that bounces inside the frame. The returned pointer goes into the vector and is
    // valid only until the next add(), which may move the elements.
    auto add = [&](cv::Size body, double mean, double spread, bool ellipse, cv::Point start,
                   cv::Point velocity) {
        Mover m = make_mover(body, mean, spread, ellipse, rng);
        m.at = bounce(start, velocity, size, body);
        movers.push_back(std::move(m));
        return &movers.back();
    };
    // Replaces the world built above, blocks included. Its greys span 116..124, while the movers
    // span 137..143 and 97..103, so the sets stay apart before noise.
    if (kind == "camouflage") {
        // The background is a flat 120 with little texture; the movers are 20 grey levels off.
        world = texture(world_size, 120.0, 4.0, rng);
        add({40, 30}, 140.0, 3.0, true, {0, h / 3}, {3, 0});
        add({30, 40}, 100.0, 3.0, false, {w / 2, 0}, {0, 2});
    } else if (kind == "stopping") {
        // The zero velocity is a placeholder for the path set below. All changes through m must
        // come before the next add().
        Mover& m = *add({44, 32}, 200.0, 30.0, false, {0, h / 2 - 16}, {0, 0});
        // In from the left, stopped at the centre for 80 frames, then out to the right.
        const int stop_at = w / 2 - 22, arrive = stop_at / 2, leave = arrive + 80;
        m.at = [=](int k) {
            const int x = k < arrive ? 2 * k : k < leave ? stop_at : stop_at + 2 * (k - leave);
            return cv::Point(x, h / 2 - 16);
        };
        m.from = 1;
        // Long enough to move out completely: at width 240 the body reaches x = 240 in frame 200,
        // and to is 202.
        m.to = leave + (w - stop_at) / 2 + 2;
        add({24, 24}, 40.0, 20.0, true, {w / 4, 0}, {1, 3});
    } else if (kind == "pan") {
        // Movers in the view's coordinates; the world scrolls behind them.
        add({36, 28}, 220.0, 25.0, true, {10, 20}, {3, 1});
        add({28, 36}, 30.0, 20.0, false, {w - 40, h - 50}, {-2, -1});
    } else {
        // Shared by static, waving, both light kinds and shadow, which differ in what is done to
        // these bodies or to the picture.
        add({36, 28}, 215.0, 30.0, true, {5, 15}, {3, 1});
        add({28, 36}, 35.0, 25.0, false, {w - 40, h / 2}, {-2, 2});
        add({48, 20}, 160.0, 50.0, false, {w / 3, h - 30}, {2, -1});
        if (kind == "shadow")
            for (Mover& m : movers) m.shadow = true;
    }

    // Waving background: foliage (top band, displaced by a swaying field) and
    // water (bottom band, shimmering ripples).
    cv::Mat phase;
    if (kind == "waving") {
        // A phase for each pixel, within about one full turn, so neighbouring pixels sway nearly
        // together and distant ones do not. It is drawn once, which keeps the motion continuous
        // from frame to frame.
        phase = texture(size, 0.0, 3.14, rng);
    }

    std::ostringstream homographies;
    if (pan) homographies << "# frame k >= 2: row-major 3x3 homography from frame k-1 to frame k\n";

    cv::Mat noise(size, CV_32F), picture, frame8, truth;
    for (int k = 1; k <= recipe.frames; ++k) {
        if (pan) {
            // A copy and not a view, because the steps below draw into picture and world must stay
            // unchanged for the next frame.
            world(cv::Rect(offset(k), 0, w, h)).copyTo(picture);
            // The view moves right, so its content moves left: the x translation is -4 for each
            // frame.
            if (k >= 2) homographies << "1 0 " << offset(k - 1) - offset(k) << " 0 1 0 0 0 1\n";
        } else {
            world.copyTo(picture);
        }
        if (kind == "waving") {
            // The horizontal sway repeats after 2 pi / 0.35, about 18 frames.
            const double t = 0.35 * k;
            cv::Mat map_x(size, CV_32F), map_y(size, CV_32F);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const float p = phase.at<float>(y, x);
                    const bool foliage = y < h / 3;
                    // Amplitude 0 makes the map an identity below the top third, so only the
                    // foliage is displaced, by up to 2.5 pixels across and 1.5 down or up.
                    const float a = foliage ? 2.5f : 0.0f;
                    map_x.at<float>(y, x) = static_cast<float>(x + a * std::sin(t + p));
                    map_y.at<float>(y, x) = static_cast<float>(y + a * 0.6 * std::cos(0.7 * t + 1.3 * p));
                }
            // Reads from world and overwrites the copy made above. Reflection fills in where the
            // map points outside the picture.
            cv::remap(world, picture, map_x, map_y, cv::INTER_LINEAR, cv::BORDER_REFLECT);
            // Water: ripples travelling along the bottom band.
            for (int y = 2 * h / 3; y < h; ++y) {
                float* row = picture.ptr<float>(y);
                for (int x = 0; x < w; ++x)
                    row[x] += static_cast<float>(14.0 * std::sin(0.9 * t + 0.25 * x + 0.4 * y +
                                                                 phase.at<float>(y, x)));
            }
        }
        truth = cv::Mat::zeros(size, CV_8U);
        // After the background, so that bodies are not swayed or rippled, and before the lighting,
        // so that both brighten and darken together while the truth stays the same.
        paste(movers, k, picture, truth);

        // Lighting: a slow fall to 60% and back, or a sudden switch at 55% of the run.
        if (kind == "light-slow") {
            // Half a sine wave over the run: the gain is 1 in the first and last frame and 0.6 in
            // the middle.
            const double gain = 1.0 - 0.4 * std::sin(3.14159265 * (k - 1) / (recipe.frames - 1));
            picture *= gain;
        } else if (kind == "light-sudden") {
            // In integers, 200 frames switch at frame 110 and stay bright to the end; a grey of
            // 110 becomes 168.
            if (k >= recipe.frames * 55 / 100) picture = picture * 1.3 + 25.0;
        }
        // Fresh noise after the lighting, so its strength does not follow the gain.
        rng.fill(noise, cv::RNG::NORMAL, 0.0, 3.0);
        picture += noise;
        picture.convertTo(frame8, CV_8U);  // rounds and saturates to 0..255
        // The quality is passed for the input only. The truth is always PNG, since lossy
        // compression would change its labels.
        if (!save(dir / "input" / numbered("in", k, input_extension(recipe)), frame8, error, recipe.jpeg_quality) ||
            !save(dir / "groundtruth" / numbered("gt", k), truth, error))
            return false;
    }
    if (pan && !kxcli::write_file((dir / "homographies.txt").string(), homographies.str(), error))
        return false;
    return write_roi(dir, recipe, error);
}

}  // namespace kxscene

namespace {

std::string gen_usage() {
    // The defaults and limits quoted in this text are copies of those in SceneRecipe and in the
    // command below, and have to be changed along with them.
    std::string text =
        "usage: korvix gen-scenes OUT_DIR [--kind NAME[,NAME...]] [--frames N] [--size WxH]\n"
        "                         [--seed N] [--scored-from N] [--jpeg Q]\n"
        "\n"
        "Writes synthetic scenes with exact ground truth in the CDnet 2014 layout, one\n"
        "directory per kind under OUT_DIR, for korvix eval. Kinds (all by default):\n"
        "  static        sensor noise, textured movers\n"
        "  waving        swaying foliage (top) and rippling water (bottom)\n"
        "  light-slow    the light falls to 60% and comes back\n"
        "  light-sudden  the light switches up at 55% of the frames\n"
        "  pan           the camera pans across a facade of bricks; homographies.txt\n"
        "                holds each frame's move\n"
        "  camouflage    movers 20 grey levels off a flat background\n"
        "  stopping      an object stops for 80 frames, then leaves (truth: foreground)\n"
        "  shadow        movers cast soft shadows (truth 50, scored as background)\n"
        "Modelled on recorded video (a camera with optics, vignetting, automatic gain\n"
        "and signal-dependent noise looks at a modelled world, 25 frames a second):\n"
        "  traffic-top   dense traffic seen from above: light cars 8-25 grey levels off\n"
        "                a light road, some darker ones, vans and trucks; queues at a\n"
        "                signal, stop-and-go, lane changes, soft shadows, tree shadows\n"
        "                and drifting clouds; queued cars are motion; scored on the road\n"
        "                (ROI.png)\n"
        "  crowd         a busy square seen from a mast: articulated walkers of every\n"
        "                brightness (some close to the paving's), in pairs, coming\n"
        "                and going at the edges, some standing for a few seconds\n"
        "  pan-texture   a camera pans, tilts, rolls and zooms by fractions of a pixel\n"
        "                per frame over a real photograph (OpenCV's sample data:\n"
        "                building.jpg, leuvenA.jpg, home.jpg or graf1.png, picked by the\n"
        "                seed; a generated facade when they are not installed),\n"
        "                each frame resampled through an exact homography written to\n"
        "                homographies.txt; people walk across\n"
        "  ghosts        cars parked, or people standing, while the camera learns, that\n"
        "                then leave: the uncovered ground is background (0)\n"
        "  abandoned     in a hall, people leave objects, take objects away and move\n"
        "                them; an object put down is motion while carried and for 25\n"
        "                frames (1 s) after it comes to rest, then 170 (not scored):\n"
        "                whether a user wants it kept as foreground or absorbed into\n"
        "                the background is the absorption setting's choice, and the\n"
        "                score should not depend on it; a taken object's place is 0\n"
        "  low-contrast  walkers or cars 6-12 grey levels off a textured floor or road,\n"
        "                at night or in fog, with the noise of a camera in little light\n"
        "  small-far     a distant view (OpenCV's aerial photographs, or generated\n"
        "                fields): people and vehicles of 3x3 to 8x8 pixels moving\n"
        "                slowly; the mast shakes the view by fractions of a pixel\n"
        "                (not in any homography)\n"
        "  corridor      a corridor with a polished floor: reflections (50), ceiling\n"
        "                lights that flicker, people walking to and from the camera,\n"
        "                one coming close enough to fill much of the view, automatic\n"
        "                gain that follows them\n"
        "Truth: 255 motion, 0 background, 50 a mover's shadow or reflection, 170 not\n"
        "scored (pixels that movers cover by a tenth to a half; objects left), 85\n"
        "outside the region of interest. The seed changes the layout, the textures, the\n"
        "movers, their speeds and the camera, not only the noise.\n"
        "OpenCV's sample data are read from /usr/share/doc/opencv-doc/examples/data\n"
        "(Debian's opencv-doc) or /usr/share/opencv4/samples/data, or only from the\n"
        "directory in KORVIX_SAMPLE_DATA when that is set.\n"
        "Options: --frames N (default 200), --size WxH (240x180; the modelled kinds\n"
        "are made for 160x120 to 720x576), --seed N (1), --scored-from N (frames\n"
        "before N are only learnt; 40), --jpeg Q (inputs as JPEG of quality Q, as\n"
        "CDnet's are; PNG by default).\n";
    return text;
}

}  // namespace

// Returns 0 on success or help, 1 when a scene cannot be written and 2 for a bad command line. All
// arguments are checked before the first scene, so a bad one leaves no files behind.
int korvix_gen_scenes_command(int argc, char** argv) {
    std::string out;
    std::vector<std::string> kinds = kxscene::scene_kinds();
    kxscene::SceneRecipe base;
    int scored_from = 40;
    bool scored_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as the option's value and moves i past it; false when the option
        // came last.
        auto value = [&](std::string& v) {
            if (i + 1 >= argc) return false;
            v = argv[++i];
            return true;
        };
        std::string v;
        if (arg == "-h" || arg == "--help") {
            std::cout << gen_usage();
            return 0;
        } else if (arg == "--kind") {
            if (!value(v)) {
                kxcli::print_error("gen-scenes", "--kind needs a value");
                return 2;
            }
            // Replaces the default list, so of several --kind options the last one counts.
            kinds.clear();
            size_t start = 0;
            for (;;) {
                const size_t comma = v.find(',', start);
                // For "static,pan" the first comma is at 6 and the next name starts at 7. An empty
                // name, as after a trailing comma, is looked up like the others and rejected as
                // unknown.
                const std::string k = v.substr(start, comma == std::string::npos ? comma : comma - start);
                const auto& known = kxscene::scene_kinds();
                if (std::find(known.begin(), known.end(), k) == known.end()) {
                    kxcli::print_error("gen-scenes", "unknown kind '" + k + "'");
                    return 2;
                }
                kinds.push_back(k);
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        } else if (arg == "--jpeg" || arg == "--scored-from" || arg == "--frames" || arg == "--seed") {
            const bool jpeg = arg == "--jpeg";
            const long most = jpeg ? 100 : 100000;
            char* end = nullptr;
            long n = 0;
            if (value(v)) n = std::strtol(v.c_str(), &end, 10);
            // A missing value leaves end null, "12x" leaves it at the x, and an empty value gives
            // 0, so all three are refused. Numbers too large for a long come back clamped and fail
            // the upper limit.
            if (!end || *end != '\0' || n < 1 || n > most) {
                kxcli::print_error("gen-scenes", arg + (jpeg ? " needs a quality" : " needs a number") + " in 1.." +
                                                     std::to_string(most));
                return 2;
            }
            if (jpeg) {
                base.jpeg_quality = static_cast<int>(n);
            } else if (arg == "--scored-from") {
                scored_from = static_cast<int>(n);
                scored_given = true;
            } else if (arg == "--frames") {
                base.frames = static_cast<int>(n);
            } else {
                base.seed = static_cast<unsigned>(n);
            }
        } else if (arg == "--size") {
            int sw = 0, sh = 0;
            char tail = 0;
            // tail catches anything after the height: "240x180" converts two fields, "240x180p"
            // three and "240" one, and only two are accepted.
            if (!value(v) || std::sscanf(v.c_str(), "%dx%d%c", &sw, &sh, &tail) != 2 || sw < 32 ||
                sh < 32 || sw > 4096 || sh > 4096) {
                kxcli::print_error("gen-scenes", "--size needs WxH, each 32..4096");
                return 2;
            }
            base.width = sw;
            base.height = sh;
        } else if (!arg.empty() && arg[0] != '-' && out.empty()) {
            out = arg;
        } else {
            kxcli::print_error("gen-scenes", "unexpected argument '" + arg +
                                                 "' (see korvix gen-scenes --help)");
            return 2;
        }
    }
    if (out.empty()) {
        kxcli::print_error("gen-scenes", "missing OUT_DIR\nTry 'korvix gen-scenes --help'.");
        return 2;
    }
    // Only an explicit start beyond the last frame is an error; the default of 40 is lowered to
    // fit short runs, so --frames 20 scores frame 20 alone.
    if (scored_given && scored_from > base.frames) {
        kxcli::print_error("gen-scenes", "--scored-from " + std::to_string(scored_from) +
                                             " is after the last frame (" + std::to_string(base.frames) + ")");
        return 2;
    }
    base.first_scored = std::min(scored_from, base.frames);
    for (const std::string& kind : kinds) {
        kxscene::SceneRecipe recipe = base;
        recipe.kind = kind;
        std::string error;
        const std::string dir = (fs::path(out) / kind).string();
        // The first failure ends the run; scenes already finished stay on disk, and their
        // directories have been printed.
        if (!kxscene::write_scene(dir, recipe, error)) {
            kxcli::print_error("gen-scenes", error);
            return 1;
        }
        std::cout << dir << "\n";
    }
    return 0;
}
