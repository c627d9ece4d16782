// widen-field: adds a margin on both sides of each axis (in voxels, or in
// percent of the axis), copying every frame voxel for voxel. New voxels hold
// the -value (0 by default); negative margins crop.
#include <climits>
#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <iostream>
#include <memory>
#include <type_traits>
#include <string>

#include "command.h"
#include "error.h"
#include "image.h"
#include "image_reader.h"
#include "image_writer.h"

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
  const int X = grid.X, Y = grid.Y, Z = grid.Z, T = grid.T;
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
  const bool fill_fits = VisitVoxelType(reader->ValueType(), [&](auto type) {
    return Holds<typename decltype(type)::type>(fill);
  });
  if (fill_fits && reader->ValueType() == reader->StoredDataType()) {
    // Unscaled, and the type holds the padding value: the input streams row
    // by row into place.
    const int64_t offset[3] = {mx, my, mz};
    StreamShifted(*reader, args.Path(2), attr, GridToWorld(attr), offset, fill);
    return;
  }
  std::unique_ptr<BaseImage> input(reader->Run());

  // Input indices that land inside the output grid: all of them unless a
  // margin is negative. Checked above, every margin fits in 32 bits.
  const int ix = static_cast<int>(mx), iy = static_cast<int>(my), iz = static_cast<int>(mz);
  const int x0 = ix < 0 ? -ix : 0, x1 = ix < 0 ? X + ix : X;
  const int y0 = iy < 0 ? -iy : 0, y1 = iy < 0 ? Y + iy : Y;
  const int z0 = iz < 0 ? -iz : 0, z1 = iz < 0 ? Z + iz : Z;

  Visit(*input, [&](auto& in) {
    using Voxel = typename std::remove_cvref_t<decltype(in)>::Voxel;
    auto pad = [&](auto& output) {
      using Out = typename std::remove_cvref_t<decltype(output)>::Voxel;
      if (fill != 0 || std::signbit(fill)) output = static_cast<Out>(fill);  // else +0 already
      for (int t = 0; t < T; ++t)
        for (int z = z0; z < z1; ++z)
          for (int y = y0; y < y1; ++y)
            std::copy_n(&in(x0, y, z, t), x1 - x0, &output(x0 + ix, y + iy, z + iz, t));
      output.PutStorage(input->StoredAs());  // kept where it holds the padding value too
      output.PutProvenance(input->GetProvenance());
      output.Write(args.Path(2));
    };
    // The input's type holds the copied voxels; it holds the padding value
    // too unless that is fractional, negative for unsigned voxels, and so on.
    if (Holds<Voxel>(fill)) {
      GenericImage<Voxel> output(attr);
      pad(output);
    } else {
      GenericImage<double> output(attr);
      pad(output);
    }
  });
}

int main(int argc, char** argv) { return RunTool(kTool, argc, argv, run); }
