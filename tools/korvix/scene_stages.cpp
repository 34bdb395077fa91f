/*
 * Makes the backgrounds of the scenes as CV_32F pictures: a perspective hall or square, a road and
 * a car park seen from above, and facade and aerial pictures taken from photographs or generated.
 * The random_ functions draw a scene's parameters from the caller's generator; the render_
 * functions then evaluate a grey value as a function of world position at several points in each
 * pixel and average them. Pinhole converts between metres and pixels for the perspective scenes,
 * Road::pixel and Road::road_at for the views from above. Patterns come from noise keyed by a
 * salt, so equal parameters give equal pictures. Helpers take the footprint of a sample, in the
 * unit of their coordinates, to keep distant lines and textures from aliasing.
 */
#include "scene_stages.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace kxscene {

namespace {

constexpr double kPi = 3.14159265358979323846;

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// Share of an interval of width `footprint` around x that lies on the band
// [centre - width / 2, centre + width / 2]: a line drawn without aliasing
// however far away it is.
double band(double x, double centre, double width, double footprint) {
    const double d = std::abs(x - centre);
    // Works in coordinates around the band's centre, where the band is [-width / 2, width / 2] and
    // the footprint is [d - footprint / 2, d + footprint / 2]; lo and hi bound their overlap.
    const double lo = std::max(d - footprint / 2, -width / 2), hi = std::min(d + footprint / 2, width / 2);
    return hi > lo ? (hi - lo) / footprint : 0.0;
}

// The same for a grid of lines every `period`.
double grid(double x, double period, double width, double footprint) {
    if (footprint > period / 2) return width / period;
    const double nearest = std::round(x / period) * period;
    return band(x, nearest, width, footprint);
}

// A random number in [-1, 1] for an integer cell.
double cell(int64_t a, int64_t b, uint32_t salt) {
    // The lattice values of value noise at integer points are its cells.
    return value_noise(static_cast<double>(a), static_cast<double>(b), salt);
}

// Fine texture whose amplitude fades where it would alias.
double fine(double x, double y, double period, double footprint, uint32_t salt) {
    // Full strength while the period is at least 2.5 footprints, nothing from half a footprint
    // down. With a period of 0.06 and a footprint of 0.06 the fade is 0.5 - 0.25 = 0.25.
    const double fade = clamp01(period / (2 * footprint) - 0.25);
    return fade > 0 ? fade * fractal_noise(x / period, y / period, 2, salt) : 0.0;
}

}  // namespace

// ---- Pinhole ----------------------------------------------------------------

namespace {

// Unit vectors at right angles to each other, in world coordinates where y points up; `down` is
// the direction in which the picture's y grows.
struct Axes {
    cv::Vec3d right, down, forward;
};

// A positive pitch tilts the view towards the floor and a positive yaw turns it towards +x. Both
// angles are in radians.
Axes axes_of(const Pinhole& c) {
    const cv::Vec3d forward(std::cos(c.pitch) * std::sin(c.yaw), -std::sin(c.pitch),
                            std::cos(c.pitch) * std::cos(c.yaw));
    const cv::Vec3d right(std::cos(c.yaw), 0, -std::sin(c.yaw));
    // The order of the cross product matters: with pitch and yaw 0, (1,0,0) x (0,0,1) = (0,-1,0),
    // which points down. Swapped, the picture would stand on its head.
    return {right, right.cross(forward), forward};
}

}  // namespace

// The camera stands at (0, height, 0), so only y is shifted before the point is resolved along the
// three axes.
cv::Point2d Pinhole::project(const cv::Point3d& p) const {
    const Axes a = axes_of(*this);
    const cv::Vec3d q(p.x, p.y - height, p.z);
    // The clamp avoids a division by zero, but a point at or behind the camera still lands at a
    // huge, meaningless position. depth() tells such points apart by being zero or negative.
    const double z = std::max(1e-6, q.dot(a.forward));
    return {cx + focal * q.dot(a.right) / z, cy + focal * q.dot(a.down) / z};
}

double Pinhole::depth(const cv::Point3d& p) const {
    return cv::Vec3d(p.x, p.y - height, p.z).dot(axes_of(*this).forward);
}

// Inverse of project() up to the distance. The result is not normalised: its component along the
// forward axis is 1, so a multiple t of it reaches the point at depth t.
cv::Vec3d Pinhole::ray(cv::Point2d pixel) const {
    const Axes a = axes_of(*this);
    return a.right * ((pixel.x - cx) / focal) + a.down * ((pixel.y - cy) / focal) + a.forward;
}

bool Pinhole::floor_point(cv::Point2d pixel, cv::Point3d& p) const {
    const cv::Vec3d d = ray(pixel);
    // Rays that are level or rise never meet the floor, and nearly level ones would meet it
    // absurdly far away. `p` is left untouched then, so callers have to check the result.
    if (d[1] > -1e-6) return false;
    // The ray starts at y = height and has to fall to 0: at height 3 with d[1] = -0.5, t is 6.
    const double t = -height / d[1];
    p = cv::Point3d(t * d[0], 0, t * d[2]);
    return true;
}

// Projects foot and head of an upright thing standing at (x, z). The foot comes first in the
// difference because picture y grows downwards, which makes the result positive in an ordinary
// view.
double Pinhole::height_px(double x, double z, double tall) const {
    return project({x, 0, z}).y - project({x, tall, z}).y;
}

