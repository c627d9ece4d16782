#include "geometry.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.h"
#include "format.h"
#include "image_endpoints.h"
#include "image_reader.h"
#include "image_writer.h"
#include "spline.h"
#include "work_threads.h"

namespace nimbo {

namespace {

// Indices this close below a half step count as on it (see geometry.h).
constexpr double kTie = 1e-7;

// Where a rule's field ends along an axis of n voxels, in terms of q below:
// a point is covered when lo <= q < n + over.
struct Edges {
  double lo, over;
};

// The interpolator, both modes: the whole field, [-0.5, n - 0.5] within the
// tie on both sides. Its two ends are alike, so that storing an axis the
// other way round changes no sample at the field's edges.
const Edges kWholeField{0, std::nextafter(2 * kTie, 1.0)};
// NearestVoxel: its first voxel starts just above -0.5, as its last one
// ends just below n - 0.5.
const Edges kNearestVoxelEdges{std::nextafter(2 * kTie, 1.0), 0};

// The input's grid along one axis, and a line of continuous indices on it:
// p(i) = p0 + i * dp. q(i) = q0 + i * dp is p shifted by half a voxel (and the
// tie tolerance): the point is covered when lo <= q < hi on every axis (the
// rule's Edges), and nearest neighbour takes voxel floor(q). Coverage and
// the kernels below use these very expressions, so a voxel inside the range
// computed by CoveredRange never indexes outside the input.
struct Line {
  double p0, q0, dp;
  int n;
  double lo, hi;  // the covered q (see Edges)
  double P(int i) const { return p0 + i * dp; }
  double Q(int i) const { return q0 + i * dp; }
  // The voxel nearest neighbour takes at a covered point: floor(q), and on
  // the field's far edge the border voxel.
  size_t Voxel(int i) const {
    const size_t v = static_cast<size_t>(Q(i));
    return v < static_cast<size_t>(n) ? v : static_cast<size_t>(n) - 1;
  }
  bool Covers(int i) const {
    const double q = Q(i);
    return q >= lo && q < hi;
  }
};

Line MakeLine(double p0, double dp, int n, const Edges& edges) {
  return Line{p0, p0 + (0.5 + kTie), dp, n, edges.lo, n + edges.over};
}

bool Covers(const Line* l, int i) { return l[0].Covers(i) && l[1].Covers(i) && l[2].Covers(i); }

// The indices i in [0, count) whose point is covered, as [*lo, *hi). The
// covered set is an interval: q(i) is monotonic in i in floating point too.
void CoveredRange(const Line* l, int count, int* lo, int* hi) {
  double a = 0, b = count;
  for (int k = 0; k < 3; ++k) {
    const Line& s = l[k];
    if (s.dp == 0 || !std::isfinite(s.dp)) {
      if (!s.Covers(0)) b = -1;
      continue;
    }
    // lo <= q0 + i dp < n
    double from = (s.lo - s.q0) / s.dp, to = (s.hi - s.q0) / s.dp;
    if (s.dp < 0) std::swap(from, to);
    a = std::max(a, std::ceil(from));
    b = std::min(b, std::ceil(to));
  }
  if (!(a < b)) {  // also NaN
    *lo = *hi = 0;
    return;
  }
  // The bounds above are estimates; settle them on the exact test.
  int first = static_cast<int>(a), end = static_cast<int>(b);
  while (first < end && !Covers(l, first)) ++first;
  while (first > 0 && Covers(l, first - 1)) --first;
  while (end > first && !Covers(l, end - 1)) --end;
  while (end < count && end > first && Covers(l, end)) ++end;
  *lo = first;
  *hi = end;
}

// Exact at the ends and for equal neighbours (infinities included), so that a
// sample on a voxel centre is that voxel's value.
inline double Lerp(double a, double b, double f) {
  if (f == 0 || a == b) return a;
  return a + f * (b - a);
}

// Lerp for values read from an integer file: these are finite and never -0,
// so a + f (b - a) already gives a exactly where Lerp tests for it (and never
// makes a -0 itself). Without the tests the row loop has no branch on the
// data.
template <class Tin>
inline double LerpOf(double a, double b, double f) {
  if constexpr (std::is_integral_v<Tin>) return a + f * (b - a);
  else return Lerp(a, b, f);
}

// Lower neighbour and weight along one axis, clamped to the border voxels.
// p >= -0.5 - kTie here, so p + 1 > 0 and truncation is floor.
inline void LinearAxis(double p, int n, int* i0, int* i1, double* f) {
  const int k = static_cast<int>(p + 1.0) - 1;
  *f = p - k;
  *i0 = k < 0 ? 0 : k;
  *i1 = k + 1 >= n ? n - 1 : k + 1;
}

// The kernels find input slice z at slice[z] (x fastest, then y): a frame
// held whole, or the slices a window of a streamed frame holds.
// The voxel itself, in its own type: nearest neighbour moves values (64-bit
// integers beyond 2^53 too), never through a double.
template <class Tin>
inline Tin NearestAt(const Tin* const* slice, const Line* l, int i) {
  const size_t x = l[0].Voxel(i);
  const size_t y = l[1].Voxel(i);
  const size_t z = l[2].Voxel(i);
  return slice[z][y * l[0].n + x];
}

template <class Tin>
inline double LinearAt(const Tin* const* slice, const Line* l, int i) {
  int x0, x1, y0, y1, z0, z1;
  double fx, fy, fz;
  LinearAxis(l[0].P(i), l[0].n, &x0, &x1, &fx);
  LinearAxis(l[1].P(i), l[1].n, &y0, &y1, &fy);
  LinearAxis(l[2].P(i), l[2].n, &z0, &z1, &fz);
  if (fx == 0) x1 = x0;  // a zero weight must not pull in a NaN neighbour
  if (fy == 0) y1 = y0;
  if (fz == 0) z1 = z0;
  const size_t X = l[0].n;
  const Tin* r00 = slice[z0] + y0 * X;
  const Tin* r01 = slice[z0] + y1 * X;
  const Tin* r10 = slice[z1] + y0 * X;
  const Tin* r11 = slice[z1] + y1 * X;
  const double c00 = Lerp(r00[x0], r00[x1], fx);
  const double c01 = Lerp(r01[x0], r01[x1], fx);
  const double c10 = Lerp(r10[x0], r10[x1], fx);
  const double c11 = Lerp(r11[x0], r11[x1], fx);
  return Lerp(Lerp(c00, c01, fy), Lerp(c10, c11, fy), fz);
}

// The label whose indicator, sampled linearly, weighs most: the 8
// neighbours' trilinear weights summed per distinct value (border voxels by
// the same clamping as LinearAt), the largest sum winning, a tie going to the
// lower label (the higher stored number under a negative scaling, descend).
// Labels are compared in their own type, so values move as NearestAt moves
// them; a neighbour of zero weight takes no part.
template <class Tin>
inline Tin LabelAt(const Tin* const* slice, const Line* l, int i, bool descend) {
  int x[2], y[2], z[2];
  double fx, fy, fz;
  LinearAxis(l[0].P(i), l[0].n, &x[0], &x[1], &fx);
  LinearAxis(l[1].P(i), l[1].n, &y[0], &y[1], &fy);
  LinearAxis(l[2].P(i), l[2].n, &z[0], &z[1], &fz);
  const double wx[2] = {1 - fx, fx}, wy[2] = {1 - fy, fy}, wz[2] = {1 - fz, fz};
  const size_t X = l[0].n;
  Tin label[8];
  double weight[8];
  int count = 0;
  for (int c = 0; c < 2; ++c)
    for (int b = 0; b < 2; ++b)
      for (int a = 0; a < 2; ++a) {
        const double w = wz[c] * wy[b] * wx[a];
        if (w == 0) continue;
        const Tin v = slice[z[c]][y[b] * X + x[a]];
        int k = 0;
        while (k < count && !(label[k] == v)) ++k;
        if (k == count) label[count] = v, weight[count++] = 0;
        weight[k] += w;
      }
  int best = 0;
  for (int k = 1; k < count; ++k)
    if (weight[k] > weight[best] ||
        (weight[k] == weight[best] && (descend ? label[best] < label[k] : label[k] < label[best])))
      best = k;
  return label[best];
}

template <bool kKeepLow, class Tout, class V>
inline void Store(Tout* row, int i, V v, double low) {
  if (kKeepLow && row[i] < low) return;
  row[i] = static_cast<Tout>(v);
}

// The x neighbours and weight of each voxel of a row, for linear sampling.
struct XTerm {
  int x0, x1;
  double fx;
};

// The x terms of voxels [lo, hi) of rows on line x, worked out once for all
// the rows that share that line (on a grid aligned with the input's, every
// row does).
class XTerms {
 public:
  const XTerm* For(const Line& x, int lo, int hi) {
    if (!(x.p0 == p0_ && x.dp == dp_ && lo == lo_ && hi == hi_)) {
      terms_.resize(static_cast<size_t>(hi - lo));
      step_ = 0;
      for (int i = lo; i < hi; ++i) {
        XTerm& t = terms_[static_cast<size_t>(i - lo)];
        LinearAxis(x.P(i), x.n, &t.x0, &t.x1, &t.fx);
        if (t.fx == 0) t.x1 = t.x0;  // a zero weight must not pull in a NaN neighbour
      }
      // Whether every voxel lies on a voxel centre of consecutive columns.
      for (const int step : {1, -1}) {
        bool on = true;
        for (int i = lo; i < hi && on; ++i) {
          const XTerm& t = terms_[static_cast<size_t>(i - lo)];
          on = t.fx == 0 && t.x0 == terms_[0].x0 + step * (i - lo);
        }
        if (on) {
          step_ = step;
          break;
        }
      }
      p0_ = x.p0, dp_ = x.dp, lo_ = lo, hi_ = hi;
    }
    return terms_.data() - lo;
  }
  // +1 or -1 when voxel i of the row last asked for lies on the centre of
  // column x0(lo) + step (i - lo), its weight 0; else 0.
  int Step() const { return step_; }

