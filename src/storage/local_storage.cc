/*
 * Maps the storage interface onto the file system beneath one local root held in m_path. Every
 * path argument passes through ConfineLocalPath before any directory call. Lookups decide between
 * a folder and a content by asking whether the path is a directory. Serialize and Deserialize
 * delegate to the items' own writeExternal and readExternal, so the record format stays in one
 * place. Creation and removal are reported to the StorageManager singleton after the file system
 * call succeeds.
 */
#include "storage/local_storage.h"

#include "mox/dir.h"
#include "platform/file_mode.h"
#include "storage/local_path.h"
#include "storage/local_record.h"
#include "storage/storage_manager.h"
#include "storage/storage_result.h"

namespace AbstractStorage {
namespace {

constexpr unsigned kDirectoryMode = 0700;

bool Exists(const string& path) {
  return mox::Dir::IsExist(path.c_str());
}

}  // namespace

int LocalStorage::writeExternal(std::shared_ptr<Content>) {
  return kStorageErrNotSupported;
}

int LocalStorage::readExternal(std::shared_ptr<Content>) {
  return kStorageErrNotSupported;
}

int LocalStorage::GetStat(Stat*) const {
  return kStorageErrNotSupported;
}

int LocalStorage::GetStorageSize(int*, int*, int*) {
  return kStorageErrNotSupported;
}

// The closing slash marks the root as a folder path, such as "/user/".
int LocalStorage::GetRootFolder(std::shared_ptr<Folder>* out) {
  if (out == nullptr) return kStorageErrInvalid;
  *out = std::shared_ptr<Folder>(new LocalFolder(m_path + "/"));
  return kStorageOk;
}

int LocalStorage::CreateRecursive(const string& path, ItemType type, std::shared_ptr<Item>* out) {
  string target;
  if (out == nullptr || !ConfineLocalPath(path, m_path, &target)) return kStorageErrInvalid;
  if (Exists(target)) return kStorageErrAlready;
  // A content's file is made by its Open: only the folders above it are made here.
  string directory = target;
  if (type == kItemContent) {
    size_t slash = target.rfind('/');
    if (slash != string::npos) directory = target.substr(0, slash);
  }
  if (!Exists(directory)) {
    if (mox::Dir::CreateRecursive(directory.c_str(), kDirectoryMode) != 0) {
      return kStorageErrInvalid;
    }
    // Only the deepest directory is reported, with the recursive flag, even when several levels
    // were made.
    StorageManager::GetInstance()->NotifyCreate(directory, true);
  }
  if (type == kItemContent) {
    *out = std::shared_ptr<Item>(new LocalContent(target));
  } else {
    *out = std::shared_ptr<Item>(new LocalFolder(target));
  }
  return kStorageOk;
}

int LocalStorage::RemoveRecursive(const string& path) {
  string target;
  if (!ConfineLocalPath(path, m_path, &target)) return kStorageErrInvalid;
  // The removal is reported only once the directory call has succeeded.
  if (mox::Dir::RemoveRecursive(target.c_str()) != 0) return kStorageErrInvalid;
  StorageManager::GetInstance()->NotifyRemove(target, true);
  return kStorageOk;
}

int LocalStorage::IsExist(const string& path) {
  string target;
  // A refused path reads as absent, not as an error code.
  if (!ConfineLocalPath(path, m_path, &target)) return 0;
  return Exists(target) ? 1 : 0;
}

int LocalStorage::GetItem(const string& path, std::shared_ptr<Item>* out) {
  string target;
  if (out == nullptr || !ConfineLocalPath(path, m_path, &target)) return kStorageErrInvalid;
  if (!Exists(target)) return kStorageErrWrongType;
  // Anything that exists and is not a directory is treated as a content.
  if (mox::Dir::IsDirectory(target.c_str())) {
    *out = std::shared_ptr<Item>(new LocalFolder(target));
  } else {
    *out = std::shared_ptr<Item>(new LocalContent(target));
  }
  return kStorageOk;
}

int LocalStorage::GetForder(const string& path, std::shared_ptr<Folder>* out) {
  string target;
  if (out == nullptr || !ConfineLocalPath(path, m_path, &target)) return kStorageErrInvalid;
  if (!Exists(target) || !mox::Dir::IsDirectory(target.c_str())) return kStorageErrWrongType;
  *out = std::shared_ptr<Folder>(new LocalFolder(target));
  return kStorageOk;
}

int LocalStorage::GetContent(const string& path, std::shared_ptr<Content>* out) {
  string target;
  if (out == nullptr || !ConfineLocalPath(path, m_path, &target)) return kStorageErrInvalid;
  if (!Exists(target) || mox::Dir::IsDirectory(target.c_str())) return kStorageErrWrongType;
  *out = std::shared_ptr<Content>(new LocalContent(target));
  return kStorageOk;
}

int LocalStorage::Serialize(std::shared_ptr<Content> target, std::shared_ptr<Item> item) {
  // Only the service is checked here; the item's own writeExternal produces the record and
  // enforces the size limit.
  if (!item || item->GetService() != kServiceLocal) return kStorageErrInvalid;
  ItemType type = item->GetType();
  if (type == kItemFolder || type == kItemContent) return item->writeExternal(target);
  return kStorageErrNotImplemented;
}

int LocalStorage::Deserialize(std::shared_ptr<Content> source, std::shared_ptr<Item>* out) {
  if (out == nullptr) return kStorageErrInvalid;
  LocalRecord record;
  bool parsed = false;
  int result = ReadLocalRecord(source, &record, &parsed);
  if (result != 0) return result;
  // Every failure here returns before *out is touched, so the caller's item survives a foreign
  // record.
  if (!parsed || record.magic != kRecordMagic || record.service != kServiceLocal) {
    return kStorageErrNotImplemented;
  }
  std::shared_ptr<Item> item;
  // The record's unsigned type is compared with the item kinds, 3 for a content and 2 for a
  // folder.
  if (record.type == kItemContent) {
    item = std::shared_ptr<Item>(new LocalContent(string()));
  } else if (record.type == kItemFolder) {
    item = std::shared_ptr<Item>(new LocalFolder(string()));
  } else {
    // A local record of an unknown kind empties *out, unlike a foreign one.
    out->reset();
    return kStorageErrNotImplemented;
  }
  *out = item;
  // The new item reads the source again and checks it as its own.
  result = item->readExternal(source);
  if (result != 0) out->reset();
  return result;
}

int LocalStorage::ChMod(const string& path, unsigned short mode) {
  string target;
  // Any bit outside 0777 is refused, such as 04755, whose setuid bit lies outside that mask.
  if (!ConfineLocalPath(path, m_path, &target) || (mode & ~0777u) != 0) return kStorageErrInvalid;
  return platform::Chmod(target.c_str(), mode) != 0 ? kStorageErrInvalid : kStorageOk;
}

}  // namespace AbstractStorage
