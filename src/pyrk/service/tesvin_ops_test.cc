// The task manager's operations on a Tesvin task's engine by handle and by title, and the
// snapshot of a title's stored install state: which errors come before the task, what reaches
// the engine and how its answers come back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "pyrk/acts/obr_tesvin_state.h"
#include "pyrk/service/tesvin_manager_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/xmllint.h"

namespace {

using obr::ObrTaskManager;
using obr::ObrTaskTesvin;
using obr::obrvector;
using quvtest::TesvinDouble;
using tesvinmanagertest::TesvinEvents;
using tesvinmanagertest::TesvinManagerFixture;

constexpr int32_t kNotStarted = int32_t(0x80990002u);
constexpr int32_t kNotSupported = int32_t(0x80990006u);
constexpr int32_t kRefused = int32_t(0x80990007u);
constexpr int32_t kFailed = int32_t(0x80990008u);
constexpr int32_t kNoSuchTask = int32_t(0x80990019u);
constexpr int32_t kKeyAbsent = int32_t(0x80990020u);
constexpr int32_t kNoAct = int32_t(0x80990050u);
constexpr int32_t kTvNotFound = int32_t(0x80B20001u);
constexpr int32_t kTvFailed = int32_t(0x80B20002u);
constexpr int32_t kTvBadArgument = int32_t(0x80B20004u);
constexpr int32_t kTvNoState = int32_t(0x80B20008u);
constexpr int32_t kTvNoTask = int32_t(0x80B20009u);
constexpr int32_t kTvBadChunkId = int32_t(0x80B2000Cu);
constexpr int32_t kTvBadSpeed = int32_t(0x80B2000Du);
constexpr int32_t kTvRefused = int32_t(0x80B2000Fu);
constexpr int32_t kTvBadLocus = int32_t(0x80B20010u);

constexpr char kSnapshotPath[] = "/user/data/quv_coredumps/state.xml";

// An engine linked into a task for the scope, as a running act links its own.
class Linked {
 public:
  Linked(ObrTaskTesvin& task, obr::ObrTesvin& engine) : task_(task) { task_.linkTesvin(engine); }
  ~Linked() { task_.unlinkTesvin(); }
  Linked(const Linked&) = delete;
  Linked& operator=(const Linked&) = delete;

