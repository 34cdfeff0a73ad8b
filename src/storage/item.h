// The item model: everything a storage offers is an item named by a path (a storage name such
// as "facebook:" or "/user", then the path inside the storage). Storage, Folder and Content are
// the abstract classes that every back end derives from; what a back end does not override
// answers kStorageErrNotImplemented. Items live in the storage layer's allocator and are handed
// out in std::shared_ptr. An item serves one thread at a time and takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "storage/abs_alloc.h"
#include "storage/storage_types.h"

namespace quvMetadataReaderWriter {
class Metadata;
}

namespace AbstractStorage {

using quvMetadataReaderWriter::Metadata;

class Content;
class Folder;

// An item that can be written into a content as a record and read back from one.
class Serializable {
 public:
  virtual ~Serializable() = default;
  virtual int writeExternal(std::shared_ptr<Content> target) = 0;
  virtual int readExternal(std::shared_ptr<Content> source) = 0;
};

class Item : public Serializable {
 public:
  explicit Item(const string& path);
  ~Item() override;

  // Items are allocated in the storage layer's allocator; without memory the process ends
  // with the allocator's out-of-memory line.
  static void* operator new(std::size_t size);
  static void operator delete(void* p);

  int writeExternal(std::shared_ptr<Content> target) override;
  int readExternal(std::shared_ptr<Content> source) override;
  virtual int ParseMetadata(Metadata* wanted, Metadata* result);
  virtual int SetMetadata(Metadata* metadata);
  virtual int GetThumbnail(std::shared_ptr<Content>* out) const;
  virtual int CreateThumbnail(void* source, std::shared_ptr<Content>* out) const;
  virtual uint64_t GetCapability() const = 0;
  virtual int GetStat(Stat* out) const = 0;
  virtual ItemType GetType() const = 0;
  virtual ServiceType GetService() const = 0;
  virtual string GetPathName();
  // The first announced storage name that occurs in the path; empty when none.
  virtual string GetStorageName();
  // A storage: its whole path. A folder: its last component with the closing "/" ("me/" of
  // "facebook:/me/"), or "/" when only the first character precedes it ("/" of "/user/");
  // empty for an empty path. A content: the text after the last "/".
  virtual string GetName();
  virtual int Rename(const string& newPath);

  // The last component of a path, one closing "/" ignored ("c" of "a/b/c/").
  static string GetName(const string& path);
  // Replace the field `key` of `m` with a string (type 2) or a 64-bit integer (type 0).
  static void set_meta(Metadata& m, const string& key, const string& value);
  static void set_meta(Metadata& m, const string& key, unsigned long long value);

 protected:
  string m_path;
};

class Storage : public Item {
 public:
  explicit Storage(const string& path);

  ItemType GetType() const override { return kItemStorage; }
  virtual int GetRootFolder(std::shared_ptr<Folder>* out) = 0;
  virtual int GetStorageSize(int* a, int* b, int* c) = 0;
  virtual int CreateRecursive(const string& path, ItemType type, std::shared_ptr<Item>* out) = 0;
  virtual int RemoveRecursive(const string& path) = 0;
  // 1 when the path exists, else 0.
  virtual int IsExist(const string& path) = 0;
  virtual int GetItem(const string& path, std::shared_ptr<Item>* out) = 0;
  virtual int GetForder(const string& path, std::shared_ptr<Folder>* out) = 0;
  virtual int GetContent(const string& path, std::shared_ptr<Content>* out) = 0;
  virtual int Serialize(std::shared_ptr<Content> target, std::shared_ptr<Item> item) = 0;
  virtual int Deserialize(std::shared_ptr<Content> source, std::shared_ptr<Item>* out) = 0;
};

class Folder : public Item {
 public:
  // A path that is not empty gets a closing "/" when it has none.
  explicit Folder(const string& path);

  ItemType GetType() const override { return kItemFolder; }
  // Starts a listing of the entries of `filter` (kItemAny: folders and contents).
  virtual int Open(ItemType filter) = 0;
  virtual int Close() = 0;
  virtual int NextItem(std::shared_ptr<Item>* out) = 0;
  virtual int Remove(bool recursive) = 0;
  virtual int NewFolder(const string& name, std::shared_ptr<Folder>* out) = 0;
  virtual int RemoveFolder(const string& name, bool recursive) = 0;
  virtual int NewContent(const string& name, std::shared_ptr<Content>* out) = 0;
  virtual int RemoveContent(const string& name) = 0;
};

class Content : public Item {
 public:
  // The extension and the mime types start empty; the back ends fill them.
  explicit Content(const string& path);
  ~Content() override;

  ItemType GetType() const override { return kItemContent; }
  // Tells the manager's listeners that the old path was removed and the new one created, and
  // takes the new path; 0. Back ends that rename a real object do that first.
  int Rename(const string& newPath) override;
  // `flags` are the platform's open flags (0x1 write only, 0x2 read and write, 0x200 create,
  // 0x400 truncate; 0 read only); `mode` the permission bits of a created object.
  virtual int Open(int flags, unsigned short mode) = 0;
  virtual int Close() = 0;
  virtual int Read(void* buffer, int size, int* got) = 0;
  virtual int Write(const void* buffer, int size, int* written) = 0;
  virtual int SeekByte(long long offset, int whence, long long* position) = 0;
  virtual int SeekTime(long long time, long long* position) = 0;
  virtual int Flush() = 0;
  virtual int Remove() = 0;
  virtual std::vector<unsigned int> GetMimeTypes();

  // The text after the last "." of the path, whatever component it is in ("d/file" of
  // "dir.d/file"); empty when there is no ".".
  static string GetExtension(const string& path);

 protected:
  string m_extension;
  std::vector<uint32_t, StlAlloc<uint32_t>> m_mimeTypes;
};

}  // namespace AbstractStorage