Pinhole make_pinhole(cv::Size size, double height, double pitch, double yaw, double fov) {
    Pinhole c;
    c.height = height;
    c.pitch = pitch;
    c.yaw = yaw;
    // `fov` is the full horizontal angle in radians: a width of 640 at 90 degrees gives 320 /
    // tan(45 degrees) = 320 pixels. The vertical angle follows from the picture's shape.
    c.focal = size.width / 2.0 / std::tan(fov / 2);
    // Pixel centres lie at whole numbers, so the middle of 640 columns is 319.5, not 320.
    c.cx = (size.width - 1) / 2.0;
    c.cy = (size.height - 1) / 2.0;
    return c;
}

// Draws the box straight in view pixels: the sprite's local coordinates are those of the picture,
// with the perspective already in them. All eight corners have to lie in front of the camera,
// since project() throws the others far away and the sprite's extent would grow with them.
Sprite draw_box(const Pinhole& camera, const Box3& b, double light) {
    // Corners: bottom 0..3, top 4..7, counter-clockwise seen from above.
    const double c = std::cos(b.yaw), s = std::sin(b.yaw);
    cv::Point3d corner[8];
    for (int i = 0; i < 8; ++i) {
        // Corners 0 and 3 lie at -width / 2, 1 and 2 at +width / 2; the next line puts 0 and 1 at
        // -depth / 2. Corner i + 4 is directly above corner i, which the face loop below relies
        // on.
        const double u = (i % 4 == 0 || i % 4 == 3 ? -0.5 : 0.5) * b.width;
        const double v = (i % 4 < 2 ? -0.5 : 0.5) * b.depth;
        corner[i] = cv::Point3d(b.x + c * u - s * v, b.lift + (i < 4 ? 0 : b.height), b.z + s * u + c * v);
    }
    cv::Point2f image[8];
    double lo_x = 1e18, lo_y = 1e18, hi_x = -1e18, hi_y = -1e18;
    for (int i = 0; i < 8; ++i) {
        const cv::Point2d p = camera.project(corner[i]);
        image[i] = cv::Point2f(static_cast<float>(p.x), static_cast<float>(p.y));
        lo_x = std::min(lo_x, p.x);
        hi_x = std::max(hi_x, p.x);
        lo_y = std::min(lo_y, p.y);
        hi_y = std::max(hi_y, p.y);
    }
    // One pixel of margin on each side leaves room for the edges of the polygons.
    Sprite sprite(cv::Rect2f(static_cast<float>(lo_x - 1), static_cast<float>(lo_y - 1),
                             static_cast<float>(hi_x - lo_x + 2), static_cast<float>(hi_y - lo_y + 2)));
    const cv::Vec3d eye(0, camera.height, 0);
    // The side faces that look towards the camera, then the top.
    const double shading[4] = {0.72, 0.86, 0.62, 0.8};
    for (int f = 0; f < 4; ++f) {
        const int a = f, n = (f + 1) % 4;
        const cv::Point3d mid = (corner[a] + corner[n]) * 0.5 + cv::Point3d(0, b.height / 2, 0);
        const cv::Point3d centre(b.x, b.lift + b.height / 2, b.z);
        // The vector from the box's axis to the middle of the side is normal to that side, because
        // the sides are upright and the plan is a rectangle.
        const cv::Vec3d outward(mid.x - centre.x, 0, mid.z - centre.z);
        const cv::Vec3d to_eye = eye - cv::Vec3d(mid.x, mid.y, mid.z);
        // A box is convex, so the sides that pass this test do not cover each other in the picture
        // and need no sorting by depth.
        if (outward.dot(to_eye) <= 0) continue;
        sprite.polygon({image[a], image[n], image[n + 4], image[a + 4]},
                       static_cast<float>(b.grey * shading[f] * light));
    }
    sprite.polygon({image[4], image[5], image[6], image[7]}, static_cast<float>(b.grey * light));
    return sprite;
}

// ---- Hall -------------------------------------------------------------------

double Hall::light_at(double x, double z) const {
    double light = 1;
    if (pools > 0) {
        // Lamps hang over the line x = 0 at whole multiples of pool_spacing; ceiling_grey() uses
        // the same rule, which keeps each bright panel above its pool of light.
        const double nearest = std::round(z / pool_spacing) * pool_spacing;
        const double d2 = (z - nearest) * (z - nearest) + x * x;
        // The pool has a sigma of 1.3 m. Taking off 0.3 darkens the floor between lamps: with
        // pools = 0.2 the factor is 1.14 under a lamp and falls towards 0.94 far from one.
        light += pools * (std::exp(-d2 / (2 * 1.3 * 1.3)) - 0.3);
    }
    if (shade < 1) {
        // A building's shadow with a soft edge of about 0.4 m.
        const double across = x - (shadow_edge + 0.3 * z);
        // Runs from `shade` at -0.2 m to 1 at +0.2 m. With shade = 0.5 the edge itself gets 0.5 +
        // 0.5 * 0.5 = 0.75.
        light *= shade + (1 - shade) * clamp01(0.5 + across / 0.4);
    }
    return light;
}

