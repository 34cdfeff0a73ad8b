// The daemon's life around one system-image download of two 128 MiB items from nginx: a child
// registers the task through the factory and dispatches it to the task manager's download
// executor, where a worker runs the image act. The child is SIGKILLed again and again:
// at 30 random places of the download (a random durable step after a random byte), then at each
// named durable step (a data sync, a data sync done whose offset is not yet stored, an offset
// just stored, the first rename done, the run status 3 about to be stored). The item's stores come
// from its store helper's thread, so the steps are taken on two threads. Each restart is a new
// child that restores the stored tasks (running ones go back to waiting), dispatches them and
// starts the workers.
//
// After every kill: the stored offset claims no more than the child had written (and a read), the
// working file holds the served bytes up to it, and a destination exists only whole. Every restart
// asks nginx for the range from the offset stored before its crash. The last life, left alone, ends
// with both destinations holding the served files (SHA-256 by sha256sum) and no working file left.
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/durable.h"
#include "pyrk/acts/act_test_support.h"
#include "pyrk/service/obr_task_manager.h"
#include "tests/support/crash_child.h"
#include "tests/support/peers.h"
#include "tests/support/run_end_watch.h"

namespace {

using acttest::ActFixture;
using acttest::Sha256Sum;
using acttest::Words;
using platform::durable::Step;
namespace fs = std::filesystem;

// The working files and nginx's copies take 512 MiB: a memory file system when it has room for
// them (a power loss is not what this test is about; a kill is).
const bool kMemoryRoot = [] {
  struct statvfs st;
  if (::access("/dev/shm", W_OK) == 0 && ::statvfs("/dev/shm", &st) == 0 &&
      uint64_t(st.f_bavail) * st.f_frsize > (2ULL << 30)) {
    setenv("TMPDIR", "/dev/shm", 1);
  }
  return true;
}();

// A ThreadSanitizer build (QUV_CRASH_SAMPLE) runs a smaller sample: items of 16 MiB, 4 random
// kills, and the daemon's clock a hundred times fast in a life (ten times otherwise), so that
// the store helper still stores several times in the rest of an item however fast it comes.
#ifdef QUV_CRASH_SAMPLE
constexpr uint64_t kItem = 16 * 1024 * 1024;
constexpr int kRandomKills = 4;
constexpr double kLifeClockScale = 100;
#else
constexpr uint64_t kItem = 128 * 1024 * 1024;
constexpr int kRandomKills = 30;
constexpr double kLifeClockScale = 10;
#endif
constexpr uint64_t kPiece = 65536;

// The child's hook: named points at the durable steps, and the random kill once the task has
// transferred `target` bytes in all, and some in this life, and `steps` more durable steps have
// begun.
// Set before the life's threads start; the rest is changed from the worker and the store helper.
struct ChildPlan {
  std::atomic<obr::ObrTask*> task{nullptr};
  uint64_t start = 0;  // the task's bytes when the life began
  uint64_t target = UINT64_MAX;
  int steps = 0;
  std::atomic<int> countdown{-1};
  std::atomic<bool> dataSynced{false};
  std::atomic<bool> renamesSynced{false};
  std::atomic<int> renames{0};
};
ChildPlan g_plan;

bool EndsWith(const std::string& s, const char* tail) {
  size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

void ChildHook(Step step, const std::string& path, bool done, int) {
  using quvtest::CrashChild;
  if (step == Step::kDataSync && !done) {
    g_plan.dataSynced = true;
    CrashChild::Point("datasync");
  }
  // Synced, the offset not yet stored: the helper (or the writer at the item's end) between its
  // two steps.
  if (step == Step::kDataSync && done) CrashChild::Point("synced");
  if ((step == Step::kCreate || step == Step::kUnlink) && done && g_plan.dataSynced &&
      EndsWith(path, "/f0.pdb")) {
    g_plan.dataSynced = false;
    CrashChild::Point("offset stored");
  }
  if (step == Step::kRename && done && ++g_plan.renames == 1) CrashChild::Point("first rename");
  // The renames' folder synced (the registration syncs it too, before any rename), then the
  // first commit: the one of run status 3.
  if (step == Step::kSyncDir && done && path == "/update" && g_plan.renames > 0) {
    g_plan.renamesSynced = true;
  }
  if (step == Step::kSyncFile && !done && g_plan.renamesSynced && EndsWith(path, ".pdb")) {
    CrashChild::Point("before run status 3");
  }
  obr::ObrTask* task = g_plan.task.load();
  if (done || !task) return;
  QuvPyrkTaskProgress progress{};
  task->getProgress(progress);
  int expected = -1;
  if (progress.transferred_total >= g_plan.target && progress.transferred_total > g_plan.start) {
    g_plan.countdown.compare_exchange_strong(expected, g_plan.steps);
  }
  // The thread that takes the count to 0 stops at the point.
  int left = g_plan.countdown.load();
  while (left > 0 && !g_plan.countdown.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 0) {
    CrashChild::Ack(progress.transferred_total);
    CrashChild::Point("random");
  }
}

class DownloadTest : public ActFixture {
 protected:
  void SetUp() override {
    ActFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(web_.StartNginx("access_log ranges.log ranges;",
                                "log_format ranges '$connection $uri $http_range $status';"))
        << web_.why();
  }
  void TearDown() override {
    platform::durable::SetStepHook(nullptr);
    ActFixture::TearDown();
  }

  std::vector<std::string> Log(size_t n) {
    return acttest::NginxLog(web_.dir() + "/ranges.log", n);
  }
  std::string Url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(web_.port()) + "/" + name;
  }
  // Bytes [from, to) of a host file.
  static std::string Slice(const std::string& path, uint64_t from, uint64_t to) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(std::streamoff(from));
    std::string out(to - from, '\0');
    in.read(out.data(), std::streamsize(out.size()));
    out.resize(size_t(in.gcount()));
    return out;
  }

