// components: the connected pieces of frame 0 of a mask, numbered by size
// (largest first), or the largest alone, or pieces of at least a size; in a
// label map, each label's largest piece. The input is held; the labelling
// takes one entry a run of foreground (ComponentLabels, connected.h), and
// the output is written from a second sweep over the rows.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "command.h"
#include "connected.h"
#include "error.h"
#include "image.h"
#include "image_reader.h"
#include "image_writer.h"

using namespace nimbo;

static const ToolDeclaration kTool = {
    .name = "components",
    .purpose = "number the connected pieces of a mask by size, keep the largest, or drop small ones",
    .arguments = {{"input_image", Kind::kInputImage, "mask (voxels above 0) or, with -per-label, label map"},
                  {"output_image", Kind::kOutputImage, "components to write, on the input's grid"}},
    .options = {{.name = "-connectivity",
                 .kind = Kind::kText,
                 .description = "6: voxels sharing a face touch (the default); 18: a face or an edge; 26: a face, an edge or a corner",
                 .limits = OneOf({"6", "18", "26"}),
                 .values = "6|18|26"},
                {"-largest", Kind::kSwitch, "write a 0/1 mask of the largest component alone"},
                {.name = "-min-size",
                 .kind = Kind::kInteger,
                 .description = "components of fewer voxels become 0; the others keep their numbers",
                 .limits = AtLeast(0),
                 .values = "<N>"},
                {"-per-label", Kind::kSwitch,
                 "for a label map: each label keeps only its largest component; the output holds the labels"}},
    .rules = "The foreground is the voxels of frame 0 above 0 (NaN and negative values are background). Two foreground voxels touch when they share a face (-connectivity 6), a face or an edge (18) or a face, an edge or a corner (26), as scipy.ndimage.label's structures of rank 1, 2 and 3.\n"
             "Components are numbered 1, 2, ... by size, largest first; of equal sizes, the one whose first voxel comes first in file order (x fastest, then y, then z) comes first. Background voxels are 0.\n"
             "-largest writes 1 on the largest component, 0 elsewhere (an empty foreground gives all 0). -min-size N sets components of fewer than N voxels to 0; the others keep their numbers, so the numbers stay 1, 2, ... without gaps. Both together give the largest component if it has N voxels or more.\n"
             "-per-label reads a label map: every value other than 0 and NaN is a label (negative and fractional values too, compared exactly), and only voxels of the same label touch. Each label keeps its largest component (ties as above), the other voxels become 0; with -min-size that component must also have N voxels. -per-label and -largest exclude each other.\n"
             "The output is one frame on the input's grid with its geometry; a 4-D input gives the components of its frame 0. Numbers and masks are stored in the narrowest type that holds them. -per-label writes the labels as the input stores them: its stored type and scaling (scl_slope, scl_inter) and the very numbers it stores, background as the number that stores 0; only a scaling that stores no 0 gives float64 values.",
    .example = "nimbo components mask.nii.gz clean.nii.gz -largest -connectivity 26\n"
               "writes clean.nii.gz: 1 on the largest piece of the mask, whose voxels touch at faces, edges or corners; 0 elsewhere.",
    .usage = "Usage: nimbo components [input_image] [output_image] <-connectivity 6|18|26> <-largest> <-min-size N> <-per-label>\n"
             "\n"
             "Numbers the connected components of a mask by size, largest first; keeps the largest, drops small ones, or keeps each label's largest piece. \n"
             "\t\n"
             "\t\n",
};

// What each voxel of the output holds, by its component number.
enum class Output { kNumbers, kLargest, kLabels };

// How the output is stored: numbers and masks in the narrowest type that
// holds the highest number kept; labels as the input holds them: its stored
// numbers with its type and scale, or (a scaling that stores no 0) the
// doubles they mean.
static Storage OutputStorage(const BaseImage& input, Output what, size_t highest) {
  if (what == Output::kLabels) {
    const Storage& s = input.StoredAs();
    if (s.numbers) return s;
    return {input.VoxelType()};
  }
  if (what == Output::kLargest || highest <= 255) return {kUInt8};
  if (highest <= 32767) return {kInt16};
  if (highest <= 65535) return {kUInt16};
  if (highest <= 2147483647) return {kInt32};
  return {kFloat64};
}

