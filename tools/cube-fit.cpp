// cube-fit: samples an image or label mask onto an N x N x N grid of
// isotropic voxels centred on the input, with zero padding where the input
// does not reach. The cube's edge is 1.01 times the input's largest grid
// dimension times its smallest voxel size.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "command.h"
#include "error.h"
#include "geometry.h"
#include "image.h"
#include "image_reader.h"

using namespace nimbo;

static const ToolDeclaration kTool = {
    .name = "cube-fit",
    .purpose = "resample into an N x N x N isotropic cube with zero padding (0 nearest, 1 linear)",
    .arguments = {{"input", Kind::kInputImage, "image or label mask to resample"},
                  {"output", Kind::kOutputImage, "cube to write"},
                  {.name = "isotropic-3d-voxel-grid-size",
                   .kind = Kind::kInteger,
                   .description = "N, voxels along each axis of the cube",
                   .limits = AtLeast(1)},
                  {.name = "interpolation mode",
                   .kind = Kind::kInteger,
                   .description = "0: nearest neighbour (for masks and labels); 1: linear (for images)",
                   .limits = {.min = 0, .max = 1, .names = {{0, "nearest"}, {1, "linear"}}}}},
    .rules = "The cube has N voxels along each axis, keeps the input's centre (origin), axis directions and frames, and its voxels are cubes whose edge is 1.01 x the input's largest grid size x its smallest voxel size / N.\n"
             "That cube holds the whole input only where no axis of the input is longer in millimetres than 1.01 x its largest grid size x its smallest voxel size. With voxels of different sizes it can be shorter: a 2 x 2 x 1 mm scan of 128 x 128 x 100 voxels is 256 mm wide but its cube only 129 mm, and what lies beyond the cube is cut off there. The voxel size also follows each input's grid, so scans of one study get different ones; conform gives every scan the same voxel size and keeps its whole field.\n"
             "Mode 0 samples the nearest voxel (halves away from zero), for masks and label maps; mode 1 interpolates linearly, for images. Every frame is resampled.\n"
             "Cube voxels the input does not cover are 0. The input covers its whole field, its outer edges included at both ends of an axis alike (so the input stored the other way round gives the same cube there): within the outer half voxel both modes take the border voxels' values.\n"
             "Mode 0 keeps the input's stored type and scaling and writes the numbers the file stores bit for bit (a scaling that cannot store the padding 0 gives the narrowest type that holds every value); mode 1 of an unscaled u8, i8, u16, i16 or f32 input is stored as f32, others in the narrowest type that holds every value.\n"
             "N below 1, or a mode other than 0 or 1, is an error before any file is read.",
    .example = "nimbo cube-fit scan.nii.gz cube.nii.gz 128 1\n"
               "writes a 128 x 128 x 128 cube of scan.nii.gz, linearly interpolated.",
    .usage = "Usage: nimbo cube-fit [input] [output] [isotropic-3d-voxel-grid-size] [interpolation mode: 0 - NN (for masks), 1 - Linear (for images)] \n"
             "\n"
             "\n"
             "Function for transforming an image (or a label mask) to an isotropin 3D grid with 0 padding. \n"
             "Primarily used for 3D CNN-input preparation.\n"
             "\n"
             "\t\n"
             "\t\n",
};

static void run(const CommandLine& args) {
  const int N = args.Integer(3);
  const int interpolation = args.Integer(4);  // 0 or 1, as declared

  // Nearest neighbour moves voxels: where the input's scaling stores the
  // padding 0, it samples the stored numbers themselves, which are written
  // back bit for bit with the file's type and scale.
  std::unique_ptr<ImageReader> reader(ImageReader::TryNew(args.Path(1)));
  const std::optional<double> stored_zero = VisitVoxelType(reader->StoredDataType(), [&](auto type) {
    using S = typename decltype(type)::type;
    const std::optional<S> zero = StoredNumber<S>(reader->StoredAs(), 0.0);
    const bool exact = zero && static_cast<S>(static_cast<double>(*zero)) == *zero;
    return exact ? std::optional<double>(static_cast<double>(*zero)) : std::nullopt;
  });
  if (interpolation == 0 && stored_zero) reader->ReadStoredNumbers();
  std::unique_ptr<BaseImage> input = reader->Run();  // in the file's type, or doubles for scaled values

  const ImageAttributes& a = input->Attributes();
  const int n_max = std::max({a.X, a.Y, a.Z});
  const double d_min = std::min({100000.0, a.dx, a.dy, a.dz});
  const double s = static_cast<double>(n_max) * d_min * 1.01 / static_cast<double>(N);

  std::unique_ptr<InterpolateImageFunction> interpolator(InterpolateImageFunction::New(
      interpolation == 0 ? Interpolation_NN : Interpolation_Linear, nullptr));

  // The grid a resampling to voxel size s would make gives the cube its
  // voxel size, origin (the input's centre), axes and frames; nothing needs
  // to be sampled onto it.
  ImageAttributes cube = ResampledGrid(a, s, s, s);
  cube.X = cube.Y = cube.Z = N;
  // Storage follows the data: nearest neighbour keeps the input's storage
  // where it stores the padding; linear values from a type float32 holds
  // exactly are stored as float32, rounded to nearest, which keeps what the
  // interpolation can mean; others take the narrowest exact type.
  const Storage& in = input->StoredAs();
  const bool float_exact = in.slope == 1 && in.inter == 0 &&
                           (in.datatype == kUInt8 || in.datatype == kInt8 || in.datatype == kUInt16 ||
                            in.datatype == kInt16 || in.datatype == kFloat32);

  // Nearest neighbour copies values, which the input's type holds; linear
  // interpolation makes new ones, held as doubles, or sampled straight into
  // the floats they will be stored as.
  std::unique_ptr<BaseImage> output;
  if (interpolation == 0)
    output = Visit(*input, [&](const auto& in) -> std::unique_ptr<BaseImage> {
      return std::make_unique<GenericImage<typename std::remove_cvref_t<decltype(in)>::Voxel>>(cube);
    });
  else if (float_exact)
    output = std::make_unique<GenericImage<float>>(cube);
  else
    output = std::make_unique<GenericImage<double>>(cube);

  MultiLevelFreeFormTransformation identity;
  ImageTransformation transformation;
  transformation.Input(input.get());
  transformation.Transformation(&identity);
  transformation.Output(output.get());
  transformation.PutTargetPaddingValue(-inf);
  transformation.PutSourcePaddingValue(input->StoredAs().numbers ? *stored_zero : 0.0);
  transformation.Interpolator(interpolator.get());
  transformation.PutTwoD(0);
  transformation.PutInvert(0);
  transformation.Run();

  if (interpolation == 0)
    output->PutStorage(in);
  else if (float_exact)
    output->PutStorage(Storage{kFloat32, 1, 0, true});
  output->PutProvenance(input->GetProvenance());
  output->Write(args.Path(2));
}

NIMBO_TOOL(kTool, run);
