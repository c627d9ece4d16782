/*
 * Keeps an image's attributes, its two matrices and its voxel buffer in step while grids are
 * built, copied, converted or given new geometry. Geometry comes by two routes: UpdateMatrix
 * derives the matrices from the attributes, while a file's matrix is taken as given and only
 * inverted. Operations that can fail do the failing work (allocation, inversion) before they
 * commit, or restore the attributes afterwards. New buffers come from AllocateGrid and are moved
 * into place last.
 */
#include "image.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "error.h"

namespace nimbo {

void BaseImage::PutFileGeometry(const ImageAttributes& attr, const Matrix& image_to_world) {
  if (attr.X != attr_.X || attr.Y != attr_.Y || attr.Z != attr_.Z || attr.T != attr_.T)
    throw Error(std::string("new geometry of another grid size"));
  // AffineInverse throws on a singular matrix, so it runs before the first member changes.
  const Matrix inverse = image_to_world.AffineInverse();
  attr_ = attr;
  i2w_ = image_to_world;
  w2i_ = inverse;
}


void BaseImage::PutOrigin(double x, double y, double z) {
  attr_.xorigin = x;
  attr_.yorigin = y;
  attr_.zorigin = z;
}

void BaseImage::UpdateMatrix() {
  // The inverse is taken before i2w_ is set, so a throw leaves both old matrices. attr_ is not
  // restored here; Initialize and PutGrid do that themselves.
  const Matrix m = GridToWorld(attr_);
  w2i_ = m.AffineInverse();
  i2w_ = m;
}

template <class T>
GenericImage<T>::GenericImage(const ImageAttributes& attr, const T* data) {
  Initialize(attr, data);
}

template <class T>
GenericImage<T>::GenericImage(const BaseImage& other, ZeroedLike)
    : BaseImage(other), data_(AllocateGrid<T>(other.Attributes(), true)) {
  // The base copy brought other's storage along; a new grid has none. Matrices and provenance
  // stay.
  storage_ = Storage();
}

template <class T>
GenericImage<T>::GenericImage(const ImageAttributes& attr, const Matrix& image_to_world, const Storage& storage,
                              TypedBuffer<T> voxels, const Provenance& provenance)
    : data_(std::move(voxels)) {
  attr_ = attr;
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
  // The base part was copied, not moved; without this reset other would still report its old grid
  // over an empty buffer.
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
  if (this != &other) {
    BaseImage::operator=(other);
    data_ = std::move(other.data_);
    other.attr_ = ImageAttributes();
  }
  return *this;
}

template <class T>
GenericImage<T>& GenericImage<T>::operator=(const BaseImage& other) {
  // Equal codes mean the same T, so the downcast holds; the copy assignment also deals with
  // self-assignment.
  if (other.VoxelType() == VoxelType()) return *this = static_cast<const GenericImage&>(other);
  TypedBuffer<T> buffer = AllocateGrid<T>(other.Attributes());
  Visit(other, [&](const auto& image) {
    const auto* in = image.Data();
    T* out = buffer.get();
    const size_t n = image.NumberOfVoxels();
    // A plain cast: 2.7 becomes 2 in an integer type, with no rounding or scaling.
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
  if (n) std::memcpy(buffer.get(), other.data_.get(), n * sizeof(T));
  return buffer;
}

template <class T>
void GenericImage<T>::Initialize(const ImageAttributes& attr, const T* data) {
  // Zeroing is skipped when data will overwrite every voxel. The old buffer lives until the end,
  // so data may point into this image's own voxels.
  TypedBuffer<T> buffer = AllocateGrid<T>(attr, data == nullptr);
  const size_t n = attr.NumberOfVoxels();
  if (data) std::memcpy(buffer.get(), data, n * sizeof(T));
  const ImageAttributes previous = attr_;
  attr_ = attr;
  try {
    UpdateMatrix();
  } catch (...) {
    attr_ = previous;  // leave the image as it was
    throw;
  }
  storage_ = Storage();
  provenance_ = Provenance();
  data_ = std::move(buffer);
}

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
  // The old storage is dropped with the old grid, while provenance stays; PutFileGeometry leaves
  // both alone.
  storage_ = Storage();
}

// These match the extern declarations in the header; a further voxel type also needs a code in
// VoxelTypeOf and a case in each Visit, whose default takes the image as double.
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

}  // namespace nimbo
