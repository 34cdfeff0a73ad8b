// The progressive-install status document: the writer's bytes, the reader's checks and reports
// one document each, the handler base's attribute and id-list operations, and the file parser's
// pieces.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "pyrk/acts/obr_tesvin_status_xml_doc.h"
#include "pyrk/acts/obr_tesvin_xml_doc_handler.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_ut.h"
#include "pyrk/base/obr_xml.h"
#include "tests/support/heap_held.h"
#include "tests/support/log_capture.h"
#include "tests/support/planted.h"
#include "tests/support/temp_root.h"
#include "tests/support/tesvin_status_docs.h"
#include "tests/support/xmllint.h"
#include "xml/xml_result.h"

namespace {

using obr::ObrIdList;
using obr::ObrTesvinChunk;
using obr::ObrTesvinStatusXmlDocBuilder;
using obr::ObrTesvinStatusXmlDocHandler;
using obr::ObrTesvinXmlDocHandler;
using obr::ObrTesvinXmlParser;
using obr::obrvector;

constexpr char kDocPath[] = "/user/data/quv_coredumps/status.xml";

obrvector<ObrTesvinChunk> Chunks(unsigned n) {
  obrvector<ObrTesvinChunk> chunks(n);
  for (unsigned i = 0; i < n; ++i) {
    chunks[i].id = uint16_t(i);
    chunks[i].language = ~0ULL;
    chunks[i].valid = true;
  }
  return chunks;
}

std::vector<uint32_t> Ids(const ObrIdList& list) {
  std::vector<uint32_t> out;
  for (unsigned i = 0; i < list.size(); ++i) out.push_back(list[i]);
  return out;
}

struct Read {
  int rc = 0;
  std::vector<int> loci;
  std::vector<std::pair<int, int>> todo;
  uint64_t mask = 0;
  std::string report;
};

class StatusDocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, "QuvPyrkHeap"), 0);
    obr::ObrXml::init();
  }
  void TearDown() override {
    obr::ObrXml::term();
    obr::ObrHeap::term();
  }

  Read Parse(const std::string& doc, unsigned chunkCount = quvtest::kStatusDocChunks) {
    root_.WriteFile(kDocPath, doc);
    return ParseFile(kDocPath, chunkCount);
  }
  Read ParseFile(const char* path, unsigned chunkCount) {
    obrvector<ObrTesvinChunk> chunks = Chunks(chunkCount);
    ObrTesvinStatusXmlDocHandler handler(chunks);
    quvtest::LogCapture log;
    Read r;
    r.rc = ObrTesvinXmlParser().parse(path, handler);
    r.report = log.Text();
    obrvector<int8_t> loci;
    handler.getLoci(loci);
    for (int8_t l : loci) r.loci.push_back(l);
    obrvector<QuvTesvinToDo> todo;
    handler.getToDoList(todo);
    for (const QuvTesvinToDo& t : todo) r.todo.push_back({t.chunkId, t.locus});
    r.mask = handler.getLanguageMask();
    return r;
  }
  std::string Write(const std::vector<int8_t>& loci, const std::vector<QuvTesvinToDo>& todo,
                    uint64_t mask) {
    ObrTesvinStatusXmlDocBuilder builder;
    obrvector<int8_t> l(loci.begin(), loci.end());
    obrvector<QuvTesvinToDo> t(todo.begin(), todo.end());
    root_.MakeDir("/user/data/quv_coredumps");
    EXPECT_EQ(builder.build(kDocPath, l, t, mask), 0);
    return root_.ReadFile(kDocPath);
  }

  quvtest::TempRoot root_;
};

// A document whose chunks part and scenario text are given, over a 3-chunk table.
std::string Doc(const std::string& chunks, const std::string& scenario,
                const std::string& count = "3") {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<zvproject fmt=\"tesvin-status\" version=\"1000\"><chunk_status chunk_count=\"" +
         count + "\">" + chunks + "<scenarios><scenario>" + scenario +
         "</scenario></scenarios></chunk_status></zvproject>";
}

