#include "daemon/module_table.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/quv_regmgr.h"
#include "core/regmgr_format.h"
#include "daemon/modules.h"
#include "platform/boot.h"
#include "platform/clock.h"
#include "platform/errno.h"
#include "platform/signal.h"
#include "platform/thread.h"
#include "tests/support/clock_drive.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"
#include "tools/regwriter.h"

namespace {

using quv::daemon::DaemonWaits;
using quv::daemon::ModuleEntry;
using quv::daemon::RunModuleTable;

// What the rows did, in order (rows run on the runner's thread only).
std::vector<std::string> g_calls;

template <const char* kName, int32_t kResult>
int32_t Init() {
  g_calls.push_back(std::string("init ") + kName);
  return kResult;
}
template <const char* kName, int32_t kResult>
int32_t Term() {
  g_calls.push_back(std::string("term ") + kName);
  return kResult;
}

constexpr char kA[] = "A", kB[] = "B", kC[] = "C", kD[] = "D", kE[] = "E";
constexpr int32_t kInitFailure = static_cast<int32_t>(0x80020005);
constexpr int32_t kTermFailure = static_cast<int32_t>(0x80020016);

// Boot calls arrive on the runner's thread or on the shutdown timer's.
class BootLog {
 public:
  BootLog() {
    platform::boot::SetHook([this](const platform::boot::Record& r) {
      std::lock_guard<std::mutex> lock(mutex_);
      records_.push_back(r);
      cond_.notify_all();
    });
  }
  ~BootLog() { platform::boot::SetHook(nullptr); }
  std::vector<platform::boot::Record> Records() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  // Waits (real time, bounded) until a boot call has been made.
  bool WaitForCall(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, limit, [this] { return !records_.empty(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<platform::boot::Record> records_;
};

BootLog* g_boot = nullptr;

const platform::boot::Record kBootMain{1, 0, 0x08004000};

class ModuleTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls.clear();
    g_boot = &boot_;
    // The daemon's time stands still unless a test advances it.
    platform::clock::SetScale(1e-9);
  }
  void TearDown() override {
    FinishTimer();
    g_boot = nullptr;
  }
  // Lets the shutdown timer run out and end (before the boot hook goes away). The daemon's
  // time moves on until the thread has ended, whenever it took its start time.
  void FinishTimer() {
    if (!timer_started_) return;
    timer_started_ = false;
    while (platform::thread::TryJoin(timer_, nullptr) != 0) {
      platform::clock::Advance(1'000'000);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Runs a table with a loop that gets the shut-down request after `waits` completed waits.
  void Run(std::span<const ModuleEntry> table, uint32_t waits = 0) {
    uint32_t count = 0;
    DaemonWaits w;
    w.wait_for_shutdown = [&count, waits] { return count++ == waits; };
    w.report_status = [this, &count] { reports_.push_back(count - 1); };
    w.unmount_hdd = [this, &count] { unmounts_.push_back(count - 1); };
    Run(table, w);
  }
  void Run(std::span<const ModuleEntry> table, const DaemonWaits& waits) {
    EXPECT_EQ(RunModuleTable(table, waits, &timer_), 0);
    timer_started_ = true;
  }
  std::vector<std::string> DaemonLines() const {
    std::vector<std::string> out;
    for (const std::string& line : log_.Lines())
      if (line.rfind("[QuvYolCore]", 0) == 0 && line.find("shutdown timer") == std::string::npos)
        out.push_back(line);
    return out;
  }

  quvtest::TempRoot root_;
  quvtest::LogCapture log_;
  BootLog boot_;
  pthread_t timer_{};
  bool timer_started_ = false;
  std::vector<uint32_t> reports_;
  std::vector<uint32_t> unmounts_;
};

TEST_F(ModuleTableTest, InitsInOrderTermsInReverseAndEveryFailureLogged) {
  const ModuleEntry table[] = {
      {"A", Init<kA, 0>, Term<kA, 0>}, {"B", Init<kB, kInitFailure>, Term<kB, kTermFailure>},
      {"C", nullptr, Term<kC, 0>},     {"D", Init<kD, 0>, nullptr},
      {"E", nullptr, nullptr},
  };
  Run(table);
  EXPECT_EQ(g_calls,
            (std::vector<std::string>{"init A", "init B", "init D", "term C", "term B", "term A"}));
  EXPECT_EQ(DaemonLines(), (std::vector<std::string>{
                               "[QuvYolCore] A 0 msec",
                               "[QuvYolCore] B 0 msec",
                               "[QuvYolCore] *CRITICAL ERROR* Failed to initialize B (0x80020005)",
                               "[QuvYolCore] D 0 msec",
                               "[QuvYolCore] Completed initialization",
                               "[QuvYolCore] Start shutdown sequence",
                               "[QuvYolCore] Finalize C",
                               "[QuvYolCore] Finalize B",
                               "[QuvYolCore] Failed to finalize B (0x80020016)",
                               "[QuvYolCore] Finalize A",
                           }));
  EXPECT_EQ(boot_.Records(), std::vector<platform::boot::Record>{kBootMain});
}

// An init that takes the given daemon time.
int64_t g_init_us = 0;
int32_t TimedInit() {
  platform::clock::Advance(g_init_us);
  return 0;
}

TEST_F(ModuleTableTest, EachInitIsTimedInMilliseconds) {
  const ModuleEntry table[] = {{"Timed", TimedInit, nullptr}};
  struct Case {
    int64_t us;
    const char* line;
  } cases[] = {
      {0, "[QuvYolCore] Timed 0 msec\n"},
      {999'999, "[QuvYolCore] Timed 999 msec\n"},
      {1'234'000, "[QuvYolCore] Timed 1234 msec\n"},
      {65'000'000, "[QuvYolCore] Timed 65000 msec\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    log_.Clear();
    // Start each case on a whole millisecond of the wall clock, so that only the init's time
    // shows (the wall clock's microseconds are cut per reading).
    platform::clock::Advance(1000 - platform::clock::RealtimeUs() % 1000);
    g_init_us = c.us;
    Run(table);
    EXPECT_TRUE(log_.Contains(c.line)) << log_.Text();
    FinishTimer();
  }
}

TEST_F(ModuleTableTest, HousekeepingAfterTheFirstEverySixtiethAndTheEleventhWait) {
  struct Case {
    uint32_t waits;
    std::vector<uint32_t> reports;  // the completed waits after which a report came (from 0)
    std::vector<uint32_t> unmounts;
  } cases[] = {
      {0, {}, {}}, {5, {0}, {}}, {11, {0}, {10}}, {70, {0, 60}, {10}}, {121, {0, 60, 120}, {10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.waits);
    reports_.clear();
    unmounts_.clear();
    Run({}, c.waits);
    EXPECT_EQ(reports_, c.reports);
    EXPECT_EQ(unmounts_, c.unmounts);
    FinishTimer();
  }
}

class ShutdownSignalLoopTest : public ModuleTableTest {
 protected:
  void SetUp() override {
    ModuleTableTest::SetUp();
    sigprocmask(SIG_SETMASK, nullptr, &saved_);
    ASSERT_EQ(platform::signal::BlockShutdown(), 0);
  }
  void TearDown() override {
    ModuleTableTest::TearDown();
    platform::signal::WaitShutdown(0);
    sigprocmask(SIG_SETMASK, &saved_, nullptr);
  }
  DaemonWaits RealWaits() {
    DaemonWaits w;
    w.wait_for_shutdown = [] {
      return platform::signal::WaitShutdown(quv::daemon::kMainLoopWaitUs) ==
             platform::kSignalShutdown;
    };
    return w;
  }
  sigset_t saved_;
};

TEST_F(ShutdownSignalLoopTest, SignalPendingAtStartEndsTheFirstWait) {
  raise(SIGUSR2);
  DaemonWaits w = RealWaits();
  int housekeeping = 0;
  w.report_status = [&] { ++housekeeping; };
  w.unmount_hdd = [&] { ++housekeeping; };
  const ModuleEntry table[] = {{"A", Init<kA, 0>, Term<kA, 0>}};
  Run(table, w);
  EXPECT_EQ(housekeeping, 0);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"init A", "term A"}));
  EXPECT_EQ(boot_.Records(), std::vector<platform::boot::Record>{kBootMain});
}

TEST_F(ShutdownSignalLoopTest, OneSecondWaitsRunOnTheDaemonsClock) {
  // Drive the daemon's time in steps of 100 ms while the loop runs; the loop reports and
  // unmounts at the daemon's seconds, and the signal comes with the second report.
  std::atomic<bool> done{false};
  std::thread driver([&] {
    while (!done) {
      platform::clock::Advance(100'000);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const int64_t t0 = platform::clock::MonotonicUs();
  std::vector<int64_t> reports, unmounts;
  DaemonWaits w = RealWaits();
  w.report_status = [&] {
    reports.push_back(platform::clock::MonotonicUs() - t0);
    if (reports.size() == 2) raise(SIGUSR2);
  };
  w.unmount_hdd = [&] { unmounts.push_back(platform::clock::MonotonicUs() - t0); };
  Run({}, w);
  done = true;
  driver.join();
  ASSERT_EQ(reports.size(), 2u);
  ASSERT_EQ(unmounts.size(), 1u);
  EXPECT_GE(reports[0], 1'000'000);
  EXPECT_GE(unmounts[0], 11'000'000);
  EXPECT_GE(reports[1], 61'000'000);
  EXPECT_LT(reports[0], unmounts[0]);
  EXPECT_LT(unmounts[0], reports[1]);
}

// A term that does not return until the shutdown timer has booted the main system; the
// daemon's time runs on while it hangs.
int32_t HangingTerm() {
  g_calls.push_back("term Hang");
  bool booted = false;
  for (int i = 0; i < 10000 && !booted; ++i) {
    platform::clock::Advance(500'000);
    booted = g_boot->WaitForCall(std::chrono::milliseconds(1));
  }
  g_calls.push_back(booted ? "booted while hanging" : "never booted");
  return 0;
}

TEST_F(ModuleTableTest, HangingTermIsEndedByTheShutdownTimer) {
  const ModuleEntry table[] = {{"A", Init<kA, 0>, Term<kA, 0>}, {"Hang", nullptr, HangingTerm}};
  Run(table);
  EXPECT_EQ(g_calls,
            (std::vector<std::string>{"init A", "term Hang", "booted while hanging", "term A"}));
  EXPECT_TRUE(log_.Contains("[QuvYolCore] Start shutdown timer (10 sec)\n"));
  EXPECT_TRUE(log_.Contains("[QuvYolCore] Shutdown timer has expired\n"));
  // The timer's call came first; on the device it ends the process, so the sequence's own
  // call that follows here (with the test hook) never happens there.
  auto records = boot_.Records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0], kBootMain);
}

// A term that holds the sequence while it measures the shutdown timer on the stopped clock: once
// the timer sleeps, 10 s less a microsecond must pass without a boot call and the last
// microsecond must bring it.
int g_waiters_before = 0;
int32_t TermThatTimesTheTimer() {
  std::atomic<bool> never{false};
  bool sleeping = quvtest::WaitForTimedWaiter(g_waiters_before, never);
  platform::clock::Advance(10'000'000 - 1);
  bool early = g_boot->WaitForCall(std::chrono::milliseconds(20));
  platform::clock::Advance(1);
  bool on_time = g_boot->WaitForCall(std::chrono::seconds(30));
  g_calls.push_back(!sleeping ? "timer never slept"
                    : early   ? "booted early"
                    : on_time ? "booted at 10 s"
                              : "not booted at 10 s");
  return 0;
}

TEST_F(ModuleTableTest, ShutdownTimerBootsAfterExactlyTenSeconds) {
  g_waiters_before = platform::clock::TimedWaiters();
  const ModuleEntry table[] = {{"Watch", nullptr, TermThatTimesTheTimer}};
  Run(table);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"booted at 10 s"}));
  EXPECT_TRUE(log_.Contains("[QuvYolCore] Shutdown timer has expired\n"));
}

TEST_F(ModuleTableTest, QuickTermsLeaveTheTimerWithoutABootCall) {
  const ModuleEntry table[] = {{"A", Init<kA, 0>, Term<kA, 0>}};
  Run(table);
  // The timer runs out after the sequence has finished.
  FinishTimer();
  EXPECT_TRUE(log_.Contains("[QuvYolCore] Start shutdown timer (10 sec)\n"));
  EXPECT_FALSE(log_.Contains("Shutdown timer has expired"));
  EXPECT_EQ(boot_.Records(), std::vector<platform::boot::Record>{kBootMain});
}

TEST_F(ModuleTableTest, TheTableHasTenRowsInStartOrder) {
  std::vector<std::string> names;
  for (const ModuleEntry& m : quv::daemon::kModuleTable) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"PowerControl", "RTC", "UserService", "Net", "VyrCore",
                                             "JSON", "PYRK", "Updater", "AbstractStorage",
                                             "DeviceDiscovery"}));
}

int g_pyrk_starts = 0;
int32_t g_pyrk_result = 0;
int32_t StartTransferService() {
  ++g_pyrk_starts;
  return g_pyrk_result;
}

TEST_F(ModuleTableTest, TransferServiceStartsOnlyWhenTheSwitchIsOne) {
  struct Case {
    const char* name;
    std::optional<int32_t> value;  // nothing: the key is absent
    bool registry;                 // false: no registry file at all
    int32_t start_result;
    int expected_starts;
    int32_t expected;
  } cases[] = {
      {"absent", std::nullopt, true, 0, 0, 0},
      {"no registry", std::nullopt, false, 0, 0, 0},
      {"zero", 0, true, 0, 0, 0},
      {"two", 2, true, 0, 0, 0},
      {"one", 1, true, 0, 1, 0},
      {"one, positive start", 1, true, 5, 1, 0},
      {"one, failing start", 1, true, static_cast<int32_t>(0x80990001), 1,
       static_cast<int32_t>(0x80990001)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    quvtools::RegImage image;
    image.entries.push_back(quvtools::IntEntry(0x2F427CA1, 1));
    if (c.value) image.entries.push_back(quvtools::IntEntry(kQuvRegKeyServiceSwitch, *c.value));
    std::string path = root_.Path(quv::regmgr::kRegistryPath), error;
    std::filesystem::remove(path);
    if (c.registry) {
      ASSERT_TRUE(quvtools::WriteRegistry(path, image, &error)) << error;
    }
    quvRegMgrModuleStart();
    g_pyrk_starts = 0;
    g_pyrk_result = c.start_result;
    EXPECT_EQ(quv::daemon::PyrkInitWith(StartTransferService), c.expected);
    EXPECT_EQ(g_pyrk_starts, c.expected_starts);
    EXPECT_EQ(log_.Contains("[QuvYolCore] quvPyrkInit: 0x80990001\n"), c.expected < 0);
  }
}

}  // namespace
