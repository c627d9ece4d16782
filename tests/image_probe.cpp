// image_probe: a test aid, not a tool. Reads an image through the image layer
// and prints what it read as one JSON object (grid, voxel sizes, origin,
// matrix, stored type, voxels in file order); with a second path, also writes
// the image there unchanged.
#include <cstdio>
#include <memory>

#include "command.h"
#include "image.h"
#include "image_reader.h"

using namespace nimbo;

static void print_number(double v) {
  if (v != v) {
    std::printf("\"nan\"");
  } else if (v == 1.0 / 0.0 || v == -1.0 / 0.0) {
    std::printf(v > 0 ? "\"inf\"" : "\"-inf\"");
  } else {
    std::printf("%.17g", v);
  }
}

static const ToolDeclaration kProbe = {
    .name = "image_probe",
    .purpose = "print what the image layer reads, as JSON; optionally write a copy",
    .arguments = {{"in", Kind::kInputImage, "image to read"},
                  {"out", Kind::kOutputImage, "copy to write", true}},
    .usage = "usage: image_probe <in> [<out>]\n",
};

static void run(const CommandLine& args) {
  const auto reader = ImageReader::TryNew(args.Path(1));
  const auto raw = reader->Run();
  GenericImage<double> image;
  image = *raw;
  const ImageAttributes& a = image.Attributes();
  std::printf("{\"dim\": [%d, %d, %d, %d], \"stored_type\": %d, ", a.X, a.Y, a.Z, a.T,
              raw->StoredDataType());
  std::printf("\"pixdim\": [%.17g, %.17g, %.17g, %.17g], ", a.dx, a.dy, a.dz, a.dt);
  std::printf("\"origin\": [%.17g, %.17g, %.17g], ", a.xorigin, a.yorigin, a.zorigin);
  std::printf("\"affine\": [");
  for (int r = 0; r < 4; ++r)
    std::printf("%s[%.17g, %.17g, %.17g, %.17g]", r ? ", " : "", image.ImageToWorld()(r, 0),
                image.ImageToWorld()(r, 1), image.ImageToWorld()(r, 2), image.ImageToWorld()(r, 3));
  std::printf("], \"voxels\": [");
  for (size_t i = 0; i < image.NumberOfVoxels(); ++i) {
    if (i) std::printf(", ");
    print_number(image.Data()[i]);
  }
  std::printf("]}\n");
  if (args.Has(2)) image.Write(args.Path(2));
}

int main(int argc, char** argv) { return RunTool(kProbe, argc, argv, run); }
