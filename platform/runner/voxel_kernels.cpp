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

// The same way, with a mask: each value's mask byte widened to a lane of its
// own width, all ones or all zeros, selects it (branches would not vectorise).
// Values are held within [low, high] first.
template <class T, bool kMasked>
__attribute__((always_inline)) inline MaskedSummary<T> summarise_masked(const T* in, const uint8_t* mask, size_t n,
                                                                        T low, T high) {
  static_assert(sizeof(T) <= 2);
  MaskedSummary<T> s{high, low, 0, 0};
  constexpr size_t kPart = size_t{1} << 15;
  for (size_t from = 0; from < n; from += kPart) {
    const size_t to = std::min(n, from + kPart);
    T lo = s.lo, hi = s.hi;
    int32_t part = 0;
    uint16_t count = 0;
    for (size_t i = from; i < to; ++i) {
      const T v = std::min(std::max(in[i], low), high);
      if constexpr (kMasked) {
        const T on = static_cast<T>(-static_cast<T>(mask[i] != 0)), off = static_cast<T>(~on);
        part += static_cast<T>(v & on);
        count = static_cast<uint16_t>(count + (on & 1));
        lo = std::min(lo, static_cast<T>((v & on) | (high & off)));
        hi = std::max(hi, static_cast<T>((v & on) | (low & off)));
      } else {
        part += v;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    }
    s.lo = lo, s.hi = hi, s.sum += part, s.n += kMasked ? count : to - from;
  }
  return s;
}

template <class T, bool kMasked>
__attribute__((target("avx2"))) MaskedSummary<T> summarise_masked_avx2(const T* in, const uint8_t* mask, size_t n,
                                                                        T low, T high) {
  return summarise_masked<T, kMasked>(in, mask, n, low, high);
}

// 64 voxels a step: each compared as a byte, 0 or all ones (a loop the
// compiler vectorises for any type), the bytes gathered into bits.
template <class T>
__attribute__((always_inline)) inline void foreground_bits(const T* voxels, size_t n, size_t rows, uint64_t* words) {
  alignas(32) uint8_t above[64];
  for (size_t r = 0; r < rows; ++r) {
    const T* row = voxels + r * n;
    for (size_t x = 0; x < n; x += 64) {
      const size_t m = std::min<size_t>(64, n - x);
      if (m == 64) {
        for (size_t k = 0; k < 64; ++k) above[k] = row[x + k] > T{0} ? 0xFF : 0;
      } else {
        for (size_t k = 0; k < 64; ++k) above[k] = k < m && row[x + k] > T{0} ? 0xFF : 0;
      }
      uint64_t bits = 0;
      for (size_t k = 0; k < 64; k += 16) {
        const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(above + k));
        bits |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(b))) << k;
      }
      *words++ = bits;
    }
  }
}

// Bytes straight from their comparison, 32 at a time.
template <class T>
__attribute__((target("avx2"))) void foreground_bits_avx2(const T* voxels, size_t n, size_t rows, uint64_t* words) {
  if constexpr (sizeof(T) == 1) {
    const __m256i zero = _mm256_setzero_si256();
    for (size_t r = 0; r < rows; ++r) {
      const T* row = voxels + r * n;
      size_t x = 0;
      for (; x + 64 <= n; x += 64) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x + 32));
        // Unsigned: above 0 is not 0. Signed: greater than 0.
        const __m256i above_a = std::is_signed_v<T> ? _mm256_cmpgt_epi8(a, zero) : _mm256_cmpeq_epi8(a, zero);
        const __m256i above_b = std::is_signed_v<T> ? _mm256_cmpgt_epi8(b, zero) : _mm256_cmpeq_epi8(b, zero);
        uint64_t bits = static_cast<uint32_t>(_mm256_movemask_epi8(above_a)) |
                        static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(above_b))) << 32;
        if constexpr (!std::is_signed_v<T>) bits = ~bits;
        *words++ = bits;
      }
      if (x < n) {
        foreground_bits(row + x, n - x, 1, words);
        ++words;
      }
    }
  } else {
    foreground_bits(voxels, n, rows, words);
  }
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
MaskedSummary<T> SummariseMasked(const T* in, const uint8_t* mask, size_t n, T low, T high) {
  if (mask)
    return has_avx2() ? summarise_masked_avx2<T, true>(in, mask, n, low, high)
                      : summarise_masked<T, true>(in, mask, n, low, high);
  return has_avx2() ? summarise_masked_avx2<T, false>(in, mask, n, low, high)
                    : summarise_masked<T, false>(in, mask, n, low, high);
}

template MaskedSummary<int8_t> SummariseMasked(const int8_t*, const uint8_t*, size_t, int8_t, int8_t);
template MaskedSummary<uint8_t> SummariseMasked(const uint8_t*, const uint8_t*, size_t, uint8_t, uint8_t);
template MaskedSummary<int16_t> SummariseMasked(const int16_t*, const uint8_t*, size_t, int16_t, int16_t);
template MaskedSummary<uint16_t> SummariseMasked(const uint16_t*, const uint8_t*, size_t, uint16_t, uint16_t);

template <class T>
void ForegroundBits(const T* voxels, size_t n, size_t rows, uint64_t* words) {
  if (has_avx2())
    foreground_bits_avx2(voxels, n, rows, words);
  else
    foreground_bits(voxels, n, rows, words);
}

template void ForegroundBits(const uint8_t*, size_t, size_t, uint64_t*);
template void ForegroundBits(const int8_t*, size_t, size_t, uint64_t*);
template void ForegroundBits(const uint16_t*, size_t, size_t, uint64_t*);
template void ForegroundBits(const int16_t*, size_t, size_t, uint64_t*);
template void ForegroundBits(const uint32_t*, size_t, size_t, uint64_t*);
template void ForegroundBits(const int32_t*, size_t, size_t, uint64_t*);
template void ForegroundBits(const uint64_t*, size_t, size_t, uint64_t*);
template void ForegroundBits(const int64_t*, size_t, size_t, uint64_t*);
template void ForegroundBits(const float*, size_t, size_t, uint64_t*);
template void ForegroundBits(const double*, size_t, size_t, uint64_t*);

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
