// A 512 MiB game package downloaded from nginx with progressive install from the end of its
// chunk table, in a child that is SIGKILLed again and again: after random spans of real time, at
// random durable steps, and at each kind of durable step (the package file's data sync, the
// bitmap's commit, a commit of the task's database). Each life restores the task and runs it
// anew. After every kill: key 123 is the package size once the header was checked, every block
// the bitmap marks holds the served bytes, and every chunk stored as done (key 405) is marked. The last life, left alone, ends at run status 3
// (this processor installs nothing) with the package file as served (SHA-256 by sha256sum).
//
// The same without progressive install (key 127 = 1, the plain copy), killed at 30 random
// points: after every kill the stored offset (key 5003) lies within the package bytes that a data
// sync had made durable, and every block below it is marked in the committed bitmap; the last
// life, with an installer that grants, installs the package, which is as served.
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/durable.h"
#include "platform/statfs.h"
#include "pyrk/acts/obr_act_dl_pkg.h"
#include "pyrk/acts/obr_store_helper.h"
#include "pyrk/acts/obr_tesvin_bitmap.h"
#include "pyrk/acts/tesvin_act_support.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/service/obr_job_manager.h"
#include "pyrk/tasks/obr_task_progress.h"
#include "tests/support/clock_drive.h"
#include "tests/support/crash_child.h"
#include "tests/support/installer_double.h"
#include "tests/support/peers.h"
#include "tests/support/temp_root.h"

namespace {

using quvtest::CrashChild;
using quvtest::TesvinSplitPackage;
using tasktest::Key;

constexpr uint64_t kB = TesvinSplitPackage::kBlock;
constexpr int kTaskId = 3;
constexpr char kOutput[] = "/user/pyrk/task/00000003/app.pkg";
constexpr char kBitmap[] = "/user/pyrk/task/00000003/app.pbm";
// A ThreadSanitizer build (QUV_CRASH_SAMPLE) runs a smaller sample: a package of 2 + 14 x 18
// blocks (about 16 MiB) killed 3 times after random spans and 3 times at random steps, and 6
// kills of a plain copy of 2 + 14 x 37 blocks (about 32 MiB, stored by the store helper's time
// bound alone).
#ifdef QUV_CRASH_SAMPLE
constexpr unsigned kScale = 18;
constexpr int kRandomSpans = 3;
constexpr int kRandomSteps = 3;
constexpr unsigned kCopyScale = 37;
constexpr size_t kCopyKills = 6;
#else
// 2 + 14 x 585 blocks: 512 MiB.
constexpr unsigned kScale = 585;
constexpr int kRandomSpans = 15;
constexpr int kRandomSteps = 15;
// 2 + 14 x 146 blocks: a little under 128 MiB, one store by the 64 MiB bound at least.
constexpr unsigned kCopyScale = 146;
constexpr size_t kCopyKills = 30;
#endif

// The package file, nginx's copy and the pieces of the test take 1.5 GiB: a memory file system
// when it has room for them (a power loss is not what this test is about; a kill is).
const bool kMemoryRoot = [] {
  struct statvfs st;
  if (::access("/dev/shm", W_OK) == 0 && ::statvfs("/dev/shm", &st) == 0 &&
      uint64_t(st.f_bavail) * st.f_frsize > (3ULL << 30)) {
    setenv("TMPDIR", "/dev/shm", 1);
  }
  return true;
}();

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string bytes(in ? size_t(in.tellg()) : 0, '\0');
  in.seekg(0);
  in.read(bytes.data(), std::streamsize(bytes.size()));
  return bytes;
}

