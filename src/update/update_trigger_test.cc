// The update triggers on the driven clock: the nightly target and its random offset, when the
// timer's cycles come in daily and interval mode, how it stops, the configuration it reads, and
// the network watcher's cycles. A cycle's system-software check fetches the list from a scripted
// update server (tests/support/update_server.py), which counts the cycles from outside; the
// game-patch part reads a title source that records what it is asked.
#include "update/update_trigger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/quv_rtc.h"
#include "platform/clock.h"
#include "platform/settings.h"
#include "tests/support/clock_drive.h"
#include "tests/support/json_malloc.h"
#include "tests/support/log_capture.h"
#include "tests/support/netctl_info.h"
#include "tests/support/peers.h"
#include "tests/support/temp_root.h"
#include "update/game_update_double.h"
#include "update/task_manager.h"
#include "update/update_random.h"
#include "update/update_result.h"
#include "update/update_test_support.h"
#include "update/updater_fixture.h"

namespace {

using namespace quv::Updater;
using namespace quv::Updater::Scheduler;

constexpr int64_t kSecond = 1'000'000;
constexpr int64_t kHour = 3600 * kSecond;
constexpr uint32_t kMiddle = kRandomRange / 2;  // no offset

uint32_t Fixed(void* value) {
  return *static_cast<uint32_t*>(value);
}

// Installs a fixed random value for a scope.
class FixedRandom {
 public:
  explicit FixedRandom(uint32_t value) : value_(value) { SetRandomSource(Fixed, &value_); }
  ~FixedRandom() { SetRandomSource(nullptr, nullptr); }
  void Set(uint32_t value) { value_ = value; }

 private:
  uint32_t value_;
};

QuvRtcTick Tick(int year, int month, int day, int hour, int minute = 0, int second = 0) {
  QuvRtcDateTime dt{uint16_t(year),
                    uint16_t(month),
                    uint16_t(day),
                    uint16_t(hour),
                    uint16_t(minute),
                    uint16_t(second),
                    0};
  QuvRtcTick tick = 0;
  EXPECT_EQ(quvRtcGetTick(&dt, &tick), 0);
  return tick;
}

// The Unix time of a tick (QuvRtcTick counts from 0001-01-01).
int64_t UnixUs(QuvRtcTick tick) {
  return int64_t(tick) - int64_t(Tick(1970, 1, 1, 0));
}

// ---------------------------------------------------------------------------------------------
// The nightly target.

class NextUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::clock::SetTimeZone({60, 0}); }  // local = UTC + 1 h
  void TearDown() override { platform::clock::SetTimeZone({}); }
  quvtest::TempRoot root_;
};

TEST_F(NextUpdateTest, TargetsTwoOClockLocalOnTheRightDay) {
  struct Case {
    const char* name;
    QuvRtcTick nowLocal;
    QuvRtcTick targetLocal;
  };
  const Case cases[] = {
      {"10:00: the next night", Tick(2026, 3, 5, 10), Tick(2026, 3, 6, 2)},
      {"01:59:59: tonight", Tick(2026, 3, 5, 1, 59, 59), Tick(2026, 3, 5, 2)},
      {"02:00:00: the next day", Tick(2026, 3, 5, 2), Tick(2026, 3, 6, 2)},
      {"00:00: tonight", Tick(2026, 3, 5, 0), Tick(2026, 3, 5, 2)},
      {"the last day of a month", Tick(2026, 4, 30, 23), Tick(2026, 5, 1, 2)},
      {"December 31", Tick(2025, 12, 31, 3), Tick(2026, 1, 1, 2)},
      {"February 28, leap year", Tick(2024, 2, 28, 12), Tick(2024, 2, 29, 2)},
      {"February 29", Tick(2024, 2, 29, 12), Tick(2024, 3, 1, 2)},
      {"February 28, common year", Tick(2023, 2, 28, 12), Tick(2023, 3, 1, 2)},
  };
  FixedRandom random(kMiddle);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QuvRtcTick nowUtc = c.nowLocal - 60 * 60 * kSecond;
    QuvRtcTick next = 0;
    ASSERT_EQ(UpdateTimer::GetNextUpdateDateTime(&nowUtc, kDailyHour, kDailySpread, &next), 0);
    EXPECT_EQ(next, c.targetLocal - 60 * 60 * kSecond);
  }
}