TEST_F(StatusDocTest, WriterPiecesByteForByte) {
  std::string text = Write({3, 0, 2}, {{1, 3, 0}, {2, 2, 0}}, 1);
  const std::string expected =
      std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n") +
      "<zvproject fmt=\"tesvin-status\" version=\"1000\">" + "<chunk_status chunk_count=\"3\">" +
      "<chunks language_mask=\"1\">" + "<chunk id=\"0\" locus=\"3\"/>" +
      "<chunk id=\"1\" locus=\"0\" req_locus=\"3\"/>" +
      "<chunk id=\"2\" locus=\"2\" req_locus=\"2\"/>" +
      "</chunks><scenarios><scenario>1 2</scenario></scenarios></chunk_status></zvproject>";
  EXPECT_EQ(text, expected);
  EXPECT_TRUE(quvtest::XmllintAccepts(text));
  // Nothing of the write stays beside the document.
  EXPECT_EQ(quvtest::Run("test -e " + root_.Path(std::string(kDocPath) + ".tmp")), 1);

  std::string empty = Write({}, {}, 0);
  EXPECT_NE(empty.find("<chunk_status chunk_count=\"0\"><chunks language_mask=\"0\"/>"
                       "<scenarios><scenario/></scenarios>"),
            std::string::npos)
      << empty;
  EXPECT_TRUE(quvtest::XmllintAccepts(empty));
  Read back = ParseFile(kDocPath, 0);
  EXPECT_EQ(back.rc, 0) << back.report;
  EXPECT_TRUE(back.todo.empty());
}

// A thread swaps the document's folder for a link to a folder outside the root, and back, 10,000
// times (each swap one atomic exchange) while snapshots are written into it: every write lands in
// the real folder or is refused, and nothing ever appears outside.
TEST_F(StatusDocTest, FolderSwappedForALinkNeverTakesTheDocumentOutside) {
  quvtest::PlantedTargets outside;
  outside.File("keep", "host bytes");
  root_.MakeDir("/user/data/quv_coredumps/s");
  const std::string folder = root_.Path("/user/data/quv_coredumps/s");
  const std::string link = root_.Path("/user/data/quv_coredumps/s.link");
  quvtest::PlantLink(link, outside.dir());
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    for (int i = 0; i < 10000; ++i) {
      if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) != 0) {
        ADD_FAILURE() << "swap " << i << ": " << errno;
        break;
      }
    }
    done = true;
  });
  ObrTesvinStatusXmlDocBuilder builder;
  obrvector<int8_t> loci(3, 0);
  obrvector<QuvTesvinToDo> todo;
  int written = 0;
  while (!done) {
    int rc = builder.build("/user/data/quv_coredumps/s/status.xml", loci, todo, 1);
    EXPECT_TRUE(rc == 0 || rc == obr::kObrErrInvalidState) << std::hex << rc;
    written += rc == 0;
  }
  swapper.join();
  EXPECT_EQ(outside.Changes(), "");
  // The swaps were even: the real folder is back, and every write that succeeded went there.
  EXPECT_EQ(builder.build("/user/data/quv_coredumps/s/status.xml", loci, todo, 1), 0);
  EXPECT_NE(root_.ReadFile("/user/data/quv_coredumps/s/status.xml").find("chunk_count=\"3\""),
            std::string::npos);
  EXPECT_EQ(outside.Changes(), "");
  RecordProperty("written", written);
}

TEST_F(StatusDocTest, WriteThenReadGivesTheSameState) {
  const std::vector<int8_t> loci = {0, 2, 3, 3, 0, 2, 0};
  const std::vector<QuvTesvinToDo> todo = {{6, 2, 0}, {0, 3, 0}, {4, 2, 0}, {0, 3, 0}};
  const uint64_t mask = 0x8000000000000001ULL;
  std::string text = Write(loci, todo, mask);
  EXPECT_TRUE(quvtest::XmllintAccepts(text));
  Read back = ParseFile(kDocPath, unsigned(loci.size()));
  ASSERT_EQ(back.rc, 0) << back.report;
  EXPECT_EQ(back.loci, std::vector<int>(loci.begin(), loci.end()));
  EXPECT_EQ(back.mask, mask);
  // A chunk listed twice comes back with its first entry's locus each time.
  EXPECT_EQ(back.todo, (std::vector<std::pair<int, int>>{{6, 2}, {0, 3}, {4, 2}, {0, 3}}));
  EXPECT_EQ(back.report, "");
}

