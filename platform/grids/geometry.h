// Geometric services: transformations between world spaces, interpolation of
// an image at a continuous voxel index, and the filters that sample one image
// onto the grid of another.
//
// Coverage and interpolation rules of the interpolator, ImageTransformation
// and Resampling:
// - A world point is covered by an image when its continuous voxel index lies
//   in [-0.5, n - 0.5] on every axis: the whole field, both outer edges
//   alike, so that an axis stored the other way round gives the same samples
//   there. Uncovered points get a padding value (0 unless a filter says
//   otherwise).
// - Nearest neighbour takes the voxel the index rounds to, halves up (the
//   index -0.5 belongs to voxel 0), and the border voxel on either edge.
// - Linear interpolation weights the 2 x 2 x 2 neighbouring voxels; within
//   the outer half voxel it clamps to the border voxels.
// Indices within 1e-7 voxel of a half step are taken as exactly on it, so
// that grids which meet on voxel edges map the same way whatever the rounding
// of the matrices.
//
// Masks (TransformMask) follow NearestVoxel instead: the nearest voxel, halves
// away from zero on both sides, so -0.5 lies outside just as n - 0.5 does.
#pragma once

#include <limits>
#include <memory>

#include "image.h"
#include "orientation.h"

namespace nimbo {

class ImageReader;
class ImageSink;

// The voxel nearest to a continuous index along an axis of n voxels, the
// rule for masks: an index within 1e-7 of a half step is taken as on it, and
// halves go away from zero (0.5 -> 1, -0.5 -> -1, 10.499999999999996 -> 11).
// Returns true and sets *voxel when that voxel lies in 0..n-1; returns false
// (and leaves *voxel alone) when it lies outside or index is NaN. Never throws.
bool NearestVoxel(double index, int n, int* voxel);

// A map from world to world. Default-constructed it is the identity.
class Transformation {
 public:
  Transformation() = default;
  virtual ~Transformation() = default;

  // The affine world-to-world matrix; world' = M (x, y, z, 1).
  const Matrix& GetMatrix() const { return matrix_; }
  void PutMatrix(const Matrix& m) { matrix_ = m; }

 private:
  Matrix matrix_;
};

class RigidTransformation : public Transformation {};
class MultiLevelFreeFormTransformation : public Transformation {};

// Interpolation mode values as the tools pass them.
enum InterpolationMode { Interpolation_NN = 1, Interpolation_Linear = 2 };

// Samples one image at continuous voxel indices. The filters below set its
// input to the image they sample.
class InterpolateImageFunction {
 public:
  // Returns a new interpolator of the given mode, owned by the caller (never
  // null), with image (of any voxel type, or null; not owned) as its input.
  // Throws Error for any other mode value.
  static std::unique_ptr<InterpolateImageFunction> New(InterpolationMode mode, const BaseImage* image);

  InterpolationMode Mode() const { return mode_; }
  void Input(const BaseImage* image) { input_ = image; }
  const BaseImage* Input() const { return input_; }

  // Whether the continuous index (x, y, z) is covered by the input.
  bool IsInside(double x, double y, double z) const;

  // The input's frame t at the continuous index (x, y, z); `outside` when the
  // index is not covered. Needs an input and t within its frames.
  double Evaluate(double x, double y, double z, int t = 0, double outside = 0) const;

 private:
  explicit InterpolateImageFunction(InterpolationMode mode) : mode_(mode) {}

  InterpolationMode mode_;
  const BaseImage* input_ = nullptr;
};

// Fills every voxel of every frame of an output image from an input image
// sampled at the same world point, mapped through a transformation. The input
// may hold any voxel type; the output holds the input's type (nearest
// neighbour copies values) or doubles (linear interpolation makes new ones),
// or floats, which take each double sample rounded to nearest (for a caller
// that stores floats anyway: half the memory, no second pass).
class ImageTransformation {
 public:
  void Input(const BaseImage* image) { input_ = image; }
  void Transformation(const nimbo::Transformation* t) { transformation_ = t; }
  void Output(BaseImage* image) { output_ = image; }
  void Interpolator(InterpolateImageFunction* f) { interpolator_ = f; }
  // Output voxels whose value lies below this keep it (-inf, the default,
  // fills every voxel).
  void PutTargetPaddingValue(double v) { target_padding_ = v; }
  // Value of output voxels the input does not cover.
  void PutSourcePaddingValue(double v) { source_padding_ = v; }
  // Nonzero: map through the inverse of the transformation.
  void PutInvert(int on) { invert_ = on; }
  // Nonzero: sample slice by slice, each output slice from the input slice
  // of the same z index (in-plane mapping only).
  void PutTwoD(int on) { two_d_ = on; }

