// Percentiles by selection and from histograms give numpy's default
// ("linear") percentiles: the rule on hand-checked values, and selection
// against a full sort on random data of several types. Sums in order in long
// double give the plain loop's sum bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iomanip>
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

// The plain loop SumInOrder stands for.
long double PlainSum(const std::vector<long double>& terms, const std::vector<size_t>& order) {
  long double sum = 0;
  for (size_t k : order) sum += terms[k];
  return sum;
}

// Draws order.size() indices of terms and checks SumInOrder against the
// plain loop, bit for bit, after every prefix length in lengths.
void CheckSum(const std::vector<long double>& terms, size_t n, uint32_t seed, const char* what) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> pick(0, terms.size() - 1);
  std::vector<size_t> order(n);
  for (auto& k : order) k = pick(rng);
  for (size_t length : {size_t{0}, size_t{1}, size_t{2}, n / 3, n}) {
    const std::vector<size_t> prefix(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(length));
    const long double want = PlainSum(terms, prefix);
    const long double got = nimbo::SumInOrder(terms, [&](auto add) {
      for (size_t k : prefix) add(k);
    });
    ASSERT_EQ(std::memcmp(&want, &got, 10), 0)
        << what << ", " << length << " terms: " << std::setprecision(21) << got << " for " << want;
  }
}

TEST(SumInOrder, SameBitsAsThePlainLoop) {
  std::mt19937 rng(3);
  // Squares of deviations from a mean with a long fraction, as normalize adds.
  std::vector<long double> squares(1500);
  const long double mean = 749.52137L;
  for (size_t k = 0; k < squares.size(); ++k) {
    const long double d = static_cast<long double>(k) - mean;
    squares[k] = d * d;
  }
  CheckSum(squares, 2000000, 1, "squares");
  // Whole numbers whose sum passes 2^64, where a term ends in exactly half
  // of the sum's last place (rounding to even) again and again.
  std::vector<long double> whole;
  for (long long k = 0; k < 64; ++k) whole.push_back(static_cast<long double>((1LL << 50) + k));
  CheckSum(whole, 200000, 2, "whole numbers past 2^64");
  // Zeros, subnormals, tiny and huge terms together: sums that stay at 0 or
  // subnormal for a while, terms below half a place, terms above the sum.
  std::vector<long double> mixed = {0.0L, std::numeric_limits<long double>::denorm_min(),
                                    std::numeric_limits<long double>::min() / 4, 1e-4000L, 1e-30L, 1.0L, 3.0L,
                                    0.1L, 1e20L, 1e300L};
  CheckSum(mixed, 100000, 3, "mixed sizes");
  CheckSum({0.0L}, 1000, 4, "zeros");
  std::uniform_real_distribution<double> draw(0, 1);
  std::vector<long double> random(5000);
  for (auto& v : random) v = static_cast<long double>(draw(rng)) * std::ldexp(1.0L, static_cast<int>(draw(rng) * 80) - 40);
  CheckSum(random, 1000000, 5, "random");
}

}  // namespace
