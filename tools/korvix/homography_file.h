// Camera moves read from a homography file, the one format that run, eval
// and bench read and that gen-scenes writes.
#pragma once

#include <korvix/zv_image.h>

#include <cstdint>
#include <map>
#include <string>

namespace kxcli {

// The file's convention: row i (1-based) of nine numbers (separated by
// spaces, tabs or commas) is the row-major 3x3 homography from frame i's view
// to frame i+1's, applied before frame i+1. A row of ten numbers "K h00 ..
// h22" names its frame K >= 2 explicitly (the move from frame K-1 to K); the
// nine-number rows after it go on from K+1. '#' starts a comment; blank lines
// are skipped. Frames without a row have no camera move.
struct Homographies {
    std::map<int64_t, zv_homography> moves;  // by frame K: from frame K-1 to K

    // The move to apply before frame `frame`, or NULL when it has none.
    const zv_homography* before(int64_t frame) const;
    // The last frame with a row, 1 when there is none.
    int64_t last_frame() const { return moves.empty() ? 1 : moves.rbegin()->first; }
    size_t rows() const { return moves.size(); }
};

// False with "FILE:LINE: ..." for a row that is not nine finite numbers (or a
// frame number and nine), whose matrix is singular, or whose frame already
// has a row.
bool load_homographies(const std::string& path, Homographies& out, std::string& error);

// True when h is the identity (then there is nothing to move).
bool is_identity(const zv_homography& h);

}  // namespace kxcli
