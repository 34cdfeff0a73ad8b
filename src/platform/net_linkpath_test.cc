// The link-level pieces of the platform: packets built and checked, the DHCP client port's packet
// filter under the kernel's interpreter, the receiving-interface control message, and IP_RECVIF
// on a UDP socket over loopback.
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/errno.h"
#include "platform/net.h"
#include "platform/net_cmsg.h"
#include "platform/net_frame.h"

namespace platform::net {
namespace {

namespace fr = frame;

uint32_t Ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

TEST(NetFrame, ChecksumsAsPublished) {
  // RFC 1071's example, and a published IPv4 header whose checksum field reads 0xB861.
  const uint8_t rfc[] = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
  EXPECT_EQ(fr::Checksum(rfc, sizeof rfc), 0x220D);
  uint8_t header[] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                      0x00, 0x00, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7};
  EXPECT_EQ(fr::Checksum(header, sizeof header), 0xB861);
  header[10] = 0xB8;
  header[11] = 0x61;
  EXPECT_EQ(fr::Checksum(header, sizeof header), 0);
  const uint8_t odd[] = {0x12, 0x34, 0x56};  // an odd length pads with zero
  EXPECT_EQ(fr::Checksum(odd, sizeof odd), uint16_t(~(0x1234 + 0x5600)));
}

TEST(NetFrame, UdpPacketBytes) {
  // Computed apart from this code (the Internet checksum by hand over the same fields).
  const uint8_t expected[] = {0x45, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00, 0x00, 0x40, 0x11, 0xBA,
                              0x25, 0xC0, 0xA8, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x44,
                              0x00, 0x43, 0x00, 0x0B, 0x7A, 0x45, 0x61, 0x62, 0x63};
  uint8_t out[64];
  ASSERT_EQ(fr::BuildUdp(out, sizeof out, Ip("192.168.0.1"), 68, 0xFFFFFFFFu, 67, "abc", 3),
            sizeof expected);
  EXPECT_EQ(0, std::memcmp(out, expected, sizeof expected));
  EXPECT_EQ(fr::BuildUdp(out, 30, 0, 68, 0, 67, "abc", 3), 0u);  // no room
}

TEST(NetFrame, ParseUdpTakesWhatTheKernelWould) {
  uint8_t good[64];
  size_t n = fr::BuildUdp(good, sizeof good, Ip("10.0.0.1"), 67, Ip("10.0.0.2"), 68, "offer", 5);
  ASSERT_GT(n, 0u);
  struct Case {
    const char* what;
    size_t at;       // byte changed (beyond n: none)
    uint8_t value;
    size_t length;
    bool pending;
    bool accepted;
  } cases[] = {
      {"as built", 99, 0, n, false, true},
      {"version 6", 0, 0x65, n, false, false},
      {"header checksum", 10, 0x00, n, false, false},
      {"longer than received", 99, 0, n - 1, false, false},
      {"more fragments", 6, 0x20, n, false, false},
      {"UDP checksum", 26, 0x00, n, false, false},
      {"UDP checksum still to be made", 26, 0x00, n, true, true},
      {"UDP payload changed", 30, 'X', n, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t p[64];
    std::memcpy(p, good, n);
    if (c.at < n) {
      p[c.at] = c.value;
      // Changes past the IP header keep its checksum right.
      if (c.at >= 20 || c.at == 6 || c.at == 0) {
        p[10] = p[11] = 0;
        uint16_t sum = fr::Checksum(p, 20);
        p[10] = uint8_t(sum >> 8);
        p[11] = uint8_t(sum);
      }
    }
    fr::UdpView v{};
    EXPECT_EQ(fr::ParseUdp(p, c.length, c.pending, &v), c.accepted);
    if (!c.accepted || c.at < n) continue;
    EXPECT_EQ(v.source, Ip("10.0.0.1"));
    EXPECT_EQ(v.destination, Ip("10.0.0.2"));
    EXPECT_EQ(v.source_port, 67);
    EXPECT_EQ(v.destination_port, 68);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.payload), v.payload_length), "offer");
  }
}

