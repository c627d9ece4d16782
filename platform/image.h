// The image container: a grid of X x Y x Z x T voxels of one type in one
// contiguous buffer (x fastest, then y, z, t) with its world geometry.
//
// World geometry is the NIfTI world (RAS+, millimetres). The image-to-world
// matrix is [xaxis*dx | yaxis*dy | zaxis*dz | translation]; the origin is the
// world position of the grid centre, voxel ((X-1)/2, (Y-1)/2, (Z-1)/2). A grid
// rebuilt around the same origin therefore keeps its content in place.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <type_traits>

#include "provenance.h"

namespace nimbo {

// A 4 x 4 matrix of doubles; world = M (x, y, z, 1).
struct Matrix {
  double m[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};

  double operator()(int row, int col) const { return m[row][col]; }
  double& operator()(int row, int col) { return m[row][col]; }

  // Returns the inverse of an affine matrix (last row 0 0 0 1).
  // Throws Error when the 3 x 3 part is singular or not finite.
  Matrix AffineInverse() const;

  // out = M (p, 1) for an affine M, each row summed left to right:
  // m0 p0 + m1 p1 + m2 p2 + m3. out may not alias p.
  void Apply(const double p[3], double out[3]) const {
    for (int r = 0; r < 3; ++r) out[r] = m[r][0] * p[0] + m[r][1] * p[1] + m[r][2] * p[2] + m[r][3];
  }

  // The product this * other (apply other first).
  Matrix operator*(const Matrix& other) const {
    Matrix r;
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) {
        double s = 0;
        for (int k = 0; k < 4; ++k) s += m[i][k] * other.m[k][j];
        r.m[i][j] = s;
      }
    return r;
  }
};

// The geometry record of a grid; copied and edited to make a grid of another
// size, then passed to Initialize.
struct ImageAttributes {
  int X = 0, Y = 0, Z = 0, T = 1;          // grid size in voxels, and frames
  double dx = 1, dy = 1, dz = 1, dt = 1;   // voxel sizes (mm) and frame time (s)
  double xorigin = 0, yorigin = 0, zorigin = 0;  // world position of the grid centre
  double xaxis[3] = {1, 0, 0};             // unit world directions of the
  double yaxis[3] = {0, 1, 0};             // grid's x, y and z index axes
  double zaxis[3] = {0, 0, 1};
  // NIfTI qform/sform codes of the file the geometry came from (0 when it did
  // not come from a file); a written file keeps codes above 0 and uses 1 else.
  int qform_code = 0, sform_code = 0;

  // Voxels per frame and in all frames; 0 when any size is below 1. Throws
  // Error("output grid X×Y×Z×T is too large") when the count, or its size
  // in bytes as doubles, does not fit in size_t: every grid's size is
  // computed here, so no product of sizes wraps anywhere else.
  size_t VoxelsPerFrame() const;
  size_t NumberOfVoxels() const;

  // The grid as "X×Y×Z×T", for messages.
  std::string GridName() const;
};

// A byte count in GiB, rounded to at most one decimal but never to 0 for a
// count above 0: "512 GiB", "12.5 GiB", "0.1 GiB".
std::string FormatGiB(uint64_t bytes);

// How a file stores voxels: a NIfTI type and a scale, value = stored * slope
// + inter. A write keeps it when it holds every value exactly; `rounded`
// asks for the type even where values must be rounded to nearest (float32
// for interpolated values). datatype 0: none, the narrowest exact type.
struct Storage {
  int datatype = 0;
  double slope = 1, inter = 0;
  bool rounded = false;
};

// Grid geometry and its two matrices. Images of every voxel type derive from it.
class BaseImage {
 public:
  BaseImage() = default;
  virtual ~BaseImage() = default;

  const ImageAttributes& Attributes() const { return attr_; }
  int GetX() const { return attr_.X; }
  int GetY() const { return attr_.Y; }
  int GetZ() const { return attr_.Z; }
  int GetT() const { return attr_.T; }

