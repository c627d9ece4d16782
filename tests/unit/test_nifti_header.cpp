// Header rules in both directions: voxel sizes of qform-only files, which
// geometry a written file carries, and numbers in header messages.
#include <gtest/gtest.h>
#include <nifti2_io.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "error.h"
#include "image.h"
#include "nifti_header.h"

namespace fs = std::filesystem;
using nimbo::GenericImage;
using nimbo::ImageAttributes;

namespace {

// A NIfTI-1 header of a 2 x 2 x 2 uint8 image whose qform holds m (a rotation
// times voxel sizes) and whose pixdim holds sizes; no sform.
nifti_1_header QformHeader(const nifti_dmat44& m, const float sizes[3]) {
  nifti_1_header h{};
  h.sizeof_hdr = 348;
  h.dim[0] = 3;
  for (int i = 1; i < 8; ++i) h.dim[i] = i <= 3 ? 2 : 1;
  h.datatype = DT_UINT8;
  h.bitpix = 8;
  h.vox_offset = 352;
  std::memcpy(h.magic, "n+1\0", 4);
  double qb, qc, qd, qx, qy, qz, dx, dy, dz, qfac;
  nifti_dmat44_to_quatern(m, &qb, &qc, &qd, &qx, &qy, &qz, &dx, &dy, &dz, &qfac);
  h.quatern_b = static_cast<float>(qb);
  h.quatern_c = static_cast<float>(qc);
  h.quatern_d = static_cast<float>(qd);
  h.qoffset_x = static_cast<float>(qx);
  h.qoffset_y = static_cast<float>(qy);
  h.qoffset_z = static_cast<float>(qz);
  h.pixdim[0] = static_cast<float>(qfac);
  for (int i = 0; i < 3; ++i) h.pixdim[i + 1] = sizes[i];
  h.qform_code = 1;
  h.sform_code = 0;
  return h;
}

nimbo::NiftiHeader Parse(const nifti_1_header& h) {
  return nimbo::ParseNiftiHeader(reinterpret_cast<const uint8_t*>(&h), sizeof h, true);
}

}  // namespace

// A qform-only file's voxel sizes are its pixdim exactly, for every one of
// the 48 axis permutations and flips (the matrix columns carry the rounding
// of the float32 quaternion).
TEST(NiftiHeader, QformVoxelSizesArePixdim) {
  const float sizes[3] = {1.5f, 0.7f, 2.2f};
  int perm[3] = {0, 1, 2};
  int cases = 0;
  do {
    for (int flips = 0; flips < 8; ++flips) {
      nifti_dmat44 m{};
      for (int c = 0; c < 3; ++c) m.m[perm[c]][c] = ((flips >> c) & 1 ? -1.0 : 1.0) * sizes[c];
      m.m[0][3] = 4, m.m[1][3] = -5, m.m[2][3] = 6;
      m.m[3][3] = 1;
      const nimbo::NiftiHeader parsed = Parse(QformHeader(m, sizes));
      const double got[3] = {parsed.attr.dx, parsed.attr.dy, parsed.attr.dz};
      for (int c = 0; c < 3; ++c)
        EXPECT_EQ(static_cast<double>(sizes[c]), got[c])
            << "axis " << c << ", permutation " << perm[0] << perm[1] << perm[2] << ", flips " << flips
            << ": expected " << sizes[c] << ", got " << got[c];
      ++cases;
    }
  } while (std::next_permutation(perm, perm + 3));
  EXPECT_EQ(48, cases);
}

// pixdim not above 0 counts as 1 in a qform, as the NIfTI library takes it.
TEST(NiftiHeader, QformVoxelSizeNotAboveZeroIsOne) {
  const float sizes[3] = {1.5f, 0.7f, 2.2f};
  nifti_dmat44 m{};
  for (int c = 0; c < 4; ++c) m.m[c][c] = c < 3 ? sizes[c] : 1;
  nifti_1_header h = QformHeader(m, sizes);
  h.pixdim[2] = 0;
  h.pixdim[3] = -3;
  const nimbo::NiftiHeader parsed = Parse(h);
  EXPECT_EQ(1.5f, parsed.attr.dx);
  EXPECT_EQ(1, parsed.attr.dy);
  EXPECT_EQ(1, parsed.attr.dz);
}

