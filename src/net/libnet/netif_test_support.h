// A test network for the interface, route and capture tests: the test's own namespace with IPv6
// off (so that no stray neighbour discovery moves counters), "eth0" at 10.77.0.1/24 joined to
// "p-eth0" at 10.77.0.2/24 in the peer namespace, with fixed hardware addresses on both ends.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "net/libnet/quv_net_if.h"
#include "tests/support/netns.h"
#include "tests/support/temp_root.h"

namespace netif_test {

inline constexpr std::array<uint8_t, 6> kEth0Mac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x01};
inline constexpr std::array<uint8_t, 6> kPeerMac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x02};
inline constexpr char kEth0Mac_s[] = "02:11:22:33:44:01";
inline constexpr char kPeerMac_s[] = "02:11:22:33:44:02";

// An IPv4 address in network order from its text.
inline uint32_t Ip(const char* text) {
  uint32_t a = 0;
  EXPECT_EQ(quvNetInetPton(platform::net::kAfInet, text, &a), 1) << text;
  return a;
}

// Output of a shell command run with $NS and $PEER set.
inline std::string Capture(const quvtest::NetNs& ns, const std::string& command) {
  std::string file = ns.dir() + "/out.txt";
  ns.Shell("(" + command + ") > " + file + " 2>&1");
  std::string out;
  if (FILE* f = std::fopen(file.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

class NetifTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartQuietNamespaces();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(AddEth0());
  }
  // Starts the library and both namespaces with IPv6 off (skips the test without root).
  void StartQuietNamespaces() {
    ASSERT_EQ(quvNetInit(), 0);
    std::string why;
    if (!ns_.Start(&why)) GTEST_SKIP() << why;
    ASSERT_EQ(ns_.Shell("ip netns exec $NS sysctl -qw net.ipv6.conf.all.disable_ipv6=1 "
                        "net.ipv6.conf.default.disable_ipv6=1 && "
                        "ip netns exec $PEER sysctl -qw net.ipv6.conf.all.disable_ipv6=1 "
                        "net.ipv6.conf.default.disable_ipv6=1"),
              0);
  }
  void TearDown() override { ns_.Stop(); }

  bool AddEth0() {
    return ns_.AddLink("eth0", "10.77.0.1/24", "10.77.0.2/24") &&
           ns_.Shell(std::string("ip -n $NS link set eth0 address ") + kEth0Mac_s +
                     " && ip -n $PEER link set p-eth0 address " + kPeerMac_s) == 0;
  }
  // One ping from the test namespace to the peer.
  bool Ping(const char* address = "10.77.0.2") {
    return ns_.Shell(std::string("ip netns exec $NS ping -q -c 1 -W 2 ") + address +
                     " >/dev/null") == 0;
  }
  std::string Sh(const std::string& command) { return Capture(ns_, command); }

  // A root of its own before the library starts: its start-up reads "/etc/resolv.conf" there, never
  // the host's.
  quvtest::TempRoot root_;
  quvtest::NetNs ns_;
};

}  // namespace netif_test
