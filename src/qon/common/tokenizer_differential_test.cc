// The tokenizers against RapidJSON and expat: generated documents (escapes, nesting, members and
// elements the table leaves out, long texts, characters cut by the pieces) are read by the peer
// into what the document says, and a small model applies the table to that; the events of the
// tokenizer, fed whole, byte by byte and in random pieces, must be the model's.
#include <expat.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "qon/common/quv_qon_json_parse.h"
#include "qon/common/quv_qon_xml_parse.h"
#include "qon/common/tokenizer_test_support.h"
#include "rapidjson/reader.h"

namespace {

using quv::qon::testing::Events;
using quv::qon::testing::JsonEventLine;
using quv::qon::testing::ParseJson;
using quv::qon::testing::ParseXml;
using quv::qon::testing::Pieces;
using quv::qon::testing::XmlEventLine;

// Each document is generated from its own index as the seed, so document d is the same on every
// run and the trace can name it by number.
constexpr int kDocuments = 500;
// Random splits tried per document, on top of the whole-document run and the byte-by-byte run.
constexpr int kRandomSplits = 3;

// The longest prefix of a UTF-8 text that has at most `max` bytes and ends on a character.
std::string CutChars(const std::string& s, size_t max) {
  size_t end = 0;
  while (end < s.size()) {
    const auto lead = uint8_t(s[end]);
    // The lead byte alone decides the step. For example, "a€" with max 3 keeps "a" (end 1),
    // because the 3-byte € would reach 4; "é" with max 1 gives "".
    const size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (end + n > max) break;
    end += n;
  }
  return s.substr(0, end);
}

// Lengths are compared first, so that a prefix such as "dat" never matches "data"; the bytes are
// then compared ignoring case.
bool SameIgnoringCase(const std::string& a, const char* b) {
  return a.size() == std::strlen(b) && strncasecmp(a.c_str(), b, a.size()) == 0;
}

// Piece sizes are each 1 to 40 and add up to at least `size`, so the last one may overrun. For
// size 50, the pieces 30 and 25 are fed as 30 and 20, because Feed clips the last to what is left.
Pieces RandomPieces(std::mt19937& rng, size_t size) {
  Pieces p;
  for (size_t at = 0; at < size;) {
    const size_t n = 1 + rng() % 40;
    p.push_back(n);
    at += n;
  }
  return p;
}

// ---------------------------------------------------------------------------------------------
// JSON

constexpr JsonDefElm kEnd = {QUV_QON_JSON_DEF_END, nullptr, 0};
// The table holds only the first 126 bytes, and the model cuts keys to 126 bytes. A 140-byte key,
// or one of 144 bytes with "tail", therefore both match kLongKeyCut.
const std::string kLongKey(140, 'L');
const std::string kLongKeyCut = kLongKey.substr(0, 126);
// The root entry has a null key and descends. Check with root set accepts it whether the
// document's root is an object or an array.
constexpr JsonDefElm kLevel0[] = {{QUV_QON_JSON_DEF_MEMBER, nullptr, 1}, kEnd};
const JsonDefElm kLevel1[] = {
    {QUV_QON_JSON_DEF_MEMBER, "id", 0},     {QUV_QON_JSON_DEF_MEMBER, "name", 0},
    {QUV_QON_JSON_DEF_MEMBER, "data", 1},   {QUV_QON_JSON_DEF_MEMBER, "list", 0},
    {QUV_QON_JSON_DEF_MEMBER, "blob", 0},   {QUV_QON_JSON_DEF_MEMBER, kLongKeyCut.c_str(), 0},
    {QUV_QON_JSON_DEF_ELEMENT, nullptr, 1}, kEnd};
constexpr JsonDefElm kLevel2[] = {
    {QUV_QON_JSON_DEF_MEMBER, "id", 0},   {QUV_QON_JSON_DEF_MEMBER, "value", 0},
    {QUV_QON_JSON_DEF_MEMBER, "sub", 1},  {QUV_QON_JSON_DEF_ELEMENT, nullptr, 1},
    {QUV_QON_JSON_DEF_MEMBER, "list", 0}, kEnd};
constexpr JsonDefElm kLevel3[] = {{QUV_QON_JSON_DEF_MEMBER, "x", 0},
                                  {QUV_QON_JSON_DEF_MEMBER, "y", 0},
                                  {QUV_QON_JSON_DEF_ELEMENT, nullptr, 0},
                                  {QUV_QON_JSON_DEF_MEMBER, "deep", 1},
                                  kEnd};
constexpr JsonDefElm kLevel4[] = {
    {QUV_QON_JSON_DEF_MEMBER, "x", 0}, {QUV_QON_JSON_DEF_ELEMENT, nullptr, 1}, kEnd};
constexpr JsonDefElm kLevel5[] = {{QUV_QON_JSON_DEF_MEMBER, "z", 0}, kEnd};
const JsonDefElm* const kJsonLevels[] = {kLevel0, kLevel1, kLevel2, kLevel3, kLevel4, kLevel5};
const JsonDef kJsonDef = {kJsonLevels, 6};

// "other" and "skip" are listed at no level, and "Data" differs from "data" only in case. Key()
// indexes this with 2..19 modulo 14, which reaches every entry.
const char* const kKeys[] = {"id", "name", "data", "list", "blob",  "value", "sub",
                             "x",  "y",    "deep", "z",    "other", "skip",  "Data"};

class JsonGenerator {
 public:
  explicit JsonGenerator(uint32_t seed) : rng_(seed) {}

