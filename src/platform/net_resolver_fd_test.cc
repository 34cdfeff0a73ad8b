/*
 * Drives a resolver descriptor through an event queue. Each fixture opens one, registers it on a
 * queue for reads with user data 0x77, and binds a non-blocking UDP socket to loopback that sends
 * datagrams to its own address as the DNS socket. The tests check three things: a time-out is
 * reported once and follows the daemon's clock; unread data is a step; writability counts only
 * once a connect is watched.
 */
#include "platform/net_resolver_fd.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/errno.h"
#include "platform/net.h"
#include "platform/net_epoll.h"
#include "tests/support/clock_drive.h"
#include "tests/support/temp_root.h"

namespace platform::net {
namespace {

class ResolverFdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = ResolverFdCreate("test_resolver_fd");
    ASSERT_GE(fd_, 0);
    q_ = QueueCreate("test_queue");
    ASSERT_GE(q_, 0);
    QueueFilter f{fd_, kFilterRead, 0x77};
    ASSERT_EQ(QueueAdd(q_, &f, 1), 0);
    // A UDP socket bound to loopback, and a sender for it.
    dns_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(dns_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof addr_;
    // The kernel picks the port, so addr_ is what lets dns_ send to itself.
    getsockname(dns_, reinterpret_cast<sockaddr*>(&addr_), &len);
  }
  void TearDown() override {
    close(dns_);
    EXPECT_EQ(ResolverFdClose(fd_), 0);
    // Find checks the live flag, which ResolverFdClose clears, so a closed descriptor is no longer
    // a resolver descriptor.
    EXPECT_FALSE(IsResolverFd(fd_));
    Close(q_);
  }

  // The code of the one event the queue reports within `deadline_in_us` of daemon time, or 0.
  int Code(int64_t deadline_in_us) {
    // Room for two events, so a second report shows up as n == 2 and fails the check below; n <= 0
    // means nothing came by the deadline, or an error.
    QueueEvent ev[2];
    int n = QueueWait(q_, ev, 2, clock::MonotonicUs() + deadline_in_us);
    if (n <= 0) return n;
    EXPECT_EQ(n, 1);
    EXPECT_EQ(ev[0].ident, uint32_t(fd_));
    EXPECT_EQ(ev[0].flags, kEventError);
    EXPECT_EQ(ev[0].udata, 0x77u);
    return int(ev[0].fflags);
  }

  quvtest::TempRoot root_;
  int fd_ = -1, q_ = -1, dns_ = -1;
  sockaddr_in addr_{};
};

TEST_F(ResolverFdTest, ZeroTimeOutFiresAtOnceAndOnce) {
  ASSERT_EQ(ResolverFdSetTimeout(fd_, dns_, 0), 0);
  // A zero time-out makes the deadline now, so ArmTimer sets the timer to 1 ns; ResolverFdCheck
  // then clears the deadline, so the next wait sees nothing.
  EXPECT_EQ(Code(1000000), kEResolverTimeout);
  EXPECT_EQ(Code(0), 0);  // reported once
}

TEST_F(ResolverFdTest, TimeOutRunsOnTheDaemonClock) {
  quvtest::FreezeClock();
  ASSERT_EQ(ResolverFdSetTimeout(fd_, dns_, 3000000), 0);
  // The deadline is checked against platform::clock, so the 3 s time-out fires on the driven clock
  // even though the wait allows 10 s.
  EXPECT_EQ(quvtest::ReturnsAfter(3000000, [&] { return Code(10000000); }), kEResolverTimeout);
  // Advancing the clock makes a long time-out expire without waiting for it.
  ASSERT_EQ(ResolverFdSetTimeout(fd_, dns_, 3600LL * 1000000), 0);
  // An hour has not passed, so the early wake-up's check re-arms the timer and reports nothing.
  EXPECT_EQ(Code(0), 0);
  // Once the clock has moved past the deadline, the next ResolverFdCheck sees MonotonicUs() >=
  // deadline.
  clock::Advance(3600LL * 1000000);
  EXPECT_EQ(Code(1000000), kEResolverTimeout);
}

TEST_F(ResolverFdTest, DataOnTheDnsSocketIsAStep) {
  // No deadline, so only the DNS socket can make the descriptor ready.
  ASSERT_EQ(ResolverFdSetTimeout(fd_, dns_, -1), 0);
  EXPECT_EQ(Code(0), 0);
  ASSERT_EQ(sendto(dns_, "x", 1, 0, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_), 1);
  EXPECT_EQ(Code(1000000), kEResolverStep);
  // The datagram is still unread, so the poll in ResolverFdCheck still finds the socket readable.
  EXPECT_EQ(Code(0), kEResolverStep);  // until the step reads it
  char b;
  ASSERT_EQ(recv(dns_, &b, 1, 0), 1);
  EXPECT_EQ(Code(0), 0);
  // Watching none: nothing is reported for the socket.
  ASSERT_EQ(ResolverFdSetTimeout(fd_, -1, -1), 0);
  ASSERT_EQ(sendto(dns_, "x", 1, 0, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_), 1);
  EXPECT_EQ(Code(0), 0);
}

TEST_F(ResolverFdTest, AFinishedConnectIsAStepWhenWatched) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_), 0);
  ASSERT_EQ(ResolverFdSetTimeout(fd_, s, -1), 0);
  // A connected UDP socket is writable at once, but ResolverFdSetTimeout registers EPOLLIN only.
  EXPECT_EQ(Code(0), 0);  // writable, but only readability counts
  // This switches the registration to EPOLLIN | EPOLLOUT and makes ResolverFdCheck poll for
  // POLLOUT as well.
  ASSERT_EQ(ResolverFdWatchConnect(fd_), 0);
  EXPECT_EQ(Code(0), kEResolverStep);
  close(s);
}

}  // namespace
}  // namespace platform::net
