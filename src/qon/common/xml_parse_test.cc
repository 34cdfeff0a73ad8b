/*
 * Tests the table-driven XML parser. Each XmlDef lists, per depth, the element names to report,
 * and each event string gives the event kind, the depth, and the name's index in that level's
 * list, then a name, text or attribute. Kinds here are 1 start, 2 end, 3 text and 4 attribute. The
 * tests expect the same events whatever pieces the document arrives in.
 */
#include <gtest/gtest.h>

#include <string>

#include "qon/common/quv_qon_xml_parse.h"
#include "qon/common/tokenizer_test_support.h"

namespace {

using quv::qon::testing::Events;
using quv::qon::testing::ParseXml;
using quv::qon::testing::Pieces;
using quv::qon::testing::XmlEverySplit;

constexpr int32_t kInvalid = int32_t(0x80550601);
// An entry with an empty name that closes each level's list.
constexpr XmlDefElm kEnd = {"", 0};

// The patch version file's first two levels.
constexpr XmlDefElm kTitlePatch[] = {{"titlepatch", 0}, kEnd};
constexpr XmlDefElm kTag[] = {{"tag", 0}, kEnd};
constexpr const XmlDefElm* kPatchLevels[] = {kTitlePatch, kTag};
constexpr XmlDef kPatchDef = {kPatchLevels, 2};

constexpr XmlDefElm kRoot[] = {{"root", 0}, kEnd};
// A second field of 1 makes title and note text elements, which end with a kind 3 event carrying
// their text. Item, with 0, ends with a kind 2 event.
constexpr XmlDefElm kChildren[] = {{"item", 0}, {"title", 1}, {"note", 1}, kEnd};
constexpr XmlDefElm kGrandChildren[] = {{"sub", 0}, {"title", 1}, kEnd};
constexpr const XmlDefElm* kLevels[] = {kRoot, kChildren, kGrandChildren};
constexpr XmlDef kDef = {kLevels, 3};

// Parses the document in one call and keeps only its events.
Events Whole(const XmlDef& def, const std::string& doc) {
  return ParseXml(def, doc).events;
}

TEST(QonXmlParse, ReportsListedElementsAndTheirAttributes) {
  // A self-closing tag gives its attribute and its end just like an open and close pair; kind 4
  // carries name=value.
  const Events expected = {"1 d0 e0 titlepatch", "1 d1 e0 tag", "4 d1 e0 name=x", "2 d1 e0",
                           "2 d0 e0"};
  EXPECT_EQ(XmlEverySplit(kPatchDef, R"(<titlepatch><tag name="x"/></titlepatch>)"), expected);
  EXPECT_EQ(XmlEverySplit(kPatchDef,
                          "<?xml version=\"1.0\"?>\n<titlepatch titleid=\"T\">\n  <tag name=\"x\">"
                          "</tag >\n</titlepatch>\n"),
            (Events{"1 d0 e0 titlepatch", "4 d0 e0 titleid=T", "1 d1 e0 tag", "4 d1 e0 name=x",
                    "2 d1 e0", "2 d0 e0"}));
  // Names match without regard to case, so </TAG> closes Tag, and the events echo each start tag
  // as it was written.
  EXPECT_EQ(XmlEverySplit(kPatchDef, R"(<TITLEPATCH><Tag NAME="x"></TAG></TITLEPATCH>)"),
            (Events{"1 d0 e0 TITLEPATCH", "1 d1 e0 Tag", "4 d1 e0 NAME=x", "2 d1 e0", "2 d0 e0"}));
}

TEST(QonXmlParse, TextIsReportedWholeAtTheElementsEnd) {
  // Text keeps raw UTF-8 and a bare '>' as they are; the expected strings show non-ASCII bytes
  // escaped. Empty and self-closing text elements still report empty text, after any attributes.
  EXPECT_EQ(XmlEverySplit(kDef,
                          "<root><title>caf\xC3\xA9 \xE2\x82\xAC > \xF0\x9F\x98\x80</title>"
                          "<note></note><title/><note a=\"v\"/></root>"),
            (Events{"1 d0 e0 root", "1 d1 e1 title",
                    "3 d1 e1 caf\\xC3\\xA9 \\xE2\\x82\\xAC > \\xF0\\x9F\\x98\\x80", "1 d1 e2 note",
                    "3 d1 e2 ", "1 d1 e1 title", "3 d1 e1 ", "1 d1 e2 note", "4 d1 e2 a=v",
                    "3 d1 e2 ", "2 d0 e0"}));
  // Invalid and cut sequences are bytes of their own, wherever the piece ends.
  EXPECT_EQ(XmlEverySplit(kDef,
                          "<root><title>\xE2\x82<!----></title><note>\xF0\x9F"
                          "A\xC3</note></root>")[4],
            "3 d1 e2 \\xF0\\x9FA\\xC3");
}

TEST(QonXmlParse, LongTextKeepsItsFirst255Bytes) {
  const std::string text(300, 't');
  Events events = XmlEverySplit(kDef, "<root><title>" + text + "</title><item/></root>");
  // Only the first 255 bytes of the title's text are reported, and the following item is read
  // normally.
  EXPECT_EQ(events, (Events{"1 d0 e0 root", "1 d1 e1 title", "3 d1 e1 " + text.substr(0, 255),
                            "1 d1 e0 item", "2 d1 e0", "2 d0 e0"}));
  // A character that would not fit whole is left out with the rest.
  events =
      XmlEverySplit(kDef, "<root><title>" + std::string(254, 'a') + "\xC3\xA9z</title></root>");
  // 254 bytes plus the two-byte é would make 256, so é is dropped and so is the z after it.
  EXPECT_EQ(events[2], "3 d1 e1 " + std::string(254, 'a'));
}

TEST(QonXmlParse, AttributesTakeTheirOwnQuotesAndForms) {
  // Quotes of one kind may hold the other, and '>' or '/' inside quotes don't end the tag. Spaces
  // may surround '=', a value may be unquoted, and a bare name gets an empty value.
  EXPECT_EQ(XmlEverySplit(kPatchDef, R"(<titlepatch a='x"y' b="it's" c = "1>2/" d=plain e f/>)"),
            (Events{"1 d0 e0 titlepatch", "4 d0 e0 a=x\"y", "4 d0 e0 b=it's", "4 d0 e0 c=1>2/",
                    "4 d0 e0 d=plain", "4 d0 e0 e=", "4 d0 e0 f=", "2 d0 e0"}));
  // A quoted value beyond 255 bytes keeps 255; the attribute after it is still read.
  const std::string value(300, 'v');
  EXPECT_EQ(XmlEverySplit(kPatchDef, "<titlepatch a=\"" + value + "\" b=\"2\"></titlepatch>"),
            (Events{"1 d0 e0 titlepatch", "4 d0 e0 a=" + value.substr(0, 255), "4 d0 e0 b=2",
                    "2 d0 e0"}));
}

TEST(QonXmlParse, EmptyElementClosesAcrossPieces) {
  const std::string doc = R"(<titlepatch><tag />)";
  // Cuts the document just before the empty tag's '>' and just before its '/'; either way the tag
  // must close before the next one opens.
  for (const Pieces& pieces : {Pieces{doc.size() - 1}, Pieces{doc.size() - 2}}) {
    EXPECT_EQ(ParseXml(kPatchDef, doc + "<tag></tag></titlepatch>", pieces).events,
              (Events{"1 d0 e0 titlepatch", "1 d1 e0 tag", "2 d1 e0", "1 d1 e0 tag", "2 d1 e0",
                      "2 d0 e0"}));
  }
}

TEST(QonXmlParse, UnlistedElementsAreSkippedWithTheirSubtree) {
  // Inside the unlisted element nothing is reported until its own end tag. This covers listed
  // names, quoted '>' and '/>', and an end tag named in a comment, in CDATA or in an instruction.
  // A nested element with the same name is skipped too.
  EXPECT_EQ(XmlEverySplit(kDef,
                          "<root><other a=\">\" b='/>'><title>x</title><item/>"
                          "<!-- </other> --><x/><![CDATA[</other>]]><?pi </other>?>"
                          "<other><item></item></other></other><item/></root>"),
            (Events{"1 d0 e0 root", "1 d1 e0 item", "2 d1 e0", "2 d0 e0"}));
  // Comments, CDATA, instructions and declarations outside elements hide their markup.
  EXPECT_EQ(XmlEverySplit(kDef,
                          "<?xml version=\"1.0\"?><!DOCTYPE root><!-- <root> --><root>"
                          "<!-- -> <item/> --><![CDATA[ ]> <item/>]]><?pi > <item/>?>a < b <3"
                          "<item></root></item></root>"),
            (Events{"1 d0 e0 root", "1 d1 e0 item", "2 d1 e0", "2 d0 e0"}));
}

TEST(QonXmlParse, DeeperThanTheTableIsSkipped) {
  static constexpr XmlDefElm kE[] = {{"e", 1}, kEnd};
  // Each of the six levels lists e as a text element, and the document nests eight of them.
  static constexpr const XmlDefElm* kSix[] = {kE, kE, kE, kE, kE, kE};
  const XmlDef def = {kSix, 6};
  std::string doc;
  for (int d = 0; d < 8; ++d) doc += "<e>";
  doc += "deep";
  for (int d = 0; d < 8; ++d) doc += "</e>";
  Events expected;
  for (int d = 0; d < 6; ++d) expected.push_back("1 d" + std::to_string(d) + " e0 e");
  // The sixth level's text ended at the seventh start tag; its content is not text.
  expected.push_back("3 d5 e0 ");
  // The outer levels then report their empty text, innermost first, while the two levels past the
  // table give nothing.
  for (int d = 4; d >= 0; --d) expected.push_back("3 d" + std::to_string(d) + " e0 ");
  EXPECT_EQ(XmlEverySplit(def, doc), expected);

  static constexpr const XmlDefElm* kSeven[] = {kE, kE, kE, kE, kE, kE, kE};
  const XmlDef too_deep = {kSeven, 7};
  XmlParseInfo info;
  // Init rejects a seven-level table, though six levels were accepted above, and it also rejects a
  // null info.
  EXPECT_EQ(quvQonXmlParseInit(&info, &too_deep, nullptr, nullptr), kInvalid);
  EXPECT_EQ(quvQonXmlParseInit(nullptr, &def, nullptr, nullptr), kInvalid);
}

// Counts every call through the user pointer and returns -3 for an attribute event, 0 for any
// other.
int32_t StopAtAttribute(XmlParseInfo*, int32_t event, uint32_t, int32_t, const char*, const char*,
                        void* user) {
  ++*static_cast<int*>(user);
  return event == QUV_QON_XML_EVENT_ATTRIBUTE ? -3 : 0;
}

TEST(QonXmlParse, NegativeCallbackResultEndsTheCallAtOnce) {
  XmlParseInfo info;
  int calls = 0;
  ASSERT_EQ(quvQonXmlParseInit(&info, &kPatchDef, StopAtAttribute, &calls), 0);
  const std::string doc = R"(<titlepatch a="1" b="2"><tag/></titlepatch>)";
  EXPECT_EQ(quvQonXmlParse(&info, doc.data(), int64_t(doc.size())), -3);
  // The two calls are the start of titlepatch and its attribute a; b and everything after it are
  // never reached.
  EXPECT_EQ(calls, 2);
  // A zero-length piece makes no callback and returns 0.
  EXPECT_EQ(quvQonXmlParse(&info, doc.data(), 0), 0);
}

TEST(QonXmlParse, WithoutATableNothingIsReported) {
  XmlParseInfo info;
  // A null table is accepted, and the parse then reports nothing and leaves depth at 0.
  ASSERT_EQ(quvQonXmlParseInit(&info, nullptr, nullptr, nullptr), 0);
  const std::string doc = R"(<a><b c="d">e</b></a>)";
  EXPECT_EQ(quvQonXmlParse(&info, doc.data(), int64_t(doc.size())), 0);
  EXPECT_EQ(info.depth, 0u);
  // The root level lists only root, so a document element it doesn't list hides a root nested
  // inside it.
  EXPECT_EQ(Whole(kDef, "<other><root/></other>"), Events{});
}

}  // namespace
