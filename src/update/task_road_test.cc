// An update task with the real transfer service and nginx: a two-item system image downloaded
// into "/update/", the daemon killed (SIGKILL, in a child process) while the task waits for the
// download in phase 2, then the service and the task manager started again in this process. The
// task is rebuilt from the service's stored task, the download resumes where it stopped (a Range
// request), the task ends its run in phase 3 with the service reporting the transfer complete,
// its transfer task is unregistered, and both files stay with the served bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/libnet/quv_net.h"
#include "pyrk/service/quv_pyrk.h"
#include "tests/support/crash_child.h"
#include "tests/support/netctl_state.h"
#include "tests/support/peers.h"
#include "tests/support/temp_root.h"
#include "update/task_manager.h"
#include "update/update_task_result.h"
#include "update/update_task_test_support.h"

namespace {

using namespace quv::Updater::Update;
using update_test::Eventually;

constexpr size_t kFirst = 6 * 1024 * 1024;
constexpr size_t kSecond = 3 * 1024 * 1024;
// The child is killed once this much of the image has arrived: the service has stored the offset
// of the first item (every MiB) by then.
constexpr uint64_t kKillAfter = 3 * 1024 * 1024;

std::string Bytes(size_t size, uint64_t seed) {
  std::string data(size, '\0');
  std::mt19937_64 words(seed);
  for (size_t at = 0; at + 8 <= size; at += 8) {
    uint64_t w = words() ^ at;
    std::memcpy(data.data() + at, &w, 8);
  }
  return data;
}

// What the transfer service reported of the removed tasks: id and task word. The update task
// leaves the manager's list before its last reference goes, and only that unregisters its
// transfer task: a removal is waited for by its report, never by the list.
struct Removals {
  std::mutex mutex;
  std::condition_variable reported;
  std::vector<QuvPyrkTaskEventParam> seen;
  static int Listener(QuvPyrkTaskEventMsg msg, const QuvPyrkTaskEventParam* param, void* user) {
    if (msg != QUV_PYRK_TASK_EVENT_REMOVED) return 0;
    auto* self = static_cast<Removals*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->seen.push_back(*param);
    self->reported.notify_all();
    return 0;
  }
  // Waits for the first report (a minute at most: a removal that never comes fails the test).
  bool WaitForOne(std::unique_lock<std::mutex>& lock) {
    return reported.wait_for(lock, std::chrono::minutes(1), [&] { return !seen.empty(); });
  }
};

class TaskRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_.Path("/update"));
    quvtest::SetNetCtlState(3);
    ASSERT_TRUE(web_.StartNginx("limit_rate 2m; access_log ranges.log ranges;",
                                "log_format ranges '$request_method $uri $http_range $status';"))
        << web_.why();
    first_ = Bytes(kFirst, 1);
    second_ = Bytes(kSecond, 2);
    web_.WriteFile("www/DROMUPDATE0.DAK", first_);
    web_.WriteFile("www/DROMUPDATE1.DAK", second_);
  }
  void TearDown() override { (void)quvPyrkTerm(); }

  DakDownloadTask TwoItems() const {
    std::string base = "http://127.0.0.1:" + std::to_string(web_.port());
    DakDownloadTask image("System Software", "");
    EXPECT_EQ(image.AddItem(DownloadItem((base + "/DROMUPDATE0.DAK").c_str(),
                                         "/update/DROMUPDATE0.DAK", kFirst, 0x01050000, 1)),
              0);
    EXPECT_EQ(image.AddItem(DownloadItem((base + "/DROMUPDATE1.DAK").c_str(),
                                         "/update/DROMUPDATE1.DAK", kSecond, 0x01050000, 1)),
              0);
    return image;
  }

  quvtest::TempRoot root_;
  quvtest::Peer web_;
  std::string first_, second_;
};

