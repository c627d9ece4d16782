// conform: samples an image onto one grid for a whole dataset: axes along
// the world axes in the order and directions of an orientation code, a
// given voxel size, centred on the input's centre, and by default the fewest
// voxels that hold the input's whole field; or onto a reference image's grid.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "error.h"
#include "geometry.h"
#include "image.h"
#include "image_reader.h"
#include "orientation.h"

using namespace nimbo;

// Turns the command's options into a target grid with its voxel-to-world matrix, then hands both
// to ResampleImage along with the input reader, the output sink and the sampling mode. The grid
// comes from one of two exclusive sources: a reference image, or spacing, orientation and shape
// worked out against the input's own grid. Option conflicts and bad spacings are thrown before the
// input's reader is created. Once it exists, a failure to settle the grid first makes run read the
// input to its end, so the input's own error wins over the grid's. The option names and limits
// declared here must stay in step with the names and modes run looks up.
static const ToolDeclaration kTool = {
    .name = "conform",
    .purpose = "resample onto a grid along the world axes of a given voxel size, or onto a reference grid",
    .arguments = {{"input", Kind::kInputImage, "image or label map to resample"},
                  {"output", Kind::kOutputImage, "resampled image to write"}},
    .options = {{.name = "-spacing",
                 .kind = Kind::kReal,
                 .description = "voxel size in mm, one for all axes or one for each axis in the code's order "
                                "(above 0; default 1)",
                 .counts = {1, 3},
                 .values = "S | SX SY SZ"},
                {.name = "-shape",
                 .kind = Kind::kInteger,
                 .description = "voxels along each axis, one for all axes or one for each (default: the fewest "
                                "that hold the input's whole field)",
                 .counts = {1, 3},
                 .limits = AtLeast(1),
                 .values = "N | NX NY NZ"},
                {.name = "-orientation",
                 .kind = Kind::kText,
                 .description = "three letters, the world direction of the output's x, y and z (default RAS)",
                 .limits = {.choices = AllOrientationCodes(),
                            .ignore_case = true,
                            .check = [](const char* code) { ParseOrientationCode(code); }},
                 .values = "CODE"},
                {.name = "-interpolation",
                 .kind = Kind::kText,
                 .description = "nearest for masks, label for label maps, linear or cubic for images (default "
                                "linear)",
                 .limits = OneOf({"nearest", "linear", "label", "cubic"}),
                 .values = "MODE"},
                {.name = "-reference",
                 .kind = Kind::kInputImage,
                 .description = "take this image's grid (size and matrix) instead; not with -spacing, -shape or "
                                "-orientation",
                 .values = "IMAGE"}},
    .rules = "The output's axes run along the world axes in the order and directions of the code (RAS: x to the right, y to the front, z up), with no rotation or shear; its voxels measure the spacing along them.\n"
             "The output's centre voxel ((N-1)/2 on each axis) lies at the world position of the input's centre, so odd and even sizes carry no half-voxel shift and the result overlays the input.\n"
             "Without -shape the output has the fewest voxels that hold the input's whole field: the outer corners of its voxels (not their centres), taken along the output's axes, rounded up (an extent within 0.001 voxel of a whole number is that number). With -shape the field is cropped or padded around the centre.\n"
             "Each output voxel centre is looked up in the input. linear interpolates between the 8 neighbouring voxels, takes the border voxels' values within the outer half voxel of the input, its outer edge included at both ends of an axis alike (so the input stored the other way round gives the same result), and gives 0 beyond it. nearest takes the nearest voxel (halves away from zero), 0 outside the input, and keeps labels as they are. label samples each label's indicator as linear does (the same 8 neighbours, weights and field) and takes the label of the largest weight, a tie going to the lower label, 0 beyond the field: borders stay smooth and small structures stay where nearest leaves staircases, 0 competes like any label, and only labels of the input appear. cubic interpolates a cubic B-spline through the voxel values, as scipy.ndimage.map_coordinates(order=3) does with its default mode: a prefilter along each axis turns the values into the spline's coefficients, and each sample weighs the 4 x 4 x 4 nearest of them. Its edge rule: the prefilter continues each line of the input as its mirror image about its border voxel (... v2 v1 v0 v1 v2 ...), as scipy's does, which weighs in only within about 8 voxels of the edges. Between the outer voxel centres the samples are scipy's (to float32 rounding); cubic covers linear's field, takes the border voxels' values within the outer half voxel (where the spline is flat; scipy gives 0 there) and gives 0 beyond it. Where every output voxel centre lies on an input voxel centre (the input's grid shifted, flipped or with its axes swapped by whole voxels), the samples are the voxels' values, which the spline passes through, as linear's are there; elsewhere a NaN or an infinity spreads through the prefilter along every line through it, to most of its frame's cubic samples: clear them first (nan). Every frame is resampled alike.\n"
             "Storage: nearest and label keep the input's type and scaling and write the numbers the file stores bit for bit (a scaling that cannot store the padding 0 gives the narrowest type that holds every value); linear of an unscaled u8, i8, u16, i16 or f32 input is stored as f32, others take the narrowest type that holds every value; cubic is stored as f32 whatever the input's type.\n"
             "With -reference the output takes the reference's grid exactly (size, matrix and its qform/sform codes) and the input's frames: how a label map is put on its scan's conformed grid (-interpolation label or nearest). Only the reference's header is used, but its voxels are read through, so a damaged reference is refused.\n"
             "A spacing that is not above 0 or not finite, a size below 1, an unknown code or mode, a grid too large, a grid whose slices (and output, when held) need more memory than the machine has, and an output larger than the free space of its file system (a compressed one: the least it could shrink to) are errors before a voxel is sampled or anything written; a write that fails stops the run at once.",
    .example = "nimbo conform scan.nii.gz scan_1mm.nii.gz -spacing 1 -shape 256\n"
               "writes scan_1mm.nii.gz, a 256 x 256 x 256 RAS grid of 1 mm voxels centred on the scan, linearly "
               "interpolated; then nimbo conform labels.nii.gz labels_1mm.nii.gz -reference scan_1mm.nii.gz "
               "-interpolation label puts its label map on the same grid.",
    .usage = "Usage: nimbo conform [input] [output] <-spacing S | SX SY SZ> <-shape N | NX NY NZ> <-orientation CODE> "
             "<-interpolation nearest|linear|label|cubic> <-reference IMAGE>\n"
             "\n"
             "Resamples an image onto a grid along the world axes (default RAS, 1 mm, the whole field), centred on "
             "the image, or onto the grid of a reference image.\n"
             "\t\n"
             "\t\n",
};

