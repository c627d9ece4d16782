// relabel: maps the labels of every frame through a table, keeps or removes
// labels, and numbers what is left 1..K. The input is held and swept twice:
// once for its distinct labels (each checked to be a whole number), once to
// write each voxel's new label, looked up in a table over the labels found.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "command.h"
#include "error.h"
#include "format.h"
#include "image.h"
#include "image_reader.h"
#include "image_writer.h"
#include "label_table.h"

using namespace nimbo;

// Throws Error "<option> "<text>": <reason>" unless text is a list of labels.
static void CheckList(const char* option, const char* text) {
  try {
    ParseLabelList(text);
  } catch (const Error& e) {
    throw Error(std::string(option) + " \"" + text + "\": " + e.what());
  }
}

static const ToolDeclaration kTool = {
    .name = "relabel",
    .purpose = "map labels through a table, keep or remove labels, or number them 1..K",
    .arguments = {{"input_label_image", Kind::kInputImage, "label map whose voxels hold whole numbers"},
                  {"output_image", Kind::kOutputImage, "label map to write, on the input's grid"}},
    .options = {{.name = "-map",
                 .kind = Kind::kText,
                 .description = "table of \"from to\" pairs: a text file (tab, comma or spaces between the two) or a .json object {\"from\": to, ...}",
                 .values = "<table>"},
                {.name = "-unlisted",
                 .kind = Kind::kText,
                 .description = "keep (the default): labels the table does not list stay as they are; zero: they become 0",
                 .limits = OneOf({"keep", "zero"}),
                 .values = "keep|zero"},
                {.name = "-keep",
                 .kind = Kind::kText,
                 .description = "labels to keep, whole numbers separated by commas; every other label becomes 0",
                 .limits = {.check = [](const char* text) { CheckList("-keep", text); }},
                 .values = "<L,L,...>"},
                {.name = "-remove",
                 .kind = Kind::kText,
                 .description = "labels that become 0, whole numbers separated by commas",
                 .limits = {.check = [](const char* text) { CheckList("-remove", text); }},
                 .values = "<L,L,...>"},
                {.name = "-sequential",
                 .kind = Kind::kSwitch,
                 .description = "number the non-zero labels 1..K in ascending order, and print each old and new label",
                 .prints = "pairs"}},
    .rules = "Every voxel must hold a whole number (negative ones too); a voxel that does not (2.5, NaN, inf) is an error that names the file and the voxel, and nothing is written.\n"
             "The steps come in this order: -map, then -keep and -remove (both may be given), then -sequential. -keep and -remove name labels as -map has made them.\n"
             "A text table holds one pair a line, two whole numbers separated by a tab, a comma or spaces (a field in double quotes loses them); # starts a comment, blank lines are skipped, and lines end in LF, CR LF or CR. A first line with a word in it (from to, index name) is a header; a first line of numbers alone is data (1 10 5, 3 30.5, 3 nan and 3 0x10 are errors, not headers). Any line that is not two whole numbers, and a label given twice, is an error naming the table and the line. A number with a point or an exponent must be whole and within +-2^53, where a double holds it exactly (9007199254740993.0 is an error; 9007199254740993 is read). A table whose name ends in .json is one object, {\"1\": 10, \"2\": 10}. A table of label names (index name) is no map: names go to snapshot -names or the workflow's label_names setting. Labels the table does not list stay (-unlisted keep) or become 0 (-unlisted zero).\n"
             "Labels that -map, -keep or -remove name but the input does not hold (-keep and -remove after -map) are no error: one line on standard error, \"relabel: note: ...\", names them, and says so too when every voxel of the output is 0 while the input's were not.\n"
             "-sequential numbers the non-zero labels found, negative ones included, 1, 2, ... K in ascending order of their values and prints one line \"old<TAB>new\" for each on standard output, old being the label before numbering (after -map, -keep and -remove).\n"
             "Every frame is mapped; the output has the input's grid, frames and geometry and is stored in the narrowest type that holds its labels (uint8, int16, uint16, int32, float32, float64, or int64 for labels no float holds).",
    .example = "nimbo relabel aseg.nii.gz tissue.nii.gz -map tissue.tsv -unlisted zero\n"
               "writes tissue.nii.gz: each label of aseg.nii.gz replaced as tissue.tsv says, labels it does not list 0.",
    .usage = "Usage: nimbo relabel [input_label_image] [output_image] <-map table> <-unlisted keep|zero> <-keep L,L,...> <-remove L,L,...> <-sequential>\n"
             "\n"
             "Maps labels through a table (text or JSON), keeps or removes labels, and numbers the labels left 1..K. \n"
             "\t\n"
             "\t\n",
};

