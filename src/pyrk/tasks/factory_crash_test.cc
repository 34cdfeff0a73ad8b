// A process killed while it registers tasks leaves every task folder a complete restorable task,
// marked deleted, or without a current database copy; and no id is ever given out twice, across
// any number of restarts.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>

#include "platform/durable.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/tasks/factory_test_support.h"
#include "tests/support/crash_child.h"

namespace {

using factorytest::Golden;
using quvtest::CrashChild;

// Every step on the disk, before and after it, is a point where the child can be killed.
void EveryStep(platform::durable::Step, const std::string&, bool, int) {
  CrashChild::Point("step");
}

class FactoryCrashTest : public factorytest::FactoryFixture {
 protected:
  // Every key of the fixture's system-image record.
  std::vector<Golden> ImageKeys() const {
    return {Golden::W(100, 1),
            Golden::W(107, 5),
            Golden::W(101, 1),
            Golden::W(120, 0),
            Golden::W(102, 0),
            Golden::W(104, 0),
            Golden::D(108, 0),
            Golden::W(109, 0),
            Golden::W(114, 0),
            Golden::D(118, Now()),
            Golden::W(129, 0),
            Golden::W(500, 2),
            Golden::W(501, 0),
            Golden::W(112, 0),
            Golden::D(5002, 1000),
            Golden::D(5003, 0),
            Golden::T(5000, "http://update.example/a.img"),
            Golden::T(5001, "/update/a.img"),
            Golden::W(5011, 11),
            Golden::W(5012, 12),
            Golden::D(5034, 2000),
            Golden::D(5035, 0),
            Golden::T(5032, "https://update.example/b.img"),
            Golden::T(5033, "/update/b.img"),
            Golden::W(5043, 21),
            Golden::W(5044, 22),
            Golden::D(123, 3000),
            Golden::D(122, 0)};
  }
};

TEST_F(FactoryCrashTest, KilledWhileRegistering) {
  root_.MakeDir("/update");
  const unsigned seed = std::random_device()();
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  // A registration takes a dozen steps on the disk, so the kills fall within its first three.
  std::uniform_int_distribution<int> step(1, 36);

  std::set<int> given;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
    quvtest::CrashResult r = CrashChild::KillAt(
        [&] {
          platform::durable::SetStepHook(&EveryStep);
          // A fresh start: the child's factory knows nothing of the ids given out before.
          obr::ObrTaskFactory factory(*broadcaster_);
          for (;;) {
            obr::ObrTask* task = nullptr;
            int rc = factory.CreateNewTaskDownloadDak(dak_.record, task);
            if (rc != 0) CrashChild::Fail("registration failed: " + std::to_string(rc));
            int id = task->getTaskId();
            task->Release();
            CrashChild::Ack(uint64_t(id));
          }
        },
        "step", step(rng));
    ASSERT_TRUE(r.reached);
    ASSERT_TRUE(r.Crashed()) << r.failure;
    std::set<int> acked;
    for (const std::string& ack : r.acks) {
      int id = std::stoi(ack);
      EXPECT_TRUE(given.insert(id).second) << "id " << id << " given out twice";
      acked.insert(id);
    }

    // The restart: every folder is one of three things.
    for (const auto& entry : std::filesystem::directory_iterator(root_.Path("/user/pyrk/task"))) {
      const int id = int(std::stoul(entry.path().filename().string(), nullptr, 16));
      SCOPED_TRACE("task " + std::to_string(id));
      if (Exists(id, "delete")) continue;
      obr::ObrTask* task = nullptr;
      int rc = factory_->RestoreTask(id, task, true);
      if (rc == 0) {
        task->Release();
        ExpectKeys(id, ImageKeys());
        continue;
      }
      // Killed before its commit: it was never reported, and nothing can restore it.
      EXPECT_FALSE(acked.count(id)) << "a registered task does not restore: " << std::hex << rc;
      obr::ObrParamExtraction ex(id);
      EXPECT_NE(ex.open(), 0);
    }
  }
  EXPECT_FALSE(given.empty());
  // After the last restart the next registration takes a new id too.
  int id = Register();
  EXPECT_FALSE(given.count(id)) << id;
}

}  // namespace
