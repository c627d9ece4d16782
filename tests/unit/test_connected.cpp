// Component labelling over runs gives what a plain flood fill gives: the same
// components, numbered by size (ties by first voxel), on random grids of
// every shape class, for 6, 18 and 26 neighbours, by foreground and by value.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "connected.h"

namespace {

using nimbo::ComponentLabels;
using nimbo::Connectivity;

// Component numbers by flood fill: every voxel's neighbours within the
// connectivity's squared distance (1, 2 or 3), numbered by size, then
// first voxel.
template <class T>
std::vector<uint32_t> FloodFill(const std::vector<T>& v, int X, int Y, int Z, Connectivity c, bool by_value,
                                std::vector<uint64_t>* sizes = nullptr) {
  const int reach = c == Connectivity::kFaces ? 1 : c == Connectivity::kEdges ? 2 : 3;
  auto fg = [&](T a) { return by_value ? (a != T{0} && a == a) : a > T{0}; };
  const size_t n = v.size();
  std::vector<int64_t> comp(n, -1);
  std::vector<uint64_t> count;
  std::vector<size_t> first;
  for (size_t s = 0; s < n; ++s) {
    if (!fg(v[s]) || comp[s] >= 0) continue;
    const int64_t id = static_cast<int64_t>(count.size());
    count.push_back(0);
    first.push_back(s);
    std::deque<size_t> queue{s};
    comp[s] = id;
    while (!queue.empty()) {
      const size_t i = queue.front();
      queue.pop_front();
      ++count.back();
      const int x = static_cast<int>(i % X), y = static_cast<int>(i / X % Y), z = static_cast<int>(i / X / Y);
      for (int dz = -1; dz <= 1; ++dz)
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            const int d = dx * dx + dy * dy + dz * dz;
            if (d == 0 || d > reach) continue;
            const int a = x + dx, b = y + dy, e = z + dz;
            if (a < 0 || a >= X || b < 0 || b >= Y || e < 0 || e >= Z) continue;
            const size_t j = (static_cast<size_t>(e) * Y + b) * X + a;
            if (comp[j] >= 0 || !fg(v[j])) continue;
            if (by_value && !(v[j] == v[i])) continue;
            comp[j] = id;
            queue.push_back(j);
          }
    }
  }
  std::vector<size_t> order(count.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return count[a] > count[b]; });
  std::vector<uint32_t> number(count.size());
  for (size_t k = 0; k < order.size(); ++k) number[order[k]] = static_cast<uint32_t>(k + 1);
  if (sizes) {
    sizes->clear();
    for (size_t k : order) sizes->push_back(count[k]);
  }
  std::vector<uint32_t> out(n, 0);
  for (size_t i = 0; i < n; ++i)
    if (comp[i] >= 0) out[i] = number[static_cast<size_t>(comp[i])];
  return out;
}

template <class T>
std::vector<uint32_t> Labelled(const ComponentLabels<T>& labels, int X, int Y, int Z) {
  // Runs come in order along x, each within the row and after the last.
  std::vector<uint32_t> out(static_cast<size_t>(X) * Y * Z, 0);
  for (int z = 0; z < Z; ++z)
    for (int y = 0; y < Y; ++y) {
      uint32_t* row = out.data() + (static_cast<size_t>(z) * Y + y) * X;
      int after = 0;
      labels.Row(y, z, [&](int x0, int x1, uint32_t k) {
        EXPECT_TRUE(x0 >= after && x0 < x1 && x1 <= X) << x0 << ".." << x1 << " after " << after;
        std::fill(row + x0, row + x1, k);
        after = x1;
      });
    }
  return out;
}

template <class T>
void Check(const std::vector<T>& v, int X, int Y, int Z, Connectivity c, bool by_value, const char* what) {
  std::vector<uint64_t> sizes;
  const std::vector<uint32_t> want = FloodFill(v, X, Y, Z, c, by_value, &sizes);
  const ComponentLabels<T> labels(v.data(), X, Y, Z, c, by_value);
  const std::vector<uint32_t> got = Labelled(labels, X, Y, Z);
  ASSERT_EQ(labels.Count(), sizes.size()) << what;
  for (size_t k = 1; k <= sizes.size(); ++k) ASSERT_EQ(labels.Size(k), sizes[k - 1]) << what << ", component " << k;
  for (size_t i = 0; i < v.size(); ++i)
    ASSERT_EQ(got[i], want[i]) << what << ": voxel (" << i % X << ", " << i / X % Y << ", " << i / X / Y
                               << ") of " << X << "x" << Y << "x" << Z << ", connectivity " << static_cast<int>(c);
}

