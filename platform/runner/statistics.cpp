#include "statistics.h"

#include <cmath>

namespace nimbo {

PercentilePlace PlaceOfPercentile(uint64_t n, double percent) {
  // numpy: q = percent / 100, place = (n - 1) * q, the ranks floor(place)
  // and one more, both the last when the place reaches it; the weight is
  // the place less the lower rank.
  const double q = percent / 100;
  const double place = static_cast<double>(n - 1) * q;
  PercentilePlace p;
  if (place >= static_cast<double>(n - 1)) {
    p.below = p.above = n - 1;
    return p;
  }
  const double floor = std::floor(place);
  p.below = static_cast<uint64_t>(floor);
  p.above = p.below + 1;
  p.weight = place - floor;
  return p;
}

double Interpolate(double below, double above, double weight) {
  const double diff = above - below;
  return weight >= 0.5 ? above - diff * (1 - weight) : below + diff * weight;
}

double PercentileOfCounts(const uint64_t* counts, size_t bins, double first, uint64_t n, double percent) {
  const PercentilePlace place = PlaceOfPercentile(n, percent);
  double low = first, high = first;
  uint64_t seen = 0;
  size_t i = 0;
  for (; i < bins; ++i) {
    seen += counts[i];
    if (seen > place.below) break;
  }
  low = first + static_cast<double>(i);
  if (seen > place.above) {
    high = low;
  } else {
    for (++i; i < bins && counts[i] == 0; ++i) {
    }
    high = first + static_cast<double>(i);
  }
  return Interpolate(low, high, place.weight);
}

namespace ordered_sum {

void PlacesOfTerms(const std::vector<long double>& terms, int exponent, std::vector<uint64_t>& places) {
  places.resize(terms.size());
  for (size_t k = 0; k < terms.size(); ++k) {
    uint64_t& place = places[k];
    place = kTop;
    if (!exponent) continue;
    if (terms[k] == 0) {
      place = 0;
      continue;
    }
    // The term is significand * 2^(its exponent - 16383 - 63), a place of the
    // sum 2^(exponent - 16383 - 63): the term is significand / 2^shift places.
    const Split t = SplitOf(terms[k]);
    const int shift = exponent - std::max(t.exponent, 1);  // a subnormal's exponent is that of 1
    if (shift <= 0 || shift > 64) {
      // As large as the sum: in long double. Below half a place: nothing.
      if (shift > 64) place = 0;
      continue;
    }
    const uint64_t whole = shift == 64 ? 0 : t.significand >> shift;
    const uint64_t rest = shift == 64 ? t.significand : t.significand & ((uint64_t{1} << shift) - 1);
    const uint64_t half = uint64_t{1} << (shift - 1);
    if (rest != half) place = whole + (rest > half ? 1 : 0);
  }
}

}  // namespace ordered_sum

}  // namespace nimbo
