#include "image_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include <nifti1.h>

#include "atomic_file.h"
#include "error.h"
#include "gzip.h"
#include "image_writer.h"
#include "nifti_files.h"
#include "nifti_header.h"

namespace nimbo {

// An open file descriptor, closed when destroyed.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { Reset(); }

  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The bytes of one file, read front to back; gzip is recognised by its magic
// number whatever the name says. Errors name the file.
class ByteSource {
 public:
  explicit ByteSource(const std::string& path) : path_(path), fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat st {};
    if (fd_.get() < 0 || fstat(fd_.get(), &st) != 0) {
      const int err = errno;
      throw FileError(path, std::strerror(err), err);
    }
    if (S_ISDIR(st.st_mode)) throw FileError(path, "is a directory", EISDIR);
    uint8_t magic[2];
    const size_t got = RawRead(magic, 2);
    if (LooksGzipped(magic, got)) {
      // Inflated as it is read, through the inflater's window.
      inflater_ = std::make_unique<GzipInflater>(
          magic, got, [this](uint8_t* out, size_t n) { return RawRead(out, n); });
      size_ = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : UINT64_MAX;
    } else {
      pending_.assign(magic, magic + got);
      size_ = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : UINT64_MAX;
    }
  }

  bool gzipped() const { return inflater_ != nullptr; }
  // Size of the file on disk (compressed size for gzip).
  uint64_t file_size() const { return size_; }
  // Payload bytes consumed so far.
  uint64_t position() const { return position_; }
  const std::string& path() const { return path_; }

  // Fills out[0..n); returns fewer bytes only at the end of the data.
  size_t Read(uint8_t* out, size_t n) {
    size_t got = 0;
    try {
      if (inflater_) {
        got = inflater_->Read(out, n);
      } else {
        const size_t first = std::min(n, pending_.size());
        if (first > 0) std::memcpy(out, pending_.data(), first);  // data() is null when empty
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(first));
        got = first + RawRead(out + first, n - first);
      }
    } catch (const Error& e) {
      if (!e.file().empty()) throw;  // a failed read names the file already
      throw FileError(path_, e.what());
    }
    position_ += got;
    return got;
  }

  // Skips n payload bytes; false when the data end first.
  bool Skip(uint64_t n) {
    uint8_t buf[1 << 14];
    while (n > 0) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(n, sizeof buf));
      if (Read(buf, want) != want) return false;
      n -= want;
    }
    return true;
  }

  // Passes over the next n payload bytes; returns how many (fewer only at the
  // end of the data). An uncompressed regular file is seeked through, up to
  // its present end; other files are read.
  uint64_t Pass(uint64_t n) {
    uint64_t done = std::min<uint64_t>(n, pending_.size());
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(done));
    position_ += done;
    struct stat st {};
    if (!inflater_ && done < n && fstat(fd_.get(), &st) == 0 && S_ISREG(st.st_mode)) {
      const off_t at = lseek(fd_.get(), 0, SEEK_CUR);
      if (at >= 0) {
        const uint64_t from = static_cast<uint64_t>(at), end = static_cast<uint64_t>(st.st_size);
        const uint64_t seek = std::min(n - done, end > from ? end - from : 0);
        if (lseek(fd_.get(), static_cast<off_t>(from + seek), SEEK_SET) >= 0) {
          position_ += seek, done += seek;
          if (done < n) return done;  // the file ends here
        }
      }
    }
    std::vector<uint8_t> scratch;
    while (done < n) {
      if (scratch.empty()) scratch.resize(size_t{1} << 18);
      const size_t want = static_cast<size_t>(std::min<uint64_t>(n - done, scratch.size()));
      const size_t got = Read(scratch.data(), want);
      done += got;
      if (got < want) break;
    }
    return done;
  }

  // Checks the gzip trailer (CRC and length) when the member ends soon after
  // what was read (GzipInflater::Finish).
  void Finish() {
    if (!inflater_) return;
    try {
      inflater_->Finish(size_t{1} << 16);
    } catch (const Error& e) {
      if (!e.file().empty()) throw;  // a failed read names the file already
      throw FileError(path_, e.what());
    }
  }

  // Maps the next bytes payload bytes of an uncompressed regular file into
  // memory, copy-on-write, and passes over them: the page cache is used as
  // it is, with no copy and no fresh pages to clear. Returns the address of
  // the first byte, to be unmapped through VoxelFree{bytes, *lead}, or
  // nullptr (nothing consumed) when the file is compressed, not a regular
  // file, shorter than asked, or the mapping fails. Never throws.
  void* Map(uint64_t bytes, size_t* lead) {
    if (inflater_ || size_ == UINT64_MAX || bytes == 0 || position_ > size_ || bytes > size_ - position_)
      return nullptr;
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const uint64_t start = position_ / page * page;
    *lead = static_cast<size_t>(position_ - start);
    if (bytes > SIZE_MAX - *lead) return nullptr;
    void* p = mmap(nullptr, static_cast<size_t>(bytes) + *lead, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd_.get(),
                   static_cast<off_t>(start));
    if (p == MAP_FAILED) return nullptr;
    const uint64_t read_ahead = std::min<uint64_t>(bytes, pending_.size());
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(read_ahead));
    if (pending_.empty()) lseek(fd_.get(), static_cast<off_t>(position_ + bytes), SEEK_SET);
    position_ += bytes;
    return static_cast<uint8_t*>(p) + *lead;
  }

 private:
  size_t RawRead(uint8_t* out, size_t n) {
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::read(fd_.get(), out + got, n - got);
      if (r < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        throw FileError(path_, std::string("read failed: ") + std::strerror(err), err);
      }
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  }

  std::string path_;
  FileDescriptor fd_;  // closed on every way out, a throwing constructor too
  uint64_t size_ = 0;
  uint64_t position_ = 0;
  std::vector<uint8_t> pending_;
  std::unique_ptr<GzipInflater> inflater_;
};