  std::string Document() {
    std::string doc = Space();
    doc += Pick(8) == 0 ? Array(0) : Object(0);
    return doc + Space();
  }

 private:
  uint32_t Pick(uint32_t n) { return rng_() % n; }
  // Three of the seven choices are empty, so no whitespace is the most likely outcome.
  std::string Space() {
    static const char* const kSpaces[] = {"", "", "", " ", "\n", "\t ", "\r\n  "};
    return kSpaces[Pick(7)];
  }

  std::string Key() {
    const uint32_t k = Pick(20);
    if (k == 0) return kLongKey + (Pick(2) ? "" : "tail");
    if (k == 1) return "n\\u0061me";  // "name", escaped
    std::string key = kKeys[k % (sizeof kKeys / sizeof *kKeys)];
    if (Pick(4) == 0) {
      for (char& c : key) c = char(std::toupper(uint8_t(c)));
    }
    return key;
  }

  std::string Text(size_t pieces) {
    static const char* const kBits[] = {"a",
                                        "bc",
                                        " ",
                                        ",",
                                        "}",
                                        "]",
                                        "{",
                                        "[",
                                        ":",
                                        "\\\"",
                                        "\\\\",
                                        "\\/",
                                        "\\b",
                                        "\\f",
                                        "\\n",
                                        "\\r",
                                        "\\t",
                                        "\\u00e9",
                                        "\\u20AC",
                                        "\\ud83d\\ude00",
                                        "\xC3\xA9",
                                        "\xE2\x82\xAC",
                                        "\xF0\x9F\x98\x80",
                                        "xyz",
                                        "'"};
    std::string s;
    for (size_t k = 0; k < pieces; ++k) s += kBits[Pick(sizeof kBits / sizeof *kBits)];
    return s;
  }

  std::string String() {
    const uint32_t k = Pick(30);
    // One string in 30 has 1520 to 1539 'a's followed by 12 bits. The model's 1534-byte cut then
    // falls either among the 'a's or inside the decoded bits.
    if (k == 0) return "\"" + std::string(1520 + Pick(20), 'a') + Text(12) + "\"";
    return "\"" + Text(Pick(8)) + "\"";
  }

  // This yields texts such as "-42.7e+12". The test reads numbers as strings, so the model sees
  // them exactly as written here.
  std::string Number() {
    std::string n = Pick(3) == 0 ? "-" : "";
    n += std::to_string(Pick(100000));
    if (Pick(3) == 0) n += "." + std::to_string(Pick(1000));
    if (Pick(5) == 0) n += std::string(Pick(2) ? "e" : "E") + (Pick(2) ? "+" : "-") + "12";
    return n;
  }

