// square-frame: centres an image, voxel for voxel, in a grid with as many
// voxels along x as along y (mode 2) or along x, y and z (mode 3). New voxels
// are 0; voxel sizes, origin and axes stay the input's.
#include <cstdint>
#include <memory>

#include "command.h"
#include "voxel_flow.h"

using namespace nimbo;

static const ToolDeclaration kTool = {
    .name = "square-frame",
    .purpose = "centre an image in a square (2) or cubic (3) grid, voxel for voxel",
    .arguments = {{"input_image", Kind::kInputImage, "image to frame"},
                  {"output_image", Kind::kOutputImage, "framed image to write"},
                  {.name = "mode",
                   .kind = Kind::kInteger,
                   .description = "3: cubic grid (x, y and z); any other number: square grid in x and y",
                   .limits = {.names = {{2, "square"}, {3, "cubic"}}}}},
    .rules = "The new grid has E voxels along x and y (mode 3: also along z), E the largest of those sizes; the input is copied voxel for voxel into its middle, without resampling, and the new voxels are 0.\n"
             "Where the spare voxels along an axis are odd, the extra one goes after the image (the image sits half a voxel towards index 0). Voxel sizes, axes and origin (the grid centre's world position) are the input's, so the content stays within half a voxel of its world position.\n"
             "Every frame is copied. Mode 3 gives a cube; any other number gives a square in x and y.",
    .example = "nimbo square-frame scan.nii.gz square.nii.gz 3\n"
               "writes a cubic grid holding scan.nii.gz in its middle.",
    .usage = "Usage: nimbo square-frame [input_image] [output_image] [mode: 2 for XY or 3 for XYZ]\n"
             "\n"
             "Function for resampling images to the isotropic 2D XY or 3D XYZ grid (based on per voxel copying).\n"
             "The grid size is computed as the largest along the X, Y or Z size.\n"
             "\n"
             "\t\n"
             "\t\n",
};

static void run(const CommandLine& args) {
  std::unique_ptr<ImageReader> reader(ImageReader::TryNew(args.Path(1)));
  const bool xyz = args.Integer(3) == 3;  // every other value means XY

  const ImageAttributes& grid = reader->Attributes();
  const int X = grid.X, Y = grid.Y, Z = grid.Z;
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

  ImageAttributes attr = grid;
  attr.X = E;
  attr.Y = E;
  if (xyz) attr.Z = E;
  // The origin is the world position of the grid centre: keeping it keeps the
  // content in place, up to half a voxel on an axis with an odd spare voxel.
  const int64_t offset[3] = {ox, oy, oz};
  CopyShifted(*reader, args.Path(2), attr, GridToWorld(attr), offset, 0);
}

NIMBO_TOOL(kTool, run);
