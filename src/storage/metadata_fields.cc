/*
 * Copies the fields of a metadata record into a JSON property object, converting each field by its
 * value type. Fields are read by index until getField fails, so the object gains one member per
 * field in record order. A secret member's old text is wiped before the new value replaces it. The
 * single-key overload wraps its key in a null-ended list and forwards to the list overload, and
 * WipeMember wipes one member on its own.
 */
#include "storage/metadata_fields.h"

#include <cstring>
#include <string>
#include <string_view>

#include "storage/facebook/wipe.h"
#include "storage/metadata/metadata.h"
#include "storage/metadata/value.h"

namespace AbstractStorage {

namespace mrw = quvMetadataReaderWriter;

// A missing member, or one with no string text, is left alone.
void WipeMember(quv::Json::Value& object, const char* key) {
  quv::Json::Value* v = object.referValue(quv::Json::String(key));
  if (v != nullptr && v->referString() != nullptr) Wipe(*v->referString());
}

void StoreMetadataFields(quv::Json::Object& object, mrw::Metadata* md, const char* secretKey,
                         std::vector<string>* keys) {
  // The list overload walks its list until it meets null, so one key plus the terminator is
  // enough.
  const char* secretKeys[] = {secretKey, nullptr};
  StoreMetadataFields(object, md, secretKeys, keys);
}

void StoreMetadataFields(quv::Json::Object& object, mrw::Metadata* md,
                         const char* const* secretKeys, std::vector<string>* keys) {
  if (md == nullptr) return;
  std::string key;
  mrw::Value value;
  bool last = false;
  for (int32_t i = 0; md->getField(i, key, value, last) >= 0; ++i) {
    // The view stops at the first NUL of `key` and stays valid only until the next getField
    // refills `key`.
    std::string_view name(key.c_str());
    quv::Json::Value v;
    switch (value.m_type) {
      case mrw::kValueInteger:
        v.set(static_cast<long long>(value.m_integer));
        break;
      case mrw::kValueReal:
        v.set(value.m_real);
        break;
      case mrw::kValueString: {
        const char* s = value.m_string != nullptr ? value.m_string : "";
        // A null string reads as empty; strnlen caps the text at m_size and stops earlier at a
        // NUL, so size 5 over "ab\0cd" stores "ab".
        quv::Json::String text(s, strnlen(s, value.m_size));
        v.set(text);
        Wipe(text);  // the copy of a secret goes back to the heap cleared
        break;
      }
      // Blobs come here as well as unknown types.
      default:
        v.set("Invalid Type");
        break;
    }
    for (const char* const* secret = secretKeys; *secret != nullptr; ++secret) {
      if (name != *secret) continue;
      quv::Json::Member* old = object.find(name);
      if (old != object.end() && old->second.referString() != nullptr) {
        Wipe(*old->second.referString());
      }
    }
    // A key repeated in the record keeps its last value, but `keys` receives the name each time.
    object[name] = std::move(v);
    if (keys != nullptr) keys->push_back(string(name.data(), name.size()));
  }
}

}  // namespace AbstractStorage
