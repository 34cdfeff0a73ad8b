// The download road through the whole daemon: the daemon (real rows, plus the "Caller" row that
// serves the download interface over a Unix socket, tests/e2e/pyrk_rows_main.cc) gets its address
// by DHCP from dnsmasq, registers a two-item system-software image served by a rate-limited nginx
// in the peer namespace, and is stopped by its signal or killed with SIGKILL while the image
// downloads. After every restart the task comes back and its next request asks for the offset
// that the task had stored ("Range: bytes=B-", read from its database between the runs), and in
// the end both files lie in "/update/" with the served bytes (SHA-256 by OpenSSL).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/regmgr_format.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/base/obr_param_key.h"
#include "tests/e2e/file_sha256.h"
#include "tests/e2e/net_fixture.h"
#include "tests/e2e/netns_daemon.h"
#include "tests/support/netns.h"
#include "tests/support/peers.h"
#include "tests/support/temp_root.h"
#include "tools/regwriter.h"

namespace {

using e2e::Sha256;

// Two items, about 2.7 s at nginx's 3 MiB/s.
constexpr size_t kSizes[] = {5 * 1024 * 1024 + 123, 3 * 1024 * 1024 - 77};
constexpr const char* kNames[] = {"a.img", "b.img"};
constexpr unsigned kRunStatusShift = 2;
constexpr unsigned kRunStatusTransferred = 3;
constexpr unsigned kStateStopped = 0;
constexpr unsigned kStateFinished = 3;
constexpr unsigned kRunStatusDone = 4;
constexpr unsigned kRunStatusImageReady = 7;

struct Progress {
  unsigned rc = ~0u;
  unsigned status = 0;
  int error = 0;
  uint64_t length = 0, transferred = 0, lengthTotal = 0, transferredTotal = 0;
  unsigned index = 0, count = 0;
  unsigned state() const { return status & 3; }
  unsigned runStatus() const { return (status >> kRunStatusShift) & 7; }
};

// What a task had stored when the daemon went down: its current item and that item's count.
struct Stored {
  int index = 0;
  uint64_t offset = 0;
};

class PyrkDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUV_NETNS_START_OR_SKIP(ns_);
    ASSERT_TRUE(e2e::StartWiredDhcp(ns_));
    web_ = std::make_unique<quvtest::Peer>(&ns_, "10.77.0.2");
    quvtools::RegImage image;
    image.entries = e2e::WiredDhcpRegistry();
    image.entries.push_back(quvtools::IntEntry(0x226D2DC4, 36));  // the time zone
    // The access point's switches, off.
    image.entries.push_back(quvtools::IntEntry(0x33412CC4, 0));
    image.entries.push_back(quvtools::IntEntry(0xECD1E024, 0));
    std::string error;
    ASSERT_TRUE(quvtools::WriteRegistry(root_.Path(quv::regmgr::kRegistryPath), image, &error))
        << error;
    root_.MakeDir("/update");  // the device's update partition
    ASSERT_EQ(obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, obr::ObrHeap::kServiceHeapName),
              0);
    ASSERT_EQ(obr::ObrParamBase::init(false), 0);
    seed_ = std::getenv("QUV_CRASH_SEED")
                ? unsigned(std::strtoul(std::getenv("QUV_CRASH_SEED"), nullptr, 10))
                : std::random_device{}();
  }
  void TearDown() override {
    daemon_.reset();
    obr::ObrParamBase::term();
    obr::ObrHeap::term();
  }

  // The daemon up, with the network and the caller's socket ready.
  void Start() {
    // The last run's lines must not be taken for this run's.
    std::filesystem::remove(root_.dir() + "/daemon.log");
    daemon_ = std::make_unique<e2e::Daemon>(root_.dir());
    ASSERT_TRUE(daemon_->started());
    ASSERT_TRUE(daemon_->WaitForOutput("[caller] serving")) << daemon_->Output();
    ASSERT_TRUE(daemon_->WaitForOutput("*** network ready. myaddr: 10.77.0.")) << daemon_->Output();
    // nginx is known ready once it accepts a connection, which needs the address the daemon got.
    if (!web_->running()) {
      ASSERT_TRUE(web_->StartNginx("limit_rate 3m; access_log ranges.log ranges;",
                                   "log_format ranges '$msec $request_time $status $request_method "
                                   "$uri $http_range';"))
          << web_->why();
      std::mt19937_64 words(7);
      for (size_t i = 0; i < 2; ++i) {
        std::string data(kSizes[i], '\0');
        for (char& c : data) c = char(words());
        want_[i] = Sha256(web_->WriteFile(std::string("www/") + kNames[i], data));
      }
    }
  }

  std::string Call(const std::string& command) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = root_.dir() + "/pyrk.sock";
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      std::string line = command + "\n";
      if (write(fd, line.data(), line.size()) == ssize_t(line.size())) {
        char c = 0;
        while (read(fd, &c, 1) == 1 && c != '\n') answer += c;
      }
    }
    close(fd);
    return answer;
  }
  Progress GetProgress(int id) {
    std::istringstream in(Call("progress " + std::to_string(id)));
    Progress p;
    in >> std::hex >> p.rc >> std::dec >> p.status >> p.error >> p.length >> p.transferred >>
        p.lengthTotal >> p.transferredTotal >> p.index >> p.count;
    return p;
  }
  std::string Url(int i) const {
    return "http://10.77.0.2:" + std::to_string(web_->port()) + "/" + kNames[i];
  }
  int Register() {
    std::string command = "dak " + std::to_string(kSizes[0] + kSizes[1]) + " 2";
    for (int i = 0; i < 2; ++i) {
      command += " " + Url(i) + " /update/" + kNames[i] + " " + std::to_string(kSizes[i]);
    }
    std::istringstream in(Call(command));
    std::string rc;
    int id = -1;
    in >> rc >> id;
    EXPECT_EQ(rc, "0");
    return id;
  }
  // Waits (real time, bounded) until the progress satisfies the condition.
  template <class Cond>
  bool WaitProgress(int id, Cond cond, Progress* out = nullptr, int seconds = 120) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      Progress p = GetProgress(id);
      if (p.rc == 0 && cond(p)) {
        if (out) *out = p;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "last progress of " << id << ": " << Call("progress " + std::to_string(id));
    return false;
  }
  // Read from the task's database while the daemon is down.
  Stored ReadStored(int id) {
    Stored s;
    obr::ObrParamExtraction ex(id);
    EXPECT_EQ(ex.open(), 0);
    int index = 0;
    if (ex.get(obr::kObrParamItemIndex, index) == 0 && index >= 0) s.index = index;
    unsigned long long offset = 0;
    if (ex.get(obr::ObrParamItemTransferred(unsigned(s.index)), offset) == 0) s.offset = offset;
    return s;
  }
  static double NowSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  // The requests that began at or after `since` (seconds since the epoch), in the order they
  // began. nginx logs a request when it ends: the request of a killed daemon is logged only once
  // nginx sees its connection closed, possibly after the restart, so the log's order is not the
  // order of the requests. The first item's checks (on the condition that it changed, answered
  // 304) fetch nothing and are left out.
  std::vector<std::string> RequestsSince(double since) const {
    std::ifstream in(web_->dir() + "/ranges.log");
    std::vector<std::pair<double, std::string>> begun;
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      double ended = 0, took = 0;
      int status = 0;
      if (!(fields >> ended >> took >> status) || status == 304) continue;
      std::string request;
      std::getline(fields >> std::ws, request);
      if (ended - took >= since) begun.emplace_back(ended - took, request);
    }
    std::stable_sort(begun.begin(), begun.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> requests;
    for (auto& entry : begun) requests.push_back(entry.second);
    return requests;
  }
  // The first request begun after `since` asks for the stored offset of the stored item (a
  // complete item may be passed over for the next one, from its start).
  void ExpectResumedFrom(const Stored& stored, double since) {
    std::vector<std::string> lines;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while ((lines = RequestsSince(since)).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(lines.empty());
    const std::string& first = lines[0];
    std::string item = std::string("GET /") + kNames[stored.index] + " ";
    std::string range = stored.offset ? "bytes=" + std::to_string(stored.offset) + "-" : "-";
    bool complete = stored.offset == kSizes[stored.index];
    bool next = complete && stored.index == 0 && first == std::string("GET /") + kNames[1] + " -";
    EXPECT_TRUE(first == item + range || next)
        << first << " (stored item " << stored.index << " at " << stored.offset << ")";
  }
  void ExpectDelivered(int id) {
    Progress p;
    ASSERT_TRUE(WaitProgress(
        id, [](const Progress& q) { return q.runStatus() == kRunStatusTransferred; }, &p))
        << daemon_->Output();
    EXPECT_EQ(p.transferredTotal, kSizes[0] + kSizes[1]);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(Sha256(root_.Path(std::string("/update/") + kNames[i])), want_[i]) << kNames[i];
    }
  }

  quvtest::NetNs ns_;
  std::unique_ptr<quvtest::Peer> web_;
  quvtest::TempRoot root_;
  std::unique_ptr<e2e::Daemon> daemon_;
  std::string want_[2];
  unsigned seed_ = 0;
};

