// The YouTube back end: the storage "youtube:" with the one folder "youtube:/me/" (the account of
// the access token), in which every new content is one video upload. SetMetadata, Open(0x201),
// Write the video in pieces, Close: the path then ends in the new video's id. A Close short of
// the announced size suspends the upload instead; the storage's Serialize saves it as a JSON
// record into another content (without the token), Deserialize rebuilds it, and SeekByte(0, 1)
// continues it from the byte the server asks for. Items run on the caller's thread and take no
// lock.
#pragma once

#include <cstdint>
#include <memory>

#include "json/json.h"
#include "storage/item.h"
#include "storage/service.h"

namespace AbstractStorage {

class YoutubeAPI;

class YoutubeService : public Service {
 public:
  int Start() override;
  int Stop() override;
  int SearchStorage() override;
  ServiceType GetServiceType() const override { return kServiceYoutube; }
  std::shared_ptr<Storage> create_storage_instance(const string& storageName) override;
};

class YoutubeStorage : public Storage {
 public:
  // The most a suspended-upload record may hold.
  static constexpr size_t kRecordMax = 64 * 1024;

  explicit YoutubeStorage(const string& name) : Storage(name) {}

  uint64_t GetCapability() const override { return 0x0180000000000000ULL; }
  int GetStat(Stat* out) const override;
  ServiceType GetService() const override { return kServiceYoutube; }
  int GetRootFolder(std::shared_ptr<Folder>* out) override;
  int GetStorageSize(int* a, int* b, int* c) override;
  int CreateRecursive(const string& path, ItemType type, std::shared_ptr<Item>* out) override;
  int RemoveRecursive(const string& path) override;
  int IsExist(const string&) override { return 0; }
  int GetItem(const string& path, std::shared_ptr<Item>* out) override;
  int GetForder(const string& path, std::shared_ptr<Folder>* out) override;
  int GetContent(const string& path, std::shared_ptr<Content>* out) override;
  int Serialize(std::shared_ptr<Content> target, std::shared_ptr<Item> item) override;
  int Deserialize(std::shared_ptr<Content> source, std::shared_ptr<Item>* out) override;
};

class YoutubeFolder : public Folder {
 public:
  explicit YoutubeFolder(const string& path) : Folder(path) {}

  uint64_t GetCapability() const override { return 0x0000001000000000ULL; }
  int GetStat(Stat* out) const override;
  ServiceType GetService() const override { return kServiceYoutube; }
  int Open(ItemType filter) override;
  int Close() override;
  int NextItem(std::shared_ptr<Item>* out) override;
  int Remove(bool recursive) override;
  int NewFolder(const string& name, std::shared_ptr<Folder>* out) override;
  int RemoveFolder(const string& name, bool recursive) override;
  int NewContent(const string& name, std::shared_ptr<Content>* out) override;
  int RemoveContent(const string& name) override;
};

class YoutubeContent : public Content {
 public:
  YoutubeContent(const string& path, bool completed);
  ~YoutubeContent() override;

  // The suspended-upload record: {"metadata":{…},"service":2,"type":3}.
  int writeExternal(std::shared_ptr<Content> target) override;
  int readExternal(std::shared_ptr<Content> source) override;
  int ParseMetadata(Metadata* wanted, Metadata* result) override;
  int SetMetadata(Metadata* md) override;
  uint64_t GetCapability() const override { return 0x0000000000006C0AULL; }
  int GetStat(Stat* out) const override;
  ServiceType GetService() const override { return kServiceYoutube; }
  int Rename(const string& newPath) override;
  int Open(int flags, unsigned short mode) override;
  // Completes the upload, or suspends it when fewer bytes than announced were written.
  int Close() override;
  int Read(void* buffer, int size, int* got) override;
  int Write(const void* buffer, int size, int* written) override;
  // Only (0, 1): continues a suspended upload; *position is the first byte to write next.
  int SeekByte(long long offset, int whence, long long* position) override;
  int SeekTime(long long time, long long* position) override;
  int Flush() override;
  int Remove() override;

  bool completed() const { return m_completed; }
  bool hasClient() const { return m_client != nullptr; }

 private:
  // The member `key`, inserted as null when absent (a saved record shows what was read).
  const quv::Json::Value& member(const char* key);
  string text(const char* key);
  int64_t integer(const char* key);
  void setText(const char* key, const string& value);

  bool m_completed;
  quv::Json::Value m_metadata;
  YoutubeAPI* m_client;  // null when the storage heap could not supply it
};

// The whole text of a content: read-only open (its result ignored), pieces of at most 511 bytes
// each kept up to its first NUL, close. False when the text grows past `max` bytes.
bool ReadWholeContent(const std::shared_ptr<Content>& source, size_t max, string* text);

}  // namespace AbstractStorage
