// The task queue and the task manager against the fake transfer service, on the driven clock: ids,
// the restore of the transfer tasks an earlier run left, the listener, the worker, the handling of
// an image that is already listed, and the manager's life cycle.
#include "update/task_queue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "platform/clock.h"
#include "tests/support/clock_drive.h"
#include "tests/support/other_user.h"
#include "tests/support/pyrk_fake.h"
#include "tests/support/temp_root.h"
#include "update/task_manager.h"
#include "update/update_task_result.h"
#include "update/update_task_test_support.h"

namespace {

using namespace quv::Updater::Update;
using quvtest::FakePyrk;
using quvtest::FakePyrkOp;
using update_test::Eventually;
using update_test::Image;
using update_test::LeftImage;

constexpr uint32_t kStopped = 0;

class TaskQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakePyrk::Get().Reset();
    quvtest::FreezeClock();
  }
  void TearDown() override { FakePyrk::Get().Reset(); }

  // Runs `call` on a thread of its own while the clock moves on in poll-sized steps.
  template <typename Call>
  int DriveUntilDone(Call call) {
    std::atomic<bool> done{false};
    int rc = 0;
    std::thread t([&] {
      rc = call();
      done.store(true);
    });
    bool ended = Eventually([&] {
      platform::clock::Advance(int64_t(kTaskLeaveWaitUs));
      return done.load();
    });
    EXPECT_TRUE(ended);
    t.join();
    return rc;
  }

  quvtest::TempRoot root_;
};

TEST_F(TaskQueueTest, RestoreRebuildsWhatTheServiceLeft) {
  root_.WriteFile("/update/eula.xml", "<eula/>");
  auto left = [](uint32_t run, int32_t source = 0) {
    return FakePyrk::Get().Add(LeftImage(run, source, run + 1));
  };
  int32_t r0 = left(0), r2 = left(2), r3 = left(3), r7 = left(7);
  int32_t r4 = left(4), r5 = left(5);
  quvtest::FakePyrkTask failed = LeftImage(2);
  failed.state = kStopped;
  failed.error = int32_t(0x80990030u);
  int32_t rErr = FakePyrk::Get().Add(failed);
  int32_t rUsb = left(2, 2);
  int32_t r6 = left(6), r9 = left(0);  // beyond the first 8

  TaskQueue queue;
  EXPECT_EQ(queue.Initialize(0), kTaskErrRestore);  // the last record handled: the USB task
  EXPECT_EQ(FakePyrk::Get().Listeners(), 1);
  struct Want {
    int32_t pyrk;
    TaskPhase phase;
    int32_t error;
  };
  const Want want[] = {{r0, kPhaseWaitForDownload, 0},
                       {r2, kPhaseWaitForDownload, 0},
                       {r3, kPhaseGetEula, 0},
                       {r7, kPhaseWaitForEula, 0},
                       {rErr, kPhaseFatalError, 1}};
  ASSERT_EQ(queue.GetTaskCount(), 5);
  for (int id = 1; id <= 5; ++id) {
    SCOPED_TRACE(id);
    const Want& w = want[id - 1];
    TaskInfo info;
    ASSERT_EQ(queue.GetTaskInfo(id, info), 0);
    EXPECT_EQ(info.phase, w.phase);
    EXPECT_EQ(info.requester, kRequesterRestore);
    EXPECT_EQ(info.fileType, kTaskFileTypeSystemImage);
    EXPECT_EQ(info.srcType, kTaskSrcTypeNetwork);
    int error = -2;
    ASSERT_EQ(queue.GetErrorCode(id, &error), 0);
    EXPECT_EQ(error, w.error);
    DownloadTask download;
    ASSERT_EQ(queue.GetDownloadTask(id, download), 0);
    EXPECT_EQ(download.PyrkTaskId(), w.pyrk);
    EXPECT_EQ(download.Title(), "Left");
    ASSERT_EQ(download.Items().size(), 1u);
    EXPECT_EQ(download.Items()[0].Destination(), "/update/UPDATE.DAK");
    EXPECT_EQ(download.Items()[0].Size(), 4096u);
    EXPECT_EQ(download.TotalSize(), 4096u);
  }
  // The waiting USB task was refused and unregistered, the licence file removed; the rest stay.
  EXPECT_EQ(FakePyrk::Get().Unregistered(), std::vector<int32_t>{rUsb});
  EXPECT_FALSE(std::ifstream(root_.Path("/update/eula.xml")).good());
  for (int32_t kept : {r4, r5, r6, r9}) EXPECT_TRUE(FakePyrk::Get().Find(kept)) << kept;
  EXPECT_TRUE(FakePyrk::Get().Notified().empty());
  // The same image offered again matches the restored head task.
  int found = 0;
  DownloadTask::ComparisonResult cmp = DownloadTask::kCompareNone;
  ASSERT_EQ(queue.FindTask(Image({4096}, 1), &found, &cmp), 0);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(cmp, DownloadTask::kCompareEqual);
  // The next task takes the next id; stopping leaves the transfer tasks registered.
  int id = 0;
  ASSERT_EQ(queue.CreateTask(&id), 0);
  EXPECT_EQ(id, 6);
  EXPECT_EQ(queue.Finalize(), 0);
  EXPECT_EQ(FakePyrk::Get().Listeners(), 0);
}

