// The service's start, stop and abort; the restore of stored task folders at start; the history
// recorder's table and records.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/quv_rtc.h"
#include "net/libnet/quv_net.h"
#include "platform/clock.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_history.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_ut.h"
#include "pyrk/service/manager_test_support.h"
#include "pyrk/service/obr_history_manager.h"
#include "pyrk/service/obr_job_manager.h"
#include "pyrk/service/quv_pyrk.h"
#include "tests/support/log_capture.h"
#include "tests/support/other_user.h"

namespace {

using obr::ObrHistoryManager;
using obr::ObrTaskManager;
using quvtest::ActScript;
using quvtest::ActStep;
using namespace tasktest;

// ---------------------------------------------------------------------------------------------
// Restore

class RestoreTest : public managertest::ManagerFixture {
 protected:
  bool Queued(int id) {
    obr::ObrTask* task = nullptr;
    return manager_->findTask(id, task);
  }
};

// Which stored folders come back: by name, by their marks, by kind and by the rule of the kind.
TEST_F(RestoreTest, StoredFoldersComeBackByNameMarkAndKind) {
  Keys upload = With(Base(2, 1, kStopped), {Key::I32(300, 1), Key::I32(117, 5)});
  Keys disc = With(Image(kWaiting), {Key::I32(112, 1)});
  struct Case {
    int id;
    Keys keys;
    bool restored;
  } cases[] = {
      {0x10, Image(kWaiting), true},
      {0x11, disc, false},
      {0x12, With(disc, {Key::I32(101, kFinished)}), true},
      {0x13, With(disc, {Key::I32(101, kStopped), Key::I32(109, 7)}), true},
      {0x14, With(disc, {Key::I32(101, kStopped), Key::I32(109, 2)}), false},
      {0x26, With(disc, {Key::I32(109, 7)}), false},  // waiting, image ready
      {0x15, Tesvin(1), true},
      {0x16, Tesvin(2), true},
      {0x17, Tesvin(3), false},
      {0x18, Tesvin(4), true},
      {0x19, Tesvin(5), false},
      {0x1A, upload, true},
      {0x1B, With(Package(), {Key::I32(130, 1)}), false},
      {0x1C, With(Package(), {Key::I32(130, 0)}), true},
      {0x1D, Package(), false},  // "delete" file below
      {0x1E, With(Package(), {Key::I32(100, 4)}), false},
      {0x1F, Without(Package(), 100), false},
      {0x7ABCDEF0, Package(), true},
  };
  for (const Case& c : cases) WriteTask(c.id, c.keys);
  root_.WriteFile(Folder(0x1D) + "/delete", "");
  // Names that are no task's: each a copy of a good task folder.
  WriteTask(0x20, Package());
  for (const char* name : {".0000021", "0000022", "000000023", "0000002g"}) {
    std::error_code ec;
    std::filesystem::copy(root_.Path(Folder(0x20)),
                          root_.Path(std::string("/user/pyrk/task/") + name), ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  std::filesystem::remove_all(root_.Path(Folder(0x20)));
  root_.WriteFile("/user/pyrk/task/00000024", "a plain file");
  root_.WriteFile("/user/pyrk/trash/old/left", "x");

  quvtest::LogCapture log;
  NewManager();
  for (const Case& c : cases) EXPECT_EQ(Queued(c.id), c.restored) << std::hex << c.id;
  for (int id : {0x20, 0x21, 0x22, 0x23, 0x24, 0x2}) EXPECT_FALSE(Queued(id)) << id;
  // The database without a kind is no task's: dropped, and named.
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                "[PYRK] ERROR [1005][341]INTERNAL 64",
                "[PYRK] ERROR [1005][343]task 0000001f dropped: no copy of its database reads"}));
  // A task folder that holds no task to restore and no "delete" mark is removed (it would only
  // keep its id taken); a marked one stays, and nothing else was touched; the trash is empty
  // again.
  for (const Case& c : cases) {
    EXPECT_EQ(std::filesystem::exists(root_.Path(Folder(c.id))), c.restored || c.id == 0x1D)
        << std::hex << c.id;
  }
  EXPECT_TRUE(std::filesystem::exists(root_.Path("/user/pyrk/task/0000002g")));
  EXPECT_TRUE(std::filesystem::exists(root_.Path("/user/pyrk/task/00000024")));
  EXPECT_TRUE(std::filesystem::is_directory(root_.Path("/user/pyrk/trash")));
  EXPECT_TRUE(std::filesystem::is_empty(root_.Path("/user/pyrk/trash")));
}

