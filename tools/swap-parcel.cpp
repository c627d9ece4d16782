// swap-parcel: corrects one label of a parcellation with a reference
// parcellation on the same grid. In the interior of frame 0, voxels holding
// the label to replace where the reference holds the reference label take the
// reference label; every other voxel is passed through.
#include <cstdlib>
#include <iostream>
#include <string>

#include "command.h"
#include "error.h"
#include "image.h"

using namespace nimbo;

static void usage() {
  std::cout << "Usage: nimbo swap-parcle [input_parcellation] [reference_parcellation]  "
               "[output_parcellation] [label_number_in_reference] "
               "[label_number_to_replace_in_input] \n"
            << "\n\n";
  std::cout << "Function for replacing one label to another based on the provided additional "
               "reference parcellation. "
            << "\n\n";
  std::cout << "\t" << "\n";
  std::cout << "\t" << std::endl;
  std::exit(0);
}

static std::string grid(const BaseImage& image) {
  return std::to_string(image.GetX()) + " x " + std::to_string(image.GetY()) + " x " +
         std::to_string(image.GetZ());
}

static int run(int argc, char** argv) {
  if (argc < 6) usage();

  InitializeIOLibrary();
  GenericImage<double> input, reference;
  input.Read(argv[1]);
  reference.Read(argv[2]);
  const int reference_label = ToInt(argv[4]);
  const int label_to_replace = ToInt(argv[5]);

  // The reference is addressed with the input's voxel indices.
  if (reference.GetX() < input.GetX() || reference.GetY() < input.GetY() ||
      reference.GetZ() < input.GetZ())
    throw FileError(argv[2], "grid " + grid(reference) + " is smaller than the input grid " +
                                 grid(input));

  GenericImage<double> output;
  output = input;
  const int X = input.GetX(), Y = input.GetY(), Z = input.GetZ();
  for (int z = 1; z < Z - 1; ++z)
    for (int y = 1; y < Y - 1; ++y)
      for (int x = 1; x < X - 1; ++x)
        if (reference(x, y, z) == reference_label && input(x, y, z) == label_to_replace)
          output(x, y, z) = reference_label;

  output.Write(argv[3]);
  return 0;
}

int main(int argc, char** argv) { return RunTool("swap-parcel", argc, argv, run); }
