// Vector loops give what the plain rule gives, for every value of the type and
// every length (so the tail after the last full vector is checked too).
#include <gtest/gtest.h>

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

}  // namespace
