// roi-cutout: keeps the voxels of every frame where a mask, mapped onto the
// input's grid, is above 0.5, and sets all others to 0. The mask may have any
// grid, orientation and value range.

#include <cstdint>
#include <memory>
#include <type_traits>

#include "command.h"
#include "geometry.h"
#include "image.h"
#include "image_reader.h"
#include "image_writer.h"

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
  std::unique_ptr<ImageReader> input_file(ImageReader::TryNew(args.Path(1)));
  std::unique_ptr<ImageReader> mask_file;
  try {
    mask_file = ImageReader::TryNew(args.Path(2));
  } catch (const Error&) {
    // Reported below, after the input has been read, as a whole read reports it.
  }
  const ImageAttributes& grid = input_file->Attributes();
  if (mask_file && input_file->ValueType() == input_file->StoredDataType() && grid.T == 1 &&
      MapsOntoItself(grid, input_file->ImageToWorld(), mask_file->Attributes(), mask_file->ImageToWorld())) {
    // A single-frame unscaled input with a mask on its grid: both stream
    // through side by side, and the mask's later frames are only checked.
    StreamPairInItsType(*input_file, *mask_file, grid.VoxelsPerFrame(), args.Path(3),
                        [](size_t, const auto* in, const auto* keep, size_t n, auto* out) {
                          using A = std::remove_cvref_t<decltype(*in)>;
                          using M = std::remove_cvref_t<decltype(*keep)>;
                          if constexpr (std::is_integral_v<M>) {
                            for (size_t i = 0; i < n; ++i) out[i] = keep[i] > 0 ? in[i] : A{0};  // above 0.5
                          } else {
                            for (size_t i = 0; i < n; ++i)
                              out[i] = static_cast<double>(keep[i]) > 0.5 ? in[i] : A{0};  // NaN mask: 0
                          }
                        });
    return;
  }

  // Both images stay in their files' types: the input is masked in place.
  std::unique_ptr<BaseImage> input(input_file->Run());
  mask_file.reset();
  std::unique_ptr<BaseImage> mask = ReadImage(args.Path(2));

  RigidTransformation identity;
  Visit(*mask, [&](auto& m) {
    // Onto the input's grid; a mask on that grid already is used as it is.
    corvo::Utility::TransformMask(*input, m, identity);
    // Only the mask's frame 0 decides, for every frame of the input. The
    // input carries the output's grid, frames and geometry already.
    const auto* keep = m.Data();
    Visit(*input, [&](auto& image) {
      const size_t n = image.Attributes().VoxelsPerFrame();
      for (int t = 0; t < image.GetT(); ++t) {
        auto* v = image.Data() + t * n;
        for (size_t i = 0; i < n; ++i)
          if (!(static_cast<double>(keep[i]) > 0.5)) v[i] = 0;  // NaN mask: 0
      }
    });
  });

  input->Write(args.Path(3));
}

int main(int argc, char** argv) { return RunTool(kTool, argc, argv, run); }
