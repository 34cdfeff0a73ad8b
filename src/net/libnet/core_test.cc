#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "net/libnet/libnet_internal.h"
#include "platform/net.h"

namespace {

// Runs in a fresh copy of the test binary, so that nothing has started the library yet.
void CallsBeforeInit() {
  bool ok = true;
  auto check = [&](bool c, const char* what) {
    if (!c) {
      fprintf(stderr, "failed: %s\n", what);
      ok = false;
    }
  };
  *quvNetErrnoLoc() = 77;
  check(quvNetSocket("x", 2, 1, 0) == kQuvNetErrorNotInitialized, "socket code");
  check(*quvNetErrnoLoc() == 77, "socket leaves errno");
  check(quvNetSend(0, "a", 1, 0) == kQuvNetErrorNotInitialized, "send code");
  check(*quvNetErrnoLoc() == 77, "send leaves errno");
  check(quvNetGetNameToIndex(1) == kQuvNetErrorNotInitialized, "name-to-index code");
  check(*quvNetErrnoLoc() == 200, "name-to-index errno 200");
  *quvNetErrnoLoc() = 0;
  check(quvNetPoolCreate("p", 4096, 0) == kQuvNetErrorNotInitialized, "pool code");
  check(*quvNetErrnoLoc() == 200, "pool errno 200");
  uint8_t mac[6] = {};
  char text[18];
  *quvNetErrnoLoc() = 0;
  check(quvNetEtherNtostr(mac, text, sizeof text) == kQuvNetErrorNotInitialized, "ether code");
  check(*quvNetErrnoLoc() == 200, "ether errno 200");
  check(quvNetUsleep(0) == kQuvNetErrorNotInitialized, "usleep");
  // Conversions need no start.
  uint32_t a = 0;
  check(quvNetInetPton(2, "10.0.0.1", &a) == 1, "pton works before init");
  check(platform::net::KeyHandOvers().count == 0, "no key before init");
  // And the library starts afterwards.
  check(quvNetInit() == 0, "init");
  check(quvNetSocket("x", 2, 1, 0) >= 0, "socket after init");
  std::exit(ok ? 0 : 1);
}

TEST(LibnetStartDeathTest, CallsBeforeInitReportNotInitialized) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CallsBeforeInit(), testing::ExitedWithCode(0), "");
}

// Also in a fresh process: clients that start the library at the same moment.
void ConcurrentFirstInits() {
  std::atomic<int> go{0}, failures{0};
  std::thread threads[8];
  for (auto& t : threads) {
    t = std::thread([&] {
      while (!go.load()) {
      }
      if (quvNetInit() != 0) failures++;
      // Whatever thread returned first, the library is fully up for it.
      unsigned r;
      if (quvNetGetRandom(&r) != 0) failures++;
    });
  }
  go = 1;
  for (auto& t : threads) t.join();
  bool ok = failures.load() == 0 && platform::net::KeyHandOvers().count == 1;
  std::exit(ok ? 0 : 1);
}

TEST(LibnetStartDeathTest, ConcurrentFirstInitsStartOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ConcurrentFirstInits(), testing::ExitedWithCode(0), "");
}

TEST(LibnetStart, InitIsIdempotentAndTermDoesNothing) {
  ASSERT_EQ(quvNetInit(), 0);
  LibnetPool* main = libnet_pool_get_main();
  int32_t free_after_first = main->free_bytes;
  int keys = platform::net::KeyHandOvers().count;
  EXPECT_EQ(keys, 1);
  EXPECT_TRUE(platform::net::KeyHandOvers().last_nonzero);
  // The main pool holds the pool table and the interface snapshots, nothing else.
  EXPECT_LT(free_after_first, 32768 - 1360);

  EXPECT_EQ(quvNetInit(), 0);
  EXPECT_EQ(main->free_bytes, free_after_first);
  EXPECT_EQ(platform::net::KeyHandOvers().count, keys);
  EXPECT_EQ(quvNetTerm(), 0);
  int s = quvNetSocket("after_term", 2, 1, 0);
  EXPECT_GE(s, 0);
  EXPECT_EQ(quvNetSocketClose(s), 0);
}

TEST(LibnetErrors, MakeErrno) {
  struct Case {
    int result;
    int errno_after;
  } cases[] = {
      {kQuvNetErrorNotInitialized, 200},
      {kQuvNetErrorNoMemory, 201},
      {kQuvNetErrorInvalid, 22},
      {kQuvNetErrorWouldBlock, 35},
      {int32_t(0x80431068), 205},  // another library's code
      {int32_t(0x80020016), 205},
      {0, 99},  // success leaves errno alone
      {17, 99},
  };
  for (const auto& c : cases) {
    *quvNetErrnoLoc() = 99;
    EXPECT_EQ(libnet_make_errno(c.result), c.result);
    EXPECT_EQ(*quvNetErrnoLoc(), c.errno_after) << std::hex << c.result;
  }
}

