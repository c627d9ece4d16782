/*
 * Turns header bytes into a checked description of an image, and a grid back into header bytes.
 * Parsing takes version and byte order from the first four bytes, swaps a local copy, gathers the
 * fields in RawHeader and checks them there; only then does the NIfTI library derive the matrices.
 * DescribeNiftiHeader runs that whole parse first, so its own conversion works on a header already
 * accepted. Building fills a nifti_image, lets the library convert it, then overwrites the offset,
 * description and magic and appends the extension area. Extensions are read separately, through a
 * callback that only moves forward.
 */
#include "nifti_header.h"

#include <nifti2_io.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "format.h"
#include "image_reader.h"
#include "provenance.h"

namespace nimbo {
namespace {

// Voxel types we read; everything becomes double.
struct DataType {
  int code;
  // CheckHeader requires bitpix to be 8 times this, so an int16 header must say 16.
  int bytes;
  const char* name;
};
constexpr DataType kReadableTypes[] = {
    {DT_UINT8, 1, "uint8"},   {DT_INT8, 1, "int8"},       {DT_UINT16, 2, "uint16"},
    {DT_INT16, 2, "int16"},   {DT_UINT32, 4, "uint32"},   {DT_INT32, 4, "int32"},
    {DT_UINT64, 8, "uint64"}, {DT_INT64, 8, "int64"},     {DT_FLOAT32, 4, "float32"},
    {DT_FLOAT64, 8, "float64"},
};
// Known but unsupported types, named in the error.
constexpr DataType kUnsupportedTypes[] = {
    {DT_BINARY, 0, "binary"},          {DT_COMPLEX64, 8, "complex64"},
    {DT_RGB24, 3, "rgb24"},            {DT_FLOAT128, 16, "float128"},
    {DT_COMPLEX128, 16, "complex128"}, {DT_COMPLEX256, 32, "complex256"},
    {DT_RGBA32, 4, "rgba32"},
};

// Null means the code is not readable. CheckHeader turns that into an error, which is why
// ParseNiftiHeader can use the result without testing it.
const DataType* FindType(int code) {
  for (const auto& t : kReadableTypes)
    if (t.code == code) return &t;
  return nullptr;
}

std::string TypeName(int code) {
  if (const DataType* t = FindType(code)) return t->name;
  for (const auto& t : kUnsupportedTypes)
    if (t.code == code) return t.name;
  return "unknown";
}

// The header fields we use, from either header version, in native order.
struct RawHeader {
  int version = 1;
  // 64 bits wide because NIfTI-2 stores its dimensions so; NIfTI-1 has 16-bit ones.
  int64_t dim[8] = {};
  double pixdim[8] = {};
  int datatype = 0, bitpix = 0;
  // A float in NIfTI-1 and a 64-bit integer in NIfTI-2; CheckHeader bounds it before it is turned
  // into an integer.
  double vox_offset = 0;
  double scl_slope = 0, scl_inter = 0;
  int qform_code = 0, sform_code = 0;
  double quatern[3] = {}, qoffset[3] = {};
  double srow[3][4] = {};
  char magic[4] = {};
  std::string descrip;  // up to 80 bytes; the field need not end in a NUL
};

// The two header structs share these field names but not their types, so one template serves both.
// The header must already be in native byte order.
template <class H>
void CopyCommonFields(const H& h, RawHeader& r) {
  for (int i = 0; i < 8; ++i) {
    r.dim[i] = h.dim[i];
    r.pixdim[i] = h.pixdim[i];
  }
  r.datatype = h.datatype;
  r.bitpix = h.bitpix;
  r.vox_offset = static_cast<double>(h.vox_offset);
  r.scl_slope = h.scl_slope;
  r.scl_inter = h.scl_inter;
  r.qform_code = h.qform_code;
  r.sform_code = h.sform_code;
  r.quatern[0] = h.quatern_b;
  r.quatern[1] = h.quatern_c;
  r.quatern[2] = h.quatern_d;
  r.qoffset[0] = h.qoffset_x;
  r.qoffset[1] = h.qoffset_y;
  r.qoffset[2] = h.qoffset_z;
  for (int c = 0; c < 4; ++c) {
    r.srow[0][c] = h.srow_x[c];
    r.srow[1][c] = h.srow_y[c];
    r.srow[2][c] = h.srow_z[c];
  }
  // NIfTI-2 has eight magic bytes; the first four are the ones CheckHeader looks at.
  std::memcpy(r.magic, h.magic, 4);
  r.descrip.assign(h.descrip, strnlen(h.descrip, sizeof h.descrip));
}

// Header rules, each a named check with the message a user sees.
void CheckHeader(const RawHeader& h, bool single_file, int header_bytes) {
  const char* v = h.version == 1 ? "1" : "2";
  // The digit must agree with the version that sizeof_hdr gave. Either form of magic passes,
  // whatever single_file says.
  const bool pair_magic = h.magic[0] == 'n' && h.magic[1] == 'i' && h.magic[2] == v[0];
  const bool single_magic = h.magic[0] == 'n' && h.magic[1] == '+' && h.magic[2] == v[0];
  if ((!pair_magic && !single_magic) || h.magic[3] != '\0')
    throw Error(std::string("not a NIfTI-") + v + " file (bad magic)");

  const int64_t ndim = h.dim[0];
  // This comes first because ndim bounds the loops below, which index an array of eight.
  if (ndim < 1 || ndim > 7) throw Error("dim[0] is " + std::to_string(ndim) + " (must be 1 to 7)");
  for (int i = 1; i <= ndim; ++i) {
    if (h.dim[i] < 1)
      throw Error("dim[" + std::to_string(i) + "] is " + std::to_string(h.dim[i]) + " (must be at least 1)");
    // ParseNiftiHeader narrows the sizes to int, so anything larger has to stop here.
    if (h.dim[i] > std::numeric_limits<int32_t>::max())
      throw Error("dim[" + std::to_string(i) + "] is " + std::to_string(h.dim[i]) + " (too large)");
  }
  // Higher dimensions of size 1 add no voxels and pass: dim {5, 64, 64, 30, 1, 1} is accepted,
  // while a dim[5] of 3 is an error.
  for (int i = 5; i <= ndim; ++i)
    if (h.dim[i] > 1)
      throw Error("more than four dimensions are not supported (dim[" + std::to_string(i) +
                  "] is " + std::to_string(h.dim[i]) + ")");

  const DataType* type = FindType(h.datatype);
  if (!type)
    throw Error("unsupported datatype " + std::to_string(h.datatype) + " (" + TypeName(h.datatype) + ")");
  if (h.bitpix != 8 * type->bytes)
    throw Error("bitpix " + std::to_string(h.bitpix) + " does not match datatype " + type->name);

  // Only dimensions in use are checked, so a stray NaN in pixdim[4] of a 3D image is no error; dt
  // falls back to 1 for it later.
  for (int i = 1; i <= std::min<int64_t>(ndim, 4); ++i)
    if (!std::isfinite(h.pixdim[i]))
      throw Error("pixdim[" + std::to_string(i) + "] is " + FormatDouble(h.pixdim[i]));

  // 9.0e15 lies below 2^53, where a double still holds every whole number. Refusing NaN,
  // infinities and negatives here keeps the later cast to uint64_t defined.
  if (!std::isfinite(h.vox_offset) || h.vox_offset < 0 || h.vox_offset > 9.0e15)
    throw Error("vox_offset is " + FormatDouble(h.vox_offset));
  // A pair's data file has no header in front of the voxels, so an offset of 0 is valid there.
  if (single_file && h.vox_offset < header_bytes)
    throw Error("vox_offset " + FormatDouble(h.vox_offset) + " lies inside the header");

  // Values of a form whose code is not above 0 go unchecked, since the geometry does not come from
  // them. With both codes set both forms must be finite, although the sform wins.
  if (h.qform_code > 0) {
    for (double q : {h.quatern[0], h.quatern[1], h.quatern[2], h.qoffset[0], h.qoffset[1],
                     h.qoffset[2], h.pixdim[0]})
      if (!std::isfinite(q)) throw Error("qform holds a value that is not finite (" + FormatDouble(q) + ")");
  }
  if (h.sform_code > 0) {
    for (const auto& row : h.srow)
      for (double s : row)
        if (!std::isfinite(s)) throw Error("sform holds a value that is not finite (" + FormatDouble(s) + ")");
  }
}

// Bytes of voxel data for the grid; throws when the count overflows.
uint64_t DataBytes(const RawHeader& h, int bytes_per_voxel) {
  // The product starts from the voxel size, so each step is a byte count: int16 at 256 x 256 x 180
  // gives 23592960. The sizes are at least 1 by CheckHeader, so the casts to unsigned keep their
  // value.
  uint64_t n = static_cast<uint64_t>(bytes_per_voxel);
  for (int i = 1; i <= h.dim[0]; ++i)
    if (__builtin_mul_overflow(n, static_cast<uint64_t>(h.dim[i]), &n))
      throw Error("image size overflows (dimensions too large)");
  // Doubles in memory must be countable too.
  uint64_t doubles;
  // Dividing gives back the voxel count. With uint8 data, 2^61 voxels fit as bytes but would need
  // 2^64 bytes as doubles, which overflows.
  if (__builtin_mul_overflow(n / bytes_per_voxel, uint64_t{sizeof(double)}, &doubles))
    throw Error("image size overflows (dimensions too large)");
  return n;
}

Matrix FromNifti(const nifti_dmat44& m) {
  Matrix out;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) out(r, c) = m.m[r][c];
  return out;
}

nifti_dmat44 ToNifti(const Matrix& m) {
  nifti_dmat44 out;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) out.m[r][c] = m(r, c);
  return out;
}

}  // namespace

