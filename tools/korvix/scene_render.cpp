/*
 * Renders synthetic greyscale frames together with a per-pixel truth mask. Shapes are painted on
 * an oversampled Sprite canvas, and place() warps that into a Stamp of coverage and premultiplied
 * look at a world position. compose() lays effects and depth-sorted pieces over a ground image,
 * producing the picture, a mover-free still and two coverage shares. Camera::shoot() projects
 * these layers alike, derives the truth, then adds vignetting, gain, flicker and noise. Gain and
 * noise state carry over between shots, so one Camera has to shoot its frames in sequence.
 * Randomness comes from seeded streams and hashed noise, which makes scenes repeatable.
 */
#include "scene_render.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace kxscene {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Xor-shifts and odd multipliers are each reversible on 32 bits, so two different inputs never
// collide here. Zero maps to zero.
uint32_t mix(uint32_t h) {
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    h ^= h >> 16;
    return h;
}

// Hashes a grid point to a fixed value from -1 (hash 0) to 1 (hash 4294967295). The casts wrap
// negative coordinates modulo 2^32, which is well defined. Mixing y before combining it with x
// keeps (x, y) and (y, x) from giving the same value by symmetry.
double lattice(int64_t x, int64_t y, uint32_t salt) {
    const uint32_t h = mix(static_cast<uint32_t>(x) * 0x8da6b343u ^
                           mix(static_cast<uint32_t>(y) * 0xd8163841u ^ mix(salt)));
    return h * (2.0 / 4294967295.0) - 1.0;
}

// The slope is zero at t = 0 and t = 1, so interpolated noise shows no creases along the lattice
// lines.
double smooth(double t) { return t * t * (3 - 2 * t); }

cv::Point to_fixed(cv::Point2f canvas) {
    // Eight fractional bits for the drawing functions' `shift`.
    return cv::Point(static_cast<int>(std::lround(canvas.x * 256.0)),
                     static_cast<int>(std::lround(canvas.y * 256.0)));
}

// Points around an ellipse, `count` of them.
std::vector<cv::Point2f> ellipse_points(cv::Point2f centre, cv::Size2f half_axes, double angle,
                                        int count) {
    // The angle is in radians. The first point is not repeated at the end, because the polygon
    // fill closes the outline itself.
    std::vector<cv::Point2f> points;
    const double c = std::cos(angle), s = std::sin(angle);
    for (int i = 0; i < count; ++i) {
        const double t = 2 * kPi * i / count;
        const double x = half_axes.width * std::cos(t), y = half_axes.height * std::sin(t);
        points.emplace_back(static_cast<float>(centre.x + c * x - s * y),
                            static_cast<float>(centre.y + s * x + c * y));
    }
    return points;
}

// Calls pixel(value, alpha, look) for every pixel of `image` under the stamp.
template <typename Pixel>
void under_stamp(cv::Mat& image, const Stamp& stamp, Pixel pixel) {
    // A stamp may hang over the image edge. With box.x = -3 the clipped area starts at image
    // column 0, and `from.x` = 3 skips the stamp's first three columns.
    const cv::Rect at = stamp.box & cv::Rect(cv::Point(), image.size());
    if (at.area() == 0) return;
    const cv::Point from = at.tl() - stamp.box.tl();
    for (int y = 0; y < at.height; ++y) {
        float* row = image.ptr<float>(at.y + y) + at.x;
        const float* a = stamp.alpha.ptr<float>(from.y + y) + from.x;
        const float* l = stamp.look.ptr<float>(from.y + y) + from.x;
        for (int x = 0; x < at.width; ++x) pixel(row[x], a[x], l[x]);
    }
}

// Over-composition of a premultiplied stamp: image = image (1 - a) + look.
void over(cv::Mat& image, const Stamp& stamp, float opacity = 1.0f) {
    // Opacity scales alpha and look together, which keeps the look premultiplied. A value of 100
    // under a = 0.5 and look = 60 becomes 100 * 0.5 + 60 = 110 at full opacity.
    under_stamp(image, stamp, [opacity](float& v, float a, float l) { v = v * (1 - opacity * a) + opacity * l; });
}

// A share layer under a stamp: share = share (1 - a) + (covers ? a : 0).
void cover(cv::Mat& share, const Stamp& stamp, bool covers) {
    under_stamp(share, stamp, [covers](float& v, float a, float) { v = v * (1 - a) + (covers ? a : 0.0f); });
}

