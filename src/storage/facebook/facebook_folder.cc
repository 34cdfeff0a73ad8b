// A Facebook folder: the user or an album. Open lists its albums, photos and uploaded videos
// (the first page of each answer), after creating the album of a folder made by NewFolder.
#include <cstring>
#include <string>

#include "storage/facebook/facebook.h"
#include "storage/facebook/facebook_api.h"
#include "storage/metadata/metadata.h"
#include "storage/metadata/value.h"
#include "storage/storage_result.h"

namespace AbstractStorage {

namespace {

// A listing request: false when the answer was 200 but not JSON, which ends the listing.
bool ListEdge(const string& token, const string& id, const char* edge, ItemType type,
              std::vector<FacebookFolderEntry>* entries) {
  // An id and an edge such as "55" and "/albums" form the request path "55/albums".
  string path = id + edge;
  if (!graph::IsObjectPath(path)) return true;  // not sent; the step is skipped
  // Each edge gets its own client, so every request has its own connection.
  FacebookAPI client;
  int status = 0;
  string body;
  // A failed or non-200 answer returns true, so the next edge is still asked; in the tests a 400
  // on videos keeps the earlier entries.
  if (client.GetObjectProperties(token, path, status, body) != 0 || status != 200) return true;
  quv::Json::Value answer;
  if (graph::Parse(body, answer) != 0) return false;
  // Only this first page is read; a paging link in the answer is not followed.
  graph::AppendListing(answer, type, entries);
  return true;
}

}  // namespace

// m_exists false marks a folder from NewFolder whose album Open has yet to create.
FacebookFolder::FacebookFolder(const string& path, bool exists) : Folder(path), m_exists(exists) {}

FacebookFolder::~FacebookFolder() = default;

int FacebookFolder::writeExternal(std::shared_ptr<Content>) {
  return kStorageErrNotImplemented;
}

int FacebookFolder::readExternal(std::shared_ptr<Content>) {
  return kStorageErrNotImplemented;
}

int FacebookFolder::SetMetadata(Metadata* md) {
  m_properties.Fill(md);
  return 0;
}

int FacebookFolder::GetStat(Stat*) const {
  return kStorageErrNotImplemented;
}

// The album is always created under "me" whatever the parent was; title goes out as the name and
// description as the message.
int FacebookFolder::create_album() {
  string token = m_properties.Text("access_token");
  FacebookAPI client;
  int status = 0;
  string body;
  int r = client.CreateAlbum(token, string("me"), m_properties.Text("title"),
                             m_properties.Text("description"), status, body);
  if (r != 0 || status != 200) return kStorageErrRequest;
  quv::Json::Value answer;
  string id;
  // An answer without the new album's id leaves the folder new: a later Open tries again.
  if (graph::Parse(body, answer) != 0 || !graph::NewObjectId(answer, &id)) {
    return kStorageErrRequest;
  }
  // The new id plus a slash is appended to the parent's path, so the listing that follows in Open
  // asks the new album.
  m_path += id;
  m_path += "/";
  m_exists = true;
  return 0;
}

// The item type is ignored; listing errors never fail Open, only a failed album creation does.
int FacebookFolder::Open(ItemType) {
  if (!m_exists) {
    int r = create_album();
    if (r != 0) return r;
  }
  m_entries.clear();
  string id = Item::GetName(m_path);
  string token = m_properties.Text("access_token");
  // The && stops the chain once an answer is not JSON, so no later edge is requested.
  if (ListEdge(token, id, "/albums", kItemFolder, &m_entries) &&
      ListEdge(token, id, "/photos", kItemContent, &m_entries)) {
    ListEdge(token, id, "/videos/uploaded", kItemContent, &m_entries);
  }
  return 0;
}

int FacebookFolder::Close() {
  m_cursor = 0;
  m_entries.clear();
  return 0;
}

// kStorageErrWrongType marks the end of the listing as well as a call made before Open.
int FacebookFolder::NextItem(std::shared_ptr<Item>* out) {
  if (m_cursor >= m_entries.size()) return kStorageErrWrongType;
  const FacebookFolderEntry& e = m_entries[m_cursor];
  // Child paths are the folder path plus the id, so "facebook:/me/" and "42" give
  // "facebook:/me/42".
  if (e.type == kItemFolder) {
    *out = std::shared_ptr<Item>(new FacebookFolder(m_path + e.id, true));
  } else {
    *out = std::shared_ptr<Item>(new FacebookContent(m_path + e.id, true));
  }
  ++m_cursor;
  return 0;
}

int FacebookFolder::Remove(bool) {
  return kStorageErrNotImplemented;
}

// The name is ignored; the new folder starts with the parent's path and gets its id only when Open
// creates the album.
int FacebookFolder::NewFolder(const string&, std::shared_ptr<Folder>* out) {
  *out = std::shared_ptr<Folder>(new FacebookFolder(m_path, false));
  return 0;
}

int FacebookFolder::RemoveFolder(const string&, bool) {
  return kStorageErrNotImplemented;
}

// The name is ignored here too; Open uploads into this folder and Close appends the id it answers
// with.
int FacebookFolder::NewContent(const string&, std::shared_ptr<Content>* out) {
  *out = std::shared_ptr<Content>(new FacebookContent(m_path, false));
  return 0;
}

int FacebookFolder::RemoveContent(const string&) {
  return kStorageErrNotImplemented;
}

int FacebookFolder::ParseMetadata(Metadata* wanted, Metadata* result) {
  // A folder not yet created is reported as not found before the result argument is even checked.
  if (!m_exists) return kStorageErrNotFound;
  if (result == nullptr) return kStorageErrBadArgument;
  quv::Json::Value object;
  int r = ReadGraphObject(m_properties.Text("access_token"), Item::GetName(m_path), &object);
  if (r != 0) return r;

  static constexpr graph::Output kOutputs[] = {
      {"title", "name", nullptr},
      {"description", "description", nullptr},
      {"from/id", "from", "id"},
      {"from/name", "from", "name"},
      {"create_time", "created_time", nullptr},
      {"update_time", "updated_time", nullptr},
      {"cover_photo", "cover_photo", nullptr},
      {"privacy", "privacy", nullptr},
      {"type", "type", nullptr},
      {"can_upload", "can_upload", nullptr},
  };
  // can_upload is written as 1 or 0; anything but a JSON boolean true gives 0.
  auto set = [&](const graph::Output& o) {
    if (strcmp(o.key, "can_upload") == 0) {
      const quv::Json::Value& v = object["can_upload"];
      bool yes = v.getType() == quv::Json::kBoolean && v.getBoolean();
      Item::set_meta(*result, string(o.key), yes ? 1ULL : 0ULL);
    } else {
      Item::set_meta(*result, string(o.key), graph::Text(object, o));
    }
  };
  // Without a wanted list all ten outputs are written.
  if (wanted == nullptr) {
    for (const graph::Output& o : kOutputs) set(o);
    return 0;
  }
  std::string key;
  quvMetadataReaderWriter::Value value;
  bool last = false;
  // Fields are read until getField returns a negative value; a wanted key that matches no output
  // writes nothing.
  for (int32_t i = 0; wanted->getField(i, key, value, last) >= 0; ++i) {
    for (const graph::Output& o : kOutputs) {
      if (key == o.key) set(o);
    }
  }
  return 0;
}

}  // namespace AbstractStorage