 private:
  std::vector<XTerm> terms_;
  double p0_ = std::numeric_limits<double>::quiet_NaN(), dp_ = p0_;
  int lo_ = 0, hi_ = 0, step_ = 0;
};

// The linear samples of voxels [lo, hi) of a row along the input's x axis
// from an integer input, r00..r11 its neighbour rows (y0 or y1, z0 or z1):
// the steps of the general loop in AlignedRow, without those that weigh a
// row against itself. When y1 is y0 (fy 0, or clamped to the border) c01
// is c00 and c11 is c10, and when z1 is z0 the two y samples are equal;
// LerpOf of a value and itself gives that value exactly (a + f * 0, and
// these values are never -0), so the samples are the same numbers.
template <bool kSameY, bool kSameZ, bool kKeepLow, class Tin, class Tout>
void IntegerRow(const Tin* r00, const Tin* r01, const Tin* r10, const Tin* r11, double fy, double fz,
                const XTerm* x, int lo, int hi, Tout* row, double low) {
  for (int i = lo; i < hi; ++i) {
    const int x0 = x[i].x0, x1 = x[i].x1;
    const double fx = x[i].fx;
    const double c00 = LerpOf<Tin>(r00[x0], r00[x1], fx);
    double near_z = c00;
    if constexpr (!kSameY) near_z = LerpOf<Tin>(c00, LerpOf<Tin>(r01[x0], r01[x1], fx), fy);
    double v = near_z;
    if constexpr (!kSameZ) {
      const double c10 = LerpOf<Tin>(r10[x0], r10[x1], fx);
      double far_z = c10;
      if constexpr (!kSameY) far_z = LerpOf<Tin>(c10, LerpOf<Tin>(r11[x0], r11[x1], fx), fy);
      v = LerpOf<Tin>(near_z, far_z, fz);
    }
    Store<kKeepLow>(row, i, v, low);
  }
}

// A row that runs along the input's x axis (same axes, the common case):
// its y and z neighbours and weights are the same for every voxel.
template <bool kLinear, bool kKeepLow, class Tin, class Tout>
void AlignedRow(const Tin* const* slice, const Line* l, int lo, int hi, Tout* row, double low, XTerms& x_terms) {
  const size_t X = l[0].n;
  if (!kLinear) {
    const Tin* r = slice[l[2].Voxel(lo)] + l[1].Voxel(lo) * X;
    for (int i = lo; i < hi; ++i) Store<kKeepLow>(row, i, r[l[0].Voxel(i)], low);
    return;
  }
  int y0, y1, z0, z1;
  double fy, fz;
  LinearAxis(l[1].P(lo), l[1].n, &y0, &y1, &fy);
  LinearAxis(l[2].P(lo), l[2].n, &z0, &z1, &fz);
  if (fy == 0) y1 = y0;
  if (fz == 0) z1 = z0;
  const Tin* r00 = slice[z0] + y0 * X;
  const Tin* r01 = slice[z0] + y1 * X;
  const Tin* r10 = slice[z1] + y0 * X;
  const Tin* r11 = slice[z1] + y1 * X;
  const XTerm* x = x_terms.For(l[0], lo, hi);
  if constexpr (std::is_integral_v<Tin>) {
    if (y1 == y0 && z1 == z0 && x_terms.Step()) {
      // Every voxel on a voxel centre: LerpOf(v, v, 0) is v, the voxel.
      const Tin* r = r00 + x[lo].x0 - (x_terms.Step() > 0 ? lo : -lo);
      if (x_terms.Step() > 0)
        for (int i = lo; i < hi; ++i) Store<kKeepLow>(row, i, static_cast<double>(r[i]), low);
      else
        for (int i = lo; i < hi; ++i) Store<kKeepLow>(row, i, static_cast<double>(r[-i]), low);
    } else if (y1 == y0 && z1 == z0)
      IntegerRow<true, true, kKeepLow>(r00, r01, r10, r11, fy, fz, x, lo, hi, row, low);
    else if (y1 == y0)
      IntegerRow<true, false, kKeepLow>(r00, r01, r10, r11, fy, fz, x, lo, hi, row, low);
    else if (z1 == z0)
      IntegerRow<false, true, kKeepLow>(r00, r01, r10, r11, fy, fz, x, lo, hi, row, low);
    else
      IntegerRow<false, false, kKeepLow>(r00, r01, r10, r11, fy, fz, x, lo, hi, row, low);
    return;
  }
  for (int i = lo; i < hi; ++i) {
    const int x0 = x[i].x0, x1 = x[i].x1;
    const double fx = x[i].fx;
    const double c00 = LerpOf<Tin>(r00[x0], r00[x1], fx);
    const double c01 = LerpOf<Tin>(r01[x0], r01[x1], fx);
    const double c10 = LerpOf<Tin>(r10[x0], r10[x1], fx);
    const double c11 = LerpOf<Tin>(r11[x0], r11[x1], fx);
    Store<kKeepLow>(row, i, LerpOf<Tin>(LerpOf<Tin>(c00, c01, fy), LerpOf<Tin>(c10, c11, fy), fz), low);
  }
}

// Output slice z of a grid of out_x x out_y voxels from an input frame of
// in_n voxels (null: no frame, all padding): voxel (x, y) gets the input at
// continuous index A (x, y, z, 1), or padding where the input does not cover
// it by the rule of `edges`. With kKeepLow, output voxels below
// `low` keep their value. Each output row is one line through the input: its
// covered stretch is found once, then walked without further tests.
template <bool kLinear, bool kKeepLow, class Tin, class Tout>
void SampleSlice(const Tin* const* slice, const int in_n[3], const Matrix& A, int z, int out_x, int out_y,
                 double padding, double low, const Edges& edges, Tout* out, XTerms& x_terms) {
  for (int y = 0; y < out_y; ++y) {
    Tout* row = out + static_cast<size_t>(y) * out_x;
    int first = 0, end = 0;
    Line l[3];
    if (slice) {
      for (int k = 0; k < 3; ++k) l[k] = MakeLine(A(k, 1) * y + A(k, 2) * z + A(k, 3), A(k, 0), in_n[k], edges);
      CoveredRange(l, out_x, &first, &end);
    }
    for (int i = 0; i < first; ++i) Store<kKeepLow>(row, i, padding, low);
    if (first < end && l[1].dp == 0 && l[2].dp == 0)
      AlignedRow<kLinear, kKeepLow>(slice, l, first, end, row, low, x_terms);
    else
      for (int i = first; i < end; ++i) {
        if constexpr (kLinear)
          Store<kKeepLow>(row, i, LinearAt(slice, l, i), low);
        else
          Store<kKeepLow>(row, i, NearestAt(slice, l, i), low);
      }
    for (int i = end; i < out_x; ++i) Store<kKeepLow>(row, i, padding, low);
  }
}

// SampleSlice by LabelAt over the whole field (kWholeField), padding beyond.
template <class Tin, class Tout>
void LabelSlice(const Tin* const* slice, const int in_n[3], const Matrix& A, int z, int out_x, int out_y,
                double padding, bool descend, Tout* out) {
  for (int y = 0; y < out_y; ++y) {
    Tout* row = out + static_cast<size_t>(y) * out_x;
    int first = 0, end = 0;
    Line l[3];
    if (slice) {
      for (int k = 0; k < 3; ++k) l[k] = MakeLine(A(k, 1) * y + A(k, 2) * z + A(k, 3), A(k, 0), in_n[k], kWholeField);
      CoveredRange(l, out_x, &first, &end);
    }
    for (int i = 0; i < first; ++i) row[i] = static_cast<Tout>(padding);
    for (int i = first; i < end; ++i) row[i] = static_cast<Tout>(LabelAt(slice, l, i, descend));
    for (int i = end; i < out_x; ++i) row[i] = static_cast<Tout>(padding);
  }
}

// The first of the 4 neighbours along a row's axis and their weights, for
// each voxel of the row (CubicWeights), worked out once for the rows that
// share a line, and the lowest and highest first neighbour.
struct CubicXTerm {
  int first;
  double w[4];
};

class CubicXTerms {
 public:
  const CubicXTerm* For(const Line& x, int lo, int hi) {
    if (!(x.p0 == p0_ && x.dp == dp_ && x.n == n_ && lo == lo_ && hi == hi_)) {
      terms_.resize(static_cast<size_t>(hi - lo));
      low_ = INT_MAX, high_ = INT_MIN;
      for (int i = lo; i < hi; ++i) {
        CubicXTerm& t = terms_[static_cast<size_t>(i - lo)];
        CubicWeights(x.P(i), x.n, &t.first, t.w);
        low_ = std::min(low_, t.first), high_ = std::max(high_, t.first);
      }
      p0_ = x.p0, dp_ = x.dp, n_ = x.n, lo_ = lo, hi_ = hi;
    }
    return terms_.data() - lo;
  }
  int Low() const { return low_; }
  int High() const { return high_; }

