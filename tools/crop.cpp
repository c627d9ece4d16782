// crop: cuts an image down to the box that holds a mask's voxels above a
// threshold (the image itself by default), grown by a margin. Voxels are
// copied, every frame, each at its world position.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "command.h"
#include "error.h"
#include "format.h"
#include "geometry.h"
#include "image.h"
#include "image_reader.h"
#include "voxel_flow.h"

using namespace nimbo;

static const ToolDeclaration kTool = {
    .name = "crop",
    .purpose = "cut the grid down to the box of a mask's voxels above a threshold, plus a margin",
    .arguments = {{"input", Kind::kInputImage, "image to crop"},
                  {"output", Kind::kOutputImage, "cropped image to write"}},
    .options = {{.name = "-mask",
                 .kind = Kind::kInputImage,
                 .description = "mask of any grid whose voxels above the threshold make the box (default: the "
                                "input's frame 0)",
                 .values = "MASK"},
                {.name = "-threshold",
                 .kind = Kind::kReal,
                 .description = "mask values above this count (default 0)",
                 .values = "T"},
                {.name = "-margin",
                 .kind = Kind::kInteger,
                 .description = "voxels added to the box on both sides, one for all axes or one for each "
                                "(default 0)",
                 .counts = {1, 3},
                 .limits = AtLeast(0),
                 .values = "M | MX MY MZ"},
                {.name = "-margin-mm",
                 .kind = Kind::kReal,
                 .description = "millimetres added to the box on both sides, one for all axes or one for each, "
                                "in whole voxels that cover them; not with -margin",
                 .counts = {1, 3},
                 .limits = AtLeast(0),
                 .values = "MM | MMX MMY MMZ"}},
    .rules = "The box is the smallest box of the input's grid that holds every voxel whose mask value is above the threshold, grown by the margin on both sides of each axis and clipped to the grid. NaN in the mask counts as below.\n"
             "-margin-mm gives the margin in millimetres instead: along each grid axis, MM divided by that axis's voxel size (the length of the matrix column) and rounded up to whole voxels, a count within 0.001 of a whole number being that number (2 mm is 4 voxels of 0.5 mm, 1 voxel of 2 mm, 2 voxels of 1.5 mm). -margin and -margin-mm exclude each other.\n"
             "Without -mask the input's frame 0 is the mask. A mask on another grid is looked up at each input voxel's world position by nearest voxel (halves away from zero), as roi-cutout does; input voxels outside its field count as below. Only the mask's frame 0 counts.\n"
             "The output holds the input's voxels in the box, every frame, in the input's stored type and scaling (the numbers the file stores, bit for bit), with a matrix that keeps every voxel at its world position.\n"
             "A mask with nothing above the threshold is an error (\"nothing above T in MASK\"); nothing is written.",
    .example = "nimbo crop scan.nii.gz head.nii.gz -mask brain.nii.gz -margin 8\n"
               "writes head.nii.gz, the part of scan.nii.gz that holds the brain mask with 8 voxels to spare on "
               "every side.",
    .usage = "Usage: nimbo crop [input] [output] <-mask MASK> <-threshold T> <-margin M | MX MY MZ> <-margin-mm MM | MMX MMY MMZ>\n"
             "\n"
             "Cuts an image down to the box of the voxels of a mask (by default the image itself) above a "
             "threshold, grown by a margin.\n"
             "\t\n"
             "\t\n",
};

// A box of voxels, [lo, hi] on each axis; empty when lo[0] > hi[0].
struct Box {
  int64_t lo[3] = {INT64_MAX, INT64_MAX, INT64_MAX}, hi[3] = {-1, -1, -1};
  bool empty() const { return lo[0] > hi[0]; }
};

// Grows box by the voxels of frame 0 of grid where the mask's value, read in
// step or looked up in the held mask, is above threshold.
template <class B>
static void grow_box(flow::OtherVoxels<B>& mask, const ImageAttributes& grid, double threshold, Box& box) {
  std::optional<Error> held;
  const size_t frame = grid.VoxelsPerFrame();
  for (size_t first = 0; first < frame; first += kFlowBlock) {
    const size_t n = std::min(kFlowBlock, frame - first);
    const B* values = mask.Get(0, first, n, held);
    if (!values) throw *held;
    const uint8_t* inside = mask.Inside();
    ForEachRun(grid, first, n, [&](size_t i, size_t x, size_t count, size_t y, size_t z) {
      auto above = [&](size_t j) {
        return (!inside || inside[i + j]) && static_cast<double>(values[i + j]) > threshold;  // NaN: no
      };
      size_t a = 0, b = count;
      while (a < count && !above(a)) ++a;
      if (a == count) return;
      while (!above(b - 1)) --b;
      const int64_t at[3] = {static_cast<int64_t>(x + a), static_cast<int64_t>(y), static_cast<int64_t>(z)};
      box.lo[0] = std::min(box.lo[0], at[0]);
      box.hi[0] = std::max(box.hi[0], static_cast<int64_t>(x + b - 1));
      for (int k = 1; k < 3; ++k) box.lo[k] = std::min(box.lo[k], at[k]), box.hi[k] = std::max(box.hi[k], at[k]);
    });
  }
}

