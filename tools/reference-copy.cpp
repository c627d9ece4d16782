// reference-copy: brings an image onto the grid of a reference image and
// writes it into a folder under the reference's file name plus a suffix;
// prints the name written.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "command.h"
#include "error.h"
#include "geometry.h"
#include "image.h"
#include "image_reader.h"

using namespace nimbo;

static void usage() {
  std::cout << "Usage: nimbo reference-copy [original_reference_nii_file] [input_image] "
               "[additional_suffix_for_the_transformed_output] [output_folder] " << "\n";
  std::cout << "\n";
  std::cout << "Function for tranforming and renaming input files to a reference original space."
            << "\n";
  std::cout << "\n";
  std::cout << "\t" << "\n";
  std::cout << "\t" << std::endl;
  std::exit(0);
}

static int run(int argc, char** argv) {
  if (argc != 5) usage();

  // The output name is <folder>/<reference base name><suffix><extension>,
  // split at the first ".nii" of the reference path, taken as plain text.
  const std::string reference_path = argv[1], suffix = argv[3], folder = argv[4];
  const size_t dot = reference_path.find(".nii");
  if (dot == std::string::npos)
    throw FileError(reference_path, "no \".nii\" in the reference name to build the output name from");
  const std::string stem = reference_path.substr(0, dot);
  const std::string extension = reference_path.substr(dot);
  const size_t slash = stem.rfind('/');
  const std::string base = slash == std::string::npos ? stem : stem.substr(slash + 1);
  const std::string output_name = folder + "/" + base + suffix + extension;

  InitializeIOLibrary();
  std::unique_ptr<ImageReader> reader(ImageReader::TryNew(argv[1]));
  GenericImage<double> reference;
  reader->ReadInto(reference);

  GenericImage<double> input;
  input.Read(argv[2]);

  RigidTransformation identity;
  corvo::Utility::TransformMask(reference, input, identity);

  input.Write(output_name.c_str());
  std::cout << output_name << std::endl;
  return 0;
}

int main(int argc, char** argv) { return RunTool("reference-copy", argc, argv, run); }
