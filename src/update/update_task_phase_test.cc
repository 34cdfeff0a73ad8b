// The phase machine of one update task against the fake transfer service, on the driven clock:
// start and cancel, the registration after the clean-up of queued images, the polled progress
// until the service reports the transfer complete, failures of each step, and the progress
// queries.
#include <gtest/gtest.h>

#include <memory>

#include "platform/clock.h"
#include "tests/support/clock_drive.h"
#include "tests/support/pyrk_fake.h"
#include "update/update_task.h"
#include "update/update_task_result.h"
#include "update/update_task_test_support.h"

namespace {

using namespace quv::Updater::Update;
using quvtest::FakePyrk;
using quvtest::FakePyrkOp;
using update_test::Eventually;
using update_test::Image;
using update_test::TaskRun;

constexpr uint32_t kRunning = 2;
constexpr uint32_t kStopped = 0;
constexpr uint32_t kWaiting = 1;

class TaskPhaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakePyrk::Get().Reset();
    quvtest::FreezeClock();
  }
  void TearDown() override { FakePyrk::Get().Reset(); }

  // A started task of the image given.
  std::unique_ptr<Task> Started(const DownloadTask& image) {
    auto task = std::make_unique<Task>(1);
    task->SetDownloadTask(image);
    EXPECT_EQ(task->Start(), 0);
    return task;
  }
  // The run polls: one more poll happens when the clock moves by the period.
  void Poll() {
    platform::clock::Advance(int64_t(kDownloadPollMs) * 1000);
    ASSERT_TRUE(quvtest::WaitForQuiet(1));
  }
  static QuvUpsrvUpdateProgressParams Stored(Task& task, TaskPhase phase) {
    QuvUpsrvUpdateProgressParams p{};
    EXPECT_EQ(task.GetProgress(phase, &p), 0);
    return p;
  }
};

TEST_F(TaskPhaseTest, CancelBeforeStartRegistersNothing) {
  Task task(1);
  task.SetDownloadTask(Image({100}));
  EXPECT_EQ(task.Cancel(), 0);
  EXPECT_EQ(task.Cancel(), 0);
  EXPECT_EQ(task.Start(), kTaskErrCanceled);
  EXPECT_EQ(task.DoUpdate(), kTaskErrCanceled);
  EXPECT_EQ(task.DoTask(), kTaskErrCanceled);
  EXPECT_EQ(FakePyrk::Get().Calls(FakePyrkOp::kRegisterDak), 0);
  EXPECT_EQ(task.GetPhase(), kPhaseWaitForStart);
}

TEST_F(TaskPhaseTest, WaitingForStartEndsWithCancel) {
  Task task(1);
  TaskRun run(task);
  ASSERT_TRUE(Eventually([&] { return task.IsBusy(); }));
  EXPECT_EQ(task.Cancel(), 0);
  EXPECT_EQ(run.Result(), kTaskErrCanceled);
  EXPECT_FALSE(task.IsBusy());
}

TEST_F(TaskPhaseTest, StartAndDoUpdateOnlyInTheirPhases) {
  Task task(1);
  EXPECT_EQ(task.DoUpdate(), kTaskErrPhase);
  EXPECT_EQ(task.Start(), 0);
  EXPECT_EQ(task.Start(), kTaskErrPhase);
  EXPECT_EQ(task.GetPhase(), kPhaseStartDownload);
  // Phase 0 is marked complete when left.
  QuvUpsrvUpdateProgressParams p = Stored(task, kPhaseWaitForStart);
  EXPECT_EQ(p.ratio, 1.0f);
  EXPECT_EQ(p.remainingSec, 0);
}

TEST_F(TaskPhaseTest, CompletedDownloadEndsInPhase3AndTheDeletionUnregisters) {
  // An older image queued in the service goes before the new one is registered.
  int32_t old = FakePyrk::Get().Add(update_test::LeftImage(kRunning));
  auto task = Started(Image({600, 400}));
  TaskRun run(*task);
  ASSERT_TRUE(quvtest::WaitForQuiet(1));
  EXPECT_EQ(FakePyrk::Get().Unregistered(), std::vector<int32_t>{old});
  int32_t id = task->GetPyrkTaskId();
  ASSERT_NE(id, -1);
  auto registered = FakePyrk::Get().Find(id);
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->icon, "");
  EXPECT_EQ(registered->title, "System Software");
  EXPECT_EQ(registered->totalSize, 1000u);
  ASSERT_EQ(registered->items.size(), 2u);
  EXPECT_EQ(registered->items[1].destination, "/update/PART1.DAK");
  EXPECT_EQ(task->GetPhase(), kPhaseWaitForDownload);

  // Half way: the ratio of the bytes.
  FakePyrk::Get().SetProgress(id, kRunning, 2, 500);
  Poll();
  EXPECT_FLOAT_EQ(Stored(*task, kPhaseWaitForDownload).ratio, 0.5f);
  QuvUpsrvUpdateProgressParams live{};
  EXPECT_EQ(task->GetProgress(&live), 0);
  EXPECT_FLOAT_EQ(live.ratio, 0.5f);
  EXPECT_EQ(live.transferred, 500u);
  EXPECT_EQ(live.total, 1000u);
  // Every byte in, but the service still transferring: not done.
  FakePyrk::Get().SetProgress(id, kRunning, 2, 1000);
  Poll();
  EXPECT_FLOAT_EQ(Stored(*task, kPhaseWaitForDownload).ratio, 0.99f);
  EXPECT_EQ(task->GetPhase(), kPhaseWaitForDownload);
  EXPECT_FALSE(run.Done());
  // The service reports the transfer done.
  FakePyrk::Get().SetProgress(id, kStopped, 3, 1000);
  platform::clock::Advance(int64_t(kDownloadPollMs) * 1000);
  EXPECT_EQ(run.Result(), 0);
  EXPECT_EQ(task->GetPhase(), kPhaseGetEula);
  QuvUpsrvUpdateProgressParams done = Stored(*task, kPhaseWaitForDownload);
  EXPECT_EQ(done.ratio, 1.0f);
  EXPECT_EQ(done.remainingSec, 0);
  EXPECT_EQ(task->GetErrorCode(), 0);
  task.reset();
  EXPECT_EQ(FakePyrk::Get().Unregistered(), (std::vector<int32_t>{old, id}));
}

