// advise-slab: prints the slice thickness dz of a stack, or 2.5 when its
// slices are no thicker than 2.6.
#include <iostream>

#include "command.h"
#include "image.h"

using namespace nimbo;

static const ToolDeclaration kTool = {
    .name = "advise-slab",
    .purpose = "print a slab thickness for the stack's slice thickness (2.5 up to 2.6 mm, else the thickness)",
    .arguments = {{"stack", Kind::kInputImage, "image stack whose slice thickness (voxel size along z) decides"}},
    .usage = "...\n",
};

static void run(const CommandLine& args) {
  GenericImage<double> stack;
  stack.Read(args.Path(1));
  const double dz = stack.Attributes().dz;

  // The cut lies at 2.6 but thinner slices advise 2.5; a NaN dz gives 2.5.
  // The thickness is compared as printed, to six significant digits, so that
  // a float column of 2.6000001 counts as 2.6.
  const double slab = AsPrinted(dz) > 2.6 ? dz : 2.5;
  std::cout << FormatDouble(slab) << std::endl;
}

int main(int argc, char** argv) { return RunTool(kTool, argc, argv, run); }
