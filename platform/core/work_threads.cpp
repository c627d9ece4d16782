/*
 * Computes the count afresh on each call from the cores and one atomic limit shared by all
 * threads.
 */
#include "work_threads.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace nimbo {

namespace {

constexpr unsigned kMostThreads = 4;  // beyond, memory bandwidth is the limit
std::atomic<unsigned> g_limit{kMostThreads};

}  // namespace

unsigned WorkThreads() {
  // hardware_concurrency() may return 0 when it cannot tell; that counts as one core.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp(std::min(cores, g_limit.load()), 1u, kMostThreads);
}

void LimitWorkThreads(unsigned most) { g_limit.store(std::max(1u, most)); }

}  // namespace nimbo
