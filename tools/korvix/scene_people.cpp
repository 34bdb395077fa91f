// Scenes of people seen by a camera on a wall or a mast: a busy square, a
// hall where things are left, taken and moved, people who stood still while
// the camera learnt and then leave, dim scenes where people differ little
// from the floor, and a corridor with a polished floor.
#include "scene_model.h"
#include "scene_traffic.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>

namespace kxscene {

namespace {

constexpr double kPi = 3.14159265358979323846;

// How long an object that was put down stays marked as motion before its
// truth becomes "unknown": see the help text of gen-scenes.
constexpr int kSettleFrames = 25;

double distance(cv::Point2d a, cv::Point2d b) { return std::hypot(a.x - b.x, a.y - b.y); }

cv::Point2d pick(const std::vector<cv::Point2d>& points, cv::RNG& rng) {
    return points[static_cast<size_t>(rng.uniform(0, static_cast<int>(points.size())))];
}

// An exit at least `min_apart` metres from `from`, when there is one.
cv::Point2d pick_apart(const std::vector<cv::Point2d>& points, cv::Point2d from, double min_apart, cv::RNG& rng) {
    for (int tries = 0; tries < 20; ++tries) {
        const cv::Point2d p = pick(points, rng);
        if (distance(p, from) >= min_apart) return p;
    }
    return pick(points, rng);
}

double walking_speed(cv::RNG& rng) {
    return chance(rng, 0.12) ? uniform(rng, 0.5, 0.8) : uniform(rng, 0.95, 1.6);
}

cv::Point2d right_of(cv::Point2d heading) { return {heading.y, -heading.x}; }

WalkerDrawing outdoor_drawing(cv::RNG& rng, const Hall& hall) {
    WalkerDrawing how;
    how.contact = uniform(rng, 0.18, 0.3);
    if (hall.shade < 1 || chance(rng, 0.3)) {
        const double angle = uniform(rng, 0, 2 * kPi), length = uniform(rng, 0.4, 1.4);
        how.sun = cv::Point2d(std::cos(angle), std::sin(angle)) * length;
        how.shadow = uniform(rng, 0.3, 0.5);
    }
    return how;
}

// Walkers that come in at one edge and go out at another, now and then
// stopping for two to six seconds, sometimes in pairs; spread over time so
// that about `crowd` of them are in view, already walking in the first frame.
std::vector<Walker> passers_by(const Doorways& doors, double ground, double close, double crowd, int first, int frames,
                               cv::RNG& rng) {
    std::vector<Walker> out;
    if (doors.edges.size() < 2) return out;
    // Arrivals per frame so that `crowd` are in view on average: the mean
    // route's length over the mean walking speed is the time each spends.
    double length = 0;
    for (int i = 0; i < 40; ++i) {
        const cv::Point2d a = pick(doors.edges, rng);
        length += distance(a, pick_apart(doors.edges, a, 6, rng)) / 40;
    }
    const double rate = crowd / (std::max(4.0, length) / 1.25 * kFps);
    for (int f = first; f <= frames; ++f) {
        if (!chance(rng, rate)) continue;
        Walker w;
        w.look = random_walker(rng, ground, close);
        w.speed = walking_speed(rng);
        const cv::Point2d entry = pick(doors.edges, rng), exit = pick_apart(doors.edges, entry, 6, rng);
        w.route = {entry};
        if (!doors.inside.empty() && chance(rng, 0.35)) w.route.push_back(pick(doors.inside, rng));
        w.route.push_back(exit);
        if (chance(rng, 0.2)) {
            // Stops somewhere on the way: to look, to phone, to wait.
            const double share = uniform(rng, 0.3, 0.7);
            w.route.insert(w.route.end() - 1, w.route[w.route.size() - 2] * (1 - share) + exit * share);
            w.stops.push_back({static_cast<int>(w.route.size()) - 2, rng.uniform(50, 150)});
        }
        w.start = f;
        w.walk(frames);
        out.push_back(w);
        if (chance(rng, 0.25)) {
            // A companion beside them.
            Walker mate = w;
            mate.look = random_walker(rng, ground, close);
            const cv::Point2d d = exit - entry;
            const cv::Point2d side = right_of(d * (1 / std::max(1e-6, std::hypot(d.x, d.y)))) * uniform(rng, 0.5, 0.8);
            for (cv::Point2d& p : mate.route) p += side;
            mate.walk(frames);
            out.push_back(mate);
        }
    }
    return out;
}

// A hall for a view of `size` whose floor shows enough room to walk.
Hall hall_for(cv::Size size, bool indoor, cv::RNG& rng) {
    Hall hall;
    for (int tries = 0; tries < 10; ++tries) {
        hall = random_hall(size, indoor, rng);
        if (doorways(hall, size, 40).edges.size() >= 4) break;
    }
    return hall;
}

CameraModel people_camera(cv::RNG& rng, double agc_max) {
    CameraModel camera = random_sensor(rng);
    camera.agc_strength = uniform(rng, 0, agc_max);
    camera.agc_rate = uniform(rng, 0.04, 0.12);
    return camera;
}

// The floor, the camera and the walkers' drawing of a scene in a hall or a
// square; false with a message when the camera sees too little floor.
struct HallStage {
    Hall hall;
    Doorways doors;
    WalkerDrawing how;
};

bool set_up_hall(const Hall& hall, cv::Size size, double reach, const std::string& kind, cv::RNG& layout,
                 Model& model, HallStage& out, std::string& error) {
    out.hall = hall;
    out.doors = doorways(hall, size, reach);
    if (out.doors.edges.size() < 2 || out.doors.inside.empty()) {
        error = kind + ": the camera sees too little floor";
        return false;
    }
    model.ground = render_hall(hall, size);
    model.camera = people_camera(layout, 0.3);
    out.how = hall.indoor ? WalkerDrawing() : outdoor_drawing(layout, hall);
    out.how.gloss = hall.gloss;
    return true;
}

}  // namespace

// ---- crowd ----------------------------------------------------------------------------

bool build_crowd(const SceneRecipe& recipe, Model& model, std::string& error) {
    const cv::Size size(recipe.width, recipe.height);
    cv::RNG layout = stream(recipe.seed, recipe.kind, "layout");
    HallStage stage;
    if (!set_up_hall(hall_for(size, false, layout), size, 40, recipe.kind, layout, model, stage, error)) return false;
    const Hall& hall = stage.hall;
    const Doorways& doors = stage.doors;
    const WalkerDrawing how = stage.how;
    const Clouds clouds = random_clouds(layout, size);
    cv::RNG people = stream(recipe.seed, recipe.kind, "people");
    const double crowd = uniform(layout, 10, 26) * std::sqrt(size.area() / (240.0 * 180.0));
    auto walkers = std::make_shared<std::vector<Walker>>(
        passers_by(doors, hall.floor_grey, 0.15, crowd, -400, recipe.frames, people));
    // A few people stand for some seconds from the start, then walk off.
    for (int i = layout.uniform(1, 4); i > 0 && !doors.inside.empty(); --i) {
        Walker w;
        w.look = random_walker(people, hall.floor_grey, 0.15);
        w.speed = walking_speed(people);
        w.route = {pick(doors.inside, people), pick(doors.edges, people)};
        w.start = -30;
        w.stops.push_back({0, 30 + people.uniform(50, 200)});
        w.walk(recipe.frames);
        walkers->push_back(w);
    }
    model.draw = [hall, walkers, how, clouds, size](int k, FrameParts& parts) {
        for (const Walker& w : *walkers) draw_walker_in_hall(hall, w, k, Role::motion, how, parts);
        parts.light = clouds.light(size, k);
    };
    return true;
}

// ---- ghosts ---------------------------------------------------------------------------

bool build_ghosts(const SceneRecipe& recipe, Model& model, std::string& error) {
    const cv::Size size(recipe.width, recipe.height);
    cv::RNG layout = stream(recipe.seed, recipe.kind, "layout");
    // Cars that stood in a car park while the camera learnt and drive off,
    // or people who stood in a hall or square and walk away.
    if (chance(layout, 0.5)) return build_parking_ghosts(recipe, model, layout);
    HallStage stage;
    if (!set_up_hall(hall_for(size, chance(layout, 0.5), layout), size, 25, recipe.kind, layout, model, stage, error))
        return false;
    const Hall& hall = stage.hall;
    const Doorways& doors = stage.doors;
    const WalkerDrawing how = stage.how;
    model.note = std::string("ghosts: people standing in ") + (hall.indoor ? "a hall" : "a square");
    cv::RNG people = stream(recipe.seed, recipe.kind, "people");
    struct Leaver {
        Walker walker;
        int leaves;
    };
    auto leavers = std::make_shared<std::vector<Leaver>>();
    const int groups = layout.uniform(2, 5);
    for (int g = 0; g < groups; ++g) {
        const int leaves = g == 0 ? recipe.first_scored + layout.uniform(-5, 15)
                                  : layout.uniform(recipe.first_scored + 15, std::max(recipe.first_scored + 16, recipe.frames * 3 / 4));
        const cv::Point2d centre = pick(doors.inside, layout);
        const cv::Point2d exit = pick_apart(doors.edges, centre, 5, layout);
        for (int i = layout.uniform(1, 4); i > 0; --i) {
            Leaver l;
            l.leaves = leaves + layout.uniform(0, 10);
            Walker& w = l.walker;
            w.look = random_walker(people, hall.floor_grey, 0.1);
            w.speed = walking_speed(people);
            const double angle = uniform(layout, 0, 2 * kPi);
            w.route = {centre + cv::Point2d(std::cos(angle), std::sin(angle)) * (i == 1 ? 0.0 : 0.7), exit};
            w.start = -40;
            w.stops.push_back({0, l.leaves - w.start});
            w.walk(recipe.frames);
            leavers->push_back(l);
        }
    }
    auto walkers = std::make_shared<std::vector<Walker>>(
        passers_by(doors, hall.floor_grey, 0.1, uniform(layout, 2, 6), -300, recipe.frames, people));
    model.draw = [hall, leavers, walkers, how](int k, FrameParts& parts) {
        // Until they leave, people who stood there from the start are part of
        // the background; the floor they uncover is background too.
        for (const Leaver& l : *leavers)
            draw_walker_in_hall(hall, l.walker, k, k < l.leaves ? Role::background : Role::motion, how, parts);
        for (const Walker& w : *walkers) draw_walker_in_hall(hall, w, k, Role::motion, how, parts);
    };
    return true;
}

// ---- abandoned ------------------------------------------------------------------------

namespace {

Box3 random_object(cv::RNG& rng, double floor_grey) {
    Box3 b;
    const double kind = uniform(rng, 0, 1);
    if (kind < 0.3) {  // suitcase
        b.width = uniform(rng, 0.4, 0.5), b.depth = uniform(rng, 0.22, 0.3), b.height = uniform(rng, 0.55, 0.75);
    } else if (kind < 0.55) {  // bag
        b.width = uniform(rng, 0.35, 0.55), b.depth = uniform(rng, 0.25, 0.35), b.height = uniform(rng, 0.28, 0.4);
    } else if (kind < 0.8) {  // cardboard box
        b.width = uniform(rng, 0.35, 0.6), b.depth = uniform(rng, 0.3, 0.5), b.height = uniform(rng, 0.3, 0.5);
    } else {  // backpack
        b.width = uniform(rng, 0.28, 0.34), b.depth = uniform(rng, 0.18, 0.25), b.height = uniform(rng, 0.4, 0.5);
    }
    b.grey = static_cast<float>(chance(rng, 0.2) ? floor_grey + uniform(rng, -12, 12) : uniform(rng, 30, 210));
    b.yaw = uniform(rng, 0, kPi);
    return b;
}

// Something carried by a walker, put down or picked up.
struct Carried {
    Box3 box;
    cv::Point2d rest;         // where it stands when not carried
    int held_from = INT_MIN / 2;  // frames in which it is in a hand ...
    int held_to = 1 << 30;
    int lowered = 1 << 30;     // frame in which it comes to rest after being put down
    int lifted = 1 << 30;      // frame in which a lift starts (taken or moved)
    cv::Point2d rest_after;    // where it rests after a move
    const Walker* carrier = nullptr;
    bool present_at_start = false;
};

}  // namespace

bool build_abandoned(const SceneRecipe& recipe, Model& model, std::string& error) {
    const cv::Size size(recipe.width, recipe.height);
    cv::RNG layout = stream(recipe.seed, recipe.kind, "layout");
    Hall site = hall_for(size, chance(layout, 0.7), layout);
    if (!site.indoor) {
        // A station platform or a forecourt: a camera lower and nearer than
        // over a square, so that a bag is more than a few pixels.
        site.camera = make_pinhole(size, uniform(layout, 3.5, 6), uniform(layout, 0.35, 0.6), site.camera.yaw,
                                   uniform(layout, 0.9, 1.2));
    }
    HallStage stage;
    if (!set_up_hall(site, size, 14, recipe.kind, layout, model, stage, error)) return false;
    const Hall& hall = stage.hall;
    const Doorways& doors = stage.doors;
    const WalkerDrawing how = stage.how;
    model.note = std::string("abandoned: ") + (hall.indoor ? "a hall" : "a forecourt");
    cv::RNG people = stream(recipe.seed, recipe.kind, "people");

    // Furniture that stays: benches, bins, crates.
    auto furniture = std::make_shared<std::vector<Box3>>();
    for (int i = layout.uniform(1, 4); i > 0; --i) {
        Box3 b = random_object(layout, hall.floor_grey);
        if (chance(layout, 0.5)) b.width = uniform(layout, 1.2, 1.8), b.height = uniform(layout, 0.4, 0.5);
        const cv::Point2d at = pick(doors.inside, layout);
        b.x = at.x;
        b.z = at.y;
        furniture->push_back(b);
    }

    // The events: at least one object left and one taken; a third or fourth
    // left, taken or moved.
    const int events = layout.uniform(2, 5);
    const int span_from = recipe.first_scored + 10, span_to = std::max(span_from + 1, recipe.frames - 70);
    auto carriers = std::make_shared<std::vector<Walker>>();
    carriers->reserve(static_cast<size_t>(events));
    auto objects = std::make_shared<std::vector<Carried>>();
    for (int e = 0; e < events; ++e) {
        const int type = e == 0 ? 0 : e == 1 ? 1 : layout.uniform(0, 3);  // 0 left, 1 taken, 2 moved
        const int action = span_from + (span_to - span_from) * (e + 1) / (events + 1) + layout.uniform(-10, 10);
        Carried c;
        c.box = random_object(layout, hall.floor_grey);
        c.rest = pick(doors.inside, layout);
        Walker w;
        w.look = random_walker(people, hall.floor_grey, 0.1);
        w.speed = uniform(people, 0.9, 1.4);
        const cv::Point2d entry = pick_apart(doors.edges, c.rest, 3, layout);
        const cv::Point2d exit = pick_apart(doors.edges, c.rest, 3, layout);
        const cv::Point2d in = c.rest - entry;
        const cv::Point2d side = right_of(in * (1 / std::max(1e-6, std::hypot(in.x, in.y)))) * 0.3;
        const cv::Point2d stand = c.rest - side;
        w.route = {entry, stand};
        if (type == 2) {
            cv::Point2d to = c.rest;
            for (int tries = 0; tries < 20 && (distance(to, c.rest) < 2 || distance(to, c.rest) > 5); ++tries)
                to = pick(doors.inside, layout);
            c.rest_after = to;
            w.route.push_back(to - side);
        }
        w.route.push_back(exit);
        w.stops.push_back({1, 40});
        if (type == 2) w.stops.push_back({2, 40});
        // Start so that the walker reaches the object at `action`.
        w.start = action - static_cast<int>(std::ceil(distance(entry, stand) / (w.speed / kFps)));
        carriers->push_back(w);
        std::vector<int> arrivals = carriers->back().walk(recipe.frames);
        c.carrier = &carriers->back();
        const int at_object = arrivals[1] == INT_MIN ? action : arrivals[1];
        if (type == 0) {
            c.held_from = INT_MIN / 2;
            c.held_to = at_object + 8;
            c.lowered = at_object + 20;
            c.rest_after = c.rest;
        } else {
            c.present_at_start = true;
            c.lifted = at_object + 8;
            c.held_from = at_object + 20;
            if (type == 2) {
                const int at_target = arrivals[2] == INT_MIN ? at_object + 60 : arrivals[2];
                c.held_to = at_target + 8;
                c.lowered = at_target + 20;
            }
        }
        objects->push_back(c);
    }
    auto walkers = std::make_shared<std::vector<Walker>>(
        passers_by(doors, hall.floor_grey, 0.1, uniform(layout, 1, 3), -300, recipe.frames, people));

    model.draw = [hall, furniture, objects, carriers, walkers, how](int k, FrameParts& parts) {
        const Pinhole& cam = hall.camera;
        auto add_box = [&](const Box3& b, Role role) {
            const double light = hall.light_at(b.x, b.z);
            const Sprite sprite = draw_box(cam, b, light);
            parts.pieces.push_back({place(sprite, cv::Point2d(0, 0)), role, cam.depth({b.x, b.lift, b.z})});
            if (b.lift < 0.05) {
                // Darker floor right under the object.
                Box3 base = b;
                base.height = 0.01;
                base.width += 0.06;
                base.depth += 0.06;
                const Sprite under = draw_box(cam, base, 0);
                parts.effects.push_back({soften(place(under, cv::Point2d(0, 0)), 1.0), 0.35f, false, role == Role::motion});
            }
        };
        for (const Box3& b : *furniture) add_box(b, Role::background);
        for (const Carried& c : *objects) {
            Box3 b = c.box;
            Role role = Role::motion;
            // The hand's place: beside the walker, at the height of a hand.
            const WalkerState& st = c.carrier->state(k);
            const cv::Point2d hand = st.present ? st.at + right_of(st.heading) * 0.3 : c.rest;
            const double hand_lift = std::max(0.05, 0.72 - b.height);
            auto between = [](cv::Point2d a, cv::Point2d b2, double t) { return a + (b2 - a) * t; };
            cv::Point2d at;
            if (c.present_at_start && k < c.lifted) {
                at = c.rest;
                role = Role::background;
            } else if (c.present_at_start && k < c.held_from) {
                const double t = (k - c.lifted) / static_cast<double>(c.held_from - c.lifted);
                at = between(c.rest, hand, t);
                b.lift = hand_lift * t;
            } else if (k < c.held_to) {
                if (!st.present) continue;  // carried out of view, or not yet in
                at = hand;
                b.lift = hand_lift;
            } else if (k < c.lowered) {
                const double t = (k - c.held_to) / static_cast<double>(c.lowered - c.held_to);
                at = between(hand, c.rest_after, t);
                b.lift = hand_lift * (1 - t);
            } else {
                at = c.rest_after;
                // Left where it is: motion while it has just come to rest,
                // then not scored (whether it should be kept or absorbed is
                // the user's choice).
                role = k < c.lowered + kSettleFrames ? Role::motion : Role::unknown;
            }
            b.x = at.x;
            b.z = at.y;
            add_box(b, role);
        }
        for (const Walker& w : *carriers) draw_walker_in_hall(hall, w, k, Role::motion, how, parts);
        for (const Walker& w : *walkers) draw_walker_in_hall(hall, w, k, Role::motion, how, parts);
    };
    return true;
}

// ---- low-contrast ---------------------------------------------------------------------

bool build_low_contrast(const SceneRecipe& recipe, Model& model, std::string& error) {
    const cv::Size size(recipe.width, recipe.height);
    cv::RNG layout = stream(recipe.seed, recipe.kind, "layout");
    if (chance(layout, 0.5)) return build_dim_road(recipe, model, layout);
    const bool night = chance(layout, 0.5);
    Hall hall = hall_for(size, chance(layout, 0.5), layout);
    if (night) hall.shade = 1;  // no sun
    model.note = std::string("low-contrast: people in ") + (hall.indoor ? "a hall" : "a square") +
                 (night ? " at night" : " in fog");
    const Doorways doors = doorways(hall, size, 30);
    if (doors.edges.size() < 2) {
        error = "low-contrast: the camera sees no floor";
        return false;
    }
    // Night or fog: the floor's contrasts squeezed, its fine grain kept.
    cv::Mat ground = render_hall(hall, size);
    const double level = night ? uniform(layout, 40, 70) : uniform(layout, 130, 175);
    ground = (ground - cv::mean(ground)[0]) * uniform(layout, 0.2, 0.35) + level;
    ground += noise_image(size, 0, uniform(layout, 2, 4), 1.5, 2, layout.next());
    model.ground = ground;
    // What a walker is seen against: the floor around it, blurred.
    cv::Mat surround;
    cv::GaussianBlur(ground, surround, cv::Size(), std::max(2.0, size.width / 40.0));
    model.camera = random_sensor(layout, night);
    model.camera.agc_strength = uniform(layout, 0.1, 0.4);
    WalkerDrawing how;
    how.contact = static_cast<float>(uniform(layout, 0.02, 0.05));
    cv::RNG people = stream(recipe.seed, recipe.kind, "people");
    auto walkers = std::make_shared<std::vector<Walker>>(
        passers_by(doors, level, 0, uniform(layout, 3, 9), -300, recipe.frames, people));
    // Each walker's parts keep their own offsets of 6 to 12 grey levels from
    // what is behind them.
    struct Offsets {
        float hair, skin, top, trousers, shoes, pack;
    };
    auto offsets = std::make_shared<std::vector<Offsets>>();
    auto offset = [&people]() { return static_cast<float>((chance(people, 0.5) ? 1 : -1) * uniform(people, 6, 12)); };
    for (size_t i = 0; i < walkers->size(); ++i) offsets->push_back({offset(), offset(), offset(), offset(), offset(), offset()});
    model.draw = [hall, walkers, offsets, how, surround](int k, FrameParts& parts) {
        for (size_t i = 0; i < walkers->size(); ++i) {
            Walker w = (*walkers)[i];
            const WalkerState& st = w.state(k);
            if (!st.present) continue;
            const cv::Point2d feet = hall.camera.project({st.at.x, 0, st.at.y});
            const double h = hall.camera.height_px(st.at.x, st.at.y, w.look.height);
            const int x = std::clamp(static_cast<int>(feet.x), 0, surround.cols - 1);
            const int y = std::clamp(static_cast<int>(feet.y - h / 2), 0, surround.rows - 1);
            const float behind = surround.at<float>(y, x);
            const Offsets& o = (*offsets)[i];
            w.look.hair = behind + o.hair;
            w.look.skin = behind + o.skin;
            w.look.top = behind + o.top;
            w.look.trousers = behind + o.trousers;
            w.look.shoes = behind + o.shoes;
            w.look.pack = behind + o.pack;
            draw_walker_in_hall(hall, w, k, Role::motion, how, parts, 1.0);
        }
    };
    return true;
}

// ---- corridor -------------------------------------------------------------------------

bool build_corridor(const SceneRecipe& recipe, Model& model, std::string&) {
    const cv::Size size(recipe.width, recipe.height);
    cv::RNG layout = stream(recipe.seed, recipe.kind, "layout");
    Hall hall = random_hall(size, true, layout);
    hall.ceiling = uniform(layout, 2.6, 3.2);
    hall.camera = make_pinhole(size, hall.ceiling - uniform(layout, 0.1, 0.3), uniform(layout, 0.12, 0.35),
                               uniform(layout, -0.12, 0.12), uniform(layout, 0.9, 1.3));
    hall.half_width = uniform(layout, 1.1, 2.2);
    hall.back = uniform(layout, 18, 45);
    hall.gloss = uniform(layout, 0.15, 0.35);
    hall.pools = uniform(layout, 0.2, 0.45);
    hall.pool_spacing = uniform(layout, 2.5, 5);
    model.ground = render_hall(hall, size);
    // Fluorescent tubes beat with the frame rate; the gain follows people
    // who come close and fill the view.
    model.camera = random_sensor(layout);
    model.camera.agc_strength = uniform(layout, 0.5, 0.85);
    model.camera.agc_rate = uniform(layout, 0.05, 0.15);
    model.camera.flicker = uniform(layout, 0.004, 0.015);
    model.camera.flicker_period = uniform(layout, 6, 30);
    model.camera.flicker_phase = uniform(layout, 0, 2 * kPi);
    WalkerDrawing how;
    how.gloss = hall.gloss;
    how.contact = uniform(layout, 0.2, 0.35);

    cv::RNG people = stream(recipe.seed, recipe.kind, "people");
    const double lane = hall.half_width - 0.4;
    auto far_end = [&]() { return cv::Point2d(uniform(people, -lane, lane), hall.back - uniform(people, 1, 3)); };
    auto near_end = [&]() { return cv::Point2d(uniform(people, -lane, lane), uniform(people, 0.3, 0.8)); };
    auto door = [&]() {
        return cv::Point2d((chance(people, 0.5) ? 1 : -1) * hall.half_width, uniform(people, 3, hall.back * 0.6));
    };
    auto walkers = std::make_shared<std::vector<Walker>>();
    const double busy = uniform(layout, 2, 5);
    const double rate = busy / (hall.back / 1.3 * kFps);
    for (int f = -600; f <= recipe.frames; ++f) {
        if (!chance(people, rate)) continue;
        Walker w;
        w.look = random_walker(people, hall.floor_grey, 0.1);
        w.speed = walking_speed(people);
        const double route = uniform(people, 0, 1);
        if (route < 0.4) {
            w.route = {far_end(), near_end()};
        } else if (route < 0.75) {
            w.route = {near_end(), far_end()};
        } else {
            const cv::Point2d d = door();
            w.route = {d, cv::Point2d(d.x * 0.7, d.y), chance(people, 0.5) ? far_end() : near_end()};
        }
        w.start = f;
        w.walk(recipe.frames);
        walkers->push_back(w);
    }
    // Someone comes right up to the camera, stops there for a while and
    // leaves under it: large, filling much of the view.
    for (int i = 0; i < std::max(1, recipe.frames / 150); ++i) {
        Walker w;
        w.look = random_walker(people, hall.floor_grey, 0.1);
        w.speed = uniform(people, 0.9, 1.3);
        const cv::Point2d close(uniform(people, -0.4, 0.4) * lane, uniform(people, 1.4, 2.4));
        w.route = {far_end(), close, near_end()};
        w.stops.push_back({1, people.uniform(30, 100)});
        const int at_close = recipe.first_scored + (recipe.frames - recipe.first_scored) * (i + 1) / (recipe.frames / 150 + 2);
        w.start = at_close - static_cast<int>(distance(w.route[0], close) / (w.speed / kFps));
        w.walk(recipe.frames);
        walkers->push_back(w);
    }
    model.draw = [hall, walkers, how](int k, FrameParts& parts) {
        for (const Walker& w : *walkers) draw_walker_in_hall(hall, w, k, Role::motion, how, parts);
    };
    return true;
}

}  // namespace kxscene
