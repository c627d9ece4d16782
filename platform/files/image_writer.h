// Writing an image file piece by piece, for tools that stream: the header is
// known up front (grid, geometry, stored type) and the voxels follow in file
// order, so no volume needs to be held.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "error.h"
#include "image.h"
#include "image_reader.h"

namespace nimbo {

class AtomicFile;
class GzipDeflater;

class NiftiFileWriter {
 public:
  // Starts the file(s) for path (the ending picks .nii.gz, .nii or a
  // .hdr/.img pair) for a grid attr with world geometry image_to_world, voxels
  // stored as datatype (a NIfTI code of any voxel type; VoxelCode) with the
  // scale slope and inter (value = stored * slope + inter). The header
  // carries provenance's descrip and its history with the current step added
  // (HistoryToWrite, provenance.h). Until Commit the targets are untouched
  // (see AtomicFile). Throws Error ("<path>: <reason>"), also when the file
  // system has no room for the whole image (CheckRoomForImage).
  NiftiFileWriter(const std::string& path, const ImageAttributes& attr, const Matrix& image_to_world,
                  int datatype, double slope = 1, double inter = 0,
                  const Provenance& provenance = Provenance());
  ~NiftiFileWriter();
  NiftiFileWriter(const NiftiFileWriter&) = delete;
  NiftiFileWriter& operator=(const NiftiFileWriter&) = delete;

  // Appends count voxels of the stored type, in the machine's byte order
  // (x fastest, then y, z, t). Throws Error (disk full, say). The file is the
  // same byte for byte however the voxels are split over calls.
  void Write(const void* voxels, size_t count);

  // Ends the file and puts it in place (a pair as one, CommitPair in
  // atomic_file.h; later while commits are deferred). Call once, after every
  // voxel was written. Throws Error.
  void Commit();

 private:
  void Put(const uint8_t* bytes, size_t n);

  size_t bytes_per_voxel_;
  std::unique_ptr<AtomicFile> data_, header_;  // header_ for pairs only
  std::unique_ptr<GzipDeflater> deflater_;
  std::unique_ptr<uint8_t[]> slice_;
  size_t filled_ = 0;
};

// Writes image to path (BaseImage::Write): the ending picks the format; the
// stored type is the image's Storage when that holds every value (or asks
// for rounding), else the narrowest exact type; the header carries the
// image's provenance with the current step. Atomic. Throws Error
// ("<path>: ...").
void WriteNifti(const std::string& path, const BaseImage& image);

// The storage WriteNifti gives image: its own where that holds every value
// (slope and inter kept) or where its voxels are stored numbers
// (Storage::numbers), else the narrowest exact type (unscaled). Never throws.
Storage StorageToWrite(const BaseImage& image);

// Checks, before any work, that writing output (an image name, whose files
// are both of a .hdr/.img pair, or a picture's name) would replace no file
// of the image input (both files of a pair), which it would destroy while
// reading it. Throws Error "<output file>: is the same file as the input
// <input file>; ...".
void CheckOutputIsNotInput(const std::string& output, const std::string& input);

// Checks, before any voxel is made, that the file system the image file(s)
// for path would be written on has room for voxel_bytes of voxels (and a
// header): an uncompressed file takes them all, a compressed one at least
// the least deflate can make of them (kMaxDeflateRatio, gzip.h). Throws
// FileError(<data file>, "the image needs N, more than the M free on its
// file system"); never when the file system does not say what is free.
void CheckRoomForImage(const std::string& path, uint64_t voxel_bytes);

// Locks the image at path (the header file of a pair) for a rewrite in
// place, as LockForRewrite (atomic_file.h): waits while another run rewrites
// it, and holds it until the run ends. Never throws.
void LockImageForRewrite(const std::string& path);

}  // namespace nimbo
