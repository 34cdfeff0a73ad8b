// Date-time text: RFC 2822 and RFC 3339 output, and a reader for the forms that mail and web
// headers carry (RFC 2822, RFC 850, asctime and RFC 3339).
#include <cstring>

#include "core/quv_rtc.h"

namespace {

// Three-letter names packed end to end, Sunday first and January first, so name i starts at offset
// 3 * i; the formatters copy three bytes from there.
constexpr char kDayNamesOut[] = "SunMonTueWedThuFriSat";
constexpr char kMonthNamesOut[] = "JanFebMarAprMayJunJulAugSepOctNovDec";

// Full names packed with no separators; a name starts at the sum of the lengths before it, so
// Tuesday starts at 6 + 6 = 12. The length tables must stay in step with these strings.
constexpr char kDayNamesIn[] = "SundayMondayTuesdayWednesdayThursdayFridaySaturday";
constexpr uint8_t kDayNameLengths[7] = {6, 6, 7, 9, 8, 6, 8};
constexpr char kMonthNamesIn[] =
    "JanuaryFebruaryMarchAprilMayJuneJulyAugustSeptemberOctoberNovemberDecember";
constexpr uint8_t kMonthNameLengths[12] = {7, 8, 5, 5, 3, 4, 4, 6, 9, 7, 8, 8};

// Every RFC 2822 result has this length before its terminator: weekday, comma, blank, two-digit
// day, month, four-digit year, time and a signed four-digit offset, as in "Thu, 01 Jan 1970
// 00:00:00 +0000".
constexpr size_t kRfc2822Length = 31;
// The longest RFC 3339 result, with a numeric offset, as in "1970-01-01T09:00:00.12+09:00"; with a
// "Z" suffix it is 23 bytes.
constexpr size_t kRfc3339MaxLength = 28;

struct ZoneName {
  const char* name;
  int16_t minutes;  // east of UTC
};

// Searched in order: the first name that matches wins, so longer names that share a prefix with
// a shorter one come first (EETDST before EET).
constexpr ZoneName kZoneNames[] = {
    {"GMT", 0},     {"EST", -300},   {"EDT", -240},  {"CST", -360},   {"CDT", -300}, {"MST", -420},
    {"MDT", -360},  {"PST", -480},   {"PDT", -420},  {"NZDT", 780},   {"NZST", 720}, {"IDLE", 720},
    {"NZT", 720},   {"AESST", 660},  {"ACSST", 630}, {"CADT", 630},   {"SADT", 630}, {"AEST", 600},
    {"EAST", 600},  {"GST", 600},    {"LIGT", 600},  {"ACST", 570},   {"SAST", 570}, {"CAST", 570},
    {"AWSST", 540}, {"JST", 540},    {"KST", 540},   {"WDT", 540},    {"MT", 510},   {"AWST", 480},
    {"CCT", 480},   {"WADT", 480},   {"WST", 480},   {"JT", 450},     {"WAST", 420}, {"IT", 210},
    {"BT", 180},    {"EETDST", 180}, {"EET", 120},   {"CETDST", 120}, {"FWT", 120},  {"IST", 120},
    {"MEST", 120},  {"METDST", 120}, {"SST", 120},   {"BST", 60},     {"CET", 60},   {"DNT", 60},
    {"FST", 60},    {"MET", 60},     {"MEWT", 60},   {"MEZ", 60},     {"NOR", 60},   {"SET", 60},
    {"SWT", 60},    {"WETDST", 60},  {"WET", 0},     {"WAT", -60},    {"NDT", -90},  {"ADT", -180},
    {"NFT", -150},  {"NST", -150},   {"AST", -240},  {"YDT", -480},   {"HDT", -540}, {"YST", -540},
    {"AHST", -600}, {"CAT", -600},   {"NT", -660},   {"IDLW", -720},
};
// Pins the entry count, so adding or removing a zone name means updating this number as well.
static_assert(sizeof(kZoneNames) / sizeof(kZoneNames[0]) == 70);

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Case-insensitive for ASCII letters: bit 5 of both bytes is ignored. Stops at the first
// difference, so the input's terminating zero ends a comparison with a longer name.
bool MemCaseEqual(const char* text, const char* name, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if ((text[i] & ~0x20) != (name[i] & ~0x20)) return false;
  }
  return true;
}

