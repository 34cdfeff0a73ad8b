// Non-blocking requests on an event handle, against nginx in a network of the test's own with a
// scripted name server: the would-block sequence and its events, waits that time out, an idle
// kept-alive connection that the server closes, a name that does not resolve, an abort from
// another thread, an aborted socket ending its transaction, and handles that are not (or no
// longer) there.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "http/http_test_fixture.h"
#include "tests/support/clock_drive.h"
#include "tests/support/dns_server.h"
#include "tests/support/netns.h"
#include "tests/support/peers.h"
#include "tests/support/scripted_server.h"

namespace {

using quvtest::Bytes;

constexpr int32_t kWouldBlock = kQuvHttpErrorWouldBlock;
constexpr int kWaitUs = 5000000;  // real time for something that must come at once

class HttpNonBlockingTest : public httptest::HttpContextTest {
 protected:
  void SetUp() override {
    QUV_NETNS_START_OR_SKIP(ns_);
    ASSERT_EQ(quvNetInit(), 0);
    pool_ = quvNetPoolCreate("http_nonblocking_test", 16384, 0);
    ASSERT_GE(pool_, 0);
    // web.test is this namespace's loopback; every other name is unknown.
    dns_.OnUdp([](const quvtest::DnsRequest& q) {
      if (q.name == "web.test")
        return std::vector<Bytes>{quvtest::DnsReply(q, {{"", 1, 60, quvtest::DnsA("127.0.0.1")}})};
      return std::vector<Bytes>{quvtest::DnsReply(q, {}, 3)};
    });
    ASSERT_TRUE(dns_.Start("127.0.0.2", false));
    QuvNetInAddr servers[2] = {};
    inet_pton(AF_INET, "127.0.0.2", &servers[0].s_addr);
    ASSERT_EQ(quvNetSetDnsInfo(nullptr, 0), 0);
    ASSERT_EQ(quvNetSetDnsInfoToKernel(servers, 0), 0);
    ASSERT_EQ(quvNetClearDnsCache(nullptr), 0);
    netPool_ = pool_;
    HttpContextTest::SetUp();
    ASSERT_EQ(quvHttpCreateEpoll(ctx_, &eh_), 0);
    ASSERT_EQ(quvHttpSetNonblock(tmpl_, 1), 0);
  }
  void TearDown() override {
    if (ctx_ > 0) {
      if (eh_) {
        EXPECT_EQ(quvHttpDestroyEpoll(ctx_, eh_), 0);
      }
      HttpContextTest::TearDown();
    }
    if (pool_ >= 0) {
      EXPECT_EQ(quvNetPoolDestroy(pool_), 0);
    }
    QuvNetInAddr none[2] = {};
    quvNetSetDnsInfoToKernel(none, 0);
    quvNetClearDnsCache(nullptr);
    dns_.Stop();
    web_.Stop();
    ns_.Stop();
  }

