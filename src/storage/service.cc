/*
 * Gives the storage back ends their shared behaviour: the subclass's SearchStorage fills the name
 * list, NextStorage walks it with a cursor, and CreateStorage matches a requested name against it.
 * Start and Stop only reset the list and cursor and set the started flag.
 */
#include "storage/service.h"

#include "storage/item.h"
#include "storage/storage_result.h"

namespace AbstractStorage {

Service::Service() : m_cursor(0), m_started(0) {}

Service::~Service() = default;

void Service::clear_storage_list() {
  m_storageNames.clear();
  m_cursor = 0;
}

int Service::Start() {
  clear_storage_list();
  m_started = 1;
  return kStorageOk;
}

int Service::Stop() {
  clear_storage_list();
  m_started = 0;
  return kStorageOk;
}

int Service::NextStorage(string& name) {
  // Once the cursor reaches the end, every call fails until the list is refilled.
  if (m_cursor >= m_storageNames.size()) return kStorageErrInvalid;
  name = m_storageNames[m_cursor++];
  return kStorageOk;
}

int Service::CreateStorage(const string& name, std::shared_ptr<Storage>* out) {
  if (out == nullptr) return kStorageErrNotFound;
  out->reset();
  for (const string& listed : m_storageNames) {
    // This is a substring match, so with "/user" listed both "/user/x" and "/a/user" pick it.
    if (name.find(listed) == string::npos) continue;
    *out = create_storage_instance(listed);
    break;
  }
  // A factory that returns null also gives kStorageErrNotFound.
  return *out ? kStorageOk : kStorageErrNotFound;
}

void Service::UnLoad(Service* service) {
  // The factory's object: without this every upload would leave one behind.
  delete service;
}

}  // namespace AbstractStorage
