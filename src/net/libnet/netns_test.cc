/*
 * Runs one TCP request through the library from inside a test network namespace to busybox httpd
 * in a peer namespace joined by a veth pair, then checks that leaving the quvtest::NetNs scope
 * took everything down. Inside the scope it also checks how interface numbers map to the links it
 * created. The namespace identity is read from the thread's "/proc/thread-self/ns/net" link and
 * compared before, during and after.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "net/libnet/libnet_test_support.h"
#include "tests/support/netns.h"
#include "tests/support/temp_root.h"

namespace {

namespace pn = platform::net;

// The link target names the namespace, so two reads compare equal only while the thread stays in
// the same one.
std::string ThreadNamespace() {
  return std::filesystem::read_symlink("/proc/thread-self/ns/net").string();
}

// A TCP exchange through the library with busybox httpd running in the peer namespace across a
// veth pair; then the fixture is taken down and nothing of it remains.
TEST(LibnetNetns, TcpExchangeAcrossAVethPair) {
  ASSERT_EQ(quvNetInit(), 0);
  // Taken before the fixture starts, so the end of the test can check that the thread came back.
  std::string home = ThreadNamespace();
  std::string ns_name, peer_name;
  // Declared outside the scope so that kill() can probe the process after the fixture has been
  // destroyed.
  pid_t httpd = -1;
  {
    quvtest::NetNs ns;
    QUV_NETNS_START_OR_SKIP(ns);
    // Copied out because ns is gone by the time the /run/netns checks run.
    ns_name = ns.name();
    peer_name = ns.peer_name();
    EXPECT_NE(ThreadNamespace(), home);
    ASSERT_TRUE(ns.AddLink("eth0", "10.77.0.1/24", "10.77.0.2/24"));
    ASSERT_TRUE(ns.AddLink("wlan0", "", ""));

    // The daemon's interface names are the kernel's names here.
    int lo0 = quvNetGetNameToIndex(0);
    int eth0 = quvNetGetNameToIndex(1);
    int wlan0 = quvNetGetNameToIndex(4);
    EXPECT_GE(lo0, 1);
    EXPECT_GE(eth0, 1);
    EXPECT_GE(wlan0, 1);
    EXPECT_NE(eth0, wlan0);
    EXPECT_EQ(quvNetGetNameToIndex(2), kQuvNetErrorNoInterface);  // no "eth1"

    ns.WriteFile("www/hello.txt", "hello from the peer namespace\n");
    // The "A:*" rule lets any client address in.
    std::string conf = ns.WriteFile("httpd.conf", "A:*\n");
    httpd = ns.StartPeer({"busybox", "httpd", "-f", "-p", "10.77.0.2:8080", "-h",
                          ns.dir() + "/www", "-c", conf});
    ASSERT_GT(httpd, 0);
    // Waiting here keeps the connect below from racing the daemon's start-up.
    ASSERT_TRUE(ns.WaitPeerPort("10.77.0.2", 8080));

    int s = quvNetSocket("QuvLibHttp", pn::kAfInet, pn::kSockStream, 0);
    ASSERT_GE(s, 0);
    // Only the length, family and port are kept; the address is overwritten on the next line.
    QuvNetSockaddrIn peer = libnet_test::Loopback(8080);
    ASSERT_EQ(quvNetInetPton(2, "10.77.0.2", &peer.addr), 1);
    // 5'000'000 µs is 5 seconds, so a silent peer fails the receive loop instead of hanging the
    // test.
    int timeout = 5'000'000;
    quvNetSetsockopt(s, pn::kLevelSocket, pn::kSoRcvTimeoUs, &timeout, sizeof timeout);
    ASSERT_EQ(quvNetConnect(s, libnet_test::Sa(peer), sizeof peer), 0);
    QuvNetSockaddrIn me{};
    unsigned len = sizeof me;
    ASSERT_EQ(quvNetGetsockname(s, reinterpret_cast<QuvNetSockaddr*>(&me), &len), 0);
    char text[16];
    // The local end should be eth0's address, which shows the connection went out over the veth
    // link.
    EXPECT_STREQ(quvNetInetNtop(2, &me.addr, text, sizeof text), "10.77.0.1");

    const char request[] = "GET /hello.txt HTTP/1.0\r\nHost: peer\r\n\r\n";
    // The minus one leaves out the terminating NUL.
    ASSERT_EQ(quvNetSend(s, request, sizeof request - 1, 0), int(sizeof request - 1));
    std::string response;
    char buf[512];
    // With HTTP/1.0 the server closes after replying, so a 0 ends the loop; a negative result is
    // printed in hex.
    for (;;) {
      int n = quvNetRecv(s, buf, sizeof buf, 0);
      ASSERT_GE(n, 0) << std::hex << n;
      if (n == 0) break;
      response.append(buf, size_t(n));
    }
    // rfind from position 0 matches only at the start, which makes this a prefix check.
    EXPECT_EQ(response.rfind("HTTP/1.", 0), 0u) << response;
    EXPECT_NE(response.find("hello from the peer namespace"), std::string::npos) << response;
    quvNetSocketClose(s);
  }
  // Gone: the thread is home again, both namespaces, the veth ends and the peer process.
  EXPECT_EQ(ThreadNamespace(), home);
  EXPECT_FALSE(std::filesystem::exists("/run/netns/" + ns_name));
  EXPECT_FALSE(std::filesystem::exists("/run/netns/" + peer_name));
  // Signal 0 only tests whether the process exists; -1 means it could not be found.
  EXPECT_EQ(kill(httpd, 0), -1);
  // This runs in the home namespace, where no "p-" veth end should be left.
  std::string links = quvtest::Capture("ip -o link show");
  EXPECT_EQ(links.find("p-eth0"), std::string::npos) << links;
  EXPECT_EQ(links.find("p-wlan0"), std::string::npos) << links;
}

}  // namespace
