// The service, the storage "twitter:" and its one folder "twitter:/me/".
#include "storage/storage_result.h"
#include "storage/twitter/twitter.h"

namespace AbstractStorage {

namespace {
constexpr char kStorageName[] = "twitter:";
constexpr char kFolderPath[] = "twitter:/me";
}  // namespace

// Starting twice, or stopping a service that was not started, is refused with kStorageErrInvalid
// before the base class is reached.
int TwitterService::Start() {
  if (m_started) return kStorageErrInvalid;
  return Service::Start();
}

int TwitterService::Stop() {
  if (!m_started) return kStorageErrInvalid;
  return Service::Stop();
}

int TwitterService::SearchStorage() {
  // The list is rebuilt on each call to hold only "twitter:", and the cursor goes back to its
  // first entry.
  m_storageNames.clear();
  m_storageNames.push_back(string(kStorageName));
  m_cursor = 0;
  return 0;
}

std::shared_ptr<Storage> TwitterService::create_storage_instance(const string& storageName) {
  return std::shared_ptr<Storage>(new TwitterStorage(storageName));
}

// Every member here answering kStorageErrNotImplemented is an operation this service does not
// offer.
int TwitterStorage::GetStat(Stat*) const {
  return kStorageErrNotImplemented;
}

int TwitterStorage::GetRootFolder(std::shared_ptr<Folder>*) {
  return kStorageErrNotImplemented;
}

int TwitterStorage::GetStorageSize(int*, int*, int*) {
  return kStorageErrNotImplemented;
}

int TwitterStorage::CreateRecursive(const string&, ItemType, std::shared_ptr<Item>*) {
  return kStorageErrNotImplemented;
}

int TwitterStorage::RemoveRecursive(const string&) {
  return kStorageErrNotImplemented;
}

// Returns 0 for every path without looking at it.
int TwitterStorage::IsExist(const string&) {
  return 0;
}

int TwitterStorage::GetItem(const string& path, std::shared_ptr<Item>* out) {
  // Only the exact string "twitter:/me" matches. "twitter:/me/", "twitter:" and deeper paths give
  // kStorageErrNotFound and leave *out untouched. Each match builds a new folder object.
  if (path != kFolderPath) return kStorageErrNotFound;
  *out = std::shared_ptr<Item>(new TwitterFolder(path, true));
  return 0;
}

int TwitterStorage::GetForder(const string& path, std::shared_ptr<Folder>* out) {
  if (path != kFolderPath) return kStorageErrNotFound;
  *out = std::shared_ptr<Folder>(new TwitterFolder(path, true));
  return 0;
}

int TwitterStorage::GetContent(const string&, std::shared_ptr<Content>*) {
  return kStorageErrNotImplemented;
}

int TwitterStorage::Serialize(std::shared_ptr<Content>, std::shared_ptr<Item>) {
  return kStorageErrNotImplemented;
}

int TwitterStorage::Deserialize(std::shared_ptr<Content>, std::shared_ptr<Item>*) {
  return kStorageErrNotImplemented;
}

TwitterFolder::TwitterFolder(const string& path, bool) : Folder(path) {}

int TwitterFolder::GetStat(Stat*) const {
  return kStorageErrNotImplemented;
}

int TwitterFolder::Open(ItemType) {
  return kStorageErrNotImplemented;
}

int TwitterFolder::Close() {
  return kStorageErrNotImplemented;
}

int TwitterFolder::NextItem(std::shared_ptr<Item>*) {
  return kStorageErrNotImplemented;
}

int TwitterFolder::Remove(bool) {
  return kStorageErrNotImplemented;
}

int TwitterFolder::NewFolder(const string&, std::shared_ptr<Folder>*) {
  return kStorageErrNotImplemented;
}

int TwitterFolder::RemoveFolder(const string&, bool) {
  return kStorageErrNotImplemented;
}

// The name is ignored: every new content starts at the folder's own path, and its tweet id is
// appended only when its Close succeeds.
int TwitterFolder::NewContent(const string&, std::shared_ptr<Content>* out) {
  *out = std::shared_ptr<Content>(new TwitterContent(m_path));
  return 0;
}

int TwitterFolder::RemoveContent(const string&) {
  return kStorageErrNotImplemented;
}

}  // namespace AbstractStorage
