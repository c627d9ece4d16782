// roi-cutout: keeps the voxels of every frame where a mask, mapped onto the
// input's grid, is above 0.5, and sets all others to 0. The mask may have any
// grid, orientation and value range.

#include <type_traits>

#include "command.h"
#include "voxel_flow.h"

using namespace nimbo;

static const ToolDeclaration kTool = {
    .name = "roi-cutout",
    .purpose = "keep the voxels inside a mask of any grid, 0 elsewhere",
    .arguments = {{"input_image", Kind::kInputImage, "image to mask"},
                  {"input_mask", Kind::kInputImage, "mask of any grid; voxels above 0.5 keep the image"},
                  {"output_image", Kind::kOutputImage, "masked image to write, on the input's grid"}},
    .rules = "The mask is first put on the input's grid by nearest voxel (looked up through world space, halves away from zero); input voxels outside the mask's field count as outside.\n"
             "A voxel is kept where the mapped mask is above 0.5, else 0; NaN in the mask counts as outside. Frame 0 of the mask decides every frame of the input.\n"
             "The output has the input's grid, frames and geometry.",
    .example = "nimbo roi-cutout scan.nii.gz mask.nii.gz brain.nii.gz\n"
               "writes brain.nii.gz: the scan inside the mask, 0 elsewhere.",
    .usage = "Usage: nimbo roi-cutout [input_image] [input_mask] [output_image] \n"
             "\n"
             "Function for masking images (the mask does not have to be binary / have the same orientation and size as the input image).\n"
             "\n"
             "\t\n"
             "\t\n",
};

static void run(const CommandLine& args) {
  // The mask's frame 0, looked up at each voxel's world position, decides
  // every frame; voxels outside its field count as outside the mask.
  const Companion mask{args.Path(2), Lookup::kWorld, Frames::kFirstForAll, 0.0};
  MapVoxelsWith(args.Path(1), mask, args.Path(3), {0.0},
                [](const ImageAttributes&, size_t, const auto* in, const auto* keep, size_t n, auto* out) {
                  using A = std::remove_cvref_t<decltype(*in)>;
                  using M = std::remove_cvref_t<decltype(*keep)>;
                  if constexpr (std::is_integral_v<M>) {
                    for (size_t i = 0; i < n; ++i) out[i] = keep[i] > 0 ? in[i] : A{0};  // above 0.5
                  } else {
                    for (size_t i = 0; i < n; ++i)
                      out[i] = static_cast<double>(keep[i]) > 0.5 ? in[i] : A{0};  // NaN mask: 0
                  }
                });
}

NIMBO_TOOL(kTool, run);
