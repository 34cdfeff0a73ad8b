// A process killed while it restores the stored tasks at start-up (at random moments, and at every
// step on the disk) loses nothing: each restart restores the same tasks, each once, and the tasks
// that were running come back waiting.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>

#include "platform/durable.h"
#include "pyrk/service/crash_test_support.h"
#include "pyrk/service/manager_test_support.h"
#include "tests/support/crash_child.h"

namespace {

using namespace tasktest;
using quvtest::CrashChild;

using managertest::EveryStep;

class RestoreCrashTest : public managertest::ManagerFixture {
 protected:
  static constexpr int kTasks = 200;
  static constexpr int kFirst = 0x1000;

  // Downloads, uploads and Tesvin tasks (within the queues' limits); every fourth task was
  // running, every fourth waiting, every fourth finished, every fourth stopped with an error; one
  // in ten is marked for deletion and never comes back.
  void StoreAll() {
    for (int i = 0; i < kTasks; ++i) StoreOne(i);
  }
  void StoreOne(int i) {
    static const int kStates[] = {kRunning, kWaiting, kFinished, kStopped};
    int state = kStates[i % 4];
    int result = state == kStopped ? int(0x80990023u) : 0;
    Keys keys;
    if (i < 40) {
      keys =
          With(Base(1, 6, state, result), {Key::Text(116, kContentId), Key::Text(124, kTitleId)});
    } else if (i < 80) {
      keys = With(Base(2, 1, state, result), {Key::I32(300, 1), Key::I32(117, 5)});
    } else {
      keys = With(Tesvin(2, state), {Key::I32(104, result)});
    }
    if (i % 10 == 9) keys.push_back(Key::I32(130, 1));
    WriteTask(kFirst + i, keys);
  }
  // What the restart queued, by id, with the count of entries for each.
  std::map<int, int> Queued() { return managertest::QueuedTasks(*manager_); }
  void ExpectRestart(const std::string& what) {
    SCOPED_TRACE(what);
    NewManager();
    std::map<int, int> queued = Queued();
    std::set<int> ids;
    for (const auto& [id, count] : queued) {
      EXPECT_EQ(count, 1) << "task " << std::hex << id << " queued twice";
      ids.insert(id);
    }
    EXPECT_EQ(ids, expected_);
    for (int i = 0; i < kTasks; i += 4) {
      if (expected_.count(kFirst + i)) {
        EXPECT_EQ(Int(kFirst + i, 101), kWaiting) << i;
      }
    }
    DropManager();
  }
  // The child: a start-up restore, again and again, each after the last one's manager went.
  static void RestoreForever() {
    for (;;) {
      int rc = obr::ObrTaskManager::initialize(false);
      if (rc != 0) CrashChild::Fail("initialize: " + std::to_string(rc));
      CrashChild::Ack(uint64_t(1));
      obr::ObrTaskManager::shutdown();
    }
  }

  std::set<int> expected_;
};

TEST_F(RestoreCrashTest, KilledWhileRestoringLosesNothing) {
  DropManager();
  StoreAll();
  for (int i = 0; i < kTasks; ++i) {
    if (i % 10 != 9) expected_.insert(kFirst + i);
  }
  const unsigned seed = std::random_device()();
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  // A restore of the 200 folders takes some milliseconds; the running tasks' rewrites make
  // about 6 steps on the disk each.
  std::uniform_int_distribution<int64_t> delay(0, 60000);
  std::uniform_int_distribution<int> step(1, 300);

  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("random round " + std::to_string(round) + ", seed " + std::to_string(seed));
    // The running tasks are running again for each round, so the restore has their rewrites to do.
    for (int i = 0; i < kTasks; i += 4) StoreOne(i);
    quvtest::CrashResult r = CrashChild::KillAfter(&RestoreForever, delay(rng));
    ASSERT_TRUE(r.failure.empty()) << r.failure;
    ExpectRestart("after a kill at a random moment");
  }
  for (int round = 0; round < 20; ++round) {
    int nth = step(rng);
    SCOPED_TRACE("step " + std::to_string(nth) + ", seed " + std::to_string(seed));
    for (int i = 0; i < kTasks; i += 4) StoreOne(i);
    quvtest::CrashResult r = CrashChild::KillAt(
        [] {
          platform::durable::SetStepHook(&EveryStep);
          RestoreForever();
        },
        "step", nth);
    ASSERT_TRUE(r.reached);
    ASSERT_TRUE(r.Crashed()) << r.failure;
    ExpectRestart("after a kill at a step on the disk");
  }
  NewManager();
}

}  // namespace
