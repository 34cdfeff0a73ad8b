// Ticks, records, encodings, calendar and tick arithmetic. The current time and the kernel's
// zone record come from the platform clock, whose "setting" changes a process-wide offset and
// record, never the host.
#include "core/quv_rtc.h"
#include "platform/clock.h"

namespace {

// A tick is one microsecond, and tick 0 is 0001-01-01 00:00:00. Every larger unit is an exact
// multiple of one second's 1000000 ticks, so a day is 86400000000 ticks.
constexpr uint64_t kTicksPerSecond = 1000000ULL;
constexpr uint64_t kTicksPerMinute = 60 * kTicksPerSecond;
constexpr uint64_t kTicksPerHour = 60 * kTicksPerMinute;
constexpr uint64_t kTicksPerDay = 24 * kTicksPerHour;
constexpr uint64_t kTicksPerWeek = 7 * kTicksPerDay;

// Gregorian block lengths in days: 400 * 365 + 97 leap days = 146097, 100 * 365 + 24 = 36524, and
// 4 * 365 + 1 = 1461.
constexpr uint64_t kDaysPer400Years = 146097;
constexpr uint64_t kDaysPer100Years = 36524;  // a century whose last year is not leap
constexpr uint64_t kDaysPer4Years = 1461;

// The latest tick that the seconds-since-2000 encoding holds as itself: 2100-01-01 00:00:00
// rounds down into 3155760000 while its fraction stays below this.
constexpr QuvRtcTick kSystemTimeEnd = 66238041600999999ULL;
// quvRtcGetSystemTime writes this, together with OUT_OF_RANGE, for any record at or past
// kSystemTimeEnd.
constexpr uint64_t kSystemTimeLast = 3155759999ULL;  // 2099-12-31 23:59:59

// The DOS year field has 7 bits counted from 1980, so its last year is 1980 + 127 = 2107.
constexpr int kDosFirstYear = 1980;
constexpr int kDosLastYear = 2107;
// quvRtcGetDosTime writes this, together with -1, for any year after kDosLastYear.
constexpr uint32_t kDosLast = 0xFF9FBF7Du;  // 2107-12-31 23:59:58

// Proleptic Gregorian rule: 2012 and 2000 are leap years, 1900 and 2013 are not.
bool IsLeap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

const uint8_t* MonthRow(int year) {
  return g_iMonthTbl[IsLeap(year) ? 1 : 0];
}

// Negative counts work because the cast to uint64_t turns them into two's complement, so the
// product and the sum wrap back down. From tick 0, a count of -1 with unit 1 gives UINT64_MAX.
// Both pointers are checked before anything is written, and out may be the same as in.
int32_t AddScaled(QuvRtcTick* out, const QuvRtcTick* in, int64_t count, uint64_t unit) {
  if (out == nullptr || in == nullptr) return QUV_RTC_ERROR_NULL_POINTER;
  *out = *in + uint64_t(count) * unit;  // wraps in 64 bits by design
  return 0;
}

// Year-changing arithmetic: the day is lowered to the target month's length.
int32_t AddCalendar(QuvRtcTick* out, const QuvRtcTick* in, int64_t months) {
  if (out == nullptr || in == nullptr) return QUV_RTC_ERROR_NULL_POINTER;
  // Splitting into fields lets the year and month change while the day, time of day and
  // microseconds are kept.
  QuvRtcDateTime dt;
  quvRtcSetTick(&dt, in);
  // Counts months from year 0. For 2013-05 plus 25 months, the total is 2013 * 12 + 4 + 25 =
  // 24185, which divides back into year 2015 and month 6.
  int64_t total = int64_t(dt.year) * 12 + (dt.month - 1) + months;
  int64_t year = total / 12;
  int64_t month = total % 12 + 1;
  // A negative total or a year outside 1 to 9999 is refused, with *out left as it was. For 0001-01
  // minus one month the total is 11, which gives year 0.
  if (total < 0 || year < 1 || year > 9999) return QUV_RTC_ERROR_OUT_OF_RANGE;
  int length = MonthRow(int(year))[month - 1];
  dt.year = uint16_t(year);
  dt.month = uint16_t(month);
  // Only a day past the target month's end is lowered. 2013-01-31 plus one month becomes
  // 2013-02-28, and 2012-01-31 becomes 2012-02-29.
  if (dt.day > length) dt.day = uint16_t(length);
  // All fields are now in range, so this only turns the adjusted record back into ticks.
  return quvRtcGetTick(&dt, out);
}

// An encoding's count of units since its epoch, to a record.
int32_t RecordFromTick(QuvRtcDateTime* out, QuvRtcTick tick) {
  // The caller has already scaled the encoding's count and shifted it by the epoch; this adds the
  // null check and splits the tick into fields.
  if (out == nullptr) return QUV_RTC_ERROR_NULL_POINTER;
  return quvRtcSetTick(out, &tick);
}

// A record's tick measured from an encoding's epoch: 0 and the distance in ticks; kBeforeEpoch
// (the caller writes 0 and answers OUT_OF_RANGE); or the record's own error, nothing written.
constexpr int32_t kBeforeEpoch = 1;
// out is only tested for null here, so each caller can write its own type through it; since is
// written only on success.
int32_t TicksSince(const QuvRtcDateTime* dt, QuvRtcTick epoch, uint64_t* since, void* out) {
  if (dt == nullptr || out == nullptr) return QUV_RTC_ERROR_NULL_POINTER;
  QuvRtcTick tick;
  int32_t rc = quvRtcGetTick(dt, &tick);
  if (rc != 0) return rc;
  // A tick before the epoch would make since wrap, so the caller gets kBeforeEpoch instead.
  if (tick < epoch) return kBeforeEpoch;
  *since = tick - epoch;
  return 0;
}

}  // namespace

