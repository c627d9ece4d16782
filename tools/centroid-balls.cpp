// centroid-balls: turns a label map into a landmark map. The 29 landmark
// labels are kept in the interior of frame 0, then each in turn, in ascending
// order, is replaced by a ball of radius 4 at its rounded centroid. Later
// balls overwrite earlier ones and any voxels they cover.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>

#include "command.h"
#include "image.h"
#include "image_reader.h"

using namespace nimbo;

// Ascending: the order in which balls are made, so later labels win overlaps.
static const int kLandmarks[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                 16, 17, 18, 19, 20, 21, 22, 27, 28, 29, 32, 33, 35, 36};
static const int kRadius = 4;
static const int kLargestLandmark = 36;

// The voxel span of one label's voxels in frame 0; empty when x0 > x1.
struct Span {
  int x0 = 0, x1 = -1, y0 = 0, y1 = -1, z0 = 0, z1 = -1;
  void Add(int x, int y, int z) {
    if (x0 > x1) {
      x0 = x1 = x, y0 = y1 = y, z0 = z1 = z;
      return;
    }
    x0 = std::min(x0, x), x1 = std::max(x1, x);
    y0 = std::min(y0, y), y1 = std::max(y1, y);
    z0 = std::min(z0, z), z1 = std::max(z1, z);
  }
};

static const ToolDeclaration kTool = {
    .name = "centroid-balls",
    .purpose = "replace 29 landmark labels by equal balls at their rounded centroids",
    .arguments = {{"input_label_image", Kind::kInputImage, "label map holding the landmark labels"},
                  {"output_landmark_image", Kind::kOutputImage, "landmark map to write"}},
    .rules = "Only these 29 landmark labels are kept: 1 to 22, 27, 28, 29, 32, 33, 35 and 36. Every other value (other labels, fractions such as 5.5, NaN) becomes 0.\n"
             "Only the interior of frame 0 is read: voxels on the grid's outer one-voxel face, and all other frames, become 0.\n"
             "Each landmark is then replaced, in ascending label order, by a ball of radius 4 voxels around its centroid rounded to the nearest voxel (halves away from zero): voxels whose squared distance is at most 16, within the box from -4 to +3 voxels on each axis. Later labels overwrite earlier ones where balls overlap; balls are clipped at the grid's edge.\n"
             "A landmark label absent from the interior gets no ball.",
    .example = "nimbo centroid-balls labels.nii.gz landmarks.nii.gz\n"
               "writes landmarks.nii.gz with one ball per landmark label found in labels.nii.gz.",
    .usage = "\t\n"
             "\t\n",
};

// The landmark label v holds, or 0. Labels are compared exactly: 5.5 and NaN
// are no label.
static int landmark_of(double v) {
  static const auto table = [] {
    std::array<bool, kLargestLandmark + 1> t{};
    for (int label : kLandmarks) t[label] = true;
    return t;
  }();
  if (!(v >= 1 && v <= kLargestLandmark)) return 0;
  const int label = static_cast<int>(v);
  return label == v && table[label] ? label : 0;
}

// Moves label to its rounded centroid in frame 0 of image: erases the label's
// voxels, then paints a ball of it around the centroid, overwriting whatever
// lies there. The box runs from -radius to radius-1 on each axis (254 voxels
// for radius 4), the shape stored landmark maps have. A label absent from
// frame 0 paints nothing. Only voxels inside span can hold the label, so only
// they are searched.
static GenericImage<uint8_t> set_landmark(GenericImage<uint8_t> image, int label, int radius,
                                          const Span& span) {
  const int X = image.GetX(), Y = image.GetY(), Z = image.GetZ();
  double sx = 0, sy = 0, sz = 0, count = 0;
  for (int z = span.z0; z <= span.z1; ++z)
    for (int y = span.y0; y <= span.y1; ++y)
      for (int x = span.x0; x <= span.x1; ++x)
        if (image(x, y, z) == label) {
          image(x, y, z) = 0;
          sx += x;
          sy += y;
          sz += z;
          count += 1;
        }
  if (count == 0) return image;  // no region, no centroid: a ball here would be a fake landmark

  const int cx = static_cast<int>(std::round(sx / count));
  const int cy = static_cast<int>(std::round(sy / count));
  const int cz = static_cast<int>(std::round(sz / count));
  for (int z = cz - radius; z < cz + radius; ++z)
    for (int y = cy - radius; y < cy + radius; ++y)
      for (int x = cx - radius; x < cx + radius; ++x) {
        if (x < 0 || x >= X || y < 0 || y >= Y || z < 0 || z >= Z) continue;
        const int dx = x - cx, dy = y - cy, dz = z - cz;
        if (dx * dx + dy * dy + dz * dz <= radius * radius) image(x, y, z) = label;
      }
  return image;
}

static void run(const CommandLine& args) {
  std::unique_ptr<BaseImage> input = ReadImage(args.Path(1));

  // Landmark labels go up to 36: one byte a voxel holds the output whatever
  // the input's type. Same grid, frames and geometry as the input, all 0.
  GenericImage<uint8_t> output(*input, ZeroedLike{});
  // Balls paint only their own label, so a label's voxels never leave the span
  // of its filtered voxels.
  std::array<Span, kLargestLandmark + 1> spans;
  const int X = input->GetX(), Y = input->GetY(), Z = input->GetZ();
  Visit(*input, [&](auto& in) {
    for (int z = 1; z < Z - 1; ++z)
      for (int y = 1; y < Y - 1; ++y)
        for (int x = 1; x < X - 1; ++x)
          if (const int label = landmark_of(static_cast<double>(in(x, y, z)))) {
            output(x, y, z) = static_cast<uint8_t>(label);
            spans[label].Add(x, y, z);
          }
  });

  // Each call sees the output as left by the calls before it; the image is
  // handed through by move, never copied.
  for (int label : kLandmarks)
    output = set_landmark(std::move(output), label, kRadius, spans[label]);

  output.Write(args.Path(2));
}

int main(int argc, char** argv) { return RunTool(kTool, argc, argv, run); }
