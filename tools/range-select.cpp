// range-select: marks the interior voxels of frame 0 whose label lies in
// [start, end] with 1, all other voxels (border, other frames) with 0.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "command.h"
#include "voxel_flow.h"

using namespace nimbo;

static const ToolDeclaration kTool = {
    .name = "range-select",
    .purpose = "mark the interior voxels whose label lies in [start, end]",
    .arguments = {{"input_label_image", Kind::kInputImage, "label map to select from"},
                  {"output_label_image", Kind::kOutputImage, "mask to write (1 inside the range, else 0)"},
                  {"start_label_number", Kind::kInteger, "first label of the range"},
                  {"end_label_number", Kind::kInteger, "last label of the range"}},
    .rules = "Only the interior of frame 0 is marked: a voxel becomes 1 when its label lies in [start, end] (whole labels start to end, and values strictly between start - 1 and end + 1), else 0.\n"
             "The grid's outer one-voxel face is always 0, whatever it holds, and so are all frames after the first. NaN is never in the range.\n"
             "The output has the input's grid, frames and geometry; start above end marks nothing.",
    .example = "nimbo range-select labels.nii.gz brain.nii.gz 1 36\n"
               "writes brain.nii.gz: 1 on interior voxels labelled 1 to 36, else 0.",
    .usage = "Usage: nimbo range-select [input_label_image] [output_label_image] [start_label_number] [end_label_number]\n"
             "\n"
             "\n"
             "Function for extracting specific label range from a multi-label image.\n"
             "\n"
             "\t\n"
             "\t\n",
};

static void run(const CommandLine& args) {
  const int start = args.Integer(3);
  const int end = args.Integer(4);
  // Strict comparisons against the widened bounds: whole labels start..end,
  // and values strictly between start-1 and end+1. Widened in 64 bits so the
  // extreme 32-bit labels do not overflow.
  const double lower = static_cast<double>(static_cast<int64_t>(start) - 1);
  const double upper = static_cast<double>(static_cast<int64_t>(end) + 1);

  // The mask holds only 0 and 1: the volume streams through, block by block
  // in the file's own type, each run along x decided as a whole.
  MapVoxelsTo<uint8_t>(args.Path(1), args.Path(2),
                       [&](const ImageAttributes& grid, size_t first, const auto* in, size_t n, uint8_t* out) {
                         const size_t X = grid.X, Y = grid.Y, Z = grid.Z;
                         ForEachRun(grid, first, n, [&](size_t i, size_t x, size_t count, size_t y, size_t z) {
                           uint8_t* o = out + i - x;  // indexed by x
                           const auto* v = in + i - x;
                           std::fill(o + x, o + x + count, uint8_t{0});
                           if (!(y >= 1 && y + 1 < Y && z >= 1 && z + 1 < Z)) return;  // z >= Z: later frames
                           const size_t from = std::max<size_t>(x, 1), to = std::min(x + count, X - 1);
                           using T = std::remove_cvref_t<decltype(*in)>;
                           if constexpr (std::is_integral_v<T> && sizeof(T) <= 4) {
                             // Whole numbers lie strictly between start - 1 and end + 1
                             // exactly when they lie in [start, end]: compared in their own type.
                             constexpr int64_t kLow = std::numeric_limits<T>::lowest(), kHigh = std::numeric_limits<T>::max();
                             if (start > kHigh || end < kLow || start > end) return;
                             const auto lo = static_cast<T>(std::max<int64_t>(start, kLow));
                             const auto hi = static_cast<T>(std::min<int64_t>(end, kHigh));
                             for (size_t k = from; k < to; ++k) o[k] = v[k] >= lo && v[k] <= hi;
                           } else {
                             for (size_t k = from; k < to; ++k)
                               o[k] = lower < static_cast<double>(v[k]) && static_cast<double>(v[k]) < upper;  // NaN fails both
                           }
                         });
                       });
}

NIMBO_TOOL(kTool, run);