// Uses coverage alone and ignores the look: strength 0.4 under alpha 0.5 leaves 80% of the value.
void darken(cv::Mat& image, const Stamp& stamp, float strength) {
    under_stamp(image, stamp, [strength](float& v, float a, float) { v *= 1 - strength * a; });
}

void apply(cv::Mat& image, const Effect& effect) {
    if (effect.reflection)
        over(image, effect.stamp, effect.strength);
    else
        darken(image, effect.stamp, effect.strength);
}

}  // namespace

cv::RNG stream(unsigned seed, const std::string& kind, const char* purpose) {
    // Hashes kind, purpose and seed byte by byte, so each purpose draws from its own stream and
    // extra draws in one do not shift another.
    uint64_t h = 1469598103934665603ull;
    auto add = [&h](unsigned char c) { h = (h ^ c) * 1099511628211ull; };
    for (char c : kind) add(static_cast<unsigned char>(c));
    // The zero byte separates the strings; without it "ab" + "c" and "a" + "bc" would hash alike.
    add(0);
    for (const char* p = purpose; *p; ++p) add(static_cast<unsigned char>(*p));
    // Shifting the seed out, lowest byte first, gives the same stream on machines of either byte
    // order.
    for (int i = 0; i < 4; ++i) add(static_cast<unsigned char>(seed >> (8 * i)));
    return cv::RNG(h ? h : 1);
}

double uniform(cv::RNG& rng, double lo, double hi) { return lo + (hi - lo) * rng.uniform(0.0, 1.0); }

// Takes its draw whatever p is, so changing a probability does not move the later draws of the
// stream. A p of 0 or less is never true.
bool chance(cv::RNG& rng, double p) { return rng.uniform(0.0, 1.0) < p; }

// Blends the four surrounding lattice values, so the result stays within -1 to 1 and equals the
// lattice value at whole coordinates. floor, unlike a plain cast, keeps the fraction in range for
// negatives: -0.25 gives cell -1 and fraction 0.75.
double value_noise(double x, double y, uint32_t salt) {
    const double fx = std::floor(x), fy = std::floor(y);
    const int64_t ix = static_cast<int64_t>(fx), iy = static_cast<int64_t>(fy);
    const double tx = smooth(x - fx), ty = smooth(y - fy);
    const double top = lattice(ix, iy, salt) * (1 - tx) + lattice(ix + 1, iy, salt) * tx;
    const double bottom = lattice(ix, iy + 1, salt) * (1 - tx) + lattice(ix + 1, iy + 1, salt) * tx;
    return top * (1 - ty) + bottom * ty;
}

// Each octave halves the amplitude and doubles the frequency; three octaves give a norm of 1.75.
// The salt changes per octave so that their patterns do not coincide near the origin. Needs at
// least one octave, since the sum is divided by the norm. The result can reach 1.6 in size, not
// just 1.
double fractal_noise(double x, double y, int octaves, uint32_t salt) {
    double sum = 0, amplitude = 1, norm = 0, scale = 1;
    for (int o = 0; o < octaves; ++o) {
        sum += amplitude * value_noise(x * scale, y * scale, salt + 977u * static_cast<uint32_t>(o));
        norm += amplitude;
        amplitude *= 0.5;
        scale *= 2.0;
    }
    return sum / norm * 1.6;  // the sum's spread is well under its bound
}

cv::Mat noise_image(cv::Size size, double mean, double spread, double period, int octaves,
                    uint32_t salt) {
    // `period` is the coarsest cell in pixels and must not be zero. Because of the 1.6 factor,
    // mean 100 with spread 10 can range from 84 to 116.
    cv::Mat out(size, CV_32F);
    for (int y = 0; y < size.height; ++y) {
        float* row = out.ptr<float>(y);
        for (int x = 0; x < size.width; ++x)
            row[x] = static_cast<float>(mean + spread * fractal_noise(x / period, y / period, octaves, salt));
    }
    return out;
}

cv::Mat read_photo(const std::vector<std::string>& names, std::string& used) {
    std::vector<std::string> dirs = {"/usr/share/doc/opencv-doc/examples/data", "/usr/share/opencv4/samples/data"};
    // The environment variable replaces both default directories rather than adding to them.
    if (const char* own = std::getenv("KORVIX_SAMPLE_DATA")) dirs = {own};
    // Names are in order of preference: an earlier name found in the last directory beats a later
    // name in the first. A file that is missing or fails to decode just moves the search on; if
    // nothing loads, `used` is cleared and an empty image returned. Values keep their 0 to 255
    // scale as floats.
    for (const std::string& name : names) {
        cv::Mat photo;
        for (const std::string& dir : dirs) {
            if (!photo.empty()) break;
            try {
                photo = cv::imread(dir + "/" + name, cv::IMREAD_GRAYSCALE);
            } catch (const cv::Exception&) {
                photo.release();
            }
        }
        if (photo.empty()) continue;
        used = name;
        cv::Mat out;
        photo.convertTo(out, CV_32F);
        return out;
    }
    used.clear();
    return cv::Mat();
}

