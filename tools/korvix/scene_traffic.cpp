// Roads and car parks seen from above: traffic that follows its leaders
// (accelerating, braking, queueing at signals, changing lanes), parked cars
// that pull out and leave, and the same traffic at night or in fog.
#include "scene_traffic.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>

namespace kxscene {

namespace {

// Builds two kinds of top-down scenes and hands each to the caller as a Model with a ground
// picture, a camera and a draw function. Road scenes run a Traffic simulation: step() moves the
// cars along their lanes, then removes and adds cars, and draw() turns the result into body pieces
// and shadow effects. Because that state advances with the frames, the draw functions of the road
// scenes must be called once per frame in rising order, after the warm-up steps. The car park
// instead lays down one pose per frame in advance and looks them up by frame number. Both share
// the vehicle shadow code, and their random choices come from streams derived from the recipe.
constexpr double kPi = 3.14159265358979323846;
// Seconds per frame: speeds are in metres per second and become metres per frame when multiplied
// by this.
constexpr double kDt = 1.0 / kFps;

// The slope is zero at both ends, so a sideways move starts and ends gently. Input outside 0 to 1
// is clamped; 0.25 gives 0.0625 * 2.5 = 0.156.
double smoothstep(double t) {
    t = std::clamp(t, 0.0, 1.0);
    return t * t * (3 - 2 * t);
}

}  // namespace

// ---- Traffic ------------------------------------------------------------------

bool Signal::red(int frame) const {
    if (!present) return false;
    const int cycle = red_frames + green_frames;
    // The second modulo brings negative frames, which the warm-up uses, into 0 to cycle - 1. With
    // 50 red and 60 green frames and no offset, frame -5 becomes 105 and is green.
    const int at = ((frame + offset) % cycle + cycle) % cycle;
    return at < red_frames;
}

// Entry and exit lie 14 m outside the visible range, so cars appear and vanish out of view. For a
// range of -30 to 40 m, direction 0 runs from x = -44 to 54 and direction 1, whose x is -s, from
// -54 to 44. INT_MIN makes a first car due in all lanes at the first step, even at a negative
// frame.
Traffic::Traffic(const Road& r, cv::RNG rng, LookMaker make_look) : road(r), rng_(rng), make_look_(std::move(make_look)) {
    double from = 0, to = 0;
    road.visible(0, from, to);
    // Direction 0 drives towards +s, direction 1 towards -s; x is the
    // distance driven, growing in both.
    enter_[0] = from - 14;
    leave_[0] = to + 14;
    enter_[1] = -to - 14;
    leave_[1] = -from + 14;
    for (int d = 0; d < 2; ++d)
        for (int l = 0; l < 4; ++l) next_arrival_[d][l] = INT_MIN;
}

// The simulation compares cars by x alone, so the same code serves both directions; the sign comes
// back here, when a road position is needed.
double Traffic::s_of(const Car& c) const { return c.direction == 0 ? c.x : -c.x; }

// Advances the cars by one frame. The frame number matters to the signals and arrivals, while the
// motion itself builds on the previous call, so skipping or repeating a call changes the traffic.
void Traffic::step(int frame) {
    // Lanes: each car's leader is the nearest car ahead in its lane.
    std::vector<Car*> order;
    for (Car& c : cars) order.push_back(&c);
    // Front to back: a leader has already moved when its follower measures the gap to it.
    std::sort(order.begin(), order.end(), [](const Car* a, const Car* b) { return a->x > b->x; });
    for (Car* c : order) {
        const Car* leader = nullptr;
        for (const Car* o : order) {
            // The strict comparison of x keeps two cars level with each other from both being the
            // other's leader. A car in the middle of a lane change already counts in its new lane,
            // since lane is switched when the change starts.
            if (o == c || o->direction != c->direction || o->lane != c->lane || o->x <= c->x) continue;
            if (!leader || o->x < leader->x) leader = o;
        }
        double desired = c->desired;
        // Now and then a driver slows for 30 to 89 frames to between 15 and 50 % of the wished
        // speed, which breaks up an even flow and makes followers brake.
        if (c->hesitation > 0) {
            desired *= c->hesitation_factor;
            --c->hesitation;
        } else if (chance(rng_, hesitation)) {
            c->hesitation = rng_.uniform(30, 90);
            c->hesitation_factor = uniform(rng_, 0.15, 0.5);
        }
        const double length = c->look.length;
        // With no leader the huge gap makes the braking term below vanish, and the car's own speed
        // as lead_speed makes the speed difference zero.
        double gap = 1e9, lead_speed = c->v;
        if (leader) {
            gap = leader->x - c->x - (leader->look.length + length) / 2;
            lead_speed = leader->v;
        }
        const Signal& sig = signals[c->direction];
        if (sig.red(frame)) {
            // Measured from the front bumper, as x is the car's centre.
            const double to_line = sig.x - (c->x + length / 2);
            // Cars that could stop at 3 m/s^2 do; the others drive on.
            if (to_line > -0.5 && to_line > c->v * c->v / 6.0 - 1.0 && to_line < gap) {
                // The line acts as a standing obstacle; the lower bound keeps the division by gap
                // finite.
                gap = std::max(0.1, to_line);
                lead_speed = 0;
            }
        }
        // Intelligent-driver model: free-road acceleration, braking to keep
        // a safe gap to the leader.
        const double a_max = 1.4, b = 2.0, s0 = 2.0;
        // The distance the driver wants: 2 m at rest, plus the time headway, plus a term for
        // closing in. At 10 m/s with a headway of 1.3 s it is 15 m behind an equally fast leader
        // and about 45 m behind a standing one. The inner max keeps a leader that pulls away from
        // pushing it below 2 m.
        const double wanted = s0 + std::max(0.0, c->v * c->headway + c->v * (c->v - lead_speed) / (2 * std::sqrt(a_max * b)));
        double a = a_max * (1 - std::pow(c->v / std::max(0.1, desired), 4) - (wanted / gap) * (wanted / gap));
        // A small gap makes the squared term enormous; the limit of 8 m/s^2 keeps braking
        // plausible, and the next line keeps cars from rolling backwards.
        a = std::max(a, -8.0);
        c->v = std::max(0.0, c->v + a * kDt);
        c->x += c->v * kDt;
        if (leader) {
            // A backstop for when the braking limit is not enough: half a metre is kept between
            // the bumpers. At most this frame's advance is taken back, so a car that is already
            // too close, for example after a lane change, waits instead of jumping backwards.
            const double limit = leader->x - (leader->look.length + length) / 2 - 0.5;
            if (c->x > limit) {
                c->x = std::max(c->x - c->v * kDt, limit);
                c->v = std::min(c->v, leader->v);
            }
        }
        // Lane changes: now and then, and more often behind a slow leader.
        if (c->change_progress >= 1 && lanes[c->direction] > 1) {
            // Stuck means within 15 m of something ahead while the leader drives at less than 70 %
            // of this car's wished speed; the chance of a change is then six times as high.
            const bool stuck = leader && gap < 15 && leader->v < 0.7 * c->desired;
            if (chance(rng_, stuck ? lane_change * 6 : lane_change)) try_lane_change(*c, order);
        }
        // A lane change covers 25 to 45 m of road, however fast the car goes.
        const double t_before = c->t;
        if (c->change_progress < 1) {
            // Progress follows the distance driven, so a car that stops halfway stays between the
            // lanes and does not slide sideways. At 12 m/s a change of 30 m takes 2.5 seconds.
            c->change_progress = std::min(1.0, c->change_progress + c->v * kDt / c->change_length);
            c->t = c->t_from + (road.lane_centre(c->direction, c->lane) - c->t_from) * smoothstep(c->change_progress);
        }
        // Yaw is relative to the car's own direction of travel. Direction 1 faces the other way,
        // so the same change of t is a turn to its other side.
        const double lateral = (c->t - t_before) * (c->direction == 0 ? 1 : -1);
        // A car that has almost stopped keeps its last yaw; computed anew from zero sideways
        // motion it would snap straight in the middle of a lane change.
        c->yaw = c->v > 0.05 ? std::atan2(lateral, c->v * kDt) : c->yaw;
    }
    // Removal and spawning wait until after the loop, because order holds pointers into cars that
    // either of them could invalidate.
    cars.erase(std::remove_if(cars.begin(), cars.end(), [&](const Car& c) { return c.x > leave_[c.direction]; }),
               cars.end());
    spawn(frame);
}

// Tries one randomly chosen side and gives up silently if there is no such lane or too little
// room. On success lane changes at once, so others react to the car in its new lane, while t
// follows gradually in step().
void Traffic::try_lane_change(Car& c, const std::vector<Car*>& all) {
    const int target = c.lane + (chance(rng_, 0.5) ? 1 : -1);
    if (target < 0 || target >= lanes[c.direction]) return;
    for (const Car* o : all) {
        if (o == &c || o->direction != c.direction || o->lane != target) continue;
        const double ahead = o->x - c.x;
        const double room = (o->look.length + c.look.length) / 2;
        // Room is needed from bumper to bumper. At 10 m/s that is 11 m to the car in front, and 14
        // m to a car behind doing 10 m/s, which has to have time to react.
        if (ahead > 0 && ahead - room < 5 + 0.6 * c.v) return;
        if (ahead <= 0 && -ahead - room < 5 + 0.9 * o->v) return;
    }
    // Starts from the car's actual position across the road, so that the path has no jump.
    c.t_from = c.t;
    c.lane = target;
    c.change_progress = 0;
    c.change_length = uniform(rng_, 25, 45);
}

void Traffic::spawn(int frame) {
    for (int d = 0; d < 2; ++d)
        for (int lane = 0; lane < lanes[d]; ++lane) {
            // Each lane has its own timetable. A car that is due but finds no room leaves it
            // untouched and is tried again in the next frame, with a newly drawn look.
            if (frame < next_arrival_[d][lane]) continue;
            const Car* last = nullptr;
            // The rearmost car of the lane, which is the one a newcomer would run into.
            for (const Car& c : cars)
                if (c.direction == d && c.lane == lane && (!last || c.x < last->x)) last = &c;
            Car c;
            c.look = make_look_(rng_);
            c.direction = d;
            c.lane = lane;
            c.x = enter_[d];
            c.desired = speed_limit * uniform(rng_, 0.8, 1.2);
            c.headway = uniform(rng_, 1.0, 1.6);
            c.v = c.desired;
            if (last) {
                const double room = last->x - c.x - (last->look.length + c.look.length) / 2;
                if (room < 3 + last->v * c.headway) continue;  // wait for room
                // Entering no faster than the car ahead avoids an emergency stop right at the
                // entry.
                c.v = std::min(c.desired, last->v);
            }
            c.t = c.t_from = road.lane_centre(d, lane);
            c.body = draw_vehicle(c.look, road.ppm);
            cars.push_back(std::move(c));
            // Exponentially distributed waits, as for independent arrivals: -ln(1 - u) times the
            // mean. With u = 0.5 and a mean of 2 s the wait is 1.39 s. The 1e-6 keeps the
            // logarithm finite, and at least 8 frames pass between arrivals in a lane.
            const double wait = -std::log(std::max(1e-6, 1.0 - rng_.uniform(0.0, 1.0))) * headway_mean * kFps;
            next_arrival_[d][lane] = frame + std::max(8, static_cast<int>(wait));
        }
}

void Traffic::draw(FrameParts& parts, const VehicleShadows& shadows) const {
    for (const Car& c : cars) {
        const double s = s_of(c);
        const cv::Point2d at = road.pixel(s, c.t);
        // Direction 1 drives against the road's angle, hence the half turn; yaw adds the slant of
        // a lane change.
        const double heading = road.angle + (c.direction == 0 ? 0 : kPi) + c.yaw;
        parts.pieces.push_back({place(c.body, at, heading), Role::motion, 0});
        add_vehicle_shadows(c.look, at, heading, road.ppm, shadows, true, parts);
    }
}

void add_vehicle_shadows(const VehicleLook& look, cv::Point2d at, double heading, double ppm,
                         const VehicleShadows& how, bool moving, FrameParts& parts) {
    const double l = look.length * ppm, w = look.width * ppm;
    // Underneath, always: the dark gap between the body and the road.
    Sprite under = vehicle_footprint(look, ppm);
    parts.effects.push_back({soften(place(under, at, heading, 1.03), 0.12 * ppm + 0.4), static_cast<float>(how.contact),
                             false, moving});
    if (how.strength <= 0) return;
    // The sun's shadow: the footprint swept along the sun's direction by the
    // vehicle's height.
    const cv::Point2d offset = how.per_metre * (look.height * ppm);
    // The shadow is drawn in the vehicle's own frame and turned by heading when placed, so the
    // sun's offset is turned back first. With a heading of a quarter turn, an offset of (0, 10)
    // becomes (10, 0), along the vehicle's length.
    const double c = std::cos(-heading), s = std::sin(-heading);
    const cv::Point2d local(c * offset.x - s * offset.y, s * offset.x + c * offset.y);
    std::vector<cv::Point2f> corners;
    for (int i = 0; i < 4; ++i) {
        // Goes round the four corners of the footprint, made slightly smaller. Each is added where
        // it stands and again shifted by the offset; the convex hull of these eight points is
        // exactly the area the rectangle sweeps.
        const double u = (i == 0 || i == 3 ? -0.5 : 0.5) * l * 0.96, v = (i < 2 ? -0.5 : 0.5) * w * 0.96;
        corners.emplace_back(static_cast<float>(u), static_cast<float>(v));
        corners.emplace_back(static_cast<float>(u + local.x), static_cast<float>(v + local.y));
    }
    std::vector<cv::Point2f> hull;
    cv::convexHull(corners, hull);
    cv::Rect2f extent = cv::boundingRect(hull);
    // One pixel of margin on all sides, so the polygon's edge is not cut off at the sprite's
    // border.
    extent.x -= 1;
    extent.y -= 1;
    extent.width += 2;
    extent.height += 2;
    Sprite cast(extent);
    cast.polygon(hull, 0);
    parts.effects.push_back({soften(place(cast, at, heading), how.penumbra), static_cast<float>(how.strength), false, moving});
}

// Drawn once per scene and shared by its vehicles, so all shadows fall the same way. In 40 % of
// the scenes there is no sun and just the contact shadow is set. A length of 0.5 gives a vehicle
// 1.5 m high a shadow reaching 0.75 m.
VehicleShadows random_vehicle_shadows(cv::RNG& rng, double ppm) {
    VehicleShadows v;
    v.contact = static_cast<float>(uniform(rng, 0.15, 0.3));
    if (chance(rng, 0.6)) {
        const double angle = uniform(rng, 0, 2 * kPi), length = uniform(rng, 0.25, 1.1);
        v.per_metre = cv::Point2d(std::cos(angle), std::sin(angle)) * length;
        v.strength = static_cast<float>(uniform(rng, 0.28, 0.5));
        v.penumbra = uniform(rng, 0.06, 0.15) * ppm + 0.3;
    }
    return v;
}

// ---- traffic-top -----------------------------------------------------------------

namespace {

Road random_road(cv::Size size, cv::RNG& rng, double asphalt_lo, double asphalt_hi) {
    Road r;
    r.size = size;
    r.salt = rng.next();
    const bool along_width = chance(rng, 0.6);
    // Mostly along the picture's width, up to 20 degrees askew; the optional half turn decides
    // which way direction 0 drives.
    r.angle = (along_width ? 0.0 : kPi / 2) + uniform(rng, -0.35, 0.35) + (chance(rng, 0.5) ? kPi : 0.0);
    // The upper bound of the integer draw is excluded: 2 or 3 lanes.
    r.lanes[0] = rng.uniform(2, 4);
    r.lanes[1] = chance(rng, 0.8) ? rng.uniform(2, 4) : 1;
    r.lane_width = uniform(rng, 3.0, 3.7);
    r.median = chance(rng, 0.4) ? uniform(rng, 1.0, 3.0) : 0.3;
    r.shoulder = uniform(rng, 0.3, 1.8);
    r.kerb = uniform(rng, 0.15, 0.3);
    r.asphalt = uniform(rng, asphalt_lo, asphalt_hi);
    r.grass = chance(rng, 0.5);
    // The road covers 55 to 90 % of the view across; the view's extent
    // across the road depends on the road's angle.
    const double across_m = r.median + (r.lanes[0] + r.lanes[1]) * r.lane_width + 2 * (r.shoulder + r.kerb);
    const double c = std::abs(std::cos(r.angle)), s = std::abs(std::sin(r.angle));
    // The limit of 0.3 avoids dividing by nearly zero when the road is parallel to an axis. For
    // 320 x 240 at angle 0 the result is min(240, 1067) = 240 pixels; with a share of 0.7 and a
    // road 17.5 m across, the scale is 9.6 pixels per metre.
    const double across_px = std::min(size.height / std::max(c, 0.3), size.width / std::max(s, 0.3));
    r.ppm = across_px * uniform(rng, 0.55, 0.9) / across_m;
    r.centre = cv::Point2d(size.width / 2.0, size.height / 2.0) +
               cv::Point2d(uniform(rng, -0.08, 0.08) * size.width, uniform(rng, -0.08, 0.08) * size.height);
    return r;
}

// Tree crowns beside the road cast still shadows, partly over the lanes;
// vehicles passing under them darken too.
cv::Mat tree_shadows(const Road& r, cv::RNG& rng) {
    // A factor for each pixel, 1 meaning full light. Without trees it stays 1 throughout, so the
    // caller can multiply by it without a test.
    cv::Mat light(r.size, CV_32F, cv::Scalar(1.0));
    if (!chance(rng, 0.5)) return light;
    double from = 0, to = 0;
    r.visible(0, from, to);
    cv::Mat blot = cv::Mat::zeros(r.size, CV_32F);
    const uint32_t salt = rng.next();
    for (double s = from; s < to; s += uniform(rng, 6, 16)) {
        const double side = chance(rng, 0.5) ? 1 : -1;
        // Crowns are centred from 1.5 m inside the road's edge to 2.5 m outside it, on a random
        // side.
        const double t = side * (r.half_width() + uniform(rng, -1.5, 2.5));
        const cv::Point2d c = r.pixel(s, t);
        const double radius = uniform(rng, 2.0, 4.0) * r.ppm;
        cv::circle(blot, c, static_cast<int>(radius), cv::Scalar(1.0), cv::FILLED);
    }
    // Leaves let light through in flecks.
    const cv::Mat flecks = noise_image(r.size, 0.5, 0.5, std::max(2.0, 0.4 * r.ppm), 2, salt);
    cv::GaussianBlur(blot, blot, cv::Size(), std::max(1.0, 0.3 * r.ppm));
    // Blot and flecks both stay within 0 to 1, so the light never falls below half.
    light -= uniform(rng, 0.3, 0.5) * blot.mul(cv::min(cv::max(flecks, 0.0), 1.0));
    return light;
}

CameraModel traffic_camera(cv::RNG& rng) {
    CameraModel camera = random_sensor(rng);
    // A camera looking at a road of light cars on light asphalt turns its
    // gain down when many of them pass.
    camera.agc_strength = uniform(rng, 0.2, 0.6);
    camera.agc_rate = uniform(rng, 0.03, 0.12);
    return camera;
}

}  // namespace

// The order of the draws from layout is part of the scene: adding or moving one changes the values
// that follow it for the same seed. The traffic has a stream of its own, apart from these.
bool build_traffic_top(const SceneRecipe& recipe, Model& model, std::string&) {
    const cv::Size size(recipe.width, recipe.height);
    cv::RNG layout = stream(recipe.seed, recipe.kind, "layout");
    Road road = random_road(size, layout, 150, 190);
    // Direction 0 stops at a signal inside the view, near where it leaves;
    // direction 1 queues now and then behind one beyond the view or flows.
    double from = 0, to = 0;
    road.visible(0, from, to);
    // Shared, because the draw function stored in the model goes on using the simulation after
    // this function returns.
    auto traffic = std::make_shared<Traffic>(road, stream(recipe.seed, recipe.kind, "traffic"),
                                             [asphalt = road.asphalt](cv::RNG& rng) {
                                                 return random_vehicle(rng, asphalt, true);
                                             });
    Traffic& t = *traffic;
    t.lanes[0] = road.lanes[0];
    t.lanes[1] = road.lanes[1];
    t.speed_limit = uniform(layout, 10, 15);
    t.headway_mean = uniform(layout, 1.2, 2.2);
    t.signals[0].present = true;
    // In direction 0, x equals s. For a visible range of -30 to 40 m the line lies between s = 19
    // and 31.6.
    t.signals[0].x = to - uniform(layout, 0.12, 0.3) * (to - from);
    t.signals[0].red_frames = layout.uniform(50, 120);
    t.signals[0].green_frames = layout.uniform(60, 140);
    t.signals[0].offset = layout.uniform(0, 400);
    // Traffic holds its own copy of the road. The markings go into that copy, and must be set
    // before the ground is rendered from it below.
    t.road.stop_line[0] = t.signals[0].x;
    if (chance(layout, 0.6)) {
        t.signals[1].present = true;
        // Direction 1 measures x as -s, so the exit at s = from has x = -from. With from = -30 the
        // signal stands between x = 30 and 55.
        t.signals[1].x = -(from - uniform(layout, 0, 25));  // at or beyond the exit
        t.signals[1].red_frames = layout.uniform(60, 160);
        t.signals[1].green_frames = layout.uniform(50, 120);
        t.signals[1].offset = layout.uniform(0, 400);
        if (-t.signals[1].x > from) t.road.stop_line[1] = -t.signals[1].x;
    }
    if (chance(layout, 0.4)) t.road.zebra = t.signals[0].x + 3.5;
    model.ground = render_road(t.road);
    const cv::Mat trees = tree_shadows(t.road, layout);
    const Clouds clouds = random_clouds(layout, size);
    const VehicleShadows shadows = random_vehicle_shadows(layout, road.ppm);
    model.camera = traffic_camera(layout);
    // Scored on the road: the verges (and the trees' flecks on them) are
    // outside the region of interest, as a user would draw it.
    model.roi = cv::Mat(size, CV_8U);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            const double across = road.road_at({static_cast<double>(x), static_cast<double>(y)}).y;
            // Each side has its own width, as the lane counts may differ. Lanes of 3.5 m with a
            // median of 1, a shoulder of 1 and a kerb of 0.25 give 12.75 m on a side with three
            // lanes and 9.25 m on one with two, half a metre of margin included.
            const double edge = (across >= 0 ? road.lanes[0] : road.lanes[1]) * road.lane_width + road.median / 2 +
                                road.shoulder + road.kerb + 0.5;
            model.roi.at<uint8_t>(y, x) = std::abs(across) <= edge ? 255 : 0;
        }
    // Twenty seconds of traffic before the first frame fill the road.
    for (int f = -500; f <= 0; ++f) t.step(f);
    model.draw = [traffic, trees, clouds, shadows, size](int k, FrameParts& parts) {
        traffic->step(k);
        traffic->draw(parts, shadows);
        const cv::Mat cloud = clouds.light(size, k);
        // Clouds may yield an empty picture, which cannot be multiplied; the tree shadows alone
        // then make the light.
        parts.light = cloud.empty() ? trees : trees.mul(cloud);
    };
    return true;
}

