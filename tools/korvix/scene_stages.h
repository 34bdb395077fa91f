// The backgrounds of the modelled scenes: a road seen from above, a hall,
// corridor or square seen by a camera on a wall (floor, walls, lights),
// real photographs for a moving camera and for a distant view, with
// generated stand-ins where the photographs are missing.
#pragma once

#include "scene_render.h"

#include <string>

namespace kxscene {

// ---- a camera on a wall or a mast -------------------------------------------

// Pinhole camera at `height` metres above the floor (Y up, Z forward, X to
// the right), tilted down by `pitch` and turned by `yaw` (radians).
struct Pinhole {
    double height = 4, pitch = 0.5, yaw = 0, focal = 300, cx = 160, cy = 120;

    cv::Point2d project(const cv::Point3d& p) const;
    double depth(const cv::Point3d& p) const;  // along the optical axis
    cv::Vec3d ray(cv::Point2d pixel) const;     // direction through a pixel
    // Where the pixel's ray meets the floor; false above the horizon.
    bool floor_point(cv::Point2d pixel, cv::Point3d& p) const;
    // Image height of an upright thing `tall` metres at floor point (x, z).
    double height_px(double x, double z, double tall) const;
};

// A camera for a w x h view with a horizontal field of view `fov` (radians).
Pinhole make_pinhole(cv::Size size, double height, double pitch, double yaw, double fov);

// A box standing on the floor (or lifted `lift` metres above it), turned by
// `yaw` about the vertical; its faces are shaded as lit from above.
struct Box3 {
    double x = 0, z = 5, lift = 0, yaw = 0;
    double width = 0.5, depth = 0.4, height = 0.4;
    float grey = 120;
};
// The box as the camera sees it, in view coordinates (place it at the origin).
Sprite draw_box(const Pinhole& camera, const Box3& box, double light);

// ---- halls, corridors and squares --------------------------------------------

struct Hall {
    Pinhole camera;
    bool indoor = true;
    double back = 30;        // distance of the far wall or facade (Z)
    double half_width = 0;   // side walls at X = +-half_width; 0: none
    double ceiling = 0;      // indoor ceiling height; 0: none
    double facade_top = 12;  // outdoors: the facade's height, sky above
    double floor_grey = 140, tile = 0.6, tile_spread = 8, stain = 10;
    double wall_grey = 170;
    double gloss = 0;        // opacity of floor reflections (polished floors)
    // Light on the floor: pools under ceiling lights, or a building's shadow.
    double pools = 0;        // extra light at a pool's centre (0: none)
    double pool_spacing = 4;
    double shadow_edge = 0;  // outdoors: the shaded side is X < shadow_edge + 0.3 Z ...
    double shade = 1;        // ... lit at this factor (1: no shadow)
    uint32_t salt = 1;

    // The light falling on the floor at (x, z): 1 is the room's level.
    double light_at(double x, double z) const;
};

// A hall with random proportions, materials and lights for a view of `size`.
Hall random_hall(cv::Size size, bool indoor, cv::RNG& rng);

// The hall's picture (CV_32F), antialiased over 3x3 samples per pixel.
cv::Mat render_hall(const Hall& hall, cv::Size size);

// ---- a road seen from above ------------------------------------------------------

struct Road {
    cv::Size size;
    double ppm = 10;          // pixels per metre
    double angle = 0;         // direction of travel of direction 0, radians in the image
    cv::Point2d centre;       // the road's axis passes here (pixels)
    int lanes[2] = {2, 2};    // per direction; direction 0 drives towards +s, right of the axis
    double lane_width = 3.5, median = 1.0, shoulder = 1.0, kerb = 0.25;
    double asphalt = 170;
    bool grass = true;         // verges of grass, else pavement
    double zebra = 1e9;        // position (s) of a pedestrian crossing, if any
    double stop_line[2] = {1e9, 1e9};  // stop lines of each direction (s)
    uint32_t salt = 1;

    cv::Point2d pixel(double s, double t) const;  // road coordinates (metres) to pixels
    cv::Point2d road_at(cv::Point2d pixel) const;  // pixels to (s, t)
    double lane_centre(int direction, int lane) const;  // t of a lane's centre
    double half_width() const;                          // of the paved road
    // The range of s over which the road is in view, with `margin` metres more.
    void visible(double margin, double& from, double& to) const;
};

cv::Mat render_road(const Road& road);

// A parking area seen from above: an aisle along s = 0 with bays on both
// sides; bays() lists the bays' centres (s, t) and their facing.
struct Parking {
    Road road;  // the aisle: its axis, scale and asphalt
    double bay_width = 2.5, bay_depth = 5.0;
    double bay_phase = 0;  // s of a bay's centre
    struct Bay {
        double s, t;
        double heading;  // radians in the image, nose first
    };
    std::vector<Bay> bays;
};

Parking random_parking(cv::Size size, cv::RNG& rng);
cv::Mat render_parking(const Parking& parking);

// ---- photographs --------------------------------------------------------------------

// A real photograph (facades with windows, a street, a graffiti wall)
// chosen by `pick`, grey, scaled so that it covers `need` pixels at least,
// with fine grain added where scaling up smoothed it; without OpenCV's
// sample data a generated facade. `source` names what was used,
// `ground_top` the share of its height below which people walk.
cv::Mat facade_world(cv::Size need, int pick, std::string& source, double& ground_top, uint32_t salt);

// A distant view: part of an aerial photograph at about the view's scale, or
// generated fields, roads and roofs. `size` is the picture's size.
cv::Mat distant_world(cv::Size size, int pick, cv::RNG& rng, std::string& source);

}  // namespace kxscene
