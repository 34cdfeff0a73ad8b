// libFuzzer target: any bytes as the final answer of a YouTube upload. An answer that is taken
// must give an id of [A-Za-z0-9_-] only, the answer's own "id", since the id becomes the last
// component of the content's path; one that is refused leaves the id as it was.
#include <cstdint>
#include <cstdlib>

#include "json/json.h"
#include "storage/storage_result.h"
#include "storage/youtube/upload_answer.h"
#include "tests/support/json_malloc.h"

namespace {

namespace as = AbstractStorage;

void Check(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = quvtest::InitJsonWithMalloc();
  Check(ready);
  const as::string body(reinterpret_cast<const char*>(data), size);
  as::string id("before");
  const int rc = as::youtube::ReadUploadAnswer(body, &id);
  quv::Json::Value answer;
  const int parsed = quv::Json::Parser::parse(answer, body.data(), unsigned(body.size()));
  if (rc != 0) {
    Check(id == "before");
    Check(parsed != 0 ? rc == parsed : rc == as::kStorageErrRequest);
    return 0;
  }
  Check(parsed == 0 && !id.empty());
  for (char c : id) {
    Check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
          c == '-');
  }
  const quv::Json::Value& v = answer["id"];
  Check(v.getType() == quv::Json::kString &&
        as::string(v.getString().data(), v.getString().size()) == id);
  return 0;
}