// The licence file goes with a transfer task the start gives up, but in a shared update folder
// (root's, 01777) only when it is the daemon's own: another user's file or empty folder at its
// name keeps its place, owner and bytes, and the start answers as it would without it.
TEST_F(TaskQueueTest, AGivenUpTaskRemovesOnlyALicenceFileOfTheDaemonsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  root_.MakeDir("/update");
  ASSERT_EQ(::chmod(root_.Path("/update").c_str(), 01777), 0);
  const std::string eula = root_.Path("/update/eula.xml");
  enum Kind { kOwnFile, kUsersFile, kUsersFolder };
  for (Kind kind : {kOwnFile, kUsersFile, kUsersFolder}) {
    SCOPED_TRACE(kind);
    FakePyrk::Get().Reset();
    if (kind == kUsersFolder) {
      ASSERT_EQ(::mkdir(eula.c_str(), 0755), 0);
    } else {
      root_.WriteFile("/update/eula.xml", "<eula/>");
    }
    if (kind != kOwnFile) ASSERT_EQ(::lchown(eula.c_str(), quvtest::kOtherUser, 0), 0);
    const int32_t usb = FakePyrk::Get().Add(LeftImage(2, 2));
    TaskQueue queue;
    EXPECT_EQ(queue.Initialize(0), kTaskErrRestore);
    EXPECT_EQ(FakePyrk::Get().Unregistered(), std::vector<int32_t>{usb});
    struct stat st {};
    if (kind == kOwnFile) {
      EXPECT_NE(::lstat(eula.c_str(), &st), 0);
    } else {
      ASSERT_EQ(::lstat(eula.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, quvtest::kOtherUser);
      EXPECT_EQ(S_ISDIR(st.st_mode), kind == kUsersFolder);
      if (kind == kUsersFile) EXPECT_EQ(root_.ReadFile("/update/eula.xml"), "<eula/>");
      std::filesystem::remove(eula);
    }
    EXPECT_EQ(queue.Finalize(), 0);
  }
}

// Transfer tasks that an earlier run left at the end of its road: the download complete (run
// status 3), or stopped with an error. Without the restart their update tasks had ended and gone,
// unregistering them: the rebuilt tasks do the same at once, and an image asked for after the
// restart (of two items, so not matched with the rebuilt one but queued behind it) reaches its
// download phase.
TEST_F(TaskQueueTest, TasksRebuiltAtTheEndOfTheRoadLeaveAndTheNextImageRuns) {
  struct Case {
    const char* what;
    uint32_t run;
    int32_t error;
  };
  for (const Case& c : {Case{"transferred", 3, 0}, Case{"failed", 2, int32_t(0x80990030u)}}) {
    SCOPED_TRACE(c.what);
    FakePyrk::Get().Reset();
    quvtest::FakePyrkTask left = LeftImage(c.run);
    if (c.error != 0) {
      left.state = kStopped;
      left.error = c.error;
    }
    const int32_t pyrk = FakePyrk::Get().Add(left);
    TaskManager m;
    ASSERT_EQ(m.Initialize(), 0);
    int next = 0;
    ASSERT_EQ(m.CreateTask(&next, Image({100, 200})), 0);
    EXPECT_EQ(next, 2);
    EXPECT_TRUE(Eventually([&] {
      TaskPhase phase;
      return m.GetPhase(next, &phase) == 0 && phase == kPhaseWaitForDownload;
    })) << "the next image waits behind the rebuilt task";
    TaskInfo info;
    EXPECT_EQ(m.GetTaskInfo(1, info), kTaskErrNotFound);
    EXPECT_EQ(FakePyrk::Get().Unregistered(), std::vector<int32_t>{pyrk});
    EXPECT_TRUE(FakePyrk::Get().Notified().empty());
    ASSERT_EQ(FakePyrk::Get().Ids().size(), 1u);
    EXPECT_NE(FakePyrk::Get().Ids()[0], pyrk);
    EXPECT_EQ(m.Finalize(), 0);
  }
}

TEST_F(TaskQueueTest, RebootFlagCompletesAReadyImage) {
  int32_t ready = FakePyrk::Get().Add(LeftImage(7));
  TaskQueue queue;
  EXPECT_EQ(queue.Initialize(1), 0);
  EXPECT_EQ(queue.GetTaskCount(), 0);
  ASSERT_EQ(FakePyrk::Get().Notified().size(), 1u);
  EXPECT_EQ(FakePyrk::Get().Notified()[0].taskId, ready);
  EXPECT_EQ(FakePyrk::Get().Notified()[0].event, 0);
  EXPECT_EQ(FakePyrk::Get().Notified()[0].arg, 0);
  (void)queue.Finalize();
}

TEST_F(TaskQueueTest, ListenerCancelsTheTaskOfARemovedTransferTask) {
  int32_t pyrk = FakePyrk::Get().Add(LeftImage(2));
  TaskQueue queue;
  ASSERT_EQ(queue.Initialize(0), 0);
  QuvPyrkTaskEventParam other{pyrk + 100, 0};
  EXPECT_EQ(TaskQueue::pyrkCallbackFunction(QUV_PYRK_TASK_EVENT_REMOVED, &other, &queue), 0);
  EXPECT_EQ(TaskQueue::pyrkCallbackFunction(QUV_PYRK_TASK_EVENT_REMOVED, nullptr, &queue),
            kTaskErrNullArgument);
  EXPECT_EQ(TaskQueue::pyrkCallbackFunction(QUV_PYRK_TASK_EVENT_REMOVED, &other, nullptr),
            kTaskErrNullArgument);
  // The worker runs the restored task, which polls until the service removes its transfer task.
  TaskWorker worker(&queue);
  ASSERT_EQ(worker.Start(), 0);
  ASSERT_TRUE(quvtest::WaitForQuiet(1));
  EXPECT_EQ(queue.GetCurrentTaskId(), 1);
  EXPECT_EQ(FakePyrk::Get().Remove(pyrk), 0);
  ASSERT_TRUE(Eventually([&] { return queue.GetTaskCount() == 0; }));
  EXPECT_EQ(queue.GetCurrentTaskId(), -1);
  EXPECT_EQ(worker.Stop(), 0);
  EXPECT_EQ(queue.Finalize(), 0);
}

TEST_F(TaskQueueTest, FindComparesTheHeadTaskOfTheSameType) {
  TaskQueue queue;
  int first = 0, second = 0;
  ASSERT_EQ(queue.CreateTask(&first), 0);
  EXPECT_EQ(first, 1);
  ASSERT_EQ(queue.SetDownloadTask(first, Image({10}, 5)), 0);
  ASSERT_EQ(queue.CreateTask(&second), 0);
  ASSERT_EQ(queue.SetDownloadTask(second, Image({10}, 9)), 0);
  struct Case {
    uint32_t sdk;
    DownloadTask::ComparisonResult want;
  };
  for (const Case& c :
       {Case{5, DownloadTask::kCompareEqual}, Case{4, DownloadTask::kCompareGreater},
        Case{6, DownloadTask::kCompareSmaller}}) {
    int id = 0;
    DownloadTask::ComparisonResult cmp = DownloadTask::kCompareNone;
    ASSERT_EQ(queue.FindTask(Image({10}, c.sdk), &id, &cmp), 0);
    EXPECT_EQ(id, first);
    EXPECT_EQ(cmp, c.want) << c.sdk;
  }
  int id = 0;
  DownloadTask::ComparisonResult cmp = DownloadTask::kCompareEqual;
  ASSERT_EQ(queue.FindTask(PatchDownloadTask(), &id, &cmp), 0);
  EXPECT_EQ(id, -1);
  EXPECT_EQ(cmp, DownloadTask::kCompareNone);
  EXPECT_EQ(queue.FindTask(Image({10}), nullptr, &cmp), kTaskErrInvalid);
  EXPECT_TRUE(queue.HasDownloadItem(DownloadItem("x", "", 0, 9, 0)));
  EXPECT_FALSE(queue.HasDownloadItem(DownloadItem("x", "", 0, 7, 0)));
  // Cancelling the second leaves it listed until the worker reaches it.
  EXPECT_EQ(queue.CancelTask(second), 0);
  EXPECT_EQ(queue.GetTaskCount(), 2);
  EXPECT_EQ(queue.CancelTask(99), kTaskErrNotFound);
  TaskPhase phase;
  EXPECT_EQ(queue.GetPhase(99, &phase), kTaskErrNotFound);
  EXPECT_EQ(queue.StartTask(99), kTaskErrNotFound);
}

TEST_F(TaskQueueTest, WorkerEndsOnShutdownWithAnEmptyQueue) {
  TaskQueue queue;
  TaskWorker worker(&queue);
  ASSERT_EQ(worker.Start(), 0);
  EXPECT_FALSE(worker.IsBusy());
  EXPECT_EQ(worker.Stop(), 0);
  EXPECT_FALSE(worker.IsAlive());
  TaskWorker none(nullptr);
  EXPECT_FALSE(none.IsBusy());
}

// ---------------------------------------------------------------------------------------------
// The manager.

TEST_F(TaskQueueTest, ManagerRefusesEverythingUntilInitialised) {
  TaskManager m;
  int id = 0;
  TaskInfo info;
  QuvUpsrvUpdateProgressParams p;
  TaskPhase phase;
  int error = 0;
  std::string text;
  const int results[] = {
      m.CreateTask(&id),
      m.CreateTask(&id, Image({1})),
      m.DestroyTask(1),
      m.StartTask(1),
      m.GetTaskInfo(1, info),
      m.GetProgress(1, &p),
      m.GetPhase(1, &phase),
      m.GetErrorCode(1, &error),
      m.GetFeatureList(1, text),
      m.DoUpdate(1),
      m.AcceptEula(1),
      m.GetCurrentTask(&id),
      m.Finalize(),
  };
  for (int rc : results) EXPECT_EQ(rc, kTaskErrNotInitialized);
  EXPECT_EQ(m.GetPhase(1, nullptr), kTaskErrNullArgument);
  EXPECT_EQ(m.GetCurrentTask(nullptr), kTaskErrInvalid);
  EXPECT_FALSE(m.IsBusy());
  EXPECT_FALSE(m.HasDownloadItem(DownloadItem()));
  EXPECT_EQ(m.WaitForTaskCompleted(), 0);
  EXPECT_EQ(m.CreateTask(&id, DownloadTask()), kTaskErrInvalid);

  ASSERT_EQ(m.Initialize(), 0);
  EXPECT_EQ(m.Initialize(), kTaskErrAlreadyInitialized);
  EXPECT_EQ(FakePyrk::Get().Listeners(), 1);
  ASSERT_EQ(m.CreateTask(&id), 0);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(m.GetCurrentTask(&id), 0);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(m.Finalize(), 0);
  EXPECT_EQ(FakePyrk::Get().Listeners(), 0);
  EXPECT_EQ(m.StartTask(1), kTaskErrNotInitialized);
  EXPECT_FALSE(m.IsBusy());
}

TEST_F(TaskQueueTest, UnknownDestroyWaitsOneStep) {
  TaskManager m;
  ASSERT_EQ(m.Initialize(), 0);
  EXPECT_EQ(quvtest::ReturnsAfter(kTaskLeaveWaitUs, [&] { return m.DestroyTask(42); }),
            kTaskErrNotFound);
  EXPECT_EQ(m.Finalize(), 0);
}

TEST_F(TaskQueueTest, ListedImageStaysWhenEqualOrNewerAndIsReplacedWhenOlder) {
  TaskManager m;
  ASSERT_EQ(m.Initialize(), 0);
  int first = 0;
  ASSERT_EQ(m.CreateTask(&first, Image({100}, 5)), 0);
  EXPECT_EQ(first, 1);
  ASSERT_TRUE(Eventually([&] {
    TaskPhase phase;
    return m.GetPhase(first, &phase) == 0 && phase == kPhaseWaitForDownload;
  }));
  DownloadTask listed;
  ASSERT_EQ(m.GetDownloadTask(first, listed), 0);
  int32_t firstPyrk = listed.PyrkTaskId();
  for (uint32_t sdk : {5u, 4u}) {
    int id = 0;
    EXPECT_EQ(m.CreateTask(&id, Image({100}, sdk)), 0);
    EXPECT_EQ(id, first) << sdk;
    EXPECT_EQ(m.GetNumOfTasks(), 1);
  }
  int second = 0;
  EXPECT_EQ(DriveUntilDone([&] { return m.CreateTask(&second, Image({100}, 6)); }), 0);
  EXPECT_EQ(second, 2);
  TaskInfo info;
  EXPECT_EQ(m.GetTaskInfo(first, info), kTaskErrNotFound);
  ASSERT_EQ(m.GetTaskInfo(second, info), 0);
  EXPECT_EQ(info.sdkVersion, 6u);
  EXPECT_NE(info.phase, kPhaseWaitForStart);  // started
  // The old task's transfer task went with it; the new one registers its own.
  ASSERT_TRUE(Eventually([&] { return FakePyrk::Get().Ids().size() == 1; }));
  EXPECT_NE(FakePyrk::Get().Ids()[0], firstPyrk);
  EXPECT_EQ(m.Finalize(), 0);
}

TEST_F(TaskQueueTest, GamePatchGoesToThePatchTasks) {
  TaskManager m;
  ASSERT_EQ(m.Initialize(), 0);
  PatchDownloadTask patch("Game", "");
  patch.Set(QUV_PYRK_TASK_PATCH_TYPE_1, "01.00", "01.05", "T", "C");
  ASSERT_EQ(patch.AddItem(DownloadItem("https://patch/p.pkg", "", 10, 0, 0)), 0);
  int id = 77;
  EXPECT_EQ(m.CreateTask(&id, patch), 0);
  EXPECT_EQ(id, 77);
  EXPECT_EQ(m.GetNumOfTasks(), 0);
  EXPECT_EQ(FakePyrk::Get().Calls(FakePyrkOp::kRegisterPatch), 1);
  EXPECT_EQ(m.Finalize(), 0);
}

TEST_F(TaskQueueTest, FailedStartCancelsTheNewTask) {
  TaskManager m;
  ASSERT_EQ(m.Initialize(), 0);
  int first = 0;
  // A task without a download fails in phase 1 and waits in phase 11 until it is destroyed.
  ASSERT_EQ(m.CreateTask(&first), 0);
  ASSERT_EQ(m.StartTask(first), 0);
  ASSERT_TRUE(Eventually([&] {
    TaskPhase phase;
    return m.GetPhase(first, &phase) == 0 && phase == kPhaseFatalError;
  }));
  EXPECT_EQ(m.StartTask(first), kTaskErrPhase);
  EXPECT_EQ(DriveUntilDone([&] { return m.DestroyTask(first); }), 0);
  EXPECT_EQ(m.GetNumOfTasks(), 0);
  EXPECT_EQ(m.Finalize(), 0);
}

TEST_F(TaskQueueTest, WaitsEndWhenTheManagerIsFinalised) {
  TaskManager m;
  ASSERT_EQ(m.Initialize(), 0);
  int head = 0, behind = 0;
  ASSERT_EQ(m.CreateTask(&head, Image({100}, 5)), 0);
  ASSERT_TRUE(Eventually([&] {
    TaskPhase phase;
    return m.GetPhase(head, &phase) == 0 && phase == kPhaseWaitForDownload;
  }));
  ASSERT_EQ(m.CreateTask(&behind), 0);
  std::atomic<bool> done{false};
  int rc = 0;
  std::thread destroyer([&] {
    rc = m.DestroyTask(behind);  // the head task keeps the worker: this waits
    done.store(true);
  });
  ASSERT_TRUE(quvtest::WaitForQuiet(2));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(m.Finalize(), 0);
  ASSERT_TRUE(Eventually([&] {
    platform::clock::Advance(int64_t(kTaskLeaveWaitUs));
    return done.load();
  }));
  destroyer.join();
  EXPECT_EQ(rc, kTaskErrNotInitialized);
  // The stop cancelled the head task, which the worker deleted with its transfer task.
  EXPECT_EQ(FakePyrk::Get().Ids().size(), 0u);
}

}  // namespace