  const Matrix& ImageToWorld() const { return i2w_; }
  const Matrix& WorldToImage() const { return w2i_; }

  // Sets the origin attribute only; call UpdateMatrix afterwards.
  void PutOrigin(double x, double y, double z);

  // Rebuilds both matrices from origin, axes, voxel sizes and grid size.
  // Throws Error when the result is singular (a zero voxel size, parallel axes).
  void UpdateMatrix();

  // Gives the voxels new geometry: attr must have this image's grid sizes and
  // frames; the matrices are rebuilt from it. Throws Error when the sizes
  // differ or the matrix is singular; the image is unchanged then.
  void PutGrid(const ImageAttributes& attr);

  // NIfTI datatype code of the file the voxels were read from; 0 otherwise.
  int StoredDataType() const { return storage_.datatype; }

  // How the voxels are to be stored when written (see Storage); a file's own
  // storage after reading, none for a new grid. Tools whose output holds the
  // input's values pass the input's storage on, so that storage follows the
  // data.
  const Storage& StoredAs() const { return storage_; }
  void PutStorage(const Storage& storage) { storage_ = storage; }

  // Where the voxels came from (see provenance.h): the descrip and history
  // of the file they were read from, written on with the current step
  // added. Copies, conversions and new geometry (PutGrid) keep it; a new
  // grid starts with none, so a tool that builds its output on a new grid
  // passes its primary input's provenance on, as it does the storage.
  const Provenance& GetProvenance() const { return provenance_; }
  void PutProvenance(const Provenance& provenance) { provenance_ = provenance; }

  // NIfTI datatype code of the voxels this image holds (VoxelTypeOf), and
  // the first of them.
  virtual int VoxelType() const = 0;
  virtual const void* VoxelData() const = 0;

  // Stores the image; the ending of path picks the format (.nii.gz, .nii,
  // .hdr or .img) and the stored type is the narrowest that holds every
  // value exactly. The write is atomic: on failure (Error thrown) the target
  // is unchanged and no temporary file is left. A replaced file keeps its
  // permission bits, and a symbolic link at path is written through (see
  // AtomicFile).
  void Write(const char* path) const;

 protected:
  BaseImage(const BaseImage&) = default;
  BaseImage& operator=(const BaseImage&) = default;

  ImageAttributes attr_;
  Matrix i2w_, w2i_;
  Storage storage_;
  Provenance provenance_;
};

// True in builds with AddressSanitizer, which watches heap memory only.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// Voxel storage. Large buffers are mapped with transparent huge pages, which
// spares most page faults on volumes of hundreds of megabytes; fresh mapped
// pages are zero already.
struct VoxelFree {
  size_t mapped_bytes = 0;  // 0: allocated with new[]
  size_t lead = 0;          // mapped bytes before the first voxel (a file's header)
  // Voxels another owner lends (an array of the Python package): release
  // (owner) is called instead of freeing them.
  void (*release)(void* owner) = nullptr;
  void* owner = nullptr;
  template <class T>
  void operator()(T* p) const noexcept {
    if (p == nullptr) return;
    if (release)
      release(owner);
    else if (mapped_bytes)
      UnmapVoxels(reinterpret_cast<char*>(p) - lead, mapped_bytes + lead);
    else
      delete[] p;
  }
  static void UnmapVoxels(void* p, size_t bytes) noexcept;
};
template <class T>
using TypedBuffer = std::unique_ptr<T[], VoxelFree>;
using VoxelBuffer = TypedBuffer<double>;

// Buffers from this size on are mapped pages (MapVoxelBytes).
inline constexpr size_t kMapFromBytes = size_t{4} << 20;

// Returns bytes of fresh zeroed pages to be owned through VoxelFree{bytes},
// or nullptr when a buffer this small (or any buffer under AddressSanitizer,
// which watches heap memory only) belongs on the heap. Throws std::bad_alloc
// when the memory cannot be had, also without trying when bytes exceed the
// machine's memory and swap together (such a request could only succeed on
// paper and end in the out-of-memory killer).
void* MapVoxelBytes(size_t bytes);

