// reorient: permutes and flips the voxel axes so that the grid's axes run
// along the world axes closest to a given orientation code (RAS by default),
// without interpolation. Each voxel is copied, every frame alike, and keeps
// its world position: the matrix's columns are permuted and negated with the
// voxels, and the grid centre stays where it was.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "command.h"
#include "orientation.h"
#include "voxel_flow.h"

using namespace nimbo;

static const ToolDeclaration kTool = {
    .name = "reorient",
    .purpose = "permute and flip the voxel axes to the closest of an orientation code, without interpolation",
    .arguments = {{"input_image", Kind::kInputImage, "image to reorient"},
                  {"output_image", Kind::kOutputImage, "reoriented image to write"},
                  {.name = "code",
                   .kind = Kind::kText,
                   .description = "three letters, the world direction of the grid's x, y and z: one of R/L, A/P and "
                                  "S/I each (default RAS)",
                   .optional = true,
                   .limits = {.choices = AllOrientationCodes(),
                              .ignore_case = true,
                              .check = [](const char* code) { ParseOrientationCode(code); }}}},
    .rules = "The grid axis that runs closest to each world axis is found as nibabel's io_orientation finds "
             "it (nearest rotation, then x, y, z in turn), so `nimbo info` and nibabel print the same code; "
             "an oblique grid stays oblique, only its axes are reordered.\n"
             "No voxel is interpolated: values are copied, every voxel keeps its world position (the grid "
             "centre does not move), and all frames are kept.\n"
             "An image already in the requested orientation is copied unchanged: the same voxel values and "
             "the same matrix.\n"
             "Any of the 48 codes is accepted, in upper or lower case (RAS, LAS, LPS, PIR...). A code that is "
             "not one is an error before any file is read.",
    .example = "nimbo reorient scan.nii.gz scan_ras.nii.gz RAS\n"
               "writes scan_ras.nii.gz with x running towards the right, y to the front and z upwards, for "
               "example to give every scan of a study the same array layout.",
    .usage = "Usage: nimbo reorient [input_image] [output_image] [code (optional, default RAS)] \n"
             "\n"
             "Permutes and flips the voxel axes so that they run closest to the given orientation "
             "(three letters from R/L, A/P, S/I), without interpolation. \n"
             "\t\n"
             "\t\n",
};

static void run(const CommandLine& args) {
  const AxisOrientation target = ParseOrientationCode(args.Has(3) ? args.Text(3) : "RAS");
  // Voxels are moved, never changed: they stay in the file's type. An
  // unscaled file's output is written as it is made, never held.
  std::unique_ptr<ImageReader> reader(ImageReader::TryNew(args.Path(1)));
  const AxisOrientation from = NearestOrientation(reader->ImageToWorld());
  const ImageAttributes& a = reader->Attributes();
  if (OrientationCode(from) == OrientationCode(target)) {
    // Same voxels, same matrix.
    const int64_t same_place[3] = {0, 0, 0};
    CopyShifted(*reader, args.Path(2), a, reader->ImageToWorld(), same_place, 0);
    return;
  }

  // Output axis j is input axis src[j], reversed when its direction is the
  // opposite of the one asked for.
  int src[3];
  bool flip[3];
  for (int j = 0; j < 3; ++j)
    for (int g = 0; g < 3; ++g)
      if (from.world[g] == target.world[j]) {
        src[j] = g;
        flip[j] = from.sign[g] != target.sign[j];
      }

  const int n[3] = {a.X, a.Y, a.Z};
  const double size[3] = {a.dx, a.dy, a.dz};
  const double* axis[3] = {a.xaxis, a.yaxis, a.zaxis};
  ImageAttributes b = a;  // origin (the grid centre), frames and codes stay
  int* out_n[3] = {&b.X, &b.Y, &b.Z};
  double* out_size[3] = {&b.dx, &b.dy, &b.dz};
  double* out_axis[3] = {b.xaxis, b.yaxis, b.zaxis};
  for (int j = 0; j < 3; ++j) {
    *out_n[j] = n[src[j]];
    *out_size[j] = size[src[j]];
    for (int r = 0; r < 3; ++r) out_axis[j][r] = flip[j] ? -axis[src[j]][r] : axis[src[j]][r];
  }

  // Input offset of output voxel (x, y, z): base + x*step[0] + y*step[1] + z*step[2].
  const ptrdiff_t stride[3] = {1, a.X, static_cast<ptrdiff_t>(a.X) * a.Y};
  ptrdiff_t step[3], base = 0;
  for (int j = 0; j < 3; ++j) {
    step[j] = flip[j] ? -stride[src[j]] : stride[src[j]];
    if (flip[j]) base += stride[src[j]] * (n[src[j]] - 1);
  }
  GatherVoxels(*reader, args.Path(2), b, GridToWorld(b), base, step);
}

NIMBO_TOOL(kTool, run);
