// Voxel types: the NIfTI codes of the types an image can hold, the type of a
// code, which values a type holds, and how a file stores its voxels.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>

namespace nimbo {

// NIfTI datatype codes of the voxel types an image can hold.
enum VoxelCode : int {
  kUInt8 = 2, kInt16 = 4, kInt32 = 8, kFloat32 = 16, kFloat64 = 64,
  kInt8 = 256, kUInt16 = 512, kUInt32 = 768, kInt64 = 1024, kUInt64 = 1280,
};

// The NIfTI datatype code of a voxel type.
template <class T>
constexpr int VoxelTypeOf() {
  if constexpr (std::is_same_v<T, uint8_t>) return kUInt8;
  else if constexpr (std::is_same_v<T, int8_t>) return kInt8;
  else if constexpr (std::is_same_v<T, uint16_t>) return kUInt16;
  else if constexpr (std::is_same_v<T, int16_t>) return kInt16;
  else if constexpr (std::is_same_v<T, uint32_t>) return kUInt32;
  else if constexpr (std::is_same_v<T, int32_t>) return kInt32;
  else if constexpr (std::is_same_v<T, uint64_t>) return kUInt64;
  else if constexpr (std::is_same_v<T, int64_t>) return kInt64;
  else if constexpr (std::is_same_v<T, float>) return kFloat32;
  else {
    static_assert(std::is_same_v<T, double>, "not a voxel type");
    return kFloat64;
  }
}

// Calls f(std::type_identity<T>{}) for the voxel type T of the NIfTI code
// (VoxelCode; any other code is taken as double), and returns what f
// returns: a kernel written once for every type a file may store.
template <class F>
decltype(auto) VisitVoxelType(int code, F&& f) {
  switch (code) {
    case kUInt8: return f(std::type_identity<uint8_t>{});
    case kInt8: return f(std::type_identity<int8_t>{});
    case kUInt16: return f(std::type_identity<uint16_t>{});
    case kInt16: return f(std::type_identity<int16_t>{});
    case kUInt32: return f(std::type_identity<uint32_t>{});
    case kInt32: return f(std::type_identity<int32_t>{});
    case kUInt64: return f(std::type_identity<uint64_t>{});
    case kInt64: return f(std::type_identity<int64_t>{});
    case kFloat32: return f(std::type_identity<float>{});
    default: return f(std::type_identity<double>{});
  }
}

// Whether the voxel type T holds value exactly (NaN and -0 only in floating
// types; negative whole numbers in signed ones).
template <class T>
bool Holds(double value) {
  if constexpr (std::is_same_v<T, double>) {
    return true;
  } else if constexpr (std::is_same_v<T, float>) {
    return std::isnan(value) || static_cast<double>(static_cast<float>(value)) == value;
  } else {
    if (!(value >= static_cast<double>(std::numeric_limits<T>::min()) &&
          value <= static_cast<double>(std::numeric_limits<T>::max())))
      return false;  // NaN too
    // -0 is the one whole number an integer type cannot hold.
    return static_cast<double>(static_cast<T>(value)) == value && !(value == 0 && std::signbit(value));
  }
}

// How a file stores voxels: a NIfTI type and a scale, value = stored * slope
// + inter. A write keeps it when it holds every value exactly; `rounded`
// asks for the type even where values must be rounded to nearest (float32
// for interpolated values). datatype 0: none, the narrowest exact type.
// `numbers` marks an image whose voxels are the stored numbers themselves,
// held in datatype (ImageReader::ReadStoredNumbers): tools that only move
// voxels hold them so, and a write puts the same numbers back, bit for bit,
// with this scale.
struct Storage {
  int datatype = 0;
  double slope = 1, inter = 0;
  bool rounded = false;
  bool numbers = false;
};

// The number of type S that storage (slope and inter; any datatype) stores
// for value: the one whose scaled value, stored * slope + inter computed in
// doubles as a reader computes it, is value bit for bit (NaN for NaN in a
// floating type); without a scale the value itself where S holds it. None
// when no number of S means value. Never throws.
template <class S>
std::optional<S> StoredNumber(const Storage& storage, double value) {
  const bool scaled = storage.slope != 1 || storage.inter != 0;
  if (!scaled) {
    if (!Holds<S>(value)) return std::nullopt;
    return static_cast<S>(value);
  }
  auto means = [&](S s) {
    const double back = static_cast<double>(s) * storage.slope + storage.inter;
    if (std::isnan(value)) return std::isnan(back);
    return std::memcmp(&back, &value, sizeof back) == 0;
  };
  const double guess = (value - storage.inter) / storage.slope;
  if constexpr (std::is_floating_point_v<S>) {
    // The quotient is within a unit in the last place of S of the number.
    const S s = static_cast<S>(guess);
    for (const S t : {s, std::nextafter(s, -std::numeric_limits<S>::infinity()),
                      std::nextafter(s, std::numeric_limits<S>::infinity())})
      if (means(t)) return t;
  } else {
    const double whole = std::nearbyint(guess);
    const double lo = static_cast<double>(std::numeric_limits<S>::lowest());
    const double hi = static_cast<double>(std::numeric_limits<S>::max());
    if (!(whole >= lo && whole < hi + 1)) return std::nullopt;  // NaN too
    // Whole numbers beyond 2^53 stand for a run of numbers: the nearest
    // ones are tried.
    const S s = whole >= hi ? std::numeric_limits<S>::max() : static_cast<S>(whole);
    if (means(s)) return s;
    if (s > std::numeric_limits<S>::lowest() && means(static_cast<S>(s - 1))) return static_cast<S>(s - 1);
    if (s < std::numeric_limits<S>::max() && means(static_cast<S>(s + 1))) return static_cast<S>(s + 1);
  }
  return std::nullopt;
}

}  // namespace nimbo