// Row 0 holds the month lengths of a common year and row 1 those of a leap year, indexed as
// [leap][month - 1].
const uint8_t g_iMonthTbl[2][12] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

int32_t quvRtcInit() {
  return 0;
}
int32_t quvRtcEnd() {
  return 0;
}
uint32_t quvRtcGetTickResolution() {
  return uint32_t(kTicksPerSecond);
}

// ---- current time ------------------------------------------------------------------------

int32_t quvRtcGetCurrentTick(QuvRtcTick* out) {
  if (out == nullptr) return QUV_RTC_ERROR_NULL_POINTER;
  // The platform clock counts microseconds since 1970, the same unit as a tick, so only the
  // QUV_RTC_TICK_1970 shift is added.
  int64_t us = platform::clock::RealtimeUs();
  *out = QuvRtcTick(us) + QUV_RTC_TICK_1970;
  return 0;
}

int32_t quvRtcSetCurrentTick(const QuvRtcTick* tick) {
  if (tick == nullptr) return QUV_RTC_ERROR_NULL_POINTER;
  // The platform counts from 1970, so earlier ticks are refused and the clock is left unchanged.
  if (*tick < QUV_RTC_TICK_1970) return QUV_RTC_ERROR_OUT_OF_RANGE;
  platform::clock::SetRealtimeUs(int64_t(*tick - QUV_RTC_TICK_1970));
  return 0;
}

// minutes shifts the tick before it is split into fields, so the date moves with it: 00:59 with
// -60 becomes 23:59 of the day before.
int32_t quvRtcGetCurrentClock(QuvRtcDateTime* out, int minutes) {
  if (out == nullptr) return QUV_RTC_ERROR_NULL_POINTER;
  QuvRtcTick now;
  int32_t rc = quvRtcGetCurrentTick(&now);
  if (rc != 0) return rc;
  // Cannot fail, because both pointers refer to the local now.
  quvRtcTickAddMinutes(&now, &now, minutes);
  quvRtcSetTick(out, &now);
  return 0;
}

