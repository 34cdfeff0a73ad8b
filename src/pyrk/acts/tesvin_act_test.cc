// The Tesvin act against nginx serving a split package and its patch: the state rebuilt from
// the scenario, chunks landing in both files with their bitmaps and keys, a to-do change in the
// middle of a chunk, suspension, a running game, cancellation within one pause, stores that fail
// (also as the run stops), a local source that never transfers, and the set-up failures with what
// they leave the task. The clock moves one pause at a time (tesvin_act_support.h).
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/durable.h"
#include "pyrk/acts/obr_act_tesvin.h"
#include "pyrk/acts/tesvin_act_support.h"
#include "pyrk/base/obr_result.h"
#include "tests/support/fifo_swap.h"
#include "tests/support/heap_held.h"
#include "tests/support/peers.h"
#include "tests/support/planted.h"
#include "tests/support/temp_root.h"

namespace {

using obr::ObrTaskTesvin;
using quvtest::TesvinSplitPackage;
using tasktest::Key;
using tasktest::With;
using tesvinacttest::Bytes;
using tesvinacttest::kPackagePath;
using tesvinacttest::kPatchPath;
using tesvinacttest::LocusRecorder;
using tesvinacttest::TaskKeys;
using tesvinacttest::ToDo;
using tesvinacttest::Worker;
using Chunks = std::vector<uint16_t>;
using Loci = std::vector<int8_t>;

constexpr uint64_t kB = TesvinSplitPackage::kBlock;
const std::vector<std::pair<uint16_t, int8_t>> kScenario = {{0, 3}, {1, 3}, {2, 3}, {3, 3}};

// What the disk says at a moment: the chunks that a stored chunk status (key 405 of the package
// file, 407 of the patch file) or the stored loci (404, both files) put at locus 3 while the
// bitmap files as they stand do not mark all their blocks. Empty while every stored claim stands
// on committed marks.
struct Claims {
  const TesvinSplitPackage* package = nullptr;
  std::string hostPaths[2];
  int taskId = 0;

  std::vector<std::string> Unbacked() const {
    const quvtest::TesvinPackageFile* files[2] = {&package->package, &package->patch};
    std::vector<uint64_t> marked[2];
    for (int f = 0; f < 2; ++f) marked[f] = TesvinSplitPackage::BitmapBlocks(hostPaths[f]);
    auto whole = [&](int f, size_t chunk) {
      for (uint64_t b : files[f]->chunks[chunk]) {
        if (std::find(marked[f].begin(), marked[f].end(), b) == marked[f].end()) return false;
      }
      return true;
    };
    obr::ObrParamExtraction ex(taskId);
    if (ex.open() != 0) return {"database"};
    std::vector<std::string> out;
    const obr::ObrParamKey keys[3] = {405, 407, 404};
    for (int k = 0; k < 3; ++k) {
      obr::obrvector<signed char> loci;
      if (ex.get(keys[k], loci) != 0) continue;
      for (size_t c = 0; c < loci.size() && c < files[0]->chunks.size(); ++c) {
        const bool backed = k < 2 ? whole(k, c) : whole(0, c) && whole(1, c);
        if (loci[c] == 3 && !backed) {
          out.push_back("key " + std::to_string(keys[k]) + " chunk " + std::to_string(c));
        }
      }
    }
    return out;
  }
};

// Checked at every step on a package or bitmap file (never inside a commit of the database),
// and whenever the state raises a locus.
const Claims* g_claims = nullptr;
std::vector<std::string> g_unbacked;
void CheckClaims(platform::durable::Step, const std::string& path, bool, int) {
  const bool file =
      path.find(".pkg") != std::string::npos || path.find(".pbm") != std::string::npos;
  if (g_claims == nullptr || !file) return;
  for (const std::string& claim : g_claims->Unbacked()) g_unbacked.push_back(path + ": " + claim);
}
class ClaimChecker : public LocusRecorder {
 public:
  void onChunkStatusChanged(const obr::obrvector<int8_t>& loci) override {
    LocusRecorder::onChunkStatusChanged(loci);
    CheckClaims(platform::durable::Step::kSyncFile, ".pkg (a locus raised)", false, 0);
  }
};

class TesvinActTest : public tesvinacttest::TesvinActFixture {
 protected:
  void SetUp() override {
    TesvinActFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(web_.StartNginx()) << web_.why();
    package_ = TesvinSplitPackage::Build(11);
    package_.Serve(web_, 3);
  }