TEST_F(NextUpdateTest, TheRandomOffsetSpansAnHourEitherWay) {
  const QuvRtcTick nowUtc = Tick(2026, 3, 5, 9);
  const QuvRtcTick target = Tick(2026, 3, 6, 1);  // 02:00 local
  struct Case {
    uint32_t r;
    int64_t offsetUs;
  };
  // 2^30 - 1 is exactly 2^30 in single precision: +0.5, so exactly +3600 s.
  const Case cases[] = {{0, -kHour},
                        {kRandomRange / 4, -kHour / 2},
                        {kMiddle, 0},
                        {kRandomRange / 8 * 7, kHour * 3 / 4},
                        {kRandomRange - 1, kHour}};
  FixedRandom random(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.r);
    random.Set(c.r);
    QuvRtcTick next = 0;
    ASSERT_EQ(UpdateTimer::GetNextUpdateDateTime(&nowUtc, kDailyHour, kDailySpread, &next), 0);
    EXPECT_EQ(int64_t(next - target), c.offsetUs);
  }
  // A value of the source beyond the range is taken modulo the range.
  random.Set(kRandomRange + kMiddle);
  QuvRtcTick next = 0;
  ASSERT_EQ(UpdateTimer::GetNextUpdateDateTime(&nowUtc, kDailyHour, kDailySpread, &next), 0);
  EXPECT_EQ(next, target);

  EXPECT_EQ(UpdateTimer::GetNextUpdateDateTime(nullptr, 2, 3600, &next), kUpdErrSchedulerArgument);
  const QuvRtcTick later = nowUtc + 5;
  EXPECT_EQ(UpdateTimer::GetWaitingTime(&nowUtc, &later), 5);
  EXPECT_EQ(UpdateTimer::GetWaitingTime(&later, &nowUtc), 0);
  EXPECT_EQ(UpdateTimer::GetWaitingTime(&nowUtc, &nowUtc), 0);
  EXPECT_EQ(UpdateTimer::GetWaitingTime(nullptr, &nowUtc), 0);
}

TEST_F(NextUpdateTest, TheDefaultSourceStaysInRange) {
  for (int i = 0; i < 1000; ++i) ASSERT_LT(NextRandom30(), kRandomRange);
}

// ---------------------------------------------------------------------------------------------
// The triggers.

// A title source that lists the titles given and records what it is asked.
class RecordingAppDb : public AppDb {
 public:
  struct Log {
    std::atomic<int> opens{0}, closes{0};
    std::mutex mutex;
    std::vector<std::string> asked;  // "recent", or the title id of GetAppInfo
  };
  RecordingAppDb(Log* log, std::vector<std::string> titles)
      : log_(log), titles_(std::move(titles)) {}
  int Open() override {
    ++log_->opens;
    return 0;
  }
  void Close() override { ++log_->closes; }
  int GetRecentTitle(std::vector<std::string>& ids) override {
    Record("recent");
    ids = titles_;
    return 0;
  }
  int GetAppInfo(const std::string& id, AppInfo* info) override {
    Record(id.empty() ? "(empty)" : id);
    for (const std::string& t : titles_) {
      if (t == id) {
        *info = AppInfo{};
        std::memcpy(info->titleId, t.data(), std::min(t.size(), sizeof info->titleId));
        return 0;
      }
    }
    return kUpdErrSchedulerArgument;
  }

 private:
  void Record(const std::string& what) {
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->asked.push_back(what);
  }
  Log* log_;
  std::vector<std::string> titles_;
};

class TriggerTest : public update_test::ListServerTest {
 protected:
  void Config(const std::string& json) { root_.WriteFile(kConfigPath, json); }
  Update::TaskManager manager_;  // never initialised: the checks find nothing to hand it
};