// ---- Sprite ----------------------------------------------------------------

Sprite::Sprite(cv::Rect2f extent) : extent_(extent) {
    // The canvas has kSuper samples per local unit. The minimum of one sample keeps the matrices
    // non-empty for a degenerate extent.
    const cv::Size size(std::max(1, static_cast<int>(std::ceil(extent.width * kSuper))),
                        std::max(1, static_cast<int>(std::ceil(extent.height * kSuper))));
    look_ = cv::Mat::zeros(size, CV_32F);
    alpha_ = cv::Mat::zeros(size, CV_32F);
}

// Drawing functions put sample centres at whole indices, while sample i lies at (i + 0.5) / kSuper
// from the extent's corner, hence the half-sample shift. If kSuper were 4, a point 1 unit in would
// land at index 3.5.
std::vector<cv::Point> Sprite::to_canvas(const std::vector<cv::Point2f>& points) const {
    std::vector<cv::Point> out;
    out.reserve(points.size());
    for (const cv::Point2f& p : points)
        out.push_back(to_fixed((p - extent_.tl()) * static_cast<float>(kSuper) - cv::Point2f(0.5f, 0.5f)));
    return out;
}

// Paints hard-edged and overwrites whatever lies beneath, so later shapes win. Look and alpha are
// filled from the same contour to stay in step; soft edges arise only when place() averages the
// samples. The final 8 must match the fractional bits of to_fixed().
void Sprite::polygon(const std::vector<cv::Point2f>& points, float value) {
    if (points.size() < 3 || look_.empty()) return;
    const std::vector<std::vector<cv::Point>> contour = {to_canvas(points)};
    cv::fillPoly(look_, contour, cv::Scalar(value), cv::LINE_8, 8);
    cv::fillPoly(alpha_, contour, cv::Scalar(1.0), cv::LINE_8, 8);
}

// Takes degrees, unlike ellipse_points() and place(), which take radians.
void Sprite::ellipse(cv::Point2f centre, cv::Size2f half_axes, float angle_degrees, float value) {
    polygon(ellipse_points(centre, half_axes, angle_degrees * kPi / 180, 40), value);
}

void Sprite::rounded_rect(cv::Rect2f r, float radius, float value) {
    // Limits the radius to half the shorter side so that corner arcs cannot cross. At radius 0
    // each arc collapses to its corner and the shape is a plain rectangle.
    radius = std::max(0.0f, std::min({radius, r.width / 2, r.height / 2}));
    std::vector<cv::Point2f> points;
    // The order must follow the angle in the loop below: with y pointing down, 0 to 90 degrees is
    // the bottom right corner, then bottom left, top left and top right.
    const cv::Point2f centres[4] = {{r.x + r.width - radius, r.y + r.height - radius},
                                    {r.x + radius, r.y + r.height - radius},
                                    {r.x + radius, r.y + radius},
                                    {r.x + r.width - radius, r.y + radius}};
    for (int corner = 0; corner < 4; ++corner)
        for (int i = 0; i <= 6; ++i) {
            const double t = kPi / 2 * (corner + i / 6.0);
            points.emplace_back(static_cast<float>(centres[corner].x + radius * std::cos(t)),
                                static_cast<float>(centres[corner].y + radius * std::sin(t)));
        }
    polygon(points, value);
}

void Sprite::limb(cv::Point2f from, cv::Point2f to, float width, float value) {
    const cv::Point2f d = to - from;
    const double length = std::hypot(d.x, d.y);
    // Coincident ends have no direction; with angle 0 the two half circles then form a full
    // circle.
    const double angle = length > 1e-6 ? std::atan2(d.y, d.x) : 0.0;
    const double r = width / 2;
    std::vector<cv::Point2f> points;
    // Half circles around each end, joined: a capsule.
    for (int end = 0; end < 2; ++end) {
        const cv::Point2f c = end == 0 ? to : from;
        for (int i = 0; i <= 8; ++i) {
            // The arc around `to` runs from -90 to +90 degrees relative to the limb's direction,
            // the one around `from` from +90 to +270. Continuing the same turn lets the straight
            // sides join without crossing.
            const double t = angle - kPi / 2 + kPi * (end + i / 8.0);
            points.emplace_back(static_cast<float>(c.x + r * std::cos(t)),
                                static_cast<float>(c.y + r * std::sin(t)));
        }
    }
    polygon(points, value);
}

