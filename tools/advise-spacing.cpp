// advise-spacing: prints a suggested voxel spacing for a stack, chosen from
// its slice thickness dz.
#include <cstdlib>
#include <iostream>

#include "command.h"
#include "image.h"

using namespace nimbo;

static void usage() {
  std::cout << "..." << std::endl;
  std::exit(1);
}

static int run(int argc, char** argv) {
  if (argc < 2) usage();

  InitializeIOLibrary();
  GenericImage<double> stack;
  stack.Read(argv[1]);
  const double dz = stack.Attributes().dz;

  // Ordered comparisons: a NaN dz falls to the middle value.
  const double spacing = dz < 1.0 ? 0.7 : dz > 1.5 ? 1.2 : 0.8;
  std::cout << FormatDouble(spacing) << std::endl;
  return 0;
}

int main(int argc, char** argv) { return RunTool("advise-spacing", argc, argv, run); }
