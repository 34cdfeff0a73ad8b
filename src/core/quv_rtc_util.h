// Time zones and daylight saving: the built-in zone table (120 zones, their offsets and
// daylight-saving rules), the periods in which a zone suspends daylight saving, the test whether
// a local time lies in daylight time or in the hour that the clock skips, and the clock updater,
// a thread that keeps the kernel's zone record in step with the rules every 500 ms.
//
// The zone index and the two daylight-saving settings come from the settings registry; the
// current state is written back to it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/quv_rtc.h"

// A daylight-saving rule: a fixed date (day non-zero) or the occurrence-th weekday of the month
// (occurrence 0: the last one). Year 0 applies every year.
struct DstDate {
  uint16_t year;
  uint16_t month;
  uint16_t day;
  uint16_t hour;
  uint16_t minute;
  uint16_t occurrence;
  uint16_t weekday;  // 0 Sunday .. 6 Saturday
};
static_assert(sizeof(DstDate) == 14);
static_assert(offsetof(DstDate, occurrence) == 10);
static_assert(offsetof(DstDate, weekday) == 12);

struct TimeZoneDstInfo {
  int16_t offset;  // minutes east of UTC
  int16_t dst;     // 1: the zone observes daylight saving
  DstDate start;
  DstDate end;
};
static_assert(sizeof(TimeZoneDstInfo) == 32);
static_assert(offsetof(TimeZoneDstInfo, start) == 4);
static_assert(offsetof(TimeZoneDstInfo, end) == 18);

struct DstExclusiveInfo {
  int32_t zone;
  DstDate start;
  DstDate end;
};
static_assert(sizeof(DstExclusiveInfo) == 32);
static_assert(offsetof(DstExclusiveInfo, start) == 4);
static_assert(offsetof(DstExclusiveInfo, end) == 18);

inline constexpr int QUV_RTC_UTIL_ZONE_COUNT = 120;
inline constexpr int QUV_RTC_UTIL_EXCLUSIVE_COUNT = 5;

extern const TimeZoneDstInfo g_timeZoneDstInfo[QUV_RTC_UTIL_ZONE_COUNT];
extern const DstExclusiveInfo g_dstExclusiveInfo[QUV_RTC_UTIL_EXCLUSIVE_COUNT];

// Settings keys (integers).
inline constexpr uint32_t QUV_RTC_UTIL_REG_TIME_ZONE = 0x226D2DC4u;
inline constexpr uint32_t QUV_RTC_UTIL_REG_AUTO_DST = 0x56E7241Du;
inline constexpr uint32_t QUV_RTC_UTIL_REG_DST_STATE =
    0x28C27DA1u;  // 1 daylight, 0 standard, -1 unknown

// Kernel-family codes of the updater's life cycle.
inline constexpr int32_t QUV_RTC_UTIL_ERROR_NO_UPDATER = int32_t(0x80020003);  // not running
inline constexpr int32_t QUV_RTC_UTIL_ERROR_BUSY = int32_t(0x80020010);        // already running

// The "RTC" module of the daemon: starts and stops the clock updater.
int32_t quvRtcUtilInitialize();
int32_t quvRtcUtilTerminate();

// One updater pass: 0, -1 (conversion failure) or a settings error.
int32_t quvRtcUtilUpdateConf();
// Sets the zone (daylight saving off), then lets a pass decide the daylight state.
int32_t quvRtcUtilSetConf(const void* unused, int unused2, int zoneMinutes);
// Sets the clock from a local wall-clock time of the configured zone.
int32_t quvRtcUtilSetCurrentClockLocalTime(const QuvRtcDateTime* local);

// Zone offset and daylight flag of a zone index; 0 outside 0..119.
int quvRtcUtilGetTimeZoneOffsetTime(unsigned index);
int quvRtcUtilGetDst(unsigned index);
int rtcUtilGetCountTimeZoneDstInfo();
int rtcUtilGetCountDstExclusiveInfo();

// The evaluation steps, each 0 or -1 (null pointer or failed conversion), the answer in *out.
// Types shift the period: 1 start + 1 hour, 2 end - 1 hour, 3 end + 1 hour, 4 start - 1 hour.
int getDateTime(int year, const DstDate* rule, QuvRtcDateTime* out);
int isAcrossYear(const QuvRtcDateTime* now, const DstDate* start, const DstDate* end, int* out);
int isDuringDate(const QuvRtcDateTime* now, const DstDate* start, const DstDate* end, unsigned type,
                 int* out);
int isDuringDst(int zone, const QuvRtcDateTime* now, int type, int* out);
int isDuringDateNotExistTime(const QuvRtcDateTime* now, const DstDate* rule, int* out);
int isDuringDstNotExistTime(int zone, const QuvRtcDateTime* now, int* out);
int getCurrentTime(QuvRtcDateTime* out);
