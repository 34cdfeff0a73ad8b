/*
 * Checks how platform::net translates to and from the Linux socket API: message flags in both
 * directions, address families and TCP states. It then checks sockets made by Socketex: their
 * kernel flags, stored names and bound addresses in both forms, per-direction aborts, the
 * kernel-key ioctl and the secure-seed control.
 */
#include "platform/net.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/errno.h"

namespace {

namespace pn = platform::net;

TEST(NetFlags, PlatformBitsBecomeLinuxBits) {
  // Each case pairs platform flags with the Linux receive bits they must become; some bit values
  // mean different things on the two sides, so each flag is checked by name.
  struct Case {
    int platform_flags;
    int linux_recv;
  } cases[] = {
      {0, 0},
      {pn::kMsgWaitAll, MSG_WAITALL},    // 0x40 here is MSG_DONTWAIT on Linux
      {pn::kMsgDontWait, MSG_DONTWAIT},  // 0x80 here is MSG_EOR on Linux
      {pn::kMsgPeek | pn::kMsgOob, MSG_PEEK | MSG_OOB},
      {pn::kMsgTrunc, MSG_TRUNC},
      {pn::kMsgLibrary | pn::kMsgPeek, MSG_PEEK},  // the library's own bit has no Linux meaning
  };
  for (const auto& c : cases) {
    // Streaming the flags in hex makes a failure print the platform bits that went wrong.
    EXPECT_EQ(pn::ToLinuxRecvFlags(c.platform_flags), c.linux_recv) << std::hex << c.platform_flags;
    // Sends never raise SIGPIPE.
    EXPECT_EQ(pn::ToLinuxSendFlags(c.platform_flags) & MSG_NOSIGNAL, MSG_NOSIGNAL);
  }
  // On sends, EOR and DONTWAIT carry over and NOSIGNAL is always added.
  EXPECT_EQ(pn::ToLinuxSendFlags(pn::kMsgEor | pn::kMsgDontWait),
            MSG_EOR | MSG_DONTWAIT | MSG_NOSIGNAL);
  EXPECT_EQ(pn::FromLinuxMsgFlags(MSG_TRUNC | MSG_CTRUNC), pn::kMsgTrunc | pn::kMsgCtrunc);
  EXPECT_EQ(pn::FromLinuxMsgFlags(MSG_EOR), pn::kMsgEor);
}

TEST(NetFlags, FamiliesAndStates) {
  EXPECT_EQ(pn::ToLinuxFamily(2), AF_INET);
  EXPECT_EQ(pn::FromLinuxFamily(AF_INET), 2);
  // A family with no Linux counterpart gives -1.
  EXPECT_EQ(pn::ToLinuxFamily(17), -1);  // the routing socket is no packet socket
  // Each case pairs a Linux TCP state number with the platform state that FromLinuxTcpState must
  // give; an unknown number (99) gives 0.
  struct Case {
    int linux_state, platform_state;
  } cases[] = {{1, 6}, {2, 4}, {3, 5}, {4, 7}, {5, 8}, {6, 12},
               {7, 1}, {8, 9}, {9, 11}, {10, 3}, {11, 10}, {99, 0}};
  for (const auto& c : cases) EXPECT_EQ(pn::FromLinuxTcpState(c.linux_state), c.platform_state);
}

TEST(NetSocket, NamedNonBlockingSocketsAndTheirAddresses) {
  int s = pn::Socketex("a_name_that_is_longer_than_thirty_one_characters", pn::kAfInet,
                       pn::kSockDgram, 0);
  ASSERT_GE(s, 0);
  // Non-blocking in the kernel, whatever the caller sees.
  EXPECT_NE(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
  QuvNetSockInfo info;
  ASSERT_EQ(pn::NetGetSockInfo(s, &info, 1, 0), 0);
  // NetGetSockInfo gives back only the first 31 characters of a longer name.
  EXPECT_EQ(std::string(info.name), "a_name_that_is_longer_than_thir");
  EXPECT_EQ(info.tcp_state, pn::kTcpStateOpened);

  // The platform address carries its own length (16) and family (2) bytes; Bind turns it into a
  // Linux sockaddr_in, which getsockname on the kernel descriptor confirms.
  QuvNetSockaddrIn a{};
  a.length = 16;
  a.family = 2;
  a.addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(pn::Bind(s, reinterpret_cast<QuvNetSockaddr*>(&a), sizeof a), 0);
  sockaddr_in lin{};
  socklen_t ll = sizeof lin;
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&lin), &ll), 0);
  EXPECT_EQ(lin.sin_family, AF_INET);
  EXPECT_EQ(lin.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  // Getsockname converts back, restoring the length and family bytes and the port the kernel
  // chose.
  QuvNetSockaddrIn back{};
  unsigned bl = sizeof back;
  ASSERT_EQ(pn::Getsockname(s, reinterpret_cast<QuvNetSockaddr*>(&back), &bl), 0);
  EXPECT_EQ(back.length, 16);
  EXPECT_EQ(back.family, 2);
  EXPECT_EQ(back.port, lin.sin_port);
  EXPECT_EQ(pn::Close(s), 0);
  // After Close the number is unknown to the socket table.
  EXPECT_EQ(pn::NetGetSockInfo(s, &info, 1, 0), -platform::kEBADF);
}

