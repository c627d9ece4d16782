// centroid-balls: turns a label map into a landmark map. The 29 landmark
// labels are kept in the interior of frame 0, then each in turn, in ascending
// order, is replaced by a ball of radius 4 at its rounded centroid. Later
// balls overwrite earlier ones and any voxels they cover.
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <utility>

#include "command.h"
#include "image.h"

using namespace nimbo;

// Ascending: the order in which balls are made, so later labels win overlaps.
static const int kLandmarks[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                 16, 17, 18, 19, 20, 21, 22, 27, 28, 29, 32, 33, 35, 36};
static const int kRadius = 4;

static void usage() {
  std::cout << "\t" << "\n";
  std::cout << "\t" << std::endl;
  std::exit(0);
}

static bool is_landmark(double v) {
  for (int label : kLandmarks)
    if (v == label) return true;
  return false;
}

// Moves label to its rounded centroid in frame 0 of image: erases the label's
// voxels, then paints a ball of it around the centroid, overwriting whatever
// lies there. The box runs from -radius to radius-1 on each axis (254 voxels
// for radius 4), the shape stored landmark maps have. A label absent from
// frame 0 paints nothing.
static GenericImage<double> set_landmark(GenericImage<double> image, int label, int radius) {
  const int X = image.GetX(), Y = image.GetY(), Z = image.GetZ();
  double* v = image.Data();
  double sx = 0, sy = 0, sz = 0, count = 0;
  for (int z = 0; z < Z; ++z)
    for (int y = 0; y < Y; ++y)
      for (int x = 0; x < X; ++x, ++v)
        if (*v == label) {
          *v = 0;
          sx += x;
          sy += y;
          sz += z;
          count += 1;
        }
  if (count == 0) return image;  // no region, no centroid: a ball here would be a fake landmark

  const int cx = static_cast<int>(std::round(sx / count));
  const int cy = static_cast<int>(std::round(sy / count));
  const int cz = static_cast<int>(std::round(sz / count));
  for (int z = cz - radius; z < cz + radius; ++z)
    for (int y = cy - radius; y < cy + radius; ++y)
      for (int x = cx - radius; x < cx + radius; ++x) {
        if (x < 0 || x >= X || y < 0 || y >= Y || z < 0 || z >= Z) continue;
        const int dx = x - cx, dy = y - cy, dz = z - cz;
        if (dx * dx + dy * dy + dz * dz <= radius * radius) image(x, y, z) = label;
      }
  return image;
}

static int run(int argc, char** argv) {
  if (argc < 3) usage();

  InitializeIOLibrary();
  GenericImage<double> input;
  input.Read(argv[1]);

  GenericImage<double> output;
  output = input;
  output = 0;
  const int X = input.GetX(), Y = input.GetY(), Z = input.GetZ();
  for (int z = 1; z < Z - 1; ++z)
    for (int y = 1; y < Y - 1; ++y)
      for (int x = 1; x < X - 1; ++x)
        if (is_landmark(input(x, y, z))) output(x, y, z) = input(x, y, z);

  // Each call sees the output as left by the calls before it; the image is
  // handed through by move, never copied.
  for (int label : kLandmarks) output = set_landmark(std::move(output), label, kRadius);

  output.Write(argv[2]);
  return 0;
}

int main(int argc, char** argv) { return RunTool("centroid-balls", argc, argv, run); }
