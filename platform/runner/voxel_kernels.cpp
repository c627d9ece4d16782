#include "voxel_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <limits>
#include <type_traits>

namespace nimbo {
namespace {

// The label's place past first, in the unsigned type (so values below first
// wrap to large places), capped at 15: the table's "other" entry.
template <class T>
size_t place_of(T v, T first) {
  using U = std::make_unsigned_t<T>;
  return std::min<size_t>(static_cast<U>(static_cast<U>(v) - static_cast<U>(first)), 15);
}

template <class T>
void classify_scalar(const T* in, size_t n, T first, const uint8_t* classes, uint8_t* out) {
  for (size_t i = 0; i < n; ++i) out[i] = classes[place_of(in[i], first)];
}

// 32 labels a step: subtract first, cap the place at 15 (unsigned minimum),
// narrow to bytes and look the places up in the table with one shuffle.
template <class T>
__attribute__((target("avx2"))) size_t classify_avx2(const T* in, size_t n, T first, const uint8_t* classes,
                                                      uint8_t* out) {
  const __m256i table = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(classes)));
  size_t i = 0;
  if constexpr (sizeof(T) == 2) {
    const __m256i base = _mm256_set1_epi16(static_cast<short>(first)), cap = _mm256_set1_epi16(15);
    for (; i + 32 <= n; i += 32) {
      __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
      __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + 16));
      a = _mm256_min_epu16(_mm256_sub_epi16(a, base), cap);
      b = _mm256_min_epu16(_mm256_sub_epi16(b, base), cap);
      // packus works within 128-bit lanes: put the four quarters back in order.
      const __m256i places = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_shuffle_epi8(table, places));
    }
  } else {
    const __m256i base = _mm256_set1_epi8(static_cast<char>(first)), cap = _mm256_set1_epi8(15);
    for (; i + 32 <= n; i += 32) {
      __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
      a = _mm256_min_epu8(_mm256_sub_epi8(a, base), cap);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_shuffle_epi8(table, a));
    }
  }
  return i;
}

// Written once for the compiler to vectorise for each target it is inlined
// into. Sums of up to 2^15 values of up to 16 bits fit 32 bits, and counts of
// up to 2^15 fit 16 bits, which keeps the loop in narrow vector lanes.
template <class T>
__attribute__((always_inline)) inline IntegerSummary<T> summarise(const T* in, size_t n) {
  IntegerSummary<T> s{std::numeric_limits<T>::max(), std::numeric_limits<T>::lowest(), 0, 0};
  using Partial = std::conditional_t<sizeof(T) <= 2, int32_t, int64_t>;
  constexpr size_t kPart = size_t{1} << 15;
  for (size_t from = 0; from < n; from += kPart) {
    const size_t to = std::min(n, from + kPart);
    T lo = s.lo, hi = s.hi;
    Partial part = 0;
    std::conditional_t<sizeof(T) <= 2, uint16_t, uint32_t> zeros = 0;
    for (size_t i = from; i < to; ++i) {
      lo = std::min(lo, in[i]);
      hi = std::max(hi, in[i]);
      part += in[i];
      zeros += in[i] == 0 ? 1 : 0;
    }
    s.lo = lo, s.hi = hi, s.sum += part, s.zeros += zeros;
  }
  return s;
}

template <class T>
__attribute__((target("avx2"))) IntegerSummary<T> summarise_avx2(const T* in, size_t n) {
  return summarise(in, n);
}

// Checked once a process: the loops below pick their path by it.
bool has_avx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

}  // namespace

template <class T>
IntegerSummary<T> SummariseIntegers(const T* in, size_t n) {
  return has_avx2() ? summarise_avx2(in, n) : summarise(in, n);
}

template IntegerSummary<int8_t> SummariseIntegers(const int8_t*, size_t);
template IntegerSummary<uint8_t> SummariseIntegers(const uint8_t*, size_t);
template IntegerSummary<int16_t> SummariseIntegers(const int16_t*, size_t);
template IntegerSummary<uint16_t> SummariseIntegers(const uint16_t*, size_t);
template IntegerSummary<int32_t> SummariseIntegers(const int32_t*, size_t);
template IntegerSummary<uint32_t> SummariseIntegers(const uint32_t*, size_t);

template <class T>
void ClassifyLabels(const T* in, size_t n, T first, const std::array<uint8_t, 16>& classes, uint8_t* out) {
  const size_t done = has_avx2() ? classify_avx2(in, n, first, classes.data(), out) : 0;
  classify_scalar(in + done, n - done, first, classes.data(), out + done);
}

template void ClassifyLabels(const int8_t*, size_t, int8_t, const std::array<uint8_t, 16>&, uint8_t*);
template void ClassifyLabels(const uint8_t*, size_t, uint8_t, const std::array<uint8_t, 16>&, uint8_t*);
template void ClassifyLabels(const int16_t*, size_t, int16_t, const std::array<uint8_t, 16>&, uint8_t*);
template void ClassifyLabels(const uint16_t*, size_t, uint16_t, const std::array<uint8_t, 16>&, uint8_t*);

}  // namespace nimbo
