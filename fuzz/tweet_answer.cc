// libFuzzer target: any bytes as the answer to a posted tweet. An answer that is taken must give
// an id of decimal digits only, since the id becomes the last component of a path.
#include "storage/twitter/tweet_answer.h"

#include <cstdint>
#include <cstdlib>

#include "json/json.h"
#include "tests/support/json_malloc.h"

namespace {

namespace as = AbstractStorage;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = quvtest::InitJsonWithMalloc();
  if (!ready) abort();
  as::string body(reinterpret_cast<const char*>(data), size);
  as::TweetAnswer answer;
  if (as::ReadTweetAnswer(body, &answer) != 0) return 0;
  if (answer.id.empty()) abort();
  for (char c : answer.id) {
    if (c < '0' || c > '9') abort();
  }
  return 0;
}
