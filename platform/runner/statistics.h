// Percentiles as numpy.percentile computes them by default ("linear": the
// value at place (n - 1) * p / 100 of the sorted values, interpolated between
// the two order statistics around it), found by selection rather than a full
// sort, or from a histogram of a small integer type.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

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

// The sum in long double of terms[k] for each index k that walk gives, added
// in that order: bit for bit what
//   long double sum = 0;  walk([&](size_t k) { sum += terms[k]; });
// gives. walk(add) calls add(k) for each index, k < terms.size(); terms are
// finite and none is negative. Never fails but std::bad_alloc.
//
// Such a sum is a chain of x87 additions, each waiting for the one before
// (several cycles each). While the sum stays within one binade [2^e,
// 2^(e+1)), adding a term rounds it to the sum's last place the same way
// whatever the sum, but for a term that ends exactly half a place past one,
// whose rounding to even looks at the sum. So there the sum is kept as a
// count of last places and each term as its own rounded count, added in one
// integer step; the sum's first addition, additions that leave the binade and
// terms ending in half a place are made in long double.
template <class Walk>
long double SumInOrder(const std::vector<long double>& terms, Walk walk);

namespace ordered_sum {

// The x87 format of long double: a 64-bit significand with its leading bit
// and a 15-bit biased exponent.
inline constexpr bool kExtended = std::numeric_limits<long double>::digits == 64 &&
                                  std::numeric_limits<long double>::max_exponent == 16384;
inline constexpr uint64_t kTop = uint64_t{1} << 63;  // the significand's leading bit

struct Split {
  uint64_t significand;
  int exponent;  // biased; 0 for zero and subnormals
};
inline Split SplitOf(long double v) {
  unsigned char bytes[sizeof(long double)];
  std::memcpy(bytes, &v, sizeof v);
  Split s;
  std::memcpy(&s.significand, bytes, 8);
  s.exponent = (bytes[8] | bytes[9] << 8) & 0x7FFF;
  return s;
}
inline long double JoinOf(uint64_t significand, int exponent) {
  unsigned char bytes[sizeof(long double)] = {};
  std::memcpy(bytes, &significand, 8);
  bytes[8] = static_cast<unsigned char>(exponent & 0xFF), bytes[9] = static_cast<unsigned char>(exponent >> 8);
  long double v;
  std::memcpy(&v, bytes, sizeof v);
  return v;
}

// For a sum of biased exponent e (0: zero or subnormal): each term as the
// whole number of the sum's last places it adds, or kTop where the addition
// must be made in long double.
void PlacesOfTerms(const std::vector<long double>& terms, int exponent, std::vector<uint64_t>& places);

}  // namespace ordered_sum

template <class Walk>
long double SumInOrder(const std::vector<long double>& terms, Walk walk) {
  if constexpr (!ordered_sum::kExtended) {
    long double sum = 0;
    walk([&](size_t k) { sum += terms[k]; });
    return sum;
  } else {
    using namespace ordered_sum;
    // The sum is (kTop + below) last places of the binade of exponent, or,
    // with exponent 0 (zero, subnormal), held as it is in other: every
    // addition is then made in long double.
    uint64_t below = 0;
    int exponent = 0;
    long double other = 0;
    std::vector<uint64_t> places;
    PlacesOfTerms(terms, exponent, places);
    const uint64_t* place = places.data();
    walk([&](size_t k) {
      const uint64_t next = below + place[k];  // no overflow: both below 2^63, or one is kTop
      if (next < kTop) [[likely]] {
        below = next;
        return;
      }
      long double sum = exponent ? JoinOf(kTop + below, exponent) : other;
      sum += terms[k];
      const Split s = SplitOf(sum);
      const bool normal = s.significand >= kTop && s.exponent > 0 && s.exponent < 0x7FFF;
      below = normal ? s.significand - kTop : 0;
      other = normal ? 0.0L : sum;
      if ((normal ? s.exponent : 0) != exponent) {
        exponent = normal ? s.exponent : 0;
        PlacesOfTerms(terms, exponent, places);
        place = places.data();
      }
    });
    return exponent ? JoinOf(kTop + below, exponent) : other;
  }
}

}  // namespace nimbo