 private:
  std::vector<CubicXTerm> terms_;
  double p0_ = std::numeric_limits<double>::quiet_NaN(), dp_ = p0_;
  int n_ = 0, lo_ = 0, hi_ = 0, low_ = 0, high_ = -1;
};

// The cubic spline of coefficients slice[z] (x fastest, then y) at voxel i
// of a line: 4 x 4 x 4 neighbours, summed along x, then y, then z.
inline double CubicAt(const float* const* slice, const Line* l, int i) {
  int x[4], y[4], z[4];
  double wx[4], wy[4], wz[4];
  CubicAxis(l[0].P(i), l[0].n, x, wx);
  CubicAxis(l[1].P(i), l[1].n, y, wy);
  CubicAxis(l[2].P(i), l[2].n, z, wz);
  const size_t X = l[0].n;
  double sum = 0;
  for (int c = 0; c < 4; ++c) {
    double plane = 0;
    for (int b = 0; b < 4; ++b) {
      const float* r = slice[z[c]] + y[b] * X;
      plane += wy[b] * (wx[0] * r[x[0]] + wx[1] * r[x[1]] + wx[2] * r[x[2]] + wx[3] * r[x[3]]);
    }
    sum += wz[c] * plane;
  }
  return sum;
}

// What CubicSlice keeps from row to row of an output slice on one thread:
// the terms along the rows' axis, the coefficients summed along the axis s
// whose index a row keeps (plane, over the other two axes q and r, rows of
// q made as rows need them, for the index ps; made[iq] == stamp when row iq
// is), and one line summed along q too (line, from index -2 to n + 1 along
// r, those beyond the ends mirrored).
struct CubicScratch {
  CubicXTerms x_terms;
  std::vector<double> plane, line;
  std::vector<uint64_t> made;
  uint64_t stamp = 0;
  int s = -1, r = -1;
  double ps = std::numeric_limits<double>::quiet_NaN();
  int sk[4] = {};
  double ws[4] = {};

  // For coefficients of n[0] x n[1] x n[2]. Throws std::bad_alloc.
  explicit CubicScratch(const int n[3])
      : plane(PlaneSize(n)), line(static_cast<size_t>(Longest(n)) + 4), made(static_cast<size_t>(Longest(n)), 0) {}
  static uint64_t Bytes(const int n[3]) { return (PlaneSize(n) + 2 * static_cast<uint64_t>(Longest(n)) + 4) * 8; }

