// roi-cutout: keeps the voxels of every frame where a mask, mapped onto the
// input's grid, is above 0.5, and sets all others to 0. The mask may have any
// grid, orientation and value range.

#include "command.h"
#include "geometry.h"
#include "image.h"

using namespace nimbo;

static const ToolDeclaration kTool = {
    .name = "roi-cutout",
    .purpose = "keep the voxels inside a mask of any grid, 0 elsewhere",
    .arguments = {{"input_image", Kind::kInputImage, "image to mask"},
                  {"input_mask", Kind::kInputImage, "mask of any grid; voxels above 0.5 keep the image"},
                  {"output_image", Kind::kOutputImage, "masked image to write, on the input's grid"}},
    .rules = "The mask is first put on the input's grid by nearest voxel (looked up through world space, halves away from zero); input voxels outside the mask's field count as outside.\n"
             "A voxel is kept where the mapped mask is above 0.5, else 0; NaN in the mask counts as outside. Frame 0 of the mask decides every frame of the input.\n"
             "The output has the input's grid, frames and geometry.",
    .example = "nimbo roi-cutout scan.nii.gz mask.nii.gz brain.nii.gz\n"
               "writes brain.nii.gz: the scan inside the mask, 0 elsewhere.",
    .usage = "Usage: nimbo roi-cutout [input_image] [input_mask] [output_image] \n"
             "\n"
             "Function for masking images (the mask does not have to be binary / have the same orientation and size as the input image).\n"
             "\n"
             "\t\n"
             "\t\n",
};

static void run(const CommandLine& args) {
  GenericImage<double> input, mask;
  input.Read(args.Path(1));
  mask.Read(args.Path(2));

  RigidTransformation identity;
  corvo::Utility::TransformMask(input, mask, identity);

  // The mask now lies on the input's grid; only its frame 0 decides. The
  // input is masked in place and written: it carries the output's grid,
  // frames and geometry already.
  GenericImage<double>& output = input;
  const size_t n = output.Attributes().VoxelsPerFrame();
  const double* m = mask.Data();
  for (int t = 0; t < output.GetT(); ++t) {
    double* v = output.Data() + t * n;
    for (size_t i = 0; i < n; ++i) v[i] = m[i] > 0.5 ? v[i] : 0.0;  // NaN mask: 0
  }

  output.Write(args.Path(3));
}

int main(int argc, char** argv) { return RunTool(kTool, argc, argv, run); }
