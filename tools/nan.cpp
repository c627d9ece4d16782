// nan: cleans a stack in place; voxels that are NaN, negative, or larger in
// magnitude than the threshold become 0.
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "command.h"
#include "image.h"
#include "image_reader.h"

using namespace nimbo;

static void usage() {
  std::cout << "Usage: nan [stack_name] [threshold] \n" << "\n\n";
  std::cout << "Function for setting voxels with large (abs) and NaN values to 0." << "\n\n";
  std::cout << "\t" << "\n";
  std::cout << "\t" << std::endl;
  std::exit(0);
}

static int run(int argc, char** argv) {
  if (argc < 3) usage();

  InitializeIOLibrary();
  // The file is read completely before it is replaced; the write is atomic,
  // so a failure on either side leaves it as it was.
  std::unique_ptr<ImageReader> reader(ImageReader::TryNew(argv[1]));
  GenericImage<double> stack;
  reader->ReadInto(stack);
  const double threshold = ToDouble(argv[2]);

  double* v = stack.Data();
  const size_t n = stack.NumberOfVoxels();
  // Ordered comparisons: a NaN threshold clears nothing by magnitude, and
  // -0.0 is not below 0.
  for (size_t i = 0; i < n; ++i)
    if (std::isnan(v[i]) || std::fabs(v[i]) > threshold || v[i] < 0) v[i] = 0.0;

  stack.Write(argv[1]);
  return 0;
}

int main(int argc, char** argv) { return RunTool("nan", argc, argv, run); }