// Registered, followed while it grows, stopped, the daemon stopped by its signal and started
// again: the task comes back and finishes from where it had stored.
TEST_F(PyrkDaemonTest, StopShutDownRestartAndResume) {
  ASSERT_NO_FATAL_FAILURE(Start());
  int id = Register();
  ASSERT_GT(id, 0);
  Progress first, later;
  ASSERT_TRUE(WaitProgress(
      id, [](const Progress& p) { return p.transferredTotal > 0; }, &first))
      << daemon_->Output();
  EXPECT_EQ(first.count, 2u);
  EXPECT_EQ(first.lengthTotal, kSizes[0] + kSizes[1]);
  EXPECT_GE(first.index, 1u);
  ASSERT_TRUE(WaitProgress(
      id, [&](const Progress& p) { return p.transferredTotal > first.transferredTotal + 1500000; },
      &later));
  ASSERT_EQ(Call("stop " + std::to_string(id)), "0");
  Progress stopped;
  ASSERT_TRUE(WaitProgress(
      id, [](const Progress& p) { return p.state() == kStateStopped; }, &stopped));
  EXPECT_EQ(stopped.error, 0);
  EXPECT_LT(stopped.transferredTotal, kSizes[0] + kSizes[1]);

  daemon_->RequestShutdown();
  ASSERT_EQ(daemon_->WaitExit(60), 0) << daemon_->Output();
  daemon_.reset();
  Stored stored = ReadStored(id);
  EXPECT_GT(stored.offset + uint64_t(stored.index), 0u);
  double since = NowSeconds();

  ASSERT_NO_FATAL_FAILURE(Start());
  // Back in the queue, waiting (or already running again), never stopped.
  Progress back = GetProgress(id);
  ASSERT_EQ(back.rc, 0u) << daemon_->Output();
  EXPECT_NE(back.state(), kStateStopped);
  ExpectResumedFrom(stored, since);
  ExpectDelivered(id);
  // The update service takes the image: ready, then completed (finished, run status 4).
  ASSERT_EQ(Call("ready " + std::to_string(id)), "0");
  EXPECT_EQ(GetProgress(id).runStatus(), kRunStatusImageReady);
  ASSERT_EQ(Call("completed " + std::to_string(id)), "0");
  Progress done = GetProgress(id);
  EXPECT_EQ(done.state(), kStateFinished);
  EXPECT_EQ(done.runStatus(), kRunStatusDone);
}

