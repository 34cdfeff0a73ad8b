// The four records that the update-list parser fills for the console's region, and the update
// decisions read from them: the system image (SystemDak), the extra system image with a product id
// (SystemExDak), the recovery image (RecoveryDak) and the force-update levels (ForceUpdate).
//
// Texts keep at most kTextMax bytes of what they are given (a longer attribute is cut there) and
// are always NUL-terminated, so a text read back into a kTextBufferSize buffer is whole. Every
// text has a flag that its setter sets. Images are kept as update entries in the order added;
// every reader uses the first.
//
// Versions are dotted hexadecimal: "A.B.C" encodes as (A << 24) + (B << 12) + C (EncodeVersion)
// and versions compare as unsigned 32-bit numbers. The running system is kSdkVersion (1.00.000).
//
// Threads: none; the records belong to one checker on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "update/quv_upsrv.h"

namespace quv::Updater::Checker {

inline constexpr size_t kTextMax = 1024;
inline constexpr size_t kTextBufferSize = kTextMax + 1;
using TextBuffer = char[kTextBufferSize];

// Update types of an image.
inline constexpr int32_t kUpdateTypeRecovery = 0;
inline constexpr int32_t kUpdateTypeFull = 1;
inline constexpr int32_t kUpdateTypePatch = 2;
// The size an entry has until one is set.
inline constexpr uint64_t kDakSizeUnset = UINT64_MAX;

// The encoded form of a dotted version text: up to three hexadecimal components, each read as
// a signed 32-bit number (leading white space, a sign and "0x" allowed, stopping at the first
// other character, no digits 0, saturated beyond 32 bits); runs of dots count as one separator,
// components after the third are ignored.
uint32_t EncodeVersion(const char* text);

// One offered image file.
class UpdateData {
 public:
  UpdateData() = default;
  virtual ~UpdateData() = default;
  UpdateData(const UpdateData&) = default;
  UpdateData& operator=(const UpdateData&) = default;

  int SetUpdateType(int32_t type);
  int GetUpdateType(int32_t* type) const;
  int SetDakSize(uint64_t size);
  int GetDakSize(uint64_t* size) const;
  int SetUrl(std::string_view url);
  int GetUrl(TextBuffer& url) const;
  // Asks the server for the size when the list gave 0: one GET of the URL whose Content-Length
  // becomes the size; the body is never read. kUpdErrNoData without a URL; 0 at once for any
  // other size; else the first failure of the lookup (the size is then left as it was).
  int CheckDakSize();

 private:
  int32_t m_updateType = 0;
  uint64_t m_dakSize = kDakSizeUnset;
  std::string m_url;  // at most kTextMax bytes
  bool m_isUpdateTypeSet = false;
  bool m_isDakSizeSet = false;
  bool m_isUrlSet = false;
};

class SystemDak {
 public:
  SystemDak() = default;
  virtual ~SystemDak() = default;
  SystemDak(const SystemDak&) = default;
  SystemDak& operator=(const SystemDak&) = default;

  void SetVersion(std::string_view version);
  void SetLabel(std::string_view label);
  void SetUpdateData(int32_t updateType, uint64_t size, std::string_view url);
  int getDakVersion(uint32_t* version) const;
  // Retail unit: the listed version is above the running one. Development unit: any version
  // other than 0. kUpdErrNoData without an entry (the answer untouched).
  int CheckUpdate(bool* needed) const;
  // The label (the version text when none was listed), the encoded version and the first entry's
  // URL and size.
  int GetDakInfo(TextBuffer& label, uint32_t* version, TextBuffer& url, uint64_t* size) const;
  int CheckDakSize();

  const std::vector<UpdateData>& updateData() const { return m_updateData; }
  const char* version() const { return m_version; }
  const char* label() const { return m_label; }
  bool versionFlag() const { return m_versionFlag; }
  bool labelFlag() const { return m_labelFlag; }

 private:
  std::vector<UpdateData> m_updateData;
  TextBuffer m_version = {};
  TextBuffer m_label = {};
  bool m_versionFlag = false;
  bool m_labelFlag = false;
};

class SystemExDak {
 public:
  SystemExDak() = default;
  virtual ~SystemExDak() = default;
  SystemExDak(const SystemExDak&) = default;
  SystemExDak& operator=(const SystemExDak&) = default;

  void SetVersion(std::string_view version);
  void SetLabel(std::string_view label);
  void SetProductId(std::string_view id);
  void SetUpdateData(int32_t updateType, uint64_t size, std::string_view url);
  int getDakVersion(uint32_t* version) const;
  // The listed version is above the running one, on every unit.
  int CheckUpdate(bool* needed) const;
  int GetDakInfo(TextBuffer& label, TextBuffer& url, TextBuffer& productId, uint64_t* size) const;
  int CheckDakSize();

  const std::vector<UpdateData>& updateData() const { return m_updateData; }
  const char* version() const { return m_version; }
  const char* label() const { return m_label; }
  const char* productId() const { return m_productId; }

 private:
  std::vector<UpdateData> m_updateData;
  TextBuffer m_version = {};
  TextBuffer m_label = {};
  TextBuffer m_productId = {};
  bool m_versionFlag = false;
  bool m_labelFlag = false;
  bool m_prodeuctIdFlag = false;
};

class RecoveryDak {
 public:
  RecoveryDak() = default;
  virtual ~RecoveryDak() = default;
  RecoveryDak(const RecoveryDak&) = default;
  RecoveryDak& operator=(const RecoveryDak&) = default;

