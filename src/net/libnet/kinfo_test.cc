#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "net/libnet/libnet_internal.h"
#include "net/libnet/netif_test_support.h"
#include "platform/errno.h"
#include "platform/routesock.h"

namespace {

using netif_test::Ip;
using netif_test::NetifTest;
namespace pr = platform::routesock;
namespace pn = platform::net;

// Same offset as Read32(record + 4) in kinfo.cc.
uint32_t AddressOf(const uint8_t* record) {
  uint32_t a;
  std::memcpy(&a, record + 4, 4);
  return a;
}

// Adds a default route, a /16 through the peer and a fixed neighbour entry. The subnet route is
// the fixture's own.
TEST_F(NetifTest, RouteRecordsFromTheRoutingDump) {
  ASSERT_EQ(ns_.Shell("ip -n $NS route add default via 10.77.0.2 && "
                      "ip -n $NS route add 10.99.0.0/16 via 10.77.0.2 && "
                      "ip -n $NS neigh replace 10.77.0.7 lladdr 02:00:00:00:00:07 dev eth0"),
            0);
  // The subnet, the default, 10.99/16 and the neighbour entry.
  EXPECT_EQ(quvNetGetRouteInfo(2, nullptr, 0, 0), 4);
  // Only family 2 is accepted; family 3 is refused before the dump is read.
  EXPECT_EQ(quvNetGetRouteInfo(3, nullptr, 0, 0), kQuvNetErrorInvalid);
  QuvNetRouteInfo r[8];
  // Default-only needs a buffer with a count of exactly 1.
  EXPECT_EQ(quvNetGetRouteInfo(2, r, 2, kQuvNetRouteDefaultOnly), kQuvNetErrorInvalid);
  EXPECT_EQ(quvNetGetRouteInfo(2, nullptr, 1, kQuvNetRouteDefaultOnly), kQuvNetErrorInvalid);
  ASSERT_EQ(quvNetGetRouteInfo(2, r, 1, kQuvNetRouteDefaultOnly), 1);
  EXPECT_EQ(AddressOf(r[0].destination), 0u);
  // The gateway record is 16 bytes long and has family 2, the same family the destination is
  // checked against.
  EXPECT_EQ(r[0].gateway[0], 16);
  EXPECT_EQ(r[0].gateway[1], 2);
  EXPECT_EQ(AddressOf(r[0].gateway), Ip("10.77.0.2"));
  EXPECT_TRUE(r[0].flags & kQuvNetRouteFlagGateway);
  EXPECT_STREQ(r[0].ifname, "eth0");
  EXPECT_EQ(int(r[0].index), quvNetGetNameToIndex(1));
  EXPECT_EQ(r[0].mtu, 1500u);

  // With room for eight, all four routes come back.
  ASSERT_EQ(quvNetGetRouteInfo(2, r, 8, 0), 4);
  bool subnet = false, neighbour = false;
  for (int i = 0; i < 4; ++i) {
    if (AddressOf(r[i].destination) == Ip("10.77.0.0")) {
      subnet = true;
      EXPECT_EQ(AddressOf(r[i].netmask), Ip("255.255.255.0"));
      EXPECT_EQ(r[i].gateway[1], pr::kAfLink);  // on the link itself
      EXPECT_FALSE(r[i].flags & kQuvNetRouteFlagGateway);
    }
    if (AddressOf(r[i].destination) == Ip("10.77.0.7")) {
      neighbour = true;
      EXPECT_TRUE(r[i].flags & pr::kRtfLlinfo);
      EXPECT_EQ(r[i].gateway[6], 6);  // hardware address length
      // The sixth hardware byte sits at 8 + 5, so this link record carries a zero-length name.
      EXPECT_EQ(r[i].gateway[8 + 5], 7);
      EXPECT_EQ(r[i].netmask[0], 0);  // host entries carry no netmask
    }
  }
  EXPECT_TRUE(subnet);
  EXPECT_TRUE(neighbour);
  // A full buffer ends the walk with the routes found so far.
  EXPECT_EQ(quvNetGetRouteInfo(2, r, 2, 0), 2);
}

// wlan0 exists but has no routes, so the copy is null and count keeps its -7. eth0 has only its
// subnet route. kQuvNetIfAll also gives one route, because no other routes were added in this
// test.
TEST_F(NetifTest, AllRoutesOfOneInterface) {
  ASSERT_TRUE(ns_.AddLink("wlan0", "", ""));
  int count = -7;
  EXPECT_EQ(quvNetAllocateAllRouteInfo(kQuvNetIfWlan0, &count), nullptr);
  EXPECT_EQ(count, -7);
  QuvNetRouteInfo* routes = quvNetAllocateAllRouteInfo(kQuvNetIfEth0, &count);
  ASSERT_NE(routes, nullptr);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(AddressOf(routes[0].destination), Ip("10.77.0.0"));
  EXPECT_EQ(quvNetFreeAllRouteInfo(routes), 0);
  routes = quvNetAllocateAllRouteInfo(kQuvNetIfAll, &count);
  ASSERT_NE(routes, nullptr);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(quvNetFreeAllRouteInfo(routes), 0);
}

// Flags of 4 are refused. With pinging forbidden, nothing is found and the namespace has no
// neighbour entry for the peer. The first lookup that may ping returns the route count, which is
// at least 1.
TEST_F(NetifTest, ArpLookupFillsThePeersAddressAfterOnePing) {
  QuvNetArpInfo info{};
  info.address.s_addr = Ip("10.77.0.2");
  EXPECT_EQ(quvNetGetArpInfo(&info, 4), kQuvNetErrorInvalid);
  // Bit 0 forbids the ping: nothing is known and nothing is asked on the wire.
  EXPECT_EQ(quvNetGetArpInfo(&info, kQuvNetArpNoPing), kQuvNetErrorNoRegistration);
  EXPECT_EQ(Sh("ip -n $NS neigh show 10.77.0.2"), "");
  int rc = quvNetGetArpInfo(&info, 0);
  EXPECT_GE(rc, 1);
  EXPECT_EQ(0, std::memcmp(info.hwaddr, netif_test::kPeerMac.data(), 6));
  // Known now: found without a ping.
  QuvNetArpInfo again{};
  again.address = info.address;
  EXPECT_GE(quvNetGetArpInfo(&again, kQuvNetArpNoPing), 1);
  EXPECT_EQ(0, std::memcmp(again.hwaddr, netif_test::kPeerMac.data(), 6));
  // Nobody answers at .3: the ping times out and the lookup reports nothing.
  QuvNetArpInfo absent{};
  absent.address.s_addr = Ip("10.77.0.3");
  // kQuvNetArpPingNoWait skips the second lookup, so the result stays kQuvNetErrorNoRegistration.
  EXPECT_EQ(quvNetGetArpInfo(&absent, kQuvNetArpPingNoWait), kQuvNetErrorNoRegistration);
}

TEST_F(NetifTest, StatisticsCarryTheMainPoolFigures) {
  QuvNetStatisticsInfo st;
  EXPECT_EQ(quvNetGetStatisticsInfo(nullptr, 0), kQuvNetErrorInvalid);
  EXPECT_EQ(quvNetGetStatisticsInfo(&st, 1), kQuvNetErrorInvalid);
  // The open socket keeps the kernel's socket count at one or more while statistics are read.
  int s = quvNetSocket("stat_probe", 2, 2, 0);
  ASSERT_GE(s, 0);
  ASSERT_GE(quvNetGetStatisticsInfo(&st, 0), 0);
  LibnetPool* pool = libnet_pool_get_main();
  // Nothing is allocated between the call and these reads, so the pool figures must match exactly.
  EXPECT_EQ(st.pool_free, pool->free_bytes);
  EXPECT_EQ(st.pool_min_free, pool->min_free_bytes);
  EXPECT_EQ(st.zero[0], 0u);
  EXPECT_GE(st.kernel[1], 1u);  // sockets in use in the namespace (the kernel's first word)
  EXPECT_GE(st.kernel[0], 0u);
  quvNetSocketClose(s);
}

TEST_F(NetifTest, BandwidthControlRecordsRoundTrip) {
  // Every byte of a policy comes back, kept under its number and process.
  QuvNetBandwidthPolicy policy, back;
  auto* bytes = reinterpret_cast<uint8_t*>(&policy);
  // Each byte gets a different value, so a byte lost or moved in the round trip shows up in the
  // memcmp.
  for (size_t i = 0; i < sizeof policy; ++i) bytes[i] = uint8_t(i * 7);
  policy.number = 19;
  policy.process = 0;
  policy.flags |= platform::bwctl::kPolicyFlagSet;
  EXPECT_EQ(quvNetBandwidthControlSetPolicy(nullptr, 0), kQuvNetErrorInvalid);
  EXPECT_EQ(quvNetBandwidthControlSetPolicy(&policy, 1), kQuvNetErrorInvalid);
  ASSERT_EQ(quvNetBandwidthControlSetPolicy(&policy, 0), 0);
  std::memset(&back, 0, sizeof back);
  back.number = 19;
  ASSERT_EQ(quvNetBandwidthControlGetPolicy(&back, 0), 0);
  EXPECT_EQ(0, std::memcmp(&policy, &back, sizeof policy));
  // Another number, or the same number of another process, is a different policy.
  for (auto [number, process] : {std::pair<int32_t, uint32_t>{18, 0}, {19, 1}}) {
    // Filled with 0xEE so that flags reading 0 proves the kernel wrote a cleared policy back.
    std::memset(&back, 0xEE, sizeof back);
    back.number = number;
    back.process = process;
    ASSERT_EQ(quvNetBandwidthControlGetPolicy(&back, 0), 0);
    EXPECT_EQ(back.number, number);
    EXPECT_EQ(back.process, process);
    EXPECT_EQ(back.flags, 0u);
  }
  back.number = 20;
  // An unknown number is refused by the kernel with an errno code, not a library error.
  EXPECT_EQ(quvNetBandwidthControlGetPolicy(&back, 0), QuvNetErrnoCode(platform::kEINVAL));
  policy.flags = 0;
  // Clearing the flag releases the policy, which is why the later process-list count only changes
  // for the other process.
  ASSERT_EQ(quvNetBandwidthControlSetPolicy(&policy, 0), 0);

  uint8_t param[32], param_back[32] = {};
  for (int i = 0; i < 32; ++i) param[i] = uint8_t(100 + i);
  ASSERT_EQ(quvNetBandwidthControlSetDefaultParam(param, 0), 0);
  ASSERT_EQ(quvNetBandwidthControlGetDefaultParam(param_back, 0), 0);
  EXPECT_EQ(0, std::memcmp(param, param_back, sizeof param));
  ASSERT_EQ(quvNetBandwidthControlSetIfParam(kQuvNetIfEth0, param, 0), 0);
  std::memset(param_back, 0, sizeof param_back);
  ASSERT_EQ(quvNetBandwidthControlGetIfParam(kQuvNetIfEth0, param_back, 0), 0);
  EXPECT_EQ(0, std::memcmp(param, param_back, sizeof param));
  // wlan1 is absent, and Bandwidth refuses an interface with no kernel index as invalid.
  EXPECT_EQ(quvNetBandwidthControlGetIfParam(kQuvNetIfWlan1, param_back, 0), kQuvNetErrorInvalid);

  // The process list names this process, the current one, and a process once it holds a set
  // policy.
  QuvNetBandwidthProcessList list;
  EXPECT_EQ(libnet_bandwidth_control_get_process_list(&list, 1), kQuvNetErrorInvalid);
  EXPECT_EQ(libnet_bandwidth_control_get_process_list(nullptr, 0), kQuvNetErrorInvalid);
  ASSERT_EQ(libnet_bandwidth_control_get_process_list(&list, 0), 0);
  // Before any other process holds a policy, only the current process is listed, at position 0.
  ASSERT_EQ(list.count, 1);
  EXPECT_EQ(list.process[0], platform::bwctl::CurrentProcess());
  EXPECT_EQ(list.current, 0);
  QuvNetBandwidthPolicy other{};
  other.number = 3;
  other.process = 1;
  other.flags = platform::bwctl::kPolicyFlagSet;
  // Setting a policy for process 1 lists it first and moves the current process to position 1;
  // clearing it drops the count back to 1.
  ASSERT_EQ(quvNetBandwidthControlSetPolicy(&other, 0), 0);
  ASSERT_EQ(libnet_bandwidth_control_get_process_list(&list, 0), 0);
  ASSERT_EQ(list.count, 2);
  EXPECT_EQ(list.process[0], 1u);
  EXPECT_EQ(list.process[1], platform::bwctl::CurrentProcess());
  EXPECT_EQ(list.current, 1);
  other.flags = 0;
  ASSERT_EQ(quvNetBandwidthControlSetPolicy(&other, 0), 0);
  ASSERT_EQ(libnet_bandwidth_control_get_process_list(&list, 0), 0);
  EXPECT_EQ(list.count, 1);
}

}  // namespace

