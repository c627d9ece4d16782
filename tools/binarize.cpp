// binarize: binary thresholding of every frame; voxels below the threshold
// become 0, all others (NaN included) 1.
#include <cstdlib>
#include <iostream>
#include <utility>

#include "command.h"
#include "image.h"

using namespace nimbo;

static const char* const kBanner =
    "---------------------------------------------------------------------";

static void usage() {
  std::cout << "Usage: nimbo binarize [input_image] [output_image] [threshold] \n" << "\n\n";
  std::cout << "Function for binary thresholding: the output will be in [0; 1] range. " << "\n";
  std::cout << "\t" << "\n";
  std::cout << "\t" << std::endl;
  std::exit(1);
}

static int run(int argc, char** argv) {
  std::cout << kBanner << std::endl;
  if (argc < 4) usage();

  InitializeIOLibrary();
  GenericImage<double> input;
  input.Read(argv[1]);
  std::cout << "Input volume: " << argv[1] << std::endl;
  std::cout << "Ouput volume: " << argv[2] << std::endl;
  const double threshold = ToDouble(argv[3]);
  std::cout << "threshold : " << FormatDouble(threshold) << std::endl;

  // The output takes over the input's voxels: the input is not used again,
  // and copying a large volume would cost more than thresholding it.
  GenericImage<double> output = std::move(input);
  double* v = output.Data();
  const size_t n = output.NumberOfVoxels();
  for (size_t i = 0; i < n; ++i) v[i] = v[i] < threshold ? 0.0 : 1.0;  // NaN compares false: 1

  output.Write(argv[2]);
  std::cout << kBanner << std::endl;
  return 0;
}

int main(int argc, char** argv) { return RunTool("binarize", argc, argv, run); }
