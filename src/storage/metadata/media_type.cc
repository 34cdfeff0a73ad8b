/*
 * Maps media type ids to MIME texts and extensions, and MIME texts back to ids, using two maps
 * built once from the two-row table kRows. Each lookup is an exact map find. On a miss it logs the
 * value and returns kMediaTypeErrUnsupported without writing the output; on a hit it returns 0.
 */
#include "storage/metadata/media_type.h"

#include <map>

#include "storage/metadata/metadata_log.h"
#include "storage/metadata/metadata_result.h"

namespace quvMediaType {
namespace {

constexpr char kSigGetString[] = "int32_t quvMediaType::getString(const uint32_t, std::string &)";
constexpr char kSigGetExtension[] =
    "int32_t quvMediaType::getExtension(const uint32_t, std::string &)";
constexpr char kSigGetInt[] = "int32_t quvMediaType::getInt(const std::string &, uint32_t &)";

struct StringDatas {
  const char* mimeType;
  const char* extension;
};

struct Row {
  uint32_t id;
  StringDatas texts;
};
// The single source of both maps: a row added here is found both by its id and by its MIME text.
constexpr Row kRows[] = {
    {kJpeg, {"image/jpeg", "jpeg"}},
    {kMp4, {"video/mp4", "mp4"}},
};

// Each map is filled on its first use; the language makes overlapping first uses of several
// threads fill it exactly once, and it is read-only afterwards.
const std::map<uint32_t, StringDatas>& ById() {
  static const std::map<uint32_t, StringDatas> map = [] {
    std::map<uint32_t, StringDatas> m;
    for (const Row& row : kRows) m.emplace(row.id, row.texts);
    return m;
  }();
  return map;
}

const std::map<std::string, uint32_t>& ByText() {
  static const std::map<std::string, uint32_t> map = [] {
    std::map<std::string, uint32_t> m;
    // Keyed by MIME text only. The extension is not a key, so getInt("jpeg") is unsupported.
    for (const Row& row : kRows) m.emplace(row.texts.mimeType, row.id);
    return m;
  }();
  return map;
}

}  // namespace

int32_t getString(const uint32_t id, std::string& mimeType) {
  auto it = ById().find(id);
  if (it == ById().end()) {
    QUV_MRW_ERROR(kSigGetString, "mimeType(0x%08x) is unsupported.\n", id);
    return kMediaTypeErrUnsupported;
  }
  mimeType = it->second.mimeType;
  return 0;
}

int32_t getExtension(const uint32_t id, std::string& extension) {
  auto it = ById().find(id);
  if (it == ById().end()) {
    QUV_MRW_ERROR(kSigGetExtension, "mimeType(0x%08x) is unsupported.\n", id);
    return kMediaTypeErrUnsupported;
  }
  // Example: id 0x4000B yields "mp4", while 0x20002 has no row and is refused.
  extension = it->second.extension;
  return 0;
}

int32_t getInt(const std::string& mimeType, uint32_t& id) {
  auto it = ByText().find(mimeType);
  if (it == ByText().end()) {
    QUV_MRW_ERROR(kSigGetInt, "mimeType(%s) is unsupported.\n", mimeType.c_str());
    return kMediaTypeErrUnsupported;
  }
  id = it->second;
  return 0;
}

}  // namespace quvMediaType
