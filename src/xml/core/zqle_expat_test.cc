// Differential test: well-formed documents read by the core scanner and by expat give the same
// elements, attributes and text.
#include <expat.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "xml/core/zqle_parser.h"
#include "xml/core/zqle_test_support.h"

namespace {

// Events as "S name k=v ...", "T text" (adjacent text merged, CDATA included) and "E name".
class Collector {
 public:
  // Pending text is flushed first so text before a tag becomes its own event, placed ahead of the
  // tag's event.
  void start(const std::string& line) {
    flush();
    out.push_back(line);
  }
  void end(const std::string& name) {
    flush();
    out.push_back("E " + name);
  }
  // Text is only buffered, because the two readers split text at different places (references,
  // chunk edges, CDATA); merging until the next tag makes the splits irrelevant to the comparison.
  void text(const char* s, size_t n) { pending.append(s, n); }
  void flush() {
    // An empty run produces no event, so a tag directly after a tag adds nothing between them.
    if (!pending.empty()) out.push_back("T " + pending);
    pending.clear();
  }
  std::vector<std::string> out;
  std::string pending;
};

// Turns the core's handler callbacks into the same event strings ReadWithExpat builds, so the two
// vectors compare directly.
class CoreCollector : public zQleXMLProcessor {
 public:
  Collector c;
  // Holds the parts of a CDATA section until its final part arrives.
  std::string cdata;
  int startDocument(void*) override { return 0; }
  int startElement(void*, const char* name, int length, zQleAttrList& attrs) override {
    // The core passes names and values as pointer and length rather than terminated strings, so
    // each std::string is built with its length.
    std::string line = "S " + std::string(name, static_cast<size_t>(length));
    for (int i = 0; i < attrs.Length(); ++i) {
      const zQleAttr* a = attrs.GetAttribute(i);
      line += " " + std::string(a->name, static_cast<size_t>(a->nameLength)) + "=" +
              std::string(a->value, static_cast<size_t>(a->valueLength));
    }
    c.start(line);
    return 0;
  }
  int characters(void*, const char* text, int length) override {
    c.text(text, static_cast<size_t>(length));
    return 0;
  }
  int endElement(void*, const char* name, int length) override {
    c.end(std::string(name, static_cast<size_t>(length)));
    return 0;
  }
  int endDocument(void*) override {
    c.flush();
    return 0;
  }
  // CDATA reaches this handler in one or more parts: kSkipCdataMore parts are held and kSkipCdata
  // closes the section. The joined content goes into the text run so it merges with neighbouring
  // text, as expat reports it as character data. Other skipped types are ignored.
  int skippedText(void*, int type, const char* text, int length) override {
    if (type == kSkipCdataMore || type == kSkipCdata) {
      cdata.append(text, static_cast<size_t>(length));
      if (type == kSkipCdata) {
        c.text(cdata.data(), cdata.size() - 3);  // without "]]>"
        cdata.clear();
      }
    }
    return 0;
  }
  // The remaining handlers accept and ignore their input.
  int entityData(void*, int, const char*, int) override { return 0; }
  int dataType(void*, int, const void*, int) override { return 0; }
  int fatalError(void*, int) override { return 0; }
  int characters(void*, const char*, int, int) override { return 0; }
};

std::vector<std::string> ReadWithExpat(const std::string& doc, bool* ok) {
  Collector c;
  // Captureless lambdas convert to expat's function pointers and reach the Collector through the
  // user data. The whole document goes in one XML_Parse call marked final.
  XML_Parser p = XML_ParserCreate("UTF-8");
  XML_SetUserData(p, &c);
  XML_SetElementHandler(
      p,
      [](void* u, const XML_Char* name, const XML_Char** attrs) {
        std::string line = std::string("S ") + name;
        // Expat gives attributes as a null-terminated array of name and value pairs, hence the
        // step of two.
        for (int i = 0; attrs[i] != nullptr; i += 2)
          line += std::string(" ") + attrs[i] + "=" + attrs[i + 1];
        static_cast<Collector*>(u)->start(line);
      },
      [](void* u, const XML_Char* name) { static_cast<Collector*>(u)->end(name); });
  XML_SetCharacterDataHandler(p, [](void* u, const XML_Char* s, int n) {
    static_cast<Collector*>(u)->text(s, static_cast<size_t>(n));
  });
  *ok = XML_Parse(p, doc.data(), static_cast<int>(doc.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(p);
  // Catches text not followed by a tag.
  c.flush();
  return c.out;
}

// Feeds the document in slices of `piece` bytes until Parse stops answering kZQNeedMoreData.
// Entities are resolved in text and attributes and whitespace is kept, so the output can match
// expat's.
std::vector<std::string> ReadWithCore(const std::string& doc, size_t piece, zQResult* result) {
  zQleXMLParser p;
  p.Initialize();
  p.SkipIgnorableWhiteSpace(false);
  p.SetResolveEntity(true);
  p.SetResolveAttributeEntity(true);
  CoreCollector h;
  p.SetHandler(&h, false);
  *result = kZQNeedMoreData;
  for (size_t at = 0; *result == kZQNeedMoreData; at += piece) {
    // Example: 10 bytes in pieces of 7 give a call with 7 bytes, then a final one with 3; a piece
    // the size of the document gives one final call.
    const bool last = at + piece >= doc.size();
    const size_t n = last ? doc.size() - at : piece;
    *result = p.Parse(doc.data() + at, static_cast<int>(n), last);
  }
  p.Destroy();
  return h.c.out;
}

// Random well-formed documents within what both readers treat alike: no carriage returns, no
// literal whitespace in attribute values (expat normalises both), and no text that starts with
// whitespace right after a comment, processing instruction or CDATA section (the core drops it).
class Generator {
 public:
  // A fixed seed gives the same document sequence on every run.
  explicit Generator(unsigned int seed) : rng_(seed) {}

  std::string document() {
    std::string d;
    if (pick(2)) d += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    if (pick(3) == 0) d += "<!-- prolog -->\n";
    if (pick(3) == 0) d += "<!DOCTYPE r [ <!ELEMENT r ANY> ]>\n";
    d += element(0);
    if (pick(2)) d += "\n<!-- after -->";
    return d;
  }

 private:
  // Returns a value in 0 to n - 1.
  unsigned int pick(unsigned int n) { return static_cast<unsigned int>(rng_() % n); }

  std::string name() {
    static const char kFirst[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_";
    static const char kRest[] = "abcdefghijklmnopqrstuvwxyz0123456789_.-";
    // sizeof minus one leaves out the terminating null; a name is one leading character and up to
    // seven more.
    std::string n(1, kFirst[pick(sizeof kFirst - 1)]);
    for (unsigned int i = pick(8); i > 0; --i) n += kRest[pick(sizeof kRest - 1)];
    return n;
  }

  std::string piece(bool inAttribute) {
    switch (pick(12)) {
      case 0:
        return "&amp;";
      case 1:
        return "&lt;";
      case 2:
        return "&gt;";
      case 3:
        // Inside attributes a double quote is escaped, since the value may be double-quoted.
        return inAttribute ? "&quot;" : "\"";
      case 4:
        return "&apos;";
      case 5:
        return "&#" + std::to_string(65 + pick(26)) + ";";
      case 6:
        return "&#x" + std::string(pick(2) ? "e9" : "10000") + ";";
      case 7:
        return "\xC3\xA9\xE2\x82\xAC";
      case 8:
        // Attributes get only a plain space, since expat normalises tabs and newlines in values.
        return inAttribute ? "x y" : " \n\t ";
      default:
        // Cases 9 to 11: one to six copies of one letter.
        return std::string(1 + pick(6), static_cast<char>('a' + pick(26)));
    }
  }

  std::string text() {
    // Text always starts with a letter, so it never begins with whitespace.
    std::string t(1, static_cast<char>('a' + pick(26)));
    for (unsigned int i = pick(6); i > 0; --i) t += piece(false);
    return t;
  }

  std::string element(int depth) {
    const std::string n = name();
    std::string e = "<" + n;
    std::vector<std::string> used;
    // Up to three attributes; a repeated name is dropped, because duplicates would make the
    // document ill-formed.
    for (unsigned int i = pick(4); i > 0; --i) {
      std::string a = name();
      bool dup = false;
      for (const std::string& u : used) dup = dup || u == a;
      if (dup) continue;
      used.push_back(a);
      const char q = pick(2) ? '"' : '\'';
      std::string v;
      for (unsigned int k = pick(4); k > 0; --k) v += piece(true);
      if (q == '\'') {
        for (size_t at = v.find('\''); at != std::string::npos; at = v.find('\''))
          v.replace(at, 1, "&apos;");
      }
      e += " " + a + (pick(2) ? "=" : " = ") + q + v + q;
    }
    // Elements at depth five and deeper are always empty, which bounds nesting.
    if (depth > 4 || pick(5) == 0) return e + (pick(2) ? "/>" : " />");
    e += ">";
    // True after a comment, CDATA section or processing instruction, where a whitespace-only run
    // would be dropped by the core.
    bool afterMarkup = false;
    for (unsigned int i = pick(6); i > 0; --i) {
      switch (pick(7)) {
        case 0:
        case 1:
          e += text();
          afterMarkup = false;
          break;
        case 2:
          e += element(depth + 1);
          afterMarkup = false;
          break;
        case 3:
          e += "<!-- " + std::string(1 + pick(5), 'c') + " -->";
          afterMarkup = true;
          break;
        case 4:
          // The CDATA content holds markup characters and a "]]" not followed by ">", which must
          // come through as text.
          e += "<![CDATA[<x> & ]] " + text() + "]]>";
          afterMarkup = true;
          break;
        case 5:
          e += "<?pi data ?>";
          afterMarkup = true;
          break;
        default:
          if (!afterMarkup) e += "\n  ";
          break;
      }
    }
    // The end tag sometimes carries a space before ">", which is allowed.
    return e + "</" + n + (pick(3) == 0 ? " >" : ">");
  }

  std::mt19937 rng_;
};

// Expat's events are the expected result; each document is also read by the core whole, in pieces
// of 7 and byte by byte, to cover every split point.
TEST(ExpatDifferential, SameElementsAttributesAndText) {
  zqle_test::CoreInstance core;
  Generator gen(20261214);
  for (int i = 0; i < 400; ++i) {
    const std::string doc = gen.document();
    bool expatOk = false;
    const std::vector<std::string> expected = ReadWithExpat(doc, &expatOk);
    ASSERT_TRUE(expatOk) << doc;
    for (size_t piece : {doc.size(), size_t{7}, size_t{1}}) {
      zQResult result;
      const std::vector<std::string> got = ReadWithCore(doc, piece, &result);
      ASSERT_EQ(result, kZQOk) << doc;
      ASSERT_EQ(got, expected) << doc << " in pieces of " << piece;
    }
  }
}

}  // namespace
