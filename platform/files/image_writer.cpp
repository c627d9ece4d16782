#include "image_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "atomic_file.h"
#include "error.h"
#include "gzip.h"
#include "nifti_files.h"
#include "nifti_header.h"

namespace nimbo {

namespace {

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The narrowest of uint8, int16, uint16, int32, float32, float64 that holds
// every value exactly, so that reading the file gives the same values.
// Written as block loops without library calls so that the compiler can
// vectorise them: this scan touches every voxel of every written image.
// Integer types need only their range; uint8 needs no scan at all.
template <class T>
int ChooseDataType(const T* v, size_t n) {
  constexpr size_t kBlock = 4096;
  if constexpr (std::is_same_v<T, uint8_t>) {
    return kUInt8;
  } else if constexpr (std::is_integral_v<T>) {
    T lo = 0, hi = 0;
    for (size_t i = 0; i < n; ++i) {
      lo = v[i] < lo ? v[i] : lo;
      hi = v[i] > hi ? v[i] : hi;
    }
    const double l = static_cast<double>(lo), h = static_cast<double>(hi);
    if (l >= 0 && h <= 255) return kUInt8;
    if (l >= -32768 && h <= 32767) return kInt16;
    if (l >= 0 && h <= 65535) return kUInt16;
    if (l >= -2147483648.0 && h <= 2147483647.0) return kInt32;
  } else {
    constexpr uint64_t kNegativeZero = uint64_t{1} << 63;
    bool integral = true;
    double lo = 0, hi = 0;
    for (size_t start = 0; start < n && integral; start += kBlock) {
      const size_t end = std::min(n, start + kBlock);
      bool ok = true;
      for (size_t i = start; i < end; ++i) {
        const double x = v[i];
        uint64_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        const bool in_range = x >= -9.0e18 && x <= 9.0e18;  // false for NaN
        const double whole = static_cast<double>(static_cast<int64_t>(in_range ? x : 0.0));
        ok &= in_range & (whole == x) & (bits != kNegativeZero);
        lo = x < lo ? x : lo;
        hi = x > hi ? x : hi;
      }
      integral = ok;
    }
    if (integral) {
      if (lo >= 0 && hi <= 255) return kUInt8;
      if (lo >= -32768 && hi <= 32767) return kInt16;
      if (lo >= 0 && hi <= 65535) return kUInt16;
      if (lo >= -2147483648.0 && hi <= 2147483647.0) return kInt32;
    }
    if constexpr (std::is_same_v<T, float>) return kFloat32;  // floats hold floats
  }
  for (size_t start = 0; start < n; start += kBlock) {
    const size_t end = std::min(n, start + kBlock);
    bool ok = true;
    for (size_t i = start; i < end; ++i) {
      const double x = static_cast<double>(v[i]);
      ok &= SameBits(static_cast<double>(static_cast<float>(x)), x);
    }
    if (!ok) return kFloat64;
  }
  return kFloat32;
}

// n values to type D: cast, or for a scaled storage the numbers that store
// them (StoredNumber), which the caller checked to exist.
template <class S, class D>
void StoreAs(const S* in, size_t n, uint8_t* out, const Storage* scale) {
  D* o = reinterpret_cast<D*>(out);
  if (scale) {
    for (size_t i = 0; i < n; ++i) o[i] = StoredNumber<D>(*scale, static_cast<double>(in[i])).value_or(D{0});
    return;
  }
  for (size_t i = 0; i < n; ++i) o[i] = static_cast<D>(in[i]);
}

// n values of type S to the stored type datatype into out.
template <class S>
void Store(int datatype, const S* in, size_t n, uint8_t* out, const Storage* scale = nullptr) {
  switch (datatype) {
    case kUInt8: return StoreAs<S, uint8_t>(in, n, out, scale);
    case kInt8: return StoreAs<S, int8_t>(in, n, out, scale);
    case kInt16: return StoreAs<S, int16_t>(in, n, out, scale);
    case kUInt16: return StoreAs<S, uint16_t>(in, n, out, scale);
    case kInt32: return StoreAs<S, int32_t>(in, n, out, scale);
    case kUInt32: return StoreAs<S, uint32_t>(in, n, out, scale);
    case kInt64: return StoreAs<S, int64_t>(in, n, out, scale);
    case kUInt64: return StoreAs<S, uint64_t>(in, n, out, scale);
    case kFloat32: return StoreAs<S, float>(in, n, out, scale);
    default: return StoreAs<S, double>(in, n, out, scale);
  }
}

// Whether storage (type D, slope and inter) holds every value exactly: a
// value must come back bit for bit as the reader computes it, stored *
// slope + inter, or stored alone without a scale.
template <class D, class S>
bool StorageHolds(const S* v, size_t n, const Storage& storage) {
  const bool scaled = storage.slope != 1 || storage.inter != 0;
  if (!scaled) {
    if constexpr (std::is_same_v<S, D>) return true;
    for (size_t i = 0; i < n; ++i)
      if (!Holds<D>(static_cast<double>(v[i]))) return false;
    return true;
  }
  for (size_t i = 0; i < n; ++i)
    if (!StoredNumber<D>(storage, static_cast<double>(v[i]))) return false;
  return true;
}

template <class S>
bool StorageHolds(int datatype, const S* v, size_t n, const Storage& storage) {
  switch (datatype) {
    case kUInt8: return StorageHolds<uint8_t>(v, n, storage);
    case kInt8: return StorageHolds<int8_t>(v, n, storage);
    case kInt16: return StorageHolds<int16_t>(v, n, storage);
    case kUInt16: return StorageHolds<uint16_t>(v, n, storage);
    case kInt32: return StorageHolds<int32_t>(v, n, storage);
    case kUInt32: return StorageHolds<uint32_t>(v, n, storage);
    case kInt64: return StorageHolds<int64_t>(v, n, storage);
    case kUInt64: return StorageHolds<uint64_t>(v, n, storage);
    case kFloat32: return StorageHolds<float>(v, n, storage);
    case kFloat64: return StorageHolds<double>(v, n, storage);
  }
  return false;
}

// Voxels go to the compressor in slices of this many voxels: its output
// depends on how its input is cut, and written files stay byte for byte the
// same whichever way a tool hands its voxels over. (An uncompressed file
// takes them as they come; AtomicFile buffers them.)
constexpr size_t kSliceVoxels = size_t{1} << 17;

}  // namespace

void CheckOutputImagePath(const std::string& path) {
  const ImageFiles target = FilesToWrite(path);
  CheckReplaceable(target.header_path);
  if (target.pair) CheckReplaceable(target.data_path);
}

void CheckOutputIsNotInput(const std::string& output, const std::string& input) {
  std::vector<std::string> written{output};
  try {
    const ImageFiles files = FilesToWrite(output);
    written = {files.header_path, files.data_path};
  } catch (const Error&) {
    // not an image name (a picture): the one file
  }
  const ImageFiles read = FilesToRead(input);
  for (const std::string& out : written) {
    CheckNotSameFile(out, read.header_path);
    CheckNotSameFile(out, read.data_path);
  }
}

namespace {

// Two byte counts for one message, in GiB where that tells them apart, else
// in bytes.
std::pair<std::string, std::string> InWords(uint64_t a, uint64_t b) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  if (a >= kGiB && b >= kGiB && FormatGiB(a) != FormatGiB(b)) return {FormatGiB(a), FormatGiB(b)};
  return {std::to_string(a) + " bytes", std::to_string(b) + " bytes"};
}

}  // namespace

