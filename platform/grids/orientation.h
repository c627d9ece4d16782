// Axis orientation codes: the world direction each grid axis runs towards.
//
// A code has one letter per grid axis x, y, z: the world direction in which
// that axis's index grows, R or L, A or P, S or I, in the NIfTI world (RAS+).
// "RAS" is x towards the right, y anterior, z superior; "LAS" differs by x
// running to the left. Each world axis appears once, so there are 48 codes.
#pragma once

#include <string>
#include <vector>

#include "image.h"

namespace nimbo {

struct AxisOrientation {
  int world[3] = {0, 1, 2};  // for grid axis g: its world axis (0 R-L, 1 A-P, 2 S-I)
  int sign[3] = {1, 1, 1};   // +1 when the index grows towards R, A or S; -1 else
};

// The world axes nearest to the grid axes of an image-to-world matrix, by
// the rule nibabel's io_orientation follows (so that codes agree with it):
// the columns are scaled to unit length and replaced by the nearest
// orthogonal matrix (polar decomposition, which undoes shear), then grid
// axes x, y, z in turn take the world axis they run most along among those
// still free. Needs a matrix whose 3 x 3 part is invertible (as every image's
// is); never throws.
AxisOrientation NearestOrientation(const Matrix& image_to_world);

// The three-letter code, e.g. "LAS".
std::string OrientationCode(const AxisOrientation& orientation);

// The 48 codes, RAS first, each world axis's positive direction before its
// negative one.
std::vector<std::string> AllOrientationCodes();

// Reads a three-letter code, upper or lower case. Throws Error
// ("orientation code "<text>": <reason>") unless it names each world axis
// exactly once.
AxisOrientation ParseOrientationCode(const std::string& code);

}  // namespace nimbo
