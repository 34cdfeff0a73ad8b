// The update-list reader: its start and end rules by state, what it stores, and that a list split
// anywhere reads the same as whole.
#include "update/update_list_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/temp_root.h"
#include "update/update_list_records.h"
#include "update/update_result.h"
#include "update/update_unit_fixture.h"
#include "xml/core/zqle_result.h"
#include "xml/core/zqle_test_support.h"

namespace {

using namespace quv::Updater;
using namespace quv::Updater::Checker;

constexpr int32_t kStopped = quv::zQle::kResultRefused;  // the handler stopped the parse
// The SAX parser would have kept too much.
constexpr int32_t kSizeLimit = quv::zQle::kResultSizeLimit;
constexpr int32_t kUnexpectedEnd = int32_t(0x800084DAu);
constexpr int32_t kNotAllowed = int32_t(0x800084E1u);  // a token where none may stand

struct Reading {
  int parse = 0;   // the first failure of the pieces, or 0
  int result = 0;  // GetResult
  std::string records;
};

// The list in pieces ending at the offsets given, the last one marked last.
Reading ReadPieces(const std::string& doc, const std::vector<size_t>& ends) {
  SystemDak s;
  SystemExDak x;
  RecoveryDak r;
  ForceUpdate f;
  UpdateListParser parser;
  Reading out;
  EXPECT_EQ(parser.Initialize(&s, &x, &r, &f), 0);
  size_t at = 0;
  for (size_t i = 0; i < ends.size() && out.parse == 0; ++i) {
    out.parse = parser.Parser(doc.data() + at, ends[i] - at, i + 1 == ends.size());
    at = ends[i];
  }
  out.result = parser.GetResult();
  out.records = update_test::Describe(s, x, r, f);
  EXPECT_EQ(parser.Finalize(), out.result);
  return out;
}

// The list in pieces of `piece` bytes as the checker feeds it: a piece shorter than that is the
// last, so a length that is a multiple of it ends with an empty piece.
Reading Read(const std::string& doc, size_t piece = 512) {
  std::vector<size_t> ends;
  for (size_t end = piece; end <= doc.size(); end += piece) ends.push_back(end);
  ends.push_back(doc.size());
  return ReadPieces(doc, ends);
}

// The line of the records' text that starts with the word given.
std::string Line(const std::string& records, const std::string& word) {
  const size_t at = records.find(word + " ");
  if (at == std::string::npos) return "(none)";
  return records.substr(at, records.find('\n', at) - at);
}

using update_test::InRegion;
using update_test::SystemDakOf;

class UpdateListTest : public update_test::UnitTest {
 protected:
  void SetUp() override { Unit(388); }
};

TEST_F(UpdateListTest, ReadsTheConsolesRegion) {
  const std::string doc = quvtest::ReadHostFile(std::string(QUV_SOURCE_ROOT) +
                                                "/src/update/testdata/update-list-us.xml");
  ASSERT_FALSE(doc.empty());
  const Reading whole = Read(doc);
  EXPECT_EQ(whole.parse, 0);
  EXPECT_EQ(whole.result, 0);
  // Only the first "us" region; every further system_dak adds an entry and overwrites the
  // version; attribute values stay raw, texts have their references resolved and are trimmed;
  // the size beyond 32 bits is 4,294,967,295.
  EXPECT_EQ(whole.records,
            "system \"01.02.000\" \"System 1.01 &amp; more\""
            " [1 123456 http://cdn.example.test/us/DROMUPDATE.DAK]"
            " [2 0 http://cdn.example.test/us/patch.DAK]\n"
            "ex 01.01.000 Ex PROD [1 77 http://cdn.example.test/us/ex.DAK]\n"
            "recovery full 0.9.0 01.01.000 Rec 1.1.0 RecEx RPROD"
            " [0 4294967295 http://cdn.example.test/us/recovery.DAK?a=1&b=2]\n"
            "force \"01.00.000\" \"01.00.001\" \"PR1\" \"1.0.2\" \"1.0.3\" \"EX1\" \"2.0.0\""
            " \"2.0.1\"\n");
  // Every split at every byte, and every piece size from 1 byte, reads the same.
  for (size_t at = 0; at <= doc.size(); ++at) {
    const Reading split = ReadPieces(doc, {at, doc.size()});
    ASSERT_EQ(split.parse, 0) << at;
    ASSERT_EQ(split.result, 0) << at;
    ASSERT_EQ(split.records, whole.records) << at;
  }
  for (size_t piece = 1; piece <= 64; ++piece) {
    ASSERT_EQ(Read(doc, piece).records, whole.records) << piece;
  }
}

TEST_F(UpdateListTest, StartAndEndRules) {
  const std::string a1025(1025, 'a');
  const std::string system = SystemDakOf("<image>http://u/a</image>");
  struct Case {
    const char* name;
    std::string doc;
    int32_t result;
    int32_t parse;
  };
  const Case cases[] = {
      {"update_type delta",
       InRegion("<system_dak version=\"1\"><update_data update_type=\"delta\"><image>u</image>"
                "</update_data></system_dak>"),
       kUpdErrUpdateType, kStopped},
      {"update_type case",
       InRegion("<system_ex_dak id=\"p\" version=\"1\" label=\"l\">"
                "<update_data update_type=\"Full\"/></system_ex_dak>"),
       kUpdErrUpdateType, kStopped},
      {"1,025 bytes of URL", InRegion(SystemDakOf("<image>" + a1025 + "</image>")),
       kUpdErrImageUrlTooLong, kStopped},
      {"1,025 bytes in two texts",
       InRegion(
           SystemDakOf("<image>" + a1025.substr(0, 600) + "<b/>" + a1025.substr(600) + "</image>")),
       kUpdErrImageUrlTooLong, kStopped},
      {"region without id first", "<update_data_list><region/>" + InRegion(system).substr(18),
       kUpdErrRegionId, kStopped},
      {"system without level0",
       InRegion("<force_update><system level1_system_version=\"1\"/></force_update>"),
       kUpdErrForceSystem, kStopped},
      {"system without level1",
       InRegion("<force_update><system level0_system_version=\"1\"/></force_update>"),
       kUpdErrForceSystem, kStopped},
      {"system_ex without id",
       InRegion("<force_update><system_ex level1_system_version=\"1\" "
                "level2_system_version=\"2\"/></force_update>"),
       kUpdErrForceSystemEx, kStopped},
      {"product_requirement without level2",
       InRegion("<force_update><system level0_system_version=\"1\" level1_system_version=\"1\">"
                "<product_requirement id=\"p\" level1_system_version=\"1\"/></system>"
                "</force_update>"),
       kUpdErrProductRequirement, kStopped},
      {"system_dak without version", InRegion("<system_dak label=\"x\"/>"), kUpdErrSystemDak,
       kStopped},
      {"recovery's system_dak without label",
       InRegion("<recovery_dak><system_dak version=\"1\"/></recovery_dak>"), kUpdErrSystemDak,
       kStopped},
      {"system_ex_dak without label",
       InRegion("<system_ex_dak id=\"p\" version=\"1\"><update_data><image>u</image>"
                "</update_data></system_ex_dak>"),
       kUpdErrSystemExDak, kStopped},
      {"recovery's system_ex_dak without id",
       InRegion("<recovery_dak><system_ex_dak version=\"1\" label=\"l\"/></recovery_dak>"),
       kUpdErrSystemExDak, kStopped},
      {"preinst_dak without version", InRegion("<recovery_dak><preinst_dak/></recovery_dak>"),
       kUpdErrPreinstDak, kStopped},
      {"root list", "<list><region id=\"us\"/></list>", kUpdErrRoot, kStopped},
      {"root in capitals", "<UPDATE_DATA_LIST/>", kUpdErrRoot, kStopped},
      {"no region of the console", InRegion(system, "jp"), kUpdErrNoRegion, kStopped},
      {"region in capitals", "<update_data_list><Region id=\"us\"/></update_data_list>",
       kUpdErrNoRegion, kStopped},
      {"update_data inside an open element",
       InRegion("<system_dak version=\"1\"><info><update_data><image>u</image></update_data>"
                "</info></system_dak>"),
       kUpdErrUpdateDataOrder, kStopped},
      {"system_ex_dak's first child",
       InRegion("<system_ex_dak id=\"p\" version=\"1\" label=\"l\"><info/></system_ex_dak>"),
       kUpdErrUpdateDataOrder, kStopped},
      {"empty system_dak", InRegion("<system_dak version=\"1\"></system_dak>"), kUpdErrEarlyEndTag,
       kStopped},
      {"empty system_ex_dak", InRegion("<system_ex_dak id=\"p\" version=\"1\" label=\"l\"/>"),
       kUpdErrEarlyEndTag, kStopped},
      {"an element closed before update_data",
       InRegion("<system_dak version=\"1\"><info/><update_data><image>u</image></update_data>"
                "</system_dak>"),
       kUpdErrEarlyEndTag, kStopped},
      {"update_data without image", InRegion(SystemDakOf("")), kUpdErrEarlyEndTag, kStopped},
      {"update_data without image, nested", InRegion(SystemDakOf("<x></x>")), kUpdErrEarlyEndTag,
       kStopped},
      // An unknown entity's name is text too; its error does not stop the parse.
      {"1,025 bytes through an entity",
       InRegion(SystemDakOf("<image>" + a1025.substr(0, 1020) + "&abcdefgh;</image>")),
       kUpdErrImageUrlTooLong, 0},
      {"cut short", InRegion(system).substr(0, 62), 0, kUnexpectedEnd},
      {"text before the root", "update_data_list", 0, int32_t(0x800084E1u)},
      {"empty", "", 0, int32_t(0x800084F7u)},
  };
  for (const Case& c : cases) {
    const Reading r = Read(c.doc);
    EXPECT_EQ(r.result, c.result) << c.name;
    EXPECT_EQ(r.parse, c.parse) << c.name;
  }
}

TEST_F(UpdateListTest, WhatIsStored) {
  // A second region of the console's id is skipped with its content, and so is a region
  // without id once the console's was read.
  Reading r = Read("<update_data_list><region id=\"us\">" +
                   SystemDakOf("<image size=\"1\">http://first</image>") +
                   "</region><region/><region id=\"us\">" +
                   SystemDakOf("<image size=\"2\">http://second</image>") +
                   "<system_dak/></region></update_data_list>");
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.parse, 0);
  EXPECT_NE(r.records.find(" [1 1 http://first]\n"), std::string::npos) << r.records;

