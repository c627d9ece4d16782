// snapshot: a quality-control picture of a volume. Three orthogonal slices
// through the grid centre (axial, coronal, sagittal, left to right) are drawn
// side by side in a PNG, grey values windowed to the 1st..99th percentile of
// the finite voxels, with an optional label map or mask blended in colour.
//
// Each panel is turned to the world axes nearest to the grid's axes, so that
// oblique or flipped grids look alike: every panel's horizontal axis grows to
// the right (R in the axial and coronal panels, A in the sagittal one) and
// its vertical axis grows upwards (A in the axial panel, S in the others).
// Pixels are square in millimetres, so thick slices keep their true aspect.
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "atomic_file.h"
#include "command.h"
#include "error.h"
#include "image.h"

using namespace nimbo;

static const int kMinPanelSide = 256;   // pixels along a panel's longest side:
static const int kMaxPanelSide = 1024;  // small grids are scaled up, large ones down
static const int kGap = 4;              // black pixels between two panels
static const double kLowPercentile = 0.01, kHighPercentile = 0.99;
static const size_t kWindowSamples = size_t{1} << 20;  // voxels the window is taken from
static const double kOverlayAlpha = 0.5;

// Colours of labels 1, 2, 3, ... (repeating); a mask's 1 is red.
static const uint8_t kPalette[][3] = {
    {230, 25, 75},  {60, 180, 75},  {255, 225, 25}, {0, 130, 200},  {245, 130, 48},
    {145, 30, 180}, {70, 240, 240}, {240, 50, 230}, {210, 245, 60}, {250, 190, 212},
    {0, 128, 128},  {220, 190, 255}, {170, 110, 40}, {255, 250, 200}, {128, 0, 0},
    {170, 255, 195}, {128, 128, 0}, {255, 215, 180}, {0, 0, 128},  {128, 128, 128}};
static const int kPaletteSize = sizeof kPalette / sizeof kPalette[0];

static const ToolDeclaration kTool = {
    .name = "snapshot",
    .purpose = "PNG of three orthogonal mid-slices, with an optional label overlay",
    .arguments = {{"input_image", Kind::kInputImage, "volume to show (frame 0)"},
                  {"output_png", Kind::kOutputPicture, "picture to write; the name ends in .png"},
                  {"overlay_image", Kind::kInputImage, "label map or mask drawn in colour where not 0, looked up through world space", true}},
    .usage = "Usage: nimbo snapshot [input_image] [output_png] [overlay_image (optional)] \n"
             "\n"
             "Writes a PNG of three orthogonal slices through the grid centre (axial, coronal, sagittal), windowed to the 1st..99th intensity percentile. A label map or mask given as overlay is drawn in colour where it is not 0. \n"
             "\t\n"
             "\t\n",
};

// For each world axis (R, A, S) the grid axis closest to it and whether the
// grid index grows towards it (+1) or away from it (-1). The permutation with
// the largest total alignment wins, so every world axis gets its own grid axis
// even for strongly oblique grids.
static void nearest_axes(const Matrix& m, int grid_of[3], int sign_of[3]) {
  double unit[3][3];  // unit[g][w]: world component w of grid axis g
  for (int g = 0; g < 3; ++g) {
    const double len = std::sqrt(m(0, g) * m(0, g) + m(1, g) * m(1, g) + m(2, g) * m(2, g));
    for (int w = 0; w < 3; ++w) unit[g][w] = len > 0 ? m(w, g) / len : 0;
  }
  std::array<int, 3> perm = {0, 1, 2}, best = perm;
  double best_score = -1;
  do {
    double score = 0;
    for (int w = 0; w < 3; ++w) score += std::fabs(unit[perm[w]][w]);
    if (score > best_score + 1e-12) best_score = score, best = perm;
  } while (std::next_permutation(perm.begin(), perm.end()));
  for (int w = 0; w < 3; ++w) {
    grid_of[w] = best[w];
    sign_of[w] = unit[best[w]][w] < 0 ? -1 : 1;
  }
}

// Grey window [lo, hi]: percentiles of the finite voxels of frame 0, widened
// to the full range when they coincide (e.g. a sparse mask). Large volumes
// are sampled at an even stride: a window needs no exact percentile, and
// sorting every voxel of a 256^3 volume would take most of the run.
static void robust_window(const GenericImage<double>& image, double* lo, double* hi) {
  const size_t n = image.Attributes().VoxelsPerFrame();
  const size_t step = std::max<size_t>(1, n / kWindowSamples);
  const double* v = image.Data();
  std::vector<double> finite;
  finite.reserve(n / step + 1);
  for (size_t i = 0; i < n; i += step)
    if (std::isfinite(v[i])) finite.push_back(v[i]);
  *lo = 0, *hi = 1;
  if (finite.empty()) return;
  const size_t last = finite.size() - 1;
  auto at = [&](double q) {
    const size_t k = static_cast<size_t>(q * last);
    std::nth_element(finite.begin(), finite.begin() + k, finite.end());
    return finite[k];
  };
  *lo = at(kLowPercentile);
  *hi = at(kHighPercentile);
  if (!(*hi > *lo)) {
    *lo = *std::min_element(finite.begin(), finite.end());
    *hi = *std::max_element(finite.begin(), finite.end());
  }
  if (!(*hi > *lo)) *hi = *lo + 1;  // a constant image shows black
}

