// Connected components of a 3-D grid, found in one pass over its rows.
//
// Each row is cut into runs (stretches of foreground along x); a run is one
// node of a union-find forest, joined to the runs it touches in the rows
// already seen (the row before in its slice, and up to three rows of the
// slice before). No recursion and no queue: the forest takes one entry of
// Index a run, at most one a foreground voxel, and two slices of runs are
// kept while the pass goes on. The runs are not stored: a second sweep
// (Row) finds them again in the voxels, which must therefore outlive the
// labelling.
//
// Components are numbered 1..Count() by size, largest first; of two of the
// same size the one whose first voxel comes first in file order (x fastest,
// then y, then z) comes first, which is the order of their first runs, so
// the forest always keeps the smaller run number as the root.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "image.h"
#include "voxel_kernels.h"

namespace nimbo {

// Which voxels touch: 6 share a face, 18 a face or an edge, 26 a face, an
// edge or a corner (scipy.ndimage.generate_binary_structure(3, 1), (3, 2),
// (3, 3)).
enum class Connectivity { kFaces = 6, kEdges = 18, kCorners = 26 };

template <class T, class Index = uint32_t>
class ComponentLabels {
  static_assert(std::is_unsigned_v<Index>);

 public:
  // The most voxels a frame may have for this Index: run numbers and sizes
  // leave its top bit free (it marks the roots of the forest).
  static constexpr uint64_t kMostVoxels = uint64_t{std::numeric_limits<Index>::max()} >> 1;

  // Labels the frame of X x Y x Z voxels at voxels (x fastest; not owned,
  // read again by Row). With by_value false the foreground is every voxel
  // above 0 (not NaN); with by_value true every voxel other than background
  // and NaN, and only voxels of the same value join (a label map held as
  // the numbers a file stores gives the number that stores 0). Needs X * Y
  // * Z <= kMostVoxels. Throws std::bad_alloc when the forest cannot be had.
  ComponentLabels(const T* voxels, int X, int Y, int Z, Connectivity connectivity, bool by_value,
                  T background = T{0});

  // Number of components.
  size_t Count() const { return sizes_.size(); }
  // Voxels in component k, 1 <= k <= Count(); never increases with k.
  uint64_t Size(size_t k) const { return sizes_[k - 1]; }
  // With by_value: whether component k is the largest of those of its value
  // (of equal sizes, the one whose first voxel comes first).
  bool LargestOfItsValue(size_t k) const { return largest_of_value_[k - 1]; }
  // Calls f(x0, x1, k) for each run of component k in row (y, z), voxels
  // x0 .. x1 - 1, in order along x; voxels between runs are background.
  template <class F>
  void Row(int y, int z, F f) const {
    const size_t row = static_cast<size_t>(z) * static_cast<size_t>(Y_) + static_cast<size_t>(y);
    Index id = row_first_[row];
    if (id == row_first_[row + 1]) return;  // no run
    ForEachRun(voxels_ + row * static_cast<size_t>(X_), [&](int x0, int x1) { f(x0, x1, forest_[id++]); });
  }

 private:
  struct Run {
    int x0, x1;  // voxels x0 .. x1 - 1
    T value;
  };
  static constexpr Index kRoot = Index{1} << (std::numeric_limits<Index>::digits - 1);

  // A label map's voxel that is a label: not background, not NaN.
  unsigned Labelled(T v) const { return v != background_ && v == v; }
  // In a label map's row: the first labelled voxel from x on, or X; the
  // end of the run of one value that starts at x.
  int RunStart(const T* row, int x) const;
  int RunEnd(const T* row, int x) const;
  // Calls f(x0, x1) for each run of a row of X voxels, in order. A mask's
  // foreground is found as bits, 64 voxels at a time, and the runs are where
  // they are set; a label map's runs of one value are found voxel by voxel.
  template <class F>
  void ForEachRun(const T* row, F f) const {
    if (by_value_) {
      for (int x = RunStart(row, 0); x < X_;) {
        const int end = RunEnd(row, x);
        f(x, end);
        x = RunStart(row, end);
      }
      return;
    }
    constexpr size_t kOnStack = 64;  // rows of up to 4096 voxels
    const size_t count = (static_cast<size_t>(X_) + 63) / 64;
    uint64_t on_stack[kOnStack];
    std::unique_ptr<uint64_t[]> on_heap;
    if (count > kOnStack) on_heap = std::make_unique_for_overwrite<uint64_t[]>(count);
    uint64_t* words = on_heap ? on_heap.get() : on_stack;
    ForegroundBits(row, static_cast<size_t>(X_), 1, words);
    RunsOfBits(words, count, f);
  }
  // Calls f(x0, x1) for each run of set bits x0 .. x1 - 1 of words[0 ..
  // count), bit x % 64 of word x / 64, in order.
  template <class F>
  static void RunsOfBits(const uint64_t* words, size_t count, F& f) {
    int open = -1;  // the start of a run that reached the end of the word before
    for (size_t w = 0; w < count; ++w) {
      uint64_t bits = words[w];
      const int base = static_cast<int>(w * 64);
      if (open >= 0) {
        if (bits == ~uint64_t{0}) continue;
        const int end = std::countr_zero(~bits);
        f(open, base + end);
        open = -1;
        bits &= ~uint64_t{0} << end;
      }
      while (bits) {
        const int start = std::countr_zero(bits);
        const uint64_t after = ~bits & (~uint64_t{0} << start);  // clear bits from the run's start on
        if (!after) {
          open = base + start;
          break;
        }
        const int end = std::countr_zero(after);
        f(base + start, base + end);
        bits &= ~uint64_t{0} << end;
      }
    }
    if (open >= 0) f(open, static_cast<int>(count * 64));
  }
  // Appends the runs of a row of X voxels to runs.
  void FindRuns(const T* row, std::vector<Run>& runs) const;
  Index Find(Index i);
  void Union(Index a, Index b);
  // Joins runs a[0..na) (numbered from first_a) with runs b[0..nb) (from
  // first_b) that overlap along x, or touch at a corner when diagonal.
  void Join(const Run* a, size_t na, Index first_a, const Run* b, size_t nb, Index first_b, bool diagonal);

