// libFuzzer target: the streaming XML tokenizer on outside input with a fixed table (the patch
// version file's). Input as for qon_json: cuts, then the document. One piece, the pieces that
// the cuts make and one byte per call must give the same events.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/qon_tokenizer_pieces.h"
#include "qon/common/quv_qon_xml_parse.h"

namespace {

constexpr XmlDefElm kEnd = {"", 0};
constexpr XmlDefElm kLevel0[] = {{"titlepatch", 0}, kEnd};
constexpr XmlDefElm kLevel1[] = {{"tag", 0}, {"note", 1}, kEnd};
constexpr XmlDefElm kLevel2[] = {{"package", 0}, {"title", 1}, kEnd};
constexpr XmlDefElm kLevel3[] = {
    {"hybrid_package", 0}, {"paramsfo", 0}, {"change_info", 0}, {"change_info_01", 0}, kEnd};
constexpr XmlDefElm kLevel4[] = {{"title", 1}, {"title_01", 1}, kEnd};
constexpr XmlDefElm kLevel5[] = {{"x", 1}, {"title", 0}, kEnd};
const XmlDefElm* const kLevels[] = {kLevel0, kLevel1, kLevel2, kLevel3, kLevel4, kLevel5};
const XmlDef kDef = {kLevels, 6};

int32_t Record(XmlParseInfo*, int32_t event, uint32_t depth, int32_t index, const char* text1,
               const char* text2, void* user) {
  if (depth >= QUV_QON_XML_LEVELS_MAX) std::abort();
  std::string e = std::to_string(event) + ' ' + std::to_string(depth) + ' ' + std::to_string(index);
  for (const char* t : {text1, text2}) {
    if (t == nullptr) continue;
    if (std::strlen(t) > QUV_QON_XML_TOKEN_MAX) std::abort();
    e += '|';
    e += t;
  }
  static_cast<std::vector<std::string>*>(user)->push_back(e);
  return 0;
}

std::vector<std::string> Read(const std::string& doc, const std::vector<size_t>& cuts) {
  std::vector<std::string> events;
  XmlParseInfo info;
  if (quvQonXmlParseInit(&info, &kDef, Record, &events) != 0) std::abort();
  quv::qon::fuzz::FeedPieces(doc, cuts, [&](const char* piece, size_t n) {
    if (quvQonXmlParse(&info, piece, int64_t(n)) != 0) std::abort();
  });
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return quv::qon::fuzz::CheckReadings(data, size, Read);
}
