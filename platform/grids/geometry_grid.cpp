// Grids along the world axes: the centre rule, the extent of a field along
// another grid's axes, and the grid that covers it.
#include <algorithm>
#include <climits>
#include <cmath>
#include <string>

#include "error.h"
#include "format.h"
#include "geometry.h"

namespace nimbo {

void GridCentre(const ImageAttributes& grid, const Matrix& image_to_world, double centre[3]) {
  const double middle[3] = {(grid.X - 1) / 2.0, (grid.Y - 1) / 2.0, (grid.Z - 1) / 2.0};
  image_to_world.Apply(middle, centre);
}

void FieldExtent(const ImageAttributes& a, const Matrix& a_to_world, const Matrix& to_world, double extent[3]) {
  // a's index space into the other grid's; the translation cancels in the extent.
  const Matrix m = to_world.AffineInverse() * a_to_world;
  const int n[3] = {a.X, a.Y, a.Z};
  double low[3] = {inf, inf, inf}, high[3] = {-inf, -inf, -inf};
  for (int corner = 0; corner < 8; ++corner) {
    double c[3], p[3];
    for (int k = 0; k < 3; ++k) c[k] = (corner >> k & 1) ? n[k] - 0.5 : -0.5;
    m.Apply(c, p);
    for (int k = 0; k < 3; ++k) low[k] = std::min(low[k], p[k]), high[k] = std::max(high[k], p[k]);
  }
  for (int k = 0; k < 3; ++k) extent[k] = high[k] - low[k];
}

int CoveringVoxels(double extent, char axis) {
  // Corners taken through two matrices land a rounding error away from a
  // whole number of voxels; such an extent is that number.
  const double whole = std::round(extent);
  const double n = std::fabs(extent - whole) <= 1e-3 ? whole : std::ceil(extent);
  if (!(n <= INT_MAX))
    throw Error("output grid is too large: " + FormatDouble(extent) + " voxels along " + std::string(1, axis));
  return std::max(1, static_cast<int>(n));
}

ImageAttributes WorldAlignedGrid(const ImageAttributes& a, const Matrix& a_to_world, const AxisOrientation& axes,
                                 const double spacing[3], const int* shape) {
  const char* names = "xyz";
  for (int i = 0; i < 3; ++i) {
    if (!(spacing[i] > 0) || !std::isfinite(spacing[i]))
      throw Error("voxel size " + FormatDouble(spacing[i]) + " along " + names[i] + " is not a finite size above 0");
    if (shape && shape[i] < 1)
      throw Error("grid size " + std::to_string(shape[i]) + " along " + names[i] + " is below 1");
  }
  ImageAttributes g = a;  // frames, dt and codes
  double* unit[3] = {g.xaxis, g.yaxis, g.zaxis};
  double* size[3] = {&g.dx, &g.dy, &g.dz};
  int* count[3] = {&g.X, &g.Y, &g.Z};
  for (int i = 0; i < 3; ++i) {
    for (int r = 0; r < 3; ++r) unit[i][r] = r == axes.world[i] ? axes.sign[i] : 0;
    *size[i] = spacing[i];
  }
  double centre[3];
  GridCentre(a, a_to_world, centre);
  g.xorigin = centre[0], g.yorigin = centre[1], g.zorigin = centre[2];
  if (shape) {
    for (int i = 0; i < 3; ++i) *count[i] = shape[i];
  } else {
    double extent[3];
    g.X = g.Y = g.Z = 1;  // any size: the extent depends on the axes alone
    FieldExtent(a, a_to_world, GridToWorld(g), extent);
    for (int i = 0; i < 3; ++i) *count[i] = CoveringVoxels(extent[i], names[i]);
  }
  g.NumberOfVoxels();  // throws for a grid too large
  return g;
}

}  // namespace nimbo