constexpr std::array<Connectivity, 3> kAll = {Connectivity::kFaces, Connectivity::kEdges, Connectivity::kCorners};

TEST(ComponentLabels, RandomMasksMatchFloodFill) {
  // Densities around the percolation thresholds of each connectivity give
  // many components of every shape; thin grids check the edges of the walk.
  std::mt19937 rng(7);
  const std::array<std::array<int, 3>, 7> shapes = {{{9, 8, 7}, {1, 12, 11}, {13, 1, 9}, {10, 9, 1}, {1, 1, 30},
                                                     {30, 1, 1}, {17, 15, 13}}};
  for (const auto& s : shapes)
    for (double density : {0.1, 0.25, 0.35, 0.5, 0.7})
      for (Connectivity c : kAll) {
        std::bernoulli_distribution on(density);
        std::vector<uint8_t> v(static_cast<size_t>(s[0]) * s[1] * s[2]);
        for (auto& a : v) a = on(rng) ? 1 : 0;
        Check(v, s[0], s[1], s[2], c, false, "mask");
      }
}

TEST(ComponentLabels, LongRowsMatchFloodFill) {
  // Rows found 64 voxels at a time: runs that start, end or pass at a word's
  // edge, rows of a whole number of words and a little more, runs to the
  // row's end.
  std::mt19937 rng(13);
  const std::array<std::array<int, 3>, 5> shapes = {{{64, 3, 2}, {65, 3, 3}, {128, 2, 2}, {200, 4, 3}, {4200, 2, 2}}};
  for (const auto& s : shapes)
    for (int stretch : {1, 7, 70})
      for (Connectivity c : kAll) {
        // Stretches of random length, alternately in and out.
        std::uniform_int_distribution<int> length(1, 2 * stretch);
        std::vector<uint8_t> v(static_cast<size_t>(s[0]) * s[1] * s[2]);
        uint8_t on = 1;
        for (size_t i = 0; i < v.size(); on ^= 1)
          for (int k = length(rng); k > 0 && i < v.size(); --k) v[i++] = on;
        Check(v, s[0], s[1], s[2], c, false, "long rows");
        std::vector<uint8_t> all(v.size(), 1);
        Check(all, s[0], s[1], s[2], c, false, "full rows");
      }
}

TEST(ComponentLabels, ForegroundIsAboveZeroInEveryType) {
  // Negative values, NaN and -0 lie outside; any positive value inside.
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> pick(0, 5);
  const std::array<double, 6> values = {0.0, -0.0, -2.0, std::nan(""), 0.25, 3.0};
  std::vector<double> d(8 * 7 * 6);
  std::vector<float> f(d.size());
  std::vector<int16_t> i(d.size());
  for (size_t k = 0; k < d.size(); ++k) {
    d[k] = values[static_cast<size_t>(pick(rng))];
    f[k] = static_cast<float>(d[k]);
    i[k] = std::isnan(d[k]) ? int16_t{-7} : static_cast<int16_t>(std::floor(d[k] * 4));
  }
  for (Connectivity c : kAll) {
    Check(d, 8, 7, 6, c, false, "double");
    Check(f, 8, 7, 6, c, false, "float");
    Check(i, 8, 7, 6, c, false, "int16");
  }
}

TEST(ComponentLabels, ByValueJoinsOnlyEqualValues) {
  // A few labels, negative ones too, laid in blobs so that components of
  // different values touch; NaN is no label.
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> label(-2, 3);
  for (Connectivity c : kAll) {
    std::vector<int32_t> v(11 * 10 * 9);
    for (size_t k = 0; k < v.size(); ++k) v[k] = k % 3 == 0 ? label(rng) : (k ? v[k - 1] : 0);
    Check(v, 11, 10, 9, c, true, "int32 labels");
    std::vector<double> d(v.begin(), v.end());
    d[5] = std::nan("");
    d[6] = std::nan("");
    Check(d, 11, 10, 9, c, true, "double labels");
  }
}

TEST(ComponentLabels, EveryVoxelItsOwnValue) {
  // By value, runs abut: a grid of all different values has one run and
  // one component a voxel, twice the runs a mask can have.
  std::vector<int32_t> v(9 * 4 * 3);
  for (size_t k = 0; k < v.size(); ++k) v[k] = static_cast<int32_t>(k) + 1;
  for (Connectivity c : kAll) {
    const ComponentLabels<int32_t> labels(v.data(), 9, 4, 3, c, true);
    EXPECT_EQ(labels.Count(), v.size());
    Check(v, 9, 4, 3, c, true, "distinct values");
  }
}

