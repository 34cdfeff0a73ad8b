#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/quv_regmgr.h"
#include "core/quv_rtc_util.h"
#include "core/regmgr_format.h"
#include "core/settings_access.h"
#include "platform/clock.h"
#include "tests/support/clock_drive.h"
#include "tests/support/temp_root.h"
#include "tools/regwriter.h"

namespace {

// Settings that accept stores, as a writable registry would; the read-only registry refuses
// them, which the last tests show with the real one.
class WritableSettings {
 public:
  WritableSettings() {
    instance_ = this;
    quv::settings_access::Install(&kOps);
  }
  ~WritableSettings() {
    quv::settings_access::Install(nullptr);
    instance_ = nullptr;
  }
  void Set(uint32_t key, int32_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_[key] = value;
  }
  int32_t Get(uint32_t key) {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_.at(key);
  }
  int zone_reads() const { return zone_reads_.load(); }

 private:
  static int GetInt(uint32_t key, int32_t* value) {
    WritableSettings* self = instance_;
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (key == QUV_RTC_UTIL_REG_TIME_ZONE) ++self->zone_reads_;
    auto it = self->values_.find(key);
    if (it == self->values_.end()) return kQuvRegMgrErrNoSuchKey;
    *value = it->second;
    return 0;
  }
  static int SetInt(uint32_t key, int32_t value) {
    instance_->Set(key, value);
    return 0;
  }
  static int Unused(uint32_t, void*, int32_t) { return kQuvRegMgrErrNoSuchKey; }
  static int UnusedStr(uint32_t, char*, int32_t) { return kQuvRegMgrErrNoSuchKey; }
  static constexpr quv::settings_access::Ops kOps = {GetInt, UnusedStr, Unused, SetInt};
  static inline WritableSettings* instance_ = nullptr;

  std::mutex mutex_;
  std::map<uint32_t, int32_t> values_;
  std::atomic<int> zone_reads_{0};
};

QuvRtcDateTime Dt(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return QuvRtcDateTime{
      uint16_t(y), uint16_t(mo), uint16_t(d), uint16_t(h), uint16_t(mi), uint16_t(s), 0};
}

QuvRtcTick TickOf(const QuvRtcDateTime& dt) {
  QuvRtcTick t = 0;
  EXPECT_EQ(quvRtcGetTick(&dt, &t), 0);
  return t;
}

class RtcUtil : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::clock::Reset();
    platform::clock::SetScale(1e-9);  // the wall clock stands still unless a test moves it
  }
  void TearDown() override { platform::clock::Reset(); }

  // Puts the wall clock at a local wall-clock time, as read through the kernel record.
  void SetLocalNow(const QuvRtcDateTime& local, int zone_minutes, int dst_minutes) {
    sys_time_set_timezone(zone_minutes, dst_minutes);
    QuvRtcTick utc = TickOf(local) - uint64_t(int64_t(zone_minutes + dst_minutes) * 60000000);
    platform::clock::SetRealtimeUs(int64_t(utc - QUV_RTC_TICK_1970));
  }
  void Configure(int zone, int automatic, int state) {
    settings_.Set(QUV_RTC_UTIL_REG_TIME_ZONE, zone);
    settings_.Set(QUV_RTC_UTIL_REG_AUTO_DST, automatic);
    settings_.Set(QUV_RTC_UTIL_REG_DST_STATE, state);
  }
  // One pass; the stored state and the kernel record's daylight minutes after it.
  std::pair<int, int> Pass() {
    EXPECT_EQ(quvRtcUtilUpdateConf(), 0);
    int zone = 0, dst = 0;
    sys_time_get_timezone(&zone, &dst);
    return {settings_.Get(QUV_RTC_UTIL_REG_DST_STATE), dst};
  }

  WritableSettings settings_;
};