// Returns a buffer of n voxels of type T, uninitialised unless zeroed is
// true. Throws std::bad_alloc (see MapVoxelBytes).
template <class T = double>
TypedBuffer<T> AllocateVoxels(size_t n, bool zeroed = false) {
  if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
  const size_t bytes = n * sizeof(T);
  if (void* p = MapVoxelBytes(bytes)) return TypedBuffer<T>(static_cast<T*>(p), VoxelFree{bytes});
  return TypedBuffer<T>(zeroed ? new T[n]() : new T[n], VoxelFree{});
}

// Refuses a grid (all its frames) of bytes_per_voxel a voxel that no image
// could hold here, as AllocateGrid would: Error "output grid X×Y×Z×T is too
// large" when its size overflows, "output grid X×Y×Z×T needs N GiB: not
// enough memory" when it exceeds the machine's memory and swap together. For
// tools that stream such a grid to a file without holding it, so that they
// refuse what a holding tool refuses.
void CheckGridSize(const ImageAttributes& attr, size_t bytes_per_voxel);

// Throws Error "output grid X×Y×Z×T needs N GiB: not enough memory".
[[noreturn]] void ThrowOutOfMemory(const ImageAttributes& attr, size_t bytes);

// As AllocateVoxels, for the grid attr (all its frames). Throws Error
// "output grid X×Y×Z×T is too large" when its size overflows, and
// "output grid X×Y×Z×T needs N GiB: not enough memory" when the allocation
// fails. The caller owns the buffer.
template <class T = double>
TypedBuffer<T> AllocateGrid(const ImageAttributes& attr, bool zeroed = false) {
  const size_t n = attr.NumberOfVoxels();  // throws when the size overflows
  try {
    return AllocateVoxels<T>(n, zeroed);
  } catch (const std::bad_alloc&) {
    ThrowOutOfMemory(attr, n * sizeof(T));
  }
}

// NIfTI datatype codes of the voxel types an image can hold.
enum VoxelCode : int {
  kUInt8 = 2, kInt16 = 4, kInt32 = 8, kFloat32 = 16, kFloat64 = 64,
  kInt8 = 256, kUInt16 = 512, kUInt32 = 768, kInt64 = 1024, kUInt64 = 1280,
};

// The NIfTI datatype code of a voxel type.
template <class T>
constexpr int VoxelTypeOf() {
  if constexpr (std::is_same_v<T, uint8_t>) return kUInt8;
  else if constexpr (std::is_same_v<T, int8_t>) return kInt8;
  else if constexpr (std::is_same_v<T, uint16_t>) return kUInt16;
  else if constexpr (std::is_same_v<T, int16_t>) return kInt16;
  else if constexpr (std::is_same_v<T, uint32_t>) return kUInt32;
  else if constexpr (std::is_same_v<T, int32_t>) return kInt32;
  else if constexpr (std::is_same_v<T, uint64_t>) return kUInt64;
  else if constexpr (std::is_same_v<T, int64_t>) return kInt64;
  else if constexpr (std::is_same_v<T, float>) return kFloat32;
  else {
    static_assert(std::is_same_v<T, double>, "not a voxel type");
    return kFloat64;
  }
}

// Calls f(std::type_identity<T>{}) for the voxel type T of the NIfTI code
// (VoxelCode; any other code is taken as double), and returns what f
// returns: a kernel written once for every type a file may store.
template <class F>
decltype(auto) VisitVoxelType(int code, F&& f) {
  switch (code) {
    case kUInt8: return f(std::type_identity<uint8_t>{});
    case kInt8: return f(std::type_identity<int8_t>{});
    case kUInt16: return f(std::type_identity<uint16_t>{});
    case kInt16: return f(std::type_identity<int16_t>{});
    case kUInt32: return f(std::type_identity<uint32_t>{});
    case kInt32: return f(std::type_identity<int32_t>{});
    case kUInt64: return f(std::type_identity<uint64_t>{});
    case kInt64: return f(std::type_identity<int64_t>{});
    case kFloat32: return f(std::type_identity<float>{});
    default: return f(std::type_identity<double>{});
  }
}

