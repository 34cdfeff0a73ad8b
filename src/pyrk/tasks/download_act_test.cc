// A system-image task run with the download act's double against nginx: a transfer cut short
// stores where it stopped, and the next run resumes from there with a Range request and ends
// with the served bytes in the destination; a task registered through the factory and killed
// mid-transfer is restored and resumes the same way, also on the task manager's download
// executor, killed again and again over one download.
#include "tests/support/download_act.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "http/quv_http.h"
#include "net/libnet/quv_net.h"
#include "pyrk/base/obr_http.h"
#include "pyrk/service/obr_task_manager.h"
#include "pyrk/tasks/factory_test_support.h"
#include "pyrk/tasks/obr_task_progress.h"
#include "tests/support/crash_child.h"
#include "tests/support/netctl_info.h"
#include "tests/support/netctl_state.h"
#include "tests/support/peers.h"
#include "tests/support/run_end_watch.h"
#include "tests/support/task_manager_standin.h"

namespace {

using namespace tasktest;
using factorytest::FactoryFixture;
using obr::ObrTaskDownload;
using quvtest::ActScript;

class DownloadActTest : public factorytest::FactoryFixture {
 protected:
  void SetUp() override {
    FactoryFixture::SetUp();
    if (HasFatalFailure()) return;
    // The clock stays as the factory's fixture leaves it, all but stopped (1e-9). The transfers'
    // waits go through it, but each one ends as soon as its socket is ready: their time-outs
    // (connect 5 s, send and receive 30 s) would lie 10^9 times further off. The one plain
    // sleep on these paths is a task's pause after a failed run, which a test crosses by moving
    // the clock.
    ASSERT_EQ(quvNetInit(), 0);
    quvtest::SetNetCtlState(3);
    quvtest::SetNetCtlProxy({});
    ASSERT_EQ(obr::ObrHttp::init(-1, -1), 0);
    ASSERT_TRUE(web_.StartNginx("access_log ranges.log ranges;",
                                "log_format ranges '$connection $uri $http_range $status';"))
        << web_.why();
  }
  void TearDown() override {
    obr::ObrHttp::term();
    FactoryFixture::TearDown();
  }
  // nginx's lines once there are n of them (it writes each as its request ends), in the order
  // of their connections (a killed client's request may be logged after the next one began),
  // without the connection's number.
  std::vector<std::string> Log(size_t n) {
    std::vector<std::pair<unsigned long, std::string>> lines;
    for (int i = 0; i < 100; ++i) {
      std::istringstream in(quvtest::ReadHostFile(web_.dir() + "/ranges.log"));
      lines.clear();
      for (std::string line; std::getline(in, line);) {
        size_t space = line.find(' ');
        lines.emplace_back(std::strtoul(line.c_str(), nullptr, 10), line.substr(space + 1));
      }
      if (lines.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> out;
    for (auto& [connection, line] : lines) out.push_back(line);
    return out;
  }

  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(web_.port()) + "/image.bin";
  }
  // The seed of a test's random kills: QUV_CRASH_SEED when set (to repeat a run), else a new one.
  static unsigned CrashSeed() {
    const char* s = std::getenv("QUV_CRASH_SEED");
    return s ? unsigned(std::strtoul(s, nullptr, 10)) : std::random_device{}();
  }

  quvtest::Peer web_;
};

// The registration of a system image of one network item into "/update/image.bin".
struct ImageRecord {
  ImageRecord(const std::string& url, uint64_t size)
      : source(url),
        item{source.c_str(), "/update/image.bin", size, 1, 1},
        record{QUV_PYRK_TASK_SUB_TYPE_DAK,
               QUV_PYRK_DOWNLOAD_SOURCE_NETWORK,
               size,
               nullptr,
               nullptr,
               &item,
               1,
               0} {}
  ImageRecord(const ImageRecord&) = delete;
  ImageRecord& operator=(const ImageRecord&) = delete;

