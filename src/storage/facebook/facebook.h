// The Facebook back end: the storage "facebook:", whose folders are the user ("facebook:/me/")
// and the user's albums, and whose contents are photos and videos. Every item's path ends in its
// Graph id; every question about an item is a Graph request (FacebookAPI). A new content made in
// a folder is an upload: SetMetadata, Open(0x201), Write, Close, then its path ends in the new
// id. Items run on the caller's thread, take no lock and send no item notifications.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "json/json.h"
#include "storage/facebook/graph_answer.h"
#include "storage/item.h"
#include "storage/service.h"

namespace AbstractStorage {

class FacebookAPI;

// The settings an item keeps (access token, file name, title, ...), filled by SetMetadata:
// each field replaces the member of its key. Absent keys read as "", 0 and false. The secrets
// (the access token, or the keys given: a list ending in null) are wiped when replaced or
// destroyed.
class FacebookProperties {
 public:
  FacebookProperties();
  explicit FacebookProperties(const char* const* secrets);
  ~FacebookProperties();
  FacebookProperties(const FacebookProperties&) = delete;
  FacebookProperties& operator=(const FacebookProperties&) = delete;

  // Copies every field of `md`; the keys set are appended to `keys` when given.
  void Fill(Metadata* md, std::vector<string>* keys = nullptr);
  string Text(const char* key) const;
  int64_t Integer(const char* key) const;
  void SetUnsigned(const char* key, uint64_t value);
  void SetText(const char* key, const string& value);
  // Empties `list`, then appends the media-type id of the "content_type" text when it is known.
  void MimeTypes(std::vector<uint32_t, StlAlloc<uint32_t>>* list) const;

 private:
  const char* const* m_secrets;
  quv::Json::Value m_object;
};

class FacebookService : public Service {
 public:
  int Start() override;
  int Stop() override;
  int SearchStorage() override;
  ServiceType GetServiceType() const override { return kServiceFacebook; }
  std::shared_ptr<Storage> create_storage_instance(const string& storageName) override;
};

class FacebookStorage : public Storage {
 public:
  explicit FacebookStorage(const string& name) : Storage(name) {}

  int SetMetadata(Metadata* md) override;
  uint64_t GetCapability() const override { return 0x03C4000000000008ULL; }
  int GetStat(Stat* out) const override;
  ServiceType GetService() const override { return kServiceFacebook; }
  int GetRootFolder(std::shared_ptr<Folder>* out) override;
  int GetStorageSize(int* a, int* b, int* c) override;
  int CreateRecursive(const string& path, ItemType type, std::shared_ptr<Item>* out) override;
  int RemoveRecursive(const string& path) override;
  int IsExist(const string& path) override;
  int GetItem(const string& path, std::shared_ptr<Item>* out) override;
  int GetForder(const string& path, std::shared_ptr<Folder>* out) override;
  int GetContent(const string& path, std::shared_ptr<Content>* out) override;
  int Serialize(std::shared_ptr<Content> target, std::shared_ptr<Item> item) override;
  int Deserialize(std::shared_ptr<Content> source, std::shared_ptr<Item>* out) override;

 private:
  // Reads the object of `path`; *folder tells what it is.
  int classify(const string& path, bool* folder);

  FacebookProperties m_properties;
};

class FacebookFolder : public Folder {
 public:
  FacebookFolder(const string& path, bool exists);
  ~FacebookFolder() override;

  int writeExternal(std::shared_ptr<Content> target) override;
  int readExternal(std::shared_ptr<Content> source) override;
  int ParseMetadata(Metadata* wanted, Metadata* result) override;
  int SetMetadata(Metadata* md) override;
  uint64_t GetCapability() const override { return 0x0000003FC000007EULL; }
  int GetStat(Stat* out) const override;
  ServiceType GetService() const override { return kServiceFacebook; }
  int Open(ItemType filter) override;
  int Close() override;
  int NextItem(std::shared_ptr<Item>* out) override;
  int Remove(bool recursive) override;
  int NewFolder(const string& name, std::shared_ptr<Folder>* out) override;
  int RemoveFolder(const string& name, bool recursive) override;
  int NewContent(const string& name, std::shared_ptr<Content>* out) override;
  int RemoveContent(const string& name) override;

  int create_album();
  bool exists() const { return m_exists; }

 private:
  bool m_exists;
  uint32_t m_cursor = 0;
  FacebookProperties m_properties;
  std::vector<FacebookFolderEntry> m_entries;
};

class FacebookContent : public Content {
 public:
  FacebookContent(const string& path, bool exists);
  ~FacebookContent() override;

  int writeExternal(std::shared_ptr<Content> target) override;
  int readExternal(std::shared_ptr<Content> source) override;
  int ParseMetadata(Metadata* wanted, Metadata* result) override;
  int SetMetadata(Metadata* md) override;
  uint64_t GetCapability() const override { return 0x0000000000037C5AULL; }
  int GetStat(Stat* out) const override;
  ServiceType GetService() const override { return kServiceFacebook; }
  int Rename(const string& newPath) override;
  int Open(int flags, unsigned short mode) override;
  int Close() override;
  int Read(void* buffer, int size, int* got) override;
  int Write(const void* buffer, int size, int* written) override;
  int SeekByte(long long offset, int whence, long long* position) override;
  int SeekTime(long long time, long long* position) override;
  int Flush() override;
  int Remove() override;

  bool exists() const { return m_exists; }

 private:
  bool m_exists;
  FacebookProperties m_properties;
  FacebookAPI* m_client;  // null when the storage heap could not supply it
};

// One object read with a short-lived client: 0 with the parsed answer of status 200; the
// client's error, kStorageErrRequest for another status, or the parser's code.
int ReadGraphObject(const string& token, const string& id, quv::Json::Value* object,
                    FacebookAPI* client = nullptr);

}  // namespace AbstractStorage