// A number as the message prints it: the shortest text that reads back.
static std::string Shortest(double v) {
  if (std::isnan(v)) return "nan";
  char buffer[32];
  return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, v).ptr);
}

// The label a voxel holds, or an Error naming the file and the voxel.
template <class T>
static int64_t LabelOf(T v, const BaseImage& image, size_t index, const char* path) {
  if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_same_v<T, uint64_t>) {
      if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(v);
    } else {
      return static_cast<int64_t>(v);
    }
  } else {
    // Whole and within the 64-bit integers (-2^63 <= v < 2^63).
    if (v == std::trunc(v) && v >= -9223372036854775808.0 && v < 9223372036854775808.0)
      return static_cast<int64_t>(v);
  }
  const ImageAttributes& a = image.Attributes();
  const size_t X = static_cast<size_t>(a.X), Y = static_cast<size_t>(a.Y), Z = static_cast<size_t>(a.Z);
  std::string where = "voxel (" + std::to_string(index % X) + ", " + std::to_string(index / X % Y) + ", " +
                      std::to_string(index / X / Y % Z);
  if (a.T > 1) where += ", " + std::to_string(index / X / Y / Z);
  const std::string text = std::is_integral_v<T> ? std::to_string(v) : Shortest(static_cast<double>(v));
  throw FileError(path, where + ") holds " + text + ", not a whole number within the 64-bit integers");
}

// The distinct labels of every voxel, ascending. Small integer types are
// counted in a table over the whole type; other labels in a table over their
// range when it is small, else in a hash set (a label map's runs of one
// label are looked up once).
template <class T>
static std::vector<int64_t> DistinctLabels(const GenericImage<T>& image, const char* path) {
  const T* v = image.Data();
  const size_t n = image.NumberOfVoxels();
  std::vector<int64_t> labels;
  if constexpr (std::is_integral_v<T> && sizeof(T) <= 2) {
    std::vector<uint8_t> seen(size_t{1} << (8 * sizeof(T)), 0);
    using U = std::make_unsigned_t<T>;
    for (size_t i = 0; i < n; ++i) seen[static_cast<U>(v[i])] = 1;
    for (int64_t k = std::numeric_limits<T>::min(); k <= std::numeric_limits<T>::max(); ++k)
      if (seen[static_cast<U>(static_cast<T>(k))]) labels.push_back(k);
    return labels;
  }
  if (n == 0) return labels;
  int64_t lo = LabelOf(v[0], image, 0, path), hi = lo;
  for (size_t i = 0; i < n; ++i) {
    const int64_t label = LabelOf(v[i], image, i, path);
    lo = std::min(lo, label), hi = std::max(hi, label);
  }
  const uint64_t range = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
  if (range < (uint64_t{1} << 22)) {
    std::vector<uint8_t> seen(range + 1, 0);
    for (size_t i = 0; i < n; ++i) seen[static_cast<uint64_t>(static_cast<int64_t>(v[i])) - static_cast<uint64_t>(lo)] = 1;
    for (uint64_t k = 0; k <= range; ++k)
      if (seen[k]) labels.push_back(static_cast<int64_t>(static_cast<uint64_t>(lo) + k));
    return labels;
  }
  std::unordered_set<int64_t> found;
  for (size_t i = 0; i < n; ++i)
    if (i == 0 || v[i] != v[i - 1]) found.insert(static_cast<int64_t>(v[i]));
  labels.assign(found.begin(), found.end());
  std::sort(labels.begin(), labels.end());
  return labels;
}

// The steps before numbering: map, then keep and remove.
struct Steps {
  std::map<int64_t, int64_t> map;
  bool mapped = false, zero_unlisted = false;
  std::vector<int64_t> keep, remove;  // sorted
  bool keeping = false;

  // The label after -map alone.
  int64_t Mapped(int64_t label) const {
    if (!mapped) return label;
    const auto it = map.find(label);
    return it != map.end() ? it->second : zero_unlisted ? 0 : label;
  }

