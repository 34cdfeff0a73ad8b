/*
 * Checks the calendar, tick, encoding and clock functions of the time library. The broadest test
 * compares every day from 0001-01-01 to 9999-12-31 against Python's ordinals and weekdays, so
 * python3 must be on the path. The other tests cover landmark ticks, field overflow into the next
 * unit, validation order, month and year clamping, wrapping fixed-unit arithmetic, encoding
 * boundaries with their clamped outputs, and the zone and current-time paths. The helpers build
 * records in field order and render ticks through quvRtcSetTick. RtcClock resets the platform
 * clock around each test, because the time offset and zone record are shared by the whole process.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "core/quv_rtc.h"
#include "platform/clock.h"
#include "tests/support/temp_root.h"

namespace {

// Microseconds in a day, which is also ticks in a day.
constexpr uint64_t kDay = 86400000000ULL;

// Fields go in record order: year, month, day, hour, minute, second, microsecond. They are
// narrowed without checks, so out-of-range values reach the code under test as given.
QuvRtcDateTime Dt(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, uint32_t us = 0) {
  return QuvRtcDateTime{uint16_t(y),  uint16_t(mo), uint16_t(d), uint16_t(h),
                        uint16_t(mi), uint16_t(s),  us};
}

// Adds a test failure if the record does not convert, and then returns 0.
QuvRtcTick TickOf(const QuvRtcDateTime& dt) {
  QuvRtcTick t = 0;
  EXPECT_EQ(quvRtcGetTick(&dt, &t), 0);
  return t;
}

std::string Show(const QuvRtcDateTime& d) {
  char buf[64];
  snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%06u", d.year, d.month, d.day, d.hour,
           d.minute, d.second, d.microsecond);
  return buf;
}

std::string ShowTick(QuvRtcTick t) {
  QuvRtcDateTime d;
  EXPECT_EQ(quvRtcSetTick(&d, &t), 0);
  return Show(d);
}

class RtcClock : public ::testing::Test {
 protected:
  void SetUp() override { platform::clock::Reset(); }
  // Resetting after each test as well keeps a changed offset or zone from reaching the next test.
  void TearDown() override { platform::clock::Reset(); }
};

// Every day of the calendar, against Python's proleptic Gregorian ordinals (day 1 is 0001-01-01)
// and its weekdays. Python lists each month with the ordinal of its first day and its length.
TEST(RtcCalendar, EveryDayMatchesPythonOrdinals) {
  // Each line of output is "year month first-ordinal length", one line per month of years 1 to
  // 9999.
  std::string table = quvtest::Capture(
      "python3 -c \"\nimport calendar, datetime\nout=[]\nfor y in range(1, 10000):\n"
      "  for m in range(1, 13):\n"
      "    out.append('%d %d %d %d' % (y, m, datetime.date(y, m, 1).toordinal(),"
      " calendar.monthrange(y, m)[1]))\nprint('\\n'.join(out))\"");
  std::istringstream in(table);
  int y, m, length;
  int64_t first;
  int months = 0;
  int64_t days = 0;
  // 12 * 3600 + 34 * 60 + 56 = 45296 seconds, times 1000000, plus 789012 microseconds.
  const uint64_t us_of_day = 45296789012ULL;  // 12:34:56.789012
  // Plain comparisons in the loop: 3.6 million days must stay fast under the sanitizers.
  int failures = 0;
  std::string first_failure;
  // Only the first failure is kept for the message; the rest are just counted.
  auto fail = [&](const QuvRtcDateTime& dt, const char* what) {
    if (failures++ == 0) first_failure = Show(dt) + ": " + what;
  };
  while (in >> y >> m >> first >> length) {
    ++months;
    if (quvRtcGetDaysInMonth(y, m) != length) fail(Dt(y, m, 1), "month length");
    for (int d = 1; d <= length; ++d, ++days) {
      int64_t ordinal = first + d - 1;
      QuvRtcDateTime dt = Dt(y, m, d);
      QuvRtcTick tick = 0;
      // Ordinal 1 is tick 0, so the expected tick is (ordinal - 1) whole days.
      if (quvRtcGetTick(&dt, &tick) != 0 || tick != uint64_t(ordinal - 1) * kDay) fail(dt, "tick");
      if (quvRtcCheckValid(&dt) != 0) fail(dt, "valid");
      // Python's ordinal 1 is a Monday, so ordinal % 7 numbers the week with Sunday as 0, the same
      // numbering quvRtcGetDayOfWeek uses.
      if (quvRtcGetDayOfWeek(y, m, d) != int(ordinal % 7)) fail(dt, "weekday");
      QuvRtcTick inside = tick + us_of_day;
      QuvRtcDateTime back{};
      // Adding a fixed time of day checks that the split into fields keeps the date and every
      // sub-day field.
      quvRtcSetTick(&back, &inside);
      if (back.year != y || back.month != m || back.day != d || back.hour != 12 ||
          back.minute != 34 || back.second != 56 || back.microsecond != 789012)
        fail(dt, "round trip");
    }
  }
  EXPECT_EQ(failures, 0) << first_failure;
  EXPECT_EQ(months, 9999 * 12);
  // 3652059 is the number of days in the whole calendar, the ordinal of 9999-12-31.
  EXPECT_EQ(days, 3652059);
}

TEST(RtcCalendar, Landmarks) {
  struct Case {
    QuvRtcTick tick;
    const char* text;
  } cases[] = {
      {0, "0001-01-01 00:00:00.000000"},
      {QUV_RTC_TICK_1601, "1601-01-01 00:00:00.000000"},
      {QUV_RTC_TICK_1970, "1970-01-01 00:00:00.000000"},
      {QUV_RTC_TICK_2000, "2000-01-01 00:00:00.000000"},
      {QUV_RTC_TICK_1970 - 1, "1969-12-31 23:59:59.999999"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShowTick(c.tick), c.text);
  EXPECT_EQ(quvRtcGetDayOfWeek(1, 1, 1), 1);  // a Monday
  // Year 100 is not leap, so stepping past its last day reaches the exact-century branch of
  // quvRtcSetTick and must still come out as 0101-01-01.
  EXPECT_EQ(ShowTick(TickOf(Dt(100, 12, 31)) + kDay), "0101-01-01 00:00:00.000000");
  // The last day of the first 400-year cycle is the other exact-multiple case in quvRtcSetTick.
  EXPECT_EQ(ShowTick(TickOf(Dt(400, 12, 31))), "0400-12-31 00:00:00.000000");
  // The last microsecond the calendar can hold.
  EXPECT_EQ(ShowTick(TickOf(Dt(9999, 12, 31, 23, 59, 59, 999999))), "9999-12-31 23:59:59.999999");
  EXPECT_EQ(quvRtcGetTickResolution(), 1000000u);
  EXPECT_EQ(quvRtcInit(), 0);
  EXPECT_EQ(quvRtcEnd(), 0);
}

TEST(RtcCalendar, FieldsAddArithmeticallyOnTheWayToATick) {
  // Day 0 is the last day of the month before; 24:00 is midnight of the next day.
  EXPECT_EQ(ShowTick(TickOf(Dt(2013, 3, 0))), "2013-02-28 00:00:00.000000");
  EXPECT_EQ(ShowTick(TickOf(Dt(2013, 2, 28, 24))), "2013-03-01 00:00:00.000000");
  // 61 minutes and 61 seconds carry into the next units, and 1000001 microseconds adds one second
  // plus 1 microsecond, giving 01:02:02.000001.
  EXPECT_EQ(ShowTick(TickOf(Dt(2013, 1, 1, 0, 61, 61, 1000001))), "2013-01-01 01:02:02.000001");
  QuvRtcDateTime bad_month = Dt(2013, 13, 1);
  QuvRtcDateTime zero_month = Dt(2013, 0, 1);
  QuvRtcDateTime year0 = Dt(0, 1, 1);
  QuvRtcDateTime year10000 = Dt(10000, 1, 1);
  QuvRtcTick t = 7;
  EXPECT_EQ(quvRtcGetTick(&bad_month, &t), QUV_RTC_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(quvRtcGetTick(&zero_month, &t), QUV_RTC_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(quvRtcGetTick(&year0, &t), QUV_RTC_ERROR_OUT_OF_RANGE);
  EXPECT_EQ(quvRtcGetTick(&year10000, &t), QUV_RTC_ERROR_OUT_OF_RANGE);
  // No failed conversion wrote the output.
  EXPECT_EQ(t, 7u);
  EXPECT_EQ(quvRtcGetTick(nullptr, &t), QUV_RTC_ERROR_NULL_POINTER);
  EXPECT_EQ(quvRtcGetTick(&year0, nullptr), QUV_RTC_ERROR_NULL_POINTER);
  EXPECT_EQ(quvRtcSetTick(nullptr, &t), QUV_RTC_ERROR_NULL_POINTER);
}

TEST(RtcCalendar, InvalidRecords) {
  struct Case {
    QuvRtcDateTime dt;
    int32_t code;
  } cases[] = {
      {Dt(2000, 2, 29), 0},
      {Dt(400, 12, 31), 0},
      {Dt(1900, 2, 29), QUV_RTC_ERROR_INVALID_DAY},
      {Dt(2013, 2, 29), QUV_RTC_ERROR_INVALID_DAY},
      {Dt(2013, 4, 31), QUV_RTC_ERROR_INVALID_DAY},
      {Dt(2013, 4, 0), QUV_RTC_ERROR_INVALID_DAY},
      {Dt(0, 1, 1), QUV_RTC_ERROR_INVALID_YEAR},
      {Dt(10000, 1, 1), QUV_RTC_ERROR_INVALID_YEAR},
      {Dt(2013, 0, 1), QUV_RTC_ERROR_INVALID_MONTH},
      {Dt(2013, 13, 1), QUV_RTC_ERROR_INVALID_MONTH},
      {Dt(2013, 1, 1, 24), QUV_RTC_ERROR_INVALID_HOUR},
      {Dt(2013, 1, 1, 23, 60), QUV_RTC_ERROR_INVALID_MINUTE},
      {Dt(2013, 1, 1, 23, 59, 60), QUV_RTC_ERROR_INVALID_SECOND},
      {Dt(2013, 1, 1, 23, 59, 59, 1000000), QUV_RTC_ERROR_INVALID_MICROSECOND},
      {Dt(2013, 1, 1, 23, 59, 59, 999999), 0},
      // The first failing field in record order decides.
      {Dt(0, 13, 40, 25, 61, 61, 2000000), QUV_RTC_ERROR_INVALID_YEAR},
      {Dt(2013, 2, 30, 25), QUV_RTC_ERROR_INVALID_DAY},
  };
  // The order of the checks decides which code a record with several bad fields gets.
  for (const Case& c : cases) EXPECT_EQ(quvRtcCheckValid(&c.dt), c.code) << Show(c.dt);
}

TEST(RtcCalendar, MonthLengthsAndLeapYears) {
  struct Case {
    int year, month;
    int32_t result;
  } cases[] = {
      {2000, 2, 29},
      {1900, 2, 28},
      {2012, 2, 29},
      {2013, 2, 28},
      {2013, 4, 30},
      {2013, 12, 31},
      {2013, 13, QUV_RTC_ERROR_INVALID_ARGUMENT},
      {2013, 0, QUV_RTC_ERROR_INVALID_ARGUMENT},
      {0, 1, QUV_RTC_ERROR_INVALID_ARGUMENT},
      {-5, 2, QUV_RTC_ERROR_INVALID_ARGUMENT},
  };
  for (const Case& c : cases)
    EXPECT_EQ(quvRtcGetDaysInMonth(c.year, c.month), c.result) << c.year << "-" << c.month;
  EXPECT_EQ(quvRtcIsLeapYear(2000), 1);
  EXPECT_EQ(quvRtcIsLeapYear(1900), 0);
  EXPECT_EQ(quvRtcIsLeapYear(2012), 1);
  EXPECT_EQ(quvRtcIsLeapYear(2013), 0);
  EXPECT_EQ(quvRtcIsLeapYear(0), QUV_RTC_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(g_iMonthTbl[1][1], 29);
  // Two rows of 12 one-byte lengths.
  EXPECT_EQ(sizeof(g_iMonthTbl), 24u);
}

// Each case applies either months or years. Three cases are refused as out of range: 0001-01 minus
// one month, year 9000 plus 1000 years, and INT32_MIN months.
TEST(RtcArithmetic, MonthsAndYearsClampTheDay) {
  struct Case {
    QuvRtcDateTime from;
    int months;  // applied with quvRtcTickAddMonths
    int years;   // then with quvRtcTickAddYears
    int32_t code;
    const char* expect;
  } cases[] = {
      {Dt(2013, 1, 31, 13, 14, 15, 16), 1, 0, 0, "2013-02-28 13:14:15.000016"},
      {Dt(2012, 1, 31), 1, 0, 0, "2012-02-29 00:00:00.000000"},
      {Dt(2013, 3, 31), -1, 0, 0, "2013-02-28 00:00:00.000000"},
      {Dt(2013, 12, 15), 1, 0, 0, "2014-01-15 00:00:00.000000"},
      {Dt(2013, 1, 15), -13, 0, 0, "2011-12-15 00:00:00.000000"},
      {Dt(2013, 5, 31), 25, 0, 0, "2015-06-30 00:00:00.000000"},
      {Dt(2012, 2, 29, 6), 0, 1, 0, "2013-02-28 06:00:00.000000"},
      {Dt(2012, 2, 29), 0, 4, 0, "2016-02-29 00:00:00.000000"},
      {Dt(2012, 2, 29), 0, -112, 0, "1900-02-28 00:00:00.000000"},
      {Dt(1, 1, 1), -1, 0, QUV_RTC_ERROR_OUT_OF_RANGE, nullptr},
      {Dt(5, 6, 1), 0, -5, QUV_RTC_ERROR_OUT_OF_RANGE, nullptr},
      {Dt(9999, 12, 1), 1, 0, QUV_RTC_ERROR_OUT_OF_RANGE, nullptr},
      {Dt(9000, 1, 1), 0, 1000, QUV_RTC_ERROR_OUT_OF_RANGE, nullptr},
      {Dt(2013, 1, 1), INT32_MIN, 0, QUV_RTC_ERROR_OUT_OF_RANGE, nullptr},
  };
  for (const Case& c : cases) {
    QuvRtcTick in = TickOf(c.from);
    // 12345 makes an unwritten output visible when a case fails.
    QuvRtcTick out = 12345;
    int32_t rc = c.years != 0 ? quvRtcTickAddYears(&out, &in, c.years)
                              : quvRtcTickAddMonths(&out, &in, c.months);
    EXPECT_EQ(rc, c.code) << Show(c.from);
    if (c.expect != nullptr) {
      EXPECT_EQ(ShowTick(out), c.expect) << Show(c.from);
    } else {
      EXPECT_EQ(out, 12345u) << "output written on failure";
    }
  }
  QuvRtcTick t = 0;
  EXPECT_EQ(quvRtcTickAddMonths(nullptr, &t, 1), QUV_RTC_ERROR_NULL_POINTER);
  EXPECT_EQ(quvRtcTickAddYears(&t, nullptr, 1), QUV_RTC_ERROR_NULL_POINTER);
}

TEST(RtcArithmetic, FixedUnitsWrapAndMayWorkInPlace) {
  const QuvRtcTick base = TickOf(Dt(2013, 7, 1));
  struct Case {
    int32_t (*add)(QuvRtcTick*, const QuvRtcTick*, int64_t);
    int64_t count;
    const char* expect;
  } wide[] = {
      {quvRtcTickAddTicks, 1, "2013-07-01 00:00:00.000001"},
      {quvRtcTickAddMicroseconds, -1, "2013-06-30 23:59:59.999999"},
      {quvRtcTickAddSeconds, 86399, "2013-07-01 23:59:59.000000"},
      {quvRtcTickAddMinutes, -420, "2013-06-30 17:00:00.000000"},
  };
  for (const Case& c : wide) {
    QuvRtcTick t = base;
    // Output and input are the same tick, and the fixed-unit functions allow that.
    ASSERT_EQ(c.add(&t, &t, c.count), 0);
    EXPECT_EQ(ShowTick(t), c.expect);
  }
  struct Narrow {
    int32_t (*add)(QuvRtcTick*, const QuvRtcTick*, int32_t);
    int32_t count;
    const char* expect;
  } narrow[] = {
      {quvRtcTickAddHours, 49, "2013-07-03 01:00:00.000000"},
      {quvRtcTickAddDays, -365, "2012-07-01 00:00:00.000000"},
      {quvRtcTickAddWeeks, 2, "2013-07-15 00:00:00.000000"},
  };
  // The hour, day and week variants take 32-bit counts, so they get a table of their own.
  for (const Narrow& c : narrow) {
    QuvRtcTick t = 0;
    ASSERT_EQ(c.add(&t, &base, c.count), 0);
    EXPECT_EQ(ShowTick(t), c.expect);
    EXPECT_EQ(c.add(nullptr, &base, 1), QUV_RTC_ERROR_NULL_POINTER);
    EXPECT_EQ(c.add(&t, nullptr, 1), QUV_RTC_ERROR_NULL_POINTER);
  }
  QuvRtcTick zero = 0;
  QuvRtcTick wrapped = 0;
  EXPECT_EQ(quvRtcTickAddTicks(&wrapped, &zero, -1), 0);
  // Subtracting one tick from 0 wraps to the largest tick instead of failing.
  EXPECT_EQ(wrapped, UINT64_MAX);
  EXPECT_EQ(quvRtcTickAddSeconds(nullptr, &zero, 1), QUV_RTC_ERROR_NULL_POINTER);

  QuvRtcTick a = 1, b = 2, big = UINT64_MAX;
  EXPECT_EQ(quvRtcCompareTick(&a, &b), -1);
  EXPECT_EQ(quvRtcCompareTick(&b, &a), 1);
  EXPECT_EQ(quvRtcCompareTick(&a, &a), 0);
  EXPECT_EQ(quvRtcCompareTick(&big, &a), 1);  // unsigned
}

TEST(RtcEncodings, Boundaries) {
  struct Case {
    const char* name;
    QuvRtcDateTime dt;
    int32_t code;
    uint64_t value;
  };
  // Dispatches to the getter by name. Each getter starts its own output at 99, so an unwritten
  // result shows.
  auto get = [](const char* name, const QuvRtcDateTime& dt, uint64_t* v) -> int32_t {
    std::string n = name;
    if (n == "time_t") {
      int64_t s = 99;
      int32_t rc = quvRtcGetTime_t(&dt, &s);
      *v = uint64_t(s);
      return rc;
    }
    if (n == "system") return quvRtcGetSystemTime(&dt, v);
    if (n == "filetime") return quvRtcGetWin32FileTime(&dt, v);
    uint32_t d = 99;
    int32_t rc = quvRtcGetDosTime(&dt, &d);
    *v = d;
    return rc;
  };
  Case cases[] = {
      {"time_t", Dt(1969, 12, 31, 23, 59, 59), QUV_RTC_ERROR_OUT_OF_RANGE, 0},
      {"time_t", Dt(1970, 1, 1, 0, 0, 0, 999999), 0, 0},
      {"time_t", Dt(2038, 1, 19, 3, 14, 8), 0, 2147483648ULL},
      {"time_t", Dt(9999, 12, 31, 23, 59, 59), 0, 253402300799ULL},
      {"system", Dt(1999, 12, 31, 23, 59, 59), QUV_RTC_ERROR_OUT_OF_RANGE, 0},
      {"system", Dt(2000, 1, 1), 0, 0},
      {"system", Dt(2099, 12, 31, 23, 59, 59), 0, 3155759999ULL},
      {"system", Dt(2100, 1, 1), 0, 3155760000ULL},
      {"system", Dt(2100, 1, 1, 0, 0, 0, 999998), 0, 3155760000ULL},
      {"system", Dt(2100, 1, 1, 0, 0, 0, 999999), QUV_RTC_ERROR_OUT_OF_RANGE, 3155759999ULL},
      {"system", Dt(2100, 1, 1, 0, 0, 1), QUV_RTC_ERROR_OUT_OF_RANGE, 3155759999ULL},
      {"filetime", Dt(1600, 12, 31, 23, 59, 59, 999999), QUV_RTC_ERROR_OUT_OF_RANGE, 0},
      {"filetime", Dt(1601, 1, 1, 0, 0, 0, 1), 0, 10},
      {"filetime", Dt(1970, 1, 1), 0, 116444736000000000ULL},
      {"dos", Dt(1979, 12, 31, 23, 59, 59), -1, 0},
      {"dos", Dt(1980, 1, 1), 0, 0x00210000},
      {"dos", Dt(2107, 12, 31, 23, 59, 59), 0, 0xFF9FBF7D},
      {"dos", Dt(2108, 1, 1), -1, 0xFF9FBF7D},
      {"dos", Dt(2013, 7, 1, 12, 34, 57), 0,
       (33u << 25) | (7u << 21) | (1u << 16) | (12u << 11) | (34u << 5) | 28u},
  };
  // Range errors still write a clamped value: 0 before the epoch and the last value after the
  // range.
  for (const Case& c : cases) {
    uint64_t v = 99;
    EXPECT_EQ(get(c.name, c.dt, &v), c.code) << c.name << " " << Show(c.dt);
    EXPECT_EQ(v, c.value) << c.name << " " << Show(c.dt);
  }
  // A year the tick cannot hold leaves every output alone.
  for (const char* name : {"time_t", "system", "filetime", "dos"}) {
    uint64_t v = 99;
    // Year 0 fails in the tick conversion before any encoding range check, so every output stays
    // at 99.
    EXPECT_EQ(get(name, Dt(0, 1, 1), &v), QUV_RTC_ERROR_OUT_OF_RANGE) << name;
    EXPECT_EQ(v, 99u) << name;
  }
}

TEST(RtcEncodings, ToARecord) {
  QuvRtcDateTime d;
  ASSERT_EQ(quvRtcSetTime_t(&d, 0), 0);
  EXPECT_EQ(Show(d), "1970-01-01 00:00:00.000000");
  ASSERT_EQ(quvRtcSetTime_t(&d, -1), 0);
  EXPECT_EQ(Show(d), "1969-12-31 23:59:59.000000");
  ASSERT_EQ(quvRtcSetSystemTime(&d, 3155759999ULL), 0);
  EXPECT_EQ(Show(d), "2099-12-31 23:59:59.000000");
  // 116444736000000019 hundred-nanosecond units truncate to 11644473600000001 microseconds after
  // 1601.
  ASSERT_EQ(quvRtcSetWin32FileTime(&d, 116444736000000019ULL), 0);
  EXPECT_EQ(Show(d), "1970-01-01 00:00:00.000001");
  ASSERT_EQ(quvRtcSetDosTime(&d, 0), 0);
  // Unpacking does no checks, so the zero month and day come through.
  EXPECT_EQ(Show(d), "1980-00-00 00:00:00.000000");
  ASSERT_EQ(quvRtcSetDosTime(&d, 0xFF9FBF7D), 0);
  EXPECT_EQ(Show(d), "2107-12-31 23:59:58.000000");
  EXPECT_EQ(quvRtcSetTime_t(nullptr, 0), QUV_RTC_ERROR_NULL_POINTER);
  EXPECT_EQ(quvRtcSetSystemTime(nullptr, 0), QUV_RTC_ERROR_NULL_POINTER);
  EXPECT_EQ(quvRtcSetWin32FileTime(nullptr, 0), QUV_RTC_ERROR_NULL_POINTER);
  EXPECT_EQ(quvRtcSetDosTime(nullptr, 0), QUV_RTC_ERROR_NULL_POINTER);
  int64_t s;
  EXPECT_EQ(quvRtcGetTime_t(nullptr, &s), QUV_RTC_ERROR_NULL_POINTER);
  EXPECT_EQ(quvRtcGetTime_t(&d, nullptr), QUV_RTC_ERROR_NULL_POINTER);
}

TEST_F(RtcClock, LocalTimeFollowsTheKernelZoneRecord) {
  // Seven hours behind UTC.
  ASSERT_EQ(quvRtcSetConf(nullptr, 0, -420, 0), 0);
  QuvRtcTick utc = TickOf(Dt(2013, 7, 1));
  QuvRtcTick local = 0;
  ASSERT_EQ(quvRtcConvertUtcToLocalTime(&utc, &local), 0);
  EXPECT_EQ(ShowTick(local), "2013-06-30 17:00:00.000000");
  QuvRtcTick back = 0;
  ASSERT_EQ(quvRtcConvertLocalTimeToUtc(&local, &back), 0);
  EXPECT_EQ(back, utc);
  EXPECT_EQ(quvRtcConvertUtcToLocalTime(&utc, nullptr), QUV_RTC_ERROR_NULL_POINTER);

  // Zone and daylight shift add up.
  ASSERT_EQ(sys_time_set_timezone(60, 60), 0);
  int zone = 0, dst = 0;
  ASSERT_EQ(sys_time_get_timezone(&zone, &dst), 0);
  EXPECT_EQ(zone, 60);
  EXPECT_EQ(dst, 60);
  // The platform record holds the zone minutes exactly as given.
  EXPECT_EQ(platform::clock::GetTimeZone().minuteswest, 60);
  ASSERT_EQ(quvRtcConvertUtcToLocalTime(&utc, &local), 0);
  EXPECT_EQ(ShowTick(local), "2013-07-01 02:00:00.000000");
}

TEST_F(RtcClock, CurrentTimeReadsAndSetsTheProcessClock) {
  platform::clock::SetScale(1e-9);  // hold the clock still
  QuvRtcTick set = TickOf(Dt(2014, 3, 30, 0, 59, 30));
  ASSERT_EQ(quvRtcSetCurrentTick(&set), 0);
  QuvRtcTick now = 0;
  ASSERT_EQ(quvRtcGetCurrentTick(&now), 0);
  // The tick read back may be up to one second past the tick that was set.
  EXPECT_LT(now - set, 1000000u);

  ASSERT_EQ(sys_time_set_timezone(60, 60), 0);
  QuvRtcDateTime local;
  ASSERT_EQ(quvRtcGetCurrentClockLocalTime(&local), 0);
  // 00:59:30 shifted by 60 + 60 minutes is 02:59:30 local time.
  EXPECT_EQ(Show(local).substr(0, 16), "2014-03-30 02:59");
  ASSERT_EQ(quvRtcGetCurrentClock(&local, -60), 0);
  // Shifting 00:59:30 by -60 minutes crosses midnight into the previous day.
  EXPECT_EQ(Show(local).substr(0, 16), "2014-03-29 23:59");

  // Before 1970 the clock cannot be set and stays where it was.
  QuvRtcTick early = QUV_RTC_TICK_1970 - 1;
  // A tick before 1970 is refused, and the clock keeps the earlier setting.
  EXPECT_EQ(quvRtcSetCurrentTick(&early), QUV_RTC_ERROR_OUT_OF_RANGE);
  ASSERT_EQ(quvRtcGetCurrentTick(&now), 0);
  EXPECT_LT(now - set, 1000000u);
  EXPECT_EQ(quvRtcGetCurrentTick(nullptr), QUV_RTC_ERROR_NULL_POINTER);
  EXPECT_EQ(quvRtcSetCurrentTick(nullptr), QUV_RTC_ERROR_NULL_POINTER);
  EXPECT_EQ(quvRtcGetCurrentClock(nullptr, 0), QUV_RTC_ERROR_NULL_POINTER);
  EXPECT_EQ(quvRtcGetCurrentClockLocalTime(nullptr), QUV_RTC_ERROR_NULL_POINTER);
}

}  // namespace
