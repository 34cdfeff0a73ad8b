// The search of the process's memory: a secret in a heap block is found, and by a piece of 23
// bytes; its masked form, which the tests hold, never counts; a wiped block holds nothing. The
// resident peak: it counts memory touched since it was set back, and no more once set back again.
#include "tests/support/process_memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(ProcessMemory, FindsASecretWhereverItStands) {
  const std::string secret = quvtest::MaskedSecret("search-", 64, 7);
  const std::string other = quvtest::MaskedSecret("other-", 64, 8);
  EXPECT_EQ(quvtest::FindInProcessMemory({secret, other}), std::vector<std::string>{})
      << "the masked forms alone";

  char* block = static_cast<char*>(std::malloc(256));
  ASSERT_NE(block, nullptr);
  std::memset(block, 'x', 256);
  quvtest::Unmask(secret, block + 41);
  std::vector<std::string> found = quvtest::FindInProcessMemory({other, secret});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].substr(0, 2), "1 ") << found[0];

  // A piece of 23 characters from the middle, the rest overwritten.
  std::memset(block, 'x', 256);
  char piece[65];
  quvtest::Unmask(secret, piece);
  std::memcpy(block + 101, piece + 20, 23);
  explicit_bzero(piece, sizeof piece);
  EXPECT_EQ(quvtest::FindInProcessMemory({secret}).size(), 1u) << "a piece of 23";

  // Wiped before it is freed, it is gone. (Whether a freed block still holds what it held is
  // the heap's affair: the sanitizers' quarantine keeps it, the C library may hand it out again
  // at once, to the search itself.)
  explicit_bzero(block, 256);
  std::free(block);
  EXPECT_EQ(quvtest::FindInProcessMemory({secret}), std::vector<std::string>{}) << "wiped";
}

TEST(ProcessMemory, PeakCountsWhatWasTouchedSinceItWasSetBack) {
  constexpr size_t kBlock = size_t(48) << 20;
  ASSERT_TRUE(quvtest::ResetPeakResident());
  const uint64_t before = quvtest::ResidentBytes();
  ASSERT_GT(before, 0u);
  EXPECT_LT(quvtest::PeakResidentBytes(), before + (uint64_t(8) << 20)) << "set back";

  void* block = mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(block, MAP_FAILED);
  std::memset(block, 1, kBlock);
  const uint64_t touched = quvtest::PeakResidentBytes();
  // The kernel's counts lag a little (each thread batches its updates): a margin of a quarter.
  EXPECT_GE(touched, before + kBlock * 3 / 4);
  ASSERT_EQ(munmap(block, kBlock), 0);
  EXPECT_GE(quvtest::PeakResidentBytes(), before + kBlock * 3 / 4)
      << "a peak stays when the memory goes";

  ASSERT_TRUE(quvtest::ResetPeakResident());
  EXPECT_LT(quvtest::PeakResidentBytes(), touched - kBlock / 2);
}

}  // namespace
