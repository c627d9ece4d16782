// nan: cleans a stack in place; voxels that are NaN, negative, or larger in
// magnitude than the threshold become 0.
#include <cmath>
#include <memory>

#include "command.h"
#include "image.h"
#include "image_reader.h"

using namespace nimbo;

static const ToolDeclaration kTool = {
    .name = "nan",
    .purpose = "clear NaN, negative and too-large voxels, rewriting the file in place",
    .arguments = {{"stack_name", Kind::kInPlaceImage, "image to clean; it is replaced by the result"},
                  {"threshold", Kind::kReal, "voxels larger in magnitude become 0"}},
    .rules = "Every voxel of every frame that is NaN, negative, or larger in magnitude than the threshold becomes 0 (+inf too, unless the threshold is inf). -0 stays; a NaN threshold clears only NaN and negative voxels.\n"
             "The file is replaced in place, atomically, after it has been read whole: a failure leaves it as it was. Its permissions are kept and a symbolic link is written through.\n"
             "Values are compared after the file's scaling (scl_slope, scl_inter) is applied.",
    .example = "nimbo nan scan.nii.gz 4000\n"
               "rewrites scan.nii.gz with NaN, negative and above-4000 voxels set to 0.",
    .usage = "Usage: nan [stack_name] [threshold] \n"
             "\n"
             "\n"
             "Function for setting voxels with large (abs) and NaN values to 0.\n"
             "\n"
             "\t\n"
             "\t\n",
};

static void run(const CommandLine& args) {
  // The file is read completely before it is replaced; the write is atomic,
  // so a failure on either side leaves it as it was. Voxels stay in the
  // file's type: clearing a voxel only ever stores 0.
  std::unique_ptr<BaseImage> stack = ReadImage(args.Path(1));
  const double threshold = args.Real(2);

  Visit(*stack, [&](auto& image) {
    auto* v = image.Data();
    const size_t n = image.NumberOfVoxels();
    // Ordered comparisons: a NaN threshold clears nothing by magnitude, and
    // -0.0 is not below 0.
    for (size_t i = 0; i < n; ++i) {
      const double x = static_cast<double>(v[i]);
      if (std::isnan(x) || std::fabs(x) > threshold || x < 0) v[i] = 0;
    }
  });

  stack->Write(args.Path(1));
}

int main(int argc, char** argv) { return RunTool(kTool, argc, argv, run); }