// A task whose current database copy was cut, zeroed or overwritten (a crash, or damage from
// outside) comes back from its other copy, one commit older: its stored offset is the older,
// lower one. The log names each such task, each task dropped because neither copy reads, and
// each task kept as it lies because its older copy could not be made current.
TEST_F(RestoreTest, ADamagedCurrentCopyComesBackFromTheOlderOne) {
  DropManager();
  struct Case {
    const char* what;
    int id;
    std::string (*damage)(const std::string&);
    bool restored;
  } cases[] = {
      {"cut", 0x50, [](const std::string& c) { return c.substr(0, c.size() / 2); }, true},
      {"zeroed", 0x51, [](const std::string& c) { return std::string(c.size(), '\0'); }, true},
      {"garbage", 0x52,
       [](const std::string& c) {
         std::string g(c.size(), '\0');
         for (size_t i = 0; i < g.size(); ++i) g[i] = char(0xA5 ^ (i * 31));
         return g;
       },
       true},
      {"both copies cut", 0x53, [](const std::string& c) { return c.substr(0, c.size() / 2); },
       false},
  };
  for (const Case& c : cases) {
    WriteTask(c.id, With(Image(kWaiting), {Key::U64(122, 100)}));
    ASSERT_EQ(obr::ObrParamTransaction::set(c.id, 122, 200ULL), 0);
    for (const char* name : {"d0.pdb", "d1.pdb"}) {
      const bool current = (std::string(name) == "d1.pdb") == Flag(c.id);
      if (current || !c.restored) Write(c.id, name, c.damage(File(c.id, name)));
    }
  }
  quvtest::LogCapture log;
  NewManager();
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Queued(c.id), c.restored);
    char line[128];
    if (c.restored) {
      EXPECT_EQ(Wide(c.id, 122), 100u);
      std::snprintf(line, sizeof line,
                    "[PYRK] ERROR [1005][342]task %08x restored from its older database copy",
                    unsigned(c.id));
    } else {
      std::snprintf(line, sizeof line,
                    "[PYRK] ERROR [1005][343]task %08x dropped: no copy of its database reads",
                    unsigned(c.id));
    }
    expected.push_back(line);
  }
  // In the order of the folder's listing.
  std::vector<std::string> lines = log.Lines();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, expected);
  // Restored tasks are whole again: a restart has nothing to say.
  log.Clear();
  NewManager();
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_TRUE(Queued(0x50));

  // An older copy that cannot be made current (the flag cannot change: a folder in its place)
  // leaves the task's folder as it lies, for the next start.
  DropManager();
  WriteTask(0x54, With(Image(kWaiting), {Key::U64(122, 100)}));
  ASSERT_EQ(obr::ObrParamTransaction::set(0x54, 122, 200ULL), 0);  // d0 current
  // The first commit's copy goes where the flag will not name it.
  const std::string older = File(0x54, "d1.pdb");
  Write(0x54, "d0.pdb", older);
  Remove(0x54, "d1.pdb");
  root_.MakeDir(Folder(0x54) + "/f0.pdb");  // the flag names "d1.pdb", which is gone
  log.Clear();
  NewManager();
  EXPECT_FALSE(Queued(0x54));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "[PYRK] ERROR [1005][344]task 00000054 kept: its older database copy "
                             "could not be made current (80020015)"}));
  EXPECT_EQ(File(0x54, "d0.pdb"), older);
  DropManager();
  std::filesystem::remove(root_.Path(Folder(0x54) + "/f0.pdb"));
  NewManager();
  EXPECT_TRUE(Queued(0x54));
  EXPECT_EQ(Wide(0x54, 122), 100u);
}

