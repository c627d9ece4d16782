/*
 * Supplies the arithmetic behind grids: inverting affine matrices, counting voxels, deriving the
 * image-to-world matrix and wording sizes for messages. The frame count feeds the total count, and
 * both reject a grid before its size in bytes could wrap.
 */
#include "grid.h"

#include <cmath>

#include "error.h"

namespace nimbo {

namespace {

// Bytes of the widest voxel type (int64, uint64, double): a grid counted in
// size_t also has its byte size in size_t, whatever type holds it.
constexpr size_t kWidestVoxelBytes = 8;

}  // namespace

Matrix Matrix::AffineInverse() const {
  const auto& a = m;
  const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                     a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                     a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  // Only an exact zero counts as singular, so tiny voxels pass: 0.001 mm cubes have a determinant
  // of about 1e-9. NaN does not equal 0 and needs the second test.
  if (det == 0 || !std::isfinite(det)) throw Error("image-to-world matrix is singular");
  Matrix inv;
  auto& b = inv.m;
  b[0][0] = (a[1][1] * a[2][2] - a[1][2] * a[2][1]) / det;
  b[0][1] = (a[0][2] * a[2][1] - a[0][1] * a[2][2]) / det;
  b[0][2] = (a[0][1] * a[1][2] - a[0][2] * a[1][1]) / det;
  b[1][0] = (a[1][2] * a[2][0] - a[1][0] * a[2][2]) / det;
  b[1][1] = (a[0][0] * a[2][2] - a[0][2] * a[2][0]) / det;
  b[1][2] = (a[0][2] * a[1][0] - a[0][0] * a[1][2]) / det;
  b[2][0] = (a[1][0] * a[2][1] - a[1][1] * a[2][0]) / det;
  b[2][1] = (a[0][1] * a[2][0] - a[0][0] * a[2][1]) / det;
  b[2][2] = (a[0][0] * a[1][1] - a[0][1] * a[1][0]) / det;
  // Undoes the translation after the inverse 3 x 3 part, which must be filled in by now: scale 2
  // with shift 10 gives 0.5 and -5.
  for (int r = 0; r < 3; ++r)
    b[r][3] = -(b[r][0] * a[0][3] + b[r][1] * a[1][3] + b[r][2] * a[2][3]);
  b[3][0] = b[3][1] = b[3][2] = 0;
  b[3][3] = 1;
  return inv;
}

std::string FormatGiB(uint64_t bytes) {
  // Counts in tenths of a GiB, so 12.5 GiB is 125 and splits into 12 and 5 below. Converting
  // before the multiplication keeps large counts from wrapping.
  const long double tenths = std::round(static_cast<long double>(bytes) * 10 / (1ull << 30));
  auto t = static_cast<unsigned long long>(tenths);
  if (t == 0 && bytes > 0) t = 1;  // never "0 GiB" for a size that is not 0
  std::string out = std::to_string(t / 10);
  if (t % 10) out += "." + std::to_string(t % 10);
  return out + " GiB";
}

size_t ImageAttributes::VoxelsPerFrame() const {
  // Must come before the casts, since a negative size would turn into a huge size_t.
  if (X < 1 || Y < 1 || Z < 1) return 0;
  size_t n;
  // Evaluation stops at the first overflow, so n is used further only while it holds a true
  // product. The last test catches counts that fit although their bytes do not.
  if (__builtin_mul_overflow(static_cast<size_t>(X), static_cast<size_t>(Y), &n) ||
      __builtin_mul_overflow(n, static_cast<size_t>(Z), &n) || n > SIZE_MAX / kWidestVoxelBytes)
    throw Error("output grid " + GridName() + " is too large");
  return n;
}

size_t ImageAttributes::NumberOfVoxels() const {
  const size_t per_frame = VoxelsPerFrame();
  // A frame that is too large has thrown by now, even when T is below 1.
  if (T < 1 || per_frame == 0) return 0;
  size_t n;
  if (__builtin_mul_overflow(per_frame, static_cast<size_t>(T), &n) || n > SIZE_MAX / kWidestVoxelBytes)
    throw Error("output grid " + GridName() + " is too large");
  return n;
}

std::string ImageAttributes::GridName() const {
  const char* times = "\xC3\x97";  // U+00D7 MULTIPLICATION SIGN in UTF-8
  return std::to_string(X) + times + std::to_string(Y) + times + std::to_string(Z) + times +
         std::to_string(T);
}

Matrix GridToWorld(const ImageAttributes& attr) {
  const double* axes[3] = {attr.xaxis, attr.yaxis, attr.zaxis};
  const double size[3] = {attr.dx, attr.dy, attr.dz};
  const double centre[3] = {(attr.X - 1) / 2.0, (attr.Y - 1) / 2.0, (attr.Z - 1) / 2.0};
  const double origin[3] = {attr.xorigin, attr.yorigin, attr.zorigin};
  Matrix m;
  for (int r = 0; r < 3; ++r) {
    double t = origin[r];
    for (int c = 0; c < 3; ++c) {
      m(r, c) = axes[c][r] * size[c];
      // Moves back from the centre to voxel 0: with X = 4, dx = 2, an unrotated x axis and origin
      // 0, the centre index is 1.5 and the translation -3, so voxels 0 and 3 land at -3 and +3.
      t -= m(r, c) * centre[c];
    }
    m(r, 3) = t;
  }
  return m;
}

}  // namespace nimbo