  std::string Value(int depth) {
    // Below depth 6, cases 6 to 8 add objects and arrays. From depth 6 on, Pick(6) leaves only
    // scalars, which bounds the nesting.
    const uint32_t k = Pick(depth < 6 ? 9 : 6);
    switch (k) {
      case 0:
        return "true";
      case 1:
        return "false";
      case 2:
        return "null";
      case 3:
        return Number();
      case 4:
      case 5:
        return String();
      case 6:
      case 7:
        return Object(depth + 1);
      default:
        return Array(depth + 1);
    }
  }

  std::string Object(int depth) {
    std::string s = "{" + Space();
    // Zero members gives an empty object, with optional whitespace inside.
    const uint32_t members = Pick(6);
    for (uint32_t m = 0; m < members; ++m) {
      if (m > 0) s += "," + Space();
      s += "\"" + Key() + "\"" + Space() + ":" + Space() + Value(depth) + Space();
    }
    return s + "}";
  }

  std::string Array(int depth) {
    std::string s = "[" + Space();
    const uint32_t elements = Pick(5);
    for (uint32_t e = 0; e < elements; ++e) {
      if (e > 0) s += "," + Space();
      s += Value(depth) + Space();
    }
    return s + "]";
  }

  std::mt19937 rng_;
};

// What RapidJSON reads from a document.
struct Node {
  // For arrays, each child carries whatever key TreeBuilder saw last. The model reads only the
  // child, never that key.
  enum Kind { kObject, kArray, kString, kNumber, kTrue, kFalse, kNull } kind;
  std::string text;
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> children;
};

// A RapidJSON SAX handler that builds the Node tree. open_ is the stack of containers being
// filled; each value is appended to its top, and the first value becomes root.
class TreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeBuilder> {
 public:
  std::unique_ptr<Node> root;

  bool Null() { return Add(Node::kNull, ""); }
  bool Bool(bool b) { return Add(b ? Node::kTrue : Node::kFalse, ""); }
  // This is called instead of the numeric callbacks because the test parses with
  // kParseNumbersAsStringsFlag.
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    return Add(Node::kNumber, std::string(s, n));
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    return Add(Node::kString, std::string(s, n));
  }
  // The key is kept until the next Key call, and values appended to arrays pick it up as well.
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    key_.assign(s, n);
    return true;
  }
  bool StartObject() { return Open(Node::kObject); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(Node::kArray); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

 private:
  Node* Append(Node::Kind kind, std::string text) {
    // The Node stays where it was allocated when ownership moves, so the raw pointer stays valid
    // for open_.
    auto node = std::make_unique<Node>(Node{kind, std::move(text), {}});
    Node* raw = node.get();
    if (open_.empty()) {
      root = std::move(node);
    } else {
      open_.back()->children.emplace_back(key_, std::move(node));
    }
    return raw;
  }
  // RapidJSON keeps parsing only while the handler returns true, so every handler returns true
  // after doing its work.
  bool Add(Node::Kind kind, std::string text) { return Append(kind, std::move(text)), true; }
  bool Open(Node::Kind kind) { return open_.push_back(Append(kind, "")), true; }
  bool Close() { return open_.pop_back(), true; }

  std::string key_;
  std::vector<Node*> open_;
};

// The table applied to what the document says.
class JsonModel {
 public:
  explicit JsonModel(const JsonDef& def) : def_(def) {}

  Events Run(const Node& root) {
    // The root is checked with root set, which makes Check ignore in_array. A root array carries
    // array index 0 in its start and end events; a root object carries -1.
    Container(root, 0, "", root.kind == Node::kArray ? 0 : -1, true);
    return events_;
  }

 private:
  // index is the position of the matching entry in its level, and descend is copied from that
  // entry.
  struct Match {
    bool found = false;
    int32_t index = -1;
    int32_t descend = 0;
  };

  // The first entry that fits wins. At the root, that is one with a null key. Inside an array, it
  // is one of kind 2. Otherwise, it is a kind-1 entry whose key equals `key` ignoring case: key
  // "DATA" at depth 1 gives index 2 with descend 1.
  Match Check(uint32_t depth, bool root, bool in_array, const std::string& key) const {
    if (depth >= def_.num) return {};
    const JsonDefElm* level = def_.list[depth];
    for (int32_t k = 0; level[k].kind == 1 || level[k].kind == 2; ++k) {
      const bool ok = root       ? level[k].key == nullptr
                      : in_array ? level[k].kind == 2
                                 : level[k].kind == 1 && level[k].key != nullptr &&
                                       SameIgnoringCase(key, level[k].key);
      if (ok) return {true, k, level[k].descend};
    }
    return {};
  }

