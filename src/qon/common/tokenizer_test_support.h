// Test helpers of the tokenizers: their events as readable lines, and a document fed in pieces.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qon/common/quv_qon_json_parse.h"
#include "qon/common/quv_qon_xml_parse.h"

namespace quv::qon::testing {

using Events = std::vector<std::string>;

// Lines such as "5 d1 e0 a-1 k=access_token" and "6 d1 e1 a-1 k=expires_in t3 v=3600".
std::string JsonEventLine(int32_t event, uint32_t depth, int32_t index, const char* key,
                          const JsonValueElm* value, int32_t array_index);
// Lines such as "1 d0 e0 titlepatch" and "4 d1 e0 name=x".
std::string XmlEventLine(int32_t event, uint32_t depth, int32_t index, const char* text1,
                         const char* text2);

// The sizes of the pieces a document is fed in; a size of 0 means the rest in one piece.
using Pieces = std::vector<size_t>;

// Parses `doc` in the given pieces and returns the events and the last result.
struct JsonRun {
  Events events;
  int32_t result = 0;
};
JsonRun ParseJson(const JsonDef& def, const std::string& doc, const Pieces& pieces = {});
struct XmlRun {
  Events events;
  int32_t result = 0;
};
XmlRun ParseXml(const XmlDef& def, const std::string& doc, const Pieces& pieces = {});

// The events of `doc` read whole, after checking (as test failures) that the same events come
// when it is fed one byte per call and when it is cut in two at every offset.
Events JsonEverySplit(const JsonDef& def, const std::string& doc);
Events XmlEverySplit(const XmlDef& def, const std::string& doc);

}  // namespace quv::qon::testing
