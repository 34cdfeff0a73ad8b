// The service's general C calls: pointer checks (nothing written), the service down, outputs
// copied only on success, the bounded text copy, the bitmap readings' clearing, the host
// registration, and the life of a truncate handle.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "json/string.h"
#include "platform/statfs.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/service/manager_test_support.h"
#include "pyrk/service/obr_job_manager.h"
#include "pyrk/service/quv_pyrk.h"
#include "pyrk/tasks/obr_task_download.h"
#include "pyrk/tasks/obr_task_result.h"
#include "tests/support/log_capture.h"
#include "tests/support/other_user.h"
#include "tests/support/planted.h"

namespace {

using namespace tasktest;
using managertest::ManagerFixture;
using obr::ObrTaskDownload;

constexpr int32_t kBad = obr::kObrErrInvalidArgument;
constexpr int32_t kDown = obr::kObrErrNotStarted;
constexpr int32_t kNone = obr::kObrErrNoSuchTask;
constexpr unsigned char kFill = 0xA5;

class ApiTest : public ManagerFixture {};

// Each call with a null pointer it checks: kObrErrInvalidArgument, nothing written.
TEST_F(ApiTest, NullPointers) {
  QuvPyrkTaskProgress progress;
  std::memset(&progress, kFill, sizeof(progress));
  QuvPyrkTaskProgress before = progress;
  char buffer[8] = "abcdefg";
  size_t length = 77;
  int32_t id = 55;
  QuvPyrkDownloadParam param{};
  QuvPyrkTesvinVuxBitmapInfo info;
  std::memset(&info, kFill, sizeof(info));
  struct Case {
    const char* name;
    int32_t rc;
  } cases[] = {
      {"active count", quvPyrkGetActiveTaskCount(nullptr)},
      {"text buffer",
       quvPyrkGetTaskInfoValueString(1, QUV_PYRK_TASK_INFO_TITLE_ID, nullptr, 8, &length)},
      {"text size 0",
       quvPyrkGetTaskInfoValueString(1, QUV_PYRK_TASK_INFO_TITLE_ID, buffer, 0, &length)},
      {"text length",
       quvPyrkGetTaskInfoValueStringIndex(1, 0, QUV_PYRK_TASK_INFO_TITLE_ID, buffer, 8, nullptr)},
      {"progress", quvPyrkGetTaskProgress(1, nullptr)},
      {"progress content id", quvPyrkGetTaskProgressByContentId(nullptr, &progress)},
      {"progress record", quvPyrkGetTaskProgressByContentId(kContentId, nullptr)},
      {"host record", quvPyrkTesvinRegisterTaskHost(nullptr, &id)},
      {"host id", quvPyrkTesvinRegisterTaskHost(&param, nullptr)},
      {"snapshot title", quvPyrkTesvinSnapshotByTitleId(nullptr, "/user/x")},
      {"snapshot destination", quvPyrkTesvinSnapshotByTitleId(kTitleId, nullptr)},
      {"bitmap title", quvPyrkTesvinGetVuxBitmapInfo(nullptr, &info, &info, &info, &info)},
      {"truncate request", quvPyrkFsUtilTruncate(nullptr, nullptr)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.rc, kBad) << c.name;
  EXPECT_EQ(std::memcmp(&progress, &before, sizeof(progress)), 0);
  EXPECT_STREQ(buffer, "abcdefg");
  EXPECT_EQ(length, 77u);
  EXPECT_EQ(id, 55);
  for (size_t i = 0; i < sizeof(info); ++i) {
    ASSERT_EQ(reinterpret_cast<unsigned char*>(&info)[i], kFill) << i;
  }
  EXPECT_EQ(quvPyrkTesvinRegisterTaskHost(&param, &id), obr::kTesvinErrRefused);
  EXPECT_EQ(id, 55);
}

// With the service down every forwarding call answers kObrErrNotStarted and writes nothing.
TEST_F(ApiTest, ServiceDown) {
  DropManager();
  int32_t count = 9, user = 9;
  long long value = 9;
  QuvPyrkTaskParam param{9};
  char buffer[4] = {'x', 'x', 'x', 'x'};
  size_t length = 9;
  QuvPyrkTaskProgress progress{};
  QuvPyrkFsUtilTruncateParam truncate{"/user/pyrk/t", 1, nullptr, nullptr};
  QuvPyrkFsUtilHandle handle = nullptr;
  quv::Json::String request("{\"data\":{}}"), response;
  int32_t results[] = {
      quvPyrkGetActiveTaskCount(&count),
      quvPyrkGetTaskUserId(1, &user),
      quvPyrkGetTaskInfoValueInt(1, QUV_PYRK_TASK_INFO_TOTAL_SIZE, &value),
      quvPyrkGetTaskInfoValueIntIndex(1, 3, QUV_PYRK_TASK_INFO_ITEM_SIZE, &value),
      quvPyrkGetTaskParam(1, &param),
      quvPyrkGetTaskInfoValueString(1, QUV_PYRK_TASK_INFO_TITLE_ID, buffer, 4, &length),
      quvPyrkGetTaskProgress(1, &progress),
      quvPyrkGetTaskProgressByContentId(kContentId, &progress),
      quvPyrkStartTask(1),
      quvPyrkStartTaskAll(),
      quvPyrkStopTask(1),
      quvPyrkStopTaskAll(),
      quvPyrkUnregisterTask(1),
      quvPyrkUnregisterTaskAll(nullptr),
      quvPyrkRequestTaskLock(1),
      quvPyrkRequestTaskUnlock(1),
      quvPyrkNotifyEvent(QUV_PYRK_NOTIFY_EVENT_COMPLETED, 1, 0),
      quvPyrkNotifyGameDiscInserted(kTitleId),
      quvPyrkNotifyGameDiscEjected(kTitleId),
      quvPyrkNotifyGameStartBoot(kTitleId, QUV_PYRK_GAME_BOOT_TYPE_2),
      quvPyrkNotifyGameStopBoot(kTitleId, QUV_PYRK_GAME_BOOT_TYPE_2),
      quvPyrkNotifyGameWillResume(kTitleId, QUV_PYRK_GAME_BOOT_TYPE_2),
      quvPyrkNotifyGameSuspended(kTitleId, QUV_PYRK_GAME_BOOT_TYPE_2),
      quvPyrkNotifyGameWillDelete(kTitleId),
      quvPyrkTesvinSetupChunkInfo("a", "b"),
      quvPyrkTesvinSnapshotByTitleId(kTitleId, "/user/x"),
      quvPyrkFsUtilTruncate(&truncate, &handle),
      quvPyrkSyncCall(QUV_PYRK_API_IS_FULL_QUEUE, request, response),
  };
  for (size_t i = 0; i < std::size(results); ++i) EXPECT_EQ(results[i], kDown) << i;
  EXPECT_EQ(count + user, 18);
  EXPECT_EQ(value, 9);
  EXPECT_EQ(param.value, 9u);
  EXPECT_EQ(std::string(buffer, 4), "xxxx");
  EXPECT_EQ(length, 9u);
  EXPECT_EQ(handle, nullptr);
  EXPECT_TRUE(response.empty());
  // The system is ready with or without the service.
  EXPECT_EQ(quvPyrkNotifySystemReady(), 0);
}

// Outputs are copied only when the manager answers exactly 0.
TEST_F(ApiTest, OutputsOnSuccessOnly) {
  Add<ObrTaskDownload>(1, With(Image(), {Key::U64(123, 5000000000u)}));
  Add<ObrTaskDownload>(3, With(Package(8), {Key::I32(117, 3)}));
  long long value = 7;
  EXPECT_EQ(quvPyrkGetTaskInfoValueInt(2, QUV_PYRK_TASK_INFO_TOTAL_SIZE, &value), kNone);
  EXPECT_EQ(value, 7);
  EXPECT_EQ(quvPyrkGetTaskInfoValueInt(1, QUV_PYRK_TASK_INFO_TITLE_ID, &value), kBad);
  EXPECT_EQ(value, 7);
  EXPECT_EQ(quvPyrkGetTaskInfoValueInt(1, QUV_PYRK_TASK_INFO_TOTAL_SIZE, &value), 0);
  EXPECT_EQ(value, 5000000000LL);
  EXPECT_EQ(quvPyrkGetTaskInfoValueIntIndex(1, 32, QUV_PYRK_TASK_INFO_ITEM_SIZE, &value), kBad);
  EXPECT_EQ(value, 5000000000LL);
  int32_t user = 9;
  EXPECT_EQ(quvPyrkGetTaskUserId(2, &user), kNone);
  EXPECT_EQ(user, 9);
  EXPECT_EQ(quvPyrkGetTaskUserId(3, &user), 0);
  EXPECT_EQ(user, 3);
  QuvPyrkTaskParam param{0xDEAD};
  EXPECT_EQ(quvPyrkGetTaskParam(2, &param), kNone);
  EXPECT_EQ(param.value, 0xDEADu);
  EXPECT_EQ(quvPyrkGetTaskParam(1, &param), 0);
  EXPECT_EQ(param.value & 0xFFu, 1u | 5u << 4);
  int32_t count = -1;
  EXPECT_EQ(quvPyrkGetActiveTaskCount(&count), 0);
  EXPECT_EQ(count, 0);
  QuvPyrkTaskProgress progress{};
  EXPECT_EQ(quvPyrkGetTaskProgress(1, &progress), 0);
  EXPECT_EQ(progress.status >> 5 & 0xF, 5u);
  EXPECT_EQ(quvPyrkRequestTaskLock(1), 0);
  EXPECT_EQ(quvPyrkRequestTaskUnlock(1), 0);
  EXPECT_EQ(quvPyrkRequestTaskLock(2), kNone);
  EXPECT_EQ(quvPyrkTesvinSetupChunkInfo("a", "b"), obr::kObrErrNotSupported);
}

// The bounded copy: a text as long as the buffer or longer fills it unterminated; a shorter one
// is terminated, the rest of the buffer untouched; a failure writes nothing.
TEST_F(ApiTest, TextCopy) {
  Add<ObrTaskDownload>(1, With(Package(8), {Key::Text(306, "ABCD12345X")}));
  struct Case {
    size_t size;
    size_t length;
    std::string buffer;
  } cases[] = {
      {4, 4, "ABCD" + std::string(60, char(kFill))},
      {10, 10, "ABCD12345X" + std::string(54, char(kFill))},
      {11, 10, "ABCD12345X" + std::string(1, '\0') + std::string(53, char(kFill))},
      {64, 10, "ABCD12345X" + std::string(1, '\0') + std::string(53, char(kFill))},
  };
  for (const Case& c : cases) {
    char buffer[64];
    std::memset(buffer, kFill, sizeof(buffer));
    size_t length = 0;
    EXPECT_EQ(
        quvPyrkGetTaskInfoValueString(1, QUV_PYRK_TASK_INFO_UPLOAD_TEXT, buffer, c.size, &length),
        0);
    EXPECT_EQ(length, c.length) << c.size;
    EXPECT_EQ(std::string(buffer, 64), c.buffer) << c.size;
  }
  char buffer[8] = "abcdefg";
  size_t length = 5;
  EXPECT_EQ(
      quvPyrkGetTaskInfoValueStringIndex(2, 0, QUV_PYRK_TASK_INFO_TITLE_ID, buffer, 8, &length),
      kNone);
  EXPECT_EQ(quvPyrkGetTaskInfoValueString(1, QUV_PYRK_TASK_INFO_TOTAL_SIZE, buffer, 8, &length),
            kBad);
  EXPECT_STREQ(buffer, "abcdefg");
  EXPECT_EQ(length, 5u);
}

// The three bitmap readings clear bytes 0 to 3 and 8 to 155 of each record given, not 4 to 7.
TEST_F(ApiTest, BitmapReadingsClear) {
  QuvPyrkTesvinVuxBitmapInfo records[4];
  auto check = [&](const QuvPyrkTesvinVuxBitmapInfo& r) {
    auto* bytes = reinterpret_cast<const unsigned char*>(&r);
    for (size_t i = 0; i < sizeof(r); ++i) {
      ASSERT_EQ(bytes[i], i >= 4 && i < 8 ? kFill : 0) << i;
    }
  };
  for (int form = 0; form < 3; ++form) {
    std::memset(records, kFill, sizeof(records));
    int32_t rc = form == 0   ? quvPyrkTesvinGetVuxBitmapInfo(kTitleId, &records[0], nullptr,
                                                             &records[2], nullptr)
                 : form == 1 ? quvPyrkTesvinGetVuxBitmapInfoToMountHdd(
                                   nullptr, &records[0], nullptr, &records[2], nullptr)
                             : quvPyrkTesvinGetVuxBitmapInfoToMountDisc(
                                   nullptr, nullptr, &records[0], nullptr, &records[2], nullptr);
    EXPECT_EQ(rc, 0);
    check(records[0]);
    check(records[2]);
    auto* untouched = reinterpret_cast<const unsigned char*>(&records[1]);
    for (size_t i = 0; i < sizeof(records[1]); ++i) ASSERT_EQ(untouched[i], kFill);
  }
}

// Only files of the application, patch and update folders are emptied and sized: the settings, a
// credential file, links (at the name or at a folder), FIFOs, folders and paths that climb out
// are refused before any job is made, and every one of them keeps its bytes; so is a file in a
// folder that others can write.
TEST_F(ApiTest, TruncateRefusesWhatIsNotAPackageOrImageFile) {
  ASSERT_EQ(obr::ObrJobManager::init(), 0);
  platform::SetStatFsOverride({1, 100ull << 30});
  quvtest::PlantedTargets outside;
  const std::string victim = outside.File("victim", "host bytes");
  outside.File("app.pkg", "a host file in a folder");
  root_.WriteFile("/etc/yolcore.conf", "settings");
  root_.WriteFile("/user/home/00000004/qon/account.dat", "credentials", 0600);
  root_.WriteFile("/user/pyrk/task/00000001/d0.pdb", "a task's database");
  root_.WriteFile("/user/app/ABCD12345/app.pkg", "package bytes");
  quvtest::PlantLink(root_.Path("/user/app/ABCD12345/link.pkg"), victim);
  quvtest::PlantLink(root_.Path("/user/app/LINKED"), outside.dir());
  quvtest::PlantLink(root_.Path("/update/conf.img"), root_.Path("/etc/yolcore.conf"));
  ASSERT_EQ(::mkfifo(root_.Path("/update/fifo.img").c_str(), 0600), 0);
  root_.MakeDir("/user/patch");
  ASSERT_EQ(::link(root_.Path("/user/home/00000004/qon/account.dat").c_str(),
                   root_.Path("/user/patch/account.dat").c_str()),
            0);
  auto callback = [](int, void*) {};
  for (const char* path : {"/etc/yolcore.conf", "/user/home/00000004/qon/account.dat",
                           "/user/pyrk/task/00000001/d0.pdb", "/user/app/ABCD12345/link.pkg",
                           "/user/app/LINKED/app.pkg", "/update/conf.img", "/update/fifo.img",
                           "/user/patch/account.dat", "/user/app/ABCD12345", "/user/app/",
                           "/user/app/../etc/yolcore.conf"}) {
    SCOPED_TRACE(path);
    QuvPyrkFsUtilTruncateParam request{path, 10, callback, nullptr};
    QuvPyrkFsUtilHandle handle = nullptr;
    EXPECT_EQ(quvPyrkFsUtilTruncate(&request, &handle), kBad);
    EXPECT_EQ(handle, nullptr);
  }
  EXPECT_EQ(root_.ReadFile("/etc/yolcore.conf"), "settings");
  EXPECT_EQ(root_.ReadFile("/user/home/00000004/qon/account.dat"), "credentials");
  EXPECT_EQ(root_.ReadFile("/user/pyrk/task/00000001/d0.pdb"), "a task's database");
  EXPECT_EQ(outside.Changes(), "");
  // A package file in a folder that others can write (without the sticky bit) is not the
  // service's to size.
  QuvPyrkFsUtilHandle handle = nullptr;
  root_.WriteFile("/user/app/EFGH67890/app.pkg", "package bytes");
  ASSERT_EQ(::chmod(root_.Path("/user/app/EFGH67890").c_str(), 0777), 0);
  QuvPyrkFsUtilTruncateParam open{"/user/app/EFGH67890/app.pkg", 10, callback, nullptr};
  EXPECT_EQ(quvPyrkFsUtilTruncate(&open, &handle), int32_t(0x80020001u));
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(root_.ReadFile("/user/app/EFGH67890/app.pkg"), "package bytes");
  // A package file is emptied at once (the sizing itself is not available here).
  QuvPyrkFsUtilTruncateParam request{"/user/app/ABCD12345/app.pkg", 10, callback, nullptr};
  ASSERT_EQ(quvPyrkFsUtilTruncate(&request, &handle), 0);
  EXPECT_EQ(root_.ReadFile("/user/app/ABCD12345/app.pkg"), "");
  EXPECT_EQ(quvPyrkFsUtilCancel(handle), 0);
  EXPECT_EQ(quvPyrkFsUtilClose(handle), 0);
  obr::ObrJobManager::term();
  platform::ClearStatFsOverride();
}

// In the shared application, patch and update folders (root's, 01777) another user's file is
// never emptied: the request is refused with 0x80020001 and a line naming the file, which keeps
// its owner and bytes; the service's own file beside it is emptied as anywhere, and a name not
// taken yet is made, empty, as the service's own.
TEST_F(ApiTest, TruncateLeavesAnotherUsersFileInASharedFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  ASSERT_EQ(obr::ObrJobManager::init(), 0);
  platform::SetStatFsOverride({1, 100ull << 30});
  auto callback = [](int, void*) {};
  for (const char* path : {"/update/notes.img", "/user/app/notes.txt", "/user/patch/diary.txt"}) {
    SCOPED_TRACE(path);
    const std::string folder = std::filesystem::path(path).parent_path().string();
    const std::string mine = folder + "/mine.pkg";
    root_.WriteFile(path, "another user's bytes");
    root_.WriteFile(mine, "the service's bytes");
    ASSERT_EQ(::chmod(root_.Path(folder).c_str(), 01777), 0);
    ASSERT_EQ(::chown(root_.Path(path).c_str(), quvtest::kOtherUser, quvtest::kOtherUser), 0);
    quvtest::LogCapture log;
    QuvPyrkFsUtilTruncateParam request{path, 10, callback, nullptr};
    QuvPyrkFsUtilHandle handle = nullptr;
    EXPECT_EQ(quvPyrkFsUtilTruncate(&request, &handle), int32_t(0x80020001u));
    EXPECT_EQ(handle, nullptr);
    EXPECT_TRUE(log.Contains(std::string("file ") + path + " refused: another user owns it"))
        << log.Text();
    struct stat st {};
    ASSERT_EQ(::lstat(root_.Path(path).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, quvtest::kOtherUser);
    EXPECT_EQ(root_.ReadFile(path), "another user's bytes");
    QuvPyrkFsUtilTruncateParam own{mine.c_str(), 10, callback, nullptr};
    ASSERT_EQ(quvPyrkFsUtilTruncate(&own, &handle), 0);
    EXPECT_EQ(root_.ReadFile(mine), "");
    EXPECT_EQ(quvPyrkFsUtilClose(handle), 0);
    const std::string fresh = folder + "/fresh.pkg";
    QuvPyrkFsUtilTruncateParam missing{fresh.c_str(), 10, callback, nullptr};
    ASSERT_EQ(quvPyrkFsUtilTruncate(&missing, &handle), 0);
    ASSERT_EQ(::lstat(root_.Path(fresh).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(quvPyrkFsUtilClose(handle), 0);
  }
  obr::ObrJobManager::term();
  platform::ClearStatFsOverride();
}

// A truncate handle: handed out once the job manager takes the job, its callback called once,
// cancelled and closed; null handles answer 0.
TEST_F(ApiTest, TruncateHandle) {
  EXPECT_EQ(quvPyrkFsUtilCancel(nullptr), 0);
  EXPECT_EQ(quvPyrkFsUtilClose(nullptr), 0);
  ASSERT_EQ(obr::ObrJobManager::init(), 0);
  platform::SetStatFsOverride({1, 100ull << 30});
  struct Done {
    std::mutex mutex;
    std::condition_variable cond;
    int calls = 0;
    int result = 1;
  } done;
  auto callback = [](int result, void* user) {
    auto* d = static_cast<Done*>(user);
    std::lock_guard<std::mutex> lock(d->mutex);
    ++d->calls;
    d->result = result;
    d->cond.notify_all();
  };
  root_.WriteFile("/user/app/ABCD12345/app.pkg", "old package bytes");
  QuvPyrkFsUtilTruncateParam request{"/user/app/ABCD12345/app.pkg", 10, callback, &done};
  QuvPyrkFsUtilHandle handle = nullptr;
  QuvPyrkFsUtilTruncateParam noPath{nullptr, 10, callback, &done};
  EXPECT_EQ(quvPyrkFsUtilTruncate(&noPath, &handle), kBad);
  EXPECT_EQ(quvPyrkFsUtilTruncate(&request, nullptr), kBad);
  EXPECT_EQ(handle, nullptr);
  ASSERT_EQ(quvPyrkFsUtilTruncate(&request, &handle), 0);
  ASSERT_NE(handle, nullptr);
  {
    std::unique_lock<std::mutex> lock(done.mutex);
    ASSERT_TRUE(done.cond.wait_for(lock, std::chrono::seconds(30), [&] { return done.calls; }));
  }
  // Sizing a file is not supported here; the job ran and reported it.
  EXPECT_EQ(done.result, obr::kObrErrNotSupported);
  EXPECT_EQ(quvPyrkFsUtilCancel(handle), 0);
  EXPECT_EQ(quvPyrkFsUtilCancel(handle), 0);
  EXPECT_EQ(quvPyrkFsUtilClose(handle), 0);
  EXPECT_EQ(done.calls, 1);
  obr::ObrJobManager::term();
  platform::ClearStatFsOverride();
}

}  // namespace

namespace {

// The update service's two events on a transferred image: ready (run status 7), then completed
// (finished at run status 4); out of order each is refused.
TEST_F(ApiTest, ImageEvents) {
  Add<ObrTaskDownload>(1, With(Without(Image(0), 109), {Key::I32(109, 3)}));
  QuvPyrkTaskProgress progress{};
  auto runState = [&] {
    EXPECT_EQ(quvPyrkGetTaskProgress(1, &progress), 0);
    return progress.status >> 2 & 0x7;
  };
  ASSERT_EQ(runState(), 3u);
  EXPECT_EQ(quvPyrkNotifyEvent(QUV_PYRK_NOTIFY_EVENT_COMPLETED, 1, 0), obr::kObrErrInvalidState);
  EXPECT_EQ(quvPyrkNotifyEvent(QUV_PYRK_NOTIFY_EVENT_IMAGE_READY, 1, 0), 0);
  EXPECT_EQ(runState(), 7u);
  EXPECT_EQ(quvPyrkNotifyEvent(QUV_PYRK_NOTIFY_EVENT_IMAGE_READY, 1, 0), obr::kObrErrInvalidState);
  EXPECT_EQ(quvPyrkNotifyEvent(QUV_PYRK_NOTIFY_EVENT_COMPLETED, 1, 0), 0);
  EXPECT_EQ(runState(), 4u);
  EXPECT_EQ(progress.status & 0x3, 3u);
  EXPECT_EQ(quvPyrkNotifyEvent(QUV_PYRK_NOTIFY_EVENT_IGNORED, 99, 0), 0);
  EXPECT_EQ(quvPyrkNotifyEvent(QUV_PYRK_NOTIFY_EVENT_COMPLETED, 99, 0), kNone);
}

}  // namespace
