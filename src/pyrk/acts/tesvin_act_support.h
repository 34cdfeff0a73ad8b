// What the Tesvin act's tests share: a task whose package (and patch) nginx serves in pieces,
// the act made and run on a worker thread of the test's, and the daemon's clock moved one pause
// at a time: one second each time the worker begins a sleep (the install-speed handler's pause
// before every micro-chunk and block), so that the number of pauses a run takes is exact. The
// contexts' store helpers wait on the same clock; the driver waits for them too.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/durable.h"
#include "pyrk/acts/act_test_support.h"
#include "pyrk/acts/obr_act_tesvin.h"
#include "pyrk/acts/obr_store_helper.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/tasks/obr_task_tesvin.h"
#include "pyrk/tasks/task_test_support.h"
#include "tests/support/crash_child.h"
#include "tests/support/json_malloc.h"
#include "tests/support/tesvin_package.h"

namespace tesvinacttest {

using tasktest::Key;
using tasktest::Keys;
using tasktest::TaskPtr;

inline constexpr char kPackagePath[] = "/user/tesvin/app.pkg";
inline constexpr char kPatchPath[] = "/user/tesvin/patch.pkg";
inline constexpr uint64_t kAllLanguages = uint64_t(1) << 63;

// A stored list of int8 values or of to-do entries, as the database holds them.
inline std::string Bytes(const std::vector<int8_t>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}
inline std::string ToDo(const std::vector<std::pair<uint16_t, int8_t>>& entries) {
  std::string out;
  for (auto [id, locus] : entries) {
    QuvTesvinToDo e{id, locus, 0};
    out.append(reinterpret_cast<const char*>(&e), sizeof e);
  }
  return out;
}

// The keys of a Tesvin task over the served package (and patch): no to-do list and no loci (the
// act builds them from scenario "0"), both chunk status lists all 0.
inline Keys TaskKeys(const quvtest::TesvinSplitPackage& p, bool withPatch, int type = 2) {
  const std::string none = Bytes(std::vector<int8_t>(p.package.chunks.size(), 0));
  Keys keys = tasktest::With(
      tasktest::Tesvin(type),
      {Key::I32(109, 0), Key::U64(403, kAllLanguages), Key::Text(402, "0"),
       Key::I32(500, withPatch ? 2 : 1), Key::Text(5000, p.package.url),
       Key::Text(5001, kPackagePath), Key::Text(5008, p.package.manifest), Key::Text(405, none)});
  if (withPatch) {
    keys.push_back(Key::Text(5032, p.patch.url));
    keys.push_back(Key::Text(5033, kPatchPath));
    keys.push_back(Key::Text(5040, p.patch.manifest));
    keys.push_back(Key::Text(407, none));
  }
  return keys;
}

// A state listener that records, in order, each chunk whose locus rose.
class LocusRecorder : public obr::IObrTesvinListener {
 public:
  void onChunkStatusChanged(const obr::obrvector<int8_t>& loci) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < loci.size(); ++i) {
      if (i >= last_.size() || loci[i] > last_[i]) reached_.push_back(int(i));
    }
    last_.assign(loci.begin(), loci.end());
  }
  void onToDoListChanged() override {}
  void onLanguageMaskChanged() override {}
  void onInstallSpeedChanged(int) override {}
  std::vector<int> Reached() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reached_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int8_t> last_ = std::vector<int8_t>(64, 0);
  std::vector<int> reached_;
};

// The act's run on a thread of its own, with the clock moved pause by pause.
class Worker {
 public:
  // The task is cancelled when the run does not end by itself where the test expects it to.
  Worker(obr::ObrAct& act, obr::ObrTask& task)
      : task_(task),
        baseline_(platform::clock::TimedWaiters()),
        seen_(platform::clock::SleepCount()) {
    thread_ = std::thread([this, &act] {
      rc_ = act.execute();
      done_ = true;
    });
  }
  ~Worker() { Join(); }