namespace {

// The history in the extensions that follow the header just read from
// source: in a single file up to the voxels, in a pair's .hdr to its end.
std::vector<std::string> ReadHistory(ByteSource& source, uint64_t vox_offset, int header_bytes, bool swapped,
                                     bool single) {
  std::vector<std::string> history;
  const uint64_t area = single ? vox_offset - static_cast<uint64_t>(header_bytes) : UINT64_MAX;
  ReadNiftiExtensions(area, swapped, [&](uint8_t* out, size_t n) { return source.Read(out, n); }, history);
  return history;
}

// Where the voxel data start, for messages: " from byte 352", or "" at 0.
std::string VoxelStart(uint64_t vox_offset) {
  return vox_offset ? " from byte " + std::to_string(vox_offset) : "";
}

// One stored value of type S from in (file byte order swapped when asked).
template <class S>
inline S Load(const uint8_t* in, bool swap) {
  S v;
  if constexpr (sizeof(S) == 1) {
    std::memcpy(&v, in, 1);
  } else {
    using U = std::conditional_t<sizeof(S) == 2, uint16_t,
                                 std::conditional_t<sizeof(S) == 4, uint32_t, uint64_t>>;
    U u;
    std::memcpy(&u, in, sizeof(S));
    if (swap) {
      if constexpr (sizeof(S) == 2) u = __builtin_bswap16(u);
      if constexpr (sizeof(S) == 4) u = __builtin_bswap32(u);
      if constexpr (sizeof(S) == 8) u = __builtin_bswap64(u);
    }
    std::memcpy(&v, &u, sizeof(S));
  }
  return v;
}

// n stored values of type S to T, through double (scaled when asked).
template <class S, class T>
void Convert(const uint8_t* in, size_t n, T* out, bool swap, bool scaled, const NiftiHeader& h) {
  if (scaled) {
    for (size_t i = 0; i < n; ++i)
      out[i] = static_cast<T>(static_cast<double>(Load<S>(in + i * sizeof(S), swap)) * h.slope + h.inter);
    return;
  }
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<T>(static_cast<double>(Load<S>(in + i * sizeof(S), swap)));
}

template <class T>
void ConvertVoxels(const NiftiHeader& h, bool scaled, const uint8_t* in, size_t n, T* out) {
  const bool swap = h.swapped;
  switch (h.datatype) {
    case DT_UINT8: return Convert<uint8_t>(in, n, out, swap, scaled, h);
    case DT_INT8: return Convert<int8_t>(in, n, out, swap, scaled, h);
    case DT_UINT16: return Convert<uint16_t>(in, n, out, swap, scaled, h);
    case DT_INT16: return Convert<int16_t>(in, n, out, swap, scaled, h);
    case DT_UINT32: return Convert<uint32_t>(in, n, out, swap, scaled, h);
    case DT_INT32: return Convert<int32_t>(in, n, out, swap, scaled, h);
    case DT_UINT64: return Convert<uint64_t>(in, n, out, swap, scaled, h);
    case DT_INT64: return Convert<int64_t>(in, n, out, swap, scaled, h);
    case DT_FLOAT32: return Convert<float>(in, n, out, swap, scaled, h);
    case DT_FLOAT64: return Convert<double>(in, n, out, swap, scaled, h);
  }
}

// Reverses the byte order of n values of type T in place.
template <class T>
void SwapInPlace(T* v, size_t n) {
  if constexpr (sizeof(T) > 1) {
    for (size_t i = 0; i < n; ++i) v[i] = Load<T>(reinterpret_cast<const uint8_t*>(v + i), true);
  }
}

}  // namespace

