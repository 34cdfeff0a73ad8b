// libFuzzer target: any bytes as the JSON form of media metadata. Whatever parses is read by
// Metadata::Deserialize; every stored field must then be reachable by position and by key, every
// string must hold its size and a terminating NUL, and the field checks, the subset selection and
// the dump must run on it.
#include "storage/metadata/metadata.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "json/json.h"
#include "tests/support/json_malloc.h"

namespace {

namespace mrw = quvMetadataReaderWriter;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = quvtest::InitJsonWithMalloc();
  if (!ready || size > 0xFFFFFFFFu) return 0;
  quv::Json::Value json;
  if (quv::Json::Parser::parse(json, reinterpret_cast<const char*>(data),
                               static_cast<unsigned>(size)) != quv::Json::kResultOk) {
    return 0;
  }
  mrw::Metadata m;
  if (mrw::Metadata::Deserialize(json, m) != 0) std::abort();

  mrw::Metadata titles;
  titles.setField("title");
  std::string key;
  mrw::Value value;
  bool last = false;
  for (int32_t i = 0; m.keyValueArray != nullptr && !last; ++i) {
    if (m.getField(i, key, value, last) != 0) std::abort();
    if (!mrw::isCorrectType(value) || value.m_type == mrw::kValueBlob) std::abort();
    if (value.m_type == mrw::kValueString &&
        (value.m_string == nullptr || value.m_string[value.m_size] != '\0')) {
      std::abort();
    }
    // Every key that a position gives is found by key as well.
    mrw::Value first;
    if (m.getValue(key, first) != 0) std::abort();
  }
  mrw::Metadata readable, unreadable, writable, unwritable;
  bool all = false;
  m.checkReadField(0x20001, readable, unreadable, &all);
  m.checkWriteField(0x4000B, writable, unwritable, &all);
  m.dumpValue();
  m._selectSubset(titles);
  return 0;
}