 private:
  static int Longest(const int n[3]) { return std::max({n[0], n[1], n[2]}); }
  static size_t PlaneSize(const int n[3]) {
    return std::max({static_cast<size_t>(n[0]) * n[1], static_cast<size_t>(n[0]) * n[2],
                     static_cast<size_t>(n[1]) * n[2]});
  }
};

// Output slice z by cubic sampling of spline coefficients slice[z] (x
// fastest, then y), over kWholeField, 0 beyond. A row that runs along one
// input axis r keeps its index along the other two, so it weighs the same
// neighbours there for every voxel: the coefficients are summed along one
// of them, s, into a plane over the other two (once for the whole output
// slice where s's index is the same for all its rows, as when the axes are
// the input's), along the other, q, into a line along r, and each voxel
// weighs its 4 neighbours there. Weights of 0 (one of 4 on a voxel centre)
// are left out. Other rows weigh their 4 x 4 x 4 neighbours voxel by voxel.
template <class Tout>
void CubicSlice(const float* const* slice, const int in_n[3], const Matrix& A, int z, int out_x, int out_y,
                Tout* out, CubicScratch& scratch) {
  const size_t X = static_cast<size_t>(in_n[0]);
  scratch.ps = std::numeric_limits<double>::quiet_NaN();  // a plane is of this slice's coefficients only
  for (int y = 0; y < out_y; ++y) {
    Tout* row = out + static_cast<size_t>(y) * out_x;
    int first = 0, end = 0;
    Line l[3];
    if (slice) {
      for (int k = 0; k < 3; ++k) l[k] = MakeLine(A(k, 1) * y + A(k, 2) * z + A(k, 3), A(k, 0), in_n[k], kWholeField);
      CoveredRange(l, out_x, &first, &end);
    }
    for (int i = 0; i < first; ++i) row[i] = 0;
    int r = -1;  // the one input axis the row runs along, if one
    for (int k = 0; k < 3 && first < end; ++k)
      if (l[k].dp != 0) r = r < 0 ? k : 3;
    if (first < end && r >= 0 && r < 3) {
      // s: the other axis whose index the slice's rows share, if one does.
      const int u = r == 0 ? 1 : 0, v = r == 2 ? 1 : 2;
      const int s = A(v, 1) == 0 ? v : A(u, 1) == 0 ? u : v;
      const int q = s == u ? v : u;
      const double ps = l[s].P(first);
      if (!(ps == scratch.ps && s == scratch.s && r == scratch.r)) {
        scratch.ps = ps, scratch.s = s, scratch.r = r;
        ++scratch.stamp;
        CubicAxis(ps, in_n[s], scratch.sk, scratch.ws);
      }
      int qk[4];
      double wq[4];
      CubicAxis(l[q].P(first), in_n[q], qk, wq);
      // The neighbours along r the row reaches, two more below (a neighbour
      // of weight 0 beyond the far end mirrors to 3 before it), and those
      // beyond the ends mirrored from them.
      const CubicXTerm* t = scratch.x_terms.For(l[r], first, end);
      const int n = in_n[r];
      const size_t nr = static_cast<size_t>(n);
      const size_t lo = static_cast<size_t>(std::max(0, scratch.x_terms.Low() - 2));
      const size_t hi = static_cast<size_t>(std::min(n - 1, scratch.x_terms.High() + 3));
      double* line = scratch.line.data() + 2;
      bool begun = false;
      for (int b = 0; b < 4; ++b) {
        if (wq[b] == 0) continue;
        double* plane = scratch.plane.data() + static_cast<size_t>(qk[b]) * nr;
        if (scratch.made[static_cast<size_t>(qk[b])] != scratch.stamp) {
          scratch.made[static_cast<size_t>(qk[b])] = scratch.stamp;
          bool started = false;
          for (int a = 0; a < 4; ++a) {
            const double w = scratch.ws[a];
            if (w == 0) continue;
            int at[3];
            at[s] = scratch.sk[a], at[q] = qk[b], at[r] = 0;
            const float* c = slice[at[2]] + static_cast<size_t>(at[1]) * X + at[0];
            // The coefficients along r from c: a row, a column, or across slices.
            if (r == 0) {
              if (started)
                for (size_t k = 0; k < nr; ++k) plane[k] += w * c[k];
              else
                for (size_t k = 0; k < nr; ++k) plane[k] = w * c[k];
            } else if (r == 1) {
              if (started)
                for (size_t k = 0; k < nr; ++k) plane[k] += w * c[k * X];
              else
                for (size_t k = 0; k < nr; ++k) plane[k] = w * c[k * X];
            } else {
              const size_t offset = static_cast<size_t>(at[1]) * X + at[0];
              if (started)
                for (size_t k = 0; k < nr; ++k) plane[k] += w * slice[k][offset];
              else
                for (size_t k = 0; k < nr; ++k) plane[k] = w * slice[k][offset];
            }
            started = true;
          }
        }
        const double w = wq[b];
        if (begun)
          for (size_t k = lo; k <= hi; ++k) line[k] += w * plane[k];
        else
          for (size_t k = lo; k <= hi; ++k) line[k] = w * plane[k];
        begun = true;
      }
      for (int k = scratch.x_terms.Low(); k < 0; ++k) line[k] = line[SplineMirror(k, n)];
      for (int k = n; k <= scratch.x_terms.High() + 3; ++k) line[k] = line[SplineMirror(k, n)];
      for (int i = first; i < end; ++i) {
        const double* c = line + t[i].first;
        const double* w = t[i].w;
        row[i] = static_cast<Tout>(w[0] * c[0] + w[1] * c[1] + w[2] * c[2] + w[3] * c[3]);
      }
    } else {
      for (int i = first; i < end; ++i) row[i] = static_cast<Tout>(CubicAt(slice, l, i));
    }
    for (int i = end; i < out_x; ++i) row[i] = 0;
  }
}

// The sweep behind every filter: output voxel (x, y, z) of frame t gets
// input frame t at continuous index A (x, y, z, 1), or padding when the input
// does not cover it or has no frame t.
template <bool kLinear, bool kKeepLow, class Tin, class Tout>
void Sweep(const GenericImage<Tin>& in, const Matrix& A, double padding, double low,
           GenericImage<Tout>& out) {
  const ImageAttributes& o = out.Attributes();
  const ImageAttributes& s = in.Attributes();
  const size_t out_frame = o.VoxelsPerFrame(), in_frame = s.VoxelsPerFrame();
  if (out_frame == 0) return;
  const int in_n[3] = {s.X, s.Y, s.Z};
  XTerms x_terms;
  std::vector<const Tin*> slices(static_cast<size_t>(s.Z));
  for (int t = 0; t < o.T; ++t) {
    const bool held = t < s.T && in_frame;
    for (int z = 0; held && z < s.Z; ++z)
      slices[static_cast<size_t>(z)] = in.Data() + t * in_frame + static_cast<size_t>(z) * s.X * s.Y;
    Tout* frame = out.Data() + t * out_frame;
    for (int z = 0; z < o.Z; ++z)
      SampleSlice<kLinear, kKeepLow>(held ? slices.data() : nullptr, in_n, A, z, o.X, o.Y, padding, low,
                                     kWholeField, frame + static_cast<size_t>(z) * o.X * o.Y, x_terms);
  }
}

// Whether A maps every voxel of out's grid onto the same index of in's grid,
// to within 1e-9 voxel: an affine map deviates most at the grid's corners.
bool IsIdentity(const Matrix& A, const ImageAttributes& in, const ImageAttributes& out) {
  const int n[3] = {out.X, out.Y, out.Z};
  if (n[0] != in.X || n[1] != in.Y || n[2] != in.Z) return false;
  for (int corner = 0; corner < 8; ++corner) {
    double c[3];
    for (int k = 0; k < 3; ++k) c[k] = (corner >> k & 1) ? n[k] - 1 : 0;
    for (int r = 0; r < 3; ++r) {
      const double p = A(r, 0) * c[0] + A(r, 1) * c[1] + A(r, 2) * c[2] + A(r, 3);
      if (!(std::fabs(p - c[r]) < 1e-9)) return false;
    }
  }
  return true;
}

}  // namespace

// Whether every voxel centre of a's grid falls on the same voxel of b through
// the world map m (b on a's grid up to rounding).
bool MapsOntoItself(const BaseImage& a, const BaseImage& b, const Matrix& m) {
  return IsIdentity(b.WorldToImage() * (m * a.ImageToWorld()), b.Attributes(), a.Attributes());
}

bool MapsOntoItself(const ImageAttributes& a, const Matrix& a_to_world, const ImageAttributes& b,
                    const Matrix& b_to_world) {
  return IsIdentity(b_to_world.AffineInverse() * a_to_world, b, a);
}

namespace {

// Samples in onto out's grid: out's world point w is looked up at in's world
// point M w. out's grid and frame count are kept.
template <class Tin, class Tout>
void Sample(const GenericImage<Tin>& in, const Matrix& world_map, InterpolationMode mode,
            double padding, double low, bool two_d, GenericImage<Tout>& out) {
  Matrix A = in.WorldToImage() * (world_map * out.ImageToWorld());
  if (two_d) A.m[2][0] = 0, A.m[2][1] = 0, A.m[2][2] = 1, A.m[2][3] = 0;
  const bool keep_low = low > -inf;
  if (!keep_low && IsIdentity(A, in.Attributes(), out.Attributes())) {
    // Same grid (up to rounding): every voxel centre lands on its own voxel.
    const size_t n = out.Attributes().VoxelsPerFrame();
    for (int t = 0; t < out.GetT(); ++t) {
      Tout* dst = out.Data() + t * n;
      if (t < in.GetT())
        std::copy_n(in.Data() + t * n, n, dst);
      else
        std::fill_n(dst, n, static_cast<Tout>(padding));
    }
    return;
  }
  const bool linear = mode == Interpolation_Linear;
  if (linear && keep_low) Sweep<true, true>(in, A, padding, low, out);
  else if (linear) Sweep<true, false>(in, A, padding, low, out);
  else if (keep_low) Sweep<false, true>(in, A, padding, low, out);
  else Sweep<false, false>(in, A, padding, low, out);
}

// Mask lookup: out's voxels take in's value at the nearest voxel by
// NearestVoxel, 0 where there is none. Every frame of in is mapped (out has
// as many). Unlike Sample, -0.5 lies outside: a mask edge exactly between two
// voxels falls away from the mask's first voxel as from its last.
template <class T>
void SampleMask(const GenericImage<T>& in, const Matrix& world_map, GenericImage<T>& out) {
  const Matrix A = in.WorldToImage() * (world_map * out.ImageToWorld());
  const ImageAttributes& o = out.Attributes();
  const ImageAttributes& s = in.Attributes();
  const size_t out_frame = o.VoxelsPerFrame(), in_frame = s.VoxelsPerFrame();
  if (out_frame == 0 || in_frame == 0) return;  // (b on a's grid never gets here: TransformMask)
  const int in_n[3] = {s.X, s.Y, s.Z};
  const size_t X = static_cast<size_t>(s.X), XY = X * static_cast<size_t>(s.Y);
  for (int z = 0; z < o.Z; ++z) {
    for (int y = 0; y < o.Y; ++y) {
      // The row's indices p(i) = p0 + i * dp, as Sample computes them.
      double p0[3], dp[3];
      for (int k = 0; k < 3; ++k) {
        p0[k] = A(k, 1) * y + A(k, 2) * z + A(k, 3);
        dp[k] = A(k, 0);
      }
      const size_t row = (static_cast<size_t>(z) * o.Y + y) * o.X;
      for (int x = 0; x < o.X; ++x) {
        int v[3];
        bool inside = true;
        for (int k = 0; k < 3 && inside; ++k) inside = NearestVoxel(p0[k] + x * dp[k], in_n[k], &v[k]);
        if (!inside) continue;  // the output is 0 already
        const size_t at = static_cast<size_t>(v[2]) * XY + static_cast<size_t>(v[1]) * X + v[0];
        for (int t = 0; t < o.T && t < s.T; ++t)
          out.Data()[t * out_frame + row + x] = in.Data()[t * in_frame + at];
      }
    }
  }
}

// Number of voxels of size d that cover the length `extent`: at least 1.
int CoveringCount(double extent, double d, const char* axis) {
  const double n = std::ceil(extent / d - kTie);
  if (!(n <= INT_MAX)) throw Error(std::string("resampled grid too large along ") + axis);
  return std::max(1, static_cast<int>(n));
}

}  // namespace

bool NearestVoxel(double index, int n, int* voxel) {
  if (std::isnan(index)) return false;
  const double below = std::floor(index);
  double nearest;
  if (std::fabs(index - below - 0.5) <= kTie)  // on a half step: away from zero
    nearest = index >= 0 ? below + 1 : below;
  else
    nearest = std::round(index);  // halves away from zero as well
  if (!(nearest >= 0 && nearest < n)) return false;
  *voxel = static_cast<int>(nearest);
  return true;
}

std::unique_ptr<InterpolateImageFunction> InterpolateImageFunction::New(InterpolationMode mode,
                                                                        const BaseImage* image) {
  if (mode != Interpolation_NN && mode != Interpolation_Linear)
    throw Error("unknown interpolation mode " + std::to_string(static_cast<int>(mode)));
  std::unique_ptr<InterpolateImageFunction> f(new InterpolateImageFunction(mode));
  f->input_ = image;
  return f;
}

bool InterpolateImageFunction::IsInside(double x, double y, double z) const {
  const Line l[3] = {MakeLine(x, 0, input_->GetX(), kWholeField), MakeLine(y, 0, input_->GetY(), kWholeField),
                     MakeLine(z, 0, input_->GetZ(), kWholeField)};
  return Covers(l, 0);
}

double InterpolateImageFunction::Evaluate(double x, double y, double z, int t,
                                          double outside) const {
  const Line l[3] = {MakeLine(x, 0, input_->GetX(), kWholeField), MakeLine(y, 0, input_->GetY(), kWholeField),
                     MakeLine(z, 0, input_->GetZ(), kWholeField)};
  if (!Covers(l, 0)) return outside;
  return Visit(*input_, [&](const auto& image) {
    using Tin = typename std::remove_cvref_t<decltype(image)>::Voxel;
    const ImageAttributes& a = image.Attributes();
    std::vector<const Tin*> slices(static_cast<size_t>(a.Z));
    for (int k = 0; k < a.Z; ++k)
      slices[static_cast<size_t>(k)] = image.Data() + t * a.VoxelsPerFrame() + static_cast<size_t>(k) * a.X * a.Y;
    return mode_ == Interpolation_Linear ? LinearAt(slices.data(), l, 0) : NearestAt(slices.data(), l, 0);
  });
}

void ImageTransformation::Run() {
  if (!input_ || !output_ || !transformation_ || !interpolator_)
    throw Error("image transformation: input, output, transformation and interpolator must be set");
  Matrix m = transformation_->GetMatrix();
  if (invert_) m = m.AffineInverse();
  Visit(*input_, [&](const auto& typed_in) {
    using Tin = typename std::remove_cvref_t<decltype(typed_in)>::Voxel;
    const GenericImage<Tin>* in = &typed_in;
    GenericImage<Tin> copy;
    if (static_cast<const BaseImage*>(in) == output_) {  // the output is overwritten while the input is read
      copy = *in;
      in = &copy;
    }
    if (output_->VoxelType() == VoxelTypeOf<Tin>()) {
      Sample(*in, m, interpolator_->Mode(), source_padding_, target_padding_, two_d_ != 0,
             static_cast<GenericImage<Tin>&>(*output_));
    } else if (output_->VoxelType() == kFloat64) {
      Sample(*in, m, interpolator_->Mode(), source_padding_, target_padding_, two_d_ != 0,
             static_cast<GenericImage<double>&>(*output_));
    } else if (output_->VoxelType() == kFloat32) {
      Sample(*in, m, interpolator_->Mode(), source_padding_, target_padding_, two_d_ != 0,
             static_cast<GenericImage<float>&>(*output_));
    } else {
      throw Error("image transformation: the output must hold the input's voxel type, floats or doubles");
    }
  });
  // The caller's input, never the local copy, which dies here.
  interpolator_->Input(input_);
}

ImageAttributes ResampledGrid(const ImageAttributes& a, double dx, double dy, double dz) {
  for (double d : {dx, dy, dz})
    if (!(d > 0) || !std::isfinite(d))
      throw Error("resampling: voxel size " + std::to_string(d) + " is not a finite size above 0");
  ImageAttributes r = a;
  r.dx = dx, r.dy = dy, r.dz = dz;
  r.X = CoveringCount(a.X * a.dx, dx, "x");
  r.Y = CoveringCount(a.Y * a.dy, dy, "y");
  r.Z = CoveringCount(a.Z * a.dz, dz, "z");
  return r;
}

void Resampling<double>::Run() {
  if (!input_ || !output_ || !interpolator_)
    throw Error("resampling: input, output and interpolator must be set");
  GenericImage<double> result(ResampledGrid(input_->Attributes(), dx_, dy_, dz_));
  interpolator_->Input(input_);
  Sample(*input_, Matrix(), interpolator_->Mode(), 0, -inf, false, result);
  *output_ = std::move(result);
}

namespace {

// The input slices that output slice z needs, [first, last] (first > last:
// none), for the map A from output to input index: those between the
// lowest and highest index the slice's corners map to (linear weighs
// floor(p) and floor(p) + 1; cubic floor(p) - 1 to floor(p) + 2 of p
// clamped to the outer voxel centres, mirrored into the axis), one more on
// each side for rounding.
struct SliceSpan {
  int first, last;
};

SliceSpan SpanOf(const Matrix& A, const ImageAttributes& out, int z, int in_z, bool cubic = false) {
  double low = inf, high = -inf;
  for (const double x : {0.0, out.X - 1.0})
    for (const double y : {0.0, out.Y - 1.0}) {
      const double p = A(2, 0) * x + A(2, 1) * y + A(2, 2) * z + A(2, 3);
      low = std::min(low, p), high = std::max(high, p);
    }
  double first = std::floor(low) - 1, last = std::floor(high) + 2;
  if (cubic) {
    low = std::clamp(low, 0.0, in_z - 1.0), high = std::clamp(high, 0.0, in_z - 1.0);
    first = std::floor(low) - 2, last = std::floor(high) + 3;
  }
  first = std::max(first, 0.0), last = std::min(last, in_z - 1.0);
  if (!(first <= last)) return SliceSpan{0, -1};
  return SliceSpan{static_cast<int>(first), static_cast<int>(last)};
}

// How many input slices ResampleFrames holds at once in its ring, and the
// voxels of an input and an output slice.
struct SlicePlan {
  int window = 1;
  size_t in_slice = 0, out_slice = 0;

