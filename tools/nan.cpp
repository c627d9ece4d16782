// nan: cleans a stack in place; voxels that are NaN, negative, or larger in
// magnitude than the threshold become 0.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include "command.h"
#include "error.h"
#include "image_writer.h"
#include "voxel_flow.h"

using namespace nimbo;

static const ToolDeclaration kTool = {
    .name = "nan",
    .purpose = "clear NaN, negative and too-large voxels, rewriting the file in place",
    .arguments = {{"stack_name", Kind::kInPlaceImage, "image to clean; it is replaced by the result"},
                  {"threshold", Kind::kReal, "voxels larger in magnitude become 0"}},
    .rules = "Every voxel of every frame that is NaN, negative, or larger in magnitude than the threshold becomes 0 (+inf too, unless the threshold is inf). -0 stays; a NaN threshold clears only NaN and negative voxels.\n"
             "A negative threshold is refused (status 2, the file untouched): it would clear every voxel.\n"
             "The file is replaced in place, atomically, after it has been read whole: a failure leaves it as it was. Its permissions are kept and a symbolic link is written through. Runs on one file take turns: a second run waits until the first has replaced the file, then cleans the result.\n"
             "Values are compared after the file's scaling (scl_slope, scl_inter) is applied.",
    .example = "nimbo nan scan.nii.gz 4000\n"
               "rewrites scan.nii.gz with NaN, negative and above-4000 voxels set to 0.",
    .usage = "Usage: nan [stack_name] [threshold] \n"
             "\n"
             "\n"
             "Function for setting voxels with large (abs) and NaN values to 0.\n"
             "\n"
             "\t\n"
             "\t\n",
};

// Clears the voxels the rule names in n values of type T, from in to out
// (which may be the same).
template <class T>
static void clear(const T* in, size_t n, T* out, double threshold) {
  if constexpr (std::is_integral_v<T> && sizeof(T) <= 4) {
    // Whole numbers: above the threshold exactly when above its floor, so one
    // comparison in the stored type; a NaN threshold clears by sign alone.
    const double bound = std::floor(threshold);
    if (bound < static_cast<double>(std::numeric_limits<T>::lowest())) {
      std::fill(out, out + n, T{0});
      return;
    }
    const T high = std::isnan(bound) || bound >= static_cast<double>(std::numeric_limits<T>::max())
                       ? std::numeric_limits<T>::max()
                       : static_cast<T>(bound);
    for (size_t i = 0; i < n; ++i) {
      const T x = in[i];
      bool cleared = x > high;
      if constexpr (std::is_signed_v<T>) cleared = cleared || x < 0;
      out[i] = cleared ? T{0} : x;
    }
  } else {
    // Ordered comparisons: a NaN threshold clears nothing by magnitude, and
    // -0.0 is not below 0.
    for (size_t i = 0; i < n; ++i) {
      const double x = static_cast<double>(in[i]);
      out[i] = std::isnan(x) || std::fabs(x) > threshold || x < 0 ? T{0} : in[i];
    }
  }
}

static void run(const CommandLine& args) {
  // The file is read completely before it is replaced; the write is atomic,
  // so a failure on either side leaves it as it was. Voxels stay in the
  // file's type: clearing a voxel only ever stores 0 (a scaled file's
  // storage is settled by the values written).
  const double threshold = args.Real(2);
  if (threshold < 0)  // -0 is not below 0 and clears what 0 clears
    throw Error(std::string("argument 2 \"") + args.Text(2) +
                "\": a negative threshold would clear every voxel; give 0 or more");
  // Held until the run ends, past the replacement: another run on this file
  // waits, then reads what this one wrote.
  LockImageForRewrite(args.Path(1));
  MapVoxels(args.Path(1), args.Path(1), {0.0}, [&](const ImageAttributes&, size_t, const auto* in, size_t n, auto* out) {
    clear(in, n, out, threshold);
  });
}

NIMBO_TOOL(kTool, run);
