// roi-cutout: keeps the voxels of every frame where a mask, mapped onto the
// input's grid, is above 0.5, and sets all others to 0. The mask may have any
// grid, orientation and value range.
#include <cstdlib>
#include <iostream>

#include "command.h"
#include "geometry.h"
#include "image.h"

using namespace nimbo;

static void usage() {
  std::cout << "Usage: nimbo roi-cutout [input_image] [input_mask] [output_image] " << "\n";
  std::cout << "\n";
  std::cout << "Function for masking images (the mask does not have to be binary / have the "
               "same orientation and size as the input image)." << "\n";
  std::cout << "\n";
  std::cout << "\t" << "\n";
  std::cout << "\t" << std::endl;
  std::exit(1);
}

static int run(int argc, char** argv) {
  if (argc < 4) usage();

  InitializeIOLibrary();
  GenericImage<double> input, mask;
  input.Read(argv[1]);
  mask.Read(argv[2]);

  RigidTransformation identity;
  corvo::Utility::TransformMask(input, mask, identity);

  // The mask now lies on the input's grid; only its frame 0 decides. The
  // input is masked in place and written: it carries the output's grid,
  // frames and geometry already.
  GenericImage<double>& output = input;
  const size_t n = output.Attributes().VoxelsPerFrame();
  const double* m = mask.Data();
  for (int t = 0; t < output.GetT(); ++t) {
    double* v = output.Data() + t * n;
    for (size_t i = 0; i < n; ++i) v[i] = m[i] > 0.5 ? v[i] : 0.0;  // NaN mask: 0
  }

  output.Write(argv[3]);
  return 0;
}

int main(int argc, char** argv) { return RunTool("roi-cutout", argc, argv, run); }
