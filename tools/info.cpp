// info: what a file holds, read from its header: format, grid and frames,
// voxel sizes, stored type and scaling, orientation code, qform and sform,
// description and history; with -stats also the range, mean and non-zero count of the
// voxels. --json prints the same as one JSON array for scripts.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <memory>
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
#include "voxel_kernels.h"

using namespace nimbo;

static const ToolDeclaration kTool = {
    .name = "info",
    .purpose = "show a file's format, grid, voxel size, orientation, type, scaling, matrices and history",
    .arguments = {{"image", Kind::kInputImage, "image file to describe (.nii, .nii.gz, .hdr or .img)", false,
                   true}},
    .options = {{"-stats", Kind::kSwitch, "also read the voxels: minimum, maximum, mean, non-zero voxels"},
                {"--json", Kind::kSwitch, "print one JSON array, an object per file, for scripts"}},
    .rules = "Only the header is read unless -stats is given, and the file is checked as far as the header "
             "allows (a data file too short for the grid is an error); -stats reads every voxel, so it also "
             "finds corrupt compressed data. The statistics cover every frame, with the file's scaling applied. Minimum, maximum and mean are taken over the finite voxels; "
             "NaN voxels count as non-zero, as numpy counts them.\n"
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
    .usage = "Usage: nimbo info [image] [more images (optional)] <-stats> <--json>\n"
             "\n"
             "Prints what each file's header says: format, grid, voxel size, orientation, stored type, scaling, "
             "qform and sform; -stats adds the voxels' minimum, maximum, mean and non-zero count. \n"
             "\t\n"
             "\t\n",
};

struct Stats {
  double minimum = std::numeric_limits<double>::quiet_NaN(), maximum = minimum, mean = minimum;
  uint64_t nonzero = 0, nonfinite = 0, voxels = 0;
};

// Statistics of every voxel of every frame, read block by block in the
// file's own type: nothing but a block is held, whatever the image's size.
// Integers up to 32 bits are summed exactly in 64 bits (as a sum of doubles
// in file order is, below 2^53); other values as doubles in file order.
template <class T>
static Stats measure(ImageReader& reader) {
  Stats s;
  uint64_t finite = 0, n = 0;
  double mean = 0;
  constexpr size_t kBlock = size_t{1} << 16;
  auto block = std::make_unique_for_overwrite<T[]>(kBlock);
  if constexpr (std::is_integral_v<T> && sizeof(T) <= 4) {
    T lo = std::numeric_limits<T>::max(), hi = std::numeric_limits<T>::lowest();
    int64_t sum = 0;
    uint64_t nonzero = 0;
    while (const size_t got = reader.ReadNext(block.get(), kBlock)) {
      const IntegerSummary<T> part = SummariseIntegers(block.get(), got);
      lo = std::min(lo, part.lo), hi = std::max(hi, part.hi);
      sum += part.sum;
      nonzero += got - part.zeros;
      n += got;
    }
    s.nonzero = nonzero;
    finite = n;
    if (n) s.minimum = lo, s.maximum = hi, mean = static_cast<double>(sum) / static_cast<double>(n);
  } else {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo, sum = 0;
    while (const size_t got = reader.ReadNext(block.get(), kBlock)) {
      for (size_t i = 0; i < got; ++i) {
        const double x = static_cast<double>(block[i]);
        s.nonzero += x != 0;  // NaN too
        if (!std::isfinite(x)) continue;
        ++finite;
        lo = x < lo ? x : lo;
        hi = x > hi ? x : hi;
        sum += x;
      }
      n += got;
    }
    if (finite) s.minimum = lo, s.maximum = hi, mean = sum / static_cast<double>(finite);
  }
  s.voxels = n;
  s.nonfinite = n - finite;
  if (finite) s.mean = mean;
  return s;
}

static Stats measure(ImageReader& reader) {
  return VisitVoxelType(reader.ValueType(), [&](auto type) { return measure<typename decltype(type)::type>(reader); });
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

static void print_text(std::ostream& out, const std::string& path, const ImageHeaderFacts& f, const Stats* s) {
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
    out << "  minimum:      " << FormatDouble(s->minimum) << "\n";
    out << "  maximum:      " << FormatDouble(s->maximum) << "\n";
    out << "  mean:         " << FormatDouble(s->mean) << "\n";
    out << "  non-zero:     " << s->nonzero << " of " << s->voxels << " voxels\n";
    if (s->nonfinite) out << "  not finite:   " << s->nonfinite << " voxels (left out of minimum, maximum, mean)\n";
  }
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

static void print_json(std::ostream& out, const std::string& path, const ImageHeaderFacts& f, const Stats* s) {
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
  std::string history = "[";
  for (size_t i = 0; i < f.history.size(); ++i) history += (i ? ", " : "") + json_string(f.history[i]);
  field("history", history + "]", s == nullptr);
  if (s)
    field("stats",
          "{\"minimum\": " + json_number(s->minimum) + ", \"maximum\": " + json_number(s->maximum) +
              ", \"mean\": " + json_number(s->mean) + ", \"nonzero\": " + std::to_string(s->nonzero) +
              ", \"nonfinite\": " + std::to_string(s->nonfinite) + ", \"voxels\": " + std::to_string(s->voxels) +
              "}",
          true);
  out << "  }";
}

static void run(const CommandLine& args) {
  const bool json = args.Given("--json"), stats = args.Given("-stats");
  std::vector<std::string> failures;
  bool first = true;
  if (json) std::cout << "[";
  for (int i = 1; i <= args.Count(); ++i) {
    const std::string path = args.Path(i);
    std::ostringstream text;  // one file's report appears whole or not at all
    try {
      // The reader's own checks first (sizes, the data file, memory), so a
      // file info describes is one the tools can open; -stats reads it all.
      std::unique_ptr<ImageReader> reader(ImageReader::TryNew(path.c_str()));
      const ImageHeaderFacts facts = InspectImageHeader(path.c_str());
      Stats s;
      if (stats) s = measure(*reader);
      if (json)
        print_json(text, path, facts, stats ? &s : nullptr);
      else
        print_text(text, path, facts, stats ? &s : nullptr);
    } catch (const Error& e) {
      failures.push_back(e.what());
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
    std::cerr << kTool.name << ": error: " << ForDisplay(failures[k]) << "\n";
  throw Error(failures.back());
}

int main(int argc, char** argv) { return RunTool(kTool, argc, argv, run); }