// Messages print a NaN as "nan", whatever its sign bit.
TEST(NiftiHeader, NanInMessagesHasNoSign) {
  const float sizes[3] = {1, 1, 1};
  nifti_dmat44 m{};
  for (int c = 0; c < 4; ++c) m.m[c][c] = 1;
  nifti_1_header h = QformHeader(m, sizes);
  h.pixdim[1] = -std::numeric_limits<float>::quiet_NaN();
  ASSERT_TRUE(std::signbit(h.pixdim[1]));
  try {
    Parse(h);
    FAIL() << "no error for pixdim[1] = -nan";
  } catch (const nimbo::Error& e) {
    EXPECT_EQ(std::string("pixdim[1] is nan"), e.what());
  }
}

namespace {

struct WrittenHeader {
  int qform_code, sform_code;
  nimbo::Matrix sform;
};

WrittenHeader WriteAndInspect(const ImageAttributes& a, const std::string& path) {
  GenericImage<double> image(a);
  image.Write(path.c_str());
  std::ifstream in(path, std::ios::binary);
  nifti_1_header h{};
  in.read(reinterpret_cast<char*>(&h), sizeof h);
  WrittenHeader out{h.qform_code, h.sform_code, {}};
  const float* rows[3] = {h.srow_x, h.srow_y, h.srow_z};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) out.sform(r, c) = rows[r][c];
  return out;
}

}  // namespace

// A matrix that is a rotation times voxel sizes is written as qform and
// sform; one with a shear or non-orthogonal columns as sform only
// (qform_code 0), so no reader sees two geometries. Rotations rounded to
// float32, as read from files, still count as rotations.
TEST(NiftiHeader, ShearedMatrixIsWrittenAsSformOnly) {
  const double c = std::cos(0.3), s = std::sin(0.3);
  const float fc = static_cast<float>(c), fs = static_cast<float>(s);
  const struct {
    const char* name;
    double x[3], y[3], z[3];
    int want_qform_code;
  } rows[] = {
      {"straight", {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, 1},
      {"oblique", {c, s, 0}, {-s, c, 0}, {0, 0, 1}, 1},
      {"oblique in float32", {fc, fs, 0}, {-fs, fc, 0}, {0, 0, 1}, 1},
      {"left-handed", {0, 1, 0}, {1, 0, 0}, {0, 0, -1}, 1},
      {"sheared", {1, 0, 0}, {0.28734788556634538, 0.95782628522115132, 0}, {0, 0, 1}, 0},
      {"slightly sheared", {1, 0, 0}, {1e-4, 1, 0}, {0, 0, 1}, 0},
  };
  char pattern[] = "/tmp/nimbo-unit-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  for (const auto& row : rows) {
    ImageAttributes a;
    a.X = 2, a.Y = 3, a.Z = 4;
    a.dx = 0.9, a.dy = 1.1, a.dz = 2.5;
    a.xorigin = 3, a.yorigin = -7, a.zorigin = 11;
    for (int r = 0; r < 3; ++r) a.xaxis[r] = row.x[r], a.yaxis[r] = row.y[r], a.zaxis[r] = row.z[r];
    const WrittenHeader h = WriteAndInspect(a, dir + "/g.nii");
    EXPECT_EQ(row.want_qform_code, h.qform_code) << row.name;
    EXPECT_EQ(1, h.sform_code) << row.name;
    GenericImage<double> image(a);
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 4; ++k)
        EXPECT_NEAR(image.ImageToWorld()(r, k), h.sform(r, k), 1e-5) << row.name << " sform " << r << "," << k;
    GenericImage<double> back;
    back.Read((dir + "/g.nii").c_str());
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 4; ++k)
        EXPECT_NEAR(image.ImageToWorld()(r, k), back.ImageToWorld()(r, k), 1e-5)
            << row.name << " read back " << r << "," << k;
  }
  fs::remove_all(dir);
}

