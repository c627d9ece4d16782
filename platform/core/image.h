// The image container: a grid of X x Y x Z x T voxels of one type in one
// contiguous buffer (x fastest, then y, z, t) with its world geometry (see
// grid.h), how its file stores it (voxel_types.h) and where it came from
// (provenance.h).
//
// The container holds voxels; it neither reads nor writes files. Read and
// Write below, and the two functions at the end, are its file contract,
// implemented by the file layer (image_reader.cpp, image_writer.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "grid.h"
#include "provenance.h"
#include "voxel_memory.h"
#include "voxel_types.h"

namespace nimbo {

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

  // Gives the voxels the grid and world geometry a file header gives (the
  // matrix as given, not rebuilt from attr): how a held output takes the
  // header its file would carry. attr must have this image's grid sizes and
  // frames. Throws Error when they differ or the matrix is singular; the
  // image is unchanged then.
  void PutFileGeometry(const ImageAttributes& attr, const Matrix& image_to_world);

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

  // Stores the image (the file layer's WriteNifti, image_writer.h): the
  // ending of path picks the format (.nii.gz, .nii, .hdr or .img); the stored
  // type is StoredAs() when that holds every value exactly, else the
  // narrowest type that does. The write is atomic: on failure (Error thrown,
  // "<path>: <reason>") the target is unchanged and no temporary file is
  // left. A replaced file keeps its permission bits, and a symbolic link at
  // path is written through (see AtomicFile).
  void Write(const char* path) const;

 protected:
  BaseImage(const BaseImage&) = default;
  BaseImage& operator=(const BaseImage&) = default;

  ImageAttributes attr_;
  Matrix i2w_, w2i_;
  Storage storage_;
  Provenance provenance_;
};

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

  // Loads a NIfTI file (.nii, .nii.gz, .hdr/.img), each value cast to T
  // (the file layer's ImageReader::ReadInto, image_reader.h). Throws Error
  // naming the path and the reason -- a missing or corrupt file, or voxels
  // that T cannot be held in here (CanHold, voxel_memory.h); the image is
  // unchanged on failure.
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

// The file contract's free functions, implemented by the file layer.

// Checks, before any work is done, that Write(path) could replace its
// files: the ending rule (.nii.gz, .nii, .hdr, .img) and CheckReplaceable
// (atomic_file.h) for each file the write would replace, both files of a
// .hdr/.img pair. Throws Error "<file>: <reason>" ("unknown file type (...)",
// "folder does not exist", "permission denied", "is a directory", ...).
void CheckOutputImagePath(const std::string& path);

// Prepares file input and output; the first toolkit call of every tool.
// Safe to call more than once. Never throws.
void InitializeIOLibrary();

}  // namespace nimbo