ImageReader::ImageReader() = default;
ImageReader::~ImageReader() = default;

bool ImageReader::Scales() const { return header_->scaled && !numbers_; }

void ImageReader::ReadStoredNumbers() {
  if (used_) throw FileError(path_, "stored numbers asked for after voxels were read");
  numbers_ = true;
}

template <class T>
Storage ImageReader::HeldStorage() const {
  const NiftiHeader& h = *header_;
  if (!numbers_) return Storage{h.datatype, h.slope, h.inter};
  // Stored numbers are marked as such in the type they are stored in; in
  // another they are plain numbers, whose scale is the caller's to apply.
  if (VoxelTypeOf<T>() == h.datatype) return Storage{h.datatype, h.slope, h.inter, false, true};
  return Storage{h.datatype};
}

std::unique_ptr<ImageReader> ImageReader::TryNew(const char* path_arg) {
  std::unique_ptr<ImageReader> reader(new ImageReader());
  reader->path_ = path_arg;
  const std::string& path = reader->path_;

  const ImageFiles files = FilesToRead(path);
  const bool single = !files.pair;
  const std::string& header_path = files.header_path;
  const std::string& data_path = files.data_path;

  auto source = std::make_unique<ByteSource>(header_path);
  uint8_t bytes[kMaxHeaderBytes];
  size_t got = source->Read(bytes, 4);
  try {
    if (got == 4) {
      bool swapped;
      got += source->Read(bytes + 4, static_cast<size_t>(NiftiHeaderBytes(bytes, swapped)) - 4);
    }
    reader->header_ = std::make_unique<NiftiHeader>(ParseNiftiHeader(bytes, got, single));
  } catch (const Error& e) {
    if (!e.file().empty()) throw;  // the source's own, naming the file already
    throw FileError(header_path, e.what());
  }
  reader->header_bytes_.assign(bytes, bytes + got);
  reader->header_path_ = header_path;
  reader->data_path_ = data_path;
  const NiftiHeader& h = *reader->header_;
  reader->provenance_.descrip = h.descrip;
  reader->provenance_.history = ReadHistory(*source, h.vox_offset, h.header_bytes, h.swapped, single);

  reader->header_gzipped_ = source->gzipped();
  reader->header_file_bytes_ = source->file_size();
  if (!single) source = std::make_unique<ByteSource>(data_path);
  // The data must fit in the file; whether they fit in memory is decided
  // where they are held, in the type they are held in.
  uint64_t needed;
  if (__builtin_add_overflow(h.vox_offset, h.data_bytes, &needed))
    throw FileError(data_path, "image size overflows (dimensions too large)");
  if (source->gzipped()) {
    uint64_t most = UINT64_MAX;  // unknown for a pipe
    if (source->file_size() != UINT64_MAX &&
        __builtin_mul_overflow(source->file_size(), kMaxDeflateRatio, &most))
      most = UINT64_MAX;
    most = most > UINT64_MAX - 4096 ? UINT64_MAX : most + 4096;  // slack for the gzip header and trailer
    if (needed > most)
      throw FileError(data_path, "truncated or corrupt: the voxel data need " + std::to_string(h.data_bytes) +
                                     " bytes" + VoxelStart(h.vox_offset) + ", more than the file's " +
                                     std::to_string(source->file_size()) + " compressed bytes can hold");
  } else if (source->file_size() != UINT64_MAX && needed > source->file_size()) {
    const uint64_t size = source->file_size();
    if (size < h.vox_offset)
      throw FileError(data_path, "truncated: the voxel data start at byte " + std::to_string(h.vox_offset) +
                                     " (vox_offset), the file holds " + std::to_string(size) + " bytes");
    throw FileError(data_path, "truncated: the voxel data need " + std::to_string(h.data_bytes) + " bytes" +
                                   VoxelStart(h.vox_offset) + ", the file holds " +
                                   std::to_string(size - h.vox_offset) + " of them");
  }
  if (!source->Skip(h.vox_offset - source->position()))
    throw FileError(data_path, "truncated: the file ends before vox_offset");
  reader->data_ = std::move(source);
  return reader;
}

