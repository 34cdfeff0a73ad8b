// A service is one storage back end (local file system, Facebook, YouTube, Twitter). It lists
// the storages it offers, hands their names out one by one when the manager loads it, and makes
// the storage object for a requested name. The manager calls it under its lock; it has no lock
// of its own.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "storage/abs_alloc.h"
#include "storage/storage_types.h"

namespace AbstractStorage {

class Storage;

class Service {
 public:
  Service();
  virtual ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Both empty the name list. Start marks the service started, Stop stopped; 0. The back ends
  // refuse a second Start or Stop with kStorageErrInvalid first.
  virtual int Start();
  virtual int Stop();
  // Fills the name list and puts the cursor at its beginning.
  virtual int SearchStorage() = 0;
  // The name at the cursor, which moves on; kStorageErrInvalid (name untouched) at the end.
  virtual int NextStorage(string& name);
  // *out: the storage of the first listed name that occurs anywhere in `name` (its path is the
  // listed name); kStorageErrNotFound when no listed name occurs.
  virtual int CreateStorage(const string& name, std::shared_ptr<Storage>* out);
  virtual ServiceType GetServiceType() const = 0;
  virtual std::shared_ptr<Storage> create_storage_instance(const string& storageName) = 0;

  void clear_storage_list();

  // The factory: a new service of the type, or null for a type without a back end.
  static Service* Load(ServiceType type);
  // Destroys a service that Load made (null is ignored).
  static void UnLoad(Service* service);

 protected:
  std::vector<string> m_storageNames;
  std::size_t m_cursor;  // index into m_storageNames
  int m_started;
};

}  // namespace AbstractStorage