TEST_F(RtcUtil, ZoneTable) {
  EXPECT_EQ(quvRtcUtilGetTimeZoneOffsetTime(100), 345);
  EXPECT_EQ(quvRtcUtilGetTimeZoneOffsetTime(0), -660);
  EXPECT_EQ(quvRtcUtilGetTimeZoneOffsetTime(119), 780);
  EXPECT_EQ(quvRtcUtilGetTimeZoneOffsetTime(120), 0);
  EXPECT_EQ(quvRtcUtilGetTimeZoneOffsetTime(0xFFFFFFFFu), 0);
  EXPECT_EQ(quvRtcUtilGetDst(3), 1);
  EXPECT_EQ(quvRtcUtilGetDst(2), 0);
  EXPECT_EQ(quvRtcUtilGetDst(120), 0);
  EXPECT_EQ(rtcUtilGetCountTimeZoneDstInfo(), 120);
  EXPECT_EQ(rtcUtilGetCountDstExclusiveInfo(), 5);
  // Every zone that observes daylight saving has two usable rules; the others have none.
  int observing = 0;
  for (int i = 0; i < 120; ++i) {
    const TimeZoneDstInfo& z = g_timeZoneDstInfo[i];
    if (z.dst == 1) {
      ++observing;
      EXPECT_TRUE(z.start.month >= 1 && z.start.month <= 12 && z.end.month >= 1 &&
                  z.end.month <= 12)
          << i;
    } else {
      EXPECT_EQ(z.start.month + z.end.month, 0) << i;
    }
  }
  EXPECT_EQ(observing, 69);
}

TEST_F(RtcUtil, ConcreteRuleDates) {
  struct Case {
    int zone;
    bool start;
    int year;
    const char* expect;  // y-m-d h
  } cases[] = {
      {3, true, 2013, "2013-3-10 2"},    {3, false, 2013, "2013-11-3 2"},
      {38, true, 2014, "2014-3-30 2"},   {38, false, 2014, "2014-10-26 3"},
      {71, true, 2013, "2013-3-29 2"},   {75, false, 2016, "2016-10-28 0"},
      {89, true, 2015, "2015-3-22 0"},   {20, false, 2015, "2015-4-26 0"},
      {118, false, 2016, "2016-1-17 3"}, {113, true, 2015, "2015-10-4 2"},
  };
  for (const Case& c : cases) {
    const TimeZoneDstInfo& z = g_timeZoneDstInfo[c.zone];
    QuvRtcDateTime out;
    ASSERT_EQ(getDateTime(c.year, c.start ? &z.start : &z.end, &out), 0);
    char text[32];
    snprintf(text, sizeof text, "%d-%d-%d %d", out.year, out.month, out.day, out.hour);
    EXPECT_STREQ(text, c.expect) << c.zone;
  }
  // A fifth Sunday that the month lacks falls back to the last one; a year-bound rule keeps
  // its year.
  DstDate fifth{0, 2, 0, 1, 0, 5, 0};
  QuvRtcDateTime out;
  ASSERT_EQ(getDateTime(2013, &fifth, &out), 0);
  EXPECT_EQ(out.day, 24);
  ASSERT_EQ(getDateTime(2020, &g_dstExclusiveInfo[0].start, &out), 0);
  EXPECT_EQ(out.year, 2013);
  EXPECT_EQ(getDateTime(2013, nullptr, &out), -1);
  DstDate none{};
  EXPECT_EQ(getDateTime(2013, &none, &out), -1);
}

TEST_F(RtcUtil, PeriodsAcrossTheYear) {
  const TimeZoneDstInfo& z = g_timeZoneDstInfo[113];  // October to April
  struct Case {
    QuvRtcDateTime now;
    int across;
    int during;
  } cases[] = {
      {Dt(2014, 1, 15), 2, 1},        {Dt(2014, 5, 15), 2, 0},           {Dt(2014, 10, 15), 1, 1},
      {Dt(2014, 10, 5, 1, 59), 1, 0}, {Dt(2014, 4, 6, 2, 59, 59), 2, 1}, {Dt(2014, 4, 6, 3), 2, 0},
  };
  for (const Case& c : cases) {
    int across = -1, during = -1;
    ASSERT_EQ(isAcrossYear(&c.now, &z.start, &z.end, &across), 0);
    EXPECT_EQ(across, c.across) << c.now.month << "/" << c.now.day;
    ASSERT_EQ(isDuringDate(&c.now, &z.start, &z.end, 0, &during), 0);
    EXPECT_EQ(during, c.during) << c.now.month << "/" << c.now.day;
  }
  const TimeZoneDstInfo& north = g_timeZoneDstInfo[3];
  QuvRtcDateTime now = Dt(2013, 1, 1);
  int across = -1;
  ASSERT_EQ(isAcrossYear(&now, &north.start, &north.end, &across), 0);
  EXPECT_EQ(across, 0);
  int during = 0;
  EXPECT_EQ(isDuringDst(3, nullptr, 0, &during), -1);
  EXPECT_EQ(isAcrossYear(&now, nullptr, &north.end, &across), -1);
}

