/*
 * Collects process-wide helpers: the ready and shutdown flags under one shared mutex, a sleep that
 * splits long waits, and registry reads with fallbacks. It also formats strings, parses decimal
 * numbers while reporting where parsing stopped, and splits paths and tokens in obrstring.
 * getProductCode and getSystemLanguage pass a registry error through, while the other registry
 * readers fall back to an empty or zero value.
 */
#include "pyrk/base/obr_ut.h"

#include <sys/time.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/quv_kernel.h"
#include "core/quv_regmgr.h"
#include "mox/thread.h"
#include "pyrk/base/obr_vformat.h"

namespace obr {
namespace {

constexpr uint32_t kRegKeySystemLanguage = 0x256E2DC4;
constexpr uint32_t kRegKeyQonEnv = 0x3D9D276C;  // string, at most 16 characters
constexpr uint32_t kRegKeyFakeFinalized = 0x05E1F1A6;
constexpr uint32_t kRegKeyBdCopyMode = 0xD45D21EA;
constexpr uint32_t kRegKeyProductCode = 0x2F447EA1;
constexpr int kQonEnvBufferSize = 17;

constexpr unsigned kWholeText = 0xFFFFFFFFu;

// The process-wide flags and their mutex. Created on first use and never destroyed, so that a
// worker still polling at exit never meets a destroyed mutex.
struct SystemState {
  mox::thread::Mutex mutex{"QuvPyrkSystem"};
  bool ready = false;
  bool shutdownRequested = false;
};

SystemState& State() {
  // A function-local static is created only once, even when several threads reach it first at the
  // same time.
  static SystemState* state = new SystemState();
  return *state;
}

using Lock = mox::thread::ScopedLock<mox::thread::Mutex>;

unsigned ErrPos(const obrstring& s, const char* end) {
  size_t at = size_t(end - s.c_str());
  // Example: "12x" stops at index 2, giving 2. A fully parsed string gives kWholeText, and so does
  // an empty one, where parsing stops at its end.
  return at == s.size() ? kWholeText : unsigned(at);
}

}  // namespace

void ObrUT::setSystemReady() {
  Lock lock(State().mutex);
  State().ready = true;
}

bool ObrUT::isSystemReady() {
  Lock lock(State().mutex);
  return true;
}

void ObrUT::waitForSystemReady(const CancelObj*) {
  Lock lock(State().mutex);
}

void ObrUT::requestShutdown() {
  Lock lock(State().mutex);
  State().shutdownRequested = true;
}

void ObrUT::clearShutdownRequest() {
  Lock lock(State().mutex);
  State().shutdownRequested = false;
}

bool ObrUT::isShutdownRequested() {
  Lock lock(State().mutex);
  return State().shutdownRequested;
}

void ObrUT::sleep(unsigned ms) {
  // The kernel's sleep takes 32 bits of microseconds: longer sleeps go in pieces.
  constexpr unsigned kPieceMs = 4000000;
  // A piece of 4,000,000 ms is 4,000,000,000 µs, which still fits in 32 bits. So 9,000,000 ms is
  // slept as 4,000,000, then 4,000,000, then 1,000,000.
  while (ms > kPieceMs) {
    quvKernelUsleep(kPieceMs * 1000u);
    ms -= kPieceMs;
  }
  quvKernelUsleep(ms * 1000u);
}

int ObrUT::getSystemLanguage() {
  int32_t value = 0;
  int rc = quvRegMgrGetInt(kRegKeySystemLanguage, &value);
  // The stored value is tried first, then the registry's initial value. The result is the value,
  // or the second call's error.
  if (rc != 0) rc = quvRegMgrGetIntInitVal(kRegKeySystemLanguage, &value);
  return rc != 0 ? rc : value;
}

obrstring ObrUT::getQonEnv() {
  char buffer[kQonEnvBufferSize] = {};
  // The initial value is read only when the stored string cannot be.
  if (quvRegMgrGetStr(kRegKeyQonEnv, buffer, sizeof buffer) != 0 &&
      quvRegMgrGetStrInitVal(kRegKeyQonEnv, buffer, sizeof buffer) != 0) {
    return obrstring();
  }
  // Zeroing the last byte keeps the string to at most 16 characters, even when the registry filled
  // the whole buffer.
  buffer[kQonEnvBufferSize - 1] = '\0';
  return obrstring(buffer);
}

bool ObrUT::isFakeFinalized() {
  int32_t value = 0;
  return quvRegMgrGetInt(kRegKeyFakeFinalized, &value) == 0 && value == 1;
}

int ObrUT::getBdCopyMode() {
  int32_t value = 0;
  return quvRegMgrGetInt(kRegKeyBdCopyMode, &value) == 0 ? value : 0;
}

int ObrUT::getProductCode(obrstring& out) {
  int32_t value = 0;
  int rc = quvRegMgrGetInt(kRegKeyProductCode, &value);
  if (rc != 0) return rc;
  // At least four uppercase hex digits: 0x1A becomes "001A".
  out = formatString("%04X", unsigned(value));
  return 0;
}

obrstring ObrUT::formatString(const char* fmt, ...) {
  obrstring out;
  va_list args;
  va_start(args, fmt);
  AppendVFormat(out, fmt, args);
  va_end(args);
  return out;
}

int32_t ObrUT::toInteger(const obrstring& s, unsigned* errPos) {
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errPos) *errPos = ErrPos(s, end);
  // Values outside the int32 range saturate, so "3000000000" gives INT32_MAX.
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return int32_t(v);
}

