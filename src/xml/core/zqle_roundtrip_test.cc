// Round trip of the document builder and the text writer, checked against libxml2: a document is
// built (whole and in pieces), written, and read again by libxml2 and by the builder; all
// readings must hold the same data.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/xmllint.h"
#include "xml/core/zqle_builder.h"
#include "xml/core/zqle_doc.h"
#include "xml/core/zqle_test_support.h"

namespace {

using zqle_test::DumpTree;
using zqle_test::ReleaseDoc;
using zqle_test::WriteDoc;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The builder's white-space rule, applied to canonical XML, which keeps only the root element:
// the builder skips ignorable white space, so white space at the start of character data that
// follows markup (a tag, a comment, a processing instruction) is dropped; and it keeps no
// comments. Canonical XML does not tell character data from a reference or a CDATA section
// apart from plain text, so leading white space of those is dropped here too (the rebuild
// comparison checks that the builder keeps it); nor does it show where a CDATA section ended, so
// the documents here have no white space right after one. Raw carriage returns in text and raw
// tab, line feed and carriage return in attribute values are kept by the builder as they are
// (readers normalise them): the documents here have none.
std::string Normalise(const std::string& c14n) {
  std::string out;
  int depth = 0;
  bool afterMarkup = true;
  size_t pos = 0;
  while (pos < c14n.size()) {
    if (c14n[pos] != '<') {
      size_t end = c14n.find('<', pos);
      if (end == std::string::npos) end = c14n.size();
      if (depth > 0) {
        size_t from = pos;
        if (afterMarkup) {
          while (from < end && IsSpace(c14n[from])) ++from;
        }
        if (from < end) {
          out.append(c14n, from, end - from);
          afterMarkup = false;
        }
      }
      pos = end;
      continue;
    }
    size_t end;
    if (c14n.compare(pos, 4, "<!--") == 0) {
      end = c14n.find("-->", pos + 4) + 3;
    } else if (c14n.compare(pos, 2, "<?") == 0) {
      end = c14n.find("?>", pos + 2) + 2;
      if (depth > 0) out.append(c14n, pos, end - pos);
    } else {
      // A tag; attribute values may hold ">" but never a raw double quote.
      bool quoted = false;
      for (end = pos + 1; end < c14n.size() && (quoted || c14n[end] != '>'); ++end) {
        if (c14n[end] == '"') quoted = !quoted;
      }
      ++end;
      // Every tag belongs to the root element.
      if (c14n[pos + 1] == '/') {
        --depth;
      } else {
        ++depth;
      }
      out.append(c14n, pos, end - pos);
    }
    afterMarkup = true;
    pos = end;
  }
  return out;
}

void AppendCanonical(std::string* out, const char* s, size_t n, bool attribute) {
  for (size_t i = 0; i < n; ++i) {
    switch (s[i]) {
      case '&':
        *out += "&amp;";
        break;
      case '<':
        *out += "&lt;";
        break;
      case '>':
        *out += attribute ? ">" : "&gt;";
        break;
      case '"':
        *out += attribute ? "&quot;" : "\"";
        break;
      case '\r':
        *out += "&#xD;";
        break;
      case '\t':
        *out += attribute ? "&#x9;" : "\t";
        break;
      case '\n':
        *out += attribute ? "&#xA;" : "\n";
        break;
      default:
        *out += s[i];
    }
  }
}

// How the builder read the document, as canonical XML: attributes sorted by name with
// namespace declarations first, empty elements as start and end tag, the canonical escapes,
// processing instructions as target, one space and data.
std::string Canonical(const zQleDoc* doc) {
  std::string out;
  std::vector<std::pair<zQleNode*, std::string>> after;  // sibling to go on with, end tag
  zQleNode* n = doc->GetRoot();
  for (;;) {
    while (n != nullptr) {
      const int type = doc->GetNodeType(n);
      if (type == kZQKindElementPacked || type == kZQKindElement) {
        const std::string name = doc->GetNodeName(n);
        std::vector<std::pair<std::string, std::string>> attrs;
        for (zQleNode* a = doc->GetFirstAttr(n); a != nullptr; a = doc->GetNextAttr(a)) {
          attrs.emplace_back(
              doc->GetAttrName(a),
              std::string(doc->GetAttrValue(a), static_cast<size_t>(doc->GetAttrValueLength(a))));
        }
        auto key = [](const std::string& name) {
          const bool ns = name == "xmlns" || name.rfind("xmlns:", 0) == 0;
          return std::make_pair(!ns, name);
        };
        std::sort(attrs.begin(), attrs.end(),
                  [&](const auto& x, const auto& y) { return key(x.first) < key(y.first); });
        out += "<" + name;
        for (const auto& [an, av] : attrs) {
          out += " " + an + "=\"";
          AppendCanonical(&out, av.data(), av.size(), true);
          out += "\"";
        }
        out += ">";
        after.emplace_back(doc->GetSibling(n), "</" + name + ">");
        n = doc->GetChild(n);
        continue;
      }
      if (type == kZQTypePI) {
        std::string t = doc->GetSkippedText(n);
        t.resize(t.size() - 2);  // "?>"
        size_t target = 0;
        while (target < t.size() && !IsSpace(t[target])) ++target;
        size_t data = target;
        while (data < t.size() && IsSpace(t[data])) ++data;
        out += "<?" + t.substr(0, target) + (data < t.size() ? " " + t.substr(data) : "") + "?>";
      } else if (type == kZQKindText || type == kZQKindSkipped) {
        const char* t = type == kZQKindText ? doc->GetText(n) : doc->GetSkippedText(n);
        AppendCanonical(&out, t, static_cast<size_t>(doc->GetTextLength(n)), false);
      } else if (type == kZQKindEntity) {
        const char* t = doc->GetEntity(n);
        if (t != nullptr)
          AppendCanonical(&out, t, static_cast<size_t>(doc->GetTextLength(n)), false);
      }
      n = doc->GetSibling(n);
    }
    if (after.empty()) return out;
    out += after.back().second;
    n = after.back().first;
    after.pop_back();
  }
}

class RoundTripTest : public ::testing::Test {
 protected:
  zQleDoc* build(const std::string& text, size_t piece, zQResult* result) {
    zQleXMLToD builder;
    *result = builder.Initialize();
    for (size_t at = 0; *result == kZQOk || *result == kZQNeedMoreData; at += piece) {
      const bool last = at + piece >= text.size();
      const size_t n = last ? text.size() - at : piece;
      *result = builder.Parse(text.data() + at, static_cast<int>(n), last);
      if (last) break;
    }
    return *result == kZQOk ? builder.TakeDocument() : nullptr;
  }

