#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "net/libnet/libnet_test_support.h"
#include "net/libnet/quv_net.h"
#include "platform/clock.h"
#include "tests/support/clock_drive.h"
#include "tests/support/temp_root.h"

namespace {

namespace pn = platform::net;
using libnet_test::Listener;
using libnet_test::Loopback;
using libnet_test::Pair;
using libnet_test::Sa;

class EpollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(quvNetInit(), 0);
    ep_ = quvNetEpollCreate("test_epoll", 0);
    ASSERT_GE(ep_, 0);
  }
  void TearDown() override {
    EXPECT_EQ(quvNetEpollDestroy(ep_), 0);
    platform::clock::Reset();
  }

  int Add(int fd, uint32_t events, uint32_t data, int op = kQuvNetEpollAdd) {
    QuvNetEpollEvent ev{};
    ev.events = events;
    ev.data.u64 = 0xFFFFFFFF00000000ull | data;  // only the first 4 bytes are registered
    return quvNetEpollControl(ep_, op, fd, &ev);
  }

  int Udp() {
    int s = quvNetSocket("test_udp", pn::kAfInet, pn::kSockDgram, 0);
    QuvNetSockaddrIn a = Loopback(0);
    EXPECT_EQ(quvNetBind(s, Sa(a), sizeof a), 0);
    return s;
  }

  // Sends one datagram to the UDP socket s so that it becomes readable.
  void Poke(int s) {
    QuvNetSockaddrIn a{};
    unsigned len = sizeof a;
    ASSERT_EQ(quvNetGetsockname(s, reinterpret_cast<QuvNetSockaddr*>(&a), &len), 0);
    int t = quvNetSocket("test_poke", pn::kAfInet, pn::kSockDgram, 0);
    ASSERT_EQ(quvNetSendto(t, "x", 1, 0, Sa(a), sizeof a), 1);
    quvNetSocketClose(t);
  }

  quvtest::TempRoot root_;
  int ep_ = -1;
};

TEST_F(EpollTest, CreateRefusesNullNameAndFlags) {
  EXPECT_EQ(quvNetEpollCreate(nullptr, 0), kQuvNetErrorInvalid);
  EXPECT_EQ(quvNetEpollCreate("x", 1), kQuvNetErrorInvalid);
  EXPECT_EQ(*quvNetErrnoLoc(), 22);
}

TEST_F(EpollTest, BothDirectionsGiveOneRecord) {
  Pair p;
  ASSERT_EQ(quvNetSend(p.client, "hi", 2, 0), 2);
  ASSERT_EQ(Add(p.server, kQuvNetEpollIn | kQuvNetEpollOut, 0xA1B2C3D4), 0);
  QuvNetEpollEvent out[4];
  ASSERT_EQ(quvNetEpollWait(ep_, out, 4, 1000000), 1);
  EXPECT_EQ(out[0].events, kQuvNetEpollIn | kQuvNetEpollOut);
  EXPECT_EQ(out[0].descriptor, uint64_t(p.server));
  EXPECT_EQ(out[0].data.u64, 0xA1B2C3D4ull);  // the other 4 bytes come back zero
  EXPECT_EQ(out[0].reserved, 0u);
}

TEST_F(EpollTest, AddingTwiceFailsAndKeepsTheRegistration) {
  int s = Udp();
  ASSERT_EQ(Add(s, kQuvNetEpollIn, 7), 0);
  EXPECT_EQ(Add(s, kQuvNetEpollIn, 8), kQuvNetErrorExists);
  EXPECT_EQ(Add(s, kQuvNetEpollOut, 9), kQuvNetErrorExists);
  EXPECT_EQ(*quvNetErrnoLoc(), 17);
  Poke(s);
  QuvNetEpollEvent out[2];
  ASSERT_EQ(quvNetEpollWait(ep_, out, 2, 1000000), 1);
  EXPECT_EQ(out[0].events, kQuvNetEpollIn);  // still read only, with the first user data
  EXPECT_EQ(out[0].data.u32, 7u);
  quvNetSocketClose(s);
}

