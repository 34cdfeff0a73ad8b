// The property object of the network back ends: a JSON object filled from a metadata record,
// each field replacing the member of its key (an integer as a JSON integer, a real as a real, a
// string as a string, a blob as the string "Invalid Type"). The member `secretKey` names a
// secret: its old text is wiped before it is replaced.
#pragma once

#include <vector>

#include "json/json.h"
#include "storage/abs_alloc.h"

namespace quvMetadataReaderWriter {
class Metadata;
}

namespace AbstractStorage {

// Copies every field of `md` into `object`; the keys set are appended to `keys` when given.
void StoreMetadataFields(quv::Json::Object& object, quvMetadataReaderWriter::Metadata* md,
                         const char* secretKey, std::vector<string>* keys);

// Wipes the text of the string member `key`, when there is one.
void WipeMember(quv::Json::Value& object, const char* key);

}  // namespace AbstractStorage