// Everything comes from one generator, so a draw added or moved here changes the values of those
// after it, and with them the scene a seed stands for.
Hall random_hall(cv::Size size, bool indoor, cv::RNG& rng) {
    Hall h;
    h.indoor = indoor;
    h.salt = rng.next();
    if (indoor) {
        const double height = uniform(rng, 2.6, 3.6);
        h.camera = make_pinhole(size, height, uniform(rng, 0.2, 0.5), uniform(rng, -0.25, 0.25),
                                uniform(rng, 0.95, 1.35));
        // The ceiling is drawn relative to the camera's height and so is always above it;
        // hall_sample() needs that for its distance to the ceiling to be positive.
        h.ceiling = height + uniform(rng, 0.15, 0.6);
        h.half_width = uniform(rng, 3.0, 9.0);
        h.back = uniform(rng, 14, 35);
        h.floor_grey = uniform(rng, 90, 185);
        h.tile = uniform(rng, 0.3, 0.9);
        h.tile_spread = uniform(rng, 3, 12);
        h.stain = uniform(rng, 4, 14);
        h.wall_grey = uniform(rng, 120, 205);
        h.gloss = chance(rng, 0.5) ? uniform(rng, 0.08, 0.25) : 0.0;
        h.pools = uniform(rng, 0.1, 0.35);
        h.pool_spacing = uniform(rng, 3, 6);
    } else {
        h.camera = make_pinhole(size, uniform(rng, 5, 12), uniform(rng, 0.4, 0.85), uniform(rng, -0.4, 0.4),
                                uniform(rng, 0.85, 1.2));
        h.back = uniform(rng, 35, 70);
        h.facade_top = uniform(rng, 8, 22);
        h.floor_grey = uniform(rng, 105, 175);
        h.tile = uniform(rng, 0.3, 0.8);
        h.tile_spread = uniform(rng, 4, 14);
        h.stain = uniform(rng, 6, 16);
        h.wall_grey = uniform(rng, 110, 200);
        if (chance(rng, 0.5)) {
            h.shade = uniform(rng, 0.45, 0.65);
            cv::Point3d middle;
            if (!h.camera.floor_point({size.width / 2.0, size.height / 2.0}, middle)) middle = {0, 0, 10};
            // Solves the edge equation of light_at() for the floor point in the middle of the
            // view, so that the shadow's edge passes within 4 m in x of what the camera looks at,
            // and sunlit and shaded ground are both likely to show.
            h.shadow_edge = middle.x - 0.3 * middle.z + uniform(rng, -4, 4);
        }
    }
    return h;
}

