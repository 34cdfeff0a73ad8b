/*
 * Tests the low-level SAX layer of the XML core: the translation of core result codes, a Parser
 * fed in pieces, the results it returns, handler refusals, the offset-reporting handler form,
 * parking and resuming documents, the attribute classes and PF::strncpy_s. The handlers only
 * record events and codes as strings, so each test compares whole event lists. The fixture asserts
 * that no core instance exists before a test and expects none after it, even where a test ends
 * without Terminate.
 */
#include "xml/core/zqle_sax.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xml/core/zqle_test_support.h"

namespace {

using namespace quv::zQle;
using zqle_test::CountingAllocator;

// Each core code is cast through int32_t, as the function takes it, and the low code is compared
// as unsigned; the core code is printed in hex so a failing row can be found.
TEST(LowLevelResults, TranslationTable) {
  struct Row {
    uint32_t core;
    uint32_t low;
  };
  const Row rows[] = {
      {0, 0},
      {0x00850000, 0x84D2},
      {0x80850000, 0x800084D0},
      {0x80850002, 0x800084D2},
      {0x80850004, 0x800084D4},
      {0x8085000A, 0x800084DA},
      {0x8085000B, 0x800084DB},
      {0x8085000D, 0x800084DD},
      {0x80850011, 0x800084E1},
      {0x80850013, 0x800084E3},
      {0x80850014, 0x800084E4},
      {0x80850015, 0x800084E5},
      {0x80850016, 0x800084E6},
      {0x80850017, 0x800084E7},
      {0x80850019, 0x800084E9},
      {0x80850020, 0x800084F0},
      {0x80850024, 0x800084F4},
      {0x80850025, 0x800084F5},
      {0x80850026, 0x800084F6},
      {0x80850027, 0x800084F7},
      {0x80850029, 0x800084F9},
      {0x8085002A, 0x800084FA},
      {0x80850100, 0x84D1},
      {0x80850101, 0x800085D1},
      {0x80850103, 0x800085D3},
      {0x80850205, 0x800086D5},
      {0x80850209, 0x800086D9},
      {0x8085020B, 0x800086DB},
      {0x8085020C, 0x800086DC},
      {0x8085020D, 0x800086DD},
      {0x8085020E, 0x800086DE},
      {0x8085020F, 0x800086DF},
      {0x80850210, 0x800086E0},
      {0x80850300, 0x800087D0},
      {0x80850500, 0x800089D0},
      {0x80850502, 0x800089D2},
      {0x80850503, 0x800089D3},
      {0x80850600, 0x80008AD0},
      {0x80850602, 0x80008AD2},
      // Outside the families: unknown, by sign.
      {0x8085002B, 0x800084D3},
      {0x80850104, 0x800084D3},
      {0x80850211, 0x800084D3},
      {0x80850301, 0x800084D3},
      {0x80850504, 0x800084D3},
      {0x80850603, 0x800084D3},
      {0x80000001, 0x800084D3},
      {0x00850001, 0x84D0},
      {0x00000001, 0x84D0},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(static_cast<uint32_t>(zQResultToResult_t(static_cast<int32_t>(r.core))), r.low)
        << std::hex << r.core;
  }
}

// Records the handler calls; only the mandatory slots are given.
class MinimalHandler : public SAX::DocumentHandler {
 public:
  // Records the name, then the "id" attribute's value and name length (so "id 7 2" for id="7"),
  // then the first attribute by index. Indexing at GetLength must give null. A nonzero return
  // refuses the event.
  int startElement(void*, const char* name, int length, AttributeList& attrs) override {
    events.push_back("SE " + std::string(name, static_cast<size_t>(length)));
    const Attr* id = attrs.GetAttribute(reinterpret_cast<const unsigned char*>("id"), 2);
    if (id != nullptr) {
      events.push_back("id " +
                       std::string(id->GetValue(), static_cast<size_t>(id->GetValueLength())) +
                       " " + std::to_string(id->GetNameLength()));
    }
    if (attrs.GetLength() > 0) {
      const Attr* first = attrs.GetAttribute(0);
      events.push_back("first " + std::string(first->GetName()));
    }
    EXPECT_EQ(attrs.GetAttribute(attrs.GetLength()), nullptr);
    return refuseStart ? 1 : 0;
  }
  int characters(void*, const char* text, int length) override {
    events.push_back("CH " + std::string(text, static_cast<size_t>(length)));
    return 0;
  }
  int endElement(void*, const char* name, int length) override {
    events.push_back("EE " + std::string(name, static_cast<size_t>(length)));
    return 0;
  }
  // The user pointer is kept so a test can check that the parser passes back the pointer given to
  // SetUserData.
  void fatalError(void* user, int code) override {
    lastUser = user;
    codes.push_back(code);
  }
  std::vector<std::string> events;
  std::vector<int> codes;
  bool refuseStart = false;
  void* lastUser = nullptr;
};

// The using-declaration keeps the three-argument characters visible beside this override instead
// of hidden by it.
class OffsetHandler : public MinimalHandler {
 public:
  using MinimalHandler::characters;
  // As checked below, the offset counts bytes from the document start across Parse calls: "ab"
  // after "<a>" is at 3, and "cd" in the next piece is at 5.
  int characters(void*, const char* text, int length, int offset) override {
    events.push_back("CH@" + std::to_string(offset) + " " +
                     std::string(text, static_cast<size_t>(length)));
    return 0;
  }
};

int Feed(SAX::Parser& p, const std::string& text, bool last) {
  return p.Parse(reinterpret_cast<const unsigned char*>(text.data()),
                 static_cast<unsigned int>(text.size()), last);
}

class LowLevelSaxTest : public ::testing::Test {
 protected:
  // A leftover instance from an earlier test would make the count checks below meaningless.
  void SetUp() override { ASSERT_EQ(GetInstanceCount(), 0); }
  void TearDown() override { EXPECT_EQ(GetInstanceCount(), 0); }
};

// Five-byte pieces split tags, references and text at arbitrary points; every non-final piece must
// ask for more data, and an empty final piece ends the document.
TEST_F(LowLevelSaxTest, FeedsAnUpdateListInPieces) {
  SAX::Parser p;
  ASSERT_EQ(p.Initialize(nullptr), kResultOk);
  EXPECT_EQ(GetInstanceCount(), 1);
  p.SetResolveEntity(true);
  p.SkipIgnorableWhiteSpace(true);
  MinimalHandler h;
  p.SetHandler(&h);
  int user = 0;
  p.SetUserData(&user);
  const std::string doc = "<list>\n  <e id=\"7\" v='a&amp;b'>x &lt; y</e>\n</list>";
  int r = kResultNeedMoreData;
  for (size_t at = 0; at < doc.size(); at += 5) {
    r = Feed(p, doc.substr(at, 5), false);
    ASSERT_EQ(r, kResultNeedMoreData);
  }
  EXPECT_EQ(p.Parse(nullptr, 0, true), kResultOk);
  std::vector<std::string> merged;
  for (const std::string& e : h.events) {
    // A piece boundary can split character data into several events, so adjacent CH events are
    // joined before comparing; the white space between elements is absent because
    // SkipIgnorableWhiteSpace is on.
    if (!merged.empty() && e.rfind("CH ", 0) == 0 && merged.back().rfind("CH ", 0) == 0) {
      merged.back() += e.substr(3);
    } else {
      merged.push_back(e);
    }
  }
  EXPECT_EQ(merged, (std::vector<std::string>{"SE list", "SE e", "id 7 2", "first id", "CH x < y",
                                              "EE e", "EE list"}));
  EXPECT_EQ(p.Terminate(), kResultOk);
  // A second Terminate finds nothing initialised.
  EXPECT_EQ(p.Terminate(), kResultNotInitialized);
}

TEST_F(LowLevelSaxTest, ResultsOfTheParser) {
  SAX::Parser p;
  // Before Initialize, parsing, Reset and Resume report not-initialised, and SaveContext gives -1.
  EXPECT_EQ(Feed(p, "<a/>", true), kResultNotInitialized);
  EXPECT_EQ(p.Reset(), kResultNotInitialized);
  EXPECT_EQ(p.SaveContext(), -1);
  EXPECT_EQ(p.Resume(0), kResultNotInitialized);
  EXPECT_EQ(p.SetHandler2(nullptr), kResultOk);
  ASSERT_EQ(p.Initialize(nullptr), kResultOk);
  EXPECT_EQ(Feed(p, "<a/>", true), kResultNoHandler);
  MinimalHandler h;
  p.SetHandler(&h);
  EXPECT_EQ(Feed(p, "<a>", false), kResultNeedMoreData);
  // The document ended while <a> was open; the same code is returned and passed to fatalError.
  EXPECT_EQ(p.Parse(nullptr, 0, true), static_cast<int>(0x800084DA));
  EXPECT_EQ(h.codes, (std::vector<int>{static_cast<int>(0x800084DA)}));
  EXPECT_EQ(Feed(p, "<a></b>", true), static_cast<int>(0x800084DD));
  EXPECT_EQ(Feed(p, "<a/>", false), kResultNeedMoreData);
  EXPECT_EQ(p.Reset(), kResultOk);
  // After Reset no document is parked, so slot 16 and slot 3 are both rejected.
  EXPECT_EQ(p.Resume(16), kResultInvalidArgument);
  EXPECT_EQ(p.Resume(3), kResultInvalidArgument);
  // Initialising again gives a fresh scanner and keeps one instance.
  InitParam param{1, 2};
  // Initialize on an initialised parser keeps the instance count at one, and the handler must be
  // set again.
  ASSERT_EQ(p.Initialize(&param), kResultOk);
  EXPECT_EQ(GetInstanceCount(), 1);
  EXPECT_EQ(Feed(p, "<a/>", true), kResultNoHandler);
}

TEST_F(LowLevelSaxTest, RefusedEventIsReportedAndReturned) {
  SAX::Parser p;
  ASSERT_EQ(p.Initialize(nullptr), kResultOk);
  MinimalHandler h;
  h.refuseStart = true;
  p.SetHandler(&h);
  int user = 0;
  p.SetUserData(&user);
  // The refusal from startElement becomes the parse result and is also reported through fatalError
  // with the user pointer.
  EXPECT_EQ(Feed(p, "<a id='7'/>", true), kResultRefused);
  EXPECT_EQ(h.codes, (std::vector<int>{kResultRefused}));
  EXPECT_EQ(h.lastUser, &user);
}

TEST_F(LowLevelSaxTest, OffsetsThroughTheSecondHandlerForm) {
  SAX::Parser p;
  ASSERT_EQ(p.Initialize(nullptr), kResultOk);
  OffsetHandler h;
  ASSERT_EQ(p.SetHandler2(&h), kResultOk);
  EXPECT_EQ(Feed(p, "<a>ab", false), kResultNeedMoreData);
  EXPECT_EQ(Feed(p, "cd</a>", true), kResultOk);
  EXPECT_EQ(h.events, (std::vector<std::string>{"SE a", "CH@3 ab", "CH@5 cd", "EE a"}));
  // Parked documents come back.
  EXPECT_EQ(Feed(p, "<a>", false), kResultNeedMoreData);
  // The unfinished document is parked in slot 0 and brought back by Resume, so "</a>" completes
  // it.
  const int slot = p.SaveContext();
  EXPECT_EQ(slot, 0);
  EXPECT_EQ(p.Resume(static_cast<unsigned int>(slot)), kResultOk);
  EXPECT_EQ(Feed(p, "</a>", true), kResultOk);
}

// A parked document keeps the handler it was parsed with, whatever handler the parser is given
// meanwhile (the parser's adapter for it must outlive SetHandler).
TEST_F(LowLevelSaxTest, ParkedDocumentsKeepTheirHandlers) {
  SAX::Parser p;
  ASSERT_EQ(p.Initialize(nullptr), kResultOk);
  MinimalHandler first, second;
  p.SetHandler(&first);
  EXPECT_EQ(Feed(p, "<a><x>1</x>", false), kResultNeedMoreData);
  const int slot = p.SaveContext();
  ASSERT_EQ(slot, 0);
  p.SetHandler(&second);
  EXPECT_EQ(Feed(p, "<b>2</b>", true), kResultOk);
  ASSERT_EQ(p.Resume(static_cast<unsigned int>(slot)), kResultOk);
  EXPECT_EQ(Feed(p, "<y/></a>", true), kResultOk);
  EXPECT_EQ(first.events,
            (std::vector<std::string>{"SE a", "SE x", "CH 1", "EE x", "SE y", "EE y", "EE a"}));
  EXPECT_EQ(second.events, (std::vector<std::string>{"SE b", "CH 2", "EE b"}));
  // Resume takes the document out of its slot, so the same slot cannot be resumed twice.
  EXPECT_EQ(p.Resume(static_cast<unsigned int>(slot)), kResultInvalidArgument);

  // Two documents read piece by piece on one parser, each parked while the other runs. The
  // handler set last goes with the document that is resumed last; the other is dropped.
  const std::string docs[2] = {"<r><p>one</p><q k=\"v\"/></r>", "<s>two<t>three</t></s>"};
  MinimalHandler handlers[2];
  int slots[2] = {-1, -1};
  int results[2] = {kResultNeedMoreData, kResultNeedMoreData};
  // Both documents get four bytes per round. The first is 27 bytes and the second 22, so 30 covers
  // both. For the second, at 20 the piece is "s>" and 24 >= 22 marks it last.
  for (size_t at = 0; at < 30; at += 4) {
    for (int d = 0; d < 2; ++d) {
      if (results[d] != kResultNeedMoreData) continue;
      if (slots[d] >= 0) {
        ASSERT_EQ(p.Resume(static_cast<unsigned int>(slots[d])), kResultOk);
      } else {
        // A document seen for the first time gets its own handler; later rounds resume it with the
        // handler it was parked with.
        p.SetHandler(&handlers[d]);
      }
      const std::string piece = at < docs[d].size() ? docs[d].substr(at, 4) : "";
      results[d] = p.Parse(reinterpret_cast<const unsigned char*>(piece.data()),
                           static_cast<unsigned int>(piece.size()), at + 4 >= docs[d].size());
      // Every unfinished document is parked after its piece so the other can use the parser; -1
      // marks a finished one.
      slots[d] = results[d] == kResultNeedMoreData ? p.SaveContext() : -1;
      if (results[d] == kResultNeedMoreData) {
        ASSERT_GE(slots[d], 0);
      }
    }
  }
  EXPECT_EQ(results[0], kResultOk);
  EXPECT_EQ(results[1], kResultOk);
  auto merged = [](const std::vector<std::string>& events) {
    std::vector<std::string> out;
    for (const std::string& e : events) {
      if (!out.empty() && e.rfind("CH ", 0) == 0 && out.back().rfind("CH ", 0) == 0) {
        out.back() += e.substr(3);
      } else {
        out.push_back(e);
      }
    }
    return out;
  };
  EXPECT_EQ(merged(handlers[0].events),
            (std::vector<std::string>{"SE r", "SE p", "CH one", "EE p", "SE q", "first k", "EE q",
                                      "EE r"}));
  EXPECT_EQ(merged(handlers[1].events),
            (std::vector<std::string>{"SE s", "CH two", "SE t", "CH three", "EE t", "EE s"}));
  // A document still parked when the parser ends is released with it.
  p.SetHandler(&first);
  EXPECT_EQ(Feed(p, "<open>", false), kResultNeedMoreData);
  EXPECT_GE(p.SaveContext(), 0);
  EXPECT_EQ(p.Terminate(), kResultOk);
}

TEST_F(LowLevelSaxTest, AttributeClasses) {
  CountingAllocator heap;
  // Without a CoreInstance, the allocator and the instance count are set up by hand and undone in
  // reverse order at the end.
  SetAllocator(&heap, nullptr);
  IncrementInstanceCount();
  {
    AttributeList list;
    ASSERT_EQ(list.Initialize(), kResultOk);
    auto u = [](const char* s) { return reinterpret_cast<const unsigned char*>(s); };
    EXPECT_EQ(list.AddAttribute(u("a"), u("1")), kResultOk);
    // A repeated name is refused with its own code, and an empty name is refused as an invalid
    // argument; neither is added, so the length stays 1.
    EXPECT_EQ(list.AddAttribute(u("a"), u("2")), kResultDuplicateAttr);
    EXPECT_EQ(list.AddAttribute(u(""), u("2")), kResultInvalidArgument);
    EXPECT_EQ(list.GetLength(), 1);
    EXPECT_STREQ(list.GetAttribute(u("a"), 1)->GetValue(), "1");
    list.Clear();
    EXPECT_EQ(list.GetLength(), 0);
    EXPECT_EQ(list.Terminate(), kResultOk);
    Attr attr;
    // An Attr that is not initialised reports a zero name length.
    EXPECT_EQ(attr.GetNameLength(), 0);
    ASSERT_EQ(attr.Initialize(), kResultOk);
    EXPECT_EQ(attr.setName("n", 1), kZQOk);
    EXPECT_STREQ(attr.GetName(), "n");
    EXPECT_EQ(attr.Terminate(), kResultOk);
    heap.failing = true;
    // While the heap fails every request, Initialize reports no memory instead of crashing.
    EXPECT_EQ(attr.Initialize(), kResultNoMemory);
    heap.failing = false;
  }
  DecrementInstanceCount();
  // Checked after the scope closes, so the destructors of list and attr have run; no block may
  // remain, including after the failed Initialize.
  EXPECT_EQ(heap.live(), 0u);
  SetAllocator(nullptr, nullptr);
}

TEST(LowLevelStrncpy, CopiesWhatFits) {
  char out[4];
  // At most size minus one bytes are copied and the result is terminated: ten digits into four
  // bytes give "012".
  EXPECT_EQ(PF::strncpy_s(out, 4, "0123456789", 10), 0);
  EXPECT_STREQ(out, "012");
  // A count beyond the source stops at the source's terminator.
  EXPECT_EQ(PF::strncpy_s(out, 4, "ab", 0xFFFFFFFEu), 0);
  EXPECT_STREQ(out, "ab");
  EXPECT_EQ(PF::strncpy_s(out, 4, "abc", 1), 0);
  EXPECT_STREQ(out, "a");
  // A null source, a null destination or a zero size each return -1.
  EXPECT_EQ(PF::strncpy_s(out, 4, nullptr, 3), -1);
  EXPECT_EQ(PF::strncpy_s(nullptr, 4, "a", 1), -1);
  EXPECT_EQ(PF::strncpy_s(out, 0, "a", 1), -1);
}

}  // namespace
