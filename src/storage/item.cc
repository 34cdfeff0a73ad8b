/*
 * Implements the base item classes. An item keeps its path, is allocated through the storage
 * layer's allocator, and derives its name from the path in a way that depends on its type. Each
 * hook a back end may override answers kStorageErrNotImplemented by default. set_meta writes
 * single metadata fields. Content::Rename reports a rename to the storage manager's listeners as a
 * removal followed by a creation. The Folder constructor adds the closing "/" that GetName's
 * folder case expects.
 */
#include "storage/item.h"

#include <limits>
#include <string>

#include "storage/metadata/metadata.h"
#include "storage/metadata/value.h"
#include "storage/storage_manager.h"
#include "storage/storage_result.h"

namespace AbstractStorage {

namespace mrw = quvMetadataReaderWriter;

// ---------------------------------------------------------------------------------------------
// Item

Item::Item(const string& path) : m_path(path) {}

Item::~Item() = default;

void* Item::operator new(std::size_t size) {
  // AbsMalloc takes an unsigned size, so a larger request is reported through
  // AbsOutOfMemory(true), and a null block through AbsOutOfMemory(false).
  if (size > std::numeric_limits<unsigned>::max()) AbsOutOfMemory(true);
  void* p = AbsMalloc(unsigned(size));
  if (p == nullptr) AbsOutOfMemory(false);
  return p;
}

void Item::operator delete(void* p) {
  AbsFree(p);
}

// These defaults all return kStorageErrNotImplemented; a back end overrides only the ones it
// supports.
int Item::writeExternal(std::shared_ptr<Content>) {
  return kStorageErrNotImplemented;
}
int Item::readExternal(std::shared_ptr<Content>) {
  return kStorageErrNotImplemented;
}
int Item::ParseMetadata(Metadata*, Metadata*) {
  return kStorageErrNotImplemented;
}
int Item::SetMetadata(Metadata*) {
  return kStorageErrNotImplemented;
}
int Item::GetThumbnail(std::shared_ptr<Content>*) const {
  return kStorageErrNotImplemented;
}
int Item::CreateThumbnail(void*, std::shared_ptr<Content>*) const {
  return kStorageErrNotImplemented;
}
int Item::Rename(const string&) {
  return kStorageErrNotImplemented;
}

string Item::GetPathName() {
  return m_path;
}

string Item::GetStorageName() {
  // Without a manager instance no storage names are known, so the result is empty.
  StorageManager* manager = StorageManager::GetInstance();
  return manager != nullptr ? manager->get_storage_name(m_path) : string();
}

string Item::GetName() {
  switch (GetType()) {
    case kItemStorage:
      return m_path;
    case kItemFolder: {
      // The path ends with "/": the name runs from the "/" before that one, closing "/"
      // included. With no such "/" past the first character, the name is the last character.
      if (m_path.empty()) return string();
      // Example: for "facebook:/me/" (13 characters), rfind from index 11 finds the "/" at 9, so
      // the name is "me/". For "/user/", rfind from index 4 finds only index 0, which fails p >=
      // 1, so the name is the last character "/".
      if (m_path.size() >= 2) {
        size_t p = m_path.rfind('/', m_path.size() - 2);
        if (p != string::npos && p >= 1) return m_path.substr(p + 1);
      }
      return m_path.substr(m_path.size() - 1);
    }
    case kItemContent: {
      // A content path that ends in "/", such as "/user/a/", yields an empty name.
      size_t p = m_path.rfind('/');
      return p == string::npos ? m_path : m_path.substr(p + 1);
    }
    default:
      return string();
  }
}

string Item::GetName(const string& path) {
  string rest = path;
  // Only one closing "/" is removed: "a//" becomes "a/", and the name after its last "/" is empty;
  // "/" becomes "", which also yields "".
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  size_t p = rest.rfind('/');
  return p == string::npos ? rest : rest.substr(p + 1);
}

void Item::set_meta(Metadata& m, const string& key, const string& value) {
  std::string k(key.data(), key.size());
  // Deleting the key first leaves exactly one field of that name, holding the new value, whether
  // or not the key was already there.
  m.deleteField(k);
  m.setField(k, mrw::Value::String(value.data(), uint32_t(value.size())));
}

void Item::set_meta(Metadata& m, const string& key, unsigned long long value) {
  std::string k(key.data(), key.size());
  m.deleteField(k);
  // The value is stored as a signed 64-bit integer; 0xFFFFFFFFFF, which is past 32 bits, is kept
  // unchanged.
  m.setField(k, mrw::Value::Integer(int64_t(value)));
}

// ---------------------------------------------------------------------------------------------
// Storage, Folder, Content

Storage::Storage(const string& path) : Item(path) {}

Folder::Folder(const string& path) : Item(path) {
  // A closing "/" is added, so "facebook:/me" and "facebook:/me/" both store "facebook:/me/"; an
  // empty path stays empty.
  if (!m_path.empty() && m_path.back() != '/') m_path.push_back('/');
}

Content::Content(const string& path) : Item(path) {}

Content::~Content() = default;

int Content::Rename(const string& newPath) {
  StorageManager* manager = StorageManager::GetInstance();
  if (manager != nullptr) {
    // The old path is reported as removed before the new one as created, and the notifications are
    // skipped when there is no manager. The path changes in either case.
    manager->NotifyRemove(m_path, false);
    manager->NotifyCreate(newPath, false);
  }
  m_path = newPath;
  return kStorageOk;
}

std::vector<unsigned int> Content::GetMimeTypes() {
  // Copies out of the allocator-backed vector into a plain std::vector for the caller.
  return std::vector<unsigned int>(m_mimeTypes.begin(), m_mimeTypes.end());
}

string Content::GetExtension(const string& path) {
  // The search spans the whole path, not only the last component; a trailing "." gives an empty
  // extension ("a." yields "").
  size_t p = path.rfind('.');
  return p == string::npos ? string() : path.substr(p + 1);
}

}  // namespace AbstractStorage