template <class T>
void ImageReader::ReadBlock(T* out, size_t count) {
  if (held_) {
    // From the held buffer at the next voxel: a copy in the same type, a cast
    // through double otherwise; the numbers a scaled storage stores for the
    // values when those are asked for (ReadStoredNumbers).
    const NiftiHeader& h = *header_;
    const Storage scale{h.datatype, h.slope, h.inter};
    Visit(*held_, [&](const auto& image) {
      const auto* from = image.Data() + held_at_;
      using S = std::remove_cvref_t<decltype(*from)>;
      if (numbers_ && h.scaled) {
        for (size_t i = 0; i < count; ++i) {
          const double v = static_cast<double>(from[i]);
          out[i] = StoredNumber<T>(scale, v).value_or(static_cast<T>(std::nearbyint((v - h.inter) / h.slope)));
        }
      } else if constexpr (std::is_same_v<S, T>) {
        std::memcpy(out, from, count * sizeof(T));
      } else {
        for (size_t i = 0; i < count; ++i) out[i] = static_cast<T>(static_cast<double>(from[i]));
      }
    });
    held_at_ += count;
    return;
  }
  const NiftiHeader& h = *header_;
  const size_t bpv = static_cast<size_t>(h.bytes_per_voxel);
  auto check = [&](size_t want, size_t got) {
    if (got != want) {
      read_bytes_ += got;
      throw FileError(data_->path(), "truncated: voxel data end after " + std::to_string(read_bytes_) +
                                         " of " + std::to_string(h.data_bytes) + " bytes");
    }
    read_bytes_ += got;
  };
  if (!Scales() && VoxelTypeOf<T>() == h.datatype) {
    // The file's own type: straight into place, byte order fixed in place.
    const size_t bytes = count * sizeof(T);
    check(bytes, data_->Read(reinterpret_cast<uint8_t*>(out), bytes));
    if (h.swapped) SwapInPlace(out, count);
    return;
  }
  constexpr size_t kChunkVoxels = size_t{1} << 16;
  const size_t chunk = std::min(kChunkVoxels, count);
  if (raw_size_ < chunk * bpv) {
    raw_ = std::make_unique_for_overwrite<uint8_t[]>(chunk * bpv);
    raw_size_ = chunk * bpv;
  }
  for (size_t i = 0; i < count; i += chunk) {
    const size_t n = std::min(chunk, count - i);
    check(n * bpv, data_->Read(raw_.get(), n * bpv));
    ConvertVoxels(h, Scales(), raw_.get(), n, out + i);
  }
}

