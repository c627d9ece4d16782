// hemi-split: reduces a label map to two classes. In frame 0, labels 4, 6, 8,
// 15 and 17 become 1, labels 3, 5, 7, 14 and 16 become 2, everything else
// (NaN included) becomes 0; other frames become 0.
#include <algorithm>
#include <array>
#include <cstdint>
#include <type_traits>

#include "command.h"
#include "voxel_flow.h"
#include "voxel_kernels.h"

using namespace nimbo;

static const int kClass1[] = {4, 6, 8, 15, 17};
static const int kClass2[] = {3, 5, 7, 14, 16};

static const ToolDeclaration kTool = {
    .name = "hemi-split",
    .purpose = "map labels 4, 6, 8, 15, 17 to 1 and 3, 5, 7, 14, 16 to 2",
    .arguments = {{"input_label_image", Kind::kInputImage, "label map to reduce"},
                  {"output_image", Kind::kOutputImage, "map of classes 0, 1 and 2 to write"}},
    .rules = "In frame 0, labels 4, 6, 8, 15 and 17 become 1, labels 3, 5, 7, 14 and 16 become 2, and every other value (other labels, fractions, NaN) becomes 0. Labels are compared exactly.\n"
             "The whole grid is mapped, its outer face included; all frames after the first become 0.\n"
             "The output has the input's grid, frames and geometry.",
    .example = "nimbo hemi-split labels.nii.gz halves.nii.gz\n"
               "writes halves.nii.gz with 1 and 2 for the two label groups, 0 elsewhere.",
    .usage = "\t\n"
             "\t\n",
};

// The class of every whole label up to the largest one named; others are 0.
static constexpr auto kClassOf = [] {
  std::array<uint8_t, 18> classes{};
  for (int label : kClass1) classes[label] = 1;
  for (int label : kClass2) classes[label] = 2;
  return classes;
}();

// The classes of labels kFirstLabel .. kFirstLabel + 14 in order, then of
// every other value (0), as ClassifyLabels takes them.
static constexpr int kFirstLabel = 3;
static constexpr auto kNearClasses = [] {
  static_assert(kClassOf.size() <= kFirstLabel + 15);
  std::array<uint8_t, 16> classes{};
  for (size_t label = 0; label < kClassOf.size(); ++label) {
    if (label < kFirstLabel && kClassOf[label] != 0) throw "a named label lies below kFirstLabel";
    if (label >= kFirstLabel) classes[label - kFirstLabel] = kClassOf[label];
  }
  return classes;
}();

// The class of a voxel value: exact comparisons, so 4.5 and NaN are class 0.
template <class T>
static uint8_t class_of(T v) {
  if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      if (v < 0) return 0;
    }
    return static_cast<uint64_t>(v) < kClassOf.size() ? kClassOf[static_cast<size_t>(v)] : 0;
  } else {
    if (!(v >= 0 && v < static_cast<T>(kClassOf.size()))) return 0;
    const auto label = static_cast<size_t>(v);
    return static_cast<T>(label) == v ? kClassOf[label] : 0;
  }
}

static void run(const CommandLine& args) {
  // Classes 0, 1 and 2 fit one byte whatever the labels: the volume streams
  // through, block by block, in the file's own type.
  MapVoxelsTo<uint8_t>(args.Path(1), args.Path(2),
                       [](const ImageAttributes& grid, size_t first, const auto* in, size_t n, uint8_t* out) {
                         const size_t frame0 = grid.VoxelsPerFrame();
                         const size_t mapped = first >= frame0 ? 0 : std::min(n, frame0 - first);
                         using T = std::remove_cvref_t<decltype(*in)>;
                         if constexpr (std::is_integral_v<T> && sizeof(T) <= 2) {
                           // The named labels lie within sixteen of the smallest: one
                           // table of their classes serves every value (vectorised).
                           ClassifyLabels(in, mapped, static_cast<T>(kFirstLabel), kNearClasses, out);
                         } else {
                           for (size_t i = 0; i < mapped; ++i) out[i] = class_of(in[i]);
                         }
                         std::fill(out + mapped, out + n, uint8_t{0});
                       });
}

NIMBO_TOOL(kTool, run);
