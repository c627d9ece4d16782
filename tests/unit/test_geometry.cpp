// Interpolation at the edges of the voxels' footprints, and the grid sweeps of
// the filters checked voxel by voxel against the interpolator.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "error.h"
#include "geometry.h"
#include "image.h"

using nimbo::GenericImage;
using nimbo::ImageAttributes;
using nimbo::InterpolateImageFunction;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kOutside = -999;

GenericImage<double> Line(const std::vector<double>& values) {
  ImageAttributes a;
  a.X = static_cast<int>(values.size()), a.Y = 1, a.Z = 1;
  return GenericImage<double>(a, values.data());
}

std::unique_ptr<InterpolateImageFunction> Interpolator(nimbo::InterpolationMode mode,
                                                       const GenericImage<double>& image) {
  return InterpolateImageFunction::New(mode, &image);
}

void ExpectSame(double want, double got, const char* what, double at) {
  if (std::isnan(want))
    EXPECT_TRUE(std::isnan(got)) << what << " at " << at << ": want nan, got " << got;
  else
    EXPECT_DOUBLE_EQ(want, got) << what << " at " << at;
}

struct Case {
  double x;
  double want;
};

// Nearest neighbour: footprints [i - 0.5, i + 0.5), halves up; the field's
// two outer edges alike, -0.5 in voxel 0 and n - 0.5 in voxel n - 1; within
// 1e-7 of a half step counts as on it.
TEST(Interpolation, NearestAtFootprintEdges) {
  const GenericImage<double> image = Line({10, 20, 30});
  const auto f = Interpolator(nimbo::Interpolation_NN, image);
  for (const Case& c : std::vector<Case>{{-0.51, kOutside}, {-0.5 - 1e-9, 10}, {-0.5, 10},
                                         {-0.2, 10}, {0.49, 10}, {0.5, 20}, {0.5 - 1e-9, 20},
                                         {1.49, 20}, {1.5, 30}, {2.49, 30}, {2.5 - 1e-9, 30},
                                         {2.5, 30}, {2.5 + 1e-9, 30}, {2.51, kOutside}, {7, kOutside},
                                         {kNaN, kOutside}}) {
    ExpectSame(c.want, f->Evaluate(c.x, 0, 0, 0, kOutside), "nearest", c.x);
    EXPECT_EQ(c.want != kOutside, f->IsInside(c.x, 0, 0)) << c.x;
  }
  // The single voxel of the y and z axes covers [-0.5, 0.5].
  EXPECT_EQ(20, f->Evaluate(1, -0.5, 0.49, 0, kOutside));
  EXPECT_EQ(20, f->Evaluate(1, 0.5, 0, 0, kOutside));
  EXPECT_EQ(kOutside, f->Evaluate(1, 0.51, 0, 0, kOutside));
  EXPECT_EQ(kOutside, f->Evaluate(1, 0, -0.6, 0, kOutside));
}

// Linear: weights between neighbours; within the outer half voxel the border
// voxel's value; the same coverage as nearest neighbour, the field's two
// edges alike (within 1e-7), so that the line stored the other way round
// gives the same samples.
TEST(Interpolation, LinearAtFootprintEdges) {
  const GenericImage<double> image = Line({10, 20, 40});
  const auto f = Interpolator(nimbo::Interpolation_Linear, image);
  for (const Case& c : std::vector<Case>{{-0.51, kOutside}, {-0.5 - 1e-9, 10}, {-0.5, 10}, {-0.25, 10},
                                         {0, 10}, {0.25, 12.5}, {1, 20}, {1.5, 30}, {1.75, 35}, {2, 40},
                                         {2.3, 40}, {2.5 - 1e-9, 40}, {2.5, 40}, {2.5 + 1e-9, 40},
                                         {2.51, kOutside}}) {
    ExpectSame(c.want, f->Evaluate(c.x, 0, 0, 0, kOutside), "linear", c.x);
    EXPECT_EQ(c.want != kOutside, f->IsInside(c.x, 0, 0)) << c.x;
  }
}

