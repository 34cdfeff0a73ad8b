// Zone table, daylight-saving evaluation and the clock updater.
#include <pthread.h>

#include <mutex>

#include "core/quv_rtc_util.h"
#include "core/settings_access.h"
#include "platform/clock.h"
#include "platform/errno.h"
#include "platform/thread.h"

namespace {

// Rule pairs by letter. Months 1..12; occurrence 0 is the last such weekday of the month.
constexpr DstDate Weekday(int month, int occurrence, int weekday, int hour) {
  // Day 0 marks a weekday rule, which getDateTime resolves by searching the month; year 0 lets the
  // rule apply to any year.
  return DstDate{0, uint16_t(month), 0, uint16_t(hour), 0, uint16_t(occurrence), uint16_t(weekday)};
}
constexpr DstDate Fixed(int year, int month, int day, int hour) {
  // A non-zero day is used as given; year 0 repeats the date every year, as in kM, while a
  // non-zero year binds it to that year only.
  return DstDate{uint16_t(year), uint16_t(month), uint16_t(day), uint16_t(hour), 0, 0, 0};
}
constexpr int kSun = 0;
constexpr int kFri = 5;
constexpr int kLast = 0;

struct RulePair {
  DstDate start;
  DstDate end;
};
// kA resolves in 2013 to 10 March 02:00 and 3 November 02:00, since 3 March is that month's first
// Sunday. In kC, kO, kP and kQ the end month precedes the start month, so those periods span the
// new year.
constexpr RulePair kA{Weekday(3, 2, kSun, 2), Weekday(11, 1, kSun, 2)};
constexpr RulePair kB{Weekday(4, 1, kSun, 2), Weekday(10, kLast, kSun, 2)};
constexpr RulePair kC{Weekday(9, 2, kSun, 0), Weekday(4, 4, kSun, 0)};
constexpr RulePair kD{Weekday(2, 3, kSun, 0), Weekday(10, 3, kSun, 0)};
constexpr RulePair kE{Weekday(3, kLast, kSun, 0), Weekday(10, kLast, kSun, 1)};
constexpr RulePair kF{Weekday(4, kLast, kSun, 2), Weekday(9, kLast, kSun, 3)};
constexpr RulePair kG{Weekday(3, kLast, kSun, 1), Weekday(10, kLast, kSun, 2)};
constexpr RulePair kH{Weekday(3, kLast, kSun, 2), Weekday(10, kLast, kSun, 3)};
constexpr RulePair kI{Weekday(4, 1, kSun, 2), Weekday(9, 1, kSun, 2)};
constexpr RulePair kJ{Weekday(3, kLast, kSun, 3), Weekday(10, kLast, kSun, 4)};
constexpr RulePair kK{Weekday(3, kLast, kFri, 2), Weekday(10, 1, kSun, 2)};
constexpr RulePair kL{Weekday(3, kLast, kFri, 0), Weekday(10, kLast, kFri, 0)};
constexpr RulePair kM{Fixed(0, 3, 22, 0), Fixed(0, 9, 22, 0)};
constexpr RulePair kN{Weekday(3, kLast, kSun, 4), Weekday(10, kLast, kSun, 5)};
constexpr RulePair kO{Weekday(10, 1, kSun, 2), Weekday(4, 1, kSun, 3)};
constexpr RulePair kP{Weekday(10, 3, kSun, 2), Weekday(1, 3, kSun, 3)};
constexpr RulePair kQ{Weekday(9, kLast, kSun, 3), Weekday(4, 1, kSun, 4)};

constexpr TimeZoneDstInfo Std(int offset) {
  return TimeZoneDstInfo{int16_t(offset), 0, {}, {}};
}
constexpr TimeZoneDstInfo Dst(int offset, const RulePair& rule) {
  return TimeZoneDstInfo{int16_t(offset), 1, rule.start, rule.end};
}

// The updater thread. It stops when asked, between passes: a pass is never cut short.
struct Updater {
  std::mutex life;  // serialises start and stop
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond;
  bool cond_ready = false;
  // Read and written only under mutex; Terminate sets it, and Initialize clears it before starting
  // a thread.
  bool stop = false;
  bool running = false;
  pthread_t thread{};
};

Updater& TheUpdater() {
  static Updater updater;
  return updater;
}

constexpr int64_t kUpdatePeriodUs = 500000;

// Holds mutex except while a pass runs, so stop is seen only between passes. The deadline is taken
// before the pass, so a 200 ms pass is followed by about 300 ms of waiting, and a pass longer than
// 500 ms is followed at once by the next. The inner loop rechecks stop and the deadline because a
// wait may return early.
void* rtcUtilThread(void*) {
  Updater& u = TheUpdater();
  pthread_mutex_lock(&u.mutex);
  while (!u.stop) {
    // Passes start every 500 ms, however long one takes.
    int64_t deadline = platform::clock::MonotonicUs() + kUpdatePeriodUs;
    pthread_mutex_unlock(&u.mutex);
    quvRtcUtilUpdateConf();  // a failed pass is simply tried again next time
    pthread_mutex_lock(&u.mutex);
    while (!u.stop && platform::clock::MonotonicUs() < deadline) {
      platform::clock::CondWaitUntil(
          &u.cond, &u.mutex, deadline, [](void* p) { return static_cast<Updater*>(p)->stop; }, &u);
    }
  }
  pthread_mutex_unlock(&u.mutex);
  return nullptr;
}

bool ValidZone(int zone) {
  return zone >= 0 && zone < QUV_RTC_UTIL_ZONE_COUNT;
}

int32_t ShiftHours(QuvRtcTick* tick, int hours) {
  return quvRtcTickAddHours(tick, tick, hours);
}

}  // namespace