bool EndsWith(const std::string& s, const std::string& tail) {
  // The size test comes first so that the subtraction cannot wrap. Case counts: ".NII" does not
  // match ".nii".
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The stored size serves as a byte order mark: 348 written in the other order reads as 1543569408,
// and swapping it back gives 348. The native reading is tried first.
int NiftiHeaderBytes(const uint8_t first4[4], bool& swapped) {
  int32_t sizeof_hdr;
  // Copied rather than cast, as the bytes need not be aligned for an int32_t.
  std::memcpy(&sizeof_hdr, first4, 4);
  const int32_t swapped_size = static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(sizeof_hdr)));
  swapped = false;
  if (sizeof_hdr == 348 || sizeof_hdr == 540) return sizeof_hdr;
  swapped = true;
  if (swapped_size == 348 || swapped_size == 540) return swapped_size;
  throw Error("not a NIfTI file (sizeof_hdr is " + std::to_string(sizeof_hdr) + ", expected 348 or 540)");
}

void InitializeNiftiLibrary() { nifti_set_debug_level(0); }

NiftiHeader ParseNiftiHeader(const uint8_t* bytes, size_t size, bool single_file) {
  // Set here as well, so that parsing stays quiet even when InitializeNiftiLibrary has not been
  // called.
  nifti_set_debug_level(0);
  // NiftiHeaderBytes reads four bytes without knowing the size.
  if (size < 4) throw Error("file too short for a NIfTI header");
  bool swapped;
  const int header_bytes = NiftiHeaderBytes(bytes, swapped);
  if (size < static_cast<size_t>(header_bytes))
    throw Error("truncated header (" + std::to_string(size) + " of " + std::to_string(header_bytes) + " bytes)");

  RawHeader raw;
  nifti_image* nim = nullptr;
  if (header_bytes == 348) {
    nifti_1_header h;
    std::memcpy(&h, bytes, sizeof h);
    // Swapping must come before CopyCommonFields and the checks, which take every number as
    // native. Only the local copy changes; the caller's bytes stay as they are.
    if (swapped) swap_nifti_header(&h, 1);
    raw.version = 1;
    CopyCommonFields(h, raw);
    CheckHeader(raw, single_file, header_bytes);
    nim = nifti_convert_n1hdr2nim(h, nullptr);
  } else {
    nifti_2_header h;
    std::memcpy(&h, bytes, sizeof h);
    if (swapped) swap_nifti_header(&h, 2);
    raw.version = 2;
    CopyCommonFields(h, raw);
    CheckHeader(raw, single_file, header_bytes);
    nim = nifti_convert_n2hdr2nim(h, nullptr);
  }
  if (!nim) throw Error("invalid NIfTI header");
  // From here on the library's image is freed on every way out, including the throws below.
  std::unique_ptr<nifti_image, void (*)(nifti_image*)> owner(nim, nifti_image_free);

  NiftiHeader out;
  const DataType* type = FindType(raw.datatype);
  out.datatype = type->code;
  out.bytes_per_voxel = type->bytes;
  out.swapped = swapped;
  out.header_bytes = header_bytes;
  out.vox_offset = static_cast<uint64_t>(raw.vox_offset);
  out.descrip = raw.descrip;
  out.data_bytes = DataBytes(raw, type->bytes);
  // A slope of 0 or one that is not finite means the stored values are used as they are, and so
  // does slope 1 with intercept 0, which would change nothing. Slope 1 with intercept -1024 does
  // count as scaled; slope 2 with a NaN intercept is scaled with intercept 0.
  out.scaled = std::isfinite(raw.scl_slope) && raw.scl_slope != 0 &&
               !(raw.scl_slope == 1 && (raw.scl_inter == 0 || !std::isfinite(raw.scl_inter)));
  out.slope = out.scaled ? raw.scl_slope : 1;
  out.inter = out.scaled && std::isfinite(raw.scl_inter) ? raw.scl_inter : 0;

  // World geometry: sform when its code is above 0, else the qform; with both
  // codes 0 the library's qform is diag(pixdim) without translation.
  out.image_to_world = FromNifti(raw.sform_code > 0 ? nim->sto_xyz : nim->qto_xyz);
  Matrix& m = out.image_to_world;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c)
      if (!std::isfinite(m(r, c))) throw Error("image-to-world matrix is not finite");
  // The bottom row is set exactly, so m is affine before it is inverted.
  m(3, 0) = m(3, 1) = m(3, 2) = 0;
  m(3, 3) = 1;
  // Throws when singular; entries far apart in size (NIfTI-2 stores doubles)
  // can still give an inverse that overflows.
  const Matrix inverse = m.AffineInverse();
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c)
      if (!std::isfinite(inverse(r, c))) throw Error("image-to-world matrix is singular");

  ImageAttributes& a = out.attr;
  const int64_t ndim = raw.dim[0];
  // The casts fit because CheckHeader capped each size at the int32_t maximum. Axes beyond dim[0]
  // get size 1, whatever their dim entries hold.
  a.X = static_cast<int>(raw.dim[1]);
  a.Y = ndim >= 2 ? static_cast<int>(raw.dim[2]) : 1;
  a.Z = ndim >= 3 ? static_cast<int>(raw.dim[3]) : 1;
  a.T = ndim >= 4 ? static_cast<int>(raw.dim[4]) : 1;
  double* axes[3] = {a.xaxis, a.yaxis, a.zaxis};
  double* sizes[3] = {&a.dx, &a.dy, &a.dz};
  // A qform's voxel sizes are pixdim as stored (1 where not above 0, as the
  // NIfTI library takes them); the matrix column would carry the rounding of
  // the quaternion's rotation (1.5000000000000004 for 1.5).
  const bool from_qform = raw.sform_code <= 0 && raw.qform_code > 0;
  // Column c of the matrix is the world step for one voxel along axis c: its length is the voxel
  // size, its direction the axis. A column (0, 0, -2) gives size 2 and axis (0, 0, -1). The
  // inverse taken above has already ruled out a zero column.
  for (int c = 0; c < 3; ++c) {
    const double len = std::hypot(m(0, c), m(1, c), m(2, c));  // no overflow in the squares
    const double stored = raw.pixdim[c + 1];
    *sizes[c] = from_qform ? (stored > 0 ? stored : 1) : len;
    for (int r = 0; r < 3; ++r) axes[c][r] = m(r, c) / len;
  }
  a.dt = std::isfinite(raw.pixdim[4]) && raw.pixdim[4] != 0 ? raw.pixdim[4] : 1;
  // The origin in the attributes is the world position of the grid's centre, not of voxel 0. With
  // X = 5 the centre index is 2; at 2 mm along x and an offset of -4 that gives 2 * 2 - 4 = 0.
  const double centre[3] = {(a.X - 1) / 2.0, (a.Y - 1) / 2.0, (a.Z - 1) / 2.0};
  double origin[3];
  for (int r = 0; r < 3; ++r)
    origin[r] = m(r, 0) * centre[0] + m(r, 1) * centre[1] + m(r, 2) * centre[2] + m(r, 3);
  a.xorigin = origin[0];
  a.yorigin = origin[1];
  a.zorigin = origin[2];
  // Finite matrix entries can still overflow in a column length or in the sums for the origin.
  for (double v : {a.dx, a.dy, a.dz, a.xorigin, a.yorigin, a.zorigin})
    if (!std::isfinite(v)) throw Error("image-to-world matrix is out of range (voxel size or origin not finite)");
  // Negative codes count as unset and are reported as 0.
  a.qform_code = std::max(raw.qform_code, 0);
  a.sform_code = std::max(raw.sform_code, 0);
  return out;
}