TEST(LibnetErrors, PlatformResultsMapToCodes) {
  struct Case {
    int platform_result;
    int code;
    int errno_after;
  } cases[] = {
      {-9, kQuvNetErrorBadDescriptor, 9},
      {-38, kQuvNetErrorBadDescriptor, 9},   // not a socket reads as bad descriptor
      {-167, kQuvNetErrorInterrupted, 4},    // aborted
      {-35, kQuvNetErrorWouldBlock, 35},
      {-61, kQuvNetErrorRefused, 61},
      {int32_t(0x80431068), int32_t(0x80431068), 205},  // a whole code passes through
  };
  for (const auto& c : cases) {
    EXPECT_EQ(libnet_map_result(c.platform_result), c.code) << c.platform_result;
    EXPECT_EQ(*quvNetErrnoLoc(), c.errno_after) << c.platform_result;
  }
}

TEST(LibnetErrors, InterruptedPlatformCallsAreRepeated) {
  ASSERT_EQ(quvNetInit(), 0);
  int calls = 0;
  int r = libnet_syscall([&] { return ++calls < 4 ? -4 : 42; });
  EXPECT_EQ(r, 42);
  EXPECT_EQ(calls, 4);
  calls = 0;
  r = libnet_syscall([&] { return ++calls < 3 ? -4 : -167; });
  EXPECT_EQ(r, kQuvNetErrorInterrupted);
  EXPECT_EQ(calls, 3);  // "aborted" ends the call; it is not retried like "interrupted"
}

TEST(LibnetLock, NestsInTheOwnerAndExcludesOthers) {
  ASSERT_EQ(quvNetInit(), 0);
  EXPECT_EQ(libnet_lock_owner(), -1);
  EXPECT_EQ(libnet_enter(), 1);
  EXPECT_EQ(libnet_lock_owner(), int32_t(libnet_thread_get_id()));
  // A locked public call inside a locked section of the same thread.
  unsigned r = 0;
  EXPECT_EQ(quvNetGetRandom(&r), 0);
  EXPECT_EQ(libnet_lock_depth(), 1);

  std::atomic<int> other_done{0};
  std::thread other([&] {
    unsigned v;
    quvNetGetRandom(&v);
    other_done = 1;
  });
  // The other thread cannot get in while this one holds the lock.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(other_done.load(), 0);
    usleep(1000);
  }
  EXPECT_EQ(libnet_leave(7), 7);
  other.join();
  EXPECT_EQ(other_done.load(), 1);
  EXPECT_EQ(libnet_lock_owner(), -1);
  EXPECT_EQ(libnet_lock_depth(), 0);
}

TEST(LibnetControl, ArgumentRules) {
  ASSERT_EQ(quvNetInit(), 0);
  uint32_t word = 0;
  *quvNetErrnoLoc() = 0;
  EXPECT_EQ(quvNetControl(-1, -1, 20, &word, 4), kQuvNetErrorInvalid);
  EXPECT_EQ(*quvNetErrnoLoc(), 22);
  EXPECT_EQ(quvNetControl(1, 3, 20, &word, 4), kQuvNetErrorInvalid);
  EXPECT_EQ(quvNetGetNameToIndex(-1), kQuvNetErrorInvalid);
  EXPECT_EQ(quvNetGetNameToIndex(10), kQuvNetErrorInvalid);
  // The host has no "pppoe0".
  EXPECT_EQ(quvNetGetNameToIndex(9), kQuvNetErrorNoInterface);
  EXPECT_EQ(*quvNetErrnoLoc(), 0xA4);
  EXPECT_EQ(quvNetControl(9, 0, 20, &word, 4), kQuvNetErrorNoInterface);
}

TEST(LibnetControl, SecureSeedComesFromTheKernel) {
  ASSERT_EQ(quvNetInit(), 0);
  // Four draws of 32 random bits: all equal (or all zero) would mean a constant source.
  uint32_t seeds[4];
  for (auto& s : seeds) s = libnet_get_secure_seed();
  bool all_same = seeds[0] == seeds[1] && seeds[1] == seeds[2] && seeds[2] == seeds[3];
  EXPECT_FALSE(all_same);
}

}  // namespace
