// libFuzzer target: any bytes as the JSON record of an update task, rebuilt as a system-image task
// and as a game-patch task. Every rebuilt task must turn back into a record (ToJson) that, written
// out and read again, rebuilds the same task (its texts as UTF-8: each ill-formed piece becomes
// U+FFFD); its registration records must count its items; a patch version holds the first bytes
// of its text, zero bytes after them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/utf8_reference.h"
#include "json/json.h"
#include "tests/support/json_malloc.h"
#include "update/download_task.h"

namespace {

using namespace quv::Updater::Update;

void Check(bool condition) {
  if (!condition) abort();
}

// Every field a record carries, as one text.
std::string Describe(const DownloadTask& t) {
  std::string out = std::to_string(t.PyrkTaskId()) + "|" + std::to_string(t.SubType()) + "|" +
                    std::to_string(t.SourceType()) + "|" + t.Title() + "|" + t.Icon() + "|" +
                    std::to_string(t.TotalSize()) + "|" + (t.IsForceUpdate() ? "F" : "-");
  for (const DownloadItem& i : t.Items()) {
    out += "[" + i.Source() + "|" + i.Destination() + "|" + std::to_string(i.Size()) + "|" +
           std::to_string(i.SdkVersion()) + "|" + std::to_string(i.Version()) + "]";
  }
  return out;
}

// Written out and read again, the task is the same, its texts made UTF-8. The fields stand
// between ASCII separators, which end any UTF-8 sequence, so the whole description can be read
// as UTF-8 at once.
template <typename Task>
void RoundTrip(const Task& task) {
  quv::Json::Value record = task.ToJson();
  Check(record.getType() == quv::Json::kObject);
  quv::Json::String text;
  Check(record.serialize(text) == 0);
  quv::Json::Value again;
  Check(quv::Json::Parser::parse(again, text.data(), unsigned(text.size())) == 0);
  Check(Describe(Task(again)) == quvfuzz::Utf8Replaced(Describe(task)));
}

void CheckRecords(const DownloadTask& task) {
  for (const DownloadItem& i : task.Items()) {
    QuvPyrkDownloadItemParam item;
    Check(i.Get(&item) == 0 && item.source == i.Source().c_str());
  }
  QuvPyrkDownloadDakParam dak;
  if (task.Get(&dak) == 0) Check(dak.itemCount == task.Items().size() && dak.items == nullptr);
  QuvPyrkDownloadPatchParam patch;
  if (task.Get(&patch) == 0) Check(patch.itemCount == task.Items().size() && patch.items == nullptr);
}

void CheckVersion(const char* field, const quv::Json::Value& v) {
  char expected[kPatchVersionSize] = {};
  const std::string text = JsonUtil::ToString(v);
  std::memcpy(expected, text.data(), std::min(text.size(), kPatchVersionSize));
  Check(std::memcmp(field, expected, kPatchVersionSize) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = quvtest::InitJsonWithMalloc();
  if (!ready) abort();
  quv::Json::Value json;
  if (quv::Json::Parser::parse(json, reinterpret_cast<const char*>(data), unsigned(size)) != 0) {
    return 0;
  }
  const DakDownloadTask image(json);
  const PatchDownloadTask patch(json);
  Check(Describe(image) == Describe(patch));
  RoundTrip(image);
  RoundTrip(patch);
  CheckRecords(image);
  CheckRecords(patch);
  CheckVersion(patch.CurrentPatchVersion(), json["m_cur_patch_version"]);
  CheckVersion(patch.DownloadPatchVersion(), json["m_dl_patch_version"]);
  // Copies keep what they copy: a patch task all, a task through the base all but the patch part.
  const PatchDownloadTask copy(patch);
  Check(Describe(copy) == Describe(patch) && copy.TitleId() == patch.TitleId() &&
        copy.ContentId() == patch.ContentId() && copy.PatchType() == patch.PatchType() &&
        std::memcmp(copy.CurrentPatchVersion(), patch.CurrentPatchVersion(), kPatchVersionSize) == 0);
  return 0;
}
