// Scenes where the camera is the problem: a camera that pans, tilts, rolls
// and zooms over a real photograph (every frame resampled through an exact
// homography), and a distant view through a long lens, shaking by fractions
// of a pixel, with tiny movers.
#include "scene_model.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <memory>

namespace kxscene {

namespace {

constexpr double kPi = 3.14159265358979323846;

double ease(double t) {
    t = std::clamp(t, 0.0, 1.0);
    return t * t * (3 - 2 * t);
}

// A value that holds, moves smoothly to a new value, holds, and so on:
// keyframes (frame, value), eased in between.
struct Path {
    std::vector<std::pair<int, double>> keys;
    double at(int k) const {
        if (keys.empty()) return 0;
        if (k <= keys.front().first) return keys.front().second;
        for (size_t i = 1; i < keys.size(); ++i)
            if (k <= keys[i].first) {
                const double t = (k - keys[i - 1].first) / static_cast<double>(keys[i].first - keys[i - 1].first);
                return keys[i - 1].second + (keys[i].second - keys[i - 1].second) * ease(t);
            }
        return keys.back().second;
    }
};

// A pan-tilt-zoom camera: rotations about its centre are exact homographies
// of whatever it sees, here a photograph taken by a camera of focal length
// `photo_focal` (photograph pixels) from the same point.
struct PanTilt {
    cv::Size view, world;
    double photo_focal = 800, magnify = 1;  // view pixels per photograph pixel at zoom 1
    double tilt = 0;  // pitch about which the camera moves
    Path yaw, pitch, roll, zoom;

    cv::Matx33d at(int k) const {
        const cv::Matx33d photo(photo_focal, 0, (world.width - 1) / 2.0, 0, photo_focal, (world.height - 1) / 2.0, 0, 0, 1);
        const double f = photo_focal * magnify * zoom.at(k);
        const cv::Matx33d lens(f, 0, (view.width - 1) / 2.0, 0, f, (view.height - 1) / 2.0, 0, 0, 1);
        const double y = yaw.at(k), p = tilt + pitch.at(k), r = roll.at(k);
        const cv::Matx33d ry(std::cos(y), 0, std::sin(y), 0, 1, 0, -std::sin(y), 0, std::cos(y));
        const cv::Matx33d rx(1, 0, 0, 0, std::cos(p), -std::sin(p), 0, std::sin(p), std::cos(p));
        const cv::Matx33d rz(std::cos(r), -std::sin(r), 0, std::sin(r), std::cos(r), 0, 0, 0, 1);
        return lens * rz * rx * ry * photo.inv();
    }