// A running task comes back waiting and runs once the workers start; the counter is the largest
// stored priority, whatever the listing's order.
TEST_F(RestoreTest, RunningTaskComesBackWaitingAndCounterIsTheLargestPriority) {
  WriteTask(0x30, With(Image(kRunning), {Key::U64(108, 7)}));
  WriteTask(0x31, With(Package(), {Key::U64(108, 0x100000000ull)}));
  WriteTask(0x32, With(Package(6, kFinished), {Key::U64(108, 3)}));
  NewManager();
  EXPECT_EQ(manager_->getPriorityCounter(), 0x100000000ull);
  EXPECT_EQ(Int(0x30, 101), kWaiting);
  EXPECT_EQ(ActScript::Ran(), 0);  // nothing runs before the workers start
  ASSERT_EQ(ObrTaskManager::startup(), 0);
  EXPECT_TRUE(Eventually([&] { return Int(0x30, 101) == kFinished; }));
}

// A queue that is full releases the extra task and leaves its folder on disk.
TEST_F(RestoreTest, FullQueueReleasesTheExtraTask) {
  const int unfinished = int(ObrTaskManager::kDownloadQueueUnfinishedMax);
  for (int i = 1; i <= unfinished + 1; ++i) WriteTask(0x100 + i, Image(kWaiting));
  NewManager();
  EXPECT_EQ(manager_->downloadQueue().tasks().size(), size_t(unfinished));
  // The listing's order decides which one is left out.
  int left = 0;
  for (int i = 1; i <= unfinished + 1; ++i) {
    if (Queued(0x100 + i)) continue;
    ++left;
    EXPECT_TRUE(std::filesystem::exists(root_.Path(Folder(0x100 + i))));
  }
  EXPECT_EQ(left, 1);
}

// The life-cycle wrappers: a second initialize, clear with and without a manager, a heap too
// small for the manager.
TEST_F(RestoreTest, InitializeClearAndAHeapTooSmall) {
  EXPECT_EQ(ObrTaskManager::initialize(false), obr::kObrErrAlreadyStarted);
  EXPECT_TRUE(ObrTaskManager::is_initialized());
  EXPECT_FALSE(ObrTaskManager::clear());
  EXPECT_TRUE(std::filesystem::exists(root_.Path("/user/pyrk/task")));
  DropManager();
  EXPECT_FALSE(ObrTaskManager::is_initialized());
  EXPECT_EQ(ObrTaskManager::startup(), obr::kObrErrNotStarted);
  ObrTaskManager::abort_all_task();  // nothing without a manager
  EXPECT_TRUE(ObrTaskManager::clear());
  EXPECT_FALSE(std::filesystem::exists(root_.Path("/user/pyrk")));

  // Fill the heap until less than a manager is left.
  std::vector<void*> taken;
  while (obr::ObrHeap::getFreeSize() > sizeof(ObrTaskManager) + 4096) {
    void* p = obr::ObrHeap::malloc(4096);
    if (!p) break;
    taken.push_back(p);
  }
  for (unsigned size : {256u, 16u, 1u}) {
    while (void* p = obr::ObrHeap::malloc(size)) taken.push_back(p);
  }
  EXPECT_EQ(ObrTaskManager::initialize(false), obr::kObrErrNoMemory);
  EXPECT_FALSE(ObrTaskManager::is_initialized());
  EXPECT_EQ(ObrHistoryManager::init(), obr::kObrErrNoMemory);
  EXPECT_FALSE(ObrHistoryManager::is_initialized());
  ObrHistoryManager::term();
  for (void* p : taken) obr::ObrHeap::free(p);
  NewManager();
}

// The service keeps its tasks only in folders of its own: with "/user/pyrk" writable by others
// without the sticky bit it does not start (0x80020001, a line naming the folder), and removes
// nothing there, its trash included; with the sticky bit it starts.
TEST_F(RestoreTest, NoStartWhereOthersCanRenameEntries) {
  DropManager();
  root_.WriteFile("/user/pyrk/trash/left", "left by an earlier run");
  const std::string folder = root_.Path("/user/pyrk");
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  quvtest::LogCapture log;
  EXPECT_EQ(ObrTaskManager::initialize(false), int32_t(0x80020001u));
  EXPECT_TRUE(log.Contains("folder /user/pyrk refused")) << log.Text();
  EXPECT_TRUE(std::filesystem::exists(root_.Path("/user/pyrk/trash/left")));
  DropManager();
  ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
  NewManager();
  EXPECT_FALSE(std::filesystem::exists(root_.Path("/user/pyrk/trash/left")));
}

