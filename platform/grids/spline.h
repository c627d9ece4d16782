// Cubic B-spline interpolation: the prefilter that turns voxel values into
// the coefficients of the cubic spline through them, and the neighbours and
// weights of a sample along one axis.
//
// Edge rule: each line is continued as its mirror image about its border
// voxel (... v2 v1 | v0 v1 v2 ... v(n-1) | v(n-2) ...), for the prefilter and
// for the coefficients a sample reaches beyond the line alike, so that the
// spline passes through every voxel value and is flat at the border voxels.
// Samples are taken between the outer voxel centres, [0, n - 1]; callers
// clamp indices beyond them (CubicAxis does). The filter is recursive: a
// voxel's coefficient depends on every value of its line, but the weight of
// a value d voxels away falls as 0.268^d (2.6e-5 at 8 voxels), so the edge
// rule matters only near the edges. A NaN or infinity spreads along every
// line through it.
#pragma once

#include <cstddef>
#include <vector>

#include "voxel_memory.h"

namespace nimbo {

// Filters a slice of X x Y values (x fastest) along x and then along y, in
// place. Throws std::bad_alloc.
void SplineFilterSlice(double* slice, int X, int Y);

// The filter along z of a frame whose slices come one at a time, front to
// back, for `lanes` voxels of each slice: a slice's coefficients are final
// a few slices after its values came, so that a frame need not be held. A
// line of up to kSpan slices is held whole and filtered at its end as
// SplineFilterSlice filters a row; along a longer one the causal filter
// starts from the first kSpan values, and the anticausal one runs back over
// blocks of slices from kSpan - 1 slices ahead (its start weighs below 1e-8
// by then) and at last from the line's end exactly. Every voxel takes the
// same steps whatever the lanes, so coefficients do not depend on how a
// slice is cut into runs of lanes.
class SplineAlongZ {
 public:
  // Slices held at most: the values of so many slices and not yet final.
  static constexpr int kSpan = 20;

  // n slices of `lanes` voxels each. Throws std::bad_alloc.
  SplineAlongZ(int n, size_t lanes);

  // Takes the next slice's values (lanes floats) and writes the
  // coefficients of every slice z that became final to out[z] + offset
  // (rounded to floats), which may be where the values of slice z came
  // from. Never throws.
  void Put(const float* values, float* const* out, size_t offset);
  // The slices whose coefficients are final: [0, Done()).
  int Done() const { return done_; }
  // Starts the next frame's line of slices.
  void Restart() { read_ = done_ = 0; }

 private:
  double* Row(int z) { return ring_.get() + static_cast<size_t>(z % kSpan) * lanes_; }

  int n_, read_ = 0, done_ = 0;
  size_t lanes_;
  TypedBuffer<double> ring_;  // the slices not yet final, kSpan at most
  std::vector<double> tail_;
};

// The 4 coefficients a sample at index p along an axis of n voxels weighs:
// p is clamped to [0, n - 1], *first is floor(p) - 1, the first of the
// neighbours floor(p) - 1 .. floor(p) + 2 (from -1 to n + 1), and w holds
// their cubic B-spline weights (summing to 1). Never throws.
void CubicWeights(double p, int n, int* first, double w[4]);

// Neighbour k of an axis of n voxels continued as its mirror image about
// its border voxels (the edge rule above): an index in [0, n). Never throws.
int SplineMirror(int k, int n);

// CubicWeights with the neighbours' indices, mirrored into the axis.
// Never throws.
void CubicAxis(double p, int n, int index[4], double w[4]);

}  // namespace nimbo
