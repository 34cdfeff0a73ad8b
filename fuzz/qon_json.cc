// libFuzzer target: the callback JSON tokenizer on outside input with a fixed table. The first
// byte gives the number of cuts (0 to 7), the next two bytes of each cut its offset; the rest is
// the document. It is read in one piece, in the pieces that the cuts make and one byte per call,
// each piece in a buffer of its own: the three readings must give the same events.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/qon_tokenizer_pieces.h"
#include "qon/common/quv_qon_json_parse.h"

namespace {

constexpr JsonDefElm kEnd = {QUV_QON_JSON_DEF_END, nullptr, 0};
constexpr JsonDefElm kLevel0[] = {{QUV_QON_JSON_DEF_MEMBER, nullptr, 1}, kEnd};
constexpr JsonDefElm kLevel1[] = {{QUV_QON_JSON_DEF_MEMBER, "access_token", 0},
                                  {QUV_QON_JSON_DEF_MEMBER, "expires_in", 0},
                                  {QUV_QON_JSON_DEF_MEMBER, "data", 0},
                                  {QUV_QON_JSON_DEF_MEMBER, "error", 1},
                                  {QUV_QON_JSON_DEF_MEMBER, "list", 0},
                                  {QUV_QON_JSON_DEF_ELEMENT, nullptr, 1},
                                  kEnd};
constexpr JsonDefElm kLevel2[] = {{QUV_QON_JSON_DEF_MEMBER, "code", 0},
                                  {QUV_QON_JSON_DEF_MEMBER, "sub", 1},
                                  {QUV_QON_JSON_DEF_ELEMENT, nullptr, 1},
                                  kEnd};
constexpr JsonDefElm kLevel3[] = {
    {QUV_QON_JSON_DEF_MEMBER, "a", 1}, {QUV_QON_JSON_DEF_ELEMENT, nullptr, 1}, kEnd};
const JsonDefElm* const kLevels[] = {kLevel0, kLevel1, kLevel2, kLevel3, kLevel3, kLevel3,
                                     kLevel3, kLevel3, kLevel3, kLevel3, kLevel3, kLevel3,
                                     kLevel3, kLevel3, kLevel3, kLevel3, kLevel3, kLevel3};
const JsonDef kDef = {kLevels, sizeof kLevels / sizeof *kLevels};

int32_t Record(JsonParseInfo* info, int32_t event, uint32_t depth, int32_t index, const char* key,
               const JsonValueElm* value, int32_t array_index, void* user) {
  if (depth > QUV_QON_JSON_DEPTH_MAX || info->depth > QUV_QON_JSON_DEPTH_MAX) std::abort();
  std::string e = std::to_string(event) + ' ' + std::to_string(depth) + ' ' +
                  std::to_string(index) + ' ' + std::to_string(array_index);
  if (key != nullptr) {
    if (std::strlen(key) > QUV_QON_JSON_KEY_MAX) std::abort();
    e += " k" + std::string(key);
  }
  if (value != nullptr) {
    if (std::strlen(value->text) > QUV_QON_JSON_NUMBER_MAX) std::abort();
    e += " v" + std::to_string(value->type) + value->text;
  }
  static_cast<std::vector<std::string>*>(user)->push_back(e);
  return 0;
}

std::vector<std::string> Read(const std::string& doc, const std::vector<size_t>& cuts) {
  std::vector<std::string> events;
  JsonParseInfo info;
  if (quvQonJsonParseInit(&info, &kDef, Record, &events) != 0) std::abort();
  quv::qon::fuzz::FeedPieces(doc, cuts, [&](const char* piece, size_t n) {
    if (quvQonJsonParse(&info, piece, int64_t(n)) != 0) std::abort();
  });
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return quv::qon::fuzz::CheckReadings(data, size, Read);
}