// Zone 3 (-540, second Sunday of March to first Sunday of November, both at 02:00).
TEST_F(RtcUtil, PassesAroundTheChanges) {
  Configure(3, 1, 0);
  SetLocalNow(Dt(2013, 3, 10, 1, 59, 59), -540, 0);
  EXPECT_EQ(Pass(), std::make_pair(0, 0));
  SetLocalNow(Dt(2013, 3, 10, 2, 0, 0), -540, 0);
  EXPECT_EQ(Pass(), std::make_pair(1, 60));
  int zone = 0, dst = 0;
  sys_time_get_timezone(&zone, &dst);
  EXPECT_EQ(zone, -540);

  // Daylight time: the kernel record already carries the hour.
  SetLocalNow(Dt(2013, 11, 3, 1, 59, 59), -540, 60);
  EXPECT_EQ(Pass(), std::make_pair(1, 60));
  SetLocalNow(Dt(2013, 11, 3, 2, 0, 0), -540, 60);
  EXPECT_EQ(Pass(), std::make_pair(0, 0));
}

TEST_F(RtcUtil, UnknownStateAutomaticOffAndZonesOutsideTheTable) {
  // The unknown state always becomes a decision.
  Configure(3, 0, -1);
  SetLocalNow(Dt(2013, 7, 1, 12), -540, 60);
  EXPECT_EQ(Pass(), std::make_pair(0, 0));

  // Automatic flag 0: a daylight state stays, whatever the date.
  Configure(3, 0, 1);
  SetLocalNow(Dt(2013, 12, 1, 12), -540, 60);
  EXPECT_EQ(Pass(), std::make_pair(1, 60));

  // A zone index outside the table is UTC without daylight saving.
  Configure(200, 1, -1);
  SetLocalNow(Dt(2013, 7, 1, 12), 0, 0);
  EXPECT_EQ(Pass(), std::make_pair(0, 0));
  Configure(-3, 1, 0);
  EXPECT_EQ(Pass(), std::make_pair(0, 0));

  // A missing setting is returned as the registry's error.
  WritableSettings empty_scope;  // replaces the table with an empty one
  EXPECT_EQ(quvRtcUtilUpdateConf(), kQuvRegMgrErrNoSuchKey);
}

// Zone 33 suspends daylight saving in each listed period; daylight time resumes at its end
// with an hour skipped.
TEST_F(RtcUtil, SuspensionPeriodsOfZone33) {
  for (const DstExclusiveInfo& period : g_dstExclusiveInfo) {
    SCOPED_TRACE(period.start.year);
    ASSERT_EQ(period.zone, 33);
    const DstDate& s = period.start;
    const DstDate& e = period.end;
    Configure(33, 1, 1);
    SetLocalNow(Dt(s.year, s.month, s.day, s.hour - 1, 59, 59), 0, 60);
    EXPECT_EQ(Pass(), std::make_pair(1, 60));
    SetLocalNow(Dt(s.year, s.month, s.day, s.hour), 0, 60);
    EXPECT_EQ(Pass(), std::make_pair(0, 0));
    SetLocalNow(Dt(e.year, e.month, e.day, e.hour - 1, 59, 59), 0, 0);
    EXPECT_EQ(Pass(), std::make_pair(0, 0));
    SetLocalNow(Dt(e.year, e.month, e.day, e.hour), 0, 0);
    EXPECT_EQ(Pass(), std::make_pair(1, 60));
  }
  QuvRtcDateTime mid = Dt(2014, 7, 1, 12);
  int during = -1;
  ASSERT_EQ(isDuringDst(33, &mid, 0, &during), 0);
  EXPECT_EQ(during, 0);
  QuvRtcDateTime resumed = Dt(2014, 7, 27, 2, 30);
  ASSERT_EQ(isDuringDst(33, &resumed, 0, &during), 0);
  EXPECT_EQ(during, 1);
  int skipped = -1;
  ASSERT_EQ(isDuringDstNotExistTime(33, &resumed, &skipped), 0);
  EXPECT_EQ(skipped, 1);
  // 2012 has no suspension listed: July is plain daylight time.
  QuvRtcDateTime before = Dt(2012, 7, 20, 12);
  ASSERT_EQ(isDuringDst(33, &before, 0, &during), 0);
  EXPECT_EQ(during, 1);
}