TEST_F(EpollTest, DeleteSucceedsOnceWhateverTheDirections) {
  for (uint32_t events : {kQuvNetEpollIn, kQuvNetEpollOut, kQuvNetEpollIn | kQuvNetEpollOut}) {
    int s = Udp();
    ASSERT_EQ(Add(s, events, 1), 0);
    EXPECT_EQ(quvNetEpollControl(ep_, kQuvNetEpollDelete, s, nullptr), 0) << events;
    EXPECT_EQ(quvNetEpollControl(ep_, kQuvNetEpollDelete, s, nullptr), kQuvNetErrorBadDescriptor)
        << events;
    quvNetSocketClose(s);
  }
}

TEST_F(EpollTest, ModifyOfAnUnregisteredDescriptorRegistersIt) {
  int s = Udp();
  ASSERT_EQ(Add(s, kQuvNetEpollOut, 5, kQuvNetEpollModify), 0);
  QuvNetEpollEvent out[2];
  ASSERT_EQ(quvNetEpollWait(ep_, out, 2, 0), 1);
  EXPECT_EQ(out[0].events, kQuvNetEpollOut);
  EXPECT_EQ(out[0].data.u32, 5u);
  // Modify replaces directions and user data.
  ASSERT_EQ(Add(s, kQuvNetEpollIn, 6, kQuvNetEpollModify), 0);
  EXPECT_EQ(quvNetEpollWait(ep_, out, 2, 0), 0);
  Poke(s);
  ASSERT_EQ(quvNetEpollWait(ep_, out, 2, 0), 1);
  EXPECT_EQ(out[0].events, kQuvNetEpollIn);
  EXPECT_EQ(out[0].data.u32, 6u);
  quvNetSocketClose(s);
  // A closed descriptor fails in the kernel's add.
  EXPECT_EQ(Add(s, kQuvNetEpollIn, 6, kQuvNetEpollModify), kQuvNetErrorBadDescriptor);
}

TEST_F(EpollTest, ControlArgumentRules) {
  int s = Udp();
  QuvNetEpollEvent ev{};
  EXPECT_EQ(quvNetEpollControl(ep_, kQuvNetEpollAdd, s, nullptr), kQuvNetErrorInvalid);
  EXPECT_EQ(quvNetEpollControl(ep_, kQuvNetEpollAdd, s, &ev), kQuvNetErrorInvalid);  // no events
  EXPECT_EQ(quvNetEpollControl(ep_, kQuvNetEpollModify, s, &ev), kQuvNetErrorInvalid);
  EXPECT_EQ(quvNetEpollControl(ep_, kQuvNetEpollDelete, s, &ev), kQuvNetErrorInvalid);
  EXPECT_EQ(quvNetEpollControl(ep_, 4, s, &ev), kQuvNetErrorInvalid);
  // Events without a direction register nothing and succeed.
  ev.events = kQuvNetEpollError;
  EXPECT_EQ(quvNetEpollControl(ep_, kQuvNetEpollAdd, s, &ev), 0);
  EXPECT_EQ(quvNetEpollControl(ep_, kQuvNetEpollDelete, s, nullptr), kQuvNetErrorBadDescriptor);
  quvNetSocketClose(s);
}

TEST_F(EpollTest, TimeOutRunsOnTheDaemonClock) {
  QuvNetEpollEvent out[1];
  EXPECT_EQ(quvtest::ReturnsAfter(1500000, [&] { return quvNetEpollWait(ep_, out, 1, 1500000); }),
            0);
  // A poll returns with the clock standing still.
  EXPECT_EQ(quvtest::ReturnsAfter(0, [&] { return quvNetEpollWait(ep_, out, 1, 0); }), 0);
}

TEST_F(EpollTest, ThreeReadyWithRoomForTwo) {
  int s[3];
  for (int i = 0; i < 3; ++i) {
    s[i] = Udp();
    ASSERT_EQ(Add(s[i], kQuvNetEpollIn, uint32_t(100 + i)), 0);
    Poke(s[i]);
  }
  QuvNetEpollEvent out[2];
  ASSERT_EQ(quvNetEpollWait(ep_, out, 2, 1000000), 2);
  bool seen[3] = {};
  for (const auto& r : out) {
    ASSERT_GE(r.data.u32, 100u);
    ASSERT_LT(r.data.u32, 103u);
    EXPECT_EQ(r.descriptor, uint64_t(s[r.data.u32 - 100]));
    seen[r.data.u32 - 100] = true;
  }
  int missing = !seen[0] ? 0 : !seen[1] ? 1 : 2;
  ASSERT_FALSE(seen[missing]);
  // Still readable: the next wait reports the one left out.
  int n = quvNetEpollWait(ep_, out, 2, 0);
  ASSERT_GE(n, 1);
  EXPECT_EQ(out[0].descriptor, uint64_t(s[missing]));
  for (int fd : s) quvNetSocketClose(fd);
}

