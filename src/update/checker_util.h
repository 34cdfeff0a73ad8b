// What the update-list checker reads of the console: the region code from the settings
// registry, whether the unit is a retail unit, and the running system software's version; and
// the checker's log line. Only reads the registry, which takes no lock.
#pragma once

#include <cstdint>

namespace quv::Updater::Checker {

// Settings registry keys of the checker.
inline constexpr uint32_t kRegKeyRegionCode = 0x2F447EA1;        // int
inline constexpr uint32_t kRegKeyDevelopmentCheck = 0xAE9DA1EE;  // int: non-zero takes part
inline constexpr uint32_t kRegKeyUpdateListUrl = 0xE1A41C27;     // string
inline constexpr int32_t kRegUpdateListUrlSize = 513;            // the buffer it is read into

// Region codes: two development codes, then the retail codes.
inline constexpr int32_t kRegionDevelopmentFirst = 385;
inline constexpr int32_t kRegionDevelopmentLast = 386;
inline constexpr int32_t kRegionRetailFirst = 387;
inline constexpr int32_t kRegionRetailLast = 399;

// The running system software's version in the update list's encoding (1.00.000).
inline constexpr uint32_t kSdkVersion = 0x01000000;

class Util {
 public:
  // 0; the answer is kSdkVersion.
  static int GetSdkVersion(uint32_t* version);
  // True on a retail unit (region codes 387 to 399). A failed registry read is logged and
  // returned, with the answer false; an unknown code is logged and answers false with 0.
  static int IsCex(bool* cex);
  // The region code, 0 when the registry cannot be read.
  static int GetRegion();
};

// The id that the update list's region elements carry for a region code (for example "us"),
// or null when the list has none of its own for the code.
const char* ListRegionId(int32_t regionCode);
// The two-letter code of the update CDN for a retail region code, or null (development and
// unknown codes).
const char* CdnRegionCode(int32_t regionCode);

// The checker's log line: the message formatted into 128 bytes, printed as "[ERROR]%s\n".
void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace quv::Updater::Checker
