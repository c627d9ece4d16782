// advise-slab: prints the slice thickness dz of a stack, or 2.5 when its
// slices are no thicker than 2.6.
#include <iostream>
#include <memory>

#include "command.h"
#include "image_reader.h"

using namespace nimbo;

static const ToolDeclaration kTool = {
    .name = "advise-slab",
    .purpose = "print a slab thickness for the stack's slice thickness (2.5 up to 2.6 mm, else the thickness)",
    .arguments = {{"stack", Kind::kInputImage, "image stack whose slice thickness (voxel size along z) decides"}},
    .rules = "The slice thickness is the voxel size along the grid's z axis (the length of the matrix's third column; pixdim[3] for a qform-only file).\n"
             "The thickness is compared as printed, to six significant digits: up to 2.6 mm (2.6000001 included) prints 2.5, anything thicker prints the thickness itself. A thickness that is not a number prints 2.5.\n"
             "Prints one number and a newline on standard output; writes no file.",
    .example = "nimbo advise-slab scan.nii.gz\n"
               "prints 2.5 for slices of 1 to 2.6 mm, 3 for slices of 3 mm.",
    .usage = "...\n",
};

static void run(const CommandLine& args) {
  // Only the grid's voxel size decides; the voxels are read through without
  // being kept, so a damaged file is refused as every tool refuses it.
  std::unique_ptr<ImageReader> stack(ImageReader::TryNew(args.Path(1)));
  stack->ReadThrough();
  const double dz = stack->Attributes().dz;

  // The cut lies at 2.6 but thinner slices advise 2.5; a NaN dz gives 2.5.
  // The thickness is compared as printed, to six significant digits, so that
  // a float column of 2.6000001 counts as 2.6.
  const double slab = AsPrinted(dz) > 2.6 ? dz : 2.5;
  std::cout << FormatDouble(slab) << std::endl;
}

NIMBO_TOOL(kTool, run);