// The timer with a recording title source, started on a frozen clock at the wall time given
// (local = UTC), its worker in its first wait when this returns.
class TimerTest : public TriggerTest {
 protected:
  void Start(QuvRtcTick nowUtc) {
    quvtest::FreezeClock();
    platform::clock::SetRealtimeUs(UnixUs(nowUtc));
    waiters_ = platform::clock::TimedWaiters() + 1;
    timer_ = std::make_unique<UpdateTimer>();
    timer_->setAppDb(new RecordingAppDb(&titles_, {"CUSA00001_00"}));
    ASSERT_EQ(timer_->Initialize(&manager_), 0);
    ASSERT_TRUE(Settled());
  }
  void TearDown() override {
    if (timer_) {
      EXPECT_EQ(timer_->Finalize(), 0);
    }
    timer_.reset();
    TriggerTest::TearDown();
  }
  // The worker sits in a wait of its own (not in a cycle's network wait) and has read the clock
  // since it last moved: whatever the move made due has run.
  bool Settled() {
    return WaitFor([&] {
      return timer_->worker().Waiting() && platform::clock::TimedWaitersCurrent(waiters_);
    });
  }
  // Moves the clock while the worker waits; the cycles completed once it waits again.
  uint32_t Advance(int64_t us) {
    platform::clock::Advance(us);
    EXPECT_TRUE(Settled());
    return timer_->worker().Cycles();
  }

  RecordingAppDb::Log titles_;
  std::unique_ptr<UpdateTimer> timer_;
  int waiters_ = 0;
};

TEST_F(TimerTest, DailyCyclesComeAtNightThenCoolDown) {
  FixedRandom random(kMiddle);
  Start(Tick(2026, 3, 5, 10));
  EXPECT_EQ(timer_->interval(), kDailyInterval);
  EXPECT_EQ(timer_->worker().getWaitingTime(), 16 * kHour);
  EXPECT_EQ(Advance(16 * kHour - 1), 0u);
  EXPECT_EQ(Requests(), 0u);
  EXPECT_EQ(Advance(1), 1u);
  EXPECT_EQ(Requests(), 1u);
  {
    std::lock_guard<std::mutex> lock(titles_.mutex);
    EXPECT_EQ(titles_.asked, (std::vector<std::string>{"recent", "CUSA00001_00"}));
  }
  EXPECT_EQ(titles_.opens, 1);
  EXPECT_EQ(titles_.closes, 1);
  // The triggers' game-patch requests carry flag 1: the library is never asked.
  EXPECT_EQ(update_test::GameUpdate().inits, 0);

  // The cool-down, then the next night: 02:00 + 4294.967295 s is 03:11:34.967295.
  EXPECT_EQ(Advance(kCoolDownUs - 1), 1u);
  EXPECT_EQ(Advance(1), 1u);
  const int64_t toNextNight = 24 * kHour - kCoolDownUs;
  EXPECT_EQ(timer_->worker().getWaitingTime(), toNextNight);
  EXPECT_EQ(Advance(toNextNight - 1), 1u);
  EXPECT_EQ(Advance(1), 2u);
  EXPECT_EQ(Requests(), 2u);
}

TEST_F(TimerTest, ATargetAlreadyPassedRunsAtOnceThenTheNextNight) {
  // 01:30 with an offset of -45 minutes: the target 01:15 has passed.
  FixedRandom random(kRandomRange / 8);
  Start(Tick(2026, 3, 5, 1, 30));
  EXPECT_EQ(timer_->worker().Cycles(), 1u);  // Start returns with the worker in its cool-down
  EXPECT_EQ(Requests(), 1u);
  EXPECT_EQ(Advance(kCoolDownUs), 1u);
  // Now 02:41:34.967295; the next target is 01:15 the next day.
  const int64_t rest = (24 * kHour - 15 * 60 * kSecond) - kCoolDownUs;
  EXPECT_EQ(timer_->worker().getWaitingTime(), rest);
  EXPECT_EQ(Advance(rest - 1), 1u);
  EXPECT_EQ(Advance(1), 2u);
}

