// advise-spacing: prints a suggested voxel spacing for a stack, chosen from
// its slice thickness dz.
#include <iostream>
#include <memory>

#include "command.h"
#include "image_reader.h"

using namespace nimbo;

static const ToolDeclaration kTool = {
    .name = "advise-spacing",
    .purpose = "print a suggested voxel spacing (0.7, 0.8 or 1.2) for the slice thickness",
    .arguments = {{"stack", Kind::kInputImage, "image stack whose slice thickness (voxel size along z) decides"}},
    .rules = "The slice thickness is the voxel size along the grid's z axis, compared as printed (six significant digits).\n"
             "Below 1 mm prints 0.7; from 1 to 1.5 mm (both included) prints 0.8; above 1.5 mm prints 1.2. A thickness that is not a number prints 0.8.\n"
             "Prints one number and a newline on standard output; writes no file.",
    .example = "nimbo advise-spacing scan.nii.gz\n"
               "prints 0.8 for a stack of 1.2 mm slices.",
    .usage = "...\n",
};

static void run(const CommandLine& args) {
  // Only the grid's voxel size decides; the voxels are read through without
  // being kept, so a damaged file is refused as every tool refuses it.
  std::unique_ptr<ImageReader> stack(ImageReader::TryNew(args.Path(1)));
  stack->ReadThrough();
  // Compared as printed, to six significant digits: an oblique float column
  // of 1.5000001 is a thickness of 1.5.
  const double dz = AsPrinted(stack->Attributes().dz);

  // Ordered comparisons: a NaN dz falls to the middle value.
  const double spacing = dz < 1.0 ? 0.7 : dz > 1.5 ? 1.2 : 0.8;
  std::cout << FormatDouble(spacing) << std::endl;
}

NIMBO_TOOL(kTool, run);