// Writes the last four decimal digits zero-padded, so year 1 becomes "0001", and returns the
// position after them; no terminator is written.
char* Store4(char* p, int value) {
  p[0] = char('0' + value / 1000 % 10);
  p[1] = char('0' + value / 100 % 10);
  p[2] = char('0' + value / 10 % 10);
  p[3] = char('0' + value % 10);
  return p + 4;
}

// The value modulo 100, zero-padded: 7 becomes "07".
char* Store2(char* p, int value) {
  p[0] = char('0' + value / 10 % 10);
  p[1] = char('0' + value % 10);
  return p + 2;
}

// Exactly four digits or -1; it stops at the first non-digit, so it never reads past an earlier
// terminator.
int Digit4(const char* p) {
  for (int i = 0; i < 4; ++i) {
    if (!IsDigit(p[i])) return -1;
  }
  return (p[0] - '0') * 1000 + (p[1] - '0') * 100 + (p[2] - '0') * 10 + (p[3] - '0');
}

// The short-circuit stops at a terminator in the first byte before the second is read.
int Digit2(const char* p) {
  if (!IsDigit(p[0]) || !IsDigit(p[1])) return -1;
  return (p[0] - '0') * 10 + (p[1] - '0');
}

// One or two digits; null when there is none.
const char* Read2(const char* p, int* value) {
  if (!IsDigit(p[0])) return nullptr;
  // A second digit is taken when present, so "6 " gives 6 and "16" gives 16; any third digit is
  // left for the caller to reject.
  if (IsDigit(p[1])) {
    *value = (p[0] - '0') * 10 + (p[1] - '0');
    return p + 2;
  }
  *value = p[0] - '0';
  return p + 1;
}

// A full name or its first three letters, from a packed list; the index, or -1.
int MatchName(const char*& p, const char* names, const uint8_t* lengths, int count) {
  size_t offset = 0;
  for (int i = 0; i < count; ++i) {
    // For each entry the full name is tried before its three-letter prefix, so "June" consumes
    // four bytes and "Jun" three. A prefix match also accepts a longer word, leaving the rest for
    // the caller; p moves only on a match.
    if (MemCaseEqual(p, names + offset, lengths[i])) {
      p += lengths[i];
      return i;
    }
    if (MemCaseEqual(p, names + offset, 3)) {
      p += 3;
      return i;
    }
    offset += lengths[i];
  }
  return -1;
}

// Day name to 0..6 (Sunday first), or -1.
int ParseDay(const char*& p) {
  return MatchName(p, kDayNamesIn, kDayNameLengths, 7);
}

// Month name to 1..12, or -1.
int ParseMonth(const char*& p) {
  int index = MatchName(p, kMonthNamesIn, kMonthNameLengths, 12);
  // Index 0 is January, so the result is shifted to a 1-based month.
  return index < 0 ? -1 : index + 1;
}