// Indexed by the time zone setting: the standard offset in minutes from UTC, negative to the west
// (zone 3 is -540), a daylight flag, and, when that flag is 1, the rule pair in local wall-clock
// time.
const TimeZoneDstInfo g_timeZoneDstInfo[QUV_RTC_UTIL_ZONE_COUNT] = {
    Std(-660),     Std(-660),     Std(-600),     Dst(-540, kA), Dst(-480, kA),  // 0-4
    Dst(-480, kA), Dst(-420, kA), Std(-420),     Dst(-420, kB), Std(-360),      // 5-9
    Dst(-360, kA), Dst(-360, kB), Dst(-360, kB), Dst(-360, kB), Std(-300),      // 10-14
    Dst(-300, kA), Std(-300),     Std(-300),     Std(-300),     Std(-270),      // 15-19
    Dst(-240, kC), Std(-240),     Dst(-240, kA), Std(-240),     Std(-240),      // 20-24
    Std(-240),     Dst(-210, kA), Dst(-180, kD), Dst(-180, kD), Std(-180),      // 25-29
    Dst(-120, kB), Std(-120),     Dst(-60, kE),  Dst(0, kF),    Dst(0, kG),     // 30-34
    Dst(0, kG),    Std(0),        Dst(0, kG),    Dst(60, kH),   Std(60),        // 35-39
    Dst(60, kH),   Dst(60, kH),   Dst(60, kI),   Dst(60, kH),   Dst(60, kH),    // 40-44
    Dst(60, kH),   Dst(60, kH),   Dst(60, kH),   Dst(60, kH),   Dst(60, kH),    // 45-49
    Std(60),       Dst(60, kH),   Dst(60, kH),   Dst(60, kH),   Dst(60, kH),    // 50-54
    Dst(60, kH),   Dst(60, kH),   Dst(60, kH),   Dst(60, kH),   Dst(60, kH),    // 55-59
    Dst(60, kH),   Dst(60, kH),   Dst(60, kH),   Dst(60, kH),   Dst(60, kH),    // 60-64
    Dst(60, kH),   Dst(60, kH),   Dst(60, kH),   Dst(120, kJ),  Dst(120, kE),   // 65-69
    Dst(120, kJ),  Dst(120, kK),  Std(120),      Dst(120, kJ),  Dst(120, kJ),   // 70-74
    Dst(120, kL),  Dst(120, kJ),  Dst(120, kJ),  Dst(120, kJ),  Dst(120, kJ),   // 75-79
    Dst(120, kJ),  Dst(120, kJ),  Std(180),      Std(120),      Dst(120, kJ),   // 80-84
    Std(180),      Std(180),      Std(180),      Std(180),      Dst(210, kM),   // 85-89
    Std(240),      Std(240),      Std(240),      Std(240),      Dst(240, kN),   // 90-94
    Std(240),      Std(270),      Std(300),      Std(300),      Std(330),       // 95-99
    Std(345),      Std(360),      Std(360),      Std(360),      Std(420),       // 100-104
    Std(480),      Std(480),      Std(480),      Std(480),      Std(480),       // 105-109
    Std(480),      Std(540),      Std(540),      Dst(570, kO),  Std(570),       // 110-114
    Dst(600, kO),  Std(600),      Std(720),      Dst(720, kP),  Dst(780, kQ),   // 115-119
};

