// libFuzzer target: any bytes through the parser from memory and through a provider; both must
// give the same result, and what was read (even up to an error) must write and read back.
#include <cstdint>
#include <cstdlib>
#include <cstring>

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
