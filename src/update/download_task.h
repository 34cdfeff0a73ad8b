// What an update task downloads: one file (DownloadItem), the whole download with its items
// (DownloadTask) and its two kinds, a system-software image (DakDownloadTask) and a game patch
// (PatchDownloadTask). Each turns itself into the registration record of the transfer service and
// has a JSON form (ToJson, and a constructor from a JSON value) read through JsonUtil.
//
// The five game-patch fields live in DownloadTask, but only PatchDownloadTask copies them: a copy
// made through the base leaves them empty.
//
// Threads: none; the records are values owned by one thread at a time (a Task guards its own).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/value.h"
#include "pyrk/service/quv_pyrk.h"

namespace quv::Updater::Update {

enum TaskFileType : int32_t {
  kTaskFileTypeNone = 0,
  kTaskFileTypeSystemImage = 1,
  kTaskFileTypeGamePatch = 2,
};

enum TaskSrcType : int32_t {
  kTaskSrcTypeNone = 0,
  kTaskSrcTypeNetwork = 1,
  kTaskSrcTypeDisc = 2,
  kTaskSrcTypeUsb = 3,
};

// The transfer service's source types (QuvPyrkDownloadDakParam::sourceType).
inline constexpr int32_t kPyrkSourceNetwork = 0;
inline constexpr int32_t kPyrkSourceDisc = 1;
inline constexpr int32_t kPyrkSourceUsb = 2;

// A patch version text: two digits, a point, two digits and the terminating zero.
inline constexpr size_t kPatchVersionSize = 6;

// Reads of JSON values as the records store them: a missing key or another type reads as 0,
// false or the empty string.
class JsonUtil {
 public:
  static int32_t ToInt32(const quv::Json::Value& v);
  static uint32_t ToUInt32(const quv::Json::Value& v);
  static uint64_t ToUInt64(const quv::Json::Value& v);
  // The text up to its first zero byte.
  static std::string ToString(const quv::Json::Value& v);
  static bool ToBool(const quv::Json::Value& v);
};

class DownloadItem {
 public:
  DownloadItem() = default;
  DownloadItem(const char* src, const char* dst, uint64_t size, uint32_t sdkVersion,
               uint32_t version);
  DownloadItem(const DownloadItem&) = default;
  DownloadItem& operator=(const DownloadItem&) = default;
  explicit DownloadItem(const quv::Json::Value& json);
  virtual ~DownloadItem() = default;

  void Set(const char* src, const char* dst, uint64_t size, uint32_t sdkVersion, uint32_t version);
  // Points `out` at this item's own strings (valid while the item is unchanged); an empty
  // destination gives null. kTaskErrInvalid for a null record.
  int Get(QuvPyrkDownloadItemParam* out) const;

  // Items compare by their SDK version only.
  bool operator==(const DownloadItem& o) const { return m_sdkVersion == o.m_sdkVersion; }
  bool operator<(const DownloadItem& o) const { return m_sdkVersion < o.m_sdkVersion; }
  bool operator>(const DownloadItem& o) const { return m_sdkVersion > o.m_sdkVersion; }

  // An object {"m_src", "m_dst", "m_size", "m_sdk_version", "m_version"}; null when the JSON
  // heap is full.
  quv::Json::Value ToJson() const;
  void Dump() const {}

  const std::string& Source() const { return m_src; }
  const std::string& Destination() const { return m_dst; }
  uint64_t Size() const { return m_size; }
  uint32_t SdkVersion() const { return m_sdkVersion; }
  uint32_t Version() const { return m_version; }

 private:
  std::string m_src;
  std::string m_dst;
  uint64_t m_size = 0;
  uint32_t m_sdkVersion = 0;
  uint32_t m_version = 0;
};

class DownloadTask {
 public:
  // How a listed task compares with a new one (TaskQueue::FindTask).
  enum ComparisonResult : int32_t {
    kCompareNone = 0,
    kCompareEqual = 1,
    kCompareGreater = 2,  // the listed task is newer
    kCompareSmaller = 3,  // the listed task is older
  };

  DownloadTask() = default;
  DownloadTask(int32_t subType, int32_t srcType, const char* title, const char* icon);
  // Copies all but the five game-patch fields, which keep their values (empty in a new copy).
  DownloadTask(const DownloadTask& o);
  DownloadTask& operator=(const DownloadTask& o);
  // Items, source type and total size as stored.
  explicit DownloadTask(const quv::Json::Value& json);
  virtual ~DownloadTask() = default;

  void Set(const char* title, const char* icon);

  TaskFileType GetFileType() const;
  void SetFileType(TaskFileType type);
  TaskSrcType GetSrcType() const;
  void SetSrcType(TaskSrcType type);