// The box of mask above threshold on grid. A mask read in step is read
// through to its end when read_rest is set, so that a fault anywhere in it
// is reported as a whole read reports it.
static Box mask_box(ImageReader& mask, const ImageAttributes& grid, const Matrix& grid_to_world, double threshold,
                    bool read_rest) {
  Box box;
  const Companion how{.path = nullptr, .lookup = Lookup::kWorld, .frames = Frames::kFirstOnly};
  if (flow::ReadsInStep(grid, grid_to_world, mask.Attributes(), mask.ImageToWorld(), how)) {
    // On the input's grid: frame 0 streams.
    VisitVoxelType(mask.ValueType(), [&](auto type) {
      flow::OtherVoxels<typename decltype(type)::type> voxels(mask);
      grow_box(voxels, grid, threshold, box);
    });
    if (read_rest) mask.ReadThrough();
    return box;
  }
  // Any other grid: held in its own type and looked up voxel by voxel.
  const std::unique_ptr<BaseImage> held(mask.Run());
  Visit(*held, [&](const auto& image) {
    using B = typename std::remove_cvref_t<decltype(image)>::Voxel;
    flow::OtherVoxels<B> voxels(image, how, grid, grid_to_world);
    grow_box(voxels, grid, threshold, box);
  });
  return box;
}

// The margin in voxels along each axis of grid: -margin as given, or
// -margin-mm over each axis's voxel size, rounded up (within 0.001 of a whole
// number, that number), at most the grid's size, beyond which it clips alike.
static std::vector<int64_t> margin_voxels(const CommandLine& args, const ImageAttributes& grid,
                                          const Matrix& grid_to_world) {
  const int64_t n[3] = {grid.X, grid.Y, grid.Z};
  std::vector<int64_t> margin(3, 0);
  if (!args.Given("-margin-mm")) {
    std::vector<int> given = args.Integers("-margin");
    if (given.size() == 1) given = {given[0], given[0], given[0]};
    for (size_t k = 0; k < given.size(); ++k) margin[k] = given[k];
    return margin;
  }
  std::vector<double> mm = args.Reals("-margin-mm");
  if (mm.size() == 1) mm = {mm[0], mm[0], mm[0]};
  for (int k = 0; k < 3; ++k) {
    const double size = std::hypot(grid_to_world(0, k), grid_to_world(1, k), grid_to_world(2, k));
    const double voxels = mm[static_cast<size_t>(k)] / size;
    const double whole = std::round(voxels);
    const double count = std::abs(voxels - whole) <= 1e-3 ? whole : std::ceil(voxels);
    margin[static_cast<size_t>(k)] = count >= static_cast<double>(n[k]) ? n[k] : static_cast<int64_t>(count);
  }
  return margin;
}

static void run(const CommandLine& args) {
  const double threshold = args.Real("-threshold", 0);
  if (args.Given("-margin") && args.Given("-margin-mm")) throw Error("-margin and -margin-mm exclude each other");
  const char* mask_path = args.Given("-mask") ? args.Text("-mask", "") : args.Path(1);

  std::unique_ptr<ImageReader> reader(ImageReader::TryNew(args.Path(1)));
  const ImageAttributes& grid = reader->Attributes();
  const Matrix& grid_to_world = reader->ImageToWorld();
  const std::vector<int64_t> margin = margin_voxels(args, grid, grid_to_world);
  Box box;
  try {
    // The input as its own mask is a second reader of the same file; its
    // faults are the copy's to report.
    std::unique_ptr<ImageReader> mask(ImageReader::TryNew(mask_path));
    box = mask_box(*mask, grid, grid_to_world, threshold, args.Given("-mask"));
    if (box.empty()) throw Error("nothing above " + FormatDouble(threshold) + " in " + mask_path);
  } catch (const Error&) {
    reader->ReadThrough();  // a fault of the input is reported first
    throw;
  }

  const int64_t n[3] = {grid.X, grid.Y, grid.Z};
  int64_t offset[3];
  ImageAttributes attr = grid;
  int* size[3] = {&attr.X, &attr.Y, &attr.Z};
  Matrix shift;
  for (int k = 0; k < 3; ++k) {
    const int64_t lo = std::max<int64_t>(0, box.lo[k] - margin[static_cast<size_t>(k)]);
    const int64_t hi = std::min<int64_t>(n[k] - 1, box.hi[k] + margin[static_cast<size_t>(k)]);
    *size[k] = static_cast<int>(hi - lo + 1);
    offset[k] = -lo;
    shift(k, 3) = static_cast<double>(lo);
  }
  // Output voxel p is input voxel p + lo: the same world position.
  const Matrix box_to_world = grid_to_world * shift;
  double centre[3];
  GridCentre(attr, box_to_world, centre);
  attr.xorigin = centre[0], attr.yorigin = centre[1], attr.zorigin = centre[2];
  CopyShifted(*reader, args.Path(2), attr, box_to_world, offset, 0);
}

NIMBO_TOOL(kTool, run);