// Others may keep files in a shared update folder (root's, 01777), as many as they like, with
// the names of working files too: a start leaves every one of them as it stands, and still
// removes the stray working files of its own. 100,000 of the user's files cost the start no
// memory: each entry is judged as the folder is read.
TEST_F(RestoreTest, AStartRemovesOnlyItsOwnStrayWorkingFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr int kFiles = 100000;
  DropManager();
  ASSERT_EQ(::chmod(root_.dir().c_str(), 0755), 0);
  root_.MakeDir("/update");
  const std::string update = root_.Path("/update");
  ASSERT_EQ(::chmod(update.c_str(), 01777), 0);
  root_.WriteFile("/update/own.img.net.temp", "left by a registration cut short");
  root_.WriteFile("/update/own.img.bd.temp", "left by an unregistration cut short");
  const int made = quvtest::RunAs(quvtest::kOtherUser, [&update] {
    for (const char* name : {"/holiday.net.temp", "/notes.bd.temp"}) {
      const int fd = ::open((update + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0 || ::write(fd, "the user's", 10) != 10 || ::close(fd) != 0) return 1;
    }
    for (int i = 0; i < kFiles; ++i) {
      const std::string path = update + "/u" + std::to_string(i) + ".net.temp";
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0 || ::close(fd) != 0) return 2;
    }
    return 0;
  });
  ASSERT_EQ(made, 0);

  NewManager();
  EXPECT_FALSE(std::filesystem::exists(root_.Path("/update/own.img.net.temp")));
  EXPECT_FALSE(std::filesystem::exists(root_.Path("/update/own.img.bd.temp")));
  for (const char* name : {"/update/holiday.net.temp", "/update/notes.bd.temp"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(root_.Path(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_uid, quvtest::kOtherUser) << name;
    EXPECT_EQ(root_.ReadFile(name), "the user's") << name;
  }
  size_t left = 0;
  for (const auto& entry : std::filesystem::directory_iterator(update)) {
    left += entry.path().filename().string()[0] == 'u';
  }
  EXPECT_EQ(left, size_t(kFiles));

  // In an update folder only the daemon may write, a file another user was given there stays
  // too: the start removes only working files of its own.
  DropManager();
  ASSERT_EQ(::chmod(update.c_str(), 0755), 0);
  root_.WriteFile("/update/given.img.net.temp", "given to the user");
  ASSERT_EQ(::chown(root_.Path("/update/given.img.net.temp").c_str(), quvtest::kOtherUser,
                    quvtest::kOtherUser),
            0);
  root_.WriteFile("/update/own.img.net.temp", "left again");
  NewManager();
  EXPECT_EQ(root_.ReadFile("/update/given.img.net.temp"), "given to the user");
  EXPECT_FALSE(std::filesystem::exists(root_.Path("/update/own.img.net.temp")));
}

// ---------------------------------------------------------------------------------------------
// History

class HistoryTest : public managertest::ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    if (HasFatalFailure()) return;
    platform::clock::SetScale(1e-9);  // stopped: the records' tick is exact
    platform::clock::SetRealtimeUs(kNowUs);
  }
  void TearDown() override {
    ObrHistoryManager::term();
    ManagerFixture::TearDown();
  }
  static std::vector<obr::ObrHistory::History> Records(const char* folder) {
    obr::obrvector<obr::ObrHistory::History> out;
    obr::ObrHistory(folder).get(out);
    return {out.begin(), out.end()};
  }
  // The bytes of one record as the file holds them, put together by hand.
  static std::string Bytes(int32_t taskId, int32_t userId, int32_t type, uint64_t tick,
                           uint32_t flags) {
    std::string out;
    auto put = [&](uint64_t v, int n) {
      for (int i = 0; i < n; ++i) out += char(v >> (8 * i) & 0xFF);
    };
    put(uint32_t(taskId), 4);
    put(uint32_t(userId), 4);
    put(uint32_t(type), 4);
    put(0, 4);
    put(tick, 8);
    put(flags, 4);
    put(0, 4);
    return out;
  }
  static constexpr int64_t kNowUs = 1700000000000000;  // 2023-11-14 22:13:20 UTC
  static constexpr uint64_t kNowTick = QUV_RTC_TICK_1970 + uint64_t(kNowUs);
};

