#include "platform/net_epoll.h"

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/errno.h"
#include "platform/net.h"

namespace platform::net {
namespace {

// A failed add leaves every filter as it was before the call: the ones it added are gone, the
// ones that existed keep their registration and their user data.
TEST(NetQueue, FailedAddRestoresWhatExistedBefore) {
  int q = QueueCreate("test_queue");
  ASSERT_GE(q, 0);
  int a = Socketex("a", kAfInet, kSockDgram, 0);
  int b = Socketex("b", kAfInet, kSockDgram, 0);
  int gone = Socketex("gone", kAfInet, kSockDgram, 0);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_GE(gone, 0);
  ASSERT_EQ(Close(gone), 0);
  QueueFilter before{a, kFilterRead, 0x11};
  ASSERT_EQ(QueueAdd(q, &before, 1), 0);

  struct Case {
    const char* what;
    QueueFilter filters[3];
  } cases[] = {
      {"existing then new then bad",
       {{a, kFilterRead, 0x22}, {b, kFilterWrite, 0x33}, {gone, kFilterRead, 0x44}}},
      {"new then existing then bad",
       {{b, kFilterRead, 0x55}, {a, kFilterRead, 0x66}, {gone, kFilterWrite, 0x77}}},
      {"existing twice then bad",
       {{a, kFilterRead, 0x88}, {a, kFilterRead, 0x99}, {gone, kFilterRead, 0xAA}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(QueueAdd(q, c.filters, 3), -kEBADF);
    uint32_t udata = 0;
    EXPECT_EQ(QueueLookup(q, a, kFilterRead, &udata), 1);
    EXPECT_EQ(udata, 0x11u);
    EXPECT_EQ(QueueLookup(q, a, kFilterWrite, nullptr), 0);
    EXPECT_EQ(QueueLookup(q, b, kFilterRead, nullptr), 0);
    EXPECT_EQ(QueueLookup(q, b, kFilterWrite, nullptr), 0);
  }

  // The registration that survived still reports its events (an empty UDP socket is writable).
  QueueFilter write{a, kFilterWrite, 0xBB};
  ASSERT_EQ(QueueAdd(q, &write, 1), 0);
  QueueEvent ev[4];
  ASSERT_EQ(QueueWait(q, ev, 4, 0), 1);
  EXPECT_EQ(ev[0].ident, uint32_t(a));
  EXPECT_EQ(ev[0].filter, kFilterWrite);
  EXPECT_EQ(ev[0].udata, 0xBBu);

  EXPECT_EQ(Close(a), 0);
  EXPECT_EQ(Close(b), 0);
  EXPECT_EQ(Close(q), 0);
}

}  // namespace
}  // namespace platform::net

namespace platform::net {
namespace {

// The queue's own abort ends one wait, the one that was coming when none was in progress; the
// waits after it wait again.
TEST(NetQueue, OwnAbortEndsOneWait) {
  int q = QueueCreate("test_queue");
  ASSERT_GE(q, 0);
  QueueEvent ev[2];
  ASSERT_EQ(NetAbort(q, kAbortEpoll), 0);
  EXPECT_EQ(QueueWait(q, ev, 2, -1), -kEAborted);
  EXPECT_EQ(QueueWait(q, ev, 2, clock::MonotonicUs() + 20000), 0);
  ASSERT_EQ(NetAbort(q, kAbortEpoll), 0);
  ASSERT_EQ(NetAbort(q, kAbortEpoll), 0);  // two before a wait: still one
  EXPECT_EQ(QueueWait(q, ev, 2, -1), -kEAborted);
  EXPECT_EQ(QueueWait(q, ev, 2, clock::MonotonicUs() + 20000), 0);
  EXPECT_EQ(Close(q), 0);
}

}  // namespace
}  // namespace platform::net
