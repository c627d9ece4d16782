// range-select: marks the interior voxels of frame 0 whose label lies in
// [start, end] with 1, all other voxels (border, other frames) with 0.
#include <cstdint>
#include <cstdlib>
#include <iostream>

#include "command.h"
#include "image.h"

using namespace nimbo;

static void usage() {
  std::cout << "Usage: nimbo range-select [input_label_image] [output_label_image] "
               "[start_label_number] [end_label_number]\n"
            << "\n\n";
  std::cout << "Function for extracting specific label range from a multi-label image." << "\n\n";
  std::cout << "\t" << "\n";
  std::cout << "\t" << std::endl;
  std::exit(1);
}

static int run(int argc, char** argv) {
  if (argc < 5) usage();

  InitializeIOLibrary();
  GenericImage<double> input;
  input.Read(argv[1]);
  const int start = ToInt(argv[3]);
  const int end = ToInt(argv[4]);
  // Strict comparisons against the widened bounds: whole labels start..end,
  // and values strictly between start-1 and end+1. Widened in 64 bits so the
  // extreme 32-bit labels do not overflow.
  const double lower = static_cast<double>(static_cast<int64_t>(start) - 1);
  const double upper = static_cast<double>(static_cast<int64_t>(end) + 1);

  GenericImage<double> output(input);
  output = 0;
  const int X = input.GetX(), Y = input.GetY(), Z = input.GetZ();
  for (int z = 1; z < Z - 1; ++z)
    for (int y = 1; y < Y - 1; ++y)
      for (int x = 1; x < X - 1; ++x) {
        const double v = input(x, y, z);
        if (lower < v && v < upper) output(x, y, z) = 1;  // NaN fails both
      }

  output.Write(argv[2]);
  return 0;
}

int main(int argc, char** argv) { return RunTool("range-select", argc, argv, run); }
