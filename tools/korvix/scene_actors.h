// The movers of the modelled scenes: vehicles seen from above, walkers seen
// from the side or front (articulated: legs, arms, head) and from above, and
// what they cast: soft shadows and floor reflections.
#pragma once

#include "scene_render.h"

namespace kxscene {

// ---- vehicles seen from above ---------------------------------------------

enum class VehicleType { car, van, truck, bus };

struct VehicleLook {
    VehicleType type = VehicleType::car;
    double length = 4.5, width = 1.8, height = 1.5;  // metres
    float body = 180, roof = 180, glass = 120, edge = 170;  // grey levels
    bool sunroof = false;
    uint32_t salt = 1;
};

// A vehicle of the traffic: mostly light cars `contrast` (8-25 grey levels)
// off a road of brightness `road`, one in five a darker one; vans, trucks
// and buses now and then.
VehicleLook random_vehicle(cv::RNG& rng, double road, bool light_traffic);

// The vehicle in its own coordinates at `ppm` pixels per metre: x forward,
// y to the right, anchored at its centre.
Sprite draw_vehicle(const VehicleLook& look, double ppm);
// Its footprint only (for the shadow).
Sprite vehicle_footprint(const VehicleLook& look, double ppm);

// ---- walkers ----------------------------------------------------------------

struct WalkerLook {
    float hair = 40, skin = 150, top = 90, trousers = 50, shoes = 30, pack = 60;
    double build = 1.0;    // width factor
    double height = 1.75;  // metres
    bool backpack = false;
    uint32_t salt = 1;
};

// Clothes of every brightness; with probability `close` a top and trousers
// within 10 grey levels of `ground`.
WalkerLook random_walker(cv::RNG& rng, double ground, double close);

struct WalkerPose {
    double phase = 0;    // gait phase, radians
    double stride = 1;   // 1 walking, 0 standing
    double side = 1;     // 1 seen from the side, 0 from the front or back
    bool facing_left = false;
    bool towards_camera = false;
    double sway = 0;     // sideways lean of a standing person, in heights
};

// The walker `height_px` pixels tall, anchored between the feet (up is -y).
Sprite draw_walker(const WalkerLook& look, const WalkerPose& pose, double height_px);

// A walker seen from straight above at `ppm` pixels per metre (x forward).
Sprite draw_walker_above(const WalkerLook& look, double phase, double stride, double ppm);

// ---- shadows and reflections ------------------------------------------------

// The stamp blurred by `sigma` pixels (penumbra, glossy reflection), its
// box grown to hold the blur.
Stamp soften(const Stamp& stamp, double sigma);

// The cast shadow of an upright sprite anchored at `feet`: the figure laid on
// the ground towards `direction` (pixels of shadow per pixel of height).
Stamp laid_shadow(const Sprite& upright, cv::Point2d feet, cv::Point2d direction);

// The mirror image of an upright sprite in a glossy floor, below `feet`.
Stamp floor_reflection(const Sprite& upright, cv::Point2d feet, double scale);

}  // namespace kxscene