  void Emit(int32_t event, uint32_t depth, int32_t index, const std::string* key, const Node* value,
            int32_t array_index) {
    // The type codes are 1 true, 2 false, 3 number and 4 string; null stays 0.
    JsonValueElm elm{};
    if (value != nullptr) {
      elm.type = value->kind == Node::kTrue     ? 1
                 : value->kind == Node::kFalse  ? 2
                 : value->kind == Node::kNumber ? 3
                 : value->kind == Node::kString ? 4
                                                : 0;
      // Strings are cut to at most 1534 bytes ending on a character, and numbers to 1535 bytes. A
      // 1539-'a' string is emitted as 1534 'a's.
      const std::string text = value->kind == Node::kString   ? CutChars(value->text, 1534)
                               : value->kind == Node::kNumber ? value->text.substr(0, 1535)
                                                              : "";
      std::memcpy(elm.text, text.c_str(), text.size() + 1);
    }
    events_.push_back(JsonEventLine(event, depth, index, key ? key->c_str() : nullptr,
                                    value ? &elm : nullptr, array_index));
  }

  // An object gives event 1 and event 2 around its members. An array gives event 3, then its
  // elements, then event 4.
  void Container(const Node& n, uint32_t depth, const std::string& key, int32_t array_index,
                 bool root) {
    const Match m = Check(depth, root, array_index != -1, key);
    // An unmatched container yields no events, for itself or anything inside it.
    if (!m.found) return;
    entry_[depth] = m.index;
    if (n.kind == Node::kObject) {
      Emit(1, depth, m.index, nullptr, nullptr, array_index);
      // Members go one level down only for an entry with descend 1. The depth bound keeps
      // entry_[depth + 1] within its 16 slots. An object's end event always carries array index
      // -1.
      if (m.descend == 1 && depth < 15) Members(n, depth + 1);
      Emit(2, depth, m.index, nullptr, nullptr, -1);
      return;
    }
    Emit(3, depth, m.index, nullptr, nullptr, array_index);
    Match element = m;
    // At depths 0 and 1, scalar elements take the array's own entry index. From depth 2 on, they
    // need a kind-2 entry at the next level. An array under "z" at depth 5 has no level 6, so it
    // yields only its start event.
    if (depth >= 2) {
      element = depth + 1 < def_.num ? Check(depth + 1, false, true, "") : Match{};
      if (!element.found) return;  // skipped, without an end event
    }
    if (depth < 15) {
      // A matched container child overwrites this slot with its own entry index. A scalar after it
      // in the same array then reports that index.
      entry_[depth + 1] = element.index;
      for (size_t j = 0; j < n.children.size(); ++j) {
        const Node& child = *n.children[j].second;
        if (child.kind == Node::kObject || child.kind == Node::kArray) {
          // Each child container gets its position as array index and an empty key, so Check looks
          // for an element entry.
          Container(child, depth + 1, "", int32_t(j), false);
        } else {
          Emit(6, depth + 1, entry_[depth + 1], nullptr, &child, int32_t(j));
        }
      }
    }
    // Unlike an object's end, an array's end repeats the array index of its start.
    Emit(4, depth, m.index, nullptr, nullptr, array_index);
  }

  void Members(const Node& n, uint32_t depth) {
    for (const auto& [name, child] : n.children) {
      // Keys are cut to 126 bytes on a character boundary before matching and emitting. This is
      // why a 140-byte key matches kLongKeyCut.
      const std::string key = CutChars(name, 126);
      const Match m = Check(depth, false, false, key);
      // An unmatched member is skipped with everything in it. Duplicate keys are each handled in
      // turn.
      if (!m.found) continue;
      entry_[depth] = m.index;
      Emit(5, depth, m.index, &key, nullptr, -1);
      if (child->kind == Node::kObject || child->kind == Node::kArray) {
        // The container is checked again at the same depth with the same key, finds the same
        // entry, and gets array index -1 as a member.
        Container(*child, depth, key, -1, false);
      } else {
        Emit(6, depth, m.index, &key, child.get(), -1);
      }
    }
  }