TEST_F(TimerTest, IntervalCyclesComeAfterEachOtherWithoutCoolDown) {
  Config(R"({"interval": 3600, "other": "x"})");
  FixedRandom random(0);
  Start(Tick(2026, 3, 5, 10));
  EXPECT_EQ(timer_->interval(), 3600);
  EXPECT_EQ(Advance(kHour - 1), 0u);
  EXPECT_EQ(Advance(1), 1u);
  EXPECT_EQ(Advance(kHour - 1), 1u);
  EXPECT_EQ(Advance(1), 2u);
  EXPECT_EQ(Requests(), 2u);
}

TEST_F(TimerTest, LongIntervalsAreWaitedOutWhole) {
  // 7200 s and 25 hours are more than 32 bits of microseconds.
  for (int64_t seconds : {int64_t(7200), int64_t(25 * 3600)}) {
    SCOPED_TRACE(seconds);
    Config("{\"interval\": " + std::to_string(seconds) + "}");
    Start(Tick(2026, 3, 5, 10));
    EXPECT_EQ(Advance(seconds * kSecond - 1), 0u);
    EXPECT_EQ(Advance(1), 1u);
    EXPECT_EQ(timer_->Finalize(), 0);
    timer_.reset();
  }
}

TEST_F(TimerTest, OnlyTheStopFlagEndsTheWorker) {
  Config(R"({"interval": 3600})");
  Start(Tick(2026, 3, 5, 10));
  EXPECT_EQ(Advance(kHour / 2), 0u);
  // A wake-up without the stop flag: the worker waits out the rest of the same deadline.
  timer_->worker().Wake();
  ASSERT_TRUE(Settled());
  EXPECT_TRUE(timer_->worker().IsAlive());
  EXPECT_EQ(Advance(kHour / 2 - 1), 0u);
  EXPECT_EQ(Advance(1), 1u);
}

TEST_F(TimerTest, FinalizeEndsAWaitAtOnce) {
  FixedRandom random(kMiddle);
  // In the first wait.
  Start(Tick(2026, 3, 5, 10));
  EXPECT_EQ(timer_->Finalize(), 0);
  EXPECT_FALSE(timer_->worker().IsAlive());
  timer_.reset();
  // In the cool-down.
  Start(Tick(2026, 3, 5, 10));
  EXPECT_EQ(Advance(16 * kHour), 1u);
  EXPECT_EQ(timer_->Finalize(), 0);
  EXPECT_FALSE(timer_->worker().IsAlive());
  EXPECT_EQ(timer_->worker().Cycles(), 1u);
}

