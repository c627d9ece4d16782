// Work split over threads (InPieces) covers every voxel once, in pieces of
// whole grains, on one thread for small images or where threads are not
// allowed, and on at most kMostThreads for large ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "voxel_flow.h"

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
      EXPECT_LE(threads.size(), threaded && n >= large ? size_t{nimbo::kMostThreads} : size_t{1}) << n << " voxels";
      if (!threaded && n > 0) EXPECT_EQ(*threads.begin(), std::this_thread::get_id()) << n << " voxels";
    }
}

}  // namespace