// Zone 33 suspends daylight saving for about a month each year; time springs forward again at
// the end of each period.
const DstExclusiveInfo g_dstExclusiveInfo[QUV_RTC_UTIL_EXCLUSIVE_COUNT] = {
    {33, Fixed(2013, 7, 9, 3), Fixed(2013, 8, 7, 2)},
    {33, Fixed(2014, 6, 28, 3), Fixed(2014, 7, 27, 2)},
    {33, Fixed(2015, 6, 18, 3), Fixed(2015, 7, 16, 2)},
    {33, Fixed(2016, 6, 6, 3), Fixed(2016, 7, 5, 2)},
    {33, Fixed(2017, 5, 27, 3), Fixed(2017, 6, 25, 2)},
};

// The cast turns a negative index into a huge one, so -3 and 200 alike fall outside the table and
// read as 0.
int quvRtcUtilGetTimeZoneOffsetTime(unsigned index) {
  return index < unsigned(QUV_RTC_UTIL_ZONE_COUNT) ? g_timeZoneDstInfo[index].offset : 0;
}

int quvRtcUtilGetDst(unsigned index) {
  return index < unsigned(QUV_RTC_UTIL_ZONE_COUNT) ? g_timeZoneDstInfo[index].dst : 0;
}

int rtcUtilGetCountTimeZoneDstInfo() {
  return QUV_RTC_UTIL_ZONE_COUNT;
}
int rtcUtilGetCountDstExclusiveInfo() {
  return QUV_RTC_UTIL_EXCLUSIVE_COUNT;
}

// Turns a rule into a concrete local date and hour for a year. It returns -1 on a null pointer, or
// when quvRtcGetDaysInMonth fails, as it does for a zeroed rule.
int getDateTime(int year, const DstDate* rule, QuvRtcDateTime* out) {
  if (rule == nullptr || out == nullptr) return -1;
  int y = rule->year != 0 ? rule->year : year;
  int length = quvRtcGetDaysInMonth(y, rule->month);
  if (length < 0) return -1;
  int day = rule->day;
  if (day == 0) {
    if (rule->occurrence == 0) {
      day = length;
      while (quvRtcGetDayOfWeek(y, rule->month, day) != rule->weekday) --day;
    } else {
      // Find the first matching weekday, then add whole weeks: a fifth Sunday of February 2013
      // gives 3 + 28 = 31, which exceeds 28 and steps back to 24.
      day = 1;
      while (quvRtcGetDayOfWeek(y, rule->month, day) != rule->weekday) ++day;
      day += 7 * (rule->occurrence - 1);
      // A fifth or later occurrence that the month does not have falls back to the last one.
      while (day > length) day -= 7;
    }
  }
  out->year = uint16_t(y);
  out->month = rule->month;
  out->day = uint16_t(day);
  out->hour = rule->hour;
  out->minute = rule->minute;
  out->second = 0;
  out->microsecond = 0;
  return 0;
}