TEST_F(RtcUtil, SkippedHour) {
  struct Case {
    QuvRtcDateTime now;
    int skipped;
  } cases[] = {
      {Dt(2013, 3, 10, 1, 59, 59), 0}, {Dt(2013, 3, 10, 2, 0, 0), 1},
      {Dt(2013, 3, 10, 2, 59, 59), 1}, {Dt(2013, 3, 10, 3, 0, 0), 0},
      {Dt(2013, 11, 3, 1, 30), 0},
  };
  for (const Case& c : cases) {
    int skipped = -1;
    ASSERT_EQ(isDuringDstNotExistTime(3, &c.now, &skipped), 0);
    EXPECT_EQ(skipped, c.skipped) << c.now.hour << ":" << c.now.minute;
  }
}

TEST_F(RtcUtil, SettingTheClockFromLocalTime) {
  struct Case {
    QuvRtcDateTime local;
    int automatic;
    const char* utc;
    int state;
  } cases[] = {
      // Inside the skipped hour: read as standard time, yet daylight time is now in effect.
      {Dt(2013, 3, 10, 2, 30), 1, "2013-03-10 11:30", 1},
      {Dt(2013, 3, 10, 3, 30), 1, "2013-03-10 11:30", 1},
      {Dt(2013, 3, 10, 1, 30), 1, "2013-03-10 10:30", 0},
      {Dt(2013, 7, 1, 12, 0), 0, "2013-07-01 21:00", 0},
  };
  for (const Case& c : cases) {
    Configure(3, c.automatic, -1);
    ASSERT_EQ(quvRtcUtilSetCurrentClockLocalTime(&c.local), 0);
    QuvRtcDateTime now;
    ASSERT_EQ(quvRtcGetCurrentClock(&now, 0), 0);
    char text[32];
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", now.year, now.month, now.day, now.hour,
             now.minute);
    EXPECT_STREQ(text, c.utc);
    EXPECT_EQ(settings_.Get(QUV_RTC_UTIL_REG_DST_STATE), c.state);
    int zone = 0, dst = 0;
    sys_time_get_timezone(&zone, &dst);
    EXPECT_EQ(zone, -540);
    EXPECT_EQ(dst, c.state * 60);
  }
  EXPECT_EQ(quvRtcUtilSetCurrentClockLocalTime(nullptr), -1);
  QuvRtcDateTime bad = Dt(0, 1, 1);
  EXPECT_EQ(quvRtcUtilSetCurrentClockLocalTime(&bad), -1);
}

TEST_F(RtcUtil, SettingTheZoneLetsAPassDecide) {
  Configure(3, 1, 1);
  SetLocalNow(Dt(2013, 7, 1, 12), 0, 0);
  ASSERT_EQ(quvRtcUtilSetConf(nullptr, 0, -540), 0);
  int zone = 0, dst = 0;
  sys_time_get_timezone(&zone, &dst);
  EXPECT_EQ(zone, -540);
  EXPECT_EQ(dst, 60);  // July: the pass found daylight time
  EXPECT_EQ(settings_.Get(QUV_RTC_UTIL_REG_DST_STATE), 1);
}