 private:
  ObrTaskTesvin& task_;
};

// Every operation by handle through its static wrapper.
std::vector<std::pair<std::string, std::function<int(int)>>> HandleOperations() {
  static const obrvector<uint16_t> ids{0, 1};
  return {
      {"locus",
       [](int h) {
         obrvector<int8_t> loci;
         return ObrTaskManager::tesvin_get_locus(h, ids, loci);
       }},
      {"set todo",
       [](int h) { return ObrTaskManager::tesvin_set_todo_list(h, obrvector<QuvTesvinToDo>()); }},
      {"get todo",
       [](int h) {
         obrvector<QuvTesvinToDo> todo;
         return ObrTaskManager::tesvin_get_todo_list(h, todo, 10);
       }},
      {"prefetch", [](int h) { return ObrTaskManager::tesvin_prefetch(h, ids, 3); }},
      {"eta",
       [](int h) {
         long long seconds = 0;
         return ObrTaskManager::tesvin_get_eta(h, ids, seconds);
       }},
      {"set speed", [](int h) { return ObrTaskManager::tesvin_set_install_speed(h, 1); }},
      {"get speed",
       [](int h) {
         int speed = 0;
         return ObrTaskManager::tesvin_get_install_speed(h, speed);
       }},
      {"set mask", [](int h) { return ObrTaskManager::tesvin_set_language_mask(h, 4); }},
      {"get mask",
       [](int h) {
         unsigned long long mask = 0;
         return ObrTaskManager::tesvin_get_language_mask(h, mask);
       }},
      {"next chunk", [](int h) { return ObrTaskManager::tesvin_request_next_chunk(h, nullptr); }},
      {"snapshot", [](int h) { return ObrTaskManager::tesvin_snapshot(h, "name"); }},
      {"progress",
       [](int h) {
         QuvTesvinProgress progress{};
         return ObrTaskManager::tesvin_get_progress(h, ids, progress);
       }},
      {"close", [](int h) { return ObrTaskManager::tesvin_close(h); }},
  };
}

using TesvinOpsTest = TesvinManagerFixture;

// A download task's id and an unknown id are no handles; a Tesvin task without an engine
// answers 0x80B20008 everywhere, close too; the sizes by task id alike.
TEST_F(TesvinOpsTest, HandlesWithoutEngine) {
  Add<obr::ObrTaskDownload>(1, tasktest::Package());
  TesvinEvents events;
  AddTesvin(2, events);
  uint64_t size = 0;
  const obrvector<uint16_t> ids{0};
  for (const auto& [name, op] : HandleOperations()) {
    EXPECT_EQ(op(1), kTvNoTask) << name;
    EXPECT_EQ(op(99), kTvNoTask) << name;
    EXPECT_EQ(op(2), kTvNoState) << name;
  }
  for (int id : {1, 99}) {
    EXPECT_EQ(manager_->tesvinGetTotalSize(id, ids, size), kTvNoTask);
    EXPECT_EQ(manager_->tesvinGetTransferredSize(id, ids, size), kTvNoTask);
  }
  EXPECT_EQ(manager_->tesvinGetTotalSize(2, ids, size), kTvNoState);
  DropManager();
  EXPECT_EQ(ObrTaskManager::tesvin_close(2), kNotStarted);
}

// The checks made before the task: a bad locus or speed and an option never reach the engine.
TEST_F(TesvinOpsTest, ChecksBeforeTheEngine) {
  TesvinEvents events;
  ObrTaskTesvin* task = AddTesvin(2, events);
  TesvinDouble engine;
  Linked linked(*task, engine);
  const obrvector<uint16_t> ids{1};
  for (int8_t locus : {int8_t(1), int8_t(4), int8_t(-1), int8_t(0x7F)}) {
    EXPECT_EQ(ObrTaskManager::tesvin_prefetch(2, ids, locus), kTvBadLocus) << int(locus);
  }
  for (int speed : {3, -1, 1000}) {
    EXPECT_EQ(ObrTaskManager::tesvin_set_install_speed(2, speed), kTvBadSpeed) << speed;
  }
  int option = 0;
  EXPECT_EQ(ObrTaskManager::tesvin_request_next_chunk(2, &option), kTvBadArgument);
  EXPECT_EQ(engine.calls.load(), 0);

  EXPECT_EQ(ObrTaskManager::tesvin_prefetch(2, ids, 0), 0);
  EXPECT_EQ(ObrTaskManager::tesvin_prefetch(2, ids, 2), 0);
  for (int speed : {0, 1, 2}) EXPECT_EQ(ObrTaskManager::tesvin_set_install_speed(2, speed), 0);
  EXPECT_EQ(ObrTaskManager::tesvin_request_next_chunk(2, nullptr), 0);
  EXPECT_EQ(engine.Log(),
            (std::vector<std::string>{"prefetch", "prefetch", "setInstallSpeed", "setInstallSpeed",
                                      "setInstallSpeed", "RequestNextChunks"}));
}

// With a real engine: locus 0 is the engine's own refusal; a repeated chunk id comes back as
// the engine's 0x80B2000C; the progress record takes the transfer status in its order.
TEST_F(TesvinOpsTest, RealEngine) {
  TesvinEvents events;
  ObrTaskTesvin* task = AddTesvin(2, events);
  obr::ObrTesvinState state;
  obrvector<obr::ObrTesvinChunk> chunks(3);
  for (uint16_t i = 0; i < 3; ++i) {
    chunks[i].id = i;
    chunks[i].valid = true;
    chunks[i].language = ~0ull;
    chunks[i].reqLocus = 3;
  }
  ASSERT_EQ(state.setChunkList(chunks), 0);
  ASSERT_EQ(state.setLanguageMask(1), 0);
  Linked linked(*task, state);
  EXPECT_EQ(ObrTaskManager::tesvin_prefetch(2, {1}, 0), kTvBadLocus);
  obrvector<int8_t> loci;
  EXPECT_EQ(ObrTaskManager::tesvin_get_locus(2, {1, 1}, loci), kTvBadChunkId);
  EXPECT_EQ(ObrTaskManager::tesvin_get_locus(2, {2, 0}, loci), 0);
  EXPECT_EQ(loci.size(), 2u);
  EXPECT_EQ(ObrTaskManager::tesvin_set_language_mask(2, 0), kTvBadArgument);
  unsigned long long mask = 0;
  EXPECT_EQ(ObrTaskManager::tesvin_get_language_mask(2, mask), 0);
  EXPECT_EQ(mask, 1u);
  EXPECT_EQ(ObrTaskManager::tesvin_close(2), 0);
  // The engine refuses snapshots by file name; that counts as done, and nothing is written.
  EXPECT_EQ(ObrTaskManager::tesvin_snapshot(2, "/user/data/quv_coredumps/x.xml"), 0);
  EXPECT_FALSE(std::filesystem::exists(root_.Path("/user/data/quv_coredumps/x.xml")));
}

// The engine's answers through the map: the service's internal error logged as unit 0x1020,
// location 163; a Tesvin code unchanged; an unmapped service code as 0x80B20001; a refusal as
// 0x80B2000F; an answer of 0 or more as it is.
TEST_F(TesvinOpsTest, AnswersMapped) {
  TesvinEvents events;
  ObrTaskTesvin* task = AddTesvin(2, events);
  TesvinDouble engine;
  Linked linked(*task, engine);
  struct Case {
    int32_t answer;
    int32_t expected;
  };
  for (const Case& c :
       {Case{kFailed, kTvFailed}, Case{kTvBadChunkId, kTvBadChunkId}, Case{kKeyAbsent, kTvNotFound},
        Case{kRefused, kTvRefused}, Case{kNotSupported, int32_t(0x80B2000Eu)}, Case{5, 5}}) {
    engine.answer = c.answer;
    quvtest::LogCapture log;
    obrvector<int8_t> loci;
    EXPECT_EQ(ObrTaskManager::tesvin_get_locus(2, {0}, loci), c.expected) << std::hex << c.answer;
    EXPECT_EQ(log.Contains("[PYRK] ERROR [1020][163]\n"), c.answer == kFailed) << log.Text();
    uint64_t size = 0;
    EXPECT_EQ(manager_->tesvinGetTotalSize(2, {0}, size), c.expected > 0 ? 0 : c.expected);
  }
  // By file name: only the refusal counts as done.
  engine.answer = kRefused;
  EXPECT_EQ(ObrTaskManager::tesvin_snapshot(2, "name"), 0);
  engine.answer = kFailed;
  EXPECT_EQ(ObrTaskManager::tesvin_snapshot(2, "name"), kTvFailed);

  // Sizes and progress from the transfer status (1 of 2 bytes).
  engine.answer = 0;
  uint64_t total = 0, transferred = 0;
  EXPECT_EQ(manager_->tesvinGetTotalSize(2, {0}, total), 0);
  EXPECT_EQ(manager_->tesvinGetTransferredSize(2, {0}, transferred), 0);
  EXPECT_EQ(total, 2u);
  EXPECT_EQ(transferred, 1u);
  QuvTesvinProgress progress{};
  EXPECT_EQ(ObrTaskManager::tesvin_get_progress(2, {0}, progress), 0);
  EXPECT_EQ(progress.progressSize, 1u);
  EXPECT_EQ(progress.totalSize, 2u);
}

// Open finds the task by content id; the wrapper asks for the running application's content id,
// which this processor does not give. Set-up of chunk information is not supported.
TEST_F(TesvinOpsTest, OpenAndSetup) {
  TesvinEvents events;
  AddTesvin(7, events);
  int handle = -1;
  EXPECT_EQ(manager_->tesvinOpen(handle, tasktest::kContentId), 0);
  EXPECT_EQ(handle, 7);
  handle = -1;
  EXPECT_EQ(manager_->tesvinOpen(handle, "XY0001-ABCD12345_00-0123456789ABCDEE"), kTvNoState);
  EXPECT_EQ(manager_->tesvinOpen(handle, "short"), kTvNoState);
  EXPECT_EQ(handle, -1);
  EXPECT_EQ(ObrTaskManager::tesvin_open(handle, &events), kNotSupported);
  EXPECT_EQ(ObrTaskManager::tesvin_setup_chunk_info("a", "b"), kNotSupported);
  DropManager();
  EXPECT_EQ(ObrTaskManager::tesvin_setup_chunk_info("a", "b"), kNotStarted);
  EXPECT_EQ(ObrTaskManager::tesvin_open(handle, nullptr), kNotStarted);
}

// The host operations by title: a count of 0 is done before any lookup, a null title never.
TEST_F(TesvinOpsTest, HostOperations) {
  unsigned requested = 77;
  EXPECT_EQ(ObrTaskManager::tesvin_request_next_chunk_by_host("NONE00000", 0, requested), 0);
  EXPECT_EQ(ObrTaskManager::tesvin_request_next_chunk_by_host(nullptr, 0, requested),
            kTvBadArgument);
  EXPECT_EQ(ObrTaskManager::tesvin_request_next_chunk_by_host("NONE00000", 2, requested),
            kNoSuchTask);
  EXPECT_EQ(ObrTaskManager::tesvin_snapshot_by_host(tasktest::kTitleId, nullptr), kTvBadArgument);
  EXPECT_EQ(ObrTaskManager::tesvin_snapshot_by_host("NONE00000", kSnapshotPath), kNoSuchTask);
  TesvinEvents events;
  ObrTaskTesvin* task = AddTesvin(3, events);
  EXPECT_EQ(ObrTaskManager::tesvin_request_next_chunk_by_host(tasktest::kTitleId, 2, requested),
            kTvNoState);
  TesvinDouble engine;
  Linked linked(*task, engine);
  EXPECT_EQ(ObrTaskManager::tesvin_request_next_chunk_by_host(tasktest::kTitleId, 2, requested), 0);
  EXPECT_EQ(ObrTaskManager::tesvin_snapshot_by_host(tasktest::kTitleId, kSnapshotPath), 0);
  engine.answer = kFailed;
  EXPECT_EQ(ObrTaskManager::tesvin_snapshot_by_host(tasktest::kTitleId, kSnapshotPath), kTvFailed);
  EXPECT_EQ(engine.Log(), (std::vector<std::string>{"RequestNextChunks", "snapshot", "snapshot"}));
}

// The stored-state snapshot rebuilds the state from the database and the package, whether or
// not the task runs; its errors stay the service's.
TEST_F(TesvinOpsTest, StoredStateSnapshot) {
  EXPECT_EQ(ObrTaskManager::tesvin_snapshot(nullptr, kSnapshotPath), kTvBadArgument);
  EXPECT_EQ(ObrTaskManager::tesvin_snapshot(tasktest::kTitleId, nullptr), kTvBadArgument);
  EXPECT_EQ(ObrTaskManager::tesvin_snapshot(tasktest::kTitleId, kSnapshotPath), kNoSuchTask);

  TesvinEvents events;
  AddTesvin(4, events);
  std::filesystem::create_directories(root_.Path("/user/data/quv_coredumps"));
  WritePackage(false);
  EXPECT_EQ(ObrTaskManager::tesvin_snapshot(tasktest::kTitleId, kSnapshotPath), kNoAct);
  WritePackage();
  ASSERT_EQ(ObrTaskManager::tesvin_snapshot(tasktest::kTitleId, kSnapshotPath), 0);
  std::ifstream in(root_.Path(kSnapshotPath));
  const std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(quvtest::XmllintAccepts(doc)) << doc;
  // No key 404: every chunk at locus 0; nothing was stored.
  EXPECT_EQ(Stored(4, 404), "absent");
  EXPECT_EQ(Stored(4, 401), "absent");
  size_t zeros = 0;
  for (size_t at = doc.find(" locus=\"0\""); at != std::string::npos;
       at = doc.find(" locus=\"0\"", at + 1)) {
    ++zeros;
  }
  EXPECT_EQ(zeros, 6u) << doc;

  // Neither to-do list nor scenario: the scenario read's error.
  WriteTask(4, tasktest::Without(TaskKeys(), 402));
  EXPECT_EQ(ObrTaskManager::tesvin_snapshot(tasktest::kTitleId, kSnapshotPath), kKeyAbsent);
}

}  // namespace
