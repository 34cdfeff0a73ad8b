// libFuzzer target: any bytes through the parser from memory and through a provider; both must
// give the same result, and what was read (even up to an error) must write and read back. The
// written text is always UTF-8, and every string and key of the tree is written as a plain
// reading of UTF-8 and the escape table say (fuzz/utf8_reference.h).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/utf8_reference.h"
#include "json/json.h"
#include "tests/support/json_malloc.h"

namespace {

struct Feed {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

int Provide(char& c, void* ud) {
  auto* f = static_cast<Feed*>(ud);
  if (f->pos < f->size) c = static_cast<char>(f->data[f->pos++]);
  return 0;
}

bool Init() {
  static quvtest::MallocJsonAllocator alloc;
  static quv::Json::Initializer init;
  quv::Json::InitParameter p;
  p.allocator = &alloc;
  p.fileBufferSize = 4096;
  return init.initialize(&p) == quv::Json::kResultOk;
}

std::string_view View(const quv::Json::String& s) {
  return std::string_view(s.data(), s.size());
}

// A string as the writer must write it: ill-formed UTF-8 as U+FFFD, then the escapes.
std::string Expected(std::string_view raw) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : quvfuzz::Utf8Replaced(raw)) {
    switch (c) {
      case 8:
        out += "\\b";
        break;
      case 9:
        out += "\\t";
        break;
      case 10:
        out += "\\n";
        break;
      case 12:
        out += "\\f";
        break;
      case 13:
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '/':
        out += "\\/";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

void CheckString(const quv::Json::String& raw) {
  quv::Json::Value v(raw);
  quv::Json::String text;
  if (v.serialize(text) != quv::Json::kResultOk || View(text) != Expected(View(raw))) std::abort();
}

// Every string value and member key under `v`.
void CheckStrings(const quv::Json::Value& v) {
  switch (v.getType()) {
    case quv::Json::kString:
      CheckString(v.getString());
      break;
    case quv::Json::kArray:
      for (const quv::Json::Value& e : v.getArray()) CheckStrings(e);
      break;
    case quv::Json::kObject:
      for (const quv::Json::Member& m : v.getObject()) {
        CheckString(m.first);
        CheckStrings(m.second);
      }
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = Init();
  if (!ready || size > 0xFFFFFFFFu) return 0;
  using quv::Json::Value;
  Value a;
  int ra =
      quv::Json::Parser::parse(a, reinterpret_cast<const char*>(data), static_cast<unsigned>(size));
  Value b;
  Feed feed{data, size, 0};
  int rb = quv::Json::Parser::parse(b, &Provide, &feed);
  if (ra != rb) std::abort();

  quv::Json::String ta, tb;
  a.serialize(ta);
  b.serialize(tb);
  if (ta != tb) std::abort();
  if (!quvfuzz::IsUtf8(View(ta))) std::abort();
  CheckStrings(a);

  Value c;
  if (quv::Json::Parser::parse(c, ta.data(), static_cast<unsigned>(ta.size())) !=
      quv::Json::kResultOk) {
    std::abort();
  }
  // Lookups and getters on whatever came out never fail.
  (void)c[0u].getString();
  (void)c["a"].getInteger();
  Value copy(c);
  copy = c[0u];
  return 0;
}
