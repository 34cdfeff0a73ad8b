// Helpers of the update tasks' tests: image tasks of the fake transfer service, a run of
// Task::DoTask on a thread of its own, and bounded waits for what another thread does.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/clock.h"
#include "tests/support/clock_drive.h"
#include "tests/support/pyrk_fake.h"
#include "update/download_task.h"
#include "update/update_task.h"

namespace update_test {

using quv::Updater::Update::DakDownloadTask;
using quv::Updater::Update::DownloadItem;

// Waits (real time, bounded by a generous limit) until `pred` holds.
inline bool Eventually(const std::function<bool()>& pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A system image of the items given (sizes) from the network (`base`), into "/update/".
inline DakDownloadTask Image(std::initializer_list<uint64_t> sizes, uint32_t sdk = 0x01050000,
                             const std::string& base = "http://cdn.example") {
  DakDownloadTask t("System Software", "");
  int n = 0;
  for (uint64_t size : sizes) {
    std::string name = "/update/PART" + std::to_string(n++) + ".DAK";
    EXPECT_EQ(t.AddItem(DownloadItem((base + name).c_str(), name.c_str(), size, sdk, 1)), 0);
  }
  return t;
}

// A system-image transfer task as an earlier run left it.
inline quvtest::FakePyrkTask LeftImage(uint32_t run, int32_t sourceType = 0, uint32_t sdk = 1) {
  quvtest::FakePyrkTask t;
  t.subType = QUV_PYRK_TASK_SUB_TYPE_DAK;
  t.sourceType = sourceType;
  t.title = "Left";
  const char* src = sourceType == 2 ? "/mnt/usb/UPDATE.DAK" : "http://cdn.example/UPDATE.DAK";
  t.items.push_back({src, "/update/UPDATE.DAK", 4096, 1, sdk});
  t.state = 2;
  t.run = run;
  return t;
}

// Task::DoTask on a thread of its own.
class TaskRun {
 public:
  explicit TaskRun(quv::Updater::Update::Task& task)
      : thread_([this, &task] {
          rc_ = task.DoTask();
          done_.store(true);
        }) {}
  ~TaskRun() {
    if (thread_.joinable()) thread_.join();
  }
  // The run's result once it has ended (fails the test when it does not end).
  int Result() {
    EXPECT_TRUE(quvtest::WaitForDone(done_)) << "the run does not end";
    if (thread_.joinable()) thread_.join();
    return rc_;
  }
  bool Done() const { return done_.load(); }

 private:
  std::atomic<bool> done_{false};
  int rc_ = 0;
  std::thread thread_;
};

}  // namespace update_test