// Reports 0 when the period lies within one calendar year, including when start and end share a
// month. A period that spans the new year gives 1 from the start month on and 2 before it. For kO
// (October to April), 15 January gives 2 and 15 October gives 1.
int isAcrossYear(const QuvRtcDateTime* now, const DstDate* start, const DstDate* end, int* out) {
  if (now == nullptr || start == nullptr || end == nullptr || out == nullptr) return -1;
  if (end->month >= start->month) {
    *out = 0;
  } else if (now->month >= start->month && now->month <= 12) {
    *out = 1;
  } else {
    *out = 2;
  }
  return 0;
}

// Resolves both rules in the years that isAcrossYear implies and tests now against the half-open
// range [start, end). For zone 113 on 15 May 2014 the range runs from October 2013 to April 2014,
// so the answer is 0. type moves one bound by an hour: 1 delays the start, 2 brings the end
// forward, 3 delays the end, 4 brings the start forward, and any other value moves nothing.
int isDuringDate(const QuvRtcDateTime* now, const DstDate* start, const DstDate* end, unsigned type,
                 int* out) {
  int across = 0;
  if (isAcrossYear(now, start, end, &across) != 0) return -1;
  int start_year = now->year;
  int end_year = now->year;
  if (across == 1) end_year += 1;
  if (across == 2) start_year -= 1;

  QuvRtcDateTime start_dt;
  QuvRtcDateTime end_dt;
  QuvRtcTick start_tick;
  QuvRtcTick end_tick;
  QuvRtcTick now_tick;
  if (getDateTime(start_year, start, &start_dt) != 0 || getDateTime(end_year, end, &end_dt) != 0)
    return -1;
  if (quvRtcGetTick(&start_dt, &start_tick) != 0 || quvRtcGetTick(&end_dt, &end_tick) != 0 ||
      quvRtcGetTick(now, &now_tick) != 0)
    return -1;
  switch (type) {
    case 1:
      ShiftHours(&start_tick, 1);
      break;
    case 2:
      ShiftHours(&end_tick, -1);
      break;
    case 3:
      ShiftHours(&end_tick, 1);
      break;
    case 4:
      ShiftHours(&start_tick, -1);
      break;
    default:
      break;
  }
  *out = (start_tick <= now_tick && now_tick < end_tick) ? 1 : 0;
  return 0;
}

int isDuringDst(int zone, const QuvRtcDateTime* now, int type, int* out) {
  if (now == nullptr || out == nullptr) return -1;
  if (!ValidZone(zone) || g_timeZoneDstInfo[zone].dst != 1) {
    *out = 0;
    return 0;
  }
  const TimeZoneDstInfo& info = g_timeZoneDstInfo[zone];
  int during = 0;
  if (isDuringDate(now, &info.start, &info.end, unsigned(type), &during) != 0) return -1;
  if (during == 1) {
    // A suspension's own bounds are wall-clock times of the state on either side of them.
    unsigned suspension_type = type == 1 ? 3 : type == 2 ? 4 : 0;
    for (const DstExclusiveInfo& period : g_dstExclusiveInfo) {
      if (period.zone != zone) continue;
      int inside = 0;
      if (isDuringDate(now, &period.start, &period.end, suspension_type, &inside) == 0 &&
          inside == 1) {
        during = 0;
        break;
      }
    }
  }
  *out = during;
  return 0;
}

