// info: what a file holds, read from its header: format, grid and frames,
// voxel sizes, stored type and scaling, orientation code, qform and sform,
// description and history; with -stats also the range, mean, percentiles and
// non-zero count of the voxels, within a mask if one is given. --json prints
// the same as one JSON array for scripts.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "command.h"
#include "error.h"
#include "format.h"
#include "image.h"
#include "image_reader.h"
#include "orientation.h"
#include "statistics.h"
#include "voxel_flow.h"
#include "voxel_kernels.h"
#include "voxel_memory.h"

using namespace nimbo;

static const ToolDeclaration kTool = {
    .name = "info",
    .purpose = "show a file's format, grid, voxel size, orientation, type, scaling, matrices and history",
    .arguments = {{"image", Kind::kInputImage, "image file to describe (.nii, .nii.gz, .hdr or .img)", false,
                   true}},
    .options = {{"-stats", Kind::kSwitch,
                 "also read the voxels: minimum, maximum, mean, percentiles 0.5, 50 and 99.5, non-zero voxels"},
                {.name = "-mask",
                 .kind = Kind::kInputImage,
                 .description = "with -stats: take the statistics over the voxels where this mask, of any grid, is "
                                "non-zero",
                 .values = "MASK"},
                {"-box", Kind::kSwitch,
                 "also read frame 0's voxels: the box of grid indices that holds those above 0"},
                {"--json", Kind::kSwitch, "print one JSON array, an object per file, for scripts"}},
    .rules = "Only the header is read unless -stats is given, and the file is checked as far as the header "
             "allows (a data file too short for the grid is an error); -stats reads every voxel, so it also "
             "finds corrupt compressed data. The statistics cover every frame, with the file's scaling applied. Minimum, maximum, mean and the "
             "percentiles 0.5, 50 and 99.5 are taken over the finite voxels, the percentiles exact, as "
             "numpy.percentile gives them by default (linear interpolation between the two nearest order "
             "statistics); NaN voxels count as non-zero, as numpy counts them. Without a finite voxel, minimum, "
             "maximum, mean and percentiles are nan (null in JSON). Unscaled 8- and 16-bit integer files are "
             "counted by value, holding nothing; any other file keeps its finite values in memory, in the type "
             "that holds them exactly, and one whose values the machine cannot hold is an error.\n"
             "-mask (with -stats only) restricts every statistic, counts included, to the voxels where frame 0 of "
             "MASK is non-zero and not NaN, in every frame. A mask on another grid is looked up at each voxel's "
             "world position by nearest voxel (halves away from zero), as roi-cutout does; voxels outside its "
             "field are outside the mask. One mask serves every file given; a mask that cannot be read is an "
             "error, and no file is shown. JSON names it as \"stats_mask\" (null without -mask).\n"
             "-box reads frame 0 of the file (scaling applied) and shows the smallest box of grid indices, "
             "counted from 0, that holds every voxel above 0 (NaN is not), as crop finds it without -mask; JSON "
             "gives it as \"box\": {\"from\": [x, y, z], \"to\": [x, y, z]}, both ends included, or null when no voxel "
             "is above 0. Scripts size a crop from it without cropping.\n"
             "The orientation code names, for the grid's x, y and z, the world direction (R/L, A/P, S/I) each "
             "index grows towards, by nibabel's rule; reorient changes it.\n"
             "The world matrix is the one every nimbo tool uses: the sform when its code is above 0, else the "
             "qform when its code is above 0, else the voxel sizes alone. Voxel sizes are that matrix's "
             "column lengths (pixdim as stored for a qform).\n"
             "The history lists the steps that made the file, one a line, oldest first, as nimbo writes them "
             "into a comment extension (code 6) of every output: \"nimbo <version> <tool> <arguments>\", "
             "arguments quoted so the line can be pasted into a POSIX shell (dash too). Comments other programs wrote are shown "
             "as lines too.\n"
             "File names, descrip and history are shown with control characters and bytes that are not UTF-8 as "
             "\\xNN, so that no header can drive the terminal; JSON keeps UTF-8 text, writes controls as \\u "
             "escapes and a byte that is not UTF-8 as U+FFFD.\n"
             "A file that cannot be read is reported on standard error and the "
             "others are still shown; the status is then 2.",
    .example = "nimbo info scan.nii.gz labels.nii.gz -stats\n"
               "prints both files' headers and value ranges; add --json for a form scripts can parse.",
    .usage = "Usage: nimbo info [image] [more images (optional)] <-stats> <-mask MASK> <-box> <--json>\n"
             "\n"
             "Prints what each file's header says: format, grid, voxel size, orientation, stored type, scaling, "
             "qform and sform; -stats adds the voxels' minimum, maximum, mean and non-zero count. \n"
             "\t\n"
             "\t\n",
};

