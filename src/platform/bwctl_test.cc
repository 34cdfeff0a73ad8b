/*
 * Drives Control through its policy and process-list codes: range and size checks, the list's
 * capacity, ascending order and ENOSPC refusal, and the one-shot injected failure. The store is
 * shared by the whole process, so the capacity test clears every policy it set before it ends,
 * leaving only the caller listed for later tests.
 */
#include "platform/bwctl.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/errno.h"
#include "platform/iflist.h"

namespace {

namespace bw = platform::bwctl;
namespace pi = platform::iflist;

int Write(int32_t number, uint32_t process, uint32_t flags) {
  QuvNetBandwidthPolicy p{};
  p.number = number;
  p.process = process;
  p.flags = flags;
  // Index -1 is ignored by the policy codes.
  return bw::Control(-1, pi::kControlPolicyWrite, &p, sizeof p);
}

QuvNetBandwidthProcessList List() {
  QuvNetBandwidthProcessList list;
  // Filling with 0xAB shows that a read rewrites the whole record, unused slots included.
  std::memset(&list, 0xAB, sizeof list);
  EXPECT_EQ(bw::Control(-1, pi::kControlProcessListRead, &list, sizeof list), 0);
  return list;
}

TEST(Bwctl, PolicyNumbersAndRecordSizesAreChecked) {
  QuvNetBandwidthPolicy p{};
  for (int32_t number : {-1, 20}) {
    p.number = number;
    EXPECT_EQ(bw::Control(-1, pi::kControlPolicyRead, &p, sizeof p), -platform::kEINVAL);
    EXPECT_EQ(bw::Control(-1, pi::kControlPolicyWrite, &p, sizeof p), -platform::kEINVAL);
  }
  p.number = 0;
  EXPECT_EQ(bw::Control(-1, pi::kControlPolicyRead, &p, sizeof p - 1), -platform::kEINVAL);
  EXPECT_EQ(bw::Control(-1, pi::kControlPolicyRead, nullptr, sizeof p), -platform::kEINVAL);
  QuvNetBandwidthProcessList list;
  EXPECT_EQ(bw::Control(-1, pi::kControlProcessListRead, &list, sizeof list - 1),
            -platform::kEINVAL);
  EXPECT_EQ(bw::Control(-1, 0x10000099, &p, sizeof p), -platform::kEOPNOTSUPP);
}

TEST(Bwctl, ProcessListHoldsAtMostItsCapacity) {
  const uint32_t self = bw::CurrentProcess();
  // The caller takes one entry; the others go to the lowest process ids that are not the caller.
  int written = 0;
  // The caller takes one entry, so 31 other processes fill the list to 32.
  for (uint32_t process = 1; written < kQuvNetBandwidthProcessMax - 1; ++process) {
    if (process == self) continue;
    ASSERT_EQ(Write(0, process, bw::kPolicyFlagSet), 0) << process;
    ++written;
  }
  QuvNetBandwidthProcessList list = List();
  ASSERT_EQ(list.count, kQuvNetBandwidthProcessMax);
  ASSERT_GE(list.current, 0);
  EXPECT_EQ(list.process[list.current], self);
  // Each id must be strictly greater than the one before it.
  for (int i = 1; i < list.count; ++i) EXPECT_LT(list.process[i - 1], list.process[i]);

  // A new process no longer fits; listed processes, process 0 and clearing still work.
  const uint32_t extra = 0x7FFFFFF0;
  // A set policy for a 33rd process is refused, while a clearing write for it is stored but takes
  // no list entry.
  EXPECT_EQ(Write(1, extra, bw::kPolicyFlagSet), -platform::kENOSPC);
  EXPECT_EQ(Write(1, extra, 0), 0);
  EXPECT_EQ(Write(1, list.process[0], bw::kPolicyFlagSet), 0);
  // Process 0 never enters the list, so it is never refused.
  EXPECT_EQ(Write(16, 0, bw::kPolicyFlagSet), 0);
  EXPECT_EQ(Write(0, list.process[0], 0), 0);
  // Policy 1, set three lines above, keeps process[0] listed after its policy 0 is cleared.
  EXPECT_EQ(List().count, kQuvNetBandwidthProcessMax);  // still holds policy 1
  EXPECT_EQ(Write(1, list.process[0], 0), 0);
  EXPECT_EQ(List().count, kQuvNetBandwidthProcessMax - 1);
  // Clearing process[0]'s last set policy freed an entry, so extra now fits.
  EXPECT_EQ(Write(1, extra, bw::kPolicyFlagSet), 0);

  // Clears policy 0 for every listed process, including the caller's unset one, then extra's
  // policy 1 and system policy 16. The results are not checked.
  for (int i = 0; i < list.count; ++i) Write(0, list.process[i], 0);
  Write(1, extra, 0);
  Write(16, 0, 0);
  list = List();
  EXPECT_EQ(list.count, 1);
  EXPECT_EQ(list.current, 0);
  EXPECT_EQ(list.process[0], self);
}

TEST(Bwctl, InjectedFailureHitsTheChosenCallOnce) {
  QuvNetBandwidthProcessList list;
  bw::InjectFailure(pi::kControlProcessListRead, 2, platform::kEIO);
  // A different code leaves the skip count untouched, even though this call fails its own argument
  // check.
  EXPECT_EQ(bw::Control(-1, pi::kControlPolicyRead, nullptr, 0), -platform::kEINVAL);  // other code
  EXPECT_EQ(bw::Control(-1, pi::kControlProcessListRead, &list, sizeof list), 0);
  EXPECT_EQ(bw::Control(-1, pi::kControlProcessListRead, &list, sizeof list), 0);
  EXPECT_EQ(bw::Control(-1, pi::kControlProcessListRead, &list, sizeof list), -platform::kEIO);
  // The injection is used up, so the next read succeeds.
  EXPECT_EQ(bw::Control(-1, pi::kControlProcessListRead, &list, sizeof list), 0);
}

}  // namespace