  // The bytes held: the ring of input slices as Tin and one output slice as
  // Tout (no overflow: both are parts of counted grids).
  uint64_t Bytes(size_t in_voxel, size_t out_voxel) const {
    return static_cast<uint64_t>(window) * in_slice * in_voxel + static_cast<uint64_t>(out_slice) * out_voxel;
  }
};

// Plans the reads of the input grid `in` for the output grid `out`, A the
// map from output to input index. Slices are read in order into a ring of
// `window` slices. That holds while no output slice needs a slice that a
// later read dropped: the first slice needed never goes back, and no slice
// needs more than the ring holds. Otherwise the ring holds the whole frame.
SlicePlan PlanSlices(const ImageAttributes& in, const Matrix& A, const ImageAttributes& out, bool cubic = false) {
  SlicePlan plan;
  plan.in_slice = static_cast<size_t>(in.X) * in.Y, plan.out_slice = static_cast<size_t>(out.X) * out.Y;
  bool forward = true;
  int first = 0;
  for (int z = 0; z < out.Z; ++z) {
    const SliceSpan s = SpanOf(A, out, z, in.Z, cubic);
    if (s.first > s.last) continue;
    forward = forward && s.first >= first;
    first = s.first;
    plan.window = std::max(plan.window, s.last - s.first + 1);
  }
  if (!forward) plan.window = in.Z;
  plan.window = std::min(plan.window, in.Z);
  return plan;
}

// Output voxels from which an image held in memory is resampled on several
// threads, and how many at most: one large image, where starting them pays.
constexpr size_t kThreadedVoxels = size_t{1} << 22;

// ResampleFrames for an input held in memory (whole: its voxels): every
// slice is at hand, and output slices are made apart from each other, on
// several threads for one large image, into place(n) where the output is
// held too; put takes whole frames.
template <class Tin, class Tout, class Put, class Place>
void ResampleHeld(ImageReader& reader, const Tin* whole, const ImageAttributes& out, const Matrix& A,
                  Sampling sampling, bool descend, double padding, Put& put, Place& place) {
  const ImageAttributes& in = reader.Attributes();
  const size_t in_slice = static_cast<size_t>(in.X) * in.Y, out_slice = static_cast<size_t>(out.X) * out.Y;
  const int in_n[3] = {in.X, in.Y, in.Z};
  const bool linear = sampling == Sampling::kLinear;
  const Edges& edges = sampling == Sampling::kNearestVoxel ? kNearestVoxelEdges : kWholeField;
  const size_t out_frame = out_slice * static_cast<size_t>(out.Z);
  std::vector<const Tin*> slices(static_cast<size_t>(in.Z));
  TypedBuffer<Tout> own;
  const unsigned threads =
      out_frame >= kThreadedVoxels ? WorkThreads() : 1;
  for (int t = 0; t < in.T; ++t) {
    for (int k = 0; k < in.Z; ++k)
      slices[static_cast<size_t>(k)] = whole + (static_cast<size_t>(t) * in.Z + k) * in_slice;
    Tout* frame = place(out_frame);
    if (!frame) {
      if (!own) own = AllocateVoxels<Tout>(out_frame);
      frame = own.get();
    }
    auto sample = [&](int z0, int z1) {
      XTerms x_terms;
      for (int z = z0; z < z1; ++z) {
        const SliceSpan s = SpanOf(A, out, z, in.Z);
        const Tin* const* held = s.first <= s.last ? slices.data() : nullptr;
        Tout* o = frame + static_cast<size_t>(z) * out_slice;
        if (sampling == Sampling::kLabel)
          LabelSlice(held, in_n, A, z, out.X, out.Y, padding, descend, o);
        else if (linear)
          SampleSlice<true, false>(held, in_n, A, z, out.X, out.Y, padding, -inf, edges, o, x_terms);
        else
          SampleSlice<false, false>(held, in_n, A, z, out.X, out.Y, padding, -inf, edges, o, x_terms);
      }
    };
    std::vector<std::thread> running;
    const int per = (out.Z + static_cast<int>(threads) - 1) / static_cast<int>(threads);
    for (unsigned k = 1; k < threads && static_cast<int>(k) * per < out.Z; ++k)
      running.emplace_back(sample, static_cast<int>(k) * per, std::min(out.Z, static_cast<int>(k + 1) * per));
    sample(0, std::min(out.Z, per));
    for (std::thread& r : running) r.join();
    if (!put(static_cast<const Tout*>(frame), out_frame)) break;
  }
  reader.SkipNext(UINT64_MAX);  // read, as far as the source is concerned
}

// ResampleImage with the input read as Tin and the output made as Tout,
// padding where the input does not reach, its reads as plan says (the
// memory rule was asked for its bytes);
// put(voxels, n) takes each output slice in turn, every frame (whole frames
// from an image in memory), and returns false to stop (a failed write): the
// rest of the input is then passed over unsampled, checked as a full read
// checks it. place(n) gives where the next n output voxels go in an output
// held in memory (or null).
template <class Tin, class Tout, class Put, class Place>
void ResampleFrames(ImageReader& reader, const SlicePlan& plan, const ImageAttributes& out,
                    const Matrix& out_to_world, Sampling sampling, bool descend, double padding, Put put,
                    Place place) {
  const ImageAttributes& in = reader.Attributes();
  const Matrix A = reader.ImageToWorld().AffineInverse() * out_to_world;
  if (const Tin* whole = static_cast<const Tin*>(reader.HeldVoxels())) {
    ResampleHeld<Tin, Tout>(reader, whole, out, A, sampling, descend, padding, put, place);
    return;
  }
  const size_t in_slice = plan.in_slice, out_slice = plan.out_slice;
  const int window = plan.window;
  TypedBuffer<Tin> ring;
  TypedBuffer<Tout> slice;
  try {
    ring = AllocateVoxels<Tin>(static_cast<size_t>(window) * in_slice);
    slice = AllocateVoxels<Tout>(out_slice);
  } catch (const std::bad_alloc&) {
    throw Error("the input slices and an output slice need " + MemoryNeeded(plan.Bytes(sizeof(Tin), sizeof(Tout))));
  }
  std::vector<const Tin*> slices(static_cast<size_t>(in.Z), nullptr);
  const int in_n[3] = {in.X, in.Y, in.Z};
  const bool linear = sampling == Sampling::kLinear;
  const Edges& edges = sampling == Sampling::kNearestVoxel ? kNearestVoxelEdges : kWholeField;
  XTerms x_terms;
  bool going = true;
  for (int t = 0; t < in.T && going; ++t) {
    int next = 0;  // the next slice of this frame to read
    for (int z = 0; z < out.Z && going; ++z) {
      const SliceSpan s = SpanOf(A, out, z, in.Z);
      for (; next <= s.last; ++next) {
        Tin* at = ring.get() + static_cast<size_t>(next % window) * in_slice;
        if (reader.ReadNext(at, in_slice) != in_slice) throw Error("image ended before its grid");
        slices[static_cast<size_t>(next)] = at;
      }
      const Tin* const* held = s.first <= s.last ? slices.data() : nullptr;
      if (sampling == Sampling::kLabel)
        LabelSlice(held, in_n, A, z, out.X, out.Y, padding, descend, slice.get());
      else if (linear)
        SampleSlice<true, false>(held, in_n, A, z, out.X, out.Y, padding, -inf, edges, slice.get(), x_terms);
      else
        SampleSlice<false, false>(held, in_n, A, z, out.X, out.Y, padding, -inf, edges, slice.get(), x_terms);
      going = put(static_cast<const Tout*>(slice.get()), out_slice);
    }
    if (going) reader.SkipNext(static_cast<uint64_t>(in.Z - next) * in_slice);
  }
  reader.SkipNext(UINT64_MAX);  // nothing left unless the grid lied (or a write failed); checks the end
}

// Runs f(from, to, part) over [0, count) cut into `threads` parts, part 0
// on this thread and each other on a thread of its own.
template <class F>
void OnThreads(int count, unsigned threads, const F& f) {
  std::vector<std::thread> running;
  const int per = (count + static_cast<int>(threads) - 1) / static_cast<int>(threads);
  for (unsigned k = 1; k < threads && static_cast<int>(k) * per < count; ++k)
    running.emplace_back(f, static_cast<int>(k) * per, std::min(count, static_cast<int>(k + 1) * per), k);
  f(0, std::min(count, per), 0u);
  for (std::thread& r : running) r.join();
}

// The threads ResampleCubic runs on: as ResampleHeld, several for one large
// image held in memory, one for a file.
unsigned CubicThreads(const ImageReader& reader, const ImageAttributes& out) {
  const size_t out_frame = static_cast<size_t>(out.X) * out.Y * static_cast<size_t>(out.Z);
  return reader.Held() && out_frame >= kThreadedVoxels
             ? WorkThreads()
             : 1;
}

// Voxels of a slice one thread filters along z at once, where a frame is
// held whole: kSpan lines of them as doubles stay in the cache.
constexpr size_t kZLanes = 1024;

// How ResampleCubic holds coefficients: a ring of `window` slices (floats);
// on each thread an input slice filtered along x and y and CubicScratch
// (doubles); on one thread the frame's slices SplineAlongZ holds (doubles),
// the filtered slice as floats and an output slice; on several the z lines
// of kZLanes voxels.
struct CubicPlan {
  int window;
  unsigned threads;
  size_t in_slice, out_slice;
  int in_x, in_y, in_z;

