// Queries of the game side against the end of the Tesvin act's run: threads ask the task for
// estimates and transfer status without pause while acts set up, publish their state and
// calculator, find nothing to do and go. No query may run in a calculator, a context or a state
// that is gone (AddressSanitizer, and ThreadSanitizer in its build); each answer is a state's or
// "no state".
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "pyrk/acts/obr_act_tesvin.h"
#include "pyrk/acts/tesvin_act_support.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/tasks/obr_task_result.h"
#include "pyrk/tasks/obr_task_tesvin.h"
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

}  // namespace