TEST_F(EpollTest, AbortWakesABlockedWait) {
  std::atomic<int> tid{0};
  std::atomic<int> result{0};
  std::thread waiter([&] {
    tid = libnet_test::ThreadId();
    QuvNetEpollEvent out[1];
    result = quvNetEpollWait(ep_, out, 1, -1);
  });
  libnet_test::WaitUntilAsleep(tid);
  EXPECT_EQ(quvNetEpollAbort(ep_, 0), 0);
  waiter.join();
  EXPECT_EQ(result.load(), int(0x80410104));
}

// A socket aborted while registered is reported as aborted alone (0x10) with its user data: at
// once to a blocked wait, and again at every wait while the abort stays on.
TEST_F(EpollTest, AbortOfARegisteredSocketWakesTheWaitAndStays) {
  struct Case {
    const char* what;
    uint32_t events;
  } cases[] = {
      {"read", kQuvNetEpollIn},
      {"write", kQuvNetEpollOut},
      {"both", kQuvNetEpollIn | kQuvNetEpollOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A connected stream socket with nothing to read and a full send queue: neither readable
    // nor writable, so only the abort can end the wait.
    Pair p;
    char chunk[65536] = {};
    int sent = 0;
    for (int i = 0; i < 4096 && sent >= 0; ++i)
      sent = quvNetSend(p.client, chunk, sizeof chunk, pn::kMsgDontWait);
    ASSERT_EQ(sent, kQuvNetErrorWouldBlock);
    ASSERT_EQ(Add(p.client, c.events, 0x5EED0001), 0);
    QuvNetEpollEvent out[4];
    ASSERT_EQ(quvNetEpollWait(ep_, out, 4, 0), 0);

    std::atomic<int> tid{0};
    std::atomic<int> result{0};
    QuvNetEpollEvent woken[4];
    std::thread waiter([&] {
      tid = libnet_test::ThreadId();
      // Bounded only so that a missed wake-up fails instead of hanging.
      result = quvNetEpollWait(ep_, woken, 4, 10000000);
    });
    libnet_test::WaitUntilAsleep(tid);
    ASSERT_EQ(quvNetSocketAbort(p.client, pn::kAbortRead | pn::kAbortWrite), 0);
    waiter.join();
    ASSERT_EQ(result.load(), 1);
    EXPECT_EQ(woken[0].events, kQuvNetEpollAborted);
    EXPECT_EQ(woken[0].descriptor, uint64_t(p.client));
    EXPECT_EQ(woken[0].data.u64, 0x5EED0001ull);
    // Level-triggered: the abort is reported again, and again.
    for (int round = 0; round < 2; ++round) {
      ASSERT_EQ(quvNetEpollWait(ep_, out, 4, 0), 1);
      EXPECT_EQ(out[0].events, kQuvNetEpollAborted);
      EXPECT_EQ(out[0].descriptor, uint64_t(p.client));
      EXPECT_EQ(out[0].data.u64, 0x5EED0001ull);
    }
    // Deregistered: nothing more.
    ASSERT_EQ(quvNetEpollControl(ep_, kQuvNetEpollDelete, p.client, nullptr), 0);
    EXPECT_EQ(quvNetEpollWait(ep_, out, 4, 0), 0);
  }
}

// A socket aborted before it is registered: a filter reports the abort of its own direction,
// and an aborted direction outweighs whatever else the socket is ready for. An idle UDP socket
// is writable and not readable.
TEST_F(EpollTest, AbortBeforeRegistrationIsReportedPerDirection) {
  struct Case {
    const char* what;
    uint32_t registered;
    int abort_flags;
    bool readable;
    uint32_t expected;  // 0: no record
  } cases[] = {
      {"read, both aborted", kQuvNetEpollIn, pn::kAbortRead | pn::kAbortWrite, false,
       kQuvNetEpollAborted},
      {"write, both aborted", kQuvNetEpollOut, pn::kAbortRead | pn::kAbortWrite, false,
       kQuvNetEpollAborted},
      {"read, write aborted", kQuvNetEpollIn, pn::kAbortWrite, false, 0},
      {"write, read aborted", kQuvNetEpollOut, pn::kAbortRead, false, kQuvNetEpollOut},
      {"both, read aborted", kQuvNetEpollIn | kQuvNetEpollOut, pn::kAbortRead, false,
       kQuvNetEpollAborted},
      {"both and readable, both aborted", kQuvNetEpollIn | kQuvNetEpollOut,
       pn::kAbortRead | pn::kAbortWrite, true, kQuvNetEpollAborted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int s = Udp();
    if (c.readable) Poke(s);
    ASSERT_EQ(quvNetSocketAbort(s, c.abort_flags), 0);
    ASSERT_EQ(Add(s, c.registered, 0x00C0FFEE), 0);
    QuvNetEpollEvent out[2];
    for (int round = 0; round < 2; ++round) {
      int n = quvNetEpollWait(ep_, out, 2, 0);
      if (c.expected == 0) {
        EXPECT_EQ(n, 0);
        continue;
      }
      ASSERT_EQ(n, 1);
      EXPECT_EQ(out[0].events, c.expected);
      EXPECT_EQ(out[0].descriptor, uint64_t(s));
      EXPECT_EQ(out[0].data.u64, 0x00C0FFEEull);
    }
    // Modified down to a direction that is not aborted, the abort is no longer reported.
    if (c.abort_flags == pn::kAbortRead) {
      ASSERT_EQ(Add(s, kQuvNetEpollOut, 0x00C0FFEE, kQuvNetEpollModify), 0);
      ASSERT_EQ(quvNetEpollWait(ep_, out, 2, 0), 1);
      EXPECT_EQ(out[0].events, kQuvNetEpollOut);
    }
    ASSERT_EQ(quvNetEpollControl(ep_, kQuvNetEpollDelete, s, nullptr), 0);
    EXPECT_EQ(quvNetEpollWait(ep_, out, 2, 0), 0);
    quvNetSocketClose(s);
  }
}

// Closing an aborted socket ends its registration with the abort; a later socket under the same
// number starts clean, whether or not the queue noticed the close in between.
TEST_F(EpollTest, CloseEndsTheAbortAndTheNumberStartsClean) {
  QuvNetEpollEvent out[2];
  int s = Udp();
  ASSERT_EQ(Add(s, kQuvNetEpollIn, 1), 0);
  ASSERT_EQ(quvNetSocketAbort(s, pn::kAbortRead | pn::kAbortWrite), 0);
  ASSERT_EQ(quvNetEpollWait(ep_, out, 2, 0), 1);
  quvNetSocketClose(s);
  EXPECT_EQ(quvtest::ReturnsAfter(200000, [&] { return quvNetEpollWait(ep_, out, 2, 200000); }), 0);
  EXPECT_EQ(quvNetEpollControl(ep_, kQuvNetEpollDelete, s, nullptr), kQuvNetErrorBadDescriptor);

  // Registered, aborted and closed with no wait in between; the next socket of the number is
  // aborted but not registered: nothing to report.
  int t = Udp();
  ASSERT_EQ(t, s);
  ASSERT_EQ(Add(t, kQuvNetEpollIn, 2), 0);
  ASSERT_EQ(quvNetSocketAbort(t, pn::kAbortRead), 0);
  quvNetSocketClose(t);
  int u = Udp();
  ASSERT_EQ(u, s);
  EXPECT_EQ(quvNetEpollWait(ep_, out, 2, 0), 0);
  ASSERT_EQ(quvNetSocketAbort(u, pn::kAbortRead), 0);
  EXPECT_EQ(quvtest::ReturnsAfter(200000, [&] { return quvNetEpollWait(ep_, out, 2, 200000); }), 0);
  // Registered now, its abort is reported with its own user data.
  ASSERT_EQ(Add(u, kQuvNetEpollIn, 3), 0);
  ASSERT_EQ(quvNetEpollWait(ep_, out, 2, 0), 1);
  EXPECT_EQ(out[0].events, kQuvNetEpollAborted);
  EXPECT_EQ(out[0].data.u64, 3ull);
  quvNetSocketClose(u);
  EXPECT_EQ(quvNetEpollWait(ep_, out, 2, 0), 0);
}

TEST_F(EpollTest, WaitArgumentsAndTheMainPoolBound) {
  QuvNetEpollEvent out[1];
  EXPECT_EQ(quvNetEpollWait(ep_, nullptr, 1, 0), kQuvNetErrorInvalid);
  EXPECT_EQ(quvNetEpollWait(ep_, out, 0, 0), kQuvNetErrorInvalid);
  // 40 bytes of kernel events per record: 1000 records do not fit the 32 KiB main pool.
  std::vector<QuvNetEpollEvent> many(1000);
  EXPECT_EQ(quvNetEpollWait(ep_, many.data(), 1000, 0), kQuvNetErrorNoMemory);
  EXPECT_EQ(*quvNetErrnoLoc(), 0xC9);
  EXPECT_EQ(quvNetEpollWait(ep_, many.data(), 100, 0), 0);
}

// Hang-up and error are reported as readiness in the registered directions; the cause comes
// from the socket. The HTTP client relies on this.
TEST_F(EpollTest, RefusedConnectIsWritableWithThePendingError) {
  uint16_t port;
  {
    Listener gone;
    port = gone.port;
  }
  int s = quvNetSocket("test_refused", pn::kAfInet, pn::kSockStream, 0);
  int one = 1;
  ASSERT_EQ(quvNetSetsockopt(s, pn::kLevelSocket, pn::kSoNonBlock, &one, sizeof one), 0);
  QuvNetSockaddrIn a = Loopback(port);
  int rc = quvNetConnect(s, Sa(a), sizeof a);
  if (rc == kQuvNetErrorRefused) GTEST_SKIP() << "the kernel refused inside connect";
  ASSERT_EQ(rc, kQuvNetErrorInProgress);
  ASSERT_EQ(Add(s, kQuvNetEpollOut, 1), 0);
  QuvNetEpollEvent out[1];
  ASSERT_EQ(quvNetEpollWait(ep_, out, 1, 1000000), 1);
  EXPECT_EQ(out[0].events, kQuvNetEpollOut);
  int err = 0;
  unsigned len = sizeof err;
  ASSERT_EQ(quvNetGetsockopt(s, pn::kLevelSocket, pn::kSoError, &err, &len), 0);
  EXPECT_EQ(err, 61);
  quvNetSocketClose(s);
}

TEST_F(EpollTest, PeerResetIsReadableAndTheReceiveSaysWhy) {
  Pair p;
  ASSERT_EQ(Add(p.client, kQuvNetEpollIn | kQuvNetEpollOut, 2), 0);
  struct {
    int on, seconds;
  } linger{1, 0};
  ASSERT_EQ(quvNetSetsockopt(p.server, pn::kLevelSocket, pn::kSoLinger, &linger, sizeof linger),
            0);
  ASSERT_EQ(quvNetSocketClose(p.server), 0);
  p.server = -1;
  QuvNetEpollEvent out[1];
  ASSERT_EQ(quvNetEpollWait(ep_, out, 1, 1000000), 1);
  EXPECT_EQ(out[0].events, kQuvNetEpollIn | kQuvNetEpollOut);
  char buf[4];
  EXPECT_EQ(quvNetRecv(p.client, buf, sizeof buf, pn::kMsgDontWait), QuvNetErrnoCode(54));
}

TEST_F(EpollTest, ClosedDescriptorsLeaveTheQueue) {
  int s = Udp();
  ASSERT_EQ(Add(s, kQuvNetEpollOut, 3), 0);
  quvNetSocketClose(s);
  QuvNetEpollEvent out[1];
  EXPECT_EQ(quvNetEpollWait(ep_, out, 1, 0), 0);
  // A new socket under the same number is not registered.
  int t = Udp();
  ASSERT_EQ(t, s);
  EXPECT_EQ(Add(t, kQuvNetEpollOut, 4), 0);
  quvNetSocketClose(t);
}

}  // namespace
