// binarize: binary thresholding of every frame; voxels below the threshold
// become 0, all others (NaN included) 1.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <memory>
#include <type_traits>

#include "command.h"
#include "voxel_flow.h"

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
  // The paths are echoed once the input has been opened: a missing input
  // shows only the banner before its error.
  std::unique_ptr<ImageReader> reader(ImageReader::TryNew(args.Path(1)));
  std::cout << "Input volume: " << args.Path(1) << "\nOuput volume: " << args.Path(2) << std::endl;
  const double threshold = args.Real(3);
  std::cout << "threshold : " << FormatDouble(threshold) << std::endl;

  // The mask holds only 0 and 1, so its stored type is known before any
  // voxel is read: the volume streams through, block by block, in the file's
  // own type.
  MapVoxelsTo<uint8_t>(*reader, args.Path(2), [&](const ImageAttributes&, size_t, const auto* in, size_t n, uint8_t* out) {
    using T = std::remove_cvref_t<decltype(*in)>;
    if constexpr (std::is_integral_v<T> && sizeof(T) <= 4) {
      // For whole numbers, v < threshold exactly when v < ceil(threshold):
      // one comparison in the stored type (NaN: nothing is below it).
      const double bound = std::ceil(threshold);
      if (!(bound > static_cast<double>(std::numeric_limits<T>::lowest()))) {
        std::fill(out, out + n, uint8_t{1});
      } else if (bound > static_cast<double>(std::numeric_limits<T>::max())) {
        std::fill(out, out + n, uint8_t{0});
      } else {
        const auto below = static_cast<T>(bound);
        for (size_t i = 0; i < n; ++i) out[i] = in[i] < below ? 0 : 1;
      }
    } else {
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<double>(in[i]) < threshold ? 0 : 1;  // NaN compares false: 1
    }
  });
}

NIMBO_TOOL(kTool, run);