TEST(ComponentLabels, LargestOfItsValueTakesTheFirstOfEqualSizes) {
  // Label 4: pieces of 3 and 3 voxels (the first in file order wins) and
  // label 7: pieces of 1 and 2 (the larger wins), in one row of 6 + 3 + 1 + 2.
  const std::vector<int16_t> row = {4, 4, 4, 0, 7, 0, 4, 4, 4, 0, 7, 7};
  const ComponentLabels<int16_t> labels(row.data(), static_cast<int>(row.size()), 1, 1, Connectivity::kFaces, true);
  ASSERT_EQ(labels.Count(), 4u);
  EXPECT_EQ(Labelled(labels, static_cast<int>(row.size()), 1, 1), (std::vector<uint32_t>{1, 1, 1, 0, 4, 0, 2, 2, 2, 0, 3, 3}));
  EXPECT_TRUE(labels.LargestOfItsValue(1));   // first piece of 4
  EXPECT_FALSE(labels.LargestOfItsValue(2));  // second piece of 4, same size
  EXPECT_TRUE(labels.LargestOfItsValue(3));   // the two voxels of 7
  EXPECT_FALSE(labels.LargestOfItsValue(4));
}

TEST(ComponentLabels, TouchingOnlyAtEdgesOrCornersCountsByConnectivity) {
  // Two voxels meeting at an edge (in-plane and across slices) and two at a
  // corner: joined from 18 and 26 respectively.
  struct Case {
    std::array<int, 3> a, b;
    int joined_from;
  };
  const Case cases[] = {{{0, 0, 0}, {1, 0, 0}, 6},  {{0, 0, 0}, {0, 1, 0}, 6},  {{0, 0, 0}, {0, 0, 1}, 6},
                        {{0, 0, 0}, {1, 1, 0}, 18}, {{1, 0, 0}, {0, 1, 0}, 18}, {{0, 0, 0}, {1, 0, 1}, 18},
                        {{0, 1, 0}, {0, 0, 1}, 18}, {{0, 0, 1}, {1, 1, 0}, 26}, {{1, 1, 0}, {0, 0, 1}, 26},
                        {{1, 0, 0}, {0, 1, 1}, 26}};
  for (const Case& k : cases)
    for (Connectivity c : kAll) {
      std::vector<uint8_t> v(8, 0);
      v[static_cast<size_t>((k.a[2] * 2 + k.a[1]) * 2 + k.a[0])] = 1;
      v[static_cast<size_t>((k.b[2] * 2 + k.b[1]) * 2 + k.b[0])] = 1;
      const ComponentLabels<uint8_t> labels(v.data(), 2, 2, 2, c, false);
      EXPECT_EQ(labels.Count(), static_cast<int>(c) >= k.joined_from ? 1u : 2u)
          << "(" << k.a[0] << k.a[1] << k.a[2] << ") and (" << k.b[0] << k.b[1] << k.b[2] << ") with "
          << static_cast<int>(c);
    }
}

TEST(ComponentLabels, EmptyAndFullGrids) {
  const std::vector<uint8_t> none(60, 0), all(60, 9);
  for (Connectivity c : kAll) {
    EXPECT_EQ((ComponentLabels<uint8_t>(none.data(), 5, 4, 3, c, false).Count()), 0u);
    const ComponentLabels<uint8_t> full(all.data(), 5, 4, 3, c, false);
    ASSERT_EQ(full.Count(), 1u);
    EXPECT_EQ(full.Size(1), 60u);
  }
}

TEST(ComponentLabels, SixtyFourBitNumbersGiveTheSameResult) {
  std::mt19937 rng(3);
  std::bernoulli_distribution on(0.4);
  std::vector<uint8_t> v(12 * 11 * 10);
  for (auto& a : v) a = on(rng);
  const ComponentLabels<uint8_t, uint32_t> narrow(v.data(), 12, 11, 10, Connectivity::kEdges, false);
  const ComponentLabels<uint8_t, uint64_t> wide(v.data(), 12, 11, 10, Connectivity::kEdges, false);
  ASSERT_EQ(narrow.Count(), wide.Count());
  for (int z = 0; z < 10; ++z)
    for (int y = 0; y < 11; ++y) {
      std::vector<std::array<uint64_t, 3>> a, b;
      narrow.Row(y, z, [&](int x0, int x1, uint32_t k) { a.push_back({uint64_t(x0), uint64_t(x1), k}); });
      wide.Row(y, z, [&](int x0, int x1, uint64_t k) { b.push_back({uint64_t(x0), uint64_t(x1), k}); });
      ASSERT_EQ(a, b) << "row " << y << ", slice " << z;
    }
}

}  // namespace
