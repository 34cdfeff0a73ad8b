/*
 * Lists the local back end's storages and creates them on request. SearchStorage rebuilds two
 * parallel lists, the inherited names and m_localStorages, which pairs each root from kLocalRoots
 * with a sandBox flag. isSandBoxRandomWord then answers from m_localStorages.
 */
#include <memory>

#include "storage/local_path.h"
#include "storage/local_storage.h"
#include "storage/storage_result.h"

namespace AbstractStorage {

LocalService::~LocalService() = default;

int LocalService::Start() {
  // A second Start while started is refused rather than restarting.
  if (m_started == 1) return kStorageErrInvalid;
  m_sandBoxRandomWord = "yol";
  return Service::Start();
}

int LocalService::Stop() {
  if (m_started == 0) return kStorageErrInvalid;
  return Service::Stop();
}

int LocalService::SearchStorage() {
  clear_storage_list();
  // Both lists are rebuilt, so that searching again does not grow the roots' list.
  m_localStorages.clear();
  // Both roots are listed with the sandBox flag false.
  for (const char* root : kLocalRoots) append_storagelist(string(root), false);
  m_cursor = 0;
  return kStorageOk;
}

std::shared_ptr<Storage> LocalService::create_storage_instance(const string& storageName) {
  return std::shared_ptr<Storage>(new LocalStorage(storageName));
}

void LocalService::append_storagelist(const string& name, bool sandBox) {
  m_storageNames.push_back(name);
  m_localStorages.push_back(LocalStorageInfo{name, sandBox});
}

bool LocalService::isSandBoxRandomWord(const string& path) {
  for (const LocalStorageInfo& info : m_localStorages) {
    // Matches a root's name anywhere in the path, and the first listed root that occurs decides.
    if (path.find(info.name) != string::npos) return info.sandBox;
  }
  return false;
}

}  // namespace AbstractStorage
