// centroid-balls: turns a label map into a landmark map. The 29 landmark
// labels are kept in the interior of frame 0, then each in turn, in ascending
// order, is replaced by a ball of radius 4 at its rounded centroid. Later
// balls overwrite earlier ones and any voxels they cover.
//
// Every kept voxel is either erased or painted over, so the output holds the
// balls alone. Neither volume is held: the input streams through once,
// leaving each label's voxel sums and the places of its voxels as runs along
// x (an earlier ball that covers a later label's voxels takes them out of
// that label's centroid, so they must be found again), and the output is
// written afterwards as zeros with the balls set in.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "command.h"
#include "image.h"
#include "image_reader.h"
#include "image_writer.h"

using namespace nimbo;

// Ascending: the order in which balls are made, so later labels win overlaps.
static const int kLandmarks[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                 16, 17, 18, 19, 20, 21, 22, 27, 28, 29, 32, 33, 35, 36};
static const int kRadius = 4;
static const int kLargestLandmark = 36;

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

// Whether each value 0..36 is a landmark label.
static const std::array<bool, kLargestLandmark + 1> kIsLandmark = [] {
  std::array<bool, kLargestLandmark + 1> t{};
  for (int label : kLandmarks) t[label] = true;
  return t;
}();

// The whole number 1..36 that v holds, or 0; landmark or not, that is left to
// kIsLandmark, once a run. Labels are compared exactly: 5.5 and NaN are no
// label. Integer types take one unsigned comparison, which the compiler can
// do for many voxels at once.
template <class T>
static inline uint8_t CandidateOf(T v) {
  if constexpr (std::is_integral_v<T>) {
    using U = std::make_unsigned_t<T>;
    const U below = static_cast<U>(static_cast<U>(v) - U{1});
    return below < U{kLargestLandmark} ? static_cast<uint8_t>(v) : uint8_t{0};
  } else {
    if (!(v >= 1 && v <= kLargestLandmark)) return 0;
    const int label = static_cast<int>(v);
    return label == v ? static_cast<uint8_t>(label) : uint8_t{0};
  }
}

// Voxel coordinate sums and count of one label's kept voxels, exact in
// integers (the centroid is their quotient).
struct Sums {
  uint64_t x = 0, y = 0, z = 0, count = 0;
};

// The kept landmark labels of frame 0, row by row (a row: fixed y and z);
// rows without any are left out. A row is kept as its change points, (x,
// label) meaning the label from x on, or, where that takes more room, as one
// byte a voxel.
class LandmarkRows {
 public:
  explicit LandmarkRows(int X) : X_(X) {}

  // Adds row (z * Y + y; rows come in ascending order) from its candidates
  // (CandidateOf), X bytes, and the change points found in them.
  void Add(uint64_t row, const uint8_t* labels, const std::vector<std::pair<uint32_t, uint8_t>>& points) {
    if (points.size() * (sizeof(uint32_t) + 1) > static_cast<size_t>(X_)) {
      rows_.push_back({row, bytes_.size(), 0, true});
      for (int x = 0; x < X_; ++x) bytes_.push_back(kIsLandmark[labels[x]] ? labels[x] : 0);
      return;
    }
    rows_.push_back({row, xs_.size(), points.size(), false});
    for (const auto& [x, label] : points) xs_.push_back(x), labels_.push_back(label);
  }

  // The kept label of voxel x of row, or 0.
  int At(uint64_t row, int x) const {
    const auto it = std::lower_bound(rows_.begin(), rows_.end(), row,
                                     [](const Row& r, uint64_t key) { return r.row < key; });
    if (it == rows_.end() || it->row != row) return 0;
    if (it->raw) return bytes_[it->first + static_cast<size_t>(x)];
    const auto begin = xs_.begin() + static_cast<ptrdiff_t>(it->first);
    const auto end = begin + static_cast<ptrdiff_t>(it->count);
    const auto after = std::upper_bound(begin, end, static_cast<uint32_t>(x));
    return after == begin ? 0 : labels_[static_cast<size_t>(after - xs_.begin()) - 1];
  }

