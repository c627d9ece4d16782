// square-frame: centres an image, voxel for voxel, in a grid with as many
// voxels along x as along y (mode 2) or along x, y and z (mode 3). New voxels
// are 0; voxel sizes, origin and axes stay the input's.
#include <cstring>

#include "command.h"
#include "image.h"

using namespace nimbo;

static const ToolDeclaration kTool = {
    .name = "square-frame",
    .purpose = "centre an image in a square (2) or cubic (3) grid, voxel for voxel",
    .arguments = {{"input_image", Kind::kInputImage, "image to frame"},
                  {"output_image", Kind::kOutputImage, "framed image to write"},
                  {"mode", Kind::kInteger, "3: cubic grid (x, y and z); any other number: square grid in x and y"}},
    .usage = "Usage: nimbo square-frame [input_image] [output_image] [mode: 2 for XY or 3 for XYZ]\n"
             "\n"
             "Function for resampling images to the isotropic 2D XY or 3D XYZ grid (based on per voxel copying).\n"
             "The grid size is computed as the largest along the X, Y or Z size.\n"
             "\n"
             "\t\n"
             "\t\n",
};

static void run(const CommandLine& args) {
  GenericImage<double> input;
  input.Read(args.Path(1));
  const bool xyz = args.Integer(3) == 3;  // every other value means XY

  const int X = input.GetX(), Y = input.GetY(), Z = input.GetZ(), T = input.GetT();
  int E = X > Y ? X : Y;
  int ox = (E - X) / 2, oy = (E - Y) / 2, oz = 0;
  if (xyz) {
    if (E < Z) {
      E = Z;
      ox = (Z - X) / 2;
      oy = (Z - Y) / 2;
    } else {
      oz = (E - Z) / 2;
    }
  }

  ImageAttributes attr = input.Attributes();
  attr.X = E;
  attr.Y = E;
  if (xyz) attr.Z = E;
  // The origin is the world position of the grid centre: keeping it keeps the
  // content in place, up to half a voxel on an axis with an odd spare voxel.
  GenericImage<double> output(attr);

  // Every frame moves by the same offsets; rows are contiguous in x.
  for (int t = 0; t < T; ++t)
    for (int z = 0; z < Z; ++z)
      for (int y = 0; y < Y; ++y)
        std::memcpy(&output(ox, y + oy, z + oz, t), &input(0, y, z, t), sizeof(double) * X);

  output.Write(args.Path(2));
}

int main(int argc, char** argv) { return RunTool(kTool, argc, argv, run); }
