// The service and the storage "facebook:": reading an object tells a folder (a user or an
// album) from a content (a photo or a video).
#include "storage/facebook/facebook.h"
#include "storage/facebook/facebook_api.h"
#include "storage/storage_result.h"

namespace AbstractStorage {

namespace {
// The only storage name SearchStorage ever lists.
constexpr char kStorageName[] = "facebook:";
}

// A second Start or a Stop before Start returns kStorageErrInvalid without reaching the base
// service.
int FacebookService::Start() {
  if (m_started) return kStorageErrInvalid;
  return Service::Start();
}

int FacebookService::Stop() {
  if (!m_started) return kStorageErrInvalid;
  return Service::Stop();
}

// Each search resets the list to this single name and puts the cursor back at its start.
int FacebookService::SearchStorage() {
  m_storageNames.clear();
  m_storageNames.push_back(string(kStorageName));
  m_cursor = 0;
  return 0;
}

std::shared_ptr<Storage> FacebookService::create_storage_instance(const string& storageName) {
  return std::shared_ptr<Storage>(new FacebookStorage(storageName));
}

int FacebookStorage::SetMetadata(Metadata* md) {
  m_properties.Fill(md);
  return 0;
}

int FacebookStorage::GetStat(Stat*) const {
  return kStorageErrNotImplemented;
}

// The root path comes out as "facebook:/", and its name is the storage name, which no request can
// carry; the tests show a root listing that sends nothing.
int FacebookStorage::GetRootFolder(std::shared_ptr<Folder>* out) {
  *out = std::shared_ptr<Folder>(new FacebookFolder(m_path + "/", true));
  return 0;
}

int FacebookStorage::GetStorageSize(int*, int*, int*) {
  return kStorageErrNotImplemented;
}

int FacebookStorage::CreateRecursive(const string&, ItemType, std::shared_ptr<Item>*) {
  return kStorageErrNotImplemented;
}

int FacebookStorage::RemoveRecursive(const string&) {
  return kStorageErrNotImplemented;
}

// Returns 1 only for a 200 answer; a refused id, a failed request or any other status gives 0, and
// the body is not parsed.
int FacebookStorage::IsExist(const string& path) {
  string id = Item::GetName(path);
  if (!graph::IsObjectPath(id)) return 0;
  FacebookAPI client;
  int status = 0;
  string body;
  int r = client.GetObjectProperties(m_properties.Text("access_token"), id, status, body);
  return r == 0 && status == 200 ? 1 : 0;
}

// One GET for each call; GetItem, GetForder and GetContent all go through here and leave *out
// untouched on any error.
int FacebookStorage::classify(const string& path, bool* folder) {
  quv::Json::Value object;
  int r = ReadGraphObject(m_properties.Text("access_token"), Item::GetName(path), &object);
  if (r != 0) return r;
  *folder = graph::IsFolderObject(object);
  return 0;
}

int FacebookStorage::GetItem(const string& path, std::shared_ptr<Item>* out) {
  bool folder = false;
  int r = classify(path, &folder);
  if (r != 0) return r;
  if (folder) {
    *out = std::shared_ptr<Item>(new FacebookFolder(path, true));
  } else {
    *out = std::shared_ptr<Item>(new FacebookContent(path, true));
  }
  return 0;
}

int FacebookStorage::GetForder(const string& path, std::shared_ptr<Folder>* out) {
  bool folder = false;
  int r = classify(path, &folder);
  if (r != 0) return r;
  // A kind that does not match gives kStorageErrWrongType and leaves *out untouched.
  if (!folder) return kStorageErrWrongType;
  *out = std::shared_ptr<Folder>(new FacebookFolder(path, true));
  return 0;
}

int FacebookStorage::GetContent(const string& path, std::shared_ptr<Content>* out) {
  bool folder = false;
  int r = classify(path, &folder);
  if (r != 0) return r;
  if (folder) return kStorageErrWrongType;
  *out = std::shared_ptr<Content>(new FacebookContent(path, true));
  return 0;
}

int FacebookStorage::Serialize(std::shared_ptr<Content>, std::shared_ptr<Item>) {
  return kStorageErrNotImplemented;
}

int FacebookStorage::Deserialize(std::shared_ptr<Content>, std::shared_ptr<Item>*) {
  return kStorageErrNotImplemented;
}

}  // namespace AbstractStorage