// Tests whether now falls in the hour that begins at the rule's time in now's year. For kA in 2013
// that is 02:00:00 to 02:59:59 on 10 March; 03:00 lies outside it.
int isDuringDateNotExistTime(const QuvRtcDateTime* now, const DstDate* rule, int* out) {
  if (now == nullptr || rule == nullptr || out == nullptr) return -1;
  QuvRtcDateTime begin;
  QuvRtcTick begin_tick;
  QuvRtcTick now_tick;
  if (getDateTime(now->year, rule, &begin) != 0) return -1;
  if (quvRtcGetTick(&begin, &begin_tick) != 0 || quvRtcGetTick(now, &now_tick) != 0) return -1;
  QuvRtcTick end_tick = begin_tick;
  ShiftHours(&end_tick, 1);
  *out = (begin_tick <= now_tick && now_tick < end_tick) ? 1 : 0;
  return 0;
}

// Meant for observing zones: a zone with zeroed rules makes getDateTime fail, and the call returns
// -1.
int isDuringDstNotExistTime(int zone, const QuvRtcDateTime* now, int* out) {
  if (now == nullptr || out == nullptr) return -1;
  if (!ValidZone(zone)) {
    *out = 0;
    return 0;
  }
  int skipped = 0;
  if (isDuringDateNotExistTime(now, &g_timeZoneDstInfo[zone].start, &skipped) != 0) return -1;
  if (skipped == 0) {
    // Daylight time also resumes, skipping an hour, at the end of each suspension.
    for (const DstExclusiveInfo& period : g_dstExclusiveInfo) {
      if (period.zone != zone) continue;
      int hit = 0;
      if (isDuringDateNotExistTime(now, &period.end, &hit) != 0) return -1;
      if (hit == 1) {
        skipped = 1;
        break;
      }
    }
  }
  *out = skipped;
  return 0;
}

int getCurrentTime(QuvRtcDateTime* out) {
  return quvRtcGetCurrentClockLocalTime(out);
}

// Runs one updater pass. The first failing read returns its code unchanged. A stored state of -1
// becomes 0 and is always stored. Only a changed state is stored, and only after a successful
// store is the kernel record rewritten with the zone's standard offset and state × 60 daylight
// minutes.
int32_t quvRtcUtilUpdateConf() {
  namespace settings = quv::settings_access;
  int32_t zone = 0;
  int32_t automatic = 0;
  int32_t state = 0;
  int32_t rc = settings::GetInt(QUV_RTC_UTIL_REG_TIME_ZONE, &zone);
  if (rc == 0) rc = settings::GetInt(QUV_RTC_UTIL_REG_AUTO_DST, &automatic);
  if (rc == 0) rc = settings::GetInt(QUV_RTC_UTIL_REG_DST_STATE, &state);
  if (rc != 0) return rc;

  bool changed = false;
  if (state == -1) {
    state = 0;
    changed = true;
  }
  // An index outside the table is a zone at UTC without daylight saving.
  if (automatic == 1 && quvRtcUtilGetDst(unsigned(zone)) == 1) {
    QuvRtcDateTime now;
    if (getCurrentTime(&now) != 0) return -1;
    int during = 0;
    // now is local time under the current kernel record, so state 1 means daylight wall-clock time
    // and gets type 1, while any other state gets type 2. In zone 3 with state 0, 02:00:00 on 10
    // March 2013 is inside and switches the state to 1.
    if (isDuringDst(zone, &now, state == 1 ? 1 : 2, &during) != 0) return -1;
    if (state == 0 && during == 1) {
      state = 1;
      changed = true;
    } else if (state == 1 && during == 0) {
      state = 0;
      changed = true;
    }
  }
  if (!changed) return 0;
  rc = settings::SetInt(QUV_RTC_UTIL_REG_DST_STATE, state);
  if (rc != 0) return rc;
  quvRtcSetConf(nullptr, 0, quvRtcUtilGetTimeZoneOffsetTime(unsigned(zone)), state * 60);
  return 0;
}

// The first two arguments are ignored. The kernel record takes zoneMinutes with no daylight
// minutes before the state store, so it changes even when that store is refused. The follow-up
// pass reads the zone from the settings, and its result is dropped.
int32_t quvRtcUtilSetConf(const void*, int, int zoneMinutes) {
  quvRtcSetConf(nullptr, 0, zoneMinutes, 0);
  int32_t rc = quv::settings_access::SetInt(QUV_RTC_UTIL_REG_DST_STATE, 0);
  if (rc == 0) quvRtcUtilUpdateConf();
  return rc;
}