// Converts the header a second time because NiftiHeader does not keep the library's image, where
// the units, intent and text fields are read from. The size checks of the first parse also cover
// the copies made here.
void DescribeNiftiHeader(const uint8_t* bytes, size_t size, bool single_file, ImageHeaderFacts& facts) {
  const NiftiHeader parsed = ParseNiftiHeader(bytes, size, single_file);  // checks, or throws
  nifti_image* nim = nullptr;
  if (parsed.header_bytes == 348) {
    nifti_1_header h;
    std::memcpy(&h, bytes, sizeof h);
    if (parsed.swapped) swap_nifti_header(&h, 1);
    nim = nifti_convert_n1hdr2nim(h, nullptr);
    // The scaling as stored, next to the effective values in slope and inter below: a stored slope
    // of 0 is shown here as 0 and there as 1.
    facts.scl_slope = h.scl_slope;
    facts.scl_inter = h.scl_inter;
  } else {
    nifti_2_header h;
    std::memcpy(&h, bytes, sizeof h);
    if (parsed.swapped) swap_nifti_header(&h, 2);
    nim = nifti_convert_n2hdr2nim(h, nullptr);
    facts.scl_slope = h.scl_slope;
    facts.scl_inter = h.scl_inter;
  }
  if (!nim) throw Error("invalid NIfTI header");
  std::unique_ptr<nifti_image, void (*)(nifti_image*)> owner(nim, nifti_image_free);

  const bool little_here = std::endian::native == std::endian::little;
  facts.version = parsed.header_bytes == 348 ? 1 : 2;
  // Swapped means the file has the order this machine lacks: on a little-endian host a swapped
  // file is big-endian and an unswapped one little-endian.
  facts.big_endian = parsed.swapped ? little_here : !little_here;
  facts.ndim = static_cast<int>(nim->ndim);
  for (int i = 0; i < 8; ++i) {
    facts.dim[i] = nim->dim[i];
    facts.pixdim[i] = nim->pixdim[i];
  }
  facts.xyz_units = nim->xyz_units;
  facts.time_units = nim->time_units;
  facts.datatype = parsed.datatype;
  // Computed from the type, yet equal to the stored bitpix, since CheckHeader refuses a mismatch.
  facts.bitpix = 8 * parsed.bytes_per_voxel;
  facts.datatype_name = TypeName(parsed.datatype);
  facts.scaled = parsed.scaled;
  facts.slope = parsed.slope;
  facts.inter = parsed.inter;
  facts.cal_min = nim->cal_min;
  facts.cal_max = nim->cal_max;
  facts.intent_code = nim->intent_code;
  // Text fields are fixed-size and need not end in a NUL.
  auto text = [](const char* field, size_t n) { return std::string(field, strnlen(field, n)); };
  facts.intent_name = text(nim->intent_name, sizeof nim->intent_name);
  facts.descrip = text(nim->descrip, sizeof nim->descrip);
  facts.aux_file = text(nim->aux_file, sizeof nim->aux_file);
  facts.qform_code = nim->qform_code;
  facts.sform_code = nim->sform_code;
  facts.qform = FromNifti(nim->qto_xyz);
  facts.sform = FromNifti(nim->sto_xyz);
  facts.qfac = nim->qfac;
  facts.vox_offset = parsed.vox_offset;
  facts.attr = parsed.attr;
  facts.image_to_world = parsed.image_to_world;
}