// Header rules from bytes, one row a case: a valid NIfTI-1 header with one
// field changed, and the error it must give ("" when it must parse), for a
// single file and, where it differs, for a pair's header.
TEST(NiftiHeader, RulesFromBytesTable) {
  auto valid = [] {
    nifti_1_header h{};
    h.sizeof_hdr = 348;
    h.dim[0] = 3;
    h.dim[1] = 4, h.dim[2] = 3, h.dim[3] = 2;
    h.datatype = DT_INT16;
    h.bitpix = 16;
    h.pixdim[1] = h.pixdim[2] = h.pixdim[3] = 1;
    h.vox_offset = 352;
    h.scl_slope = 1;
    h.sform_code = 1;
    h.srow_x[0] = h.srow_y[1] = h.srow_z[2] = 1;
    std::memcpy(h.magic, "n+1\0", 4);
    return h;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Row {
    const char* what;
    void (*change)(nifti_1_header&, float nan);
    const char* error;  // "" : parses
  } rows[] = {
      {"valid", [](nifti_1_header&, float) {}, ""},
      {"bad magic", [](nifti_1_header& h, float) { std::memcpy(h.magic, "n+2\0", 4); }, "bad magic"},
      {"dim[0] 0", [](nifti_1_header& h, float) { h.dim[0] = 0; }, "dim[0] is 0 (must be 1 to 7)"},
      {"dim[0] 8", [](nifti_1_header& h, float) { h.dim[0] = 8; }, "dim[0] is 8 (must be 1 to 7)"},
      {"dim[2] 0", [](nifti_1_header& h, float) { h.dim[2] = 0; }, "dim[2] is 0 (must be at least 1)"},
      {"five dimensions", [](nifti_1_header& h, float) { h.dim[0] = 5, h.dim[4] = 1, h.dim[5] = 2; },
       "more than four dimensions"},
      {"trailing dims of 1", [](nifti_1_header& h, float) { h.dim[0] = 5, h.dim[4] = 1, h.dim[5] = 1; }, ""},
      {"complex type", [](nifti_1_header& h, float) { h.datatype = DT_COMPLEX64, h.bitpix = 64; },
       "unsupported datatype 32 (complex64)"},
      {"bitpix mismatch", [](nifti_1_header& h, float) { h.bitpix = 8; }, "bitpix 8 does not match datatype int16"},
      {"pixdim nan", [](nifti_1_header& h, float n) { h.pixdim[2] = n; }, "pixdim[2] is nan"},
      {"vox_offset inside", [](nifti_1_header& h, float) { h.vox_offset = 100; }, "lies inside the header"},
      {"vox_offset negative", [](nifti_1_header& h, float) { h.vox_offset = -4; }, "vox_offset is -4"},
      {"sform nan", [](nifti_1_header& h, float n) { h.srow_y[3] = n; }, "sform holds a value that is not finite (nan)"},
      {"sform nan unused", [](nifti_1_header& h, float n) { h.sform_code = 0, h.srow_y[3] = n; }, ""},
      {"singular sform", [](nifti_1_header& h, float) { h.srow_z[2] = 0; }, "singular"},
      {"scale nan ignored", [](nifti_1_header& h, float n) { h.scl_slope = n; }, ""},
  };
  for (const Row& row : rows) {
    nifti_1_header h = valid();
    row.change(h, nan);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&h);
    std::string error;
    try {
      nimbo::ParseNiftiHeader(bytes, sizeof h, true);
    } catch (const nimbo::Error& e) {
      error = e.what();
    }
    if (*row.error == '\0')
      EXPECT_EQ(error, "") << row.what;
    else
      EXPECT_NE(error.find(row.error), std::string::npos) << row.what << ": got \"" << error << "\"";
  }
  // A pair's header may say vox_offset 0; a single file may not.
  nifti_1_header h = valid();
  h.vox_offset = 0;
  std::memcpy(h.magic, "ni1\0", 4);
  EXPECT_NO_THROW(nimbo::ParseNiftiHeader(reinterpret_cast<const uint8_t*>(&h), sizeof h, false));
  EXPECT_THROW(nimbo::ParseNiftiHeader(reinterpret_cast<const uint8_t*>(&h), sizeof h, true), nimbo::Error);
}