TEST_F(TaskPhaseTest, WaitingWithNoTotalKeepsTheRatio) {
  auto task = Started(Image({1000}));
  TaskRun run(*task);
  ASSERT_TRUE(quvtest::WaitForQuiet(1));
  int32_t id = task->GetPyrkTaskId();
  FakePyrk::Get().SetProgress(id, kRunning, 2, 250);
  Poll();
  EXPECT_FLOAT_EQ(Stored(*task, kPhaseWaitForDownload).ratio, 0.25f);
  // The service knows no total while it waits in run status 1: the ratio stays.
  FakePyrk::Get().SetTotal(id, 0);
  FakePyrk::Get().SetProgress(id, kWaiting, 1, 0);
  Poll();
  EXPECT_FLOAT_EQ(Stored(*task, kPhaseWaitForDownload).ratio, 0.25f);
  // Waiting in run status 2 reads 0.
  FakePyrk::Get().SetProgress(id, kWaiting, 2, 0);
  Poll();
  EXPECT_FLOAT_EQ(Stored(*task, kPhaseWaitForDownload).ratio, 0.0f);
  // The service removes the transfer task: the run ends at once, cancelled.
  EXPECT_EQ(FakePyrk::Get().Remove(id), 0);
  task->Cancel();
  EXPECT_EQ(run.Result(), kTaskErrCanceled);
}

TEST_F(TaskPhaseTest, ServiceStopWithAnErrorEndsTheRunInPhase2) {
  auto task = Started(Image({1000}));
  TaskRun run(*task);
  ASSERT_TRUE(quvtest::WaitForQuiet(1));
  constexpr int32_t kStopError = int32_t(0x80990030u);
  FakePyrk::Get().SetProgress(task->GetPyrkTaskId(), kStopped, 2, 100, kStopError);
  platform::clock::Advance(int64_t(kDownloadPollMs) * 1000);
  EXPECT_EQ(run.Result(), kStopError);
  EXPECT_EQ(task->GetPhase(), kPhaseWaitForDownload);
  EXPECT_EQ(task->GetErrorCode(), 0);
  EXPECT_TRUE(FakePyrk::Get().Notified().empty());
}

