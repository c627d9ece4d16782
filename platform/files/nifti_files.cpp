/*
 * Works out by string matching which header and data path an image name stands for. A pair is
 * recognised by walking kPairEndings, cutting the ending off and attaching the partner's. Reading
 * asks the file system only whether the partner exists, so a missing file shows up when it is
 * opened.
 */
#include "nifti_files.h"

#include <unistd.h>

#include <cstring>

#include "error.h"
#include "nifti_header.h"

namespace nimbo {
namespace {

// The endings of a pair's two files.
struct PairEnding {
  const char* ending;
  bool header;  // names the header file (else the data file)
  bool gzipped;
};
constexpr PairEnding kPairEndings[] = {
    {".hdr", true, false}, {".hdr.gz", true, true}, {".img", false, false}, {".img.gz", false, true}};

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

ImageFiles FilesToRead(const std::string& path) {
  for (const PairEnding& p : kPairEndings) {
    if (!EndsWith(path, p.ending)) continue;
    const std::string stem = path.substr(0, path.size() - std::strlen(p.ending));
    std::string partner = stem + (p.header ? ".img" : ".hdr");
    // For "a.img.gz" with only "a.hdr.gz" beside it, the partner becomes "a.hdr.gz". When neither
    // exists, the plain name stays.
    if (!Exists(partner) && Exists(partner + ".gz")) partner += ".gz";
    return p.header ? ImageFiles{path, partner, true, false} : ImageFiles{partner, path, true, false};
  }
  return ImageFiles{path, path, false, false};
}

ImageFiles FilesToWrite(const std::string& path) {
  if (EndsWith(path, ".nii.gz")) return ImageFiles{path, path, false, true};
  if (EndsWith(path, ".nii")) return ImageFiles{path, path, false, false};
  for (const PairEnding& p : kPairEndings) {
    // Gzipped endings are passed over, so "a.hdr.gz" reaches the error below.
    if (p.gzipped || !EndsWith(path, p.ending)) continue;
    const std::string stem = path.substr(0, path.size() - std::strlen(p.ending));
    return ImageFiles{stem + ".hdr", stem + ".img", true, false};
  }
  throw FileError(path, "unknown file type (the name must end in .nii, .nii.gz, .hdr or .img)");
}

}  // namespace nimbo