// The daemon's own registry is read-only: every store fails, so the state never changes and the
// kernel record keeps what it had; the clock setter stops before touching the clock.
TEST(RtcUtilReadOnly, StoresAreRefused) {
  quvtest::TempRoot root;
  platform::clock::SetScale(1e-9);
  quvtools::RegImage image;
  image.entries = {quvtools::IntEntry(QUV_RTC_UTIL_REG_TIME_ZONE, 3),
                   quvtools::IntEntry(QUV_RTC_UTIL_REG_AUTO_DST, 1),
                   quvtools::IntEntry(QUV_RTC_UTIL_REG_DST_STATE, -1)};
  std::string error;
  ASSERT_TRUE(quvtools::WriteRegistry(root.Path(quv::regmgr::kRegistryPath), image, &error))
      << error;
  ASSERT_EQ(quvRegMgrModuleStart(), 0);

  sys_time_set_timezone(120, 0);
  EXPECT_EQ(quvRtcUtilUpdateConf(), kQuvRegMgrErrNotSupported);
  int zone = 0, dst = 0;
  sys_time_get_timezone(&zone, &dst);
  EXPECT_EQ(zone, 120);
  EXPECT_EQ(quvRtcUtilSetConf(nullptr, 0, -540), kQuvRegMgrErrNotSupported);
  sys_time_get_timezone(&zone, &dst);
  EXPECT_EQ(zone, -540);
  EXPECT_EQ(dst, 0);

  QuvRtcTick before = 0;
  ASSERT_EQ(quvRtcGetCurrentTick(&before), 0);
  QuvRtcDateTime local = Dt(2001, 1, 1);
  EXPECT_EQ(quvRtcUtilSetCurrentClockLocalTime(&local), kQuvRegMgrErrNotSupported);
  QuvRtcTick after = 0;
  ASSERT_EQ(quvRtcGetCurrentTick(&after), 0);
  EXPECT_LT(after - before, 1000000u);
}

// The changes of zones whose rules agree with the tz database from 2013 to 2016, found by
// Python's zoneinfo: a pass one second before each change keeps the state, a pass at it
// switches; and on every day at noon UTC away from a change the daylight answer agrees.
TEST_F(RtcUtil, AgreesWithTheTzDatabase) {
  const std::pair<int, const char*> zones[] = {
      {3, "America/Anchorage"},  {4, "America/Los_Angeles"}, {6, "America/Denver"},
      {8, "America/Mazatlan"},   {10, "America/Chicago"},    {12, "America/Mexico_City"},
      {15, "America/New_York"},  {22, "America/Halifax"},    {26, "America/St_Johns"},
      {32, "Atlantic/Azores"},   {34, "Europe/London"},      {38, "Europe/Paris"},
      {68, "Europe/Helsinki"},   {75, "Asia/Damascus"},      {113, "Australia/Adelaide"},
      {115, "Australia/Sydney"}, {119, "Pacific/Apia"},
  };
  std::string names;
  for (const auto& z : zones) names += std::string(" ") + z.second;
  // Per zone: "zone NAME", then "t SECONDS BEFORE AFTER" for each change (offsets in minutes)
  // and "d SECONDS OFFSET" for each noon.
  std::string script =
      "python3 -c \"\n"
      "import sys, datetime, zoneinfo\n"
      "UTC = datetime.timezone.utc\n"
      "def off(z, t):\n"
      "  return int(datetime.datetime.fromtimestamp(t, UTC).astimezone(z).utcoffset()"
      ".total_seconds()) // 60\n"
      "start = int(datetime.datetime(2013, 1, 1, tzinfo=UTC).timestamp())\n"
      "end = int(datetime.datetime(2017, 1, 1, tzinfo=UTC).timestamp())\n"
      "for name in sys.argv[1:]:\n"
      "  z = zoneinfo.ZoneInfo(name)\n"
      "  print('zone', name)\n"
      "  t = start\n"
      "  while t < end:\n"
      "    a, b = off(z, t), off(z, t + 21600)\n"
      "    if a != b:\n"
      "      lo, hi = t, t + 21600\n"
      "      while hi - lo > 60:\n"
      "        mid = (lo + hi) // 120 * 60\n"
      "        if off(z, mid) == a: lo = mid\n"
      "        else: hi = mid\n"
      "      print('t', hi, a, b)\n"
      "    if (t - start) % 86400 == 43200: print('d', t, a)\n"
      "    t += 21600\n"
      "\"" +
      names;
  std::istringstream in(quvtest::Capture(script));
  std::string word;
  size_t index = size_t(-1);
  std::map<size_t, std::vector<int64_t>> changes;
  std::vector<std::tuple<size_t, int64_t, int>> noons;
  int transitions = 0;
  while (in >> word) {
    if (word == "zone") {
      in >> word;
      ++index;
      ASSERT_EQ(word, zones[index].second);
      continue;
    }
    const int zone = zones[index].first;
    const int standard = quvRtcUtilGetTimeZoneOffsetTime(zone);
    SCOPED_TRACE(zones[index].second);
    if (word == "d") {
      int64_t t;
      int offset;
      in >> t >> offset;
      noons.emplace_back(index, t, offset);
      continue;
    }
    int64_t t;
    int before, after;
    ASSERT_TRUE(in >> t >> before >> after);
    changes[index].push_back(t);
    ++transitions;
    int state_before = (before - standard) / 60;
    int state_after = (after - standard) / 60;
    ASSERT_TRUE((state_before == 0 && state_after == 1) || (state_before == 1 && state_after == 0))
        << t << " " << before << " " << after;
    Configure(zone, 1, state_before);
    sys_time_set_timezone(standard, state_before * 60);
    platform::clock::SetRealtimeUs((t - 1) * 1000000);
    EXPECT_EQ(Pass(), std::make_pair(state_before, state_before * 60)) << "1 s before " << t;
    platform::clock::SetRealtimeUs(t * 1000000);
    EXPECT_EQ(Pass(), std::make_pair(state_after, state_after * 60)) << "at " << t;
  }
  EXPECT_EQ(index + 1, std::size(zones));
  EXPECT_GE(transitions, int(std::size(zones)) * 8);
  int checked = 0;
  for (const auto& [i, t, offset] : noons) {
    bool near_change = false;
    for (int64_t c : changes[i]) near_change |= (t > c - 3 * 3600 && t < c + 3 * 3600);
    if (near_change) continue;
    const int zone = zones[i].first;
    const int standard = quvRtcUtilGetTimeZoneOffsetTime(zone);
    QuvRtcTick local = QUV_RTC_TICK_1970 + uint64_t((t + standard * 60) * 1000000);
    QuvRtcDateTime now;
    quvRtcSetTick(&now, &local);
    int during = -1;
    ASSERT_EQ(isDuringDst(zone, &now, 2, &during), 0);
    EXPECT_EQ(during, offset != standard ? 1 : 0) << zones[i].second << " " << t;
    ++checked;
  }
  EXPECT_GT(checked, int(std::size(zones)) * 1400);
}

