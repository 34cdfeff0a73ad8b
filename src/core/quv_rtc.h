// The clock library: one time unit for the whole daemon, the tick (microseconds since
// 0001-01-01 00:00:00 in the proleptic Gregorian calendar), its broken-down record, the other
// time encodings, calendar helpers, tick arithmetic, local time through the kernel's zone record,
// the network time, and the RFC 2822 / RFC 3339 text forms.
//
// Every operation returns a result code (0 on success) unless its comment says otherwise, and
// writes its outputs only on success.
#pragma once

#include <cstddef>
#include <cstdint>

using QuvRtcTick = uint64_t;

struct QuvRtcDateTime {
  uint16_t year;
  uint16_t month;
  uint16_t day;
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint32_t microsecond;
};
static_assert(sizeof(QuvRtcDateTime) == 16);
static_assert(offsetof(QuvRtcDateTime, year) == 0);
static_assert(offsetof(QuvRtcDateTime, month) == 2);
static_assert(offsetof(QuvRtcDateTime, day) == 4);
static_assert(offsetof(QuvRtcDateTime, hour) == 6);
static_assert(offsetof(QuvRtcDateTime, minute) == 8);
static_assert(offsetof(QuvRtcDateTime, second) == 10);
static_assert(offsetof(QuvRtcDateTime, microsecond) == 12);

// Result codes of the clock library.
inline constexpr int32_t QUV_RTC_ERROR_NO_VALID_TIME = int32_t(0x80B50001);  // hardware clock unset
inline constexpr int32_t QUV_RTC_ERROR_NULL_POINTER = int32_t(0x80B50002);
inline constexpr int32_t QUV_RTC_ERROR_OUT_OF_RANGE = int32_t(0x80B50003);
inline constexpr int32_t QUV_RTC_ERROR_INVALID_ARGUMENT = int32_t(0x80B50004);
inline constexpr int32_t QUV_RTC_ERROR_BAD_FORMAT = int32_t(0x80B50007);
inline constexpr int32_t QUV_RTC_ERROR_INVALID_YEAR = int32_t(0x80B50008);
inline constexpr int32_t QUV_RTC_ERROR_INVALID_MONTH = int32_t(0x80B50009);
inline constexpr int32_t QUV_RTC_ERROR_INVALID_DAY = int32_t(0x80B5000A);
inline constexpr int32_t QUV_RTC_ERROR_INVALID_HOUR = int32_t(0x80B5000B);
inline constexpr int32_t QUV_RTC_ERROR_INVALID_MINUTE = int32_t(0x80B5000C);
inline constexpr int32_t QUV_RTC_ERROR_INVALID_SECOND = int32_t(0x80B5000D);
inline constexpr int32_t QUV_RTC_ERROR_INVALID_MICROSECOND = int32_t(0x80B5000E);

// Kernel-family codes (the base plus the platform's errno) that the network time answers with.
inline constexpr int32_t QUV_RTC_KERNEL_ERROR_BASE = int32_t(0x80020000);
inline constexpr int32_t QUV_RTC_KERNEL_ERROR_EIO = int32_t(0x80020005);
inline constexpr int32_t QUV_RTC_KERNEL_ERROR_ENXIO = int32_t(0x80020006);
inline constexpr int32_t QUV_RTC_KERNEL_ERROR_EINVAL = int32_t(0x80020016);

// Landmark ticks.
inline constexpr QuvRtcTick QUV_RTC_TICK_1601 = 50491123200000000ULL;
inline constexpr QuvRtcTick QUV_RTC_TICK_1970 = 62135596800000000ULL;
inline constexpr QuvRtcTick QUV_RTC_TICK_2000 = 63082281600000000ULL;

// The settings key that holds the network time offset in seconds (8 bytes, binary).
inline constexpr uint32_t QUV_RTC_REG_NETWORK_OFFSET = 0xEB46E324u;
// The offset value that means "never set".
inline constexpr int64_t QUV_RTC_NETWORK_OFFSET_UNSET = INT64_MAX;

// Month lengths: a common year's row, then a leap year's.
extern const uint8_t g_iMonthTbl[2][12];

// Life cycle and constants.
int32_t quvRtcInit();
int32_t quvRtcEnd();
uint32_t quvRtcGetTickResolution();