  // Output frame t comes from input frame t; frames the input does not have
  // hold the source padding value. Throws Error when a setting is missing or
  // the output holds neither the input's voxel type nor doubles.
  void Run();

 private:
  const BaseImage* input_ = nullptr;
  const nimbo::Transformation* transformation_ = nullptr;
  BaseImage* output_ = nullptr;
  InterpolateImageFunction* interpolator_ = nullptr;
  double target_padding_ = -std::numeric_limits<double>::infinity();
  double source_padding_ = 0;
  int invert_ = 0, two_d_ = 0;
};

// Resamples an image to new voxel sizes: the output grid has the input's
// origin (grid centre), axes, frames and dt, the given voxel sizes, and the
// fewest voxels per axis that cover the input's extent. Voxels are sampled
// at the same world point; uncovered ones hold 0.
template <class VoxelType>
class Resampling;

template <>
class Resampling<double> {
 public:
  // Voxel sizes must be finite and above 0 (Run throws Error otherwise).
  Resampling(double dx, double dy, double dz) : dx_(dx), dy_(dy), dz_(dz) {}

  void Input(const GenericImage<double>* image) { input_ = image; }
  void Output(GenericImage<double>* image) { output_ = image; }
  void Interpolator(InterpolateImageFunction* f) { interpolator_ = f; }

  // Throws Error when a setting is missing or the voxel sizes are unusable.
  void Run();

