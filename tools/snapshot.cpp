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
// Each panel edge carries the letter of the world direction it faces, taken
// from the grid axis drawn there, so the letters stay right for oblique grids.
// A strip below the panels names the frame of a 4-D input and lists the
// overlay's labels with their colours.
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "atomic_file.h"
#include "command.h"
#include "format.h"
#include "error.h"
#include "image.h"
#include "image_reader.h"

using namespace nimbo;

static const int kMinPanelSide = 256;   // pixels along a panel's longest side:
static const int kMaxPanelSide = 1024;  // small grids are scaled up, large ones down
static const int kGap = 4;              // black pixels between two panels
static const double kLowPercentile = 0.01, kHighPercentile = 0.99;
static const size_t kWindowSamples = size_t{1} << 20;  // voxels the window is taken from
static const double kOverlayOpacity = 0.4;  // the anatomy stays visible under the labels
static const int kLegendRows = 6;            // at most; further labels are counted, not drawn

// Colours of labels 1, 2, 3, ... (repeating); a mask's 1 is red.
static const uint8_t kPalette[][3] = {
    {230, 25, 75},  {60, 180, 75},  {255, 225, 25}, {0, 130, 200},  {245, 130, 48},
    {145, 30, 180}, {70, 240, 240}, {240, 50, 230}, {210, 245, 60}, {250, 190, 212},
    {0, 128, 128},  {220, 190, 255}, {170, 110, 40}, {255, 250, 200}, {128, 0, 0},
    {170, 255, 195}, {128, 128, 0}, {255, 215, 180}, {0, 0, 128},  {128, 128, 128}};
static const int kPaletteSize = sizeof kPalette / sizeof kPalette[0];

