// A modelled scene: its background, its camera and, for every frame, what
// is drawn where and with what truth. One builder per kind; they share the
// walkers' routes, the sensor's randomisation and drifting cloud shadows.
#pragma once

#include "scene_actors.h"
#include "scene_render.h"
#include "scene_stages.h"
#include "scenegen.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kxscene {

constexpr double kFps = 25;  // frames per second of every modelled scene

struct Model {
    cv::Mat ground;     // CV_32F, the world without anything drawn
    CameraModel camera;
    std::function<void(int k, FrameParts& parts)> draw;  // frame k's pieces
    bool homographies = false;  // the camera moves and its moves are written
    std::string note;           // what the scene was made from (a photograph)
    cv::Mat roi;                // CV_8U of the view, 255 where scored; empty: everywhere
};

using ModelBuilder = bool (*)(const SceneRecipe& recipe, Model& model, std::string& error);

bool build_traffic_top(const SceneRecipe& recipe, Model& model, std::string& error);
bool build_crowd(const SceneRecipe& recipe, Model& model, std::string& error);
bool build_pan_texture(const SceneRecipe& recipe, Model& model, std::string& error);
bool build_ghosts(const SceneRecipe& recipe, Model& model, std::string& error);
bool build_abandoned(const SceneRecipe& recipe, Model& model, std::string& error);
bool build_low_contrast(const SceneRecipe& recipe, Model& model, std::string& error);
bool build_small_far(const SceneRecipe& recipe, Model& model, std::string& error);
bool build_corridor(const SceneRecipe& recipe, Model& model, std::string& error);

// ---- shared by the builders -----------------------------------------------

// A camera's optics and sensor drawn at random: sharpness, vignetting,
// noise (read noise and shot noise), sometimes correlated by demosaicing.
// `dark` raises the gain as a camera does in little light.
CameraModel random_sensor(cv::RNG& rng, bool dark = false);

// Large soft cloud shadows drifting over the world: a brightness factor
// (CV_32F of `size`) for frame k; `depth` is the darkening in their middle.
struct Clouds {
    double depth = 0, period = 200, vx = 0.5, vy = 0.2;
    uint32_t salt = 1;
    cv::Mat light(cv::Size size, int k) const;
};
Clouds random_clouds(cv::RNG& rng, cv::Size size);

// A walker's way over the floor (metres): points, speed, stops, and where
// it is in every frame.
struct WalkerState {
    bool present = false;
    cv::Point2d at, heading;  // floor position (x, z), unit direction
    double phase = 0, stride = 0;
};

struct Stop {
    int waypoint;  // stops on reaching this point of the route
    int frames;
};

struct Walker {
    WalkerLook look;
    std::vector<cv::Point2d> route;
    double speed = 1.3;  // metres per second
    std::vector<Stop> stops;
    int start = 1;       // frame in which it is at route[0] (may be before 1)
    std::vector<WalkerState> states;  // states[k - 1] for frames 1..frames

    // Fills `states` for frames 1..frames; returns the frame in which each
    // waypoint is reached (first arrival; a stop waits after it).
    std::vector<int> walk(int frames);
    const WalkerState& state(int k) const;
};

// Options for drawing walkers in a hall.
struct WalkerDrawing {
    cv::Point2d sun{0, 0};  // cast shadow per metre of height on the floor (x, z); 0: none
    double shadow = 0.4;    // darkening of a cast shadow
    double contact = 0.25;  // darkening right under the feet
    double gloss = 0;       // floor reflections' opacity
    double min_height_px = 4;
};

// Adds walker w as it is in frame k: its piece (with `role`), its shadows and
// its reflection. `brightness` scales its look (light at its place).
void draw_walker_in_hall(const Hall& hall, const Walker& w, int k, Role role, const WalkerDrawing& how,
                         FrameParts& parts, double brightness = -1);

// Points where walkers come in and go out: floor points just outside the
// view's left, right and bottom edges (and the top edge where it shows
// floor), and the floor points of the view (for standing places).
struct Doorways {
    std::vector<cv::Point2d> edges;   // just outside the view
    std::vector<cv::Point2d> inside;  // well inside the view
};
Doorways doorways(const Hall& hall, cv::Size size, double max_distance);

}  // namespace kxscene
