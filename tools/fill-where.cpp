// fill-where: copies image A and sets to a padding value every voxel whose
// world position falls on a voxel of image B holding the threshold value.
// A and B may lie on different grids; B's nearest voxel decides.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "command.h"
#include "voxel_flow.h"

using namespace nimbo;

static const ToolDeclaration kTool = {
    .name = "fill-where",
    .purpose = "set voxels of A to a value where B, looked up through world space, holds a given value",
    .arguments = {{"input_image_A", Kind::kInputImage, "image whose voxels are set"},
                  {"input_image_B", Kind::kInputImage, "image looked up at each voxel's world position (nearest voxel)"},
                  {"output_image", Kind::kOutputImage, "image to write, on A's grid"},
                  {"threshold value in imageB", Kind::kReal, "value of B that selects a voxel"},
                  {"padding value in output", Kind::kReal, "value the selected voxels take"}},
    .rules = "Each voxel of A is looked up in B at the same world position: B's nearest voxel (halves away from zero). Where that voxel holds exactly the threshold value, the output voxel takes the padding value; all other voxels keep A's value.\n"
             "Voxels of A whose world position falls outside B are kept. A NaN in B never matches; -0 matches 0.\n"
             "A single-frame B decides every frame of A; otherwise frame t of B decides frame t of A, and frames of A beyond B's are kept.\n"
             "The output has A's grid, frames and geometry.",
    .example = "nimbo fill-where scan.nii.gz labels.nii.gz out.nii.gz 4 0\n"
               "writes out.nii.gz: the scan with 0 wherever labels.nii.gz holds label 4.",
    .usage = "Usage: nimbo fill-where [input_image_A] [input_image_B] [output_image] [threshold value in imageB] [padding value in output] \n"
             "\n"
             "\n"
             "Function for padding of an image based on the threshold values in the 2nd image.\n"
             "\n"
             "\t\n"
             "\t\n",
};

// Whether a whole-number type B holds value, -0 included: lookups then
// compare in B itself.
template <class B>
static bool whole_in(double value) {
  return value >= static_cast<double>(std::numeric_limits<B>::lowest()) &&
         value <= static_cast<double>(std::numeric_limits<B>::max()) && value == std::trunc(value);
}

static void run(const CommandLine& args) {
  const double threshold = args.Real(4);
  const double padding = args.Real(5);
  // B is looked up at each voxel's world position; a single-frame B decides
  // every frame of A, else frame t decides frame t and A's later frames are
  // kept, and so are voxels outside B's field.
  const Companion lookup{args.Path(2), Lookup::kWorld, Frames::kPairedOrFirst};
  MapVoxelsWith(args.Path(1), lookup, args.Path(3), {padding},
                [&](const ImageAttributes&, size_t, const auto* in, const auto* b, size_t n, auto* out) {
                  using A = std::remove_cvref_t<decltype(*in)>;
                  using B = std::remove_cvref_t<decltype(*b)>;
                  const A fill = static_cast<A>(padding);
                  if constexpr (std::is_integral_v<B> && sizeof(B) <= 4) {
                    // Compared in B's own type, where B holds the threshold.
                    if (!whole_in<B>(threshold)) {
                      if (out != in) std::copy(in, in + n, out);
                      return;
                    }
                    const auto key = static_cast<B>(threshold);
                    for (size_t i = 0; i < n; ++i) out[i] = b[i] == key ? fill : in[i];
                  } else {
                    // NaN never equals the threshold; -0.0 equals 0.0.
                    for (size_t i = 0; i < n; ++i) out[i] = static_cast<double>(b[i]) == threshold ? fill : in[i];
                  }
                });
}

NIMBO_TOOL(kTool, run);
