/*
 * Builds the records of a download and converts them in both directions: to the transfer service's
 * registration records through Get, and to and from JSON through JsonUtil and the Put and Text
 * helpers. AddItem fills a task: each item's source prefix sets the task's source type, and each
 * item's size is added to the total. The game-patch fields sit in the base class, but only
 * PatchDownloadTask copies them and reads them from JSON, through CopyPatchFields and
 * ReadPatchFields. Items and tasks compare by the items' SDK versions alone.
 */
#include "update/download_task.h"

#include <cstring>
#include <string_view>

#include "update/update_task_result.h"

namespace quv::Updater::Update {

namespace {

// Item sources by prefix, first match wins.
struct SourcePrefix {
  std::string_view prefix;
  int32_t srcType;
};
// "http" also matches "https" sources, so both count as network.
constexpr SourcePrefix kSourcePrefixes[] = {
    {"http", kPyrkSourceNetwork},
    {"/mnt/disc", kPyrkSourceDisc},
    {"/mnt/usb", kPyrkSourceUsb},
};

// Flags of the system-image record.
constexpr uint32_t kFlagHidden = QUV_PYRK_OPTION_HIDDEN;
constexpr uint32_t kFlagForced = QUV_PYRK_OPTION_FORCED_UPDATE;

// Sets `key` of the object `o`; false when the JSON heap is full.
bool Put(quv::Json::Object& o, std::string_view key, const quv::Json::Value& v) {
  return o[key] = v;
}

// Pins the lengths of the texts put into JSON (a string's own bytes only).
quv::Json::Value Text(const std::string& s) {
  quv::Json::String js;
  // A failed assignment gives a null value instead of a partial string.
  if (!js.assign(std::string_view(s))) return quv::Json::Value();
  return quv::Json::Value(js);
}

}  // namespace

int32_t JsonUtil::ToInt32(const quv::Json::Value& v) {
  return static_cast<int32_t>(ToUInt64(v));
}

uint32_t JsonUtil::ToUInt32(const quv::Json::Value& v) {
  return static_cast<uint32_t>(ToUInt64(v));
}

uint64_t JsonUtil::ToUInt64(const quv::Json::Value& v) {
  // A negative stored integer comes back through getInteger, and the cast wraps it: the default
  // task id -1 reads here as 0xFFFFFFFFFFFFFFFF, and ToInt32 truncates that back to -1.
  if (v.getType() == quv::Json::kUInteger) return v.getUInteger();
  return static_cast<uint64_t>(v.getInteger());
}

std::string JsonUtil::ToString(const quv::Json::Value& v) {
  const quv::Json::String& s = v.getString();
  return std::string(s.c_str(), strnlen(s.c_str(), s.size()));
}

bool JsonUtil::ToBool(const quv::Json::Value& v) {
  return v.getBoolean();
}

// ---------------------------------------------------------------------------------------------

DownloadItem::DownloadItem(const char* src, const char* dst, uint64_t size, uint32_t sdkVersion,
                           uint32_t version) {
  Set(src, dst, size, sdkVersion, version);
}

DownloadItem::DownloadItem(const quv::Json::Value& json)
    : m_src(JsonUtil::ToString(json["m_src"])),
      m_dst(JsonUtil::ToString(json["m_dst"])),
      m_size(JsonUtil::ToUInt64(json["m_size"])),
      m_sdkVersion(JsonUtil::ToUInt32(json["m_sdk_version"])),
      m_version(JsonUtil::ToUInt32(json["m_version"])) {}

void DownloadItem::Set(const char* src, const char* dst, uint64_t size, uint32_t sdkVersion,
                       uint32_t version) {
  // Null pointers become empty strings, so Get can always hand out c_str() for the source, and an
  // empty destination becomes null there.
  m_src = src != nullptr ? src : "";
  m_dst = dst != nullptr ? dst : "";
  m_size = size;
  m_sdkVersion = sdkVersion;
  m_version = version;
}

int DownloadItem::Get(QuvPyrkDownloadItemParam* out) const {
  if (out == nullptr) return kTaskErrInvalid;
  out->source = m_src.c_str();
  out->destination = m_dst.empty() ? nullptr : m_dst.c_str();
  out->size = m_size;
  out->version = m_version;
  out->sdkVersion = m_sdkVersion;
  return 0;
}

quv::Json::Value DownloadItem::ToJson() const {
  quv::Json::Value v(quv::Json::kObject);
  quv::Json::Object* o = v.referObject();
  // The || chain stops at the first key that fails and returns a null value instead of a
  // half-built object. m_size goes in as unsigned long long, so sizes above 32 bits, such as
  // 5000000000, keep every bit.
  if (o == nullptr || !Put(*o, "m_src", Text(m_src)) || !Put(*o, "m_dst", Text(m_dst)) ||
      !Put(*o, "m_size", quv::Json::Value(static_cast<unsigned long long>(m_size))) ||
      !Put(*o, "m_sdk_version", quv::Json::Value(m_sdkVersion)) ||
      !Put(*o, "m_version", quv::Json::Value(m_version))) {
    return quv::Json::Value();
  }
  return v;
}

// ---------------------------------------------------------------------------------------------

DownloadTask::DownloadTask(int32_t subType, int32_t srcType, const char* title, const char* icon)
    : m_subType(subType), m_srcType(srcType) {
  Set(title, icon);
}

// The five game-patch fields are left to their default member initialisers. PatchDownloadTask's
// copy constructor adds them back through CopyPatchFields.
DownloadTask::DownloadTask(const DownloadTask& o)
    : m_pyrkTaskId(o.m_pyrkTaskId),
      m_subType(o.m_subType),
      m_srcType(o.m_srcType),
      m_title(o.m_title),
      m_icon(o.m_icon),
      m_size(o.m_size),
      m_items(o.m_items),
      m_isForceUpdate(o.m_isForceUpdate) {}

DownloadTask& DownloadTask::operator=(const DownloadTask& o) {
  if (this == &o) return *this;
  m_pyrkTaskId = o.m_pyrkTaskId;
  m_subType = o.m_subType;
  m_srcType = o.m_srcType;
  m_title = o.m_title;
  m_icon = o.m_icon;
  m_size = o.m_size;
  m_items = o.m_items;
  m_isForceUpdate = o.m_isForceUpdate;
  return *this;
}

// The total size is read as stored; it is not summed again from the items read below.
DownloadTask::DownloadTask(const quv::Json::Value& json)
    : m_pyrkTaskId(JsonUtil::ToInt32(json["m_task_id"])),
      m_subType(JsonUtil::ToInt32(json["m_type"])),
      m_srcType(JsonUtil::ToInt32(json["m_src_type"])),
      m_title(JsonUtil::ToString(json["m_title"])),
      m_icon(JsonUtil::ToString(json["m_icon"])),
      m_size(JsonUtil::ToUInt64(json["m_size"])),
      m_isForceUpdate(JsonUtil::ToBool(json["m_is_force_update"])) {
  const quv::Json::Value& items = json["m_items"];
  // A missing or non-array m_items leaves the task with no items, while the other fields keep what
  // was read.
  if (items.getType() != quv::Json::kArray) return;
  // The elements keep their order, which the item-by-item comparisons depend on.
  for (unsigned i = 0; i < items.count(); ++i) m_items.emplace_back(items[i]);
}

void DownloadTask::Set(const char* title, const char* icon) {
  m_title = title != nullptr ? title : "";
  m_icon = icon != nullptr ? icon : "";
}

TaskFileType DownloadTask::GetFileType() const {
  // Any other sub type, including the 0 of a default-built DownloadTask, maps to
  // kTaskFileTypeNone.
  switch (m_subType) {
    case QUV_PYRK_TASK_SUB_TYPE_DAK:
      return kTaskFileTypeSystemImage;
    case QUV_PYRK_TASK_SUB_TYPE_GAME_PATCH:
      return kTaskFileTypeGamePatch;
    default:
      return kTaskFileTypeNone;
  }
}

void DownloadTask::SetFileType(TaskFileType type) {
  // kTaskFileTypeNone and unknown values leave m_subType unchanged; SetSrcType below treats
  // kTaskSrcTypeNone the same way.
  if (type == kTaskFileTypeSystemImage) m_subType = QUV_PYRK_TASK_SUB_TYPE_DAK;
  if (type == kTaskFileTypeGamePatch) m_subType = QUV_PYRK_TASK_SUB_TYPE_GAME_PATCH;
}

TaskSrcType DownloadTask::GetSrcType() const {
  switch (m_srcType) {
    case kPyrkSourceNetwork:
      return kTaskSrcTypeNetwork;
    case kPyrkSourceDisc:
      return kTaskSrcTypeDisc;
    case kPyrkSourceUsb:
      return kTaskSrcTypeUsb;
    default:
      return kTaskSrcTypeNone;
  }
}

void DownloadTask::SetSrcType(TaskSrcType type) {
  if (type == kTaskSrcTypeNetwork) m_srcType = kPyrkSourceNetwork;
  if (type == kTaskSrcTypeDisc) m_srcType = kPyrkSourceDisc;
  if (type == kTaskSrcTypeUsb) m_srcType = kPyrkSourceUsb;
}

int DownloadTask::AddItem(const DownloadItem& item) {
  for (const SourcePrefix& p : kSourcePrefixes) {
    // substr is clamped to the source's length, so a source shorter than a prefix fails to match,
    // and an empty source is refused.
    if (std::string_view(item.Source()).substr(0, p.prefix.size()) != p.prefix) continue;
    // Each accepted item overwrites the source type, so the last one added decides: http, then
    // /mnt/usb, then /mnt/disc leaves disc.
    m_srcType = p.srcType;
    m_items.push_back(item);
    // Items of 1000 and 24 give a total of 1024; a refused item adds nothing.
    m_size += item.Size();
    return 0;
  }
  return kTaskErrInvalid;
}

int DownloadTask::GetItems(std::vector<DownloadItem>& out) const {
  out = m_items;
  return 0;
}

bool DownloadTask::HasItem(const DownloadItem& item) const {
  for (const DownloadItem& i : m_items) {
    // Only SDK versions are compared, so items with different sources but the same SDK version
    // count as equal.
    if (i == item) return true;
  }
  return false;
}

uint32_t DownloadTask::GetSdkVersion() const {
  // The task's SDK version is its first item's, not the highest one; an empty task gives 0.
  return m_items.empty() ? 0 : m_items.front().SdkVersion();
}

bool DownloadTask::operator==(const DownloadTask& o) const {
  // The count check comes first, so the loop indexes both vectors within range; two empty tasks
  // are equal.
  if (m_items.size() != o.m_items.size()) return false;
  for (size_t i = 0; i < m_items.size(); ++i) {
    if (!(m_items[i] == o.m_items[i])) return false;
  }
  return true;
}

bool DownloadTask::operator<(const DownloadTask& o) const {
  // Returns true at the first position where this task's item is lower, whatever later positions
  // hold. {1,5} against {3,2} is less at position 0, and the reverse is less at position 1, so
  // both orders answer true.
  if (m_items.size() != o.m_items.size()) return false;
  for (size_t i = 0; i < m_items.size(); ++i) {
    if (m_items[i] < o.m_items[i]) return true;
  }
  return false;
}

bool DownloadTask::operator>(const DownloadTask& o) const {
  // This mirrors operator<: the first position where this task's item is higher decides, so {1,5}
  // > {3,2} holds at position 1.
  if (m_items.size() != o.m_items.size()) return false;
  for (size_t i = 0; i < m_items.size(); ++i) {
    if (m_items[i] > o.m_items[i]) return true;
  }
  return false;
}

int DownloadTask::Get(QuvPyrkDownloadDakParam* out) const {
  // A patch task, or a task of sub type 0, is refused before anything is written to the record.
  if (out == nullptr || m_subType != QUV_PYRK_TASK_SUB_TYPE_DAK) return kTaskErrInvalid;
  out->subType = QUV_PYRK_TASK_SUB_TYPE_DAK;
  out->sourceType = m_srcType;
  out->totalSize = m_size;
  out->iconPath = m_icon.c_str();
  out->title = m_title.c_str();
  out->items = nullptr;
  out->itemCount = static_cast<uint32_t>(m_items.size());
  out->option = 0;
  // option starts at zero, gets 2 for any source but the network, then 8 is added when forced. A
  // forced disc task therefore gives 10, and a forced network task gives 8.
  if (m_srcType != kPyrkSourceNetwork) out->option = kFlagHidden;
  if (m_isForceUpdate) out->option += kFlagForced;
  return 0;
}

int DownloadTask::Get(QuvPyrkDownloadPatchParam* out) const {
  if (out == nullptr || m_subType != QUV_PYRK_TASK_SUB_TYPE_GAME_PATCH) return kTaskErrInvalid;
  // Unlike the image record, this record is zeroed first, so any field not set below reads as
  // zero.
  std::memset(out, 0, sizeof(*out));
  out->subType = QUV_PYRK_TASK_SUB_TYPE_GAME_PATCH;
  out->sourceType = m_srcType;
  out->totalSize = m_size;
  out->iconPath = m_icon.c_str();
  out->title = m_title.c_str();
  out->items = nullptr;
  out->itemCount = static_cast<uint32_t>(m_items.size());
  out->option = 0;
  // The full 6 bytes are copied, so a six-character version reaches the record without a
  // terminator.
  std::memcpy(out->patchVersion1, m_curPatchVersion, kPatchVersionSize);
  std::memcpy(out->patchVersion2, m_dlPatchVersion, kPatchVersionSize);
  out->patchType = m_patchType;
  // title, iconPath and contentId point into this task's strings, so they last only as long as the
  // task.
  out->contentId = m_contentId.c_str();
  return 0;
}

quv::Json::Value DownloadTask::ToJson() const {
  // Items are converted first, so a failed item returns null before any task key is written.
  quv::Json::Value items(quv::Json::kArray);
  quv::Json::Array* a = items.referArray();
  if (a == nullptr) return quv::Json::Value();
  for (const DownloadItem& item : m_items) {
    quv::Json::Value v = item.ToJson();
    if (v.getType() != quv::Json::kObject || a->push_back(std::move(v)) == nullptr) {
      return quv::Json::Value();
    }
  }
  quv::Json::Value v(quv::Json::kObject);
  quv::Json::Object* o = v.referObject();
  if (o == nullptr || !Put(*o, "m_task_id", quv::Json::Value(m_pyrkTaskId)) ||
      !Put(*o, "m_type", quv::Json::Value(m_subType)) ||
      !Put(*o, "m_src_type", quv::Json::Value(m_srcType)) || !Put(*o, "m_title", Text(m_title)) ||
      !Put(*o, "m_icon", Text(m_icon)) ||
      !Put(*o, "m_size", quv::Json::Value(static_cast<unsigned long long>(m_size))) ||
      !Put(*o, "m_is_force_update", quv::Json::Value(m_isForceUpdate)) ||
      !((*o)["m_items"] = std::move(items))) {
    return quv::Json::Value();
  }
  return v;
}

void DownloadTask::CopyPatchFields(const DownloadTask& o) {
  std::memcpy(m_curPatchVersion, o.m_curPatchVersion, kPatchVersionSize);
  std::memcpy(m_dlPatchVersion, o.m_dlPatchVersion, kPatchVersionSize);
  m_patchType = o.m_patchType;
  m_titleId = o.m_titleId;
  m_contentId = o.m_contentId;
}

void DownloadTask::ReadPatchFields(const quv::Json::Value& json) {
  // "01.105" fills all six bytes of the field with no terminator.
  CopyVersion(m_dlPatchVersion, JsonUtil::ToString(json["m_dl_patch_version"]).c_str());
  CopyVersion(m_curPatchVersion, JsonUtil::ToString(json["m_cur_patch_version"]).c_str());
  m_patchType = JsonUtil::ToUInt32(json["m_patch_type"]);
  m_titleId = JsonUtil::ToString(json["m_title_id"]);
  m_contentId = JsonUtil::ToString(json["m_content_id"]);
}

// At most the field's 6 bytes; a text of 6 characters or more fills it without a terminator.
void DownloadTask::CopyVersion(char (&field)[kPatchVersionSize], const char* text) {
  // strnlen caps the copy at 6 bytes, and the memset zero-fills the rest: "01.05" keeps its
  // terminator, and "1.5" is followed by three zero bytes.
  size_t n = strnlen(text, kPatchVersionSize);
  std::memset(field, 0, kPatchVersionSize);
  std::memcpy(field, text, n);
}

// ---------------------------------------------------------------------------------------------

DakDownloadTask::DakDownloadTask(const char* title, const char* icon)
    : DownloadTask(QUV_PYRK_TASK_SUB_TYPE_DAK, kPyrkSourceNetwork, title, icon) {}

PatchDownloadTask::PatchDownloadTask(const char* title, const char* icon)
    : DownloadTask(QUV_PYRK_TASK_SUB_TYPE_GAME_PATCH, kPyrkSourceNetwork, title, icon) {}

// The base copy leaves the patch fields empty, so they are copied after it.
PatchDownloadTask::PatchDownloadTask(const PatchDownloadTask& o) : DownloadTask(o) {
  CopyPatchFields(o);
}

PatchDownloadTask& PatchDownloadTask::operator=(const PatchDownloadTask& o) {
  // The base assignment leaves the patch fields untouched, so CopyPatchFields follows it.
  DownloadTask::operator=(o);
  CopyPatchFields(o);
  return *this;
}

PatchDownloadTask::PatchDownloadTask(const quv::Json::Value& json) : DownloadTask(json) {
  // The base constructor reads only the shared keys; the patch keys are read afterwards.
  ReadPatchFields(json);
}

void PatchDownloadTask::Set(QuvPyrkTaskPatchType type, const char* curVersion,
                            const char* dlVersion, const char* titleId, const char* contentId) {
  m_patchType = type;
  SetCurrentPatchVersion(curVersion);
  SetDownloadPatchVersion(dlVersion);
  m_titleId = titleId != nullptr ? titleId : "";
  m_contentId = contentId != nullptr ? contentId : "";
}

void PatchDownloadTask::SetCurrentPatchVersion(const char* text) {
  if (text != nullptr) CopyVersion(m_curPatchVersion, text);
}

void PatchDownloadTask::SetDownloadPatchVersion(const char* text) {
  if (text != nullptr) CopyVersion(m_dlPatchVersion, text);
}

uint32_t PatchDownloadTask::convertPatchVersionStrToUint32(const char* text) {
  if (text == nullptr) return 0;
  uint32_t value = 0;
  uint32_t place = 1;
  // The loop runs i-- > 0 so it walks from the last character down to index 0 without an unsigned
  // wrap. place grows tenfold only for characters that are not points: "10.00" gives 0 + 0*10 +
  // 0*100 + 1*1000 = 1000.
  for (size_t i = std::strlen(text); i-- > 0;) {
    if (text[i] == '.') continue;
    value += static_cast<uint32_t>(text[i] - '0') * place;
    place *= 10;
  }
  return value;
}

}  // namespace quv::Updater::Update