int32_t quvRtcGetCurrentClockLocalTime(QuvRtcDateTime* out) {
  if (out == nullptr) return QUV_RTC_ERROR_NULL_POINTER;
  int zone = 0;
  int dst = 0;
  int32_t rc = sys_time_get_timezone(&zone, &dst);
  if (rc != 0) return rc;
  // Zone and daylight minutes are summed into one eastward shift, so 60 and 60 give two hours
  // ahead of UTC.
  return quvRtcGetCurrentClock(out, zone + dst);
}

// The null checks on utc and local happen in quvRtcTickAddMinutes, after the zone is read. With a
// zone of -420, 2013-07-01 00:00 becomes 2013-06-30 17:00.
int32_t quvRtcConvertUtcToLocalTime(const QuvRtcTick* utc, QuvRtcTick* local) {
  int zone = 0;
  int dst = 0;
  int32_t rc = sys_time_get_timezone(&zone, &dst);
  if (rc != 0) return rc;
  return quvRtcTickAddMinutes(local, utc, zone + dst);
}

int32_t quvRtcConvertLocalTimeToUtc(const QuvRtcTick* local, QuvRtcTick* utc) {
  int zone = 0;
  int dst = 0;
  int32_t rc = sys_time_get_timezone(&zone, &dst);
  if (rc != 0) return rc;
  // Subtracts the same sum that quvRtcConvertUtcToLocalTime adds, so converting there and back
  // returns the original tick while the zone is unchanged.
  return quvRtcTickAddMinutes(utc, local, -int64_t(zone + dst));
}

// The platform's record carries the two integers through unchanged; this system gives them its
// own meaning (zone minutes east of UTC, daylight-saving minutes), so no sign is flipped here.
int32_t sys_time_get_timezone(int* zoneMinutes, int* dstMinutes) {
  if (zoneMinutes == nullptr || dstMinutes == nullptr) return QUV_RTC_ERROR_NULL_POINTER;
  platform::clock::TimeZone zone = platform::clock::GetTimeZone();
  *zoneMinutes = zone.minuteswest;
  *dstMinutes = zone.dsttime;
  return 0;
}

// Both values are stored as given, without range checks.
int32_t sys_time_set_timezone(int zoneMinutes, int dstMinutes) {
  platform::clock::TimeZone zone;
  zone.minuteswest = zoneMinutes;
  zone.dsttime = dstMinutes;
  platform::clock::SetTimeZone(zone);
  return 0;
}

// The first two arguments are ignored; only the zone and daylight minutes are forwarded.
int32_t quvRtcSetConf(const void*, int, int zoneMinutes, int dstMinutes) {
  return sys_time_set_timezone(zoneMinutes, dstMinutes);
}

// ---- calendar ----------------------------------------------------------------------------

int32_t quvRtcIsLeapYear(int year) {
  // Years below 1 lie outside the tick's calendar; any other year answers 1 or 0.
  if (year < 1) return QUV_RTC_ERROR_INVALID_ARGUMENT;
  return IsLeap(year) ? 1 : 0;
}

int32_t quvRtcGetDaysInMonth(int year, int month) {
  if (year < 1 || month < 1 || month > 12) return QUV_RTC_ERROR_INVALID_ARGUMENT;
  return MonthRow(year)[month - 1];
}

int32_t quvRtcGetDayOfWeek(int year, int month, int day) {
  // January and February count as months 13 and 14 of the previous year, so the leap day falls at
  // the end of the counted year.
  if (month < 3) {
    month += 12;
    year -= 1;
  }
  // 0 is Sunday through 6 for Saturday. For 0001-01-01 the month becomes 13 of year 0, and the sum
  // is 1 + (169 + 8) / 5 = 36, which leaves 1, a Monday. Arguments are not range checked.
  return (year + day + year / 4 - year / 100 + year / 400 + (13 * month + 8) / 5) % 7;
}