// Only spaces and tabs are skipped.
const char* SkipBlanks(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

// Zone text to minutes east of UTC; false when it is not recognised.
bool ParseTimezone(const char* p, int* minutes) {
  // A numeric zone must be a sign and four digits: "-0130" gives -90, while "+09" fails because
  // its minute digits are missing.
  if (*p == '+' || *p == '-') {
    int hours = Digit2(p + 1);
    int mins = hours < 0 ? -1 : Digit2(p + 3);
    if (mins < 0) return false;
    int value = hours * 60 + mins;
    *minutes = *p == '-' ? -value : value;
    return true;
  }
  // "UT" and the two-letter American forms ending in "T" read as universal time.
  if (*p == 'U' || (*p != '\0' && p[1] == 'T')) {
    *minutes = 0;
    return true;
  }
  // Each name is compared at its full length against the start of the text, so text that begins
  // with a name matches it. Lowercase forms whose second byte is "t" get past the check above and
  // reach this table.
  for (const ZoneName& zone : kZoneNames) {
    if (MemCaseEqual(p, zone.name, std::strlen(zone.name))) {
      *minutes = zone.minutes;
      return true;
    }
  }
  // Single letters, judged only by the first byte once the table misses: A..I and K..M give 60
  // minutes per letter after A, so B is +60 and M is +720, while J falls through.
  char letter = char(*p & ~0x20);
  if ((letter >= 'A' && letter <= 'I') || (letter >= 'K' && letter <= 'M')) {
    *minutes = 60 * (letter - 'A');
    return true;
  }
  // N..Y count westward from N: X gives -60 * 10 = -600, and lowercase "ut" reaches here as U,
  // giving -420.
  if (letter >= 'N' && letter <= 'Y') {
    *minutes = -60 * (letter - 'N');
    return true;
  }
  if (letter == 'Z') {
    *minutes = 0;
    return true;
  }
  return false;
}

// The record of tick + offset, checked; fails without touching anything else.
int32_t ShiftedRecord(const QuvRtcTick* tick, int offsetMinutes, QuvRtcDateTime* dt) {
  // The offset is added to a copy, so the caller's tick is not changed; dt receives the wall-clock
  // fields of that zone. The check then rejects results such as the last hour of 9999 pushed
  // forward 60 minutes into year 10000.
  QuvRtcTick shifted = *tick;
  quvRtcTickAddMinutes(&shifted, &shifted, offsetMinutes);
  quvRtcSetTick(dt, &shifted);
  return quvRtcCheckValid(dt);
}

// The record's tick with the zone offset taken off.
int32_t FinishParse(const QuvRtcDateTime& dt, int offsetMinutes, QuvRtcTick* out) {
  QuvRtcTick tick;
  // The conversion folds overflowing day, hour, minute and second into later fields and refuses
  // year 0; out is written only after it succeeds.
  int32_t rc = quvRtcGetTick(&dt, &tick);
  if (rc != 0) return rc;
  // Local time minus the minutes east gives universal time: 08:49:37 at +540 becomes 23:49:37 on
  // the previous day.
  quvRtcTickAddMinutes(out, &tick, -int64_t(offsetMinutes));
  return 0;
}

// A formatter applied with the kernel's zone and daylight minutes.
int32_t FormatLocal(char* out, const QuvRtcTick* utc,
                    int32_t (*format)(char*, const QuvRtcTick*, int)) {
  if (out == nullptr || utc == nullptr) return QUV_RTC_ERROR_NULL_POINTER;
  int zone = 0;
  int dst = 0;
  // Zone and daylight minutes come back separately; their sum is the offset handed to the
  // formatter, so 540 and 60 give +10:00.
  int32_t rc = sys_time_get_timezone(&zone, &dst);
  if (rc != 0) return rc;
  return format(out, utc, zone + dst);
}

// "hh:mm:ss".
char* StoreTime(char* p, const QuvRtcDateTime& dt) {
  p = Store2(p, dt.hour);
  *p++ = ':';
  p = Store2(p, dt.minute);
  *p++ = ':';
  return Store2(p, dt.second);
}

// asctime: "Nov  6 08:49:37 1994" (the month name already read), always universal time.
int32_t ParseAsctime(const char* p, int month, QuvRtcTick* out) {
  QuvRtcDateTime dt{};
  dt.month = uint16_t(month);
  int day = 0, hour = 0, minute = 0, second = 0;
  if (*p++ != ' ') return QUV_RTC_ERROR_BAD_FORMAT;
  // A blank before the day is the padding of a one-digit day, as in "Nov  6", and exactly one
  // digit must follow it.
  if (*p == ' ') {
    ++p;
    if (!IsDigit(*p)) return QUV_RTC_ERROR_BAD_FORMAT;
    day = *p++ - '0';
  } else if ((p = Read2(p, &day)) == nullptr) {
    return QUV_RTC_ERROR_BAD_FORMAT;
  }
  if (*p++ != ' ') return QUV_RTC_ERROR_BAD_FORMAT;
  if ((p = Read2(p, &hour)) == nullptr || *p++ != ':') return QUV_RTC_ERROR_BAD_FORMAT;
  if ((p = Read2(p, &minute)) == nullptr || *p++ != ':') return QUV_RTC_ERROR_BAD_FORMAT;
  if ((p = Read2(p, &second)) == nullptr || *p++ != ' ') return QUV_RTC_ERROR_BAD_FORMAT;
  // The year must be four digits; nothing after it is read.
  int year = Digit4(p);
  if (year < 0) return QUV_RTC_ERROR_BAD_FORMAT;
  dt.year = uint16_t(year);
  dt.day = uint16_t(day);
  dt.hour = uint16_t(hour);
  dt.minute = uint16_t(minute);
  dt.second = uint16_t(second);
  return FinishParse(dt, 0, out);
}

// RFC 2822 "06 Nov 1994 08:49:37 GMT" and RFC 850 "06-Nov-94 08:49:37 GMT".
int32_t ParseRfc2822(const char* p, QuvRtcTick* out) {
  int day = 0, hour = 0, minute = 0, second = 0;
  if ((p = Read2(p, &day)) == nullptr) return QUV_RTC_ERROR_BAD_FORMAT;
  // Blanks belong to RFC 2822 and hyphens to RFC 850; each of the two positions takes either one.
  if (*p != ' ' && *p != '-') return QUV_RTC_ERROR_BAD_FORMAT;
  ++p;
  int month = ParseMonth(p);
  if (month < 0) return QUV_RTC_ERROR_BAD_FORMAT;
  if (*p != ' ' && *p != '-') return QUV_RTC_ERROR_BAD_FORMAT;
  ++p;
  int year = Digit4(p);
  if (year >= 0) {
    p += 4;
  } else {
    year = Digit2(p);
    if (year < 0) return QUV_RTC_ERROR_BAD_FORMAT;
    // Two-digit years pivot at 50: 49 becomes 2049 and 50 becomes 1950.
    year += year < 50 ? 2000 : 1900;
    p += 2;
  }
  if (*p++ != ' ') return QUV_RTC_ERROR_BAD_FORMAT;
  // Hour 24 and 25 roll into the next day; anything larger is not a time.
  if ((p = Read2(p, &hour)) == nullptr || hour > 25) return QUV_RTC_ERROR_BAD_FORMAT;
  if (*p++ != ':') return QUV_RTC_ERROR_BAD_FORMAT;
  if ((p = Read2(p, &minute)) == nullptr) return QUV_RTC_ERROR_BAD_FORMAT;
  // Seconds are optional, but without them a blank and a zone must follow, so "08:49" at the end
  // of the text fails.
  if (*p == ':') {
    if ((p = Read2(p + 1, &second)) == nullptr) return QUV_RTC_ERROR_BAD_FORMAT;
  } else if (*p != ' ') {
    return QUV_RTC_ERROR_BAD_FORMAT;
  }
  int offset = 0;
  // When no blank follows the time, the offset stays 0 and the time reads as universal, as in
  // "Sun,06 Nov 1994 08:49:37".
  if (*p == ' ' && !ParseTimezone(p + 1, &offset)) return QUV_RTC_ERROR_BAD_FORMAT;

  QuvRtcDateTime dt{};
  dt.year = uint16_t(year);
  dt.month = uint16_t(month);
  dt.day = uint16_t(day);
  dt.hour = uint16_t(hour);
  dt.minute = uint16_t(minute);
  dt.second = uint16_t(second);
  return FinishParse(dt, offset, out);
}

}  // namespace

