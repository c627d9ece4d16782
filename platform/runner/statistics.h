// Percentiles as numpy.percentile computes them by default ("linear": the
// value at place (n - 1) * p / 100 of the sorted values, interpolated between
// the two order statistics around it), found by selection rather than a full
// sort, or from a histogram of a small integer type.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace nimbo {

// Where percentile percent (0..100) of n >= 1 sorted values lies: the
// order statistics below and above (0-based ranks) and the weight of the one
// above, computed in doubles exactly as numpy does.
struct PercentilePlace {
  uint64_t below = 0, above = 0;
  double weight = 0;
};
PercentilePlace PlaceOfPercentile(uint64_t n, double percent);

// below + (above - below) * weight, numpy's way: from the upper end when the
// weight is 0.5 or more, so that a weight of 1 gives above exactly.
double Interpolate(double below, double above, double weight);

// Percentile percent (0..100) of values[0..n), n >= 1, none NaN. Reorders
// the values (std::nth_element); never fails.
template <class T>
double Percentile(T* values, size_t n, double percent) {
  const PercentilePlace place = PlaceOfPercentile(n, percent);
  T* below = values + place.below;
  std::nth_element(values, below, values + n);
  const T low = *below;
  // The next order statistic is the least of those after it.
  const T high = place.above == place.below ? low : *std::min_element(below + 1, values + n);
  return Interpolate(static_cast<double>(low), static_cast<double>(high), place.weight);
}

// Percentile percent (0..100) of the n >= 1 values counted in counts[0..bins):
// counts[i] values of first + i. Never fails.
double PercentileOfCounts(const uint64_t* counts, size_t bins, double first, uint64_t n, double percent);

}  // namespace nimbo