// The plain copy's child: at every data sync of the package file, once it is done, how far the
// file holds the served bytes from its start (all of that is on the disk now) goes back as an ack
// "synced N". The search goes on from where the last one ended.
// And as each such sync begins, the copy's progress then goes back as "syncing N": the store
// behind that sync covers no byte beyond N and the block being written, so the bitmap it commits
// marks no block from N + 64 KiB on.
struct SyncWatch {
  const std::string* served = nullptr;
  std::string host;     // the package file
  uint64_t synced = 0;  // durable prefix known so far
  uint64_t syncing = 0;  // the largest progress at the start of a data sync
};
SyncWatch g_watch;
// The copy's progress, from its last record (on the act's worker).
std::atomic<uint64_t> g_copied{0};

// Where a plain-copy life dies: once the task has transferred `target` bytes (and some in this
// life), at once ("target", at the copy's next progress record) or `steps` durable steps later
// ("random"). Set before the life's threads start, but `reached`: the act's worker sets it, and
// the step hook reads it on whichever thread takes a durable step (the store helper's too).
struct CopyKill {
  uint64_t target = UINT64_MAX;
  int steps = -1;
  uint64_t start = 0;  // the task's bytes when the life began
  std::atomic<bool> reached{false};
};
CopyKill g_kill;

// The game's act, reporting each progress record of its copy to the kill plan. A second of the
// daemon's clock passes with every 4 MiB copied, so that the store helper stores that often and a
// life ends a few stores after its kill's byte.
class KilledGame : public obr::ObrActDlPkgGame {
 public:
  using ObrActDlPkgGame::ObrActDlPkgGame;
  void TransferProgressed(const obr::ObrTaskProgressEx& p) override {
    ObrActDlPkgGame::TransferProgressed(p);
    g_copied = p.transferredTotal;
    if (p.transferredTotal % (4 * 1048576) == 0) {
      platform::clock::Advance(obr::ObrStoreHelper::kIntervalUs);
    }
    if (p.transferredTotal < g_kill.target || p.transferredTotal <= g_kill.start) return;
    g_kill.reached = true;
    if (g_kill.steps < 0) CrashChild::Point("target");
  }
};

void CopyStepHook(platform::durable::Step step, const std::string& path, bool done, int result) {
  if (!done && step == platform::durable::Step::kDataSync && path == kOutput) {
    CrashChild::Ack("syncing " + std::to_string(g_copied.load()));
  }
  if (done && result == 0 && step == platform::durable::Step::kDataSync &&
      path == kOutput && g_watch.served) {
    std::ifstream in(g_watch.host, std::ios::binary);
    in.seekg(std::streamoff(g_watch.synced));
    std::string block(kB, '\0');
    while (g_watch.synced < g_watch.served->size()) {
      const uint64_t n = std::min<uint64_t>(kB, g_watch.served->size() - g_watch.synced);
      if (!in.read(block.data(), std::streamsize(n)) ||
          g_watch.served->compare(g_watch.synced, n, block.data(), n) != 0) {
        break;
      }
      g_watch.synced += n;
    }
    CrashChild::Ack("synced " + std::to_string(g_watch.synced));
  }
  if (!done && g_kill.steps >= 0 && tesvinacttest::g_crashCountdown < 0 && g_kill.reached) {
    tesvinacttest::g_crashCountdown = g_kill.steps;
  }
  tesvinacttest::CrashStepHook(step, path, done, result);
}

class DlPkgCrashTest : public tesvinacttest::TesvinActFixture {
 protected:
  void TearDown() override {
    platform::durable::SetStepHook(nullptr);
    platform::ClearStatFsOverride();
    TesvinActFixture::TearDown();
  }


