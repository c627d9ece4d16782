// zero-centroid: moves an image's origin so that the centroid of a mask,
// mapped onto the image's grid, lies at world (0, 0, 0). Voxels, grid, voxel
// sizes and axes stay as they are.
#include <memory>
#include <string>

#include "command.h"
#include "error.h"
#include "geometry.h"
#include "image.h"
#include "image_reader.h"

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

static void run(const CommandLine& args) {
  std::unique_ptr<BaseImage> image = ReadImage(args.Path(1));
  std::unique_ptr<BaseImage> mask = ReadImage(args.Path(2));

  // Centroid of the mask voxels above 0.5 on the image's grid, in
  // fractional voxel indices.
  long long n = 0;
  double sx = 0, sy = 0, sz = 0;
  RigidTransformation identity;
  Visit(*mask, [&](auto& m) {
    corvo::Utility::TransformMask(*image, m, identity);
    for (int z = 0; z < image->GetZ(); ++z)
      for (int y = 0; y < image->GetY(); ++y)
        for (int x = 0; x < image->GetX(); ++x)
          if (static_cast<double>(m(x, y, z, 0)) > 0.5) {  // NaN is not counted
            ++n;
            sx += x;
            sy += y;
            sz += z;
          }
  });
  // Without mask voxels there is no centroid; shifting by voxel (0, 0, 0)
  // instead would silently misplace the image.
  if (n == 0)
    throw FileError(args.Path(2), std::string("no mask voxel above 0.5 on the grid of ") + args.Path(1));
  const double centroid[3] = {sx / n, sy / n, sz / n};
  double w[3];
  image->ImageToWorld().Apply(centroid, w);

  // Only the geometry changes; the voxels are written in the file's type.
  const ImageAttributes& a = image->Attributes();
  image->PutOrigin(a.xorigin - w[0], a.yorigin - w[1], a.zorigin - w[2]);
  image->UpdateMatrix();

  image->Write(args.Path(3));
}

int main(int argc, char** argv) { return RunTool(kTool, argc, argv, run); }
