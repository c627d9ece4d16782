// widen-field: adds a margin on both sides of each axis (in voxels, or in
// percent of the axis), copying every frame voxel for voxel. New voxels hold
// the -value (0 by default); negative margins crop.
#include <climits>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>

#include "command.h"
#include "error.h"
#include "voxel_flow.h"

using namespace nimbo;

static const ToolDeclaration kTool = {
    .name = "widen-field",
    .purpose = "pad the grid by margins in voxels or percent",
    .arguments = {{"input_image", Kind::kInputImage, "image to pad"},
                  {"output_image", Kind::kOutputImage, "padded image to write"}},
    .options = {{"-x", Kind::kInteger, "voxels added on both sides along x (negative crops)"},
                {"-y", Kind::kInteger, "voxels added on both sides along y (negative crops)"},
                {"-z", Kind::kInteger, "voxels added on both sides along z (negative crops)"},
                {"-percent", Kind::kSwitch, "read the margins as percent of each axis, halves away from zero"},
                {"-value", Kind::kReal, "value of the new voxels (default 0)"}},
    .rules = "Each margin is added on both sides of its axis: -x 10 makes the grid 20 voxels wider. Negative margins crop; a margin that would leave no voxel is an error that names the smallest one possible.\n"
             "With -percent the margins are percent of each axis's size, rounded to whole voxels (halves away from zero).\n"
             "Voxels are copied, every frame; new voxels hold -value (0 by default). The grid centre stays at the same world position, so every copied voxel keeps its world position. A later -x, -y or -z replaces an earlier one.\n"
             "Prints a banner and the input and output names on standard output.",
    .example = "nimbo widen-field scan.nii.gz padded.nii.gz -x 10 -y 10 -z 10\n"
               "writes padded.nii.gz with 10 voxels of 0 added on each side of each axis.",
    .usage = "Usage: nimbo widen-field [input_image] [output_image] <-x voxels> <-y voxels> <-z voxels> <-percent> <-value value>\n"
             "\n"
             "Function for changing the image grid size with padding (taken over from an earlier image toolkit).\n"
             "\n"
             "\t\n"
             "\t\n",
    .banner = true,
    .echo_paths = true,
};

// Size of an axis of n voxels after a margin m on both sides. Throws when
// the axis would keep no voxel or could not be held.
static int widened(int n, int64_t m, char axis) {
  const int64_t size = n + 2 * m;
  const std::string what = "margin " + std::to_string(m) + " along " + axis;
  if (size < 1)
    throw Error(what + " leaves none of the " + std::to_string(n) + " voxels (" + std::to_string(-((n - 1) / 2)) +
                " is the smallest margin along " + axis + ")");
  if (size > INT_MAX) throw Error(what + " makes the grid too large");
  return static_cast<int>(size);
}

// Margin of m percent of n voxels, halves away from zero.
static int64_t percent_of(int m, int n) {
  return static_cast<int64_t>(std::round(static_cast<double>(static_cast<int64_t>(m) * n) / 100.0));
}

static void run(const CommandLine& args) {
  // The paths are echoed once the input has been opened: a missing input
  // shows only the banner before its error.
  std::unique_ptr<ImageReader> reader(ImageReader::TryNew(args.Path(1)));
  std::cout << "Input volume: " << args.Path(1) << "\nOuput volume: " << args.Path(2) << std::endl;

  // Margins as given; a later occurrence of an option replaces an earlier one.
  const int vx = args.Integer("-x", 0), vy = args.Integer("-y", 0), vz = args.Integer("-z", 0);
  const bool percent = args.Given("-percent");
  const double fill = args.Real("-value", 0);

  const ImageAttributes& grid = reader->Attributes();
  const int X = grid.X, Y = grid.Y, Z = grid.Z;
  const int64_t mx = percent ? percent_of(vx, X) : vx;
  const int64_t my = percent ? percent_of(vy, Y) : vy;
  const int64_t mz = percent ? percent_of(vz, Z) : vz;

  ImageAttributes attr = grid;
  try {
    attr.X = widened(X, mx, 'x');
    attr.Y = widened(Y, my, 'y');
    attr.Z = widened(Z, mz, 'z');
  } catch (const Error&) {
    reader->ReadThrough();  // a fault of the input is reported first
    throw;
  }
  // The origin is the world position of the grid centre, and the margins are
  // symmetric: every copied voxel keeps its world position.
  const int64_t offset[3] = {mx, my, mz};
  CopyShifted(*reader, args.Path(2), attr, GridToWorld(attr), offset, fill);
}

NIMBO_TOOL(kTool, run);
