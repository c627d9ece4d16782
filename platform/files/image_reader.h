// Reading NIfTI files: .nii, .nii.gz, and .hdr/.img pairs (.img.gz too),
// NIfTI-1 and NIfTI-2 headers in either byte order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image.h"

namespace nimbo {

// What the header of an image file says, for tools that show it (info;
// ImageReader::HeaderFacts).
// Read-only: nothing here changes how images are read.
struct ImageHeaderFacts {
  std::string header_path, data_path;  // the same file unless a .hdr/.img pair
  bool pair = false;                   // .hdr/.img pair
  bool header_gzipped = false, data_gzipped = false;  // by content, not by name
  uint64_t header_file_bytes = 0, data_file_bytes = 0;  // sizes on disk
  int version = 1;                     // NIfTI-1 or NIfTI-2
  bool big_endian = false;             // byte order of the file
  int ndim = 0;                        // dim[0]
  int64_t dim[8] = {};                 // dim[1..ndim] as stored
  double pixdim[8] = {};               // as stored
  int xyz_units = 0, time_units = 0;   // NIFTI_UNITS_* codes
  int datatype = 0, bitpix = 0;        // stored voxel type
  std::string datatype_name;           // "int16", "float32", ...
  double scl_slope = 0, scl_inter = 0;  // as stored
  bool scaled = false;                 // whether the reader applies them
  double slope = 1, inter = 0;         // as the reader applies them
  double cal_min = 0, cal_max = 0;
  int intent_code = 0;
  std::string intent_name, descrip, aux_file;
  int qform_code = 0, sform_code = 0;
  Matrix qform, sform;                 // as stored; meaningful when the code is above 0
  double qfac = 1;
  uint64_t vox_offset = 0;
  std::vector<std::string> history;    // lines of the comment extensions (provenance.h)
  ImageAttributes attr;                // grid and geometry as the reader gives them
  Matrix image_to_world;               // the world geometry the reader uses
};

struct NiftiHeader;
class ByteSource;

// The source of an image a tool reads: a NIfTI file, or an image already
// held in memory (Holding), which streams from its buffer through the same
// calls, so that kernels never see which one they read.
class ImageReader {
 public:
  // Opens path and parses and checks its header. Returns a new reader, owned
  // by the caller; never returns null. Throws Error ("<path>: <reason>") when
  // the file is missing, unreadable, or not a supported NIfTI file, when its
  // sizes overflow, or when the file is too short for the voxels the header
  // gives. No size is refused for want of memory: that is decided when
  // voxels are held (Run, ReadInto), and a reader that streams holds none.
  static std::unique_ptr<ImageReader> TryNew(const char* path);
  // A source over image, held by the caller (shared, never changed), named
  // name in messages. Its values are the image's voxels; a float image with
  // a scaled storage counts as a scaled file of that storage (values read as
  // doubles), any other as unscaled in its own voxel type. Never throws.
  static std::unique_ptr<ImageReader> Holding(std::shared_ptr<const BaseImage> image, const std::string& name);
  ~ImageReader();

  // The file's path, or a held image's name.
  const std::string& Name() const { return path_; }
  // Whether the voxels are held in memory (Holding).
  bool Held() const { return held_ != nullptr; }
  // The held voxels when they are of the value type (ValueType), for a
  // reader that walks them in place; null for a file or another type. The
  // caller then passes them (SkipNext) so that the source counts as read.
  const void* HeldVoxels() const;

  // Reads the voxels, as Run does, without a copy for a held image whose
  // voxels are of the value type. Throws Error as Run does.
  std::shared_ptr<const BaseImage> Hold();

  // Reads the voxels. Returns a new image, owned by the caller, of the
  // file's stored voxel type (GenericImage<int16_t> for an int16 file, say),
  // or of doubles when the file has a scale factor, so that every voxel's
  // value is the value the file means; never null. Throws Error
  // ("<path>: <reason>") as ReadInto does.
  std::unique_ptr<BaseImage> Run();

