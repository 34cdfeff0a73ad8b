/*
 * Keeps an item's settings in one JSON object that callers fill from metadata and read back by
 * key, with absent or mistyped members read as empty text or zero. Keys named in the secrets list,
 * access_token by default, are passed on to StoreMetadataFields and wiped from the object when it
 * is destroyed. The content type is also turned into a media-type id list for uploads.
 * ReadGraphObject is the shared path for reading one Graph object: it checks the id, makes one GET
 * and parses the answer.
 */
#include <cstring>
#include <string>

#include "storage/facebook/facebook.h"
#include "storage/facebook/facebook_api.h"
#include "storage/metadata/media_type.h"
#include "storage/metadata_fields.h"
#include "storage/storage_result.h"

namespace AbstractStorage {

namespace {
// The destructor walks this list until the nullptr, so any list given to the other constructor
// must end with one.
constexpr const char* kTokenKeys[] = {"access_token", nullptr};
}  // namespace

FacebookProperties::FacebookProperties() : FacebookProperties(kTokenKeys) {}

FacebookProperties::FacebookProperties(const char* const* secrets)
    : m_secrets(secrets), m_object(quv::Json::kObject) {}

FacebookProperties::~FacebookProperties() {
  // Each secret member is wiped in place before the JSON object itself is released.
  for (const char* const* key = m_secrets; *key != nullptr; ++key) WipeMember(m_object, *key);
}

void FacebookProperties::Fill(Metadata* md, std::vector<string>* keys) {
  // When the stored value yields no object, the fill is skipped and every later read returns empty
  // text or zero.
  quv::Json::Object* object = m_object.referObject();
  if (object != nullptr) StoreMetadataFields(*object, md, m_secrets, keys);
}

// A member that is absent or not a string gives an empty string, so a missing access_token goes
// out as an empty token.
string FacebookProperties::Text(const char* key) const {
  const quv::Json::Value& v = m_object[key];
  if (v.getType() != quv::Json::kString) return string();
  return string(v.getString().data(), v.getString().size());
}

int64_t FacebookProperties::Integer(const char* key) const {
  const quv::Json::Value& v = m_object[key];
  switch (v.getType()) {
    case quv::Json::kInteger:
      return v.getInteger();
    case quv::Json::kUInteger:
      return int64_t(v.getUInteger());
    default:
      return 0;
  }
}

void FacebookProperties::SetUnsigned(const char* key, uint64_t value) {
  quv::Json::Object* object = m_object.referObject();
  if (object != nullptr) (*object)[key] = quv::Json::Value(static_cast<unsigned long long>(value));
}

void FacebookProperties::SetText(const char* key, const string& value) {
  quv::Json::Object* object = m_object.referObject();
  if (object == nullptr) return;
  (*object)[key] = quv::Json::Value(quv::Json::String(value.data(), value.size()));
}

// The list is cleared first and holds at most one id; a type that does not map, such as
// "image/JPEG" in the tests, leaves it empty.
void FacebookProperties::MimeTypes(std::vector<uint32_t, StlAlloc<uint32_t>>* list) const {
  list->clear();
  string text = Text("content_type");
  uint32_t id = 0;
  if (quvMediaType::getInt(std::string(text.data(), text.size()), id) == 0) list->push_back(id);
}

int ReadGraphObject(const string& token, const string& id, quv::Json::Value* object,
                    FacebookAPI* client) {
  // Ids become URL paths: only the Graph's own form goes out.
  if (!graph::IsObjectPath(id)) return kStorageErrBadArgument;
  FacebookAPI local;
  // Without a caller's client, a local one serves this single request.
  if (client == nullptr) client = &local;
  int status = 0;
  string body;
  int r = client->GetObjectProperties(token, id, status, body);
  if (r != 0) return r;
  if (status != 200) return kStorageErrRequest;
  // The parse result is the return value, so a 200 answer that is not JSON gives the JSON
  // library's error code, as the "<html>" case shows.
  return graph::Parse(body, *object);
}

}  // namespace AbstractStorage