// Current time.
int32_t quvRtcGetCurrentTick(QuvRtcTick* out);
int32_t quvRtcSetCurrentTick(const QuvRtcTick* tick);
int32_t quvRtcGetCurrentClock(QuvRtcDateTime* out, int minutes);
int32_t quvRtcGetCurrentClockLocalTime(QuvRtcDateTime* out);
int32_t quvRtcConvertUtcToLocalTime(const QuvRtcTick* utc, QuvRtcTick* local);
int32_t quvRtcConvertLocalTimeToUtc(const QuvRtcTick* local, QuvRtcTick* utc);
int32_t quvRtcGetCurrentNetworkTick(QuvRtcTick* out);
// The network time offset in seconds: 0, or 6 when the settings hold none (retried next call).
int32_t quvRtcGetRegDateNetworkOffset(int64_t* offset_seconds);
// Forgets the cached offset so that the next read goes to the settings again. The daemon keeps
// the first value for its whole run and never calls this; tests start each case afresh.
void quvRtcClearNetworkOffsetCache();

// The kernel's zone record, in this system's meaning: zone minutes east of UTC and the
// daylight-saving shift in minutes.
int32_t sys_time_get_timezone(int* zoneMinutes, int* dstMinutes);
int32_t sys_time_set_timezone(int zoneMinutes, int dstMinutes);
int32_t quvRtcSetConf(const void* unused, int unused2, int zoneMinutes, int dstMinutes);

// Calendar.
int32_t quvRtcIsLeapYear(int year);
int32_t quvRtcGetDaysInMonth(int year, int month);
int32_t quvRtcGetDayOfWeek(int year, int month, int day);  // 0 Sunday .. 6 Saturday; no checks
int32_t quvRtcCheckValid(const QuvRtcDateTime* dt);

// Tick and record.
int32_t quvRtcSetTick(QuvRtcDateTime* out, const QuvRtcTick* tick);
int32_t quvRtcGetTick(const QuvRtcDateTime* dt, QuvRtcTick* out);

// Other encodings.
int32_t quvRtcSetTime_t(QuvRtcDateTime* out, int64_t seconds);
int32_t quvRtcGetTime_t(const QuvRtcDateTime* dt, int64_t* out);
int32_t quvRtcSetSystemTime(QuvRtcDateTime* out, uint64_t seconds);
int32_t quvRtcGetSystemTime(const QuvRtcDateTime* dt, uint64_t* out);
int32_t quvRtcSetWin32FileTime(QuvRtcDateTime* out, uint64_t fileTime);
int32_t quvRtcGetWin32FileTime(const QuvRtcDateTime* dt, uint64_t* out);
int32_t quvRtcSetDosTime(QuvRtcDateTime* out, uint32_t dosTime);
int32_t quvRtcGetDosTime(const QuvRtcDateTime* dt, uint32_t* out);  // -1 outside 1980..2107

// Tick arithmetic (out may be in; sums wrap in 64 bits).
int32_t quvRtcTickAddTicks(QuvRtcTick* out, const QuvRtcTick* in, int64_t ticks);
int32_t quvRtcTickAddMicroseconds(QuvRtcTick* out, const QuvRtcTick* in, int64_t microseconds);
int32_t quvRtcTickAddSeconds(QuvRtcTick* out, const QuvRtcTick* in, int64_t seconds);
int32_t quvRtcTickAddMinutes(QuvRtcTick* out, const QuvRtcTick* in, int64_t minutes);
int32_t quvRtcTickAddHours(QuvRtcTick* out, const QuvRtcTick* in, int32_t hours);
int32_t quvRtcTickAddDays(QuvRtcTick* out, const QuvRtcTick* in, int32_t days);
int32_t quvRtcTickAddWeeks(QuvRtcTick* out, const QuvRtcTick* in, int32_t weeks);
int32_t quvRtcTickAddMonths(QuvRtcTick* out, const QuvRtcTick* in, int months);
int32_t quvRtcTickAddYears(QuvRtcTick* out, const QuvRtcTick* in, int years);
int quvRtcCompareTick(const QuvRtcTick* a, const QuvRtcTick* b);  // -1, 0 or 1

// Text forms. The RFC 2822 buffer holds at least 32 bytes, the RFC 3339 buffer at least 29.
int32_t quvRtcFormatRFC2822(char* out, const QuvRtcTick* tick, int offsetMinutes);
int32_t quvRtcFormatRFC2822LocalTime(char* out, const QuvRtcTick* utc);
int32_t quvRtcFormatRFC3339(char* out, const QuvRtcTick* tick, int offsetMinutes);
int32_t quvRtcFormatRFC3339LocalTime(char* out, const QuvRtcTick* utc);
int32_t quvRtcParseDateTime(QuvRtcTick* out, const char* text);
int32_t quvRtcParseRFC3339(QuvRtcTick* out, const char* text);