void CheckRoomForImage(const std::string& path, uint64_t voxel_bytes) {
  const ImageFiles target = FilesToWrite(path);
  constexpr uint64_t kHeaderBytes = 352;  // the least a header takes
  const uint64_t data = target.compressed ? voxel_bytes / kMaxDeflateRatio : voxel_bytes;
  const uint64_t need = target.pair ? data : data + std::min(kHeaderBytes, UINT64_MAX - data);
  const uint64_t free = FreeSpaceFor(target.data_path);
  if (free == UINT64_MAX || need <= free) return;
  const auto [needs, has] = InWords(need, free);
  throw FileError(target.data_path, "the image needs " + std::string(target.compressed ? "at least " : "") + needs +
                                        (target.compressed ? " even compressed" : "") + ", more than the " + has +
                                        " free on its file system");
}

void LockImageForRewrite(const std::string& path) { LockForRewrite(FilesToWrite(path).header_path); }

NiftiFileWriter::NiftiFileWriter(const std::string& path, const ImageAttributes& attr,
                                 const Matrix& image_to_world, int datatype, double slope, double inter,
                                 const Provenance& provenance)
    : bytes_per_voxel_(static_cast<size_t>(BytesPerVoxel(datatype))) {
  const ImageFiles target = FilesToWrite(path);
  // A file that cannot fit is refused before a byte is made, not when the
  // disk is full.
  CheckRoomForImage(path, static_cast<uint64_t>(attr.NumberOfVoxels()) * bytes_per_voxel_);
  std::string header;
  try {
    header = BuildNiftiHeader(attr, image_to_world, datatype, target.pair, slope, inter, provenance.descrip,
                              HistoryToWrite(provenance));
  } catch (const Error& e) {
    throw FileError(path, e.what());
  }
  data_ = std::make_unique<AtomicFile>(target.data_path);
  if (target.pair) {
    header_ = std::make_unique<AtomicFile>(target.header_path);
    header_->Write(header.data(), header.size());
  } else {
    if (target.compressed)
      deflater_ = std::make_unique<GzipDeflater>([this](const uint8_t* p, size_t n) { data_->Write(p, n); });
    Put(reinterpret_cast<const uint8_t*>(header.data()), header.size());
  }
  if (deflater_) slice_ = std::make_unique_for_overwrite<uint8_t[]>(kSliceVoxels * bytes_per_voxel_);
}