  int64_t operator()(int64_t label) const {
    label = Mapped(label);
    if (keeping && !std::binary_search(keep.begin(), keep.end(), label)) label = 0;
    if (std::binary_search(remove.begin(), remove.end(), label)) label = 0;
    return label;
  }
};

// Labels as a message lists them: "7", "7 or 9", "7, 9 or 11", and past
// eleven the first ten "or N more".
static std::string Listed(const std::vector<int64_t>& labels) {
  const size_t shown = labels.size() > 11 ? 10 : labels.size();
  std::string out;
  for (size_t k = 0; k < shown; ++k)
    out += (k == 0 ? "" : k + 1 == labels.size() ? " or " : ", ") + std::to_string(labels[k]);
  if (shown < labels.size()) out += " or " + std::to_string(labels.size() - shown) + " more";
  return out;
}

// What a user may want to know of a run that is no error: labels the steps
// name that the input does not hold (a study's table covers every scan, so
// this is common, but a typing slip looks the same), and an output of only
// 0 from an input that was not. "" when there is nothing to say.
static std::string Note(const std::vector<int64_t>& found, const std::vector<int64_t>& after, const Steps& steps,
                        const CommandLine& args) {
  auto absent = [](const std::vector<int64_t>& named, const std::vector<int64_t>& held) {
    std::vector<int64_t> out;
    for (int64_t l : named)
      if (!std::binary_search(held.begin(), held.end(), l)) out.push_back(l);
    return out;
  };
  std::vector<int64_t> mapped;  // the labels -keep and -remove see
  for (int64_t l : found) mapped.push_back(steps.Mapped(l));
  std::sort(mapped.begin(), mapped.end());
  std::vector<std::string> missing, clauses;
  if (steps.mapped) {
    std::vector<int64_t> from;
    for (const auto& [f, to] : steps.map) from.push_back(f);
    if (const auto gone = absent(from, found); !gone.empty()) missing.push_back("no label " + Listed(gone) + " named by -map");
    if (from.empty()) clauses.push_back(std::string(args.Text("-map", "")) + " lists no labels");
  }
  const char* after_map = steps.mapped ? " (after -map)" : "";
  if (const auto gone = absent(steps.keep, mapped); !gone.empty())
    missing.push_back("no label " + Listed(gone) + " named by -keep" + after_map);
  if (const auto gone = absent(steps.remove, mapped); !gone.empty())
    missing.push_back("no label " + Listed(gone) + " named by -remove" + after_map);
  if (!missing.empty()) {
    std::string held = std::string(args.Path(1)) + " holds ";
    for (size_t k = 0; k < missing.size(); ++k) held += (k ? ", " : "") + missing[k];
    clauses.insert(clauses.begin(), held);
  }
  const auto nonzero = [](int64_t l) { return l != 0; };
  if (std::any_of(found.begin(), found.end(), nonzero) && std::none_of(after.begin(), after.end(), nonzero))
    clauses.push_back("every voxel of " + std::string(args.Path(2)) + " is 0");
  std::string note;
  for (size_t k = 0; k < clauses.size(); ++k) note += (k ? "; " : "") + clauses[k];
  return note;
}

// The NIfTI type of the output: the narrowest that holds every label.
static int TypeFor(const std::vector<int64_t>& labels) {
  if (labels.empty()) return kUInt8;
  const int64_t lo = std::min<int64_t>(0, *std::min_element(labels.begin(), labels.end()));
  const int64_t hi = *std::max_element(labels.begin(), labels.end());
  if (lo >= 0 && hi <= 255) return kUInt8;
  if (lo >= -32768 && hi <= 32767) return kInt16;
  if (lo >= 0 && hi <= 65535) return kUInt16;
  if (lo >= std::numeric_limits<int32_t>::min() && hi <= std::numeric_limits<int32_t>::max()) return kInt32;
  auto all = [&](auto fits) { return std::all_of(labels.begin(), labels.end(), fits); };
  // A float of 2^63 or more has no int64 to compare with: not held.
  if (all([](int64_t l) {
        const float f = static_cast<float>(l);
        return std::fabs(f) < 9223372036854775808.0f && static_cast<int64_t>(f) == l;
      }))
    return kFloat32;
  if (all([](int64_t l) { return l >= -(int64_t{1} << 53) && l <= (int64_t{1} << 53); })) return kFloat64;
  return kInt64;
}

