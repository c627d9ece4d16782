#include "spline.h"

#include "voxel_memory.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace nimbo {

namespace {

// The pole of the cubic B-spline's prefilter, sqrt(3) - 2, and its gain
// (1 - z)(1 - 1/z).
constexpr double kPole = -0.267949192431122706472553658494127633;
constexpr double kGain = 6;
// Terms of the causal filter's first value beyond this many values weigh
// below 1e-17 of the first (|z|^30 = 7e-18): longer lines sum that far only.
constexpr int kHorizon = 30;

// Filters `lanes` lines of n values at once, in place: value i of line l
// is lines[i * stride + l] (stride >= lanes). With kLanes > 0 the lane
// count is that, and the stride too, so that the loops over lanes become
// a few vector operations. Lines of one value are left as they are.
template <size_t kLanes>
void FilterLines(double* lines, size_t stride, int n, size_t lanes) {
  if (n < 2) return;
  const size_t m = kLanes ? kLanes : lanes, s = kLanes ? kLanes : stride;
  const double z = kPole;
  auto row = [&](int i) { return lines + static_cast<size_t>(i) * s; };
  // The causal filter starts from the line continued as its mirror image:
  // c0 = sum over i of z^|i| v(i) along the mirrored line, the whole sum for
  // a short line (as a closed form over one period), the first kHorizon
  // terms for a long one. The gain is applied as the values are taken in.
  double* c0 = row(0);
  if (n > kHorizon) {
    double zi = z;
    for (int i = 1; i < kHorizon; ++i, zi *= z) {
      const double* r = row(i);
      for (size_t l = 0; l < m; ++l) c0[l] += zi * r[l];
    }
    for (size_t l = 0; l < m; ++l) c0[l] *= kGain;
  } else {
    const double zn = std::pow(z, n - 1);
    const double* last = row(n - 1);
    for (size_t l = 0; l < m; ++l) c0[l] += zn * last[l];
    double zi = z;
    for (int i = 1; i < n - 1; ++i, zi *= z) {
      const double *r = row(i), *mirror = row(n - 1 - i);
      for (size_t l = 0; l < m; ++l) c0[l] += zi * (r[l] + zn * mirror[l]);
    }
    const double scale = kGain / (1 - zn * zn);
    for (size_t l = 0; l < m; ++l) c0[l] *= scale;
  }
  for (int i = 1; i < n; ++i) {
    double* r = row(i);
    const double* before = row(i - 1);
    for (size_t l = 0; l < m; ++l) r[l] = kGain * r[l] + z * before[l];
  }
  // The anticausal filter ends on the mirrored line too.
  {
    double* r = row(n - 1);
    const double* before = row(n - 2);
    const double scale = z / (z * z - 1);
    for (size_t l = 0; l < m; ++l) r[l] = (z * before[l] + r[l]) * scale;
  }
  for (int i = n - 2; i >= 0; --i) {
    double* r = row(i);
    const double* after = row(i + 1);
    for (size_t l = 0; l < m; ++l) r[l] = z * (after[l] - r[l]);
  }
}

}  // namespace

void SplineFilterSlice(double* slice, int X, int Y) {
  const size_t row = static_cast<size_t>(X);
  if (X > 1) {
    // Along x the lines are rows: a few at a time are turned into lanes, so
    // that the filter's recursion runs on several lines at once.
    constexpr size_t kLanes = 8;
    std::vector<double> lanes(row * kLanes);
    int y = 0;
    for (; y + static_cast<int>(kLanes) <= Y; y += kLanes) {
      double* at = slice + static_cast<size_t>(y) * row;
      for (size_t x = 0; x < row; ++x)
        for (size_t l = 0; l < kLanes; ++l) lanes[x * kLanes + l] = at[l * row + x];
      FilterLines<kLanes>(lanes.data(), kLanes, X, kLanes);
      for (size_t x = 0; x < row; ++x)
        for (size_t l = 0; l < kLanes; ++l) at[l * row + x] = lanes[x * kLanes + l];
    }
    for (; y < Y; ++y) FilterLines<1>(slice + static_cast<size_t>(y) * row, 1, X, 1);
  }
  if (Y > 1) FilterLines<0>(slice, row, Y, row);
}

SplineAlongZ::SplineAlongZ(int n, size_t lanes)
    : n_(n),
      lanes_(lanes),
      ring_(AllocateVoxels<double>(static_cast<size_t>(std::min(n, kSpan)) * lanes)),
      tail_(lanes) {}

