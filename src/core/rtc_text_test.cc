/*
 * Checks the RFC 2822 and RFC 3339 formatters and the date reader against fixed tables, then
 * against Python's email.utils in both directions. TickOf builds instants from calendar fields,
 * and Rfc3339 turns a parsed tick back into comparable universal-time text. The parse table stores
 * a 42 sentinel in each target first, so every failing case also shows that the output was left
 * unwritten. The local-time test changes the kernel zone setting, so it resets the platform clock
 * before and after. The Python test writes a temporary file and reads the interpreter's output
 * line by line.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "core/quv_rtc.h"
#include "platform/clock.h"
#include "tests/support/temp_root.h"

namespace {

// Fields go in the record's order: year, month, day, hour, minute, second, microsecond. A failed
// conversion is reported and the test carries on.
QuvRtcTick TickOf(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, uint32_t us = 0) {
  QuvRtcDateTime dt{uint16_t(y),  uint16_t(mo), uint16_t(d), uint16_t(h),
                    uint16_t(mi), uint16_t(s),  us};
  QuvRtcTick t = 0;
  EXPECT_EQ(quvRtcGetTick(&dt, &t), 0);
  return t;
}

// Offset 0 formats as universal time with a "Z", so parsed results of any zone compare as one
// string; 32 bytes covers the 29 the formatter may write.
std::string Rfc3339(QuvRtcTick t) {
  char buf[32];
  EXPECT_EQ(quvRtcFormatRFC3339(buf, &t, 0), 0);
  return buf;
}

TEST(RtcText, Rfc2822Output) {
  struct Case {
    QuvRtcTick tick;
    int offset;
    const char* text;
  } cases[] = {
      {QUV_RTC_TICK_1970, 0, "Thu, 01 Jan 1970 00:00:00 +0000"},
      {QUV_RTC_TICK_1970, -90, "Wed, 31 Dec 1969 22:30:00 -0130"},
      {QUV_RTC_TICK_1970, 840, "Thu, 01 Jan 1970 14:00:00 +1400"},
      {TickOf(1994, 11, 6, 8, 49, 37), 0, "Sun, 06 Nov 1994 08:49:37 +0000"},
      {0, 0, "Mon, 01 Jan 0001 00:00:00 +0000"},
  };
  for (const Case& c : cases) {
    char buf[40];
    // Filling with 'x' means a missing terminator would show up in both checks below.
    std::memset(buf, 'x', sizeof buf);
    ASSERT_EQ(quvRtcFormatRFC2822(buf, &c.tick, c.offset), 0);
    EXPECT_STREQ(buf, c.text);
    EXPECT_EQ(std::strlen(buf), 31u);
  }
}

TEST(RtcText, Rfc3339Output) {
  // 123456 microseconds shows as ".12"; at +540 the clock reads 09:00, and at -210 it reads 20:30
  // on the previous day.
  QuvRtcTick t = QUV_RTC_TICK_1970 + 123456;
  char buf[40];
  ASSERT_EQ(quvRtcFormatRFC3339(buf, &t, 0), 0);
  EXPECT_STREQ(buf, "1970-01-01T00:00:00.12Z");
  ASSERT_EQ(quvRtcFormatRFC3339(buf, &t, 540), 0);
  EXPECT_STREQ(buf, "1970-01-01T09:00:00.12+09:00");
  ASSERT_EQ(quvRtcFormatRFC3339(buf, &t, -210), 0);
  EXPECT_STREQ(buf, "1969-12-31T20:30:00.12-03:30");
  // The "-03:30" form is the longest output, 28 bytes.
  EXPECT_EQ(std::strlen(buf), 28u);
}

TEST(RtcText, FormattersRefuseWithoutWriting) {
  char buf[40] = "untouched";
  // 3600000000 microseconds is one hour, so 23:00 on the last day of 9999 becomes year 10000,
  // which no longer fits four digits.
  QuvRtcTick beyond = TickOf(9999, 12, 31, 23, 0, 0) + 3600000000ULL;  // year 10000
  EXPECT_EQ(quvRtcFormatRFC2822(buf, &beyond, 0), QUV_RTC_ERROR_INVALID_YEAR);
  EXPECT_EQ(quvRtcFormatRFC3339(buf, &beyond, 0), QUV_RTC_ERROR_INVALID_YEAR);
  QuvRtcTick last = TickOf(9999, 12, 31, 23, 0, 0);
  // An offset of +60 pushes the same last hour past 9999 too; the unchanged buffer shows that
  // nothing is written on failure.
  EXPECT_EQ(quvRtcFormatRFC2822(buf, &last, 60), QUV_RTC_ERROR_INVALID_YEAR);
  EXPECT_STREQ(buf, "untouched");
  EXPECT_EQ(quvRtcFormatRFC2822(nullptr, &last, 0), QUV_RTC_ERROR_NULL_POINTER);
  EXPECT_EQ(quvRtcFormatRFC3339(buf, nullptr, 0), QUV_RTC_ERROR_NULL_POINTER);
  EXPECT_EQ(quvRtcFormatRFC2822LocalTime(buf, nullptr), QUV_RTC_ERROR_NULL_POINTER);
  EXPECT_EQ(quvRtcFormatRFC3339LocalTime(nullptr, &last), QUV_RTC_ERROR_NULL_POINTER);
}

TEST(RtcText, LocalTimeUsesZoneAndDaylight) {
  // The kernel zone setting is changed here, so it is reset on entry and again on exit to keep
  // other tests away from it.
  platform::clock::Reset();
  // 540 zone minutes plus 60 daylight minutes give +10:00, so midnight 1970 reads 10:00.
  ASSERT_EQ(sys_time_set_timezone(540, 60), 0);
  QuvRtcTick t = QUV_RTC_TICK_1970;
  char buf[40];
  ASSERT_EQ(quvRtcFormatRFC2822LocalTime(buf, &t), 0);
  EXPECT_STREQ(buf, "Thu, 01 Jan 1970 10:00:00 +1000");
  ASSERT_EQ(quvRtcFormatRFC3339LocalTime(buf, &t), 0);
  EXPECT_STREQ(buf, "1970-01-01T10:00:00.00+10:00");
  platform::clock::Reset();
}

TEST(RtcText, Parse) {
  struct Case {
    const char* text;
    int32_t code;
    // Null when a failure is expected; "ut" gives 15:49 because lowercase reaches the letter U at
    // -420, and the leap-free "2013-02-29T24:00:60Z" folds to March 2 00:01.
    const char* utc;  // RFC 3339 of the result
  } cases[] = {
      // The three forms of one instant.
      {"Sun, 06 Nov 1994 08:49:37 GMT", 0, "1994-11-06T08:49:37.00Z"},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 0, "1994-11-06T08:49:37.00Z"},
      {"Sun Nov  6 08:49:37 1994", 0, "1994-11-06T08:49:37.00Z"},
      {"Sun Nov 16 08:49:37 1994", 0, "1994-11-16T08:49:37.00Z"},
      {" \t Sun, 06 Nov 1994 08:49:37 GMT", 0, "1994-11-06T08:49:37.00Z"},
      {"sUN, 06 nov 1994 08:49:37 gmt", 0, "1994-11-06T08:49:37.00Z"},
      {"Sun,06 Nov 1994 08:49:37", 0, "1994-11-06T08:49:37.00Z"},
      // Numeric zones and zone names.
      {"Sun, 06 Nov 1994 08:49:37 +0900", 0, "1994-11-05T23:49:37.00Z"},
      {"Sun, 06 Nov 1994 08:49:37 -0130", 0, "1994-11-06T10:19:37.00Z"},
      {"Sun, 06 Nov 1994 08:49 EST", 0, "1994-11-06T13:49:00.00Z"},
      {"Sun, 06 Nov 1994 08:49:37 +09", QUV_RTC_ERROR_BAD_FORMAT, nullptr},
      {"Sun, 06 Nov 1994 08:49:37 EETDST", 0, "1994-11-06T05:49:37.00Z"},
      {"Sun, 06 Nov 1994 08:49:37 EET", 0, "1994-11-06T06:49:37.00Z"},
      {"Sun, 06 Nov 1994 08:49:37 NZDT", 0, "1994-11-05T19:49:37.00Z"},
      {"Sun, 06 Nov 1994 08:49:37 IDLW", 0, "1994-11-06T20:49:37.00Z"},
      {"Sun, 06 Nov 1994 08:49:37 NDT", 0, "1994-11-06T10:19:37.00Z"},
      {"Sun, 06 Nov 1994 08:49:37 UT", 0, "1994-11-06T08:49:37.00Z"},
      {"Sun, 06 Nov 1994 08:49:37 ut", 0, "1994-11-06T15:49:37.00Z"},  // the letter U
      {"Sun, 06 Nov 1994 08:49:37 JT", 0, "1994-11-06T08:49:37.00Z"},  // second letter T
      {"Sun, 06 Nov 1994 08:49:37 A", 0, "1994-11-06T08:49:37.00Z"},
      {"Sun, 06 Nov 1994 08:49:37 B", 0, "1994-11-06T07:49:37.00Z"},
      {"Sun, 06 Nov 1994 08:49:37 m", 0, "1994-11-05T20:49:37.00Z"},
      {"Sun, 06 Nov 1994 08:49:37 X", 0, "1994-11-06T18:49:37.00Z"},
      {"Sun, 06 Nov 1994 08:49:37 Z", 0, "1994-11-06T08:49:37.00Z"},
      {"Sun, 06 Nov 1994 08:49:37 J", QUV_RTC_ERROR_BAD_FORMAT, nullptr},
      {"Sun, 06 Nov 1994 08:49:37 1", QUV_RTC_ERROR_BAD_FORMAT, nullptr},
      // Two-digit years, the hour limit, the day name.
      {"Thu, 01 Jan 49 00:00:00 GMT", 0, "2049-01-01T00:00:00.00Z"},
      {"Sun, 01 Jan 50 00:00:00 GMT", 0, "1950-01-01T00:00:00.00Z"},
      {"Sun, 06 Nov 1994 25:00:00 GMT", 0, "1994-11-07T01:00:00.00Z"},
      {"Sun, 06 Nov 1994 26:00:00 GMT", QUV_RTC_ERROR_BAD_FORMAT, nullptr},
      {"06 Nov 1994 08:49:37 GMT", QUV_RTC_ERROR_BAD_FORMAT, nullptr},
      {"Sun, 06 Nov 1994 08:49", QUV_RTC_ERROR_BAD_FORMAT, nullptr},
      {"Sun, 06 Foo 1994 08:49:37 GMT", QUV_RTC_ERROR_BAD_FORMAT, nullptr},
      {"Sun, 06 Nov 0000 08:49:37 GMT", QUV_RTC_ERROR_OUT_OF_RANGE, nullptr},
      {"", QUV_RTC_ERROR_BAD_FORMAT, nullptr},
      {"Sun", QUV_RTC_ERROR_BAD_FORMAT, nullptr},
      // RFC 3339, through the general reader and on its own.
      {"1994-11-06T08:49:37.5+09:00", 0, "1994-11-05T23:49:37.50Z"},
      {"  1994-11-06t08:49:37z", 0, "1994-11-06T08:49:37.00Z"},
      {"1994-11-06T08:49:37.123456789Z", 0, "1994-11-06T08:49:37.12Z"},
      {"1994-11-06T08:49:37.Z", 0, "1994-11-06T08:49:37.00Z"},
      {"1994-11-06T08:49:37-00:30", 0, "1994-11-06T09:19:37.00Z"},
      {"1994-11-06 08:49:37Z", QUV_RTC_ERROR_INVALID_DAY, nullptr},
      {"1994-13-06T00:00:00Z", QUV_RTC_ERROR_INVALID_MONTH, nullptr},
      {"1994-00-06T00:00:00Z", QUV_RTC_ERROR_INVALID_MONTH, nullptr},
      {"0000-01-01T00:00:00Z", QUV_RTC_ERROR_OUT_OF_RANGE, nullptr},
      {"1994/11-06T00:00:00Z", QUV_RTC_ERROR_INVALID_YEAR, nullptr},
      {"1994-1x-06T00:00:00Z", QUV_RTC_ERROR_INVALID_MONTH, nullptr},
      {"1994-11-x6T00:00:00Z", QUV_RTC_ERROR_INVALID_DAY, nullptr},
      {"1994-11-06T0:00:00Z", QUV_RTC_ERROR_INVALID_HOUR, nullptr},
      {"1994-11-06T00-00:00Z", QUV_RTC_ERROR_INVALID_HOUR, nullptr},
      {"1994-11-06T00:0a:00Z", QUV_RTC_ERROR_INVALID_MINUTE, nullptr},
      {"1994-11-06T00:00-00Z", QUV_RTC_ERROR_INVALID_MINUTE, nullptr},
      {"1994-11-06T00:00:aaZ", QUV_RTC_ERROR_INVALID_SECOND, nullptr},
      {"1994-11-06T00:00:00", QUV_RTC_ERROR_BAD_FORMAT, nullptr},
      {"1994-11-06T00:00:00+0900", QUV_RTC_ERROR_BAD_FORMAT, nullptr},
      // Day, hour, minute and second are not range-checked: they add up.
      {"2013-02-29T24:00:60Z", 0, "2013-03-02T00:01:00.00Z"},
  };
  for (const Case& c : cases) {
    // The 42 sentinel must survive every failing case.
    QuvRtcTick t = 42;
    EXPECT_EQ(quvRtcParseDateTime(&t, c.text), c.code) << c.text;
    if (c.utc != nullptr) {
      EXPECT_EQ(Rfc3339(t), c.utc) << c.text;
    } else {
      EXPECT_EQ(t, 42u) << c.text;
    }
  }
  QuvRtcTick t;
  ASSERT_EQ(quvRtcParseDateTime(&t, "Sun, 06 Nov 1994 08:49:37 GMT"), 0);
  // The tick counts microseconds from 0001-01-01 00:00:00: 62919708577 seconds times one million.
  EXPECT_EQ(t, 62919708577000000ULL);
  EXPECT_EQ(quvRtcParseDateTime(nullptr, "x"), QUV_RTC_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(quvRtcParseDateTime(&t, nullptr), QUV_RTC_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(quvRtcParseRFC3339(nullptr, "x"), QUV_RTC_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(quvRtcParseRFC3339(&t, nullptr), QUV_RTC_ERROR_INVALID_ARGUMENT);
  // The RFC 3339 reader alone takes no leading blanks.
  EXPECT_EQ(quvRtcParseRFC3339(&t, " 1994-11-06T08:49:37Z"), QUV_RTC_ERROR_INVALID_YEAR);
}

// Our RFC 2822 text read by Python's mail library, and Python's text read by us, on a sample of
// instants and zone offsets.
TEST(RtcText, AgreesWithPythonEmailUtils) {
  // Holds the scratch directory for the file passed to Python.
  quvtest::TempRoot root;
  std::string ours = root.dir() + "/ours.txt";
  std::ofstream out(ours);
  uint64_t seed = 88172645463325252ULL;
  std::vector<std::pair<QuvRtcTick, std::string>> sample;
  for (int i = 0; i < 300; ++i) {
    // Fixed shifts and xors step a deterministic sequence, so each run checks the same sample.
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    // 1900..2099, any second; offsets in quarter hours from -12:00 to +14:00.
    QuvRtcTick t = TickOf(1900, 1, 1) + (seed % (200ULL * 365 * 86400)) * 1000000ULL;
    // (seed >> 40) % 105 gives 0..104 quarter hours; minus 720 minutes gives -12:00 to +14:00.
    int offset = int((seed >> 40) % 105) * 15 - 720;
    char buf[40];
    ASSERT_EQ(quvRtcFormatRFC2822(buf, &t, offset), 0);
    out << buf << "\n";
    sample.emplace_back(t, buf);
  }
  out.close();
  // Python turns each of our lines into Unix seconds, which must equal the tick's distance from
  // 1970 in seconds.
  std::string answer = quvtest::Capture(
      "python3 -c \"\nimport email.utils, sys\nfor line in open(sys.argv[1]):\n"
      "  print(email.utils.mktime_tz(email.utils.parsedate_tz(line.strip())))\n\" " +
      ours);
  std::istringstream in(answer);
  for (const auto& [tick, text] : sample) {
    int64_t seconds = 0;
    ASSERT_TRUE(in >> seconds) << text;
    EXPECT_EQ(int64_t(tick - QUV_RTC_TICK_1970) / 1000000, seconds) << text;
    QuvRtcTick back = 0;
    // Reading our own output back must give the exact tick.
    ASSERT_EQ(quvRtcParseDateTime(&back, text.c_str()), 0) << text;
    EXPECT_EQ(back, tick) << text;
  }

  // A fixed random seed keeps Python's sample stable; every third line, i % 3 == 0, uses the "GMT"
  // form and the rest use numeric offsets.
  std::string theirs = quvtest::Capture(
      "python3 -c \"\nimport datetime, email.utils, random\nrandom.seed(7)\n"
      "for i in range(300):\n"
      "  s = random.randrange(-2208988800, 4102444800)\n"
      "  off = datetime.timezone(datetime.timedelta(minutes=random.randrange(-48, 57) * 15))\n"
      "  d = datetime.datetime.fromtimestamp(s, off)\n"
      "  text = email.utils.format_datetime(d) if i % 3 else email.utils.formatdate(s, "
      "usegmt=True)\n"
      "  print('%d|%s' % (s, text))\n\"");
  std::istringstream lines(theirs);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    // Each line is "seconds|text"; a missing bar means Python printed something else.
    size_t bar = line.find('|');
    ASSERT_NE(bar, std::string::npos) << line;
    int64_t seconds = std::stoll(line.substr(0, bar));
    std::string text = line.substr(bar + 1);
    QuvRtcTick t = 0;
    ASSERT_EQ(quvRtcParseDateTime(&t, text.c_str()), 0) << text;
    EXPECT_EQ(int64_t(t - QUV_RTC_TICK_1970) / 1000000, seconds) << text;
    ++count;
  }
  // Exactly 300 parsed lines show that Python produced its whole sample.
  EXPECT_EQ(count, 300);
}

}  // namespace