  // The blocks a file holds as served (the others still zero).
  std::vector<uint64_t> BlocksAsServed(const quvtest::TesvinPackageFile& file,
                                       const char* devicePath) {
    const std::string local = quvtest::ReadHostFile(Host(devicePath));
    std::vector<uint64_t> out;
    for (uint64_t b = file.localBlocks; b < file.blocks(); ++b) {
      const std::string want = file.bytes.substr(b * kB, kB);
      const std::string got = local.substr(b * kB, kB);
      if (got == want) {
        out.push_back(b);
      } else {
        EXPECT_TRUE(got == std::string(kB, '\0')) << "block " << b << " holds other bytes";
      }
    }
    return out;
  }

  // A run of the package alone (no patch), sitting in its pause after `pauses` passed.
  struct Run {
    tasktest::TaskPtr<ObrTaskTesvin> task;
    std::unique_ptr<obr::ObrAct> act;
    std::unique_ptr<Worker> worker;
  };
  Run RunToPause(int pauses) {
    WriteLocal(package_, false);
    Run run;
    run.task = Restored<ObrTaskTesvin>(3, TaskKeys(package_, false));
    run.act = MakeAct(*run.task);
    run.worker = std::make_unique<Worker>(*run.act, *run.task);
    EXPECT_TRUE(run.worker->Pauses(pauses));
    EXPECT_TRUE(run.worker->AtPause());
    return run;
  }