  const JsonDef& def_;
  // This holds the index of the last matched entry at each depth. Its 16 slots match the depth <
  // 15 guards.
  int32_t entry_[16] = {};
  Events events_;
};

TEST(QonTokenizerDifferential, JsonMatchesRapidJson) {
  // Seeded once, so the random splits differ from document to document but repeat from run to run.
  std::mt19937 split_rng(7);
  for (int d = 0; d < kDocuments; ++d) {
    const std::string doc = JsonGenerator(uint32_t(d)).Document();
    SCOPED_TRACE("document " + std::to_string(d) + ": " + doc.substr(0, 300));
    TreeBuilder tree;
    rapidjson::Reader reader;
    rapidjson::StringStream stream(doc.c_str());
    // The generator writes only valid JSON, so a RapidJSON error means the generator is broken and
    // the document is not compared.
    ASSERT_FALSE(reader.Parse<rapidjson::kParseNumbersAsStringsFlag>(stream, tree).IsError());
    const Events expected = JsonModel(kJsonDef).Run(*tree.root);
    EXPECT_EQ(ParseJson(kJsonDef, doc).events, expected);
    EXPECT_EQ(ParseJson(kJsonDef, doc, Pieces(doc.size(), 1)).events, expected) << "byte by byte";
    for (int s = 0; s < kRandomSplits; ++s) {
      EXPECT_EQ(ParseJson(kJsonDef, doc, RandomPieces(split_rng, doc.size())).events, expected);
    }
    // Stopping at the first failing document keeps the output to one trace.
    if (HasFailure()) return;
  }
}

// ---------------------------------------------------------------------------------------------
// XML

constexpr XmlDefElm kXmlEnd = {"", 0};
// Each level lists names with a text flag. note at depth 1, title at depth 2, and title and
// title_01 at depth 4 have their text collected; no name at depth 3 does.
constexpr XmlDefElm kX0[] = {{"titlepatch", 0}, kXmlEnd};
constexpr XmlDefElm kX1[] = {{"tag", 0}, {"note", 1}, kXmlEnd};
constexpr XmlDefElm kX2[] = {{"package", 0}, {"title", 1}, kXmlEnd};
constexpr XmlDefElm kX3[] = {{"paramsfo", 0}, {"change_info", 0}, {"change_info_01", 0}, kXmlEnd};
constexpr XmlDefElm kX4[] = {{"title", 1}, {"title_01", 1}, kXmlEnd};
const XmlDefElm* const kXmlLevels[] = {kX0, kX1, kX2, kX3, kX4};
const XmlDef kXmlDef = {kXmlLevels, 5};

// "other" and "x" are listed at no level, so they exercise skipped subtrees.
const char* const kElementNames[] = {
    "titlepatch",     "tag",      "note",  "package", "title", "paramsfo", "change_info",
    "change_info_01", "title_01", "other", "x"};

class XmlGenerator {
 public:
  explicit XmlGenerator(uint32_t seed) : rng_(seed) {}

  std::string Document() {
    std::string doc;
    if (Pick(2)) doc += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    if (Pick(4) == 0) doc += "<!DOCTYPE titlepatch>\n";
    if (Pick(3) == 0) doc += "<!-- <titlepatch> -->\n";
    // One root in 6 is "Other", which matches nothing. Of the rest, one in 4 is "TitlePatch",
    // which matches ignoring case.
    doc += Element(0, Pick(6) == 0 ? "Other" : Pick(4) == 0 ? "TitlePatch" : "titlepatch", true);
    return doc + "\n";
  }

 private:
  uint32_t Pick(uint32_t n) { return rng_() % n; }