// The percentiles -stats reports.
constexpr double kPercents[3] = {0.5, 50, 99.5};

struct Stats {
  double minimum = std::numeric_limits<double>::quiet_NaN(), maximum = minimum, mean = minimum;
  double percentiles[3] = {minimum, minimum, minimum};
  uint64_t nonzero = 0, nonfinite = 0, voxels = 0;
};

// Statistics of voxels given block by block in the type T that holds their
// values. Range, mean and counts run as the blocks come: integers up to 32
// bits are summed exactly in 128 bits (as a sum of doubles in file order is,
// below 2^53), other values as doubles in file order. Exact percentiles need
// every value: 8- and 16-bit integers are counted in a table by value, which
// holds nothing of the image; any other type keeps its finite values in T.
template <class T>
class Tally {
 public:
  static constexpr bool kCounted = std::is_integral_v<T> && sizeof(T) <= 2;
  static constexpr bool kSummed = std::is_integral_v<T> && sizeof(T) <= 4;

  // For at most `most` voxels of the file at path. Throws FileError when the
  // memory rule refuses to keep that many values of T.
  Tally(const std::string& path, uint64_t most) {
    if constexpr (kCounted) {
      counts_.assign(size_t{1} << (8 * sizeof(T)), 0);
    } else {
      const auto refuse = [&] {
        uint64_t bytes;
        if (__builtin_mul_overflow(most, sizeof(T), &bytes)) bytes = UINT64_MAX;
        throw FileError(path, "percentiles of " + std::to_string(most) + " voxels need " + MemoryNeeded(bytes));
      };
      // The rule first: a request it refuses is never made (an allocator may
      // end the process rather than fail). Mapped pages are taken only as far
      // as they are filled.
      if (!CanHold(most, sizeof(T))) refuse();
      try {
        values_ = AllocateVoxels<T>(static_cast<size_t>(most));
      } catch (const std::bad_alloc&) {
        refuse();
      }
    }
  }

  void Add(const T* v, size_t n) {
    if (n == 0) return;
    voxels_ += n;
    if constexpr (kSummed) {
      const IntegerSummary<T> part = SummariseIntegers(v, n);
      lo_ = std::min(lo_, static_cast<double>(part.lo)), hi_ = std::max(hi_, static_cast<double>(part.hi));
      isum_ += part.sum;
      nonzero_ += n - part.zeros;
      finite_ += n;
      if constexpr (kCounted) {
        // By value, lowest first: the sign bit flipped orders signed types.
        using U = std::make_unsigned_t<T>;
        constexpr U kFlip = static_cast<U>(std::numeric_limits<T>::min());
        for (size_t i = 0; i < n; ++i) ++counts_[static_cast<U>(static_cast<U>(v[i]) ^ kFlip)];
      } else {
        std::copy_n(v, n, values_.get() + kept_);
        kept_ += n;
      }
    } else {
      for (size_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(v[i]);
        nonzero_ += x != 0;  // NaN too
        if (!std::isfinite(x)) continue;
        ++finite_;
        lo_ = x < lo_ ? x : lo_;
        hi_ = x > hi_ ? x : hi_;
        dsum_ += x;
        values_[kept_++] = v[i];
      }
    }
  }

