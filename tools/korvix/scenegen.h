// korvix gen-scenes: synthetic scenes in the CDnet 2014 layout with exact
// ground truth, for korvix eval.
#pragma once

#include <string>
#include <vector>

namespace kxscene {

struct SceneRecipe {
    std::string kind;  // one of scene_kinds()
    int width = 240, height = 180;
    int frames = 200;
    int first_scored = 40;  // temporalROI: first_scored .. frames
    unsigned seed = 1;
};

// The kinds, in the order gen-scenes writes them: static (sensor noise,
// textured movers), waving (foliage and water), light-slow, light-sudden,
// pan (camera pans, homographies.txt), camouflage (a mover near the
// background's brightness), stopping (an object that stops for a while),
// shadow (soft shadows, ground truth 50).
const std::vector<std::string>& scene_kinds();

// Writes dir/input/in%06d.png, dir/groundtruth/gt%06d.png, temporalROI.txt
// and, for pan, homographies.txt. False with a message on failure.
bool write_scene(const std::string& dir, const SceneRecipe& recipe, std::string& error);

}  // namespace kxscene
