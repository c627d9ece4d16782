#include "voxel_memory.h"

#include <sys/mman.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "error.h"

namespace nimbo {

uint64_t MachineMemory() {
  static const uint64_t most = [] {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return UINT64_MAX;
    const uint64_t unit = info.mem_unit ? info.mem_unit : 1;
    uint64_t total;
    if (__builtin_mul_overflow(static_cast<uint64_t>(info.totalram) + info.totalswap, unit, &total))
      return UINT64_MAX;
    return total;
  }();
  return most;
}

bool CanHold(uint64_t count, size_t bytes_per_voxel) {
  uint64_t bytes;
  return !__builtin_mul_overflow(count, static_cast<uint64_t>(bytes_per_voxel), &bytes) &&
         bytes <= MachineMemory();
}

namespace {

// Freed buffers kept for buffers of the same size (KeepVoxelPages). The
// bytes kept and the bytes in use together never pass the most the process
// has had in use, so keeping pages never raises its peak.
struct SparePages {
  std::mutex lock;
  bool on = false;
  std::unordered_map<void*, size_t> used;  // mapped buffers handed out, by address
  std::multimap<size_t, void*> spare;      // freed ones, by size
  size_t used_bytes = 0, spare_bytes = 0, peak = 0;

  void Drop(std::multimap<size_t, void*>::iterator it) {
    munmap(it->second, it->first);
    spare_bytes -= it->first;
    spare.erase(it);
  }
};

SparePages& Spares() {
  static SparePages* spares = new SparePages;  // never destroyed: buffers outlive static destructors
  return *spares;
}

}  // namespace

void KeepVoxelPages() {
  std::lock_guard<std::mutex> hold(Spares().lock);
  Spares().on = true;
}

void VoxelFree::UnmapVoxels(void* p, size_t bytes) noexcept {
  SparePages& s = Spares();
  {
    std::lock_guard<std::mutex> hold(s.lock);
    auto it = s.on ? s.used.find(p) : s.used.end();
    if (it != s.used.end() && it->second == bytes) {
      s.used.erase(it);
      s.used_bytes -= bytes;
      s.spare.emplace(bytes, p);
      s.spare_bytes += bytes;
      return;
    }
  }
  munmap(p, bytes);
}

void* MapVoxelBytes(size_t bytes, bool zeroed, bool* zero) {
  // Under AddressSanitizer every buffer comes from the heap, where it can see
  // reads and writes past the end.
  constexpr size_t kMapFrom = kAddressSanitizer ? SIZE_MAX : kMapFromBytes;
  if (!CanHold(bytes, 1)) throw std::bad_alloc();
  if (bytes < kMapFrom) return nullptr;
  SparePages& s = Spares();
  std::unique_lock<std::mutex> hold(s.lock);
  if (s.on) {
    if (auto it = s.spare.find(bytes); it != s.spare.end()) {
      void* p = it->second;
      s.spare.erase(it);
      s.spare_bytes -= bytes;
      s.used.emplace(p, bytes);
      s.used_bytes += bytes;
      hold.unlock();
      if (zeroed) std::memset(p, 0, bytes);
      if (zero) *zero = zeroed;
      return p;
    }
    // Room for a new buffer within the peak: the largest spares go first.
    const size_t need = s.used_bytes + bytes;
    while (!s.spare.empty() && need + s.spare_bytes > std::max(s.peak, need)) s.Drop(std::prev(s.spare.end()));
  }
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    // The spares may be what stands in the way.
    while (!s.spare.empty()) s.Drop(s.spare.begin());
    p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
  }
  madvise(p, bytes, MADV_HUGEPAGE);
  if (zero) *zero = true;  // fresh pages
  if (s.on) {
    s.used.emplace(p, bytes);
    s.used_bytes += bytes;
    s.peak = std::max(s.peak, s.used_bytes);
  }
  return p;
}

std::string MemoryNeeded(uint64_t bytes) {
  const uint64_t machine = MachineMemory();
  if (CanHold(bytes, 1) || machine == UINT64_MAX) return FormatGiB(bytes) + ": not enough memory";
  std::string need = FormatGiB(bytes), have = FormatGiB(machine);
  if (need == have) need = std::to_string(bytes) + " bytes", have = std::to_string(machine) + " bytes";
  return need + ", more than this machine has (" + have + " of memory and swap)";
}

void ThrowOutOfMemory(const ImageAttributes& attr, size_t bytes) {
  throw Error("output grid " + attr.GridName() + " needs " + MemoryNeeded(bytes));
}

}  // namespace nimbo