namespace {

double floor_grey(const Hall& h, double x, double z, double fp) {
    // std::floor instead of a plain cast, because a cast rounds towards zero and would join the
    // tiles on both sides of x = 0 into one of double width.
    const double tx = std::floor(x / h.tile), tz = std::floor(z / h.tile);
    double v = h.floor_grey + h.tile_spread * cell(static_cast<int64_t>(tx), static_cast<int64_t>(tz), h.salt);
    v += h.stain * fractal_noise(x / 3.0, z / 3.0, 3, h.salt + 11);
    v += 4 * fine(x, z, 0.06, fp, h.salt + 12);
    // The larger of the two covers, not their sum, so that the crossings of joints do not count
    // twice.
    const double grout = std::max(grid(x, h.tile, 0.012, fp), grid(z, h.tile, 0.012, fp));
    v = v * (1 - grout) + 0.65 * h.floor_grey * grout;
    // Light is applied last, so tiles, stains and joints darken together. Of the surfaces of the
    // hall only the floor receives it.
    return v * h.light_at(x, z);
}

// A side wall at distance `along` (Z) and height y: skirting, doors with
// frames, notice boards with print.
double side_wall_grey(const Hall& h, double along, double y, double fp, uint32_t salt) {
    double v = h.wall_grey + 5 * fractal_noise(along / 2, y / 2, 2, salt);
    if (y < 0.1) v = 0.45 * h.wall_grey;
    const double bay = std::floor(along / 5.0);
    // The door begins 0 to 3 m into its bay of 5 m and is 1 m wide, so it ends at 4 m at the
    // latest and never crosses into the next bay, where other cells would decide its look.
    const double door_at = bay * 5.0 + 1.5 + 1.5 * cell(static_cast<int64_t>(bay), 3, salt);
    const bool has_door = cell(static_cast<int64_t>(bay), 5, salt) > -0.3;
    if (has_door && along > door_at && along < door_at + 1.0 && y < 2.1) {
        // Between 0.35 and 0.95 of the wall's grey, the same over the whole door because the cell
        // depends on the bay alone.
        const double door = h.wall_grey * (0.35 + 0.3 * (1 + cell(static_cast<int64_t>(bay), 7, salt)));
        const double frame = std::max({band(along, door_at, 0.1, fp), band(along, door_at + 1.0, 0.1, fp),
                                       band(y, 2.1, 0.1, fp)});
        v = door * (1 - frame) + 0.3 * h.wall_grey * frame;
    } else if (cell(static_cast<int64_t>(bay), 9, salt) > 0.2 && along > door_at + 1.6 &&
               along < door_at + 2.6 && y > 1.2 && y < 1.9) {
        // A notice board: white paper with lines of print.
        const double print = grid(y, 0.06, 0.025, fp) * (cell(static_cast<int64_t>(along * 8), 1, salt) > 0 ? 1 : 0.3);
        v = 235 * (1 - print) + 40 * print;
    }
    return v;
}

double back_wall_grey(const Hall& h, double x, double y, double fp) {
    if (!h.indoor) {
        // A facade: storeys of windows, shop fronts at street level.
        double v = h.wall_grey + 8 * fractal_noise(x / 4, y / 4, 3, h.salt + 21);
        // Street level is 4 m high, each storey above it 3 m. At y = 8, floor(4 / 3) + 1 = 2, and
        // in_y below becomes 8 - 4 - 3 = 1, within the window's range of 0.9 to 2.4.
        const double storey = y < 4 ? 0 : std::floor((y - 4) / 3.0) + 1;
        const double column = std::floor(x / 2.6);
        const double in_x = x - column * 2.6, in_y = storey == 0 ? y : y - 4 - (storey - 1) * 3.0;
        const bool window = storey == 0 ? (in_y > 0.3 && in_y < 3.2 && in_x > 0.2 && in_x < 2.4)
                                        : (in_y > 0.9 && in_y < 2.4 && in_x > 0.7 && in_x < 1.9);
        if (window) {
            const double glass = 55 + 35 * cell(static_cast<int64_t>(column), static_cast<int64_t>(storey), h.salt + 23);
            // A few panes, picked by a cell of their own, are much brighter than the rest. The
            // column and storey keep the choice constant over a whole pane.
            const double bright = cell(static_cast<int64_t>(column), static_cast<int64_t>(storey), h.salt + 29) > 0.6 ? 140 : 0;
            v = glass + bright + 6 * fine(x, y, 0.2, fp, h.salt + 31);
        }
        return v;
    }
    double v = h.wall_grey + 5 * fractal_noise(x / 2, y / 2, 2, h.salt + 41);
    if (y < 0.1) v = 0.45 * h.wall_grey;
    // A glazed door or window at the end, bright daylight behind it.
    if (std::abs(x) < 1.1 && y > 0.1 && y < 2.4) {
        // The bar at |x| = 1.05 draws both jambs at once; the others are the middle post and a
        // crossbar at 1.2 m.
        const double mullion = std::max({band(x, 0, 0.08, fp), band(y, 1.2, 0.06, fp), band(std::abs(x), 1.05, 0.1, fp)});
        v = 245 * (1 - mullion) + 60 * mullion;
    }
    return v;
}

double ceiling_grey(const Hall& h, double x, double z, double fp) {
    double v = 0.9 * h.wall_grey + 4 * fractal_noise(x, z, 2, h.salt + 51);
    const double nearest = std::round(z / h.pool_spacing) * h.pool_spacing;
    // A lamp panel of 0.7 by 1.3 m. It returns at once, so neither noise nor panel joints show on
    // it.
    if (h.pools > 0 && std::abs(x) < 0.35 && std::abs(z - nearest) < 0.65) return 252;
    v -= 30 * std::max(grid(x, 0.6, 0.02, fp), grid(z, 0.6, 0.02, fp));  // ceiling panels
    return v;
}

double sky_grey(const Hall& h, double direction_up) {
    return 205 + 35 * clamp01(direction_up * 3) + 8 * std::sin(direction_up * 20 + h.salt % 7);
}

// Grey value seen along one ray: finds the nearest plane of the room that the ray meets, then asks
// that surface for its grey at the point. Positions may be fractions of a pixel.
double hall_sample(const Hall& h, cv::Point2d pixel) {
    const Pinhole& c = h.camera;
    const cv::Vec3d d = c.ray(pixel);
    const double length = cv::norm(d);
    double best = 1e18;
    int surface = -1;  // 0 floor, 1 ceiling, 2 back, 3 left, 4 right
    // Keeps the smallest positive t. All candidates are multiples of the same ray, so comparing t
    // compares distances without taking the ray's length into account.
    auto consider = [&](double t, int which) {
        if (t > 1e-6 && t < best) {
            best = t;
            surface = which;
        }
    };
    // The signs of the ray's components decide which planes it can reach, and they also rule out
    // divisions by zero. A ceiling or half_width of zero or less means that this surface does not
    // exist, as in an open square.
    if (d[1] < 0) consider(-c.height / d[1], 0);
    if (h.ceiling > 0 && d[1] > 0) consider((h.ceiling - c.height) / d[1], 1);
    if (d[2] > 0) consider(h.back / d[2], 2);
    if (h.half_width > 0 && d[0] < 0) consider(-h.half_width / d[0], 3);
    if (h.half_width > 0 && d[0] > 0) consider(h.half_width / d[0], 4);
    if (surface < 0) return sky_grey(h, -d[1] / length);
    const cv::Vec3d p = cv::Vec3d(0, c.height, 0) + best * d;
    static const cv::Vec3d normals[5] = {{0, 1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 0}, {1, 0, 0}};
    // Cosine of the angle to the surface's normal. The floor of 0.15 limits how far the footprint
    // is stretched at grazing angles, to less than 7 times.
    const double incidence = std::max(0.15, std::abs(normals[surface].dot(d)) / length);
    // A third of a pixel, the spacing of the samples, in metres on the surface.
    const double fp = best * length / c.focal / 3 / incidence;
    switch (surface) {
        case 0: return floor_grey(h, p[0], p[2], fp);
        case 1: return ceiling_grey(h, p[0], p[2], fp);
        case 2:
            if (!h.indoor && p[1] > h.facade_top) return sky_grey(h, -d[1] / length);
            return back_wall_grey(h, p[0], p[1], fp) * (h.indoor ? 0.9 : 1.0);
        default:
            // Adding 3 or 4 to the salt gives the left and right walls different doors and boards.
            // The differing factors set the walls apart where they meet the end wall.
            return side_wall_grey(h, p[2], p[1], fp, h.salt + static_cast<uint32_t>(surface)) *
                   (surface == 3 ? 0.85 : 0.95);
    }
}

}  // namespace