// The filter runs in the kernel's own interpreter, on a datagram socket pair.
TEST(NetFrame, UdpPortFilterPassesThePortAlone) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
  sock_filter code[fr::kUdpPortFilterLength];
  fr::UdpPortFilter(code, 68);
  sock_fprog program{fr::kUdpPortFilterLength, code};
  ASSERT_EQ(setsockopt(sv[1], SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program), 0);
  auto packet = [](uint16_t port, uint8_t protocol, uint16_t fragment, int options) {
    std::vector<uint8_t> p(20 + size_t(options) * 4 + 8, 0);
    p[0] = uint8_t(0x40 | (5 + options));
    p[6] = uint8_t(fragment >> 8);
    p[7] = uint8_t(fragment);
    p[9] = protocol;
    size_t udp = 20 + size_t(options) * 4;
    p[udp + 2] = uint8_t(port >> 8);
    p[udp + 3] = uint8_t(port);
    return p;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> p;
    bool passes;
  } cases[] = {
      {"UDP to 68", packet(68, 17, 0, 0), true},
      {"with header options", packet(68, 17, 0, 1), true},
      {"don't-fragment bit", packet(68, 17, 0x4000, 0), true},
      {"UDP to 67", packet(67, 17, 0, 0), false},
      {"TCP to 68", packet(68, 6, 0, 0), false},
      {"a first fragment", packet(68, 17, 0x2000, 0), false},
      {"a later fragment", packet(68, 17, 0x0010, 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(send(sv[0], c.p.data(), c.p.size(), 0), ssize_t(c.p.size()));
    uint8_t got[64];
    ssize_t r = recv(sv[1], got, sizeof got, MSG_DONTWAIT);
    EXPECT_EQ(r > 0, c.passes);
  }
  close(sv[0]);
  close(sv[1]);
}

TEST(NetCmsg, ReceivingInterfaceMessage) {
  int lo = int(if_nametoindex("lo"));
  ASSERT_GT(lo, 0);
  uint8_t control[128];
  size_t used = WriteRecvIf(control, sizeof control, lo);
  ASSERT_GT(used, sizeof(CmsgHeader));
  EXPECT_EQ(used % 4, 0u);
  CmsgHeader h;
  std::memcpy(&h, control, sizeof h);
  EXPECT_EQ(h.level, 0);
  EXPECT_EQ(h.type, kIpRecvIf);
  EXPECT_EQ(control[sizeof h + 1], 18);  // the link-level family
  EXPECT_EQ(std::string(reinterpret_cast<char*>(control) + sizeof h + 8, 2), "lo");
  EXPECT_EQ(ReadRecvIf(control, used), lo);
  EXPECT_EQ(WriteRecvIf(control, sizeof h + 4, lo), 0u);  // no room

  // Behind another message; a message that claims more than the area ends the walk.
  uint8_t two[160] = {};
  CmsgHeader other{16, 0xFFFF, 1};
  std::memcpy(two, &other, sizeof other);
  std::memcpy(two + 16, control, used);
  EXPECT_EQ(ReadRecvIf(two, 16 + used), lo);
  other.length = 4000;
  std::memcpy(two, &other, sizeof other);
  EXPECT_EQ(ReadRecvIf(two, 16 + used), -1);
  EXPECT_EQ(ReadRecvIf(control, sizeof h - 1), -1);
}

// IP_RECVIF on a UDP socket: each datagram comes with the interface it came in on, in the
// platform's form; without the option no control data comes.
TEST(NetCmsg, RecvIfOnUdpOverLoopback) {
  int s = Socketex("recvif", kAfInet, kSockDgram, 0);
  ASSERT_GE(s, 0);
  QuvNetSockaddrIn self{sizeof self, kAfInet, 0, {Ip("127.0.0.1")}, {}};
  ASSERT_EQ(Bind(s, reinterpret_cast<QuvNetSockaddr*>(&self), sizeof self), 0);
  unsigned length = sizeof self;
  ASSERT_EQ(Getsockname(s, reinterpret_cast<QuvNetSockaddr*>(&self), &length), 0);
  for (int on : {1, 0}) {
    SCOPED_TRACE(on);
    ASSERT_EQ(Setsockopt(s, kLevelIp, kIpRecvIf, &on, sizeof on), 0);
    int got_option = -1;
    unsigned option_length = sizeof got_option;
    ASSERT_EQ(Getsockopt(s, kLevelIp, kIpRecvIf, &got_option, &option_length), 0);
    EXPECT_EQ(got_option, on);
    ASSERT_EQ(Sendto(s, "ping", 4, 0, reinterpret_cast<QuvNetSockaddr*>(&self), sizeof self), 4);
    char data[16];
    uint8_t control[256];
    QuvNetIovec iov{data, sizeof data};
    QuvNetSockaddrIn from{};
    QuvNetMsghdr m{&from, sizeof from, &iov, 1, control, sizeof control, 0};
    ASSERT_EQ(Recvmsg(s, &m, 0), 4);
    EXPECT_EQ(from.addr.s_addr, Ip("127.0.0.1"));
    if (on) {
      EXPECT_EQ(ReadRecvIf(control, m.controllen), int(if_nametoindex("lo")));
    } else {
      EXPECT_EQ(m.controllen, 0u);
    }
  }
  EXPECT_EQ(Close(s), 0);
}

}  // namespace
}  // namespace platform::net
