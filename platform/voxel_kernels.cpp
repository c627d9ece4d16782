#include "voxel_kernels.h"

#include <immintrin.h>

#include <algorithm>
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

}  // namespace

template <class T>
void ClassifyLabels(const T* in, size_t n, T first, const std::array<uint8_t, 16>& classes, uint8_t* out) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  const size_t done = avx2 ? classify_avx2(in, n, first, classes.data(), out) : 0;
  classify_scalar(in + done, n - done, first, classes.data(), out + done);
}

template void ClassifyLabels(const int8_t*, size_t, int8_t, const std::array<uint8_t, 16>&, uint8_t*);
template void ClassifyLabels(const uint8_t*, size_t, uint8_t, const std::array<uint8_t, 16>&, uint8_t*);
template void ClassifyLabels(const int16_t*, size_t, int16_t, const std::array<uint8_t, 16>&, uint8_t*);
template void ClassifyLabels(const uint16_t*, size_t, uint16_t, const std::array<uint8_t, 16>&, uint8_t*);

}  // namespace nimbo
