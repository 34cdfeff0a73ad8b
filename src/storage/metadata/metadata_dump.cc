// The debugging dump of a Metadata: one "key=..., value=... " line per field, printed without the
// log prefix. Fields that carry credentials print "(hidden)".
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/log.h"
#include "storage/metadata/metadata.h"
#include "storage/metadata/metadata_log.h"

namespace quvMetadataReaderWriter {
namespace {

constexpr char kSigDumpValue[] = "void quvMetadataReaderWriter::Metadata::dumpValue() const";

bool ContainsNoCase(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (size_t at = 0; at + word.size() <= text.size(); ++at) {
    size_t i = 0;
    while (i < word.size() && std::tolower(static_cast<unsigned char>(text[at + i])) == word[i]) {
      ++i;
    }
    if (i == word.size()) return true;
  }
  return false;
}

// Access tokens, OAuth 1.0a signing material and anything named like a token or secret.
bool IsSecret(const std::string& key) {
  return key == "access_token" || key.rfind("oauth10_", 0) == 0 || ContainsNoCase(key, "token") ||
         ContainsNoCase(key, "secret");
}

}  // namespace

void Metadata::dumpValue() const {
  if (keyValueArray == nullptr) return;
  std::string key;
  Value value;
  for (int32_t index = 0; index < keyValueArray->capacity(); ++index) {
    bool last = false;
    int32_t rc = keyValueArray->get(index, key, value, last);
    if (rc != 0) {
      QUV_MRW_MSG(kSigDumpValue, "keyValueArray->get(%s) returned %#x.\n", key.c_str(),
                  static_cast<unsigned>(rc));
      if (last) break;
      continue;
    }
    char number[64];
    const char* text = number;
    if (IsSecret(key)) {
      text = "(hidden)";
    } else if (value.m_type == kValueInteger) {
      std::snprintf(number, sizeof number, "%" PRIu64, static_cast<uint64_t>(value.m_integer));
    } else if (value.m_type == kValueReal) {
      std::snprintf(number, sizeof number, "%g", value.m_real);  // as a stream prints a double
    } else if (value.m_type == kValueString) {
      text = value.m_string;
    } else {
      text = "blob";
    }
    platform::Printf("key=%s, value=%s \n", key.c_str(), text);
    if (last) break;
  }
}

}  // namespace quvMetadataReaderWriter
