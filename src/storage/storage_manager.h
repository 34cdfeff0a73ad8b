// The storage layer's one process-wide object: the allocator of every storage-layer object and
// string, the loaded back-end services (one per type), the storages they offer, and the
// listeners told about storages and items. It starts and stops the media metadata library with
// the layer. It has no thread: everything runs on the caller's.
//
// Locks: one recursive mutex, "QuvStorageManagerCsLock", around every operation that reads or
// changes the lists (Initialize, Terminate, Load, Unload, Update, lookups, listener changes and
// every notification). Services' Start/Stop/SearchStorage/NextStorage/CreateStorage and the
// listeners run under it; it is taken before the metadata library's locks, never after them.
// The instance is created once under a mutex of its own, so any thread may be the first.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "mox/thread.h"
#include "storage/abs_alloc.h"
#include "storage/storage_listener.h"
#include "storage/storage_types.h"

namespace AbstractStorage {

class Service;
class Storage;

// One offered storage: the loaded service that offers it (not owned) and its name as the
// service listed it ("/user", "/hostfs", "facebook:", ...).
struct StorageInfo {
  Service* service;
  string name;
};

class StorageManager {
 public:
  // The manager; created over the built-in allocator (with a warning line) when none exists.
  // Null only when the process heap has no room for it.
  static StorageManager* GetInstance();
  // The manager; the first call creates it in memory from `alloc` and keeps `alloc` and `user`
  // for every later storage-layer block. When one exists it is returned and the arguments are
  // ignored. Null, with nothing kept, when `alloc` has no memory for the manager.
  static StorageManager* GetInstance(MemAllocator& alloc, void* user);
  // Destroys the manager (stopping and deleting services still loaded) and gives its memory
  // back; the next GetInstance creates a new one. No storage-layer object may outlive it.
  static void ReleaseInstance();

  // A block of the manager's allocator, or null.
  void* Malloc(unsigned size);
  void Free(void* p);

  // kStorageErrAlready when initialised. Otherwise drops every service, storage and listener,
  // starts the metadata library and returns its result; the manager counts as initialised
  // even when that failed.
  int Initialize();
  // kStorageErrAlready when not initialised. Otherwise unloads types 0 to 3, empties the lists,
  // stops the metadata library and returns its result.
  int Terminate();

  // Creates, starts and records the service of `type`, then announces its storages.
  // kStorageErrAlready when loaded; kStorageErrInvalid for an unknown type; a failed Start's
  // own code (the service is then destroyed).
  int Load(ServiceType type);
  // Detaches the service's storages, stops it and destroys it; kStorageErrNotFound when none.
  int Unload(ServiceType type);
  // Detaches the service's storages and announces what it finds now.
  int Update(ServiceType type);
  Service* get_service_instance(ServiceType type);

  // The storage of the first announced entry whose name occurs anywhere in `name`, made by its
  // service. *out is emptied first; kStorageErrNotFound when nothing is made.
  int GetStorage(const string& name, std::shared_ptr<Storage>* out);
  // The announced names, in order; always 0.
  int GetStorageNameList(std::vector<string>* list);
  // The first announced name that occurs anywhere in `path`; empty when none.
  string get_storage_name(const string& path);

  // kStorageErrAlready when registered already; kStorageErrNotFound when unregistering an
  // unknown one.
  int RegisterListener(StorageEventListener* listener);
  int UnregisterListener(const StorageEventListener* listener);
  int RegisterListener(ItemEventListener* listener);
  int UnregisterListener(const ItemEventListener* listener);

  // Records the storage `name` of the loaded service of `type` and tells the listeners; nothing
  // happens when no service of that type is loaded.
  void NotifyStorageAttached(const string& name, ServiceType type);
  // Tells the listeners and forgets the first entry named exactly `name`; nothing when none.
  void NotifyStorageDetached(const string& name);
  void NotifyCreate(const string& path, bool recursive);
  void NotifyWriteClose(const string& path);
  void NotifyRemove(const string& path, bool recursive);
  void NotifySetMetadata(const string& path);

 private:
  StorageManager();
  ~StorageManager();
  StorageManager(const StorageManager&) = delete;
  StorageManager& operator=(const StorageManager&) = delete;

  using Lock = mox::thread::ScopedLock<mox::thread::RMutex>;

  // Announces every storage that the service's NextStorage hands out.
  void announce_storages(Service* service);
  // Tells the listeners about and forgets every entry of the service.
  void detach_storages(Service* service);
  // Stops and destroys every loaded service, then empties the lists and frees their room.
  void drop_all();

  mox::thread::RMutex m_lock;
  std::vector<Service*> m_services;
  std::vector<StorageInfo> m_storages;
  std::vector<StorageEventListener*> m_storageListeners;
  std::vector<ItemEventListener*> m_itemListeners;
  MemAllocator* m_allocator;
  void* m_user;
  DefultAllocator m_defaultAllocator;
  bool m_initialized;

  static std::atomic<StorageManager*> m_instance;
};

}  // namespace AbstractStorage