template <class T>
void ImageReader::ReadInto(GenericImage<T>& image) {
  if (used_) throw FileError(path_, "image already read");
  used_ = true;
  const NiftiHeader& h = *header_;
  const size_t n = h.attr.NumberOfVoxels();
  // The memory rule, for a mapped file as for a buffer: the bytes held are
  // n voxels of T.
  const auto refuse = [&] {
    uint64_t bytes;
    if (__builtin_mul_overflow(static_cast<uint64_t>(n), sizeof(T), &bytes)) bytes = UINT64_MAX;
    throw FileError(held_ ? path_ : data_->path(), "image of " + std::to_string(n) + " voxels needs " + MemoryNeeded(bytes));
  };
  if (!CanHold(n, sizeof(T))) refuse();
  TypedBuffer<T> voxels;
  if (held_) {
    voxels = AllocateVoxels<T>(n);
    ReadBlock(voxels.get(), n);
    image = GenericImage<T>(h.attr, h.image_to_world, HeldStorage<T>(), std::move(voxels), provenance_);
    return;
  }
  // A large uncompressed file of this very type and byte order is mapped
  // rather than read: its voxels are already as they must be held (under
  // AddressSanitizer every buffer stays on the heap).
  size_t lead = 0;
  const size_t bytes = n * sizeof(T);
  if (!Scales() && !h.swapped && VoxelTypeOf<T>() == h.datatype && !kAddressSanitizer &&
      bytes >= kMapFromBytes && data_->position() % alignof(T) == 0) {
    InstallSignalCleanup();  // a file cut short under the mapping ends the run with a message
    if (void* p = data_->Map(bytes, &lead)) {
      image = GenericImage<T>(h.attr, h.image_to_world, HeldStorage<T>(),
                              TypedBuffer<T>(static_cast<T*>(p), VoxelFree{bytes, lead}), provenance_);
      return;
    }
  }
  try {
    voxels = AllocateVoxels<T>(n);
  } catch (const std::bad_alloc&) {
    refuse();
  }
  // Slices of a few MiB, so that a truncated file is reported as it is met.
  constexpr size_t kSliceBytes = size_t{8} << 20;
  const size_t slice = std::max<size_t>(1, kSliceBytes / sizeof(T));
  for (size_t i = 0; i < n; i += slice) ReadBlock(voxels.get() + i, std::min(slice, n - i));
  data_->Finish();

  image = GenericImage<T>(h.attr, h.image_to_world, HeldStorage<T>(), std::move(voxels), provenance_);
}

template <class T>
size_t ImageReader::ReadNext(T* out, size_t n) {
  if (!streaming_) {
    if (used_) throw FileError(path_, "image already read");
    used_ = streaming_ = true;
  }
  const uint64_t left = header_->attr.NumberOfVoxels() - streamed_;
  const size_t count = static_cast<size_t>(std::min<uint64_t>(n, left));
  ReadBlock(out, count);
  streamed_ += count;
  if (streamed_ == header_->attr.NumberOfVoxels() && count && data_) data_->Finish();
  return count;
}

