#include "net/config/quv_netconfig.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "net/libnet/netif_test_support.h"

namespace {

using netif_test::Ip;
namespace pi = platform::iflist;

// The IPv4 routes of the main table whose deletion the kernel announces from now on, read
// without waiting ("10.77.0.0/24"). Linux announces a route that someone deletes, but not the
// routes that it drops itself when their interface goes down.
class RouteDeletions {
 public:
  RouteDeletions() {
    // A raw route netlink socket; SOCK_CLOEXEC keeps it out of programs that the tests run through
    // a shell.
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    sockaddr_nl a{};
    a.nl_family = AF_NETLINK;
    // Joining the IPv4 route multicast group makes the kernel send route change notices here
    // unasked, and only notices sent after bind are queued.
    a.nl_groups = RTMGRP_IPV4_ROUTE;
    // A failed socket leaves fd_ at -1 and skips bind, and a failed bind closes it. In both cases
    // ok() is false and Read returns an empty list.
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RouteDeletions() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  std::vector<std::string> Read() {
    std::vector<std::string> out;
    // Aligned for nlmsghdr so that the header casts below land on aligned structures; one recv may
    // carry several messages.
    alignas(nlmsghdr) char buf[16384];
    ssize_t n;
    // MSG_DONTWAIT makes recv fail once the queue is empty instead of blocking, which ends the
    // loop, so Read returns only what has already arrived.
    while ((n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      int len = int(n);
      // NLMSG_OK and NLMSG_NEXT walk each message in the datagram and shrink len as they go,
      // stopping at a truncated header.
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type != RTM_DELROUTE) continue;
        auto* rt = static_cast<rtmsg*>(NLMSG_DATA(h));
        // Deletions of other families or other tables are skipped.
        if (rt->rtm_family != AF_INET || rt->rtm_table != RT_TABLE_MAIN) continue;
        in_addr dst{};
        // RTM_PAYLOAD gives the attribute bytes after rtmsg, which RTA_OK and RTA_NEXT use up
        // while walking the attributes.
        int alen = int(RTM_PAYLOAD(h));
        for (auto* a = RTM_RTA(rt); RTA_OK(a, alen); a = RTA_NEXT(a, alen))
          if (a->rta_type == RTA_DST) std::memcpy(&dst, RTA_DATA(a), 4);
        char text[INET_ADDRSTRLEN];
        out.push_back(std::string(inet_ntop(AF_INET, &dst, text, sizeof text)) + "/" +
                      std::to_string(rt->rtm_dst_len));
      }
    }
    // Sorted so that tests can compare against a fixed list whatever order the kernel announced
    // the deletions in.
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  int fd_ = -1;
};

// Record reads one interface's current record through the library; Routes lists the main-table
// IPv4 routes of namespace $NS as `ip` prints them, one per line.
class NetConfigTest : public netif_test::NetifTest {
 protected:
  QuvNetIfRecord Record(int number = kQuvNetIfEth0) {
    QuvNetIfRecord r{};
    // Asks for a single record; anything other than exactly one returned is a test failure, and
    // the zeroed record is returned anyway.
    EXPECT_EQ(quvNetGetIfList(number, &r, 1), 1);
    return r;
  }
  std::string Routes() { return Sh("ip -n $NS -4 route show"); }
};

TEST_F(NetConfigTest, DownAndUpAgain) {
  ASSERT_EQ(quvNetConfigDownInterface(kQuvNetIfEth0), 0);
  EXPECT_FALSE(Record().flags & pi::kIfFlagUp);
  EXPECT_EQ(Routes(), "");  // the subnet route went with the flush
  ASSERT_EQ(quvNetConfigUpInterface(kQuvNetIfEth0), 0);
  EXPECT_TRUE(Record().flags & pi::kIfFlagUp);
  EXPECT_EQ(quvNetConfigUpInterface(kQuvNetIfWlan1), kQuvNetConfigErrorUp);  // absent
  EXPECT_EQ(quvNetConfigDownInterface(kQuvNetIfWlan1), kQuvNetConfigErrorDown);
  // Cleanup succeeds after eth0 has gone down and up and the requests for the absent wlan1 have
  // failed.
  EXPECT_EQ(quvNetConfigCleanUpAllInterfaces(), 0);
}

TEST_F(NetConfigTest, DownInterfaceDeletesTheRoutesWithoutAGatewayItself) {
  ASSERT_TRUE(ns_.AddLink("wlan0", "10.78.0.1/24", ""));
  ASSERT_EQ(ns_.Shell("ip -n $NS route add 10.77.0.99/32 dev eth0 && "
                      "ip -n $NS route add 10.79.0.0/24 dev wlan0"),
            0);
  uint32_t router = Ip("10.77.0.2");
  ASSERT_EQ(quvNetConfigSetDefaultRoute(&router), 0);
  // Bound after all setup, so its list holds only the deletions that follow.
  RouteDeletions deletions;
  ASSERT_TRUE(deletions.ok());
  // The kernel's own drop of a downed interface's routes says nothing...
  ASSERT_EQ(ns_.Shell("ip -n $NS link set wlan0 down"), 0);
  EXPECT_EQ(deletions.Read(), std::vector<std::string>{});
  // The kernel still removed the wlan0 route; it just did not announce it.
  EXPECT_EQ(Routes().find("10.79.0.0"), std::string::npos) << Routes();
  // ...so what is announced here was deleted by the flush: the subnet and host routes, not the
  // default route through the gateway (which goes with the interface all the same).
  ASSERT_EQ(quvNetConfigDownInterface(kQuvNetIfEth0), 0);
  EXPECT_EQ(deletions.Read(), (std::vector<std::string>{"10.77.0.0/24", "10.77.0.99/32"}));
  EXPECT_EQ(Routes(), "");
}

// Event callback: ORs each delivered event mask into the uint64_t passed as the argument, so the
// test polls that word for the bits it expects.
uint64_t Collect(int, uint64_t bits, void* argument, void*) {
  *static_cast<uint64_t*>(argument) |= bits;
  return 0;
}

TEST_F(NetConfigTest, UpAndDownRequestsPostTheirCompletionOrAnInjectedFailure) {
  uint64_t bits = 0;
  // Registered before the requests so that their completion events reach Collect.
  ASSERT_EQ(quvNetEventCallbackCreate(kQuvNetIfEth0, Collect, &bits, 0), 0);
  ASSERT_EQ(quvNetConfigDownInterface(kQuvNetIfEth0), 0);
  // Polls up to 300 dispatch rounds and stops as soon as the completion bit is seen.
  for (int i = 0; i < 300 && !(bits & pi::kEventDownDone); ++i)
    quvNetEventCallbackWaitCB(100000, nullptr, 0);
  EXPECT_TRUE(bits & pi::kEventDownDone);
  bits = 0;
  ASSERT_EQ(quvNetConfigUpInterface(kQuvNetIfEth0), 0);
  for (int i = 0; i < 300 && !(bits & pi::kEventUpDone); ++i)
    quvNetEventCallbackWaitCB(100000, nullptr, 0);
  EXPECT_TRUE(bits & pi::kEventUpDone);

  constexpr uint32_t kStatus = 0x80412115;
  // The next up or down request on eth0 ends in failure with this status. The request call itself
  // still returns 0, and the failure arrives as an event.
  pi::InjectUpDownFailure("eth0", kStatus);
  // Cleared so that the UpDone from the previous request cannot upset the check that no UpDone
  // followed the failure.
  bits = 0;
  ASSERT_EQ(quvNetConfigUpInterface(kQuvNetIfEth0), 0);
  for (int i = 0; i < 300 && !(bits & pi::kEventFailure); ++i)
    quvNetEventCallbackWaitCB(100000, nullptr, 0);
  EXPECT_TRUE(bits & pi::kEventFailure);
  EXPECT_FALSE(bits & pi::kEventUpDone);
  unsigned status = 0;
  // The injected status is read back as the interface's last error.
  ASSERT_EQ(quvNetEventCallbackGetError(kQuvNetIfEth0, &status, 0), 0);
  EXPECT_EQ(status, kStatus);
  // A null out pointer is refused.
  EXPECT_EQ(quvNetEventCallbackGetError(kQuvNetIfEth0, nullptr, 0), kQuvNetErrorInvalid);
  // Unregisters the callback before bits goes out of scope.
  EXPECT_EQ(quvNetEventCallbackDestroy(kQuvNetIfEth0, 0), 0);
}

TEST_F(NetConfigTest, Mtu) {
  EXPECT_EQ(quvNetConfigSetIfmtu(kQuvNetIfEth0, 1400), 0);
  EXPECT_EQ(Record().mtu, 1400u);
  // An MTU of 10 is refused, and the absent wlan1 fails with the same code.
  EXPECT_EQ(quvNetConfigSetIfmtu(kQuvNetIfEth0, 10), kQuvNetConfigErrorMtu);
  EXPECT_EQ(quvNetConfigSetIfmtu(kQuvNetIfWlan1, 1400), kQuvNetConfigErrorMtu);
}

TEST_F(NetConfigTest, SetAddDeleteAndGetAddresses) {
  QuvNetConfigIfaddr a[2];
  uint32_t address = Ip("10.77.0.5"), mask = Ip("255.255.255.0");
  ASSERT_EQ(quvNetConfigSetIfaddr(kQuvNetIfEth0, &address, nullptr, &mask), 0);
  ASSERT_EQ(quvNetConfigGetIfaddr(kQuvNetIfEth0, a, 5), 0);  // two entries at most
  EXPECT_EQ(a[0].address, address);
  EXPECT_EQ(a[0].netmask, mask);
  EXPECT_EQ(a[0].broadcast, Ip("10.77.0.255"));
  EXPECT_EQ(a[1].address, 0u);  // the old 10.77.0.1 is gone

  uint32_t second = Ip("10.78.0.1"), second_mask = Ip("255.255.0.0"),
           second_brd = Ip("10.78.255.255");
  // Add keeps the first address and appends this one with the broadcast given.
  ASSERT_EQ(quvNetConfigAddIfaddr(kQuvNetIfEth0, &second, &second_brd, &second_mask), 0);
  ASSERT_EQ(quvNetConfigGetIfaddr(kQuvNetIfEth0, a, 2), 0);
  EXPECT_EQ(a[0].address, address);
  EXPECT_EQ(a[1].address, second);
  EXPECT_EQ(a[1].netmask, second_mask);
  EXPECT_EQ(a[1].broadcast, second_brd);

  // count 1 copies one entry; below 1 none.
  QuvNetConfigIfaddr one[2];
  // The 0xEE fill marks the entries that the call leaves alone.
  std::memset(one, 0xEE, sizeof one);
  ASSERT_EQ(quvNetConfigGetIfaddr(kQuvNetIfEth0, one, 1), 0);
  EXPECT_EQ(one[0].address, address);
  EXPECT_EQ(one[1].address, 0xEEEEEEEEu);
  std::memset(one, 0xEE, sizeof one);
  ASSERT_EQ(quvNetConfigGetIfaddr(kQuvNetIfEth0, one, 0), 0);
  EXPECT_EQ(one[0].address, 0xEEEEEEEEu);

  // Deleting takes both, and deleting again with none left succeeds.
  ASSERT_EQ(quvNetConfigDelIfaddr(kQuvNetIfEth0), 0);
  ASSERT_EQ(quvNetConfigGetIfaddr(kQuvNetIfEth0, a, 2), 0);
  EXPECT_EQ(a[0].address, 0u);
  EXPECT_EQ(a[1].address, 0u);
  EXPECT_EQ(quvNetConfigDelIfaddr(kQuvNetIfEth0), 0);
  // On the absent wlan1, delete and add report their own error codes, while Get below reports
  // success with zeroed entries.
  EXPECT_EQ(quvNetConfigDelIfaddr(kQuvNetIfWlan1), kQuvNetConfigErrorDelAddress);
  EXPECT_EQ(quvNetConfigAddIfaddr(kQuvNetIfWlan1, &address, nullptr, &mask),
            kQuvNetConfigErrorAddAddress);

  // An interface that the kernel does not list yields zero entries.
  std::memset(a, 0xEE, sizeof a);
  ASSERT_EQ(quvNetConfigGetIfaddr(kQuvNetIfWlan1, a, 2), 0);
  EXPECT_EQ(a[0].address, 0u);
  EXPECT_EQ(a[1].netmask, 0u);
  // 11 lies outside the interface numbers and is refused outright, unlike an absent but valid
  // interface.
  EXPECT_EQ(quvNetConfigGetIfaddr(11, a, 2), kQuvNetErrorInvalid);
}

TEST_F(NetConfigTest, RouteAddAndDelete) {
  uint32_t dst = Ip("10.99.0.0"), gw = Ip("10.77.0.2"), mask = Ip("255.255.0.0");
  // A network route (last argument 0) through a gateway on eth0's subnet, which `ip` shows as
  // proto static.
  ASSERT_EQ(quvNetConfigAddRoute(&dst, &gw, &mask, 0), 0);
  EXPECT_NE(Routes().find("10.99.0.0/16 via 10.77.0.2 dev eth0 proto static"), std::string::npos)
      << Routes();
  // Adding it twice is refused by the kernel: the write fails.
  EXPECT_EQ(quvNetConfigAddRoute(&dst, &gw, &mask, 0), kQuvNetConfigErrorRouteWrite);
  uint32_t host = Ip("10.98.1.2");
  // Last argument 1 makes a host route; with a null mask, `ip` lists it as a bare address with /32
  // implied.
  ASSERT_EQ(quvNetConfigAddRoute(&host, &gw, nullptr, 1), 0);
  EXPECT_NE(Routes().find("10.98.1.2 via 10.77.0.2"), std::string::npos) << Routes();

  ASSERT_EQ(quvNetConfigDelRoute(&dst, &gw, &mask), 0);
  EXPECT_EQ(Routes().find("10.99.0.0"), std::string::npos) << Routes();
  EXPECT_EQ(quvNetConfigDelRoute(&dst, &gw, &mask), kQuvNetConfigErrorRouteWrite);
  uint32_t all_ones = Ip("255.255.255.255");
  // The host route is deleted by giving the all-ones mask explicitly.
  ASSERT_EQ(quvNetConfigDelRoute(&host, &gw, &all_ones), 0);
  EXPECT_EQ(Routes().find("10.98.1.2"), std::string::npos) << Routes();
}

TEST_F(NetConfigTest, MulticastRouteThroughTheInterfaceAddress) {
  uint32_t own = Ip("10.77.0.1");
  // The multicast route goes to the interface that holds the given address, here eth0.
  ASSERT_EQ(quvNetConfigAddMRoute(&own), 0);
  EXPECT_NE(Routes().find("224.0.0.0/4 dev eth0"), std::string::npos) << Routes();
  ASSERT_EQ(quvNetConfigDelMRoute(&own), 0);
  EXPECT_EQ(Routes().find("224.0.0.0"), std::string::npos) << Routes();
  uint32_t nobody = Ip("10.1.1.1");
  EXPECT_EQ(quvNetConfigAddMRoute(&nobody), kQuvNetConfigErrorRouteWrite);
}

TEST_F(NetConfigTest, DefaultRoute) {
  uint32_t gw = 0;
  // With no default route, Get returns an error code and Delete fails on the write.
  EXPECT_EQ(quvNetConfigGetDefaultRoute(&gw), kQuvNetConfigErrorNoDefaultRoute);
  EXPECT_EQ(quvNetConfigDelDefaultRoute(), kQuvNetConfigErrorRouteWrite);
  // Set with none present: the failed delete is ignored.
  uint32_t router = Ip("10.77.0.2");
  ASSERT_EQ(quvNetConfigSetDefaultRoute(&router), 0);
  EXPECT_NE(Routes().find("default via 10.77.0.2 dev eth0"), std::string::npos) << Routes();
  // Get returns 1 when it finds a default route and writes its gateway to gw.
  ASSERT_EQ(quvNetConfigGetDefaultRoute(&gw), 1);
  EXPECT_EQ(gw, router);
  // Set again: replaced, not doubled.
  uint32_t other = Ip("10.77.0.3");
  ASSERT_EQ(quvNetConfigSetDefaultRoute(&other), 0);
  ASSERT_EQ(quvNetConfigGetDefaultRoute(&gw), 1);
  EXPECT_EQ(gw, other);
  // No trace of the old gateway remains in the table.
  EXPECT_EQ(Routes().find("10.77.0.2"), std::string::npos) << Routes();
  ASSERT_EQ(quvNetConfigDelDefaultRoute(), 0);
  EXPECT_EQ(quvNetConfigGetDefaultRoute(&gw), kQuvNetConfigErrorNoDefaultRoute);
}

TEST_F(NetConfigTest, FlushKeepsTheDefaultRoute) {
  uint32_t router = Ip("10.77.0.2"), own = Ip("10.77.0.1");
  ASSERT_EQ(quvNetConfigSetDefaultRoute(&router), 0);
  // A multicast route and a host route join the subnet route, so the flush has three non-default
  // eth0 routes to remove.
  ASSERT_EQ(quvNetConfigAddMRoute(&own), 0);
  ASSERT_EQ(ns_.Shell("ip -n $NS route add 10.77.0.99/32 dev eth0"), 0);
  ASSERT_EQ(quvNetConfigFlushRoute(kQuvNetIfEth0), 0);
  // Exactly one line remains, in `ip`'s format with its trailing space.
  EXPECT_EQ(Routes(), "default via 10.77.0.2 dev eth0 proto static \n");
  // Flushing the absent wlan1 fails at the stage of listing its routes.
  EXPECT_EQ(quvNetConfigFlushRoute(kQuvNetIfWlan1), kQuvNetConfigErrorRouteList);
}

TEST_F(NetConfigTest, ArpAddAndDelete) {
  const uint8_t mac[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x09};
  uint32_t address = Ip("10.77.0.9");
  // Adds a permanent neighbour entry on eth0, whose subnet covers the address.
  ASSERT_EQ(quvNetConfigAddArp(mac, &address), 0);
  EXPECT_EQ(Sh("ip -n $NS neigh show 10.77.0.9"), "10.77.0.9 dev eth0 lladdr 02:aa:bb:cc:dd:09 PERMANENT \n");
  QuvNetArpInfo info{};
  info.address.s_addr = address;
  // At least one entry is found, and hwaddr holds the MAC added above.
  EXPECT_GE(quvNetGetArpInfo(&info, kQuvNetArpNoPing), 1);
  EXPECT_EQ(0, std::memcmp(info.hwaddr, mac, 6));
  // Added again over its own entry: replaced.
  const uint8_t mac2[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x0A};
  ASSERT_EQ(quvNetConfigAddArp(mac2, &address), 0);
  EXPECT_EQ(Sh("ip -n $NS neigh show 10.77.0.9"), "10.77.0.9 dev eth0 lladdr 02:aa:bb:cc:dd:0a PERMANENT \n");

  // A null MAC deletes by address alone, and a second delete with no entry left still succeeds.
  ASSERT_EQ(quvNetConfigDelArp(nullptr, &address), 0);
  EXPECT_EQ(Sh("ip -n $NS neigh show 10.77.0.9"), "");
  EXPECT_EQ(quvNetConfigDelArp(nullptr, &address), 0);  // no entry of its own

  // Only the default route covers it: no link-level route.
  uint32_t router = Ip("10.77.0.2"), far = Ip("192.0.2.1");
  EXPECT_EQ(quvNetConfigAddArp(mac, &far), kQuvNetConfigErrorArpWrite);
  ASSERT_EQ(quvNetConfigSetDefaultRoute(&router), 0);
  // Once the default route covers the address, the call is refused with NoLinkRoute, because that
  // route goes through a gateway.
  EXPECT_EQ(quvNetConfigAddArp(mac, &far), kQuvNetConfigErrorNoLinkRoute);
  // A host route of its own that is not an ARP entry.
  uint32_t host = Ip("10.77.0.33"), all_ones = Ip("255.255.255.255");
  ASSERT_EQ(quvNetConfigAddRoute(&host, &router, &all_ones, 1), 0);
  // The host route through the router covers the address, so DelArp finds no neighbour entry of
  // its own and AddArp still finds no link route.
  EXPECT_EQ(quvNetConfigDelArp(nullptr, &host), kQuvNetConfigErrorNotArpEntry);
  EXPECT_EQ(quvNetConfigAddArp(mac, &host), kQuvNetConfigErrorNoLinkRoute);
}

TEST_F(NetConfigTest, UpWithAnAddressAndDownAgain) {
  // Starts from an interface that is down and has no address, so ctl_up must supply both.
  ASSERT_EQ(quvNetConfigDelIfaddr(kQuvNetIfEth0), 0);
  ASSERT_EQ(quvNetConfigDownInterface(kQuvNetIfEth0), 0);
  uint32_t address = Ip("10.77.0.1"), mask = Ip("255.255.255.0"), gw = Ip("10.77.0.2");
  // Brings eth0 up with the address and mask and sets the default route through gw.
  ASSERT_EQ(___quv_net_ctl_up(kQuvNetIfEth0, &address, &mask, &gw), 0);
  uint32_t got = 0;
  EXPECT_EQ(quvNetConfigGetDefaultRoute(&got), 1);
  EXPECT_EQ(got, gw);
  EXPECT_TRUE(Ping());
  // ctl_down leaves the interface down and without its address.
  EXPECT_EQ(___quv_net_ctl_down(kQuvNetIfEth0), 0);
  EXPECT_FALSE(Record().flags & pi::kIfFlagUp);
  QuvNetConfigIfaddr a[2];
  ASSERT_EQ(quvNetConfigGetIfaddr(kQuvNetIfEth0, a, 2), 0);
  EXPECT_EQ(a[0].address, 0u);
}

}  // namespace
