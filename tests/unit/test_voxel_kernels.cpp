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

// The plain rule of SummariseMasked: values held in [low, high], those whose
// mask byte is not 0 (every one without a mask) counted.
template <class T>
void CheckMasked(const std::vector<T>& values, const std::vector<uint8_t>* mask, T low, T high, const char* what) {
  long long lo = high, hi = low, sum = 0;
  unsigned long long n = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    if (mask && !(*mask)[i]) continue;
    const long long v = std::clamp(values[i], low, high);
    lo = std::min(lo, v), hi = std::max(hi, v), sum += v, ++n;
  }
  const nimbo::MaskedSummary<T> s =
      nimbo::SummariseMasked(values.data(), mask ? mask->data() : nullptr, values.size(), low, high);
  EXPECT_EQ(static_cast<long long>(s.lo), lo) << what << ", " << values.size() << " values";
  EXPECT_EQ(static_cast<long long>(s.hi), hi) << what << ", " << values.size() << " values";
  EXPECT_EQ(s.sum, sum) << what << ", " << values.size() << " values";
  EXPECT_EQ(s.n, n) << what << ", " << values.size() << " values";
}

// As CheckSummaries, with masks of every byte value (a mask image's bytes
// need not be 0 and 1) and bounds at the type's ends and inside it.
template <class T>
void CheckMaskedSummaries() {
  using L = std::numeric_limits<T>;
  const size_t kLong = 3 * (size_t{1} << 15) + 5;
  std::vector<uint8_t> all(kLong, 255), none(kLong, 0), some(kLong);
  for (size_t i = 0; i < kLong; ++i) some[i] = static_cast<uint8_t>(i * 40503u >> 7) % 3 == 0 ? 0 : static_cast<uint8_t>(i);
  std::vector<T> mixed(kLong);
  for (size_t i = 0; i < mixed.size(); ++i)
    mixed[i] = static_cast<T>(static_cast<long long>(i * 2654435761u % 1000003) % (2LL * L::max()) + L::lowest());
  mixed[70001] = L::lowest(), mixed[99] = L::max();
  const T inner_low = static_cast<T>(L::lowest() / 2 + 3), inner_high = static_cast<T>(L::max() / 2 - 1);
  for (const auto& [low, high] : {std::pair{L::lowest(), L::max()}, std::pair{inner_low, inner_high},
                                  std::pair{inner_high, inner_high}}) {
    CheckMasked(std::vector<T>(kLong, L::max()), &all, low, high, "all largest");
    CheckMasked(std::vector<T>(kLong, L::lowest()), nullptr, low, high, "all lowest, no mask");
    CheckMasked(mixed, &none, low, high, "mask of none");
    CheckMasked(mixed, &some, low, high, "mixed");
    CheckMasked(mixed, nullptr, low, high, "mixed, no mask");
    for (size_t n = 0; n < 70; ++n) {
      const std::vector<T> head(mixed.begin(), mixed.begin() + static_cast<std::ptrdiff_t>(n));
      CheckMasked(head, &some, low, high, "mixed, short");
    }
  }
}

TEST(SummariseMasked, MatchesAPlainRuleForEachType) {
  CheckMaskedSummaries<int8_t>();
  CheckMaskedSummaries<uint8_t>();
  CheckMaskedSummaries<int16_t>();
  CheckMaskedSummaries<uint16_t>();
}

// The bits of ForegroundBits against the plain rule, for rows of every
// length up to three words and a bit and from every start, one, two and
// three rows a call, with the words past the rows' bits left as they were.
template <class T>
void CheckForegroundBits(const std::vector<T>& palette) {
  std::vector<T> voxels(2 + 3 * 200);  // the furthest start, then three rows of the longest
  for (size_t i = 0; i < voxels.size(); ++i) voxels[i] = palette[(i * 7 + i / 5) % palette.size()];
  for (size_t rows = 1; rows <= 3; ++rows)
    for (size_t start = 0; start < 3; ++start)
      for (size_t n = 0; n <= 200; ++n) {
        const size_t count = (n + 63) / 64;
        std::vector<uint64_t> words(rows * count + 1, 0x5A5A5A5A5A5A5A5A);
        nimbo::ForegroundBits(voxels.data() + start, n, rows, words.data());
        for (size_t r = 0; r < rows; ++r)
          for (size_t x = 0; x < count * 64; ++x) {
            const bool want = x < n && voxels[start + r * n + x] > T{0};
            ASSERT_EQ((words[r * count + x / 64] >> (x % 64)) & 1, want ? 1u : 0u)
                << "voxel " << x << " of row " << r << " of " << n << " from " << start;
          }
        ASSERT_EQ(words[rows * count], 0x5A5A5A5A5A5A5A5Au) << "a word past " << rows << " rows of " << n;
      }
}

TEST(ForegroundBits, AboveZeroInEveryType) {
  CheckForegroundBits<uint8_t>({0, 1, 255, 0, 0});
  CheckForegroundBits<int8_t>({0, 1, -1, 127, -128});
  CheckForegroundBits<uint16_t>({0, 1, 65535, 256});
  CheckForegroundBits<int16_t>({0, -1, 1, -32768, 32767, 256});
  CheckForegroundBits<uint32_t>({0, 1, 4294967295u, 65536});
  CheckForegroundBits<int32_t>({0, -1, 1, -2147483647 - 1, 65536});
  CheckForegroundBits<uint64_t>({0, 1, ~uint64_t{0}, uint64_t{1} << 40});
  CheckForegroundBits<int64_t>({0, -1, 1, int64_t{1} << 40, -(int64_t{1} << 40)});
  const float fnan = std::numeric_limits<float>::quiet_NaN();
  CheckForegroundBits<float>({0.0f, -0.0f, 0.25f, -3.0f, fnan, std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::denorm_min()});
  const double dnan = std::numeric_limits<double>::quiet_NaN();
  CheckForegroundBits<double>({0.0, -0.0, 1e-300, -1e300, dnan, -std::numeric_limits<double>::infinity()});
}

}  // namespace
