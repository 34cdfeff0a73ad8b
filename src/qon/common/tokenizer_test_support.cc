/*
 * Turns tokenizer callbacks into text lines, so that event lists compare with EXPECT_EQ and print
 * readably when they differ. ParseJson and ParseXml set up a tokenizer whose callback records into
 * a run's Events, then feed the document through Feed in the given pieces. Each piece is copied
 * into a buffer of its own. EverySplit builds on them to compare the whole document, one byte per
 * call, and every two-way cut.
 */
#include "qon/common/tokenizer_test_support.h"

#include <gtest/gtest.h>

namespace quv::qon::testing {

namespace {

// Bytes outside printable ASCII as \xHH, so that a failing line shows them.
std::string Visible(const char* text) {
  // A backslash is escaped too, so a \x in the output always comes from here: "é" prints as
  // \xC3\xA9.
  std::string out;
  static const char kHex[] = "0123456789ABCDEF";
  for (const char* p = text; *p != '\0'; ++p) {
    const auto c = static_cast<uint8_t>(*p);
    if (c < 0x20 || c >= 0x7F || c == '\\') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out;
}

int32_t RecordJson(JsonParseInfo*, int32_t event, uint32_t depth, int32_t index, const char* key,
                   const JsonValueElm* value, int32_t array_index, void* user) {
  // `user` is the Events vector passed at init. Every event returns 0.
  static_cast<Events*>(user)->push_back(
      JsonEventLine(event, depth, index, key, value, array_index));
  return 0;
}

int32_t RecordXml(XmlParseInfo*, int32_t event, uint32_t depth, int32_t index, const char* text1,
                  const char* text2, void* user) {
  static_cast<Events*>(user)->push_back(XmlEventLine(event, depth, index, text1, text2));
  return 0;
}

template <typename Parse>
Events EverySplit(const std::string& doc, Parse parse) {
  // An empty Pieces feeds the document in one call, since Feed's loop does nothing and the
  // remainder is fed at once.
  const auto whole = parse(Pieces{});
  EXPECT_EQ(whole.result, 0);
  const auto bytes = parse(Pieces(doc.size(), 1));
  EXPECT_EQ(bytes.events, whole.events) << "fed one byte per call";
  for (size_t cut = 1; cut < doc.size(); ++cut) {
    const auto two = parse(Pieces{cut});
    EXPECT_EQ(two.events, whole.events) << "cut at " << cut;
    // The first mismatching cut ends the loop, so one fault does not fail at every offset.
    if (two.events != whole.events) break;
  }
  return whole.events;
}

// Calls feed(offset, size) for each piece, then the rest.
template <typename Fn>
int32_t Feed(const std::string& doc, const Pieces& pieces, Fn feed) {
  size_t at = 0;
  for (size_t p : pieces) {
    // A size of 0, or the end of the document, ends the list. The remainder is then fed in one
    // call.
    if (p == 0 || at >= doc.size()) break;
    const size_t n = std::min(p, doc.size() - at);
    const int32_t r = feed(at, n);
    // A negative result stops feeding and becomes the run's result.
    if (r < 0) return r;
    at += n;
  }
  // For a 10-byte document with pieces {4, 4}, this feeds 0–4, 4–8, then 8–10. An empty document
  // is never fed and gives 0.
  return at < doc.size() ? feed(at, doc.size() - at) : 0;
}

}  // namespace

std::string JsonEventLine(int32_t event, uint32_t depth, int32_t index, const char* key,
                          const JsonValueElm* value, int32_t array_index) {
  std::string line = std::to_string(event) + " d" + std::to_string(depth) + " e" +
                     std::to_string(index) + " a" + std::to_string(array_index);
  if (key != nullptr) line += " k=" + Visible(key);
  if (value != nullptr) {
    line += " t" + std::to_string(value->type) + " v=" + Visible(value->text);
  }
  return line;
}

std::string XmlEventLine(int32_t event, uint32_t depth, int32_t index, const char* text1,
                         const char* text2) {
  std::string line =
      std::to_string(event) + " d" + std::to_string(depth) + " e" + std::to_string(index);
  if (event == QUV_QON_XML_EVENT_TEXT_END) {
    // The model passes the same pointer twice for a text end, so only a different second pointer
    // is marked. The text is printed once.
    if (text1 != text2) line += " (two texts)";
    text2 = nullptr;
  }
  if (text1 != nullptr) line += " " + Visible(text1);
  if (text2 != nullptr) line += "=" + Visible(text2);
  return line;
}

JsonRun ParseJson(const JsonDef& def, const std::string& doc, const Pieces& pieces) {
  JsonRun run;
  JsonParseInfo info;
  // A failed init is reported, but feeding still goes ahead.
  EXPECT_EQ(quvQonJsonParseInit(&info, &def, RecordJson, &run.events), 0);
  run.result = Feed(doc, pieces, [&](size_t at, size_t n) {
    // Each piece in a buffer of its own, so that a read beyond it shows under the sanitizer.
    const std::vector<char> piece(doc.begin() + at, doc.begin() + at + n);
    return quvQonJsonParse(&info, piece.data(), int64_t(n));
  });
  return run;
}

XmlRun ParseXml(const XmlDef& def, const std::string& doc, const Pieces& pieces) {
  XmlRun run;
  XmlParseInfo info;
  EXPECT_EQ(quvQonXmlParseInit(&info, &def, RecordXml, &run.events), 0);
  run.result = Feed(doc, pieces, [&](size_t at, size_t n) {
    const std::vector<char> piece(doc.begin() + at, doc.begin() + at + n);
    return quvQonXmlParse(&info, piece.data(), int64_t(n));
  });
  return run;
}

Events JsonEverySplit(const JsonDef& def, const std::string& doc) {
  return EverySplit(doc, [&](const Pieces& p) { return ParseJson(def, doc, p); });
}

Events XmlEverySplit(const XmlDef& def, const std::string& doc) {
  return EverySplit(doc, [&](const Pieces& p) { return ParseXml(def, doc, p); });
}

}  // namespace quv::qon::testing
