// swap-parcel: corrects one label of a parcellation with a reference
// parcellation on the same grid. In the interior of frame 0, voxels holding
// the label to replace where the reference holds the reference label take the
// reference label; every other voxel is passed through.
#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "command.h"
#include "voxel_flow.h"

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

// Whether a voxel of type T equals the whole number label, compared in T's
// own type where T can hold label (a type that cannot never equals it).
// Decided once a stream, with no branch a voxel, so row loops vectorise.
template <class T>
struct LabelTest {
  explicit LabelTest(int label) : holds(Holds<T>(label)), value(holds ? static_cast<T>(label) : T{}) {}
  bool operator()(T v) const { return holds & (v == value); }
  bool holds;
  T value;
};

static void run(const CommandLine& args) {
  const int reference_label = args.Integer(4);
  const int label_to_replace = args.Integer(5);
  // The reference is addressed with the input's voxel indices; only frame 0
  // changes, and only its interior.
  const Companion reference{args.Path(2), Lookup::kIndex, Frames::kFirstOnly};
  MapVoxelsWith(args.Path(1), reference, args.Path(3), {static_cast<double>(reference_label)},
                [&](const ImageAttributes& g, size_t first, const auto* in, const auto* ref, size_t n, auto* out) {
                  using A = std::remove_cvref_t<decltype(*in)>;
                  using R = std::remove_cvref_t<decltype(*ref)>;
                  const LabelTest<R> ref_is(reference_label);
                  const LabelTest<A> in_is(label_to_replace);
                  const A new_label = static_cast<A>(reference_label);
                  const size_t X = g.X, Y = g.Y, Z = g.Z;
                  if (out != in) std::copy(in, in + n, out);
                  ForEachRun(g, first, n, [&](size_t i, size_t x, size_t count, size_t y, size_t z) {
                    if (!(y >= 1 && y + 1 < Y && z >= 1 && z + 1 < Z)) return;
                    const size_t to = std::min(x + count, X - 1);
                    for (size_t k = std::max<size_t>(x, 1); k < to; ++k) {
                      const size_t at = i + k - x;
                      out[at] = ref_is(ref[at]) & in_is(in[at]) ? new_label : out[at];
                    }
                  });
                });
}

NIMBO_TOOL(kTool, run);
