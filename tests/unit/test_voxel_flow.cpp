// Work split over threads (InPieces) covers every voxel once, in pieces of
// whole grains, on one thread for small images or where threads are not
// allowed, and on at most WorkThreads() for large ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "voxel_flow.h"
#include "voxel_memory.h"
#include "work_threads.h"

namespace {

TEST(InPieces, EveryVoxelOnceInWholeGrains) {
  const size_t large = nimbo::kThreadedVoxels;
  for (const bool threaded : {false, true})
  for (const size_t n : {size_t{0}, size_t{1}, size_t{70000}, large - 1, large, large + 12345, 3 * large + 1})
    for (const size_t grain : {size_t{1}, size_t{65536}}) {
      std::mutex lock;
      std::vector<std::pair<size_t, size_t>> pieces;
      std::set<std::thread::id> threads;
      nimbo::InPieces(n, grain, threaded, [&](size_t begin, size_t end) {
        std::lock_guard<std::mutex> hold(lock);
        pieces.emplace_back(begin, end);
        threads.insert(std::this_thread::get_id());
      });
      std::sort(pieces.begin(), pieces.end());
      size_t at = 0;
      for (const auto& [begin, end] : pieces) {
        ASSERT_EQ(begin, at) << n << " voxels in grains of " << grain;
        ASSERT_LT(begin, end) << n << " voxels in grains of " << grain;
        ASSERT_TRUE(end == n || (end - begin) % grain == 0) << n << " voxels, piece " << begin << ".." << end;
        at = end;
      }
      EXPECT_EQ(at, n) << n << " voxels in grains of " << grain;
      EXPECT_LE(threads.size(), threaded && n >= large ? size_t{nimbo::WorkThreads()} : size_t{1}) << n << " voxels";
      if (!threaded && n > 0) EXPECT_EQ(*threads.begin(), std::this_thread::get_id()) << n << " voxels";
    }
}

TEST(InPieces, AProcessLimitedToOneThreadKeepsToIt) {
  nimbo::LimitWorkThreads(1);
  std::set<std::thread::id> threads;
  std::mutex lock;
  nimbo::InPieces(4 * nimbo::kThreadedVoxels, 1, true, [&](size_t, size_t) {
    std::lock_guard<std::mutex> hold(lock);
    threads.insert(std::this_thread::get_id());
  });
  nimbo::LimitWorkThreads(4);
  EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST(KeepVoxelPages, AKeptBufferIsZeroOnlyWhenAskedAndSaysSo) {
  // Pages kept from a freed buffer serve the next of its size as they are:
  // zero only when asked for, and the caller is told which.
  if (nimbo::kAddressSanitizer) GTEST_SKIP() << "buffers come from the heap under AddressSanitizer";
  nimbo::KeepVoxelPages();
  const size_t n = nimbo::kMapFromBytes;  // bytes, mapped
  bool zero = false;
  {
    nimbo::TypedBuffer<uint8_t> first = nimbo::AllocateVoxels<uint8_t>(n, false, &zero);
    EXPECT_TRUE(zero);  // fresh pages
    std::fill(first.get(), first.get() + n, uint8_t{0xAB});
  }
  for (const bool zeroed : {false, true}) {
    nimbo::TypedBuffer<uint8_t> again = nimbo::AllocateVoxels<uint8_t>(n, zeroed, &zero);
    EXPECT_EQ(zero, zeroed);
    if (zeroed) EXPECT_EQ(std::count(again.get(), again.get() + n, uint8_t{0}), static_cast<long>(n));
    std::fill(again.get(), again.get() + n, uint8_t{0xAB});
  }
}

}  // namespace
