// Grids and their world geometry: the 4 x 4 matrices, the geometry record of
// a grid, and how a grid's matrix follows from it.
//
// World geometry is the NIfTI world (RAS+, millimetres). The image-to-world
// matrix is [xaxis*dx | yaxis*dy | zaxis*dz | translation]; the origin is the
// world position of the grid centre, voxel ((X-1)/2, (Y-1)/2, (Z-1)/2). A grid
// rebuilt around the same origin therefore keeps its content in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace nimbo {

// A 4 x 4 matrix of doubles; world = M (x, y, z, 1).
struct Matrix {
  double m[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};

  double operator()(int row, int col) const { return m[row][col]; }
  double& operator()(int row, int col) { return m[row][col]; }

  // Returns the inverse of an affine matrix (last row 0 0 0 1).
  // Throws Error when the 3 x 3 part is singular or not finite.
  Matrix AffineInverse() const;

  // out = M (p, 1) for an affine M, each row summed left to right:
  // m0 p0 + m1 p1 + m2 p2 + m3. out may not alias p.
  void Apply(const double p[3], double out[3]) const {
    for (int r = 0; r < 3; ++r) out[r] = m[r][0] * p[0] + m[r][1] * p[1] + m[r][2] * p[2] + m[r][3];
  }

  // The product this * other (apply other first).
  Matrix operator*(const Matrix& other) const {
    Matrix r;
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) {
        double s = 0;
        for (int k = 0; k < 4; ++k) s += m[i][k] * other.m[k][j];
        r.m[i][j] = s;
      }
    return r;
  }
};

// The geometry record of a grid; copied and edited to make a grid of another
// size, then passed to Initialize.
struct ImageAttributes {
  int X = 0, Y = 0, Z = 0, T = 1;          // grid size in voxels, and frames
  double dx = 1, dy = 1, dz = 1, dt = 1;   // voxel sizes (mm) and frame time (s)
  double xorigin = 0, yorigin = 0, zorigin = 0;  // world position of the grid centre
  double xaxis[3] = {1, 0, 0};             // unit world directions of the
  double yaxis[3] = {0, 1, 0};             // grid's x, y and z index axes
  double zaxis[3] = {0, 0, 1};
  // NIfTI qform/sform codes of the file the geometry came from (0 when it did
  // not come from a file); a written file keeps codes above 0 and uses 1 else.
  int qform_code = 0, sform_code = 0;

  // Voxels per frame and in all frames; 0 when any size is below 1. Throws
  // Error("output grid X×Y×Z×T is too large") when the count, or its size in
  // bytes in the widest voxel type (8 bytes), does not fit in size_t: every
  // grid's size is computed here, so that no byte count of a grid wraps
  // anywhere else. This is no memory rule (see CanHold, voxel_memory.h):
  // such a grid could not even be counted.
  size_t VoxelsPerFrame() const;
  size_t NumberOfVoxels() const;

  // The grid as "X×Y×Z×T", for messages.
  std::string GridName() const;
};

// The image-to-world matrix of a grid from its attributes: voxel sizes,
// axes, and the origin as the world position of the grid centre (what
// BaseImage::UpdateMatrix sets). Never throws.
Matrix GridToWorld(const ImageAttributes& attr);

// A byte count in GiB, rounded to at most one decimal but never to 0 for a
// count above 0: "512 GiB", "12.5 GiB", "0.1 GiB". Never throws but
// std::bad_alloc.
std::string FormatGiB(uint64_t bytes);

}  // namespace nimbo