 private:
  double dx_, dy_, dz_;
  const GenericImage<double>* input_ = nullptr;
  GenericImage<double>* output_ = nullptr;
  InterpolateImageFunction* interpolator_ = nullptr;
};

// The grid Resampling gives an image of attributes a for voxel sizes dx, dy,
// dz, without sampling anything. Throws Error for unusable voxel sizes or a
// grid too large.
ImageAttributes ResampledGrid(const ImageAttributes& a, double dx, double dy, double dz);

// Whether every voxel centre of a's grid falls on the same voxel of b through
// the world map m, to within 1e-9 voxel: b lies on a's grid.
bool MapsOntoItself(const BaseImage& a, const BaseImage& b, const Matrix& m);
// The same for grids known from their headers (ImageReader), with the
// identity as world map: b lies on a's grid.
bool MapsOntoItself(const ImageAttributes& a, const Matrix& a_to_world, const ImageAttributes& b,
                    const Matrix& b_to_world);

// Positive infinity.
inline constexpr double inf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------
// Grids along the world axes, and sampling an image (a file or one in memory) onto a grid.

// The world position of a grid's centre, voxel ((X-1)/2, (Y-1)/2, (Z-1)/2),
// through its image-to-world matrix: the origin of the image.
void GridCentre(const ImageAttributes& grid, const Matrix& image_to_world, double centre[3]);

// The extent of the field of grid a (image-to-world matrix a_to_world) along
// the index axes of a grid with image-to-world matrix to_world (whose
// translation does not matter), in that grid's voxels: the eight outer
// corners of a's voxels (indices -0.5 and n - 0.5 on each axis) are taken
// into its index space, and each axis's extent is the largest index minus
// the smallest. Needs an invertible to_world (Error otherwise).
void FieldExtent(const ImageAttributes& a, const Matrix& a_to_world, const Matrix& to_world, double extent[3]);

// The fewest voxels that cover an extent of `extent` voxels: rounded up,
// but an extent within 1e-3 of a whole number is that number; at least 1.
// Throws Error ("output grid is too large: <extent> voxels along <axis>")
// for more than INT_MAX voxels or an extent that is not a number.
int CoveringVoxels(double extent, char axis);

// A grid whose axis i runs along world axis axes.world[i] (towards R, A or
// S when axes.sign[i] is +1), spacing[i] mm a voxel, with no rotation or
// shear, and whose centre lies at the world position of a's grid centre (so
// that odd and even sizes carry no half-voxel shift). It has shape[i] voxels
// along axis i, or where shape is null the fewest that cover a's field
// (FieldExtent, CoveringVoxels). Frames, dt and qform/sform codes are a's.
// Throws Error for a spacing that is not finite and above 0, a shape entry
// below 1, or a grid too large.
ImageAttributes WorldAlignedGrid(const ImageAttributes& a, const Matrix& a_to_world, const AxisOrientation& axes,
                                 const double spacing[3], const int* shape);

// How ResampleImage samples the input at an output voxel's centre.
enum class Sampling {
  // The nearest input voxel by NearestVoxel (halves away from zero, -0.5
  // and n - 0.5 outside), the rule of masks: output values are input values.
  kNearestVoxel,
  // Linear interpolation by the interpolator's rule (see the top of this
  // file): between the outer voxel centres and the field's edges, both
  // included, the border voxels' values.
  kLinear,
  // Label maps: each value's indicator sampled as kLinear samples (the same
  // neighbours, weights and field), the value of the largest weight winning,
  // ties to the lower value; output values are input values, as nearest.
  kLabel,
  // Cubic B-spline interpolation of the values after the prefilter that
  // makes the spline pass through them (spline.h: lines continued as their
  // mirror images), over kLinear's field: within the outer half voxel the
  // index is clamped to the outer voxel centres, so the border voxels'
  // values are taken there, as kLinear takes them. Where every output voxel
  // centre lies on an input voxel centre, the samples are those voxels'
  // values (the spline passes through them), as kLinear gives them.
  kCubic,
};

// Samples every frame of the image of reader (a file or a held image) onto
// the grid attr (frames as the input's) with world geometry image_to_world,
// and stores it in out (a file, or a held image) with the input's descrip and history and the current step. Each output
// voxel centre is looked up at its world position in the input; voxels the
// input does not cover are 0. Storage follows the data: kNearestVoxel and
// kLabel move the stored numbers bit for bit with the input's type and scaling where
// that scaling stores 0 (else the narrowest exact type); kLinear of an
// unscaled u8, i8, u16, i16 or f32 input is stored as f32 (rounded to
// nearest), of any other the narrowest exact type; kCubic is always stored
// as f32.
//
// The input is read once, front to back: when every output slice needs only
// a few input slices and later output slices need no earlier ones (grids of
// the same axis order, the common case) through a window of those slices,
// else a frame at a time; kCubic holds a frame's spline coefficients
// (floats), each input slice filtered along x and y as it is read, then the
// frame along z. The output is written as it is made, unless its
// stored type needs every value first (kNearestVoxel or kLabel of a scaling
// that stores no 0, kLinear of a scaled input or another type): then it is held
// as doubles. Before a voxel is sampled, what it would hold is put to the
// memory rule (CanHold) and the output's size to its file system
// (CheckRoomForImage; a file output only); a failed write stops the
// sampling. Faults of the input are reported before those of the output.
// Throws Error ("<path>: <reason>", "output grid ... is too large", "...
// need N GiB, more than this machine has ...").
void ResampleImage(ImageReader& reader, const ImageSink& out, const ImageAttributes& attr,
                   const Matrix& image_to_world, Sampling sampling);

}  // namespace nimbo

namespace corvo::Utility {

// Replaces b by its content on the grid of a, by nearest neighbour through t:
// a's grid size and geometry, b's frames and dt, every frame mapped. A voxel
// of a's grid takes b's voxel that NearestVoxel picks on every axis, and 0
// when there is none. a is unchanged. Throws Error when the new grid cannot
// be allocated; b is unchanged then. When b lies on a's grid already it keeps
// its voxels and only takes a's geometry: no second volume is made. b keeps
// its provenance either way; its storage goes, as on any new grid.
template <class T>
void TransformMask(const nimbo::BaseImage& a, nimbo::GenericImage<T>& b, const nimbo::RigidTransformation& t);
// The same for a grid known from its header (ImageReader): attributes and
// image-to-world matrix of a.
template <class T>
void TransformMask(const nimbo::ImageAttributes& a_grid, const nimbo::Matrix& a_to_world, nimbo::GenericImage<T>& b,
                   const nimbo::RigidTransformation& t);

}  // namespace corvo::Utility
