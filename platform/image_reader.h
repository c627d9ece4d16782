// Reading NIfTI files: .nii, .nii.gz, and .hdr/.img pairs (.img.gz too),
// NIfTI-1 and NIfTI-2 headers in either byte order.
#pragma once

#include <memory>
#include <string>

#include "image.h"

namespace nimbo {

struct NiftiHeader;
class ByteSource;

class ImageReader {
 public:
  // Opens path and parses and checks its header. Returns a new reader, owned
  // by the caller; never returns null. Throws Error ("<path>: <reason>") when
  // the file is missing, unreadable, or not a supported NIfTI file.
  static ImageReader* TryNew(const char* path);
  ~ImageReader();

  // Reads the voxels. Returns a new image, owned by the caller, that records
  // the file's stored voxel type. Throws Error on truncated or corrupt data.
  BaseImage* Run();

  // Reads the voxels into image; image is unchanged when Error is thrown.
  void ReadInto(GenericImage<double>& image);

 private:
  ImageReader();

  std::string path_;
  std::unique_ptr<NiftiHeader> header_;
  std::unique_ptr<ByteSource> data_;  // positioned at the first voxel byte
  bool used_ = false;
};

}  // namespace nimbo