// Whether the voxel type T holds value exactly (NaN and -0 only in floating
// types; negative whole numbers in signed ones).
template <class T>
bool Holds(double value) {
  if constexpr (std::is_same_v<T, double>) {
    return true;
  } else if constexpr (std::is_same_v<T, float>) {
    return std::isnan(value) || static_cast<double>(static_cast<float>(value)) == value;
  } else {
    if (!(value >= static_cast<double>(std::numeric_limits<T>::min()) &&
          value <= static_cast<double>(std::numeric_limits<T>::max())))
      return false;  // NaN too
    // -0 is the one whole number an integer type cannot hold.
    return static_cast<double>(static_cast<T>(value)) == value && !(value == 0 && std::signbit(value));
  }
}

// The image-to-world matrix of a grid from its attributes: voxel sizes,
// axes, and the origin as the world position of the grid centre (what
// BaseImage::UpdateMatrix sets). Never throws.
Matrix GridToWorld(const ImageAttributes& attr);

// Marks the zeroed-grid constructor of GenericImage.
struct ZeroedLike {};

// A grid of voxels of one type, as a file stores them (u8 ... f64), held in
// one contiguous buffer: x fastest, then y, z, t. The value of a voxel is the
// value stored; files with a scale factor are read as doubles.
template <class T>
class GenericImage : public BaseImage {
 public:
  using Voxel = T;

  GenericImage() = default;
  // A new grid with the given attributes. With data == nullptr every voxel is
  // 0; otherwise NumberOfVoxels() values are copied from data (not owned).
  // Throws Error when the grid is too large or its memory cannot be had
  // (see AllocateGrid), or its matrix is singular.
  explicit GenericImage(const ImageAttributes& attr, const T* data = nullptr);
  // A grid like other's (attributes, matrices, frames, provenance), every
  // voxel 0. Throws Error as AllocateGrid does.
  GenericImage(const BaseImage& other, ZeroedLike);
  // An image that takes over voxels (attr.NumberOfVoxels() of them) with the
  // world geometry image_to_world as given (a file's matrix, not rebuilt
  // from attr), recording the file's storage and provenance. How a reader
  // makes the images it reads. Throws Error when the matrix is singular.
  GenericImage(const ImageAttributes& attr, const Matrix& image_to_world, const Storage& storage,
               TypedBuffer<T> voxels, const Provenance& provenance = Provenance());
  // Deep copies. Throw Error when the memory cannot be had; a failed
  // assignment leaves this image as it was.
  GenericImage(const GenericImage& other);
  GenericImage(GenericImage&& other) noexcept;
  GenericImage& operator=(const GenericImage& other);
  GenericImage& operator=(GenericImage&& other) noexcept;
  // Converts an image of any voxel type (an image returned by
  // ImageReader::Run, say): each voxel is cast to T. Throws Error as the copy.
  GenericImage& operator=(const BaseImage& other);
  // Sets every voxel of every frame to value.
  GenericImage& operator=(T value);
  ~GenericImage() override = default;

  // Replaces grid and voxels as the constructor of the same arguments does
  // (no storage, no provenance); the matrices are rebuilt from the
  // attributes (UpdateMatrix). Throws as the constructor does; the image is
  // unchanged on failure.
  void Initialize(const ImageAttributes& attr, const T* data = nullptr);

  // Loads a NIfTI file (.nii, .nii.gz, .hdr/.img), each value cast to T.
  // Throws Error naming the path and the reason; the image is unchanged on
  // failure.
  void Read(const char* path);

  int VoxelType() const override { return VoxelTypeOf<T>(); }
  const void* VoxelData() const override { return data_.get(); }

  T& operator()(int x, int y, int z, int t = 0) { return data_[Index(x, y, z, t)]; }
  T operator()(int x, int y, int z, int t = 0) const { return data_[Index(x, y, z, t)]; }

  T* Data() { return data_.get(); }
  const T* Data() const { return data_.get(); }
  size_t NumberOfVoxels() const { return attr_.NumberOfVoxels(); }