  const T* voxels_;
  int X_, Y_, Z_;
  bool by_value_;
  T background_;
  TypedBuffer<Index> forest_;            // per run: parent, or kRoot | size; then the component number
  std::vector<Index> row_first_;         // number of the first run of each row, and the total
  std::vector<Index> sizes_;             // by component number - 1
  std::vector<bool> largest_of_value_;   // by component number - 1, with by_value
};

template <class T, class Index>
int ComponentLabels<T, Index>::RunStart(const T* row, int x) const {
  // Whole blocks first: a test the compiler makes for a block at once.
  constexpr int kBlock = sizeof(T) >= 4 ? 8 : 32 / static_cast<int>(sizeof(T));
  for (; x + kBlock <= X_; x += kBlock) {
    unsigned any = 0;
    for (int k = 0; k < kBlock; ++k) any |= Labelled(row[x + k]);
    if (any) break;
  }
  while (x < X_ && !Labelled(row[x])) ++x;
  return x;
}

template <class T, class Index>
int ComponentLabels<T, Index>::RunEnd(const T* row, int x) const {
  constexpr int kBlock = sizeof(T) >= 4 ? 8 : 32 / static_cast<int>(sizeof(T));
  const T v = row[x];
  for (++x; x + kBlock <= X_; x += kBlock) {
    unsigned all = 1;
    for (int k = 0; k < kBlock; ++k) all &= row[x + k] == v;
    if (!all) break;
  }
  while (x < X_ && row[x] == v) ++x;
  return x;
}

template <class T, class Index>
void ComponentLabels<T, Index>::FindRuns(const T* row, std::vector<Run>& runs) const {
  ForEachRun(row, [&](int x0, int x1) { runs.push_back({x0, x1, row[x0]}); });
}

template <class T, class Index>
Index ComponentLabels<T, Index>::Find(Index i) {
  Index* f = forest_.get();
  while (!(f[i] & kRoot)) {
    const Index up = f[i];
    if (!(f[up] & kRoot)) f[i] = f[up];  // path halving
    i = up;
  }
  return i;
}

template <class T, class Index>
void ComponentLabels<T, Index>::Union(Index a, Index b) {
  a = Find(a), b = Find(b);
  if (a == b) return;
  if (b < a) std::swap(a, b);
  Index* f = forest_.get();
  f[a] = kRoot | ((f[a] & ~kRoot) + (f[b] & ~kRoot));
  f[b] = a;
}

template <class T, class Index>
void ComponentLabels<T, Index>::Join(const Run* a, size_t na, Index first_a, const Run* b, size_t nb,
                                     Index first_b, bool diagonal) {
  // For each run of a, the runs of b from the first that reaches it: runs
  // of labels may abut, so one run of b can touch two neighbouring runs of a.
  const int d = diagonal ? 1 : 0;
  size_t j = 0;
  for (size_t i = 0; i < na; ++i) {
    while (j < nb && b[j].x1 + d <= a[i].x0) ++j;
    for (size_t k = j; k < nb && b[k].x0 < a[i].x1 + d; ++k)
      if (!by_value_ || a[i].value == b[k].value)
        Union(static_cast<Index>(first_a + i), static_cast<Index>(first_b + k));
  }
}

template <class T, class Index>
ComponentLabels<T, Index>::ComponentLabels(const T* voxels, int X, int Y, int Z, Connectivity connectivity,
                                           bool by_value, T background)
    : voxels_(voxels), X_(X), Y_(Y), Z_(Z), by_value_(by_value), background_(background) {
  const size_t rows = static_cast<size_t>(Y) * static_cast<size_t>(Z);
  // At most one run every second voxel of a row, or with by_value (where
  // runs of different values abut) one a voxel. Mapped pages are only taken
  // where the runs reach, so the bound costs no memory.
  const size_t most_runs = static_cast<size_t>(by_value ? X : (X + 1) / 2) * rows;
  forest_ = AllocateVoxels<Index>(most_runs);
  row_first_.resize(rows + 1);
  const bool edges = connectivity != Connectivity::kFaces;
  const bool corners = connectivity == Connectivity::kCorners;

  // Runs of this slice and of the one before, with each row's first run.
  std::vector<Run> now, before;
  std::vector<size_t> now_rows(static_cast<size_t>(Y) + 1), before_rows(static_cast<size_t>(Y) + 1);
  // A mask's slice as bits, a row's words after the row before's: rows
  // without foreground, most of a scan, cost a glance.
  const size_t words = (static_cast<size_t>(X) + 63) / 64;
  std::vector<uint64_t> bits(by_value ? 0 : words * static_cast<size_t>(Y));
  auto add_run = [&now](int x0, int x1) { now.push_back({x0, x1, T{1}}); };
  Index next = 0;
  for (int z = 0; z < Z; ++z) {
    now.clear();
    const T* slice = voxels + static_cast<size_t>(z) * static_cast<size_t>(Y) * static_cast<size_t>(X);
    if (!by_value) ForegroundBits(slice, static_cast<size_t>(X), static_cast<size_t>(Y), bits.data());
    for (int y = 0; y < Y; ++y) {
      const size_t row = static_cast<size_t>(z) * static_cast<size_t>(Y) + static_cast<size_t>(y);
      row_first_[row] = next;
      const size_t begin = now.size();
      now_rows[static_cast<size_t>(y)] = begin;
      if (by_value) {
        FindRuns(slice + static_cast<size_t>(y) * static_cast<size_t>(X), now);
      } else {
        const uint64_t* mine = bits.data() + static_cast<size_t>(y) * words;
        uint64_t any = 0;
        for (size_t w = 0; w < words; ++w) any |= mine[w];
        if (any) RunsOfBits(mine, words, add_run);
      }
      const size_t count = now.size() - begin;
      if (count == 0) continue;  // nothing to join
      for (size_t k = 0; k < count; ++k)
        forest_[next + k] = kRoot | static_cast<Index>(now[begin + k].x1 - now[begin + k].x0);
      const Run* mine = now.data() + begin;
      // The row before in this slice, then the rows of the slice before:
      // straight below always, beside it with 18 and 26, and along x
      // diagonally with 18 (in-plane) and 26 (everywhere).
      if (y > 0)
        Join(mine, count, next, now.data() + now_rows[static_cast<size_t>(y) - 1],
             begin - now_rows[static_cast<size_t>(y) - 1], row_first_[row - 1], edges);
      if (z > 0) {
        auto before_row = [&](int yy, bool diagonal) {
          const size_t from = before_rows[static_cast<size_t>(yy)], to = before_rows[static_cast<size_t>(yy) + 1];
          const Index first = row_first_[row - static_cast<size_t>(Y) - static_cast<size_t>(y) + static_cast<size_t>(yy)];
          Join(mine, count, next, before.data() + from, to - from, first, diagonal);
        };
        before_row(y, edges);
        if (edges) {
          if (y > 0) before_row(y - 1, corners);
          if (y + 1 < Y) before_row(y + 1, corners);
        }
      }
      next = static_cast<Index>(next + count);
    }
    now_rows[static_cast<size_t>(Y)] = now.size();
    std::swap(now, before);
    std::swap(now_rows, before_rows);
  }
  row_first_[rows] = next;

  // Components in order: size, largest first, then first run.
  std::vector<std::pair<Index, Index>> roots;  // (size, first run)
  for (Index i = 0; i < next; ++i)
    if (forest_[i] & kRoot) roots.emplace_back(forest_[i] & ~kRoot, i);
  std::sort(roots.begin(), roots.end(),
            [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
  sizes_.resize(roots.size());
  for (size_t k = 0; k < roots.size(); ++k) {
    sizes_[k] = roots[k].first;
    forest_[roots[k].second] = kRoot | static_cast<Index>(k + 1);
  }
  roots.clear();
  roots.shrink_to_fit();

  if (by_value_) {
    // The value of each component, from its first run; the largest of a
    // value is the one of the smallest number.
    std::vector<std::pair<T, Index>> values(sizes_.size());
    std::vector<Run> runs;
    for (size_t row = 0; row < rows; ++row) {
      runs.clear();
      FindRuns(voxels + row * static_cast<size_t>(X), runs);
      for (size_t k = 0; k < runs.size(); ++k) {
        const Index v = forest_[row_first_[row] + k];
        if (v & kRoot) values[(v & ~kRoot) - 1] = {runs[k].value, v & ~kRoot};
      }
    }
    std::sort(values.begin(), values.end());
    largest_of_value_.assign(sizes_.size(), false);
    for (size_t k = 0; k < values.size(); ++k)
      if (k == 0 || values[k].first != values[k - 1].first) largest_of_value_[values[k].second - 1] = true;
  }

  // Every run takes its component's number: a parent always has a smaller
  // run number than its child, so it was numbered already.
  for (Index i = 0; i < next; ++i) forest_[i] = (forest_[i] & kRoot) ? (forest_[i] & ~kRoot) : forest_[forest_[i]];
}

}  // namespace nimbo