// The table over param words (kind | sub type << 4 | state << 8 | run status << 14 | error << 26).
TEST_F(HistoryTest, NotificationTableByParamWord) {
  // Task 1 has its force-update value set, task 2 not.
  Add<obr::ObrTaskDownload>(1, With(Image(kStopped), {Key::I32(129, 1)}));
  Add<obr::ObrTaskDownload>(2, With(Image(kStopped), {Key::I32(129, 0)}));
  auto word = [](int kind, int sub, int state, int run, int error = 0) {
    return uint32_t(kind | sub << 4 | state << 8 | run << 14 | error << 26);
  };
  struct Case {
    int msg, taskId;
    uint32_t param;
    int type;  // -1: none
    bool flag;
  } cases[] = {
      {4, 9, word(1, 6, 3, 4), 3, false},
      {4, 9, word(1, 7, 3, 4), 3, false},
      {4, 9, word(1, 12, 3, 4), -1, false},  // a package finished: nothing
      {4, 9, word(1, 8, 0, 2), 4, false},
      {4, 9, word(1, 12, 0, 2, 1), 4, false},  // with the error bit too
      {4, 9, word(1, 12, 0, 3), 5, false},
      {4, 9, word(1, 7, 0, 3), 5, false},  // row 3 before row 4: never 7 for this word
      {4, 9, word(1, 8, 0, 3), -1, false},
      {4, 9, word(1, 8, 0, 3, 1), 5, false},
      {4, 1, word(1, 5, 0, 7), 9, false},
      {4, 2, word(1, 5, 0, 7), -1, false},
      {4, 1, word(1, 5, 0, 3, 1), 10, false},
      {4, 1, word(1, 5, 0, 7, 1), 10, false},
      {4, 1, word(1, 5, 0, 5, 1), -1, false},
      {4, 9, word(2, 1, 0, 5), 14, false},
      {4, 9, word(2, 11, 0, 5), 14, false},
      {4, 9, word(2, 5, 0, 5), -1, false},
      {0, 9, word(1, 6, 1, 0), 11, true},
      {0, 9, word(2, 1, 1, 0), -1, false},
      {1, 9, word(1, 6, 3, 4), -1, false},  // a removal never
      {1, 9, word(1, 6, 1, 0), -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.msg << " " << std::hex << c.param);
    obr::QuvPyrkNotificationEventType type{};
    bool flag = !c.flag;
    QuvPyrkTaskEventParam param{c.taskId, c.param};
    int rc =
        ObrHistoryManager::GetNotificationEventType(QuvPyrkTaskEventMsg(c.msg), param, type, flag);
    if (c.type < 0) {
      EXPECT_EQ(rc, -1);
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(int(type), c.type);
      EXPECT_EQ(flag, c.flag);
    }
  }
}