int32_t quvRtcFormatRFC2822(char* out, const QuvRtcTick* tick, int offsetMinutes) {
  // The text is built in a local buffer and all 32 bytes, terminator included, are copied only
  // after the check passes, so out must hold 32 bytes and is left untouched on failure.
  if (out == nullptr || tick == nullptr) return QUV_RTC_ERROR_NULL_POINTER;
  QuvRtcDateTime dt;
  int32_t rc = ShiftedRecord(tick, offsetMinutes, &dt);
  if (rc != 0) return rc;
  char text[kRfc2822Length + 1];
  char* p = text;
  // The weekday is 0..6 with Sunday first, which matches the order of kDayNamesOut.
  int weekday = quvRtcGetDayOfWeek(dt.year, dt.month, dt.day);
  std::memcpy(p, kDayNamesOut + 3 * weekday, 3);
  p += 3;
  *p++ = ',';
  *p++ = ' ';
  p = Store2(p, dt.day);
  *p++ = ' ';
  std::memcpy(p, kMonthNamesOut + 3 * (dt.month - 1), 3);
  p += 3;
  *p++ = ' ';
  p = Store4(p, dt.year);
  *p++ = ' ';
  p = StoreTime(p, dt);
  *p++ = ' ';
  *p++ = offsetMinutes >= 0 ? '+' : '-';
  // A zero offset is written as "+0000"; hours and minutes come from the magnitude, so -90 gives
  // "-0130".
  int magnitude = offsetMinutes >= 0 ? offsetMinutes : -offsetMinutes;
  p = Store2(p, magnitude / 60);
  p = Store2(p, magnitude % 60);
  *p = '\0';
  std::memcpy(out, text, sizeof(text));
  return 0;
}

