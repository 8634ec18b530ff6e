// Handing freed memory back to the system leaves every live allocation
// intact and the heap usable.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <numeric>
#include <vector>

#include "memory.h"

// Under AddressSanitizer the heap is the sanitizer's, which hands nothing
// back through malloc_trim().
#if defined(__SANITIZE_ADDRESS__)
#define MIRVO_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MIRVO_SANITIZED_HEAP 1
#endif
#endif

TEST(Memory, ReleaseKeepsLiveBlocksAndTheHeapUsable) {
  using mirvo_core::release_free_memory;
  std::vector<double> kept(1 << 16);
  std::iota(kept.begin(), kept.end(), 0.0);
  // 8 MB of blocks below the mapping threshold, freed in the middle of the
  // heap (a live block after them keeps them from being trimmed at free())
  std::vector<void *> blocks(256);
  for (void *&b : blocks) {
    b = std::malloc(32768);
    ASSERT_NE(b, nullptr);
    std::memset(b, 1, 32768);
  }
  void *fence = std::malloc(64);
  ASSERT_NE(fence, nullptr);
  for (void *b : blocks) std::free(b);
  const bool returned = release_free_memory();
#if defined(MIRVO_SANITIZED_HEAP)
  (void)returned;
#elif defined(__GLIBC__)
  EXPECT_TRUE(returned);
#else
  EXPECT_FALSE(returned);
#endif
  std::free(fence);
  EXPECT_EQ(std::accumulate(kept.begin(), kept.end(), 0.0), 65536.0 * 65535.0 / 2.0);
  std::vector<double> again(1 << 16, 2.0);
  EXPECT_EQ(std::accumulate(again.begin(), again.end(), 0.0), 131072.0);
}