TEST_F(TaskPhaseTest, Phase1FailuresMoveToPhase11AndWaitForCancel) {
  struct Case {
    const char* what;
    std::function<DownloadTask()> image;
    std::function<void()> arrange;
    int32_t error;
    size_t unregistered;  // queued images removed before the failure
  };
  PatchDownloadTask patch("Game", "");
  ASSERT_EQ(patch.AddItem(DownloadItem("https://patch/p.pkg", "", 10, 0, 0)), 0);
  const Case cases[] = {
      {"a game patch", [&] { return patch; }, [] {}, kTaskErrInvalid, 0},
      {"an item over 2^31 bytes", [] { return Image({(1ULL << 31) + 1}); }, [] {},
       quvtest::kPyrkErrInvalidArgument, 0},
      {"the second queued image cannot be removed", [] { return Image({100}); },
       [] {
         FakePyrk::Get().Add(update_test::LeftImage(kRunning));
         int32_t second = FakePyrk::Get().Add(update_test::LeftImage(kRunning));
         FakePyrk::Get().Fail(FakePyrkOp::kUnregister, int32_t(0x80990017u), second);
       },
       int32_t(0x80990017u), 1},
      {"the query fails", [] { return Image({100}); },
       [] { FakePyrk::Get().Fail(FakePyrkOp::kQuery, int32_t(0x80990002u)); }, int32_t(0x80990002u),
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakePyrk::Get().Reset();
    c.arrange();
    auto task = Started(c.image());
    TaskRun run(*task);
    ASSERT_TRUE(Eventually([&] { return task->GetPhase() == kPhaseFatalError; }));
    EXPECT_EQ(task->GetErrorCode(), c.error);
    EXPECT_FALSE(run.Done());
    EXPECT_EQ(task->GetPyrkTaskId(), -1);
    task->Cancel();
    EXPECT_EQ(run.Result(), kTaskErrCanceled);
    EXPECT_EQ(FakePyrk::Get().Calls(FakePyrkOp::kRegisterPatch), 0);
    EXPECT_TRUE(FakePyrk::Get().Notified().empty());
    EXPECT_EQ(Stored(*task, kPhaseStartDownload).ratio, 1.0f);
    EXPECT_EQ(FakePyrk::Get().Unregistered().size(), c.unregistered);
  }
}

// A task rebuilt at the end of an earlier run's road: its download complete (phase 3), or its
// transfer task stopped with an error (phase 11, error 1). Its run ends at once, as the run that
// reached that end did, without a notification; its deletion unregisters the transfer task.
TEST_F(TaskPhaseTest, RestoredTaskAtTheEndOfTheRoadEndsItsRunAtOnce) {
  struct Case {
    TaskPhase phase;
    int32_t error;
    int result;
  };
  for (const Case& c : {Case{kPhaseGetEula, 0, 0}, Case{kPhaseFatalError, 1, kTaskErrCanceled}}) {
    SCOPED_TRACE(c.phase);
    FakePyrk::Get().Reset();
    int32_t id = FakePyrk::Get().Add(update_test::LeftImage(c.phase == kPhaseGetEula ? 3 : 2));
    auto task = std::make_unique<Task>(1);
    DownloadTask image = Image({100});
    image.SetPyrkTaskId(id);
    task->SetDownloadTask(image);
    task->Restore(c.phase, c.error);
    TaskRun run(*task);
    const bool ended = Eventually([&] { return run.Done(); });
    EXPECT_TRUE(ended) << "the run waits for good";
    if (!ended) task->Cancel();
    const int rc = run.Result();
    if (ended) {
      EXPECT_EQ(rc, c.result);
    }
    EXPECT_FALSE(task->IsBusy());
    EXPECT_EQ(task->GetPhase(), c.phase);
    EXPECT_EQ(task->GetErrorCode(), c.error);
    EXPECT_TRUE(FakePyrk::Get().Notified().empty());
    EXPECT_TRUE(FakePyrk::Get().Unregistered().empty());
    task.reset();
    EXPECT_EQ(FakePyrk::Get().Unregistered(), std::vector<int32_t>{id});
  }
}

TEST_F(TaskPhaseTest, RestoredReadyTaskWaitsAndPhase8KeepsItsTransferTask) {
  int32_t id = FakePyrk::Get().Add(update_test::LeftImage(7));
  auto task = std::make_unique<Task>(1);
  DownloadTask image = Image({100});
  image.SetPyrkTaskId(id);
  task->SetDownloadTask(image);
  task->Restore(kPhaseWaitForEula, 0);
  TaskRun run(*task);
  ASSERT_TRUE(Eventually([&] { return task->IsBusy(); }));
  QuvUpsrvUpdateProgressParams p{0.5f, 9, 11, 22};
  EXPECT_EQ(task->GetProgress(&p), 0);
  EXPECT_EQ(p.ratio, 1.0f);
  EXPECT_EQ(p.remainingSec, 0);
  EXPECT_EQ(p.transferred, 11u);
  EXPECT_EQ(task->DoUpdate(), kTaskErrPhase);
  EXPECT_EQ(task->DoTask(kPhaseWaitForReboot), 0);
  task->Cancel();
  EXPECT_EQ(run.Result(), kTaskErrCanceled);
  // A task waiting for the reboot leaves its transfer task to the update.
  task->Restore(kPhaseWaitForReboot, 0);
  task.reset();
  EXPECT_TRUE(FakePyrk::Get().Unregistered().empty());
}

TEST_F(TaskPhaseTest, ProgressQueriesRefuseBadArguments) {
  Task task(1);
  QuvUpsrvUpdateProgressParams p{0.25f, 3, 4, 5};
  EXPECT_EQ(task.GetProgress(static_cast<TaskPhase>(12), &p), kTaskErrNullArgument);
  EXPECT_EQ(task.GetProgress(static_cast<TaskPhase>(-1), &p), kTaskErrNullArgument);
  EXPECT_EQ(task.GetProgress(kPhaseWaitForStart, nullptr), kTaskErrNullArgument);
  EXPECT_EQ(task.GetProgress(nullptr), kTaskErrNullArgument);
  EXPECT_EQ(task.GetProgress(kPhaseWriteDakImage, &p), 0);
  EXPECT_EQ(p.ratio, 0.25f);
  EXPECT_EQ(p.total, 5u);
  EXPECT_EQ(task.GetProgress(&p), 0);
  EXPECT_EQ(p.ratio, 0.0f);
  bool eula = false;
  EXPECT_EQ(task.IsEulaReuired(&eula), 0);
  EXPECT_TRUE(eula);
}

}  // namespace
