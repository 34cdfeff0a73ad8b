// The HTTP client from several threads at once, also built as http_tsan_test for a
// ThreadSanitizer build: Cookie values built from domain records that another thread keeps
// replacing and flushing, and an event handle waited on by one thread while another drives its
// requests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/http_test_fixture.h"
#include "tests/support/peers.h"

namespace {

class HttpConcurrencyTest : public httptest::HttpContextTest {};

TEST_F(HttpConcurrencyTest, CookieValuesBuiltWhileOtherThreadsStore) {
  // Cookies replaced under a search that holds their domain stay readable until it lets go.
  // The reader runs for as long as the writer takes for its stores, however the threads are
  // scheduled.
  constexpr int kStores = 2000;
  std::atomic<int> stores{0};
  std::atomic<int> seen{0};
  std::atomic<bool> reading{true};
  std::thread writer([&] {
    for (int i = 0; i < kStores; ++i) {
      std::string cookie = "a=" + std::to_string(i) + "; Max-Age=100";
      quvHttpAddCookie(ctx_, "http://c.example.com/", cookie.c_str(), 0);
      // The first flush waits until the reader has read a value, however fast this thread runs.
      if (i == 49) {
        while (seen == 0 && reading) std::this_thread::yield();
      }
      if (i % 50 == 49) quvHttpCookieFlush(ctx_);
      ++stores;
    }
  });
  while (stores < kStores) {
    // One call with room to spare: between a size query and the call, the value may change.
    char v[256];
    int32_t rc = quvHttpGetCookie(ctx_, "http://c.example.com/", v, nullptr, sizeof v);
    if (rc == kQuvHttpErrorNotFound) continue;
    if (rc != 0) {
      ADD_FAILURE() << "0x" << std::hex << rc;
      break;
    }
    ++seen;
    EXPECT_EQ(std::string(v).rfind("a=", 0), 0u) << v;
  }
  reading = false;
  writer.join();
  EXPECT_GT(seen, 0);
  ASSERT_EQ(quvHttpCookieFlush(ctx_), 0);
  QuvHttpCookieStats stats{};
  ASSERT_EQ(quvHttpGetCookieStats(ctx_, &stats), 0);
  EXPECT_EQ(stats.totalSize, 0u) << "every cookie freed once nobody holds it";
}

// The events of a handle, collected by a thread of their own.
class EventPump {
 public:
  explicit EventPump(QuvHttpEpoll* eh) : eh_(eh), thread_([this] { Run(); }) {}
  ~EventPump() {
    stop_ = true;
    thread_.join();
  }
  // True once an event for id came (waiting up to 5 s of real time).
  bool WaitFor(int id) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] {
      for (auto it = ids_.begin(); it != ids_.end(); ++it) {
        if (*it == id) {
          ids_.erase(it);
          return true;
        }
      }
      return false;
    });
  }
  int failures() const { return failures_; }

 private:
  void Run() {
    while (!stop_) {
      QuvHttpWaitEvent ev[16];
      int n = quvHttpWaitRequest(eh_, ev, 16, 20000);
      if (n < 0) ++failures_;
      std::lock_guard<std::mutex> lock(mu_);
      for (int i = 0; i < n; ++i) ids_.push_back(ev[i].id);
      if (n > 0) cv_.notify_all();
    }
  }

  QuvHttpEpoll* eh_;
  std::atomic<bool> stop_{false};
  std::atomic<int> failures_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> ids_;
  std::thread thread_;
};

TEST_F(HttpConcurrencyTest, WaitOnOneThreadWhileAnotherSendsAndReads) {
  quvtest::Peer web;
  ASSERT_TRUE(web.StartNginx()) << web.why();
  web.WriteFile("www/x", httptest::Sample(3000));
  QuvHttpEpoll* eh;
  ASSERT_EQ(quvHttpCreateEpoll(ctx_, &eh), 0);
  ASSERT_EQ(quvHttpSetNonblock(tmpl_, 1), 0);
  {
    EventPump pump(eh);
    std::vector<int> conns;
    for (int i = 0; i < 4; ++i) {
      conns.push_back(quvHttpCreateConnection(tmpl_, "127.0.0.1", "http", web.port(), 1));
      ASSERT_GT(conns.back(), 0);
    }
    // Ten requests on each kept-alive connection, the connections taking turns.
    for (int round = 0; round < 10; ++round) {
      for (int conn : conns) {
        int req = quvHttpCreateRequest(conn, kQuvHttpMethodGet, "/x", 0);
        ASSERT_GT(req, 0);
        ASSERT_EQ(quvHttpSetEpoll(req, eh, nullptr), 0);
        int32_t rc;
        while ((rc = quvHttpSendRequest(req, nullptr, 0)) == kQuvHttpErrorWouldBlock)
          ASSERT_TRUE(pump.WaitFor(req)) << "send " << round;
        ASSERT_EQ(rc, 0);
        size_t got = 0;
        char buf[1024];
        for (;;) {
          int32_t n = quvHttpReadData(req, buf, sizeof buf);
          if (n == kQuvHttpErrorWouldBlock) {
            ASSERT_TRUE(pump.WaitFor(req)) << "read " << round;
            continue;
          }
          ASSERT_GE(n, 0);
          if (n == 0) break;
          got += size_t(n);
        }
        EXPECT_EQ(got, 3000u);
        EXPECT_EQ(quvHttpDeleteRequest(req), 0);
      }
    }
    EXPECT_EQ(pump.failures(), 0);
  }
  EXPECT_EQ(quvHttpDestroyEpoll(ctx_, eh), 0);
}

}  // namespace