int32_t quvRtcFormatRFC2822LocalTime(char* out, const QuvRtcTick* utc) {
  // The plain formatter matches the callback signature, so FormatLocal can forward the kernel
  // offset to it.
  return FormatLocal(out, utc, quvRtcFormatRFC2822);
}

int32_t quvRtcFormatRFC3339(char* out, const QuvRtcTick* tick, int offsetMinutes) {
  // Same checking and buffering as the RFC 2822 formatter, but only the bytes actually built are
  // copied: 24 with "Z", up to 29 with an offset.
  if (out == nullptr || tick == nullptr) return QUV_RTC_ERROR_NULL_POINTER;
  QuvRtcDateTime dt;
  int32_t rc = ShiftedRecord(tick, offsetMinutes, &dt);
  if (rc != 0) return rc;
  char text[kRfc3339MaxLength + 1];
  char* p = text;
  p = Store4(p, dt.year);
  *p++ = '-';
  p = Store2(p, dt.month);
  *p++ = '-';
  p = Store2(p, dt.day);
  *p++ = 'T';
  p = StoreTime(p, dt);
  *p++ = '.';
  // Only hundredths are written, truncated: microsecond 123456 / 10000 gives 12.
  p = Store2(p, int(dt.microsecond / 10000));
  // A zero offset becomes "Z"; any other offset is "+hh:mm" with a colon, unlike the RFC 2822
  // form.
  if (offsetMinutes == 0) {
    *p++ = 'Z';
  } else {
    *p++ = offsetMinutes > 0 ? '+' : '-';
    int magnitude = offsetMinutes > 0 ? offsetMinutes : -offsetMinutes;
    p = Store2(p, magnitude / 60);
    *p++ = ':';
    p = Store2(p, magnitude % 60);
  }
  *p++ = '\0';
  // The post-increment after the terminator makes p - text count it, so the copy includes the
  // terminator.
  std::memcpy(out, text, size_t(p - text));
  return 0;
}