uint32_t ObrUT::toUInteger(const obrstring& s, unsigned* errPos) {
  // As a 32-bit strtoul: the magnitude must fit 32 bits (else all ones), and a minus sign
  // negates it modulo 2^32.
  const char* p = s.c_str();
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = *p == '-';
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  bool overflow = errno == ERANGE;
  if (errPos) *errPos = ErrPos(s, end);
  // strtoull has already negated a minus-signed input modulo 2^64, so this gets the magnitude
  // back. For example, "-5" parses as 2^64 - 5, the magnitude is 5, and the result is 0xFFFFFFFB.
  unsigned long long magnitude = negative ? 0ULL - v : v;
  if (overflow || magnitude > 0xFFFFFFFFULL) return 0xFFFFFFFFu;
  return negative ? uint32_t(0u - uint32_t(magnitude)) : uint32_t(magnitude);
}

int64_t ObrUT::toInteger64(const obrstring& s, unsigned* errPos) {
  char* end = nullptr;
  // There is no clamp here: strtoll's own limits apply on overflow.
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errPos) *errPos = ErrPos(s, end);
  return v;
}

uint64_t ObrUT::toUInteger64(const obrstring& s, unsigned* errPos) {
  char* end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  if (errPos) *errPos = ErrPos(s, end);
  return v;
}

const char* ObrUT::getFileBaseName(const char* path) {
  if (!path) return nullptr;
  // The separators are tried in this order and the first one present wins. So "a/b\\c" gives
  // "b\\c", and "d:x" gives "x".
  for (char separator : {'/', '\\', ':'}) {
    if (const char* last = std::strrchr(path, separator)) return last + 1;
  }
  return path;
}

const char* ObrUT::getFileSuffix(const char* path) {
  if (!path) return nullptr;
  const char* dot = std::strrchr(path, '.');
  return dot ? dot + 1 : nullptr;
}

obrstring ObrUT::getDirName(const char* path) {
  if (!path) return obrstring();
  obrstring out(path);
  size_t at = out.find_last_of("/\\");
  // Keeps the text before the last slash or backslash. "/a/b" gives "/a", "/a" gives "", and a
  // name with neither comes back whole.
  if (at != obrstring::npos) out.resize(at);
  return out;
}

void ObrUT::tokenize(obrlist<obrstring>& out, const obrstring& text, unsigned start,
                     char delimiter) {
  tokenize(out, text, start, obrstring(1, delimiter));
}

void ObrUT::tokenize(obrlist<obrstring>& out, const obrstring& text, unsigned start,
                     const obrstring& delimiters) {
  // A start at or past the end adds nothing.
  if (start >= text.size()) return;
  if (delimiters.empty()) {
    out.push_back(text.substr(start));
    return;
  }
  size_t at = start;
  while (at < text.size()) {
    // Runs of delimiters are skipped, so "a,,b" split on ',' yields "a" and "b" with no empty
    // token.
    at = text.find_first_not_of(delimiters, at);
    if (at == obrstring::npos) return;
    size_t stop = text.find_first_of(delimiters, at);
    if (stop == obrstring::npos) stop = text.size();
    out.push_back(text.substr(at, stop - at));
    // Steps past the delimiter that ended the token.
    at = stop + 1;
  }
}

int ObrUT::normalize(obrstring& path) {
  if (path.empty()) return 0;
  // A path the file system would refuse (ENAMETOOLONG) is none; it would only hold the heap.
  if (path.size() >= kMaxPathLength) {
    path.clear();
    return -1;
  }
  // One pass over the parts into one string of at most the path's length and a final "/": a list
  // of the parts would cost a node for every two bytes of the path.
  obrstring kept;
  kept.reserve(path.size() + 1);
  bool trailing = false;
  size_t at = 0;
  while (at < path.size()) {
    const size_t begin = path.find_first_not_of('/', at);
    if (begin == obrstring::npos) break;
    size_t end = path.find('/', begin);
    if (end == obrstring::npos) end = path.size();
    const size_t length = end - begin;
    // A "." part is dropped, but it makes the result end with "/".
    if (length == 1 && path[begin] == '.') {
      trailing = true;
    } else if (length == 2 && path[begin] == '.' && path[begin + 1] == '.') {
      // A ".." with no part left to climb out of clears the path and fails.
      if (kept.empty()) {
        path.clear();
        return -1;
      }
      // Every kept part begins with '/', so cutting at the last '/' removes exactly the last part.
      kept.resize(kept.rfind('/'));
      trailing = true;
    } else {
      // Each kept part gets a leading '/', so a relative path comes back absolute: "a/b" becomes
      // "/a/b".
      kept += '/';
      kept.append(path, begin, length);
      trailing = false;
    }
    at = end;
  }
  // Example: "/a/./b/../c/" keeps "/a", adds and then drops "/b", keeps "/c", and ends with "/" as
  // the input does, giving "/a/c/". A lone "/" stays "/".
  if (path.back() == '/' || trailing) kept += '/';
  path.swap(kept);
  return 0;
}

int ObrUT::getTimeofday(ObrTimeval& tv) {
  struct timeval now;
  int rc = quvKernelGettimeofday(&now);
  if (rc != 0) return rc;
  tv.sec = int64_t(now.tv_sec);
  // The kernel's timeval fields are widened to the 64-bit ObrTimeval fields.
  tv.usec = int64_t(now.tv_usec);
  return 0;
}

}  // namespace obr
