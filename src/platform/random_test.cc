#include "platform/random.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(RandomTest, FillsFromTheKernel) {
  unsigned char a[64] = {}, b[64] = {}, zero[64] = {};
  ASSERT_TRUE(platform::random::Fill(a, sizeof a));
  ASSERT_TRUE(platform::random::Fill(b, sizeof b));
  EXPECT_NE(memcmp(a, zero, sizeof a), 0);
  EXPECT_NE(memcmp(a, b, sizeof a), 0);
  EXPECT_TRUE(platform::random::Fill(nullptr, 0));
  // A large request is filled whole, across the kernel's partial reads.
  static unsigned char big[1 << 20];
  ASSERT_TRUE(platform::random::Fill(big, sizeof big));
  EXPECT_NE(memcmp(big + sizeof big - 64, zero, 64), 0);
}

}  // namespace
