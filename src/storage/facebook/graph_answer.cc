/*
 * Checks ids and edge paths against the Graph's id form, and reads values out of parsed Graph
 * answers. Parse fills a JSON value, and Text, NewObjectId, AppendListing and IsFolderObject then
 * read its members. NewObjectId and AppendListing pass every id they take through IsObjectId, so
 * an id holding a slash, dot, percent sign or space never reaches a URL or an item path.
 */
#include "storage/facebook/graph_answer.h"

#include <cstring>

namespace AbstractStorage::graph {

namespace {
bool IdChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}
}  // namespace

bool IsObjectId(const char* text, size_t size) {
  // Empty text is refused, so both "" and a path that starts with "/" fail.
  if (size == 0) return false;
  for (size_t i = 0; i < size; ++i) {
    if (!IdChar(text[i])) return false;
  }
  return true;
}

bool IsObjectPath(const string& path) {
  size_t slash = path.find('/');
  // The id is the part before the first slash, or the whole path if it has no slash; for
  // "55/photos" only "55" is checked.
  if (!IsObjectId(path.data(), slash == string::npos ? path.size() : slash)) return false;
  if (slash == string::npos) return true;
  const char* edge = path.c_str() + slash;
  for (const char* fixed : {"/albums", "/photos", "/videos", "/videos/uploaded"}) {
    // strcmp needs the whole rest to match, so "me/albumsx" and "me/videos/" fail. The length
    // check also fails a path with a NUL byte after a valid edge, whose remaining bytes strcmp
    // would not see.
    if (strcmp(edge, fixed) == 0 && path.size() - slash == strlen(fixed)) return true;
  }
  return false;
}

int Parse(const string& body, quv::Json::Value& out) {
  return quv::Json::Parser::parse(out, body.data(), unsigned(body.size()));
}

string Text(const quv::Json::Value& v, const char* key) {
  const quv::Json::Value& member = v[key];
  if (member.getType() != quv::Json::kString) return string();
  const quv::Json::String& s = member.getString();
  return string(s.data(), s.size());
}

string Text(const quv::Json::Value& object, const Output& output) {
  // With inner set, as in {"from", "name"}, this reads object["from"]["name"]; a missing or
  // non-string value at either level gives empty text.
  if (output.inner == nullptr) return Text(object, output.member);
  return Text(object[output.member], output.inner);
}

bool NewObjectId(const quv::Json::Value& answer, string* id) {
  const quv::Json::Value& member = answer["id"];
  if (member.getType() != quv::Json::kString) return false;
  const quv::Json::String& s = member.getString();
  if (!IsObjectId(s.data(), s.size())) return false;
  id->assign(s.data(), s.size());
  return true;
}

void AppendListing(const quv::Json::Value& answer, ItemType type,
                   std::vector<FacebookFolderEntry>* entries) {
  const quv::Json::Value& data = answer["data"];
  if (data.getType() != quv::Json::kArray) return;
  unsigned count = data.count();
  for (unsigned i = 0; i < count; ++i) {
    string id;
    if (NewObjectId(data[i], &id)) entries->push_back({std::move(id), type});
  }
}

bool IsFolderObject(const quv::Json::Value& object) {
  // A member counts as present whenever its type is anything but null.
  return object["gender"].getType() != quv::Json::kNull ||
         object["can_upload"].getType() != quv::Json::kNull;
}

}  // namespace AbstractStorage::graph