namespace {

// Whether the qform of these quaternion parameters rebuilds m: every entry
// within 1e-6 of its column's length (matrices read from float32 files carry
// rounding of about 1e-7). A shear or non-orthogonal columns fail this.
bool QformHoldsMatrix(const Matrix& m, double qb, double qc, double qd, double qx, double qy,
                      double qz, double dx, double dy, double dz, double qfac) {
  const nifti_dmat44 q = nifti_quatern_to_dmat44(qb, qc, qd, qx, qy, qz, dx, dy, dz, qfac);
  // Only the three direction columns are compared; the translation is not part of the test.
  for (int c = 0; c < 3; ++c) {
    // Scaling by the column length makes the test independent of voxel size: a 2 mm column allows
    // 2e-6 per entry. The comparison below is written as a negated "<=" so that a NaN counts as a
    // mismatch.
    const double tolerance = 1e-6 * std::hypot(m(0, c), m(1, c), m(2, c));
    for (int r = 0; r < 3; ++r)
      if (!(std::fabs(q.m[r][c] - m(r, c)) <= tolerance)) return false;
  }
  return true;
}

}  // namespace

std::string BuildNiftiHeader(const ImageAttributes& a, const Matrix& m, int datatype, bool pair, double slope,
                             double inter, const std::string& descrip, const std::vector<std::string>& history) {
  // NIfTI-1 stores dimensions as signed 16-bit integers, so 32767 is the largest it can hold. One
  // larger size, T included, is enough to switch.
  const bool nifti2 = a.X > 32767 || a.Y > 32767 || a.Z > 32767 || a.T > 32767;
  // Built before the header because its length goes into vox_offset.
  const std::string extensions = CommentExtension(history);
  const std::string description = DescripToWrite(descrip);

  nifti_image nim{};
  // Never below 3, so a single slice is written as a volume with nz = 1; time counts as a
  // dimension only when there is more than one frame.
  nim.ndim = a.T > 1 ? 4 : 3;
  const int64_t dims[8] = {nim.ndim, a.X, a.Y, a.Z, a.T, 1, 1, 1};
  for (int i = 0; i < 8; ++i) nim.dim[i] = dims[i];
  nim.nx = a.X; nim.ny = a.Y; nim.nz = a.Z; nim.nt = a.T;
  nim.nu = nim.nv = nim.nw = 1;
  nim.nvox = static_cast<int64_t>(a.NumberOfVoxels());
  nim.datatype = datatype;
  // datatype must be one of kReadableTypes, as the lookup result is used directly.
  nim.nbyper = FindType(datatype)->bytes;

  // The sform is the matrix itself, so shears survive. The qform is the
  // closest rotation times voxel sizes; it is written only when it is the
  // same matrix, so that no reader sees two geometries.
  double qb, qc, qd, qx, qy, qz, dx, dy, dz, qfac;
  nifti_dmat44_to_quatern(ToNifti(m), &qb, &qc, &qd, &qx, &qy, &qz, &dx, &dy, &dz, &qfac);
  const bool sheared = !QformHoldsMatrix(m, qb, qc, qd, qx, qy, qz, dx, dy, dz, qfac);
  nim.quatern_b = qb; nim.quatern_c = qc; nim.quatern_d = qd;
  nim.qoffset_x = qx; nim.qoffset_y = qy; nim.qoffset_z = qz;
  nim.qfac = qfac;
  nim.dx = nim.pixdim[1] = dx;
  nim.dy = nim.pixdim[2] = dy;
  nim.dz = nim.pixdim[3] = dz;
  nim.dt = nim.pixdim[4] = a.dt;
  nim.du = nim.dv = nim.dw = nim.pixdim[5] = nim.pixdim[6] = nim.pixdim[7] = 1;
  nim.pixdim[0] = qfac;
  nim.sto_xyz = ToNifti(m);
  // Code 0 tells readers to ignore the qform. Otherwise the grid's own code is kept, or scanner
  // space is used when it has none.
  nim.qform_code = sheared ? 0 : a.qform_code > 0 ? a.qform_code : NIFTI_XFORM_SCANNER_ANAT;
  nim.sform_code = a.sform_code > 0 ? a.sform_code : NIFTI_XFORM_SCANNER_ANAT;
  nim.scl_slope = slope;
  nim.scl_inter = inter;
  nim.xyz_units = NIFTI_UNITS_MM;
  nim.time_units = NIFTI_UNITS_SEC;
  std::string out;
  if (!nifti2) {
    nim.nifti_type = pair ? NIFTI_FTYPE_NIFTI1_2 : NIFTI_FTYPE_NIFTI1_1;
    // 352 is the 348-byte header plus the 4 flag bytes. A history of the single line "abc" adds 16
    // bytes, so the voxels start at 368. Extension sizes are multiples of 16, as 352 is, so the
    // offset stays one too.
    nim.iname_offset = pair ? 0 : static_cast<int64_t>(352 + extensions.size());
    nifti_1_header h{};
    if (nifti_convert_nim2n1hdr(&nim, &h) != 0) throw Error("cannot build the NIfTI header");
    // Written after the conversion, so that the stored offset is the one computed above.
    h.vox_offset = static_cast<float>(nim.iname_offset);
    // Clearing first leaves NULs behind a short description. One that fills the field has no NUL,
    // which the format allows, and it must not be longer than the field.
    std::memset(h.descrip, 0, sizeof h.descrip);
    std::memcpy(h.descrip, description.data(), description.size());
    std::memcpy(h.magic, pair ? "ni1\0" : "n+1\0", 4);
    out.assign(reinterpret_cast<const char*>(&h), sizeof h);
  } else {
    nim.nifti_type = pair ? NIFTI_FTYPE_NIFTI2_2 : NIFTI_FTYPE_NIFTI2_1;
    // The same sum for NIfTI-2: 540 header bytes plus the 4 flag bytes.
    nim.iname_offset = pair ? 0 : static_cast<int64_t>(544 + extensions.size());
    nifti_2_header h{};
    if (nifti_convert_nim2n2hdr(&nim, &h) != 0) throw Error("cannot build the NIfTI header");
    h.vox_offset = nim.iname_offset;
    std::memset(h.descrip, 0, sizeof h.descrip);
    std::memcpy(h.descrip, description.data(), description.size());
    // NIfTI-2 has eight magic bytes, with a NUL in the middle, hence memcpy with a fixed length
    // rather than a string copy.
    std::memcpy(h.magic, pair ? "ni2\0\r\n\032\n" : "n+2\0\r\n\032\n", 8);
    out.assign(reinterpret_cast<const char*>(&h), sizeof h);
  }
  // The extension flag, {1, 0, 0, 0} when extensions follow, then the
  // extensions; the voxels of a single file start right after them.
  out.push_back(extensions.empty() ? '\0' : '\1');
  out.append(3, '\0');
  return out + extensions;
}

