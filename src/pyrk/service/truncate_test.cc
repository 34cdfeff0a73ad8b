// The file truncate job on the real job thread, and the request that waits for it. A held job
// occupies the job thread where a test needs the truncate job to wait in the queue; the free
// space comes from the platform's statfs override, and the free-space query is wrapped at link
// time so that a test can hold a truncate job inside its Run. The daemon's clock stands still:
// a request's 200 ms polls advance only when the test moves it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mox/cancel.h"
#include "platform/clock.h"
#include "platform/statfs.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_ut.h"
#include "pyrk/service/obr_job_manager.h"
#include "pyrk/service/obr_job_truncate.h"
#include "tests/support/clock_drive.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"

namespace {

using obr::ObrJobManager;
using obr::ObrJobTruncate;
using JobPtr = ObrJobManager::JobPtr;

constexpr int kCanceled = int32_t(0x8099000Bu);
constexpr int kNotSupported = int32_t(0x80990006u);
constexpr int kNoFreeSpace = int32_t(0x80990039u);
constexpr int kQueueFull = int32_t(0x80990008u);
constexpr int kNoEntry = int32_t(0x80020002u);
constexpr unsigned long long kReserve = 1000000000ull;
constexpr int64_t kPollUs = 200000;

// A bound on waits that only a fault can reach.
constexpr auto kFaultBound = std::chrono::seconds(60);

// A gate that a thread waits at until the test opens it; it counts the threads that reached it.
class Gate {
 public:
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++reached_;
    cond_.notify_all();
    cond_.wait_for(lock, kFaultBound, [&] { return open_; });
  }
  bool WaitReached(int times = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, kFaultBound, [&] { return reached_ >= times; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cond_.notify_all();
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
  }
  int Reached() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reached_;
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    reached_ = 0;
    open_ = true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  int reached_ = 0;
  bool open_ = true;
};

// The free-space query as the truncate job sees it: counted, and held while gate is closed.
Gate g_freeSpaceGate;

}  // namespace

extern "C" int __real__ZN3obr9ObrFileUT21getAvailableFreeSpaceERy(unsigned long long& out);
extern "C" int __wrap__ZN3obr9ObrFileUT21getAvailableFreeSpaceERy(unsigned long long& out) {
  g_freeSpaceGate.Pass();
  return __real__ZN3obr9ObrFileUT21getAvailableFreeSpaceERy(out);
}

namespace {

// A job that holds the job thread until let go.
class HeldJob : public obr::ObrJob {
 public:
  HeldJob() : ObrJob(nullptr) { gate_.Close(); }
  int Run() override {
    gate_.Pass();
    return 0;
  }
  bool WaitRunning() { return gate_.WaitReached(); }
  void Let() { gate_.Open(); }

 private:
  Gate gate_;
};

// The completion callbacks a job made.
class Callbacks {
 public:
  static void Record(int result, void* user) {
    auto* self = static_cast<Callbacks*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->results_.push_back(result);
    self->cond_.notify_all();
  }
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, kFaultBound, [&] { return results_.size() >= count; });
  }
  std::vector<int> Results() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<int> results_;
};

class Cancel : public mox::common::cancel_obj::CancelObj {
 public:
  bool IsCanceled() const override { return canceled_.load(); }
  void Set() { canceled_.store(true); }

 private:
  std::atomic<bool> canceled_{false};
};

class TruncateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quvtest::FreezeClock();
    g_freeSpaceGate.Reset();
    ASSERT_EQ(obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, "QuvPyrkHeap"), 0);
    ASSERT_EQ(ObrJobManager::init(), 0);
    root_.MakeDir("/user/pyrk");
    SetFree(100ull << 30);
  }
  void TearDown() override {
    g_freeSpaceGate.Open();
    for (HeldJob* job : held_) job->Let();
    for (std::thread& t : threads_) t.join();
    EXPECT_EQ(ObrJobManager::term(), 0);
    handles_.clear();
    platform::ClearStatFsOverride();
    obr::ObrHeap::term();
    obr::ObrUT::clearShutdownRequest();
  }

  // Free bytes of the file system above the reserve.
  static void SetFree(unsigned long long above) {
    platform::SetStatFsOverride({1, above + kReserve});
  }
  // A held job, running on the job thread once this returns.
  HeldJob* Occupy() {
    auto* job = new HeldJob();
    held_.push_back(job);
    handles_.emplace_back(job);
    EXPECT_EQ(ObrJobManager::Enqueue(handles_.back()), 0);
    EXPECT_TRUE(job->WaitRunning());
    return job;
  }
  JobPtr Make(const std::string& path, unsigned long long size) {
    ObrJobTruncate::TruncateParam param;
    param.callback = &Callbacks::Record;
    param.user = &callbacks_;
    param.path = path.c_str();
    param.size = size;
    JobPtr job;
    EXPECT_EQ(ObrJobTruncate::Make(param, job), 0);
    handles_.push_back(job);
    return job;
  }
  // A job that runs after everything queued now has run: once its callback came, the job thread
  // has nothing older left.
  void Drain() {
    Callbacks done;
    ObrJobTruncate::TruncateParam param;
    param.callback = &Callbacks::Record;
    param.user = &done;
    param.path = "/user/pyrk/drain";
    JobPtr job;
    ASSERT_EQ(ObrJobTruncate::Make(param, job), 0);
    ASSERT_EQ(ObrJobTruncate::Submit(job), 0);
    ASSERT_TRUE(done.WaitFor(1));
  }
  bool Exists(const std::string& path) const { return std::filesystem::exists(root_.Path(path)); }
  uintmax_t Size(const std::string& path) const {
    return std::filesystem::file_size(root_.Path(path));
  }

  // Runs the request on a thread of its own; its result lands in result_ and done_ turns true.
  void StartRequest(const std::string& path, unsigned long long size,
                    const mox::common::cancel_obj::CancelObj* cancel) {
    threads_.emplace_back([this, path, size, cancel] {
      result_ = obr::RequestUfsTruncate(obr::obrstring(path.c_str()), size, cancel);
      done_.store(true);
    });
  }
  // Waits until the request has begun its n-th sleep since `base`, or has returned.
  bool WaitSleeping(uint64_t base, uint64_t n = 1) {
    auto deadline = std::chrono::steady_clock::now() + kFaultBound;
    while (platform::clock::SleepCount() < base + n && !done_.load()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return !done_.load();
  }
  // Moves the clock by one poll at a time until the request returns (once at first, for a
  // request that may sleep already).
  void DriveToEnd() {
    auto deadline = std::chrono::steady_clock::now() + kFaultBound;
    uint64_t seen = platform::clock::SleepCount();
    platform::clock::Advance(kPollUs);
    while (!done_.load() && std::chrono::steady_clock::now() < deadline) {
      if (platform::clock::SleepCount() > seen) {
        seen = platform::clock::SleepCount();
        // The sleeper has taken its deadline once it counted.
        platform::clock::Advance(kPollUs);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(done_.load());
  }

  quvtest::TempRoot root_;
  quvtest::LogCapture log_;
  Callbacks callbacks_;
  std::vector<HeldJob*> held_;
  std::vector<JobPtr> handles_;
  std::vector<std::thread> threads_;
  std::atomic<bool> done_{false};
  int result_ = 0;
};

// Each way a job that runs ends, with what the file looks like afterwards.
TEST_F(TruncateTest, RunResults) {
  struct Case {
    const char* name;
    const char* path;
    const char* before;  // null: no file
    unsigned long long free, size;
    int statfsError;
    int result;
    bool existsAfter;
  } cases[] = {
      {"existing file emptied", "/user/pyrk/a", "12345", 1000, 100, 0, kNotSupported, true},
      {"size equal to the free space", "/user/pyrk/b", nullptr, 1000, 1000, 0, kNotSupported, true},
      {"one byte above it", "/user/pyrk/c", "abc", 1000, 1001, 0, kNoFreeSpace, true},
      {"size 0 with nothing free", "/user/pyrk/d", nullptr, 0, 0, 0, kNotSupported, true},
      {"free space unreadable", "/user/pyrk/e", nullptr, 1000, 1, 5, int32_t(0x80020005u), true},
      {"missing folder", "/user/pyrk/none/f", nullptr, 1000, 1, 0, kNoEntry, false},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) root_.WriteFile(c.path, c.before);
    platform::SetStatFsOverride({1, c.free + kReserve}, c.statfsError);
    HeldJob* blocker = Occupy();
    JobPtr job = Make(c.path, c.size);
    ASSERT_EQ(ObrJobTruncate::Submit(job), 0);
    // Emptied (or created) at once, while the job still waits behind the blocker.
    EXPECT_EQ(Exists(c.path), c.existsAfter);
    if (c.existsAfter) {
      EXPECT_EQ(Size(c.path), 0u);
    }
    EXPECT_EQ(callbacks_.Results().size(), n);
    blocker->Let();
    ASSERT_TRUE(callbacks_.WaitFor(++n));
    EXPECT_EQ(callbacks_.Results().back(), c.result);
    EXPECT_EQ(Exists(c.path), c.existsAfter);
    if (c.existsAfter) {
      EXPECT_EQ(Size(c.path), 0u);
    }
  }
}

// A job cancelled while queued never calls back, yet its file was emptied; cancelled while it
// runs, it calls back with the cancelled code although the sizing itself ended normally.
TEST_F(TruncateTest, CancelQueuedAndRunning) {
  root_.WriteFile("/user/pyrk/q", "12345");
  HeldJob* blocker = Occupy();
  JobPtr queued = Make("/user/pyrk/q", 10);
  ASSERT_EQ(ObrJobTruncate::Submit(queued), 0);
  EXPECT_EQ(ObrJobManager::Cancel(queued), 0);
  EXPECT_FALSE(queued->IsCanceled());  // dropped, not told
  blocker->Let();
  Drain();
  EXPECT_TRUE(callbacks_.Results().empty());
  EXPECT_EQ(Size("/user/pyrk/q"), 0u);
  EXPECT_EQ(g_freeSpaceGate.Reached(), 1);  // only the drain's job asked for the free space

  g_freeSpaceGate.Close();
  JobPtr running = Make("/user/pyrk/r", 10);
  ASSERT_EQ(ObrJobTruncate::Submit(running), 0);
  ASSERT_TRUE(g_freeSpaceGate.WaitReached(2));
  EXPECT_EQ(ObrJobManager::Cancel(running), 0);
  EXPECT_TRUE(running->IsCanceled());
  g_freeSpaceGate.Open();
  ASSERT_TRUE(callbacks_.WaitFor(1));
  EXPECT_EQ(callbacks_.Results(), std::vector<int>{kCanceled});
}

// With ten jobs waiting the manager refuses the next: the file is left as it was, and a missing
// one is not made.
TEST_F(TruncateTest, RefusedJobLeavesTheFileAlone) {
  root_.WriteFile("/user/pyrk/keep", "12345");
  HeldJob* blocker = Occupy();
  for (unsigned i = 0; i < ObrJobManager::kMaxQueued; ++i) {
    ASSERT_EQ(ObrJobTruncate::Submit(Make("/user/pyrk/w" + std::to_string(i), 1)), 0);
  }
  EXPECT_EQ(ObrJobTruncate::Submit(Make("/user/pyrk/keep", 1)), kQueueFull);
  EXPECT_EQ(ObrJobTruncate::Submit(Make("/user/pyrk/new", 1)), kQueueFull);
  EXPECT_EQ(root_.ReadFile("/user/pyrk/keep"), "12345");
  EXPECT_FALSE(Exists("/user/pyrk/new"));
  EXPECT_NE(log_.Text().find("[PYRK] ERROR [1009][156]"), std::string::npos);
  blocker->Let();
  ASSERT_TRUE(callbacks_.WaitFor(ObrJobManager::kMaxQueued));
  for (int rc : callbacks_.Results()) EXPECT_EQ(rc, kNotSupported);
  EXPECT_EQ(root_.ReadFile("/user/pyrk/keep"), "12345");

  // The request refuses at once, without a poll.
  blocker = Occupy();
  for (unsigned i = 0; i < ObrJobManager::kMaxQueued; ++i) {
    ASSERT_EQ(ObrJobTruncate::Submit(Make("/user/pyrk/w" + std::to_string(i), 1)), 0);
  }
  uint64_t sleeps = platform::clock::SleepCount();
  EXPECT_EQ(obr::RequestUfsTruncate("/user/pyrk/keep", 1, nullptr), kQueueFull);
  EXPECT_EQ(platform::clock::SleepCount(), sleeps);
  EXPECT_EQ(root_.ReadFile("/user/pyrk/keep"), "12345");
}

// The request's results when its job runs: the job's own, through the polls.
TEST_F(TruncateTest, RequestGivesTheJobsResult) {
  struct Case {
    unsigned long long size;
    int result;
  } cases[] = {{100, kNotSupported}, {(1ull << 40), kNoFreeSpace}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    root_.WriteFile("/user/pyrk/p", "12345");
    done_ = false;
    StartRequest("/user/pyrk/p", c.size, nullptr);
    DriveToEnd();
    threads_.back().join();
    threads_.pop_back();
    EXPECT_EQ(result_, c.result);
    EXPECT_EQ(Size("/user/pyrk/p"), 0u);
  }
}

// An already cancelled request still queues its job (the file is emptied) and returns the
// cancelled code on its first turn, without a poll.
TEST_F(TruncateTest, RequestAlreadyCancelled) {
  root_.WriteFile("/user/pyrk/x", "12345");
  HeldJob* blocker = Occupy();
  Cancel cancel;
  cancel.Set();
  uint64_t sleeps = platform::clock::SleepCount();
  EXPECT_EQ(obr::RequestUfsTruncate("/user/pyrk/x", 1, &cancel), kCanceled);
  EXPECT_EQ(platform::clock::SleepCount(), sleeps);
  EXPECT_EQ(Size("/user/pyrk/x"), 0u);
  blocker->Let();
  Drain();
  EXPECT_EQ(g_freeSpaceGate.Reached(), 1);  // the drain's job only: the request's never ran
}

// Cancelled while its job waits behind another: back within one poll, the job never run.
TEST_F(TruncateTest, RequestCancelledBehindAnotherJob) {
  HeldJob* blocker = Occupy();
  Cancel cancel;
  uint64_t sleeps = platform::clock::SleepCount();
  StartRequest("/user/pyrk/y", 1, &cancel);
  ASSERT_TRUE(WaitSleeping(sleeps));
  cancel.Set();
  platform::clock::Advance(kPollUs);
  // Back without a second sleep.
  EXPECT_FALSE(WaitSleeping(sleeps, 2));
  EXPECT_TRUE(done_.load());
  threads_.back().join();
  threads_.pop_back();
  EXPECT_EQ(result_, kCanceled);
  blocker->Let();
  Drain();
  EXPECT_EQ(g_freeSpaceGate.Reached(), 1);
}

// A cancel that comes after the job completed, before the request looked again, still makes the
// request answer cancelled: its caller asked to stop.
TEST_F(TruncateTest, RequestCancelledAfterItsJobCompleted) {
  g_freeSpaceGate.Close();
  Cancel cancel;
  uint64_t sleeps = platform::clock::SleepCount();
  StartRequest("/user/pyrk/c", 1, &cancel);
  ASSERT_TRUE(g_freeSpaceGate.WaitReached());
  ASSERT_TRUE(WaitSleeping(sleeps));
  g_freeSpaceGate.Open();
  Drain();  // the request's job has completed
  cancel.Set();
  DriveToEnd();
  EXPECT_EQ(result_, kCanceled);
}

// An abort drops the queued job: the request returns, with a cancel object or without; so does
// a request whose job is queued when the job thread ends.
TEST_F(TruncateTest, RequestEndsWhenItsJobIsDropped) {
  Cancel never;
  for (const mox::common::cancel_obj::CancelObj* cancel :
       {static_cast<const mox::common::cancel_obj::CancelObj*>(&never),
        static_cast<const mox::common::cancel_obj::CancelObj*>(nullptr)}) {
    SCOPED_TRACE(cancel ? "with a cancel object" : "without");
    HeldJob* blocker = Occupy();
    done_ = false;
    uint64_t sleeps = platform::clock::SleepCount();
    StartRequest("/user/pyrk/z", 1, cancel);
    ASSERT_TRUE(WaitSleeping(sleeps));
    EXPECT_EQ(ObrJobManager::abort(), 0);
    platform::clock::Advance(kPollUs);
    EXPECT_FALSE(WaitSleeping(sleeps, 2));
    threads_.back().join();
    threads_.pop_back();
    EXPECT_EQ(result_, kCanceled);
    blocker->Let();
    // The abort cancelled the blocker too; the thread goes on with the next job.
    Drain();
  }
  EXPECT_EQ(g_freeSpaceGate.Reached(), 2);  // the two drains

  // The shutdown ends the job thread once the blocker is let go: the queued job never runs.
  HeldJob* blocker = Occupy();
  done_ = false;
  uint64_t sleeps = platform::clock::SleepCount();
  StartRequest("/user/pyrk/z", 1, nullptr);
  ASSERT_TRUE(WaitSleeping(sleeps));
  obr::ObrUT::requestShutdown();
  blocker->Let();
  DriveToEnd();
  EXPECT_EQ(result_, kCanceled);
  EXPECT_EQ(g_freeSpaceGate.Reached(), 2);
}

}  // namespace
