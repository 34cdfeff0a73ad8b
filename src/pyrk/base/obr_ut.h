// Small services that the whole transfer service reaches for: the process-wide system-ready and
// shutdown-requested flags, sleeping on the daemon's clock, the few registry settings, string
// formatting and number parsing, path splitting and normalisation, tokenising and clock
// readings. All static; the flags live for the whole process.
#pragma once

#include <cstdint>

#include "pyrk/base/obr_allocator.h"

namespace mox::common::cancel_obj {
class CancelObj;
}

namespace obr {

// Wall-clock time as the kernel reports it.
struct ObrTimeval {
  int64_t sec;
  int64_t usec;
};

class ObrUT {
 public:
  using CancelObj = mox::common::cancel_obj::CancelObj;

  // The ready flag is recorded, but the service treats the system as ready from the start.
  static void setSystemReady();
  static bool isSystemReady();                              // always true
  static void waitForSystemReady(const CancelObj* cancel);  // returns at once
  // Set by the service's stop and abort; loops and transfers poll it. Only a start of the service
  // that builds it afresh after a stop clears it.
  static void requestShutdown();
  static bool isShutdownRequested();
  static void clearShutdownRequest();

  // ms milliseconds of the daemon's clock.
  static void sleep(unsigned ms);

  // Registry settings.
  // The system language; the registry's error (0x800D0219 when the key is missing) otherwise.
  static int getSystemLanguage();
  // The online environment's name (at most 16 characters); empty when it is not set.
  static obrstring getQonEnv();
  static bool isDevelopmentMode() { return false; }
  static bool isDevKit() { return false; }
  static bool isTestKit() { return false; }
  // True only for a stored 1.
  static bool isFakeFinalized();
  // The stored value, or 0.
  static int getBdCopyMode();
  // The registry's result; on success out = the value as "%04X".
  static int getProductCode(obrstring& out);

  // The printf-formatted text; empty for an empty text or a format error.
  static obrstring formatString(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

  // Decimal conversions as the C library's strto* do them (white space and a sign accepted,
  // out-of-range values clamped), 32-bit results clamped to 32 bits. errPos (may be null): the
  // index of the first character not converted, or 0xFFFFFFFF when all of the text was.
  static int32_t toInteger(const obrstring& s, unsigned* errPos);
  static uint32_t toUInteger(const obrstring& s, unsigned* errPos);
  static int64_t toInteger64(const obrstring& s, unsigned* errPos);
  static uint64_t toUInteger64(const obrstring& s, unsigned* errPos);
  // The value of a hexadecimal digit of either case, -1 for any other character.
  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // After the last "/", else the last backslash, else the last ":"; else path itself.
  static const char* getFileBaseName(const char* path);
  // After the last "." anywhere in path; null when there is none.
  static const char* getFileSuffix(const char* path);
  // path cut at its last "/" or backslash ("/a" gives ""); unchanged without one; null: "".
  static obrstring getDirName(const char* path);

  // Appends to out the non-empty tokens of text from `start` on, split at the delimiter (or at
  // any of the delimiters; an empty set makes the rest one token). Nothing when start is not
  // inside text.
  static void tokenize(obrlist<obrstring>& out, const obrstring& text, unsigned start,
                       char delimiter);
  static void tokenize(obrlist<obrstring>& out, const obrstring& text, unsigned start,
                       const obrstring& delimiters);
  // Rewrites path as "/"-joined parts without empty parts, "." or "..", keeping a final "/" that
  // was there or that a "." or ".." at the end implies. 0; -1 with path emptied when ".." climbs
  // above the root, or when the path is longer than any path the file system takes (4,095
  // bytes). An empty path stays empty. Memory: one string of the path's length.
  static int normalize(obrstring& path);
  // The longest path a file call takes, with its final NUL (Linux's PATH_MAX).
  static constexpr size_t kMaxPathLength = 4096;

  // This processor has no time-stamp counter: all 0.
  static uint64_t getProcessTime() { return 0; }
  static uint64_t getTscFrequency() { return 0; }
  static uint64_t readTsc() { return 0; }
  // 0 with tv set, or the kernel's error with tv untouched.
  static int getTimeofday(ObrTimeval& tv);

  static void __test__() {}
};

}  // namespace obr