// Real tasks: a visible download registered records type 11 with flag bit 1; a hidden one and an
// upload nothing; a finish with run status 4 type 3; an upload error type 14 in the upload
// history. The records' bytes are pinned; the restore's own insert events are not recorded.
TEST_F(HistoryTest, RecordsOfRealTasksWithTheirBytes) {
  WriteTask(0x40, With(Package(), {Key::I32(117, 3)}));
  NewManager();  // restores 0x40 before the recorder listens
  ASSERT_EQ(ObrHistoryManager::init(), 0);
  EXPECT_EQ(ObrHistoryManager::init(), obr::kObrErrAlreadyStarted);

  Add<obr::ObrTaskDownload>(0x41, With(Package(), {Key::I32(117, 7)}));
  Add<obr::ObrTaskDownload>(0x42, With(Package(), {Key::I32(117, 8)}));
  Add<obr::ObrTaskDownload>(0x43, With(Package(), {Key::I32(117, 7), Key::I32(120, 1)}));
  Keys upload = With(Base(2, 1, kWaiting), {Key::I32(300, 1), Key::I32(117, 5)});
  obr::ObrTask* up = Add<obr::ObrTaskUpload>(0x44, upload);
  ASSERT_NE(up, nullptr);
  obr::ObrHistoryManager* history = ObrHistoryManager::getInstance();
  history->OnTaskEvent(QUV_PYRK_TASK_EVENT_CHANGED, {0x41, 0x10361});  // finished, run status 4
  history->OnTaskEvent(QUV_PYRK_TASK_EVENT_CHANGED, {0x44, 0x14012});  // upload error
  history->OnTaskEvent(QUV_PYRK_TASK_EVENT_CHANGED, {0x99, 0x10361});  // no such task

  std::vector<obr::ObrHistory::History> down = Records(ObrHistoryManager::kDownloadFolder);
  std::vector<int> ids;
  for (const auto& r : down) ids.push_back(r.taskId);
  std::vector<int> expected = {0x41, 0x42, 0x41};
  ASSERT_EQ(ids, expected);
  std::string got(reinterpret_cast<const char*>(&down.front()), 32);
  EXPECT_EQ(got, Bytes(0x41, 7, 11, kNowTick, 3));
  std::string last(reinterpret_cast<const char*>(&down.back()), 32);
  EXPECT_EQ(last, Bytes(0x41, 7, 3, kNowTick, 1));
  std::vector<obr::ObrHistory::History> ups = Records(ObrHistoryManager::kUploadFolder);
  ASSERT_EQ(ups.size(), 1u);
  std::string upBytes(reinterpret_cast<const char*>(&ups[0]), 32);
  EXPECT_EQ(upBytes, Bytes(0x44, 5, 14, kNowTick, 1));

  // The pending list: nothing fills it; what is added comes out in order, n at a time.
  obr::obrvector<obr::ObrHistoryEvent> out;
  EXPECT_EQ(ObrHistoryManager::get_event(out, 5), 0);
  EXPECT_TRUE(out.empty());
  history->addHistoryEvent({1, 11, 1, 0x41, 7, 1, 0});
  history->addHistoryEvent({2, 3, 1, 0x41, 7, 0, 0});
  EXPECT_EQ(ObrHistoryManager::get_event(out, 0), 0);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(ObrHistoryManager::get_event(out, 1), 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tick, 1u);
  EXPECT_EQ(ObrHistoryManager::get_event(out, 9), 0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].tick, 2u);

  // After term nothing is recorded and the pending list is gone.
  ObrHistoryManager::term();
  EXPECT_EQ(ObrHistoryManager::get_event(out, 1), obr::kObrErrNotStarted);
  Add<obr::ObrTaskDownload>(0x45, With(Package(), {Key::I32(117, 7)}));
  EXPECT_EQ(Records(ObrHistoryManager::kDownloadFolder).size(), expected.size());
}

// ---------------------------------------------------------------------------------------------
// Start, stop, abort

class ServiceTest : public ::testing::Test {
 protected:
  // The network library is up before the service, as the daemon's "Net" row brings it up.
  void SetUp() override { ASSERT_EQ(quvNetInit(), 0); }
  void TearDown() override {
    ActScript::Release();
    quvPyrkTerm();
    platform::clock::Reset();
    obr::ObrUT::clearShutdownRequest();
  }
  // Stores a task folder with its own short-lived heap, as a run before this start left it.
  void Store(int id, const Keys& keys) {
    ASSERT_EQ(obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, "QuvPyrkHeap"), 0);
    ASSERT_EQ(obr::ObrParamBase::init(false), 0);
    {
      obr::ObrParamTransaction t(id);
      ASSERT_EQ(t.open(), 0);
      for (const Key& k : keys) {
        if (k.form == Key::kWide) {
          ASSERT_EQ(t.set(k.key, (unsigned long long)k.number), 0);
        } else if (k.form == Key::kText) {
          ASSERT_EQ(t.set(k.key, k.text.data(), unsigned(k.text.size())), 0);
        } else {
          ASSERT_EQ(t.set(k.key, int(k.number)), 0);
        }
      }
      ASSERT_EQ(t.commit(), 0);
    }
    obr::ObrParamBase::term();
    obr::ObrHeap::term();
  }
  quvtest::TempRoot root_;
};