  void StartWeb(const std::string& server = "") {
    ASSERT_TRUE(web_.StartNginx(server)) << web_.why();
    web_.WriteFile("www/x", "hello");
  }
  int Request(int conn, const char* path = "/x", void* arg = nullptr) {
    int req = quvHttpCreateRequest(conn, kQuvHttpMethodGet, path, 0);
    EXPECT_GT(req, 0);
    EXPECT_EQ(quvHttpSetEpoll(req, eh_, arg), 0);
    return req;
  }
  // The next wait's events for req (0 when a wait ends without one).
  uint32_t NextEvents(int req, QuvHttpWaitEvent* seen = nullptr) {
    QuvHttpWaitEvent ev[8];
    int n = quvHttpWaitRequest(eh_, ev, 8, kWaitUs);
    EXPECT_GT(n, 0);
    uint32_t events = 0;
    for (int i = 0; i < n; ++i) {
      if (ev[i].id != req) continue;
      events |= ev[i].events;
      if (seen) *seen = ev[i];
    }
    return events;
  }
  // Sends until the call does not block, waiting on the handle in between.
  int32_t Send(int req) {
    int32_t rc;
    for (int i = 0; i < 100 && (rc = quvHttpSendRequest(req, nullptr, 0)) == kWouldBlock; ++i)
      NextEvents(req);
    return rc;
  }
  std::string ReadAll(int req) {
    std::string body;
    char buf[256];
    for (int i = 0; i < 1000; ++i) {
      int32_t n = quvHttpReadData(req, buf, sizeof buf);
      if (n == kWouldBlock) {
        NextEvents(req);
        continue;
      }
      EXPECT_GE(n, 0);
      if (n <= 0) break;
      body.append(buf, size_t(n));
    }
    return body;
  }
  // A GET of /x on conn, run to its end; its body is "hello".
  void GetHello(int conn) {
    int req = Request(conn);
    EXPECT_EQ(Send(req), 0);
    EXPECT_EQ(ReadAll(req), "hello");
    EXPECT_EQ(quvHttpDeleteRequest(req), 0);
  }
  int Socket(int conn) {
    QuvHttpDbgConnectionStat stat{};
    EXPECT_EQ(quvHttpDbgGetConnectionStat(conn, &stat), 0);
    return stat.socket;
  }

