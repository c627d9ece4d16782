// advise-spacing: prints a suggested voxel spacing for a stack, chosen from
// its slice thickness dz.
#include <iostream>

#include "command.h"
#include "image.h"

using namespace nimbo;

static const ToolDeclaration kTool = {
    .name = "advise-spacing",
    .purpose = "print a suggested voxel spacing (0.7, 0.8 or 1.2) for the slice thickness",
    .arguments = {{"stack", Kind::kInputImage, "image stack whose slice thickness (voxel size along z) decides"}},
    .usage = "...\n",
};

static void run(const CommandLine& args) {
  GenericImage<double> stack;
  stack.Read(args.Path(1));
  // Compared as printed, to six significant digits: an oblique float column
  // of 1.5000001 is a thickness of 1.5.
  const double dz = AsPrinted(stack.Attributes().dz);

  // Ordered comparisons: a NaN dz falls to the middle value.
  const double spacing = dz < 1.0 ? 0.7 : dz > 1.5 ? 1.2 : 0.8;
  std::cout << FormatDouble(spacing) << std::endl;
}

int main(int argc, char** argv) { return RunTool(kTool, argc, argv, run); }