int32_t quvRtcCheckValid(const QuvRtcDateTime* dt) {
  // Checks run in field order and the first failure decides. The month must be checked before the
  // day, because the day test indexes the length table with it. dt must not be null.
  if (dt->year < 1 || dt->year > 9999) return QUV_RTC_ERROR_INVALID_YEAR;
  if (dt->month < 1 || dt->month > 12) return QUV_RTC_ERROR_INVALID_MONTH;
  if (dt->day < 1 || dt->day > MonthRow(dt->year)[dt->month - 1]) return QUV_RTC_ERROR_INVALID_DAY;
  if (dt->hour > 23) return QUV_RTC_ERROR_INVALID_HOUR;
  if (dt->minute > 59) return QUV_RTC_ERROR_INVALID_MINUTE;
  if (dt->second > 59) return QUV_RTC_ERROR_INVALID_SECOND;
  if (dt->microsecond >= 1000000) return QUV_RTC_ERROR_INVALID_MICROSECOND;
  return 0;
}

// ---- tick and record ---------------------------------------------------------------------

int32_t quvRtcSetTick(QuvRtcDateTime* out, const QuvRtcTick* tick) {
  if (out == nullptr || tick == nullptr) return QUV_RTC_ERROR_NULL_POINTER;
  // Whole days, plus the remainder within the day. The remainder is below kTicksPerDay, so the
  // hour ends up 0 to 23.
  uint64_t days = *tick / kTicksPerDay;
  uint64_t rest = *tick % kTicksPerDay;
  uint64_t seconds = rest / kTicksPerSecond;
  QuvRtcDateTime dt;
  dt.microsecond = uint32_t(rest % kTicksPerSecond);
  dt.second = uint16_t(seconds % 60);
  dt.minute = uint16_t((seconds / 60) % 60);
  dt.hour = uint16_t(seconds / 3600);

  // Whole 400-year cycles, then centuries, then 4-year blocks, then single years. The last day
  // of a cycle's fourth century (day 36524 of it) belongs to the year before the century step.
  uint64_t year = 1 + 400 * (days / kDaysPer400Years);
  days %= kDaysPer400Years;
  bool century_end = false;
  // Only days past the first century of the cycle take the century step.
  if (days > kDaysPer100Years - 1) {
    year += 100 * (days / kDaysPer100Years);
    // An exact multiple lands on a year boundary that the later steps would misplace, so the year
    // before is taken with day index 365. Day 146096 gives 400-12-31 in leap year 400. Day 36524
    // gives year 100, whose 365 days let the loop below roll it into 0101-01-01.
    if (days % kDaysPer100Years == 0) {
      year -= 1;
      days = 365;
      century_end = true;
    } else {
      days %= kDaysPer100Years;
    }
  }
  // century_end skips the 4-year step, because days is already counted within its year.
  if (!century_end && days > kDaysPer4Years - 1) {
    year += 4 * (days / kDaysPer4Years);
    days %= kDaysPer4Years;
  }
  for (;;) {
    uint64_t length = IsLeap(int(year)) ? 366 : 365;
    if (days < length) break;
    days -= length;
    ++year;
  }
  const uint8_t* row = MonthRow(int(year));
  int month = 0;
  // The walk stops at December, which keeps whatever days remain.
  while (month < 11 && days >= row[month]) {
    days -= row[month];
    ++month;
  }
  dt.year = uint16_t(year);
  dt.month = uint16_t(month + 1);
  dt.day = uint16_t(days + 1);
  *out = dt;
  return 0;
}