// A 5 x 7 pixel font for the letters and numbers drawn in the picture.
struct Glyph {
  char c;
  const char* rows[7];
};
static const Glyph kFont[] = {
    {'0', {" ### ", "#   #", "#  ##", "# # #", "##  #", "#   #", " ### "}},
    {'1', {"  #  ", " ##  ", "  #  ", "  #  ", "  #  ", "  #  ", " ### "}},
    {'2', {" ### ", "#   #", "    #", "   # ", "  #  ", " #   ", "#####"}},
    {'3', {"#####", "   # ", "  #  ", "   # ", "    #", "#   #", " ### "}},
    {'4', {"   # ", "  ## ", " # # ", "#  # ", "#####", "   # ", "   # "}},
    {'5', {"#####", "#    ", "#### ", "    #", "    #", "#   #", " ### "}},
    {'6', {"  ## ", " #   ", "#    ", "#### ", "#   #", "#   #", " ### "}},
    {'7', {"#####", "    #", "   # ", "  #  ", " #   ", " #   ", " #   "}},
    {'8', {" ### ", "#   #", "#   #", " ### ", "#   #", "#   #", " ### "}},
    {'9', {" ### ", "#   #", "#   #", " ####", "    #", "   # ", " ##  "}},
    {'R', {"#### ", "#   #", "#   #", "#### ", "# #  ", "#  # ", "#   #"}},
    {'L', {"#    ", "#    ", "#    ", "#    ", "#    ", "#    ", "#####"}},
    {'A', {" ### ", "#   #", "#   #", "#####", "#   #", "#   #", "#   #"}},
    {'P', {"#### ", "#   #", "#   #", "#### ", "#    ", "#    ", "#    "}},
    {'S', {" ####", "#    ", "#    ", " ### ", "    #", "    #", "#### "}},
    {'I', {" ### ", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", " ### "}},
    {'a', {"     ", "     ", " ### ", "    #", " ####", "#   #", " ####"}},
    {'e', {"     ", "     ", " ### ", "#   #", "#####", "#    ", " ### "}},
    {'f', {"  ## ", " #  #", " #   ", "###  ", " #   ", " #   ", " #   "}},
    {'m', {"     ", "     ", "## # ", "# # #", "# # #", "#   #", "#   #"}},
    {'o', {"     ", "     ", " ### ", "#   #", "#   #", "#   #", " ### "}},
    {'r', {"     ", "     ", "# ## ", "##  #", "#    ", "#    ", "#    "}},
    {'-', {"     ", "     ", "     ", "#####", "     ", "     ", "     "}},
    {'+', {"     ", "  #  ", "  #  ", "#####", "  #  ", "  #  ", "     "}},
};
static const int kTextScale = 2;                 // font pixels per glyph pixel
static const int kCharWidth = 6 * kTextScale;    // advance: 5 columns and a space
static const int kCharHeight = 7 * kTextScale;
static const int kLineHeight = kCharHeight + 8;  // a text line of the strip

// World direction letters: towards +R, +A, +S and away.
static const char kDirection[3][2] = {{'R', 'L'}, {'A', 'P'}, {'S', 'I'}};

static const ToolDeclaration kTool = {
    .name = "snapshot",
    .purpose = "PNG of three orthogonal mid-slices, with an optional label overlay",
    .arguments = {{"input_image", Kind::kInputImage, "volume to show (frame 0 unless -frame says otherwise)"},
                  {"output_png", Kind::kOutputPicture, "picture to write; the name ends in .png"},
                  {"overlay_image", Kind::kInputImage, "label map or mask drawn in colour where not 0, looked up through world space", true}},
    .options = {{"-outline", Kind::kSwitch, "draw only the outline of each overlay label, in full colour"},
                {"-opacity", Kind::kReal, "opacity of the overlay's colours, 0 to 1 (default 0.4)"},
                {"-frame", Kind::kInteger, "frame of a 4-D input to show, counted from 0 (default 0)"}},
    .rules = "Three slices through the grid centre, axial, coronal and sagittal from left to right, each turned to the world axes nearest to the grid's: right is R in the axial and coronal panels and A in the sagittal one, up is A in the axial panel and S in the others. A letter at each panel edge names the world direction (R/L, A/P, S/I) the grid axis drawn there runs towards, so oblique and flipped files are labelled right.\n"
             "Pixels are square in millimetres; the longest panel side has 256 to 1024 pixels. Each pixel shows its nearest voxel.\n"
             "Grey values are windowed to the 1st and 99th percentile of the finite voxels of the frame shown; NaN shows black.\n"
             "The overlay is looked up through world space at each shown voxel's centre (nearest voxel, frame 0); non-zero labels are blended in at 40 % opacity (-opacity), or drawn as outlines with -outline. Labels are rounded to whole numbers for their colour: 20 colours, repeating (label 1 red, 2 green, 3 yellow, 4 blue...).\n"
             "A strip below the panels lists the labels shown with their colours (six rows at most, then a count of the rest) and, for a 4-D input, the frame shown as \"frame k of n\". A 3-D input without overlay has no strip.\n"
             "Options come after the overlay; -outline and -opacity need an overlay.",
    .example = "nimbo snapshot scan.nii.gz scan.png labels.nii.gz -outline\n"
               "writes scan.png: the three mid-slices of scan.nii.gz with the outlines of its labels and a legend.",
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
static void robust_window(const BaseImage& image, int frame, double* lo, double* hi) {
  const size_t n = image.Attributes().VoxelsPerFrame();
  const size_t step = std::max<size_t>(1, n / kWindowSamples);
  std::vector<double> finite;
  finite.reserve(n / step + 1);
  Visit(image, [&](const auto& typed) {
    const auto* v = typed.Data() + n * static_cast<size_t>(frame);
    for (size_t i = 0; i < n; i += step) {
      const double value = static_cast<double>(v[i]);
      if (std::isfinite(value)) finite.push_back(value);
    }
  });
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

// An RGB picture in memory, clipped at its edges.
struct Canvas {
  int width, height;
  std::vector<uint8_t> rgb;
  void Put(int x, int y, const uint8_t colour[3]) {
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    uint8_t* px = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    px[0] = colour[0], px[1] = colour[1], px[2] = colour[2];
  }
  void Fill(int x0, int y0, int w, int h, const uint8_t colour[3]) {
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x) Put(x, y, colour);
  }
};

static const Glyph* glyph_of(char c) {
  for (const Glyph& g : kFont)
    if (g.c == c) return &g;
  return nullptr;  // a space
}

// Draws text with its top-left corner at (x, y), clipped to [x0, x1) x
// [y0, y1); with a halo, a black ring keeps it legible on any background.
static void draw_text(Canvas& canvas, int x, int y, const std::string& text, bool halo, int x0 = 0,
                      int y0 = 0, int x1 = INT32_MAX, int y1 = INT32_MAX) {
  static const uint8_t kWhite[3] = {255, 255, 255}, kBlack[3] = {0, 0, 0};
  for (int pass = halo ? 0 : 1; pass < 2; ++pass) {
    const int reach = pass == 0 ? 1 : 0;
    for (size_t i = 0; i < text.size(); ++i) {
      const Glyph* g = glyph_of(text[i]);
      if (!g) continue;
      const int gx = x + static_cast<int>(i) * kCharWidth;
      for (int r = 0; r < 7; ++r)
        for (int c = 0; c < 5; ++c) {
          if (g->rows[r][c] == ' ') continue;
          for (int py = r * kTextScale - reach; py < (r + 1) * kTextScale + reach; ++py)
            for (int px = c * kTextScale - reach; px < (c + 1) * kTextScale + reach; ++px) {
              const int X = gx + px, Y = y + py;
              if (X >= x0 && X < x1 && Y >= y0 && Y < y1) canvas.Put(X, Y, pass == 0 ? kBlack : kWhite);
            }
        }
    }
  }
}

static int text_width(const std::string& text) {
  return text.empty() ? 0 : static_cast<int>(text.size()) * kCharWidth - kTextScale;
}

// The letter of the world direction a grid axis runs towards (sign +1) or
// away from (sign -1): its largest world component decides.
static char direction_letter(const Matrix& m, int grid_axis, int sign) {
  int best = 0;
  for (int w = 1; w < 3; ++w)
    if (std::fabs(m(w, grid_axis)) > std::fabs(m(best, grid_axis))) best = w;
  const double towards = sign * m(best, grid_axis);
  return kDirection[best][towards >= 0 ? 0 : 1];
}

// The legend key of an overlay value: the label rounded to a whole number,
// magnitudes beyond any label sharing one, so that llround stays defined.
static long long label_key(double label) {
  const long long k = std::max(1LL, std::llround(std::min(std::fabs(label), 1e15)));
  return label < 0 ? -k : k;
}

static const uint8_t* colour_of(long long key) {
  const long long k = key < 0 ? -key : key;
  return kPalette[(k - 1) % kPaletteSize];
}

static void run(const CommandLine& args) {
  const std::string out_path = args.Path(2);
  const bool has_overlay = args.Has(3);
  const bool outline = args.Given("-outline");
  const double opacity = args.Real("-opacity", kOverlayOpacity);
  if ((outline || args.Given("-opacity")) && !has_overlay)
    throw Error(std::string(outline ? "-outline" : "-opacity") + " needs an overlay image");
  if (!(opacity >= 0 && opacity <= 1)) throw Error("-opacity " + FormatDouble(opacity) + ": must lie in 0 to 1");
  // Both volumes stay in their files' types; the picture reads few voxels.
  const std::unique_ptr<BaseImage> image_file = ReadImage(args.Path(1));
  const BaseImage& image = *image_file;
  const int frame = args.Integer("-frame", 0);
  if (frame < 0 || frame >= image.GetT())
    throw FileError(args.Path(1), "has no frame " + std::to_string(frame) + " (" + std::to_string(image.GetT()) +
                                      (image.GetT() == 1 ? " frame)" : " frames, 0 to " + std::to_string(image.GetT() - 1) + ")"));
  std::unique_ptr<BaseImage> overlay;
  if (has_overlay) overlay = ReadImage(args.Path(3));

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
  robust_window(image, frame, &lo, &hi);

  // Panels as (horizontal world axis, vertical world axis); the third world
  // axis is the one held at the grid centre.
  const int panels[3][2] = {{0, 1}, {0, 2}, {1, 2}};
  int width = 2 * kGap, height = 0;
  for (const auto& p : panels) {
    width += pixels[grid_of[p[0]]];
    height = std::max(height, pixels[grid_of[p[1]]]);
  }
  const int panels_height = height;
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3, 0);

  const Matrix* o2w = has_overlay ? &overlay->WorldToImage() : nullptr;
  const ImageAttributes* oa = has_overlay ? &overlay->Attributes() : nullptr;
  std::map<long long, int> shown;  // legend: label key -> pixels showing it

  int left = 0;
  for (const auto& p : panels) {
    const int gh = grid_of[p[0]], gv = grid_of[p[1]];
    const int wc = 3 - p[0] - p[1], gc = grid_of[wc];
    // The middle slice counted from the world axis's low end, so that a
    // flipped grid of even size shows the same slice.
    const int mid = sign_of[wc] > 0 ? size[gc] / 2 : size[gc] - 1 - size[gc] / 2;
    const int pw = pixels[gh], ph = pixels[gv];
    const int top = (height - ph) / 2;
    std::vector<long long> keys(has_overlay ? static_cast<size_t>(pw) * ph : 0, 0);  // 0: no label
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

        const double value = ValueAt(image, idx[0], idx[1], idx[2], frame);
        double grey = 0;  // NaN shows black
        if (value >= hi) grey = 255;
        else if (value > lo) grey = 255 * (value - lo) / (hi - lo);
        double c[3] = {grey, grey, grey};

        if (has_overlay) {
          const double index[3] = {static_cast<double>(idx[0]), static_cast<double>(idx[1]),
                                   static_cast<double>(idx[2])};
          double world[3], ov[3];
          i2w.Apply(index, world);
          o2w->Apply(world, ov);
          const long ox = std::lround(ov[0]), oy = std::lround(ov[1]), oz = std::lround(ov[2]);
          if (ox >= 0 && oy >= 0 && oz >= 0 && ox < oa->X && oy < oa->Y && oz < oa->Z) {
            const double label = ValueAt(*overlay, static_cast<int>(ox), static_cast<int>(oy), static_cast<int>(oz));
            if (std::isfinite(label) && label != 0) keys[static_cast<size_t>(row) * pw + col] = label_key(label);
          }
        }
        uint8_t* px = &rgb[(static_cast<size_t>(top + row) * width + left + col) * 3];
        for (int ch = 0; ch < 3; ++ch) px[ch] = static_cast<uint8_t>(std::lround(c[ch]));
      }
    }

    // Labels over the grey: blended in, or only where a neighbouring pixel
    // holds another label (the panel's edge does not count as one).
    for (int row = 0; row < ph && has_overlay; ++row)
      for (int col = 0; col < pw; ++col) {
        const long long key = keys[static_cast<size_t>(row) * pw + col];
        if (key == 0) continue;
        double alpha = opacity;
        if (outline) {
          auto differs = [&](int r, int c) {
            return r >= 0 && c >= 0 && r < ph && c < pw && keys[static_cast<size_t>(r) * pw + c] != key;
          };
          if (!differs(row - 1, col) && !differs(row + 1, col) && !differs(row, col - 1) && !differs(row, col + 1))
            continue;
          alpha = 1;
        }
        ++shown[key];
        const uint8_t* colour = colour_of(key);
        uint8_t* px = &rgb[(static_cast<size_t>(top + row) * width + left + col) * 3];
        for (int ch = 0; ch < 3; ++ch)
          px[ch] = static_cast<uint8_t>(std::lround((1 - alpha) * px[ch] + alpha * colour[ch]));
      }

    // Edge letters, from the grid axes drawn along the panel's sides.
    Canvas panel{width, height, {}};
    panel.rgb.swap(rgb);
    const int x_mid = left + (pw - kCharWidth + kTextScale) / 2, y_mid = top + (ph - kCharHeight) / 2;
    const int inset = 2;
    const struct {
      int x, y;
      char letter;
    } edges[4] = {
        {left + pw - inset - 5 * kTextScale, y_mid, direction_letter(i2w, gh, sign_of[p[0]])},
        {left + inset, y_mid, direction_letter(i2w, gh, -sign_of[p[0]])},
        {x_mid, top + inset, direction_letter(i2w, gv, sign_of[p[1]])},
        {x_mid, top + ph - inset - kCharHeight, direction_letter(i2w, gv, -sign_of[p[1]])},
    };
    for (const auto& e : edges)
      draw_text(panel, e.x, e.y, std::string(1, e.letter), true, left, top, left + pw, top + ph);
    rgb.swap(panel.rgb);
    left += pw + kGap;
  }

  // The strip below: the frame shown, then the legend, wrapped to the width.
  std::vector<std::string> lines_text;
  if (image.GetT() > 1) lines_text.push_back("frame " + std::to_string(frame) + " of " + std::to_string(image.GetT()));
  struct Entry {
    int x, line;
    long long key;
  };
  std::vector<Entry> entries;
  int line = static_cast<int>(lines_text.size()), x = 8, hidden = 0;
  const int first_legend_line = line;
  for (const auto& [key, count] : shown) {
    const int w = kCharHeight + 6 + text_width(std::to_string(key)) + 16;
    if (x + w > width && x > 8) ++line, x = 8;
    if (line - first_legend_line >= kLegendRows) {
      ++hidden;
      continue;
    }
    entries.push_back({x, line, key});
    x += w;
  }
  int lines = entries.empty() ? line : line + 1;
  if (hidden) lines = first_legend_line + kLegendRows + 1;
  if (lines > 0) {
    const int strip = 6 + lines * kLineHeight;
    height += strip;
    rgb.resize(static_cast<size_t>(width) * height * 3, 0);
    Canvas canvas{width, height, {}};
    canvas.rgb.swap(rgb);
    const int y0 = panels_height + 8;
    for (size_t i = 0; i < lines_text.size(); ++i)
      draw_text(canvas, 8, y0 + static_cast<int>(i) * kLineHeight, lines_text[i], false);
    for (const Entry& e : entries) {
      const int y = y0 + e.line * kLineHeight;
      canvas.Fill(e.x, y, kCharHeight, kCharHeight, colour_of(e.key));
      draw_text(canvas, e.x + kCharHeight + 6, y, std::to_string(e.key), false);
    }
    if (hidden)
      draw_text(canvas, 8, y0 + (first_legend_line + kLegendRows) * kLineHeight,
                "+" + std::to_string(hidden) + " more", false);
    rgb.swap(canvas.rgb);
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