  // The statistics of every voxel added. Reorders the kept values.
  Stats Finish() {
    Stats s;
    s.voxels = voxels_;
    s.nonzero = nonzero_;
    s.nonfinite = voxels_ - finite_;
    if (finite_ == 0) return s;
    s.minimum = lo_, s.maximum = hi_;
    s.mean = kSummed ? static_cast<double>(isum_) / static_cast<double>(finite_) : dsum_ / static_cast<double>(finite_);
    for (int k = 0; k < 3; ++k) {
      if constexpr (kCounted)
        s.percentiles[k] = PercentileOfCounts(counts_.data(), counts_.size(),
                                              static_cast<double>(std::numeric_limits<T>::min()), finite_, kPercents[k]);
      else
        s.percentiles[k] = Percentile(values_.get(), kept_, kPercents[k]);
    }
    return s;
  }

 private:
  uint64_t voxels_ = 0, finite_ = 0, nonzero_ = 0;
  double lo_ = std::numeric_limits<double>::infinity(), hi_ = -lo_, dsum_ = 0;
  // 128 bits: 2^31 voxels of a 32-bit maximum already pass 2^63.
  __int128 isum_ = 0;
  std::vector<uint64_t> counts_;  // kCounted
  TypedBuffer<T> values_;         // otherwise: the finite values
  size_t kept_ = 0;
};

// Which of n voxels from place `offset` of a frame (n within the frame) lie
// in the mask: one byte each, 1 inside.
using MaskRun = std::function<const uint8_t*(size_t offset, size_t n)>;

// Statistics of every voxel of every frame of the file at path, read block
// by block in T, the type that holds its values: a block and the tally are
// all that is held. With a mask only the voxels it holds count.
template <class T>
static Stats measure(ImageReader& reader, const std::string& path, const MaskRun* mask) {
  const ImageAttributes& grid = reader.Attributes();
  const size_t frame = grid.VoxelsPerFrame(), total = grid.NumberOfVoxels();
  Tally<T> tally(path, total);
  auto block = std::make_unique_for_overwrite<T[]>(kFlowBlock);
  // Blocks end at frame ends, so that a block meets one run of the mask.
  for (size_t first = 0; first < total;) {
    const size_t offset = first % frame, n = std::min(kFlowBlock, frame - offset);
    if (reader.ReadNext(block.get(), n) != n) throw Error(std::string("image ended before its grid"));
    size_t kept = n;
    if (mask) {
      const uint8_t* inside = (*mask)(offset, n);
      kept = 0;
      for (size_t i = 0; i < n; ++i)
        if (inside[i]) block[kept++] = block[i];
    }
    tally.Add(block.get(), kept);
    first += n;
  }
  return tally.Finish();
}

static Stats measure(ImageReader& reader, const std::string& path, const MaskRun* mask) {
  return VisitVoxelType(reader.ValueType(),
                        [&](auto type) { return measure<typename decltype(type)::type>(reader, path, mask); });
}

// The same within the voxels where the mask's values (read in step or looked
// up) are non-zero and not NaN.
template <class B>
static Stats measure(ImageReader& reader, const std::string& path, flow::OtherVoxels<B>& values) {
  auto inside = std::make_unique_for_overwrite<uint8_t[]>(kFlowBlock);
  std::optional<Error> held;
  const MaskRun run = [&](size_t offset, size_t n) -> const uint8_t* {
    const B* v = values.Get(0, offset, n, held);
    if (!v) {
      reader.ReadThrough();  // a fault of the image is reported first
      throw *held;
    }
    for (size_t i = 0; i < n; ++i) {
      if constexpr (std::is_floating_point_v<B>)
        inside[i] = v[i] != 0 && !std::isnan(v[i]);
      else
        inside[i] = v[i] != 0;
    }
    return inside.get();
  };
  return measure(reader, path, &run);
}

// The mask of -stats. It is opened before any image is read; one image
// reads it in step when it lies on the image's grid (a 3-D image), any other
// image looks it up in the held mask, held once for all.
struct StatsMask {
  const char* path;
  std::unique_ptr<ImageReader> file;  // not yet read
  std::unique_ptr<BaseImage> held;
};