  void Join() {
    if (!thread_.joinable()) return;
    // A run that never ends is let go so that the test can finish (and fails on its result).
    if (!tasktest::Eventually([&] { return done_.load(); })) {
      ADD_FAILURE() << "the act never ended";
      task_.Cancel();
      while (!done_.load()) {
        platform::clock::Advance(int64_t(1) << 40);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    thread_.join();
  }

  // Waits until the worker sits in a pause it has not been given yet: false when the run ended.
  bool AtPause() {
    bool ok = tasktest::Eventually([&] {
      return done_.load() || (platform::clock::SleepCount() > seen_ &&
                              platform::clock::TimedWaitersCurrent(Waiters()));
    });
    return ok && !done_.load();
  }
  // Ends that pause.
  void Pass() {
    ++seen_;
    platform::clock::Advance(1000000);
  }
  // Lets n pauses pass; false when the run ended before.
  bool Pauses(int n) {
    for (int i = 0; i < n; ++i) {
      if (!AtPause()) return false;
      Pass();
    }
    return true;
  }
  // Lets every pause pass until the run ends.
  void ToEnd() {
    while (AtPause()) Pass();
    Join();
  }
  // Moves the clock by one retry pause once the worker waits in one (a timed wait, no sleep).
  bool RetryPause() {
    bool ok = tasktest::Eventually(
        [&] { return done_.load() || platform::clock::TimedWaitersCurrent(Waiters()); });
    if (!ok || done_.load()) return false;
    platform::clock::Advance(obr::ObrActTesvin::kRetryPauseMs * 1000);
    return true;
  }

  // Moves the clock a second at a time while the worker waits for anything but a pause (a retry
  // pause, or an answer of the server) until it sits in its next pause: false when the run ended.
  bool UntilNextPause() {
    for (;;) {
      bool ok = tasktest::Eventually(
          [&] { return done_.load() || platform::clock::TimedWaitersCurrent(Waiters()); });
      if (!ok || done_.load()) return false;
      if (platform::clock::SleepCount() > seen_) return AtPause();
      platform::clock::Advance(1000000);
    }
  }

  bool done() const { return done_.load(); }
  int rc() const { return rc_; }

 private:
  // The worker, and every store helper, each in its timed wait (a helper that stores is not).
  int Waiters() const { return baseline_ + 1 + obr::ObrStoreHelper::Threads(); }

 public:
  uint64_t pauses() const { return platform::clock::SleepCount() - first_; }

 private:
  obr::ObrTask& task_;
  int baseline_;
  uint64_t seen_;
  uint64_t first_ = platform::clock::SleepCount();
  std::atomic<bool> done_{false};
  int rc_ = 0;
  std::thread thread_;
};

class TesvinActFixture : public acttest::ActFixture {
 protected:
  void SetUp() override {
    ActFixture::SetUp();
    if (HasFatalFailure()) return;
    root_.MakeDir("/user/tesvin");
    // The service sets the JSON library up at start; the manifests need it.
    ASSERT_TRUE(quvtest::InitJsonWithMalloc());
  }

  std::string Host(const char* devicePath) const { return root_.Path(devicePath); }

  // The local copies a registration leaves.
  void WriteLocal(const quvtest::TesvinSplitPackage& p, bool withPatch) {
    quvtest::TesvinSplitPackage::WriteLocal(p.package, Host(kPackagePath));
    if (withPatch) quvtest::TesvinSplitPackage::WriteLocal(p.patch, Host(kPatchPath));
  }

  // The task's act as a worker makes it: created for the task and attached to it.
  static std::unique_ptr<obr::ObrAct> MakeAct(obr::ObrTaskTesvin& task) {
    std::unique_ptr<obr::ObrAct> act(task.createNewActor());
    if (act) act->attachToTask();
    return act;
  }
  static void Drop(std::unique_ptr<obr::ObrAct>& act) {
    act->detachFromTask();
    act.reset();
  }
  static obr::ObrTesvinState& StateOf(obr::ObrAct& act) {
    return static_cast<obr::ObrActTesvin&>(act).state();
  }

  // The first 64 KiB block where a local file differs from the bytes as served; -1 when equal.
  int64_t FirstDifferentBlock(const char* devicePath, const std::string& served) {
    const std::string local = quvtest::ReadHostFile(Host(devicePath));
    if (local.size() != served.size()) return int64_t(local.size() / 65536);
    for (size_t at = 0; at < local.size(); at += 65536) {
      if (local.compare(at, 65536, served, at, 65536) != 0) return int64_t(at / 65536);
    }
    return -1;
  }

  std::vector<int8_t> StoredLoci(int id, obr::ObrParamKey key) {
    obr::ObrParamExtraction ex(id);
    obr::obrvector<signed char> v;
    EXPECT_EQ(ex.open(), 0);
    EXPECT_EQ(ex.get(key, v), 0) << "key " << key;
    return std::vector<int8_t>(v.begin(), v.end());
  }
  std::vector<std::pair<uint16_t, int8_t>> StoredToDo(int id) {
    obr::ObrParamExtraction ex(id);
    obr::obrvector<QuvTesvinToDo> v;
    EXPECT_EQ(ex.open(), 0);
    EXPECT_EQ(ex.get(obr::kObrParamTesvinToDo, v), 0);
    std::vector<std::pair<uint16_t, int8_t>> out;
    for (const QuvTesvinToDo& e : v) out.emplace_back(e.chunkId, e.locus);
    return out;
  }
};

// A killed child's durable steps: the points "datasync", "synced" (a data sync returned),
// "bitmap commit" (a ".pbm" synced) and
// "database commit" (a ".pdb" synced), and "random" once g_crashCountdown steps have passed.
inline int g_crashCountdown = -1;
inline void CrashStepHook(platform::durable::Step step, const std::string& path, bool done, int) {
  using platform::durable::Step;
  using quvtest::CrashChild;
  auto endsWith = [&](const char* tail) {
    const size_t n = std::strlen(tail);
    return path.size() >= n && path.compare(path.size() - n, n, tail) == 0;
  };
  // A data sync done whose store (bitmap, then database) has not begun.
  if (done && step == Step::kDataSync) CrashChild::Point("synced");
  if (done) return;
  if (step == Step::kDataSync) CrashChild::Point("datasync");
  if (step == Step::kSyncFile && endsWith(".pbm")) CrashChild::Point("bitmap commit");
  if (step == Step::kSyncFile && endsWith(".pdb")) CrashChild::Point("database commit");
  if (g_crashCountdown == 0) CrashChild::Point("random");
  if (g_crashCountdown >= 0) --g_crashCountdown;
}

}  // namespace tesvinacttest