  std::string source;
  QuvPyrkDownloadItemParam item;
  QuvPyrkDownloadDakParam record;
};

// Every 8 bytes from a seed and their own offset, so that bytes delivered at the wrong place
// change the digest.
std::string Words(size_t n, uint64_t seed) {
  std::string data(n, '\0');
  for (size_t at = 0; at + 8 <= n; at += 8) {
    uint64_t z = (seed + at) * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    std::memcpy(data.data() + at, &z, 8);
  }
  return data;
}

TEST_F(DownloadActTest, ACutTransferResumesFromItsStoredOffset) {
  std::string data = Words(3 * 1024 * 1024 + 777, 7);
  web_.WriteFile("www/image.bin", data);
  root_.MakeDir("/update");
  auto task = Restored<ObrTaskDownload>(
      1, With(Image(2), {Key::I32(500, 1), Key::I32(501, 0), Key::Text(5000, Url()),
                         Key::Text(5001, "/update/image.bin"), Key::U64(5002, data.size())}));
  ASSERT_TRUE(task);

  ActScript::Set({{.run =
                       [](obr::ObrTask& t, const mox::common::cancel_obj::CancelObj& c) {
                         return quvtest::DownloadActCut(t, c, 1000000);
                       }},
                  {.run = quvtest::DownloadAct}});
  // The cut run fails with its pending flag set: the task waits again and pauses 100 ms of the
  // daemon's clock before it returns (a worker takes it again only then). On the fixture's clock
  // that pause lasts until the test moves the clock past it.
  uint64_t sleeps = platform::clock::SleepCount();
  std::atomic<int> answer{0};
  std::thread run([&] { answer = task->execute(); });
  bool paused = Eventually([&] { return platform::clock::SleepCount() > sleeps; });
  EXPECT_EQ(answer, 0);  // still in its pause
  platform::clock::Advance(100000);
  run.join();
  ASSERT_TRUE(paused);
  EXPECT_EQ(answer, kQuvHttpErrorBadResponse);
  EXPECT_EQ(task->getState(), QUV_PYRK_TASK_STATE_WAITING);
  unsigned long long stored = 0;
  ASSERT_EQ(obr::ObrParamExtraction::get(1, 5003, stored), 0);
  EXPECT_EQ(stored, 16u * 65536u);  // the pieces that came before the cut
  EXPECT_EQ(root_.ReadFile("/update/image.bin").substr(0, stored), data.substr(0, stored));

  ASSERT_EQ(task->setState(QUV_PYRK_TASK_STATE_RUNNING), 0);
  EXPECT_EQ(task->execute(), 0);
  EXPECT_EQ(task->getState(), QUV_PYRK_TASK_STATE_FINISHED);
  EXPECT_TRUE(root_.ReadFile("/update/image.bin") == data);
  ASSERT_EQ(obr::ObrParamExtraction::get(1, 5003, stored), 0);
  EXPECT_EQ(stored, data.size());
  EXPECT_TRUE(task->isProgressFinish());
  std::vector<std::string> log = Log(2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "/image.bin - 200");
  EXPECT_EQ(log[1], "/image.bin bytes=1048576- 206");
}

// Two items: each stores its own transferred count, the task the sum. The first run gets the
// first item whole and is cut 1 MiB into the second; the next resumes the second from there.
TEST_F(DownloadActTest, EachItemStoresItsOwnProgress) {
  const std::string first = Words(300000, 3), second = Words(2 * 1024 * 1024 + 5, 5);
  web_.WriteFile("www/one.bin", first);
  web_.WriteFile("www/two.bin", second);
  root_.MakeDir("/update");
  std::string base = "http://127.0.0.1:" + std::to_string(web_.port());
  auto task = Restored<ObrTaskDownload>(
      1, With(Image(2), {Key::I32(500, 2), Key::I32(501, 0), Key::Text(5000, base + "/one.bin"),
                         Key::Text(5001, "/update/one.bin"), Key::U64(5002, first.size()),
                         Key::Text(5032, base + "/two.bin"), Key::Text(5033, "/update/two.bin"),
                         Key::U64(5034, second.size())}));
  ASSERT_TRUE(task);
  constexpr uint64_t kCut = 1024 * 1024;
  // Failures final, as the plain download act has them: no pause, the task stops.
  ActScript::Set({{.pending = false,
                   .run =
                       [](obr::ObrTask& t, const mox::common::cancel_obj::CancelObj& c) {
                         return quvtest::DownloadActCut(t, c, kCut);
                       }},
                  {.run = quvtest::DownloadAct}});
  ASSERT_EQ(task->setState(QUV_PYRK_TASK_STATE_RUNNING), 0);
  EXPECT_EQ(task->execute(), kQuvHttpErrorBadResponse);
  auto stored = [](obr::ObrParamKey key) {
    unsigned long long value = 0;
    EXPECT_EQ(obr::ObrParamExtraction::get(1, key, value), 0) << key;
    return value;
  };
  EXPECT_EQ(stored(5003), first.size());
  EXPECT_EQ(stored(5035), kCut) << "the second item's own bytes";
  EXPECT_EQ(stored(122), first.size() + kCut) << "the task's total";

  ASSERT_EQ(task->setState(QUV_PYRK_TASK_STATE_RUNNING), 0);
  EXPECT_EQ(task->execute(), 0);
  EXPECT_EQ(task->getState(), QUV_PYRK_TASK_STATE_FINISHED);
  EXPECT_TRUE(root_.ReadFile("/update/one.bin") == first);
  EXPECT_TRUE(root_.ReadFile("/update/two.bin") == second);
  EXPECT_EQ(stored(5003), first.size());
  EXPECT_EQ(stored(5035), second.size());
  EXPECT_EQ(stored(122), first.size() + second.size());
  EXPECT_EQ(Log(3), (std::vector<std::string>{"/one.bin - 200", "/two.bin - 200",
                                              "/two.bin bytes=1048576- 206"}));
}

// A crash: a system-image task registered through the factory runs in a child that is SIGKILLed
// after a random piece past the store at 32 MiB (a kill before it resumes from 0, as the first
// run does). The task restored from its database resumes from the offset stored before the
// crash with a Range request and ends with the served bytes. One kill a run: each costs a
// transfer of 32 MiB or more.
TEST_F(DownloadActTest, ResumesAfterAKillFromTheStoredOffset) {
  constexpr uint64_t kStore = obr::ObrTaskProgressUpdater::kStoreInterval;
  constexpr int kPieces = int((kStore + 2 * 1024 * 1024) / 65536);  // 34 MiB in 64 KiB pieces
  std::string data = Words(size_t(kPieces) * 65536 - 1000, 11);
  web_.WriteFile("www/image.bin", data);
  root_.MakeDir("/update");
  unsigned seed = CrashSeed();
  SCOPED_TRACE("QUV_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  int kill = std::uniform_int_distribution<int>(int(kStore / 65536), kPieces - 2)(random);
  SCOPED_TRACE("killed after piece " + std::to_string(kill));
  ImageRecord image(Url(), data.size());
  obr::ObrTask* registered = nullptr;
  ASSERT_EQ(factory_->CreateNewTaskDownloadDak(image.record, registered), 0);
  TaskPtr<obr::ObrTask> task(registered);
  int id = task->getTaskId();
  EXPECT_EQ(task->getState(), QUV_PYRK_TASK_STATE_WAITING);
  // What a worker does with the waiting task: mark it running and run it.
  ASSERT_EQ(task->setState(QUV_PYRK_TASK_STATE_RUNNING), 0);
  ActScript::Set({{.run = quvtest::DownloadAct}});
  quvtest::CrashResult r =
      quvtest::CrashChild::KillAt([&] { task->execute(); }, "download piece", kill);
  ASSERT_TRUE(r.Crashed() && r.reached) << r.failure;
  task.reset();
  unsigned long long stored = 0;
  ASSERT_EQ(obr::ObrParamExtraction::get(id, 5003, stored), 0);
  EXPECT_EQ(stored, kStore);

  // The restart: the task restored from its database, as at start-up.
  obr::ObrTask* restored = nullptr;
  ASSERT_EQ(factory_->RestoreTask(id, restored, true), 0);
  task.reset(restored);
  ASSERT_EQ(task->setState(QUV_PYRK_TASK_STATE_RUNNING), 0);
  ActScript::Set({{.run = quvtest::DownloadAct}});
  EXPECT_EQ(task->execute(), 0);
  EXPECT_TRUE(root_.ReadFile("/update/image.bin") == data);
  std::vector<std::string> log = Log(2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1], "/image.bin bytes=" + std::to_string(kStore) + "- 206");
}

// sha256sum's digest of a host file.
std::string Sha256Sum(const std::string& path) {
  std::string command = "sha256sum < '" + path + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "popen failed";
  char digest[65] = {};
  size_t n = std::fread(digest, 1, 64, pipe);
  ::pclose(pipe);
  return std::string(digest, n);
}

// The daemon's life around one download of 64 MiB: a child registers a system-image task
// through the factory and dispatches it to the task manager's download executor; a worker
// runs it with the download act's double against nginx. The child is SIGKILLed after the
// piece at each of 20 random places of the download, in order; each restart is a new child that
// restores the stored tasks (the running one goes back to waiting), dispatches them and starts
// the workers. Every run asks for the range from the offset stored before its crash (kept at
// the start, at every 32 MiB and at the end of a run), and the last run, left alone, finishes
// the task with the served file's SHA-256. A run that ends in any other way fails the child.
TEST_F(DownloadActTest, ResumesOnTheDownloadExecutorAcrossKills) {
  constexpr uint64_t kPiece = 65536;
  constexpr uint64_t kSize = 64 * 1024 * 1024;
  constexpr uint64_t kStore = obr::ObrTaskProgressUpdater::kStoreInterval;
  constexpr int kKills = 20;
  std::string served = web_.WriteFile("www/image.bin", Words(kSize, 23));
  std::string want = Sha256Sum(served);
  ASSERT_EQ(want.size(), 64u) << want;
  root_.MakeDir("/update");
  unsigned seed = CrashSeed();
  SCOPED_TRACE("QUV_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  // The kills, as counts of pieces from the start of the file: distinct, in order.
  std::vector<uint64_t> kills;
  while (kills.size() < kKills) {
    uint64_t at = std::uniform_int_distribution<uint64_t>(1, kSize / kPiece - 1)(random);
    if (std::find(kills.begin(), kills.end(), at) == kills.end()) kills.push_back(at);
  }
  std::sort(kills.begin(), kills.end());
  ActScript::Set({{.run = quvtest::DownloadAct}});

  // One life of the daemon in a child: the first registers the task, later ones restore it.
  // Its end state goes back as an ack; a run that ends before the kill fails the child.
  auto life = [&](bool first) {
    auto manager = std::make_unique<obr::ObrTaskManager>();
    quvtest::RunEndWatch watch(manager->broadcaster());
    if (first) {
      ImageRecord image(Url(), kSize);
      obr::ObrTask* task = nullptr;
      int rc = manager->factory().CreateNewTaskDownloadDak(image.record, task);
      if (rc != 0) quvtest::CrashChild::Fail("registration: " + std::to_string(rc));
      quvtest::CrashChild::Ack(uint64_t(task->getTaskId()));
      if (manager->dispatcher().Invoke(*task) != 0) quvtest::CrashChild::Fail("dispatch");
    } else if (quvtest::TaskManagerStandIn::RestoreAtStartup(*manager) != 1) {
      quvtest::CrashChild::Fail("restore");
    }
    if (manager->downloadExecutor().Startup() != 0) quvtest::CrashChild::Fail("startup");
    int end = watch.Wait();
    quvtest::CrashChild::Ack("state " + std::to_string(end));
  };

  int id = 0;
  uint64_t stored = 0;              // the offset the next run starts from
  std::vector<std::string> ranges;  // nginx's log line of each run's request
  auto request = [&] {
    ranges.push_back(stored == 0 ? "- 200" : "bytes=" + std::to_string(stored) + "- 206");
  };
  for (int i = 0; i < kKills; ++i) {
    SCOPED_TRACE("kill " + std::to_string(i) + " after piece " + std::to_string(kills[size_t(i)]));
    request();
    int nth = int(kills[size_t(i)] - stored / kPiece);
    quvtest::CrashResult r =
        quvtest::CrashChild::KillAt([&] { life(i == 0); }, "download piece", nth);
    ASSERT_TRUE(r.Crashed() && r.reached) << r.failure << " " << r.LastAck(0);
    if (i == 0) {
      ASSERT_EQ(r.acks.size(), 1u);
      id = int(r.LastAck());
    }
    // Killed while running, with the offset of the last store.
    EXPECT_EQ(Int(id, 101), QUV_PYRK_TASK_STATE_RUNNING);
    if (kills[size_t(i)] * kPiece - stored >= kStore) stored += kStore;
    EXPECT_EQ(Wide(id, 5003), stored);
  }
  request();
  quvtest::CrashResult last = quvtest::CrashChild::KillAt([&] { life(false); }, "none");
  ASSERT_TRUE(last.finished) << last.failure << " status " << last.status;
  ASSERT_FALSE(last.acks.empty());
  EXPECT_EQ(last.acks.back(), "state " + std::to_string(QUV_PYRK_TASK_STATE_FINISHED));
  EXPECT_EQ(Int(id, 101), QUV_PYRK_TASK_STATE_FINISHED);
  EXPECT_EQ(Wide(id, 5003), kSize);
  EXPECT_EQ(Sha256Sum(root_.Path("/update/image.bin")), want);

  std::vector<std::string> log = Log(ranges.size());
  ASSERT_EQ(log.size(), ranges.size());
  for (size_t i = 0; i < log.size(); ++i)
    EXPECT_EQ(log[i], "/image.bin " + ranges[i]) << "run " << i;
}

}  // namespace