template <class T>
static void Relabel(const GenericImage<T>& image, const Steps& steps, const CommandLine& args) {
  const bool sequential = args.Given("-sequential");
  const char *in_path = args.Path(1), *out_path = args.Path(2);
  const std::vector<int64_t> found = DistinctLabels(image, in_path);
  // Each label found, through the steps, then numbered.
  std::vector<int64_t> after(found.size());
  for (size_t k = 0; k < found.size(); ++k) after[k] = steps(found[k]);
  std::vector<int64_t> numbered;  // the non-zero labels after the steps, ascending
  if (sequential) {
    for (int64_t l : after)
      if (l != 0) numbered.push_back(l);
    std::sort(numbered.begin(), numbered.end());
    numbered.erase(std::unique(numbered.begin(), numbered.end()), numbered.end());
    for (int64_t& l : after)
      if (l != 0) l = std::lower_bound(numbered.begin(), numbered.end(), l) - numbered.begin() + 1;
  }

  const int datatype = TypeFor(after);
  NiftiFileWriter writer(out_path, image.Attributes(), image.ImageToWorld(), datatype, 1, 0, image.GetProvenance());
  VisitVoxelType(datatype, [&](auto type) {
    using Out = typename decltype(type)::type;
    const T* v = image.Data();
    const size_t n = image.NumberOfVoxels();
    // Labels look their new value up in a table over the labels' range when
    // that is small (every integer type of up to 16 bits), else by search.
    const int64_t lo = found.empty() ? 0 : found.front(), hi = found.empty() ? 0 : found.back();
    const uint64_t range = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
    std::vector<Out> table;
    if (range < (uint64_t{1} << 22)) {
      table.assign(range + 1, Out{0});
      for (size_t k = 0; k < found.size(); ++k)
        table[static_cast<uint64_t>(found[k]) - static_cast<uint64_t>(lo)] = static_cast<Out>(after[k]);
    }
    const size_t kBlock = size_t{1} << 16;
    std::vector<Out> out(std::min(n, kBlock));
    T last = T{0};
    Out last_out = Out{0};
    bool have_last = false;
    for (size_t first = 0; first < n; first += kBlock) {
      const size_t count = std::min(kBlock, n - first);
      if (!table.empty()) {
        for (size_t i = 0; i < count; ++i)
          out[i] = table[static_cast<uint64_t>(static_cast<int64_t>(v[first + i])) - static_cast<uint64_t>(lo)];
      } else {
        for (size_t i = 0; i < count; ++i) {
          const T label = v[first + i];
          if (!have_last || label != last) {
            const auto at = std::lower_bound(found.begin(), found.end(), static_cast<int64_t>(label));
            last = label, last_out = static_cast<Out>(after[static_cast<size_t>(at - found.begin())]);
            have_last = true;
          }
          out[i] = last_out;
        }
      }
      writer.Write(out.data(), count);
    }
  });
  writer.Commit();

  // The numbering and the note, once the file is in place.
  for (size_t k = 0; k < numbered.size(); ++k) std::cout << numbered[k] << '\t' << k + 1 << '\n';
  if (const std::string note = Note(found, after, steps, args); !note.empty())
    std::cerr << kTool.name << ": note: " << ForDisplay(note) << '\n';
}

// The labels of a -keep or -remove list (checked with the command line),
// sorted, each once.
static std::vector<int64_t> ListOf(const CommandLine& args, const char* option) {
  std::vector<int64_t> labels = ParseLabelList(args.Text(option, ""));
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  return labels;
}

static void run(const CommandLine& args) {
  Steps steps;
  const std::string unlisted = args.Text("-unlisted", "keep");  // checked: keep or zero
  if (args.Given("-unlisted") && !args.Given("-map")) throw Error("-unlisted needs -map");
  steps.zero_unlisted = unlisted == "zero";
  if (args.Given("-keep")) steps.keep = ListOf(args, "-keep"), steps.keeping = true;
  if (args.Given("-remove")) steps.remove = ListOf(args, "-remove");
  if (args.Given("-map")) {
    for (const LabelPair& p : ReadLabelTable(args.Text("-map", ""))) steps.map[p.from] = p.to;
    steps.mapped = true;
  }

  std::unique_ptr<BaseImage> input = ReadImage(args.Path(1));
  Visit(*input, [&](const auto& image) { Relabel(image, steps, args); });
}

NIMBO_TOOL(kTool, run);