  uint64_t Bytes() const {
    const uint64_t ring = static_cast<uint64_t>(window) * in_slice * sizeof(float);
    const int n[3] = {in_x, in_y, in_z};
    const uint64_t per_thread = in_slice * sizeof(double) + CubicScratch::Bytes(n);
    if (threads > 1)
      return ring + threads * (per_thread + static_cast<uint64_t>(SplineAlongZ::kSpan) * kZLanes * sizeof(double));
    return ring + per_thread + static_cast<uint64_t>(std::min(in_z, SplineAlongZ::kSpan)) * in_slice * sizeof(double) +
           (in_slice + out_slice) * sizeof(float);
  }
};

// Where a file is read slice by slice, coefficients are kept in a ring of
// the slices the output slices need (as linear's window, one more on each
// side) and the kSpan that may become final at once; the whole frame where
// the output slices do not need them in order, or on several threads.
CubicPlan PlanCubic(const ImageReader& reader, const Matrix& A, const ImageAttributes& out) {
  const ImageAttributes& in = reader.Attributes();
  const unsigned threads = CubicThreads(reader, out);
  const SlicePlan slices = PlanSlices(in, A, out, true);
  int window = in.Z;
  if (threads == 1 && slices.window < in.Z) window = std::min(in.Z, slices.window + SplineAlongZ::kSpan);
  return CubicPlan{window, threads, slices.in_slice, slices.out_slice, in.X, in.Y, in.Z};
}

// ResampleImage for Sampling::kCubic, the output made as floats. Each
// input slice is filtered along x and y as it is read, then along z
// (SplineAlongZ) into the ring of coefficient slices, as far as the output
// slice next sampled needs. put(voxels, n) takes each output slice in turn
// (a whole frame where place(n) gives where a held output's frame goes, or
// where several threads sample it) and returns false to stop (a failed
// write): the rest of the input is then passed over, checked as a full read
// checks it. On several threads (an input held in memory) slices are
// filtered along x and y apart, then the frame along z in runs of voxels,
// each voxel by the same steps as on one.
template <class Put, class Place>
void ResampleCubic(ImageReader& reader, const ImageAttributes& out, const Matrix& out_to_world, Put put,
                   Place place) {
  const ImageAttributes& in = reader.Attributes();
  const Matrix A = reader.ImageToWorld().AffineInverse() * out_to_world;
  const CubicPlan plan = PlanCubic(reader, A, out);
  const size_t in_slice = plan.in_slice, out_slice = plan.out_slice;
  const size_t out_frame = out_slice * static_cast<size_t>(out.Z);
  const int in_n[3] = {in.X, in.Y, in.Z};
  const unsigned threads = plan.threads;
  TypedBuffer<float> ring, values, slice, own;
  std::vector<std::vector<double>> work(threads);
  std::vector<std::unique_ptr<CubicScratch>> scratch(threads);
  std::optional<SplineAlongZ> along_z;
  try {
    ring = AllocateVoxels<float>(static_cast<size_t>(plan.window) * in_slice);
    for (std::vector<double>& w : work) w.resize(in_slice);
    for (std::unique_ptr<CubicScratch>& s : scratch) s = std::make_unique<CubicScratch>(in_n);
    if (threads == 1) {
      values = AllocateVoxels<float>(in_slice);
      slice = AllocateVoxels<float>(out_slice);
      along_z.emplace(in.Z, in_slice);
    }
  } catch (const std::bad_alloc&) {
    throw Error("the input's spline coefficients and an output slice need " + MemoryNeeded(plan.Bytes()));
  }
  std::vector<float*> slices(static_cast<size_t>(in.Z));
  for (int k = 0; k < in.Z; ++k) slices[static_cast<size_t>(k)] = ring.get() + (k % plan.window) * in_slice;
  const float* const* coefficients = slices.data();
  // Filtered along x and y into doubles, then kept as floats.
  auto filter = [&](double* buffer, float* to) {
    SplineFilterSlice(buffer, in.X, in.Y);
    std::copy_n(buffer, in_slice, to);  // rounded to nearest
  };
  const void* whole = threads > 1 ? reader.HeldVoxels() : nullptr;
  bool going = true;
  for (int t = 0; t < in.T && going; ++t) {
    if (threads > 1) {
      // The whole frame on several threads: along x and y slice by slice,
      // from the held voxels or (another type) read first.
      if (whole) {
        VisitVoxelType(reader.ValueType(), [&](auto type) {
          using T = typename decltype(type)::type;
          const T* frame = static_cast<const T*>(whole) + t * in_slice * static_cast<size_t>(in.Z);
          OnThreads(in.Z, threads, [&](int z0, int z1, unsigned part) {
            for (int z = z0; z < z1; ++z) {
              std::copy_n(frame + z * in_slice, in_slice, work[part].data());
              filter(work[part].data(), slices[static_cast<size_t>(z)]);
            }
          });
        });
      } else {
        for (int z = 0; z < in.Z; ++z) {
          if (reader.ReadNext(work[0].data(), in_slice) != in_slice) throw Error("image ended before its grid");
          filter(work[0].data(), slices[static_cast<size_t>(z)]);
        }
      }
      const int runs = static_cast<int>((in_slice + kZLanes - 1) / kZLanes);
      OnThreads(runs, threads, [&](int r0, int r1, unsigned) {
        for (int r = r0; r < r1; ++r) {
          const size_t from = r * kZLanes, lanes = std::min(kZLanes, in_slice - from);
          SplineAlongZ z_filter(in.Z, lanes);
          for (int z = 0; z < in.Z; ++z) z_filter.Put(slices[static_cast<size_t>(z)] + from, slices.data(), from);
        }
      });
      float* frame = place(out_frame);
      if (!frame) {
        if (!own) own = AllocateVoxels<float>(out_frame);
        frame = own.get();
      }
      OnThreads(out.Z, threads, [&](int z0, int z1, unsigned part) {
        for (int z = z0; z < z1; ++z) CubicSlice(coefficients, in_n, A, z, out.X, out.Y, frame + z * out_slice, *scratch[part]);
      });
      going = put(static_cast<const float*>(frame), out_frame);
      continue;
    }
    // One thread: slices read as the output slices need their coefficients.
    along_z->Restart();
    int next = 0;  // the next slice of this frame to read
    for (int z = 0; z < out.Z && going; ++z) {
      const SliceSpan s = SpanOf(A, out, z, in.Z, true);
      while (along_z->Done() <= s.last) {
        if (reader.ReadNext(work[0].data(), in_slice) != in_slice) throw Error("image ended before its grid");
        filter(work[0].data(), values.get());
        along_z->Put(values.get(), slices.data(), 0);
        ++next;
      }
      CubicSlice(coefficients, in_n, A, z, out.X, out.Y, slice.get(), *scratch[0]);
      going = put(static_cast<const float*>(slice.get()), out_slice);
    }
    if (going) reader.SkipNext(static_cast<uint64_t>(in.Z - next) * in_slice);
  }
  reader.SkipNext(UINT64_MAX);  // the rest, after a failed write; checks the end
}

// Whether A maps every voxel centre of a grid onto a voxel centre: whole
// numbers throughout (exactly, so that every index it gives is one).
bool OnVoxelCentres(const Matrix& A) {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c)
      if (!(A(r, c) == std::round(A(r, c)))) return false;
  return true;
}

}  // namespace

