/*
 * Implements the process-wide storage manager, which is created once under a plain mutex and
 * published through an atomic pointer. It holds the loaded services, the storages they announce
 * and two listener lists, all read and changed under one recursive lock that its own methods take
 * again when they call each other. Load starts a service and moves its NextStorage names into the
 * storage list, telling storage listeners. Unload and Update tell them of each detached entry
 * before removing it. The Abs* functions send storage-layer allocation through the instance's
 * allocator, with malloc and free when none was given.
 */
#include "storage/storage_manager.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#include "platform/log.h"
#include "storage/item.h"
#include "storage/metadata/metadata_reader_writer.h"
#include "storage/service.h"
#include "storage/storage_result.h"

namespace AbstractStorage {
namespace {

// Guards the creation and destruction of the instance. Constant-initialised, so it outlives
// every static object that may still use the layer at exit.
std::mutex g_instanceMutex;

// Index loops: a listener may register or unregister listeners while it is being called.
template <typename L, typename F>
void Tell(std::vector<L*>& listeners, F call) {
  // size() is read again on every pass, so a listener appended during a call is told too.
  for (size_t i = 0; i < listeners.size(); ++i) call(listeners[i]);
}

template <typename V>
void Release(V& list) {
  // Swapping with an empty vector also frees the capacity, which clear() would keep.
  V().swap(list);
}

}  // namespace

std::atomic<StorageManager*> StorageManager::m_instance{nullptr};

void* DefultAllocator::allocate(unsigned size, void*) {
  return std::malloc(size);
}

void DefultAllocator::deallocate(void* p, void*) {
  std::free(p);
}

void* AbsMalloc(unsigned size) {
  // Going through GetInstance means the first allocation creates a manager over the built-in
  // allocator if none exists yet.
  StorageManager* manager = StorageManager::GetInstance();
  void* p = manager != nullptr ? manager->Malloc(size) : nullptr;
  if (p == nullptr) platform::Printf("FATAL:NOMEM AbstractStorage Allocator\n");
  return p;
}

void AbsFree(void* p) {
  StorageManager* manager = StorageManager::GetInstance();
  if (manager != nullptr) manager->Free(p);
}

void AbsOutOfMemory(bool print) {
  if (print) platform::Printf("FATAL:NOMEM AbstractStorage Allocator\n");
  platform::FlushOutput();
  // Output is flushed first so the message is not lost to the abort.
  std::abort();
}

StorageManager::StorageManager()
    : m_lock("QuvStorageManagerCsLock", 0),
      m_allocator(nullptr),
      m_user(nullptr),
      m_initialized(false) {}

StorageManager::~StorageManager() {
  // The names go back to the allocator while every member that Free reads is alive.
  drop_all();
}

StorageManager* StorageManager::GetInstance() {
  // The acquire load lets later callers skip the mutex; the relaxed load under the mutex is enough
  // because the mutex orders it after any earlier store.
  StorageManager* manager = m_instance.load(std::memory_order_acquire);
  if (manager != nullptr) return manager;
  std::lock_guard<std::mutex> guard(g_instanceMutex);
  manager = m_instance.load(std::memory_order_relaxed);
  if (manager != nullptr) return manager;
  platform::Printf("[%s]WARNING:Undefined Memory Allocator\n", "GetInstance");
  // No allocator is kept here, so ReleaseInstance frees this one with operator delete.
  manager = new (std::nothrow) StorageManager();
  m_instance.store(manager, std::memory_order_release);
  return manager;
}

StorageManager* StorageManager::GetInstance(MemAllocator& alloc, void* user) {
  StorageManager* manager = m_instance.load(std::memory_order_acquire);
  if (manager != nullptr) return manager;
  std::lock_guard<std::mutex> guard(g_instanceMutex);
  manager = m_instance.load(std::memory_order_relaxed);
  if (manager != nullptr) return manager;
  // A null block stores no instance, so a later call can try again.
  void* memory = alloc.allocate(sizeof(StorageManager), user);
  if (memory == nullptr) return nullptr;
  manager = new (memory) StorageManager();
  // These are set before publishing, so no thread can see the instance without its allocator.
  manager->m_allocator = &alloc;
  manager->m_user = user;
  m_instance.store(manager, std::memory_order_release);
  return manager;
}

void StorageManager::ReleaseInstance() {
  std::lock_guard<std::mutex> guard(g_instanceMutex);
  StorageManager* manager = m_instance.load(std::memory_order_relaxed);
  if (manager == nullptr) return;
  // These are copied out because the members are gone once the destructor has run.
  MemAllocator* alloc = manager->m_allocator;
  void* user = manager->m_user;
  // The destructor gives the names back through this instance, so it stays recorded until then.
  manager->~StorageManager();
  m_instance.store(nullptr, std::memory_order_release);
  if (alloc != nullptr) {
    alloc->deallocate(manager, user);
  } else {
    ::operator delete(manager);
  }
}

void* StorageManager::Malloc(unsigned size) {
  MemAllocator* alloc = m_allocator != nullptr ? m_allocator : &m_defaultAllocator;
  return alloc->allocate(size, m_user);
}

void StorageManager::Free(void* p) {
  MemAllocator* alloc = m_allocator != nullptr ? m_allocator : &m_defaultAllocator;
  alloc->deallocate(p, m_user);
}

void StorageManager::drop_all() {
  // Services loaded before Initialize, or still loaded when the manager goes, are not leaked.
  for (Service* service : m_services) {
    service->Stop();
    Service::UnLoad(service);
  }
  Release(m_services);
  Release(m_storages);
  Release(m_storageListeners);
  Release(m_itemListeners);
}

int StorageManager::Initialize() {
  Lock lock(m_lock);
  if (m_initialized) return kStorageErrAlready;
  // Listeners registered and services loaded before Initialize are dropped here.
  drop_all();
  int result = quvMetadataReaderWriter::initialize();
  m_initialized = true;
  return result;
}

int StorageManager::Terminate() {
  Lock lock(m_lock);
  if (!m_initialized) return kStorageErrAlready;
  // Unload takes the recursive lock again on this thread; a type that is not loaded just returns
  // kStorageErrNotFound.
  for (ServiceType type : {kServiceLocal, kServiceFacebook, kServiceYoutube, kServiceTwitter}) {
    Unload(type);
  }
  drop_all();
  int result = quvMetadataReaderWriter::finalize();
  m_initialized = false;
  return result;
}

Service* StorageManager::get_service_instance(ServiceType type) {
  Lock lock(m_lock);
  for (Service* service : m_services) {
    if (service->GetServiceType() == type) return service;
  }
  return nullptr;
}

void StorageManager::announce_storages(Service* service) {
  string name;
  while (service->NextStorage(name) == 0) {
    m_storages.push_back(StorageInfo{service, name});
    // The entry is recorded before listeners hear of it, so a listener that calls GetStorage for
    // the name finds it.
    Tell(m_storageListeners, [&](StorageEventListener* l) { l->OnStorageAttached(name); });
  }
}

void StorageManager::detach_storages(Service* service) {
  for (size_t i = 0; i < m_storages.size();) {
    if (m_storages[i].service != service) {
      ++i;
      continue;
    }
    // A copy: a listener may change the list while it is told.
    string name = m_storages[i].name;
    Tell(m_storageListeners, [&](StorageEventListener* l) { l->OnStorageDetached(name); });
    // The entry is erased only if it is still at index i unchanged, since a listener may have
    // moved it; i is not advanced either way, so whatever now sits there is examined next.
    if (i < m_storages.size() && m_storages[i].service == service && m_storages[i].name == name) {
      m_storages.erase(m_storages.begin() + std::ptrdiff_t(i));
    }
  }
}

int StorageManager::Load(ServiceType type) {
  Lock lock(m_lock);
  // The lock is held from this check to the push below, so two racing Loads cannot both add a
  // service of one type.
  if (get_service_instance(type) != nullptr) return kStorageErrAlready;
  Service* service = Service::Load(type);
  if (service == nullptr) return kStorageErrInvalid;
  int result = service->Start();
  if (result < 0) {
    Service::UnLoad(service);
    return result;
  }
  // The service is recorded before its storages are announced, so a listener calling
  // NotifyStorageAttached for this type finds it.
  m_services.push_back(service);
  service->SearchStorage();
  announce_storages(service);
  return kStorageOk;
}

int StorageManager::Unload(ServiceType type) {
  Lock lock(m_lock);
  for (size_t i = 0; i < m_services.size(); ++i) {
    Service* service = m_services[i];
    if (service->GetServiceType() != type) continue;
    // The service leaves the list before the detach notices, so listeners no longer find it
    // through get_service_instance.
    m_services.erase(m_services.begin() + std::ptrdiff_t(i));
    service->Stop();
    detach_storages(service);
    Service::UnLoad(service);
    return kStorageOk;
  }
  return kStorageErrNotFound;
}

int StorageManager::Update(ServiceType type) {
  Lock lock(m_lock);
  Service* service = get_service_instance(type);
  if (service == nullptr) return kStorageErrNotFound;
  // Storages still offered are reported as detached and then attached again.
  detach_storages(service);
  service->SearchStorage();
  announce_storages(service);
  return kStorageOk;
}

int StorageManager::GetStorage(const string& name, std::shared_ptr<Storage>* out) {
  Lock lock(m_lock);
  if (out == nullptr) return kStorageErrNotFound;
  out->reset();
  for (const StorageInfo& info : m_storages) {
    if (name.find(info.name) == string::npos) continue;
    // The whole requested name is passed on, and the service matches it again against its own
    // list; only *out decides the result.
    info.service->CreateStorage(name, out);
    break;
  }
  return *out ? kStorageOk : kStorageErrNotFound;
}

int StorageManager::GetStorageNameList(std::vector<string>* list) {
  Lock lock(m_lock);
  // `list` must not be null.
  list->clear();
  for (const StorageInfo& info : m_storages) list->push_back(info.name);
  return kStorageOk;
}

string StorageManager::get_storage_name(const string& path) {
  Lock lock(m_lock);
  for (const StorageInfo& info : m_storages) {
    if (path.find(info.name) != string::npos) return info.name;
  }
  return string();
}

namespace {

template <typename L>
int Register(std::vector<L*>& list, L* listener) {
  for (L* l : list) {
    // Duplicates are refused, so a listener hears each event once.
    if (l == listener) return kStorageErrAlready;
  }
  list.push_back(listener);
  return kStorageOk;
}

template <typename L>
int Unregister(std::vector<L*>& list, const L* listener) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] != listener) continue;
    list.erase(list.begin() + std::ptrdiff_t(i));
    return kStorageOk;
  }
  return kStorageErrNotFound;
}

}  // namespace

