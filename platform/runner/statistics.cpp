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

}  // namespace nimbo