 private:
  size_t Index(int x, int y, int z, int t) const {
    return ((static_cast<size_t>(t) * attr_.Z + z) * attr_.Y + y) * attr_.X + x;
  }
  // A new buffer holding other's voxels. Throws Error (see AllocateGrid).
  static TypedBuffer<T> CopyOf(const GenericImage& other);

  TypedBuffer<T> data_;
};

extern template class GenericImage<uint8_t>;
extern template class GenericImage<int8_t>;
extern template class GenericImage<uint16_t>;
extern template class GenericImage<int16_t>;
extern template class GenericImage<uint32_t>;
extern template class GenericImage<int32_t>;
extern template class GenericImage<uint64_t>;
extern template class GenericImage<int64_t>;
extern template class GenericImage<float>;
extern template class GenericImage<double>;

// Calls f with image as the GenericImage of the type it holds, and returns
// what f returns. Throws Error for an image of no voxel type.
template <class F>
decltype(auto) Visit(BaseImage& image, F&& f) {
  switch (image.VoxelType()) {
    case kUInt8: return f(static_cast<GenericImage<uint8_t>&>(image));
    case kInt8: return f(static_cast<GenericImage<int8_t>&>(image));
    case kUInt16: return f(static_cast<GenericImage<uint16_t>&>(image));
    case kInt16: return f(static_cast<GenericImage<int16_t>&>(image));
    case kUInt32: return f(static_cast<GenericImage<uint32_t>&>(image));
    case kInt32: return f(static_cast<GenericImage<int32_t>&>(image));
    case kUInt64: return f(static_cast<GenericImage<uint64_t>&>(image));
    case kInt64: return f(static_cast<GenericImage<int64_t>&>(image));
    case kFloat32: return f(static_cast<GenericImage<float>&>(image));
    default: return f(static_cast<GenericImage<double>&>(image));
  }
}

template <class F>
decltype(auto) Visit(const BaseImage& image, F&& f) {
  switch (image.VoxelType()) {
    case kUInt8: return f(static_cast<const GenericImage<uint8_t>&>(image));
    case kInt8: return f(static_cast<const GenericImage<int8_t>&>(image));
    case kUInt16: return f(static_cast<const GenericImage<uint16_t>&>(image));
    case kInt16: return f(static_cast<const GenericImage<int16_t>&>(image));
    case kUInt32: return f(static_cast<const GenericImage<uint32_t>&>(image));
    case kInt32: return f(static_cast<const GenericImage<int32_t>&>(image));
    case kUInt64: return f(static_cast<const GenericImage<uint64_t>&>(image));
    case kInt64: return f(static_cast<const GenericImage<int64_t>&>(image));
    case kFloat32: return f(static_cast<const GenericImage<float>&>(image));
    default: return f(static_cast<const GenericImage<double>&>(image));
  }
}

// The value of voxel (x, y, z) of frame t, or of the voxel at index (x
// fastest, all frames), of an image of any voxel type. For sparse lookups:
// a sweep over many voxels belongs inside Visit.
inline double ValueAt(const BaseImage& image, size_t index) {
  return Visit(image, [&](const auto& typed) { return static_cast<double>(typed.Data()[index]); });
}
inline double ValueAt(const BaseImage& image, int x, int y, int z, int t = 0) {
  return Visit(image, [&](const auto& typed) { return static_cast<double>(typed(x, y, z, t)); });
}

// Checks, before any work is done, that Write(path) could replace its
// files: the ending rule (.nii.gz, .nii, .hdr, .img) and CheckReplaceable
// (atomic_file.h) for each file the write would replace, both files of a
// .hdr/.img pair. Throws Error "<file>: <reason>" ("unknown file type (...)",
// "folder does not exist", "permission denied", "is a directory", ...).
void CheckOutputImagePath(const std::string& path);

// Prepares file input and output; the first toolkit call of every tool.
// Safe to call more than once.
void InitializeIOLibrary();

}  // namespace nimbo