cv::Mat render_hall(const Hall& hall, cv::Size size) {
    cv::Mat out(size, CV_32F);
    for (int y = 0; y < size.height; ++y) {
        float* row = out.ptr<float>(y);
        for (int x = 0; x < size.width; ++x) {
            double sum = 0;
            // Nine samples at offsets of -1/3, 0 and 1/3 pixel cover the pixel evenly.
            // hall_sample() assumes this spacing in its footprint, so the two have to change
            // together.
            for (int j = -1; j <= 1; ++j)
                for (int i = -1; i <= 1; ++i) sum += hall_sample(hall, {x + i / 3.0, y + j / 3.0});
            row[x] = static_cast<float>(sum / 9);
        }
    }
    return out;
}

// ---- Road -------------------------------------------------------------------

cv::Point2d Road::pixel(double s, double t) const {
    const double c = std::cos(angle), n = std::sin(angle);
    // s runs along the road and t across it, both in metres. With angle 0, 10 pixels per metre and
    // the centre at (320, 240), s = 2 and t = 1 give (340, 250).
    return centre + ppm * cv::Point2d(s * c - t * n, s * n + t * c);
}

cv::Point2d Road::road_at(cv::Point2d p) const {
    const double c = std::cos(angle), n = std::sin(angle);
    const cv::Point2d d = (p - centre) * (1.0 / ppm);
    // The exact inverse of pixel(): shift, scale, then turn back by the same angle. `ppm` must not
    // be zero.
    return {d.x * c + d.y * n, -d.x * n + d.y * c};
}

double Road::lane_centre(int direction, int lane) const {
    // Lanes count outwards from the median, direction 0 on the side of positive t. With a median
    // of 2 m and lanes of 3.5 m, lane 1 is centred at 1 + 1.5 * 3.5 = 6.25, or -6.25 for direction
    // 1.
    const double t = median / 2 + (lane + 0.5) * lane_width;
    return direction == 0 ? t : -t;
}

double Road::half_width() const {
    // Takes the side with more lanes, so the result covers both; the kerb is not included.
    return median / 2 + std::max(lanes[0], lanes[1]) * lane_width + shoulder;
}

// Range of s that the picture shows, widened by `margin` metres at both ends. s is linear in the
// pixel position, so its extremes lie at the corners and four points are enough.
void Road::visible(double margin, double& from, double& to) const {
    from = 1e18;
    to = -1e18;
    for (int i = 0; i < 4; ++i) {
        const cv::Point2d corner(i & 1 ? size.width : 0, i & 2 ? size.height : 0);
        const double s = road_at(corner).x;
        from = std::min(from, s);
        to = std::max(to, s);
    }
    from -= margin;
    to += margin;
}

namespace {

double asphalt(const Road& r, double s, double t, double fp) {
    double v = r.asphalt + 6 * fractal_noise(s / 6, t / 6, 3, r.salt + 1);
    v += 5 * fine(s, t, 0.08, fp, r.salt + 2);
    // Patched repairs, a few grey levels apart, in cells along the road.
    const int64_t patch = static_cast<int64_t>(std::floor(s / 13.0));
    // The patch's centre lies 3 to 9 m into its cell of 13 m and reaches 2 m either way, so it
    // stays between 1 and 11 m and is never cut at a cell's border.
    const double patch_t = 4 * cell(patch, 1, r.salt), patch_s = patch * 13.0 + 6 + 3 * cell(patch, 2, r.salt);
    if (cell(patch, 3, r.salt) > 0.3 && std::abs(s - patch_s) < 2.0 && std::abs(t - patch_t) < 1.4)
        v += 9 * cell(patch, 4, r.salt);
    // Cracks: thin dark lines where a noise crosses zero.
    const double crack = std::abs(fractal_noise(s / 4, t / 4, 3, r.salt + 3));
    // The crack's half-width is a threshold on the noise, not a length. It grows with the
    // footprint so that cracks stay visible, as softer lines, at a coarse resolution.
    v -= 14 * clamp01(1 - crack / std::max(0.015, 0.3 * fp));
    return v;
}

}  // namespace