TEST_F(StatusDocTest, EveryCheckReportsExactly) {
  for (const quvtest::StatusDocCase& c : quvtest::StatusDocCases()) {
    Read r = Parse(c.doc);
    EXPECT_EQ(r.rc, obr::kObrErrInvalidStatusDoc) << c.check;
    EXPECT_EQ(r.report, c.report) << c.check;
  }
}

TEST_F(StatusDocTest, AttributeValuesAsTheReaderJudgesThem) {
  struct Case {
    std::string chunks;
    std::string scenario;
    std::string count;
    int rc;
    std::vector<int> loci;
    std::vector<std::pair<int, int>> todo;
  } cases[] = {
      // A locus judged on its low 8 bits; req_locus gives the to-do entries their loci.
      {"<chunks language_mask=\"5\"><chunk id=\"0\" locus=\"258\" req_locus=\"2\"/></chunks>",
       "0",
       "3",
       0,
       {2, 0, 0},
       {{0, 2}}},
      {"<chunks language_mask=\"5\"><chunk id=\"0\" locus=\"-1\"/></chunks>",
       "",
       "3",
       obr::kObrErrInvalidStatusDoc,
       {0, 0, 0},
       {}},
      // chunk_count takes trailing text; an empty id names chunk 0.
      {"<chunks language_mask=\"5\"><chunk id=\"\" locus=\"3\"/></chunks>",
       "",
       "3abc",
       0,
       {3, 0, 0},
       {}},
      // A later chunk element overwrites; an absent req_locus asks for 3.
      {"<chunks language_mask=\"5\"><chunk id=\"1\" locus=\"2\"/><chunk id=\"1\" locus=\"3\"/>"
       "</chunks>",
       "1 2",
       "3",
       0,
       {0, 3, 0},
       {{1, 3}, {2, 3}}},
      // Ranges and every separator; an empty range lists nothing.
      {"", "0-1\t2\r\n5-3 ", "3", 0, {0, 0, 0}, {{0, 3}, {1, 3}, {2, 3}}},
      // An id beyond the table, also one whose low 16 bits would name a chunk.
      {"", "0 3", "3", obr::kObrErrInvalidStatusDoc, {0, 0, 0}, {{0, 3}}},
      {"", "65536", "3", obr::kObrErrInvalidStatusDoc, {0, 0, 0}, {}},
      // A range beyond the table is refused before it is expanded.
      {"", "0-4294967295", "3", obr::kObrErrInvalidStatusDoc, {0, 0, 0}, {}},
      {"", "-1", "3", obr::kObrErrInvalidStatusDoc, {0, 0, 0}, {}},
      {"", "1-", "3", obr::kObrErrInvalidStatusDoc, {0, 0, 0}, {}},
  };
  for (const Case& c : cases) {
    Read r = Parse(Doc(c.chunks, c.scenario, c.count));
    SCOPED_TRACE(c.chunks + " / " + c.scenario);
    EXPECT_EQ(r.rc, c.rc) << r.report;
    EXPECT_EQ(r.loci, c.loci);
    EXPECT_EQ(r.todo, c.todo);
  }
  // '0-2 5' over six chunks.
  Read r = Parse(Doc("", "0-2 5", "6"), 6);
  EXPECT_EQ(r.rc, 0) << r.report;
  EXPECT_EQ(r.todo, (std::vector<std::pair<int, int>>{{0, 3}, {1, 3}, {2, 3}, {5, 3}}));
  // Several scenarios make one list; a document without chunks keeps mask and loci at 0.
  r = Parse(
      "<zvproject fmt=\"tesvin-status\" version=\"1000\"><chunk_status chunk_count=\"3\">"
      "<scenarios><scenario>2</scenario><scenario>0</scenario></scenarios></chunk_status>"
      "</zvproject>");
  EXPECT_EQ(r.rc, 0) << r.report;
  EXPECT_EQ(r.todo, (std::vector<std::pair<int, int>>{{2, 3}, {0, 3}}));
  EXPECT_EQ(r.mask, 0u);
}