static void run(const CommandLine& args) {
  const std::string out_path = args.Path(2);
  GenericImage<double> image;
  image.Read(args.Path(1));
  GenericImage<double> overlay;
  const bool has_overlay = args.Has(3);
  if (has_overlay) overlay.Read(args.Path(3));

  const ImageAttributes& a = image.Attributes();
  const int size[3] = {a.X, a.Y, a.Z};
  const Matrix& i2w = image.ImageToWorld();
  double spacing[3];  // millimetres per voxel along each grid axis
  for (int g = 0; g < 3; ++g)
    spacing[g] = std::sqrt(i2w(0, g) * i2w(0, g) + i2w(1, g) * i2w(1, g) + i2w(2, g) * i2w(2, g));

  int grid_of[3], sign_of[3];
  nearest_axes(i2w, grid_of, sign_of);

  // One pixel is the smallest voxel size, unless that makes the largest panel
  // side too small to judge or too big to show.
  double pixel = std::min({spacing[0], spacing[1], spacing[2]});
  double extent = 0;
  for (int g = 0; g < 3; ++g) extent = std::max(extent, size[g] * spacing[g]);
  if (extent / pixel > kMaxPanelSide) pixel = extent / kMaxPanelSide;
  if (extent / pixel < kMinPanelSide) pixel = extent / kMinPanelSide;
  int pixels[3];  // panel pixels along each grid axis
  for (int g = 0; g < 3; ++g)
    pixels[g] = std::clamp(static_cast<int>(std::lround(size[g] * spacing[g] / pixel)), 1, kMaxPanelSide);

  double lo, hi;
  robust_window(image, &lo, &hi);

  // Panels as (horizontal world axis, vertical world axis); the third world
  // axis is the one held at the grid centre.
  const int panels[3][2] = {{0, 1}, {0, 2}, {1, 2}};
  int width = 2 * kGap, height = 0;
  for (const auto& p : panels) {
    width += pixels[grid_of[p[0]]];
    height = std::max(height, pixels[grid_of[p[1]]]);
  }
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3, 0);

  const Matrix* o2w = has_overlay ? &overlay.WorldToImage() : nullptr;
  const ImageAttributes* oa = has_overlay ? &overlay.Attributes() : nullptr;

  int left = 0;
  for (const auto& p : panels) {
    const int gh = grid_of[p[0]], gv = grid_of[p[1]];
    const int wc = 3 - p[0] - p[1], gc = grid_of[wc];
    // The middle slice counted from the world axis's low end, so that a
    // flipped grid of even size shows the same slice.
    const int mid = sign_of[wc] > 0 ? size[gc] / 2 : size[gc] - 1 - size[gc] / 2;
    const int pw = pixels[gh], ph = pixels[gv];
    const int top = (height - ph) / 2;
    for (int row = 0; row < ph; ++row) {
      for (int col = 0; col < pw; ++col) {
        int idx[3];
        idx[gc] = mid;
        // Pixel centres sample the nearest voxel along each axis.
        int h = static_cast<int>((col + 0.5) * size[gh] / pw);
        int v = static_cast<int>((ph - 1 - row + 0.5) * size[gv] / ph);  // row 0 is the top
        h = std::min(h, size[gh] - 1);
        v = std::min(v, size[gv] - 1);
        idx[gh] = sign_of[p[0]] > 0 ? h : size[gh] - 1 - h;
        idx[gv] = sign_of[p[1]] > 0 ? v : size[gv] - 1 - v;

        const double value = image(idx[0], idx[1], idx[2]);
        double grey = 0;  // NaN shows black
        if (value >= hi) grey = 255;
        else if (value > lo) grey = 255 * (value - lo) / (hi - lo);
        double c[3] = {grey, grey, grey};

        if (has_overlay) {
          double world[3], ov[3];
          for (int r = 0; r < 3; ++r)
            world[r] = i2w(r, 0) * idx[0] + i2w(r, 1) * idx[1] + i2w(r, 2) * idx[2] + i2w(r, 3);
          for (int r = 0; r < 3; ++r)
            ov[r] = (*o2w)(r, 0) * world[0] + (*o2w)(r, 1) * world[1] + (*o2w)(r, 2) * world[2] + (*o2w)(r, 3);
          const long ox = std::lround(ov[0]), oy = std::lround(ov[1]), oz = std::lround(ov[2]);
          if (ox >= 0 && oy >= 0 && oz >= 0 && ox < oa->X && oy < oa->Y && oz < oa->Z) {
            const double label = overlay(ox, oy, oz);
            if (std::isfinite(label) && label != 0) {
              // Magnitudes beyond any label share one colour, and llround stays defined.
              const long long k = std::max(1LL, std::llround(std::min(std::fabs(label), 1e15)));
              const uint8_t* colour = kPalette[(k - 1) % kPaletteSize];
              for (int ch = 0; ch < 3; ++ch) c[ch] = (1 - kOverlayAlpha) * c[ch] + kOverlayAlpha * colour[ch];
            }
          }
        }
        uint8_t* px = &rgb[(static_cast<size_t>(top + row) * width + left + col) * 3];
        for (int ch = 0; ch < 3; ++ch) px[ch] = static_cast<uint8_t>(std::lround(c[ch]));
      }
    }
    left += pw + kGap;
  }

  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(width);
  png.height = static_cast<png_uint_32>(height);
  png.format = PNG_FORMAT_RGB;
  png.flags = PNG_IMAGE_FLAG_FAST;  // a QC picture is written once and kept small anyway
  png_alloc_size_t bytes = 0;
  if (!png_image_write_to_memory(&png, nullptr, &bytes, 0, rgb.data(), 0, nullptr))
    throw FileError(out_path, std::string("cannot encode PNG: ") + png.message);
  std::vector<uint8_t> encoded(bytes);
  if (!png_image_write_to_memory(&png, encoded.data(), &bytes, 0, rgb.data(), 0, nullptr))
    throw FileError(out_path, std::string("cannot encode PNG: ") + png.message);

  AtomicFile file(out_path);
  file.Write(encoded.data(), bytes);
  file.Commit();
}

int main(int argc, char** argv) { return RunTool(kTool, argc, argv, run); }