  // Sizes as an unsigned 32-bit decimal, URLs trimmed of " \t\r\n" only.
  std::string images;
  for (const char* size :
       {"4294967296", "4294967295", "x12", " +12x", "-1", "", "007", "-4294967296"}) {
    images += "<system_dak version=\"1\"><update_data><image size=\"" + std::string(size) +
              "\">u</image></update_data></system_dak>";
  }
  images += SystemDakOf("<image> \t\r\n http://a b/\xC3\xA9 \t\r\n</image>");
  images += SystemDakOf("<image>http://c\xC2\xA0</image>");
  images += SystemDakOf("<image>\t\n</image>");
  images += SystemDakOf("<image/>");
  images +=
      "<system_dak version=\"1\"><update_data update_type=\"patch\"><image size=\"3\">"
      "<![CDATA[http://cdata]]>http://<b>x</b>y<image>z</image>w</image><image>v</image>"
      "</update_data><update_data><image>skipped</image></update_data></system_dak>";
  r = Read(InRegion(images));
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(Line(r.records, "system"),
            "system \"1\" - [1 4294967295 u] [1 4294967295 u] [1 0 u] [1 12 u]"
            " [1 4294967295 u] [1 0 u] [1 7 u] [1 4294967295 u] [1 0 http://a b/\xC3\xA9] [1 0 "
            "http://c\xC2\xA0]"
            " [1 0 ] [1 0 ] [2 3 http://xyz]");

