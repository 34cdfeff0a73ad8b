// A Facebook photo or video. An existing one describes itself; a new one is an upload: Open sends
// the multipart head, Write the file's pieces, Close the tail, and the answer's id ends the path.
#include <new>
#include <string>

#include "platform/errno.h"
#include "storage/facebook/facebook.h"
#include "storage/facebook/facebook_api.h"
#include "storage/metadata/metadata.h"
#include "storage/storage_manager.h"
#include "storage/storage_result.h"

namespace AbstractStorage {

namespace {
// The only way in: write only, create (an upload).
constexpr int kOpenFlags = platform::kOpenWriteOnly | platform::kOpenCreate;
// Open compares the upper 16 bits of the first media-type id with these two values; any other
// category is refused as not implemented.
constexpr uint32_t kCategoryImage = 2;
constexpr uint32_t kCategoryVideo = 4;
}  // namespace

// An existing content only describes itself through ParseMetadata; one made with exists false
// waits for Open to start an upload.
FacebookContent::FacebookContent(const string& path, bool exists)
    : Content(path), m_exists(exists), m_client(nullptr) {
  // The client lives in memory from the storage manager's allocator; if that fails, m_client stays
  // null, Open returns no memory, and Write and Close return a request error.
  void* block = StorageManager::GetInstance()->Malloc(sizeof(FacebookAPI));
  if (block != nullptr) m_client = new (block) FacebookAPI();
}

// The explicit destructor call pairs with the placement new, and the block goes back to the
// manager it came from.
FacebookContent::~FacebookContent() {
  if (m_client != nullptr) {
    m_client->~FacebookAPI();
    StorageManager::GetInstance()->Free(m_client);
  }
}

int FacebookContent::writeExternal(std::shared_ptr<Content>) {
  return kStorageErrNotImplemented;
}

int FacebookContent::readExternal(std::shared_ptr<Content>) {
  return kStorageErrNotImplemented;
}

// The media-type list is rebuilt only when this fill carries content_type, so a later fill without
// it keeps the old list.
int FacebookContent::SetMetadata(Metadata* md) {
  std::vector<string> keys;
  m_properties.Fill(md, &keys);
  for (const string& key : keys) {
    if (key == "content_type") m_properties.MimeTypes(&m_mimeTypes);
  }
  return 0;
}

int FacebookContent::GetStat(Stat*) const {
  return kStorageErrNotImplemented;
}

int FacebookContent::Rename(const string&) {
  return kStorageErrNotImplemented;
}

// Checks run from cheapest to costliest: flags, existence, client, category, field checks, then
// the request; nothing is sent unless all pass. The mode argument is not used.
int FacebookContent::Open(int flags, unsigned short) {
  if (flags != kOpenFlags) return kStorageErrBadArgument;
  if (m_exists) return kStorageErrAlready;
  if (m_client == nullptr) return kStorageErrNoMemory;
  string token = m_properties.Text("access_token");
  string target;
  // An empty list gives category 0, which falls to the not-implemented branch.
  uint32_t category = m_mimeTypes.empty() ? 0 : m_mimeTypes[0] >> 16;
  if (category == kCategoryVideo) {
    // Every video goes to this one target whatever folder the content came from; the tests see it
    // as /me/videos on the video host.
    target = FacebookAPI::kVideoTarget;
  } else if (category == kCategoryImage) {
    // m_path is the parent folder's path as NewContent gave it, so "facebook:/me/55/" gives
    // "55/photos"; at the root the name is the storage name, which IsObjectPath refuses.
    target = Item::GetName(m_path) + "/photos";
    if (!graph::IsObjectPath(target)) return kStorageErrBadArgument;
  } else {
    return kStorageErrNotImplemented;
  }
  string contentType = m_properties.Text("content_type");
  string fileName = m_properties.Text("filename");
  int64_t fileSize = m_properties.Integer("filesize");
  string description = m_properties.Text("description");
  int32_t total = 0;
  // The tests show this refusing a negative size, a size or total beyond 31 bits, a quote, CR or
  // LF in the file name, and the boundary inside the description.
  int r = FacebookAPI::CheckUpload(category == kCategoryVideo, contentType, fileName, fileSize,
                                   description, &total);
  if (r != 0) return r;
  uint64_t length = 0;
  // length is the whole announced body: head, file and the 12-byte tail "\r\n--AaB03x--", for
  // example 200 + 1000 + 12 = 1212.
  r = m_client->StartUpload(token, target, contentType, fileName, fileSize,
                            m_properties.Text("title"), description, length);
  if (r != 0) return r;
  // Stored so that ParseMetadata can report it while the content does not exist yet.
  m_properties.SetUnsigned("content_length", length);
  return 0;
}

// written stays 0 on every failure; the tests show SendContent refusing a piece that would pass
// the announced size, and any call when no upload is open.
int FacebookContent::Write(const void* buffer, int size, int* written) {
  *written = 0;
  if (m_client == nullptr) return kStorageErrRequest;
  int r = m_client->SendContent(buffer, size);
  if (r != 0) return r;
  *written = size;
  return 0;
}

int FacebookContent::Close() {
  if (m_client == nullptr) return kStorageErrRequest;
  int status = 0;
  string body;
  int r = m_client->FinishUpload(status, body);
  // On any failure the path keeps the folder's value and m_exists stays false, so a second Open
  // may start again.
  if (r != 0 || status != 200) return kStorageErrRequest;
  quv::Json::Value answer;
  string id;
  // The upload's answer names the new object; without a valid id there is nothing to point at.
  if (graph::Parse(body, answer) != 0 || !graph::NewObjectId(answer, &id)) {
    return kStorageErrRequest;
  }
  // The folder path ends in a slash, so "facebook:/me/55/" plus "123" gives "facebook:/me/55/123".
  m_path += id;
  m_exists = true;
  return 0;
}

int FacebookContent::Read(void*, int, int*) {
  return kStorageErrNotImplemented;
}

int FacebookContent::SeekByte(long long, int, long long*) {
  return kStorageErrNotImplemented;
}

int FacebookContent::SeekTime(long long, long long*) {
  return kStorageErrNotImplemented;
}

int FacebookContent::Flush() {
  return kStorageErrNotImplemented;
}

int FacebookContent::Remove() {
  return kStorageErrNotImplemented;
}

// Before an upload ends, only the announced content_length is reported and no request is made.
int FacebookContent::ParseMetadata(Metadata* wanted, Metadata* result) {
  if (result == nullptr) return kStorageErrBadArgument;
  if (!m_exists) {
    Item::set_meta(*result, string("content_length"),
                   static_cast<unsigned long long>(m_properties.Integer("content_length")));
    return 0;
  }
  if (m_client == nullptr) return kStorageErrNoMemory;
  quv::Json::Value object;
  int r =
      ReadGraphObject(m_properties.Text("access_token"), Item::GetName(m_path), &object, m_client);
  if (r != 0) return r;
  // The object is read before a wanted list is refused, so that refusal still costs one request.
  if (wanted != nullptr) return kStorageErrNotSupported;

  static constexpr graph::Output kStrings[] = {
      {"title", "name", nullptr},
      {"from/id", "from", "id"},
      {"from/name", "from", "name"},
      {"create_time", "created_time", nullptr},
      {"update_time", "updated_time", nullptr},
      {"content_url", "source", nullptr},
      {"fb:picture", "picture", nullptr},
      {"fb:source", "source", nullptr},
  };
  // Members that are neither signed nor unsigned integers report 0.
  auto number = [&](const char* member) -> unsigned long long {
    const quv::Json::Value& v = object[member];
    if (v.getType() == quv::Json::kUInteger) return v.getUInteger();
    if (v.getType() == quv::Json::kInteger) return static_cast<unsigned long long>(v.getInteger());
    return 0;
  };
  for (const graph::Output& o : kStrings)
    Item::set_meta(*result, string(o.key), graph::Text(object, o));
  Item::set_meta(*result, string("height"), number("height"));
  Item::set_meta(*result, string("width"), number("width"));
  Item::set_meta(*result, string("fb:icon"), graph::Text(object, "icon"));

  // Each array element gives one key "images_url/<height>/<width>" with its URL; toString gives a
  // string member's own text, so a width of "173" yields "173".
  auto sizes = [&](const char* list, const char* url) {
    const quv::Json::Value& items = object[list];
    unsigned count = items.getType() == quv::Json::kArray ? items.count() : 0;
    for (unsigned i = 0; i < count; ++i) {
      const quv::Json::Value& item = items[i];
      quv::Json::String height, width;
      item["height"].toString(height);
      item["width"].toString(width);
      string key = "images_url/";
      key.append(height.data(), height.size());
      key += "/";
      key.append(width.data(), width.size());
      Item::set_meta(*result, key, graph::Text(item, url));
    }
  };
  sizes("images", "source");
  // The same walk reads the "format" list, taking each element's "picture" member as its URL.
  sizes("format", "picture");
  return 0;
}

}  // namespace AbstractStorage
