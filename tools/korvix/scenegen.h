// korvix gen-scenes: synthetic scenes in the CDnet 2014 layout with exact
// ground truth, for korvix eval.
#pragma once

#include <opencv2/core.hpp>

#include <memory>
#include <string>
#include <vector>

namespace kxscene {

struct SceneRecipe {
    std::string kind;  // one of scene_kinds()
    int width = 240, height = 180;
    int frames = 200;
    int first_scored = 40;  // temporalROI: first_scored .. frames
    unsigned seed = 1;
    int jpeg_quality = 0;  // 1..100: inputs written as JPEG of this quality; 0: PNG
};

// The kinds, in the order gen-scenes writes them: static (sensor noise,
// textured movers), waving (foliage and water), light-slow, light-sudden,
// pan (camera pans, homographies.txt), camouflage (a mover near the
// background's brightness), stopping (an object that stops for a while),
// shadow (soft shadows, ground truth 50).
const std::vector<std::string>& scene_kinds();

// The kinds modelled on what recorded video does (traffic-top, crowd,
// pan-texture, ghosts, abandoned, low-contrast, small-far, corridor): a
// camera with optics, exposure and sensor noise looks at a modelled world.
// scene_kinds() lists them after the first eight.
const std::vector<std::string>& modelled_kinds();
bool is_modelled_kind(const std::string& kind);

// One frame of a modelled scene.
struct SceneFrame {
    cv::Mat image;       // CV_8U, as written
    cv::Mat clean;       // CV_32F, the same before the sensor's noise and rounding
    cv::Mat background;  // CV_32F, the same view and exposure without the movers
    cv::Mat truth;       // CV_8U labels
    bool moved = false;  // the camera moved since the last frame ...
    cv::Matx33d move;    // ... by this homography (previous view to this one)
};

// Renders a modelled scene frame by frame, in order.
class SceneRenderer {
public:
    static std::unique_ptr<SceneRenderer> create(const SceneRecipe& recipe, std::string& error);
    ~SceneRenderer();
    bool next(SceneFrame& frame, std::string& error);
    // What the scene was made from when that varies (the photograph used).
    const std::string& note() const;
    // The region of interest (255 inside, truth 85 outside); empty: all.
    const cv::Mat& roi() const;

private:
    SceneRenderer();
    struct State;
    std::unique_ptr<State> state_;
};

// Writes dir/input/in%06d.png, dir/groundtruth/gt%06d.png, temporalROI.txt
// (in%06d.jpg with jpeg_quality), for pan and pan-texture homographies.txt
// and, for scenes with a region of interest, ROI.png. False with a message
// on failure.
bool write_scene(const std::string& dir, const SceneRecipe& recipe, std::string& error);

}  // namespace kxscene