TEST_F(StatusDocTest, FilesTheParserRefuses) {
  // No file: the open error, no report.
  Read r = ParseFile("/user/data/quv_coredumps/none.xml", 3);
  EXPECT_LT(r.rc, 0);
  EXPECT_EQ(r.report, "");
  // Zero bytes.
  r = Parse("");
  EXPECT_EQ(r.rc, obr::kObrErrInvalidStatusDoc);
  EXPECT_EQ(r.report, std::string("Error   [") + kDocPath + "] invalid xml file\n");
  // Cut short: the last piece ends inside the document, which the XML library refuses.
  std::string whole =
      Doc("<chunks language_mask=\"1\"><chunk id=\"0\" locus=\"2\"/></chunks>", "0");
  for (size_t cut : {size_t(20), size_t(1)}) {
    r = Parse(whole.substr(0, whole.size() - cut));
    EXPECT_EQ(r.rc, quv::Xml::kUnexpectedEnd) << cut;
    EXPECT_EQ(r.report, std::string("Error   [") + kDocPath + "] invalid xml file\n");
  }
  // A start tag longer than any a status document needs ends the parse before its event: what
  // the parser keeps of a document users may place is bounded.
  r = Parse(Doc("<chunks language_mask=\"1\" note=\"" + std::string(9000, 'v') +
                    "\"><chunk id=\"0\" locus=\"2\"/></chunks>",
                "0"));
  EXPECT_EQ(r.rc, quv::Xml::kNoNodeList);  // the core's size limit, as this interface says it
  EXPECT_EQ(r.report, std::string("Error   [") + kDocPath + "] invalid xml file\n");
  // Not XML: the library's error and the report.
  r = Parse("<zvproject fmt=\"tesvin-status\" version=\"1000\"><</zvproject>");
  EXPECT_LT(r.rc, 0);
  EXPECT_NE(r.rc, obr::kObrErrInvalidStatusDoc);
  EXPECT_EQ(r.report, std::string("Error   [") + kDocPath + "] invalid xml file\n");
}

TEST_F(StatusDocTest, DocumentsOfWholePiecesAndMore) {
  const std::string head = Doc("<chunks language_mask=\"1\"></chunks>", "1");
  const std::string tail = "</scenario></scenarios></chunk_status></zvproject>";
  const std::string start = head.substr(0, head.size() - tail.size());
  for (size_t size :
       {size_t(ObrTesvinXmlParser::kPieceSize), size_t(ObrTesvinXmlParser::kPieceSize) + 1,
        size_t(2 * ObrTesvinXmlParser::kPieceSize)}) {
    std::string doc = start + std::string(size - start.size() - tail.size() - 1, ' ') + "2" + tail;
    ASSERT_EQ(doc.size(), size);
    Read r = Parse(doc);
    EXPECT_EQ(r.rc, 0) << size << r.report;
    EXPECT_EQ(r.todo, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}})) << size;
  }
}

