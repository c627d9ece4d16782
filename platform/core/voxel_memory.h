// Memory for voxels: the one rule that admits a volume, and the buffers that
// hold voxels.
//
// The rule: a volume is refused only when the bytes it will actually hold --
// its voxel count times the size of the type it is held in -- exceed what the
// machine can give, its memory and swap together (CanHold). It is applied
// where voxels are held: every buffer comes through MapVoxelBytes, and a file
// mapped in place of a buffer is admitted by the same rule. Reading a header
// refuses no size on memory grounds, and a tool that streams holds no volume,
// so it never meets the rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "grid.h"

namespace nimbo {

// True in builds with AddressSanitizer, which watches heap memory only.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// The most memory this machine can give: its memory and swap together, read
// once; UINT64_MAX when the system does not say. More cannot be had: a larger
// request could only succeed on paper and end in the out-of-memory killer.
// Never throws.
uint64_t MachineMemory();

// The memory rule: whether count voxels of bytes_per_voxel bytes each (the
// size of the type they are held in, not of a type they are computed in)
// can be held here -- false when their bytes overflow or exceed
// MachineMemory(). Never throws.
bool CanHold(uint64_t count, size_t bytes_per_voxel);

// What held bytes need, as a message goes on after "needs ": "32 GiB, more
// than this machine has (23 GiB of memory and swap)" when the memory rule
// refuses them (CanHold), else "4 GiB: not enough memory" (an allocation
// that failed within the machine's size). Sizes that round alike are given
// in bytes. Never throws but std::bad_alloc.
std::string MemoryNeeded(uint64_t bytes);

// Voxel storage. Large buffers are mapped with transparent huge pages, which
// spares most page faults on volumes of hundreds of megabytes; fresh mapped
// pages are zero already. The deleter of every voxel buffer: it unmaps what
// was mapped (a file's pages too, from lead bytes before the first voxel)
// and deletes what came from new[].
struct VoxelFree {
  size_t mapped_bytes = 0;  // 0: allocated with new[]
  size_t lead = 0;          // mapped bytes before the first voxel (a file's header)
  // Voxels another owner lends (an array of the Python package): release
  // (owner) is called instead of freeing them.
  void (*release)(void* owner) = nullptr;
  void* owner = nullptr;
  template <class T>
  void operator()(T* p) const noexcept {
    if (p == nullptr) return;
    if (release)
      release(owner);
    else if (mapped_bytes)
      UnmapVoxels(reinterpret_cast<char*>(p) - lead, mapped_bytes + lead);
    else
      delete[] p;
  }
  static void UnmapVoxels(void* p, size_t bytes) noexcept;
};
template <class T>
using TypedBuffer = std::unique_ptr<T[], VoxelFree>;
using VoxelBuffer = TypedBuffer<double>;

// Buffers from this size on are mapped pages (MapVoxelBytes).
inline constexpr size_t kMapFromBytes = size_t{4} << 20;

// Returns bytes of mapped pages, zero when zeroed is true (else as they
// come), to be owned by the caller through VoxelFree{bytes}, or nullptr when
// a buffer this small (or any buffer under AddressSanitizer, which watches
// heap memory only) belongs on the heap. Throws std::bad_alloc when the
// memory cannot be had, and without trying when the memory rule refuses
// bytes (CanHold).
// When zero is not null, *zero tells whether the pages are zero (fresh
// pages always are; pages kept from a freed buffer only when zeroed).
void* MapVoxelBytes(size_t bytes, bool zeroed, bool* zero = nullptr);

// From now on, this process keeps the pages of freed voxel buffers for the
// next buffers of the same size, as a process that runs many tools one
// after the other wants (fresh pages cost the kernel a fault and a clearing
// each): the pages kept and those in use together stay within the most the
// process has had in use. Never throws.
void KeepVoxelPages();

// Returns a buffer of n voxels of type T, owned by the caller, uninitialised
// unless zeroed is true; when zero is not null, *zero tells whether its
// voxels are 0 (zeroed, or fresh mapped pages). Throws std::bad_alloc when n
// voxels of T cannot be held (see MapVoxelBytes).
template <class T = double>
TypedBuffer<T> AllocateVoxels(size_t n, bool zeroed = false, bool* zero = nullptr) {
  if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
  const size_t bytes = n * sizeof(T);
  if (void* p = MapVoxelBytes(bytes, zeroed, zero)) return TypedBuffer<T>(static_cast<T*>(p), VoxelFree{bytes});
  if (zero) *zero = zeroed;
  return TypedBuffer<T>(zeroed ? new T[n]() : new T[n], VoxelFree{});
}

// Throws Error "output grid X×Y×Z×T needs " + MemoryNeeded(bytes), bytes
// the bytes asked for.
[[noreturn]] void ThrowOutOfMemory(const ImageAttributes& attr, size_t bytes);

// As AllocateVoxels, for the grid attr (all its frames): a buffer owned by
// the caller. Throws Error "output grid X×Y×Z×T is too large" when its size
// overflows (ImageAttributes::NumberOfVoxels), and "output grid X×Y×Z×T
// needs N GiB, more than this machine has (M GiB of memory and swap)" when
// the memory rule refuses it (": not enough memory" when the allocation
// fails within the machine's size; see MemoryNeeded).
template <class T = double>
TypedBuffer<T> AllocateGrid(const ImageAttributes& attr, bool zeroed = false, bool* zero = nullptr) {
  const size_t n = attr.NumberOfVoxels();  // throws when the size overflows; n * 8 fits
  try {
    return AllocateVoxels<T>(n, zeroed, zero);
  } catch (const std::bad_alloc&) {
    ThrowOutOfMemory(attr, n * sizeof(T));
  }
}

}  // namespace nimbo
