// NIfTI header rules, in both directions: parsing and checking a header
// from its bytes (ImageReader, info) and building one for a grid (writing).
// Internal to the platform. File naming is nifti_files.h, writing
// image_writer.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "image.h"

namespace nimbo {

// What a parsed and checked header says about the voxel data.
struct NiftiHeader {
  ImageAttributes attr;
  Matrix image_to_world;        // as the file gives it, not rebuilt
  int datatype = 0;             // NIfTI DT_* code
  int bytes_per_voxel = 0;
  bool swapped = false;         // file byte order differs from ours
  bool scaled = false;          // apply value * slope + inter
  double slope = 1, inter = 0;
  uint64_t vox_offset = 0;      // first voxel byte in the data file
  uint64_t data_bytes = 0;      // bytes of voxel data the grid needs
  int header_bytes = 0;         // 348 (NIfTI-1) or 540 (NIfTI-2)
  std::string descrip;          // as stored, without the NULs that end it
};

// Size of the largest header; read at least this many bytes (or the whole
// file when shorter) before calling ParseNiftiHeader.
constexpr int kMaxHeaderBytes = 540;

// From the first 4 bytes of a file (sizeof_hdr), the header's size: 348
// (NIfTI-1) or 540 (NIfTI-2), and whether its byte order differs from ours.
// Throws Error (reason only) when they are neither, in either byte order.
int NiftiHeaderBytes(const uint8_t first4[4], bool& swapped);

// Whether s ends with tail.
bool EndsWith(const std::string& s, const std::string& tail);

// Parses and checks a header from bytes[0..size). single_file: the voxels
// follow the header in the same file (.nii), so vox_offset must lie beyond
// it. Throws Error with the reason only (the caller adds the path).
NiftiHeader ParseNiftiHeader(const uint8_t* bytes, size_t size, bool single_file);

struct ImageHeaderFacts;

// Fills the header fields of facts from a header as ParseNiftiHeader takes
// it (and checks it, throwing the same errors); paths and file sizes are
// left to the caller.
void DescribeNiftiHeader(const uint8_t* bytes, size_t size, bool single_file, ImageHeaderFacts& facts);

// Header bytes for a grid attr with world geometry m, voxels stored as
// datatype: NIfTI-1 unless a size exceeds 32767 (then NIfTI-2), for a pair's
// .hdr or a single file (vox_offset after the header and its extensions),
// scl_slope and scl_inter as given, descrip cut to fit (DescripToWrite),
// then the 4-byte extension flag and, when history has lines, one comment
// extension holding them (CommentExtension). The sform is m; the qform is
// written too (same code) when it can hold m, else qform_code is 0. Throws
// Error (reason only).
std::string BuildNiftiHeader(const ImageAttributes& attr, const Matrix& m, int datatype, bool pair,
                             double slope = 1, double inter = 0, const std::string& descrip = "",
                             const std::vector<std::string>& history = {});

// A comment extension (code 6) holding lines, each ended by "\n": esize
// and ecode in our byte order, the text, NUL padding (at least one byte) up
// to a multiple of 16 bytes. "" for no lines.
std::string CommentExtension(const std::vector<std::string>& lines);

// The largest comment extension read as history; larger ones are skipped.
constexpr size_t kLargestComment = size_t{1} << 20;

// Reads the extension flag and the extensions after a header through read
// (fills its buffer and returns how many bytes it got, fewer only at the end
// of the file), at most area bytes (a single file: vox_offset less the
// header; a pair's .hdr: everything after it). The lines of every comment
// extension are appended to history (AppendCommentLines); other extensions
// are skipped. Tolerant by design: an extension whose size is below 8 or
// beyond the area, or a file that ends, stops the reading without an error.
// Errors of read itself propagate.
void ReadNiftiExtensions(uint64_t area, bool swapped, const std::function<size_t(uint8_t*, size_t)>& read,
                         std::vector<std::string>& history);

// Bytes per voxel of a readable NIfTI datatype; 0 for any other code.
int BytesPerVoxel(int datatype);

// Silences the NIfTI library's own messages; errors reach the user as Error.
void InitializeNiftiLibrary();

}  // namespace nimbo
