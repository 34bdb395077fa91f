/*
 * Turns a recipe into a stream of rendered frames, and supplies the sensor, cloud and walker parts
 * from which scenes are put together. A builder looked up by kind fills a Model once; after that
 * each frame runs through the model's draw callback, the compositor and the camera, strictly in
 * order from frame 1. Walkers work in two passes: walk() simulates the whole route into a table of
 * states, and drawing only reads that table. Random values come from generators passed in or
 * derived from the recipe, so the order of draws is part of the result.
 */
#include "scene_model.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>
#include <cmath>

namespace kxscene {

namespace {

constexpr double kPi = 3.14159265358979323846;

struct KindEntry {
    const char* name;
    ModelBuilder build;
};

// The single list of kinds: the names offered, the check of a name and the choice of builder all
// read it, so a new builder needs just an entry here.
const KindEntry kModelled[] = {
    {"traffic-top", build_traffic_top}, {"crowd", build_crowd},
    {"pan-texture", build_pan_texture}, {"ghosts", build_ghosts},
    {"abandoned", build_abandoned},     {"low-contrast", build_low_contrast},
    {"small-far", build_small_far},     {"corridor", build_corridor},
};

}  // namespace

const std::vector<std::string>& modelled_kinds() {
    static const std::vector<std::string> kinds = [] {
        std::vector<std::string> out;
        for (const KindEntry& e : kModelled) out.push_back(e.name);
        return out;
    }();
    return kinds;
}

bool is_modelled_kind(const std::string& kind) {
    const auto& kinds = modelled_kinds();
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// ---- SceneRenderer ------------------------------------------------------------

struct SceneRenderer::State {
    SceneRecipe recipe;
    Model model;
    std::unique_ptr<Camera> camera;
    // Number of the last frame begun; 0 before the first, since frames count from 1.
    int k = 0;
};

// Defined here rather than in the class because destroying state_ needs the complete State.
SceneRenderer::SceneRenderer() = default;
SceneRenderer::~SceneRenderer() = default;

std::unique_ptr<SceneRenderer> SceneRenderer::create(const SceneRecipe& recipe, std::string& error) {
    ModelBuilder build = nullptr;
    for (const KindEntry& e : kModelled)
        if (recipe.kind == e.name) build = e.build;
    if (!build) {
        error = "'" + recipe.kind + "' is not a modelled scene kind";
        return nullptr;
    }
    std::unique_ptr<SceneRenderer> renderer(new SceneRenderer());
    renderer->state_ = std::make_unique<State>();
    State& s = *renderer->state_;
    s.recipe = recipe;
    try {
        // A builder that returns false has already written its own message; only OpenCV exceptions
        // are turned into one here.
        if (!build(recipe, s.model, error)) return nullptr;
    } catch (const cv::Exception& e) {
        error = "cannot build the " + recipe.kind + " scene: " + e.what();
        return nullptr;
    }
    // Has to follow the build, which fills in model.camera. The noise seed comes from its own
    // named stream, apart from those the builders draw from.
    s.camera = std::make_unique<Camera>(s.model.camera, cv::Size(recipe.width, recipe.height),
                                        static_cast<unsigned>(stream(recipe.seed, recipe.kind, "noise").next()));
    return renderer;
}

const std::string& SceneRenderer::note() const { return state_->model.note; }

const cv::Mat& SceneRenderer::roi() const { return state_->model.roi; }

bool SceneRenderer::next(SceneFrame& out, std::string& error) {
    State& s = *state_;
    if (s.k >= s.recipe.frames) {
        error = "the scene has no frame after " + std::to_string(s.k);
        return false;
    }
    // Advanced before drawing, so after an exception the next call goes on with the following
    // frame instead of trying this one again.
    const int k = ++s.k;
    try {
        FrameParts parts;
        s.model.draw(k, parts);
        Layers layers;
        compose(s.model.ground, parts, layers);
        CameraFrame frame;
        s.camera->shoot(k, layers, frame);
        out.image = frame.image;
        out.clean = frame.clean;
        out.background = frame.background;
        out.truth = frame.truth;
        // Pixels outside the region of interest lose whatever truth was drawn there. An empty roi
        // leaves the truth as it is.
        if (!s.model.roi.empty()) out.truth.setTo(85, s.model.roi == 0);
        // Frame 1 has no predecessor to have moved from.
        out.moved = s.model.homographies && k >= 2;
        if (out.moved) {
            const auto& view = s.model.camera.view;
            // Undoes the view of frame k - 1, then applies that of frame k. A homography is
            // defined only up to a factor, so the next line fixes its last element at 1.
            out.move = view(k) * view(k - 1).inv();
            out.move *= 1.0 / out.move(2, 2);
        }
    } catch (const cv::Exception& e) {
        error = "frame " + std::to_string(k) + ": " + e.what();
        return false;
    }
    return true;
}

// ---- sensor and clouds ----------------------------------------------------------

CameraModel random_sensor(cv::RNG& rng, bool dark) {
    CameraModel c;
    c.blur = uniform(rng, 0.55, 0.9);
    c.vignetting = uniform(rng, 0.03, 0.2);
    if (dark) {
        // High gain in little light, most of its noise smoothed away by the
        // camera's own noise reduction.
        c.read_noise = uniform(rng, 1.2, 2.2);
        c.shot_gain = uniform(rng, 0.02, 0.05);
        c.noise_blur = uniform(rng, 0.6, 0.9);
        // Returns before the optional noise_blur draw below, which would overwrite the value just
        // set.
        return c;
    } else {
        c.read_noise = uniform(rng, 0.8, 2.0);
        const double at_200 = uniform(rng, 2.2, 4.0);  // noise at a bright grey
        // Solves read_noise² + 200 * shot_gain = at_200² for the gain, as independent noises add
        // by variance. Total noise 3 with read noise 1 gives (9 - 1) / 200 = 0.04.
        c.shot_gain = std::max(0.0, (at_200 * at_200 - c.read_noise * c.read_noise) / 200);
    }
    if (chance(rng, 0.4)) c.noise_blur = uniform(rng, 0.5, 0.8);
    return c;
}

cv::Mat Clouds::light(cv::Size size, int k) const {
    // An empty matrix stands for no clouds, and so spares the noise computation.
    if (depth <= 0) return cv::Mat();
    const int step = 8;
    // Noise is evaluated every 8 pixels only. Rounding up and adding a node makes the enlarged
    // grid cover the view: a width of 240 gives 31 nodes, or 248 pixels, which are cropped below.
    cv::Mat coarse((size.height + step - 1) / step + 1, (size.width + step - 1) / step + 1, CV_32F);
    for (int y = 0; y < coarse.rows; ++y)
        for (int x = 0; x < coarse.cols; ++x) {
            // Subtracting the drift moves the pattern by (vx, vy) pixels per frame.
            const double n = fractal_noise((x * step - vx * k) / period, (y * step - vy * k) / period, 3, salt);
            const double t = std::clamp((n - 0.05) / 0.45, 0.0, 1.0);
            // Smoothstep between clear sky and full shade: noise up to 0.05 gives 1, 0.275 gives 1
            // - depth / 2, and 0.5 or more gives 1 - depth.
            coarse.at<float>(y, x) = static_cast<float>(1 - depth * t * t * (3 - 2 * t));
        }
    cv::Mat out;
    cv::resize(coarse, out, cv::Size(coarse.cols * step, coarse.rows * step), 0, 0, cv::INTER_LINEAR);
    return out(cv::Rect(0, 0, size.width, size.height)).clone();
}

Clouds random_clouds(cv::RNG& rng, cv::Size size) {
    Clouds c;
    c.salt = rng.next();
    // Otherwise depth keeps its default of 0 and light() returns nothing.
    if (chance(rng, 0.35)) c.depth = uniform(rng, 0.08, 0.25);
    c.period = uniform(rng, 0.6, 1.5) * std::max(size.width, size.height);
    const double speed = uniform(rng, 0.2, 1.0), angle = uniform(rng, 0, 2 * kPi);
    c.vx = speed * std::cos(angle);
    c.vy = speed * std::sin(angle);
    return c;
}

// ---- walkers -------------------------------------------------------------------

std::vector<int> Walker::walk(int frames) {
    // Clearing the table first lets walk() be called again after the route has changed, as is done
    // for a companion copied from another walker.
    states.assign(static_cast<size_t>(std::max(0, frames)), WalkerState());
    // INT_MIN marks a waypoint not reached by the last frame; callers must test for it before
    // using the number.
    std::vector<int> arrivals(route.size(), INT_MIN);
    if (route.empty()) return arrivals;
    arrivals[0] = start;
    // Metres per frame, and metres per full gait cycle: 1.3 m/s gives 0.052 m, and a height of
    // 1.75 m gives a 1.4 m cycle.
    const double step = speed / kFps, cycle = 0.8 * look.height;
    cv::Point2d at = route[0], heading(1, 0);
    if (route.size() > 1) {
        const cv::Point2d d = route[1] - route[0];
        const double n = std::hypot(d.x, d.y);
        if (n > 1e-9) heading = d * (1 / n);
    }
    size_t next = 1;
    int wait = 0;
    // Stops at the starting point are loaded here because the loop below only notices arrivals at
    // later waypoints. Several stops at one waypoint add up.
    for (const Stop& s : stops)
        if (s.waypoint == 0) wait += s.frames;
    // The salt gives each look its own starting phase between 0 and 6.27, so that walkers need not
    // step in unison.
    double phase = (look.salt % 628) / 100.0, stride = wait > 0 ? 0 : 1;
    // Starts at `start` even when that is negative, so a walker can already be well along its
    // route in frame 1.
    for (int f = start; f <= frames; ++f) {
        if (wait > 0) {
            --wait;
            // The legs come to rest over about seven frames while the position is already fixed.
            stride = std::max(0.0, stride - 0.15);
        } else if (next < route.size()) {
            // The distance still to be walked in this frame. What remains after a waypoint is
            // spent on the next leg: with 0.052 m to go and a waypoint 0.02 m away, 0.032 m carry
            // over.
            double left = step;
            while (left > 0 && next < route.size()) {
                const cv::Point2d d = route[next] - at;
                const double n = std::hypot(d.x, d.y);
                // Coinciding points keep the previous heading, which avoids a division by zero.
                if (n > 1e-9) heading = d * (1 / n);
                if (n > left) {
                    at += heading * left;
                    left = 0;
                } else {
                    at = route[next];
                    left -= n;
                    arrivals[next] = f;
                    for (const Stop& s : stops)
                        if (s.waypoint == static_cast<int>(next)) wait += s.frames;
                    ++next;
                    // A stop ends the frame's movement at the waypoint; the unused distance in
                    // `left` is dropped.
                    if (wait > 0) break;
                }
            }
            stride = std::min(1.0, stride + 0.15);
            // The phase follows the distance really covered, so that the feet do not slide when a
            // step is cut short.
            phase += 2 * kPi * (step - left) / cycle;
        } else {
            // The arrival frame itself was still stored as present; later entries keep their
            // default, absent.
            break;  // gone
        }
        if (f >= 1) states[static_cast<size_t>(f - 1)] = {true, at, heading, phase, stride};
    }
    return arrivals;
}

const WalkerState& Walker::state(int k) const {
    static const WalkerState absent;
    // Frames outside the table, including all of them before walk() has run, read as absent.
    return k >= 1 && k <= static_cast<int>(states.size()) ? states[static_cast<size_t>(k - 1)] : absent;
}

void draw_walker_in_hall(const Hall& hall, const Walker& w, int k, Role role, const WalkerDrawing& how,
                         FrameParts& parts, double brightness) {
    const WalkerState& st = w.state(k);
    if (!st.present) return;
    const Pinhole& cam = hall.camera;
    // Floor points are 2D with z held in `y`; in space the floor is the plane y = 0.
    const cv::Point3d feet3(st.at.x, 0, st.at.y);
    if (cam.depth(feet3) < 0.5) return;
    const cv::Point2d feet = cam.project(feet3);
    const double h = cam.height_px(st.at.x, st.at.y, w.look.height);
    if (h < how.min_height_px) return;
    // Projecting a point half a metre ahead shows how the heading looks in the image. A shift of
    // (3, 4) pixels gives side = 3 / 5 = 0.6.
    const cv::Point2d ahead = cam.project(feet3 + cv::Point3d(st.heading.x, 0, st.heading.y) * 0.5) - feet;
    const double length = std::hypot(ahead.x, ahead.y);
    WalkerPose pose;
    pose.phase = st.phase;
    pose.stride = st.stride;
    pose.side = length > 1e-6 ? std::abs(ahead.x) / length : 0.5;
    pose.facing_left = ahead.x < 0;
    pose.towards_camera = ahead.y > 0;
    // Someone standing is never quite still.
    if (role != Role::background && st.stride < 0.05)
        pose.sway = 0.006 * std::sin(2 * kPi * k / 37.0 + w.look.salt % 100);
    Sprite sprite = draw_walker(w.look, pose, h);
    const double light = hall.light_at(st.at.x, st.at.y);
    // A positive `brightness` replaces the hall's light at this place; the default of -1 selects
    // the latter.
    sprite.scale(static_cast<float>(brightness > 0 ? brightness : light));
    // Background people cast effects not flagged as moving, to match the role of their piece.
    const bool moving = role != Role::background;
    const double depth = cam.depth(feet3);

    Sprite contact(cv::Rect2f(static_cast<float>(-0.3 * h), static_cast<float>(-0.08 * h),
                              static_cast<float>(0.6 * h), static_cast<float>(0.16 * h)));
    contact.ellipse(cv::Point2f(0, 0), cv::Size2f(static_cast<float>(0.17 * h * w.look.build), static_cast<float>(0.035 * h)),
                    0, 0);
    parts.effects.push_back({soften(place(contact, feet), 0.03 * h + 0.5), static_cast<float>(how.contact), false, moving});
    if (how.sun.x != 0 || how.sun.y != 0) {
        const cv::Point3d tip = feet3 + cv::Point3d(how.sun.x, 0, how.sun.y) * w.look.height;
        // Shadow offset per pixel of figure height, the unit laid_shadow expects.
        const cv::Point2d d = (cam.project(tip) - feet) * (1 / h);
        // Cast shadows fade where the sun does not reach: with shade 0.6, light 0.8 gives half
        // strength and 0.6 none. A shade of 1 skips the division by zero.
        const double lit = hall.shade < 1 ? std::clamp((light - hall.shade) / (1 - hall.shade), 0.0, 1.0) : 1.0;
        if (lit > 0.05)
            parts.effects.push_back({soften(laid_shadow(sprite, feet, d), 0.02 * h + 0.5),
                                     static_cast<float>(how.shadow * lit), false, moving});
    }
    if (how.gloss > 0)
        parts.effects.push_back(
            {soften(floor_reflection(sprite, feet, 0.95), 0.015 * h + 0.7), static_cast<float>(how.gloss), true, moving});
    parts.pieces.push_back({place(sprite, feet), role, depth});
}

Doorways doorways(const Hall& hall, cv::Size size, double max_distance) {
    Doorways out;
    const Pinhole& cam = hall.camera;
    auto usable = [&](cv::Point3d& p) {
        if (p.z > max_distance || p.z > hall.back - 0.5 || p.z < 0.5) return false;
        // Between walls a point is pulled 0.35 m clear of them rather than rejected; a half_width
        // of 0 means no walls.
        if (hall.half_width > 0) p.x = std::clamp(p.x, -hall.half_width + 0.35, hall.half_width - 0.35);
        return true;
    };
    const int step = std::max(4, size.width / 24);
    auto edge = [&](cv::Point2d pixel, cv::Point2d outward) {
        cv::Point3d p;
        // Moves the pixel outward by 8% of the view's height (14.4 pixels at 180) before looking
        // for floor, so that walkers appear and vanish out of sight.
        if (!cam.floor_point(pixel + outward * (0.08 * size.height), p) || !usable(p)) return;
        out.edges.emplace_back(p.x, p.z);
    };
    for (int x = 0; x < size.width; x += step) {
        edge({static_cast<double>(x), size.height - 1.0}, {0, 1});
        edge({static_cast<double>(x), 0.0}, {0, -1});
    }
    for (int y = 0; y < size.height; y += step) {
        edge({0.0, static_cast<double>(y)}, {-1, 0});
        edge({size.width - 1.0, static_cast<double>(y)}, {1, 0});
    }
    // Keeps to the middle of the view, x 30 to 209 and y 30 to 149 at 240 by 180.
    for (int y = size.height / 6; y < size.height * 5 / 6; y += step)
        for (int x = size.width / 8; x < size.width * 7 / 8; x += step) {
            cv::Point3d p;
            if (cam.floor_point({static_cast<double>(x), static_cast<double>(y)}, p) && usable(p))
                out.inside.emplace_back(p.x, p.z);
        }
    // Either list may be empty when little floor shows, so callers must check before picking from
    // them.
    return out;
}

}  // namespace kxscene
