// hemi-split: reduces a label map to two classes. In frame 0, labels 4, 6, 8,
// 15 and 17 become 1, labels 3, 5, 7, 14 and 16 become 2, everything else
// (NaN included) becomes 0; other frames become 0.

#include "command.h"
#include "image_writer.h"

using namespace nimbo;

static const int kClass1[] = {4, 6, 8, 15, 17};
static const int kClass2[] = {3, 5, 7, 14, 16};

static const ToolDeclaration kTool = {
    .name = "hemi-split",
    .purpose = "map labels 4, 6, 8, 15, 17 to 1 and 3, 5, 7, 14, 16 to 2",
    .arguments = {{"input_label_image", Kind::kInputImage, "label map to reduce"},
                  {"output_image", Kind::kOutputImage, "map of classes 0, 1 and 2 to write"}},
    .rules = "In frame 0, labels 4, 6, 8, 15 and 17 become 1, labels 3, 5, 7, 14 and 16 become 2, and every other value (other labels, fractions, NaN) becomes 0. Labels are compared exactly.\n"
             "The whole grid is mapped, its outer face included; all frames after the first become 0.\n"
             "The output has the input's grid, frames and geometry.",
    .example = "nimbo hemi-split labels.nii.gz halves.nii.gz\n"
               "writes halves.nii.gz with 1 and 2 for the two label groups, 0 elsewhere.",
    .usage = "\t\n"
             "\t\n",
};

static bool is_in(double v, const int (&labels)[5]) {
  for (int label : labels)
    if (v == label) return true;
  return false;
}

static void run(const CommandLine& args) {
  // Classes 0, 1 and 2 fit one byte whatever the labels: the volume streams
  // through, block by block.
  StreamImage<uint8_t>(args.Path(1), args.Path(2),
                       [](const ImageAttributes& grid, const double* in, size_t first, size_t n, uint8_t* out) {
                         const size_t frame0 = grid.VoxelsPerFrame();
                         for (size_t i = 0; i < n; ++i) {
                           const double v = in[i];
                           out[i] = first + i >= frame0 ? 0 : is_in(v, kClass1) ? 1 : is_in(v, kClass2) ? 2 : 0;
                         }
                       });
}

int main(int argc, char** argv) { return RunTool(kTool, argc, argv, run); }
