// binarize: binary thresholding of every frame; voxels below the threshold
// become 0, all others (NaN included) 1.
#include <iostream>

#include "command.h"
#include "image_writer.h"

using namespace nimbo;

static const ToolDeclaration kTool = {
    .name = "binarize",
    .purpose = "every voxel of every frame to 0 below a threshold, 1 otherwise",
    .arguments = {{"input_image", Kind::kInputImage, "image to threshold"},
                  {"output_image", Kind::kOutputImage, "mask to write (0 and 1, one byte a voxel)"},
                  {"threshold", Kind::kReal, "voxels below it become 0, all others 1"}},
    .rules = "Every voxel of every frame is compared: below the threshold gives 0, equal or above gives 1. NaN voxels give 1 (NaN is never below); a NaN threshold makes every voxel 1.\n"
             "The grid, frames and geometry are the input's; the mask is stored as uint8.\n"
             "Prints a banner, the input and output names and the threshold on standard output.",
    .example = "nimbo binarize scan.nii.gz mask.nii.gz 100\n"
               "writes mask.nii.gz: 1 where the scan is 100 or more, else 0.",
    .usage = "Usage: nimbo binarize [input_image] [output_image] [threshold] \n"
             "\n"
             "\n"
             "Function for binary thresholding: the output will be in [0; 1] range. \n"
             "\t\n"
             "\t\n",
    .banner = true,
    .echo_paths = true,
};

static void run(const CommandLine& args) {
  const double threshold = args.Real(3);
  std::cout << "threshold : " << FormatDouble(threshold) << std::endl;

  // The mask holds only 0 and 1, so its stored type is known before any
  // voxel is read: the volume streams through, block by block.
  StreamImage<uint8_t>(args.Path(1), args.Path(2), [&](const ImageAttributes&, const auto* in, size_t, size_t n, uint8_t* out) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<double>(in[i]) < threshold ? 0 : 1;  // NaN compares false: 1
  });
}

int main(int argc, char** argv) { return RunTool(kTool, argc, argv, run); }
