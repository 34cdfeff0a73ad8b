// What the storage manager tells its listeners: storages that come and go, and items created,
// written, removed or given metadata. The manager calls them under its lock, in registration
// order; it owns none of them.
#pragma once

#include "storage/abs_alloc.h"

namespace AbstractStorage {

class StorageEventListener {
 public:
  virtual ~StorageEventListener() = default;
  virtual void OnStorageAttached(const string& name) = 0;
  virtual void OnStorageDetached(const string& name) = 0;
};

// `recursive`: the operation made missing parent folders, or removed a whole tree.
class ItemEventListener {
 public:
  virtual ~ItemEventListener() = default;
  virtual void OnItemCreated(const string& path, bool recursive) = 0;
  virtual void OnItemWriteClosed(const string& path) = 0;
  virtual void OnItemRemoved(const string& path, bool recursive) = 0;
  virtual void OnItemMetadataSet(const string& path) = 0;
};

}  // namespace AbstractStorage