int32_t quvRtcGetTick(const QuvRtcDateTime* dt, QuvRtcTick* out) {
  if (dt == nullptr || out == nullptr) return QUV_RTC_ERROR_NULL_POINTER;
  if (dt->year < 1 || dt->year > 9999) return QUV_RTC_ERROR_OUT_OF_RANGE;
  // The month indexes the length table, so it is the one field that must be in range.
  if (dt->month < 1 || dt->month > 12) return QUV_RTC_ERROR_INVALID_ARGUMENT;
  uint64_t y = dt->year - 1;
  // Days before the year: 365 per year plus the leap days among years 1 to y. For year 2000, y =
  // 1999, giving 729635 + 499 - 19 + 4 = 730119.
  uint64_t days = 365 * y + y / 4 - y / 100 + y / 400;
  const uint8_t* row = MonthRow(dt->year);
  for (int m = 0; m < dt->month - 1; ++m) days += row[m];
  // Day, hour, minute, second and microsecond are added arithmetically: day 0 is the last day of
  // the previous month and 24:00 is midnight of the next day.
  uint64_t day_count = days + uint64_t(dt->day) - 1;
  *out = (((day_count * 24 + dt->hour) * 60 + dt->minute) * 60 + dt->second) * kTicksPerSecond +
         dt->microsecond;
  return 0;
}

// ---- other encodings ---------------------------------------------------------------------

int32_t quvRtcSetTime_t(QuvRtcDateTime* out, int64_t seconds) {
  // A negative count wraps through the uint64_t cast, so -1 lands on 1969-12-31 23:59:59.
  return RecordFromTick(out, uint64_t(seconds) * kTicksPerSecond + QUV_RTC_TICK_1970);
}

int32_t quvRtcGetTime_t(const QuvRtcDateTime* dt, int64_t* out) {
  uint64_t since = 0;
  int32_t rc = TicksSince(dt, QUV_RTC_TICK_1970, &since, out);
  if (rc == kBeforeEpoch) {
    *out = 0;
    return QUV_RTC_ERROR_OUT_OF_RANGE;
  }
  // Whole seconds only, so 1970-01-01 00:00:00.999999 gives 0.
  if (rc == 0) *out = int64_t(since / kTicksPerSecond);
  return rc;
}

int32_t quvRtcSetSystemTime(QuvRtcDateTime* out, uint64_t seconds) {
  return RecordFromTick(out, seconds * kTicksPerSecond + QUV_RTC_TICK_2000);
}

int32_t quvRtcGetSystemTime(const QuvRtcDateTime* dt, uint64_t* out) {
  uint64_t since = 0;
  int32_t rc = TicksSince(dt, QUV_RTC_TICK_2000, &since, out);
  if (rc == kBeforeEpoch) {
    *out = 0;
    return QUV_RTC_ERROR_OUT_OF_RANGE;
  }
  if (rc != 0) return rc;
  // Records from kSystemTimeEnd on are clamped with OUT_OF_RANGE. 2100-01-01 00:00:00.999998 still
  // yields 3155760000, but .999999 and 00:00:01 yield 3155759999.
  if (since >= kSystemTimeEnd - QUV_RTC_TICK_2000) {
    *out = kSystemTimeLast;
    return QUV_RTC_ERROR_OUT_OF_RANGE;
  }
  *out = since / kTicksPerSecond;
  return 0;
}

int32_t quvRtcSetWin32FileTime(QuvRtcDateTime* out, uint64_t fileTime) {
  // fileTime counts 100-nanosecond units from 1601, and dividing by 10 drops the last digit:
  // 116444736000000019 becomes 1970-01-01 00:00:00.000001.
  return RecordFromTick(out, fileTime / 10 + QUV_RTC_TICK_1601);
}

int32_t quvRtcGetWin32FileTime(const QuvRtcDateTime* dt, uint64_t* out) {
  uint64_t since = 0;
  int32_t rc = TicksSince(dt, QUV_RTC_TICK_1601, &since, out);
  if (rc == kBeforeEpoch) {
    *out = 0;
    return QUV_RTC_ERROR_OUT_OF_RANGE;
  }
  // Back to 100-nanosecond units, so the result is always a multiple of 10.
  if (rc == 0) *out = since * 10;
  return rc;
}