// Three values from an option given with one (for every axis) or three.
template <class T>
static std::vector<T> per_axis(std::vector<T> values, T fallback) {
  // The fallback is put in as a single value so that the next line spreads it: an absent -spacing
  // goes from {} to {1.0} to {1.0, 1.0, 1.0}. Swapping the two lines would leave one element where
  // callers index three.
  if (values.empty()) values = {fallback};
  // Three given values pass through untouched. The result has three elements because the options
  // read through here declare counts of one or three; another count would come back unchanged and
  // break the callers' indexing.
  if (values.size() == 1) values = {values[0], values[0], values[0]};
  return values;
}

// Control runs in three stages: check the options, settle grid and grid_to_world, then sample.
// Errors leave as exceptions, and the readers are held by unique_ptr, so each early exit releases
// them.
static void run(const CommandLine& args) {
  const std::string mode = args.Text("-interpolation", "linear");
  // Nearest is the final fallback and not a tested name. The declared choices keep other words
  // out, but a mode added to that list without a branch here would be sampled as nearest with no
  // error.
  const Sampling sampling = mode == "linear"  ? Sampling::kLinear
                            : mode == "label" ? Sampling::kLabel
                            : mode == "cubic" ? Sampling::kCubic
                                              : Sampling::kNearestVoxel;
  const bool with_reference = args.Given("-reference");
  // The reference branch below never looks at spacing, axes or shape, so without this check such
  // an option would be dropped silently. The message names the first conflicting option in the
  // order of this list.
  if (with_reference)
    for (const char* option : {"-spacing", "-shape", "-orientation"})
      if (args.Given(option))
        throw Error(std::string(option) + ": not with -reference, whose grid the output takes");
  // With -reference this is 1, 1, 1 and simply passes the check below unused.
  const std::vector<double> spacing = per_axis(args.Reals("-spacing"), 1.0);
  // Kept parallel to spacing, element for element, so that an error can quote the number as it was
  // typed instead of a reformatted double.
  const std::vector<const char*> spacing_texts = per_axis(args.Texts("-spacing"), static_cast<const char*>("1"));
  // The negated comparison also catches NaN, for which spacing > 0 is false; isfinite then catches
  // infinity. With -spacing 1 0 2 the loop stops at i = 1 and quotes "0". A single bad value is
  // spread to all axes and is reported once, at i = 0.
  for (size_t i = 0; i < 3; ++i)
    if (!(spacing[i] > 0) || !std::isfinite(spacing[i]))
      throw Error(std::string("-spacing \"") + spacing_texts[i] + "\": not a finite voxel size above 0");
  const AxisOrientation axes = ParseOrientationCode(args.Text("-orientation", "RAS"));

  // Created outside the try blocks below, so an error thrown here leaves directly and comes before
  // anything about the reference.
  std::unique_ptr<ImageReader> reader(args.Source(1));
  // Both branches must fill grid and grid_to_world together, since the sampling call takes them as
  // a pair describing one grid.
  ImageAttributes grid;
  Matrix grid_to_world;
  if (with_reference) {
    // The reference's grid and codes, the input's frames.
    try {
      // This reader lives only inside the try block; the grid and matrix are copied out into the
      // outer variables before it is destroyed.
      std::unique_ptr<ImageReader> reference = args.Input("-reference").Open();
      // Done before the grid is taken, so that damaged voxel data in the reference throws inside
      // this try and goes through the same handler as a bad header.
      reference->ReadThrough();
      grid = reference->Attributes();
      // Taken as the reference reports it, not recomputed from the attributes with GridToWorld as
      // the other branch does.
      grid_to_world = reference->ImageToWorld();
    } catch (const Error&) {
      reader->ReadThrough();  // a fault of the input is reported first
      // Reached only when the input read through without a fault; the bare throw then passes on
      // the reference's original error.
      throw;
    }
    // The assignment above also brought the reference's frame count and frame spacing, so these
    // two lines must follow it. A reference of 1 frame and an input of 40 give an output of 40
    // frames on the reference's grid.
    grid.T = reader->Attributes().T;
    grid.dt = reader->Attributes().dt;
  } else {
    // The fallback 0 is a placeholder that is never used as a size: without -shape the call below
    // gets a null pointer instead of this array.
    const std::vector<int> shape = per_axis(args.Integers("-shape"), 0);
    try {
      // Spacing and shape are passed as bare pointers without a length, so both rely on per_axis
      // having made three elements. A null shape asks for the size to be derived from the input's
      // field; -shape 256 arrives as 256, 256, 256.
      grid = WorldAlignedGrid(reader->Attributes(), reader->ImageToWorld(), axes, spacing.data(),
                              args.Given("-shape") ? shape.data() : nullptr);
    } catch (const Error&) {
      reader->ReadThrough();  // a fault of the input is reported first
      throw;
    }
    // Derived from the finished grid, so the matrix matches the size, spacing and axes just
    // chosen.
    grid_to_world = GridToWorld(grid);
  }
  // On this path run has asked the input only for its attributes and matrix, as each ReadThrough
  // on it above ends in a throw. The sink is requested only here, after every option and grid
  // check has passed.
  ResampleImage(*reader, args.Sink(2), grid, grid_to_world, sampling);
}

NIMBO_TOOL(kTool, run);