namespace {

// One malformed message: the bytes sent, the header fields and the expected result of the send.
struct BadMessage {
  const char* name;
  size_t size;       // bytes written
  uint16_t msglen;   // the length the header claims
  uint8_t version;
  uint8_t type;
  int32_t expected;
};

// The routing socket refuses what it cannot parse, and answers an RTM_GET that no route covers
// as the original does: the write fails with ESRCH.
TEST_F(NetifTest, RoutingSocketRefusesMalformedMessages) {
  const BadMessage cases[] = {
      {"shorter than a header", 40, 40, 5, pr::kRtmGet, kQuvNetErrorInvalid},
      {"claims more than written", 92, 120, 5, pr::kRtmGet, kQuvNetErrorInvalid},
      {"old version", 108, 108, 4, pr::kRtmGet, QuvNetErrnoCode(43)},
      {"unknown type", 108, 108, 5, 9, QuvNetErrnoCode(45)},
      {"no route covers it", 108, 108, 5, pr::kRtmGet, QuvNetErrnoCode(3)},
  };
  // The route socket is a raw socket; the datagram form is refused at the end.
  int s = quvNetSocket("route_probe", pn::kAfRoute, pn::kSockRaw, 0);
  ASSERT_GE(s, 0);
  for (const auto& c : cases) {
    uint8_t m[256] = {};
    pr::RtMsgHeader h{};
    h.msglen = c.msglen;
    h.version = c.version;
    h.type = c.type;
    h.addrs = pr::kRtaDst;
    std::memcpy(m, &h, sizeof h);
    // A 16-byte family-2 address record is placed at byte 92; 92 + 16 = 108, the size of the
    // well-formed cases.
    m[92] = 16;
    m[93] = 2;
    // An address that no route in the namespace covers.
    uint32_t far = Ip("192.0.2.1");
    std::memcpy(m + 96, &far, 4);
    EXPECT_EQ(quvNetSend(s, m, unsigned(c.size), 0), c.expected) << c.name;
  }
  // Nothing was answered.
  uint8_t reply[604];
  // A refused write queues no reply, so a non-blocking read finds nothing.
  EXPECT_EQ(quvNetRecv(s, reply, sizeof reply, platform::net::kMsgDontWait), kQuvNetErrorWouldBlock);
  EXPECT_EQ(quvNetSocketClose(s), 0);
  EXPECT_EQ(quvNetSocket("route_probe", pn::kAfRoute, pn::kSockDgram, 0), QuvNetErrnoCode(43));
}

}  // namespace
