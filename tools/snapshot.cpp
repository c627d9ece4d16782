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
// overlay's labels with their colours, and with their names when a table
// of names (a dseg.tsv or an atlas's lookup table) is given.
#include <png.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "atomic_file.h"
#include "command.h"
#include "format.h"
#include "error.h"
#include "image.h"
#include "image_reader.h"
#include "label_table.h"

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

// A 5 x 7 pixel font of printable ASCII, from ' ' to '~' in code order.
struct Glyph {
  char c;
  const char* rows[7];
};
static constexpr Glyph kFont[] = {
    {' ', {"     ", "     ", "     ", "     ", "     ", "     ", "     "}},
    {'!', {"  #  ", "  #  ", "  #  ", "  #  ", "  #  ", "     ", "  #  "}},
    {'"', {" # # ", " # # ", " # # ", "     ", "     ", "     ", "     "}},
    {'#', {" # # ", " # # ", "#####", " # # ", "#####", " # # ", " # # "}},
    {'$', {"  #  ", " ####", "# #  ", " ### ", "  # #", "#### ", "  #  "}},
    {'%', {"##   ", "##  #", "   # ", "  #  ", " #   ", "#  ##", "   ##"}},
    {'&', {" ##  ", "#  # ", "# #  ", " #   ", "# # #", "#  # ", " ## #"}},
    {'\'', {"  #  ", "  #  ", " #   ", "     ", "     ", "     ", "     "}},
    {'(', {"   # ", "  #  ", " #   ", " #   ", " #   ", "  #  ", "   # "}},
    {')', {" #   ", "  #  ", "   # ", "   # ", "   # ", "  #  ", " #   "}},
    {'*', {"     ", "  #  ", "# # #", " ### ", "# # #", "  #  ", "     "}},
    {'+', {"     ", "  #  ", "  #  ", "#####", "  #  ", "  #  ", "     "}},
    {',', {"     ", "     ", "     ", "     ", " ##  ", "  #  ", " #   "}},
    {'-', {"     ", "     ", "     ", "#####", "     ", "     ", "     "}},
    {'.', {"     ", "     ", "     ", "     ", "     ", " ##  ", " ##  "}},
    {'/', {"     ", "    #", "   # ", "  #  ", " #   ", "#    ", "     "}},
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
    {':', {"     ", " ##  ", " ##  ", "     ", " ##  ", " ##  ", "     "}},
    {';', {"     ", " ##  ", " ##  ", "     ", " ##  ", "  #  ", " #   "}},
    {'<', {"   # ", "  #  ", " #   ", "#    ", " #   ", "  #  ", "   # "}},
    {'=', {"     ", "     ", "#####", "     ", "#####", "     ", "     "}},
    {'>', {" #   ", "  #  ", "   # ", "    #", "   # ", "  #  ", " #   "}},
    {'?', {" ### ", "#   #", "    #", "   # ", "  #  ", "     ", "  #  "}},
    {'@', {" ### ", "#   #", "    #", " ## #", "# # #", "# # #", " ### "}},
    {'A', {" ### ", "#   #", "#   #", "#####", "#   #", "#   #", "#   #"}},
    {'B', {"#### ", "#   #", "#   #", "#### ", "#   #", "#   #", "#### "}},
    {'C', {" ### ", "#   #", "#    ", "#    ", "#    ", "#   #", " ### "}},
    {'D', {"###  ", "#  # ", "#   #", "#   #", "#   #", "#  # ", "###  "}},
    {'E', {"#####", "#    ", "#    ", "#### ", "#    ", "#    ", "#####"}},
    {'F', {"#####", "#    ", "#    ", "#### ", "#    ", "#    ", "#    "}},
    {'G', {" ### ", "#   #", "#    ", "# ###", "#   #", "#   #", " ####"}},
    {'H', {"#   #", "#   #", "#   #", "#####", "#   #", "#   #", "#   #"}},
    {'I', {" ### ", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", " ### "}},
    {'J', {"  ###", "   # ", "   # ", "   # ", "   # ", "#  # ", " ##  "}},
    {'K', {"#   #", "#  # ", "# #  ", "##   ", "# #  ", "#  # ", "#   #"}},
    {'L', {"#    ", "#    ", "#    ", "#    ", "#    ", "#    ", "#####"}},
    {'M', {"#   #", "## ##", "# # #", "# # #", "#   #", "#   #", "#   #"}},
    {'N', {"#   #", "#   #", "##  #", "# # #", "#  ##", "#   #", "#   #"}},
    {'O', {" ### ", "#   #", "#   #", "#   #", "#   #", "#   #", " ### "}},
    {'P', {"#### ", "#   #", "#   #", "#### ", "#    ", "#    ", "#    "}},
    {'Q', {" ### ", "#   #", "#   #", "#   #", "# # #", "#  # ", " ## #"}},
    {'R', {"#### ", "#   #", "#   #", "#### ", "# #  ", "#  # ", "#   #"}},
    {'S', {" ####", "#    ", "#    ", " ### ", "    #", "    #", "#### "}},
    {'T', {"#####", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", "  #  "}},
    {'U', {"#   #", "#   #", "#   #", "#   #", "#   #", "#   #", " ### "}},
    {'V', {"#   #", "#   #", "#   #", "#   #", "#   #", " # # ", "  #  "}},
    {'W', {"#   #", "#   #", "#   #", "# # #", "# # #", "# # #", " # # "}},
    {'X', {"#   #", "#   #", " # # ", "  #  ", " # # ", "#   #", "#   #"}},
    {'Y', {"#   #", "#   #", "#   #", " # # ", "  #  ", "  #  ", "  #  "}},
    {'Z', {"#####", "    #", "   # ", "  #  ", " #   ", "#    ", "#####"}},
    {'[', {" ### ", " #   ", " #   ", " #   ", " #   ", " #   ", " ### "}},
    {'\\', {"     ", "#    ", " #   ", "  #  ", "   # ", "    #", "     "}},
    {']', {" ### ", "   # ", "   # ", "   # ", "   # ", "   # ", " ### "}},
    {'^', {"  #  ", " # # ", "#   #", "     ", "     ", "     ", "     "}},
    {'_', {"     ", "     ", "     ", "     ", "     ", "     ", "#####"}},
    {'`', {" #   ", "  #  ", "   # ", "     ", "     ", "     ", "     "}},
    {'a', {"     ", "     ", " ### ", "    #", " ####", "#   #", " ####"}},
    {'b', {"#    ", "#    ", "# ## ", "##  #", "#   #", "#   #", "#### "}},
    {'c', {"     ", "     ", " ### ", "#    ", "#    ", "#   #", " ### "}},
    {'d', {"    #", "    #", " ## #", "#  ##", "#   #", "#   #", " ####"}},
    {'e', {"     ", "     ", " ### ", "#   #", "#####", "#    ", " ### "}},
    {'f', {"  ## ", " #  #", " #   ", "###  ", " #   ", " #   ", " #   "}},
    {'g', {"     ", " ####", "#   #", "#   #", " ####", "    #", " ### "}},
    {'h', {"#    ", "#    ", "# ## ", "##  #", "#   #", "#   #", "#   #"}},
    {'i', {"  #  ", "     ", " ##  ", "  #  ", "  #  ", "  #  ", " ### "}},
    {'j', {"   # ", "     ", "  ## ", "   # ", "   # ", "#  # ", " ##  "}},
    {'k', {"#    ", "#    ", "#  # ", "# #  ", "##   ", "# #  ", "#  # "}},
    {'l', {" ##  ", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", " ### "}},
    {'m', {"     ", "     ", "## # ", "# # #", "# # #", "#   #", "#   #"}},
    {'n', {"     ", "     ", "# ## ", "##  #", "#   #", "#   #", "#   #"}},
    {'o', {"     ", "     ", " ### ", "#   #", "#   #", "#   #", " ### "}},
    {'p', {"     ", "     ", "#### ", "#   #", "#### ", "#    ", "#    "}},
    {'q', {"     ", "     ", " ## #", "#  ##", " ####", "    #", "    #"}},
    {'r', {"     ", "     ", "# ## ", "##  #", "#    ", "#    ", "#    "}},
    {'s', {"     ", "     ", " ### ", "#    ", " ### ", "    #", "#### "}},
    {'t', {" #   ", " #   ", "###  ", " #   ", " #   ", " #  #", "  ## "}},
    {'u', {"     ", "     ", "#   #", "#   #", "#   #", "#  ##", " ## #"}},
    {'v', {"     ", "     ", "#   #", "#   #", "#   #", " # # ", "  #  "}},
    {'w', {"     ", "     ", "#   #", "#   #", "# # #", "# # #", " # # "}},
    {'x', {"     ", "     ", "#   #", " # # ", "  #  ", " # # ", "#   #"}},
    {'y', {"     ", "     ", "#   #", "#   #", " ####", "    #", " ### "}},
    {'z', {"     ", "     ", "#####", "   # ", "  #  ", " #   ", "#####"}},
    {'{', {"   # ", "  #  ", "  #  ", " #   ", "  #  ", "  #  ", "   # "}},
    {'|', {"  #  ", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", "  #  "}},
    {'}', {" #   ", "  #  ", "  #  ", "   # ", "  #  ", "  #  ", " #   "}},
    {'~', {"     ", "     ", " ##  ", "#  # ", "   ##", "     ", "     "}},
};
static constexpr bool font_in_code_order() {
  for (int i = 0; i < static_cast<int>(std::size(kFont)); ++i)
    if (kFont[i].c != ' ' + i) return false;
  return std::size(kFont) == '~' - ' ' + 1;
}
static_assert(font_in_code_order());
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
                {"-frame", Kind::kInteger, "frame of a 4-D input to show, counted from 0 (default 0)"},
                {.name = "-names",
                 .kind = Kind::kText,
                 .description = "table of label names (and colours) for the legend: a BIDS dseg.tsv or an atlas lookup table of lines \"index name [R G B [A]]\"",
                 .values = "<table>"}},
    .rules = "Three slices through the grid centre, axial, coronal and sagittal from left to right, each turned to the world axes nearest to the grid's: right is R in the axial and coronal panels and A in the sagittal one, up is A in the axial panel and S in the others. A letter at each panel edge names the world direction (R/L, A/P, S/I) the grid axis drawn there runs towards, so oblique and flipped files are labelled right.\n"
             "Pixels are square in millimetres; the longest panel side has 256 to 1024 pixels. Each pixel shows its nearest voxel.\n"
             "Grey values are windowed to the 1st and 99th percentile of the finite voxels of the frame shown; NaN shows black.\n"
             "The overlay is looked up through world space at each shown voxel's centre (nearest voxel, frame 0); non-zero labels are blended in at 40 % opacity (-opacity), or drawn as outlines with -outline. Labels are rounded to whole numbers for their colour: 20 colours, repeating (label 1 red, 2 green, 3 yellow, 4 blue...).\n"
             "A strip below the panels lists the labels shown with their colours (six rows at most, then a count of the rest) and, for a 4-D input, the frame shown as \"frame k of n\". A 3-D input without overlay has no strip.\n"
             "-names gives the legend each label's name beside its number, and the overlay and legend the table's colours where it has them; labels the table does not name show their number alone and keep their palette colour. The table is a BIDS dseg.tsv (a header line of tab-separated column names with an \"index\" and a \"name\" column in any position; a \"color\" column holds #RRGGBB) or a lookup table of lines \"index name [R G B [A]]\" separated by blanks, R, G, B and A from 0 to 255 (A is not used), # starting a comment. An index that is not a whole number, an index named twice, or a line of the wrong shape is an error naming the table and the line, and nothing is written. Names are drawn in printable ASCII (other characters as ?) and cut with a trailing . where the strip is too narrow.\n"
             "-outline, -opacity and -names need an overlay.",
    .example = "nimbo snapshot scan.nii.gz scan.png labels.nii.gz -outline -names labels_dseg.tsv\n"
               "writes scan.png: the three mid-slices of scan.nii.gz with the outlines of its labels and a legend of their names.",
    .usage = "Usage: nimbo snapshot [input_image] [output_png] [overlay_image (optional)] <-names table>\n"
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

// Grey window [lo, hi]: percentiles of the finite voxels of the frame shown,
// widened to the full range when they coincide (e.g. a sparse mask). Large
// volumes are sampled at an even stride: a window needs no exact percentile,
// and sorting every voxel of a 256^3 volume would take most of the run. The
// samples stay in the file's type: 8- and 16-bit values are counted in a
// histogram, which gives the same order statistics as sorting them.
template <class T>
class WindowSamples {
 public:
  static constexpr bool kCounted = std::is_integral_v<T> && sizeof(T) <= 2;

  explicit WindowSamples(size_t expected) {
    if constexpr (kCounted) counts_.assign(size_t{1} << (8 * sizeof(T)), 0);
    else finite_.reserve(expected);
  }

  void Add(T v) {
    if constexpr (kCounted) {
      ++counts_[static_cast<size_t>(static_cast<int64_t>(v) - std::numeric_limits<T>::min())];
      ++total_;
    } else {
      const double value = static_cast<double>(v);
      if (std::isfinite(value)) finite_.push_back(value);
    }
  }

  void Window(double* lo, double* hi) {
    *lo = 0, *hi = 1;
    if constexpr (kCounted) {
      if (total_ == 0) return;
      const size_t last = total_ - 1;
      auto at = [&](double q) {  // the k-th smallest sample
        const size_t k = static_cast<size_t>(q * last);
        size_t below = 0, bin = 0;
        while (below + counts_[bin] <= k) below += counts_[bin++];
        return value_of(bin);
      };
      *lo = at(kLowPercentile);
      *hi = at(kHighPercentile);
      if (!(*hi > *lo)) {
        size_t first = 0, end = counts_.size();
        while (counts_[first] == 0) ++first;
        while (counts_[end - 1] == 0) --end;
        *lo = value_of(first);
        *hi = value_of(end - 1);
      }
    } else {
      if (finite_.empty()) return;
      const size_t last = finite_.size() - 1;
      auto at = [&](double q) {
        const size_t k = static_cast<size_t>(q * last);
        std::nth_element(finite_.begin(), finite_.begin() + k, finite_.end());
        return finite_[k];
      };
      *lo = at(kLowPercentile);
      *hi = at(kHighPercentile);
      if (!(*hi > *lo)) {
        *lo = *std::min_element(finite_.begin(), finite_.end());
        *hi = *std::max_element(finite_.begin(), finite_.end());
      }
    }
    if (!(*hi > *lo)) *hi = *lo + 1;  // a constant image shows black
  }

 private:
  static double value_of(size_t bin) {
    return static_cast<double>(static_cast<int64_t>(bin) + std::numeric_limits<T>::min());
  }
  std::vector<uint32_t> counts_;  // 8- and 16-bit types: samples of each value
  size_t total_ = 0;
  std::vector<double> finite_;    // other types: the finite samples
};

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

// The glyph of a character of printable ASCII; nullptr for others.
static const Glyph* glyph_of(char c) {
  return c > ' ' && c <= '~' ? &kFont[c - ' '] : nullptr;  // a space has no dots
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

// std::lround of a value in [0, 2^31), without the library call: the
// fraction left by truncation is exact, so halves round up as there.
static inline int round_half_up(double x) {
  const int t = static_cast<int>(x);
  return x - t >= 0.5 ? t + 1 : t;
}

// The voxel index std::lround(x) names along an axis of n voxels, or -1 when
// that lies outside [0, n) (NaN too), without the library call.
static inline long long nearest_index(double x, int n) {
  if (!(x > -0.5 && x < n - 0.5)) return -1;
  const long long t = static_cast<long long>(x);  // towards 0: 0 for x in (-0.5, 0)
  return x - static_cast<double>(t) >= 0.5 ? t + 1 : t;
}

static const uint8_t* colour_of(long long key) {
  const long long k = key < 0 ? -key : key;
  return kPalette[(k - 1) % kPaletteSize];
}

// Label names by key, as a table of names gives them.
using NameTable = std::map<int64_t, LabelName>;

// The colour of a label: the table's when it gives one, else the palette's.
static const uint8_t* colour_of(long long key, const NameTable& names) {
  const auto it = names.find(key);
  return it != names.end() && it->second.colour ? it->second.colour->data() : colour_of(key);
}

// A name as the font draws it: a character outside printable ASCII (a
// whole UTF-8 sequence, or a byte of another encoding) becomes '?'.
static std::string printable(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[i++]);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      continue;
    }
    out += '?';
    if (c >= 0xC0)
      while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) ++i;
  }
  return out;
}

// A legend entry's text: the label's number, then its name when the table
// gives one, cut with a trailing '.' to at most room characters (the number
// alone when not one character of the name fits).
static std::string legend_text(long long key, const NameTable& names, int room) {
  std::string text = std::to_string(key);
  const auto it = names.find(key);
  if (it == names.end() || it->second.name.empty()) return text;
  std::string name = printable(it->second.name);
  const long long fits = static_cast<long long>(room) - static_cast<long long>(text.size()) - 1;
  if (static_cast<long long>(name.size()) > fits) {
    if (fits < 2) return text;
    name.resize(static_cast<size_t>(fits - 1));
    name += '.';
  }
  return text + ' ' + name;
}

// Voxels are streamed in blocks of whole rows of about this size, and a run
// of rows nobody looks at is passed over (seeked through in a .nii) when it
// is at least this long.
static const size_t kBlockBytes = size_t{1} << 18;
static const size_t kSkipBytes = size_t{1} << 16;

// The frame shown of the image, streamed: the three grid planes through the
// centre the panels show (plane[g] holds grid index mid_of[g] along axis g,
// the lower of its other axes running fastest) and the window samples. No
// volume is held; the other frames are passed over.
template <class T>
void read_planes(ImageReader& reader, int frame, const int mid_of[3], std::vector<T> plane[3],
                 double* lo, double* hi) {
  const ImageAttributes& a = reader.Attributes();
  const size_t X = a.X, Y = a.Y, rows = Y * a.Z, n = a.VoxelsPerFrame();
  const size_t step = std::max<size_t>(1, n / kWindowSamples);
  WindowSamples<T> samples(n / step + 1);
  plane[0].resize(rows), plane[1].resize(X * a.Z), plane[2].resize(X * Y);
  reader.SkipNext(static_cast<uint64_t>(frame) * n);
  const size_t block_rows = std::clamp<size_t>(kBlockBytes / (X * sizeof(T)), 1, rows);
  std::vector<T> block(block_rows * X);
  size_t next = 0;  // the next sample, counted in the frame
  size_t y = 0, z = 0;  // of the next row
  for (size_t r0 = 0; r0 < rows; r0 += block_rows) {
    const size_t count = std::min(block_rows, rows - r0);
    reader.ReadNext(block.data(), count * X);
    const size_t base = r0 * X, end = base + count * X;
    for (; next < end; next += step) samples.Add(block[next - base]);
    for (size_t r = 0; r < count; ++r) {
      const T* row = block.data() + r * X;
      plane[0][y + Y * z] = row[mid_of[0]];
      if (y == static_cast<size_t>(mid_of[1])) std::copy(row, row + X, plane[1].begin() + X * z);
      if (z == static_cast<size_t>(mid_of[2])) std::copy(row, row + X, plane[2].begin() + X * y);
      if (++y == Y) y = 0, ++z;
    }
  }
  reader.SkipNext(UINT64_MAX);  // checks the data as a full read does
  samples.Window(lo, hi);
}

// Where a pixel's overlay voxel lies, packed in one number above 0: its row
// (y + Y z) plus 1 in the high bits, x in the low `shift` bits. The reader
// refuses grids larger than memory, so this never overflows.
static int row_shift(int X) { return std::bit_width(static_cast<unsigned>(X - 1)); }
static long long voxel_place(long long x, long long row, int shift) { return (row + 1) << shift | x; }

// The overlay's frame 0, streamed for the voxels the pixels show: keys[p] is
// pixel p's voxel_place (0: outside the overlay) and becomes that voxel's
// label key (0: no label). Pixels are sorted by overlay row, so each row is
// read once, in file order, and long runs of rows no pixel shows are passed
// over.
template <class T>
void read_labels(ImageReader& reader, std::vector<long long>& keys) {
  const ImageAttributes& a = reader.Attributes();
  const size_t X = a.X, rows = static_cast<size_t>(a.Y) * a.Z;
  const int shift = row_shift(a.X);
  const long long x_mask = (1LL << shift) - 1;
  std::vector<uint32_t> bucket_end(rows, 0);  // after the sort: end of each row's pixels in order
  size_t wanted = 0;
  for (const long long k : keys)
    if (k > 0) ++bucket_end[static_cast<size_t>((k >> shift) - 1)], ++wanted;
  uint32_t sum = 0;
  for (uint32_t& e : bucket_end) sum += e, e = sum - e;  // row starts
  std::vector<uint32_t> order(wanted);
  for (size_t p = 0; p < keys.size(); ++p)
    if (keys[p] > 0) order[bucket_end[static_cast<size_t>((keys[p] >> shift) - 1)]++] = static_cast<uint32_t>(p);
  auto begin_of = [&](size_t r) { return r == 0 ? uint32_t{0} : bucket_end[r - 1]; };

  const size_t block_rows = std::clamp<size_t>(kBlockBytes / (X * sizeof(T)), 1, rows);
  std::vector<T> block;
  size_t r0 = 0;
  while (r0 < rows) {
    size_t used = r0;
    while (used < rows && begin_of(used) == bucket_end[used]) ++used;
    if (used == rows) break;
    if ((used - r0) * X * sizeof(T) >= kSkipBytes) {
      reader.SkipNext(static_cast<uint64_t>(used - r0) * X);
      r0 = used;
    }
    const size_t count = std::min(block_rows, rows - r0);
    block.resize(block_rows * X);
    reader.ReadNext(block.data(), count * X);
    for (size_t r = r0; r < r0 + count; ++r)
      for (uint32_t i = begin_of(r); i < bucket_end[r]; ++i) {
        long long& key = keys[order[i]];
        const T v = block[(r - r0) * X + static_cast<size_t>(key & x_mask)];
        if constexpr (std::is_integral_v<T>) {  // a whole number is its own key, up to label_key's limit
          const double label = static_cast<double>(v);
          key = v == 0 ? 0 : std::fabs(label) <= 1e15 ? static_cast<long long>(v) : label_key(label);
        } else {
          const double label = static_cast<double>(v);
          key = std::isfinite(label) && label != 0 ? label_key(label) : 0;
        }
      }
    r0 += count;
  }
  reader.SkipNext(UINT64_MAX);  // checks the data as a full read does
}

static void run(const CommandLine& args) {
  const std::string out_path = args.Path(2);
  const bool has_overlay = args.Has(3);
  const bool outline = args.Given("-outline");
  const double opacity = args.Real("-opacity", kOverlayOpacity);
  if ((outline || args.Given("-opacity") || args.Given("-names")) && !has_overlay)
    throw Error(std::string(outline ? "-outline" : args.Given("-opacity") ? "-opacity" : "-names") +
                " needs an overlay image");
  if (!(opacity >= 0 && opacity <= 1)) throw Error("-opacity " + FormatDouble(opacity) + ": must lie in 0 to 1");
  NameTable names;  // the table is read first: a fault in it costs no image reading
  if (args.Given("-names")) names = ReadLabelNames(args.Text("-names", ""));
  // Neither volume is held: the picture needs three planes of the image, a
  // window sampled from its frame, and the overlay voxels the pixels show,
  // all read as the files stream by in their own types.
  const std::unique_ptr<ImageReader> reader(ImageReader::TryNew(args.Path(1)));
  const ImageAttributes& a = reader->Attributes();
  const int frame = args.Integer("-frame", 0);
  if (frame < 0 || frame >= a.T) {
    reader->SkipNext(UINT64_MAX);  // a damaged file is reported first
    throw FileError(args.Path(1), "has no frame " + std::to_string(frame) + " (" + std::to_string(a.T) +
                                      (a.T == 1 ? " frame)" : " frames, 0 to " + std::to_string(a.T - 1) + ")"));
  }

  const int size[3] = {a.X, a.Y, a.Z};
  const Matrix& i2w = reader->ImageToWorld();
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

  // Where each panel lies, and the grid voxel each of its pixels shows: the
  // pixel's column picks the index along gh, its row the index along gv.
  struct Panel {
    int gh, gv, gc, mid, pw, ph, top, left;
    int sh, sv;  // the grid index grows to the right (+1) or left, up (+1) or down
    std::vector<int> at_col, at_row;
    size_t first;  // its first pixel in the overlay keys
  };
  Panel panel_of[3];
  int mid_of[3];  // the plane shown across each grid axis
  size_t all_pixels = 0;
  for (int i = 0, left = 0; i < 3; ++i) {
    const auto& p = panels[i];
    Panel& P = panel_of[i];
    P.gh = grid_of[p[0]], P.gv = grid_of[p[1]];
    P.sh = sign_of[p[0]], P.sv = sign_of[p[1]];
    const int wc = 3 - p[0] - p[1];
    P.gc = grid_of[wc];
    // The middle slice counted from the world axis's low end, so that a
    // flipped grid of even size shows the same slice.
    P.mid = sign_of[wc] > 0 ? size[P.gc] / 2 : size[P.gc] - 1 - size[P.gc] / 2;
    mid_of[P.gc] = P.mid;
    P.pw = pixels[P.gh], P.ph = pixels[P.gv];
    P.top = (height - P.ph) / 2, P.left = left;
    P.first = all_pixels;
    all_pixels += static_cast<size_t>(P.pw) * P.ph;
    left += P.pw + kGap;
    // Pixel centres sample the nearest voxel along each axis.
    for (int col = 0; col < P.pw; ++col) {
      const int h = std::min(static_cast<int>((col + 0.5) * size[P.gh] / P.pw), size[P.gh] - 1);
      P.at_col.push_back(P.sh > 0 ? h : size[P.gh] - 1 - h);
    }
    for (int row = 0; row < P.ph; ++row) {  // row 0 is the top
      const int v = std::min(static_cast<int>((P.ph - 1 - row + 0.5) * size[P.gv] / P.ph), size[P.gv] - 1);
      P.at_row.push_back(P.sv > 0 ? v : size[P.gv] - 1 - v);
    }
  }

  // Grey pixels from the planes, windowed; NaN shows black.
  VisitVoxelType(reader->ValueType(), [&](auto type) {
    using T = typename decltype(type)::type;
    std::vector<T> plane[3];
    double lo, hi;
    read_planes(*reader, frame, mid_of, plane, &lo, &hi);
    auto grey_of = [&](T v) -> uint8_t {
      const double value = static_cast<double>(v);
      double grey = 0;  // NaN shows black
      if (value >= hi) grey = 255;
      else if (value > lo) grey = 255 * (value - lo) / (hi - lo);
      return static_cast<uint8_t>(round_half_up(grey));
    };
    // 8- and 16-bit values: each grey worked out once.
    std::vector<uint8_t> table;
    if constexpr (std::is_integral_v<T> && sizeof(T) <= 2) {
      table.resize(size_t{1} << (8 * sizeof(T)));
      for (size_t i = 0; i < table.size(); ++i)
        table[i] = grey_of(static_cast<T>(static_cast<int64_t>(i) + std::numeric_limits<T>::min()));
    }
    for (const Panel& P : panel_of) {
      const int ga = P.gc == 0 ? 1 : 0;  // the plane's faster axis; the other one steps by its size
      const size_t step_h = P.gh == ga ? 1 : size[ga], step_v = P.gv == ga ? 1 : size[ga];
      std::vector<size_t> col_at(P.pw);
      for (int col = 0; col < P.pw; ++col) col_at[col] = P.at_col[col] * step_h;
      for (int row = 0; row < P.ph; ++row) {
        const T* line = plane[P.gc].data() + P.at_row[row] * step_v;
        uint8_t* px = &rgb[(static_cast<size_t>(P.top + row) * width + P.left) * 3];
        for (int col = 0; col < P.pw; ++col, px += 3) {
          const T v = line[col_at[col]];
          if constexpr (std::is_integral_v<T> && sizeof(T) <= 2)
            px[0] = px[1] = px[2] = table[static_cast<size_t>(static_cast<int64_t>(v) - std::numeric_limits<T>::min())];
          else
            px[0] = px[1] = px[2] = grey_of(v);
        }
      }
    }
  });

  // The overlay voxel of each pixel, looked up through world space at the
  // centre of the voxel it shows, then its label.
  std::vector<long long> keys;  // label key of each pixel, panel after panel; 0: no label
  if (has_overlay) {
    const std::unique_ptr<ImageReader> overlay(ImageReader::TryNew(args.Path(3)));
    const Matrix o2w = overlay->ImageToWorld().AffineInverse();
    const ImageAttributes& oa = overlay->Attributes();
    keys.assign(all_pixels, 0);
    const int shift = row_shift(oa.X);
    for (const Panel& P : panel_of) {
      int idx[3];
      idx[P.gc] = P.mid;
      for (int row = 0; row < P.ph; ++row) {
        idx[P.gv] = P.at_row[row];
        for (int col = 0; col < P.pw; ++col) {
          idx[P.gh] = P.at_col[col];
          const double index[3] = {static_cast<double>(idx[0]), static_cast<double>(idx[1]),
                                   static_cast<double>(idx[2])};
          double world[3], ov[3];
          i2w.Apply(index, world);
          o2w.Apply(world, ov);
          const long long ox = nearest_index(ov[0], oa.X), oy = nearest_index(ov[1], oa.Y),
                          oz = nearest_index(ov[2], oa.Z);
          if (ox >= 0 && oy >= 0 && oz >= 0)
            keys[P.first + static_cast<size_t>(row) * P.pw + col] = voxel_place(ox, oy + oa.Y * oz, shift);
        }
      }
    }
    VisitVoxelType(overlay->ValueType(), [&](auto type) { read_labels<typename decltype(type)::type>(*overlay, keys); });
  }

  std::set<long long> shown;  // legend: the label keys shown
  long long last_shown = 0;
  const uint8_t* last_colour = nullptr;  // of last_shown: most pixels repeat their neighbour's label
  for (const Panel& P : panel_of) {
    const int pw = P.pw, ph = P.ph, top = P.top, left = P.left, sh = P.sh, sv = P.sv;
    const long long* panel_keys = has_overlay ? keys.data() + P.first : nullptr;
    // Labels over the grey: blended in, or only where a neighbouring pixel
    // holds another label (the panel's edge does not count as one).
    for (int row = 0; row < ph && has_overlay; ++row)
      for (int col = 0; col < pw; ++col) {
        const long long key = panel_keys[static_cast<size_t>(row) * pw + col];
        if (key == 0) continue;
        double alpha = opacity;
        if (outline) {
          auto differs = [&](int r, int c) {
            return r >= 0 && c >= 0 && r < ph && c < pw && panel_keys[static_cast<size_t>(r) * pw + c] != key;
          };
          if (!differs(row - 1, col) && !differs(row + 1, col) && !differs(row, col - 1) && !differs(row, col + 1))
            continue;
          alpha = 1;
        }
        if (key != last_shown) shown.insert(key), last_shown = key, last_colour = colour_of(key, names);
        const uint8_t* colour = last_colour;
        uint8_t* px = &rgb[(static_cast<size_t>(top + row) * width + left + col) * 3];
        for (int ch = 0; ch < 3; ++ch)
          px[ch] = static_cast<uint8_t>(round_half_up((1 - alpha) * px[ch] + alpha * colour[ch]));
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
        {left + pw - inset - 5 * kTextScale, y_mid, direction_letter(i2w, P.gh, sh)},
        {left + inset, y_mid, direction_letter(i2w, P.gh, -sh)},
        {x_mid, top + inset, direction_letter(i2w, P.gv, sv)},
        {x_mid, top + ph - inset - kCharHeight, direction_letter(i2w, P.gv, -sv)},
    };
    for (const auto& e : edges)
      draw_text(panel, e.x, e.y, std::string(1, e.letter), true, left, top, left + pw, top + ph);
    rgb.swap(panel.rgb);
  }

  // The strip below: the frame shown, then the legend, wrapped to the width.
  std::vector<std::string> lines_text;
  if (a.T > 1) lines_text.push_back("frame " + std::to_string(frame) + " of " + std::to_string(a.T));
  struct Entry {
    int x, line;
    long long key;
    std::string text;
  };
  std::vector<Entry> entries;
  int line = static_cast<int>(lines_text.size()), x = 8, hidden = 0;
  const int first_legend_line = line;
  // Characters an entry's text may take and stay in the strip, from the
  // left margin to a margin as wide on the right.
  const int room = (width - 8 - kCharHeight - 6 - 8 + kTextScale) / kCharWidth;
  for (const long long key : shown) {
    const std::string text = legend_text(key, names, room);
    const int w = kCharHeight + 6 + text_width(text) + 16;
    if (x + w > width && x > 8) ++line, x = 8;
    if (line - first_legend_line >= kLegendRows) {
      ++hidden;
      continue;
    }
    entries.push_back({x, line, key, text});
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
      canvas.Fill(e.x, y, kCharHeight, kCharHeight, colour_of(e.key, names));
      draw_text(canvas, e.x + kCharHeight + 6, y, e.text, false);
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
  // One pass into a buffer of the largest size the picture can take.
  png_alloc_size_t bytes = PNG_IMAGE_PNG_SIZE_MAX(png);
  std::vector<uint8_t> encoded(bytes);
  if (!png_image_write_to_memory(&png, encoded.data(), &bytes, 0, rgb.data(), 0, nullptr))
    throw FileError(out_path, std::string("cannot encode PNG: ") + png.message);

  AtomicFile file(out_path);
  file.Write(encoded.data(), bytes);
  file.Commit();
}

NIMBO_TOOL(kTool, run);