cv::Mat render_road(const Road& r) {
    cv::Mat out(r.size, CV_32F);
    const double h0 = r.median / 2;
    const double edge0 = h0 + r.lanes[0] * r.lane_width, edge1 = h0 + r.lanes[1] * r.lane_width;
    const double white = 238;
    auto sample = [&](double s, double t, double fp) {
        // Each side of the road ends after its own number of lanes. The tests go from the outside
        // in: verge or pavement, then kerb, then the carriageway, each returning before the next.
        const double outer = t >= 0 ? edge0 + r.shoulder : edge1 + r.shoulder;
        const double a = std::abs(t);
        if (a > outer + r.kerb) {
            if (r.grass) return 90 + 14 * fractal_noise(s / 0.25, t / 0.25, 2, r.salt + 5) * clamp01(0.25 / (2 * fp)) +
                                10 * fractal_noise(s / 3, t / 3, 2, r.salt + 6);
            return 160 + 6 * fractal_noise(s / 2, t / 2, 2, r.salt + 7) -
                   40 * std::max(grid(s, 0.6, 0.015, fp), grid(t, 0.6, 0.015, fp));
        }
        if (a > outer) return 200 + 5 * fractal_noise(s, t, 2, r.salt + 8);
        double v = asphalt(r, s, t, fp);
        // Darker wheel paths in every lane.
        for (int d = 0; d < 2; ++d)
            for (int lane = 0; lane < r.lanes[d]; ++lane) {
                const double c = r.lane_centre(d, lane);
                for (double w : {-0.8, 0.8}) {
                    // Signed t, not |t|, since lane_centre() already carries the sign of the
                    // direction. Each path is a soft strip 0.8 m to one side of the lane's centre.
                    const double x = (t - c - w) / 0.35;
                    v -= 5 * std::exp(-x * x);
                }
            }
        // Share of the sample covered by paint. Markings are joined by their maximum, so crossing
        // lines do not add up to more than full cover.
        double paint = 0;
        const int dir = t >= 0 ? 0 : 1;
        // Dashes between the lanes of one direction: 3 m of paint, 9 m gap.
        const double phase = std::fmod(std::fmod(s, 12.0) + 12.0, 12.0);
        // Softens the ends of a dash over about one footprint: 1 in the middle at phase 1.5, 0.5
        // at phase 3, and 0 in the gap, where 3 - phase is negative.
        const double dash = clamp01(std::min(phase, 3.0 - phase) / fp + 0.5);
        for (int lane = 1; lane < r.lanes[dir]; ++lane)
            paint = std::max(paint, dash * band(a, h0 + lane * r.lane_width, 0.13, fp));
        // Solid lines along the edges and the median.
        paint = std::max(paint, band(a, (dir == 0 ? edge0 : edge1) + 0.15, 0.15, fp));
        if (r.median > 0.4) {
            paint = std::max(paint, band(a, h0 - 0.08, 0.12, fp));
            // The salt picks one kind of median for the whole road. Concrete returns at once, so
            // no marking, the crossing included, is painted over it.
            if (a < h0 - 0.15) {
                // A wide median: hatched with diagonal bars, or a kerbed strip of concrete.
                if (r.salt % 2) return 185 + 6 * fractal_noise(s / 2, t / 2, 2, r.salt + 10);
                // `a` is |t|, so the bars lean opposite ways on the two halves and meet in a V on
                // the centre line.
                paint = std::max(paint, 0.8 * grid(s + a, 2.5, 0.45, fp));
            }
        } else
            paint = std::max(paint, std::max(band(t, -0.12, 0.1, fp), band(t, 0.12, 0.1, fp)));
        // Stop lines across one direction's lanes, and a pedestrian crossing.
        if (a > h0 && a < h0 + r.lanes[dir] * r.lane_width)
            paint = std::max(paint, band(s, r.stop_line[dir], 0.4, fp));
        // The crossing is 3 m long in s, with stripes of 0.5 m in every metre of t.
        if (std::abs(s - r.zebra) < 1.5) paint = std::max(paint, grid(t + 0.25, 1.0, 0.5, fp));
        // Worn paint lets the asphalt show through.
        const double wear = 0.75 + 0.25 * fractal_noise(s / 0.5, t / 0.5, 2, r.salt + 9);
        paint *= wear;
        return v * (1 - paint) + white * paint;
    };
    // Half a pixel in metres, the spacing of the 2 x 2 samples taken below at a quarter of a pixel
    // from the centre.
    const double fp = 0.5 / r.ppm;
    for (int y = 0; y < r.size.height; ++y) {
        float* row = out.ptr<float>(y);
        for (int x = 0; x < r.size.width; ++x) {
            double sum = 0;
            for (int j = 0; j < 2; ++j)
                for (int i = 0; i < 2; ++i) {
                    const cv::Point2d q = r.road_at({x - 0.25 + 0.5 * i, y - 0.25 + 0.5 * j});
                    sum += sample(q.x, q.y, fp);
                }
            row[x] = static_cast<float>(sum / 4);
        }
    }
    return out;
}

// Sets up the road first, then the bays along it. Bay positions use the road's s and t, in metres,
// with their angle in the picture's frame.
Parking random_parking(cv::Size size, cv::RNG& rng) {
    Parking p;
    Road& r = p.road;
    r.size = size;
    r.salt = rng.next();
    r.angle = (chance(rng, 0.5) ? 0.0 : kPi / 2) + uniform(rng, -0.2, 0.2);
    r.median = 0;
    r.lanes[0] = r.lanes[1] = 1;
    r.lane_width = uniform(rng, 3.0, 3.5);  // the aisle is two lanes wide
    r.asphalt = uniform(rng, 80, 150);
    p.bay_width = uniform(rng, 2.4, 2.7);
    p.bay_depth = uniform(rng, 4.8, 5.3);
    // The view spans the aisle and both rows of bays across.
    const double across = 2 * (r.lane_width + p.bay_depth) + uniform(rng, 1, 4);
    // The aisle lies within 0.2 rad of level or upright, so |cos| is either above 0.98 or below
    // 0.2 and the threshold is never close.
    const bool across_is_height = std::abs(std::cos(r.angle)) > 0.7;
    // For a picture 480 pixels high and 18 m across this gives about 26.7 pixels per metre. What
    // lies across the aisle always fits, while its length is cut by the picture's edge.
    r.ppm = (across_is_height ? size.height : size.width) / across;
    r.centre = cv::Point2d(size.width / 2.0, size.height / 2.0) + cv::Point2d(uniform(rng, -1, 1), uniform(rng, -1, 1)) * r.ppm;
    double from = 0, to = 0;
    // Needs size, angle, scale and centre, so it comes after all of them.
    r.visible(3, from, to);
    p.bay_phase = uniform(rng, 0, p.bay_width);
    // The first centre lies less than one bay width beyond `from`. Bays are at most 2.7 m wide and
    // the margin is 3 m, so no bay is missing at the edge of the view.
    for (double s = std::floor(from / p.bay_width) * p.bay_width + p.bay_phase; s < to; s += p.bay_width)
        for (int side = -1; side <= 1; side += 2) {
            const double t = side * (r.lane_width + p.bay_depth / 2);
            // Nose into the bay, away from the aisle.
            p.bays.push_back({s, t, r.angle + side * kPi / 2});
        }
    return p;
}