  // One life: the job thread started, the task restored and run to its end, the clock moved past
  // each sleep the run begins.
  // With prepare, the task is handed to it before it runs.
  void Life(int steps, platform::durable::StepHook hook = &tesvinacttest::CrashStepHook,
            const std::function<void(acttest::ScriptedTask&)>& prepare = {}) {
    tesvinacttest::g_crashCountdown = steps;
    platform::durable::SetStepHook(hook);
    if (int rc = obr::ObrJobManager::init(); rc != 0) CrashChild::Fail("job manager");
    auto task = Make<acttest::ScriptedTask>(kTaskId);
    if (!task) CrashChild::Fail("restore");
    task->setState(QUV_PYRK_TASK_STATE_RUNNING);
    if (prepare) prepare(*task);
    std::atomic<bool> done{false};
    int rc = 0;
    // Before the worker starts: a sleep it begins before the first look is moved past too.
    quvtest::SleepDriver sleeps(200000);
    std::thread worker([&] {
      rc = task->execute();
      done = true;
    });
    while (!done.load()) {
      sleeps.Step();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    worker.join();
    CrashChild::Ack("rc " + std::to_string(rc));
  }

  // Every block the bitmap marks holds the served bytes.
  void CheckMarkedBlocks(const TesvinSplitPackage& p, obr::ObrTesvinBitmap& bitmap) {
    const std::string local = ReadWhole(Host(kOutput));
    for (uint64_t b = 0; b < p.package.blocks(); ++b) {
      if (!bitmap.isBlockInstalled(b * kB, kB, nullptr)) continue;
      ASSERT_TRUE(local.size() >= (b + 1) * kB &&
                  local.compare(b * kB, kB, p.package.bytes, b * kB, kB) == 0)
          << "block " << b << " marked without its bytes";
    }
  }

  // What a kill left: key 123 the package size once the header was checked; marks only over
  // served bytes.
  void CheckAfterKill(const TesvinSplitPackage& p) {
    bool verified = false;
    ASSERT_EQ(obr::ObrParamExtraction::get(kTaskId, 5004, verified, false), 0);
    if (!verified) return;
    EXPECT_EQ(Wide(kTaskId, 123), p.package.bytes.size());
    // A chunk stored as done has all its blocks marked.
    obr::ObrParamExtraction ex(kTaskId);
    ASSERT_EQ(ex.open(), 0);
    obr::obrvector<signed char> loci;
    if (ex.get(obr::kObrParamInstalledLoci, loci) != 0) loci.clear();
    obr::ObrTesvinBitmap bitmap;
    ASSERT_EQ(bitmap.open(kBitmap), 0);
    CheckMarkedBlocks(p, bitmap);
    for (size_t c = 0; c < loci.size() && c < p.package.chunks.size(); ++c) {
      if (loci[c] != 3) continue;
      for (uint64_t b : p.package.chunks[c]) {
        ASSERT_TRUE(bitmap.isBlockInstalled(b * kB, kB, nullptr)) << "chunk " << c << " done";
      }
    }
  }
};

TEST_F(DlPkgCrashTest, DownloadSurvivesKills) {
  quvtest::Peer web;
  ASSERT_TRUE(web.StartNginx()) << web.why();
  platform::SetStatFsOverride({4096, uint64_t(1) << 30});
  TesvinSplitPackage p = TesvinSplitPackage::Build(31, 1, kScale);
  ASSERT_EQ(p.package.bytes.size(), (2 + 14 * uint64_t(kScale)) * kB);
  const std::string want = acttest::Sha256Sum(web.WriteFile("www/app.pkg", p.package.bytes));
  ASSERT_EQ(want.size(), 64u);
  const std::string url = "http://127.0.0.1:" + std::to_string(web.port()) + "/app.pkg";
  WriteTask(kTaskId, tasktest::With(tasktest::Package(6),
                                    {Key::I32(109, 0), Key::I32(112, 0), Key::I32(127, 0),
                                     Key::I32(500, 1), Key::Text(5000, url),
                                     Key::U64(403, tesvinacttest::kAllLanguages)}));

  const unsigned seed = quvtest::CrashChild::Seed();
  SCOPED_TRACE("QUV_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  struct Kill {
    std::string point;
    int nth = 1;
    int64_t afterUs = -1;
    int steps = -1;
  };
  std::vector<Kill> kills;
  for (int i = 0; i < kRandomSpans; ++i) {
    kills.push_back({"", 1, std::uniform_int_distribution<int64_t>(20000, 1500000)(random), -1});
  }
  for (int i = 0; i < kRandomSteps; ++i) {
    kills.push_back({"random", 1, -1, std::uniform_int_distribution<int>(0, 40)(random)});
  }
  std::shuffle(kills.begin(), kills.end(), random);
  // The kills at the first and second step of each kind come first: a life stopped at a named
  // step always dies before the download ends, whereas a random span or step count may outlast
  // it (then the lives end early, the download over).
  std::vector<Kill> named;
  for (const char* point : {"datasync", "synced", "bitmap commit", "database commit"}) {
    for (int nth : {1, 2}) named.push_back({point, nth, -1, -1});
  }
  kills.insert(kills.begin(), named.begin(), named.end());

  int killed = 0;
  for (size_t k = 0; k < kills.size(); ++k) {
    const Kill& kill = kills[k];
    SCOPED_TRACE("kill " + std::to_string(k) + " at " + kill.point + " " +
                 std::to_string(kill.nth) + " " + std::to_string(kill.afterUs) + " " +
                 std::to_string(kill.steps));
    quvtest::CrashResult r =
        kill.afterUs >= 0
            ? CrashChild::KillAfter([&] { Life(-1); }, kill.afterUs)
            : CrashChild::KillAt([&] { Life(kill.steps); }, kill.point, kill.nth, 300000000);
    ASSERT_TRUE(r.failure.empty()) << r.failure;
    if (r.finished) break;  // the download was over before the kill came
    ASSERT_TRUE(r.killed) << r.status;
    ++killed;
    CheckAfterKill(p);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(killed, 0);

  quvtest::CrashResult last = CrashChild::KillAt([&] { Life(-1); }, "none", 1, 600000000);
  ASSERT_TRUE(last.finished) << last.failure << " status " << last.status;
  ASSERT_FALSE(last.acks.empty());
  EXPECT_EQ(last.acks.back(), "rc " + std::to_string(obr::kObrActStopQuietly));
  EXPECT_EQ(Int(kTaskId, 109), 3);
  CheckAfterKill(p);
  EXPECT_EQ(acttest::Sha256Sum(Host(kOutput)), want);
  EXPECT_EQ(StoredLoci(kTaskId, obr::kObrParamInstalledLoci), std::vector<int8_t>({3, 3, 3, 3}));
}

// The plain copy (key 127 = 1) of a 128 MiB package, stored by its store helper (at least every
// 64 MiB), killed at 30 random points in the order of the bytes they come after: at once, or a
// random number of durable steps later. The committed bitmap marks no block beyond the bytes
// written when a data sync began.
TEST_F(DlPkgCrashTest, CopyStoresOnlySyncedMarkedBytes) {
  quvtest::Peer web;
  ASSERT_TRUE(web.StartNginx()) << web.why();
  platform::SetStatFsOverride({4096, uint64_t(1) << 30});
  TesvinSplitPackage p = TesvinSplitPackage::Build(37, 1, kCopyScale);
  const uint64_t size = p.package.bytes.size();
#ifndef QUV_CRASH_SAMPLE
  ASSERT_GT(size, obr::ObrStoreHelper::kMaxBytes);
#endif
  const std::string want = acttest::Sha256Sum(web.WriteFile("www/app.pkg", p.package.bytes));
  const std::string url = "http://127.0.0.1:" + std::to_string(web.port()) + "/app.pkg";
  WriteTask(kTaskId, tasktest::With(tasktest::Package(6),
                                    {Key::I32(109, 0), Key::I32(112, 0), Key::I32(127, 1),
                                     Key::I32(500, 1), Key::Text(5000, url),
                                     Key::U64(403, tesvinacttest::kAllLanguages)}));
  root_.MakeDir("/user/app/ABCD12345");
  g_watch = {&p.package.bytes, Host(kOutput), 0};

  const unsigned seed = quvtest::CrashChild::Seed();
  SCOPED_TRACE("QUV_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  std::vector<uint64_t> targets;
  while (targets.size() < kCopyKills) {
    targets.push_back(std::uniform_int_distribution<uint64_t>(0, size - 8 * 1048576)(random));
  }
  std::sort(targets.begin(), targets.end());

  // A life that is not killed must have installed the package.
  auto life = [&] {
    quvtest::InstallerDouble installer;
    Life(-1, &CopyStepHook, [](acttest::ScriptedTask& task) {
      QuvPyrkTaskProgress progress{};
      task.getProgress(progress);
      g_kill.start = progress.transferred_total;
      task.make = [](obr::ObrTask& t) -> obr::ObrAct* { return new KilledGame(t); };
    });
    if (installer.Count("install") != 1) CrashChild::Fail("not installed");
  };
  int killed = 0;
  quvtest::CrashResult last;  // the life that was not killed
  for (size_t k = 0; k < targets.size(); ++k) {
    g_kill.target = targets[k];
    g_kill.steps = k % 2 == 0 ? -1 : std::uniform_int_distribution<int>(0, 7)(random);
    SCOPED_TRACE("kill " + std::to_string(k) + " after " + std::to_string(g_kill.target) + " + " +
                 std::to_string(g_kill.steps) + " steps");
    quvtest::CrashResult r =
        CrashChild::KillAt(life, g_kill.steps < 0 ? "target" : "random", 1, 300000000);
    ASSERT_TRUE(r.failure.empty()) << r.failure;
    for (const std::string& ack : r.acks) {
      if (ack.compare(0, 7, "synced ") == 0) {
        g_watch.synced = std::max<uint64_t>(g_watch.synced, std::stoull(ack.substr(7)));
      }
      if (ack.compare(0, 8, "syncing ") == 0) {
        g_watch.syncing = std::max<uint64_t>(g_watch.syncing, std::stoull(ack.substr(8)));
      }
    }
    if (r.finished) {  // the copy was over before the kill came
      last = r;
      break;
    }
    ASSERT_TRUE(r.killed && r.reached) << r.status;
    ++killed;

    bool verified = false;
    ASSERT_EQ(obr::ObrParamExtraction::get(kTaskId, 5004, verified, false), 0);
    if (!verified) continue;
    const uint64_t stored = Wide(kTaskId, 5003);
    EXPECT_LE(stored, g_watch.synced) << "an offset ahead of the synced bytes";
    obr::ObrTesvinBitmap bitmap;
    ASSERT_EQ(bitmap.open(kBitmap), 0);
    EXPECT_TRUE(bitmap.isBlockInstalled(0, stored / kB * kB, nullptr))
        << "an offset ahead of the committed marks: " << stored;
    const uint64_t unsynced = (g_watch.syncing + kB - 1) / kB * kB + kB;
    for (uint64_t at = unsynced; at < size; at += kB) {
      ASSERT_FALSE(bitmap.isBlockInstalled(at, kB, nullptr))
          << "a mark above the bytes a sync covered: " << at;
    }
    CheckMarkedBlocks(p, bitmap);
    if (HasFatalFailure()) return;
  }
  EXPECT_GE(size_t(killed), kCopyKills * 2 / 3);

  // The last life, left alone (unless one of the lives above already was), installs.
  g_kill.target = UINT64_MAX;
  if (!last.finished) last = CrashChild::KillAt(life, "none", 1, 600000000);
  ASSERT_TRUE(last.finished) << last.failure << " status " << last.status;
  ASSERT_FALSE(last.acks.empty());
  EXPECT_EQ(last.acks.back(), "rc 0");
  EXPECT_EQ(Int(kTaskId, 109), 4);
  EXPECT_EQ(Wide(kTaskId, 5003), size);
  EXPECT_EQ(acttest::Sha256Sum(Host(kOutput)), want);
}

}  // namespace
