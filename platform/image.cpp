/*
 * Holds the geometry, size arithmetic and voxel memory behind the image classes. A grid's voxel
 * count comes from NumberOfVoxels, which throws on overflow, and the buffer then comes from
 * MapVoxelBytes or, for small sizes, the heap. GridToWorld turns attributes into a matrix, and
 * UpdateMatrix stores that with its inverse. Copying, converting and Initialize obtain their new
 * buffer before they touch the image, so attributes, matrices and voxels stay in step when memory
 * runs out.
 */
#include "image.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <sys/mman.h>
#include <sys/sysinfo.h>

#include <new>

#include "error.h"
#include "image_reader.h"
#include "image_writer.h"
#include "nifti_header.h"

namespace nimbo {

Matrix Matrix::AffineInverse() const {
  const auto& a = m;
  const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                     a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                     a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  // Only an exact 0, an infinity or NaN is refused. A threshold would reject fine grids: voxels of
  // 0.01 mm already give a determinant of 1e-6.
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
  // From world = A p + t follows p = inv(A) world - inv(A) t, so this column needs the 3 x 3
  // inverse finished first. With 2 mm voxels and t = -90 along x, b[0][0] is 0.5 and b[0][3] is
  // 45.
  for (int r = 0; r < 3; ++r)
    b[r][3] = -(b[r][0] * a[0][3] + b[r][1] * a[1][3] + b[r][2] * a[2][3]);
  b[3][0] = b[3][1] = b[3][2] = 0;
  b[3][3] = 1;
  return inv;
}

// p must be the start of the mapping and bytes its whole length; operator() has already stepped
// back over `lead` and counted it in.
void VoxelFree::UnmapVoxels(void* p, size_t bytes) noexcept { munmap(p, bytes); }

namespace {

// Memory and swap of the machine together: more than this cannot be had.
uint64_t MostMemory() {
  // Asked of the system once per process; swap added later does not raise the limit.
  static const uint64_t most = [] {
    struct sysinfo info {};
    // When the size is unknown the limit becomes one that refuses nothing.
    if (sysinfo(&info) != 0) return UINT64_MAX;
    const uint64_t unit = info.mem_unit ? info.mem_unit : 1;
    uint64_t total;
    if (__builtin_mul_overflow(static_cast<uint64_t>(info.totalram) + info.totalswap, unit, &total))
      return UINT64_MAX;
    return total;
  }();
  return most;
}

}  // namespace

std::string FormatGiB(uint64_t bytes) {
  // Counts tenths of a GiB, in floating point so that bytes * 10 cannot wrap: 13421772800 bytes
  // give 125, printed as "12.5 GiB", and 1 MiB gives 0, raised below to 1 for "0.1 GiB".
  const long double tenths = std::round(static_cast<long double>(bytes) * 10 / (1ull << 30));
  auto t = static_cast<unsigned long long>(tenths);
  if (t == 0 && bytes > 0) t = 1;  // never "0 GiB" for a size that is not 0
  std::string out = std::to_string(t / 10);
  if (t % 10) out += "." + std::to_string(t % 10);
  return out + " GiB";
}

void* MapVoxelBytes(size_t bytes) {
  // Under AddressSanitizer every buffer comes from the heap, where it can see
  // reads and writes past the end.
  constexpr size_t kMapFrom = kAddressSanitizer ? SIZE_MAX : kMapFromBytes;
  if (bytes > MostMemory()) throw std::bad_alloc();
  // nullptr tells the caller to use the heap; it is not a failure, which throws. A size of 0
  // leaves here too, as mmap refuses an empty mapping.
  if (bytes < kMapFrom) return nullptr;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Only a hint: the mapping works with ordinary pages too, so the result is not checked.
  madvise(p, bytes, MADV_HUGEPAGE);
  return p;
}

void CheckGridSize(const ImageAttributes& attr, size_t bytes_per_voxel) {
  const size_t n = attr.NumberOfVoxels();  // throws when the size overflows
  // The division comes first so that the product is formed only when it fits. As n * 8 is known to
  // fit, it can fail only for more than 8 bytes a voxel.
  if (n > SIZE_MAX / bytes_per_voxel || n * bytes_per_voxel > MostMemory())
    ThrowOutOfMemory(attr, n > SIZE_MAX / bytes_per_voxel ? SIZE_MAX : n * bytes_per_voxel);
}

void ThrowOutOfMemory(const ImageAttributes& attr, size_t bytes) {
  throw Error("output grid " + attr.GridName() + " needs " + FormatGiB(bytes) + ": not enough memory");
}

size_t ImageAttributes::VoxelsPerFrame() const {
  // Must precede the casts below, which would turn a negative size into a huge one.
  if (X < 1 || Y < 1 || Z < 1) return 0;
  size_t n;
  // The bound in doubles covers every voxel type, so n * sizeof(T) cannot wrap later. A cube of
  // side 2000000 has 8e18 voxels, which fit in size_t, but is refused because its bytes do not.
  if (__builtin_mul_overflow(static_cast<size_t>(X), static_cast<size_t>(Y), &n) ||
      __builtin_mul_overflow(n, static_cast<size_t>(Z), &n) || n > SIZE_MAX / sizeof(double))
    throw Error("output grid " + GridName() + " is too large");
  return n;
}

size_t ImageAttributes::NumberOfVoxels() const {
  const size_t per_frame = VoxelsPerFrame();
  if (T < 1 || per_frame == 0) return 0;
  size_t n;
  if (__builtin_mul_overflow(per_frame, static_cast<size_t>(T), &n) || n > SIZE_MAX / sizeof(double))
    throw Error("output grid " + GridName() + " is too large");
  return n;
}

std::string ImageAttributes::GridName() const {
  const char* times = "\xC3\x97";  // U+00D7 MULTIPLICATION SIGN in UTF-8
  return std::to_string(X) + times + std::to_string(Y) + times + std::to_string(Z) + times +
         std::to_string(T);
}

void BaseImage::PutOrigin(double x, double y, double z) {
  attr_.xorigin = x;
  attr_.yorigin = y;
  attr_.zorigin = z;
}

void BaseImage::UpdateMatrix() {
  const Matrix m = GridToWorld(attr_);
  // Inverted before either member is set, so a singular matrix leaves both as they were.
  w2i_ = m.AffineInverse();
  i2w_ = m;
}

Matrix GridToWorld(const ImageAttributes& attr_) {
  const double* axes[3] = {attr_.xaxis, attr_.yaxis, attr_.zaxis};
  const double size[3] = {attr_.dx, attr_.dy, attr_.dz};
  // Half-integral for even sizes: X = 4 puts the centre at 1.5, between two voxels.
  const double centre[3] = {(attr_.X - 1) / 2.0, (attr_.Y - 1) / 2.0, (attr_.Z - 1) / 2.0};
  const double origin[3] = {attr_.xorigin, attr_.yorigin, attr_.zorigin};
  Matrix m;
  for (int r = 0; r < 3; ++r) {
    double t = origin[r];
    for (int c = 0; c < 3; ++c) {
      m(r, c) = axes[c][r] * size[c];
      // Leaves t = origin - A centre, which sends the centre voxel to the origin. For X = 91, dx =
      // 2 and origin 0 along an unrotated x, the centre is 45 and t is -90.
      t -= m(r, c) * centre[c];
    }
    m(r, 3) = t;
  }
  return m;
}

template <class T>
GenericImage<T>::GenericImage(const ImageAttributes& attr, const T* data) {
  Initialize(attr, data);
}

template <class T>
GenericImage<T>::GenericImage(const BaseImage& other, ZeroedLike)
    : BaseImage(other), data_(AllocateGrid<T>(other.Attributes(), true)) {
  storage_ = Storage();
}

template <class T>
GenericImage<T>::GenericImage(const ImageAttributes& attr, const Matrix& image_to_world, const Storage& storage,
                              TypedBuffer<T> voxels, const Provenance& provenance)
    : data_(std::move(voxels)) {
  attr_ = attr;
  // Inverts the matrix as given; a later UpdateMatrix or PutGrid replaces it by one rebuilt from
  // attr.
  w2i_ = image_to_world.AffineInverse();
  i2w_ = image_to_world;
  storage_ = storage;
  provenance_ = provenance;
}

template <class T>
GenericImage<T>::GenericImage(const GenericImage& other) : BaseImage(other), data_(CopyOf(other)) {}

template <class T>
GenericImage<T>::GenericImage(GenericImage&& other) noexcept
    : BaseImage(other), data_(std::move(other.data_)) {
  // The base was copied, so the source still claims its old size; resetting it makes its voxel
  // count 0, to match its empty buffer.
  other.attr_ = ImageAttributes();
}

template <class T>
GenericImage<T>& GenericImage<T>::operator=(const GenericImage& other) {
  if (this != &other) {
    // Allocate before anything changes: a failure leaves this image whole.
    TypedBuffer<T> buffer = CopyOf(other);
    BaseImage::operator=(other);
    data_ = std::move(buffer);
  }
  return *this;
}

template <class T>
GenericImage<T>& GenericImage<T>::operator=(GenericImage&& other) noexcept {
  // Without this test a self-move would reset the image's own attributes below.
  if (this != &other) {
    BaseImage::operator=(other);
    data_ = std::move(other.data_);
    other.attr_ = ImageAttributes();
  }
  return *this;
}

template <class T>
GenericImage<T>& GenericImage<T>::operator=(const BaseImage& other) {
  // The equal type code makes the cast valid, and self-assignment ends here as well.
  if (other.VoxelType() == VoxelType()) return *this = static_cast<const GenericImage&>(other);
  TypedBuffer<T> buffer = AllocateGrid<T>(other.Attributes());
  Visit(other, [&](const auto& image) {
    const auto* in = image.Data();
    T* out = buffer.get();
    const size_t n = image.NumberOfVoxels();
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<T>(in[i]);
  });
  BaseImage::operator=(other);
  data_ = std::move(buffer);
  return *this;
}

template <class T>
GenericImage<T>& GenericImage<T>::operator=(T value) {
  std::fill_n(data_.get(), NumberOfVoxels(), value);
  return *this;
}

template <class T>
TypedBuffer<T> GenericImage<T>::CopyOf(const GenericImage& other) {
  TypedBuffer<T> buffer = AllocateGrid<T>(other.attr_);
  const size_t n = other.NumberOfVoxels();
  // An empty image may have a null buffer, which memcpy must not be given.
  if (n) std::memcpy(buffer.get(), other.data_.get(), n * sizeof(T));
  return buffer;
}

template <class T>
void GenericImage<T>::Initialize(const ImageAttributes& attr, const T* data) {
  TypedBuffer<T> buffer = AllocateGrid<T>(attr, data == nullptr);
  const size_t n = attr.NumberOfVoxels();
  if (data) std::memcpy(buffer.get(), data, n * sizeof(T));
  const ImageAttributes previous = attr_;
  attr_ = attr;
  // UpdateMatrix reads attr_, so the new attributes go in first; it throws before changing a
  // matrix, so restoring attr_ undoes everything.
  try {
    UpdateMatrix();
  } catch (...) {
    attr_ = previous;  // leave the image as it was
    throw;
  }
  storage_ = Storage();
  provenance_ = Provenance();
  // Released last, so data may point into this image's own old voxels.
  data_ = std::move(buffer);
}

template <class T>
void GenericImage<T>::Read(const char* path) {
  std::unique_ptr<ImageReader> reader(ImageReader::TryNew(path));
  reader->ReadInto(*this);
}

void BaseImage::Write(const char* path) const { WriteNifti(path, *this); }

void BaseImage::PutGrid(const ImageAttributes& attr) {
  if (attr.X != attr_.X || attr.Y != attr_.Y || attr.Z != attr_.Z || attr.T != attr_.T)
    throw Error("grid " + attr.GridName() + " does not match the image's grid " + attr_.GridName());
  const ImageAttributes previous = attr_;
  attr_ = attr;
  try {
    UpdateMatrix();
  } catch (...) {
    attr_ = previous;
    throw;
  }
  // Call PutStorage after PutGrid, not before, to keep a storage type.
  storage_ = Storage();
}

// Member bodies are visible only here, so a new voxel type needs a line here, its extern twin in
// the header, and a case in VoxelTypeOf, VisitVoxelType and both Visit functions.
template class GenericImage<uint8_t>;
template class GenericImage<int8_t>;
template class GenericImage<uint16_t>;
template class GenericImage<int16_t>;
template class GenericImage<uint32_t>;
template class GenericImage<int32_t>;
template class GenericImage<uint64_t>;
template class GenericImage<int64_t>;
template class GenericImage<float>;
template class GenericImage<double>;

void InitializeIOLibrary() { InitializeNiftiLibrary(); }

}  // namespace nimbo