int32_t quvRtcFormatRFC3339LocalTime(char* out, const QuvRtcTick* utc) {
  return FormatLocal(out, utc, quvRtcFormatRFC3339);
}

int32_t quvRtcParseDateTime(QuvRtcTick* out, const char* text) {
  // Null arguments give INVALID_ARGUMENT here, while the formatters return NULL_POINTER.
  if (out == nullptr || text == nullptr) return QUV_RTC_ERROR_INVALID_ARGUMENT;
  const char* p = SkipBlanks(text);
  // Four leading digits select RFC 3339. Every other form must start with a day name, which is
  // read and skipped without being checked against the date.
  if (Digit4(p) >= 0) return quvRtcParseRFC3339(out, p);
  if (ParseDay(p) < 0) return QUV_RTC_ERROR_BAD_FORMAT;
  if (*p == ',') ++p;
  p = SkipBlanks(p);
  // A month name here means asctime, where the month comes before the day. Otherwise p, still at
  // the day number, goes to the RFC 2822 reader.
  const char* after_month = p;
  int month = ParseMonth(after_month);
  if (month > 0) return ParseAsctime(after_month, month, out);
  return ParseRfc2822(p, out);
}

int32_t quvRtcParseRFC3339(QuvRtcTick* out, const char* text) {
  // Fields sit at fixed positions with no leading blanks, and each field's digits or following
  // separator fails with that field's own code.
  if (out == nullptr || text == nullptr) return QUV_RTC_ERROR_INVALID_ARGUMENT;
  const char* p = text;
  int year = Digit4(p);
  if (year < 0 || p[4] != '-') return QUV_RTC_ERROR_INVALID_YEAR;
  p += 5;
  int month = Digit2(p);
  // Only the month is range-checked; day, hour, minute and second overflow into later fields when
  // the record converts.
  if (month < 1 || month > 12 || p[2] != '-') return QUV_RTC_ERROR_INVALID_MONTH;
  p += 3;
  int day = Digit2(p);
  // A lowercase "t" is accepted, and a blank in its place is reported as a bad day.
  if (day < 0 || (p[2] != 'T' && p[2] != 't')) return QUV_RTC_ERROR_INVALID_DAY;
  p += 3;
  int hour = Digit2(p);
  if (hour < 0 || p[2] != ':') return QUV_RTC_ERROR_INVALID_HOUR;
  p += 3;
  int minute = Digit2(p);
  if (minute < 0 || p[2] != ':') return QUV_RTC_ERROR_INVALID_MINUTE;
  p += 3;
  int second = Digit2(p);
  if (second < 0) return QUV_RTC_ERROR_INVALID_SECOND;
  p += 2;

  uint32_t microsecond = 0;
  // Fraction digits fill places from tenths of a second downward: ".5" gives 500000 microseconds,
  // and a dot with no digits gives 0.
  if (*p == '.') {
    ++p;
    uint32_t place = 100000;
    for (; IsDigit(*p); ++p) {
      microsecond += uint32_t(*p - '0') * place;
      place /= 10;  // digits past the sixth add nothing
    }
  }

  int offset = 0;
  if (*p == 'Z' || *p == 'z') {
    offset = 0;
  } else if ((*p == '+' || *p == '-') && Digit2(p + 1) >= 0 && p[3] == ':' && Digit2(p + 4) >= 0) {
    offset = Digit2(p + 1) * 60 + Digit2(p + 4);
    if (*p == '-') offset = -offset;
  } else {
    return QUV_RTC_ERROR_BAD_FORMAT;
  }

  QuvRtcDateTime dt{};
  dt.year = uint16_t(year);
  dt.month = uint16_t(month);
  dt.day = uint16_t(day);
  dt.hour = uint16_t(hour);
  dt.minute = uint16_t(minute);
  dt.second = uint16_t(second);
  dt.microsecond = microsecond;
  return FinishParse(dt, offset, out);
}