// Adds to samples already painted, so it belongs after the shapes: a later polygon overwrites its
// grain. Noise is sampled in local coordinates, which fixes the texture to the sprite as it moves
// and makes `period` a length in local units.
void Sprite::grain(double spread, double period, uint32_t salt) {
    for (int y = 0; y < look_.rows; ++y) {
        float* l = look_.ptr<float>(y);
        const float* a = alpha_.ptr<float>(y);
        const double v = extent_.y + (y + 0.5) / kSuper;
        for (int x = 0; x < look_.cols; ++x) {
            if (a[x] <= 0) continue;
            const double u = extent_.x + (x + 0.5) / kSuper;
            l[x] += static_cast<float>(spread * fractal_noise(u / period, v / period, 2, salt));
        }
    }
}

void Sprite::scale(float factor) { look_ *= factor; }

// Bounds the transformed extent, warps the sprite onto an equally oversampled grid over that box,
// then averages down to world pixels. An empty sprite, or a box 1e5 or more across, yields a
// default Stamp.
Stamp place(const Sprite& sprite, const cv::Matx23d& m) {
    Stamp out;
    if (sprite.empty()) return out;
    const cv::Rect2f& e = sprite.extent();
    double lo_x = 1e300, lo_y = 1e300, hi_x = -1e300, hi_y = -1e300;
    for (int i = 0; i < 4; ++i) {
        const double u = e.x + (i & 1 ? e.width : 0), v = e.y + (i & 2 ? e.height : 0);
        const double x = m(0, 0) * u + m(0, 1) * v + m(0, 2), y = m(1, 0) * u + m(1, 1) * v + m(1, 2);
        lo_x = std::min(lo_x, x);
        hi_x = std::max(hi_x, x);
        lo_y = std::min(lo_y, y);
        hi_y = std::max(hi_y, y);
    }
    if (!(hi_x - lo_x < 1e5 && hi_y - lo_y < 1e5)) return out;
    // The extra pixel per side leaves room for interpolated edges. Bounds of 3.2 to 7.6 give x0 =
    // 2 and x1 = 9, a box 8 wide.
    const int x0 = static_cast<int>(std::floor(lo_x)) - 1, y0 = static_cast<int>(std::floor(lo_y)) - 1;
    const int x1 = static_cast<int>(std::ceil(hi_x)) + 1, y1 = static_cast<int>(std::ceil(hi_y)) + 1;
    out.box = cv::Rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1);
    // Canvas index i is the local point e.tl + (i + 0.5) / S; destination
    // index I the world point (x0, y0) - 0.5 + (I + 0.5) / S.
    const double s = kSuper;
    cv::Matx23d to_dst;
    for (int r = 0; r < 2; ++r) {
        to_dst(r, 0) = m(r, 0);
        to_dst(r, 1) = m(r, 1);
        const double origin = r == 0 ? x0 : y0;
        // Solves the two index relations above for I. Both grids share the scale S, so the linear
        // part of m carries over unchanged. For identity m, e.x = 0, x0 = -1 and S = 4, index 0
        // maps to 6, and both name the point 0.125.
        to_dst(r, 2) = m(r, 0) * (s * e.x + 0.5) + m(r, 1) * (s * e.y + 0.5) +
                       s * (m(r, 2) - origin + 0.5) - 0.5;
    }
    const cv::Size fine(out.box.width * kSuper, out.box.height * kSuper);
    // Premultiplying before the warp keeps the canvas's unpainted zeros from darkening the edges,
    // and gives over() the form it expects.
    cv::Mat premultiplied = sprite.look().mul(sprite.alpha()), look, alpha;
    cv::warpAffine(premultiplied, look, to_dst, fine, cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
    cv::warpAffine(sprite.alpha(), alpha, to_dst, fine, cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
    // Averaging each kSuper by kSuper block turns the hard mask into fractional coverage.
    cv::resize(look, out.look, out.box.size(), 0, 0, cv::INTER_AREA);
    cv::resize(alpha, out.alpha, out.box.size(), 0, 0, cv::INTER_AREA);
    return out;
}

Stamp place(const Sprite& sprite, cv::Point2d at, double angle, double scale) {
    // The sprite's local origin lands on `at`, and rotation and scaling are about that origin. A
    // positive angle turns the x axis towards y, clockwise on screen.
    const double c = std::cos(angle) * scale, s = std::sin(angle) * scale;
    return place(sprite, cv::Matx23d(c, -s, at.x, s, c, at.y));
}

// ---- composing -------------------------------------------------------------

void compose(const cv::Mat& ground, FrameParts& parts, Layers& out) {
    // `still` takes the ground, the unmoving effects and, further down, background pieces; the
    // frame takes everything. The frame is copied after the unmoving effects so both share them,
    // and effects go in before pieces, so they fall on the ground and not on the pieces.
    out.still = ground.clone();
    for (const Effect& e : parts.effects)
        if (!e.moving) apply(out.still, e);
    out.frame = out.still.clone();
    for (const Effect& e : parts.effects)
        if (e.moving) apply(out.frame, e);
    out.motion = cv::Mat::zeros(ground.size(), CV_32F);
    out.unknown = cv::Mat::zeros(ground.size(), CV_32F);

    // Larger depth is painted first, so near pieces cover far ones; equal depths keep their list
    // order. This reorders the caller's pieces.
    std::stable_sort(parts.pieces.begin(), parts.pieces.end(),
                     [](const Piece& a, const Piece& b) { return a.depth > b.depth; });
    for (const Piece& p : parts.pieces) {
        over(out.frame, p.stamp);
        if (p.role == Role::background) over(out.still, p.stamp);
        // Every piece passes through both shares whatever its role, because it also hides what
        // lies behind. A mover with share 1 behind a background piece of alpha 0.6 keeps 0.4.
        cover(out.motion, p.stamp, p.role == Role::motion);
        cover(out.unknown, p.stamp, p.role == Role::unknown);
    }
    // Light multiplies both pictures, so it does not by itself make them differ. An empty matrix
    // means no light change.
    if (!parts.light.empty()) {
        out.frame = out.frame.mul(parts.light);
        out.still = out.still.mul(parts.light);
    }
}

cv::Mat truth_of(const Layers& layers) {
    // Labels are tested in order: 255 where movers cover at least half, 170 for partial or unknown
    // cover, 50 where the picture changes with almost no cover, such as under a moving effect,
    // else 0. A motion share of 0.05 with change 5 gives 170; a share of 0.005 with change 3 gives
    // 50.
    cv::Mat truth(layers.motion.size(), CV_8U);
    for (int y = 0; y < truth.rows; ++y) {
        const float* m = layers.motion.ptr<float>(y);
        const float* u = layers.unknown.ptr<float>(y);
        const float* f = layers.frame.ptr<float>(y);
        const float* s = layers.still.ptr<float>(y);
        uint8_t* t = truth.ptr<uint8_t>(y);
        for (int x = 0; x < truth.cols; ++x) {
            const float covered = m[x] + u[x], change = std::abs(f[x] - s[x]);
            const bool partly = covered > 0.1f || (covered > 0.01f && change > 4.0f);
            t[x] = m[x] >= 0.5f ? 255 : partly ? 170 : change > 2.0f ? 50 : 0;
        }
    }
    return truth;
}

// ---- Camera ----------------------------------------------------------------

Camera::Camera(CameraModel model, cv::Size size, unsigned noise_seed)
    : model_(std::move(model)), size_(size), noise_(noise_seed * 2654435761ull + 12345) {
    vignette_.create(size, CV_32F);
    const double cx = (size.width - 1) / 2.0, cy = (size.height - 1) / 2.0;
    // Squared distance from centre to corner, so d runs from 0 to 1. With vignetting 0.4 the
    // corner factor is 1 - 0.4 * 0.7 = 0.72.
    const double r2 = cx * cx + cy * cy;
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            const double d = ((x - cx) * (x - cx) + (y - cy) * (y - cy)) / r2;
            vignette_.at<float>(y, x) = static_cast<float>(1 - model_.vignetting * d * (1 - 0.3 * d));
        }
}

