/*
 * Tests of the library's socket calls, run on connected pairs, listeners and loopback addresses
 * from the shared support header. Each test drives sockets through the library's calls and checks
 * two things: the library code each call returns, and the platform errno word read through
 * quvNetErrnoLoc. Blocking cases run the call on a second thread. WaitUntilAsleep is called with
 * that thread's id before the main thread sends data, signals or aborts. Time-out cases go through
 * ReturnsAfter from the clock-drive helper, and the fixture calls platform::clock::Reset after
 * every test.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/libnet/libnet_test_support.h"
#include "platform/clock.h"
#include "tests/support/clock_drive.h"

namespace {

namespace pn = platform::net;
using libnet_test::Loopback;
using libnet_test::Pair;
using libnet_test::Sa;

class LibnetSocket : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(quvNetInit(), 0); }
  void TearDown() override { platform::clock::Reset(); }

  // ASSERT_EQ inside this void helper ends only the helper, not the calling test. The option is
  // streamed in hex so that a failing case names it.
  static void SetInt(int s, int level, int option, int v) {
    ASSERT_EQ(quvNetSetsockopt(s, level, option, &v, sizeof v), 0) << std::hex << option;
  }
  static int GetInt(int s, int level, int option) {
    // The odd starting value shows up if the call leaves the value untouched, and the length check
    // proves exactly one int was written back.
    int v = -12345;
    unsigned len = sizeof v;
    EXPECT_EQ(quvNetGetsockopt(s, level, option, &v, &len), 0) << std::hex << option;
    EXPECT_EQ(len, sizeof v);
    return v;
  }
};

TEST_F(LibnetSocket, RefusedLoopbackConnect) {
  uint16_t port;
  {
    libnet_test::Listener closed;  // a port that nobody listens on any more
    // The port number outlives the listener's scope, so by the connect below nothing listens on
    // it.
    port = closed.port;
  }
  int s = quvNetSocket("refused", pn::kAfInet, pn::kSockStream, 0);
  ASSERT_GE(s, 0);
  QuvNetSockaddrIn a = Loopback(port);
  *quvNetErrnoLoc() = 0;
  // The errno word is cleared first, so the value checked next comes from this connect rather than
  // from an earlier call. The call returns the library's code while the errno word holds the
  // platform number.
  EXPECT_EQ(quvNetConnect(s, Sa(a), sizeof a), kQuvNetErrorRefused);
  EXPECT_EQ(*quvNetErrnoLoc(), 61);
  quvNetSocketClose(s);
}

TEST_F(LibnetSocket, NothingToReadWithoutBlocking) {
  Pair p;
  char buf[16];
  // Don't-wait flag (0x80) on a blocking socket, then the non-blocking option.
  *quvNetErrnoLoc() = 0;
  EXPECT_EQ(quvNetRecv(p.client, buf, sizeof buf, pn::kMsgDontWait), kQuvNetErrorWouldBlock);
  EXPECT_EQ(*quvNetErrnoLoc(), 35);
  // The option is then read back, so the second would-block below comes from the socket option and
  // not from a flag.
  SetInt(p.client, pn::kLevelSocket, pn::kSoNonBlock, 1);
  EXPECT_EQ(GetInt(p.client, pn::kLevelSocket, pn::kSoNonBlock), 1);
  *quvNetErrnoLoc() = 0;
  EXPECT_EQ(quvNetRecv(p.client, buf, sizeof buf, 0), kQuvNetErrorWouldBlock);
  EXPECT_EQ(*quvNetErrnoLoc(), 35);
  // A non-blocking connect reports "in progress" or finishes at once on loopback.
  int s = quvNetSocket("nb_connect", pn::kAfInet, pn::kSockStream, 0);
  int one = 1;
  // A third way to make a socket non-blocking, through the ioctl rather than the option.
  quvNetIoctl(s, pn::kIoctlFionbio, &one);
  QuvNetSockaddrIn a = Loopback(p.listener.port);
  int rc = quvNetConnect(s, Sa(a), sizeof a);
  // Both results are accepted because a loopback connect can finish before the call returns.
  EXPECT_TRUE(rc == 0 || rc == kQuvNetErrorInProgress) << std::hex << rc;
  quvNetSocketClose(s);
}

TEST_F(LibnetSocket, BadDescriptorAndNonSocket) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  struct Case {
    int fd;
    const char* what;
  } cases[] = {{100000, "closed number"}, {-5, "negative"}, {pipe_fds[0], "a pipe"}};
  char buf[4];
  for (const auto& c : cases) {
    *quvNetErrnoLoc() = 0;
    EXPECT_EQ(quvNetRecv(c.fd, buf, sizeof buf, 0), kQuvNetErrorBadDescriptor) << c.what;
    EXPECT_EQ(*quvNetErrnoLoc(), 9) << c.what;
    EXPECT_EQ(quvNetSend(c.fd, buf, sizeof buf, 0), kQuvNetErrorBadDescriptor) << c.what;
    EXPECT_EQ(quvNetSocketAbort(c.fd, 3), kQuvNetErrorBadDescriptor) << c.what;
    QuvNetSockInfo info;
    EXPECT_EQ(quvNetGetSockInfo(c.fd, &info, 1, 0), kQuvNetErrorBadDescriptor) << c.what;
    int v = 1;
    EXPECT_EQ(quvNetSetsockopt(c.fd, pn::kLevelSocket, pn::kSoRcvTimeoUs, &v, sizeof v),
              kQuvNetErrorBadDescriptor)
        << c.what;
  }
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

// An empty handler keeps SIGUSR1 from ending the process, so its only effect is to interrupt the
// waiting receive.
void OnSignal(int) {}

TEST_F(LibnetSocket, SignalDuringBlockingReceiveIsRetried) {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;  // no SA_RESTART: the wait itself is interrupted
  struct sigaction old;
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  Pair p;
  std::atomic<int> tid{0};
  std::atomic<pthread_t> handle{};
  int got = 0;
  char buf[8] = {};
  std::thread reader([&] {
    // The reader publishes its handle and id before it blocks, so the main thread can target it
    // with pthread_kill and wait on it.
    handle = pthread_self();
    tid = libnet_test::ThreadId();
    got = quvNetRecv(p.server, buf, sizeof buf, 0);
  });
  libnet_test::WaitUntilAsleep(tid);
  ASSERT_EQ(pthread_kill(handle.load(), SIGUSR1), 0);
  // After the interruption the call goes back to waiting rather than failing.
  libnet_test::WaitUntilAsleep(tid);
  // The data goes out only after the reader is waiting again. Getting 4 bytes back therefore shows
  // the receive resumed after the signal instead of returning an error.
  ASSERT_EQ(quvNetSend(p.client, "late", 4, 0), 4);
  reader.join();
  EXPECT_EQ(got, 4);
  EXPECT_EQ(std::string(buf, 4), "late");
  // The previous SIGUSR1 disposition is restored so other tests see the process as before.
  sigaction(SIGUSR1, &old, nullptr);
}

TEST_F(LibnetSocket, AbortFromAnotherThreadEndsTheBlockedCallAtOnce) {
  Pair p;
  // A long time-out so that a missed abort shows as "would block", not as a hang.
  SetInt(p.server, pn::kLevelSocket, pn::kSoRcvTimeoUs, 30'000'000);
  std::atomic<int> tid{0};
  std::atomic<int> first{0};
  int got = 0, err = 0;
  char buf[8];
  std::thread reader([&] {
    tid = libnet_test::ThreadId();
    // The first receive has to wait for its data; the second then waits before it tries.
    first = quvNetRecv(p.server, buf, sizeof buf, 0);
    got = quvNetRecv(p.server, buf, sizeof buf, 0);
    err = *quvNetErrnoLoc();
  });
  libnet_test::WaitUntilAsleep(tid);
  ASSERT_EQ(quvNetSend(p.client, "one", 3, 0), 3);
  while (first.load() == 0) usleep(1000);
  EXPECT_EQ(first.load(), 3);
  libnet_test::WaitUntilAsleep(tid);
  int64_t t0 = platform::clock::MonotonicUs();
  // The mode passed here, 3, is checked below as both low bits set in state_bits.
  ASSERT_EQ(quvNetSocketAbort(p.server, 3), 0);
  reader.join();
  EXPECT_EQ(got, kQuvNetErrorInterrupted);
  EXPECT_EQ(err, 4);
  // The elapsed time must stay well under the 30 s receive time-out, so the return came from the
  // abort and not from the time-out.
  EXPECT_LT(platform::clock::MonotonicUs() - t0, 10'000'000);
  // The socket stays aborted: later calls end at once, in both directions.
  EXPECT_EQ(quvNetRecv(p.server, buf, sizeof buf, 0), kQuvNetErrorInterrupted);
  EXPECT_EQ(quvNetSend(p.server, "x", 1, 0), kQuvNetErrorInterrupted);
  QuvNetSockInfo info;
  ASSERT_EQ(quvNetGetSockInfo(p.server, &info, 1, 0), 0);
  EXPECT_EQ(info.state_bits & 3u, 3u);
}

TEST_F(LibnetSocket, AbortWakesABlockedSend) {
  Pair p;
  int small = 4096;
  // With a 4096-byte send buffer, the 8 MiB send below (8 << 20 = 8388608 bytes) cannot finish and
  // blocks. The return value is not checked.
  quvNetSetsockopt(p.client, pn::kLevelSocket, pn::kSoSndBuf, &small, sizeof small);
  std::atomic<int> tid{0};
  int sent = 0;
  std::vector<char> big(8 << 20, 'x');
  std::thread writer([&] {
    tid = libnet_test::ThreadId();
    sent = quvNetSend(p.client, big.data(), unsigned(big.size()), 0);
  });
  libnet_test::WaitUntilAsleep(tid);
  // Only the write direction is aborted, which is the direction the writer is blocked in.
  ASSERT_EQ(quvNetSocketAbort(p.client, pn::kAbortWrite), 0);
  writer.join();
  // Part of the data went out before the abort: a stream send reports what it handed over.
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, int(big.size()));
}

// The receive time-outs end the wait exactly when the daemon's clock reaches them.
TEST_F(LibnetSocket, MicrosecondTimeoutsAreHonoured) {
  struct Case {
    int option;
    int64_t timeout_us;
  } cases[] = {{pn::kSoRcvTimeoUs, 2'000'000}, {pn::kSoRcvTimeo, 1'500'000}};
  for (const auto& c : cases) {
    Pair p;
    SetInt(p.server, pn::kLevelSocket, c.option, int(c.timeout_us));
    EXPECT_EQ(GetInt(p.server, pn::kLevelSocket, c.option), c.timeout_us);
    char buf[4];
    // ReturnsAfter runs the receive with the given time in microseconds of the daemon's clock, and
    // the call must end as would-block.
    EXPECT_EQ(quvtest::ReturnsAfter(c.timeout_us,
                                    [&] { return quvNetRecv(p.server, buf, sizeof buf, 0); }),
              kQuvNetErrorWouldBlock);
  }
  // The send time-out (0x1105) bounds a send into a full buffer.
  Pair p;
  int small = 4096;
  quvNetSetsockopt(p.client, pn::kLevelSocket, pn::kSoSndBuf, &small, sizeof small);
  // A 3 s send time-out on a 4096-byte buffer. The send returns a partial count at that point, not
  // an error.
  SetInt(p.client, pn::kLevelSocket, pn::kSoSndTimeoUs, 3'000'000);
  std::vector<char> big(8 << 20, 'y');
  int sent = quvtest::ReturnsAfter(
      3'000'000, [&] { return quvNetSend(p.client, big.data(), unsigned(big.size()), 0); });
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, int(big.size()));
}

TEST_F(LibnetSocket, WaitAllGathersTheWholeBuffer) {
  Pair p;
  // Ten bytes are already queued before the reader starts, so a wait-all receive into 20 bytes
  // still has to block for the other ten.
  ASSERT_EQ(quvNetSend(p.client, "first-half", 10, 0), 10);
  std::atomic<int> tid{0};
  int got = 0;
  char buf[20] = {};
  std::thread reader([&] {
    tid = libnet_test::ThreadId();
    got = quvNetRecv(p.server, buf, sizeof buf, pn::kMsgWaitAll);  // 0x40 on the platform
  });
  libnet_test::WaitUntilAsleep(tid);
  ASSERT_EQ(quvNetSend(p.client, "secondhalf", 10, 0), 10);
  reader.join();
  EXPECT_EQ(got, 20);
  EXPECT_EQ(std::string(buf, 20), "first-halfsecondhalf");
  // Without it, a receive returns what is there.
  ASSERT_EQ(quvNetSend(p.client, "abc", 3, 0), 3);
  // The 20-byte buffer is not filled here: three bytes are queued and three come back.
  EXPECT_EQ(quvNetRecv(p.server, buf, sizeof buf, 0), 3);
  // Wait-all ends early at the peer's close with what arrived.
  ASSERT_EQ(quvNetSend(p.client, "tail", 4, 0), 4);
  ASSERT_EQ(quvNetShutdown(p.client, 1), 0);
  EXPECT_EQ(quvNetRecv(p.server, buf, sizeof buf, pn::kMsgWaitAll), 4);
  // After the four bytes, the next receive returns 0, the end of the stream.
  EXPECT_EQ(quvNetRecv(p.server, buf, sizeof buf, 0), 0);
}

TEST_F(LibnetSocket, SocketNamesHaveLength16AndFamily2) {
  Pair p;
  QuvNetSockaddrIn me{}, peer{};
  unsigned len = sizeof me;
  ASSERT_EQ(quvNetGetsockname(p.server, reinterpret_cast<QuvNetSockaddr*>(&me), &len), 0);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(me.length, 16);
  EXPECT_EQ(me.family, 2);
  EXPECT_EQ(quvNetNtohs(me.port), p.listener.port);
  EXPECT_EQ(quvNetNtohl(me.addr.s_addr), 0x7F000001u);
  len = sizeof peer;
  ASSERT_EQ(quvNetGetpeername(p.client, reinterpret_cast<QuvNetSockaddr*>(&peer), &len), 0);
  EXPECT_EQ(peer.family, 2);
  EXPECT_EQ(peer.port, me.port);
  // A short buffer gets the first bytes; the length says how long the whole address is.
  uint8_t shortbuf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  unsigned shortlen = 2;
  ASSERT_EQ(quvNetGetsockname(p.server, reinterpret_cast<QuvNetSockaddr*>(shortbuf), &shortlen),
            0);
  EXPECT_EQ(shortlen, 16u);
  EXPECT_EQ(shortbuf[0], 16);
  EXPECT_EQ(shortbuf[1], 2);
  EXPECT_EQ(shortbuf[2], 0xEE);
  // A stream receive has no sender address: family 0.
  ASSERT_EQ(quvNetSend(p.client, "x", 1, 0), 1);
  QuvNetSockaddrIn none;
  // Filling with 0xEE first proves that the family 0 checked below was written by the call.
  std::memset(&none, 0xEE, sizeof none);
  unsigned nonelen = sizeof none;
  char c1;
  ASSERT_EQ(quvNetRecvfrom(p.server, &c1, 1, 0, reinterpret_cast<QuvNetSockaddr*>(&none),
                           &nonelen),
            1);
  EXPECT_EQ(none.family, 0);
  EXPECT_EQ(nonelen, 16u);
  // Accept reports the peer the same way.
  libnet_test::Listener l;
  int c = quvNetSocket("c", pn::kAfInet, pn::kSockStream, 0);
  QuvNetSockaddrIn a = Loopback(l.port);
  ASSERT_EQ(quvNetConnect(c, Sa(a), sizeof a), 0);
  QuvNetSockaddrIn from{};
  unsigned fromlen = sizeof from;
  int s = quvNetAccept(l.s, reinterpret_cast<QuvNetSockaddr*>(&from), &fromlen);
  ASSERT_GE(s, 0);
  EXPECT_EQ(fromlen, 16u);
  EXPECT_EQ(from.length, 16);
  EXPECT_EQ(from.family, 2);
  quvNetSocketClose(s);
  quvNetSocketClose(c);
}

TEST_F(LibnetSocket, SocketInformation) {
  Pair p;
  QuvNetSockInfo info;
  // Flag 0x10000 is refused before anything else, whatever the descriptor.
  *quvNetErrnoLoc() = 0;
  // The same code comes back for a live socket and for an unused number. The errno word stays 0,
  // so this rejection does not set it.
  EXPECT_EQ(quvNetGetSockInfo(p.client, &info, 1, 0x10000), kQuvNetErrorInvalid);
  EXPECT_EQ(quvNetGetSockInfo(100000, &info, 1, 0x10000), kQuvNetErrorInvalid);
  EXPECT_EQ(*quvNetErrnoLoc(), 0);

  ASSERT_EQ(quvNetGetSockInfo(p.client, &info, 1, 0), 0);
  uint32_t words[40];
  // The info is copied out as 32-bit words so the check pins the connected value at word 17, 68
  // bytes in, where a reader using raw offsets finds it.
  std::memcpy(words, &info, sizeof info);
  EXPECT_EQ(words[17], 6u);  // the word the HTTP client reads: connected
  EXPECT_STREQ(info.name, "test_client");
  EXPECT_EQ(info.type, pn::kSockStream);
  EXPECT_EQ(quvNetNtohs(info.remote_port), p.listener.port);
  // The policy reads as -1 until it is set. The next two SetInt calls then show up in a fresh
  // read.
  EXPECT_EQ(info.policy, -1);
  SetInt(p.client, pn::kLevelSocket, pn::kSoPolicy, 3);
  SetInt(p.client, pn::kLevelSocket, pn::kSoPriority, 9);
  ASSERT_EQ(quvNetGetSockInfo(p.client, &info, 1, 0), 0);
  EXPECT_EQ(info.policy, 3);
  EXPECT_EQ(info.priority, 9);
  // An accepted socket carries its listener's name; a listener is in state LISTEN.
  ASSERT_EQ(quvNetGetSockInfo(p.server, &info, 1, 0), 0);
  EXPECT_STREQ(info.name, "test_listener");
  ASSERT_EQ(quvNetGetSockInfo(p.listener.s, &info, 1, 0), 0);
  EXPECT_EQ(info.tcp_state, pn::kTcpStateListen);
  // Descriptor -1 lists the library's sockets.
  EXPECT_GE(quvNetGetSockInfo(-1, nullptr, 0, 0), 3);
}

TEST_F(LibnetSocket, OptionsReachTheKernel) {
  Pair p;
  struct Case {
    int level, option, value;
  } cases[] = {
      {pn::kLevelTcp, pn::kTcpNoDelay, 1},
      {pn::kLevelSocket, pn::kSoReuseAddr, 1},
      {pn::kLevelSocket, pn::kSoReusePort, 1},
      {pn::kLevelSocket, pn::kSoKeepAlive, 1},
      {pn::kLevelSocket, pn::kSoSndTimeo, 120'000'000},
      {pn::kLevelSocket, pn::kSoRcvTimeo, 120'000'000},
      {pn::kLevelSocket, 0x1234, 77},  // platform-only: recorded and accepted
  };
  for (const auto& c : cases) {
    SetInt(p.client, c.level, c.option, c.value);
    // Values are compared only as zero or nonzero, so a read-back that differs from the value set
    // still passes. The option 0x1234 is checked exactly afterwards.
    EXPECT_EQ(GetInt(p.client, c.level, c.option) != 0, c.value != 0) << std::hex << c.option;
  }
  EXPECT_EQ(GetInt(p.client, pn::kLevelSocket, 0x1234), 77);
  int udp = quvNetSocket("udp", pn::kAfInet, pn::kSockDgram, 0);
  SetInt(udp, pn::kLevelSocket, pn::kSoBroadcast, 1);
  EXPECT_NE(GetInt(udp, pn::kLevelSocket, pn::kSoBroadcast), 0);
  EXPECT_EQ(GetInt(udp, pn::kLevelSocket, pn::kSoType), pn::kSockDgram);
  int v = 1;
  // An unknown level is refused with the errno-based code for 42, not with the invalid-argument
  // code.
  EXPECT_EQ(quvNetSetsockopt(udp, 0x77, 1, &v, sizeof v), QuvNetErrnoCode(42));
  quvNetSocketClose(udp);
}

TEST_F(LibnetSocket, PendingErrorInBothForms) {
  uint16_t port;
  {
    libnet_test::Listener closed;
    port = closed.port;
  }
  // kSoError reports the platform errno number, the same 61 as the refused connect above.
  // kSoErrorCode reports the library's own refused code.
  for (int option : {pn::kSoError, pn::kSoErrorCode}) {
    int s = quvNetSocket("pending", pn::kAfInet, pn::kSockStream, 0);
    SetInt(s, pn::kLevelSocket, pn::kSoNonBlock, 1);
    QuvNetSockaddrIn a = Loopback(port);
    int rc = quvNetConnect(s, Sa(a), sizeof a);
    // If loopback refuses at once, no error is left pending, so this form is skipped rather than
    // failed.
    if (rc == kQuvNetErrorRefused) {  // loopback may refuse at once
      quvNetSocketClose(s);
      continue;
    }
    ASSERT_EQ(rc, kQuvNetErrorInProgress);
    int err = 0;
    // This polls up to 1000 times, 1 ms apart, until the refused connect leaves a nonzero pending
    // error.
    for (int i = 0; i < 1000 && err == 0; ++i) {
      err = GetInt(s, pn::kLevelSocket, option);
      if (!err) usleep(1000);
    }
    EXPECT_EQ(err, option == pn::kSoError ? 61 : kQuvNetErrorRefused);
    EXPECT_EQ(GetInt(s, pn::kLevelSocket, option), 0);  // reading clears it
    quvNetSocketClose(s);
  }
}

// Builds a message over one IPv4 address and count buffers. namelen is always the full address
// size, and flags start at zero.
QuvNetMsghdr Message(QuvNetSockaddrIn* name, QuvNetIovec* iov, int count) {
  QuvNetMsghdr m{};
  m.name = name;
  m.namelen = sizeof *name;
  m.iov = iov;
  m.iovlen = count;
  return m;
}

TEST_F(LibnetSocket, DatagramsAndMessages) {
  int a = quvNetSocket("udp_a", pn::kAfInet, pn::kSockDgram, 0);
  int b = quvNetSocket("udp_b", pn::kAfInet, pn::kSockDgram, 0);
  // Port 0 lets the bind pick a port, and getsockname then learns it so a can send to b.
  QuvNetSockaddrIn any = Loopback(0);
  ASSERT_EQ(quvNetBind(b, Sa(any), sizeof any), 0);
  QuvNetSockaddrIn bname{};
  unsigned len = sizeof bname;
  ASSERT_EQ(quvNetGetsockname(b, reinterpret_cast<QuvNetSockaddr*>(&bname), &len), 0);
  ASSERT_EQ(quvNetSendto(a, "ping", 4, 0, Sa(bname), sizeof bname), 4);
  char buf[16];
  QuvNetSockaddrIn from{};
  unsigned fromlen = sizeof from;
  ASSERT_EQ(quvNetRecvfrom(b, buf, sizeof buf, 0, reinterpret_cast<QuvNetSockaddr*>(&from),
                           &fromlen),
            4);
  EXPECT_EQ(from.family, 2);
  EXPECT_EQ(quvNetNtohl(from.addr.s_addr), 0x7F000001u);

  // Gathered send, scattered receive.
  char part1[] = "ab", part2[] = "cde";
  QuvNetIovec out_iov[2] = {{part1, 2}, {part2, 3}};
  QuvNetMsghdr out = Message(&bname, out_iov, 2);
  ASSERT_EQ(quvNetSendmsg(a, &out, 0), 5);
  char in1[1], in2[8];
  // The 5-byte datagram is scattered in order: 'a' into the 1-byte buffer, then "bcde" into the
  // 8-byte one.
  QuvNetIovec in_iov[2] = {{in1, 1}, {in2, 8}};
  QuvNetSockaddrIn src{};
  QuvNetMsghdr in = Message(&src, in_iov, 2);
  ASSERT_EQ(quvNetRecvmsg(b, &in, 0), 5);
  EXPECT_EQ(in1[0], 'a');
  EXPECT_EQ(std::string(in2, 4), "bcde");
  EXPECT_EQ(in.namelen, 16u);
  EXPECT_EQ(src.family, 2);
  // A datagram larger than the buffer is cut and flagged with the platform's truncation bit.
  ASSERT_EQ(quvNetSendto(a, "0123456789", 10, 0, Sa(bname), sizeof bname), 10);
  // The message is reused with one 4-byte buffer, so a 10-byte datagram returns 4 with the
  // truncation bit set in in.flags.
  QuvNetIovec small_iov[1] = {{in2, 4}};
  in.iov = small_iov;
  in.iovlen = 1;
  ASSERT_EQ(quvNetRecvmsg(b, &in, 0), 4);
  EXPECT_EQ(in.flags & pn::kMsgTrunc, pn::kMsgTrunc);
  quvNetSocketClose(a);
  quvNetSocketClose(b);
}

TEST_F(LibnetSocket, RefusedFamiliesAndTypes) {
  // An unknown family and an unknown type are refused with different errno-based codes, 47 and 43.
  EXPECT_EQ(quvNetSocket("x", 99, pn::kSockStream, 0), QuvNetErrnoCode(47));
  EXPECT_EQ(quvNetSocket("x", pn::kAfInet, 55, 0), QuvNetErrnoCode(43));
  int s = quvNetSocket("x", pn::kAfInet, pn::kSockStream, 0);
  QuvNetSockaddrIn a = Loopback(1);
  a.family = 28;  // IPv6 addresses are not spoken here
  EXPECT_EQ(quvNetConnect(s, Sa(a), sizeof a), kQuvNetErrorFamily);
  // Family 28 is refused as a family error even with an 8-byte length. Only with family 2 does the
  // short length give an invalid-argument code, so the family is checked before the length.
  EXPECT_EQ(quvNetConnect(s, Sa(a), 8), kQuvNetErrorFamily);
  a.family = 2;
  EXPECT_EQ(quvNetConnect(s, Sa(a), 8), kQuvNetErrorInvalid);
  quvNetSocketClose(s);
}

}  // namespace
