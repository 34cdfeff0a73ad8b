// One video upload: Open asks for the upload location and opens the PUT, Write streams the
// pieces, Close reads the final answer or, short of the announced size, suspends; SeekByte(0, 1)
// continues a suspended upload, possibly in a content rebuilt from its saved record.
#include <new>
#include <string>

#include "json/json.h"
#include "platform/errno.h"
#include "platform/log.h"
#include "storage/facebook/wipe.h"
#include "storage/metadata/media_type.h"
#include "storage/metadata_fields.h"
#include "storage/storage_manager.h"
#include "storage/storage_result.h"
#include "storage/youtube/upload_answer.h"
#include "storage/youtube/youtube.h"
#include "storage/youtube/youtube_api.h"

namespace AbstractStorage {

namespace {
// The only way in: write only, create (an upload).
constexpr int kOpenFlags = platform::kOpenWriteOnly | platform::kOpenCreate;
// SeekByte accepts only this whence, with offset 0, and treats that pair as a request to resume a
// suspended upload, not as a real seek.
constexpr int kSeekCurrent = 1;
// The metadata member that holds the access token. It is wiped at destruction and before
// readExternal replaces the metadata, removed from every saved record, and never reported by
// ParseMetadata.
constexpr char kTokenKey[] = "access_token";
// The target of a record is rewritten whole: a shorter record must not keep an older one's tail.
constexpr int kRecordOpenFlags = platform::kOpenWriteOnly | platform::kOpenTruncate;
}  // namespace

// The upload client lives in a block from the storage manager's allocator and is built there with
// placement new. If that allocation fails, m_client stays null, and Open, Write, Close and
// SeekByte then answer kStorageErrNoMemory instead of sending anything.
YoutubeContent::YoutubeContent(const string& path, bool completed)
    : Content(path), m_completed(completed), m_metadata(quv::Json::kObject), m_client(nullptr) {
  void* block = StorageManager::GetInstance()->Malloc(sizeof(YoutubeAPI));
  if (block != nullptr) m_client = new (block) YoutubeAPI();
}

// The token is wiped before the metadata is released. The client was built with placement new, so
// it is destroyed by an explicit destructor call and its block is handed back to the same
// manager's allocator, not deleted.
YoutubeContent::~YoutubeContent() {
  WipeMember(m_metadata, kTokenKey);
  if (m_client != nullptr) {
    m_client->~YoutubeAPI();
    StorageManager::GetInstance()->Free(m_client);
  }
}

// When the metadata is not an object or insert yields nothing, this returns a shared static null
// value, so callers always get a readable reference, which text and integer then read as empty or
// 0.
const quv::Json::Value& YoutubeContent::member(const char* key) {
  static const quv::Json::Value kNull;
  quv::Json::Object* object = m_metadata.referObject();
  quv::Json::Value* v = object != nullptr ? object->insert(key) : nullptr;
  return v != nullptr ? *v : kNull;
}

// Anything that is not a string, including a missing key, reads as an empty text. The copy goes by
// data and size, so embedded NULs survive.
string YoutubeContent::text(const char* key) {
  const quv::Json::Value& v = member(key);
  if (v.getType() != quv::Json::kString) return string();
  return string(v.getString().data(), v.getString().size());
}

// Only integer values count; any other type gives 0. A restored record without "content_length"
// therefore resumes with length 0.
int64_t YoutubeContent::integer(const char* key) {
  const quv::Json::Value& v = member(key);
  if (v.getType() == quv::Json::kInteger || v.getType() == quv::Json::kUInteger) {
    return int64_t(v.getUInteger());
  }
  return 0;
}

// Replaces any earlier value of the key. Nothing is stored when the metadata is not an object.
void YoutubeContent::setText(const char* key, const string& value) {
  quv::Json::Object* object = m_metadata.referObject();
  if (object != nullptr)
    (*object)[key] = quv::Json::Value(quv::Json::String(value.data(), value.size()));
}

// StoreMetadataFields copies the given fields into the metadata and lists the keys it touched. The
// MIME list is rebuilt only when "content_type" was among them, and it is cleared first, so an
// unknown type such as "text/x-unknown" leaves it empty rather than stale.
int YoutubeContent::SetMetadata(Metadata* md) {
  quv::Json::Object* object = m_metadata.referObject();
  if (object == nullptr) return 0;
  std::vector<string> keys;
  StoreMetadataFields(*object, md, kTokenKey, &keys);
  for (const string& key : keys) {
    if (key != "content_type") continue;
    m_mimeTypes.clear();
    string type = text("content_type");
    uint32_t id = 0;
    if (quvMediaType::getInt(std::string(type.data(), type.size()), id) == 0) {
      m_mimeTypes.push_back(id);
    }
  }
  return 0;
}

// Before completion, only the progress figure is reported: content_length is 0 until Open stores
// the announced size. After Close has finished, the six texts are reported, and any that were
// never set, such as content_url, come out empty.
int YoutubeContent::ParseMetadata(Metadata*, Metadata* result) {
  if (result == nullptr) return kStorageErrBadArgument;
  if (!m_completed) {
    Item::set_meta(*result, string("content_length"),
                   static_cast<unsigned long long>(integer("content_length")));
    return 0;
  }
  for (const char* key :
       {"title", "description", "yt:categoryid", "yt:keyword", "content_url", "create_time"}) {
    Item::set_meta(*result, string(key), text(key));
  }
  return 0;
}

// Everything that can refuse is checked before any request, so a refused Open sends nothing and
// leaves no transaction, and a later Write fails in the client. The flags must equal
// write-only|create exactly; a truncate bit (0x601) is refused.
int YoutubeContent::Open(int flags, unsigned short) {
  if (flags != kOpenFlags) return kStorageErrBadArgument;
  if (m_completed) return kStorageErrAlready;
  if (m_client == nullptr) return kStorageErrNoMemory;
  string token = text(kTokenKey);
  string contentType = text("content_type");
  int64_t fileSize = integer("filesize");
  string title = text("title");
  string description = text("description");
  string category = text("yt:categoryid");
  string tags = text("yt:keyword");
  // The sizes go out as signed 32-bit numbers; the category goes into the snippet unquoted.
  bool fits = fileSize >= 0 && fileSize <= INT32_MAX;
  // fileSize is later cast to uint32_t, and the size check makes that exact. For example,
  // 0x80000000 is INT32_MAX+1 and is refused. IsCategory guards the unquoted category, so a text
  // like 22}, "x": { cannot reshape the snippet.
  if (!fits || !youtube::IsCategory(std::string_view(category.data(), category.size()))) {
    Wipe(token);
    return kStorageErrBadArgument;
  }
  // The client keeps its own copy of the token, so the local string can be wiped at once.
  m_client->SetAccessToken(token);
  Wipe(token);
  string location;
  int r = m_client->GetUploadLocation(contentType, uint32_t(fileSize), title, description, category,
                                      tags, location);
  if (r != 0) {
    platform::Printf("***** %s:%d GetUploadLocation Fail[%d]\n", "Open", 84, r);
    return r;
  }
  // Start opens the PUT to the location the server gave back.
  r = m_client->Start(location);
  if (r != 0) {
    platform::Printf("***** %s:%d Start Fail[%d]\n", "Open", 91, r);
    return r;
  }
  // The location and the announced size are stored only after both requests succeeded. SeekByte
  // later reads both, and content_length also becomes the progress value ParseMetadata reports.
  setText("upload_location", location);
  quv::Json::Object* object = m_metadata.referObject();
  if (object != nullptr)
    (*object)["content_length"] = quv::Json::Value(static_cast<long long>(fileSize));
  return 0;
}

// written stays 0 unless the whole piece was accepted. The client's error code is returned
// unchanged, whether that is the HTTP layer's code after a cut connection or the client's own
// refusal of bytes past the size.
int YoutubeContent::Write(const void* buffer, int size, int* written) {
  *written = 0;
  if (m_client == nullptr) return kStorageErrNoMemory;
  int r = m_client->SendContent(buffer, size);
  if (r != 0) return r;
  *written = size;
  return 0;
}

// A close short of the announced size suspends the transfer and counts as success: with 1000 of
// 2000 bytes sent, it logs SUSPEND(1000/2000) and returns 0, keeping the location for a resume.
int YoutubeContent::Close() {
  if (m_client == nullptr) return kStorageErrNoMemory;
  if (m_client->sentBytes() < m_client->contentLength()) {
    platform::Printf("[YOUTUBE UPLOAD] SUSPEND(%d/%d)\n", int(m_client->sentBytes()),
                     int(m_client->contentLength()));
    return m_client->Suspend() != 0 ? kStorageErrRequest : 0;
  }
  int status = 0;
  string body;
  int r = m_client->Finish(status, body);
  // Only status 200 finishes the upload; even 201 is a failure. On any failure the path and the
  // completed flag stay as they were.
  if (r != 0 || status != 200) return kStorageErrRequest;
  // Callers take the id from the path: without a usable one the upload has nothing to name.
  string id;
  // The answer must carry a usable id, or Close returns the reader's code. A JSON syntax error,
  // for instance, comes back as kResultSyntaxError.
  r = youtube::ReadUploadAnswer(body, &id);
  if (r != 0) return r;
  // A folder-made content has the path "youtube:/me/", so the id "Ab_9-z" gives
  // "youtube:/me/Ab_9-z". A content rebuilt from a record has an empty path and becomes just the
  // id.
  m_path.append(id);
  m_completed = true;
  return 0;
}

// Resume asks the server how much it already holds and reopens the PUT from there. For example, a
// 308 with Range bytes=0-999 gives position 1000. The token has to be given again beforehand,
// because records never carry it.
int YoutubeContent::SeekByte(long long offset, int whence, long long* position) {
  if (offset != 0 || whence != kSeekCurrent || position == nullptr) return kStorageErrBadArgument;
  if (m_client == nullptr) return kStorageErrNoMemory;
  string token = text(kTokenKey);
  m_client->SetAccessToken(token);
  Wipe(token);
  string location = text("upload_location");
  uint32_t length = uint32_t(integer("content_length"));
  int64_t next = 0;
  int r = m_client->Resume(location, next, length);
  if (r != 0) return r;
  *position = next;
  // The location is stored again as Resume leaves it.
  setText("upload_location", location);
  return 0;
}

// The record is one JSON object holding "metadata", "service" and "type". Deserialize checks the
// last two and readExternal reads back only the first.
int YoutubeContent::writeExternal(std::shared_ptr<Content> target) {
  if (!target) return kStorageErrBadArgument;
  quv::Json::Value record(quv::Json::kObject);
  quv::Json::Object* object = record.referObject();
  quv::Json::Value metadata;
  // The metadata is copied, so the live content keeps its token for further requests while the
  // record is built without it.
  if (object == nullptr || !metadata.assign(m_metadata)) return kStorageErrNoMemory;
  // The token stays with the content: a record lies in storage that anyone may read.
  WipeMember(metadata, kTokenKey);
  // The token is first overwritten in the copy and then removed, so the record text never contains
  // it.
  if (quv::Json::Object* m = metadata.referObject()) m->erase(kTokenKey);
  (*object)["metadata"] = std::move(metadata);
  (*object)["service"] = quv::Json::Value(static_cast<long long>(GetService()));
  (*object)["type"] = quv::Json::Value(static_cast<long long>(GetType()));
  quv::Json::String text;
  int r = record.serialize(text);
  if (r != 0) return r;
  // A record too long to be read back is not written.
  if (text.size() > YoutubeStorage::kRecordMax) return kStorageErrNotImplemented;
  r = target->Open(kRecordOpenFlags, 0);
  if (r != 0) return r;
  int writeResult = 0;
  size_t done = 0;
  // Write may take less than offered, so the loop keeps going from the first byte not yet taken
  // until the whole text is written.
  while (done < text.size()) {
    int written = 0;
    writeResult = target->Write(text.data() + done, int(text.size() - done), &written);
    if (writeResult != 0) break;
    // A target that takes nothing would leave a cut record that passes for a whole one.
    if (written <= 0) {
      writeResult = kStorageErrRequest;
      break;
    }
    done += size_t(written);
  }
  // The target is closed even after a failed write. The result reported is that of the writes, not
  // of Close.
  target->Close();
  return writeResult;
}

// Only "metadata" is taken from the record; the service and type were already checked by
// Deserialize. A record whose metadata is missing or not an object gives an empty object.
int YoutubeContent::readExternal(std::shared_ptr<Content> source) {
  string text;
  if (!ReadWholeContent(source, YoutubeStorage::kRecordMax, &text)) {
    return kStorageErrNotImplemented;
  }
  quv::Json::Value record;
  int r = quv::Json::Parser::parse(record, text.data(), unsigned(text.size()));
  if (r != 0) return r;
  quv::Json::Value metadata(quv::Json::kObject);
  const quv::Json::Value& saved = record["metadata"];
  if (saved.getType() == quv::Json::kObject && !metadata.assign(saved)) return kStorageErrNoMemory;
  // The token of the metadata about to be dropped is wiped before it is replaced.
  WipeMember(m_metadata, kTokenKey);
  m_metadata = std::move(metadata);
  return 0;
}

int YoutubeContent::GetStat(Stat*) const {
  return kStorageErrNotImplemented;
}

int YoutubeContent::Rename(const string&) {
  return kStorageErrNotImplemented;
}

int YoutubeContent::Read(void*, int, int*) {
  return kStorageErrNotImplemented;
}

int YoutubeContent::SeekTime(long long, long long*) {
  return kStorageErrNotImplemented;
}

int YoutubeContent::Flush() {
  return kStorageErrNotImplemented;
}

int YoutubeContent::Remove() {
  return kStorageErrNotImplemented;
}

}  // namespace AbstractStorage
