// libFuzzer target: any bytes as the main system's title list ("/hostapp/appdb.json") that the
// update triggers read. A list that opens must give one title per element of the JSON array, in
// order, each found again by its id; every field holds the start of its text and zero bytes after
// it, never anything else. A list that does not open leaves no title behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_env.h"
#include "json/json.h"
#include "tests/support/json_malloc.h"
#include "update/app_db.h"

namespace {

using quv::Updater::Scheduler::AppDbJson;
using quv::Updater::Scheduler::AppInfo;

void Check(bool condition) {
  if (!condition) abort();
}

// The field as the list's text would fill it: the text cut to the width, then zero bytes.
template <size_t N>
void CheckField(const char (&field)[N], const quv::Json::Value& v) {
  char expected[N] = {};
  if (v.getType() == quv::Json::kString) {
    const quv::Json::String& s = v.getString();
    std::memcpy(expected, s.data(), s.size() < N ? s.size() : N);
  }
  Check(std::memcmp(field, expected, N) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!quvtest::InitJsonWithMalloc()) abort();
  quvfuzz::TempRoot("update-app-db");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quvfuzz::PutFile(AppDbJson::kPath, data, size);
  AppDbJson db;
  std::vector<std::string> ids = {"before"};
  const int rc = db.Open();
  Check(db.GetRecentTitle(ids) == 0);
  if (rc != 0) {
    Check(ids.empty());
    return 0;
  }
  quv::Json::Value list;
  Check(quv::Json::Parser::parse(list, reinterpret_cast<const char*>(data), unsigned(size)) == 0);
  Check(ids.size() == list.count());
  for (unsigned i = 0; i < ids.size(); ++i) {
    const quv::Json::Value& entry = list[i];
    Check(ids[i].size() <= sizeof(AppInfo::titleId));
    AppInfo info;
    Check(db.GetAppInfo(ids[i], &info) == 0);
    // The first title of that id, which need not be this one.
    Check(std::strncmp(info.titleId, ids[i].c_str(), sizeof info.titleId) == 0);
    bool first = true;
    for (unsigned j = 0; j < i; ++j) first = first && ids[j] != ids[i];
    if (!first) continue;
    CheckField(info.titleId, entry["TITLE_ID"]);
    CheckField(info.contentId, entry["CONTENT_ID"]);
    CheckField(info.title, entry["TITLE"]);
    CheckField(info.appVersion, entry["APP_VER"]);
  }
  Check(db.GetAppInfo("", nullptr) != 0);
  db.Dump();
  db.Close();
  Check(db.GetRecentTitle(ids) == 0 && ids.empty());
  return 0;
}