static Stats measure(ImageReader& reader, const std::string& path, StatsMask& mask) {
  // Frame 0 of the mask for every frame, at each voxel's world position by
  // nearest voxel; voxels outside its field are outside the mask.
  const Companion how{.image = ImageInput::Named(mask.path), .lookup = Lookup::kWorld, .frames = Frames::kFirstForAll, .outside = 0.0};
  const Matrix& to_world = reader.ImageToWorld();
  if (mask.file &&
      flow::ReadsInStep(reader.Attributes(), to_world, mask.file->Attributes(), mask.file->ImageToWorld(), how)) {
    const Stats s = VisitVoxelType(mask.file->ValueType(), [&](auto type) {
      flow::OtherVoxels<typename decltype(type)::type> values(*mask.file);
      return measure(reader, path, values);
    });
    mask.file->ReadThrough();  // the rest of the mask, checked as a whole read checks it
    mask.file.reset();
    return s;
  }
  if (mask.file) {
    try {
      mask.held = mask.file->Run();
    } catch (const Error&) {
      reader.ReadThrough();  // a fault of the image is reported first
      throw;
    }
    mask.file.reset();
  }
  return Visit(*mask.held, [&](const auto& image) {
    using B = typename std::remove_cvref_t<decltype(image)>::Voxel;
    flow::OtherVoxels<B> values(image, how, reader.Attributes(), to_world);
    return measure(reader, path, values);
  });
}

// The box of -box: grid indices [from, to] of frame 0's voxels above 0;
// found is false when there is none.
struct IndexBox {
  bool found = false;
  int64_t from[3] = {0, 0, 0}, to[3] = {0, 0, 0};
};

template <class T>
static IndexBox above_zero_box(ImageReader& reader) {
  const ImageAttributes& grid = reader.Attributes();
  const size_t frame = grid.VoxelsPerFrame();
  auto block = std::make_unique_for_overwrite<T[]>(kFlowBlock);
  IndexBox box;
  for (size_t first = 0; first < frame;) {
    const size_t n = std::min(kFlowBlock, frame - first);
    if (reader.ReadNext(block.get(), n) != n) throw Error(std::string("image ended before its grid"));
    ForEachRun(grid, first, n, [&](size_t i, size_t x, size_t count, size_t y, size_t z) {
      size_t a = 0, b = count;
      while (a < count && !(block[i + a] > 0)) ++a;  // NaN: not above
      if (a == count) return;
      while (!(block[i + b - 1] > 0)) --b;
      const int64_t lo[3] = {static_cast<int64_t>(x + a), static_cast<int64_t>(y), static_cast<int64_t>(z)};
      const int64_t hi[3] = {static_cast<int64_t>(x + b - 1), lo[1], lo[2]};
      for (int k = 0; k < 3; ++k) {
        box.from[k] = box.found ? std::min(box.from[k], lo[k]) : lo[k];
        box.to[k] = box.found ? std::max(box.to[k], hi[k]) : hi[k];
      }
      box.found = true;
    });
    first += n;
  }
  return box;
}

// The box of a file of its own reader, so that -stats may read it too.
static IndexBox above_zero_box(const ImageInput& input) {
  std::unique_ptr<ImageReader> reader(input.Open());
  return VisitVoxelType(reader->ValueType(),
                        [&](auto type) { return above_zero_box<typename decltype(type)::type>(*reader); });
}

static std::string json_box(const IndexBox& box) {
  if (!box.found) return "null";
  auto triple = [](const int64_t* v) {
    return "[" + std::to_string(v[0]) + ", " + std::to_string(v[1]) + ", " + std::to_string(v[2]) + "]";
  };
  return "{\"from\": " + triple(box.from) + ", \"to\": " + triple(box.to) + "}";
}

static const char* form_name(int code) {
  static const char* const kNames[] = {"unknown", "scanner", "aligned", "talairach", "mni", "template"};
  return code >= 0 && code <= 5 ? kNames[code] : "unknown";
}