// The updater runs a pass at once and then every 500 ms of the daemon's clock, and stops when
// asked, between passes.
TEST_F(RtcUtil, UpdaterRunsEveryHalfSecondAndStopsWhenAsked) {
  // The fixture's clock stands still: it moves only when the test advances it.
  Configure(3, 1, -1);
  auto wait_for = [&](int passes) {
    for (int i = 0; i < 30000 && settings_.zone_reads() < passes; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return settings_.zone_reads();
  };
  // The clock moves only once the updater sleeps between passes, so that it measures its
  // 500 ms from before each move.
  const int others = platform::clock::TimedWaiters();
  std::atomic<bool> never{false};
  auto advance_when_asleep = [&](int64_t us) {
    ASSERT_TRUE(quvtest::WaitForTimedWaiter(others, never));
    platform::clock::Advance(us);
  };
  ASSERT_EQ(quvRtcUtilInitialize(), 0);
  EXPECT_EQ(quvRtcUtilInitialize(), QUV_RTC_UTIL_ERROR_BUSY);
  EXPECT_EQ(wait_for(1), 1);
  // The first pass settles the unknown state.
  for (int i = 0; i < 30000 && settings_.Get(QUV_RTC_UTIL_REG_DST_STATE) == -1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_NE(settings_.Get(QUV_RTC_UTIL_REG_DST_STATE), -1);
  advance_when_asleep(400000);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(settings_.zone_reads(), 1);  // not yet 500 ms
  advance_when_asleep(100000);
  EXPECT_EQ(wait_for(2), 2);
  advance_when_asleep(500000);
  EXPECT_EQ(wait_for(3), 3);

  EXPECT_EQ(quvRtcUtilTerminate(), 0);
  int after_stop = settings_.zone_reads();
  platform::clock::Advance(5000000);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(settings_.zone_reads(), after_stop);
  EXPECT_EQ(quvRtcUtilTerminate(), QUV_RTC_UTIL_ERROR_NO_UPDATER);

  // It can be started again after a stop.
  ASSERT_EQ(quvRtcUtilInitialize(), 0);
  EXPECT_GT(wait_for(after_stop + 1), after_stop);
  EXPECT_EQ(quvRtcUtilTerminate(), 0);
}

}  // namespace