// Start, a second start refused, stop in reverse, start again: everything built afresh and a
// stored task run; the entry points without a service answer 0x80990002.
TEST_F(ServiceTest, StartStopAndStartAgain) {
  EXPECT_EQ(quvPyrkTerm(), obr::kObrErrNotStarted);
  EXPECT_EQ(quvPyrkAbortAllTask(), obr::kObrErrNotStarted);
  EXPECT_FALSE(obr::ObrHeap::exists());

  ASSERT_EQ(quvPyrkInit(), 0);
  EXPECT_EQ(obr::ObrHeap::getSize(), obr::ObrHeap::kServiceHeapSize);
  EXPECT_NE(obr::ObrJobManager::getInstance(), nullptr);
  EXPECT_TRUE(ObrTaskManager::is_initialized());
  EXPECT_TRUE(ObrHistoryManager::is_initialized());
  EXPECT_TRUE(std::filesystem::is_directory(root_.Path("/user/pyrk/trash")));
  EXPECT_EQ(quvPyrkInit(), obr::kObrErrAlreadyStarted);

  EXPECT_EQ(quvPyrkTerm(), 0);
  EXPECT_TRUE(obr::ObrUT::isShutdownRequested());
  EXPECT_FALSE(ObrHistoryManager::is_initialized());
  EXPECT_FALSE(ObrTaskManager::is_initialized());
  EXPECT_EQ(obr::ObrJobManager::getInstance(), nullptr);
  EXPECT_FALSE(obr::ObrHeap::exists());

  // Again, with a stored task that was running when the service stopped: it runs to its end.
  Store(0x50, Package(6, kRunning));
  ActScript::Set({{.answer = 0}});
  ASSERT_EQ(quvPyrkInit(), 0);
  EXPECT_FALSE(obr::ObrUT::isShutdownRequested());
  QuvPyrkTaskParam param{};
  EXPECT_TRUE(Eventually([&] {
    return ObrTaskManager::get_task_param(0x50, param) == 0 &&
           (param.value >> 8 & 3) == uint32_t(kFinished);
  }));
  EXPECT_EQ(ActScript::Ran(), 1);
}

// Abort: with nothing running it returns after one count; with a task that never stops it
// returns 0 after 20 pauses of 100 ms, the task still running.
TEST_F(ServiceTest, AbortWaitsTwentyPausesForATaskThatNeverStops) {
  platform::clock::SetScale(1e6);  // the pauses pass at once; they are counted
  ASSERT_EQ(quvPyrkInit(), 0);
  uint64_t before = platform::clock::SleepCount();
  EXPECT_EQ(quvPyrkAbortAllTask(), 0);
  EXPECT_EQ(platform::clock::SleepCount(), before);
  EXPECT_TRUE(obr::ObrUT::isShutdownRequested());
  EXPECT_EQ(quvPyrkAbortAllTask(), 0);
  ASSERT_EQ(quvPyrkTerm(), 0);

  std::atomic<bool> started{false}, go{false};
  ActScript::Set({{.during = [&](obr::ObrTask&) {
    started = true;
    while (!go) std::this_thread::yield();
  }}});
  Store(0x51, Package(6, kWaiting));
  ASSERT_EQ(quvPyrkInit(), 0);
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  before = platform::clock::SleepCount();
  EXPECT_EQ(quvPyrkAbortAllTask(), 0);
  EXPECT_EQ(platform::clock::SleepCount() - before, 20u);
  int running = 0;
  EXPECT_EQ(ObrTaskManager::get_active_task_count(running), 0);
  EXPECT_EQ(running, 1);
  go = true;
  EXPECT_EQ(quvPyrkTerm(), 0);
}

}  // namespace