void ResampleImage(ImageReader& reader, const ImageSink& out, const ImageAttributes& attr,
                   const Matrix& image_to_world, Sampling sampling) {
  const bool linear = sampling == Sampling::kLinear;
  const Storage in = reader.StoredAs();
  // Labels are stored numbers where those are sampled: a negative slope
  // turns their order round, and ties go to the lower value.
  const bool descend = in.slope < 0;
  const bool scaled = in.slope != 1 || in.inter != 0;
  // Storage follows the data. Nearest values are input values and 0: where
  // the input's storage stores 0 too, the stored numbers are sampled and
  // written as they come, bit for bit with the input's type and scaling.
  // Linear values of a type float32 holds exactly are float32, rounded to
  // nearest. Otherwise the stored type depends on every value: held first.
  const bool float_exact = !scaled && (in.datatype == kUInt8 || in.datatype == kInt8 || in.datatype == kUInt16 ||
                                       in.datatype == kInt16 || in.datatype == kFloat32);
  // The number stored for 0, as a double that is that number exactly.
  const std::optional<double> stored_zero = VisitVoxelType(in.datatype, [&](auto type) -> std::optional<double> {
    using S = typename decltype(type)::type;
    const std::optional<S> zero = StoredNumber<S>(in, 0.0);
    if (!zero || static_cast<S>(static_cast<double>(*zero)) != *zero) return std::nullopt;
    return static_cast<double>(*zero);
  });
  const bool numbers = (sampling == Sampling::kNearestVoxel || sampling == Sampling::kLabel) && stored_zero;
  try {
    (void)attr.NumberOfVoxels();  // a grid that cannot be counted
  } catch (const Error&) {
    reader.ReadThrough();  // a fault of the input is reported first
    throw;
  }
  const uint64_t n = attr.NumberOfVoxels();
  const Matrix A = reader.ImageToWorld().AffineInverse() * image_to_world;  // output index to input index
  const SlicePlan plan = PlanSlices(reader.Attributes(), A, attr);
  // What cannot be made is refused before anything is made or held: memory
  // the rule cannot grant for all that is held at once, then a file bigger
  // than the room on its file system (file_bytes: the voxels in the least
  // they may be stored in). A fault of the input is reported first.
  auto check = [&](uint64_t held_bytes, const std::string& held, uint64_t file_bytes) {
    std::optional<Error> refusal;
    if (!CanHold(held_bytes, 1)) {
      refusal = Error(held + MemoryNeeded(held_bytes));
    } else {
      try {
        if (!out.Held()) CheckRoomForImage(out.Name(), file_bytes);  // memory is the rule's
      } catch (const Error& e) {
        refusal = e;
      }
    }
    if (!refusal) return;
    reader.ReadThrough();
    throw *refusal;
  };
  // Streamed outputs are written slice by slice as they are sampled, and
  // sampling stops at the first failed write (a full disk, say).
  // Cubic samples that all lie on voxel centres (the input's grid, shifted,
  // flipped or its axes swapped by whole voxels) are the values the spline
  // passes through: the voxels' values, as linear takes them there.
  const bool on_centres = sampling == Sampling::kCubic && OnVoxelCentres(A);
  if (sampling == Sampling::kCubic && !on_centres) {
    check(PlanCubic(reader, A, attr).Bytes(),
          "the input's spline coefficients and an output slice need ", n * sizeof(float));
    HeldErrorWriter writer(out, attr, image_to_world, kFloat32, reader.GetProvenance());
    ResampleCubic(
        reader, attr, image_to_world,
        [&](const float* v, size_t count) {
          writer.Write(v, count);
          return !writer.failed();
        },
        [&](size_t count) { return static_cast<float*>(writer.Place(count)); });
    writer.Commit();
    return;
  }
  if (numbers) {
    VisitVoxelType(in.datatype, [&](auto type) {
      using S = typename decltype(type)::type;
      check(plan.Bytes(sizeof(S), sizeof(S)), "the input slices and an output slice need ", n * sizeof(S));
      reader.ReadStoredNumbers();
      HeldErrorWriter writer(out, attr, image_to_world, in, reader.GetProvenance());
      ResampleFrames<S, S>(
          reader, plan, attr, image_to_world, sampling, descend, *stored_zero,
          [&](const S* v, size_t count) {
            writer.Write(v, count);
            return !writer.failed();
          },
          [&](size_t count) { return static_cast<S*>(writer.Place(count)); });
      writer.Commit();
    });
    return;
  }
  VisitVoxelType(reader.ValueType(), [&](auto in_type) {
    using Tin = typename decltype(in_type)::type;
    if ((linear && float_exact) || on_centres) {
      check(plan.Bytes(sizeof(Tin), sizeof(float)), "the input slices and an output slice need ", n * sizeof(float));
      HeldErrorWriter writer(out, attr, image_to_world, kFloat32, reader.GetProvenance());
      ResampleFrames<Tin, float>(
          reader, plan, attr, image_to_world, Sampling::kLinear, false, 0,
          [&](const float* v, size_t count) {
            writer.Write(v, count);
            return !writer.failed();
          },
          [&](size_t count) { return static_cast<float*>(writer.Place(count)); });
      writer.Commit();
      return;
    }
    // Held as doubles beside the slices; stored in a byte a voxel at least.
    uint64_t held;
    if (__builtin_add_overflow(n * sizeof(double), plan.Bytes(sizeof(Tin), sizeof(double)), &held)) held = UINT64_MAX;
    check(held, "output grid " + attr.GridName() + " needs ", n);
    TypedBuffer<double> voxels = AllocateGrid<double>(attr);
    size_t filled = 0;
    ResampleFrames<Tin, double>(
        reader, plan, attr, image_to_world, sampling, false, 0,
        [&](const double* v, size_t count) {
          if (v != voxels.get() + filled) std::copy_n(v, count, voxels.get() + filled);
          filled += count;
          return true;
        },
        [&](size_t) { return voxels.get() + filled; });
    out.Put(std::make_unique<GenericImage<double>>(attr, image_to_world, linear ? Storage() : in, std::move(voxels),
                                                   reader.GetProvenance()));
  });
}

}  // namespace nimbo