  // The source decides the source type ("http", "/mnt/disc", "/mnt/usb"); another source gives
  // kTaskErrInvalid and changes nothing. The size is added to the total.
  int AddItem(const DownloadItem& item);
  int GetItems(std::vector<DownloadItem>& out) const;
  const std::vector<DownloadItem>& Items() const { return m_items; }
  bool HasItem(const DownloadItem& item) const;
  uint32_t GetSdkVersion() const;

  // Item by item, same count only: equal when all SDK versions are; less (greater) when one item
  // has a lower (higher) SDK version than its counterpart.
  bool operator==(const DownloadTask& o) const;
  bool operator<(const DownloadTask& o) const;
  bool operator>(const DownloadTask& o) const;

  // The system-image record (sub type 5), items null: flags 2 (hidden) unless from the network,
  // plus 8 when forced. The game-patch record (sub type 8), zeroed first, items null.
  // kTaskErrInvalid for a null record or a task of the other kind.
  int Get(QuvPyrkDownloadDakParam* out) const;
  int Get(QuvPyrkDownloadPatchParam* out) const;

  // An object of the DownloadTask keys; the game-patch fields are left out. Null when the JSON
  // heap is full.
  quv::Json::Value ToJson() const;
  void Dump() const {}

  int32_t PyrkTaskId() const { return m_pyrkTaskId; }
  void SetPyrkTaskId(int32_t id) { m_pyrkTaskId = id; }
  int32_t SubType() const { return m_subType; }
  int32_t SourceType() const { return m_srcType; }
  void SetSourceType(int32_t srcType) { m_srcType = srcType; }
  const std::string& Title() const { return m_title; }
  const std::string& Icon() const { return m_icon; }
  uint64_t TotalSize() const { return m_size; }
  bool IsForceUpdate() const { return m_isForceUpdate; }
  void SetForceUpdate(bool forced) { m_isForceUpdate = forced; }
  const char* CurrentPatchVersion() const { return m_curPatchVersion; }
  const char* DownloadPatchVersion() const { return m_dlPatchVersion; }
  uint32_t PatchType() const { return m_patchType; }
  const std::string& TitleId() const { return m_titleId; }
  const std::string& ContentId() const { return m_contentId; }

 protected:
  void CopyPatchFields(const DownloadTask& o);
  void ReadPatchFields(const quv::Json::Value& json);
  static void CopyVersion(char (&field)[kPatchVersionSize], const char* text);

  int32_t m_pyrkTaskId = -1;
  int32_t m_subType = 0;
  int32_t m_srcType = 0;
  std::string m_title;
  std::string m_icon;
  uint64_t m_size = 0;
  std::vector<DownloadItem> m_items;
  bool m_isForceUpdate = false;
  char m_curPatchVersion[kPatchVersionSize] = {};
  char m_dlPatchVersion[kPatchVersionSize] = {};
  uint32_t m_patchType = 0;
  std::string m_titleId;
  std::string m_contentId;
};

class DakDownloadTask : public DownloadTask {
 public:
  DakDownloadTask() : DakDownloadTask("", "") {}
  DakDownloadTask(const char* title, const char* icon);
  DakDownloadTask(const DakDownloadTask&) = default;
  DakDownloadTask& operator=(const DakDownloadTask&) = default;
  explicit DakDownloadTask(const quv::Json::Value& json) : DownloadTask(json) {}
  ~DakDownloadTask() override = default;
};

class PatchDownloadTask : public DownloadTask {
 public:
  PatchDownloadTask() : PatchDownloadTask("", "") {}
  PatchDownloadTask(const char* title, const char* icon);
  // These keep the five game-patch fields.
  PatchDownloadTask(const PatchDownloadTask& o);
  PatchDownloadTask& operator=(const PatchDownloadTask& o);
  // The DownloadTask keys and "m_dl_patch_version", "m_cur_patch_version", "m_patch_type",
  // "m_title_id", "m_content_id".
  explicit PatchDownloadTask(const quv::Json::Value& json);
  ~PatchDownloadTask() override = default;

  // Null version texts change nothing.
  void Set(QuvPyrkTaskPatchType type, const char* curVersion, const char* dlVersion,
           const char* titleId, const char* contentId);
  void SetCurrentPatchVersion(const char* text);
  void SetDownloadPatchVersion(const char* text);

  // Digits from the last to the first, each "." skipped: "01.05" is 105; null is 0.
  static uint32_t convertPatchVersionStrToUint32(const char* text);
  void Dump() const {}
};

}  // namespace quv::Updater::Update