  // The development unit of code 386 reads region "258".
  Unit(386);
  r = Read(InRegion(SystemDakOf("<image>http://dev</image>"), "258"));
  EXPECT_EQ(r.result, 0);
  EXPECT_NE(r.records.find("[1 0 http://dev]"), std::string::npos);
  EXPECT_EQ(Read(InRegion(SystemDakOf("<image>u</image>"), "257")).result, kUpdErrNoRegion);
  // Codes without a region of their own read "jp", with the parser's own log line.
  log_.Clear();
  Unit(397);
  EXPECT_EQ(Read(InRegion(SystemDakOf("<image>u</image>"), "jp")).result, 0);
  EXPECT_TRUE(log_.Contains("[ERROR]unknonw zvcode : 18d\n")) << log_.Text();
}

TEST_F(UpdateListTest, RecoveryWithoutImageHoldsItsState) {
  // Until the recovery image starts every end tag is ignored: a later system_dak is read as the
  // recovery image's, and so is its image.
  const Reading r = Read(
      InRegion("<recovery_dak type=\"t\"><system_dak version=\"1\" label=\"l\"/></recovery_dak>"
               "<system_dak version=\"5.0.0\" label=\"L5\"><update_data><image size=\"9\">http://u"
               "</image></update_data></system_dak>"));
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.parse, 0);
  EXPECT_EQ(Line(r.records, "system"), "system - -");
  EXPECT_EQ(Line(r.records, "recovery"), "recovery t  5.0.0 L5    [0 9 http://u]");
}

