// Reading the Graph API's answers: the JSON body of an object read, a listing, an album or an
// upload, and the ids in them. Ids become parts of request URLs and item paths, so only ids of
// the Graph's own form are taken from an answer or accepted from a caller.
#pragma once

#include <vector>

#include "json/json.h"
#include "storage/abs_alloc.h"
#include "storage/storage_types.h"

namespace AbstractStorage {

struct FacebookFolderEntry {
  string id;
  ItemType type;  // kItemFolder (an album) or kItemContent (a photo or a video)
};

namespace graph {

// An object id as the Graph writes one ([A-Za-z0-9_]+), or "me".
bool IsObjectId(const char* text, size_t size);
// An object id, or one followed by one of the fixed edges "/albums", "/photos", "/videos",
// "/videos/uploaded".
bool IsObjectPath(const string& path);

// Parses an answer body; the JSON library's code on failure.
int Parse(const string& body, quv::Json::Value& out);
// The text of a string member, empty when absent or not a string.
string Text(const quv::Json::Value& v, const char* key);

// One metadata key taken from a string member of an object, or from a member of one of its
// members ("from/name": the member "name" of "from").
struct Output {
  const char* key;
  const char* member;
  const char* inner;  // null: the member itself
};
string Text(const quv::Json::Value& object, const Output& output);
// The id that an album or upload answer gives the new object: true with a valid string "id".
bool NewObjectId(const quv::Json::Value& answer, string* id);
// Appends one entry of `type` per element of the member "data" whose "id" is a valid object id;
// other elements are skipped.
void AppendListing(const quv::Json::Value& answer, ItemType type,
                   std::vector<FacebookFolderEntry>* entries);
// Whether an object read names a folder: a user ("gender") or an album ("can_upload"), each
// counting when present and not null.
bool IsFolderObject(const quv::Json::Value& object);

}  // namespace graph
}  // namespace AbstractStorage