// The scenarios together list no more ids than the content has chunks (no state takes a longer
// to-do list): a document that lists more is refused as it is read, with the scenario's report,
// before its ranges are expanded, so what it holds of the service heap is bounded by the chunk
// count. With all but 256 KiB of the heap taken (room for the parser's piece and a full list),
// 200 ranges of every chunk are refused as invalid, never for want of memory, and the handler
// holds only what a full list takes. Entries of earlier scenarios stay.
TEST_F(StatusDocTest, ToDoListsNoLongerThanTheChunkCount) {
  constexpr unsigned kChunks = 1000;
  constexpr unsigned kRoom = 256 * 1024;
  constexpr unsigned kFullList = 16 * 1024;  // entries, text and loci of a full list, doubled
  std::string ranges;
  for (int i = 0; i < 200; ++i) ranges += "0-999 ";
  struct Case {
    const char* what;
    std::string scenarios;
    int rc;
    size_t entries;
  } cases[] = {
      {"every chunk once", "<scenario>0-999</scenario>", 0, kChunks},
      {"one id more", "<scenario>0-999 7</scenario>", obr::kObrErrInvalidStatusDoc, 0},
      {"one range more", "<scenario>2 0-999</scenario>", obr::kObrErrInvalidStatusDoc, 0},
      {"across scenarios",
       "<scenario>0-998</scenario><scenario>5-3 999</scenario><scenario>0</scenario>",
       obr::kObrErrInvalidStatusDoc, kChunks},
      {"ranges repeated", "<scenario>" + ranges + "</scenario>", obr::kObrErrInvalidStatusDoc, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    root_.WriteFile(kDocPath,
                    "<zvproject fmt=\"tesvin-status\" version=\"1000\"><chunk_status "
                    "chunk_count=\"1000\"><scenarios>" +
                        c.scenarios + "</scenarios></chunk_status></zvproject>");
    obrvector<ObrTesvinChunk> chunks = Chunks(kChunks);
    quvtest::HeapHeld others;
    others.LeaveOnly(kRoom);
    const unsigned before = obr::ObrHeap::getFreeSize();
    {
      ObrTesvinStatusXmlDocHandler handler(chunks);
      quvtest::LogCapture log;
      EXPECT_EQ(ObrTesvinXmlParser().parse(kDocPath, handler), c.rc) << log.Text();
      EXPECT_LT(before - obr::ObrHeap::getFreeSize(), kFullList) << "held by the handler";
      obrvector<QuvTesvinToDo> todo;
      handler.getToDoList(todo);
      EXPECT_EQ(todo.size(), c.entries);
      if (c.rc != 0) EXPECT_TRUE(log.Contains("scenario text is incorrect")) << log.Text();
    }
  }
}

TEST_F(StatusDocTest, AFullHeapIsTheInternalError) {
  obrvector<ObrTesvinChunk> chunks = Chunks(3);
  // Take every block the heap has, build the handler (its loci cannot be had), then give the
  // blocks back for the parser.
  std::vector<void*> blocks;
  for (unsigned size = 1u << 20; size >= 8; size /= 2) {
    while (void* p = obr::ObrHeap::malloc(size)) blocks.push_back(p);
  }
  auto* handler = new ObrTesvinStatusXmlDocHandler(chunks);
  for (void* p : blocks) obr::ObrHeap::free(p);
  root_.WriteFile(kDocPath,
                  Doc("<chunks language_mask=\"1\"><chunk id=\"0\" locus=\"2\"/></chunks>", "0"));
  quvtest::LogCapture log;
  EXPECT_EQ(ObrTesvinXmlParser().parse(kDocPath, *handler), obr::kObrErrNoMemory);
  EXPECT_EQ(log.Text(), "Error   [tesvin-status.xml] internal error : no enough memory[341]\n");
  delete handler;
}

// A handler with empty hooks, for the base's operations.
class BareHandler : public ObrTesvinXmlDocHandler {
 protected:
  int startElement(const quv::Xml::String*, const quv::Xml::AttributeList*) override { return 0; }
  int endElement(const quv::Xml::String*) override { return 0; }
  int endDocument() override { return 0; }
  int characters(const quv::Xml::String*) override { return 0; }
};

TEST_F(StatusDocTest, HandlerBaseAttributesAndIdLists) {
  quv::Xml::AttributeList attrs;
  ASSERT_EQ(attrs.initialize(obr::ObrXml::getInitializer()), 0);
  for (auto [n, v] :
       {std::pair{"count", "12abc"}, std::pair{"big", "99999999999"}, std::pair{"neg", " -1"}}) {
    quv::Xml::String name(n), value(v);
    ASSERT_EQ(attrs.addAttribute(&name, &value), 0);
  }
  BareHandler h;
  bool found = false;
  EXPECT_EQ(h.getAttrUIntValue(&attrs, "count", &found), 12u);
  EXPECT_TRUE(found);
  EXPECT_EQ(h.getAttrUIntValue(&attrs, "absent", &found), 0u);
  EXPECT_FALSE(found);
  EXPECT_EQ(h.getAttrUIntValue(&attrs, "coun", &found), 0u);  // exact names only
  EXPECT_FALSE(found);
  EXPECT_EQ(h.getAttrUIntValue(&attrs, "big", nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(h.getAttrUIntValue(&attrs, "neg", nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(h.getAttrUInt64Value(&attrs, "big", nullptr), 99999999999ULL);

  obr::ObrBuffer name;
  EXPECT_EQ(h.hasInvalidAttrs(&attrs, nullptr, 0, name), 1);  // count 0 allows none
  EXPECT_STREQ(reinterpret_cast<const char*>(name.begin()), "count");
  const ObrTesvinXmlDocHandler::ValidAttr table[] = {{"neg"}, {"count"}, {"big"}};
  EXPECT_EQ(h.hasInvalidAttrs(&attrs, table, 3, name), 0);
  EXPECT_TRUE(name.empty());
  EXPECT_EQ(h.hasInvalidAttrs(&attrs, table, 2, name), 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(name.begin()), "big");
  quv::Xml::AttributeList none;
  ASSERT_EQ(none.initialize(obr::ObrXml::getInitializer()), 0);
  EXPECT_EQ(h.hasInvalidAttrs(&none, nullptr, 0, name), 0);

  struct Case {
    std::string text;
    unsigned maxCount;
    int rc;
    std::vector<uint32_t> ids;
  } cases[] = {
      {"3 1-2 7-5", 8, 0, {3, 1, 2}},
      {"x", 8, obr::kObrErrInvalidStatusDoc, {}},
      {"-4", 8, obr::kObrErrInvalidStatusDoc, {}},
      {"1 x", 8, obr::kObrErrInvalidStatusDoc, {1}},
      {"1-2-3", 8, obr::kObrErrInvalidStatusDoc, {}},
      {"  ", 8, 0, {}},
      {"+4 4294967296", 8, 0, {4, 0xFFFFFFFFu}},
      {"998-1000", 8, 0, {998, 999, 1000}},
      {"998-1001", 8, obr::kObrErrInvalidStatusDoc, {}},
      // At most maxCount ids; a range that would pass it is not expanded at all.
      {"1 2-3 7-5", 3, 0, {1, 2, 3}},
      {"1 2-3 4", 3, obr::kObrErrInvalidStatusDoc, {1, 2, 3}},
      {"1 2-4", 3, obr::kObrErrInvalidStatusDoc, {1}},
      {"0-1000", 1000, obr::kObrErrInvalidStatusDoc, {}},
      {"5", 0, obr::kObrErrInvalidStatusDoc, {}},
  };
  for (const Case& c : cases) {
    ObrIdList out;
    EXPECT_EQ(ObrTesvinXmlDocHandler::getIdList(c.text.data(), unsigned(c.text.size()), out, " ",
                                                1000, c.maxCount),
              c.rc)
        << c.text;
    EXPECT_EQ(Ids(out), c.ids) << c.text;
  }
}

// The conversions read numbers exactly as the C library does.
TEST_F(StatusDocTest, NumbersAsStrtoul) {
  for (const char* text :
       {"0", "12abc", " 7", "+9", "-1", "-4294967295", "-4294967296", "4294967295", "4294967296",
        "18446744073709551615", "18446744073709551616", "", "x", "- 1", "\t\n 42 "}) {
    obr::obrstring s(text);
    unsigned errPos = 0, consumed = 0;
    EXPECT_EQ(ObrTesvinXmlDocHandler::readUInt(text, unsigned(s.size()), &consumed),
              obr::ObrUT::toUInteger(s, &errPos))
        << text;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    EXPECT_EQ(ObrTesvinXmlDocHandler::readUInt64(text, unsigned(s.size()), &consumed), v) << text;
    EXPECT_EQ(consumed, unsigned(end - text)) << text;
  }
}

}  // namespace
