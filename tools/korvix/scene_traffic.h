// Traffic on a road seen from above, for the modelled scenes: every car
// follows the one ahead of it in its lane (the intelligent-driver model),
// stops at red signals, hesitates now and then (which sets off stop-and-go
// waves in dense traffic) and changes lanes.
#pragma once

#include "scene_model.h"

#include <functional>
#include <vector>

namespace kxscene {

// How vehicles darken the road: right underneath, and the sun's shadow
// (`per_metre`: its offset in pixels per pixel of height; zero when overcast).
struct VehicleShadows {
    float contact = 0.2f;
    float strength = 0;
    cv::Point2d per_metre{0, 0};
    double penumbra = 1;  // pixels
};
struct Signal {
    bool present = false;
    double x = 0;  // stop line, as distance driven in its direction
    int red_frames = 60, green_frames = 90, offset = 0;
    bool red(int frame) const;
};

struct Car {
    VehicleLook look;
    Sprite body;
    int direction = 0, lane = 0;
    double x = 0;  // distance driven (metres), growing
    double v = 0, desired = 12, headway = 1.3;  // m/s, m/s, s
    double t = 0, t_from = 0;  // lateral position and where a lane change started
    double change_progress = 1, change_length = 30;  // share of a lane change done, its length (m)
    double yaw = 0;
    int hesitation = 0;
    double hesitation_factor = 1;
};

class Traffic {
public:
    using LookMaker = std::function<VehicleLook(cv::RNG&)>;
    Traffic(const Road& road, cv::RNG rng, LookMaker make_look);

    // One frame of 1/25 s: accelerations, signals, lane changes, arrivals.
    void step(int frame);

    Road road;
    int lanes[2] = {2, 2};
    double speed_limit = 12;     // m/s
    double headway_mean = 2.0;   // mean time between arrivals per lane, s
    double lane_change = 0.003;  // chance per car and frame
    double hesitation = 0.0015;  // chance per car and frame of slowing for a while
    Signal signals[2];
    std::vector<Car> cars;

    double s_of(const Car& car) const;
    void draw(FrameParts& parts, const VehicleShadows& shadows) const;

private:
    void try_lane_change(Car& car, const std::vector<Car*>& all);
    void spawn(int frame);

    cv::RNG rng_;
    LookMaker make_look_;
    double enter_[2], leave_[2];
    int next_arrival_[2][4];
};

VehicleShadows random_vehicle_shadows(cv::RNG& rng, double ppm);
void add_vehicle_shadows(const VehicleLook& look, cv::Point2d at, double heading, double ppm,
                         const VehicleShadows& how, bool moving, FrameParts& parts);

// Variants used by the kinds of scene_people.cpp.
bool build_dim_road(const SceneRecipe& recipe, Model& model, cv::RNG& layout);
bool build_parking_ghosts(const SceneRecipe& recipe, Model& model, cv::RNG& layout);

}  // namespace kxscene