    // Every view corner of every frame falls inside the photograph, `margin`
    // pixels from its edges.
    bool inside(int frames, double margin) const {
        for (int k = 1; k <= frames; ++k) {
            const cv::Matx33d back = at(k).inv();
            for (int i = 0; i < 4; ++i) {
                const cv::Vec3d c = back * cv::Vec3d(i & 1 ? view.width - 1 : 0, i & 2 ? view.height - 1 : 0, 1);
                if (c[2] <= 0) return false;
                const double x = c[0] / c[2], y = c[1] / c[2];
                if (x < margin || y < margin || x > world.width - 1 - margin || y > world.height - 1 - margin) return false;
            }
        }
        return true;
    }
};

// Keyframes of a pan: holds and moves whose peak speed is `speed` view
// pixels per frame at `focal` view pixels, over at most `range` radians.
Path pan_path(int frames, double range, double speed, double focal, cv::RNG& rng) {
    Path p;
    double value = uniform(rng, -0.5, 0.5) * range;
    int k = 1;
    p.keys.push_back({k, value});
    while (k < frames) {
        k += rng.uniform(8, 40);  // hold
        p.keys.push_back({k, value});
        double target = uniform(rng, -1, 1) * range;
        if (std::abs(target - value) < 0.3 * range) target = value > 0 ? -0.7 * range : 0.7 * range;
        // An eased move of length L frames peaks at 1.5 |delta| / L.
        const int length = std::max(10, static_cast<int>(1.5 * std::abs(target - value) * focal / speed));
        k += length;
        value = target;
        p.keys.push_back({k, value});
    }
    return p;
}

}  // namespace

// ---- pan-texture ----------------------------------------------------------------------

bool build_pan_texture(const SceneRecipe& recipe, Model& model, std::string&) {
    const cv::Size size(recipe.width, recipe.height);
    cv::RNG layout = stream(recipe.seed, recipe.kind, "layout");
    std::string source;
    const uint32_t salt = layout.next();
    double ground_top = 0.8;
    cv::Mat world = facade_world(cv::Size(), static_cast<int>(recipe.seed % 4), source, ground_top, salt);
    // The view shows 40 to 65 % of the photograph's width at zoom 1, and at
    // most 80 % of its height; where that would magnify the photograph, it
    // is scaled up first.
    const double share = uniform(layout, 0.4, 0.65);
    auto magnify_for = [&](const cv::Mat& w) {
        return std::max(size.width / (share * w.cols), size.height / (0.8 * w.rows));
    };
    double magnify = magnify_for(world);
    if (magnify > 1) {
        world = facade_world(cv::Size(static_cast<int>(std::ceil(world.cols * magnify)),
                                      static_cast<int>(std::ceil(world.rows * magnify))),
                             static_cast<int>(recipe.seed % 4), source, ground_top, salt);
        magnify = magnify_for(world);
    }
    model.note = "pan-texture: " + source;

    PanTilt cam;
    cam.view = size;
    cam.world = world.size();
    cam.photo_focal = world.cols / (2 * std::tan(0.5));
    cam.magnify = magnify;
    const double focal = cam.photo_focal * magnify;
    const double speed = uniform(layout, 0.3, 2.5);
    const int frames = recipe.frames;
    // Shrink the ranges until every view stays on the photograph.
    double room = 1.0;
    const double yaw_range = 0.5 * (1 - size.width / (magnify * world.cols)) * world.cols / cam.photo_focal;
    // Tilted down so that the view reaches the ground at the photograph's
    // foot (the view's centre row is cy + f tan(tilt)).
    const double centre_row = world.rows * 0.96 - 1 - size.height / (2 * magnify);
    cam.tilt = std::atan((centre_row - (world.rows - 1) / 2.0) / cam.photo_focal);
    const double pitch_range = 0.04 * world.rows / cam.photo_focal;
    const double zoom_to = uniform(layout, 1.0, 1.15), roll_to = uniform(layout, -1, 1) * 0.025;
    const int zoom_from = layout.uniform(1, std::max(2, frames / 2));
    for (int tries = 0; tries < 14; ++tries, room *= 0.8) {
        cv::RNG paths = stream(recipe.seed, recipe.kind, "paths");
        cam.yaw = pan_path(frames, 0.8 * yaw_range * room, speed, focal, paths);
        cam.pitch = pan_path(frames, pitch_range * room, speed * 0.3, focal, paths);
        cam.roll.keys = {{1, 0}, {frames, roll_to * room}};
        cam.zoom.keys = {{zoom_from, 1.0}, {zoom_from + frames / 3, 1 + (zoom_to - 1) * room}};
        if (cam.inside(frames, 3)) break;
        if (tries == 13) {
            cam.yaw.keys = {{1, 0}};
            cam.pitch.keys = {{1, 0}};
            cam.roll.keys = {{1, 0}};
            cam.zoom.keys = {{1, 1}};
        }
    }
    model.camera = random_sensor(layout);
    model.camera.supersample_view = true;
    model.camera.view = [cam](int k) { return cam.at(k); };
    model.homographies = true;
    model.ground = world;

    // People walking across the photographed place, in its own pixels, on
    // its ground where the camera sees it in every frame.
    double top = 0, bottom = world.rows;
    for (int k = 1; k <= frames; k += std::max(1, frames / 40)) {
        const cv::Matx33d back = cam.at(k).inv();
        for (int i = 0; i < 2; ++i) {
            const cv::Vec3d a = back * cv::Vec3d(size.width / 2.0, i ? size.height - 1.0 : 0.0, 1);
            (i ? bottom : top) = i ? std::min(bottom, a[1] / a[2]) : std::max(top, a[1] / a[2]);
        }
    }
    cv::RNG people = stream(recipe.seed, recipe.kind, "people");
    struct Passer {
        WalkerLook look;
        double y, x0, speed, height;  // world pixels, per frame
        int start;
    };
    auto passers = std::make_shared<std::vector<Passer>>();
    const double band = std::max(1.0, bottom - top);
    for (int i = people.uniform(3, 7); i > 0; --i) {
        Passer p;
        p.look = random_walker(people, 120, 0.1);
        const double lowest = std::min(bottom, world.rows - 2.0);
        const double highest = std::min(lowest, std::max(top + 0.4 * band, ground_top * world.rows));
        p.y = uniform(people, highest, lowest);
        p.height = band * uniform(people, 0.18, 0.4) * (0.6 + 0.4 * (p.y - top) / band);
        const double ppm = p.height / p.look.height;
        p.speed = (chance(people, 0.5) ? 1 : -1) * uniform(people, 0.8, 1.7) * ppm / kFps;
        // It passes near the middle of the view in frame `start`.
        p.start = people.uniform(1, frames + 1);
        const cv::Vec3d middle = cam.at(p.start).inv() * cv::Vec3d(size.width / 2.0, size.height / 2.0, 1);
        p.x0 = middle[0] / middle[2] + uniform(people, -0.4, 0.4) * size.width / magnify;
        passers->push_back(p);
    }
    model.draw = [passers](int k, FrameParts& parts) {
        for (const Passer& p : *passers) {
            const double x = p.x0 + p.speed * (k - p.start);
            WalkerPose pose;
            pose.facing_left = p.speed < 0;
            pose.phase = std::abs(p.speed) * (k - p.start) / (0.8 * p.height) * 2 * kPi;
            const Sprite sprite = draw_walker(p.look, pose, p.height);
            const cv::Point2d feet(x, p.y);
            Sprite under(cv::Rect2f(static_cast<float>(-0.3 * p.height), static_cast<float>(-0.06 * p.height),
                                    static_cast<float>(0.6 * p.height), static_cast<float>(0.12 * p.height)));
            under.ellipse(cv::Point2f(0, 0), cv::Size2f(static_cast<float>(0.18 * p.height), static_cast<float>(0.03 * p.height)), 0, 0);
            parts.effects.push_back({soften(place(under, feet), 0.03 * p.height + 0.5), 0.3f, false, true});
            parts.pieces.push_back({place(sprite, feet), Role::motion, -p.y});
        }
    };
    return true;
}

// ---- small-far ------------------------------------------------------------------------

bool build_small_far(const SceneRecipe& recipe, Model& model, std::string&) {
    const cv::Size size(recipe.width, recipe.height);
    cv::RNG layout = stream(recipe.seed, recipe.kind, "layout");
    const int margin = 4;
    const cv::Size world_size(size.width + 2 * margin, size.height + 2 * margin);
    std::string source;
    cv::Mat world = distant_world(world_size, static_cast<int>(recipe.seed), layout, source);
    // Haze over a long distance flattens the view a little.
    const double haze = uniform(layout, 0.65, 0.95), mean = cv::mean(world)[0];
    world = (world - mean) * haze + mean + uniform(layout, 0, 20);
    model.ground = world;
    model.note = "small-far: " + source;
    cv::Mat surround;
    cv::GaussianBlur(world, surround, cv::Size(), 4);

    // The mast sways: two vibrations and a slow wander, a fraction of a pixel.
    struct Shake {
        double a1, p1, f1, a2, p2, f2, wander;
        uint32_t salt;
    } shake{uniform(layout, 0.1, 0.4), uniform(layout, 6, 14), uniform(layout, 0, 2 * kPi), uniform(layout, 0.05, 0.25),
            uniform(layout, 15, 40), uniform(layout, 0, 2 * kPi), uniform(layout, 0.05, 0.3), layout.next()};
    model.camera = random_sensor(layout);
    model.camera.blur = uniform(layout, 0.65, 1.0);
    model.camera.supersample_view = true;
    model.camera.view = [shake, margin](int k) {
        auto wobble = [&](int axis) {
            const double phase = axis ? 1.7 : 0;
            return shake.a1 * std::sin(2 * kPi * k / shake.p1 + shake.f1 + phase) +
                   shake.a2 * std::sin(2 * kPi * k / shake.p2 + shake.f2 + 2 * phase) +
                   shake.wander * value_noise(k / 60.0, axis * 17.0, shake.salt);
        };
        return cv::Matx33d(1, 0, -margin - wobble(0), 0, 1, -margin - wobble(1), 0, 0, 1);
    };

    struct Dot {
        Sprite sprite;
        cv::Point2d from, velocity;  // world pixels, per frame
        int stop_at = 1 << 30, stop_frames = 0;
        double angle = 0;
    };
    cv::RNG movers = stream(recipe.seed, recipe.kind, "movers");
    auto dots = std::make_shared<std::vector<Dot>>();
    const int count = static_cast<int>(uniform(layout, 8, 25) * size.area() / (240.0 * 180.0)) + 2;
    for (int i = 0; i < count; ++i) {
        Dot d;
        const bool vehicle = chance(movers, 0.45);
        d.from = cv::Point2d(uniform(movers, 0, world_size.width), uniform(movers, 0, world_size.height));
        const cv::Point cell(std::clamp(static_cast<int>(d.from.x), 0, world.cols - 1),
                             std::clamp(static_cast<int>(d.from.y), 0, world.rows - 1));
        const double behind = surround.at<float>(cell);
        const double contrast = uniform(movers, 12, 60) * (chance(movers, 0.55) ? -1 : 1);
        const float grey = static_cast<float>(std::clamp(behind + contrast, 5.0, 250.0));
        const double heading = uniform(movers, 0, 2 * kPi);
        const double speed = vehicle ? uniform(movers, 0.25, 0.9) : uniform(movers, 0.08, 0.3);
        d.velocity = cv::Point2d(std::cos(heading), std::sin(heading)) * speed;
        if (vehicle) {
            const double l = uniform(movers, 4.5, 8), w = uniform(movers, 2.5, 4.5);
            d.sprite = Sprite(cv::Rect2f(static_cast<float>(-l / 2 - 1), static_cast<float>(-w / 2 - 1),
                                         static_cast<float>(l + 2), static_cast<float>(w + 2)));
            d.sprite.rounded_rect(cv::Rect2f(static_cast<float>(-l / 2), static_cast<float>(-w / 2),
                                             static_cast<float>(l), static_cast<float>(w)),
                                  static_cast<float>(w * 0.25), grey);
            d.sprite.rounded_rect(cv::Rect2f(static_cast<float>(-l * 0.2), static_cast<float>(-w * 0.35),
                                             static_cast<float>(l * 0.35), static_cast<float>(w * 0.7)),
                                  0.5f, static_cast<float>(grey * 0.8));
            d.angle = heading;
        } else {
            const double w = uniform(movers, 2.0, 3.0), h = uniform(movers, 3.0, 5.0);
            d.sprite = Sprite(cv::Rect2f(static_cast<float>(-w), static_cast<float>(-h - 1.5),
                                         static_cast<float>(2 * w), static_cast<float>(h + 3)));
            d.sprite.ellipse(cv::Point2f(0, static_cast<float>(-h / 2)),
                             cv::Size2f(static_cast<float>(w / 2), static_cast<float>(h / 2)), 0, grey);
            d.sprite.ellipse(cv::Point2f(0, static_cast<float>(-h)), cv::Size2f(0.8f, 0.8f), 0,
                             static_cast<float>(std::clamp(grey + uniform(movers, -30, 30), 5.0, 250.0)));
        }
        if (chance(movers, 0.25)) {
            d.stop_at = movers.uniform(1, std::max(2, recipe.frames));
            d.stop_frames = movers.uniform(20, 80);
        }
        dots->push_back(std::move(d));
    }
    const bool sunny = chance(layout, 0.5);
    const cv::Point2d sun = cv::Point2d(uniform(layout, -1, 1), uniform(layout, 0.3, 1)) * 1.2;
    model.draw = [dots, sunny, sun, world_size](int k, FrameParts& parts) {
        for (const Dot& d : *dots) {
            // Frames spent moving: all but those of its stop.
            const int moving = k < d.stop_at ? k : std::max(d.stop_at, k - d.stop_frames);
            cv::Point2d at = d.from + d.velocity * moving;
            // Out at one edge, in again at the other, like a steady stream.
            at.x = std::fmod(std::fmod(at.x + 10, world_size.width + 20) + world_size.width + 20, world_size.width + 20) - 10;
            at.y = std::fmod(std::fmod(at.y + 10, world_size.height + 20) + world_size.height + 20, world_size.height + 20) - 10;
            const Stamp body = place(d.sprite, at, d.angle);
            parts.pieces.push_back({body, Role::motion, 0});
            if (sunny) parts.effects.push_back({soften(place(d.sprite, at + sun, d.angle), 0.5), 0.3f, false, true});
        }
    };
    return true;
}

}  // namespace kxscene