  // Build, write, read again; `libxml2` when libxml2 reads the input as a document of its own
  // (no undeclared entities).
  void roundTrip(const std::string& text, bool libxml2 = true) {
    zQResult result;
    zQleDoc* doc = build(text, text.size(), &result);
    ASSERT_EQ(result, kZQOk);
    const std::string tree = DumpTree(doc, doc->GetRoot());
    for (size_t piece : {1, 7, 512}) {
      zQleDoc* pieces = build(text, piece, &result);
      ASSERT_EQ(result, kZQOk) << "in pieces of " << piece;
      EXPECT_EQ(DumpTree(pieces, pieces->GetRoot()), tree) << "in pieces of " << piece;
      ReleaseDoc(pieces);
    }
    const std::string written = WriteDoc(doc, true);
    zQleDoc* again = build(written, written.size(), &result);
    ASSERT_EQ(result, kZQOk) << written;
    EXPECT_EQ(DumpTree(again, again->GetRoot()), tree) << written;
    EXPECT_EQ(WriteDoc(again, true), written);
    ReleaseDoc(again);
    if (libxml2) {
      std::string input, output;
      ASSERT_TRUE(quvtest::XmllintCanonical(text, &input)) << "libxml2 refuses the input";
      ASSERT_TRUE(quvtest::XmllintCanonical(written, &output)) << "libxml2 refuses " << written;
      EXPECT_EQ(Normalise(output), Normalise(input)) << written;
      EXPECT_EQ(Normalise(Canonical(doc)), Normalise(input)) << "read unlike libxml2";
    }
    // The DOM writes the writable form: the same text.
    ASSERT_NE(doc->SetWritable(), nullptr);
    EXPECT_EQ(WriteDoc(doc, true), written);
    ReleaseDoc(doc);
  }

