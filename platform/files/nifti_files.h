// How an image's name maps to its files, one rule for reading and writing:
// .nii and .nii.gz are one file; a .hdr/.img pair is a header file and a data
// file, named by either. Reading also takes gzipped pairs (.hdr.gz, .img.gz);
// writing makes none.
#pragma once

#include <string>

namespace nimbo {

struct ImageFiles {
  std::string header_path;
  std::string data_path;   // the same as header_path for a single file
  bool pair = false;
  bool compressed = false;  // writing: gzip the single file (.nii.gz)
};

// The files to read for path: for a pair given by either name, the partner
// is the plain name if it exists or no .gz version does, else the .gz name.
// Any other name is a single file, whatever its ending. Never throws.
ImageFiles FilesToRead(const std::string& path);

// The files a write to path makes: .nii.gz, .nii, or a pair named by .hdr or
// .img. Throws Error "<path>: unknown file type (...)" for any other name.
ImageFiles FilesToWrite(const std::string& path);

}  // namespace nimbo