std::string CommentExtension(const std::vector<std::string>& lines) {
  if (lines.empty()) return "";
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  // esize counts the 8 bytes of esize and ecode and is a multiple of 16; the
  // text is padded with NULs, at least one, so C readers find its end.
  const size_t esize = (8 + text.size() + 1 + 15) / 16 * 16;
  // The size is stored as a signed 32-bit integer.
  if (esize > static_cast<size_t>(INT32_MAX)) throw Error("history too long for a header extension");
  const int32_t head[2] = {static_cast<int32_t>(esize), kCommentExtension};
  std::string out(reinterpret_cast<const char*>(head), sizeof head);
  out += text;
  // Text "abc\n" gives 8 + 4 = 12 bytes, padded to 16. Eight bytes of text would fill 16 exactly
  // and leave no NUL, so the size becomes 32.
  out.resize(esize, '\0');
  return out;
}

// Walks the extensions with sequential reads only. Each round has to consume exactly the size its
// extension states, or the next head would be read from the wrong place.
void ReadNiftiExtensions(uint64_t area, bool swapped, const std::function<size_t(uint8_t*, size_t)>& read,
                         std::vector<std::string>& history) {
  uint8_t flag[4];
  // A single file whose vox_offset is 348 has an area of 0 and so no flag to read. A first flag
  // byte of 0 means no extensions follow.
  if (area < 4 || read(flag, 4) != 4 || flag[0] == 0) return;
  uint64_t left = area - 4;
  std::vector<uint8_t> buffer;
  while (left >= 8) {
    int32_t head[2];
    if (read(reinterpret_cast<uint8_t*>(head), sizeof head) != sizeof head) return;
    // The two integers are in the file's byte order, like the header; the comment text is bytes
    // and needs no swap.
    if (swapped) {
      head[0] = static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(head[0])));
      head[1] = static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(head[1])));
    }
    // A size that cannot be right ends the list: what follows is not known
    // to be extensions, and the voxels are found by vox_offset anyway.
    if (head[0] < 8 || static_cast<uint64_t>(head[0]) > left) return;
    // The whole extension is charged here, head and content, before the content is read. Any size
    // from 8 up is taken, a multiple of 16 or not.
    left -= static_cast<uint64_t>(head[0]);
    const size_t content = static_cast<size_t>(head[0]) - 8;
    if (content == 0) continue;  // an empty extension: nothing to read
    // The limit is tested before the buffer grows, so a large stated size cannot force a large
    // allocation.
    if (head[1] == kCommentExtension && content <= kLargestComment) {
      buffer.resize(content);
      // A comment cut short by the end of the file is dropped whole; lines from earlier extensions
      // stay in history.
      if (read(buffer.data(), content) != content) return;
      AppendCommentLines(std::string_view(reinterpret_cast<const char*>(buffer.data()), content), history);
      continue;
    }
    // Other extensions, and comments too large to be a history, are skipped.
    uint8_t skip[4096];
    // The callback cannot seek, so skipping means reading and discarding in blocks: 10000 bytes go
    // as 4096, 4096 and 1808.
    for (size_t done = 0; done < content;) {
      const size_t want = std::min(sizeof skip, content - done);
      if (read(skip, want) != want) return;
      done += want;
    }
  }
}

int BytesPerVoxel(int datatype) {
  const DataType* type = FindType(datatype);
  // Unlike BuildNiftiHeader, this accepts any code, so callers can use it to test whether a type
  // is readable.
  return type ? type->bytes : 0;
}

}  // namespace nimbo