TEST(NetSocket, AbortIsPerDirectionAndStays) {
  int s = pn::Socketex("abort", pn::kAfInet, pn::kSockDgram, 0);
  ASSERT_GE(s, 0);
  // The one-second deadlines below run on the scaled daemon clock; Reset at the end restores the
  // clock for later tests.
  platform::clock::SetScale(1000.0);
  int64_t deadline = platform::clock::MonotonicUs() + 1'000'000;
  // With nothing to read, WaitReady returns 0 once the deadline passes.
  EXPECT_EQ(pn::WaitReady(s, POLLIN, deadline, pn::kAbortRead), 0);  // nothing to read
  ASSERT_EQ(pn::NetAbort(s, pn::kAbortWrite), 0);
  // A write abort does not disturb a reader.
  deadline = platform::clock::MonotonicUs() + 1'000'000;
  EXPECT_EQ(pn::WaitReady(s, POLLIN, deadline, pn::kAbortRead), 0);
  // With no deadline (-1), only the write abort can end this wait.
  EXPECT_EQ(pn::WaitReady(s, POLLOUT, -1, pn::kAbortWrite), -platform::kEAborted);
  ASSERT_EQ(pn::NetAbort(s, pn::kAbortRead), 0);
  EXPECT_EQ(pn::WaitReady(s, POLLIN, -1, pn::kAbortRead), -platform::kEAborted);
  char b;
  // Recvfrom honours the read abort too, not only WaitReady.
  EXPECT_EQ(pn::Recvfrom(s, &b, 1, 0, nullptr, nullptr), -platform::kEAborted);
  // A new socket on the same number starts clean.
  pn::Close(s);
  // The closed number is reused here, and its abort state must not carry over: a non-blocking read
  // gives kEAGAIN, not kEAborted.
  int t = pn::Socketex("fresh", pn::kAfInet, pn::kSockDgram, 0);
  ASSERT_EQ(t, s);
  EXPECT_EQ(pn::Recvfrom(t, &b, 1, pn::kMsgDontWait, nullptr, nullptr), -platform::kEAGAIN);
  pn::Close(t);
  platform::clock::Reset();
}

TEST(NetSocket, KernelKeyAndSeed) {
  int s = pn::Socketex("", pn::kAfInet, pn::kSockUdp2p, 0);
  ASSERT_GE(s, 0);
  int before = pn::KeyHandOvers().count;
  // Byte 20 is set so the handed-over key is not all zero, which KeyHandOvers reports as
  // last_nonzero.
  uint8_t record[36] = {};
  record[20] = 0x5A;
  EXPECT_EQ(pn::Ioctl(s, pn::kIoctlKernelKey, record), 0);
  EXPECT_EQ(pn::KeyHandOvers().count, before + 1);
  EXPECT_TRUE(pn::KeyHandOvers().last_nonzero);
  // A request number the socket does not know gives kENOTTY.
  EXPECT_EQ(pn::Ioctl(s, 0x12345678, record), -platform::kENOTTY);
  pn::Close(s);
  uint32_t seed = 0;
  // NetControl with descriptor -1 serves the seed; a 2-byte buffer is rejected and an unknown
  // control code gives kEOPNOTSUPP.
  EXPECT_EQ(pn::NetControl(-1, pn::kControlSecureSeed, &seed, sizeof seed), 0);
  EXPECT_EQ(pn::NetControl(-1, pn::kControlSecureSeed, &seed, 2), -platform::kEINVAL);
  EXPECT_EQ(pn::NetControl(-1, 0x7777, &seed, sizeof seed), -platform::kEOPNOTSUPP);
}

}  // namespace
