// libFuzzer target: any bytes as a Graph API answer, read the ways the Facebook back end reads
// one (the new object's id, listings, the kind of an object, member texts), and as an id. Every
// id taken from an answer or accepted as a URL path must hold only the Graph's id characters.
#include "storage/facebook/graph_answer.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "json/json.h"
#include "tests/support/json_malloc.h"

namespace {

namespace as = AbstractStorage;

void CheckId(const as::string& id, bool slashes) {
  if (id.empty()) abort();
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || (slashes && c == '/');
    if (!ok) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = quvtest::InitJsonWithMalloc();
  if (!ready) abort();
  as::string text(reinterpret_cast<const char*>(data), size);
  if (as::graph::IsObjectPath(text)) CheckId(text, true);

  quv::Json::Value answer;
  if (as::graph::Parse(text, answer) != 0) return 0;
  as::string id;
  if (as::graph::NewObjectId(answer, &id)) CheckId(id, false);
  std::vector<as::FacebookFolderEntry> entries;
  as::graph::AppendListing(answer, as::kItemFolder, &entries);
  as::graph::AppendListing(answer, as::kItemContent, &entries);
  for (const as::FacebookFolderEntry& e : entries) CheckId(e.id, false);
  (void)as::graph::IsFolderObject(answer);
  static constexpr as::graph::Output kOutputs[] = {{"name", "name", nullptr},
                                                   {"from/id", "from", "id"}};
  for (const as::graph::Output& o : kOutputs) (void)as::graph::Text(answer, o);
  return 0;
}
