// reference-copy: brings an image onto the grid of a reference image and
// writes it into a folder under a name made from the reference's path (split
// at its first ".nii") and a suffix; prints the name written.
#include <sys/stat.h>

#include <cmath>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "command.h"
#include "error.h"
#include "geometry.h"
#include "image.h"
#include "image_reader.h"
#include "image_writer.h"

using namespace nimbo;

static const ToolDeclaration kTool = {
    .name = "reference-copy",
    .purpose = "put an image on a reference grid, named after the reference, and print the name",
    .arguments = {{"original_reference_nii_file", Kind::kInputImage,
                   "reference image; its grid, and its path up to the first \".nii\", make the output"},
                  {"input_image", Kind::kInputImage, "image to bring onto the reference grid (nearest voxel)"},
                  {"additional_suffix_for_the_transformed_output", Kind::kText,
                   "text put after the reference's base name (may be empty)"},
                  {"output_folder", Kind::kFolder, "folder the output is written into"}},
    .rules = "The input is put on the reference's grid by nearest voxel: each reference voxel takes the input voxel nearest to its world position (halves away from zero on both sides), and 0 where the input does not reach. No values are interpolated, so labels stay labels.\n"
             "The output has the reference's grid and geometry and the input's frames (every frame mapped).\n"
             "The output name is the output folder and \"/\", then the base name, then the suffix, then the ending. The reference path is split at the first \".nii\" anywhere in it, also when that lies in a folder name, with exact case: the ending is everything from there on (\".nii.gz\", \".nii\", or more of the path), the base name is the text before it after the last \"/\". So ref/T2.nii.gz with suffix _reo and folder out gives out/T2_reo.nii.gz, and /data/scan.nii.d/T2.nii.gz gives out/scan_reo.nii.d/T2.nii.gz (the folder out/scan_reo.nii.d must exist). The name is printed on standard output.\n"
             "An output name that is the reference or the input itself is refused (give a suffix or another folder).",
    .example = "nimbo reference-copy ref/T2.nii.gz scan.nii.gz _reo out\n"
               "writes out/T2_reo.nii.gz, scan.nii.gz on T2's grid, and prints that name.",
    .usage = "Usage: nimbo reference-copy [original_reference_nii_file] [input_image] [additional_suffix_for_the_transformed_output] [output_folder] \n"
             "\n"
             "Function for tranforming and renaming input files to a reference original space.\n"
             "\n"
             "\t\n"
             "\t\n",
};

// Whether two paths name the same existing file, links followed.
static bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

static void run(const CommandLine& args) {
  // The output name is <folder>/<reference base name><suffix><extension>,
  // split at the first ".nii" of the reference path, taken as plain text.
  const std::string reference_path = args.Path(1), suffix = args.Text(3), folder = args.Path(4);
  const size_t dot = reference_path.find(".nii");
  if (dot == std::string::npos)
    throw FileError(reference_path, "no \".nii\" in the reference name to build the output name from");
  const std::string stem = reference_path.substr(0, dot);
  const std::string extension = reference_path.substr(dot);
  const size_t slash = stem.rfind('/');
  const std::string base = slash == std::string::npos ? stem : stem.substr(slash + 1);
  const std::string output_name = folder + "/" + base + suffix + extension;

  // With an empty suffix and the reference's own folder the derived name is
  // the reference itself; replacing it would destroy the grid it names.
  if (same_file(output_name, args.Path(1)))
    throw FileError(output_name, "is the reference image itself; give a suffix or another folder");
  if (same_file(output_name, args.Path(2)))
    throw FileError(output_name, "is the input image itself; give a suffix or another folder");
  CheckOutputImagePath(output_name);
  for (int i : {1, 2}) CheckOutputIsNotInput(output_name, args.Path(i));  // the other file of a pair too

  // The reference gives only its grid: its voxels are read through (so a
  // damaged reference is refused) but not kept. The input stays in its
  // file's type: as the very numbers it stores, written back bit for bit,
  // where no padding is needed (the input lies on the reference's grid) or
  // its scaling stores the padding 0 as the number 0, which the mapping
  // gives.
  std::unique_ptr<ImageReader> reference(ImageReader::TryNew(args.Path(1)));
  reference->ReadThrough();
  std::unique_ptr<ImageReader> reader(ImageReader::TryNew(args.Path(2)));
  const bool numbers = MapsOntoItself(reference->Attributes(), reference->ImageToWorld(), reader->Attributes(),
                                      reader->ImageToWorld()) ||
                       VisitVoxelType(reader->StoredDataType(), [&](auto type) {
                         using S = typename decltype(type)::type;
                         const std::optional<S> zero = StoredNumber<S>(reader->StoredAs(), 0.0);
                         return zero && *zero == S{0} && !std::signbit(static_cast<double>(*zero));
                       });
  if (numbers) reader->ReadStoredNumbers();
  std::unique_ptr<BaseImage> input = reader->Run();

  RigidTransformation identity;
  const Storage storage = input->StoredAs();
  Visit(*input, [&](auto& in) {
    corvo::Utility::TransformMask(reference->Attributes(), reference->ImageToWorld(), in, identity);
  });
  input->PutStorage(storage);  // the mapped voxels are the input's values, or its stored numbers

  input->Write(output_name.c_str());
  std::cout << output_name << std::endl;
}

NIMBO_TOOL(kTool, run);
