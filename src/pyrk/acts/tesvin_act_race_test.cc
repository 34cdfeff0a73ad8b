// Queries of the game side against the end of the Tesvin act's run: threads ask the task for
// estimates and transfer status without pause while acts set up, publish their state and
// calculator, find nothing to do and go. No query may run in a calculator, a context or a state
// that is gone (AddressSanitizer, and ThreadSanitizer in its build); each answer is a state's or
// "no state".
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "pyrk/acts/obr_act_tesvin.h"
#include "pyrk/acts/tesvin_act_support.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/tasks/obr_task_result.h"
#include "pyrk/tasks/obr_task_tesvin.h"
#include "tests/support/clock_drive.h"
#include "tests/support/tesvin_package.h"

namespace {

using quvtest::TesvinSplitPackage;
using tasktest::Key;
using tesvinacttest::Bytes;

class TesvinActRaceTest : public tesvinacttest::TesvinActFixture {};

TEST_F(TesvinActRaceTest, QueriesRaceTheEndOfRuns) {
  TesvinSplitPackage p = TesvinSplitPackage::Build(5);
  // Nothing is ever requested: the manifest's pieces point nowhere.
  p.package.manifest =
      "{\"numberOfSplitFiles\": 1, \"pieces\": [{\"url\": \"http://127.0.0.1:9/pkg\", "
      "\"fileOffset\": 0, \"fileSize\": " +
      std::to_string(p.package.bytes.size()) + "}]}";
  p.package.url = "http://127.0.0.1:9/pkg";
  WriteLocal(p, false);
  // Every chunk already there: each run sets up, publishes, finds no entry and ends.
  auto task = Restored<obr::ObrTaskTesvin>(
      3, tasktest::With(tesvinacttest::TaskKeys(p, false), {Key::Text(404, Bytes({3, 3, 3, 3}))}));
  ASSERT_TRUE(task);

  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, bad{0};
  std::vector<std::thread> askers;
  for (int t = 0; t < 3; ++t) {
    askers.emplace_back([&, t] {
      obr::obrvector<uint16_t> ids;
      ids.push_back(uint16_t(t));
      while (!stop.load()) {
        long long seconds = 0;
        unsigned long long done = 0, total = 0;
        int a = task->getEta(ids, seconds);
        int b = task->GetTransferStatus(ids, done, total);
        for (int rc : {a, b}) {
          if (rc == 0) {
            answered.fetch_add(1);
          } else if (rc != obr::kTesvinErrNoState) {
            bad.fetch_add(1);
          }
        }
      }
    });
  }
  for (int run = 0; run < 40; ++run) {
    std::unique_ptr<obr::ObrAct> act(task->createNewActor());
    act->attachToTask();
    EXPECT_EQ(act->execute(), obr::kObrActStopQuietly);
    act->detachFromTask();
    act.reset();
  }
  stop = true;
  for (std::thread& t : askers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_FALSE(task->hasTesvin());
}

// The retry pause ends at the first change of a flag, on a standing clock too. A driven clock's
// wait runs in slices of real time, and a change whose wake-up comes while the waiter takes its
// mutex back after a slice reaches no waiter: the pause must see the change itself, or it waits
// until the clock moves (for good on a standing clock, the act never ending at a cancel). Changes
// are made at random points of the slices, so that some meet a slice's end.
class TesvinConditionTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::clock::Reset(); }
};

TEST_F(TesvinConditionTest, AChangeEndsThePauseAtAnyPointOfItsWait) {
  quvtest::FreezeClock();
  std::mt19937 random(20261216);
  std::uniform_int_distribution<int> within(0, 6000);
  int stuck = 0;
  for (int round = 0; round < 400 && stuck == 0; ++round) {
    obr::ObrActTesvin::Condition condition;
    condition.ClearModified();
    std::atomic<bool> done{false};
    std::thread waiter([&] {
      condition.Wait(obr::ObrActTesvin::kRetryPauseMs);
      done = true;
    });
    ASSERT_TRUE(quvtest::WaitForQuiet(1));
    std::this_thread::sleep_for(std::chrono::microseconds(within(random)));
    if (round % 2 == 0) {
      condition.Cancel();
    } else {
      condition.Suspend();
    }
    if (!quvtest::WaitForDone(done)) {
      ++stuck;
      // The pause's own time ends it, so that the thread can be joined.
      platform::clock::Advance(int64_t(obr::ObrActTesvin::kRetryPauseMs) * 1000);
    }
    waiter.join();
  }
  EXPECT_EQ(stuck, 0) << "a pause missed the change that should have ended it";
}

}  // namespace