// The list comes over plain HTTP, and the XML core takes its memory from the allocator the
// process installed last (the transfer service's heap while that service runs). A token the
// parser would have to keep whole (a start tag, a reference's name, the open elements) ends the
// parse with the size limit once what it holds passes 8 KiB, whatever the list's size, so the
// core's blocks stay within a bound while a megabyte of it arrives. A tag whose values fill the
// records whole is read, and so is one whose names and values come to 8 KiB, or that carries
// many attributes the reader does not know.
TEST_F(UpdateListTest, LongTokensEndTheParseWithinABoundOfMemory) {
  constexpr size_t kPeakBound = 64 * 1024;
  const std::string mega(1 << 20, 'x');
  std::string attributes, nested, empty;
  for (int i = 0; i < 5000; ++i) attributes += " a" + std::to_string(i) + "=\"\"";
  for (int i = 0; i < 100000; ++i) nested += "<x>";
  for (int i = 0; i < 27; ++i) empty += " e" + std::to_string(i) + "=\"\"";
  const std::string k1(kTextMax, 'v');
  // The names and values of this tag come to 3,099 bytes.
  const auto exTag = [&](const std::string& more) {
    return "<system_ex_dak id=\"" + k1 + "\" version=\"" + k1 + "\" label=\"" + k1 + "\"" + more +
           "><update_data><image size=\"5\">" + k1 + "</image></update_data></system_ex_dak>";
  };
  const std::string noteAtTheLimit(8 * 1024 - 3099 - 4, 'n');
  const struct {
    const char* what;
    std::string doc;
    int parse;
  } cases[] = {
      {"an attribute value", "<update_data_list><region id=\"" + mega + "\">", kSizeLimit},
      {"an element name", "<update_data_list><" + mega + "/>", kSizeLimit},
      {"an attribute name", "<update_data_list><region " + mega + "=\"us\">", kSizeLimit},
      {"attributes", "<update_data_list><region" + attributes + ">", kSizeLimit},
      {"a reference name", "<update_data_list>&" + mega + ";", kSizeLimit},
      {"open elements", InRegion(nested), kSizeLimit},
      {"values that fill the records", InRegion(exTag("")), 0},
      {"names and values of 8 KiB", InRegion(exTag(" note=\"" + noteAtTheLimit + "\"")), 0},
      {"one byte more", InRegion(exTag(" note=\"" + noteAtTheLimit + "n\"")), kSizeLimit},
      {"27 empty attributes", InRegion(exTag(empty)), 0},
  };
  zqle_test::CountingAllocator xml;
  zqle_test::CoreInstance core{&xml};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    xml.takePeakBytes();
    const Reading r = Read(c.doc);
    EXPECT_EQ(r.parse, c.parse);
    EXPECT_LT(xml.takePeakBytes(), kPeakBound);
    if (c.parse == 0) {
      EXPECT_EQ(r.result, 0);
      EXPECT_EQ(Line(r.records, "ex"), "ex " + k1 + " " + k1 + " " + k1 + " [1 5 " + k1 + "]");
    }
  }
}

