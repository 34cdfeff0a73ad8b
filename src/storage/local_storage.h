// The local back end (service type 0): the storages "/user" and "/hostfs" of the device's own
// file system, whose folders are directories and whose contents are files. Every operation is a
// direct file or directory call on the caller's thread, followed by a notification to the
// storage manager when something was created, written or removed.
//
// Paths are confined: a path given to a storage, a content's new name and a path read from a
// record are normalised (runs of "/" made one, a closing "/" dropped) and must be the root or
// lie under it, with no "." or ".." component; names given to a folder are one component. Any
// other is refused with kStorageErrInvalid before anything is touched.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "mox/dir.h"
#include "mox/file.h"
#include "storage/item.h"
#include "storage/service.h"

namespace AbstractStorage {

struct LocalStorageInfo {
  string name;  // the root, "/user" or "/hostfs"
  bool sandBox;
};

class LocalService : public Service {
 public:
  LocalService() = default;
  ~LocalService() override;

  int Start() override;
  int Stop() override;
  // Lists "/user", then "/hostfs" (not checked for existence).
  int SearchStorage() override;
  ServiceType GetServiceType() const override { return kServiceLocal; }
  std::shared_ptr<Storage> create_storage_instance(const string& storageName) override;

  void append_storagelist(const string& name, bool sandBox);
  // The sandBox flag of the first root that occurs in `path`; false when none.
  bool isSandBoxRandomWord(const string& path);
  string& GetSandBoxRandomWord() { return m_sandBoxRandomWord; }

 private:
  std::vector<LocalStorageInfo> m_localStorages;
  string m_sandBoxRandomWord;
};

class LocalStorage : public Storage {
 public:
  explicit LocalStorage(const string& root) : Storage(root) {}

  // A storage has no record of its own.
  int writeExternal(std::shared_ptr<Content> target) override;
  int readExternal(std::shared_ptr<Content> source) override;
  uint64_t GetCapability() const override { return 0x00FC00000000001AULL; }
  int GetStat(Stat* out) const override;
  ServiceType GetService() const override { return kServiceLocal; }
  int GetRootFolder(std::shared_ptr<Folder>* out) override;
  int GetStorageSize(int* a, int* b, int* c) override;
  // Makes the missing directories (for a content: those above it; its file is made by Open).
  // kStorageErrAlready when the path exists.
  int CreateRecursive(const string& path, ItemType type, std::shared_ptr<Item>* out) override;
  int RemoveRecursive(const string& path) override;
  // 0 also for a path outside the root.
  int IsExist(const string& path) override;
  // kStorageErrWrongType for a missing path or one of the wrong kind.
  int GetItem(const string& path, std::shared_ptr<Item>* out) override;
  int GetForder(const string& path, std::shared_ptr<Folder>* out) override;
  int GetContent(const string& path, std::shared_ptr<Content>* out) override;
  // Writes a local folder's or content's record into `target`; kStorageErrInvalid for an item
  // of another service, kStorageErrNotImplemented for a storage.
  int Serialize(std::shared_ptr<Content> target, std::shared_ptr<Item> item) override;
  // Makes a local folder or content from a record; kStorageErrNotImplemented (*out untouched)
  // for a record that is not a local one.
  int Deserialize(std::shared_ptr<Content> source, std::shared_ptr<Item>* out) override;
  // Permission bits 0777 only.
  virtual int ChMod(const string& path, unsigned short mode);
};

class LocalFolder : public Folder {
 public:
  explicit LocalFolder(const string& path) : Folder(path) {}
  ~LocalFolder() override;

  // The record: "AbstractStorage", 0, 2, the path, each ended by a line feed.
  int writeExternal(std::shared_ptr<Content> target) override;
  int readExternal(std::shared_ptr<Content> source) override;
  uint64_t GetCapability() const override { return 0x0000003FC000007EULL; }
  int GetStat(Stat* out) const override;
  ServiceType GetService() const override { return kServiceLocal; }
  int Open(ItemType filter) override;
  int Close() override;
  // Entries of the filter's kind ("." and ".." included), then the directory reader's end
  // code; with kItemAny an entry neither directory nor file gives kStorageErrInvalid.
  int NextItem(std::shared_ptr<Item>* out) override;
  int Remove(bool recursive) override;
  int NewFolder(const string& name, std::shared_ptr<Folder>* out) override;
  int RemoveFolder(const string& name, bool recursive) override;
  // The file is made by the content's Open with the create flag.
  int NewContent(const string& name, std::shared_ptr<Content>* out) override;
  int RemoveContent(const string& name) override;

 private:
  ItemType m_filter = kItemAny;
  mox::Dir m_dir;
};

class LocalContent : public Content {
 public:
  // Takes the extension and the mime types of a path that is not empty.
  explicit LocalContent(const string& path);
  ~LocalContent() override;

  // The record: "AbstractStorage", 0, 3, the path, the extension, each ended by a line feed.
  int writeExternal(std::shared_ptr<Content> target) override;
  int readExternal(std::shared_ptr<Content> source) override;
  int ParseMetadata(Metadata* wanted, Metadata* result) override;
  uint64_t GetCapability() const override { return 0x0000000000037C5AULL; }
  int GetStat(Stat* out) const override;
  ServiceType GetService() const override { return kServiceLocal; }
  int Rename(const string& newPath) override;
  int Open(int flags, unsigned short mode) override;
  // Closes the file, then tells the manager: created when the last Open had the create flag,
  // written when it could write.
  int Close() override;
  // 0 with *got > 0; 0 with *got 0 at the end; the file layer's code on failure.
  int Read(void* buffer, int size, int* got) override;
  int Write(const void* buffer, int size, int* written) override;
  int SeekByte(long long offset, int whence, long long* position) override;
  int SeekTime(long long time, long long* position) override;
  int Flush() override;
  int Remove() override;

 private:
  void refill_mime_types(const string& path);

  mox::File::OpenArg m_openArg{1, nullptr, 0, 0};
  mox::LocalFile m_file;
};

// The status record from the file layer's (folders and contents alike).
void FillLocalStat(const mox::LocalFileStat& status, Stat* out);

}  // namespace AbstractStorage