int StorageManager::RegisterListener(StorageEventListener* listener) {
  Lock lock(m_lock);
  return Register(m_storageListeners, listener);
}

int StorageManager::UnregisterListener(const StorageEventListener* listener) {
  Lock lock(m_lock);
  return Unregister(m_storageListeners, listener);
}

int StorageManager::RegisterListener(ItemEventListener* listener) {
  Lock lock(m_lock);
  return Register(m_itemListeners, listener);
}

int StorageManager::UnregisterListener(const ItemEventListener* listener) {
  Lock lock(m_lock);
  return Unregister(m_itemListeners, listener);
}

void StorageManager::NotifyStorageAttached(const string& name, ServiceType type) {
  Lock lock(m_lock);
  // An entry without a service could never be looked up or detached.
  Service* service = get_service_instance(type);
  if (service == nullptr) return;
  m_storages.push_back(StorageInfo{service, name});
  // Listeners get a string owned here rather than the caller's reference.
  string copy = name;
  Tell(m_storageListeners, [&](StorageEventListener* l) { l->OnStorageAttached(copy); });
}

void StorageManager::NotifyStorageDetached(const string& name) {
  Lock lock(m_lock);
  for (size_t i = 0; i < m_storages.size(); ++i) {
    if (m_storages[i].name != name) continue;
    // `name` may be the caller's reference to the very entry being removed, so the notices and the
    // search below use this copy.
    string copy = name;
    Tell(m_storageListeners, [&](StorageEventListener* l) { l->OnStorageDetached(copy); });
    // The search runs again because the listeners may have moved the entry; only the first match
    // is removed.
    for (size_t j = 0; j < m_storages.size(); ++j) {
      if (m_storages[j].name == copy) {
        m_storages.erase(m_storages.begin() + std::ptrdiff_t(j));
        break;
      }
    }
    return;
  }
}

void StorageManager::NotifyCreate(const string& path, bool recursive) {
  Lock lock(m_lock);
  // Item notices change no list, yet they hold the lock so they never run while a listener list is
  // changing.
  Tell(m_itemListeners, [&](ItemEventListener* l) { l->OnItemCreated(path, recursive); });
}

void StorageManager::NotifyWriteClose(const string& path) {
  Lock lock(m_lock);
  Tell(m_itemListeners, [&](ItemEventListener* l) { l->OnItemWriteClosed(path); });
}

void StorageManager::NotifyRemove(const string& path, bool recursive) {
  Lock lock(m_lock);
  Tell(m_itemListeners, [&](ItemEventListener* l) { l->OnItemRemoved(path, recursive); });
}

void StorageManager::NotifySetMetadata(const string& path) {
  Lock lock(m_lock);
  Tell(m_itemListeners, [&](ItemEventListener* l) { l->OnItemMetadataSet(path); });
}

}  // namespace AbstractStorage
