/*
 * Local directory folders. Each call checks that the folder's path is confined to the local roots.
 * A listing is Open with a type filter, NextItem until it returns non-zero, then Close, and
 * NextItem builds a LocalFolder or LocalContent for each entry it accepts. Subfolders and files
 * are created or removed by a single name joined to the folder's path, and the storage manager
 * hears of each change only after it succeeded. FillLocalStat is shared with the local contents.
 */
#include "mox/dir.h"
#include "mox/file.h"
#include "storage/local_path.h"
#include "storage/local_record.h"
#include "storage/local_storage.h"
#include "storage/storage_manager.h"
#include "storage/storage_result.h"

namespace AbstractStorage {
namespace {

// New folders can be read, written and entered only by their owner.
constexpr unsigned kDirectoryMode = 0700;

// Kinds of mox::DirEnt.
constexpr int kEntryDirectory = 0;
constexpr int kEntryFile = 1;

StorageManager* Manager() {
  return StorageManager::GetInstance();
}

}  // namespace

// Only these five fields of Stat are written; any others keep what the caller left in them.
void FillLocalStat(const mox::LocalFileStat& status, Stat* out) {
  out->size = status.size;
  out->mode = status.mode;
  out->changeTime = status.ctime;
  out->accessTime = status.atime;
  out->modifyTime = status.mtime;
}

LocalFolder::~LocalFolder() = default;

int LocalFolder::writeExternal(std::shared_ptr<Content> target) {
  return WriteLocalRecord(target, FormatLocalRecord(GetService(), GetType(), m_path, nullptr));
}

int LocalFolder::readExternal(std::shared_ptr<Content> source) {
  LocalRecord record;
  int result = ReadLocalItemRecord(source, kItemFolder, &record);
  if (result != 0) return result;
  // A folder record keeps the path without its closing "/", so the "/" is added back here.
  m_path = record.path + "/";
  return kStorageOk;
}

int LocalFolder::GetStat(Stat* out) const {
  mox::LocalFileStat status;
  if (out == nullptr || !ConfineLocalPath(m_path, nullptr) ||
      mox::LocalFile::Getstat(m_path.c_str(), &status) != 0) {
    // Every failure, including a failed stat, returns kStorageErrInvalid, whereas
    // LocalContent::GetStat passes the stat error through unchanged.
    return kStorageErrInvalid;
  }
  FillLocalStat(status, out);
  return kStorageOk;
}

int LocalFolder::Open(ItemType filter) {
  if (!ConfineLocalPath(m_path, nullptr)) return kStorageErrInvalid;
  m_filter = filter;
  return m_dir.Open(m_path.c_str());
}

int LocalFolder::Close() {
  m_dir.Close();
  return kStorageOk;
}

int LocalFolder::NextItem(std::shared_ptr<Item>* out) {
  if (out == nullptr) return kStorageErrInvalid;
  mox::DirEnt entry;
  for (;;) {
    // The end of the listing and read errors both surface as m_dir.Read's non-zero result.
    int result = m_dir.Read(&entry);
    if (result != 0) return result;
    switch (m_filter) {
      case kItemAny:
        // With kItemAny, an entry that is neither a directory nor a file stops the listing with
        // kStorageErrInvalid instead of being skipped. A filter other than the three handled here
        // skips every entry, so such a listing ends only with Read's result.
        if (entry.kind != kEntryDirectory && entry.kind != kEntryFile) return kStorageErrInvalid;
        break;
      case kItemFolder:
        if (entry.kind != kEntryDirectory) continue;
        break;
      case kItemContent:
        if (entry.kind != kEntryFile) continue;
        break;
      default:
        continue;
    }
    // m_path already ends in "/", so the entry name is appended directly; a folder entry gets its
    // own closing "/".
    string path = m_path;
    path.append(entry.name.data(), entry.name.size());
    if (entry.kind == kEntryFile) {
      *out = std::shared_ptr<Item>(new LocalContent(path));
    } else {
      path.push_back('/');
      *out = std::shared_ptr<Item>(new LocalFolder(path));
    }
    return kStorageOk;
  }
}

int LocalFolder::Remove(bool recursive) {
  if (!ConfineLocalPath(m_path, nullptr)) return kStorageErrInvalid;
  int result =
      recursive ? mox::Dir::RemoveRecursive(m_path.c_str()) : mox::Dir::Remove(m_path.c_str());
  // Any error from mox is reported as kStorageErrInvalid.
  if (result != 0) return kStorageErrInvalid;
  Manager()->NotifyRemove(m_path, recursive);
  return kStorageOk;
}

int LocalFolder::NewFolder(const string& name, std::shared_ptr<Folder>* out) {
  if (out == nullptr || !IsLocalName(name) || !ConfineLocalPath(m_path, nullptr)) {
    return kStorageErrInvalid;
  }
  string path = m_path + name + "/";
  // The item is built and the creation announced only after the directory exists.
  if (mox::Dir::Create(path.c_str(), kDirectoryMode) != 0) return kStorageErrInvalid;
  *out = std::shared_ptr<Folder>(new LocalFolder(path));
  Manager()->NotifyCreate(path, false);
  return kStorageOk;
}

int LocalFolder::RemoveFolder(const string& name, bool recursive) {
  if (!IsLocalName(name) || !ConfineLocalPath(m_path, nullptr)) return kStorageErrInvalid;
  string path = m_path + name;
  int result = recursive ? mox::Dir::RemoveRecursive(path.c_str()) : mox::Dir::Remove(path.c_str());
  if (result != 0) return kStorageErrInvalid;
  Manager()->NotifyRemove(path, recursive);
  return kStorageOk;
}

int LocalFolder::NewContent(const string& name, std::shared_ptr<Content>* out) {
  if (out == nullptr || !IsLocalName(name) || !ConfineLocalPath(m_path, nullptr)) {
    return kStorageErrInvalid;
  }
  *out = std::shared_ptr<Content>(new LocalContent(m_path + name));
  return kStorageOk;
}

int LocalFolder::RemoveContent(const string& name) {
  if (!IsLocalName(name) || !ConfineLocalPath(m_path, nullptr)) return kStorageErrInvalid;
  string path = m_path + name;
  if (mox::LocalFile::RemoveFile(path.c_str()) != 0) return kStorageErrInvalid;
  // The file is removed through its joined path, and the removal is then announced as not
  // recursive.
  Manager()->NotifyRemove(path, false);
  return kStorageOk;
}

}  // namespace AbstractStorage