  quvtest::Peer web_;
  TesvinSplitPackage package_;
};

// The whole run with a patch: to-do list and loci built from the scenario and stored, every chunk
// moved into both files from three pieces each, the bitmaps and chunk status lists following, one
// pause before every micro-chunk and every block; the state unlinked when the act goes.
TEST_F(TesvinActTest, InstallsPackageAndPatchFromPieces) {
  WriteLocal(package_, true);
  auto task = Restored<ObrTaskTesvin>(3, TaskKeys(package_, true));
  ASSERT_TRUE(task);
  std::unique_ptr<obr::ObrAct> act = MakeAct(*task);
  ASSERT_NE(dynamic_cast<obr::ObrActTesvin*>(act.get()), nullptr);
  ClaimChecker loci;
  StateOf(*act).addListener(loci);
  const Claims claims{&package_, {Host(kPackagePath), Host(kPatchPath)}, 3};
  g_claims = &claims;
  g_unbacked.clear();
  platform::durable::SetStepHook(&CheckClaims);
  platform::durable::StartLog();
  {
    Worker worker(*act, *task);
    worker.ToEnd();
    EXPECT_EQ(worker.rc(), obr::kObrActStopQuietly);
    // Package: 8 micro-chunks, 14 blocks; patch: 5 micro-chunks, 9 blocks.
    EXPECT_EQ(worker.pauses(), 8u + 14u + 5u + 9u);
  }
  platform::durable::SetStepHook(nullptr);
  g_claims = nullptr;
  // No chunk status and no locus was ever stored, nor a locus raised, before the marks of all
  // the chunk's blocks were committed.
  EXPECT_EQ(g_unbacked, std::vector<std::string>{});
  EXPECT_TRUE(task->hasTesvin());  // until the act goes
  // Each bitmap commit (its backup written first) comes after a data sync of its package file
  // that followed the file's last write: no mark reaches the disk before its bytes.
  int commits = 0;
  const std::vector<platform::durable::Call> steps = platform::durable::StopLog();
  for (const char* file : {"app", "patch"}) {
    bool synced = false;
    for (const platform::durable::Call& call : steps) {
      if (call.path == std::string("/user/tesvin/") + file + ".pkg") {
        synced = call.step == platform::durable::Step::kDataSync;
      }
      if (call.step == platform::durable::Step::kSyncFile &&
          call.path == std::string("/user/tesvin/") + file + ".pbm.backup") {
        EXPECT_TRUE(synced) << file << ": a bitmap commit before its data sync";
        ++commits;
      }
    }
  }
  EXPECT_GE(commits, 8);  // at least one for each chunk in each file
  StateOf(*act).removeListener(loci);
  Drop(act);
  EXPECT_FALSE(task->hasTesvin());

  EXPECT_EQ(loci.Reached(), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(FirstDifferentBlock(kPackagePath, package_.package.bytes), -1);
  EXPECT_EQ(FirstDifferentBlock(kPatchPath, package_.patch.bytes), -1);
  EXPECT_EQ(TesvinSplitPackage::BitmapBlocks(Host(kPackagePath)),
            package_.package.BlocksOf({0, 1, 2, 3}));
  EXPECT_EQ(TesvinSplitPackage::BitmapBlocks(Host(kPatchPath)),
            package_.patch.BlocksOf({0, 1, 2, 3}));
  EXPECT_EQ(StoredToDo(3), kScenario);
  EXPECT_EQ(StoredLoci(3, 404), Loci({3, 3, 3, 3}));
  EXPECT_EQ(StoredLoci(3, 405), Loci({3, 3, 3, 3}));
  EXPECT_EQ(StoredLoci(3, 407), Loci({3, 3, 3, 3}));
}

// A new to-do list while a chunk moves: the chunk stops at its next block (its blocks so far kept
// and marked), and the next pass serves the new list's first entry before the rest.
TEST_F(TesvinActTest, AToDoChangeMidChunkRestartsThePass) {
  WriteLocal(package_, false);
  auto task = Restored<ObrTaskTesvin>(
      3, With(TaskKeys(package_, false),
              {Key::Text(401, ToDo({{3, 3}, {0, 3}})), Key::Text(404, Bytes({0, 0, 0, 0}))}));
  std::unique_ptr<obr::ObrAct> act = MakeAct(*task);
  LocusRecorder loci;
  StateOf(*act).addListener(loci);
  {
    Worker worker(*act, *task);
    // Chunk 3: a pause for its first micro-chunk and one for each of its two blocks, then the
    // next micro-chunk's pause.
    ASSERT_TRUE(worker.Pauses(3));
    ASSERT_TRUE(worker.AtPause());
    obr::obrvector<QuvTesvinToDo> todo;
    todo.push_back({1, 3, 0});
    todo.push_back({3, 3, 0});
    todo.push_back({0, 3, 0});
    ASSERT_EQ(task->setTodoList(todo), 0);
    EXPECT_EQ(StoredToDo(3), (std::vector<std::pair<uint16_t, int8_t>>{{1, 3}, {3, 3}, {0, 3}}));
    worker.Pass();
    // The first chunk of the new pass is chunk 1: its three blocks come next.
    ASSERT_TRUE(worker.Pauses(2 + 3));
    ASSERT_TRUE(worker.AtPause());
    EXPECT_EQ(loci.Reached(), (std::vector<int>{1}));
    EXPECT_EQ(BlocksAsServed(package_.package, kPackagePath),
              (std::vector<uint64_t>{4, 5, 6, 11, 12}));
    worker.ToEnd();
    EXPECT_EQ(worker.rc(), obr::kObrActStopQuietly);
    // Chunk 3 again from its first micro-chunk (two blocks skipped, each after its pause).
    EXPECT_EQ(worker.pauses(), 4u + 5u + (3u + 5u) + (1u + 2u));
  }
  StateOf(*act).removeListener(loci);
  Drop(act);
  EXPECT_EQ(loci.Reached(), (std::vector<int>{1, 3, 0}));
  EXPECT_EQ(BlocksAsServed(package_.package, kPackagePath), package_.package.BlocksOf({0, 1, 3}));
  EXPECT_EQ(TesvinSplitPackage::BitmapBlocks(Host(kPackagePath)),
            package_.package.BlocksOf({0, 1, 3}));
  EXPECT_EQ(StoredLoci(3, 404), Loci({3, 3, 0, 3}));
}

// Stored as suspended, the act waits without a pause or a request until resumed; a running game
// keeps it once its work is done; a cancellation then ends it at once.
TEST_F(TesvinActTest, SuspensionGameAndCancellation) {
  WriteLocal(package_, false);
  auto task = Restored<ObrTaskTesvin>(
      3, With(TaskKeys(package_, false), {Key::I32(411, 1), Key::Text(401, ToDo({{0, 3}}))}));
  std::unique_ptr<obr::ObrAct> act = MakeAct(*task);
  task->GameWillStart(obr::obrstring(tasktest::kTitleId));
  task->GameWillStart(obr::obrstring("OTHER0000"));  // another title's events do not count
  Worker worker(*act, *task);
  ASSERT_TRUE(tasktest::Eventually([&] { return task->hasTesvin(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(worker.done());
  EXPECT_EQ(worker.pauses(), 0u);
  task->Resume();
  ASSERT_TRUE(worker.Pauses(3));  // chunk 0: one micro-chunk, two blocks
  ASSERT_TRUE(tasktest::Eventually([&] { return StoredLoci(3, 405) == Loci({3, 0, 0, 0}); }));
  // Its work done, the act stays while the game runs, and while suspended.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(worker.done());
  task->Suspend();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(worker.done());
  task->Resume();
  ASSERT_EQ(task->Cancel(), 0);
  worker.Join();
  EXPECT_EQ(worker.rc(), obr::kObrErrCanceled);
  EXPECT_EQ(worker.pauses(), 3u);
  Drop(act);
}

// Suspended in the middle of a chunk: the chunk stops at its next block with what it wrote
// marked, the act waits without pauses, and after the resumption the chunk is taken up again
// without its marked block.
TEST_F(TesvinActTest, ASuspensionStopsAChunkAndResumeGoesOn) {
  WriteLocal(package_, false);
  auto task = Restored<ObrTaskTesvin>(3, TaskKeys(package_, false));
  std::unique_ptr<obr::ObrAct> act = MakeAct(*task);
  Worker worker(*act, *task);
  ASSERT_TRUE(worker.Pauses(2));  // chunk 0's micro-chunk and its block 2
  ASSERT_TRUE(worker.AtPause());
  task->Suspend();
  worker.Pass();
  ASSERT_TRUE(tasktest::Eventually([&] {
    return TesvinSplitPackage::BitmapBlocks(Host(kPackagePath)) == std::vector<uint64_t>{2};
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(worker.done());
  EXPECT_EQ(worker.pauses(), 3u);
  // The server's block 2 changes: the installed block must not be fetched again.
  TesvinSplitPackage changed = package_;
  changed.package.bytes.replace(2 * kB, kB, std::string(kB, 'x'));
  changed.Serve(web_, 3);
  task->Resume();
  // The cut chunk waits a retry pause when the resumption came before that pause began.
  while (worker.UntilNextPause()) worker.Pass();
  worker.Join();
  EXPECT_EQ(worker.rc(), obr::kObrActStopQuietly);
  // 8 micro-chunks and 14 blocks, and chunk 0 once more from its micro-chunk.
  EXPECT_EQ(worker.pauses(), 8u + 14u + 3u);
  Drop(act);
  EXPECT_EQ(FirstDifferentBlock(kPackagePath, package_.package.bytes), -1);
}

// A cancellation in the middle of a pause ends the run when that pause ends.
TEST_F(TesvinActTest, ACancelEndsTheRunWithinOnePause) {
  Run run = RunToPause(4);
  ASSERT_FALSE(HasFailure());
  Worker& worker = *run.worker;
  ASSERT_EQ(run.task->Cancel(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(worker.done());
  worker.Pass();
  worker.Join();
  EXPECT_EQ(worker.rc(), obr::kObrErrCanceled);
  EXPECT_EQ(worker.pauses(), 5u);
  run.worker.reset();
  Drop(run.act);
  // The blocks written before are kept and marked.
  EXPECT_EQ(TesvinSplitPackage::BitmapBlocks(Host(kPackagePath)), (std::vector<uint64_t>{2, 3}));
}

// The package file gone in the middle of a chunk: the next store's data sync fails, which ends
// the run with that failure instead of trying the chunk again; nothing is marked after it.
TEST_F(TesvinActTest, AFailedStoreEndsTheRun) {
  Run run = RunToPause(4);
  ASSERT_FALSE(HasFailure());
  Worker& worker = *run.worker;
  const std::vector<uint64_t> marked = TesvinSplitPackage::BitmapBlocks(Host(kPackagePath));
  ASSERT_EQ(std::remove(Host(kPackagePath).c_str()), 0);
  worker.ToEnd();
  EXPECT_EQ(worker.rc(), int32_t(0x80020002u));  // no such file
  EXPECT_LE(worker.pauses(), 8u);
  run.worker.reset();
  Drop(run.act);
  EXPECT_EQ(TesvinSplitPackage::BitmapBlocks(Host(kPackagePath)), marked);
}

// The store helper's next data sync waits while engaged, from when it is engaged until released;
// the worker's own stores go on.
struct HeldStore {
  std::mutex mutex;
  std::condition_variable changed;
  bool engaged = false, held = false, released = false;

  static void Hook(platform::durable::Step step, const std::string&, bool done, int) {
    HeldStore* self = active;
    if (done || step != platform::durable::Step::kDataSync || self == nullptr) return;
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    if (std::strcmp(name, "ObrStoreHelper") != 0) return;
    std::unique_lock<std::mutex> lock(self->mutex);
    if (!self->engaged) return;
    self->held = true;
    self->changed.notify_all();
    self->changed.wait(lock, [self] { return self->released; });
  }
  bool Held() {
    std::lock_guard<std::mutex> lock(mutex);
    return held;
  }
  void Set(bool HeldStore::*flag) {
    std::lock_guard<std::mutex> lock(mutex);
    this->*flag = true;
    changed.notify_all();
  }
  static inline HeldStore* active = nullptr;
};

// A run stopped, or left with nothing to do, while its helper's store of the last block written
// is under way: that store's bitmap commit fails (a folder where the backup goes), and the run
// ends with that failure, not as a cancellation or a quiet stop. The worker has passed its last
// look at the helper when the store fails: it waits to try a chunk again, whose next block lies
// past the manifest's one piece (a read that fails at once, no request).
TEST_F(TesvinActTest, AStoreThatFailsAsTheRunStopsIsTheRunsResult) {
  struct Case {
    const char* what;
    void (*stop)(ObrTaskTesvin&);
  } cases[] = {
      {"cancelled", [](ObrTaskTesvin& task) { ASSERT_EQ(task.Cancel(), 0); }},
      {"nothing left to do",
       [](ObrTaskTesvin& task) {
         obr::obrvector<QuvTesvinToDo> done;
         done.push_back({0, 3, 0});  // chunk 0, installed already
         ASSERT_EQ(task.setTodoList(done), 0);
       }},
  };
  const std::string url = package_.package.url;
  const std::string onePiece = "{\"numberOfSplitFiles\": 1, \"pieces\": [{\"url\": \"" + url +
                               "\", \"fileOffset\": 0, \"fileSize\": " + std::to_string(5 * kB) +
                               "}]}";
  const std::string backup =
      Host(kPackagePath).substr(0, Host(kPackagePath).rfind('.')) + ".pbm.backup";
  int id = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(backup);
    WriteLocal(package_, false);
    auto task =
        Restored<ObrTaskTesvin>(++id, With(TaskKeys(package_, false), {Key::Text(5008, onePiece)}));
    ASSERT_TRUE(task);
    std::unique_ptr<obr::ObrAct> act = MakeAct(*task);
    HeldStore hold;
    HeldStore::active = &hold;
    platform::durable::SetStepHook(&HeldStore::Hook);
    struct Unhook {
      ~Unhook() { platform::durable::SetStepHook(nullptr); }
    } unhook;
    const int baseline = platform::clock::TimedWaiters();
    {
      Worker worker(*act, *task);
      // Let go before the worker is joined, also when an assertion ends the test early.
      struct Release {
        HeldStore& hold;
        ~Release() { hold.Set(&HeldStore::released); }
      } release{hold};
      // Chunk 0 (its micro-chunk, blocks 2 and 3, then its store), chunk 1's micro-chunk; block
      // 4's pause.
      ASSERT_TRUE(worker.Pauses(4));
      ASSERT_TRUE(worker.AtPause());
      hold.Set(&HeldStore::engaged);
      const uint64_t sleeps = platform::clock::SleepCount();
      worker.Pass();
      // Block 4 written; its store may be held already. Block 5's pause passed by hand.
      ASSERT_TRUE(tasktest::Eventually([&] {
        return platform::clock::SleepCount() > sleeps &&
               platform::clock::TimedWaitersCurrent(baseline + 1);
      }));
      platform::clock::Advance(1000000);
      // The helper holds its store of block 4; the worker found block 5 missing, looked at the
      // helper (no failure yet) and waits to try the chunk again.
      ASSERT_TRUE(tasktest::Eventually(
          [&] { return hold.Held() && platform::clock::TimedWaitersCurrent(baseline + 1); }));
      std::filesystem::remove_all(backup);
      std::filesystem::create_directory(backup);
      hold.Set(&HeldStore::released);
      ASSERT_TRUE(tasktest::Eventually([] { return obr::ObrStoreHelper::Threads() == 0; }));
      c.stop(*task);
      worker.Join();
      EXPECT_EQ(worker.rc(), int32_t(0x80020015u));  // the backup's place is a folder
    }
    Drop(act);
    // Block 4 never marked.
    EXPECT_EQ(TesvinSplitPackage::BitmapBlocks(Host(kPackagePath)), (std::vector<uint64_t>{2, 3}));
  }
  std::filesystem::remove_all(backup);
}

// A package from a local source (type 4): pending entries are never transferred; the act waits a
// second between looks, and a cancellation ends the wait.
TEST_F(TesvinActTest, ALocalSourceNeverTransfers) {
  WriteLocal(package_, false);
  auto task = Restored<ObrTaskTesvin>(3, TaskKeys(package_, false, 4));
  std::unique_ptr<obr::ObrAct> act = MakeAct(*task);
  Worker worker(*act, *task);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(worker.RetryPause());
  EXPECT_FALSE(worker.done());
  ASSERT_EQ(task->Cancel(), 0);
  worker.Join();
  EXPECT_EQ(worker.rc(), obr::kObrErrCanceled);
  EXPECT_EQ(worker.pauses(), 0u);
  Drop(act);
  EXPECT_TRUE(TesvinSplitPackage::BitmapBlocks(Host(kPackagePath)).empty());
  EXPECT_EQ(StoredLoci(3, 404), Loci({0, 0, 0, 0}));
  EXPECT_EQ(StoredLoci(3, 405), Loci({0, 0, 0, 0}));
}

// A piece the server does not have: the chunk that needs it fails at that block, and the act tries
// it again after a second, every time, until the piece is there.
TEST_F(TesvinActTest, AMissingPieceIsTriedAgainAfterAPause) {
  WriteLocal(package_, false);
  const std::string piece = web_.dir() + "/www/pkg/p1";
  const std::string bytes = quvtest::ReadHostFile(piece);
  ASSERT_EQ(std::remove(piece.c_str()), 0);
  auto task = Restored<ObrTaskTesvin>(3, TaskKeys(package_, false));
  std::unique_ptr<obr::ObrAct> act = MakeAct(*task);
  Worker worker(*act, *task);
  // Chunk 0 lies in the first piece; chunk 1 reaches into the second at its block 5.
  ASSERT_TRUE(worker.Pauses(3 + 3));
  for (int attempt = 0; attempt < 3; ++attempt) {
    ASSERT_TRUE(worker.UntilNextPause());
    // Again from chunk 1's first micro-chunk; its block 4 is there already.
    ASSERT_TRUE(worker.Pauses(3));
  }
  EXPECT_EQ(StoredLoci(3, 404), Loci({3, 0, 0, 0}));
  web_.WriteFile("www/pkg/p1", bytes);
  ASSERT_TRUE(worker.UntilNextPause());
  worker.ToEnd();
  EXPECT_EQ(worker.rc(), obr::kObrActStopQuietly);
  Drop(act);
  EXPECT_EQ(FirstDifferentBlock(kPackagePath, package_.package.bytes), -1);
  EXPECT_EQ(StoredLoci(3, 404), Loci({3, 3, 3, 3}));
}

// Set-up failures: the result and whether the task tries again.
TEST_F(TesvinActTest, SetUpFailures) {
  quvtest::HangGuard guard("a Tesvin act over a FIFO");
  quvtest::PlantedTargets outside;
  const std::string elsewhere = outside.File("app.pkg", package_.package.bytes);
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0600), 0);
  // A FIFO or a link (to a package only root may read, outside the root) in place of the package.
  auto plant = [&](bool link) {
    std::filesystem::remove(Host(kPackagePath));
    if (link) {
      quvtest::PlantLink(Host(kPackagePath), elsewhere);
    } else {
      ASSERT_EQ(::mkfifo(Host(kPackagePath).c_str(), 0666), 0);
    }
  };
  struct Case {
    const char* name;
    bool withPatch;
    std::function<void(tasktest::Keys&)> keys;
    std::function<void()> files;
    int result;
    bool pending;
    bool autoDelete = false;
    unsigned heldKiB = 0;  // of the service heap, held elsewhere while the act runs
  } cases[] = {
      {"package file deleted", false, nullptr, [&] { std::filesystem::remove(Host(kPackagePath)); },
       obr::kObrErrNoAct, false, true},
      // Never waited on (nobody opens the FIFO's other end): as good as gone.
      {"package is a FIFO", false, nullptr, [&] { plant(false); }, obr::kObrErrNoAct, false, true},
      {"package is a link", false, nullptr, [&] { plant(true); }, int32_t(0x8002003Eu), false},
      {"three items", false, [](tasktest::Keys& k) { k.push_back(Key::I32(500, 3)); }, nullptr,
       obr::kObrErrNoAct, true},
      {"patch header with one entry", true, nullptr,
       [&] {
         TesvinSplitPackage one = TesvinSplitPackage::Build(11, 1);
         TesvinSplitPackage::WriteLocal(one.patch, Host(kPatchPath));
       },
       obr::kObrErrNoAct, true},
      {"bad bitmap", false, nullptr,
       [&] { root_.WriteFile("/user/tesvin/app.pbm", "not a bitmap"); }, obr::kObrErrBadBitmapFile,
       false},
      {"no chunk status", false, [](tasktest::Keys& k) { k = tasktest::Without(k, 405); }, nullptr,
       obr::kObrErrKeyAbsent, true},
      // Files are kept only in folders of the daemon's own.
      {"the package's folder writable by others", false, nullptr,
       [&] { ASSERT_EQ(::chmod(Host("/user/tesvin").c_str(), 0777), 0); }, int32_t(0x80020001u),
       false},
      // Stored longer than the reader takes (a database of a build that took up to 1 MiB):
      // never copied.
      {"manifests of 768 KiB, 512 KiB of the heap held", true,
       [&](tasktest::Keys& k) {
         const std::string text = package_.package.manifest + std::string(768 * 1024, ' ');
         k = With(tasktest::Without(tasktest::Without(k, 5008), 5040),
                  {Key::Text(5008, text), Key::Text(5040, text)});
       },
       nullptr, obr::kObrErrValueTooLong, true, false, 512},
  };
  int id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    std::filesystem::remove(Host(kPackagePath));
    WriteLocal(package_, c.withPatch);
    ASSERT_EQ(::chmod(Host("/user/tesvin").c_str(), 0755), 0);
    if (c.files) c.files();
    tasktest::Keys keys = TaskKeys(package_, c.withPatch);
    if (c.keys) c.keys(keys);
    auto task = Restored<ObrTaskTesvin>(id, keys);
    ASSERT_TRUE(task);
    std::unique_ptr<obr::ObrAct> act = MakeAct(*task);
    quvtest::HeapHeld held;
    if (c.heldKiB) ASSERT_TRUE(held.Take(c.heldKiB * 1024));
    EXPECT_EQ(act->execute(), c.result);
    held.Release();
    EXPECT_EQ(act->isPending(), c.pending);
    Drop(act);
    EXPECT_FALSE(task->hasTesvin());
    bool autoDelete = false;
    EXPECT_EQ(obr::ObrParamExtraction::get(id, 130, autoDelete, false), 0);
    EXPECT_EQ(autoDelete, c.autoDelete);
  }
  EXPECT_EQ(outside.Changes(), "");
}

}  // namespace