 private:
  struct Row {
    uint64_t row;
    size_t first, count;  // into xs_ and labels_, or into bytes_ when raw
    bool raw;
  };
  int X_;
  std::vector<Row> rows_;
  std::vector<uint32_t> xs_;
  std::vector<uint8_t> labels_;
  std::vector<uint8_t> bytes_;
};

// Scans row (y, z) of frame 0, X values, that lies in the interior: adds its
// landmark voxels to sums and their places to kept. f is scratch of X + 8
// bytes whose last 8 are set to 0xff, the end mark.
template <class T>
static void ScanRow(const T* in, int X, int y, int z, uint64_t row, uint8_t* f,
                    std::array<Sums, kLargestLandmark + 1>& sums, LandmarkRows& kept,
                    std::vector<std::pair<uint32_t, uint8_t>>& points) {
  // The candidates of the row's interior in one pass, without branches.
  f[0] = f[X - 1] = 0;
  uint8_t any = 0;
  for (int x = 1; x < X - 1; ++x) {
    const uint8_t c = CandidateOf(in[x]);
    f[x] = c;
    any |= c;
  }
  if (!any) return;

  // Runs of one candidate, found eight bytes at a time; each run's label
  // decided once. f[X - 1] is 0, so every run ends inside the row.
  points.clear();
  uint8_t label = 0;  // the landmark label (or 0) in force
  uint8_t value = 0;  // the candidate of the current run
  int start = 0;
  for (int x = 0;;) {
    const uint64_t pattern = value * 0x0101010101010101ULL;
    uint64_t word;
    for (;;) {
      std::memcpy(&word, f + x, 8);
      if (word != pattern) break;
      x += 8;
    }
    const uint64_t differ = word ^ pattern;  // its first byte in memory order
    x += (std::endian::native == std::endian::little ? __builtin_ctzll(differ) : __builtin_clzll(differ)) / 8;
    if (x >= X) break;
    // A run of value ends at x.
    if (label) {
      Sums& s = sums[label];
      const uint64_t n = static_cast<uint64_t>(x - start);
      s.x += (static_cast<uint64_t>(start) + static_cast<uint64_t>(x) - 1) * n / 2;
      s.y += static_cast<uint64_t>(y) * n;
      s.z += static_cast<uint64_t>(z) * n;
      s.count += n;
    }
    value = f[x];
    const uint8_t next = kIsLandmark[value] ? value : 0;
    if (next != label) {
      points.emplace_back(static_cast<uint32_t>(x), next);
      label = next;
      start = x;
    }
  }
  if (!points.empty()) kept.Add(row, f, points);  // else candidates, but no landmark
}

// A ball of label at voxel (x, y, z): the box from -kRadius to kRadius - 1 on
// each axis, cut to squared distance kRadius^2.
struct Ball {
  int x, y, z, label;
  bool Covers(int px, int py, int pz) const {
    const int dx = px - x, dy = py - y, dz = pz - z;
    return dx >= -kRadius && dx < kRadius && dy >= -kRadius && dy < kRadius && dz >= -kRadius &&
           dz < kRadius && dx * dx + dy * dy + dz * dz <= kRadius * kRadius;
  }
};

