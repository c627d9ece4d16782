#include "voxel_memory.h"

#include <sys/mman.h>
#include <sys/sysinfo.h>

#include <string>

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

void VoxelFree::UnmapVoxels(void* p, size_t bytes) noexcept { munmap(p, bytes); }

void* MapVoxelBytes(size_t bytes) {
  // Under AddressSanitizer every buffer comes from the heap, where it can see
  // reads and writes past the end.
  constexpr size_t kMapFrom = kAddressSanitizer ? SIZE_MAX : kMapFromBytes;
  if (!CanHold(bytes, 1)) throw std::bad_alloc();
  if (bytes < kMapFrom) return nullptr;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  madvise(p, bytes, MADV_HUGEPAGE);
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