  // Bits are appended until there are at least `count` bytes, so a 4-byte bit can overshoot by up
  // to 3. No bit holds '<' or '&'. With a quote given, bits containing that quote are skipped so
  // the attribute value stays closed.
  std::string Chars(size_t count, char quote) {
    static const char* const kBits[] = {
        "a",   "b c", ">", "/", "=", "\"", "'", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
        "xyz", "-",   "?"};
    std::string s;
    while (s.size() < count) {
      const std::string bit = kBits[Pick(sizeof kBits / sizeof *kBits)];
      if (quote != 0 && bit.find(quote) != std::string::npos) continue;
      s += bit;
    }
    return s;
  }

  std::string Attributes() {
    std::string s;
    // At most 3 attributes, named by position, so names never repeat. One value in 12 is 250 to
    // 279 bytes, beyond the model's 255-byte cut.
    const uint32_t n = Pick(4);
    static const char* const kNames[] = {"name", "version", "size", "url"};
    for (uint32_t k = 0; k < n; ++k) {
      const char quote = Pick(2) ? '"' : '\'';
      const size_t length = Pick(12) == 0 ? 250 + Pick(30) : Pick(10);
      s += std::string(Pick(2) ? " " : "\n  ") + kNames[k] + (Pick(3) ? "=" : " = ") + quote +
           Chars(length, quote) + quote;
    }
    return s;
  }

  // Whether the tokenizer collects an element's text: listed at its depth with text flag 1.
  static bool Collects(const std::string& name, uint32_t depth, bool listed_parent, bool* listed) {
    *listed = false;
    // Text is collected only when the parent matched too. A depth beyond the table matches
    // nothing. `listed` tells Element whether to steer the children down the table.
    if (!listed_parent || depth >= kXmlDef.num) return false;
    for (const XmlDefElm* e = kXmlDef.list[depth]; e->name[0] != '\0'; ++e) {
      if (SameIgnoringCase(name, e->name)) {
        *listed = true;
        return e->text == 1;
      }
    }
    return false;
  }

  // Comments, CDATA and a processing instruction hold tag-like text that must yield no events. The
  // other choices are whitespace, plain text or nothing.
  std::string Misc() {
    switch (Pick(6)) {
      case 0:
        return "<!-- </tag> <title> -->";
      case 1:
        return "<![CDATA[</titlepatch><tag>]]>";
      case 2:
        return "<?pi <tag/> ?>";
      case 3:
        return "\n  ";
      case 4:
        return Chars(Pick(6), 0);
      default:
        return "";
    }
  }

  std::string Element(uint32_t depth, std::string name, bool listed_parent) {
    bool listed = false;
    const bool text = Collects(name, depth, listed_parent, &listed);
    std::string s = "<" + name + Attributes();
    // One element in 5 is self-closing, with or without a space. expat still reports both its
    // start and its end.
    if (Pick(5) == 0) return s + (Pick(2) ? "/>" : " />");
    s += ">";
    if (text) {
      // One collecting element in 10 gets 250 to 269 or more bytes of text, beyond the 255-byte
      // cut.
      s += Chars(Pick(10) == 0 ? 250 + Pick(20) : Pick(12), 0);
    } else if (depth < 7) {
      const uint32_t children = Pick(5);
      for (uint32_t c = 0; c < children; ++c) {
        s += Misc();
        std::string child = kElementNames[Pick(sizeof kElementNames / sizeof *kElementNames)];
        // Half the children of a listed element come from the next level, so matches reach deeper
        // than random names would.
        if (listed && depth + 1 < kXmlDef.num && Pick(2) == 0) {  // mostly down the table
          const XmlDefElm* level = kXmlDef.list[depth + 1];
          size_t count = 0;
          while (level[count].name[0] != '\0') ++count;
          child = level[Pick(uint32_t(count))].name;
        }
        // A capitalised first letter still matches ignoring case. The closing tag below repeats
        // the name exactly, so the document stays well-formed.
        if (Pick(5) == 0) child[0] = char(std::toupper(uint8_t(child[0])));
        s += Element(depth + 1, child, listed);
      }
      s += Misc();
    }
    return s + "</" + name + ">";
  }

  std::mt19937 rng_;
};

// The table applied to expat's reading of a document.
class XmlModel {
 public:
  explicit XmlModel(const XmlDef& def) : def_(def) {}

