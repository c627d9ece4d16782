// zero-centroid: moves an image's origin so that the centroid of a mask,
// mapped onto the image's grid, lies at world (0, 0, 0). Voxels, grid, voxel
// sizes and axes stay as they are.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "command.h"
#include "error.h"
#include "geometry.h"
#include "image.h"
#include "image_reader.h"
#include "voxel_flow.h"

using namespace nimbo;

static const ToolDeclaration kTool = {
    .name = "zero-centroid",
    .purpose = "move the origin so that a mask's centroid lies at world (0, 0, 0)",
    .arguments = {{"input image", Kind::kInputImage, "image whose origin moves"},
                  {"mask", Kind::kInputImage, "mask of any grid; its voxels above 0.5 give the centroid"},
                  {"output image", Kind::kOutputImage, "image to write, voxels unchanged"}},
    .rules = "The mask is put on the image's grid by nearest voxel (through world space, halves away from zero); the centroid of its voxels above 0.5 in frame 0 (fractional voxel indices) is moved to world (0, 0, 0) by shifting the origin.\n"
             "Voxels, grid, voxel sizes and axis directions are unchanged; only the translation of the matrix changes.\n"
             "A mask without a voxel above 0.5 on the image's grid is an error.",
    .example = "nimbo zero-centroid scan.nii.gz mask.nii.gz centred.nii.gz\n"
               "writes centred.nii.gz, the scan with the mask's centroid at world (0, 0, 0).",
    .usage = "Usage: nimbo zero-centroid [input image] [mask] ... [output image] \n"
             "\n"
             "Function that changes origin of the image with respect to the centre of the mask (world coordinates). .\n"
             "\n"
             "\t\n"
             "\t\n",
};

// Whether a mask voxel counts: above 0.5 (NaN is not). For integers, above 0.
template <class T>
static bool in_mask(T v) {
  if constexpr (std::is_integral_v<T>) return v > 0;
  else return static_cast<double>(v) > 0.5;
}

// The centroid of the mask's voxels above 0.5 in frame 0 once put on the
// grid (attributes, image-to-world matrix) of the image, in that image's
// world. Throws Error when no mask voxel is above 0.5.
static void centroid_world(const ImageAttributes& grid, const Matrix& image_to_world, BaseImage& mask,
                           const char* mask_path, const char* image_path, double w[3]) {
  long long n = 0;
  double sx = 0, sy = 0, sz = 0;
  RigidTransformation identity;
  Visit(mask, [&](auto& m) {
    corvo::Utility::TransformMask(grid, image_to_world, m, identity);
    using T = typename std::remove_cvref_t<decltype(m)>::Voxel;
    // The sums are of whole numbers, exact in doubles below 2^53 (far above
    // any real grid's): counted row by row in integers they are the very
    // doubles a voxel-by-voxel sum gives, without a branch a voxel.
    const size_t X = static_cast<size_t>(grid.X);
    for (int z = 0; z < grid.Z; ++z)
      for (int y = 0; y < grid.Y; ++y) {
        const T* row = &m(0, y, z, 0);
        uint64_t count = 0, x_sum = 0;
        // Pieces of 2^16 columns keep the counts in 32-bit vector lanes.
        for (size_t base = 0; base < X; base += 65536) {
          const uint32_t end = static_cast<uint32_t>(std::min<size_t>(X - base, 65536));
          const T* piece = row + base;
          uint32_t c = 0, s = 0;
          for (uint32_t x = 0; x < end; ++x) {
            const bool in = in_mask(piece[x]);
            c += in ? 1 : 0;
            s += in ? x : 0;
          }
          count += c;
          x_sum += s + static_cast<uint64_t>(c) * base;
        }
        n += static_cast<long long>(count);
        sx += static_cast<double>(x_sum);
        sy += static_cast<double>(count) * y;
        sz += static_cast<double>(count) * z;
      }
  });
  // Without mask voxels there is no centroid; shifting by voxel (0, 0, 0)
  // instead would silently misplace the image.
  if (n == 0) throw FileError(mask_path, std::string("no mask voxel above 0.5 on the grid of ") + image_path);
  const double centroid[3] = {sx / n, sy / n, sz / n};
  image_to_world.Apply(centroid, w);
}

static void run(const CommandLine& args) {
  // Only the geometry changes, and it depends on the mask alone: the mask is
  // read first and the image's voxels are copied to the moved grid. A fault
  // of the image is still reported before one of the mask.
  std::unique_ptr<ImageReader> reader(ImageReader::TryNew(args.Path(1)));
  const ImageAttributes& grid = reader->Attributes();
  double w[3];
  try {
    std::unique_ptr<BaseImage> mask = ReadImage(args.Path(2));
    centroid_world(grid, reader->ImageToWorld(), *mask, args.Path(2), args.Path(1), w);
  } catch (const Error&) {
    reader->ReadThrough();
    throw;
  }
  ImageAttributes moved = grid;
  moved.xorigin -= w[0], moved.yorigin -= w[1], moved.zorigin -= w[2];
  const int64_t same_place[3] = {0, 0, 0};
  CopyShifted(*reader, args.Path(3), moved, GridToWorld(moved), same_place, 0);
}

NIMBO_TOOL(kTool, run);