static const char* space_unit(int code) {
  switch (code) {
    case 1: return "m";
    case 2: return "mm";
    case 3: return "um";
    default: return "";
  }
}

static const char* time_unit(int code) {
  switch (code) {
    case 8: return "s";
    case 16: return "ms";
    case 24: return "us";
    default: return "";
  }
}

static std::string container(const ImageHeaderFacts& f) {
  if (!f.pair) return f.header_gzipped ? ".nii.gz" : ".nii";
  return std::string(f.header_gzipped ? ".hdr.gz" : ".hdr") + "/" + (f.data_gzipped ? ".img.gz" : ".img");
}

// The matrix the world geometry comes from, as the reader picks it.
static const char* world_source(const ImageHeaderFacts& f) {
  return f.sform_code > 0 ? "sform" : f.qform_code > 0 ? "qform" : "pixdim";
}

// ---- text --------------------------------------------------------------

static std::string joined(const double* v, int n, const char* sep) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? sep : "") + FormatDouble(v[i]);
  return out;
}

static void print_matrix(std::ostream& out, const Matrix& m) {
  for (int r = 0; r < 3; ++r) {
    char line[160];
    std::snprintf(line, sizeof line, "                %12s %12s %12s %12s\n", FormatDouble(m(r, 0)).c_str(),
                  FormatDouble(m(r, 1)).c_str(), FormatDouble(m(r, 2)).c_str(), FormatDouble(m(r, 3)).c_str());
    out << line;
  }
}

// s: the statistics with -stats, else null; mask: the path of -mask, else
// null; box: the box with -box, else null.
static void print_text(std::ostream& out, const std::string& path, const ImageHeaderFacts& f, const Stats* s,
                       const char* mask, const IndexBox* box) {
  const ImageAttributes& a = f.attr;
  out << ForDisplay(path) << "\n";
  out << "  format:       NIfTI-" << f.version << ", " << container(f) << ", "
      << (f.big_endian ? "big-endian" : "little-endian") << "\n";
  out << "  grid:         " << a.X << " x " << a.Y << " x " << a.Z << ", " << a.T
      << (a.T == 1 ? " frame" : " frames") << "\n";
  const double sizes[3] = {a.dx, a.dy, a.dz};
  const std::string unit = space_unit(f.xyz_units);
  out << "  voxel size:   " << joined(sizes, 3, " x ") << (unit.empty() ? "" : " " + unit) << "\n";
  if (a.T > 1) {
    const std::string tu = time_unit(f.time_units);
    out << "  frame time:   " << FormatDouble(f.pixdim[4]) << (tu.empty() ? "" : " " + tu) << "\n";
  }
  out << "  orientation:  " << OrientationCode(NearestOrientation(f.image_to_world)) << "\n";
  out << "  stored type:  " << f.datatype_name << " (" << f.bitpix << " bits)\n";
  out << "  scaling:      ";
  if (f.scaled)
    out << "value = stored x " << FormatDouble(f.slope) << " + " << FormatDouble(f.inter) << "\n";
  else
    out << "none (scl_slope " << FormatDouble(f.scl_slope) << ", scl_inter " << FormatDouble(f.scl_inter) << ")\n";
  out << "  qform:        code " << f.qform_code << " (" << form_name(f.qform_code) << ")\n";
  if (f.qform_code > 0) print_matrix(out, f.qform);
  out << "  sform:        code " << f.sform_code << " (" << form_name(f.sform_code) << ")\n";
  if (f.sform_code > 0) print_matrix(out, f.sform);
  out << "  world from:   " << world_source(f) << "\n";
  out << "  descrip:      \"" << ForDisplay(f.descrip) << "\"\n";
  if (f.history.empty()) out << "  history:      none\n";
  for (size_t i = 0; i < f.history.size(); ++i)
    out << (i ? "                " : "  history:      ") << ForDisplay(f.history[i]) << "\n";
  if (s) {
    if (mask) out << "  stats mask:   " << ForDisplay(mask) << "\n";
    out << "  minimum:      " << FormatDouble(s->minimum) << "\n";
    out << "  maximum:      " << FormatDouble(s->maximum) << "\n";
    out << "  mean:         " << FormatDouble(s->mean) << "\n";
    out << "  percentiles:  ";
    for (int k = 0; k < 3; ++k)
      out << (k ? ", " : "") << FormatDouble(kPercents[k]) << "%: " << FormatDouble(s->percentiles[k]);
    out << "\n";
    out << "  non-zero:     " << s->nonzero << " of " << s->voxels << " voxels\n";
    if (s->nonfinite) out << "  not finite:   " << s->nonfinite << " voxels (left out of minimum, maximum, mean)\n";
  }
  if (box && !box->found) out << "  box above 0:  none\n";
  if (box && box->found)
    out << "  box above 0:  x " << box->from[0] << ".." << box->to[0] << ", y " << box->from[1] << ".." << box->to[1]
        << ", z " << box->from[2] << ".." << box->to[2] << "\n";
}

