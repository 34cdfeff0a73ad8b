// The property object of the network back ends: a JSON object filled from a metadata record,
// each field replacing the member of its key (an integer as a JSON integer, a real as a real, a
// string as a string, a blob as the string "Invalid Type"). The member `secretKey`, or each of
// `secretKeys` (a list ending in null), names a secret: its old text is wiped before it is
// replaced. The copies of the texts made on the way go back to the heap wiped.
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
void StoreMetadataFields(quv::Json::Object& object, quvMetadataReaderWriter::Metadata* md,
                         const char* const* secretKeys, std::vector<string>* keys);

// Wipes the text of the string member `key`, when there is one.
void WipeMember(quv::Json::Value& object, const char* key);

}  // namespace AbstractStorage
