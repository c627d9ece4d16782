// frame: writes one frame of a 4-D image as a 3-D image, voxel for voxel,
// with the input's type, scaling and geometry.
#include <cstdint>
#include <memory>
#include <string>

#include "command.h"
#include "error.h"
#include "image.h"
#include "image_reader.h"
#include "voxel_flow.h"

using namespace nimbo;

// Checks the requested frame number against the input's frame count, then passes the open reader
// to CopyShifted, which writes the output. The order of the arguments matters: run fetches input,
// output and K by positions 1, 2 and 3. It tests K only against the upper end, so the lower bound
// rests on the limit declared here.
static const ToolDeclaration kTool = {
    .name = "frame",
    .purpose = "write one frame of a 4-D image as a 3-D image",
    .arguments = {{"input", Kind::kInputImage, "4-D image (a 3-D image has the one frame 0)"},
                  {"output", Kind::kOutputImage, "3-D image to write"},
                  {.name = "K",
                   .kind = Kind::kInteger,
                   .description = "the frame to write, counting from 0",
                   .limits = AtLeast(0)}},
    .rules = "Frame K of the input is copied voxel for voxel into a 3-D image with the input's grid, matrix, stored type and scaling: the numbers the file stores are written back bit for bit, whatever the scaling.\n"
             "Frames count from 0: an image of T frames has frames 0 to T-1, and K outside them is an error.",
    .example = "nimbo frame bold.nii.gz first.nii.gz 0\n"
               "writes first.nii.gz, the first frame of bold.nii.gz.",
    .usage = "Usage: nimbo frame [input] [output] [K]\n"
             "\n"
             "Writes frame K (counting from 0) of a 4-D image as a 3-D image.\n"
             "\t\n"
             "\t\n",
};

// With T = 4, K = 3 passes, while K = 4 throws before CopyShifted is called, naming frames 0 to 3.
static void run(const CommandLine& args) {
  const int k = args.Integer(3);
  std::unique_ptr<ImageReader> reader(ImageReader::TryNew(args.Path(1)));
  ImageAttributes attr = reader->Attributes();
  if (k >= attr.T) {
    reader->ReadThrough();  // a fault of the input is reported first
    throw Error(std::string("argument 3 \"") + args.Text(3) + "\": " + args.Path(1) + " has " +
                std::to_string(attr.T) + (attr.T == 1 ? " frame, 0" : " frames, 0 to " + std::to_string(attr.T - 1)));
  }
  // Only after the check, which needs the input's T. attr is a copy, so this sets the output's
  // frame count alone. With a zero shift voxels keep their grid place, so the input's matrix still
  // fits.
  attr.T = 1;
  const int64_t same_place[3] = {0, 0, 0};
  CopyShifted(*reader, args.Path(2), attr, reader->ImageToWorld(), same_place, 0, k);
}

NIMBO_TOOL(kTool, run);
