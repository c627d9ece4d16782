// Grids along the world axes (centre rule, field extents, covering sizes)
// and ResampleImageFile checked voxel by voxel against the interpolator and
// NearestVoxel, through a window of slices and through a held frame alike.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "error.h"
#include "geometry.h"
#include "image.h"
#include "image_reader.h"
#include "image_writer.h"
#include "orientation.h"

namespace fs = std::filesystem;
using nimbo::AxisOrientation;
using nimbo::GenericImage;
using nimbo::ImageAttributes;
using nimbo::Matrix;

namespace {

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/nimbo-grid-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A rotation by `degrees` about world z and then about world x, times voxel
// sizes, with a translation: an oblique grid.
Matrix Oblique(double degrees, const double size[3], const double shift[3]) {
  const double a = degrees * M_PI / 180, c = std::cos(a), s = std::sin(a);
  const double rz[3][3] = {{c, -s, 0}, {s, c, 0}, {0, 0, 1}};
  const double rx[3][3] = {{1, 0, 0}, {0, c, -s}, {0, s, c}};
  Matrix m;
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 3; ++k) {
      double v = 0;
      for (int j = 0; j < 3; ++j) v += rx[r][j] * rz[j][k];
      m(r, k) = v * size[k];
    }
    m(r, 3) = shift[r];
  }
  return m;
}

ImageAttributes Grid(int X, int Y, int Z, int T = 1) {
  ImageAttributes a;
  a.X = X, a.Y = Y, a.Z = Z, a.T = T;
  return a;
}

// Centre: voxel ((n-1)/2, ...) through the matrix, shear and all.
TEST(WorldGrids, CentreIsTheMiddleVoxelsWorldPosition) {
  Matrix m;
  m(0, 0) = 2, m(0, 1) = 0.5, m(1, 1) = 3, m(2, 2) = -1.5, m(0, 3) = 7, m(1, 3) = -4, m(2, 3) = 11;
  double c[3];
  nimbo::GridCentre(Grid(4, 7, 10), m, c);
  EXPECT_DOUBLE_EQ(2 * 1.5 + 0.5 * 3 + 7, c[0]);
  EXPECT_DOUBLE_EQ(3 * 3 - 4, c[1]);
  EXPECT_DOUBLE_EQ(-1.5 * 4.5 + 11, c[2]);
}

// Extents run over voxel edges, in the other grid's voxels, whatever its
// axis order, directions and translation.
TEST(WorldGrids, FieldExtentCoversVoxelEdges) {
  Matrix a;  // 10 x 20 x 30 voxels of 2 x 2 x 1 mm
  a(0, 0) = 2, a(1, 1) = 2, a(2, 2) = 1;
  Matrix lps;  // 1 mm, x to the left, y to the back, with a translation
  lps(0, 0) = -1, lps(1, 1) = -1, lps(0, 3) = 50, lps(2, 3) = -9;
  Matrix sra;  // 0.5 mm, axes permuted
  for (int k = 0; k < 3; ++k) sra(k, k) = 0;
  sra(2, 0) = 0.5, sra(0, 1) = 0.5, sra(1, 2) = 0.5;
  double e[3];
  nimbo::FieldExtent(Grid(10, 20, 30), a, lps, e);
  EXPECT_NEAR(20, e[0], 1e-12);
  EXPECT_NEAR(40, e[1], 1e-12);
  EXPECT_NEAR(30, e[2], 1e-12);
  nimbo::FieldExtent(Grid(10, 20, 30), a, sra, e);
  EXPECT_NEAR(60, e[0], 1e-12);
  EXPECT_NEAR(40, e[1], 1e-12);
  EXPECT_NEAR(80, e[2], 1e-12);
  // A grid turned by 45 degrees about z: its box spans (w + h) / sqrt 2.
  const double one[3] = {1, 1, 1}, none[3] = {0, 0, 0};
  nimbo::FieldExtent(Grid(10, 20, 30), Oblique(45, one, none), lps, e);
  // Turned about z then about x: the x extent is still that of the turn about z.
  EXPECT_NEAR(30 / std::sqrt(2.0), e[0], 1e-9);
}