TEST_F(TimerTest, FinalizeDuringACycleWaitsForIt) {
  Config(R"({"interval": 60})");
  // The list never comes: the cycle lasts until the receive time-out.
  Routes("{\"/list.xml\": {\"fixture\": \"list.xml\", \"stall\": 10}}");
  Start(Tick(2026, 3, 5, 10));
  platform::clock::Advance(60 * kSecond);
  ASSERT_TRUE(WaitFor([&] { return Requests() == 1; }));
  std::atomic<bool> finalized{false};
  std::thread stopper([&] {
    EXPECT_EQ(timer_->Finalize(), 0);
    finalized = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(finalized.load());
  // The receive time-out ends the cycle; no further cycle starts.
  ASSERT_TRUE(WaitFor([&] { return platform::clock::TimedWaiters() >= waiters_; }));
  platform::clock::Advance(600 * kSecond);
  stopper.join();
  EXPECT_TRUE(finalized.load());
  EXPECT_EQ(timer_->worker().Cycles(), 1u);
  EXPECT_EQ(Requests(), 1u);
  timer_.reset();
}

TEST_F(TriggerTest, TheIntervalAndWhereItComesFrom) {
  struct Case {
    const char* name;
    const char* config;  // null: no file
    int32_t registry;    // registry int 0x5163A41D; 0: absent
    int32_t interval;
  };
  const std::string large = "{\"interval\": 3600, \"pad\": \"" + std::string(70000, 'x') + "\"}";
  const Case cases[] = {
      {"no file, no registry", nullptr, 0, kDailyInterval},
      {"no file, registry", nullptr, 7200, 7200},
      {"3600", R"({"interval": 3600})", 7200, 3600},
      {"0 is daily", R"({"interval": 0})", 7200, kDailyInterval},
      {"86400 is daily", R"({"interval": 86400})", 0, kDailyInterval},
      {"negative is daily", R"({"interval": -5})", 7200, kDailyInterval},
      {"the low 32 bits", R"({"interval": 4294970896})", 0, 3600},
      {"a string is refused", R"({"interval": "3600"})", 7200, 7200},
      {"a real is refused", R"({"interval": 3600.0})", 0, kDailyInterval},
      {"a real, registry", R"({"interval": 3600.0})", 5, 5},
      {"not an object", "[3600]", 0, kDailyInterval},
      {"cut short: what was read counts", "{\"interval\": 3600", 0, 3600},
      {"not JSON", "interval", 0, kDailyInterval},
      {"over 64 KiB is absent", large.c_str(), 120, 120},
      {"registry 0 is daily", nullptr, -1, kDailyInterval},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(root_.Path(kConfigPath).c_str());
    if (c.config != nullptr) Config(c.config);
    std::vector<quvtools::RegEntry> entries;
    if (c.registry != 0) {
      entries.push_back(quvtools::IntEntry(kRegKeyUpdateInterval, c.registry < 0 ? 0 : c.registry));
    }
    Registry(entries);
    UpdateTimer timer;
    ASSERT_EQ(timer.Initialize(&manager_), 0);
    EXPECT_EQ(timer.interval(), c.interval);
    EXPECT_EQ(timer.Finalize(), 0);
  }
}

TEST_F(TriggerTest, ConfigurationLookups) {
  Config(R"({"i": -2, "u": 18446744073709551615, "b": true, "s": "text", "r": 1.5})");
  UpdateTimer trigger;
  int32_t i32 = 7;
  uint32_t u32 = 7;
  int64_t i64 = 7;
  uint64_t u64 = 7;
  bool flag = false;
  std::string text;
  EXPECT_EQ(trigger.getConfiguration("i", &i32), 0);
  EXPECT_EQ(i32, -2);
  EXPECT_EQ(trigger.getConfiguration("i", &u64), 0);
  EXPECT_EQ(u64, uint64_t(-2));
  EXPECT_EQ(trigger.getConfiguration("u", &i64), 0);
  EXPECT_EQ(i64, -1);
  EXPECT_EQ(trigger.getConfiguration("u", &u32), 0);
  EXPECT_EQ(u32, 0xFFFFFFFFu);
  EXPECT_EQ(trigger.getConfiguration("b", &flag), 0);
  EXPECT_TRUE(flag);
  EXPECT_EQ(trigger.getConfiguration("s", text), 0);
  EXPECT_EQ(text, "text");
  // Other types and missing keys leave the output alone.
  i32 = 7;
  EXPECT_EQ(trigger.getConfiguration("r", &i32), kUpdErrSchedulerArgument);
  EXPECT_EQ(trigger.getConfiguration("s", &i32), kUpdErrSchedulerArgument);
  EXPECT_EQ(trigger.getConfiguration("missing", &i32), kUpdErrSchedulerArgument);
  EXPECT_EQ(trigger.getConfiguration("i", &flag), kUpdErrSchedulerArgument);
  EXPECT_EQ(trigger.getConfiguration("i", text), kUpdErrSchedulerArgument);
  EXPECT_EQ(i32, 7);
  EXPECT_EQ(trigger.getConfiguration(nullptr, &i32), kUpdErrSchedulerArgument);
  EXPECT_EQ(trigger.getConfiguration("i", static_cast<int32_t*>(nullptr)),
            kUpdErrSchedulerArgument);
}

TEST_F(TriggerTest, TheWatcherRunsOneCyclePerWakeUp) {
  RecordingAppDb::Log titles;
  UpdateNetTrigger trigger;
  trigger.setAppDb(new RecordingAppDb(&titles, {"CUSA00001_00", "CUSA00002_00"}));
  EXPECT_EQ(trigger.watcher().check(), kUpdErrNoTrigger);  // no trigger before Initialize
  // Two requests before the watcher runs: one cycle.
  EXPECT_EQ(trigger.watcher().RequestCheck(), 0);
  EXPECT_EQ(trigger.watcher().RequestCheck(), 0);
  ASSERT_EQ(trigger.Initialize(&manager_), 0);
  ASSERT_TRUE(WaitFor([&] { return trigger.watcher().Cycles() == 1; }));
  // Later cycles check the current title, which is the empty one.
  EXPECT_EQ(trigger.watcher().RequestCheck(), 0);
  ASSERT_TRUE(WaitFor([&] { return trigger.watcher().Cycles() == 2; }));
  EXPECT_EQ(trigger.Finalize(), 0);
  EXPECT_FALSE(trigger.watcher().IsAlive());
  EXPECT_EQ(trigger.watcher().Cycles(), 2u);
  EXPECT_EQ(Requests(), 2u);
  {
    std::lock_guard<std::mutex> lock(titles.mutex);
    EXPECT_EQ(titles.asked,
              (std::vector<std::string>{"recent", "CUSA00001_00", "CUSA00002_00", "(empty)"}));
  }
  EXPECT_EQ(update_test::GameUpdate().inits, 0);

  // The same cycles on the caller's thread.
  UpdateNetTrigger direct;
  direct.setAppDb(new RecordingAppDb(&titles, {}));
  EXPECT_EQ(direct.Check(false), kUpdErrSchedulerArgument);  // the empty title is not listed
  EXPECT_EQ(direct.Check(true), 0);                          // no titles
  char id[13] = {};
  EXPECT_EQ(direct.getCurrentTitleId(id), 0);
  EXPECT_EQ(direct.getCurrentTitleId(nullptr), kUpdErrSchedulerArgument);
}

TEST_F(TriggerTest, GamePatchChecksOfTheTitleList) {
  UpdateTimer trigger;
  // The real title source: no file.
  EXPECT_EQ(trigger.checkGamePatchForRecentlyPlayedGame(), quv::Json::kResultFileOpen);
  root_.WriteFile("/hostapp/appdb.json", "[]");
  EXPECT_EQ(trigger.checkGamePatchForRecentlyPlayedGame(), 0);
  root_.WriteFile("/hostapp/appdb.json",
                  R"([{"TITLE_ID": "CUSA00001_00", "APP_VER": "01.00", "CONTENT_ID": "C"}])");
  // The request flag is 1: the patch checker refuses to send it.
  EXPECT_EQ(trigger.checkGamePatchForRecentlyPlayedGame(), kUpdErrPatchRequestFlag);
  EXPECT_EQ(trigger.checkGamePatch("CUSA00001_00"), kUpdErrPatchRequestFlag);
  EXPECT_EQ(trigger.checkGamePatch("CUSA00009_00"), kUpdErrSchedulerArgument);
  EXPECT_EQ(trigger.checkUpdate(), 0);
  EXPECT_EQ(trigger.Check(), kUpdErrPatchRequestFlag);
  EXPECT_EQ(update_test::GameUpdate().inits, 0);
  trigger.setAppDb(nullptr);
  EXPECT_EQ(trigger.checkGamePatchForRecentlyPlayedGame(), kUpdErrNoTitleSource);
  EXPECT_EQ(trigger.checkGamePatch("CUSA00001_00"), kUpdErrNoTitleSource);
  // The system-software check of the list offering the running version: nothing to do.
  EXPECT_EQ(trigger.checkSystemSoftwareUpdate(), 0);
}

}  // namespace
