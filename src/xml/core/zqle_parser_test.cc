/*
 * Checks the incremental XML parser by comparing the events its handler records against expected
 * event strings, whatever way the document is cut into chunks. Feed builds a parser with the
 * chosen options, passes each piece to Parse with the last-chunk flag set only on the final piece,
 * and returns the result code together with the handler's events and offsets. Normal merges the
 * pieces that cutting creates, so a chunked run can be compared with a whole-document run.
 * Separate fixtures drive the attribute-value scanner through a subclass, and the UTF-8 helpers
 * are called directly.
 */
#include "xml/core/zqle_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "xml/core/zqle_test_support.h"

namespace {

using zqle_test::CoreInstance;
using zqle_test::CountingAllocator;
using zqle_test::RecordingProcessor;

// Parser switches applied by Feed before the first Parse; markupLimit 0 is what the unbounded runs
// use, and they read every document of the limit test.
struct Options {
  bool skipWhiteSpace = true;
  bool resolve = false;
  bool resolveAttr = false;
  int32_t markupLimit = 0;
};
// Three option sets: kDefault skips ignorable whitespace and leaves references as text, kKeepWs
// reports that whitespace, and kResolve also replaces references in text and attribute values.
const Options kDefault;
const Options kKeepWs{false, false, false};
const Options kResolve{true, true, true};

// Result of one run: the last Parse return code and the handler's recorded events and offsets,
// copied before the parser is destroyed.
struct Outcome {
  zQResult result;
  std::vector<std::string> events;
  std::vector<int> offsets;
};

// Feeds `doc` cut at the given positions (ascending); every chunk but the last must ask for more.
Outcome Feed(const std::string& doc, const std::vector<size_t>& cuts, const Options& o = kDefault,
             int refuseAt = -1) {
  zQleXMLParser p;
  EXPECT_EQ(p.Initialize(), kZQOk);
  p.SkipIgnorableWhiteSpace(o.skipWhiteSpace);
  p.SetResolveEntity(o.resolve);
  p.SetResolveAttributeEntity(o.resolveAttr);
  p.SetMarkupLimit(o.markupLimit);
  RecordingProcessor h;
  h.refuseAt = refuseAt;
  p.SetHandler(&h, true);
  // Starts as kZQNeedMoreData so that a run whose loop never sets it still reads as unfinished.
  Outcome run{kZQNeedMoreData, {}, {}};
  size_t from = 0;
  // Runs cuts.size() + 1 times: each cut ends a chunk, and the final pass sends the rest up to
  // doc.size() with last set; a repeated cut or a cut at 0 sends an empty chunk.
  for (size_t i = 0; i <= cuts.size(); ++i) {
    const size_t to = i < cuts.size() ? cuts[i] : doc.size();
    const bool last = i == cuts.size();
    run.result = p.Parse(doc.data() + from, static_cast<int>(to - from), last);
    from = to;
    // Any other code, success or error, ends the document, so later chunks are never sent; the
    // duplicate-attribute test depends on this.
    if (run.result != kZQNeedMoreData) break;
  }
  run.events = h.events;
  run.offsets = h.offsets;
  p.Destroy();
  return run;
}

// One chunk holding the whole document, marked last.
Outcome Whole(const std::string& doc, const Options& o = kDefault) {
  return Feed(doc, {}, o);
}

// Cuts after every byte, so an n-byte document goes in n one-byte chunks, the last one flagged; an
// empty or one-byte document gets no cuts.
Outcome Bytewise(const std::string& doc, const Options& o = kDefault) {
  std::vector<size_t> cuts;
  for (size_t i = 1; i < doc.size(); ++i) cuts.push_back(i);
  return Feed(doc, cuts, o);
}

// The same stream however the document was cut: adjacent character events merged, skipped-text
// pieces joined, repeated start-of-document events (one per leading whitespace chunk) folded.
std::vector<std::string> Normal(const std::vector<std::string>& events) {
  std::vector<std::string> out;
  for (const std::string& e : events) {
    if (!out.empty()) {
      std::string& prev = out.back();
      // Two "CH " events in a row become one: the second one's text, after its 4-character prefix,
      // is appended.
      if (e.rfind("CH ", 0) == 0 && prev.rfind("CH ", 0) == 0) {
        prev += e.substr(3);
        continue;
      }
      // Consecutive "SD" events collapse to one, because the parser emits one per chunk of leading
      // whitespace.
      if (e == "SD" && prev == "SD") continue;
      if (e.rfind("SK", 0) == 0 && prev.rfind("SK", 0) == 0) {
        const int prevType = std::stoi(prev.substr(2));
        const int type = std::stoi(e.substr(2));
        // An even skipped-text type marks an unfinished piece; the next piece joins it if its type
        // is the same or one higher, and the joined event takes the later type. Example: "SK10  a
        // -" then "SK11 ->" become "SK11  a -->", which is the whole-document event.
        if (prevType % 2 == 0 && (type == prevType || type == prevType + 1)) {
          const std::string text = prev.substr(prev.find(' ') + 1) + e.substr(e.find(' ') + 1);
          prev = "SK" + std::to_string(type) + " " + text;
          continue;
        }
      }
    }
    out.push_back(e);
  }
  return out;
}

// Well-formed and malformed documents alike: the split property only requires that every way of
// cutting a document gives the same result code and normalised events as reading it whole.
const std::vector<std::string> kCorpus = {
    "<a>x</a>",
    "<?xml version=\"1.0\"?>\n<!-- head -->\n<root a=\"1\" b='two' >\n  <item id=\"7\"/>\n"
    "  <item id='8'>text &amp; more</item>\n  <![CDATA[ <raw> ]] ]]>\n</root>\n<!-- tail -->\n",
    "<!DOCTYPE r [ <!ENTITY e \"v\"> <!ATTLIST r x CDATA '>'> ]>\n<r>&e;&lt;&#65;&#x10000;</r>",
    "<a><b><c>deep</c></b><b/></a>",
    "<a x=\"&lt;&#x41;&unknown;\" y='\"q\"'>mixed <b>bold</b> tail</a>",
    "<a>--->?>]]]><!-- -- - --->x<?pi ?\?>?>y</a>",
    "<doc>\xC3\xA9t\xC3\xA9</doc>",
    "\xEF\xBB\xBF<?xml version=\"1.0\"?><a b='\xEF\xBB\xBF'>\xEF\xBB\xBF&amp;</a>",
    "  \n\t<ws>  lead <e/> \n trail  </ws>  \n",
    "<long name-with-dashes.and:colons=\"v\" another = \"w\"\t\n/>",
    "<a>&#;</a>",
    "<a></ab>",
    "<a b=\"1\" b=\"2\"/>",
    "<a><!-- never closed",
    "<a/><b/>",
    "text<a/>",
    "<a>&amp</a>",
    "<a>\r\n<b attr='x&amp;y'>&#x3c;&#60;</b>\r\n</a>",
};

// Parameterised by the corpus index; heap is declared before core, so it is built first and its
// address is valid when core is constructed.
class SplitProperty : public ::testing::TestWithParam<size_t> {
 protected:
  CountingAllocator heap;
  CoreInstance core{&heap};
};

// For each option set, the whole-document run is the reference, and byte-wise, two-chunk and
// random multi-chunk runs must match its code and normalised events.
TEST_P(SplitProperty, EveryCutGivesTheSameEvents) {
  const std::string& doc = kCorpus[GetParam()];
  for (const Options& o : {kDefault, kKeepWs, kResolve}) {
    const Outcome whole = Whole(doc, o);
    const std::vector<std::string> expected = Normal(whole.events);
    const Outcome bytes = Bytewise(doc, o);
    EXPECT_EQ(bytes.result, whole.result);
    EXPECT_EQ(Normal(bytes.events), expected);
    // Tries every single cut; ASSERT stops at the first failing cut, and the streamed message
    // names it.
    for (size_t cut = 1; cut < doc.size(); ++cut) {
      const Outcome two = Feed(doc, {cut}, o);
      ASSERT_EQ(two.result, whole.result) << "cut at " << cut;
      ASSERT_EQ(Normal(two.events), expected) << "cut at " << cut;
    }
    // The seed comes from the corpus index and document length, so a failing random cut set can be
    // reproduced.
    std::mt19937 rng(static_cast<unsigned int>(GetParam() * 7919 + doc.size()));
    // Twenty rounds, each cutting after any byte with probability one in four; documents of two
    // bytes or fewer are already fully covered by the single-cut loop.
    for (int round = 0; round < 20 && doc.size() > 2; ++round) {
      std::vector<size_t> cuts;
      for (size_t i = 1; i < doc.size(); ++i) {
        if (rng() % 4 == 0) cuts.push_back(i);
      }
      const Outcome many = Feed(doc, cuts, o);
      ASSERT_EQ(many.result, whole.result);
      ASSERT_EQ(Normal(many.events), expected);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, SplitProperty, ::testing::Range<size_t>(0, kCorpus.size()));

class ParserTest : public ::testing::Test {
 protected:
  CountingAllocator heap;
  CoreInstance core{&heap};
};

// One document with its options and the exact event list and final code expected from a
// whole-document run.
struct EventCase {
  const char* doc;
  Options options;
  std::vector<std::string> events;
  zQResult result;
};

TEST_F(ParserTest, EventsOfSmallDocuments) {
  // With kDefault, whitespace-only text between tags gives no CH event, while mixed text loses
  // only its leading whitespace ("  text " becomes "text "). Without resolution a reference stays
  // in the text. Under kResolve an unknown name gives an EN event, "&;" gives nothing, and the
  // attribute value "&x;" is kept as written. Comments, CDATA, the declaration and DOCTYPE come
  // out as SK events carrying their text up to and including the terminator.
  const EventCase cases[] = {
      {"<a>x</a>", kDefault, {"SD", "SE a", "CH x", "EE a", "ED"}, kZQOk},
      {"<a>\n  <b/>\n</a>", kDefault, {"SD", "SE a", "SE b", "EE b", "EE a", "ED"}, kZQOk},
      {"<a>\n  <b/>\n</a>",
       kKeepWs,
       {"SD", "SE a", "CH \n  ", "SE b", "EE b", "CH \n", "EE a", "ED"},
       kZQOk},
      {"<a>  text </a>", kDefault, {"SD", "SE a", "CH text ", "EE a", "ED"}, kZQOk},
      {"<a>&lt;&#65;&#x10000;</a>",
       kResolve,
       {"SD", "SE a", "CH <", "CH A", "CH \xF0\x90\x80\x80", "EE a", "ED"},
       kZQOk},
      {"<a>&foo;&;</a>", kResolve, {"SD", "SE a", "EN5 foo", "EE a", "ED"}, kZQOk},
      {"<a>&lt;</a>", kDefault, {"SD", "SE a", "CH &lt;", "EE a", "ED"}, kZQOk},
      {"<a b=\"&lt;&#x41;&x;\" c='&quot;'/>",
       kResolve,
       {"SD", "SE a b=<A&x; c=\"", "EE a", "ED"},
       kZQOk},
      {"<a b=\"&lt;\"/>", kDefault, {"SD", "SE a b=&lt;", "EE a", "ED"}, kZQOk},
      {"<a><!-- a --></a>", kDefault, {"SD", "SE a", "SK11  a -->", "EE a", "ED"}, kZQOk},
      {"<a><![CDATA[<x>]]></a>", kDefault, {"SD", "SE a", "SK9 <x>]]>", "EE a", "ED"}, kZQOk},
      {"<?xml version='1.0'?><a/>",
       kDefault,
       {"SD", "SK7 xml version='1.0'?>", "SE a", "EE a", "ED"},
       kZQOk},
      {"<!DOCTYPE a [<!ENTITY b '>'>]><a/>",
       kDefault,
       {"SD", "SK5  a [<!ENTITY b '>'>]>", "SE a", "EE a", "ED"},
       kZQOk},
      {"<a>x<!--c-->  y</a>",
       kKeepWs,
       {"SD", "SE a", "CH x", "SK11 c-->", "CH y", "EE a", "ED"},
       kZQOk},
      {"<a ='v' b = 'w'></a>", kDefault, {"SD", "SE a =v b=w", "EE a", "ED"}, kZQOk},
      {"<></>", kDefault, {"SD", "SE ", "EE ", "ED"}, kZQOk},
      {"<a></a >", kDefault, {"SD", "SE a", "EE a", "ED"}, kZQOk},
      {"<a/><!--t--><?p?>", kDefault, {"SD", "SE a", "EE a", "SK11 t-->", "SK7 p?>", "ED"}, kZQOk},
      {"  \n ", kDefault, {"SD", "FE80850027"}, kZQNoRoot},
  };
  // Each case is read as a single chunk; the document is streamed with each failure so the failing
  // case can be identified.
  for (const EventCase& c : cases) {
    const Outcome run = Whole(c.doc, c.options);
    EXPECT_EQ(run.result, c.result) << c.doc;
    EXPECT_EQ(run.events, c.events) << c.doc;
  }
}

struct ErrorCase {
  const char* doc;
  Options options;
  zQResult result;
};

// Every error is passed to fatalError first, exactly once.
int FatalErrors(const std::vector<std::string>& events) {
  int fatal = 0;
  // Counts events with the "FE" prefix; rfind from position 0 is a prefix test.
  for (const std::string& e : events) fatal += e.rfind("FE", 0) == 0;
  return fatal;
}

TEST_F(ParserTest, EveryErrorCode) {
  // Each case reads as one chunk and must end with its code and exactly one FE event. The cases
  // separate neighbouring codes: "<a></ab>" matches "a" and then expects '>', whereas "<ab></a>"
  // is a tag mismatch. In "<a b='1\"/>" the double quote does not close the single-quoted value,
  // so the input runs out first.
  const ErrorCase cases[] = {
      {"<a>", kDefault, kZQUnexpectedEnd},
      {"<a b='1'", kDefault, kZQUnexpectedEnd},
      {"<a></a", kDefault, kZQUnexpectedEnd},
      {"<a>text", kDefault, kZQUnexpectedEnd},
      {"<a><", kDefault, kZQUnexpectedEnd},
      {"<a><!-", kDefault, kZQUnexpectedEnd},
      {"<a>&#;</a>", kResolve, kZQInvalidCharRef},
      {"<a>&#x;</a>", kResolve, kZQInvalidCharRef},
      {"<a>&#X41;</a>", kResolve, kZQInvalidCharRef},
      {"<a>&#12a;</a>", kResolve, kZQInvalidCharRef},
      {"<a>&#xZ;</a>", kResolve, kZQInvalidCharRef},
      {"<a>&#1;</a>", kResolve, kZQInvalidCharRef},
      {"<a>&#xD800;</a>", kResolve, kZQInvalidCharRef},
      {"<a>&#99999999999999;</a>", kResolve, kZQInvalidCharRef},
      {"<a>&#x110000;</a>", kResolve, kZQInvalidCharRef},
      {"<a b='&#1;'/>", kResolve, kZQInvalidCharRef},
      {"<a></b>", kDefault, kZQTagMismatch},
      {"<ab></a>", kDefault, kZQTagMismatch},
      {"x<a/>", kDefault, kZQTokenNotAllowed},
      {"</a>", kDefault, kZQTokenNotAllowed},
      {"<!FOO><a/>", kDefault, kZQTokenNotAllowed},
      {"<a><!FOO></a>", kDefault, kZQTokenNotAllowed},
      {"<!DOCTYPE a><!DOCTYPE a><a/>", kDefault, kZQTokenNotAllowed},
      {"<a><!DOCTYPE a></a>", kDefault, kZQTokenNotAllowed},
      {"<a><![CDATA[x]]></a><![CDATA[y]]>", kDefault, kZQTokenNotAllowed},
      {"<a></a>x", kDefault, kZQTokenNotAllowed},
      {"<a/>x", kDefault, kZQTokenNotAllowed},
      {"<a></a><b/>", kDefault, kZQTokenNotAllowed},
      {"&amp;<a/>", kResolve, kZQTokenNotAllowed},
      {"<a></ab>", kDefault, kZQGtExpected},
      {"<a b='1'c='2'/>", kDefault, kZQGtExpected},
      {"<a / >", kDefault, kZQGtExpected},
      {"<a b 'c'/>", kDefault, kZQEqExpected},
      {"<a>&amp</a>", kResolve, kZQEntityNotClosed},
      {"<a b='&amp'/>", kResolve, kZQEntityNotClosed},
      {"<a><!-- x</a>", kDefault, kZQCommentNotClosed},
      {"<a><![CDATA[ x</a>", kDefault, kZQCdataNotClosed},
      {"<a b=1/>", kDefault, kZQAttrNotQuoted},
      {"<a b='1\"/>", kDefault, kZQUnexpectedEnd},
      {"<?p x", kDefault, kZQPiNotClosed},
      {"<a/><b/>", kDefault, kZQContentAfterRoot},
      {"<a/><?p?><b/>", kDefault, kZQContentAfterRoot},
      {"", kDefault, kZQNoRoot},
      {"<!-- c --><?p?>", kDefault, kZQNoRoot},
      {"<!DOCTYPE a [ <!ENTITY x 'y'>", kDefault, kZQDoctypeNotClosed},
      {"<a b='1' b='2'/>", kDefault, kZQDuplicateAttr},
  };
  for (const ErrorCase& c : cases) {
    const Outcome run = Whole(c.doc, c.options);
    EXPECT_EQ(run.result, c.result) << c.doc;
    // Exactly one, so an error is never reported twice and never ends the parse silently.
    EXPECT_EQ(FatalErrors(run.events), 1) << c.doc;
  }
}

// A caller that has nothing more to give ends with a null piece of no bytes. Whatever construct
// the pieces before it left open, that is an error, reported once; the scanner of the open
// construct must not hand the null pointer on (to memchr and the like).
TEST_F(ParserTest, OpenConstructEndedByAnEmptyNullLastPiece) {
  // Each prefix leaves a construct open: an entity, an attribute value, text, a comment, CDATA, a
  // PI, a DOCTYPE or a partial tag. The expected code depends on where it stopped; an unterminated
  // reference inside an attribute value reports unexpected end, not an unclosed entity.
  const ErrorCase cases[] = {
      {"<a>&am", kResolve, kZQEntityNotClosed},
      {"<a b='&am", kResolve, kZQUnexpectedEnd},
      {"<a b='1", kDefault, kZQUnexpectedEnd},
      {"<a>text", kDefault, kZQUnexpectedEnd},
      {"<a>text", kResolve, kZQUnexpectedEnd},
      {"<a><!-- x", kDefault, kZQCommentNotClosed},
      {"<a><![CDATA[ x", kDefault, kZQCdataNotClosed},
      {"<?p x", kDefault, kZQPiNotClosed},
      {"<!DOCTYPE a [ <!ENTITY", kDefault, kZQDoctypeNotClosed},
      {"<a><", kDefault, kZQUnexpectedEnd},
      {"<a><!-", kDefault, kZQUnexpectedEnd},
      {"<ab", kDefault, kZQUnexpectedEnd},
      {"<a ", kDefault, kZQUnexpectedEnd},
      {"<a bc", kDefault, kZQUnexpectedEnd},
      {"<a b ", kDefault, kZQUnexpectedEnd},
      {"<a b=", kDefault, kZQUnexpectedEnd},
      {"<a b='1'", kDefault, kZQUnexpectedEnd},
      {"<a/", kDefault, kZQUnexpectedEnd},
      {"<a></a", kDefault, kZQUnexpectedEnd},
      {"<a></a ", kDefault, kZQUnexpectedEnd},
  };
  for (const ErrorCase& c : cases) {
    zQleXMLParser p;
    ASSERT_EQ(p.Initialize(), kZQOk);
    p.SetResolveEntity(c.options.resolve);
    p.SetResolveAttributeEntity(c.options.resolveAttr);
    RecordingProcessor h;
    p.SetHandler(&h, true);
    const std::string doc = c.doc;
    // The first chunk is not marked last, so every prefix only asks for more.
    EXPECT_EQ(p.Parse(doc.data(), static_cast<int>(doc.size()), false), kZQNeedMoreData) << doc;
    // The closing call passes a null pointer with length 0 and last set; the open construct must
    // then fail with its own code.
    EXPECT_EQ(p.Parse(nullptr, 0, true), c.result) << doc;
    EXPECT_EQ(FatalErrors(h.events), 1) << doc;
    p.Destroy();
  }
}

TEST_F(ParserTest, DuplicateAttributeEndsTheParseBeforeTheLastChunk) {
  // Cut at 15 ends the first chunk just after "<a b='1' b='2'>", so the error comes from a call
  // with last unset and the loop never sends "more".
  const Outcome run = Feed("<a b='1' b='2'>more", {15});
  EXPECT_EQ(run.result, kZQDuplicateAttr);
  EXPECT_EQ(run.events.back(), "FE8085002A");
}

// The fatal error is recorded first, then an EN event whose text is the reference as written, here
// "#X41" with its uppercase X.
TEST_F(ParserTest, InvalidCharacterReferenceIsReportedThenNamed) {
  EXPECT_EQ(Whole("<a>&#X41;</a>", kResolve).events,
            (std::vector<std::string>{"SD", "SE a", "FE8085000B", "EN7 #X41"}));
  // A number that was read but is no character leaves no name to report.
  EXPECT_EQ(Whole("<a>&#1;</a>", kResolve).events,
            (std::vector<std::string>{"SD", "SE a", "FE8085000B"}));
}

TEST_F(ParserTest, CharacterDataSplitGivesOneEventPerPiece) {
  // The cut at 6 falls between "hel" and "lo", and each chunk's part of the text is reported at
  // once as its own CH event.
  EXPECT_EQ(Feed("<a>hello</a>", {6}).events,
            (std::vector<std::string>{"SD", "SE a", "CH hel", "CH lo", "EE a", "ED"}));
}

TEST_F(ParserTest, TerminatorCutByAChunkEnd) {
  // Cut at 11, the first chunk ends inside the "-->" terminator ("<a><!-- a -"), so an SK10 piece
  // is followed by an SK11 piece holding "->".
  const Outcome run = Feed("<a><!-- a --></a>", {11});
  EXPECT_EQ(run.events,
            (std::vector<std::string>{"SD", "SE a", "SK10  a -", "SK11 ->", "EE a", "ED"}));
  // Three dashes and ">" end a comment; two question marks and ">" a processing instruction.
  EXPECT_EQ(Feed("<a><!--x---></a>", {9, 10}).events[2], "SK10 x-");
  EXPECT_EQ(Normal(Feed("<a><!--x---></a>", {9, 10}).events)[2], "SK11 x--->");
  EXPECT_EQ(Normal(Feed("<a><?p?\?></a>", {6, 7}).events)[2], "SK7 p?\?>");
  EXPECT_EQ(Normal(Feed("<a><![CDATA[]]]></a>", {13}).events)[2], "SK9 ]]]>");
}

TEST_F(ParserTest, DoctypeWithInternalSubsetInPieces) {
  // The cut at 5 leaves "<!DOC" unreported, and the cut at 22 ends just after "<!ENTITY", which
  // becomes the first SK4 piece.
  const std::string doc = "<!DOCTYPE r [\n<!ENTITY a \"<x>\">\n]>\n<r/>";
  EXPECT_EQ(Whole(doc).events[1], "SK5  r [\n<!ENTITY a \"<x>\">\n]>");
  const Outcome cut = Feed(doc, {5, 22});
  EXPECT_EQ(cut.events[1], "SK4  r [\n<!ENTITY");
  EXPECT_EQ(cut.events[2], "SK5  a \"<x>\">\n]>");
  EXPECT_EQ(cut.result, kZQOk);
}

// A byte-order mark is the document's first three bytes or nothing: skipped however the chunks
// cut it (a chunk may hold it alone, or end inside it), read as any other bytes elsewhere; bytes
// that begin a mark and do not finish it are the document's first bytes. Every cut, and every
// pair of cuts, gives the whole document's result and events (character offsets too).
TEST_F(ParserTest, ByteOrderMarkOnlyAtTheStartWhateverTheCut) {
  // The event list expected when leading bytes are refused as content before the root.
  const std::vector<std::string> refused = {"SD", "FE80850011"};
  const struct {
    std::string doc;
    zQResult result;
    std::vector<std::string> events;
  } cases[] = {
      {"\xEF\xBB\xBF<a>x</a>", kZQOk, {"SD", "SE a", "CH x", "EE a", "ED"}},
      {"\xEF\xBB\xBF", kZQNoRoot, {"SD", "FE80850027"}},
      {"\xEF\xBB\xBF  <a/>", kZQOk, {"SD", "SE a", "EE a", "ED"}},
      {"<a>\xEF\xBB\xBFxy</a>", kZQOk, {"SD", "SE a", "CH \xEF\xBB\xBFxy", "EE a", "ED"}},
      {"\xEF\xBB<a/>", kZQTokenNotAllowed, refused},
      {"\xEF<a/>", kZQTokenNotAllowed, refused},
      {"\xEF\xBB", kZQTokenNotAllowed, refused},
      {"\xEF\xBB\xBE<a/>", kZQTokenNotAllowed, refused},
      {" \xEF\xBB\xBF<a/>", kZQTokenNotAllowed, refused},
      {"\xEF\xBB\xBF\xEF\xBB\xBF<a/>", kZQTokenNotAllowed, refused},
      // Found by fuzzing the update-list reader: an unfinished start tag after a mark.
      {std::string("\xEF\xBB\xBF<\xFF\xFF\xFF\x00\x02]", 10),
       kZQUnexpectedEnd,
       {"SD", "FE8085000A"}},
  };
  // Each case is checked whole, then under every single cut and every pair of cuts (including
  // empty chunks at 0 and doc.size()), then byte-wise.
  for (const auto& c : cases) {
    const Outcome whole = Whole(c.doc);
    SCOPED_TRACE(::testing::PrintToString(c.doc));
    EXPECT_EQ(whole.result, c.result);
    EXPECT_EQ(whole.events, c.events);
    const auto same = [&](const std::vector<size_t>& cuts) {
      const Outcome cut = Feed(c.doc, cuts, kDefault);
      EXPECT_EQ(cut.result, c.result) << ::testing::PrintToString(cuts);
      EXPECT_EQ(Normal(cut.events), c.events) << ::testing::PrintToString(cuts);
      // Offsets count from after a skipped mark, as the whole document's do.
      if (c.result == kZQOk && !whole.offsets.empty()) {
        EXPECT_EQ(cut.offsets.empty() ? -1 : cut.offsets.front(), whole.offsets.front())
            << ::testing::PrintToString(cuts);
      }
    };
    // For an n-byte document this makes n+1 single-cut runs and (n+1)(n+2)/2 pair runs, since j
    // starts at i.
    for (size_t i = 0; i <= c.doc.size(); ++i) {
      same({i});
      for (size_t j = i; j <= c.doc.size(); ++j) same({i, j});
    }
    // The immediately invoked lambda builds the byte-wise cut list in place.
    same([&] {
      std::vector<size_t> cuts;
      for (size_t i = 1; i < c.doc.size(); ++i) cuts.push_back(i);
      return cuts;
    }());
  }
}

TEST_F(ParserTest, StartDocumentOncePerLeadingWhitespaceChunk) {
  // Cuts at 1 and 3 give the chunks " ", " \n" and " <a/>", each beginning in leading whitespace,
  // hence three SD events.
  const Outcome run = Feed("  \n <a/>", {1, 3});
  EXPECT_EQ(run.events, (std::vector<std::string>{"SD", "SD", "SD", "SE a", "EE a", "ED"}));
}

TEST_F(ParserTest, CompleteDocumentWaitsForTheLastChunk) {
  zQleXMLParser p;
  ASSERT_EQ(p.Initialize(), kZQOk);
  RecordingProcessor h;
  p.SetHandler(&h, false);
  // Even with the root closed, a chunk not marked last returns kZQNeedMoreData; the empty last
  // chunk then gives kZQOk and the end-of-document event.
  EXPECT_EQ(p.Parse("<a/>", 4, false), kZQNeedMoreData);
  EXPECT_EQ(p.Parse("", 0, true), kZQOk);
  EXPECT_EQ(h.events.back(), "ED");
  // The next document starts afresh, also after an error.
  EXPECT_EQ(p.Parse("<a></b>", 7, true), kZQTagMismatch);
  EXPECT_EQ(p.Parse("<b/>", 4, true), kZQOk);
  p.Destroy();
}

TEST_F(ParserTest, OffsetsCountFromTheDocumentStart) {
  // Cuts at 4 and 8 split text and the "&amp;" reference over three chunks. The offsets 3, 4 and 5
  // are positions in the whole document: "b" opens the second chunk yet records 4.
  const Outcome run = Feed("<a>ab&amp;c&#65;</a>", {4, 8}, kResolve);
  EXPECT_EQ(run.events, (std::vector<std::string>{"SD", "SE a", "CH a", "CH b", "CH &", "CH c",
                                                  "CH A", "EE a", "ED"}));
  EXPECT_EQ(run.offsets, (std::vector<int>{3, 4, 5, 10, 16}));
}

TEST_F(ParserTest, RefusedEventEndsTheParse) {
  // Refusing each of the first five handler events in turn must return kZQRefused with at + 2
  // recorded entries, the last being the fatal error.
  for (int at = 0; at < 5; ++at) {
    const Outcome run = Feed("<a>x</a>", {}, kDefault, at);
    EXPECT_EQ(run.result, kZQRefused) << at;
    EXPECT_EQ(run.events.size(), static_cast<size_t>(at + 2)) << at;
    EXPECT_EQ(run.events.back(), "FE80850101");
  }
}

TEST_F(ParserTest, WithoutHandlerNothingIsRead) {
  zQleXMLParser p;
  ASSERT_EQ(p.Initialize(), kZQOk);
  // Before SetHandler, Parse returns kZQNoHandler.
  EXPECT_EQ(p.Parse("<a/>", 4, true), kZQNoHandler);
  RecordingProcessor h;
  p.SetHandler(&h, false);
  // reportError hands the code to the handler's fatal-error callback, so it is recorded as one FE
  // event.
  p.reportError(kZQOutOfMemory);
  EXPECT_EQ(h.events, (std::vector<std::string>{"FE80850000"}));
  EXPECT_EQ(p.Parse("<a/>", 4, true), kZQOk);
  p.Destroy();
}

TEST_F(ParserTest, MemoryFailureEndsTheParse) {
  zQleXMLParser p;
  ASSERT_EQ(p.Initialize(), kZQOk);
  RecordingProcessor h;
  p.SetHandler(&h, false);
  const std::string doc = "<" + std::string(5000, 'n') + "/>";
  // While failing is set the counting allocator fails; the second parse, after it is cleared,
  // checks that the same parser recovers.
  heap.failing = true;
  EXPECT_EQ(p.Parse(doc.data(), static_cast<int>(doc.size()), true), kZQOutOfMemory);
  heap.failing = false;
  EXPECT_EQ(h.events.back(), "FE80850000");
  EXPECT_EQ(p.Parse(doc.data(), static_cast<int>(doc.size()), true), kZQOk);
  p.Destroy();
}

// The markup limit counts what the parser keeps: a start tag as the bytes of its name and of its
// attributes' names and values (as read, references unresolved), a reference as its name, the
// open elements as their names with a terminator and 4 bytes each. Each may reach the limit and
// not pass it, and a start tag keeps at most kLimitedAttributes attributes however short, so a
// tag of many empty attributes is read while the records a hostile one makes stay few; character
// data is never kept. A token beyond ends the parse with the size limit before its event, however
// the document is cut, and the parser's blocks stay within a bound; without a limit the same
// documents are read.
TEST_F(ParserTest, MarkupLimitCountsWhatIsKept) {
  // kPeakBound caps the allocator's peak bytes during a limited run, whatever the result.
  constexpr int kLimit = 1024;
  constexpr int kAttributes = zQleParser::kLimitedAttributes;
  constexpr size_t kPeakBound = 64 * 1024;
  // Checks the nesting arithmetic: nested(170) keeps 10 + 169 × 6 = 1024 bytes, exactly the limit,
  // and nested(171) keeps 1030.
  static_assert((kLimit - 10) % 6 == 0);
  // An element of five letters (10 bytes kept) around elements of one (6 bytes each).
  const auto nested = [](int depth) {
    std::string doc = "<aaaaa>";
    for (int i = 1; i < depth; ++i) doc += "<a>";
    for (int i = 1; i < depth; ++i) doc += "</a>";
    return doc + "</aaaaa>";
  };
  // Attributes named x0, x1.. on an element a, the last with a value of `last` bytes.
  const auto attributes = [](int count, int last) {
    std::string doc = "<a";
    for (int i = 0; i < count; ++i) {
      doc += " x" + std::to_string(i) + "='" + std::string(i + 1 == count ? last : 0, 'v') + "'";
    }
    return doc + "/>";
  };
  // a, then x0 x1 x2: 7 bytes of names.
  const int kLastOfThree = kLimit - 7;
  const auto references = [](int count, const std::string& tail) {
    std::string value;
    for (int i = 0; i < count; ++i) value += "&lt;";
    return "<a v='" + value + tail + "'/>";
  };
  // Worked totals: "<a v='...'/>" keeps a (1) + v (1) + 1022 value bytes = 1024; references(255,
  // "vv") keeps 2 + 255 × 4 + 2 = 1024 because "&lt;" counts four bytes as read; three attributes
  // keep 7 name bytes + 1017 = 1024.
  const struct {
    const char* what;
    std::string doc;
    zQResult result;
  } cases[] = {
      {"name at the limit", "<" + std::string(kLimit, 'n') + "/>", kZQOk},
      {"name beyond", "<" + std::string(kLimit + 1, 'n') + "/>", kZQSizeLimit},
      {"attribute name at the limit", "<a " + std::string(kLimit - 1, 'n') + "=''/>", kZQOk},
      {"attribute name beyond", "<a " + std::string(kLimit, 'n') + "=''/>", kZQSizeLimit},
      {"value at the limit", "<a v='" + std::string(kLimit - 2, 'v') + "'/>", kZQOk},
      {"value beyond", "<a v='" + std::string(kLimit - 1, 'v') + "'/>", kZQSizeLimit},
      {"values as read at the limit", references((kLimit - 4) / 4, "vv"), kZQOk},
      {"values as read beyond", references((kLimit - 4) / 4, "vvv"), kZQSizeLimit},
      {"three attributes at the limit", attributes(3, kLastOfThree), kZQOk},
      {"three attributes beyond", attributes(3, kLastOfThree + 1), kZQSizeLimit},
      {"27 empty attributes", attributes(27, 0), kZQOk},
      {"empty attributes up to the count", attributes(kAttributes, 0), kZQOk},
      {"one attribute more", attributes(kAttributes + 1, 0), kZQSizeLimit},
      {"thousands of attributes", attributes(5000, 0), kZQSizeLimit},
      {"reference at the limit", "<a>&" + std::string(kLimit, 'e') + ";</a>", kZQOk},
      {"reference beyond", "<a>&" + std::string(kLimit + 1, 'e') + ";</a>", kZQSizeLimit},
      {"open elements at the limit", nested(1 + (kLimit - 10) / 6), kZQOk},
      {"open elements beyond", nested(2 + (kLimit - 10) / 6), kZQSizeLimit},
      {"character data", "<a>" + std::string(8 * kLimit, 'x') + "</a>", kZQOk},
  };
  // kResolve with the limit set, so references are also read and counted as names.
  Options limited = kResolve;
  limited.markupLimit = kLimit;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first call clears the recorded peak, so the second measures only this run.
    heap.takePeakBytes();
    const Outcome whole = Whole(c.doc, limited);
    EXPECT_LT(heap.takePeakBytes(), kPeakBound);
    const Outcome unbounded = Whole(c.doc, kResolve);
    EXPECT_EQ(whole.result, c.result);
    EXPECT_EQ(Bytewise(c.doc, limited).result, c.result);
    EXPECT_EQ(unbounded.result, kZQOk);
    // Cases that succeed need only the code checks above.
    if (c.result != kZQSizeLimit) continue;
    // The events up to the refused token's, then the error in its place.
    ASSERT_FALSE(whole.events.empty());
    EXPECT_EQ(whole.events.back(), "FE80850210");
    // Index of the error in the limited run, and of the event the unbounded run produced for the
    // refused token.
    const size_t before = whole.events.size() - 1;
    ASSERT_LT(before, unbounded.events.size());
    EXPECT_TRUE(
        std::equal(whole.events.begin(), whole.events.begin() + before, unbounded.events.begin()));
    // The refused token must be a start tag or a reference, the two kinds the limit covers here.
    const std::string& refused = unbounded.events[before];
    EXPECT_TRUE(refused.rfind("SE ", 0) == 0 || refused.rfind("EN", 0) == 0) << refused;
  }
}

TEST_F(ParserTest, WarmParserAllocatesNothingPerEvent) {
  zQleXMLParser p;
  ASSERT_EQ(p.Initialize(), kZQOk);
  RecordingProcessor h;
  p.SetHandler(&h, false);
  std::string doc = "<r>";
  for (int i = 0; i < 200; ++i) doc += "<e a='1' b='2' c='3'><f>t</f>text</e>";
  doc += "</r>";
  ASSERT_EQ(p.Parse(doc.data(), static_cast<int>(doc.size()), true), kZQOk);
  // After one full parse the parser is warm; parsing the same 200-element document again must make
  // no further allocator calls.
  const int calls = heap.calls.load();
  ASSERT_EQ(p.Parse(doc.data(), static_cast<int>(doc.size()), true), kZQOk);
  EXPECT_EQ(heap.calls.load(), calls);
  p.Destroy();
}

TEST_F(ParserTest, SavedContextsInterleaveDocuments) {
  zQleXMLParser p;
  ASSERT_EQ(p.Initialize(), kZQOk);
  RecordingProcessor first, second;
  p.SetHandler(&first, false);
  ASSERT_EQ(p.Parse("<a><!", 5, false), kZQNeedMoreData);
  // The parser is waiting after "<a><!"; saving parks that document in slot 0 and frees the parser
  // for another one.
  const int slot = p.SaveContext();
  ASSERT_EQ(slot, 0);
  p.SetHandler(&second, false);
  EXPECT_EQ(p.Parse("<b/>", 4, true), kZQOk);
  // Resume gives -1 for slot 16 and for slot 5, neither of which was saved.
  EXPECT_EQ(p.Resume(16), -1);
  EXPECT_EQ(p.Resume(5), -1);
  // The unsigned char cast matches the parameter type used in the two calls above.
  ASSERT_EQ(p.Resume(static_cast<unsigned char>(slot)), 0);
  // The pending "<!" is part of the parked document.
  EXPECT_EQ(p.Parse("--c--></a>", 10, true), kZQOk);
  EXPECT_EQ(first.events, (std::vector<std::string>{"SD", "SE a", "SK11 c-->", "EE a", "ED"}));
  EXPECT_EQ(second.events, (std::vector<std::string>{"SD", "SE b", "EE b", "ED"}));
  // Resuming emptied slot 0, so successive saves return 0, 1 and so on up to kContextSlots - 1,
  // and one more gives -1.
  for (int i = 0; i < zQleParser::kContextSlots; ++i) {
    p.SetHandler(&second, false);
    ASSERT_EQ(p.SaveContext(), i);
  }
  EXPECT_EQ(p.SaveContext(), -1);
  p.Destroy();
}

// A reader that scans attribute values itself: its chunk holds the text after an opening quote.
class ValueReader : public zQleParser {
 public:
  // Outcome of one scan: the return code, the record's value afterwards, and the chunk position
  // where the scan stopped.
  struct Run {
    zQResult result;
    std::string value;
    int32_t position;
  };
  // The record starts with the value "old", so that a record left alone shows.
  Run Read(const std::string& text, char quote = '"', CountingAllocator* failing = nullptr) {
    zQleAttr attr;
    EXPECT_EQ(attr.Initialize(), kZQOk);
    EXPECT_EQ(attr.setValue("old", 3), kZQOk);
    // The chunk starts just after the opening quote, and st_.quote tells the scanner which quote
    // closes the value.
    setChunk(text.data(), static_cast<int>(text.size()));
    st_.quote = quote;
    // Allocation fails only for the scan itself, not for setting up the record.
    if (failing != nullptr) failing->failing = true;
    Run run{getAttributeValueWithEntityRef(&attr), {}, chunkPosition()};
    if (failing != nullptr) failing->failing = false;
    // Whatever the result, the record's value must stay NUL-terminated at valueLength.
    EXPECT_EQ(attr.value[attr.valueLength], '\0') << text;
    run.value.assign(attr.value, static_cast<size_t>(attr.valueLength));
    attr.Destroy();
    return run;
  }
  // Scans "v\"" into a record the caller provides, so argument checks can be tried with a null
  // record or a bad quote.
  zQResult ReadInto(zQleAttr* attr, char quote) {
    setChunk("v\"", 2);
    st_.quote = quote;
    return getAttributeValueWithEntityRef(attr);
  }

 protected:
  // The handler callbacks do nothing; only the scanner is under test.
  zQResult onStartElement(const char*, int, zQleAttrList&, bool) override { return kZQOk; }
  zQResult onEndElement(const char*, int, bool) override { return kZQOk; }
  zQResult onCharacters(const char*, int, int) override { return kZQOk; }
  zQResult onSkippedText(int, const char*, int) override { return kZQOk; }
  zQResult onReference(int, const char*, int, int) override { return kZQOk; }
  void onFatalError(zQResult) override {}
};

class AttributeValueTest : public ParserTest {
 protected:
  // The reader needs Initialize before its first scan and Destroy after the last, once per test.
  void SetUp() override { ASSERT_EQ(reader.Initialize(), kZQOk); }
  void TearDown() override { reader.Destroy(); }
  ValueReader reader;
};

TEST_F(AttributeValueTest, ReferencesAreReplacedUpToTheClosingQuote) {
  struct Case {
    std::string text;  // after the opening quote
    char quote;
    std::string value;
    std::string rest;  // what follows the closing quote
  };
  const Case cases[] = {
      {"a&amp;b&quot;c&lt;&gt;&apos;d\" rest", '"', "a&b\"c<>'d", " rest"},
      {"&#65;&#x42;&#xE9;&#x10000;\"/>", '"', "AB\xC3\xA9\xF0\x90\x80\x80", "/>"},
      {"&foo;&;&ampx;&b c;\">", '"', "&foo;&;&ampx;&b c;", ">"},
      {"say \"hi\" &amp; <go>' b='2'", '\'', "say \"hi\" & <go>", " b='2'"},
      {"no reference\"", '"', "no reference", ""},
      {"\"/>", '"', "", "/>"},
      {"'", '\'', "", ""},
  };
  // The position must equal the bytes consumed up to and including the closing quote. For example,
  // "\"/>" gives an empty value at position 1, and the other quote character inside a value is
  // ordinary text.
  for (const Case& c : cases) {
    const ValueReader::Run run = reader.Read(c.text, c.quote);
    EXPECT_EQ(run.result, kZQOk) << c.text;
    EXPECT_EQ(run.value, c.value) << c.text;
    EXPECT_EQ(run.position, static_cast<int32_t>(c.text.size() - c.rest.size())) << c.text;
  }
}

TEST_F(AttributeValueTest, ErrorsLeaveRecordAndPosition) {
  struct Case {
    const char* text;
    zQResult result;
  };
  const Case cases[] = {
      {"&#1;\"", kZQInvalidCharRef},
      {"ok&#X41;\"", kZQInvalidCharRef},
      {"&#xZ;\"", kZQInvalidCharRef},
      {"&#;\"", kZQInvalidCharRef},
      {"&#xD800;\"", kZQInvalidCharRef},
      {"&#x110000;\"", kZQInvalidCharRef},
      // An error met before the chunk ends stands, however the value would have gone on.
      {"&#1;abc", kZQInvalidCharRef},
      {"&amp\"", kZQEntityNotClosed},
      {"a &b c\"", kZQEntityNotClosed},
      {"&lt;&\"", kZQEntityNotClosed},
  };
  // On any error the record keeps "old" and the position stays 0, so the caller can report without
  // unwinding a partial value.
  for (const Case& c : cases) {
    const ValueReader::Run run = reader.Read(c.text);
    EXPECT_EQ(run.result, c.result) << c.text;
    EXPECT_EQ(run.value, "old") << c.text;
    EXPECT_EQ(run.position, 0) << c.text;
  }
}

TEST_F(AttributeValueTest, ValueCutByTheChunkEndConsumesNothing) {
  const std::string text = "x&lt;&#x41;&ab;y\"";
  // Every prefix, including the empty one, lacks the closing quote: the scan asks for more,
  // changes nothing and consumes nothing.
  for (size_t cut = 0; cut < text.size(); ++cut) {
    const ValueReader::Run run = reader.Read(text.substr(0, cut));
    EXPECT_EQ(run.result, kZQNeedMoreData) << cut;
    EXPECT_EQ(run.value, "old") << cut;
    EXPECT_EQ(run.position, 0) << cut;
  }
  // Presented again with the rest, the value is read whole; the quote may be the chunk's last byte.
  const ValueReader::Run run = reader.Read(text);
  EXPECT_EQ(run.result, kZQOk);
  EXPECT_EQ(run.value, "x<A&ab;y");
  EXPECT_EQ(run.position, static_cast<int32_t>(text.size()));
}

TEST_F(AttributeValueTest, SameResultAsTheReadersRewrite) {
  const char* values[] = {
      "&lt;&#x41;&x;", "&amp;&quot;&apos;&gt;", "a&b c;d", "&#xE9;&;", "&#1;", "&#X41;", "&amp",
      "x&lt;&",        "no reference"};
  for (const char* v : values) {
    const Outcome parsed = Whole(std::string("<a b=\"") + v + "\"/>", kResolve);
    const ValueReader::Run run = reader.Read(std::string(v) + "\"");
    // Where the full parser fails on the value, the scanner must fail with the same code;
    // otherwise the value must equal the text in the parser's SE event.
    if (parsed.result != kZQOk) {
      EXPECT_EQ(run.result, parsed.result) << v;
      continue;
    }
    EXPECT_EQ(run.result, kZQOk) << v;
    ASSERT_GE(parsed.events.size(), 2U) << v;
    EXPECT_EQ(parsed.events[1], "SE a b=" + run.value) << v;
  }
}

TEST_F(AttributeValueTest, MemoryFailureLeavesRecordAndPosition) {
  // 200 plain bytes before a reference, so the replaced value is built in memory the failing
  // allocator refuses.
  const std::string text = std::string(200, 'v') + "&amp;\"";
  const ValueReader::Run failed = reader.Read(text, '"', &heap);
  EXPECT_EQ(failed.result, kZQOutOfMemory);
  EXPECT_EQ(failed.value, "old");
  EXPECT_EQ(failed.position, 0);
  const ValueReader::Run run = reader.Read(text);
  EXPECT_EQ(run.result, kZQOk);
  EXPECT_EQ(run.value, std::string(200, 'v') + "&");
}

TEST_F(AttributeValueTest, NeedsARecordAndAnOpeningQuote) {
  zQleAttr attr;
  ASSERT_EQ(attr.Initialize(), kZQOk);
  // A null record, a zero quote and '<' as the quote are all rejected as invalid arguments before
  // anything is read.
  EXPECT_EQ(reader.ReadInto(nullptr, '"'), kZQInvalidArgument);
  EXPECT_EQ(reader.ReadInto(&attr, 0), kZQInvalidArgument);
  EXPECT_EQ(reader.ReadInto(&attr, '<'), kZQInvalidArgument);
  EXPECT_EQ(reader.ReadInto(&attr, '"'), kZQOk);
  EXPECT_STREQ(attr.value, "v");
  attr.Destroy();
}

TEST(Utf8Utils, CharacterReferencesAndNames) {
  unsigned char storage[8];
  unsigned char* out = storage;
  int length = 0;
  struct Case {
    int cp;
    int bytes;
  };
  // Code points at the top of the 1-, 2-, 3- and 4-byte UTF-8 ranges; the encoder also writes a
  // NUL after the bytes.
  for (const Case& c : {Case{0x41, 1}, Case{0x7FF, 2}, Case{0xFFFD, 3}, Case{0x10FFFF, 4}}) {
    ASSERT_EQ(zQleUTF8Utils::ResolveCharRef(c.cp, &out, &length), kZQOk);
    EXPECT_EQ(length, c.bytes);
    EXPECT_EQ(storage[length], 0);
  }
  // Points outside XML's Char set: controls other than tab, line feed and carriage return,
  // surrogates, 0xFFFE, 0xFFFF and anything above 0x10FFFF. Each sets length to 0.
  for (int bad : {0, 8, 11, 12, 31, 0xD800, 0xDFFF, 0xFFFE, 0xFFFF, 0x110000}) {
    EXPECT_EQ(zQleUTF8Utils::ResolveCharRef(bad, &out, &length), kZQCharOutOfRange) << bad;
    EXPECT_EQ(length, 0);
  }
  int v = 0;
  EXPECT_EQ(zQleUTF8Utils::GetDecimalInteger(&v, "", 0), kZQUnexpectedEnd);
  EXPECT_EQ(zQleUTF8Utils::GetDecimalInteger(&v, "1a", 2), kZQBadDecimal);
  EXPECT_EQ(zQleUTF8Utils::GetHexInteger(&v, "1g", 2), kZQBadHex);
  EXPECT_EQ(zQleUTF8Utils::GetHexInteger(&v, "10FFFF", 6), kZQOk);
  EXPECT_EQ(v, 0x10FFFF);
  EXPECT_EQ(zQleUTF8Utils::GetHexInteger(&v, "110000", 6), kZQInvalidCharRef);
  // Parsing numbers reports a value beyond 0x10FFFF as an invalid reference, both above 32 bits in
  // decimal and just past the range in hex.
  EXPECT_EQ(zQleUTF8Utils::GetDecimalInteger(&v, "4294967297", 10), kZQInvalidCharRef);
  EXPECT_TRUE(zQleUTF8Utils::IsValidXMLName("_a-1.b:c", 8));
  EXPECT_TRUE(zQleUTF8Utils::IsValidXMLName("\xC3\xA9t", 3));
  EXPECT_FALSE(zQleUTF8Utils::IsValidXMLName("1a", 2));
  EXPECT_FALSE(zQleUTF8Utils::IsValidXMLName("\xC3", 1));
  EXPECT_EQ(zQleUTF8Table[' '], kUtf8ClassWhiteSpace);
  // Vertical tab (0x0B) has class 0, while the space character is classed as whitespace.
  EXPECT_EQ(zQleUTF8Table[0x0B], 0);
  EXPECT_TRUE(quv::zQle::util::isUTF8Bom("\xEF\xBB\xBFx"));
  EXPECT_FALSE(quv::zQle::util::isUTF8Bom("abc"));
}

}  // namespace