namespace corvo::Utility {

template <class T>
void TransformMask(const nimbo::BaseImage& a, nimbo::GenericImage<T>& b, const nimbo::RigidTransformation& t) {
  TransformMask(a.Attributes(), a.ImageToWorld(), b, t);
}

template <class T>
void TransformMask(const nimbo::ImageAttributes& a_grid, const nimbo::Matrix& a_to_world, nimbo::GenericImage<T>& b,
                   const nimbo::RigidTransformation& t) {
  nimbo::ImageAttributes grid = a_grid;
  grid.T = b.GetT();
  grid.dt = b.Attributes().dt;
  if (nimbo::IsIdentity(b.WorldToImage() * (t.GetMatrix() * a_to_world), b.Attributes(), a_grid)) {
    // b lies on a's grid already: it keeps its voxels and takes the grid.
    b.PutGrid(grid);
    return;
  }
  nimbo::GenericImage<T> result(grid);
  nimbo::SampleMask(b, t.GetMatrix(), result);
  result.PutProvenance(b.GetProvenance());  // still b's values, on a's grid
  b = std::move(result);
}

template void TransformMask(const nimbo::ImageAttributes&, const nimbo::Matrix&, nimbo::GenericImage<uint8_t>&,
                            const nimbo::RigidTransformation&);
template void TransformMask(const nimbo::ImageAttributes&, const nimbo::Matrix&, nimbo::GenericImage<int8_t>&,
                            const nimbo::RigidTransformation&);
template void TransformMask(const nimbo::ImageAttributes&, const nimbo::Matrix&, nimbo::GenericImage<uint16_t>&,
                            const nimbo::RigidTransformation&);
template void TransformMask(const nimbo::ImageAttributes&, const nimbo::Matrix&, nimbo::GenericImage<int16_t>&,
                            const nimbo::RigidTransformation&);
template void TransformMask(const nimbo::ImageAttributes&, const nimbo::Matrix&, nimbo::GenericImage<uint32_t>&,
                            const nimbo::RigidTransformation&);
template void TransformMask(const nimbo::ImageAttributes&, const nimbo::Matrix&, nimbo::GenericImage<int32_t>&,
                            const nimbo::RigidTransformation&);
template void TransformMask(const nimbo::ImageAttributes&, const nimbo::Matrix&, nimbo::GenericImage<uint64_t>&,
                            const nimbo::RigidTransformation&);
template void TransformMask(const nimbo::ImageAttributes&, const nimbo::Matrix&, nimbo::GenericImage<int64_t>&,
                            const nimbo::RigidTransformation&);
template void TransformMask(const nimbo::ImageAttributes&, const nimbo::Matrix&, nimbo::GenericImage<float>&,
                            const nimbo::RigidTransformation&);
template void TransformMask(const nimbo::ImageAttributes&, const nimbo::Matrix&, nimbo::GenericImage<double>&,
                            const nimbo::RigidTransformation&);
template void TransformMask(const nimbo::BaseImage&, nimbo::GenericImage<uint8_t>&, const nimbo::RigidTransformation&);
template void TransformMask(const nimbo::BaseImage&, nimbo::GenericImage<int8_t>&, const nimbo::RigidTransformation&);
template void TransformMask(const nimbo::BaseImage&, nimbo::GenericImage<uint16_t>&, const nimbo::RigidTransformation&);
template void TransformMask(const nimbo::BaseImage&, nimbo::GenericImage<int16_t>&, const nimbo::RigidTransformation&);
template void TransformMask(const nimbo::BaseImage&, nimbo::GenericImage<uint32_t>&, const nimbo::RigidTransformation&);
template void TransformMask(const nimbo::BaseImage&, nimbo::GenericImage<int32_t>&, const nimbo::RigidTransformation&);
template void TransformMask(const nimbo::BaseImage&, nimbo::GenericImage<uint64_t>&, const nimbo::RigidTransformation&);
template void TransformMask(const nimbo::BaseImage&, nimbo::GenericImage<int64_t>&, const nimbo::RigidTransformation&);
template void TransformMask(const nimbo::BaseImage&, nimbo::GenericImage<float>&, const nimbo::RigidTransformation&);
template void TransformMask(const nimbo::BaseImage&, nimbo::GenericImage<double>&, const nimbo::RigidTransformation&);

}  // namespace corvo::Utility