  quvtest::Peer web_;
};

TEST_F(DownloadTest, ImageSurvivesKillsAtRandomAndAtEveryDurableStep) {
  const std::string names[2] = {"a.img", "b.img"};
  const std::string data[2] = {Words(kItem, 21), Words(kItem, 22)};
  std::string want[2];
  for (int i = 0; i < 2; ++i) want[i] = Sha256Sum(web_.WriteFile("www/" + names[i], data[i]));
  ASSERT_EQ(want[0].size(), 64u);
  unsigned seed = quvtest::CrashChild::Seed();
  SCOPED_TRACE("QUV_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);

  // The kills: the named steps within the transfer, 30 random ones in order of the bytes they
  // come after, then the named steps after the transfer. A random kill's byte is drawn as a share
  // of the bytes left after the named kills; one that an earlier life's stores already passed
  // (a life goes on for a few stores after its byte) is left out.
  struct Kill {
    std::string point;
    int nth = 1;
    double share = 0;
    int steps = 0;
    uint64_t target = UINT64_MAX;
  };
  std::vector<Kill> kills;
  kills.push_back({"datasync", 2});
  kills.push_back({"synced", 2});
  kills.push_back({"offset stored", 1});
  std::vector<double> shares;
  while (shares.size() < size_t(kRandomKills)) {
    shares.push_back(std::uniform_real_distribution<double>(0, 1)(random));
  }
  std::sort(shares.begin(), shares.end());
  for (double share : shares) {
    kills.push_back({"random", 1, share, std::uniform_int_distribution<int>(0, 7)(random)});
  }
  kills.push_back({"first rename", 1});
  kills.push_back({"before run status 3", 1});
  // The random kills' bytes run from where the named ones left the download to several MiB
  // before its end.
  const uint64_t last_target = 2 * kItem - 8 * 1048576;
  uint64_t first_target = UINT64_MAX;

  // One life of the daemon in a child: the first registers the task, later ones restore it. The
  // end of its run goes back as an ack; a life that is not killed fails the child.
  auto life = [&](bool first, const Kill& kill) {
    g_plan.target = kill.target;
    g_plan.steps = kill.steps;
    platform::durable::SetStepHook(&ChildHook);
    // The daemon's seconds pass faster in the child (ten times: the store helper stores every
    // 100 ms of real time), so that a life ends a few stores after its kill's byte.
    platform::clock::SetScale(kLifeClockScale);
    auto owner = std::make_unique<obr::ObrTaskManager>();
    obr::ObrTaskManager& manager = *owner;
    quvtest::RunEndWatch watch(manager.broadcaster());
    obr::ObrTask* task = nullptr;
    if (first) {
      std::vector<QuvPyrkDownloadItemParam> items;
      std::string urls[2] = {Url(names[0]), Url(names[1])};
      std::string dests[2] = {"/update/a.img", "/update/b.img"};
      for (int i = 0; i < 2; ++i) items.push_back({urls[i].c_str(), dests[i].c_str(), kItem, 1, 1});
      QuvPyrkDownloadDakParam record{QUV_PYRK_TASK_SUB_TYPE_DAK,
                                     QUV_PYRK_DOWNLOAD_SOURCE_NETWORK,
                                     2 * kItem,
                                     nullptr,
                                     nullptr,
                                     items.data(),
                                     2,
                                     0};
      int rc = manager.factory().CreateNewTaskDownloadDak(record, task);
      if (rc != 0) quvtest::CrashChild::Fail("registration: " + std::to_string(rc));
      quvtest::CrashChild::Ack(uint64_t(task->getTaskId()));
      if (manager.dispatcher().Invoke(*task) != 0) quvtest::CrashChild::Fail("dispatch");
    } else {
      if (manager.Initialize(false) != 0 || manager.downloadQueue().tasks().size() != 1) {
        quvtest::CrashChild::Fail("restore");
      }
      manager.downloadExecutor().FindIf(task, [](obr::ObrTask*) { return true; });
    }
    QuvPyrkTaskProgress progress{};
    task->getProgress(progress);
    g_plan.start = progress.transferred_total;
    g_plan.task = task;
    if (manager.downloadExecutor().Startup() != 0) quvtest::CrashChild::Fail("startup");
    int end = watch.Wait();
    quvtest::CrashChild::Ack("state " + std::to_string(end));
  };

  int id = 0;
  std::vector<std::string> starts;  // what each life asks nginx for first, in order
  auto asked = [&](int item, uint64_t offset) {
    std::string uri = "/" + names[item] + " ";
    if (offset == 0) {
      starts.push_back(uri + "- 200");
    } else {
      starts.push_back(uri + "bytes=" + std::to_string(offset) + "- " +
                       (offset == kItem ? "416" : "206"));
    }
  };
  int item = 0;
  uint64_t offset = 0;  // where the next life starts
  uint64_t stored_total = 0;
  for (size_t k = 0; k < kills.size(); ++k) {
    Kill& kill = kills[k];
    if (kill.point == "random") {
      if (first_target == UINT64_MAX) first_target = std::min(stored_total, last_target);
      kill.target = first_target + uint64_t(kill.share * double(last_target - first_target));
      if (kill.target < stored_total) continue;
    }
    // A life goes on for a store or two after its kill's byte, and a store comes at most every
    // 64 MiB: on a fast machine the last random kill can come after the renames began. A named
    // step that an earlier life already passed is left out.
    if (kill.point == "first rename" && fs::exists(root_.Path("/update/" + names[0]))) continue;
    if (kill.point == "before run status 3" && fs::exists(root_.Path("/update/" + names[1]))) {
      continue;
    }
    SCOPED_TRACE("kill " + std::to_string(k) + " at " + kill.point + " " +
                 std::to_string(kill.target) + "+" + std::to_string(kill.steps));
    asked(item, offset);
    quvtest::CrashResult r =
        quvtest::CrashChild::KillAt([&] { life(k == 0, kill); }, kill.point, kill.nth, 120000000);
    ASSERT_TRUE(r.Crashed() && r.reached)
        << r.failure << " " << r.status << " " << (r.acks.empty() ? "" : r.acks.back());
    if (k == 0) {
      ASSERT_FALSE(r.acks.empty());
      id = int(std::stoull(r.acks.front()));
    }
    // Killed while running, somewhere in the transfer or its renames.
    EXPECT_EQ(Int(id, 101), QUV_PYRK_TASK_STATE_RUNNING);
    int now = Int(id, 501);
    ASSERT_TRUE(now == 0 || now == 1);
    uint64_t stored = Wide(id, obr::ObrParamKey(5003 + 32 * now));
    uint64_t total = Wide(id, 122);
    EXPECT_EQ(total, (now == 1 ? kItem : 0) + stored);
    if (kill.point == "random") {
      // The stored offset never claims more than the child had written when it was killed (the
      // progress record follows a publication by at most a read).
      uint64_t written = r.LastAck();
      EXPECT_LE(total, written + kPiece);
    }
    // The working file holds the served bytes up to the stored offset (the part written since
    // the last kill, at least).
    std::string working = root_.Path("/update/" + names[now] + ".net.temp");
    if (fs::exists(working)) {
      uint64_t from = stored > 4 * 1048576 ? stored - 4 * 1048576 : 0;
      EXPECT_TRUE(Slice(working, from, stored) == data[now].substr(from, stored - from));
    }
    // A destination only whole.
    for (int i = 0; i < 2; ++i) {
      std::string dest = root_.Path("/update/" + names[i]);
      if (fs::exists(dest)) {
        EXPECT_EQ(Sha256Sum(dest), want[i]) << names[i];
      }
    }
    item = now;
    offset = stored;
    stored_total = total;
  }
  ASSERT_TRUE(fs::exists(root_.Path("/update/a.img")));  // the first rename was done

  // The last life, left alone.
  asked(item, offset);
  quvtest::CrashResult last = quvtest::CrashChild::KillAt([&] { life(false, {}); }, "none");
  ASSERT_TRUE(last.finished) << last.failure << " status " << last.status;
  ASSERT_FALSE(last.acks.empty());
  EXPECT_EQ(last.acks.back(), "state " + std::to_string(QUV_PYRK_TASK_STATE_STOPPED));
  EXPECT_EQ(Int(id, 101), QUV_PYRK_TASK_STATE_STOPPED);
  EXPECT_EQ(Int(id, 104), 0);
  EXPECT_EQ(Int(id, 109), QUV_PYRK_TASK_RUN_STATE_TRANSFERRED);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Sha256Sum(root_.Path("/update/" + names[i])), want[i]);
  for (const auto& e : fs::directory_iterator(root_.Path("/update")))
    EXPECT_FALSE(EndsWith(e.path().filename(), ".temp")) << e.path();

  // Each life's first request, in order; between them only the second item's start from 0 (a
  // life that moved on to it) and the first item's check (on the condition that it changed: 304)
  // once the second one's answer came.
  std::vector<std::string> log = Log(starts.size());
  size_t next = 0;
  for (const std::string& line : log) {
    if (next < starts.size() && line == starts[next]) {
      ++next;
    } else if (line != "/a.img - 304") {
      EXPECT_EQ(line, "/b.img - 200") << "after " << next << " lives";
    }
  }
  EXPECT_EQ(next, starts.size());
}

}  // namespace