cv::Mat render_parking(const Parking& p) {
    const Road& r = p.road;
    cv::Mat out(r.size, CV_32F);
    const double fp = 0.5 / r.ppm, inner = r.lane_width, outer = r.lane_width + p.bay_depth;
    auto sample = [&](double s, double t) {
        const double a = std::abs(t);
        if (a > outer + 0.3) return 90 + 14 * fractal_noise(s / 0.3, t / 0.3, 2, r.salt + 5);
        // Written as a double because all returns of a lambda must deduce the same type; a plain
        // 195 would not compile.
        if (a > outer) return 195.0;
        double v = asphalt(r, s, t, fp);
        double paint = 0;
        if (a > inner) {
            // Position within a bay, from 0 to bay_width, with the bay's centre from
            // random_parking() at bay_width / 2. The lines at both ends therefore fall between
            // parked cars, not under them.
            const double phase = std::fmod(std::fmod(s - p.bay_phase + p.bay_width / 2, p.bay_width) + p.bay_width,
                                           p.bay_width);
            // A line is split between two neighbouring bays: each draws the half on its own side,
            // which is why both ends are tested.
            paint = std::max(band(phase, 0, 0.12, fp), band(phase, p.bay_width, 0.12, fp));
            // Oil where engines stood.
            const double mid = (inner + outer) / 2;
            v -= 12 * std::exp(-((a - mid) * (a - mid) / 0.8)) *
                 std::exp(-std::pow(phase - p.bay_width / 2, 2) / 0.3) * (0.5 + 0.5 * cell(static_cast<int64_t>(s / p.bay_width), 1, r.salt));
        }
        // The long line between aisle and bays, drawn from both sides of its edge, so it stands
        // outside the test for the bays.
        paint = std::max(paint, band(a, inner, 0.12, fp));
        return v * (1 - paint) + 230 * paint;
    };
    for (int y = 0; y < r.size.height; ++y) {
        float* row = out.ptr<float>(y);
        for (int x = 0; x < r.size.width; ++x) {
            double sum = 0;
            for (int j = 0; j < 2; ++j)
                for (int i = 0; i < 2; ++i) {
                    const cv::Point2d q = r.road_at({x - 0.25 + 0.5 * i, y - 0.25 + 0.5 * j});
                    sum += sample(q.x, q.y);
                }
            row[x] = static_cast<float>(sum / 4);
        }
    }
    return out;
}

// ---- photographs --------------------------------------------------------------

namespace {

// Bricks, a storey of windows with frames and sills, a kerb and a pavement:
// the hard edges a real facade has.
cv::Mat generated_facade(cv::Size size, uint32_t salt) {
    cv::Mat out(size, CV_32F);
    const double brick_w = 9, brick_h = 4;
    for (int y = 0; y < size.height; ++y) {
        float* row = out.ptr<float>(y);
        const double street = size.height * 0.82;
        for (int x = 0; x < size.width; ++x) {
            double v;
            if (y > street + 6) {
                v = 150 + 8 * fractal_noise(x / 20.0, y / 20.0, 3, salt + 1) - 50 * grid(x, 24, 1.2, 0.5) +
                    5 * fractal_noise(x / 1.5, y / 1.5, 1, salt + 2);
            } else if (y > street) {
                v = 215;  // the kerb
            } else {
                const int course = static_cast<int>(y / brick_h);
                // Every other course is shifted by half a brick, and the mortar below uses the
                // same shift so that joints and bricks agree.
                const double shift = course % 2 ? brick_w / 2 : 0;
                const int brick = static_cast<int>(std::floor((x + shift) / brick_w));
                v = 120 + 18 * cell(brick, course, salt + 3) + 4 * fractal_noise(x / 1.7, y / 1.7, 1, salt + 4);
                const double mortar = std::max(grid(y, brick_h, 0.8, 0.5), grid(x + shift, brick_w, 0.8, 0.5));
                v = v * (1 - mortar) + 185 * mortar;
                const int column = static_cast<int>(std::floor(x / 46.0)), storey = static_cast<int>(std::floor(y / 60.0));
                // Position inside a repeating cell of 46 by 60 pixels that holds one window; the
                // ranges below are in these local pixels.
                const double wx = x - column * 46.0, wy = y - storey * 60.0;
                if (wx > 10 && wx < 36 && wy > 12 && wy < 46) {
                    const double frame = std::max({band(wx, 11.5, 3, 0.5), band(wx, 34.5, 3, 0.5), band(wx, 23, 2, 0.5),
                                                   band(wy, 13.5, 3, 0.5), band(wy, 29, 2, 0.5)});
                    const double glass = 45 + 30 * cell(column, storey, salt + 5);
                    v = glass * (1 - frame) + 235 * frame;
                } else if (wx > 8 && wx < 38 && wy >= 46 && wy < 49) {
                    v = 225;  // the sill
                }
            }
            row[x] = static_cast<float>(v);
        }
    }
    return out;
}

}  // namespace

