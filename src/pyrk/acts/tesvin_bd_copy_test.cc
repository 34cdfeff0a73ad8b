// The disc-copy act against a copier double that sets blocks of "bdcopy.pbm" as a disc copy
// would, on a clock moved pause by pause: every pass of the watch takes two pauses (the install-
// speed handler's, then the sleep after the scan).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/durable.h"
#include "pyrk/acts/bdcopy_test_support.h"
#include "pyrk/acts/obr_act_tesvin_bd_copy.h"
#include "pyrk/acts/obr_bdcopy.h"
#include "pyrk/acts/obr_tesvin_chunk_resolver.h"
#include "pyrk/acts/tesvin_act_support.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/tasks/obr_task_result.h"
#include "tests/support/bdcopy_copier.h"
#include "tests/support/crash_child.h"
#include "tests/support/log_capture.h"
#include "tests/support/other_user.h"
#include "tests/support/pkg_header.h"
#include "tests/support/qesk_table.h"
#include "tests/support/tesvin_files.h"

namespace {

using obr::ObrActTesvinBdCopy;
using obr::ObrTaskTesvin;
using tasktest::Key;
using tasktest::Keys;
using tesvinacttest::Bytes;
using tesvinacttest::ToDo;
using tesvinacttest::Worker;

constexpr uint64_t kBlock = 65536;
constexpr uint64_t kBlocks = 12;
constexpr char kTitle[] = "ABCD12345";
constexpr char kDisc[] = "/mnt/disc/app/ABCD12345/app.pkg";
constexpr char kDestination[] = "/user/app/ABCD12345/app.pkg";
constexpr char kInstalled[] = "/user/app/ABCD12345/app.pbm";
constexpr char kCopyBitmap[] = "/system_data/tesvin/ABCD12345/bdcopy.pbm";
constexpr uint32_t kEntryTable = 0x1001;
constexpr int8_t kRegistered = 2;
constexpr int8_t kReady = 3;

void WriteHost(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// The disc package's chunks (12 blocks; the header in block 0, the table in block 1):
// 0 blocks 2-3; 1 blocks 4-6; 2 not valid, block 7; 3 valid without micro-chunks; 4 blocks 8-9
// and 10-11 in two micro-chunks.
quvtest::QeskTable Table() {
  quvtest::QeskTable t;
  t.mchunks = {{1, 2 * kBlock, 2 * kBlock},
               {1, 4 * kBlock, 3 * kBlock},
               {1, 7 * kBlock, kBlock},
               {1, 8 * kBlock, 2 * kBlock},
               {1, 10 * kBlock, 2 * kBlock}};
  t.chunks = {{true, 0, 1, 3, ~uint64_t(0), {0}},
              {true, 0, 1, 3, ~uint64_t(0), {1}},
              {false, 0, 1, 3, ~uint64_t(0), {2}},
              {true, 0, 1, 3, ~uint64_t(0), {}},
              {true, 0, 1, 3, ~uint64_t(0), {3, 4}}};
  t.scenarios = {{0, {0, 1, 2, 3, 4}}};
  return t;
}

class TesvinBdCopyTest : public tesvinacttest::TesvinActFixture {
 protected:
  void SetUp() override {
    TesvinActFixture::SetUp();
    if (HasFatalFailure()) return;
    root_.MakeDir("/mnt/disc/app/ABCD12345");
    root_.MakeDir("/user/app/ABCD12345");
    root_.MakeDir("/system_data/tesvin/ABCD12345");
  }

  // The package on the disc, with a chunk table unless withTable is false.
  void WriteDisc(const quvtest::QeskTable& table, bool withTable = true) {
    const std::vector<uint8_t> t = table.Build();
    quvtest::PkgHeader h;
    h.packageSize = kBlocks * kBlock;
    if (withTable) h.entries = {{kEntryTable, 0, 0, uint32_t(kBlock), uint32_t(t.size())}};
    std::string bytes(kBlocks * kBlock, '\0');
    const std::vector<uint8_t> header = h.Build();
    bytes.replace(0, header.size(), std::string(header.begin(), header.end()));
    bytes.replace(kBlock, t.size(), std::string(t.begin(), t.end()));
    WriteHost(Host(kDisc), bytes);
  }

  // What a disc-copy registration leaves: the empty installed-block bitmap, the copy's bitmap,
  // and the task's keys (every chunk at `loci`, the to-do list of the scenario).
  Keys Register(const std::vector<int8_t>& loci, uint64_t mask = ~uint64_t(0)) {
    quvtest::PdbmFile installed;
    installed.packageSize = kBlocks * kBlock;
    const std::vector<uint8_t> b = installed.Build();
    WriteHost(Host(kInstalled), std::string(b.begin(), b.end()));
    copier_ = std::make_unique<quvtest::BdCopyCopier>(Host(kCopyBitmap), kBlocks);
    return tasktest::With(tasktest::Tesvin(1),
                          {Key::I32(109, 0), Key::U64(403, mask),
                           Key::Text(401, ToDo({{0, 3}, {1, 3}, {2, 3}, {3, 3}, {4, 3}})),
                           Key::Text(405, Bytes(loci)), Key::Text(5000, kDisc),
                           Key::Text(5001, kDestination), Key::Text(5009, kCopyBitmap)});
  }

  static std::vector<int8_t> Loci(obr::ObrAct& act) {
    obr::ObrTesvinState& state = static_cast<ObrActTesvinBdCopy&>(act).state();
    std::vector<int8_t> out;
    for (uint16_t i = 0; i < 5; ++i) out.push_back(state.getLocusValue(i));
    return out;
  }
  static std::string Ready(std::initializer_list<unsigned> chunks) {
    std::string out;
    for (unsigned c : chunks) out += "chunk[   " + std::to_string(c) + "] is ready.\n";
    return out;
  }

  std::unique_ptr<quvtest::BdCopyCopier> copier_;
};

const std::vector<int8_t> kAllRegistered(5, kRegistered);

TEST_F(TesvinBdCopyTest, ACompleteCopyMakesEveryValidChunkReady) {
  WriteDisc(Table());
  auto task = Restored<ObrTaskTesvin>(3, Register(kAllRegistered));
  ASSERT_TRUE(task);
  copier_->CopyAll();
  std::unique_ptr<obr::ObrAct> act = MakeAct(*task);
  ASSERT_NE(dynamic_cast<ObrActTesvinBdCopy*>(act.get()), nullptr);
  quvtest::LogCapture log;
  Worker worker(*act, *task);
  // One pass merges and scans; the next ends the watch at its start.
  ASSERT_TRUE(worker.Pauses(2)) << std::hex << worker.rc();
  worker.ToEnd();
  EXPECT_EQ(worker.rc(), obr::kObrActStopQuietly);
  EXPECT_EQ(worker.pauses(), 2u);
  EXPECT_EQ(log.Text(), Ready({0, 1, 3, 4}));
  const std::vector<int8_t> expected{kReady, kReady, kRegistered, kReady, kReady};
  EXPECT_EQ(Loci(*act), expected);
  EXPECT_EQ(StoredLoci(3, 405), expected);
  EXPECT_EQ(StoredLoci(3, 404), expected);
  std::vector<uint64_t> all;
  for (uint64_t b = 0; b < kBlocks; ++b) all.push_back(b);
  EXPECT_EQ(quvtest::TesvinSplitPackage::BitmapBlocks(Host(kDestination)), all);
  Drop(act);
  // The task no longer points at the act's state.
  EXPECT_FALSE(task->hasTesvin());
}

TEST_F(TesvinBdCopyTest, ChunksBecomeReadyAsTheirBlocksArriveUntilTheDiscIsEjected) {
  WriteDisc(Table());
  // Chunk 4 is already at locus 3 and never looked at again, though none of its blocks came.
  auto task = Restored<ObrTaskTesvin>(
      3, Register({kRegistered, kRegistered, kRegistered, kRegistered, kReady}));
  ASSERT_TRUE(task);
  copier_->Copy(2, 2);
  std::unique_ptr<obr::ObrAct> act = MakeAct(*task);
  quvtest::LogCapture log;
  Worker worker(*act, *task);
  ASSERT_TRUE(worker.Pauses(1));
  // After the first scan: chunk 0 and chunk 3 (no micro-chunks) are ready.
  ASSERT_TRUE(worker.AtPause());
  EXPECT_EQ(log.Text(), Ready({0, 3}));
  EXPECT_EQ(Loci(*act), (std::vector<int8_t>{kReady, kRegistered, kRegistered, kReady, kReady}));
  EXPECT_TRUE(task->hasTesvin());
  // Two of chunk 1's three blocks: not ready; the third makes it ready in the next pass.
  copier_->Copy(4, 2);
  worker.Pass();
  ASSERT_TRUE(worker.Pauses(1));
  ASSERT_TRUE(worker.AtPause());
  EXPECT_EQ(log.Text(), Ready({0, 3}));
  copier_->Copy(6, 1);
  // Chunk 2 is not valid: its block never makes it ready.
  copier_->Copy(7, 1);
  worker.Pass();
  ASSERT_TRUE(worker.Pauses(1));
  ASSERT_TRUE(worker.AtPause());
  EXPECT_EQ(log.Text(), Ready({0, 3, 1}));
  // Ejected during the sleep: the next pass ends the watch, the ready chunks stay ready.
  task->GameDiscEjected(obr::obrstring(kTitle));
  worker.ToEnd();
  EXPECT_EQ(worker.rc(), obr::kObrActStopQuietly);
  const std::vector<int8_t> expected{kReady, kReady, kRegistered, kReady, kReady};
  EXPECT_EQ(StoredLoci(3, 405), expected);
  EXPECT_EQ(StoredLoci(3, 404), expected);
  EXPECT_EQ(quvtest::TesvinSplitPackage::BitmapBlocks(Host(kDestination)),
            (std::vector<uint64_t>{2, 3, 4, 5, 6, 7}));
  Drop(act);
}

TEST_F(TesvinBdCopyTest, ARunningGameKeepsTheActUntilItStops) {
  WriteDisc(Table());
  auto task = Restored<ObrTaskTesvin>(3, Register(kAllRegistered));
  ASSERT_TRUE(task);
  copier_->CopyAll();
  std::unique_ptr<obr::ObrAct> act = MakeAct(*task);
  task->GameWillStart(obr::obrstring(kTitle));
  Worker worker(*act, *task);
  // The copy is complete after one pass; the act stays, a pause a pass, while the game runs.
  ASSERT_TRUE(worker.Pauses(2 + 5));
  ASSERT_TRUE(worker.AtPause());
  EXPECT_TRUE(static_cast<ObrActTesvinBdCopy&>(*act).condition().IsCompleted());
  task->GameStopped(obr::obrstring(kTitle));
  worker.ToEnd();
  EXPECT_EQ(worker.rc(), obr::kObrActStopQuietly);
  EXPECT_EQ(worker.pauses(), 2u + 6u);
  Drop(act);
}

TEST_F(TesvinBdCopyTest, ACancelledActEndsWithinAPassGameOrNoGame) {
  struct Case {
    const char* name;
    bool game;
    bool complete;
  };
  for (const Case& c : {Case{"no game", false, false}, Case{"game, copy running", true, false},
                        Case{"game, copy complete", true, true}}) {
    SCOPED_TRACE(c.name);
    WriteDisc(Table());
    auto task = Restored<ObrTaskTesvin>(3, Register(kAllRegistered));
    ASSERT_TRUE(task);
    if (c.complete) copier_->CopyAll();
    std::unique_ptr<obr::ObrAct> act = MakeAct(*task);
    if (c.game) task->GameWillStart(obr::obrstring(kTitle));
    Worker worker(*act, *task);
    ASSERT_TRUE(worker.Pauses(4));
    ASSERT_TRUE(worker.AtPause());
    ASSERT_EQ(task->Cancel(), 0);
    worker.Pass();
    worker.ToEnd();
    EXPECT_EQ(worker.rc(), obr::kObrErrCanceled);
    EXPECT_EQ(worker.pauses(), 5u);
    EXPECT_FALSE(act->isPending());
    Drop(act);
    task.reset();
  }
}

TEST_F(TesvinBdCopyTest, StartFailuresLeaveTheTaskPending) {
  struct Case {
    const char* name;
    bool withTable;
    uint64_t mask;
    int32_t rc;
  };
  for (const Case& c : {Case{"no chunk table", false, ~uint64_t(0), obr::kObrErrNoChunkTable},
                        Case{"empty language mask", true, 0, obr::kTesvinErrInvalidArgument}}) {
    SCOPED_TRACE(c.name);
    WriteDisc(Table(), c.withTable);
    auto task = Restored<ObrTaskTesvin>(3, Register(kAllRegistered, c.mask));
    ASSERT_TRUE(task);
    std::unique_ptr<obr::ObrAct> act = MakeAct(*task);
    EXPECT_EQ(act->execute(), c.rc);
    EXPECT_TRUE(act->isPending());
    EXPECT_FALSE(task->hasTesvin());
    Drop(act);
    task.reset();
  }
}

// The bitmaps are kept only in folders of the daemon's own: an install folder that others can
// write, or a Tesvin folder of another user's, stops the act with 0x80020001 before it opens
// either bitmap; the task does not wait to find the same folder again.
TEST_F(TesvinBdCopyTest, BitmapsAreKeptOnlyInFoldersOfTheDaemonsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  const std::function<void(bool)> folders[] = {
      [&](bool bad) {
        ASSERT_EQ(::chmod(root_.Path("/user/app/ABCD12345").c_str(), bad ? 0777 : 0755), 0);
      },
      [&](bool bad) {
        const uid_t owner = bad ? quvtest::kOtherUser : 0;
        ASSERT_EQ(::chown(root_.Path("/system_data/tesvin/ABCD12345").c_str(), owner, owner), 0);
      },
  };
  for (const auto& folder : folders) {
    WriteDisc(Table(), true);
    folder(true);
    auto task = Restored<ObrTaskTesvin>(3, Register(kAllRegistered));
    ASSERT_TRUE(task);
    std::unique_ptr<obr::ObrAct> act = MakeAct(*task);
    {
      Worker worker(*act, *task);
      worker.Join();
      EXPECT_EQ(worker.rc(), int32_t(0x80020001u));
    }
    EXPECT_FALSE(act->isPending());
    Drop(act);
    task.reset();
    folder(false);
  }
}

TEST_F(TesvinBdCopyTest, AMicroChunkOffTheBlockGridKeepsItsChunkNotReady) {
  // Chunk 1's micro-chunk is one byte longer than its blocks, chunk 4's second starts inside a
  // block: every block is copied, yet neither is ready, and each is logged once.
  quvtest::QeskTable t = Table();
  t.mchunks[1].length = 3 * kBlock - 1;
  t.mchunks[4].offset = 10 * kBlock + 512;
  t.mchunks[4].length = kBlock;
  WriteDisc(t);
  auto task = Restored<ObrTaskTesvin>(3, Register(kAllRegistered));
  ASSERT_TRUE(task);
  copier_->Copy(0, kBlocks - 1);  // not complete: the watch goes on
  std::unique_ptr<obr::ObrAct> act = MakeAct(*task);
  quvtest::LogCapture log;
  Worker worker(*act, *task);
  ASSERT_TRUE(worker.Pauses(6));
  ASSERT_TRUE(worker.AtPause());
  EXPECT_EQ(log.Text(),
            "chunk[   0] is ready.\n"
            "chunk[   1] has a micro-chunk off the block grid.\n"
            "chunk[   3] is ready.\n"
            "chunk[   4] has a micro-chunk off the block grid.\n");
  EXPECT_EQ(Loci(*act),
            (std::vector<int8_t>{kReady, kRegistered, kRegistered, kReady, kRegistered}));
  task->Cancel();
  worker.Pass();
  worker.ToEnd();
  EXPECT_EQ(worker.rc(), obr::kObrErrCanceled);
  Drop(act);
}

TEST_F(TesvinBdCopyTest, TheEstimateAssumesAFixedCopyRate) {
  WriteDisc(Table());
  auto task = Restored<ObrTaskTesvin>(3, Register(kAllRegistered));
  ASSERT_TRUE(task);
  copier_->Copy(2, 2);
  std::unique_ptr<obr::ObrAct> act = MakeAct(*task);
  obr::ObrTesvinState& state = static_cast<ObrActTesvinBdCopy&>(*act).state();
  Worker worker(*act, *task);
  ASSERT_TRUE(worker.Pauses(1));
  ASSERT_TRUE(worker.AtPause());
  // Chunks 0 (2 blocks, copied) and 1 (3 blocks) of the to-do list; chunk 9 is none.
  struct Case {
    std::vector<uint16_t> chunks;
    long long seconds;
  };
  const uint64_t rate = ObrActTesvinBdCopy::kCopyBytesPerSec;
  for (const Case& c : {Case{{0}, 0}, Case{{0, 1}, (long long)(3 * kBlock / rate + 1)},
                        Case{{4}, (long long)(4 * kBlock / rate + 1)}}) {
    long long seconds = -1;
    EXPECT_EQ(state.getEta(obr::obrvector<uint16_t>(c.chunks.begin(), c.chunks.end()), seconds), 0);
    EXPECT_EQ(seconds, c.seconds);
  }
  task->Cancel();
  worker.Pass();
  worker.ToEnd();
  Drop(act);
}

TEST_F(TesvinBdCopyTest, ChangesAreStoredAndCancelTheDiscRequests) {
  WriteDisc(Table());
  auto task = Restored<ObrTaskTesvin>(3, Register(kAllRegistered));
  ASSERT_TRUE(task);
  // The facade holds the drive for the title through a controller that records its calls.
  tesvintest::GrantingController controller;
  obr::ObrBdScheduler::SetController(&controller);
  struct FacadeGuard {
    ~FacadeGuard() {
      obr::ObrBdCopy::Terminate();
      obr::ObrBdScheduler::SetController(nullptr);
    }
  } guard;
  ASSERT_EQ(obr::ObrBdCopy::Initialize(), 0);
  ASSERT_EQ(obr::ObrBdCopy::GetInstance()->Open(kTitle), 0);
  controller.calls.clear();

  std::unique_ptr<obr::ObrAct> act = MakeAct(*task);
  obr::ObrTesvinState& state = static_cast<ObrActTesvinBdCopy&>(*act).state();
  Worker worker(*act, *task);
  ASSERT_TRUE(worker.AtPause());
  const std::vector<std::string> cancels{"CancelRequest", "CancelPrioritizedRequest"};
  const obr::obrvector<QuvTesvinToDo> todo{{4, 3, 0}, {0, 3, 0}};
  ASSERT_EQ(state.setTodoList(todo), 0);
  EXPECT_EQ(StoredToDo(3), (std::vector<std::pair<uint16_t, int8_t>>{{4, 3}, {0, 3}}));
  EXPECT_EQ(controller.calls, cancels);
  controller.calls.clear();
  ASSERT_EQ(state.setLanguageMask(0x5), 0);
  EXPECT_EQ(Wide(3, obr::kObrParamLanguageMask), 0x5u);
  EXPECT_EQ(controller.calls, cancels);
  controller.calls.clear();
  // Speed 0 cancels too; the other speeds do not.
  struct Case {
    int speed;
    std::vector<std::string> calls;
  };
  for (const Case& c : {Case{0, cancels}, Case{1, {}}, Case{2, {}}}) {
    SCOPED_TRACE(c.speed);
    ASSERT_EQ(state.setInstallSpeed(c.speed), 0);
    EXPECT_EQ(controller.calls, c.calls);
    controller.calls.clear();
  }
  task->Cancel();
  worker.Pass();
  worker.ToEnd();
  EXPECT_EQ(worker.rc(), obr::kObrErrCanceled);
  Drop(act);
}

// The child's durable steps: killed at the step where the countdown runs out.
int g_countdown = -1;
void CountdownHook(platform::durable::Step, const std::string&, bool done, int) {
  if (done) return;
  if (g_countdown == 0) quvtest::CrashChild::Point("random");
  if (g_countdown >= 0) --g_countdown;
}

TEST_F(TesvinBdCopyTest, KilledAtRandomStepsItsRerunMatchesTheCopy) {
  WriteDisc(Table());
  WriteTask(3, Register(kAllRegistered));
  // Chunks 0 and 4 whole, chunk 1 in part, the invalid chunk's block.
  copier_->Copy(2, 2);
  copier_->Copy(5, 1);
  copier_->Copy(7, 5);
  const std::vector<uint64_t> copied{2, 3, 5, 7, 8, 9, 10, 11};
  const std::vector<std::vector<uint64_t>> blocks{{2, 3}, {4, 5, 6}, {7}, {}, {8, 9, 10, 11}};

  // One life: the task restored, a new act that watches two passes, then the disc ejected.
  auto life = [&](int steps) {
    g_countdown = steps;
    platform::durable::SetStepHook(&CountdownHook);
    int rc = 0;
    auto task = Make<ObrTaskTesvin>(3, &rc);
    if (!task) quvtest::CrashChild::Fail("restore: " + std::to_string(rc));
    std::unique_ptr<obr::ObrAct> act = MakeAct(*task);
    Worker worker(*act, *task);
    worker.Pauses(3);
    task->GameDiscEjected(obr::obrstring(kTitle));
    worker.ToEnd();
    quvtest::CrashChild::Ack("rc " + std::to_string(worker.rc()));
    Drop(act);
  };
  // What a kill left: no installed block the copy has not brought, no stored locus 3 over a
  // chunk with a block missing.
  auto check = [&] {
    std::vector<uint64_t> installed = quvtest::TesvinSplitPackage::BitmapBlocks(Host(kDestination));
    for (uint64_t b : installed) {
      EXPECT_TRUE(std::count(copied.begin(), copied.end(), b)) << "block " << b;
    }
    for (obr::ObrParamKey key : {obr::ObrParamKey(405), obr::ObrParamKey(404)}) {
      // Key 404 is written first by the act's first store.
      obr::ObrParamExtraction ex(3);
      ASSERT_EQ(ex.open(), 0);
      obr::obrvector<signed char> loci;
      if (ex.get(key, loci) == obr::kObrErrKeyAbsent) continue;
      for (size_t c = 0; c < loci.size() && c < blocks.size(); ++c) {
        if (loci[c] != kReady) continue;
        for (uint64_t b : blocks[c]) {
          EXPECT_TRUE(std::count(installed.begin(), installed.end(), b))
              << "key " << key << ": chunk " << c << " ready without block " << b;
        }
      }
    }
  };

  const unsigned seed = quvtest::CrashChild::Seed();
  SCOPED_TRACE("QUV_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  int killed = 0;
  for (int k = 0; k < 10; ++k) {
    const int steps = std::uniform_int_distribution<int>(0, 12)(random);
    SCOPED_TRACE("kill " + std::to_string(k) + " after " + std::to_string(steps) + " steps");
    quvtest::CrashResult r =
        quvtest::CrashChild::KillAt([&] { life(steps); }, "random", 1, 60000000);
    ASSERT_TRUE(r.finished || (r.Crashed() && r.reached)) << r.failure << " " << r.status;
    if (r.killed) ++killed;
    check();
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(killed, 0);
  quvtest::CrashResult last = quvtest::CrashChild::KillAt([&] { life(-1); }, "none");
  platform::durable::SetStepHook(nullptr);
  ASSERT_TRUE(last.finished) << last.failure << " status " << last.status;
  ASSERT_FALSE(last.acks.empty());
  EXPECT_EQ(last.acks.back(), "rc " + std::to_string(obr::kObrActStopQuietly));
  check();
  const std::vector<int8_t> expected{kReady, kRegistered, kRegistered, kReady, kReady};
  EXPECT_EQ(StoredLoci(3, 405), expected);
  EXPECT_EQ(StoredLoci(3, 404), expected);
  EXPECT_EQ(quvtest::TesvinSplitPackage::BitmapBlocks(Host(kDestination)), copied);
}

}  // namespace