// ---- low-contrast, the road variant -------------------------------------------

bool build_dim_road(const SceneRecipe& recipe, Model& model, cv::RNG& layout) {
    const cv::Size size(recipe.width, recipe.height);
    const bool night = chance(layout, 0.5);
    Road road = random_road(size, layout, 120, 170);
    model.note = std::string("low-contrast: a road ") + (night ? "at night" : "in fog");
    // Dusk, fog or night: every contrast of the road is squeezed, and its
    // fine grain stays.
    cv::Mat ground = render_road(road);
    const double mean = night ? uniform(layout, 40, 70) : uniform(layout, 130, 170);
    const double squeeze = uniform(layout, 0.2, 0.35);
    // Contrast shrinks about the picture's mean, which then moves to the new level: with a squeeze
    // of 0.25 and a night level of 50, a pixel 40 above the mean ends at 60.
    ground = (ground - cv::mean(ground)[0]) * squeeze + mean;
    // Added after the squeeze, which would otherwise flatten the grain as well.
    ground += noise_image(size, 0, uniform(layout, 2, 4), 1.5, 2, layout.next());
    model.ground = ground;
    auto traffic = std::make_shared<Traffic>(road, stream(recipe.seed, recipe.kind, "traffic"), [mean](cv::RNG& rng) {
        // Size and type come from the usual draw; the greys are then replaced by ones tied to the
        // dimmed road's level, not to the original asphalt.
        VehicleLook v = random_vehicle(rng, mean, true);
        // 6 to 12 grey levels off the road, the windows a little more.
        v.body = static_cast<float>(mean + (chance(rng, 0.5) ? 1 : -1) * uniform(rng, 6, 12));
        v.roof = static_cast<float>(v.body + uniform(rng, -2, 2));
        v.edge = static_cast<float>(v.body - uniform(rng, 1, 3));
        v.glass = static_cast<float>(v.body + (chance(rng, 0.5) ? 1 : -1) * uniform(rng, 2, 6));
        return v;
    });
    Traffic& t = *traffic;
    t.lanes[0] = road.lanes[0];
    t.lanes[1] = road.lanes[1];
    t.speed_limit = uniform(layout, 8, 13);
    t.headway_mean = uniform(layout, 3.0, 6.0);  // light traffic
    for (int f = -300; f <= 0; ++f) t.step(f);
    model.camera = random_sensor(layout, night);
    model.camera.agc_strength = uniform(layout, 0.1, 0.4);
    VehicleShadows none;
    none.contact = static_cast<float>(uniform(layout, 0.03, 0.06));
    model.draw = [traffic, none](int k, FrameParts& parts) {
        traffic->step(k);
        traffic->draw(parts, none);
    };
    return true;
}

