// Voxel loops that are worth more than the compiler makes of them: each runs
// on the processor's widest vector unit it knows (checked at run time) and
// gives the same result on any other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace nimbo {

// Maps n integer labels to one-byte classes through a table of sixteen:
// label first + d becomes classes[d] for 0 <= d < 15, and every other value
// becomes classes[15]. first + 14 must fit T (the places are worked out with
// wrap-around, which then lets no other value in). in and out may not
// overlap; out holds n bytes. Defined for int8_t, uint8_t, int16_t and
// uint16_t; never fails.
template <class T>
void ClassifyLabels(const T* in, size_t n, T first, const std::array<uint8_t, 16>& classes, uint8_t* out);

// The least and greatest of n integers, their exact sum and how many are 0.
// lo and hi are the type's largest and lowest values when n is 0. Defined for
// the integer types of up to four bytes; never fails.
template <class T>
struct IntegerSummary {
  T lo, hi;
  int64_t sum;
  uint64_t zeros;
};
template <class T>
IntegerSummary<T> SummariseIntegers(const T* in, size_t n);

// Of the n integers in[i] whose mask[i] is not 0 (all n with mask null),
// each first held within [low, high] (low <= high): the least and the
// greatest, their exact sum and how many there are. lo and hi are high and
// low when there are none. Defined for int8_t, uint8_t, int16_t and uint16_t;
// never fails.
template <class T>
struct MaskedSummary {
  T lo, hi;
  int64_t sum;
  uint64_t n;
};
template <class T>
MaskedSummary<T> SummariseMasked(const T* in, const uint8_t* mask, size_t n, T low, T high);

// Marks which voxels of rows rows of n voxels each (one after another from
// voxels) are above 0 (NaN is not): each row takes (n + 63) / 64 words, one
// after another from words, voxel x of a row bit x % 64 of its word x / 64;
// bits past n are clear. Defined for every voxel type; never fails.
template <class T>
void ForegroundBits(const T* voxels, size_t n, size_t rows, uint64_t* words);

}  // namespace nimbo