void ImageReader::ReadThrough() {
  if (held_) {  // nothing to check in memory
    SkipNext(UINT64_MAX);
    return;
  }
  // In the type that holds the values (the file's own, unless scaled).
  VisitVoxelType(ValueType(), [&](auto type) {
    using T = typename decltype(type)::type;
    constexpr size_t kBlock = size_t{1} << 16;
    auto block = std::make_unique_for_overwrite<T[]>(kBlock);
    while (ReadNext(block.get(), kBlock) > 0) {
    }
  });
}

uint64_t ImageReader::SkipNext(uint64_t n) {
  if (!streaming_) {
    if (used_) throw FileError(path_, "image already read");
    used_ = streaming_ = true;
  }
  const NiftiHeader& h = *header_;
  const uint64_t count = std::min<uint64_t>(n, h.attr.NumberOfVoxels() - streamed_);
  if (held_) {
    held_at_ += count;
    streamed_ += count;
    return count;
  }
  const uint64_t bytes = count * static_cast<uint64_t>(h.bytes_per_voxel);
  const uint64_t got = data_->Pass(bytes);
  read_bytes_ += got;
  if (got != bytes)
    throw FileError(data_->path(), "truncated: voxel data end after " + std::to_string(read_bytes_) + " of " +
                                       std::to_string(h.data_bytes) + " bytes");
  streamed_ += count;
  if (streamed_ == h.attr.NumberOfVoxels() && count) data_->Finish();
  return count;
}

const ImageAttributes& ImageReader::Attributes() const { return header_->attr; }
const Matrix& ImageReader::ImageToWorld() const { return header_->image_to_world; }
int ImageReader::StoredDataType() const { return header_->datatype; }
int ImageReader::ValueType() const { return Scales() ? kFloat64 : header_->datatype; }
Storage ImageReader::StoredAs() const { return Storage{header_->datatype, header_->slope, header_->inter}; }

ImageHeaderFacts ImageReader::HeaderFacts() const {
  ImageHeaderFacts facts;
  if (held_) {
    // The facts of the single uncompressed file the image would be written
    // as, its history as it stands.
    const Storage s = StorageToWrite(*held_);
    const Provenance& p = held_->GetProvenance();
    const std::string header =
        BuildNiftiHeader(held_->Attributes(), held_->ImageToWorld(), s.datatype, false, s.slope, s.inter, p.descrip,
                         p.history);
    try {
      DescribeNiftiHeader(reinterpret_cast<const uint8_t*>(header.data()), header.size(), true, facts);
    } catch (const Error& e) {
      throw FileError(path_, e.what());
    }
    facts.header_path = facts.data_path = path_;
    facts.history = p.history;
    facts.header_file_bytes = facts.data_file_bytes =
        header.size() + held_->Attributes().NumberOfVoxels() * static_cast<uint64_t>(facts.bitpix / 8);
    return facts;
  }
  facts.pair = header_path_ != data_path_;
  facts.header_path = header_path_;
  facts.data_path = data_path_;
  try {
    DescribeNiftiHeader(header_bytes_.data(), header_bytes_.size(), !facts.pair, facts);
  } catch (const Error& e) {
    throw FileError(header_path_, e.what());
  }
  facts.history = provenance_.history;
  facts.header_gzipped = header_gzipped_;
  facts.header_file_bytes = header_file_bytes_;
  facts.data_gzipped = data_->gzipped();
  facts.data_file_bytes = data_->file_size();
  return facts;
}

std::unique_ptr<BaseImage> ImageReader::Run() {
  // Values are the stored values: a scaled file becomes doubles, unless the
  // stored numbers were asked for.
  return VisitVoxelType(ValueType(), [&](auto type) -> std::unique_ptr<BaseImage> {
    auto image = std::make_unique<GenericImage<typename decltype(type)::type>>();
    ReadInto(*image);
    return image;
  });
}