// SIGKILL at three random points of the download; every restart resumes from the stored offset
// and the image arrives whole.
TEST_F(PyrkDaemonTest, KilledAtRandomPointsResumesEachTime) {
  std::mt19937 random(seed_);
  SCOPED_TRACE(testing::Message() << "QUV_CRASH_SEED=" << seed_);
  ASSERT_NO_FATAL_FAILURE(Start());
  int id = Register();
  ASSERT_GT(id, 0);
  uint64_t reached = 0;
  for (int kill = 0; kill < 3; ++kill) {
    SCOPED_TRACE(kill);
    // Once this run has moved the transfer on, a random moment of the next 900 ms.
    Progress p;
    ASSERT_TRUE(WaitProgress(
        id, [&](const Progress& q) { return q.transferredTotal > reached || q.runStatus() == 3; },
        &p))
        << daemon_->Output();
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 900));
    daemon_.reset();  // SIGKILL
    Stored stored = ReadStored(id);
    reached = 0;
    for (int i = 0; i < stored.index; ++i) reached += kSizes[i];
    reached += stored.offset;
    double since = NowSeconds();
    ASSERT_NO_FATAL_FAILURE(Start());
    Progress back = GetProgress(id);
    ASSERT_EQ(back.rc, 0u) << daemon_->Output();
    if (back.runStatus() == kRunStatusTransferred) break;  // killed after the end
    ExpectResumedFrom(stored, since);
  }
  ExpectDelivered(id);
}

}  // namespace
