// The rendering core of the modelled scenes of korvix gen-scenes: drawings
// made at four times the resolution and reduced by area (so that a shape at
// a sub-pixel position covers each pixel by the share it really covers),
// the layers a frame is composed of (what the camera sees, the same without
// the movers, and the shares covered by what the truth marks), and the
// camera that turns them into a frame (view, optics, exposure, sensor noise).
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kxscene {

// ---- random numbers and procedural textures -------------------------------

// A random stream of its own for each purpose (layout, appearance, noise),
// so that one purpose drawing more numbers leaves the others unchanged.
cv::RNG stream(unsigned seed, const std::string& kind, const char* purpose);

double uniform(cv::RNG& rng, double lo, double hi);
bool chance(cv::RNG& rng, double p);

// Smooth value noise in [-1, 1] at any real position: random values on the
// integer lattice, blended with a smooth step. `salt` picks the pattern.
double value_noise(double x, double y, uint32_t salt);
// Sum of `octaves` value noises, each of half the period and half the
// amplitude of the one before; about [-1, 1].
double fractal_noise(double x, double y, int octaves, uint32_t salt);

// An image (CV_32F) of fractal noise: mean + spread * noise at period
// `period` pixels.
cv::Mat noise_image(cv::Size size, double mean, double spread, double period, int octaves,
                    uint32_t salt);

// A grey photograph of OpenCV's sample data (the first of `names` that can be
// read), as CV_32F; empty when none can be read. `used` receives its name.
// Looked for where Debian's opencv-doc and OpenCV's own install put them, or
// only in $KORVIX_SAMPLE_DATA when that is set.
cv::Mat read_photo(const std::vector<std::string>& names, std::string& used);

// ---- drawings at four times the resolution --------------------------------

constexpr int kSuper = 4;

// A picture in an object's own coordinates (world pixels, y down, around the
// object's anchor), drawn at kSuper times the resolution: `look` holds the
// brightness, `alpha` the covered share (0..1), both CV_32F.
class Sprite {
public:
    Sprite() = default;
    // `extent`: the local rectangle the drawing may cover.
    explicit Sprite(cv::Rect2f extent);

    void polygon(const std::vector<cv::Point2f>& points, float value);
    void ellipse(cv::Point2f centre, cv::Size2f half_axes, float angle_degrees, float value);
    // A rectangle with corners rounded by `radius`.
    void rounded_rect(cv::Rect2f rect, float radius, float value);
    // A segment of width `width` with round ends (limbs).
    void limb(cv::Point2f from, cv::Point2f to, float width, float value);
    // Adds spread * noise (period in world pixels) to the drawn part.
    void grain(double spread, double period, uint32_t salt);
    // Multiplies the brightness by `factor` (lighting at the object's place).
    void scale(float factor);

    const cv::Rect2f& extent() const { return extent_; }
    const cv::Mat& look() const { return look_; }
    const cv::Mat& alpha() const { return alpha_; }
    bool empty() const { return alpha_.empty(); }

private:
    std::vector<cv::Point> to_canvas(const std::vector<cv::Point2f>& points) const;

    cv::Rect2f extent_;
    cv::Mat look_, alpha_;
};

// A sprite placed in the world at world resolution: the pixels of `box`
// (world pixel coordinates) with the brightness premultiplied by the cover.
struct Stamp {
    cv::Rect box;
    cv::Mat look;   // CV_32F, brightness * alpha
    cv::Mat alpha;  // CV_32F, 0..1
    bool empty() const { return box.area() == 0; }
};

// Places the sprite with the affine map `local_to_world` (2x3, local world
// pixels to world pixels) and reduces it by area averaging.
Stamp place(const Sprite& sprite, const cv::Matx23d& local_to_world);
// The common case: anchor at `at`, turned by `angle` radians, scaled by `scale`.
Stamp place(const Sprite& sprite, cv::Point2d at, double angle = 0, double scale = 1);

// ---- the layers of a frame ------------------------------------------------

// What the truth says of a drawn thing in this frame.
enum class Role {
    background,  // part of the scene (a parked car, a box standing there): 0
    motion,      // a mover: 255
    unknown,     // not scored: 170
};

struct Piece {
    Stamp stamp;
    Role role = Role::motion;
    double depth = 0;  // far pieces (larger depth) are drawn first
};

// A darkening (cast shadow) or a blend (floor reflection) on the ground.
struct Effect {
    Stamp stamp;         // alpha: where; look: the reflected picture (reflections)
    float strength = 0;  // shadows: darkening at full cover; reflections: opacity
    bool reflection = false;
    bool moving = true;  // of a mover: on the frame only (so marked 50); else on both
};

struct FrameParts {
    std::vector<Piece> pieces;
    std::vector<Effect> effects;
    // A brightness factor over the whole world (drifting cloud shadows);
    // empty for none. CV_32F of the world's size.
    cv::Mat light;
};

// The layers in world (or view) coordinates, all CV_32F of one size.
struct Layers {
    cv::Mat frame;    // everything the camera sees
    cv::Mat still;    // the same without the movers and their shadows
    cv::Mat motion;   // share covered by movers (truth 255)
    cv::Mat unknown;  // share covered by things not scored (truth 170)
};

// Composes one frame on `ground` (CV_32F, the scene without anything drawn).
void compose(const cv::Mat& ground, FrameParts& parts, Layers& out);

// The labels: 255 where movers cover at least half of a pixel; 170 where
// they or something unscored cover more than a tenth, or less but enough to
// change the pixel by 4 grey levels (the blurred rim of a dark car on a
// light road); 50 where the frame differs from the still picture by more
// than 2 grey levels without a mover on the pixel (its shadow or its
// reflection); else 0.
cv::Mat truth_of(const Layers& layers);

// ---- the camera -----------------------------------------------------------

struct CameraModel {
    // World to view for frame k (3x3); the identity when the world is the view.
    std::function<cv::Matx33d(int)> view;
    bool supersample_view = false;  // warp at twice the resolution and average down
    double blur = 0.7;              // optics: Gaussian point spread, sigma in pixels
    double vignetting = 0.1;        // brightness lost in the corners
    // Automatic gain: the exposure follows the frame's mean brightness back
    // towards that of the first frame, by `agc_rate` per frame, compensating
    // `agc_strength` of the change (0: a fixed exposure).
    double agc_strength = 0, agc_rate = 0.1;
    // Flicker of the lights: gain 1 + amplitude sin(2 pi k / period + phase).
    double flicker = 0, flicker_period = 10, flicker_phase = 0;
    // Sensor noise: variance read_noise^2 + shot_gain * value, spatially
    // correlated over `noise_blur` pixels (demosaicing) when nonzero.
    double read_noise = 1.5, shot_gain = 0.04, noise_blur = 0;
};

// One frame as the camera delivers it.
struct CameraFrame {
    cv::Mat clean;       // CV_32F, before the sensor's noise
    cv::Mat background;  // CV_32F, the same view and exposure without the movers
    cv::Mat truth;       // CV_8U labels
    cv::Mat image;       // CV_8U, the frame as written
};

class Camera {
public:
    Camera(CameraModel model, cv::Size size, unsigned noise_seed);
    // Turns frame k's world layers into the frame. Frames come in order.
    void shoot(int k, const Layers& world, CameraFrame& out);
    const CameraModel& model() const { return model_; }

private:
    void to_view(int k, const cv::Mat& world, cv::Mat& view, int border) const;

    CameraModel model_;
    cv::Size size_;
    cv::RNG noise_;
    cv::Mat vignette_;
    double gain_ = 1, reference_mean_ = -1;
};

}  // namespace kxscene
