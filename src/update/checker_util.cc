/*
 * Maps a region code to the update list's region id and to the update CDN code, and reads the
 * region code from the settings registry to tell retail units from development ones. Errors go to
 * one bounded log line.
 */
#include "update/checker_util.h"

#include <cstdarg>
#include <cstdio>

#include "core/quv_regmgr.h"
#include "platform/log.h"

namespace quv::Updater::Checker {
namespace {

constexpr size_t kLogMessageSize = 128;

struct RegionRow {
  int32_t code;
  const char* listId;   // the list's region id; null: none of its own
  const char* cdnCode;  // null: no CDN of its own
};

// RowOf searches this table one row at a time. A code that is not listed gives null from both
// lookups, and a row may carry null in one column only.
constexpr RegionRow kRegions[] = {
    {385, "257", nullptr}, {386, "258", nullptr}, {387, "jp", "jp"}, {388, "us", "us"},
    {389, "eu", "eu"},     {390, "kr", "kr"},     {391, "uk", "uk"}, {392, "mx", "mx"},
    {393, "au", "au"},     {394, "sa", "sa"},     {395, "tw", "tw"}, {396, "ru", "ru"},
    {397, nullptr, "jp"},  {398, nullptr, "jp"},  {399, "br", "br"},
};

const RegionRow* RowOf(int32_t code) {
  for (const RegionRow& row : kRegions) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

}  // namespace

const char* ListRegionId(int32_t regionCode) {
  const RegionRow* row = RowOf(regionCode);
  return row != nullptr ? row->listId : nullptr;
}

const char* CdnRegionCode(int32_t regionCode) {
  const RegionRow* row = RowOf(regionCode);
  return row != nullptr ? row->cdnCode : nullptr;
}

void LogError(const char* format, ...) {
  char message[kLogMessageSize];
  va_list args;
  va_start(args, format);
  // vsnprintf cuts a longer message to 127 characters and always ends it with a zero byte, so the
  // fixed buffer cannot overrun.
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  platform::Printf("[ERROR]%s\n", message);
}

int Util::GetSdkVersion(uint32_t* version) {
  *version = kSdkVersion;
  return 0;
}

int Util::IsCex(bool* cex) {
  int32_t region = 0;
  int rc = quvRegMgrGetInt(kRegKeyRegionCode, &region);
  if (rc != 0) {
    LogError("quvRegMgrGetInt() : %x\n", unsigned(rc));
    *cex = false;
    return rc;
  }
  // Both ranges include their ends: 386 answers false, 387 and 399 answer true, and 400 reaches
  // the unknown branch.
  if (region >= kRegionDevelopmentFirst && region <= kRegionDevelopmentLast) {
    *cex = false;
  } else if (region >= kRegionRetailFirst && region <= kRegionRetailLast) {
    *cex = true;
  } else {
    LogError("unknown zvcode : %x\n", unsigned(region));
    *cex = false;
  }
  return 0;
}

int Util::GetRegion() {
  int32_t region = 0;
  // A failed read gives 0, which is not in the region table, so ListRegionId and CdnRegionCode
  // both answer null for it.
  if (quvRegMgrGetInt(kRegKeyRegionCode, &region) != 0) return 0;
  return region;
}

}  // namespace quv::Updater::Checker
