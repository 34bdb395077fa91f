// Reading per-frame homographies from a text file.
#pragma once

#include <korvix/zv_image.h>

#include <string>
#include <vector>

namespace kxcli {

// One row per frame, in frame order: nine numbers (separated by spaces, tabs
// or commas), the row-major 3x3 homography from the previous frame's view to
// this frame's. Blank lines and lines starting with '#' are skipped. False
// with "FILE:LINE: ..." for a row that is not nine finite numbers or whose
// matrix is singular.
bool load_homographies(const std::string& path, std::vector<zv_homography>& rows,
                       std::string& error);

// True when h is the identity (then there is nothing to move).
bool is_identity(const zv_homography& h);

}  // namespace kxcli
