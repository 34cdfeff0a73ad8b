// The emulated-content act and the install-speed handler, on a driven clock: the handler's pauses
// take one second each, the act without a state ends at once with its error line, and with one
// it sets the stored mask, holds its worker and ends within a second of a cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/clock.h"
#include "pyrk/acts/obr_act.h"
#include "pyrk/acts/obr_act_tesvin_emu.h"
#include "pyrk/acts/obr_tesvin_install_speed_handler.h"
#include "pyrk/acts/obr_tesvin_state.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/tasks/obr_task_result.h"
#include "pyrk/tasks/task_test_support.h"
#include "tests/support/clock_drive.h"
#include "tests/support/log_capture.h"
#include "tests/support/netctl_state.h"
#include "tests/support/tesvin_listener_double.h"

namespace {

using obr::ObrTaskTesvin;
using obr::ObrTesvinState;
using tasktest::Key;
using tasktest::Tesvin;
using tasktest::With;

class TesvinEmuTest : public tasktest::TaskFixtureBase {
 protected:
  // The acts' library waits for the network through connection control's query: the tests'
  // stand-in answers it (the emulated act never asks).
  void SetUp() override {
    TaskFixtureBase::SetUp();
    quvtest::SetNetCtlState(3);
  }

  // The task's act as a worker makes it: created for the task and attached to it.
  std::unique_ptr<obr::ObrAct> MakeAct(ObrTaskTesvin& task) {
    std::unique_ptr<obr::ObrAct> act(task.createNewActor());
    if (act) act->attachToTask();
    return act;
  }
  static void Drop(std::unique_ptr<obr::ObrAct>& act) {
    act->detachFromTask();
    act.reset();
  }
};

TEST_F(TesvinEmuTest, PacingTakesASecondEveryTime) {
  ObrTesvinState state;
  obr::ObrTesvinInstallSpeedHandler handler(state);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(quvtest::ReturnsAfter(1000000, [&] { return handler.TrySuspend(); }), 0);
  }
  EXPECT_EQ(quvtest::ReturnsAfter(1000000, [&] { return handler.DoSuspend(); }), 0);
  EXPECT_EQ(handler.Initialize() | handler.Suspend() | handler.Resume() | handler.Cancel() |
                handler.Finalize(),
            0);
}

TEST_F(TesvinEmuTest, WithoutAStateTheRunEndsAtOnce) {
  auto task = Restored<ObrTaskTesvin>(3, With(Tesvin(3), {Key::U64(403, 5)}));
  ASSERT_TRUE(task);
  std::unique_ptr<obr::ObrAct> act = MakeAct(*task);
  ASSERT_TRUE(act);
  EXPECT_NE(dynamic_cast<obr::ObrActTesvinEmu*>(act.get()), nullptr);
  quvtest::LogCapture log;
  EXPECT_EQ(act->execute(), obr::kObrErrFailed);
  EXPECT_TRUE(act->isPending());
  EXPECT_EQ(log.Text(), "[PYRK] ERROR [1006][34]\n");
  Drop(act);
}

TEST_F(TesvinEmuTest, AStoredMaskOfZeroIsRefused) {
  auto task = Restored<ObrTaskTesvin>(3, With(Tesvin(3), {Key::U64(403, 0)}));
  ASSERT_TRUE(task);
  ObrTesvinState state;
  task->linkTesvin(state);
  std::unique_ptr<obr::ObrAct> act = MakeAct(*task);
  EXPECT_EQ(act->execute(), obr::kTesvinErrInvalidArgument);
  Drop(act);
  // No mask stored at all: the database's answer.
  auto bare = Restored<ObrTaskTesvin>(4, Tesvin(3));
  bare->linkTesvin(state);
  act = MakeAct(*bare);
  EXPECT_EQ(act->execute(), obr::kObrErrKeyAbsent);
  Drop(act);
  task->unlinkTesvin();
  bare->unlinkTesvin();
}

TEST_F(TesvinEmuTest, HoldsItsWorkerUntilCancelledWithinASecond) {
  auto task = Restored<ObrTaskTesvin>(3, With(Tesvin(3), {Key::U64(403, 0x24)}));
  ASSERT_TRUE(task);
  ObrTesvinState state;
  quvtest::TesvinListenerDouble listener(false);
  state.addListener(listener);
  task->linkTesvin(state);
  std::unique_ptr<obr::ObrAct> act = MakeAct(*task);

  quvtest::FreezeClock();
  const int baseline = platform::clock::TimedWaiters();
  std::atomic<bool> done{false};
  int rc = 0;
  std::thread worker([&] {
    rc = act->execute();
    done = true;
  });
  // Five seconds of pauses: the act runs on.
  for (int s = 0; s < 5; ++s) {
    ASSERT_TRUE(quvtest::WaitForTimedWaiter(baseline, done));
    ASSERT_FALSE(done.load());
    platform::clock::Advance(1000000);
    ASSERT_TRUE(quvtest::WaitForQuiet(baseline + 1));
  }
  EXPECT_EQ(state.getLanguageMask(), 0x24u);
  // The act listens while it runs: a speed change reaches it as well as the test's listener.
  EXPECT_EQ(state.setInstallSpeed(0), 0);
  // Cancelled in the middle of a pause: the run ends when that pause does.
  ASSERT_EQ(task->Cancel(), 0);
  platform::clock::Advance(999999);
  ASSERT_TRUE(quvtest::WaitForQuiet(baseline + 1));
  EXPECT_FALSE(done.load());
  platform::clock::Advance(1);
  ASSERT_TRUE(quvtest::WaitForDone(done));
  worker.join();
  EXPECT_EQ(rc, obr::kObrErrCanceled);
  Drop(act);
  task->unlinkTesvin();
  EXPECT_EQ(listener.Names(), (std::vector<std::string>{"mask", "speed 0"}));
  state.removeListener(listener);
}

}  // namespace