TEST_F(TaskRoadTest, KilledInPhase2ResumesAfterTheRestart) {
  DakDownloadTask image = TwoItems();
  quvtest::CrashResult killed = quvtest::CrashChild::KillAt(
      [&] {
        if (quvNetInit() != 0 || quvPyrkInit() != 0) quvtest::CrashChild::Fail("no service");
        TaskManager m;
        if (m.Initialize() != 0) quvtest::CrashChild::Fail("no task manager");
        int id = -1;
        if (int rc = m.CreateTask(&id, image); rc != 0) {
          quvtest::CrashChild::Fail("create: " + std::to_string(rc));
        }
        for (;;) {
          TaskPhase phase = kPhaseWaitForStart;
          QuvUpsrvUpdateProgressParams p{};
          if (m.GetPhase(id, &phase) != 0 || phase > kPhaseWaitForDownload) {
            quvtest::CrashChild::Fail("the task left phase 2 before the kill");
          }
          if (phase == kPhaseWaitForDownload && m.GetProgress(id, &p) == 0 &&
              p.transferred >= kKillAfter) {
            quvtest::CrashChild::Point("downloading");
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      },
      "downloading", 1, 120000000);
  ASSERT_TRUE(killed.reached) << killed.failure;
  ASSERT_TRUE(killed.Crashed()) << killed.failure;

  // The restart: the service restores its task, the manager rebuilds the update task from it.
  ASSERT_EQ(quvNetInit(), 0);
  ASSERT_EQ(quvPyrkInit(), 0);
  Removals removals;
  ASSERT_EQ(quvPyrkDownloadRegisterEventCallback(&Removals::Listener, &removals), 0);
  TaskManager m;
  ASSERT_EQ(m.Initialize(), 0);
  TaskInfo info;
  int rc = m.GetTaskInfo(1, info);
  if (rc == 0) {
    EXPECT_EQ(info.requester, kRequesterRestore);
    EXPECT_EQ(info.fileType, kTaskFileTypeSystemImage);
    EXPECT_LE(info.phase, kPhaseGetEula);
  } else {
    EXPECT_EQ(rc, kTaskErrNotFound);  // already through: the removal below tells
  }
  ASSERT_TRUE(Eventually([&] { return m.GetNumOfTasks() == 0; })) << "the task does not end";
  {
    std::unique_lock<std::mutex> lock(removals.mutex);
    ASSERT_TRUE(removals.WaitForOne(lock)) << "no removal reported";
    ASSERT_EQ(removals.seen.size(), 1u);
    EXPECT_EQ((removals.seen[0].param >> 14) & 7, uint32_t(QUV_PYRK_TASK_RUN_STATE_TRANSFERRED))
        << "removed before the service reported the transfer complete";
  }
  uint32_t count = 9;
  QuvPyrkQueryTaskResult results[8];
  ASSERT_EQ(
      quvPyrkDownloadQueryTask(0, 8, QUV_PYRK_TASK_SUB_TYPE_DAK, QUV_PYRK_TASK_SORT_ORDER_QUEUE,
                               QUV_PYRK_TASK_FILTER_ALL, &count, results),
      0);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(quvtest::ReadHostFile(root_.Path("/update/DROMUPDATE0.DAK")) == first_);
  EXPECT_TRUE(quvtest::ReadHostFile(root_.Path("/update/DROMUPDATE1.DAK")) == second_);
  // The run after the restart asked for the rest of the first item, not for the whole image
  // again: one request of each item from its start, and one from a later offset; once the second
  // item's answer came, the first one was asked for on the condition that it changed (its check
  // against a new version; nginx answers 304). (nginx logs the killed request when it notices the
  // closed connection, so the order of the lines says nothing.)
  std::istringstream log(quvtest::ReadHostFile(web_.dir() + "/ranges.log"));
  int whole0 = 0, whole1 = 0, resumed = 0, checks = 0;
  for (std::string line; std::getline(log, line);) {
    if (line == "GET /DROMUPDATE0.DAK - 200") ++whole0;
    if (line == "GET /DROMUPDATE1.DAK - 200") ++whole1;
    if (line == "GET /DROMUPDATE0.DAK - 304") ++checks;
    if (line.rfind("GET /DROMUPDATE0.DAK bytes=", 0) == 0 &&
        line.rfind("GET /DROMUPDATE0.DAK bytes=0- ", 0) != 0) {
      ++resumed;
    }
  }
  EXPECT_EQ(whole0, 1) << quvtest::ReadHostFile(web_.dir() + "/ranges.log");
  EXPECT_EQ(resumed, 1) << quvtest::ReadHostFile(web_.dir() + "/ranges.log");
  EXPECT_EQ(whole1, 1) << quvtest::ReadHostFile(web_.dir() + "/ranges.log");
  EXPECT_EQ(checks, 1) << quvtest::ReadHostFile(web_.dir() + "/ranges.log");
  EXPECT_EQ(m.Finalize(), 0);
  (void)quvPyrkDownloadUnregisterEventCallback(&Removals::Listener, &removals);
}

}  // namespace