  zqle_test::CountingAllocator allocator;
  zqle_test::CoreInstance core{&allocator};
};

TEST_F(RoundTripTest, CasesThatOnceChangedOrOverflowed) {
  struct Case {
    const char* what;
    std::string text;
    std::string written;  // the writer's output after the declaration, when pinned
    bool libxml2 = true;
  } cases[] = {
      {"white space in attribute values and a carriage return in text",
       "<a x=\"&#9;&#10;&#13;\">&#13;</a>", "<a x=\"&#9;&#10;&#13;\">&#13;</a>"},
      {"leading space from a character reference", "<a>&#x20;lead</a>", "<a>&#32;lead</a>"},
      {"leading white space from a CDATA section", "<a><![CDATA[\t\n lead]]></a>",
       "<a>&#9;&#10;&#32;lead</a>"},
      {"white space of a text after an element and after a reference",
       "<a><b/>&#32;x &amp; y<c/>&#10;</a>", "<a><b/>&#32;x &amp; y<c/>&#10;</a>"},
      {"a reference that is not resolved", "<a>&foo; &#65;</a>", "<a>&foo; A</a>", false},
      {"carriage returns end names", "<a\r\nx=\"1\"><b\r/></a\r>", "<a x=\"1\"><b/></a>"},
      {"a text entry whose length prefix widens from 3 to 4 bytes",
       "<r>" + std::string(65530, 'x') +
           [] {
             std::string s;
             for (int i = 0; i < 10; ++i) s += "&amp;";
             return s;
           }() +
           "</r>",
       ""},
      {"an attribute written five times longer than stored",
       [] {
         std::string s = "<a v=\"";
         for (int i = 0; i < 1000; ++i) s += "&amp;";
         return s + "\"/>";
       }(),
       ""},
      {"a CDATA section whose entry has a 3-byte prefix",
       "<a><![CDATA[" + std::string(150, 'c') + "<>" + std::string(148, 'd') + "]]></a>",
       "<a>" + std::string(150, 'c') + "&lt;&gt;" + std::string(148, 'd') + "</a>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    roundTrip(c.text, c.libxml2);
    if (c.written.empty()) continue;
    zQResult result;
    zQleDoc* doc = build(c.text, c.text.size(), &result);
    ASSERT_EQ(result, kZQOk);
    EXPECT_EQ(WriteDoc(doc), c.written);
    ReleaseDoc(doc);
  }
  EXPECT_EQ(allocator.live(), 1u);  // only the memory manager's own block
}

// Short documents of every kind of node and markup form.
TEST_F(RoundTripTest, ShortDocuments) {
  const char* const corpus[] = {
      "<a/>",
      "<a x=\"1\">hi</a>",
      "<r>a &amp; b &lt; c &gt; d &quot;q&quot; &apos;s&apos;</r>",
      "<r k=\"&lt;&amp;&quot;&gt;\" j='\"'>x</r>",
      "<r><a><b/>text</a><c>1</c><c>2</c></r>",
      "<r>&#65;&#x10000;&#x3C;z</r>",
      "<r><![CDATA[<not markup> & stuff]]></r>",
      "<?xml version=\"1.0\"?><!DOCTYPE r><r><?target data?></r>",
      "<r>  spaced  <i>  inner </i>\n</r>",
      "<r\n a = \"1\"\tb='2' ><e\n/></r >",
      "<r>\xC3\xA9t\xC3\xA9 \xE2\x82\xAC</r>",
  };
  for (const char* text : corpus) {
    SCOPED_TRACE(text);
    roundTrip(text);
  }
}

TEST_F(RoundTripTest, FixtureDocuments) {
  std::vector<std::filesystem::path> files;
  for (const auto& e :
       std::filesystem::directory_iterator(QUV_SOURCE_ROOT "/src/xml/testdata/roundtrip")) {
    if (e.path().extension() == ".xml") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 5u);
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    std::ifstream in(f, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    roundTrip(text.str());
  }
}

TEST_F(RoundTripTest, NamesThatCannotBeWrittenAreRefused) {
  const std::string a128(128, 'a');
  struct Case {
    const char* what;
    std::string text;
    zQResult result;
  } cases[] = {
      {"an element without a name", "<\t/>", kZQTokenNotAllowed},
      {"an element without a name, with attributes", "<r>< x=\"1\">t</></r>", kZQTokenNotAllowed},
      {"attribute names alike in their first 128 bytes",
       "<r " + a128 + "x=\"1\" " + a128 + "y=\"2\"/>", kZQDuplicateAttr},
      {"a name cut to 128 bytes meets a name of 128 bytes",
       "<r><e " + a128 + "=\"1\" " + a128 + "z=\"2\"/></r>", kZQDuplicateAttr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zQResult result;
    EXPECT_EQ(build(c.text, c.text.size(), &result), nullptr);
    EXPECT_EQ(result, c.result);
  }
  // Cut names that stay apart are kept, cut; the element name is cut to 1024 bytes.
  zQResult result;
  const std::string e1500(1500, 'e');
  zQleDoc* doc =
      build("<" + e1500 + " " + a128 + "x=\"1\" " + a128.substr(1) + "=\"2\"/>", 100000, &result);
  ASSERT_EQ(result, kZQOk);
  EXPECT_EQ(doc->Status(), kZQSizeLimit);
  EXPECT_EQ(WriteDoc(doc),
            "<" + e1500.substr(0, 1024) + " " + a128 + "=\"1\" " + a128.substr(1) + "=\"2\"/>");
  ReleaseDoc(doc);
  // The writable form refuses such a list as well, and creates nothing.
  zQleDoc writable;
  ASSERT_EQ(writable.Initialize(true), kZQOk);
  zQleAttrList list;
  ASSERT_EQ(list.Initialize(), kZQOk);
  const std::string n1 = a128 + "1", n2 = a128 + "2";
  ASSERT_EQ(list.AddAttribute(n1.c_str(), "1"), kZQOk);
  ASSERT_EQ(list.AddAttribute(n2.c_str(), "2"), kZQOk);
  EXPECT_EQ(writable.CreateElement("e", &list, nullptr, 0), nullptr);
  EXPECT_EQ(writable.Status(), kZQDuplicateAttr);
  list.Destroy();
  writable.Destroy();
}

}  // namespace
