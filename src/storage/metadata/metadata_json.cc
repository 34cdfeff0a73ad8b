// The JSON form of a Metadata, as stored by the media parsers' callers. Only the reader exists.
#include <string>
#include <string_view>

#include "json/value.h"
#include "storage/metadata/metadata.h"
#include "storage/metadata/metadata_log.h"
#include "storage/metadata/metadata_result.h"

namespace quvMetadataReaderWriter {
namespace {

constexpr char kSigDeserialize[] =
    "static int32_t quvMetadataReaderWriter::Metadata::Deserialize(const quv::Json::Value &, "
    "quvMetadataReaderWriter::Metadata &)";

// A string field may ask for NUL padding beyond its text, but not for more than this: a few
// bytes of outside text must not reserve gigabytes.
constexpr unsigned long long kMaxStringPadding = 65536;

// The key as the JSON library's text conversion gives it (a string raw, a number in decimal,
// "null" for a missing member).
void KeyText(const quv::Json::Value& key, std::string& out) {
  if (key.getType() == quv::Json::kString) {
    const quv::Json::String& s = key.getString();
    out.assign(s.data(), s.size());
    return;
  }
  quv::Json::String text;
  key.toString(text);
  out.assign(text.data(), text.size());
}

// The four members of a field object, each the null value when missing (which reads as 0, 0.0
// and the empty string, and as the text "null"). One walk over the members, in place of a search
// per member.
struct FieldMembers {
  const quv::Json::Value* key;
  const quv::Json::Value* type;
  const quv::Json::Value* size;
  const quv::Json::Value* data;
};

FieldMembers Members(const quv::Json::Value& element) {
  static const quv::Json::Value kMissing;
  FieldMembers m{&kMissing, &kMissing, &kMissing, &kMissing};
  if (element.getType() != quv::Json::kObject) return m;
  for (const quv::Json::Member& member : element.getObject()) {
    std::string_view name = member.first;
    if (name == "key") {
      m.key = &member.second;
    } else if (name == "type") {
      m.type = &member.second;
    } else if (name == "size") {
      m.size = &member.second;
    } else if (name == "data") {
      m.data = &member.second;
    }
  }
  return m;
}

}  // namespace

int32_t Metadata::Deserialize(const quv::Json::Value& json, Metadata& metadata) {
  metadata.parserId = static_cast<int32_t>(json["parserId"].getUInteger());
  metadata.mimeType = static_cast<int32_t>(json["mimeType"].getUInteger());
  metadata.mimeTypeFormatVersion =
      static_cast<uint32_t>(json["mimeTypeFormatVersion"].getUInteger());
  metadata.promoterFormatVersion =
      static_cast<uint32_t>(json["promoterFormatVersion"].getUInteger());

  // Read in place: the walk changes nothing in the document, so no copy of the list is needed.
  const quv::Json::Value& list = json["field_list"];
  unsigned count = list.getType() == quv::Json::kArray ? list.count() : 0;
  std::string key;
  for (unsigned i = 0; i < count; ++i) {
    const FieldMembers field = Members(list[i]);
    KeyText(*field.key, key);
    uint32_t type = static_cast<uint32_t>(field.type->getUInteger());
    const quv::Json::Value& data = *field.data;
    Value value;
    if (type == static_cast<uint32_t>(kValueInteger)) {
      value.m_integer = static_cast<int64_t>(data.getUInteger());
    } else if (type == static_cast<uint32_t>(kValueReal)) {
      value.m_type = kValueReal;
      value.m_real = data.getReal();
    } else if (type == static_cast<uint32_t>(kValueString)) {
      const quv::Json::String& text = data.getString();
      unsigned long long size = field.size->getUInteger();
      if (size > text.size() + kMaxStringPadding || size >= UINT32_MAX) {
        QUV_MRW_ERROR(kSigDeserialize, "size(%llu) of field(key=%s) exceeds its data(%zu).\n", size,
                      key.c_str(), text.size());
        continue;
      }
      value = Value::String(text.c_str(), static_cast<uint32_t>(size));
    } else {
      continue;  // blobs have no JSON form
    }
    metadata.setField(key, value);
  }
  return kMetadataOk;
}

int32_t Metadata::Serialize(const Metadata&, quv::Json::Value&) {
  return kMetadataOk;
}

}  // namespace quvMetadataReaderWriter