  quvtest::NetNs ns_;
  quvtest::DnsServer dns_;
  quvtest::Peer web_;
  int pool_ = -1;
  QuvHttpEpoll* eh_ = nullptr;
};

TEST_F(HttpNonBlockingTest, WouldBlockSequenceWithItsEvents) {
  StartWeb();
  QuvHttpWaitEvent ev[4];
  EXPECT_EQ(quvHttpWaitRequest(eh_, ev, 4, 0), 0) << "nothing to wait for: at once";

  int conn = quvHttpCreateConnection(tmpl_, "web.test", "http", web_.port(), 1);
  int tag = 0;
  int req = Request(conn, "/x", &tag);
  // The name is looked up: the call cannot wait for the answer.
  EXPECT_EQ(quvHttpSendRequest(req, nullptr, 0), kWouldBlock);
  QuvHttpWaitEvent seen{};
  EXPECT_EQ(NextEvents(req, &seen), kQuvHttpWaitResolved);
  EXPECT_EQ(seen.userArg, &tag);
  EXPECT_EQ(seen.status, kQuvHttpWaitStatusSending);
  // The connect is under way.
  EXPECT_EQ(quvHttpSendRequest(req, nullptr, 0), kWouldBlock);
  EXPECT_EQ(NextEvents(req) & kQuvHttpWaitWritable, kQuvHttpWaitWritable);
  // The header goes out; the response follows when nginx has answered.
  EXPECT_EQ(Send(req), 0);
  int status = 0;
  EXPECT_EQ(quvHttpGetStatusCode(req, &status), 0);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(ReadAll(req), "hello");
  EXPECT_EQ(quvHttpDeleteRequest(req), 0);

  // The kept-alive connection carries the next request without a lookup or a connect.
  int next = Request(conn);
  EXPECT_EQ(Send(next), 0);
  EXPECT_EQ(ReadAll(next), "hello");
  EXPECT_EQ(dns_.Count(), 1u);
  EXPECT_EQ(quvHttpDeleteRequest(next), 0);
}

TEST_F(HttpNonBlockingTest, IdleKeptAliveConnectionClosedByTheServer) {
  StartWeb("keepalive_timeout 200ms;");
  int conn = quvHttpCreateConnection(tmpl_, "127.0.0.1", "http", web_.port(), 1);
  GetHello(conn);
  EXPECT_GE(Socket(conn), 0) << "kept alive";
  // Once nginx has closed the idle connection, a wait closes it too, reports nothing and goes
  // on until its time is up (on the driven clock).
  QuvHttpDbgConnectionStat stat{};
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(quvHttpDbgGetConnectionStat(conn, &stat), 0);
    if (!stat.alive) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(stat.alive, 0) << "nginx keeps the connection";
  QuvHttpWaitEvent ev[4];
  EXPECT_EQ(quvtest::ReturnsAfter(300000, [&] { return quvHttpWaitRequest(eh_, ev, 4, 300000); }),
            0);
  EXPECT_EQ(Socket(conn), -1);
  // The next request opens a new one.
  GetHello(conn);
}

TEST_F(HttpNonBlockingTest, WaitKeepsItsTimeAcrossAnIdleConnectionClosing) {
  quvtest::ScriptedServer server;
  server.Add(quvtest::Script()
                 .ReadRequest()
                 .Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")
                 .Stall()
                 .Close());
  ASSERT_TRUE(server.Start());
  int conn = quvHttpCreateConnection(tmpl_, "127.0.0.1", "http", server.port(), 1);
  GetHello(conn);

  // A wait of one second; 600 ms into it the server closes the idle connection, which the wait
  // closes in turn. It then waits out the 400 ms left, not a new second.
  quvtest::FreezeClock();
  const int baseline = platform::clock::TimedWaiters();
  std::atomic<bool> done{false};
  std::atomic<int32_t> result{1};
  std::thread waiter([&] {
    QuvHttpWaitEvent ev[4];
    result = quvHttpWaitRequest(eh_, ev, 4, 1000000);
    done = true;
  });
  ASSERT_TRUE(quvtest::WaitForTimedWaiter(baseline, done));
  platform::clock::Advance(600000);
  server.ReleaseStalls();
  for (int i = 0; i < 500 && Socket(conn) >= 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Socket(conn), -1) << "closed by the wait";
  EXPECT_TRUE(quvtest::WaitForTimedWaiter(baseline, done));
  EXPECT_FALSE(done) << "no record for the idle connection";
  platform::clock::Advance(400001);
  EXPECT_TRUE(quvtest::WaitForDone(done));
  platform::clock::Advance(1000000);  // a wait that took a new second ends too
  waiter.join();
  EXPECT_EQ(result, 0);
}

TEST_F(HttpNonBlockingTest, BodyWaitsForRoomOnAKeptAliveConnection) {
  // More than the socket buffers of both ends hold, so that the body must wait for the server.
  constexpr size_t kBody = 12 << 20;
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  // A hang guard, not a pace: how long the server may read nothing before the test gives up.
  constexpr auto kStandstill = std::chrono::seconds(60);
  quvtest::ScriptedServer server;
  server.Add(quvtest::Script()
                 .ReadRequest()
                 .Send(ok)
                 .ReadUntil("\r\n\r\n")  // the header alone
                 .Stall()
                 .ReadBytes(kBody)
                 .Send(ok));
  server.SetReadTimeoutMs(int(std::chrono::milliseconds(kStandstill).count()));
  ASSERT_TRUE(server.Start());
  int conn = quvHttpCreateConnection(tmpl_, "127.0.0.1", "http", server.port(), 1);
  GetHello(conn);

  int post = quvHttpCreateRequest(conn, kQuvHttpMethodPost, "/up", kBody);
  ASSERT_GT(post, 0);
  ASSERT_EQ(quvHttpSetEpoll(post, eh_, nullptr), 0);
  std::string body(kBody, 'b');
  int32_t rc = quvHttpSendRequest(post, body.data(), unsigned(kBody));
  ASSERT_EQ(rc, kWouldBlock) << "the server reads nothing yet";
  QuvHttpWaitEvent ev[4];
  EXPECT_EQ(quvHttpWaitRequest(eh_, ev, 4, 0), 0) << "no room: nothing to report";
  server.ReleaseStalls();
  bool writable = false;
  // The server drains the socket at its own pace, in pieces of any size, and a busy machine may
  // keep its thread from running for long: room, and with it an event, comes only as fast as it
  // reads. So a wait without an event is no failure while the server goes on reading; a server
  // that has read nothing for kStandstill is (a lost event leaves the body waiting on a socket
  // that the server has drained).
  size_t read = server.ReceivedSize(0);
  auto read_at = std::chrono::steady_clock::now();
  while (rc == kWouldBlock) {
    QuvHttpWaitEvent ev[4];
    int n = quvHttpWaitRequest(eh_, ev, 4, kWaitUs);
    ASSERT_GE(n, 0);
    uint32_t events = 0;
    for (int i = 0; i < n; ++i) events |= ev[i].id == post ? ev[i].events : 0;
    const auto now = std::chrono::steady_clock::now();
    if (const size_t now_read = server.ReceivedSize(0); now_read != read) {
      read = now_read;
      read_at = now;
    }
    ASSERT_LT(now - read_at, kStandstill) << "the server has read nothing more past " << read
                                          << " bytes, and the body waits for room";
    if (events == 0) continue;
    writable |= (events & kQuvHttpWaitWritable) != 0;
    rc = quvHttpSendRequest(post, body.data(), unsigned(kBody));
  }
  EXPECT_TRUE(writable);
  ASSERT_EQ(rc, 0);
  int status = 0;
  EXPECT_EQ(quvHttpGetStatusCode(post, &status), 0);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(ReadAll(post), "hello");
  EXPECT_EQ(quvHttpDeleteRequest(post), 0);
  EXPECT_EQ(server.Accepted(), 1u) << "one kept-alive connection";
}

TEST_F(HttpNonBlockingTest, ResolverFailureReachesTheRequest) {
  int conn = quvHttpCreateConnection(tmpl_, "gone.test", "http", 80, 0);
  int req = Request(conn, "/");
  EXPECT_EQ(quvHttpSendRequest(req, nullptr, 0), kWouldBlock);
  EXPECT_EQ(NextEvents(req), kQuvHttpWaitResolveFailed);
  constexpr int32_t kNoName = int32_t(0x80436007);  // the server's "no such name"
  EXPECT_EQ(quvHttpSendRequest(req, nullptr, 0), kNoName);
  int err = 0;
  EXPECT_EQ(quvHttpGetLastErrno(req, &err), 0);
  EXPECT_EQ(err, kNoName);
  EXPECT_EQ(quvHttpDeleteRequest(req), 0);
}

// The state letter of a thread of this process (R running, S sleeping, ...).
char ThreadState(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
}

TEST_F(HttpNonBlockingTest, AbortFromAnotherThreadWakesTheWait) {
  std::atomic<pid_t> tid{0};
  std::atomic<int32_t> result{1};
  std::thread waiter([&] {
    QuvHttpWaitEvent ev[4];
    tid = pid_t(syscall(SYS_gettid));
    result = quvHttpWaitRequest(eh_, ev, 4, -1);
  });
  // Abort once the waiter sleeps in its wait: a wait that starts after the abort fails at once
  // with the handle's own result.
  for (int i = 0; i < 5000 && (tid == 0 || ThreadState(tid) != 'S'); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(quvHttpAbortWaitRequest(eh_), 0);
  waiter.join();
  EXPECT_EQ(result, kQuvNetErrorInterrupted) << "the network layer's abort result";
  QuvHttpWaitEvent ev[4];
  EXPECT_EQ(quvHttpWaitRequest(eh_, ev, 4, 0), kQuvHttpErrorAborted);
  EXPECT_EQ(quvHttpWaitRequest(eh_, ev, 4, -1), kQuvHttpErrorAborted);
  EXPECT_EQ(quvHttpAbortWaitRequest(eh_), 0);
}

TEST_F(HttpNonBlockingTest, AbortedSocketEndsTheTransactionAndReleasesTheLease) {
  StartWeb();
  int conn = quvHttpCreateConnection(tmpl_, "127.0.0.1", "http", web_.port(), 1);
  int req = Request(conn);
  ASSERT_EQ(quvHttpSendRequest(req, nullptr, 0), kWouldBlock);  // connecting
  ASSERT_EQ(quvHttpAbortRequest(req), 0);
  EXPECT_EQ(NextEvents(req) & kQuvHttpWaitEnded, kQuvHttpWaitEnded);
  EXPECT_EQ(quvHttpSendRequest(req, nullptr, 0), kQuvHttpErrorFinished);
  EXPECT_EQ(Socket(conn), -1) << "closed";
  // The lease is free: a non-blocking request, which never waits for it, gets the connection.
  GetHello(conn);
  EXPECT_EQ(quvHttpDeleteRequest(req), 0);
}

TEST_F(HttpNonBlockingTest, HandlesThatAreNotThere) {
  StartWeb();
  // Requests attached and deleted, or attached and detached, leave nothing behind on the
  // handle: one that serves request after request does not grow.
  int conn0 = quvHttpCreateConnection(tmpl_, "127.0.0.1", "http", web_.port(), 0);
  QuvHttpMemoryPoolStats before{}, after{};
  ASSERT_EQ(quvHttpGetMemoryPoolStats(ctx_, &before), 0);
  for (int i = 0; i < 3; ++i) {
    int gone = Request(conn0);
    if (i == 1) {
      EXPECT_EQ(quvHttpUnsetEpoll(gone), 0);
    }
    EXPECT_EQ(quvHttpDeleteRequest(gone), 0);
  }
  ASSERT_EQ(quvHttpGetMemoryPoolStats(ctx_, &after), 0);
  EXPECT_EQ(after.currentInuseSize, before.currentInuseSize);
  EXPECT_EQ(quvHttpDeleteConnection(conn0), 0);

  // A request that took its handle from its connection but was never attached itself cannot
  // register its socket: its transaction fails there.
  int conn = quvHttpCreateConnection(tmpl_, "127.0.0.1", "http", web_.port(), 0);
  ASSERT_EQ(quvHttpSetEpoll(conn, eh_, nullptr), 0);
  int loose = quvHttpCreateRequest(conn, kQuvHttpMethodGet, "/x", 0);
  EXPECT_EQ(quvHttpSendRequest(loose, nullptr, 0), kQuvHttpErrorInvalidArgument);
  EXPECT_EQ(quvHttpDeleteRequest(loose), 0);
  // Detached, a request has no handle any more.
  int req = Request(conn);
  EXPECT_EQ(quvHttpUnsetEpoll(req), 0);
  EXPECT_EQ(quvHttpSendRequest(req, nullptr, 0), kQuvHttpErrorInvalidArgument);
  EXPECT_EQ(quvHttpDeleteRequest(req), 0);

  QuvHttpEpoll* got = nullptr;
  void* arg = nullptr;
  EXPECT_EQ(quvHttpGetEpoll(conn, &got, &arg), kQuvHttpErrorInvalidArgument);
  EXPECT_EQ(quvHttpSetEpoll(conn, nullptr, nullptr), kQuvHttpErrorInvalidArgument);
  EXPECT_EQ(quvHttpCreateEpoll(ctx_, nullptr), kQuvHttpErrorInvalidArgument);

  // A destroyed handle is refused wherever it is still named.
  QuvHttpEpoll* gone;
  ASSERT_EQ(quvHttpCreateEpoll(ctx_, &gone), 0);
  int late = Request(conn);
  ASSERT_EQ(quvHttpSetEpoll(late, gone, nullptr), 0);
  ASSERT_EQ(quvHttpDestroyEpoll(ctx_, gone), 0);
  QuvHttpWaitEvent ev[2];
  EXPECT_EQ(quvHttpWaitRequest(gone, ev, 2, 0), kQuvHttpErrorInvalidArgument);
  EXPECT_EQ(quvHttpSetEpoll(late, gone, nullptr), kQuvHttpErrorInvalidArgument);
  EXPECT_EQ(quvHttpDestroyEpoll(ctx_, gone), kQuvHttpErrorInvalidArgument);
  EXPECT_EQ(quvHttpSendRequest(late, nullptr, 0), kQuvHttpErrorInvalidArgument);
  EXPECT_EQ(quvHttpDeleteRequest(late), 0);
}

}  // namespace