// ---- ghosts, the car park variant -----------------------------------------------

namespace {

struct Pose {
    cv::Point2d at;  // pixels
    double heading;  // radians in the image
};

// A car backing out of its bay on a quarter circle, pausing, and driving
// off along the aisle: its pose in road coordinates for each frame from
// `start`, until it is out of view.
std::vector<Pose> pull_out(const Parking& park, const Parking::Bay& bay, bool nose_in, int exit_dir,
                           double length) {
    // Works in road coordinates, with h relative to the aisle's axis: side * pi / 2 points away
    // from the aisle, the opposite towards it. The result holds one pose per frame, so its length
    // is the duration of the manoeuvre.
    const Road& r = park.road;
    const double side = bay.t > 0 ? 1 : -1;
    double s = bay.s, t = bay.t, h = nose_in ? side * kPi / 2 : -side * kPi / 2;
    std::vector<Pose> poses;
    auto push = [&]() {
        poses.push_back({r.pixel(s, t), r.angle + h});
    };
    // A quarter circle shifts the car by the radius both along and across the aisle: 4.25 m for a
    // bay 5 m deep and lanes of 3.5 m.
    const double radius = park.bay_depth / 2 + r.lane_width * 0.5;
    double turned = 0, v = 0;
    if (nose_in) {
        // Backing out: the heading turns by a quarter while the car covers
        // a quarter circle, so that it ends facing along the aisle.
        const double turn = -side * exit_dir * kPi / 2;
        while (std::abs(turned) < kPi / 2) {
            v = std::min(1.2, v + 0.8 * kDt);
            const double step = v * kDt;
            s -= std::cos(h) * step;
            t -= std::sin(h) * step;
            // The angle belonging to the arc driven in this frame; the last one is cut so that the
            // turn ends at a quarter and does not overshoot.
            const double dh = std::copysign(std::min(step / radius, kPi / 2 - std::abs(turned)), turn);
            h += dh;
            turned += dh;
            push();
        }
    } else {
        // Reversed in: drive out forwards, turning into the aisle.
        const double turn = side * exit_dir * kPi / 2;
        while (std::abs(turned) < kPi / 2) {
            v = std::min(2.0, v + 1.0 * kDt);
            const double step = v * kDt;
            s += std::cos(h) * step;
            t += std::sin(h) * step;
            const double dh = std::copysign(std::min(step / radius, kPi / 2 - std::abs(turned)), turn);
            h += dh;
            turned += dh;
            push();
        }
    }
    for (int i = 0; i < 12; ++i) push();  // a look both ways
    double from = 0, to = 0;
    // The margin of the car's length plus 2 m lets it drive wholly out of view before its way
    // ends.
    r.visible(length + 2, from, to);
    v = 0;
    // The frame limit bounds the way's length.
    for (int i = 0; i < 2000 && s > from && s < to; ++i) {
        v = std::min(5.0, v + 1.5 * kDt);
        s += std::cos(h) * v * kDt;
        // Eases towards the middle of the lane on the bay's side by 5 % of the remaining distance
        // per frame, so about half of it is gone after 14 frames.
        t += (side * r.lane_width * 0.5 - t) * 0.05;
        push();
    }
    return poses;
}

// Also used for cars passing through the aisle, which need no pose or leaves. The default of
// leaves lies far beyond the scene's frames, so such a car stays parked, yet adding the way's
// length to it does not overflow.
struct ParkedCar {
    VehicleLook look;
    Sprite body;
    Pose pose;
    int leaves = 1 << 30;  // frame in which it starts to move
    std::vector<Pose> way;
};

// Walks in a straight line at constant speed. A negative start means the person is already under
// way at frame 0.
struct ParkWalker {
    WalkerLook look;
    cv::Point2d from, to;  // pixels
    double speed;          // pixels per frame
    int start;
};

}  // namespace

