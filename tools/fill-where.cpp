// fill-where: copies image A and sets to a padding value every voxel whose
// world position falls on a voxel of image B holding the threshold value.
// A and B may lie on different grids; B's nearest voxel decides.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "command.h"
#include "geometry.h"
#include "image.h"
#include "image_reader.h"
#include "image_writer.h"

using namespace nimbo;

static const ToolDeclaration kTool = {
    .name = "fill-where",
    .purpose = "set voxels of A to a value where B, looked up through world space, holds a given value",
    .arguments = {{"input_image_A", Kind::kInputImage, "image whose voxels are set"},
                  {"input_image_B", Kind::kInputImage, "image looked up at each voxel's world position (nearest voxel)"},
                  {"output_image", Kind::kOutputImage, "image to write, on A's grid"},
                  {"threshold value in imageB", Kind::kReal, "value of B that selects a voxel"},
                  {"padding value in output", Kind::kReal, "value the selected voxels take"}},
    .rules = "Each voxel of A is looked up in B at the same world position: B's nearest voxel (halves away from zero). Where that voxel holds exactly the threshold value, the output voxel takes the padding value; all other voxels keep A's value.\n"
             "Voxels of A whose world position falls outside B are kept. A NaN in B never matches; -0 matches 0.\n"
             "A single-frame B decides every frame of A; otherwise frame t of B decides frame t of A, and frames of A beyond B's are kept.\n"
             "The output has A's grid, frames and geometry.",
    .example = "nimbo fill-where scan.nii.gz labels.nii.gz out.nii.gz 4 0\n"
               "writes out.nii.gz: the scan with 0 wherever labels.nii.gz holds label 4.",
    .usage = "Usage: nimbo fill-where [input_image_A] [input_image_B] [output_image] [threshold value in imageB] [padding value in output] \n"
             "\n"
             "\n"
             "Function for padding of an image based on the threshold values in the 2nd image.\n"
             "\n"
             "\t\n"
             "\t\n",
};

// The voxel of B (n voxels per axis, world-to-image matrix W) at world point
// w: the nearest voxel, halves away from zero, an index within a hair of a
// half taken as on it (grids that meet on voxel edges); false outside B.
static bool nearest(const Matrix& W, const double w[3], const int n[3], int index[3]) {
  double v[3];
  W.Apply(w, v);
  return NearestVoxel(v[0], n[0], &index[0]) && NearestVoxel(v[1], n[1], &index[1]) &&
         NearestVoxel(v[2], n[2], &index[2]);
}

// Whether B on A's very grid (same size, same matrix) can decide A's voxels
// as both stream through side by side: A unscaled, its type holding the
// padding value, and B's frames pairing with A's (B's single frame deciding
// several frames of A needs B held).
static bool streams(ImageReader& a, ImageReader& b, double padding) {
  const ImageAttributes &ga = a.Attributes(), &gb = b.Attributes();
  if (a.ValueType() != a.StoredDataType()) return false;
  if (ga.X != gb.X || ga.Y != gb.Y || ga.Z != gb.Z || (gb.T == 1 && ga.T > 1)) return false;
  if (std::memcmp(&a.ImageToWorld(), &b.ImageToWorld(), sizeof(Matrix)) != 0) return false;
  return VisitVoxelType(a.ValueType(), [&](auto type) { return Holds<typename decltype(type)::type>(padding); });
}

// Whether a whole-number type B holds value, -0 included: lookups then
// compare in B itself.
template <class B>
static bool whole_in(double value) {
  return value >= static_cast<double>(std::numeric_limits<B>::lowest()) &&
         value <= static_cast<double>(std::numeric_limits<B>::max()) && value == std::trunc(value);
}