// Converts a local wall-clock time to UTC and sets the clock. The state is stored and the kernel
// record set before the clock, so a refused store returns with the clock untouched.
int32_t quvRtcUtilSetCurrentClockLocalTime(const QuvRtcDateTime* local) {
  namespace settings = quv::settings_access;
  if (local == nullptr) return -1;
  int32_t zone = 0;
  int32_t automatic = 0;
  int32_t rc = settings::GetInt(QUV_RTC_UTIL_REG_TIME_ZONE, &zone);
  if (rc == 0) rc = settings::GetInt(QUV_RTC_UTIL_REG_AUTO_DST, &automatic);
  if (rc != 0) return rc;
  QuvRtcTick tick;
  if (quvRtcGetTick(local, &tick) != 0) return -1;

  int daylight = 0;
  int skipped = 0;
  if (automatic == 1 && quvRtcUtilGetDst(unsigned(zone)) == 1) {
    if (isDuringDst(zone, local, 0, &daylight) != 0) return -1;
    if (daylight == 1 && isDuringDstNotExistTime(zone, local, &skipped) != 0) return -1;
  }
  int offset = quvRtcUtilGetTimeZoneOffsetTime(unsigned(zone));
  // A wall-clock time inside the skipped hour does not exist; it is read as standard time.
  int shift = offset + (daylight == 1 && skipped == 0 ? 60 : 0);
  // Subtracting the shift converts the time to UTC. In zone 3, 03:30 on 10 March 2013 is daylight
  // time, with a shift of -480, giving 11:30; 02:30 is in the skipped hour, with a shift of -540,
  // which also gives 11:30.
  quvRtcTickAddMinutes(&tick, &tick, -int64_t(shift));

  rc = settings::SetInt(QUV_RTC_UTIL_REG_DST_STATE, daylight);
  if (rc != 0) return rc;
  quvRtcSetConf(nullptr, 0, offset, daylight * 60);
  return quvRtcSetCurrentTick(&tick) != 0 ? -1 : 0;
}

// Starts the updater under life and returns QUV_RTC_UTIL_ERROR_BUSY while it runs. The condition
// variable is created once, on CLOCK_MONOTONIC, so the clock changes this module makes do not move
// its timed waits. stop is cleared so that a restarted thread does not exit at once. A failed
// create leaves running false.
int32_t quvRtcUtilInitialize() {
  Updater& u = TheUpdater();
  std::lock_guard<std::mutex> life(u.life);
  if (u.running) return QUV_RTC_UTIL_ERROR_BUSY;
  if (!u.cond_ready) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&u.cond, &attr);
    pthread_condattr_destroy(&attr);
    u.cond_ready = true;
  }
  u.stop = false;
  int err = platform::thread::Create(&u.thread, nullptr, rtcUtilThread, nullptr);
  if (err != 0) return QUV_RTC_KERNEL_ERROR_BASE + platform::FromLinuxErrno(err);
  u.running = true;
  return 0;
}

// Sets stop and broadcasts under mutex, so a waiting thread wakes at once, then joins, which waits
// out any pass in progress. Holding life across the join keeps Initialize from starting a second
// thread meanwhile.
int32_t quvRtcUtilTerminate() {
  Updater& u = TheUpdater();
  std::lock_guard<std::mutex> life(u.life);
  if (!u.running) return QUV_RTC_UTIL_ERROR_NO_UPDATER;
  pthread_mutex_lock(&u.mutex);
  u.stop = true;
  pthread_cond_broadcast(&u.cond);
  pthread_mutex_unlock(&u.mutex);
  pthread_join(u.thread, nullptr);
  u.running = false;
  return 0;
}
