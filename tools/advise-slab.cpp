// advise-slab: prints the slice thickness dz of a stack, or 2.5 when its
// slices are no thicker than 2.6.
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

  // The cut lies at 2.6 but thinner slices advise 2.5; a NaN dz gives 2.5.
  const double slab = dz > 2.6 ? dz : 2.5;
  std::cout << FormatDouble(slab) << std::endl;
  return 0;
}

int main(int argc, char** argv) { return RunTool("advise-slab", argc, argv, run); }
