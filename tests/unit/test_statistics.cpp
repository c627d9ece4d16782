// Percentiles by selection and from histograms give numpy's default
// ("linear") percentiles: the rule on hand-checked values, and selection
// against a full sort on random data of several types.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "statistics.h"

namespace {

using nimbo::Percentile;
using nimbo::PercentileOfCounts;
using nimbo::PlaceOfPercentile;

TEST(Percentile, HandCheckedValues) {
  // numpy.percentile([1, 2, 3, 4], p) for p = 0, 25, 50, 90, 100: the place
  // (n - 1) * p / 100 is 0, 0.75, 1.5, 2.7, 3.
  struct Case {
    double percent, want;
  };
  for (const Case& c : {Case{0, 1}, Case{25, 1.75}, Case{50, 2.5}, Case{90, 3.7}, Case{100, 4}}) {
    std::vector<double> v = {4, 1, 3, 2};
    EXPECT_DOUBLE_EQ(Percentile(v.data(), v.size(), c.percent), c.want) << c.percent;
  }
  std::vector<int16_t> one = {-7};
  EXPECT_EQ(Percentile(one.data(), 1, 37.5), -7);
}

TEST(Percentile, PlaceIsNumpys) {
  // The place is (n - 1) * (p / 100) in doubles: 0.07 * 100 rounds to a
  // place a hair above 7, whose weight is not 0.
  const auto p = PlaceOfPercentile(101, 7);
  EXPECT_EQ(p.below, 7u);
  EXPECT_EQ(p.above, 8u);
  EXPECT_EQ(p.weight, 100 * (7.0 / 100) - 7);
  const auto last = PlaceOfPercentile(5, 100);
  EXPECT_EQ(last.below, 4u);
  EXPECT_EQ(last.above, 4u);
}

TEST(Percentile, InterpolationFromTheUpperEndForWeightsFromOneHalf) {
  // numpy's lerp: below + d * w under 0.5, above - d * (1 - w) from 0.5.
  EXPECT_EQ(nimbo::Interpolate(0.1, 0.7, 0.25), 0.1 + (0.7 - 0.1) * 0.25);
  EXPECT_EQ(nimbo::Interpolate(0.1, 0.7, 0.75), 0.7 - (0.7 - 0.1) * (1 - 0.75));
  EXPECT_EQ(nimbo::Interpolate(1e16, 1, 1), 1);
}

// The percentile from a full sort, the same rule.
double Sorted(std::vector<double> v, double percent) {
  std::sort(v.begin(), v.end());
  const auto p = PlaceOfPercentile(v.size(), percent);
  return nimbo::Interpolate(v[p.below], v[p.above], p.weight);
}

template <class T, class Draw>
void CheckAgainstSort(Draw draw, const char* what) {
  std::mt19937 rng(42);
  for (size_t n : {1, 2, 3, 10, 101, 1000}) {
    std::vector<T> values(n);
    for (auto& v : values) v = static_cast<T>(draw(rng));
    const std::vector<double> as_double(values.begin(), values.end());
    for (double percent : {0.0, 0.5, 1.0, 2.0, 25.0, 33.3, 50.0, 98.0, 99.5, 100.0}) {
      std::vector<T> work = values;
      EXPECT_EQ(Percentile(work.data(), n, percent), Sorted(as_double, percent))
          << what << ", n " << n << ", percentile " << percent;
    }
  }
}

TEST(Percentile, SelectionMatchesSort) {
  CheckAgainstSort<double>(std::normal_distribution<double>(100, 40), "double");
  CheckAgainstSort<float>(std::normal_distribution<float>(-3, 2), "float");
  CheckAgainstSort<int32_t>(std::uniform_int_distribution<int32_t>(-5, 5), "int32 with ties");
  CheckAgainstSort<uint64_t>(std::uniform_int_distribution<uint64_t>(0, 1000000), "uint64");
}

TEST(Percentile, CountsMatchSelection) {
  // A histogram of int16 values, with gaps and ties, gives what selection
  // over the values gives.
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> draw(-300, 300);
  for (size_t n : {1, 2, 5, 77, 4000}) {
    std::vector<int16_t> values(n);
    std::vector<uint64_t> counts(65536, 0);
    for (auto& v : values) {
      v = static_cast<int16_t>(draw(rng) * (draw(rng) > 0 ? 1 : 7) / 7);
      ++counts[static_cast<size_t>(v + 32768)];
    }
    for (double percent : {0.0, 1.0, 12.5, 50.0, 99.0, 100.0}) {
      std::vector<int16_t> work = values;
      EXPECT_EQ(PercentileOfCounts(counts.data(), counts.size(), -32768, n, percent),
                Percentile(work.data(), n, percent))
          << "n " << n << ", percentile " << percent;
    }
  }
}

}  // namespace
