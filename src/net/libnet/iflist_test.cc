/*
 * Tests the interface table, kernel interface listing, counter increments and hardware address
 * lookup against the NetifTest fixture, whose ns_ adds links and runs shell commands in a test
 * namespace. It also tests the event callbacks. Record stores every delivery in a Seen and hands
 * back bits & keep as still pending. WaitUntil calls quvNetEventCallbackWaitCB repeatedly, and the
 * tests use it to wait until a given bit has reached a given registration. Registrations belong to
 * the thread that made them, so each test destroys what it created before it ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "net/libnet/netif_test_support.h"
#include "platform/clock.h"
#include "tests/support/clock_drive.h"

namespace {

using netif_test::NetifTest;
namespace pi = platform::iflist;

// Each bad number is checked with errno cleared first, so the expected value can only have been
// stored by that call.
TEST(LibnetIfName, FixedTableAndOutOfRange) {
  const char* names[] = {"lo0",   "eth0", "eth1", "dbg0",   "wlan0",
                         "wlan1", "gbe0", "bt0",  "phone0", "pppoe0"};
  for (int i = 0; i < 10; ++i) EXPECT_STREQ(quvNetGetIfName(i), names[i]);
  for (int bad : {-1, 10, 1000}) {
    *quvNetErrnoLoc() = 0;
    EXPECT_STREQ(quvNetGetIfName(bad), "");
    EXPECT_EQ(*quvNetErrnoLoc(), 22);
  }
}

// Before wlan0 exists, the existence form (null, 0) returns 0. The forms (null, 1) and (record, 2)
// are refused whether or not the interface exists.
TEST_F(NetifTest, ExistenceTestAndNamesByNumber) {
  EXPECT_EQ(quvNetGetIfList(kQuvNetIfWlan0, nullptr, 0), 0);
  EXPECT_EQ(quvNetGetIfList(kQuvNetIfWlan0, nullptr, 1), kQuvNetErrorInvalid);
  QuvNetIfRecord r;
  EXPECT_EQ(quvNetGetIfList(kQuvNetIfWlan0, &r, 2), kQuvNetErrorInvalid);
  ASSERT_TRUE(ns_.AddLink("wlan0", "", ""));
  ASSERT_TRUE(ns_.AddLink("pppoe0", "", ""));
  EXPECT_EQ(quvNetGetIfList(kQuvNetIfWlan0, nullptr, 0), 1);
  ASSERT_EQ(quvNetGetIfList(kQuvNetIfWlan0, &r, 1), 1);
  EXPECT_STREQ(r.name, "wlan0");
  // The record's kernel index must agree with the name-to-index lookup for the same library
  // number.
  EXPECT_EQ(int(r.index), quvNetGetNameToIndex(kQuvNetIfWlan0));

  // The kernel's order: lo0, then the interfaces as they were made.
  int numbers[10];
  // lo0, eth0, wlan0 and pppoe0 are the table names the kernel now lists, giving numbers 0, 1, 4
  // and 9 in kernel order.
  ASSERT_EQ(quvNetGetIfnameNumList(numbers, 10, 1), 4);
  EXPECT_EQ(std::vector<int>(numbers, numbers + 4), (std::vector<int>{0, 1, 4, 9}));
  // Any which other than 1 drops lo0 and pppoe0, leaving eth0 and wlan0.
  ASSERT_EQ(quvNetGetIfnameNumList(numbers, 10, 0), 2);
  EXPECT_EQ(std::vector<int>(numbers, numbers + 2), (std::vector<int>{1, 4}));
  // A count of 1 stops the walk after the first number written.
  ASSERT_EQ(quvNetGetIfnameNumList(numbers, 1, 1), 1);
  EXPECT_EQ(numbers[0], 0);
  EXPECT_EQ(quvNetGetIfnameNumList(nullptr, 1, 1), kQuvNetErrorInvalid);
  EXPECT_EQ(quvNetGetIfnameNumList(numbers, 0, 1), kQuvNetErrorInvalid);

  // The whole list.
  QuvNetIfRecord all[10];
  // kQuvNetIfAll returns one record per kernel interface; the record count here is four, two of
  // them added above.
  ASSERT_EQ(quvNetGetIfList(kQuvNetIfAll, all, 10), 4);
  EXPECT_STREQ(all[0].name, "lo0");
  EXPECT_EQ(all[0].type, pi::kIfTypeLoopback);
  EXPECT_STREQ(all[1].name, "eth0");
  EXPECT_EQ(all[1].type, pi::kIfTypeEthernet);
  EXPECT_TRUE(all[1].flags & pi::kIfFlagUp);
  EXPECT_EQ(all[1].link, 1u);
  EXPECT_EQ(all[1].mtu, 1500u);
  EXPECT_EQ(all[1].addresses[0].address, netif_test::Ip("10.77.0.1"));
  EXPECT_EQ(all[1].addresses[0].netmask, netif_test::Ip("255.255.255.0"));
  EXPECT_EQ(all[1].addresses[0].broadcast, netif_test::Ip("10.77.0.255"));
  EXPECT_EQ(all[1].addresses[1].address, 0u);
  // A smaller count caps the listing at that many records.
  EXPECT_EQ(quvNetGetIfList(kQuvNetIfAll, all, 2), 2);
}

// The address must equal the fixture's eth0 address. Deleting eth0 then turns the lookup into
// kQuvNetErrorNoInterface instead of a kernel error.
TEST_F(NetifTest, HardwareAddressOfEth0) {
  uint8_t mac[6] = {};
  ASSERT_EQ(quvNetGetMacAddress(mac, 0), 0);
  EXPECT_EQ(0, std::memcmp(mac, netif_test::kEth0Mac.data(), 6));
  EXPECT_EQ(quvNetGetMacAddress(mac, 1), kQuvNetErrorInvalid);
  EXPECT_EQ(quvNetGetMacAddress(nullptr, 0), kQuvNetErrorInvalid);
  ASSERT_EQ(ns_.Shell("ip -n $NS link del eth0"), 0);
  EXPECT_EQ(quvNetGetMacAddress(mac, 0), kQuvNetErrorNoInterface);
}

// Out-of-range counts, numbers and a null output are refused before the snapshot is touched. The
// first valid call only primes the snapshot, so the values after the ping are differences.
TEST_F(NetifTest, CountersMoveAfterAPingAndRestartWithTheInterface) {
  QuvNetIfCounters c;
  EXPECT_EQ(quvNetGetIfListOnce(kQuvNetIfEth0, &c, 2), kQuvNetErrorInvalid);
  EXPECT_EQ(quvNetGetIfListOnce(10, &c, 1), kQuvNetErrorInvalid);
  EXPECT_EQ(quvNetGetIfListOnce(kQuvNetIfEth0, nullptr, 1), kQuvNetErrorInvalid);
  ASSERT_EQ(quvNetGetIfListOnce(kQuvNetIfEth0, &c, 1), 0);  // the snapshot starts here
  ASSERT_TRUE(Ping());
  ASSERT_EQ(quvNetGetIfListOnce(kQuvNetIfEth0, &c, 1), 0);
  // One echo frame (98 bytes) each way, and an address resolution frame (42 bytes) before it.
  EXPECT_GE(c.counters[0], 2u);
  EXPECT_GE(c.counters[1], 2u);
  EXPECT_GE(c.counters[2], 98u + 42u);
  EXPECT_GE(c.counters[3], 98u + 42u);
  // An upper bound shows these are increments since the previous call, not totals since the
  // interface was made.
  EXPECT_LT(c.counters[0], 10u);
  // A second call with no traffic between them must report no change in any counter.
  ASSERT_EQ(quvNetGetIfListOnce(kQuvNetIfEth0, &c, 1), 0);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(uint64_t(c.counters[i]), 0u) << i;

  // Made again, the interface counts from zero: the kernel flags the restart and the increments
  // are the new absolute values instead of a wrapped difference.
  ASSERT_EQ(ns_.Shell("ip -n $NS link del eth0"), 0);
  ASSERT_TRUE(AddEth0());
  ASSERT_TRUE(Ping());
  ASSERT_EQ(quvNetGetIfListOnce(kQuvNetIfEth0, &c, 1), 0);
  EXPECT_GE(c.counters[0], 2u);
  EXPECT_LT(c.counters[0], 10u);
  EXPECT_LT(c.counters[2], 10000u);
  EXPECT_GE(c.counter32, 1u);  // carrier changes of the new pair

  // An absent interface reads as zeros.
  ASSERT_EQ(quvNetGetIfListOnce(kQuvNetIfWlan1, &c, 1), 0);
  // wlan1's slot has never held readings, so an absent wlan1 gives zero minus zero for every
  // counter.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(uint64_t(c.counters[i]), 0u) << i;
}

// --- Event callbacks -----------------------------------------------------------------------------

struct Seen {
  // Each delivery as (number, bits), in arrival order.
  std::vector<std::pair<int, uint64_t>> events;
  uint64_t keep = 0;  // bits handed back as still pending
  // The wait_record of the most recent delivery.
  void* wait_record = nullptr;
};

// Matches the callback shape quvNetEventCallbackCreate takes. The return value is the set of bits
// to keep pending; PendingBitsStayUntilAcknowledged relies on this.
uint64_t Record(int number, uint64_t bits, void* argument, void* wait_record) {
  auto* seen = static_cast<Seen*>(argument);
  seen->events.push_back({number, bits});
  seen->wait_record = wait_record;
  return bits & seen->keep;
}

// Waits in rounds of 100 ms until `pred` holds (at most 50 rounds).
template <class Pred>
bool WaitUntil(Pred pred, void* wait_record = nullptr) {
  // Each round waits up to 100000 µs, so a false predicate gives up after about 5 seconds.
  for (int i = 0; i < 50 && !pred(); ++i) quvNetEventCallbackWaitCB(100000, wait_record, 0);
  return pred();
}

// True if any delivery for number carried bit.
bool Has(const Seen& s, int number, uint64_t bit) {
  for (auto& [n, b] : s.events)
    if (n == number && (b & bit)) return true;
  return false;
}

// Waiting without a registration is refused with kQuvNetErrorNoRegistration. Create refuses a null
// callback, nonzero flags and number 10. GetError and Destroy on a number with no registration are
// refused as invalid.
TEST_F(NetifTest, WaitWithoutRegistrationAndArgumentChecks) {
  EXPECT_EQ(quvNetEventCallbackWaitCB(0, nullptr, 0), kQuvNetErrorNoRegistration);
  Seen seen;
  EXPECT_EQ(quvNetEventCallbackCreate(1, nullptr, &seen, 0), kQuvNetErrorInvalid);
  EXPECT_EQ(quvNetEventCallbackCreate(1, Record, &seen, 1), kQuvNetErrorInvalid);
  EXPECT_EQ(quvNetEventCallbackCreate(10, Record, &seen, 0), kQuvNetErrorInvalid);
  unsigned status;
  EXPECT_EQ(quvNetEventCallbackGetError(1, &status, 0), kQuvNetErrorInvalid);
  EXPECT_EQ(quvNetEventCallbackDestroy(1, 0), kQuvNetErrorInvalid);

  // Another thread's registration does not count for this one.
  ASSERT_EQ(quvNetEventCallbackCreate(1, Record, &seen, 0), 0);
  std::atomic<int> other{0};
  // The wait runs on a fresh thread that has made no registration, so it must fail even though
  // this thread holds one.
  std::thread([&] { other = quvNetEventCallbackWaitCB(0, nullptr, 0); }).join();
  EXPECT_EQ(other.load(), kQuvNetErrorNoRegistration);
  EXPECT_EQ(quvNetEventCallbackDestroy(1, 0), 0);
}

TEST_F(NetifTest, IdleWaitReturnsZeroAfterTheTimeOut) {
  Seen seen;
  ASSERT_EQ(quvNetEventCallbackCreate(1, Record, &seen, 0), 0);
  // Nothing happens on the link, so a wait with a 100000 µs time-out must end with 0 and deliver
  // nothing.
  EXPECT_EQ(quvtest::ReturnsAfter(100000,
                                  [&] { return quvNetEventCallbackWaitCB(100000, nullptr, 0); }),
            0);
  platform::clock::Reset();
  EXPECT_TRUE(seen.events.empty());
  // With nothing pending, a zero time-out returns the handler's "nothing" at once.
  EXPECT_EQ(quvNetEventCallbackWaitCB(0, nullptr, 0), kQuvNetErrorNoInterface);
  // A negative time-out is refused.
  EXPECT_EQ(quvNetEventCallbackWaitCB(-1, nullptr, 0), kQuvNetErrorInvalid);
  EXPECT_EQ(quvNetEventCallbackDestroy(1, 0), 0);
}

// A second registration for the same number on the same thread is refused with kQuvNetErrorExists.
// The first registration keeps receiving. The wait_record given to the wait reaches the callback
// unchanged.
TEST_F(NetifTest, DuplicateRegistrationKeepsTheFirstWorking) {
  Seen seen, second;
  ASSERT_EQ(quvNetEventCallbackCreate(1, Record, &seen, 0), 0);
  EXPECT_EQ(quvNetEventCallbackCreate(1, Record, &second, 0), kQuvNetErrorExists);
  ASSERT_EQ(ns_.Shell("ip -n $PEER link set p-eth0 down"), 0);
  int marker = 0;
  EXPECT_TRUE(WaitUntil([&] { return Has(seen, 1, pi::kEventLinkDown); }, &marker));
  EXPECT_EQ(seen.wait_record, &marker);
  EXPECT_TRUE(second.events.empty());
  EXPECT_EQ(quvNetEventCallbackDestroy(1, 0), 0);
}

// Taking the peer end of eth0 down and up must produce a link-down and then a link-up delivery for
// number 1.
TEST_F(NetifTest, CarrierDownAndUpOnThePeerReachTheCallback) {
  Seen seen;
  ASSERT_EQ(quvNetEventCallbackCreate(1, Record, &seen, 0), 0);
  ASSERT_EQ(ns_.Shell("ip -n $PEER link set p-eth0 down"), 0);
  ASSERT_TRUE(WaitUntil([&] { return Has(seen, 1, pi::kEventLinkDown); }));
  ASSERT_EQ(ns_.Shell("ip -n $PEER link set p-eth0 up"), 0);
  ASSERT_TRUE(WaitUntil([&] { return Has(seen, 1, pi::kEventLinkUp); }));
  EXPECT_EQ(seen.events.front().first, 1);
  EXPECT_EQ(quvNetEventCallbackDestroy(1, 0), 0);
}

// With keep set to all ones, the callback hands every bit back as pending. Once keep is cleared,
// one zero time-out wait delivers them again and returns 0. The next wait finds nothing and
// returns kQuvNetErrorNoInterface.
TEST_F(NetifTest, PendingBitsStayUntilAcknowledged) {
  Seen seen;
  seen.keep = ~uint64_t(0);
  ASSERT_EQ(quvNetEventCallbackCreate(1, Record, &seen, 0), 0);
  ASSERT_EQ(ns_.Shell("ip -n $PEER link set p-eth0 down"), 0);
  ASSERT_TRUE(WaitUntil([&] { return !seen.events.empty(); }));
  // Handed back as pending: delivered again by a draining wait, until the callback consumes them.
  size_t before = seen.events.size();
  seen.keep = 0;
  EXPECT_EQ(quvNetEventCallbackWaitCB(0, nullptr, 0), 0);
  ASSERT_EQ(seen.events.size(), before + 1);
  EXPECT_EQ(seen.events.back().second & pi::kEventLinkDown, pi::kEventLinkDown);
  EXPECT_EQ(quvNetEventCallbackWaitCB(0, nullptr, 0), kQuvNetErrorNoInterface);
  EXPECT_EQ(seen.events.size(), before + 1);
  EXPECT_EQ(quvNetEventCallbackDestroy(1, 0), 0);
}

// Four threads each hold a registration for number 1 until released. A fifth registration for the
// same number, from this thread, is refused with kQuvNetErrorExists while they hold theirs. Once
// they have destroyed theirs, it succeeds.
TEST_F(NetifTest, RegistrationLimitOfFourOtherThreads) {
  std::atomic<int> ready{0}, release{0};
  std::vector<std::thread> threads;
  // Every result starts at 1, so a thread that never wrote its result fails the checks below.
  std::vector<int> results(5, 1);
  Seen seen[5];
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      results[i] = quvNetEventCallbackCreate(1, Record, &seen[i], 0);
      ++ready;
      while (!release) std::this_thread::yield();
      quvNetEventCallbackDestroy(1, 0);
    });
  }
  while (ready < 4) std::this_thread::yield();
  // Runs only after all four threads have registered, because the loop above waits for ready to
  // reach 4.
  results[4] = quvNetEventCallbackCreate(1, Record, &seen[4], 0);
  // Other interfaces are not limited by it.
  EXPECT_EQ(quvNetEventCallbackCreate(kQuvNetIfAll, Record, &seen[4], 0), 0);
  release = 1;
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(results[i], 0);
  EXPECT_EQ(results[4], kQuvNetErrorExists);
  EXPECT_EQ(quvNetEventCallbackCreate(1, Record, &seen[4], 0), 0);
  EXPECT_EQ(quvNetEventCallbackDestroy(1, 0), 0);
  EXPECT_EQ(quvNetEventCallbackDestroy(kQuvNetIfAll, 0), 0);
}

// The wlan0 registration is made while wlan0 is absent and still succeeds. It starts getting
// deliveries only after the all-interfaces registration has seen the interface attach. After wlan0
// is deleted, both can still be destroyed without error.
TEST_F(NetifTest, InterfaceThatAppearsAfterRegistration) {
  Seen all, wlan;
  ASSERT_EQ(quvNetEventCallbackCreate(kQuvNetIfWlan0, Record, &wlan, 0), 0);  // absent: unregistered
  ASSERT_EQ(quvNetEventCallbackCreate(kQuvNetIfAll, Record, &all, 0), 0);
  ASSERT_TRUE(ns_.AddLink("wlan0", "", ""));
  // The all-interfaces registration hears of it; its wait's topology check registers wlan0.
  ASSERT_TRUE(WaitUntil([&] { return Has(all, kQuvNetIfAll, pi::kEventAttached); }));
  ASSERT_EQ(ns_.Shell("ip -n $PEER link set p-wlan0 down"), 0);
  // The peer end named p-wlan0 is used to drop wlan0's carrier, as p-eth0 is for eth0.
  ASSERT_TRUE(WaitUntil([&] { return Has(wlan, kQuvNetIfWlan0, pi::kEventLinkDown); }));
  // And when it goes, the registration is dropped again until it comes back.
  ASSERT_EQ(ns_.Shell("ip -n $NS link del wlan0"), 0);
  ASSERT_TRUE(WaitUntil([&] { return Has(all, kQuvNetIfAll, pi::kEventDetached); }));
  EXPECT_EQ(quvNetEventCallbackDestroy(kQuvNetIfWlan0, 0), 0);
  EXPECT_EQ(quvNetEventCallbackDestroy(kQuvNetIfAll, 0), 0);
}

}  // namespace
