#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "net/libnet/libnet_test_support.h"
#include "net/libnet/netif_test_support.h"
#include "platform/clock.h"

namespace {

using netif_test::Ip;
using netif_test::NetifTest;

constexpr int kBuffer = 65536;

struct CaseCreate {
  const char* name;
  int length;
  int flags;
  int32_t expected;
};

TEST_F(NetifTest, CreateChecksItsArguments) {
  const CaseCreate cases[] = {
      {nullptr, 4096, 0, kQuvNetErrorInvalid},
      {"cap", 2047, 0, kQuvNetErrorInvalid},
      {"cap", 4096, 3, kQuvNetErrorInvalid},
      {"cap", 4096, 8, kQuvNetErrorInvalid},
      {"0123456789012345678901234567890123", 4096, 0, kQuvNetErrorNameTooLong},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quvNetDumpCreate(c.name, c.length, c.flags), c.expected) << c.flags;
  }
  // wlan1 is absent: the capture exists, unattached.
  int id = quvNetDumpCreate("cap", 2048, kQuvNetDumpWlan1);
  ASSERT_GE(id, 0);
  EXPECT_EQ(quvNetDumpDestroy(id), 0);
  id = quvNetDumpCreate("0123456789012345678901234567890", 2048, 0);  // 31 characters
  ASSERT_GE(id, 0);
  std::vector<uint8_t> buf(8);
  EXPECT_EQ(quvNetDumpRead(id, buf.data(), int(buf.size()), nullptr), kQuvNetErrorInvalid);
  int bad_flags = 0x10;
  EXPECT_EQ(quvNetDumpRead(id, buf.data(), 8, &bad_flags), kQuvNetErrorInvalid);
  EXPECT_EQ(quvNetDumpRead(id, buf.data(), -1, nullptr), kQuvNetErrorInvalid);
  EXPECT_EQ(quvNetDumpDestroy(id), 0);
}