// A voxel centre gives that voxel's value exactly, whatever its neighbours.
TEST(Interpolation, LinearExactOnVoxelCentres) {
  const double inf = nimbo::inf;
  const GenericImage<double> image = Line({1, kNaN, 3, inf, inf, -inf, 0.1});
  const auto f = Interpolator(nimbo::Interpolation_Linear, image);
  for (const Case& c : std::vector<Case>{{0, 1}, {2, 3}, {0.5, kNaN}, {3, inf}, {3.5, inf},
                                         {5, -inf}, {6, 0.1}, {6.4, 0.1}})
    ExpectSame(c.want, f->Evaluate(c.x, 0, 0, 0, kOutside), "linear", c.x);
}

TEST(Interpolation, TrilinearWeightsAndFrames) {
  ImageAttributes a;
  a.X = 2, a.Y = 2, a.Z = 2, a.T = 2;
  std::vector<double> v(16);
  for (int i = 0; i < 16; ++i) v[i] = i;  // value = x + 2y + 4z + 8t
  const GenericImage<double> image(a, v.data());
  const auto f = Interpolator(nimbo::Interpolation_Linear, image);
  EXPECT_DOUBLE_EQ(0.25 + 2 * 0.5 + 4 * 0.75 + 8, f->Evaluate(0.25, 0.5, 0.75, 1));
  EXPECT_DOUBLE_EQ(1 + 2 * 1 + 0, f->Evaluate(1.4, 1.2, -0.3, 0));
}

TEST(Interpolation, UnknownModeIsAnError) {
  EXPECT_THROW(InterpolateImageFunction::New(static_cast<nimbo::InterpolationMode>(0), nullptr),
               nimbo::Error);
  EXPECT_THROW(InterpolateImageFunction::New(static_cast<nimbo::InterpolationMode>(3), nullptr),
               nimbo::Error);
}

GenericImage<double> Grid(int X, int Y, int Z, int T, double d, const double (&axes)[3][3],
                          double ox, double oy, double oz, unsigned seed) {
  ImageAttributes a;
  a.X = X, a.Y = Y, a.Z = Z, a.T = T;
  a.dx = d, a.dy = d * 1.3, a.dz = d * 0.7;
  for (int r = 0; r < 3; ++r) a.xaxis[r] = axes[0][r], a.yaxis[r] = axes[1][r], a.zaxis[r] = axes[2][r];
  a.xorigin = ox, a.yorigin = oy, a.zorigin = oz;
  GenericImage<double> image(a);
  double* p = image.Data();
  for (size_t i = 0; i < image.NumberOfVoxels(); ++i) {
    seed = seed * 1103515245u + 12345u;
    p[i] = (seed >> 8) % 1000;
  }
  return image;
}

