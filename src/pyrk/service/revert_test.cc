// The reverts of a title's install state, with a launch hook that grants the prohibition: which
// scenario a selector picks, the blocks marked in the new bitmap, the keys stored, and what a
// failure leaves. The expected loci and blocks follow from the package's table
// (tesvin_manager_test_support.h), worked out by hand.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mox/thread.h"
#include "pyrk/service/tesvin_manager_test_support.h"
#include "tests/support/fifo_swap.h"
#include "tests/support/granting_doubles.h"
#include "tests/support/planted.h"
#include "tests/support/temp_root.h"

namespace {

using obr::ObrTaskManager;
using tasktest::kTitleId;
using tesvinmanagertest::kOtherLanguage;
using tesvinmanagertest::kSystemLanguage;
using tesvinmanagertest::TesvinEvents;
using tesvinmanagertest::TesvinManagerFixture;

constexpr int32_t kNoSuchTask = int32_t(0x80990019u);
constexpr int32_t kNoChunkTable = int32_t(0x80990053u);
constexpr int32_t kTvBadArgument = int32_t(0x80B20004u);
constexpr int32_t kTvRefused = int32_t(0x80B2000Fu);
constexpr int32_t kLinkAtName = int32_t(0x8002003Eu);
constexpr int32_t kNotAFile = int32_t(0x8002004Fu);
constexpr int32_t kInvalidStatusDoc = int32_t(0x8099000Au);
constexpr int32_t kXmlUnexpectedEnd = int32_t(0x80850008u);

constexpr char kStatusPath[] = "/user/data/quv_coredumps/status.xml";

class RevertTest : public TesvinManagerFixture {
 protected:
  void SetUp() override {
    TesvinManagerFixture::SetUp();
    if (HasFatalFailure()) return;
    WritePackage();
    std::filesystem::create_directories(root_.Path("/user/data/quv_coredumps"));
  }
  // Every Tesvin key of the task, as stored.
  std::vector<std::string> Keys(int id) {
    return {Stored(id, 401), Stored(id, 403), Stored(id, 404), Stored(id, 405), Stored(id, 411)};
  }
  // The revert to the status document at kStatusPath, as a JSON request makes it: under the
  // service lock.
  int RevertToSnapshot() {
    mox::thread::ScopedLock<mox::thread::RMutex> lock(ObrTaskManager::serviceLock());
    return manager_->tesvinRevertToSnapshot(kTitleId, kStatusPath);
  }
  static std::string Word(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
  static std::string Wide64(uint64_t v) {
    return std::string(reinterpret_cast<const char*>(&v), 8);
  }
};

// Arguments first, then the lookup, then the hook: with this system's own hook every revert of
// a title with a task is refused and nothing is touched.
TEST_F(RevertTest, RefusedBeforeAnythingIsDone) {
  EXPECT_EQ(manager_->tesvinRevertToInitialState(nullptr, "sp"), kTvBadArgument);
  EXPECT_EQ(manager_->tesvinRevertToInitialState(kTitleId, nullptr), kTvBadArgument);
  EXPECT_EQ(manager_->tesvinRevertToFullState(kTitleId, nullptr, 1), kTvBadArgument);
  EXPECT_EQ(manager_->tesvinRevertToSnapshot(kTitleId, nullptr), kTvBadArgument);
  EXPECT_EQ(manager_->tesvinRevertToSnapshot("NONE00000", kStatusPath), kNoSuchTask);

  TesvinEvents events;
  AddTesvin(1, events);
  const std::vector<std::string> before = Keys(1);
  EXPECT_EQ(manager_->tesvinRevertToInitialState(kTitleId, "sp"), kTvRefused);
  EXPECT_EQ(manager_->tesvinRevertToFullState(kTitleId, "sp", 1), kTvRefused);
  EXPECT_EQ(manager_->tesvinRevertToSnapshot(kTitleId, kStatusPath), kTvRefused);
  {
    quvtest::LaunchHookDouble hook;
    hook.SetProhibitAnswer(int32_t(0x80990008u));
    EXPECT_EQ(manager_->tesvinRevertToInitialState(kTitleId, "sp"), kTvRefused);
    EXPECT_EQ(hook.Calls(), std::vector<std::string>{"prohibit ABCD12345"});
  }
  EXPECT_TRUE(events.Names().empty());
  EXPECT_EQ(Keys(1), before);
  EXPECT_FALSE(std::filesystem::exists(root_.Path(tesvinmanagertest::kBitmapPath)));
}

// The selector's first two characters pick the scenario; the bitmap holds exactly the blocks of
// the micro-chunks of chunks at locus 3; keys 403, 401, 404, 405 and 411 are stored together;
// the task hears of the suspension and the reset; the launch is allowed again.
TEST_F(RevertTest, ScenariosLociAndBlocks) {
  quvtest::LaunchHookDouble hook;
  TesvinEvents events;
  AddTesvin(1, events);
  struct Case {
    bool full;
    const char* selector;
    uint64_t mask;  // full state only
    std::vector<int8_t> loci;
    std::vector<std::pair<uint16_t, int8_t>> todo;
    std::vector<uint64_t> blocks;
  };
  const std::vector<std::pair<uint16_t, int8_t>> all = {{0, 3}, {1, 2}, {2, 3},
                                                        {3, 3}, {4, 3}, {5, 2}};
  const Case cases[] = {
      // Scenario 1, its one initial chunk.
      {false, "spx", 0, {0, 0, 0, 0, 3, 0}, {{4, 3}, {2, 3}, {0, 3}}, {9, 10}},
      // Upper case is no type: the default scenario, two initial chunks (one at locus 2).
      {false, "MP", 0, {3, 2, 0, 0, 0, 0}, all, {2, 3}},
      // Scenario 2 under the other language: chunk 3 applies, chunks 1 and 5 at locus 2.
      {true, "mp", kOtherLanguage, {0, 2, 0, 3, 0, 2}, {{5, 2}, {3, 3}, {1, 2}}, {8}},
      // The default under the system language: chunk 3 does not apply; chunk 2's two pieces.
      {true, "", kSystemLanguage, {3, 2, 3, 0, 3, 2}, all, {2, 3, 5, 7, 9, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    events.Clear();
    const int rc = c.full ? manager_->tesvinRevertToFullState(kTitleId, c.selector, c.mask)
                          : manager_->tesvinRevertToInitialState(kTitleId, c.selector);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(Stored(1, 404), Loci(c.loci));
    EXPECT_EQ(Stored(1, 405), Loci(c.loci));
    EXPECT_EQ(Stored(1, 401), ToDo(c.todo));
    EXPECT_EQ(Stored(1, 403), Wide64(kSystemLanguage));
    EXPECT_EQ(Stored(1, 411), Word(1));
    EXPECT_EQ(BitmapBlocks(), c.blocks);
    EXPECT_EQ(events.Names(), (std::vector<std::string>{"suspended", "reset"}));
  }
  EXPECT_EQ(hook.Prohibited(), 0);
  EXPECT_EQ(hook.Calls().size(), 8u);
}

// A snapshot of the stored state, reverted to after another revert, gives that state back.
TEST_F(RevertTest, RoundTripThroughAStatusDocument) {
  quvtest::LaunchHookDouble hook;
  TesvinEvents events;
  AddTesvin(1, events);
  ASSERT_EQ(manager_->tesvinRevertToInitialState(kTitleId, "sp"), 0);
  const std::vector<std::string> initial = Keys(1);
  const std::vector<uint64_t> initialBlocks = BitmapBlocks();
  ASSERT_EQ(ObrTaskManager::tesvin_snapshot(kTitleId, kStatusPath), 0);
  ASSERT_EQ(manager_->tesvinRevertToFullState(kTitleId, "", kSystemLanguage), 0);
  ASSERT_NE(Keys(1), initial);
  ASSERT_EQ(manager_->tesvinRevertToSnapshot(kTitleId, kStatusPath), 0);
  EXPECT_EQ(Keys(1), initial);
  EXPECT_EQ(BitmapBlocks(), initialBlocks);
}

// Failures after the suspension: nothing stored, the launch allowed again, the task resumed when
// it was not suspended before.
TEST_F(RevertTest, Failures) {
  quvtest::LaunchHookDouble hook;
  TesvinEvents events;
  AddTesvin(1, events);
  const std::vector<std::string> before = Keys(1);

  WritePackage(false);
  EXPECT_EQ(manager_->tesvinRevertToInitialState(kTitleId, "sp"), kNoChunkTable);
  EXPECT_EQ(hook.Prohibited(), 0);
  EXPECT_EQ(hook.Calls(), (std::vector<std::string>{"prohibit ABCD12345", "allow ABCD12345"}));
  EXPECT_EQ(events.Names(), (std::vector<std::string>{"suspended", "resumed"}));
  EXPECT_EQ(Keys(1), before);
  WritePackage();

  // A document that is not one, and one whose scenarios list more ids than the package has
  // chunks (refused as it is read, before its ranges are expanded).
  const struct {
    const char* doc;
    int32_t rc;
  } docs[] = {
      {"<zvproject", kXmlUnexpectedEnd},
      {"<zvproject fmt=\"tesvin-status\" version=\"1000\"><chunk_status chunk_count=\"6\">"
       "<scenarios><scenario>0-5 0-5</scenario></scenarios></chunk_status></zvproject>",
       kInvalidStatusDoc},
  };
  for (const auto& d : docs) {
    SCOPED_TRACE(d.doc);
    std::ofstream(root_.Path(kStatusPath)) << d.doc;
    events.Clear();
    EXPECT_EQ(manager_->tesvinRevertToSnapshot(kTitleId, kStatusPath), d.rc);
    EXPECT_EQ(events.Names(), (std::vector<std::string>{"suspended", "resumed"}));
    EXPECT_EQ(Keys(1), before);
  }

  // The keys' commit fails: the new bitmap stays, the keys do not change.
  BlockWrites(1);
  events.Clear();
  EXPECT_LT(manager_->tesvinRevertToInitialState(kTitleId, "sp"), 0);
  EXPECT_EQ(Keys(1), before);
  EXPECT_EQ(events.Names(), (std::vector<std::string>{"suspended", "resumed"}));
  UnblockWrites(1);

  // Suspended before: a failure leaves it suspended.
  ASSERT_EQ(manager_->tesvinSuspend(kTitleId), 0);
  WritePackage(false);
  events.Clear();
  EXPECT_EQ(manager_->tesvinRevertToFullState(kTitleId, "sp", 1), kNoChunkTable);
  EXPECT_EQ(events.Names(), std::vector<std::string>{"suspended"});
  EXPECT_EQ(hook.Prohibited(), 0);
}

// A FIFO or a link in place of the status document or of the package: the revert (and, for the
// package, the snapshot of the stored state) answers at once with the open's code (nobody ever
// opens the FIFO's other end; a link to a file only root may read, outside the root, is never
// followed), and stores nothing.
TEST_F(RevertTest, AFifoOrALinkInPlaceOfItsFiles) {
  quvtest::HangGuard guard("a revert over a FIFO");
  quvtest::LaunchHookDouble hook;
  TesvinEvents events;
  AddTesvin(1, events);
  ASSERT_EQ(manager_->tesvinRevertToInitialState(kTitleId, "sp"), 0);
  ASSERT_EQ(ObrTaskManager::tesvin_snapshot(kTitleId, kStatusPath), 0);
  const std::vector<std::string> before = Keys(1);
  quvtest::PlantedTargets outside;
  struct Case {
    const char* path;
    const char* link;  // the name of the file outside that a link points at, or null for a FIFO
    int32_t rc;
  } cases[] = {
      {kStatusPath, nullptr, kNotAFile},
      {kStatusPath, "status.xml", kLinkAtName},
      {tesvinmanagertest::kPackagePath, nullptr, kNotAFile},
      {tesvinmanagertest::kPackagePath, "app.pkg", kLinkAtName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.link ? " link" : " FIFO"));
    const std::string host = root_.Path(c.path);
    const std::string bytes = quvtest::ReadHostFile(host);
    ASSERT_EQ(::unlink(host.c_str()), 0);
    if (c.link) {
      const std::string target = outside.File(c.link, bytes);
      ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
      quvtest::PlantLink(host, target);
    } else {
      ASSERT_EQ(::mkfifo(host.c_str(), 0666), 0);
    }
    EXPECT_EQ(RevertToSnapshot(), c.rc);
    EXPECT_EQ(Keys(1), before);
    if (c.path == tesvinmanagertest::kPackagePath) {
      EXPECT_EQ(ObrTaskManager::tesvin_snapshot(kTitleId, "/user/data/quv_coredumps/x.xml"), c.rc);
    }
    ASSERT_EQ(::unlink(host.c_str()), 0);
    std::ofstream(host, std::ios::binary) << bytes;
  }
  EXPECT_EQ(hook.Prohibited(), 0);
  EXPECT_EQ(outside.Changes(), "");
}

// The status document swapped for a FIFO and back while reverts run under the service lock:
// every revert answers, and the service's other callers are served meanwhile.
TEST_F(RevertTest, RevertsRacingAFifoHoldNoCaller) {
  constexpr int kReverts = 20;
  quvtest::HangGuard guard("reverts racing a FIFO");
  quvtest::LaunchHookDouble hook;
  TesvinEvents events;
  AddTesvin(1, events);
  ASSERT_EQ(manager_->tesvinRevertToInitialState(kTitleId, "sp"), 0);
  const std::string keep = "/user/data/quv_coredumps/status.keep";
  ASSERT_EQ(ObrTaskManager::tesvin_snapshot(kTitleId, keep.c_str()), 0);
  const std::vector<std::string> before = Keys(1);
  {
    quvtest::FifoSwapper swapper(root_.Path(kStatusPath), root_.Path(keep));
    const int rc = CallsBesideOtherTasks(
        kReverts, [&] { return RevertToSnapshot(); }, kNotAFile, 0);
    EXPECT_EQ(rc, 0) << std::hex << rc;
  }
  EXPECT_EQ(Keys(1), before);
  EXPECT_EQ(hook.Prohibited(), 0);
}

}  // namespace