cv::Mat facade_world(cv::Size need, int pick, std::string& source, double& ground_top, uint32_t salt) {
    // Each photograph with the height (a share of the picture's) below which
    // its ground is: a lawn and a path, a cobbled street, a forecourt, the
    // foot of a wall.
    static const struct {
        const char* name;
        double ground_top;
    } photos[] = {{"building.jpg", 0.86}, {"leuvenA.jpg", 0.74}, {"home.jpg", 0.8}, {"graf1.png", 0.72}};
    const size_t count = sizeof photos / sizeof photos[0];
    std::vector<std::string> order;
    // Starts at the picked photograph and goes round: pick = 5 tries entries 1, 2, 3, 0. A missing
    // one is thus replaced by the next instead of ending the search.
    for (size_t i = 0; i < count; ++i) order.push_back(photos[(pick + i) % count].name);
    cv::Mat photo = read_photo(order, source);
    // read_photo() may have taken any of the names, so the ground's height is looked up by the
    // name it reported, not by `pick`.
    for (size_t i = 0; i < count; ++i)
        if (source == photos[i].name) ground_top = photos[i].ground_top;
    if (photo.empty()) {
        source = "a generated facade (OpenCV's sample photographs are not installed)";
        // Just below the kerb that generated_facade() draws: at the smallest height of 620 the
        // pavement starts at 0.82 * 620 + 6 = 514, and 0.84 * 620 is 521. Keep the two in step.
        ground_top = 0.84;
        return generated_facade(need.area() > 0 ? cv::Size(std::max(need.width, 900), std::max(need.height, 620))
                                                : cv::Size(900, 620),
                                salt);
    }
    // Enlarges if needed but never shrinks, with one factor for both directions to keep the
    // proportions. A photograph of 800 x 600 for a need of 1200 x 600 gets 1.5 and becomes 1200 x
    // 900. An empty need leaves it as it is.
    const double scale = std::max({1.0, need.width / static_cast<double>(photo.cols),
                                   need.height / static_cast<double>(photo.rows)});
    if (scale > 1.0) {
        cv::Mat larger;
        cv::resize(photo, larger, cv::Size(), scale, scale, cv::INTER_CUBIC);
        photo = larger;
        if (scale > 1.2) {
            // Surfaces have detail finer than the photograph kept.
            photo += noise_image(photo.size(), 0, 3.0 * std::min(1.0, scale - 1.0), 1.3, 2, salt + 7);
        }
    }
    return photo;
}

// Returns a picture of exactly `size`. The photograph and the generated fields take different
// amounts of numbers from `rng`, so what a caller draws from it afterwards depends on which one
// was used.
cv::Mat distant_world(cv::Size size, int pick, cv::RNG& rng, std::string& source) {
    const std::vector<std::string> order = pick % 2 ? std::vector<std::string>{"aero3.jpg", "aero1.jpg"}
                                                    : std::vector<std::string>{"aero1.jpg", "aero3.jpg"};
    cv::Mat photo = read_photo(order, source);
    if (!photo.empty()) {
        // A part of the photograph at 0.9 to 1.3 of its own scale.
        const double scale = std::max({uniform(rng, 0.9, 1.3), size.width / static_cast<double>(photo.cols),
                                       size.height / static_cast<double>(photo.rows)});
        // At a scale of 1.25 a view 640 wide needs 512 columns. Rounding up could go one past the
        // photograph's edge, which the minimum prevents.
        const cv::Size part(std::min(photo.cols, static_cast<int>(std::ceil(size.width / scale))),
                            std::min(photo.rows, static_cast<int>(std::ceil(size.height / scale))));
        // The upper bound of the integer uniform is exclusive, hence the + 1: it allows the last
        // position, and leaves a valid range with only 0 when the part is as wide as the
        // photograph.
        const int x = rng.uniform(0, photo.cols - part.width + 1), y = rng.uniform(0, photo.rows - part.height + 1);
        cv::Mat out;
        cv::resize(photo(cv::Rect(x, y, part.width, part.height)), out, size, 0, 0, cv::INTER_CUBIC);
        return out;
    }
    source = "generated fields and roofs (OpenCV's aerial photographs are not installed)";
    // Fields of different greys and grain, roads between them, houses with
    // bright roofs and dark shadows.
    const uint32_t salt = rng.next();
    cv::Mat out(size, CV_32F);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            // Bends the upright field borders by up to about 15 pixels. Fields and roads below
            // both use wx, so they bend together.
            const double wx = x + 15 * fractal_noise(x / 60.0, y / 60.0, 2, salt);
            const int fx = static_cast<int>(std::floor(wx / 55)), fy = static_cast<int>(std::floor(y / 40.0));
            // The salt of the grain changes with the field's column and row, which gives
            // neighbouring fields different textures as well as different greys.
            double v = 105 + 40 * cell(fx, fy, salt + 1) + 10 * fractal_noise(x / 2.5, y / 2.5, 2, salt + fx * 7 + fy);
            v = v * (1 - std::max(grid(wx, 55, 2.5, 1), grid(y, 40, 2.0, 1))) +
                175 * std::max(grid(wx, 55, 2.5, 1), grid(y, 40, 2.0, 1));
            out.at<float>(y, x) = static_cast<float>(v);
        }
    // One house for every 900 pixels of area: 341 of them at 640 x 480. They may overlap, later
    // ones lying on top.
    for (int i = 0; i < size.area() / 900; ++i) {
        const cv::Point c(rng.uniform(0, size.width), rng.uniform(0, size.height));
        const cv::Size half(rng.uniform(3, 8), rng.uniform(3, 7));
        // The shadow goes first, shifted by one pixel, and the roof of the same size then covers
        // all but a dark rim on the right and at the bottom. OpenCV clips what reaches past the
        // picture.
        cv::rectangle(out, cv::Rect(c.x + 1, c.y + 1, 2 * half.width, 2 * half.height), cv::Scalar(45), cv::FILLED);
        cv::rectangle(out, cv::Rect(c, half * 2), cv::Scalar(uniform(rng, 150, 230)), cv::FILLED);
    }
    return out;
}

}  // namespace kxscene