// Writes the output row by row from the component numbers: kept components
// become their number, 1, or their voxels' labels, all else 0 (background:
// the label map's own number for 0).
template <class Index, class T>
static void Write(const BaseImage& input, const T* frame, const ComponentLabels<T, Index>& labels,
                  const std::vector<uint8_t>& keep, Output what, size_t highest, T background, const ImageSink& sink) {
  ImageAttributes attr = input.Attributes();
  attr.T = 1;
  const Storage storage = OutputStorage(input, what, highest);
  ImageWriter writer(sink, attr, input.ImageToWorld(), storage.datatype, storage.slope, storage.inter,
                         input.GetProvenance());
  VisitVoxelType(storage.datatype, [&](auto type) {
    using Out = typename decltype(type)::type;
    const size_t X = static_cast<size_t>(attr.X);
    const size_t rows = static_cast<size_t>(attr.Y) * static_cast<size_t>(attr.Z);
    const size_t rows_per_write = std::max<size_t>(1, (size_t{1} << 20) / sizeof(Out) / X);
    std::vector<Out> block(rows_per_write * X);
    // Each kept component's output value, for numbers and masks.
    std::vector<Out> value(keep.size(), Out{0});
    for (size_t k = 1; k < keep.size(); ++k)
      if (keep[k]) value[k] = static_cast<Out>(what == Output::kNumbers ? static_cast<double>(k) : 1.0);
    // Labels are written in the type they are held in.
    const Out zero = what == Output::kLabels ? static_cast<Out>(background) : Out{0};
    const Out none{};
    const bool zero_bytes = std::memcmp(&zero, &none, sizeof zero) == 0;  // not -0.0
    size_t filled = 0;
    Out* dest = block.data();
    for (size_t row = 0; row < rows; ++row, frame += X) {
      if (filled == 0) {  // an output in memory is made in place, where its pages may be 0 already
        const size_t count = std::min(rows_per_write, rows - row) * X;
        dest = zero_bytes ? static_cast<Out*>(writer.PlaceZeroed(count)) : nullptr;
        if (!dest) {
          dest = static_cast<Out*>(writer.Place(count));
          if (!dest) dest = block.data();
          std::fill(dest, dest + count, zero);
        }
      }
      Out* out = dest + filled * X;
      labels.Row(static_cast<int>(row % static_cast<size_t>(attr.Y)), static_cast<int>(row / static_cast<size_t>(attr.Y)),
                 [&](int x0, int x1, Index k) {
                   if (!keep[k]) return;
                   if (what != Output::kLabels)
                     std::fill(out + x0, out + x1, value[k]);
                   else
                     std::transform(frame + x0, frame + x1, out + x0, [](T v) { return static_cast<Out>(v); });
                 });
      if (++filled == rows_per_write || row + 1 == rows) {
        writer.Write(dest, filled * X);
        filled = 0;
      }
    }
  });
  writer.Commit();
}

template <class Index, class T>
static void Label(const BaseImage& input, const T* frame, Connectivity connectivity, Output what, uint64_t min_size,
                  T background, const ImageSink& sink) {
  const ImageAttributes& a = input.Attributes();
  const ComponentLabels<T, Index> labels(frame, a.X, a.Y, a.Z, connectivity, what == Output::kLabels, background);
  // Which component numbers stay: sizes fall with the number, so the kept
  // ones of -min-size are the first; -largest keeps number 1 at most.
  std::vector<uint8_t> keep(labels.Count() + 1, 0);
  size_t highest = 0;
  for (size_t k = 1; k <= labels.Count(); ++k) {
    bool kept = labels.Size(k) >= min_size;
    if (what == Output::kLargest) kept = kept && k == 1;
    if (what == Output::kLabels) kept = kept && labels.LargestOfItsValue(k);
    keep[k] = kept;
    if (kept) highest = k;
  }
  Write(input, frame, labels, keep, what, highest, background, sink);
}

static void run(const CommandLine& args) {
  const int connectivity = std::atoi(args.Text("-connectivity", "6"));  // checked: 6, 18 or 26
  const bool largest = args.Given("-largest"), per_label = args.Given("-per-label");
  if (largest && per_label) throw Error("-largest and -per-label exclude each other");
  const int min_size = args.Integer("-min-size", 0);
  const Output what = per_label ? Output::kLabels : largest ? Output::kLargest : Output::kNumbers;

  std::unique_ptr<ImageReader> reader(args.Source(1));
  // A label map is labelled as the numbers its file stores, which are then
  // written back as they are with its type and scale; the number that stores
  // 0 is the background. A scaling that stores no 0 leaves the doubles the
  // numbers mean, written as such.
  const Storage storage = reader->StoredAs();
  const bool numbers = per_label && VisitVoxelType(storage.datatype, [&](auto type) {
    return StoredNumber<typename decltype(type)::type>(storage, 0.0).has_value();
  });
  if (numbers) reader->ReadStoredNumbers();
  const std::shared_ptr<const BaseImage> input = reader->Hold();  // an image in memory is not copied
  const size_t voxels = input->Attributes().VoxelsPerFrame();
  Visit(*input, [&](const auto& image) {
    using T = typename std::remove_cvref_t<decltype(image)>::Voxel;
    const T* frame = image.Data();  // frame 0
    const T background = numbers ? *StoredNumber<T>(storage, 0.0) : T{0};
    const auto c = static_cast<Connectivity>(connectivity);
    const uint64_t least = min_size > 0 ? static_cast<uint64_t>(min_size) : 0;
    // Run numbers in 32 bits whenever the frame allows: half the memory.
    if (voxels <= ComponentLabels<T, uint32_t>::kMostVoxels)
      Label<uint32_t>(*input, frame, c, what, least, background, args.Sink(2));
    else
      Label<uint64_t>(*input, frame, c, what, least, background, args.Sink(2));
  });
}

NIMBO_TOOL(kTool, run);
