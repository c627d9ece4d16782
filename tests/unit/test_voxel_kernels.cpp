// Vector loops give what the plain rule gives, for every value of the type and
// every length (so the tail after the last full vector is checked too).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "voxel_kernels.h"

namespace {

// Classes of labels first .. first + 14: 1 + place % 3, so each place is told
// apart from its neighbours; everything else is 9.
constexpr std::array<uint8_t, 16> kClasses = {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 9};

template <class T>
uint8_t Expected(T v, T first) {
  const long long place = static_cast<long long>(v) - first;
  return place >= 0 && place < 15 ? kClasses[static_cast<size_t>(place)] : kClasses[15];
}

template <class T>
void CheckEveryValue() {
  using L = std::numeric_limits<T>;
  std::vector<T> values;
  for (long long v = L::min(); v <= L::max(); ++v) values.push_back(static_cast<T>(v));
  // Firsts at both ends of the type (the last one whose labels all fit),
  // where subtracting wraps around.
  for (const long long first : {static_cast<long long>(L::min()), -3LL, 0LL, 3LL, static_cast<long long>(L::max()) - 14}) {
    if (first < L::min() || first > L::max()) continue;
    const T f = static_cast<T>(first);
    std::vector<uint8_t> out(values.size());
    nimbo::ClassifyLabels(values.data(), values.size(), f, kClasses, out.data());
    for (size_t i = 0; i < values.size(); ++i)
      ASSERT_EQ(+out[i], +Expected(values[i], f)) << "value " << +values[i] << ", first " << first;
  }
}

TEST(ClassifyLabels, EveryValueOfEachType) {
  CheckEveryValue<int8_t>();
  CheckEveryValue<uint8_t>();
  CheckEveryValue<int16_t>();
  CheckEveryValue<uint16_t>();
}

TEST(ClassifyLabels, EveryLengthAndStartWritesExactlyItsBytes) {
  std::vector<int16_t> values(100);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int16_t>(i % 19);
  for (size_t start = 0; start < 3; ++start)
    for (size_t n = 0; n + start <= values.size(); ++n) {
      std::vector<uint8_t> out(values.size() + 1, 0xEE);
      nimbo::ClassifyLabels(values.data() + start, n, int16_t{2}, kClasses, out.data() + start);
      for (size_t i = 0; i < out.size(); ++i) {
        const bool written = i >= start && i < start + n;
        const uint8_t expected = written ? Expected(values[i], int16_t{2}) : 0xEE;
        ASSERT_EQ(+out[i], +expected) << "byte " << i << " of a call from " << start << " for " << n;
      }
    }
}

template <class T>
void CheckSummary(const std::vector<T>& values, const char* what) {
  long long lo = std::numeric_limits<T>::max(), hi = std::numeric_limits<T>::lowest(), sum = 0;
  unsigned long long zeros = 0;
  for (const T v : values) lo = std::min<long long>(lo, v), hi = std::max<long long>(hi, v), sum += v, zeros += v == 0;
  const nimbo::IntegerSummary<T> s = nimbo::SummariseIntegers(values.data(), values.size());
  EXPECT_EQ(static_cast<long long>(s.lo), lo) << what;
  EXPECT_EQ(static_cast<long long>(s.hi), hi) << what;
  EXPECT_EQ(s.sum, sum) << what;
  EXPECT_EQ(s.zeros, zeros) << what;
}

// Runs long enough to cross the places where partial sums and counts are
// carried over, filled with the type's extremes (the largest partial sums)
// and with zeros (the largest counts), and mixed values of every length.
template <class T>
void CheckSummaries() {
  using L = std::numeric_limits<T>;
  const size_t kLong = 3 * (size_t{1} << 15) + 5;
  CheckSummary(std::vector<T>(kLong, L::max()), "all largest");
  CheckSummary(std::vector<T>(kLong, L::lowest()), "all lowest");
  CheckSummary(std::vector<T>(kLong, T{0}), "all zero");
  CheckSummary(std::vector<T>(), "none");
  std::vector<T> mixed(kLong);
  for (size_t i = 0; i < mixed.size(); ++i)
    mixed[i] = i % 7 == 0 ? T{0} : static_cast<T>(static_cast<long long>(i * 2654435761u % 1000003) % L::max());
  mixed[70001] = L::lowest(), mixed[99] = L::max();
  CheckSummary(mixed, "mixed");
  for (size_t n = 1; n < 70; ++n) CheckSummary(std::vector<T>(mixed.begin(), mixed.begin() + n), "mixed, short");
}

TEST(SummariseIntegers, MatchesAPlainSumForEachType) {
  CheckSummaries<int8_t>();
  CheckSummaries<uint8_t>();
  CheckSummaries<int16_t>();
  CheckSummaries<uint16_t>();
  CheckSummaries<int32_t>();
  CheckSummaries<uint32_t>();
}

}  // namespace
