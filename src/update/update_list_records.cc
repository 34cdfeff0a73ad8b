/*
 * Holds the records parsed from an update list and answers the checker's questions from them. Each
 * setter copies a text into a fixed buffer through Store and raises its flag, and each reader
 * answers kUpdErrNoData when a flag it needs is down. SystemDak, SystemExDak and RecoveryDak keep
 * their offered images as UpdateData entries: CheckUpdate encodes the listed version with
 * EncodeVersion and compares it with the running SDK version, and GetDakInfo reads the first
 * entry. A size listed as 0 stays 0 in GetDakInfo until CheckDakSize has replaced it with the
 * server's Content-Length. ForceUpdate maps a force level to one of its stored versions and
 * answers FORCED when that version is above the running one.
 */
#include "update/update_list_records.h"

#include <algorithm>
#include <cstring>

#include "update/checker_download.h"
#include "update/checker_util.h"
#include "update/update_result.h"

namespace quv::Updater::Checker {
namespace {

// EncodeVersion reads at most this many dotted components; any later ones are ignored.
constexpr int kVersionComponents = 3;
// Bit positions of the first two components: "1.2.3" encodes as (1 << 24) + (2 << 12) + 3 =
// 0x01002003.
constexpr int kMajorShift = 24;
constexpr int kMinorShift = 12;

void CopyText(TextBuffer& out, std::string_view text) {
  // out holds kTextMax + 1 bytes, so cutting at kTextMax always leaves room for the terminator; a
  // 2000-byte text keeps its first 1024 bytes.
  const size_t n = std::min(text.size(), kTextMax);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// A setter's work: the text and its flag.
void Store(TextBuffer& text, bool& flag, std::string_view value) {
  CopyText(text, value);
  flag = true;
}

// getDakVersion: the encoded text, kUpdErrNoData when it was never set.
int Encoded(bool flag, const char* text, uint32_t* version) {
  // On failure *version is left as it was.
  if (!flag) return kUpdErrNoData;
  *version = EncodeVersion(text);
  return 0;
}

// CheckUpdate's steps after the entry test: the listed version (an unset one answers false with
// kUpdErrNoData), then the rule of the record.
template <typename Rule>
int Decide(bool versionFlag, const char* versionText, bool* needed, Rule rule) {
  uint32_t listed = 0;
  if (int rc = Encoded(versionFlag, versionText, &listed); rc != 0) {
    *needed = false;
    return rc;
  }
  return rule(listed, needed);
}

void CopyOut(TextBuffer& out, const char* text) {
  // strnlen stops at the first NUL or at kTextMax, so the source is never read beyond that many
  // bytes.
  CopyText(out, std::string_view(text, strnlen(text, kTextMax)));
}

// The same six characters that isspace accepts in the C locale, with no dependence on the current
// locale.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// -1 marks a character that is not a hex digit, which ends a component's digits.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One component, as a 32-bit C library reads a signed number in base 16.
int32_t HexComponent(const char* p, const char* end) {
  while (p < end && IsSpace(*p)) ++p;
  bool negative = false;
  // Only one sign is taken; a second sign leaves no digits, and the component reads as 0.
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  // The prefix is skipped only when a hex digit follows, so "0x" alone reads the digit 0, stops at
  // 'x' and gives 0, while "0x1A" gives 26.
  if (end - p >= 3 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && HexDigit(p[2]) >= 0) p += 2;
  // The magnitude saturates one beyond INT32_MAX, which is INT32_MIN's.
  constexpr int64_t kLimit = int64_t(INT32_MAX) + 1;
  int64_t value = 0;
  // Capping each step at kLimit keeps value * 16 inside int64_t however many digits follow, so
  // "100000000" stops at 2^31.
  for (; p < end && HexDigit(*p) >= 0; ++p) value = std::min(value * 16 + HexDigit(*p), kLimit);
  // Examples: "-80000000" gives INT32_MIN, and "-1" gives -1, which EncodeVersion stores as
  // 0xFFFFFFFF; a positive "80000000" saturates to INT32_MAX.
  if (negative) return value >= kLimit ? INT32_MIN : int32_t(-value);
  return value >= kLimit ? INT32_MAX : int32_t(value);
}

int NoEntry(const std::vector<UpdateData>& entries) {
  // Called only on an empty list, so it always logs 0.
  LogError("m_updateData.size() : %d\n", int(entries.size()));
  return kUpdErrNoData;
}

int CheckSizes(std::vector<UpdateData>& entries) {
  // Stops at the first failing entry: earlier entries keep the sizes they were given, and later
  // ones are not looked up.
  for (UpdateData& entry : entries) {
    if (int rc = entry.CheckDakSize(); rc != 0) return rc;
  }
  return 0;
}

// Every entry made here has all three flags set, so its getters never answer kUpdErrNoData.
UpdateData MakeEntry(int32_t updateType, uint64_t size, std::string_view url) {
  UpdateData entry;
  entry.SetUpdateType(updateType);
  entry.SetDakSize(size);
  entry.SetUrl(url);
  return entry;
}

// The retail rule (above the running version) or the development rule (any version but 0).
int NewerOnThisUnit(uint32_t listed, bool* needed) {
  bool cex = false;
  // A failed unit-type query answers false and passes its code on.
  if (int rc = Util::IsCex(&cex); rc != 0) {
    *needed = false;
    return rc;
  }
  // With own 0x01000000, a listed "1.00.001" (0x01000001) is needed on a retail unit and
  // "1.00.000" is not; a development unit needs both.
  uint32_t own = 0;
  // The return code of this call is not checked.
  Util::GetSdkVersion(&own);
  *needed = cex ? listed > own : listed != 0;
  return 0;
}

}  // namespace

// For "..1..2" the leading dots are skipped and the run of dots counts as one separator, giving
// parts {1, 2, 0} and 0x01002000.
uint32_t EncodeVersion(const char* text) {
  uint32_t parts[kVersionComponents] = {};
  int count = 0;
  const char* p = text;
  while (*p != '\0' && count < kVersionComponents) {
    while (*p == '.') ++p;
    // Trailing dots end the loop here without adding a component, so "1.2." has two components.
    if (*p == '\0') break;
    const char* end = p;
    while (*end != '\0' && *end != '.') ++end;
    // A component with no digits reads as 0, so "1.x.2" gives {1, 0, 2}.
    parts[count++] = uint32_t(HexComponent(p, end));
    p = end;
  }
  // Missing components stay 0 from the initializer, and the sum is computed in unsigned 32-bit
  // arithmetic.
  return (parts[0] << kMajorShift) + (parts[1] << kMinorShift) + parts[2];
}

// ---------------------------------------------------------------------------------------------
// UpdateData

int UpdateData::SetUpdateType(int32_t type) {
  m_updateType = type;
  m_isUpdateTypeSet = true;
  return 0;
}

int UpdateData::GetUpdateType(int32_t* type) const {
  if (!m_isUpdateTypeSet) return kUpdErrNoData;
  *type = m_updateType;
  return 0;
}

int UpdateData::SetDakSize(uint64_t size) {
  m_dakSize = size;
  m_isDakSizeSet = true;
  return 0;
}

int UpdateData::GetDakSize(uint64_t* size) const {
  if (!m_isDakSizeSet) return kUpdErrNoData;
  *size = m_dakSize;
  return 0;
}

int UpdateData::SetUrl(std::string_view url) {
  // The URL is cut to kTextMax bytes here, so the copy that GetUrl makes is never cut a second
  // time.
  m_url.assign(url.substr(0, kTextMax));
  m_isUrlSet = true;
  return 0;
}

int UpdateData::GetUrl(TextBuffer& url) const {
  if (!m_isUrlSet) return kUpdErrNoData;
  CopyText(url, m_url);
  return 0;
}

int UpdateData::CheckDakSize() {
  // Only the URL flag is tested here.
  if (!m_isUrlSet) return kUpdErrNoData;
  // Any nonzero size, kDakSizeUnset included, needs no lookup; only a listed 0 goes to the server.
  if (m_dakSize != 0) return 0;
  // A text without its NUL bytes: the URL as the HTTP client reads it.
  const std::string url(m_url.c_str());
  Download download;
  int request = 0;
  // Each step runs only when every step before it returned 0, and rc keeps the first failure.
  int rc = download.Initialize(url.c_str());
  if (rc == 0) rc = download.Connect(url.c_str());
  if (rc == 0) rc = download.SendRequest(url.c_str(), &request);
  uint64_t length = 0;
  if (rc == 0) rc = download.GetContentLength(request, &length);
  // m_dakSize changes only when the whole lookup succeeded.
  if (rc == 0) m_dakSize = length;
  // A request above 0 is released even when GetContentLength failed.
  if (request > 0) {
    // Only the header was wanted: the connection goes with the request, the body is not read.
    download.AbortRequest(request);
    download.DestroyRequest(request);
  }
  // Disconnect and Finalize run on every path, even after a failed Initialize.
  download.Disconnect();
  download.Finalize();
  return rc;
}

// ---------------------------------------------------------------------------------------------
// SystemDak

void SystemDak::SetVersion(std::string_view version) {
  Store(m_version, m_versionFlag, version);
}

void SystemDak::SetLabel(std::string_view label) {
  Store(m_label, m_labelFlag, label);
}

void SystemDak::SetUpdateData(int32_t updateType, uint64_t size, std::string_view url) {
  m_updateData.push_back(MakeEntry(updateType, size, url));
}

int SystemDak::getDakVersion(uint32_t* version) const {
  return Encoded(m_versionFlag, m_version, version);
}

int SystemDak::CheckUpdate(bool* needed) const {
  // Here *needed is left untouched.
  if (m_updateData.empty()) return kUpdErrNoData;
  return Decide(m_versionFlag, m_version, needed, NewerOnThisUnit);
}

int SystemDak::GetDakInfo(TextBuffer& label, uint32_t* version, TextBuffer& url,
                          uint64_t* size) const {
  if (m_updateData.empty()) return NoEntry(m_updateData);
  if (!m_versionFlag) {
    LogError("m_versionFlag : %d\n", int(m_versionFlag));
    LogError("m_labelFlag   : %d\n", int(m_labelFlag));
    return kUpdErrNoData;
  }
  // The label is optional: when none was listed, the version text is copied in its place.
  CopyOut(label, m_labelFlag ? m_label : m_version);
  *version = EncodeVersion(m_version);
  // If the URL read fails, the label and version have already been written but the size has not.
  if (int rc = m_updateData.front().GetUrl(url); rc != 0) return rc;
  return m_updateData.front().GetDakSize(size);
}

int SystemDak::CheckDakSize() {
  if (m_updateData.empty()) return NoEntry(m_updateData);
  return CheckSizes(m_updateData);
}

// ---------------------------------------------------------------------------------------------
// SystemExDak

void SystemExDak::SetVersion(std::string_view version) {
  Store(m_version, m_versionFlag, version);
}

void SystemExDak::SetLabel(std::string_view label) {
  Store(m_label, m_labelFlag, label);
}

void SystemExDak::SetProductId(std::string_view id) {
  Store(m_productId, m_prodeuctIdFlag, id);
}

void SystemExDak::SetUpdateData(int32_t updateType, uint64_t size, std::string_view url) {
  m_updateData.push_back(MakeEntry(updateType, size, url));
}

int SystemExDak::getDakVersion(uint32_t* version) const {
  return Encoded(m_versionFlag, m_version, version);
}

int SystemExDak::CheckUpdate(bool* needed) const {
  if (m_updateData.empty()) return kUpdErrNoData;
  return Decide(m_versionFlag, m_version, needed, [](uint32_t listed, bool* answer) {
    uint32_t own = 0;
    // The return code is not checked, and unlike NewerOnThisUnit this rule never asks for the unit
    // type.
    Util::GetSdkVersion(&own);
    *answer = listed > own;
    return 0;
  });
}

int SystemExDak::GetDakInfo(TextBuffer& label, TextBuffer& url, TextBuffer& productId,
                            uint64_t* size) const {
  if (m_updateData.empty()) return NoEntry(m_updateData);
  // All three texts are required here, unlike SystemDak, whose label is optional.
  if (!m_versionFlag || !m_labelFlag || !m_prodeuctIdFlag) {
    LogError("m_versionFlag    : %d\n", int(m_versionFlag));
    LogError("m_labelFlag      : %d\n", int(m_labelFlag));
    LogError("m_prodeuctIdFlag : %d\n", int(m_prodeuctIdFlag));
    return kUpdErrNoData;
  }
  CopyOut(label, m_label);
  // If the URL read fails, the method returns before productId is written.
  if (int rc = m_updateData.front().GetUrl(url); rc != 0) return rc;
  CopyOut(productId, m_productId);
  return m_updateData.front().GetDakSize(size);
}

int SystemExDak::CheckDakSize() {
  // Unlike SystemDak::CheckDakSize, an empty list is not logged.
  if (m_updateData.empty()) return kUpdErrNoData;
  return CheckSizes(m_updateData);
}

// ---------------------------------------------------------------------------------------------
// RecoveryDak

void RecoveryDak::SetRecoveryType(std::string_view type) {
  Store(m_recoveryType, m_recoveryTypeFlag, type);
}

void RecoveryDak::SetPreinstVersion(std::string_view version) {
  Store(m_preinstVersion, m_preinstVersionFlag, version);
}

void RecoveryDak::SetSystemVersion(std::string_view version) {
  Store(m_systemVersion, m_systemVersionFlag, version);
}

void RecoveryDak::SetSystemLabel(std::string_view label) {
  Store(m_systemLabel, m_systemLabelFlag, label);
}

void RecoveryDak::SetSystemExVersion(std::string_view version) {
  Store(m_systemExVersion, m_systemExVersionFlag, version);
}

void RecoveryDak::SetSystemExLabel(std::string_view label) {
  Store(m_systemExLabel, m_systemExLabelFlag, label);
}

void RecoveryDak::SetSystemExProductId(std::string_view id) {
  Store(m_systemExProductId, m_systemExProdeuctIdFlag, id);
}

void RecoveryDak::SetUpdateData(uint64_t size, std::string_view url) {
  // Every recovery entry gets kUpdateTypeRecovery, because the caller passes no type.
  m_updateData.push_back(MakeEntry(kUpdateTypeRecovery, size, url));
}

int RecoveryDak::getDakVersion(uint32_t* version) const {
  // Reads the system version, not the preinstalled one.
  return Encoded(m_systemVersionFlag, m_systemVersion, version);
}

int RecoveryDak::CheckUpdate(bool* needed) const {
  if (m_updateData.empty()) return kUpdErrNoData;
  // Applies the same rule as SystemDak, to the system version.
  return Decide(m_systemVersionFlag, m_systemVersion, needed, NewerOnThisUnit);
}

int RecoveryDak::GetDakInfo(TextBuffer& label, uint32_t* version, TextBuffer& url,
                            TextBuffer& productId, uint64_t* size) const {
  if (m_updateData.empty()) return NoEntry(m_updateData);
  // Only the system version and label are required; the logs also print flags that this test does
  // not read.
  if (!m_systemVersionFlag || !m_systemLabelFlag) {
    LogError("m_preinstVersionFlag     : %d\n", int(m_preinstVersionFlag));
    LogError("m_systemVersionFlag      : %d\n", int(m_systemVersionFlag));
    LogError("m_systemLabelFlag        : %d\n", int(m_systemLabelFlag));
    LogError("m_systemExVersionFlag    : %d\n", int(m_systemExVersionFlag));
    LogError("m_systemExLabelFlag      : %d\n", int(m_systemExLabelFlag));
    LogError("m_systemExProdeuctIdFlag : %d\n", int(m_systemExProdeuctIdFlag));
    return kUpdErrNoData;
  }
  CopyOut(label, m_systemLabel);
  *version = EncodeVersion(m_systemVersion);
  if (int rc = m_updateData.front().GetUrl(url); rc != 0) return rc;
  // Copied whether or not its flag was set.
  CopyOut(productId, m_systemExProductId);
  return m_updateData.front().GetDakSize(size);
}

int RecoveryDak::CheckDakSize() {
  if (m_updateData.empty()) return kUpdErrNoData;
  return CheckSizes(m_updateData);
}

// ---------------------------------------------------------------------------------------------
// ForceUpdate

void ForceUpdate::set(Field field, std::string_view value) {
  // field indexes both arrays, so it must be below kFieldCount.
  Store(m_texts[field], m_flags[field], value);
}

int ForceUpdate::compare(uint32_t listed, QuvUpsrvUpdateCheckResult* result) const {
  // Equal versions are not forced: only a listed version strictly above own answers FORCED.
  uint32_t own = 0;
  // A failed SDK query answers NOT_FORCED and passes its code on.
  if (int rc = Util::GetSdkVersion(&own); rc != 0) {
    *result = QUV_UPSRV_UPDATE_CHECK_RESULT_NOT_FORCED;
    return rc;
  }
  *result = own < listed ? QUV_UPSRV_UPDATE_CHECK_RESULT_FORCED
                         : QUV_UPSRV_UPDATE_CHECK_RESULT_NOT_FORCED;
  return 0;
}

int ForceUpdate::CheckSystemUpdate(QuvUpsrvUpdateCheckForceLevel level,
                                   QuvUpsrvUpdateCheckResult* result) const {
  switch (level) {
    case QUV_UPSRV_UPDATE_CHECK_FORCE_LEVEL_NONE:
      *result = QUV_UPSRV_UPDATE_CHECK_RESULT_NOT_FORCED;
      return 0;
    case QUV_UPSRV_UPDATE_CHECK_FORCE_LEVEL_SYSTEM_0:
    case QUV_UPSRV_UPDATE_CHECK_FORCE_LEVEL_SYSTEM_1:
      return checkSystemUpdate(level, result);
    case QUV_UPSRV_UPDATE_CHECK_FORCE_LEVEL_PRODUCT_REQUIREMENT_1:
    case QUV_UPSRV_UPDATE_CHECK_FORCE_LEVEL_PRODUCT_REQUIREMENT_2:
      return checkTitleUpdate(level, result);
    case QUV_UPSRV_UPDATE_CHECK_FORCE_LEVEL_ANY:
      return checkAny(result);
  }
  return 0;  // an unknown level leaves the answer as it was
}

int ForceUpdate::checkSystemUpdate(QuvUpsrvUpdateCheckForceLevel level,
                                   QuvUpsrvUpdateCheckResult* result) const {
  // A level whose flag is down is not an error and answers NOT_FORCED with 0. For any level other
  // than these two, unlisted is false, and getSystemLevelVersion reads the level 1 text.
  const bool unlisted =
      (level == QUV_UPSRV_UPDATE_CHECK_FORCE_LEVEL_SYSTEM_0 && !m_flags[kSystemL0Version]) ||
      (level == QUV_UPSRV_UPDATE_CHECK_FORCE_LEVEL_SYSTEM_1 && !m_flags[kSystemL1Version]);
  uint32_t listed = 0;
  // getSystemLevelVersion fails only when both system flags are down, a case the unlisted test has
  // already caught for these two levels.
  if (unlisted || getSystemLevelVersion(level, &listed) != 0) {
    *result = QUV_UPSRV_UPDATE_CHECK_RESULT_NOT_FORCED;
    return 0;
  }
  return compare(listed, result);
}

int ForceUpdate::checkTitleUpdate(QuvUpsrvUpdateCheckForceLevel level,
                                  QuvUpsrvUpdateCheckResult* result) const {
  // Mirrors checkSystemUpdate with the two product requirement flags; for any other level unlisted
  // is false.
  const bool unlisted = (level == QUV_UPSRV_UPDATE_CHECK_FORCE_LEVEL_PRODUCT_REQUIREMENT_1 &&
                         !m_flags[kProductRequirementL1Version]) ||
                        (level == QUV_UPSRV_UPDATE_CHECK_FORCE_LEVEL_PRODUCT_REQUIREMENT_2 &&
                         !m_flags[kProductRequirementL2Version]);
  uint32_t listed = 0;
  if (unlisted || getProductRequirementLevelVersion(level, &listed) != 0) {
    *result = QUV_UPSRV_UPDATE_CHECK_RESULT_NOT_FORCED;
    return 0;
  }
  return compare(listed, result);
}

int ForceUpdate::checkAny(QuvUpsrvUpdateCheckResult* result) const {
  static constexpr QuvUpsrvUpdateCheckForceLevel kLevels[] = {
      QUV_UPSRV_UPDATE_CHECK_FORCE_LEVEL_SYSTEM_0,
      QUV_UPSRV_UPDATE_CHECK_FORCE_LEVEL_SYSTEM_1,
      QUV_UPSRV_UPDATE_CHECK_FORCE_LEVEL_PRODUCT_REQUIREMENT_1,
      QUV_UPSRV_UPDATE_CHECK_FORCE_LEVEL_PRODUCT_REQUIREMENT_2,
  };
  // Levels are tried in this order and the first FORCED answer wins; when no level is forced the
  // result is NOT_FORCED.
  for (QuvUpsrvUpdateCheckForceLevel level : kLevels) {
    QuvUpsrvUpdateCheckResult answer = QUV_UPSRV_UPDATE_CHECK_RESULT_NOT_FORCED;
    // The return code is dropped, so a failed SDK query counts as not forced for that level.
    CheckSystemUpdate(level, &answer);
    if (answer == QUV_UPSRV_UPDATE_CHECK_RESULT_FORCED) {
      *result = answer;
      return 0;
    }
  }
  *result = QUV_UPSRV_UPDATE_CHECK_RESULT_NOT_FORCED;
  return 0;
}

// Answers NOT_FORCED with 0, whatever the record holds.
int ForceUpdate::checkEmergencyUpdate(QuvUpsrvUpdateCheckResult* result) const {
  *result = QUV_UPSRV_UPDATE_CHECK_RESULT_NOT_FORCED;
  return 0;
}

int ForceUpdate::getSystemLevelVersion(QuvUpsrvUpdateCheckForceLevel level,
                                       uint32_t* version) const {
  // One flag up is enough; the other level's text then encodes as 0 from its zero-initialized
  // buffer.
  if (!m_flags[kSystemL0Version] && !m_flags[kSystemL1Version]) return kUpdErrNoData;
  *version = EncodeVersion(
      m_texts[level == QUV_UPSRV_UPDATE_CHECK_FORCE_LEVEL_SYSTEM_0 ? kSystemL0Version
                                                                   : kSystemL1Version]);
  return 0;
}

int ForceUpdate::getProductRequirementLevelVersion(QuvUpsrvUpdateCheckForceLevel level,
                                                   uint32_t* version) const {
  // One flag up is enough here as well, as in getSystemLevelVersion.
  if (!m_flags[kProductRequirementL1Version] && !m_flags[kProductRequirementL2Version]) {
    return kUpdErrNoData;
  }
  *version = EncodeVersion(m_texts[level == QUV_UPSRV_UPDATE_CHECK_FORCE_LEVEL_PRODUCT_REQUIREMENT_1
                                       ? kProductRequirementL1Version
                                       : kProductRequirementL2Version]);
  return 0;
}

}  // namespace quv::Updater::Checker