// Fields are copied as packed, without range checks: 0 gives 1980 with month 0 and day 0. The
// two-second field is doubled, so 29 becomes 58.
int32_t quvRtcSetDosTime(QuvRtcDateTime* out, uint32_t dosTime) {
  if (out == nullptr) return QUV_RTC_ERROR_NULL_POINTER;
  out->year = uint16_t(kDosFirstYear + (dosTime >> 25));
  out->month = uint16_t((dosTime >> 21) & 0xF);
  out->day = uint16_t((dosTime >> 16) & 0x1F);
  out->hour = uint16_t((dosTime >> 11) & 0x1F);
  out->minute = uint16_t((dosTime >> 5) & 0x3F);
  out->second = uint16_t((dosTime & 0x1F) * 2);
  out->microsecond = 0;
  return 0;
}

int32_t quvRtcGetDosTime(const QuvRtcDateTime* dt, uint32_t* out) {
  if (dt == nullptr || out == nullptr) return QUV_RTC_ERROR_NULL_POINTER;
  QuvRtcTick tick;
  // The tick only validates the year and month. A year 0 record fails here and leaves *out
  // untouched.
  int32_t rc = quvRtcGetTick(dt, &tick);
  if (rc != 0) return rc;
  // Years outside 1980 to 2107 write the nearer end, 0 or kDosLast, and return -1.
  if (dt->year < kDosFirstYear) {
    *out = 0;
    return -1;
  }
  if (dt->year > kDosLastYear) {
    *out = kDosLast;
    return -1;
  }
  *out = (uint32_t(dt->year - kDosFirstYear) & 0x7F) << 25 | (uint32_t(dt->month) & 0xF) << 21 |
         (uint32_t(dt->day) & 0x1F) << 16 | (uint32_t(dt->hour) & 0x1F) << 11 |
         (uint32_t(dt->minute) & 0x3F) << 5 | (uint32_t(dt->second / 2) & 0x1F);
  return 0;
}

// ---- tick arithmetic ---------------------------------------------------------------------

int32_t quvRtcTickAddTicks(QuvRtcTick* out, const QuvRtcTick* in, int64_t ticks) {
  // A tick is one microsecond, so ticks and microseconds share unit 1.
  return AddScaled(out, in, ticks, 1);
}
int32_t quvRtcTickAddMicroseconds(QuvRtcTick* out, const QuvRtcTick* in, int64_t microseconds) {
  return AddScaled(out, in, microseconds, 1);
}
int32_t quvRtcTickAddSeconds(QuvRtcTick* out, const QuvRtcTick* in, int64_t seconds) {
  return AddScaled(out, in, seconds, kTicksPerSecond);
}
int32_t quvRtcTickAddMinutes(QuvRtcTick* out, const QuvRtcTick* in, int64_t minutes) {
  return AddScaled(out, in, minutes, kTicksPerMinute);
}
int32_t quvRtcTickAddHours(QuvRtcTick* out, const QuvRtcTick* in, int32_t hours) {
  return AddScaled(out, in, hours, kTicksPerHour);
}
int32_t quvRtcTickAddDays(QuvRtcTick* out, const QuvRtcTick* in, int32_t days) {
  return AddScaled(out, in, days, kTicksPerDay);
}
int32_t quvRtcTickAddWeeks(QuvRtcTick* out, const QuvRtcTick* in, int32_t weeks) {
  return AddScaled(out, in, weeks, kTicksPerWeek);
}
int32_t quvRtcTickAddMonths(QuvRtcTick* out, const QuvRtcTick* in, int months) {
  return AddCalendar(out, in, months);
}
int32_t quvRtcTickAddYears(QuvRtcTick* out, const QuvRtcTick* in, int years) {
  // Years become months in 64-bit arithmetic, so a large count cannot overflow the multiplication
  // by 12.
  return AddCalendar(out, in, int64_t(years) * 12);
}

// Neither pointer is checked. The comparison is unsigned, so UINT64_MAX ranks above every other
// tick.
int quvRtcCompareTick(const QuvRtcTick* a, const QuvRtcTick* b) {
  if (*a < *b) return -1;
  if (*a > *b) return 1;
  return 0;
}