bool build_parking_ghosts(const SceneRecipe& recipe, Model& model, cv::RNG& layout) {
    const cv::Size size(recipe.width, recipe.height);
    Parking park = random_parking(size, layout);
    const Road& r = park.road;
    model.note = "ghosts: cars leaving a car park";
    model.ground = render_parking(park);
    model.camera = random_sensor(layout);
    const VehicleShadows shadows = random_vehicle_shadows(layout, r.ppm);
    cv::RNG looks = stream(recipe.seed, recipe.kind, "looks");

    auto cars = std::make_shared<std::vector<ParkedCar>>();
    // Indices, not pointers, since cars still grows and may move its elements.
    std::vector<size_t> visible;
    for (const Parking::Bay& bay : park.bays) {
        if (!chance(layout, 0.75)) continue;
        ParkedCar c;
        c.look = random_vehicle(looks, r.asphalt, false);
        // Large vehicles are drawn a second time, and the next line shortens whatever is still
        // longer than the bay. Both must come before the body is drawn from the look.
        if (c.look.type == VehicleType::bus || c.look.type == VehicleType::truck) c.look = random_vehicle(looks, r.asphalt, false);
        if (c.look.length > park.bay_depth) c.look.length = park.bay_depth - 0.3;
        c.body = draw_vehicle(c.look, r.ppm);
        const bool nose_in = chance(layout, 0.7);
        const double jitter_s = uniform(layout, -0.2, 0.2), jitter_h = uniform(layout, -0.05, 0.05);
        // The same shift and turn go into the parked pose and the way out, so the car does not
        // jump when it starts to move.
        Parking::Bay placed = bay;
        placed.s += jitter_s;
        c.pose = {r.pixel(placed.s, placed.t), (nose_in ? bay.heading : bay.heading + kPi) + jitter_h};
        const cv::Point2d p = c.pose.at;
        // Cars centred in the inner 80 % of the view qualify for leaving, so that their departure
        // can be seen.
        if (p.x > 0.1 * size.width && p.x < 0.9 * size.width && p.y > 0.1 * size.height && p.y < 0.9 * size.height)
            visible.push_back(cars->size());
        c.way = pull_out(park, placed, nose_in, chance(layout, 0.5) ? 1 : -1, c.look.length);
        for (Pose& w : c.way) w.heading += jitter_h;
        cars->push_back(std::move(c));
    }
    // Two to four of the cars in view leave: the first just after the
    // learning frames, the others spread over the scene.
    const int leavers = std::min<int>(static_cast<int>(visible.size()), layout.uniform(2, 5));
    for (int i = 0; i < leavers; ++i) {
        // A partial shuffle: each pick comes from the entries not yet chosen, so no car is picked
        // twice.
        const size_t pick = static_cast<size_t>(layout.uniform(i, static_cast<int>(visible.size())));
        std::swap(visible[static_cast<size_t>(i)], visible[pick]);
        ParkedCar& c = (*cars)[visible[static_cast<size_t>(i)]];
        // The max keeps the range from being empty in short scenes: with first_scored = 100 and
        // 120 frames, three quarters would be 90, so the bound becomes 116 and the car leaves at
        // 115.
        c.leaves = i == 0 ? recipe.first_scored + layout.uniform(-5, 15)
                          : layout.uniform(recipe.first_scored + 15, std::max(recipe.first_scored + 16, recipe.frames * 3 / 4));
    }
    // Through traffic in the aisle and people walking to and from their cars.
    auto traffic = std::make_shared<std::vector<std::pair<ParkedCar, int>>>();
    double from = 0, to = 0;
    r.visible(6, from, to);
    for (int i = layout.uniform(1, 4); i > 0; --i) {
        ParkedCar c;
        c.look = random_vehicle(looks, r.asphalt, false);
        c.body = draw_vehicle(c.look, r.ppm);
        const int dir = chance(layout, 0.5) ? 1 : -1;
        // Speed is in metres per frame here, so that the loop below yields one pose per frame. The
        // sign of t puts the two directions on opposite sides of the aisle.
        const double speed = uniform(layout, 2.5, 5.0) * kDt, t = dir * r.lane_width * 0.5;
        for (double s = dir > 0 ? from : to; s >= from && s <= to; s += dir * speed)
            c.way.push_back({r.pixel(s, t), r.angle + (dir > 0 ? 0 : kPi)});
        traffic->push_back({std::move(c), layout.uniform(-40, recipe.frames)});
    }
    auto walkers = std::make_shared<std::vector<ParkWalker>>();
    for (int i = layout.uniform(2, 6); i > 0; --i) {
        ParkWalker w;
        w.look = random_walker(looks, r.asphalt, 0.1);
        auto edge = [&]() {
            const double t = uniform(layout, -1, 1) * (r.lane_width + park.bay_depth);
            return r.pixel(chance(layout, 0.5) ? from : to, t);
        };
        w.from = edge();
        // Half of the people cross to an end of the aisle; the others stop being drawn at a point
        // within it.
        w.to = chance(layout, 0.5) ? edge() : r.pixel(uniform(layout, from, to), uniform(layout, -1, 1) * r.lane_width);
        w.speed = uniform(layout, 1.0, 1.5) * r.ppm * kDt;
        w.start = layout.uniform(-100, recipe.frames);
        walkers->push_back(w);
    }
    const double ppm = r.ppm;
    // Nothing captured is changed here: the picture follows from k alone, unlike in the road
    // scenes.
    model.draw = [cars, traffic, walkers, shadows, ppm](int k, FrameParts& parts) {
        for (const ParkedCar& c : *cars) {
            const bool gone = k >= c.leaves + static_cast<int>(c.way.size());
            if (gone) continue;
            // From its first moving frame on, the car changes from background to motion, and so
            // does its shadow. After the last pose it is skipped and the bare bay shows.
            const bool moving = k >= c.leaves;
            const Pose& p = moving ? c.way[static_cast<size_t>(k - c.leaves)] : c.pose;
            parts.pieces.push_back({place(c.body, p.at, p.heading), moving ? Role::motion : Role::background, 0});
            add_vehicle_shadows(c.look, p.at, p.heading, ppm, shadows, moving, parts);
        }
        for (const auto& [c, start] : *traffic) {
            if (k < start || k >= start + static_cast<int>(c.way.size())) continue;
            const Pose& p = c.way[static_cast<size_t>(k - start)];
            parts.pieces.push_back({place(c.body, p.at, p.heading), Role::motion, 0});
            add_vehicle_shadows(c.look, p.at, p.heading, ppm, shadows, true, parts);
        }
        for (const ParkWalker& w : *walkers) {
            const cv::Point2d d = w.to - w.from;
            const double length = std::hypot(d.x, d.y), done = (k - w.start) * w.speed;
            // Walks shorter than a pixel are skipped, which also keeps the division below away
            // from zero.
            if (k < w.start || done > length || length < 1) continue;
            const cv::Point2d at = w.from + d * (done / length);
            // The gait follows the distance walked: one full cycle per 0.8 body heights, so 1.4 m
            // for someone 1.75 m tall.
            const double phase = done / (0.8 * w.look.height * ppm) * 2 * kPi;
            Sprite body = draw_walker_above(w.look, phase, 1.0, ppm);
            parts.pieces.push_back({place(body, at, std::atan2(d.y, d.x)), Role::motion, -1});
            parts.effects.push_back({soften(place(body, at + shadows.per_metre * (w.look.height * ppm), std::atan2(d.y, d.x)),
                                            0.1 * ppm + 0.4),
                                     shadows.strength, false, true});
        }
    };
    return true;
}

}  // namespace kxscene