NiftiFileWriter::~NiftiFileWriter() = default;

void NiftiFileWriter::Put(const uint8_t* bytes, size_t n) {
  if (deflater_)
    deflater_->Write(bytes, n);
  else
    data_->Write(bytes, n);
}

void NiftiFileWriter::Write(const void* voxels, size_t count) {
  const auto* p = static_cast<const uint8_t*>(voxels);
  size_t bytes = count * bytes_per_voxel_;
  if (!deflater_) {
    data_->Write(p, bytes);  // no copy into a slice: the file's bytes do not depend on the cuts
    return;
  }
  const size_t slice_bytes = kSliceVoxels * bytes_per_voxel_;
  while (bytes > 0) {
    if (filled_ == 0 && bytes >= slice_bytes) {  // whole slices need no copy
      Put(p, slice_bytes);
      p += slice_bytes;
      bytes -= slice_bytes;
      continue;
    }
    const size_t take = std::min(bytes, slice_bytes - filled_);
    std::memcpy(slice_.get() + filled_, p, take);
    filled_ += take;
    p += take;
    bytes -= take;
    if (filled_ == slice_bytes) {
      Put(slice_.get(), filled_);
      filled_ = 0;
    }
  }
}

void NiftiFileWriter::Commit() {
  if (filled_) Put(slice_.get(), filled_);
  filled_ = 0;
  if (deflater_) deflater_->Finish();
  if (header_)
    CommitPair(*data_, *header_);  // voxels first, header last (see CommitPair)
  else
    data_->Commit();
}

namespace {

// Storage follows the data: the storage the image carries (its file's, or
// one a tool asked for) when it holds every value, else the narrowest exact
// type (unscaled).
template <class T>
Storage ChooseStorage(const GenericImage<T>& image) {
  const T* v = image.Data();
  const size_t n = image.NumberOfVoxels();
  const Storage& asked = image.StoredAs();
  if (asked.numbers) return asked;  // stored numbers go back as they are
  if (asked.datatype && BytesPerVoxel(asked.datatype)) {
    const bool scaled = asked.slope != 1 || asked.inter != 0;
    if ((asked.rounded && !scaled) || StorageHolds(asked.datatype, v, n, asked))
      return scaled ? Storage{asked.datatype, asked.slope, asked.inter, false} : Storage{asked.datatype, 1, 0, false};
  }
  return Storage{ChooseDataType(v, n), 1, 0, false};
}

template <class T>
void WriteTyped(const std::string& path, const GenericImage<T>& image) {
  const T* v = image.Data();
  const size_t n = image.NumberOfVoxels();
  const Storage& asked = image.StoredAs();
  if (asked.numbers) {
    // The voxels are the stored numbers: back as they are, with their scale.
    if (asked.datatype != VoxelTypeOf<T>())
      throw FileError(path, "stored numbers held in another type than they are stored in");
    NiftiFileWriter writer(path, image.Attributes(), image.ImageToWorld(), asked.datatype, asked.slope, asked.inter,
                           image.GetProvenance());
    writer.Write(v, n);
    writer.Commit();
    return;
  }
  const Storage chosen = ChooseStorage(image);
  const int datatype = chosen.datatype;
  const double slope = chosen.slope, inter = chosen.inter;
  const Storage* scale = slope != 1 || inter != 0 ? &chosen : nullptr;
  NiftiFileWriter writer(path, image.Attributes(), image.ImageToWorld(), datatype, slope, inter,
                         image.GetProvenance());
  if (VoxelTypeOf<T>() == datatype && !scale) {
    writer.Write(v, n);  // the held type is the stored one: straight from the buffer
  } else {
    const size_t bytes = static_cast<size_t>(BytesPerVoxel(datatype));
    auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kSliceVoxels * bytes);
    for (size_t i = 0; i < n; i += kSliceVoxels) {
      const size_t count = std::min(kSliceVoxels, n - i);
      Store(datatype, v + i, count, buffer.get(), scale);
      writer.Write(buffer.get(), count);
    }
  }
  writer.Commit();
}

}  // namespace

Storage StorageToWrite(const BaseImage& image) {
  return Visit(image, [&](const auto& typed) { return ChooseStorage(typed); });
}

void WriteNifti(const std::string& path, const BaseImage& image) {
  Visit(image, [&](const auto& typed) { WriteTyped(path, typed); });
}

// The container's file contract (image.h), on the writer.
void BaseImage::Write(const char* path) const { WriteNifti(path, *this); }

}  // namespace nimbo