void SplineAlongZ::Put(const float* values, float* const* out, size_t offset) {
  const int z = read_++;
  const size_t m = lanes_;
  const double p = kPole;
  double* r = Row(z);
  if (n_ <= kSpan) {  // a short line, filtered whole at its end
    for (size_t l = 0; l < m; ++l) r[l] = values[l];
    if (z < n_ - 1) return;
    FilterLines<0>(ring_.get(), m, n_, m);  // Row(i) for i < n <= kSpan
    for (int i = 0; i < n_; ++i) {
      const double* c = Row(i);
      float* o = out[i] + offset;
      for (size_t l = 0; l < m; ++l) o[l] = static_cast<float>(c[l]);
    }
    done_ = n_;
    return;
  }
  // The causal filter, first as if the line began at slice 0; what the
  // mirrored values before it add (tail: the first kSpan values' sum) is
  // added to each of those slices once the sum is complete.
  double* tail = tail_.data();
  if (z == 0) {
    for (size_t l = 0; l < m; ++l) r[l] = kGain * values[l], tail[l] = 0;
  } else {
    const double* before = Row(z - 1);
    for (size_t l = 0; l < m; ++l) r[l] = kGain * values[l] + p * before[l];
    if (z < kSpan) {
      const double pz = std::pow(p, z);
      for (size_t l = 0; l < m; ++l) tail[l] += pz * values[l];
    }
  }
  if (z < kSpan - 1) return;
  if (z == kSpan - 1)
    for (int i = 0; i < kSpan; ++i) {
      const double pi = kGain * std::pow(p, i);
      double* row = Row(i);
      for (size_t l = 0; l < m; ++l) row[l] += pi * tail[l];
    }
  // The anticausal filter runs over a few hundred lanes at a time, which
  // stay in the cache while it runs back over the slices.
  constexpr size_t kChunk = 256;
  double run[kChunk];
  auto emit = [&](int i, size_t from, size_t count) {
    float* o = out[i] + offset + from;
    for (size_t l = 0; l < count; ++l) o[l] = static_cast<float>(run[l]);
  };
  if (z == n_ - 1) {
    // From the line's end, mirrored, over every slice not yet final.
    const double scale = p / (p * p - 1);
    for (size_t from = 0; from < m; from += kChunk) {
      const size_t count = std::min(kChunk, m - from);
      const double *last = r + from, *before = Row(z - 1) + from;
      for (size_t l = 0; l < count; ++l) run[l] = (p * before[l] + last[l]) * scale;
      emit(z, from, count);
      for (int i = z - 1; i >= done_; --i) {
        const double* row = Row(i) + from;
        for (size_t l = 0; l < count; ++l) run[l] = p * (run[l] - row[l]);
        emit(i, from, count);
      }
    }
    done_ = n_;
    return;
  }
  if (z < done_ + kSpan - 1) return;
  // Back from slice z, started as if the line ended after it: kSpan -
  // kBlock slices on, the first kBlock slices are final.
  constexpr int kBlock = 8;
  for (size_t from = 0; from < m; from += kChunk) {
    const size_t count = std::min(kChunk, m - from);
    const double* last = r + from;
    for (size_t l = 0; l < count; ++l) run[l] = -p * last[l];
    for (int i = z - 1; i >= done_; --i) {
      const double* row = Row(i) + from;
      for (size_t l = 0; l < count; ++l) run[l] = p * (run[l] - row[l]);
      if (i < done_ + kBlock) emit(i, from, count);
    }
  }
  done_ += kBlock;
}

int SplineMirror(int k, int n) {
  if (k >= 0 && k < n) return k;
  if (n == 1) return 0;
  const int period = 2 * (n - 1);  // the mirrored axis repeats
  k %= period;
  if (k < 0) k += period;
  return k < n ? k : period - k;
}

void CubicWeights(double p, int n, int* first, double w[4]) {
  p = p < 0 ? 0 : p > n - 1 ? n - 1 : p;
  const double below = std::floor(p);
  const double t = p - below;
  // The weights as functions of the distance to each neighbour; the last
  // makes the sum 1.
  const double s = 1 - t;
  w[0] = s * s * s / 6;
  w[1] = (t * t * (t - 2) * 3 + 4) / 6;
  w[2] = (s * s * (s - 2) * 3 + 4) / 6;
  w[3] = 1 - w[0] - w[1] - w[2];
  *first = static_cast<int>(below) - 1;
}

void CubicAxis(double p, int n, int index[4], double w[4]) {
  int k;
  CubicWeights(p, n, &k, w);
  if (k >= 0 && k + 3 < n) {
    for (int j = 0; j < 4; ++j) index[j] = k + j;
  } else {
    for (int j = 0; j < 4; ++j) index[j] = SplineMirror(k + j, n);
  }
}

}  // namespace nimbo