static void run(const CommandLine& args) {
  const double threshold = args.Real(4);
  const double padding = args.Real(5);
  std::unique_ptr<ImageReader> a_file(ImageReader::TryNew(args.Path(1)));
  std::unique_ptr<ImageReader> b_file;
  try {
    b_file = ImageReader::TryNew(args.Path(2));
  } catch (const Error&) {
    // Reported below, after A has been read, as a whole read reports it.
  }
  if (b_file && streams(*a_file, *b_file, padding)) {
    const ImageAttributes &ga = a_file->Attributes(), &gb = b_file->Attributes();
    const uint64_t paired = static_cast<uint64_t>(std::min(ga.T, gb.T)) * ga.VoxelsPerFrame();
    StreamPairInItsType(*a_file, *b_file, paired, args.Path(3), [&](size_t, const auto* in, const auto* lookup, size_t n, auto* out) {
      using A = std::remove_cvref_t<decltype(*in)>;
      using B = std::remove_cvref_t<decltype(*lookup)>;
      const A fill = static_cast<A>(padding);
      if constexpr (std::is_integral_v<B> && sizeof(B) <= 4) {
        if (!whole_in<B>(threshold)) {
          std::copy(in, in + n, out);
          return;
        }
        const auto key = static_cast<B>(threshold);
        for (size_t i = 0; i < n; ++i) out[i] = lookup[i] == key ? fill : in[i];
      } else {
        // NaN never equals the threshold; -0.0 equals 0.0.
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<double>(lookup[i]) == threshold ? fill : in[i];
      }
    });
    return;
  }
  std::unique_ptr<BaseImage> a(a_file->Run());
  b_file.reset();
  std::unique_ptr<BaseImage> b = ReadImage(args.Path(2));

  // The rule reads only A's geometry, never its voxels, so A itself becomes
  // the output: in its own type when that holds the padding value, else in
  // doubles.
  const bool holds = Visit(*a, [&](const auto& in) {
    return Holds<typename std::remove_cvref_t<decltype(in)>::Voxel>(padding);
  });
  if (!holds) {
    auto promoted = std::make_unique<GenericImage<double>>();
    *promoted = *a;
    a = std::move(promoted);
  }

  const int X = a->GetX(), Y = a->GetY(), Z = a->GetZ(), T = a->GetT();
  const int BX = b->GetX(), BY = b->GetY(), BZ = b->GetZ(), BT = b->GetT();
  const int b_size[3] = {BX, BY, BZ};
  const Matrix& M = a->ImageToWorld();
  const Matrix& W = b->WorldToImage();

  // B on A's very grid: every voxel of A falls on the same voxel of B.
  const bool same_grid = X == BX && Y == BY && Z == BZ &&
                         std::memcmp(&M, &b->ImageToWorld(), sizeof(Matrix)) == 0;

  // The products M(r,c) * index do not depend on the other two indices; the
  // sums keep the order x, y, z, translation.
  std::vector<double> px(3 * static_cast<size_t>(X)), py(3 * static_cast<size_t>(Y));
  for (int x = 0; x < X; ++x)
    for (int r = 0; r < 3; ++r) px[3 * x + r] = M(r, 0) * x;
  for (int y = 0; y < Y; ++y)
    for (int r = 0; r < 3; ++r) py[3 * y + r] = M(r, 1) * y;

  Visit(*b, [&](const auto& lookup_image) {
    Visit(*a, [&](auto& output) {
      using Voxel = typename std::remove_cvref_t<decltype(output)>::Voxel;
      const Voxel fill = static_cast<Voxel>(padding);
      const size_t n = output.Attributes().VoxelsPerFrame();
      for (int t = 0; t < T; ++t) {
        // A single-frame B decides every frame of A; otherwise frame t of B
        // decides frame t, and frames of A that B lacks keep their values.
        const int bt = BT == 1 ? 0 : t;
        if (bt >= BT) break;
        if (same_grid) {
          Voxel* v = output.Data() + t * n;
          const auto* lookup = lookup_image.Data() + bt * n;
          for (size_t i = 0; i < n; ++i)
            if (static_cast<double>(lookup[i]) == threshold) v[i] = fill;
          continue;
        }
        for (int z = 0; z < Z; ++z) {
          const double pz[3] = {M(0, 2) * z, M(1, 2) * z, M(2, 2) * z};
          for (int y = 0; y < Y; ++y) {
            Voxel* row = &output(0, y, z, t);
            for (int x = 0; x < X; ++x) {
              double w[3];
              for (int r = 0; r < 3; ++r) w[r] = ((px[3 * x + r] + py[3 * y + r]) + pz[r]) + M(r, 3);
              int index[3];
              if (!nearest(W, w, b_size, index)) continue;
              // NaN never equals the threshold; -0.0 equals 0.0.
              if (static_cast<double>(lookup_image(index[0], index[1], index[2], bt)) == threshold) row[x] = fill;
            }
          }
        }
      }
    });
  });

  a->Write(args.Path(3));
}

int main(int argc, char** argv) { return RunTool(kTool, argc, argv, run); }
