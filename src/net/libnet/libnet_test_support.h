// Helpers shared by the socket library's tests: loopback addresses, connected pairs and a way to
// know that a thread is asleep inside a blocking call.
#pragma once

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "net/libnet/quv_net.h"

namespace libnet_test {

inline QuvNetSockaddrIn Loopback(uint16_t port) {
  QuvNetSockaddrIn a{};
  a.length = sizeof a;
  a.family = platform::net::kAfInet;
  a.port = quvNetHtons(port);
  a.addr.s_addr = quvNetHtonl(0x7F000001);
  return a;
}

inline const QuvNetSockaddr* Sa(const QuvNetSockaddrIn& a) {
  return reinterpret_cast<const QuvNetSockaddr*>(&a);
}

// A listening TCP socket on 127.0.0.1 with a kernel-chosen port.
struct Listener {
  int s = -1;
  uint16_t port = 0;
  Listener() {
    s = quvNetSocket("test_listener", platform::net::kAfInet, platform::net::kSockStream, 0);
    QuvNetSockaddrIn a = Loopback(0);
    EXPECT_EQ(quvNetBind(s, Sa(a), sizeof a), 0);
    EXPECT_EQ(quvNetListen(s, 8), 0);
    QuvNetSockaddrIn got{};
    unsigned len = sizeof got;
    EXPECT_EQ(quvNetGetsockname(s, reinterpret_cast<QuvNetSockaddr*>(&got), &len), 0);
    port = quvNetNtohs(got.port);
  }
  ~Listener() {
    if (s >= 0) quvNetSocketClose(s);
  }
};

// A connected client/server pair over loopback.
struct Pair {
  Listener listener;
  int client = -1;
  int server = -1;
  Pair() {
    client = quvNetSocket("test_client", platform::net::kAfInet, platform::net::kSockStream, 0);
    QuvNetSockaddrIn a = Loopback(listener.port);
    EXPECT_EQ(quvNetConnect(client, Sa(a), sizeof a), 0);
    server = quvNetAccept(listener.s, nullptr, nullptr);
    EXPECT_GE(server, 0);
  }
  ~Pair() {
    if (client >= 0) quvNetSocketClose(client);
    if (server >= 0) quvNetSocketClose(server);
  }
};

inline int ThreadId() { return int(syscall(SYS_gettid)); }

// True once the thread is asleep in the kernel (state S), i.e. inside a blocking wait.
inline bool Sleeping(int tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t paren = all.rfind(')');
  return paren != std::string::npos && paren + 2 < all.size() && all[paren + 2] == 'S';
}

// Waits until the thread whose id lands in *tid (0 until known) sleeps.
inline void WaitUntilAsleep(const std::atomic<int>& tid) {
  while (tid.load() == 0 || !Sleeping(tid.load())) usleep(1000);
  // The thread may sleep on its way into the call; a few more looks make sure it stays asleep.
  for (int i = 0; i < 5; ++i) {
    usleep(2000);
    while (!Sleeping(tid.load())) usleep(1000);
  }
}

}  // namespace libnet_test