void Camera::to_view(int k, const cv::Mat& world, cv::Mat& view, int border) const {
    if (!model_.view) {
        // This shares the world's pixels instead of copying them, so callers must not write into
        // the view in place. The world must then already have the camera's size.
        view = world;
        return;
    }
    // The picture and the shares are interpolated alike, so that the truth
    // stays where the picture shows the movers (linearly: a cubic kernel
    // would ring beside sharp edges).
    const cv::Matx33d v = model_.view(k);
    if (!model_.supersample_view) {
        cv::warpPerspective(world, view, v, size_, cv::INTER_LINEAR, border, 0);
        return;
    }
    // View pixel p is the point 2 p + 0.5 of the twice finer grid.
    const cv::Matx33d fine_of_view(2, 0, 0.5, 0, 2, 0.5, 0, 0, 1);
    // Linear interpolation reads only four neighbours and would skip detail where the view shrinks
    // the world; averaging 2 by 2 finer samples reduces that.
    cv::Mat fine;
    cv::warpPerspective(world, fine, fine_of_view * v, size_ * 2, cv::INTER_LINEAR, border, 0);
    cv::resize(fine, view, size_, 0, 0, cv::INTER_AREA);
}

void Camera::shoot(int k, const Layers& world, CameraFrame& out) {
    Layers view;
    // Beyond the world's edge the pictures repeat their border, while the shares read 0, so no
    // mover is reported there.
    to_view(k, world.frame, view.frame, cv::BORDER_REPLICATE);
    to_view(k, world.still, view.still, cv::BORDER_REPLICATE);
    to_view(k, world.motion, view.motion, cv::BORDER_CONSTANT);
    to_view(k, world.unknown, view.unknown, cv::BORDER_CONSTANT);
    // Pictures and shares get the same blur, so the truth follows the softened edges. Each result
    // goes into a new matrix because the layer may share the world's data.
    if (model_.blur > 0)
        for (cv::Mat* layer : {&view.frame, &view.still, &view.motion, &view.unknown}) {
            cv::Mat blurred;
            cv::GaussianBlur(*layer, blurred, cv::Size(), model_.blur, model_.blur, cv::BORDER_REPLICATE);
            *layer = blurred;
        }
    // Taken before vignetting, gain and noise, so the thresholds in truth_of() apply to scene
    // brightness and do not depend on camera settings.
    out.truth = truth_of(view);

    cv::Mat frame = view.frame.mul(vignette_), still = view.still.mul(vignette_);
    const double mean = cv::mean(frame)[0];
    // A negative value marks the reference as unset; the first shot fixes the brightness that
    // later gain steers towards.
    if (reference_mean_ < 0) reference_mean_ = mean;
    // Moves the gain a fraction of the way each shot. With reference 100, mean 50 and strength 0.5
    // the target is 1.414; at rate 0.1 a gain of 1 becomes 1.041. Means of 1 or less leave the
    // gain alone, avoiding huge ratios for near-black frames.
    if (model_.agc_strength > 0 && mean > 1) {
        const double wanted = std::pow(reference_mean_ / mean, model_.agc_strength);
        gain_ += model_.agc_rate * (wanted - gain_);
    }
    // Flicker acts on a copy, so it never feeds back into the slowly adapting gain. Its period is
    // counted in frames.
    double gain = gain_;
    if (model_.flicker > 0)
        gain *= 1 + model_.flicker * std::sin(2 * kPi * k / model_.flicker_period + model_.flicker_phase);
    out.clean = frame * gain;
    out.background = still * gain;

    cv::Mat noise(size_, CV_32F);
    noise_.fill(noise, cv::RNG::NORMAL, 0.0, 1.0);
    // Blurring correlates neighbouring noise but shrinks its spread, so it is rescaled to unit
    // deviation and read_noise and shot_gain keep their meaning.
    if (model_.noise_blur > 0) {
        cv::GaussianBlur(noise, noise, cv::Size(), model_.noise_blur);
        cv::Scalar mu, sigma;
        cv::meanStdDev(noise, mu, sigma);
        if (sigma[0] > 0) noise *= 1.0 / sigma[0];
    }
    cv::Mat noisy(size_, CV_32F);
    for (int y = 0; y < size_.height; ++y) {
        const float* c = out.clean.ptr<float>(y);
        const float* n = noise.ptr<float>(y);
        float* o = noisy.ptr<float>(y);
        for (int x = 0; x < size_.width; ++x) {
            // Variance is read_noise squared plus shot_gain times brightness: 2, 0.05 and 100 give
            // sqrt(4 + 5) = 3 grey levels. The clamp keeps negative brightness from reducing the
            // value under the root.
            const double v = std::max(0.0f, c[x]);
            o[x] = static_cast<float>(c[x] + n[x] * std::sqrt(model_.read_noise * model_.read_noise +
                                                               model_.shot_gain * v));
        }
    }
    noisy.convertTo(out.image, CV_8U);  // rounds and saturates
}

}  // namespace kxscene
