// The Twitter back end: the storage "twitter:" with its one folder "twitter:/me/", in which every
// new content is one tweet. The caller gives the content the four OAuth credentials, the status
// text and the picture's name, size and type as metadata, opens it with 0x201, writes the
// picture, and closes it: Close posts the tweet (TwitterAPI) and appends its id to the content's
// path. Items run on the caller's thread, take no lock and send no notifications.
#pragma once

#include <cstdint>
#include <memory>

#include "storage/facebook/facebook.h"
#include "storage/item.h"
#include "storage/service.h"

namespace AbstractStorage {

class TwitterAPI;

class TwitterService : public Service {
 public:
  int Start() override;
  int Stop() override;
  int SearchStorage() override;
  ServiceType GetServiceType() const override { return kServiceTwitter; }
  std::shared_ptr<Storage> create_storage_instance(const string& storageName) override;
};

class TwitterStorage : public Storage {
 public:
  explicit TwitterStorage(const string& name) : Storage(name) {}

  uint64_t GetCapability() const override { return 0x0180000000000000ULL; }
  int GetStat(Stat* out) const override;
  ServiceType GetService() const override { return kServiceTwitter; }
  int GetRootFolder(std::shared_ptr<Folder>* out) override;
  int GetStorageSize(int* a, int* b, int* c) override;
  int CreateRecursive(const string& path, ItemType type, std::shared_ptr<Item>* out) override;
  int RemoveRecursive(const string& path) override;
  // 0 for every path: nothing posted can be looked up.
  int IsExist(const string& path) override;
  // "twitter:/me" exactly gives a new folder "twitter:/me/"; any other path kStorageErrNotFound.
  int GetItem(const string& path, std::shared_ptr<Item>* out) override;
  int GetForder(const string& path, std::shared_ptr<Folder>* out) override;
  int GetContent(const string& path, std::shared_ptr<Content>* out) override;
  int Serialize(std::shared_ptr<Content> target, std::shared_ptr<Item> item) override;
  int Deserialize(std::shared_ptr<Content> source, std::shared_ptr<Item>* out) override;
};

class TwitterFolder : public Folder {
 public:
  // The flag is not used.
  TwitterFolder(const string& path, bool exists);

  uint64_t GetCapability() const override { return 0x0000001000000000ULL; }
  int GetStat(Stat* out) const override;
  ServiceType GetService() const override { return kServiceTwitter; }
  int Open(ItemType filter) override;
  int Close() override;
  int NextItem(std::shared_ptr<Item>* out) override;
  int Remove(bool recursive) override;
  int NewFolder(const string& name, std::shared_ptr<Folder>* out) override;
  int RemoveFolder(const string& name, bool recursive) override;
  // A new tweet in this folder; the name is not used.
  int NewContent(const string& name, std::shared_ptr<Content>* out) override;
  int RemoveContent(const string& name) override;
};

class TwitterContent : public Content {
 public:
  explicit TwitterContent(const string& path);
  ~TwitterContent() override;

  int writeExternal(std::shared_ptr<Content> target) override;
  int readExternal(std::shared_ptr<Content> source) override;
  int ParseMetadata(Metadata* wanted, Metadata* result) override;
  int SetMetadata(Metadata* md) override;
  uint64_t GetCapability() const override { return 0x0000000000006C0AULL; }
  int GetStat(Stat* out) const override;
  ServiceType GetService() const override { return kServiceTwitter; }
  int Rename(const string& newPath) override;
  // 0x201 only; sends the status, or the picture request's head.
  int Open(int flags, unsigned short mode) override;
  // Posts the tweet; its id (decimal digits) then ends the path.
  int Close() override;
  int Read(void* buffer, int size, int* got) override;
  int Write(const void* buffer, int size, int* written) override;
  int SeekByte(long long offset, int whence, long long* position) override;
  int SeekTime(long long time, long long* position) override;
  int Flush() override;
  int Remove() override;

  bool done() const { return m_done; }

 private:
  bool m_done = false;
  FacebookProperties m_metadata;
  TwitterAPI* m_client;  // null when the storage heap could not supply it
};

}  // namespace AbstractStorage