const void* ImageReader::HeldVoxels() const {
  // Scaled values are not the stored numbers asked for.
  return held_ && held_->VoxelType() == ValueType() && !(numbers_ && header_->scaled) ? held_->VoxelData() : nullptr;
}

std::shared_ptr<const BaseImage> ImageReader::Hold() {
  if (HeldVoxels()) {  // stored numbers of an unscaled image are its values
    if (used_) throw FileError(path_, "image already read");
    used_ = true;
    return held_;
  }
  return Run();
}

std::unique_ptr<ImageReader> ImageReader::Holding(std::shared_ptr<const BaseImage> image, const std::string& name) {
  std::unique_ptr<ImageReader> reader(new ImageReader());
  reader->path_ = name;
  auto h = std::make_unique<NiftiHeader>();
  h->attr = image->Attributes();
  h->image_to_world = image->ImageToWorld();
  const Storage& s = image->StoredAs();
  const int type = image->VoxelType();
  const bool scaled = (type == kFloat32 || type == kFloat64) && s.datatype && BytesPerVoxel(s.datatype) &&
                      (s.slope != 1 || s.inter != 0) && std::isfinite(s.slope) && s.slope != 0;
  h->datatype = scaled ? s.datatype : type;
  h->bytes_per_voxel = BytesPerVoxel(h->datatype);
  h->scaled = scaled;
  h->slope = scaled ? s.slope : 1;
  h->inter = scaled ? s.inter : 0;
  h->descrip = image->GetProvenance().descrip;
  reader->header_ = std::move(h);
  reader->provenance_ = image->GetProvenance();
  reader->held_ = std::move(image);
  return reader;
}

std::unique_ptr<BaseImage> ReadImage(const char* path) { return ImageReader::TryNew(path)->Run(); }

// The container's file contract (image.h), on the reader.

template <class T>
void GenericImage<T>::Read(const char* path) {
  ImageReader::TryNew(path)->ReadInto(*this);
}

void InitializeIOLibrary() { InitializeNiftiLibrary(); }

template size_t ImageReader::ReadNext(uint8_t*, size_t);
template size_t ImageReader::ReadNext(int8_t*, size_t);
template size_t ImageReader::ReadNext(uint16_t*, size_t);
template size_t ImageReader::ReadNext(int16_t*, size_t);
template size_t ImageReader::ReadNext(uint32_t*, size_t);
template size_t ImageReader::ReadNext(int32_t*, size_t);
template size_t ImageReader::ReadNext(uint64_t*, size_t);
template size_t ImageReader::ReadNext(int64_t*, size_t);
template size_t ImageReader::ReadNext(float*, size_t);
template size_t ImageReader::ReadNext(double*, size_t);
template void ImageReader::ReadInto(GenericImage<uint8_t>&);
template void ImageReader::ReadInto(GenericImage<int8_t>&);
template void ImageReader::ReadInto(GenericImage<uint16_t>&);
template void ImageReader::ReadInto(GenericImage<int16_t>&);
template void ImageReader::ReadInto(GenericImage<uint32_t>&);
template void ImageReader::ReadInto(GenericImage<int32_t>&);
template void ImageReader::ReadInto(GenericImage<uint64_t>&);
template void ImageReader::ReadInto(GenericImage<int64_t>&);
template void ImageReader::ReadInto(GenericImage<float>&);
template void ImageReader::ReadInto(GenericImage<double>&);
template void GenericImage<uint8_t>::Read(const char*);
template void GenericImage<int8_t>::Read(const char*);
template void GenericImage<uint16_t>::Read(const char*);
template void GenericImage<int16_t>::Read(const char*);
template void GenericImage<uint32_t>::Read(const char*);
template void GenericImage<int32_t>::Read(const char*);
template void GenericImage<uint64_t>::Read(const char*);
template void GenericImage<int64_t>::Read(const char*);
template void GenericImage<float>::Read(const char*);
template void GenericImage<double>::Read(const char*);

}  // namespace nimbo