  Events Run(const std::string& doc) {
    XML_Parser p = XML_ParserCreate("UTF-8");
    XML_SetUserData(p, this);
    XML_SetElementHandler(p, Start, End);
    XML_SetCharacterDataHandler(p, Chars);
    // The whole document goes to expat in one final call. A parse error is reported as a failure,
    // but the events so far are still returned.
    const bool ok = XML_Parse(p, doc.data(), int(doc.size()), 1) == XML_STATUS_OK;
    EXPECT_TRUE(ok) << XML_ErrorString(XML_GetErrorCode(p));
    XML_ParserFree(p);
    return events_;
  }

 private:
  // One entry per matched open element: its entry index, and whether its text is collected.
  struct Open {
    int32_t index;
    bool text;
  };

  static void Start(void* user, const XML_Char* name, const XML_Char** atts) {
    auto* m = static_cast<XmlModel*>(user);
    // Inside an unmatched element, skip_ counts the nesting, so End knows when that element
    // closes.
    if (m->skip_ > 0) {
      ++m->skip_;
      return;
    }
    const uint32_t depth = uint32_t(m->open_.size());
    if (depth < m->def_.num) {
      const XmlDefElm* level = m->def_.list[depth];
      for (int32_t k = 0; level[k].name[0] != '\0'; ++k) {
        if (!SameIgnoringCase(name, level[k].name)) continue;
        // The name is reported as written in the document, not as the table spells it.
        m->events_.push_back(XmlEventLine(1, depth, k, name, nullptr));
        for (const XML_Char** a = atts; *a != nullptr; a += 2) {
          // Attribute values are cut to their first 255 bytes, not to a character boundary as text
          // is.
          const std::string value = std::string(a[1]).substr(0, 255);
          m->events_.push_back(XmlEventLine(4, depth, k, a[0], value.c_str()));
        }
        m->open_.push_back({k, level[k].text == 1});
        // Text counts only from the latest matched start.
        m->text_.clear();
        return;
      }
    }
    // An unmatched element and all its contents yield no events; an unmatched root yields none at
    // all.
    m->skip_ = 1;
  }

  static void End(void* user, const XML_Char*) {
    auto* m = static_cast<XmlModel*>(user);
    if (m->skip_ > 0) {
      --m->skip_;
      return;
    }
    const Open o = m->open_.back();
    m->open_.pop_back();
    const uint32_t depth = uint32_t(m->open_.size());
    const std::string text = CutChars(m->text_, 255);
    // The same pointer is passed twice on purpose: XmlEventLine marks a text-end line whose two
    // texts differ.
    m->events_.push_back(o.text ? XmlEventLine(3, depth, o.index, text.c_str(), text.c_str())
                                : XmlEventLine(2, depth, o.index, nullptr, nullptr));
  }

  static void Chars(void* user, const XML_Char* s, int n) {
    auto* m = static_cast<XmlModel*>(user);
    // expat may deliver one text in several calls, which are joined here. Text is taken only for
    // the innermost matched element with the flag set, and never inside a skipped element.
    if (m->skip_ == 0 && !m->open_.empty() && m->open_.back().text) m->text_.append(s, size_t(n));
  }

  const XmlDef& def_;
  std::vector<Open> open_;
  int skip_ = 0;
  std::string text_;
  Events events_;
};

TEST(QonTokenizerDifferential, XmlMatchesExpat) {
  // Seeded once, like the JSON test, so the splits repeat from run to run.
  std::mt19937 split_rng(11);
  for (int d = 0; d < kDocuments; ++d) {
    const std::string doc = XmlGenerator(uint32_t(d)).Document();
    SCOPED_TRACE("document " + std::to_string(d) + ": " + doc.substr(0, 400));
    const Events expected = XmlModel(kXmlDef).Run(doc);
    EXPECT_EQ(ParseXml(kXmlDef, doc).events, expected);
    EXPECT_EQ(ParseXml(kXmlDef, doc, Pieces(doc.size(), 1)).events, expected) << "byte by byte";
    for (int s = 0; s < kRandomSplits; ++s) {
      EXPECT_EQ(ParseXml(kXmlDef, doc, RandomPieces(split_rng, doc.size())).events, expected);
    }
    if (HasFailure()) return;
  }
}

}  // namespace
