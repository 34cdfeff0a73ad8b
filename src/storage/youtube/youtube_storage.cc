// The service, the storage "youtube:" and its one folder "youtube:/me/"; the storage saves and
// rebuilds suspended uploads.
#include <cstring>

#include "json/json.h"
#include "platform/log.h"
#include "storage/storage_result.h"
#include "storage/youtube/youtube.h"

namespace AbstractStorage {

namespace {
// The single storage name that SearchStorage reports.
constexpr char kStorageName[] = "youtube:";
// Paths are compared exactly, so "youtube:/me/" with a trailing slash is not found. The folder
// built here still reports its path with the slash.
constexpr char kFolderPath[] = "youtube:/me";
// Each Read asks for at most this many bytes. The buffer has one byte more for the terminator.
constexpr size_t kPiece = 511;

// Integer values keep their low 32 bits; any other type gives 0, so a quoted "2" as the service
// never matches.
uint32_t LowBits(const quv::Json::Value& v) {
  if (v.getType() == quv::Json::kInteger || v.getType() == quv::Json::kUInteger) {
    return uint32_t(v.getUInteger());
  }
  return 0;
}
}  // namespace

// A null source counts as fitting and yields empty text, which the JSON parser then refuses as a
// syntax error. Text over max is dropped whole and reported as false, so a partial record is never
// parsed.
bool ReadWholeContent(const std::shared_ptr<Content>& source, size_t max, string* text) {
  text->clear();
  if (!source) return true;
  // A source that cannot be opened delivers no text, which the parser then refuses.
  source->Open(0, 0);
  bool fits = true;
  for (;;) {
    char piece[kPiece + 1];
    int got = 0;
    // Reading stops at the first error or empty read. A count above kPiece is refused too, because
    // the terminator written next would fall outside the buffer.
    if (source->Read(piece, int(kPiece), &got) != 0 || got <= 0 || size_t(got) > kPiece) break;
    piece[got] = '\0';
    // strlen cuts the piece at its first NUL, so any bytes after a NUL in that piece are left out
    // of the text.
    size_t n = strlen(piece);
    if (text->size() + n > max) {
      fits = false;
      break;
    }
    text->append(piece, n);
  }
  source->Close();
  if (!fits) text->clear();
  return fits;
}

// Starting a started service, or stopping a stopped one, is refused before the base class is
// reached.
int YoutubeService::Start() {
  if (m_started) return kStorageErrInvalid;
  return Service::Start();
}

int YoutubeService::Stop() {
  if (!m_started) return kStorageErrInvalid;
  return Service::Stop();
}

// The list is rebuilt with one name each time, and the cursor goes back to its start.
int YoutubeService::SearchStorage() {
  m_storageNames.clear();
  m_storageNames.push_back(string(kStorageName));
  m_cursor = 0;
  return 0;
}

std::shared_ptr<Storage> YoutubeService::create_storage_instance(const string& storageName) {
  return std::shared_ptr<Storage>(new YoutubeStorage(storageName));
}

int YoutubeStorage::GetStat(Stat*) const {
  return kStorageErrNotImplemented;
}

int YoutubeStorage::GetRootFolder(std::shared_ptr<Folder>*) {
  return kStorageErrNotImplemented;
}

int YoutubeStorage::GetStorageSize(int*, int*, int*) {
  return kStorageErrNotImplemented;
}

int YoutubeStorage::CreateRecursive(const string&, ItemType, std::shared_ptr<Item>*) {
  return kStorageErrNotImplemented;
}

int YoutubeStorage::RemoveRecursive(const string&) {
  return kStorageErrNotImplemented;
}

int YoutubeStorage::GetItem(const string& path, std::shared_ptr<Item>* out) {
  if (path != kFolderPath) return kStorageErrNotFound;
  *out = std::shared_ptr<Item>(new YoutubeFolder(path));
  return 0;
}

int YoutubeStorage::GetForder(const string& path, std::shared_ptr<Folder>* out) {
  if (path != kFolderPath) return kStorageErrNotFound;
  *out = std::shared_ptr<Folder>(new YoutubeFolder(path));
  return 0;
}

int YoutubeStorage::GetContent(const string&, std::shared_ptr<Content>*) {
  return kStorageErrNotImplemented;
}

// An item of another service answers kStorageErrAlready, and a YouTube folder answers
// kStorageErrNotImplemented; only contents write records.
int YoutubeStorage::Serialize(std::shared_ptr<Content> target, std::shared_ptr<Item> item) {
  if (!item || item->GetService() != kServiceYoutube) return kStorageErrAlready;
  if (item->GetType() != kItemContent) return kStorageErrNotImplemented;
  return item->writeExternal(target);
}

// The record is checked for service and type before any content is made. A content without its
// upload client is refused with kStorageErrNoMemory, and in every refusal *out is left alone.
int YoutubeStorage::Deserialize(std::shared_ptr<Content> source, std::shared_ptr<Item>* out) {
  string text;
  if (!ReadWholeContent(source, kRecordMax, &text)) return kStorageErrNotImplemented;
  quv::Json::Value record;
  int r = quv::Json::Parser::parse(record, text.data(), unsigned(text.size()));
  if (r != 0) return r;
  uint32_t service = LowBits(record["service"]);
  uint32_t type = LowBits(record["type"]);
  platform::Printf("service[%d]:item[%d]\n", int(service), int(type));
  if (service != uint32_t(kServiceYoutube) || type != uint32_t(kItemContent)) {
    return kStorageErrNotImplemented;
  }
  // The empty path means a rebuilt upload's path becomes just the video id when it finishes. false
  // marks it unfinished, so Open and SeekByte stay open to it.
  auto content = std::shared_ptr<YoutubeContent>(new YoutubeContent(string(), false));
  if (!content->hasClient()) return kStorageErrNoMemory;
  r = content->readExternal(source);
  // The content is handed out as the record's item once its metadata is back.
  if (r == 0) *out = content;
  return r;
}

int YoutubeFolder::GetStat(Stat*) const {
  return kStorageErrNotImplemented;
}

int YoutubeFolder::Open(ItemType) {
  return kStorageErrNotImplemented;
}

int YoutubeFolder::Close() {
  return kStorageErrNotImplemented;
}

int YoutubeFolder::NextItem(std::shared_ptr<Item>*) {
  return kStorageErrNotImplemented;
}

int YoutubeFolder::Remove(bool) {
  return kStorageErrNotImplemented;
}

int YoutubeFolder::NewFolder(const string&, std::shared_ptr<Folder>*) {
  return kStorageErrNotImplemented;
}

int YoutubeFolder::RemoveFolder(const string&, bool) {
  return kStorageErrNotImplemented;
}

// The name is ignored. Every new content starts at the folder's own path and receives the video id
// only on a finished Close.
int YoutubeFolder::NewContent(const string&, std::shared_ptr<Content>* out) {
  *out = std::shared_ptr<Content>(new YoutubeContent(m_path, false));
  return 0;
}

int YoutubeFolder::RemoveContent(const string&) {
  return kStorageErrNotImplemented;
}

}  // namespace AbstractStorage