TEST(WorldGrids, CoveringVoxelsRoundsUpButNotOverRoundingErrors) {
  struct Case {
    double extent;
    int want;
  };
  for (const Case& c : std::vector<Case>{{3, 3}, {3.0009, 3}, {2.9991, 3}, {3.0011, 4}, {2.9989, 3},
                                         {255.5, 256}, {0.2, 1}, {0, 1}, {2147483647, 2147483647}})
    EXPECT_EQ(c.want, nimbo::CoveringVoxels(c.extent, 'x')) << c.extent;
  for (const double bad : {2147483648.5, 1e300, nimbo::inf, std::numeric_limits<double>::quiet_NaN()}) {
    try {
      nimbo::CoveringVoxels(bad, 'y');
      ADD_FAILURE() << bad << " was accepted";
    } catch (const nimbo::Error& e) {
      EXPECT_NE(std::string(e.what()).find("output grid is too large: "), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(" voxels along y"), std::string::npos) << e.what();
    }
  }
}

// The grid's axes follow the code, its voxels the spacing, its centre the
// input's; by default it covers the input's field: a 2 x 2 x 1 mm grid of
// 128 x 128 x 256 voxels needs 256 voxels of 1 mm along every axis.
TEST(WorldGrids, WorldAlignedGridFollowsCodeSpacingAndCentre) {
  const double size[3] = {2, 2, 1}, shift[3] = {-120, 30.5, 8};
  Matrix a;
  for (int k = 0; k < 3; ++k) a(k, k) = size[k], a(k, 3) = shift[k];
  ImageAttributes in = Grid(128, 128, 256, 3);
  in.dt = 2.5, in.qform_code = 1, in.sform_code = 2;
  const double mm[3] = {1, 1, 1};
  const ImageAttributes g = nimbo::WorldAlignedGrid(in, a, nimbo::ParseOrientationCode("LPS"), mm, nullptr);
  EXPECT_EQ(256, g.X);
  EXPECT_EQ(256, g.Y);
  EXPECT_EQ(256, g.Z);
  EXPECT_EQ(3, g.T);
  EXPECT_EQ(2.5, g.dt);
  EXPECT_EQ(1, g.qform_code);
  EXPECT_EQ(2, g.sform_code);
  const Matrix m = nimbo::GridToWorld(g);
  const double want[3][3] = {{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(want[r][c], m(r, c)) << r << c;
  double c_in[3], c_out[3];
  nimbo::GridCentre(in, a, c_in);
  nimbo::GridCentre(g, m, c_out);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(c_in[k], c_out[k], 1e-12);

  // A shape as given, odd or even, around the same centre; spacing per axis,
  // along the code's axes (here x runs along world y).
  const double sizes[3] = {0.5, 2, 3};
  const int shape[3] = {7, 8, 1};
  const ImageAttributes h = nimbo::WorldAlignedGrid(in, a, nimbo::ParseOrientationCode("AIR"), sizes, shape);
  EXPECT_EQ(7, h.X);
  EXPECT_EQ(8, h.Y);
  EXPECT_EQ(1, h.Z);
  const Matrix n = nimbo::GridToWorld(h);
  EXPECT_EQ(0.5, n(1, 0));
  EXPECT_EQ(-2, n(2, 1));
  EXPECT_EQ(3, n(0, 2));
  nimbo::GridCentre(h, n, c_out);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(c_in[k], c_out[k], 1e-12);
}

// An oblique input's default grid holds all eight corners of its field,
// and one voxel fewer along any axis would not.
TEST(WorldGrids, DefaultShapeIsTheFewestThatCover) {
  const double size[3] = {1.2, 0.9, 2.5}, shift[3] = {3, -7, 12};
  const Matrix a = Oblique(20, size, shift);
  const ImageAttributes in = Grid(33, 40, 17);
  const double spacing[3] = {1, 1.5, 0.75};
  const ImageAttributes g = nimbo::WorldAlignedGrid(in, a, nimbo::ParseOrientationCode("RAS"), spacing, nullptr);
  const Matrix to_out = nimbo::GridToWorld(g).AffineInverse() * a;
  const int n_out[3] = {g.X, g.Y, g.Z};
  double low[3] = {nimbo::inf, nimbo::inf, nimbo::inf}, high[3] = {-nimbo::inf, -nimbo::inf, -nimbo::inf};
  for (int corner = 0; corner < 8; ++corner) {
    const double c[3] = {corner & 1 ? 32.5 : -0.5, corner & 2 ? 39.5 : -0.5, corner & 4 ? 16.5 : -0.5};
    double p[3];
    to_out.Apply(c, p);
    for (int k = 0; k < 3; ++k) low[k] = std::min(low[k], p[k]), high[k] = std::max(high[k], p[k]);
  }
  for (int k = 0; k < 3; ++k) {
    EXPECT_GE(low[k], -0.5 - 1e-9) << k;
    EXPECT_LE(high[k], n_out[k] - 0.5 + 1e-9) << k;
    EXPECT_GT(high[k] - low[k], n_out[k] - 1) << k;
  }
}

TEST(WorldGrids, UnusableSpacingOrShapeIsAnError) {
  Matrix a;
  const AxisOrientation ras;
  const int good_shape[3] = {4, 4, 4}, zero_shape[3] = {4, 0, 4};
  const double good[3] = {1, 1, 1};
  for (const double bad : {0.0, -1.0, nimbo::inf, std::numeric_limits<double>::quiet_NaN()}) {
    const double spacing[3] = {1, 1, bad};
    EXPECT_THROW(nimbo::WorldAlignedGrid(Grid(4, 4, 4), a, ras, spacing, good_shape), nimbo::Error) << bad;
  }
  EXPECT_THROW(nimbo::WorldAlignedGrid(Grid(4, 4, 4), a, ras, good, zero_shape), nimbo::Error);
  const double tiny[3] = {1e-300, 1, 1};
  EXPECT_THROW(nimbo::WorldAlignedGrid(Grid(4, 4, 4), a, ras, tiny, nullptr), nimbo::Error);
  const int huge[3] = {2000000000, 2000000000, 2000000000};
  EXPECT_THROW(nimbo::WorldAlignedGrid(Grid(4, 4, 4), a, ras, good, huge), nimbo::Error);
}

// ---------------------------------------------------------------------------
// ResampleImageFile

// An input file: X x Y x Z x T values of a smooth pattern with noise, on an
// oblique grid.
template <class T>
std::string WriteInput(const TempDir& dir, const std::string& name, int X, int Y, int Z, int frames,
                       double degrees, nimbo::Storage storage = nimbo::Storage{nimbo::VoxelTypeOf<T>()}) {
  ImageAttributes a = Grid(X, Y, Z, frames);
  const double size[3] = {1.1, 0.8, 1.7}, shift[3] = {-5, 9, 2};
  const Matrix m = Oblique(degrees, size, shift);
  auto voxels = nimbo::AllocateGrid<T>(a);
  for (size_t i = 0; i < a.NumberOfVoxels(); ++i)
    voxels[i] = static_cast<T>((i * 2654435761u) % 97 + (i % 7) * 3);
  if (storage.slope != 1) {
    for (size_t i = 0; i < a.NumberOfVoxels(); ++i) voxels[i] = voxels[i] * storage.slope + storage.inter;
  }
  const GenericImage<T> image(a, m, storage, std::move(voxels));
  const std::string path = dir / name;
  image.Write(path.c_str());
  return path;
}

// Checks every voxel of the written output against the interpolator
// (linear) or NearestVoxel on each axis (nearest), at the index the input's
// matrix and the output's (as sampled: the file holds it rounded to float32)
// give.
void ExpectSampled(const std::string& in_path, const std::string& out_path, const Matrix& out_to_world,
                   nimbo::Sampling sampling) {
  const std::unique_ptr<nimbo::BaseImage> in = nimbo::ReadImage(in_path.c_str());
  const std::unique_ptr<nimbo::BaseImage> out = nimbo::ReadImage(out_path.c_str());
  const ImageAttributes& o = out->Attributes();
  const ImageAttributes& s = in->Attributes();
  ASSERT_EQ(s.T, o.T);
  const Matrix A = in->WorldToImage() * out_to_world;
  std::unique_ptr<nimbo::InterpolateImageFunction> f(
      nimbo::InterpolateImageFunction::New(nimbo::Interpolation_Linear, in.get()));
  int covered = 0, bad = 0;
  for (int t = 0; t < o.T; ++t)
    for (int z = 0; z < o.Z; ++z)
      for (int y = 0; y < o.Y; ++y)
        for (int x = 0; x < o.X; ++x) {
          const double c[3] = {static_cast<double>(x), static_cast<double>(y), static_cast<double>(z)};
          double p[3];
          A.Apply(c, p);
          double want;
          if (sampling == nimbo::Sampling::kLinear) {
            want = f->Evaluate(p[0], p[1], p[2], t, 0);
            want = static_cast<double>(static_cast<float>(want));  // stored as float32
            covered += f->IsInside(p[0], p[1], p[2]);
          } else {
            int v[3];
            const bool inside = nimbo::NearestVoxel(p[0], s.X, &v[0]) && nimbo::NearestVoxel(p[1], s.Y, &v[1]) &&
                                nimbo::NearestVoxel(p[2], s.Z, &v[2]);
            want = inside ? nimbo::ValueAt(*in, v[0], v[1], v[2], t) : 0;
            covered += inside;
          }
          const double got = nimbo::ValueAt(*out, x, y, z, t);
          if (got != want && bad++ < 5)
            ADD_FAILURE() << "voxel (" << x << ", " << y << ", " << z << ", " << t << "): want " << want << ", got "
                          << got;
        }
  EXPECT_GT(covered, 0);
  EXPECT_LT(covered, static_cast<int>(out->Attributes().NumberOfVoxels()));  // some voxels are padding
}

struct ResampleCase {
  const char* code;
  double spacing;
  double degrees;  // of the input's grid
};

class ResampleFile : public ::testing::TestWithParam<ResampleCase> {};

// RAS and LAS output slices need input slices in order (a window of a few);
// an I-first or inferior-running output needs them out of order (a held
// frame); the oblique input needs a wide window. Both rules, two frames.
TEST_P(ResampleFile, EveryVoxelFollowsTheRule) {
  const ResampleCase& c = GetParam();
  TempDir dir;
  const std::string in = WriteInput<int16_t>(dir, "in.nii.gz", 23, 19, 29, 2, c.degrees);
  const std::unique_ptr<nimbo::BaseImage> header = nimbo::ReadImage(in.c_str());
  const double spacing[3] = {c.spacing, c.spacing * 1.1, c.spacing * 0.9};
  const ImageAttributes g = nimbo::WorldAlignedGrid(header->Attributes(), header->ImageToWorld(),
                                                    nimbo::ParseOrientationCode(c.code), spacing, nullptr);
  ImageAttributes wider = g;  // a margin of padding all round
  wider.X += 4, wider.Y += 4, wider.Z += 4;
  for (const nimbo::Sampling sampling : {nimbo::Sampling::kLinear, nimbo::Sampling::kNearestVoxel}) {
    const std::string out = dir / "out.nii";
    std::unique_ptr<nimbo::ImageReader> reader(nimbo::ImageReader::TryNew(in.c_str()));
    nimbo::ResampleImageFile(*reader, out.c_str(), wider, nimbo::GridToWorld(wider), sampling);
    SCOPED_TRACE(sampling == nimbo::Sampling::kLinear ? "linear" : "nearest");
    ExpectSampled(in, out, nimbo::GridToWorld(wider), sampling);
  }
}

INSTANTIATE_TEST_SUITE_P(Grids, ResampleFile,
                         ::testing::Values(ResampleCase{"RAS", 0.7, 0}, ResampleCase{"LAS", 1.3, 0},
                                           ResampleCase{"RAI", 0.9, 0}, ResampleCase{"SPL", 1.0, 0},
                                           ResampleCase{"RAS", 0.8, 25}, ResampleCase{"ILA", 1.2, 25}));

// The two rules at the edges of a line of three voxels, sampled every half
// voxel from index -0.5 to 3: nearest voxel puts -0.5 and 2.5 outside and
// halves away from zero; linear takes the border voxels' values at -0.5 and
// at 2.5 alike, as the interpolator does.
TEST(ResampleFileEdges, NearestVoxelAndLinearRules) {
  TempDir dir;
  ImageAttributes a = Grid(3, 1, 1);
  const double values[3] = {10, 20, 40};
  const GenericImage<double> line(a, values);
  const std::string in = dir / "line.nii";
  line.Write(in.c_str());
  ImageAttributes out = Grid(8, 1, 1);
  Matrix index;
  index(0, 0) = 0.5, index(0, 3) = -0.5;  // voxel k at input index -0.5 + k / 2
  const Matrix m = line.ImageToWorld() * index;
  struct Case {
    nimbo::Sampling sampling;
    std::vector<double> want;
  };
  for (const Case& c : std::vector<Case>{{nimbo::Sampling::kNearestVoxel, {0, 10, 20, 20, 40, 40, 0, 0}},
                                         {nimbo::Sampling::kLinear, {10, 10, 15, 20, 30, 40, 40, 0}}}) {
    const std::string path = dir / "out.nii";
    std::unique_ptr<nimbo::ImageReader> reader(nimbo::ImageReader::TryNew(in.c_str()));
    nimbo::ResampleImageFile(*reader, path.c_str(), out, m, c.sampling);
    const std::unique_ptr<nimbo::BaseImage> got = nimbo::ReadImage(path.c_str());
    for (int x = 0; x < 8; ++x)
      EXPECT_EQ(c.want[static_cast<size_t>(x)], nimbo::ValueAt(*got, x, 0, 0))
          << (c.sampling == nimbo::Sampling::kLinear ? "linear" : "nearest") << " at index " << -0.5 + x / 2.0;
  }
}

// Storage: nearest keeps the type, linear of int16 is float32, linear of
// int32 and nearest of a scaled file follow every value (held as doubles).
TEST(ResampleFileStorage, StorageFollowsTheData) {
  TempDir dir;
  struct Case {
    std::string in;
    nimbo::Sampling sampling;
    int want;
  };
  const std::string i16 = WriteInput<int16_t>(dir, "i16.nii", 9, 8, 7, 1, 10);
  const std::string i32 = WriteInput<int32_t>(dir, "i32.nii", 9, 8, 7, 1, 10);
  const std::string f64 = WriteInput<double>(dir, "f64.nii", 9, 8, 7, 1, 10);
  const std::string scaled = WriteInput<double>(dir, "scaled.nii", 9, 8, 7, 1, 10, nimbo::Storage{nimbo::kInt16, 0.5, -3});
  for (const Case& c : std::vector<Case>{{i16, nimbo::Sampling::kNearestVoxel, nimbo::kInt16},
                                         {i16, nimbo::Sampling::kLinear, nimbo::kFloat32},
                                         {i32, nimbo::Sampling::kNearestVoxel, nimbo::kInt32},
                                         {f64, nimbo::Sampling::kNearestVoxel, nimbo::kFloat64},
                                         {scaled, nimbo::Sampling::kNearestVoxel, nimbo::kInt16}}) {
    std::unique_ptr<nimbo::ImageReader> reader(nimbo::ImageReader::TryNew(c.in.c_str()));
    ImageAttributes g = reader->Attributes();
    g.X += 2;
    const std::string out = dir / "out.nii";
    nimbo::ResampleImageFile(*reader, out.c_str(), g, nimbo::GridToWorld(g), c.sampling);
    const nimbo::ImageHeaderFacts facts = nimbo::ImageReader::TryNew(out.c_str())->HeaderFacts();
    EXPECT_EQ(c.want, facts.datatype) << c.in;
    if (c.in == scaled) {
      EXPECT_EQ(0.5, facts.slope);
  EXPECT_EQ(-3, facts.inter);  // 0 is -3 + 6 * 0.5: held
    }
    ExpectSampled(c.in, out, nimbo::GridToWorld(g), c.sampling);
  }
}

}  // namespace
