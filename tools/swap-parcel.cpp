// swap-parcel: corrects one label of a parcellation with a reference
// parcellation on the same grid. In the interior of frame 0, voxels holding
// the label to replace where the reference holds the reference label take the
// reference label; every other voxel is passed through.
#include <memory>
#include <string>
#include <type_traits>

#include "command.h"
#include "error.h"
#include "image.h"
#include "image_reader.h"

using namespace nimbo;

static const ToolDeclaration kTool = {
    .name = "swap-parcel",
    .purpose = "replace one label where a reference parcellation holds another",
    .arguments = {{"input_parcellation", Kind::kInputImage, "parcellation to correct"},
                  {"reference_parcellation", Kind::kInputImage, "parcellation looked up at the same voxel indices"},
                  {"output_parcellation", Kind::kOutputImage, "corrected parcellation to write"},
                  {"label_number_in_reference", Kind::kInteger, "label the reference must hold; it is also the new label"},
                  {"label_number_to_replace_in_input", Kind::kInteger, "label of the input to replace"}},
    .rules = "The reference is looked up by voxel index, not through world space: voxel (x, y, z) of the input is compared with voxel (x, y, z) of the reference, whatever their matrices say. The reference grid must be at least as large as the input's.\n"
             "Only the interior of frame 0 changes: where the input holds the label to replace and the reference holds the reference label, the output takes the reference label. The grid's outer one-voxel face and all other frames are left unchanged.\n"
             "The output has the input's grid, frames and geometry.",
    .example = "nimbo swap-parcel parc.nii.gz ref.nii.gz fixed.nii.gz 7 5\n"
               "writes fixed.nii.gz: parc.nii.gz with label 5 changed to 7 where ref.nii.gz holds 7.",
    .usage = "Usage: nimbo swap-parcle [input_parcellation] [reference_parcellation]  [output_parcellation] [label_number_in_reference] [label_number_to_replace_in_input] \n"
             "\n"
             "\n"
             "Function for replacing one label to another based on the provided additional reference parcellation. \n"
             "\n"
             "\t\n"
             "\t\n",
};

static std::string grid(const BaseImage& image) {
  return std::to_string(image.GetX()) + " x " + std::to_string(image.GetY()) + " x " +
         std::to_string(image.GetZ());
}

static void run(const CommandLine& args) {
  std::unique_ptr<BaseImage> input = ReadImage(args.Path(1));
  std::unique_ptr<BaseImage> reference = ReadImage(args.Path(2));
  const int reference_label = args.Integer(4);
  const int label_to_replace = args.Integer(5);

  // The reference is addressed with the input's voxel indices.
  if (reference->GetX() < input->GetX() || reference->GetY() < input->GetY() ||
      reference->GetZ() < input->GetZ())
    throw FileError(args.Path(2), "grid " + grid(*reference) + " is smaller than the input grid " +
                                 grid(*input));

  // Each voxel's rule reads only that voxel, so the input becomes the output
  // in place; in doubles when its own type cannot hold the new label.
  const bool holds = Visit(*input, [&](const auto& in) {
    return Holds<typename std::remove_cvref_t<decltype(in)>::Voxel>(reference_label);
  });
  if (!holds) {
    auto promoted = std::make_unique<GenericImage<double>>();
    *promoted = *input;
    input = std::move(promoted);
  }
  const int X = input->GetX(), Y = input->GetY(), Z = input->GetZ();
  Visit(*reference, [&](const auto& ref) {
    Visit(*input, [&](auto& out) {
      for (int z = 1; z < Z - 1; ++z)
        for (int y = 1; y < Y - 1; ++y)
          for (int x = 1; x < X - 1; ++x)
            if (static_cast<double>(ref(x, y, z)) == reference_label &&
                static_cast<double>(out(x, y, z)) == label_to_replace)
              out(x, y, z) = static_cast<std::remove_cvref_t<decltype(out(x, y, z))>>(reference_label);
    });
  });

  input->Write(args.Path(3));
}

int main(int argc, char** argv) { return RunTool(kTool, argc, argv, run); }