const double kStraight[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
const double kTurned[3][3] = {{0.8, 0.6, 0}, {-0.6, 0.8, 0}, {0, 0, -1}};  // left-handed

// Every voxel the filter writes equals the interpolator at the voxel's
// position in the input, or 0 where the input does not cover it: along rows
// parallel to the input's x axis and along oblique ones.
class SweepMatchesInterpolator
    : public ::testing::TestWithParam<std::tuple<nimbo::InterpolationMode, bool>> {};

TEST_P(SweepMatchesInterpolator, EveryVoxel) {
  const auto [mode, turned] = GetParam();
  const GenericImage<double> in = Grid(9, 7, 5, 2, 1.0, kStraight, 0.3, -0.2, 0.1, 1);
  GenericImage<double> out = Grid(13, 11, 9, 2, 0.83, turned ? kTurned : kStraight, 0.7, 0.4, -0.35, 2);
  const auto f = Interpolator(mode, in);
  nimbo::MultiLevelFreeFormTransformation identity;
  nimbo::ImageTransformation t;
  t.Input(&in);
  t.Transformation(&identity);
  t.Output(&out);
  t.Interpolator(f.get());
  t.Run();
  const nimbo::Matrix& w2i = in.WorldToImage();
  const nimbo::Matrix& i2w = out.ImageToWorld();
  int covered = 0, uncovered = 0;
  for (int k = 0; k < 2; ++k)
    for (int z = 0; z < out.GetZ(); ++z)
      for (int y = 0; y < out.GetY(); ++y)
        for (int x = 0; x < out.GetX(); ++x) {
          double w[3], p[3];
          for (int r = 0; r < 3; ++r) w[r] = i2w(r, 0) * x + i2w(r, 1) * y + i2w(r, 2) * z + i2w(r, 3);
          for (int r = 0; r < 3; ++r) p[r] = w2i(r, 0) * w[0] + w2i(r, 1) * w[1] + w2i(r, 2) * w[2] + w2i(r, 3);
          const double want = f->Evaluate(p[0], p[1], p[2], k, 0);
          (f->IsInside(p[0], p[1], p[2]) ? covered : uncovered)++;
          ASSERT_NEAR(want, out(x, y, z, k), 1e-9) << "voxel " << x << " " << y << " " << z << " " << k;
        }
  EXPECT_GT(covered, 0);
  EXPECT_GT(uncovered, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, SweepMatchesInterpolator,
                         ::testing::Combine(::testing::Values(nimbo::Interpolation_NN,
                                                              nimbo::Interpolation_Linear),
                                            ::testing::Bool()));

TEST(ImageTransformation, PaddingInvertAndSlices) {
  const GenericImage<double> in = Line({1, 2, 3, 4});
  ImageAttributes a = in.Attributes();
  GenericImage<double> out(a);
  const double before[4] = {-5, 5, -1, 0};
  for (int x = 0; x < 4; ++x) out(x, 0, 0) = before[x];
  nimbo::RigidTransformation shift;  // world x + 1
  nimbo::Matrix m;
  m(0, 3) = 1;
  shift.PutMatrix(m);
  const auto f = Interpolator(nimbo::Interpolation_NN, in);
  nimbo::ImageTransformation t;
  t.Input(&in);
  t.Transformation(&shift);
  t.Output(&out);
  t.Interpolator(f.get());
  t.PutTargetPaddingValue(0);  // voxels below 0 keep their value
  t.PutSourcePaddingValue(7);
  t.Run();
  EXPECT_EQ(-5, out(0, 0, 0));
  EXPECT_EQ(3, out(1, 0, 0));
  EXPECT_EQ(-1, out(2, 0, 0));
  EXPECT_EQ(7, out(3, 0, 0));
  t.PutTargetPaddingValue(-nimbo::inf);
  t.PutInvert(1);
  t.Run();
  EXPECT_EQ(7, out(0, 0, 0));
  EXPECT_EQ(1, out(1, 0, 0));
  EXPECT_EQ(3, out(3, 0, 0));

  // Slice by slice: output slice z from input slice z, whatever the z spacing.
  ImageAttributes s;
  s.X = 1, s.Y = 1, s.Z = 3;
  const double v[3] = {10, 20, 30};
  const GenericImage<double> stack(s, v);
  s.dz = 5;
  GenericImage<double> slices(s);
  nimbo::ImageTransformation two_d;
  two_d.Input(&stack);
  two_d.Transformation(&shift);
  two_d.Output(&slices);
  two_d.Interpolator(f.get());
  two_d.PutInvert(0);
  two_d.PutTwoD(1);
  two_d.Run();
  for (int z = 0; z < 3; ++z) EXPECT_EQ(0, slices(0, 0, z));  // shifted out in x
  shift.PutMatrix(nimbo::Matrix());
  two_d.Run();
  for (int z = 0; z < 3; ++z) EXPECT_EQ(v[z], slices(0, 0, z));
}

TEST(Resampling, GridCoversInputAroundItsCentre) {
  const GenericImage<double> in = Grid(10, 7, 4, 3, 1.0, kTurned, 5, -6, 7, 3);  // 1 x 1.3 x 0.7
  GenericImage<double> out;
  const auto f = Interpolator(nimbo::Interpolation_Linear, in);
  nimbo::Resampling<double> r(3, 3, 3);
  r.Input(&in);
  r.Output(&out);
  r.Interpolator(f.get());
  r.Run();
  const ImageAttributes& a = out.Attributes();
  EXPECT_EQ(4, a.X);  // 10 mm
  EXPECT_EQ(4, a.Y);  // 9.1 mm
  EXPECT_EQ(1, a.Z);  // 2.8 mm
  EXPECT_EQ(3, a.T);
  EXPECT_EQ(3, a.dx);
  EXPECT_EQ(3, a.dz);
  EXPECT_EQ(5, a.xorigin);
  EXPECT_EQ(-6, a.yorigin);
  EXPECT_EQ(7, a.zorigin);
  for (int r2 = 0; r2 < 3; ++r2) EXPECT_EQ(kTurned[1][r2], a.yaxis[r2]);
  // The grid centres agree in the world.
  const double c_in[3] = {4.5, 3, 1.5}, c_out[3] = {1.5, 1.5, 0};
  for (int row = 0; row < 3; ++row) {
    double w_in = in.ImageToWorld()(row, 3), w_out = out.ImageToWorld()(row, 3);
    for (int k = 0; k < 3; ++k) {
      w_in += in.ImageToWorld()(row, k) * c_in[k];
      w_out += out.ImageToWorld()(row, k) * c_out[k];
    }
    EXPECT_NEAR(w_in, w_out, 1e-12) << "row " << row;
  }
  nimbo::Resampling<double> bad(0, 1, 1);
  bad.Input(&in);
  bad.Output(&out);
  bad.Interpolator(f.get());
  EXPECT_THROW(bad.Run(), nimbo::Error);
}

TEST(TransformMask, TakesGridOfFirstAndFramesOfSecond) {
  const GenericImage<double> a = Grid(6, 5, 4, 1, 1.0, kTurned, 1, 2, 3, 4);
  const GenericImage<double> a_before = a;
  GenericImage<double> b = a;
  ImageAttributes two = b.Attributes();
  two.T = 2;
  GenericImage<double> mask(two);
  for (size_t i = 0; i < mask.NumberOfVoxels(); ++i) mask.Data()[i] = i % 3;
  const GenericImage<double> mask_before = mask;
  nimbo::RigidTransformation identity;
  corvo::Utility::TransformMask(a, mask, identity);
  EXPECT_EQ(2, mask.GetT());
  EXPECT_EQ(6, mask.GetX());
  for (size_t i = 0; i < mask.NumberOfVoxels(); ++i)
    ASSERT_EQ(mask_before.Data()[i], mask.Data()[i]) << "voxel " << i;  // same grid: a copy
  for (size_t i = 0; i < a.NumberOfVoxels(); ++i) ASSERT_EQ(a_before.Data()[i], a.Data()[i]);
}

}  // namespace

namespace {

// The nearest voxel for masks: snapped onto a half within 1e-7, halves away
// from zero, false outside 0..n-1 and for NaN.
TEST(NearestVoxel, HalvesAwayFromZeroAndOutside) {
  const int kNone = -1;
  const struct {
    double index;
    int n;
    int want;  // kNone: outside
  } rows[] = {
      {0, 4, 0},
      {-0.5, 4, kNone},
      {-0.5 + 1e-12, 4, kNone},
      {-0.5 - 1e-12, 4, kNone},
      {-0.4999, 4, 0},
      {-1e-300, 4, 0},
      {0.4999999999999, 4, 1},
      {0.49, 4, 0},
      {0.5, 4, 1},
      {0.5000001, 4, 1},
      {1.5, 4, 2},
      {3.4999, 4, 3},
      {3.5 - 1e-12, 4, kNone},
      {3.5, 4, kNone},
      {10.499999999999996, 12, 11},
      {10.49, 12, 10},
      {11.5, 12, kNone},
      {0, 1, 0},
      {0.5, 1, kNone},
      {-7, 4, kNone},
      {1e300, 4, kNone},
      {nimbo::inf, 4, kNone},
      {-nimbo::inf, 4, kNone},
      {kNaN, 4, kNone},
  };
  for (const auto& row : rows) {
    int voxel = kNone;
    const bool inside = nimbo::NearestVoxel(row.index, row.n, &voxel);
    EXPECT_EQ(row.want != kNone, inside) << "index " << row.index << " of " << row.n;
    EXPECT_EQ(row.want, voxel) << "index " << row.index << " of " << row.n << ": expected voxel "
                               << row.want << ", got " << voxel;
  }
}

// A mask on the same grid shifted by exactly half a voxel: the voxel whose
// centre lies on the mask's outer edge falls outside, at either end, and
// the others take the mask's nearest voxel (halves away from zero).
TEST(TransformMask, HalfVoxelShiftsFallAwayFromZero) {
  const GenericImage<double> image = Line({1, 2, 3, 4});
  const struct {
    double shift;  // mask origin minus image origin, mm along x
    std::vector<double> mask, want;
  } rows[] = {
      {0.5, {1, 1, 1, 1}, {0, 1, 1, 1}},
      {-0.5, {1, 1, 1, 1}, {1, 1, 1, 0}},
      {0.5, {10, 20, 30, 40}, {0, 20, 30, 40}},    // 0.5 -> 1, 1.5 -> 2, 2.5 -> 3
      {-0.5, {10, 20, 30, 40}, {20, 30, 40, 0}},   // 0.5 -> 1, ..., 3.5 outside
      {0.5 + 1e-12, {1, 1, 1, 1}, {0, 1, 1, 1}},   // rounding in the matrices snaps
      {-0.5 - 1e-12, {1, 1, 1, 1}, {1, 1, 1, 0}},
      {0, {5, 6, 7, 8}, {5, 6, 7, 8}},
  };
  for (const auto& row : rows) {
    GenericImage<double> mask = Line(row.mask);
    mask.PutOrigin(row.shift + image.Attributes().xorigin, 0, 0);
    mask.UpdateMatrix();
    corvo::Utility::TransformMask(image, mask, nimbo::RigidTransformation());
    ASSERT_EQ(4, mask.GetX());
    for (int x = 0; x < 4; ++x)
      EXPECT_EQ(row.want[x], mask(x, 0, 0)) << "shift " << row.shift << ", voxel " << x
                                            << ": expected " << row.want[x] << ", got " << mask(x, 0, 0);
  }
}

// With the input as its own output, Run samples a private copy, and the
// interpolator afterwards points at the caller's image, which is alive.
TEST(ImageTransformation, InPlaceLeavesInterpolatorOnTheInput) {
  GenericImage<double> image = Line({1, 2, 3, 4});
  const auto f = Interpolator(nimbo::Interpolation_NN, image);
  nimbo::RigidTransformation shift;  // world x + 1
  nimbo::Matrix m;
  m(0, 3) = 1;
  shift.PutMatrix(m);
  nimbo::ImageTransformation t;
  t.Input(&image);
  t.Transformation(&shift);
  t.Output(&image);
  t.Interpolator(f.get());
  t.Run();
  const double want[4] = {2, 3, 4, 0};
  for (int x = 0; x < 4; ++x)
    EXPECT_EQ(want[x], image(x, 0, 0)) << "voxel " << x << ": expected " << want[x] << ", got " << image(x, 0, 0);
  EXPECT_EQ(&image, f->Input());
  EXPECT_EQ(4, f->Evaluate(2, 0, 0));  // reads the live image, as it is now
}

}  // namespace