  void SetRecoveryType(std::string_view type);
  void SetPreinstVersion(std::string_view version);
  void SetSystemVersion(std::string_view version);
  void SetSystemLabel(std::string_view label);
  void SetSystemExVersion(std::string_view version);
  void SetSystemExLabel(std::string_view label);
  void SetSystemExProductId(std::string_view id);
  void SetUpdateData(uint64_t size, std::string_view url);
  // The encoded system version.
  int getDakVersion(uint32_t* version) const;
  int CheckUpdate(bool* needed) const;
  int GetDakInfo(TextBuffer& label, uint32_t* version, TextBuffer& url, TextBuffer& productId,
                 uint64_t* size) const;
  int CheckDakSize();

  const std::vector<UpdateData>& updateData() const { return m_updateData; }
  const char* recoveryType() const { return m_recoveryType; }
  const char* preinstVersion() const { return m_preinstVersion; }
  const char* systemVersion() const { return m_systemVersion; }
  const char* systemLabel() const { return m_systemLabel; }
  const char* systemExVersion() const { return m_systemExVersion; }
  const char* systemExLabel() const { return m_systemExLabel; }
  const char* systemExProductId() const { return m_systemExProductId; }

 private:
  std::vector<UpdateData> m_updateData;
  TextBuffer m_recoveryType = {};
  TextBuffer m_preinstVersion = {};
  TextBuffer m_systemVersion = {};
  TextBuffer m_systemLabel = {};
  TextBuffer m_systemExVersion = {};
  TextBuffer m_systemExLabel = {};
  TextBuffer m_systemExProductId = {};
  bool m_recoveryTypeFlag = false;
  bool m_preinstVersionFlag = false;
  bool m_systemVersionFlag = false;
  bool m_systemLabelFlag = false;
  bool m_systemExVersionFlag = false;
  bool m_systemExLabelFlag = false;
  bool m_systemExProdeuctIdFlag = false;
};

class ForceUpdate {
 public:
  // The eight texts, in their order.
  enum Field : int {
    kSystemL0Version,
    kSystemL1Version,
    kProductRequirementId,
    kProductRequirementL1Version,
    kProductRequirementL2Version,
    kSystemExId,
    kSystemExL1Version,
    kSystemExL2Version,
    kFieldCount,
  };

  ForceUpdate() = default;
  virtual ~ForceUpdate() = default;
  ForceUpdate(const ForceUpdate&) = default;
  ForceUpdate& operator=(const ForceUpdate&) = default;

  void SetSystemL0Version(std::string_view v) { set(kSystemL0Version, v); }
  void SetSystemL1Version(std::string_view v) { set(kSystemL1Version, v); }
  void SetProductRequirementId(std::string_view v) { set(kProductRequirementId, v); }
  void SetProductRequirementL1Version(std::string_view v) { set(kProductRequirementL1Version, v); }
  void SetProductRequirementL2Version(std::string_view v) { set(kProductRequirementL2Version, v); }
  void SetSystemExId(std::string_view v) { set(kSystemExId, v); }
  void SetSystemExL1Version(std::string_view v) { set(kSystemExL1Version, v); }
  void SetSystemExL2Version(std::string_view v) { set(kSystemExL2Version, v); }

  // Level 0: 0. Levels 1 to 4: 1 when the level's version is listed and above the running
  // one. Level 5: checkAny. Any other level leaves the answer as it was.
  int CheckSystemUpdate(QuvUpsrvUpdateCheckForceLevel level,
                        QuvUpsrvUpdateCheckResult* result) const;
  // Levels 1 and 2 of CheckSystemUpdate; another level compares with the system level 1
  // version without looking at its flag.
  int checkSystemUpdate(QuvUpsrvUpdateCheckForceLevel level,
                        QuvUpsrvUpdateCheckResult* result) const;
  // Levels 3 and 4; another level compares with the product requirement level 2 version.
  int checkTitleUpdate(QuvUpsrvUpdateCheckForceLevel level,
                       QuvUpsrvUpdateCheckResult* result) const;
  // 1 when any listed level of 1 to 4 is above the running version.
  int checkAny(QuvUpsrvUpdateCheckResult* result) const;
  int checkEmergencyUpdate(QuvUpsrvUpdateCheckResult* result) const;
  // Level 1: the system level 0 version, any other level the system level 1 version;
  // kUpdErrNoData when neither is listed (an unlisted one encodes as 0).
  int getSystemLevelVersion(QuvUpsrvUpdateCheckForceLevel level, uint32_t* version) const;
  // Level 3: the product requirement level 1 version, any other level the level 2 version.
  int getProductRequirementLevelVersion(QuvUpsrvUpdateCheckForceLevel level,
                                        uint32_t* version) const;

  const char* text(Field field) const { return m_texts[field]; }
  bool flag(Field field) const { return m_flags[field]; }

 private:
  void set(Field field, std::string_view value);
  // The answer of one level whose flag has been checked: listed version above the running one.
  int compare(uint32_t listed, QuvUpsrvUpdateCheckResult* result) const;

  TextBuffer m_texts[kFieldCount] = {};
  bool m_flags[kFieldCount] = {};
};

}  // namespace quv::Updater::Checker