static void run(const CommandLine& args) {
  std::unique_ptr<ImageReader> reader(ImageReader::TryNew(args.Path(1)));
  const ImageAttributes& attr = reader->Attributes();
  const int X = attr.X, Y = attr.Y, Z = attr.Z;
  const bool interior = X >= 3 && Y >= 3 && Z >= 3;

  std::array<Sums, kLargestLandmark + 1> sums{};
  LandmarkRows kept(X);
  VisitVoxelType(reader->ValueType(), [&](auto type) {
    using T = typename decltype(type)::type;
    // Whole rows a read, some hundred KiB of them.
    const size_t rows_per_read = std::max<size_t>(1, (size_t{256} << 10) / sizeof(T) / static_cast<size_t>(X));
    const size_t frame_rows = static_cast<size_t>(Y) * static_cast<size_t>(Z);
    auto buffer = std::make_unique_for_overwrite<T[]>(rows_per_read * static_cast<size_t>(X));
    auto f = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(X) + 8);
    std::memset(f.get() + X, 0xff, 8);
    std::vector<std::pair<uint32_t, uint8_t>> points;
    for (size_t row = 0; row < frame_rows;) {
      const size_t rows = std::min(rows_per_read, frame_rows - row);
      reader->ReadNext(buffer.get(), rows * static_cast<size_t>(X));  // throws when short
      for (size_t r = 0; r < rows; ++r, ++row) {
        const int y = static_cast<int>(row % static_cast<size_t>(Y));
        const int z = static_cast<int>(row / static_cast<size_t>(Y));
        if (interior && y > 0 && y < Y - 1 && z > 0 && z < Z - 1)
          ScanRow(buffer.get() + r * static_cast<size_t>(X), X, y, z, row, f.get(), sums, kept, points);
      }
    }
    // Later frames are read through, so that a short or corrupt file is
    // refused as a whole read refuses it.
    while (reader->ReadNext(buffer.get(), rows_per_read * static_cast<size_t>(X)) > 0) {
    }
  });

  // Balls in ascending label order. A ball covers the voxels of later labels
  // that no earlier ball took; they leave those labels' centroids.
  std::vector<Ball> balls;
  for (int label : kLandmarks) {
    const Sums& s = sums[label];
    if (s.count == 0) continue;  // no region, no centroid: a ball here would be a fake landmark
    const double count = static_cast<double>(s.count);
    const Ball ball{static_cast<int>(std::round(static_cast<double>(s.x) / count)),
                    static_cast<int>(std::round(static_cast<double>(s.y) / count)),
                    static_cast<int>(std::round(static_cast<double>(s.z) / count)), label};
    for (int z = std::max(ball.z - kRadius, 0); z < std::min(ball.z + kRadius, Z); ++z)
      for (int y = std::max(ball.y - kRadius, 0); y < std::min(ball.y + kRadius, Y); ++y)
        for (int x = std::max(ball.x - kRadius, 0); x < std::min(ball.x + kRadius, X); ++x) {
          if (!ball.Covers(x, y, z)) continue;
          if (std::any_of(balls.begin(), balls.end(), [&](const Ball& b) { return b.Covers(x, y, z); }))
            continue;
          const int held = kept.At(static_cast<uint64_t>(z) * static_cast<uint64_t>(Y) + static_cast<uint64_t>(y), x);
          if (held > label) {
            Sums& h = sums[held];
            h.x -= static_cast<uint64_t>(x), h.y -= static_cast<uint64_t>(y), h.z -= static_cast<uint64_t>(z);
            h.count -= 1;
          }
        }
    balls.push_back(ball);
  }

  // The painted voxels of frame 0 by index, the latest ball's label where
  // balls meet.
  std::vector<std::pair<uint64_t, uint8_t>> painted;
  for (const Ball& ball : balls)
    for (int z = std::max(ball.z - kRadius, 0); z < std::min(ball.z + kRadius, Z); ++z)
      for (int y = std::max(ball.y - kRadius, 0); y < std::min(ball.y + kRadius, Y); ++y)
        for (int x = std::max(ball.x - kRadius, 0); x < std::min(ball.x + kRadius, X); ++x)
          if (ball.Covers(x, y, z))
            painted.emplace_back((static_cast<uint64_t>(z) * static_cast<uint64_t>(Y) + static_cast<uint64_t>(y)) *
                                         static_cast<uint64_t>(X) + static_cast<uint64_t>(x),
                                 static_cast<uint8_t>(ball.label));
  std::stable_sort(painted.begin(), painted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  // Landmark labels go up to 36: one byte a voxel holds the output whatever
  // the input's type. Same grid, frames and geometry as the input.
  NiftiFileWriter writer(args.Path(2), attr, reader->ImageToWorld(), kUInt8, 1, 0, reader->GetProvenance());
  const uint64_t total = attr.NumberOfVoxels();
  const size_t chunk = static_cast<size_t>(std::min<uint64_t>(total, uint64_t{1} << 20));
  std::vector<uint8_t> block(chunk);  // 0 but where balls are set in, for one write
  auto next = painted.begin();
  for (uint64_t first = 0; first < total; first += chunk) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk, total - first));
    auto end = next;
    for (; end != painted.end() && end->first < first + n; ++end) block[end->first - first] = end->second;
    writer.Write(block.data(), n);
    for (; next != end; ++next) block[next->first - first] = 0;
  }
  writer.Commit();
}

NIMBO_TOOL(kTool, run);