// ---- JSON --------------------------------------------------------------

// Shortest text that reads back as the same double; null for NaN and
// infinities, which JSON cannot hold.
static std::string json_number(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// A JSON string: UTF-8 text as it is, control characters (C0, DEL and C1)
// as \u escapes, so that the text is safe on a terminal too; header text
// need not be UTF-8, and a byte that is not part of a UTF-8 character
// becomes U+FFFD, so the output stays valid JSON.
static std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (size_t at = 0; at < s.size();) {
    const size_t n = Utf8CharLength(s, at);
    if (n == 0) {
      out += "\\ufffd";
      ++at;
      continue;
    }
    if (IsControlChar(s, at, n)) {
      const unsigned code = n == 1 ? static_cast<unsigned char>(s[at]) : static_cast<unsigned char>(s[at + 1]);
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", code);
      out += esc;
    } else if (s[at] == '"' || s[at] == '\\') {
      out += '\\';
      out += s[at];
    } else {
      out.append(s, at, n);
    }
    at += n;
  }
  return out + "\"";
}

static std::string json_matrix(const Matrix& m) {
  std::string out = "[";
  for (int r = 0; r < 4; ++r) {
    out += r ? ", [" : "[";
    for (int c = 0; c < 4; ++c) out += (c ? ", " : "") + json_number(m(r, c));
    out += "]";
  }
  return out + "]";
}

static void print_json(std::ostream& out, const std::string& path, const ImageHeaderFacts& f, const Stats* s,
                       const char* mask, const IndexBox* box) {
  const ImageAttributes& a = f.attr;
  auto field = [&](const char* key, const std::string& value, bool last = false) {
    out << "    " << json_string(key) << ": " << value << (last ? "\n" : ",\n");
  };
  out << "  {\n";
  field("file", json_string(path));
  field("header_file", json_string(f.header_path));
  field("data_file", json_string(f.data_path));
  field("format", json_string("NIfTI-" + std::to_string(f.version)));
  field("container", json_string(container(f)));
  field("byte_order", json_string(f.big_endian ? "big-endian" : "little-endian"));
  field("dimensions", "[" + std::to_string(a.X) + ", " + std::to_string(a.Y) + ", " + std::to_string(a.Z) + "]");
  field("frames", std::to_string(a.T));
  field("voxel_size", "[" + json_number(a.dx) + ", " + json_number(a.dy) + ", " + json_number(a.dz) + "]");
  field("space_unit", json_string(space_unit(f.xyz_units)));
  field("frame_time", json_number(f.pixdim[4]));
  field("time_unit", json_string(time_unit(f.time_units)));
  field("orientation", json_string(OrientationCode(NearestOrientation(f.image_to_world))));
  field("datatype", json_string(f.datatype_name));
  field("bits", std::to_string(f.bitpix));
  field("scl_slope", json_number(f.scl_slope));
  field("scl_inter", json_number(f.scl_inter));
  field("scaled", f.scaled ? "true" : "false");
  field("qform_code", std::to_string(f.qform_code));
  field("qform", f.qform_code > 0 ? json_matrix(f.qform) : "null");
  field("sform_code", std::to_string(f.sform_code));
  field("sform", f.sform_code > 0 ? json_matrix(f.sform) : "null");
  field("world_from", json_string(world_source(f)));
  field("affine", json_matrix(f.image_to_world));
  field("descrip", json_string(f.descrip));
  if (box) field("box", json_box(*box));
  std::string history = "[";
  for (size_t i = 0; i < f.history.size(); ++i) history += (i ? ", " : "") + json_string(f.history[i]);
  field("history", history + "]", s == nullptr);
  if (s) {
    field("stats_mask", mask ? json_string(mask) : "null");
    std::string percentiles;
    for (int k = 0; k < 3; ++k)
      percentiles += (k ? ", " : "") + json_string(FormatDouble(kPercents[k])) + ": " + json_number(s->percentiles[k]);
    field("stats",
          "{\"minimum\": " + json_number(s->minimum) + ", \"maximum\": " + json_number(s->maximum) +
              ", \"mean\": " + json_number(s->mean) + ", \"nonzero\": " + std::to_string(s->nonzero) +
              ", \"nonfinite\": " + std::to_string(s->nonfinite) + ", \"voxels\": " + std::to_string(s->voxels) +
              ", \"percentiles\": {" + percentiles + "}}",
          true);
  }
  out << "  }";
}