  // Reads the voxels into image, each value cast to T (from the file's own
  // type straight into place). Throws Error ("<path>: <reason>") on
  // truncated or corrupt data, when the reader was used before, and "image
  // of N voxels needs B GiB, more than this machine has (M GiB of memory and
  // swap)" when N voxels of T cannot be held (CanHold, MemoryNeeded in
  // voxel_memory.h); image is
  // unchanged when Error is thrown. A large uncompressed file of type T in
  // the machine's byte order is mapped, not copied; the image owns the
  // mapping.
  template <class T>
  void ReadInto(GenericImage<T>& image);

  // Streaming: the grid, world geometry and stored type the header gives,
  // and the next voxels (x fastest, all frames) as T, each value taken
  // through double with the file's scaling applied (so ReadNext<ValueType()>
  // copies the stored values as they are). Returns how many were read: n, or
  // fewer at the end of the image (0 then). Throws Error on truncated or
  // corrupt data. Use instead of Run or ReadInto.
  const ImageAttributes& Attributes() const;
  const Matrix& ImageToWorld() const;
  int StoredDataType() const;
  // The type that holds every value exactly, as Run returns it: the stored
  // type, or kFloat64 for a scaled file.
  int ValueType() const;
  // The file's storage (stored type and the scale the reader applies), as
  // an image Run returns carries it.
  Storage StoredAs() const;
  template <class T>
  size_t ReadNext(T* out, size_t n);
  // For tools that move voxels without changing them: from now on the
  // reader gives the numbers the file stores, unscaled, so that they are
  // copied bit for bit (64-bit integers beyond 2^53 and scaled floats too).
  // ValueType() becomes the stored type; ReadNext<stored type> moves the
  // numbers as they are; Run's image holds them with its storage marked
  // Storage::numbers, so that writing it puts them back with the file's
  // scale. StoredAs() stays the file's storage. Call before any voxel is
  // read (Error otherwise).
  void ReadStoredNumbers();
  // The file's descrip and history (provenance.h), which a streamed output
  // carries on.
  const Provenance& GetProvenance() const { return provenance_; }
  // What the header says, from the bytes this reader read: the file is not
  // opened again, so a pipe is read once. The header was checked by TryNew.
  // For a held image: the facts of the uncompressed .nii it would be written
  // as (sizes included), its path the image's name. Throws Error only for a
  // held image no header can describe.
  ImageHeaderFacts HeaderFacts() const;
  // Reads the rest of the voxels without keeping them, so that truncated or
  // corrupt data are refused as a full read would refuse them. Throws Error.
  void ReadThrough();
  // Streaming: passes over the next n voxels (fewer at the end of the image)
  // without converting them; returns how many. An uncompressed file is
  // seeked through, a compressed one inflated, so that passing the last voxel
  // checks the data as ReadNext does. Throws Error on truncated or corrupt
  // data.
  uint64_t SkipNext(uint64_t n);

 private:
  ImageReader();
  // Reads the next count voxels of the file into out as T. Throws Error.
  template <class T>
  void ReadBlock(T* out, size_t count);
  // Whether values are scaled as they are read.
  bool Scales() const;
  // The storage an image of T read from this file carries.
  template <class T>
  Storage HeldStorage() const;

  std::string path_;
  std::unique_ptr<NiftiHeader> header_;
  // For HeaderFacts: the header's bytes and files as they were read.
  std::vector<uint8_t> header_bytes_;
  std::string header_path_, data_path_;
  bool header_gzipped_ = false;
  uint64_t header_file_bytes_ = 0;
  Provenance provenance_;
  std::unique_ptr<ByteSource> data_;  // positioned at the first voxel byte; null when held
  std::shared_ptr<const BaseImage> held_;  // the voxels of a held source
  bool used_ = false, streaming_ = false;
  bool numbers_ = false;              // ReadStoredNumbers
  uint64_t streamed_ = 0;             // voxels passed by ReadNext and SkipNext
  size_t held_at_ = 0;                // next voxel of a held image
  uint64_t read_bytes_ = 0;           // voxel bytes read so far
  std::unique_ptr<uint8_t[]> raw_;    // conversion buffer
  size_t raw_size_ = 0;
};

// Reads the image file at path into an image of its stored type (see
// ImageReader::Run); the caller owns it, never null. Throws Error
// ("<path>: <reason>") as TryNew and Run do.
std::unique_ptr<BaseImage> ReadImage(const char* path);

}  // namespace nimbo