// Sends `count` UDP datagrams of `size` bytes (each `grow` bytes longer than the one before) from
// eth0 to port 9 (discard) of an address.
void SendBurst(int count, int size, const char* to_address = "10.77.0.2", int grow = 0) {
  int s = quvNetSocket("burst", 2, 2, 0);
  ASSERT_GE(s, 0);
  QuvNetSockaddrIn to{};
  to.length = sizeof to;
  to.family = 2;
  to.port = quvNetHtons(9);
  to.addr.s_addr = Ip(to_address);
  std::vector<uint8_t> payload(size_t(size + count * grow), 0x5A);
  for (int i = 0; i < count; ++i) {
    payload[0] = uint8_t(i);
    quvNetSendto(s, payload.data(), unsigned(size + i * grow), 0,
                 reinterpret_cast<QuvNetSockaddr*>(&to), sizeof to);
  }
  quvNetSocketClose(s);
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST_F(NetifTest, CaptureFileReadsBackLikeTcpdumps) {
  // The datagrams go to an address that nobody holds, through a static neighbour entry to the
  // peer's hardware address: the wire then carries exactly the datagrams, and no answers.
  ASSERT_EQ(ns_.Shell(std::string("ip -n $NS neigh replace 10.77.0.50 lladdr ") +
                      netif_test::kPeerMac_s + " dev eth0"),
            0);
  std::string theirs = ns_.dir() + "/tcpdump.pcap", ours = ns_.dir() + "/ours.pcap";
  pid_t tcpdump = ns_.StartPeer({"tcpdump", "-i", "p-eth0", "-U", "-n", "-s", "65535", "-w",
                                 theirs, "udp port 9"});
  ASSERT_GT(tcpdump, 0);
  // tcpdump writes its file header once it listens.
  for (int i = 0; i < 1500 && ReadAll(theirs).size() < 24; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GE(ReadAll(theirs).size(), 24u);

  int id = quvNetDumpCreate("QuvNetDump", kBuffer, 0);
  ASSERT_GE(id, 0);
  std::vector<uint8_t> buf(kBuffer);
  ASSERT_EQ(quvNetDumpRead(id, buf.data(), kBuffer, nullptr), kQuvNetPcapHeaderSize);
  std::string file(reinterpret_cast<char*>(buf.data()), kQuvNetPcapHeaderSize);
  const uint8_t header[24] = {0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4, 0, 0, 0, 0, 0,
                              0,    0,    0,    0,    0xFF, 0xFF, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(buf.data(), header, 24));

  constexpr int kPackets = 12;
  // Lengths one byte apart: the device pads its records to 4 bytes, the file does not.
  SendBurst(kPackets, 200, "10.77.0.50", 1);
  size_t expected = 24;
  for (int i = 0; i < kPackets; ++i) expected += 16 + 42 + 200 + size_t(i);
  // Once tcpdump's file holds every record, the frames have passed our capture too: read what it
  // holds without blocking, so that a misread record shows as a difference, not a hang.
  for (int i = 0; i < 1500 && ReadAll(theirs).size() < expected; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int packets = 0;
  for (;;) {
    int flags = kQuvNetDumpNonBlocking;
    int n = quvNetDumpRead(id, buf.data(), kBuffer, &flags);
    if (n == kQuvNetErrorWouldBlock) break;
    ASSERT_GT(n, 0);
    for (int at = 0; at + 16 <= n;) {
      uint32_t captured;
      std::memcpy(&captured, buf.data() + at + 8, 4);
      at += 16 + int(captured);
      ++packets;
    }
    file.append(reinterpret_cast<char*>(buf.data()), size_t(n));
  }
  EXPECT_EQ(packets, kPackets);
  EXPECT_EQ(file.size(), expected);
  EXPECT_EQ(quvNetDumpDestroy(id), 0);
  std::ofstream(ours, std::ios::binary) << file;
  ns_.StopPeer(tcpdump);

  std::string td_ours = Sh("tcpdump -r " + ours + " -nn -t -x 2>/dev/null");
  std::string td_theirs = Sh("tcpdump -r " + theirs + " -nn -t -x 2>/dev/null");
  EXPECT_NE(td_ours.find("10.77.0.1.") , std::string::npos) << td_ours;
  EXPECT_EQ(td_ours, td_theirs);
  const std::string fields = " -T fields -e frame.len -e frame.cap_len -e eth.src -e ip.dst "
                             "-e udp.length -e data.data";
  std::string ts_ours = Sh("tshark -r " + ours + fields + " 2>/dev/null");
  std::string ts_theirs = Sh("tshark -r " + theirs + fields + " 2>/dev/null");
  EXPECT_NE(ts_ours.find("242\t242\t02:11:22:33:44:01\t10.77.0.50\t208"), std::string::npos)
      << ts_ours;
  EXPECT_EQ(ts_ours, ts_theirs);
}

TEST_F(NetifTest, AbortEndsABlockedReadAndTheNextOne) {
  int id = quvNetDumpCreate("QuvNetDump", kBuffer, 0);
  ASSERT_GE(id, 0);
  std::vector<uint8_t> buf(kBuffer);
  ASSERT_EQ(quvNetDumpRead(id, buf.data(), kBuffer, nullptr), kQuvNetPcapHeaderSize);
  // Non-blocking with nothing captured.
  int flags = kQuvNetDumpNonBlocking;
  EXPECT_EQ(quvNetDumpRead(id, buf.data(), kBuffer, &flags), kQuvNetErrorWouldBlock);

  std::atomic<int> result{1}, tid{0};
  std::thread reader([&] {
    tid = libnet_test::ThreadId();
    result = quvNetDumpRead(id, buf.data(), kBuffer, nullptr);
  });
  libnet_test::WaitUntilAsleep(tid);
  EXPECT_EQ(quvNetDumpAbort(id, 1), 0);
  reader.join();
  EXPECT_EQ(result.load(), kQuvNetErrorAborted);

  // An abort with nobody reading ends the next read.
  EXPECT_EQ(quvNetDumpAbort(id, 1), 0);
  EXPECT_EQ(quvNetDumpRead(id, buf.data(), kBuffer, nullptr), kQuvNetErrorAborted);
  flags = kQuvNetDumpNonBlocking;
  EXPECT_EQ(quvNetDumpRead(id, buf.data(), kBuffer, &flags), kQuvNetErrorWouldBlock);
  EXPECT_EQ(quvNetDumpDestroy(id), 0);
}

TEST_F(NetifTest, DropFlagAfterTheBufferOverflows) {
  ASSERT_EQ(ns_.Shell(std::string("ip -n $NS neigh replace 10.77.0.2 lladdr ") +
                      netif_test::kPeerMac_s + " dev eth0"),
            0);
  int id = quvNetDumpCreate("QuvNetDump", 2048, 0);
  ASSERT_GE(id, 0);
  std::vector<uint8_t> buf(kBuffer);
  int flags = 0;
  ASSERT_EQ(quvNetDumpRead(id, buf.data(), kBuffer, &flags), kQuvNetPcapHeaderSize);
  EXPECT_EQ(flags, 0);
  SendBurst(1000, 1000);
  flags = 0;
  int n = quvNetDumpRead(id, buf.data(), kBuffer, &flags);
  EXPECT_GT(n, 0);
  EXPECT_LE(n, 2048);
  EXPECT_EQ(flags, kQuvNetDumpDropped);
  // The drop count was reset: with no further loss the flag stays clear.
  flags = kQuvNetDumpNonBlocking;
  while (quvNetDumpRead(id, buf.data(), kBuffer, &flags) > 0) flags = kQuvNetDumpNonBlocking;
  EXPECT_EQ(flags, kQuvNetDumpNonBlocking);
  EXPECT_EQ(quvNetDumpDestroy(id), 0);
}

}  // namespace