static void run(const CommandLine& args) {
  const bool json = args.Given("--json"), stats = args.Given("-stats"), with_box = args.Given("-box");
  const char* mask_path = args.Text("-mask", nullptr);
  if (mask_path && !stats) throw Error("-mask needs -stats");
  // The mask is one for all files: a mask that cannot be read ends the run
  // before any file is shown. Several files look it up in it held once.
  std::optional<StatsMask> mask;
  if (mask_path) {
    mask.emplace(StatsMask{mask_path, args.Input("-mask").Open(), nullptr});
    if (args.Count() > 1) {
      mask->held = mask->file->Run();
      mask->file.reset();
    }
  }
  std::vector<Error> failures;  // as thrown: the last one ends the run with its file
  bool first = true;
  if (json) std::cout << "[";
  for (int i = 1; i <= args.Count(); ++i) {
    const std::string path = args.Path(i);
    std::ostringstream text;  // one file's report appears whole or not at all
    try {
      // The reader's own checks first (sizes, the data file, memory), so a
      // file info describes is one the tools can open; -stats reads it all.
      std::unique_ptr<ImageReader> reader(args.Source(i));
      const ImageHeaderFacts facts = reader->HeaderFacts();  // the file is opened once: a pipe is read once
      Stats s;
      if (stats) s = mask ? measure(*reader, path, *mask) : measure(*reader, path, nullptr);
      IndexBox box;
      if (with_box) box = stats ? above_zero_box(args.Input(i)) : VisitVoxelType(reader->ValueType(), [&](auto type) {
        return above_zero_box<typename decltype(type)::type>(*reader);
      });
      if (json)
        print_json(text, path, facts, stats ? &s : nullptr, mask_path, with_box ? &box : nullptr);
      else
        print_text(text, path, facts, stats ? &s : nullptr, mask_path, with_box ? &box : nullptr);
    } catch (const Error& e) {
      failures.push_back(e);
      continue;
    }
    if (json)
      std::cout << (first ? "\n" : ",\n") << text.str();
    else
      std::cout << (first ? "" : "\n") << text.str();
    first = false;
  }
  if (json) std::cout << (first ? "]\n" : "\n]\n");
  if (failures.empty()) return;
  // Every failure is reported; RunTool prints the last and sets the status.
  std::cout.flush();
  for (size_t k = 0; k + 1 < failures.size(); ++k)
    std::cerr << kTool.name << ": error: " << ForDisplay(failures[k].what()) << "\n";
  throw failures.back();
}

NIMBO_TOOL(kTool, run);