// A byte-order mark is skipped only as the list's first bytes, and however the pieces cut it:
// a list reads the same at every split. The unfinished tag after a mark was found by fuzzing,
// when a mark in a first piece of three bytes or fewer was read as text before the root.
TEST_F(UpdateListTest, AByteOrderMarkReadsTheSameAtEverySplit) {
  const std::string list = quvtest::ReadHostFile(std::string(QUV_SOURCE_ROOT) +
                                                 "/src/update/testdata/update-list-us.xml");
  ASSERT_FALSE(list.empty());
  const std::string mark = "\xEF\xBB\xBF";
  const struct {
    const char* what;
    std::string doc;
    int parse;
    std::string records;
  } cases[] = {
      {"a list", mark + list, 0, Read(list).records},
      {"an unfinished tag", mark + std::string("<\xFF\xFF\xFF\x00\x02]", 7), kUnexpectedEnd,
       Read("").records},
      {"a mark after white space", " " + mark + list, kNotAllowed, Read("").records},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Reading whole = Read(c.doc, c.doc.size() + 1);
    EXPECT_EQ(whole.parse, c.parse);
    EXPECT_EQ(whole.records, c.records);
    for (size_t at = 0; at <= c.doc.size(); ++at) {
      const Reading split = ReadPieces(c.doc, {at, c.doc.size()});
      ASSERT_EQ(split.parse, whole.parse) << at;
      ASSERT_EQ(split.result, whole.result) << at;
      ASSERT_EQ(split.records, whole.records) << at;
    }
    for (size_t piece = 1; piece <= 4; ++piece) {
      EXPECT_EQ(Read(c.doc, piece).parse, whole.parse) << piece;
    }
  }
}

TEST_F(UpdateListTest, SetUpAndResults) {
  UpdateListParser parser;
  EXPECT_EQ(parser.GetResult(), kUpdErrNoProcessor);
  EXPECT_EQ(parser.Parser("<a/>", 4, true), kUpdErrNoProcessor);
  SystemDak s;
  SystemExDak x;
  RecoveryDak r;
  ForceUpdate f;
  ASSERT_EQ(parser.Initialize(&s, &x, &r, &f), 0);
  EXPECT_EQ(parser.Initialize(&s, &x, &r, &f), kUpdErrParserInitialized);
  EXPECT_TRUE(log_.Contains("[ERROR]m_parser or m_updateListProcessor is not NULL\n"));
  EXPECT_EQ(parser.Parser("<list/>", 7, true), kStopped);
  EXPECT_EQ(parser.GetResult(), kUpdErrRoot);
  EXPECT_EQ(parser.Finalize(), kUpdErrRoot);
  EXPECT_EQ(parser.Finalize(), kUpdErrNoProcessor);
  EXPECT_EQ(quv::zQle::GetInstanceCount(), 0) << "the XML core's user was dropped";
  // A parser can be set up again after its end.
  ASSERT_EQ(parser.Initialize(&s, &x, &r, &f), 0);
  EXPECT_EQ(parser.Parser("<update_data_list>", 18, false), 0);
}

}  // namespace
