// The JSON requests through quvPyrkSyncCall: the envelope (empty, broken and data-less requests,
// unknown ids, the progressive-install conversion, a full JSON heap), the table, and the
// handlers of downloads and uploads, of progressive installs and of task information, each
// pinned by the exact appended text.
#include "json/json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "platform/statfs.h"
#include "pyrk/acts/obr_tesvin.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/service/manager_test_support.h"
#include "pyrk/service/obr_history_manager.h"
#include "pyrk/service/obr_task_json_facade.h"
#include "pyrk/service/quv_pyrk.h"
#include "pyrk/tasks/obr_task_download.h"
#include "pyrk/tasks/obr_task_result.h"
#include "pyrk/tasks/obr_task_tesvin.h"
#include "pyrk/tasks/obr_task_upload.h"

namespace {

using namespace tasktest;
using managertest::ManagerFixture;
using obr::ObrTaskDownload;
using obr::ObrTaskJsonFacade;
using obr::ObrTaskTesvin;
using obr::ObrTaskUpload;

// Shorter name for the argument-refusal result that most rows below expect.
constexpr int32_t kBad = obr::kObrErrInvalidArgument;
// The result these tests expect when the request text fails to parse or the JSON heap refuses a
// block. In both cases the response keeps its old text (kKept).
constexpr int32_t kSyntax = int32_t(0x80848101u);
// Call's default starting response. Call also sets out to this marker whenever the response comes
// back exactly as it started, so "nothing appended" reads the same whatever the response began
// with.
constexpr char kKept[] = "<untouched>";

// The JSON heap over malloc, refusing every block once full is set.
class RefusingAllocator : public quv::Json::MemAllocator {
 public:
  // A zero-size request is raised to 1 byte because malloc(0) may legally return null, and that
  // would look the same as a refusal.
  void* allocate(unsigned size, void*) override {
    return full ? nullptr : std::malloc(size == 0 ? 1 : size);
  }
  // Blocks go back to malloc's heap even while full is set. Only new allocations are refused.
  void deallocate(void* block, void*) override { std::free(block); }
  // Tests set this to make the library fail mid-request. TearDown clears it before terminate runs.
  bool full = false;
};

// The facade's members around a handler's answer.
std::string Envelope(int32_t code, const std::string& data = "") {
  // Members are written in key order: code, data, reason, stat. An empty data leaves out the
  // "data" member entirely. For example, Envelope(0, "{\"is_full\":0}") gives
  // {"code":0,"data":{"is_full":0},"reason":"reason","stat":"stat"}.
  std::string text = "{\"code\":" + std::to_string(code);
  if (!data.empty()) text += ",\"data\":" + data;
  return text + ",\"reason\":\"reason\",\"stat\":\"stat\"}";
}

// Installs the refusing allocator as the JSON library's allocator around the manager fixture's own
// setup and teardown. Every request in these tests therefore parses and serializes through alloc_.
class JsonTest : public ManagerFixture {
 protected:
  // JSON initialization comes first. If it fails, the ASSERT returns from SetUp before any manager
  // is set up.
  void SetUp() override {
    quv::Json::InitParameter param;
    param.allocator = &alloc_;
    ASSERT_EQ(init_.initialize(&param), 0);
    ManagerFixture::SetUp();
  }
  // Reverses SetUp: the manager goes down first and the JSON library is terminated last.
  void TearDown() override {
    ManagerFixture::TearDown();
    alloc_.full = false;
    EXPECT_EQ(init_.terminate(), 0);
  }

  // The request's result; out is what it appended to a response that held `before`.
  int Call(uint32_t id, const std::string& request, std::string& out,
           const std::string& before = kKept) {
    // The request text is copied into a library string. The request bytes are not assumed to be
    // NUL-terminated.
    quv::Json::String req(request.data(), request.size());
    // The response starts out holding `before`, so the test can tell appending from overwriting.
    quv::Json::String resp(before.data(), before.size());
    int rc = quvPyrkSyncCall(QuvPyrkApiId(id), req, resp);
    std::string all(resp.data(), resp.size());
    // Only the text after `before` is kept. If the handler replaced the old text, out becomes
    // "<lost>" plus the whole response so the comparison fails visibly. For example, before "abc"
    // and response "abc{...}" give "{...}".
    out = all.compare(0, before.size(), before) == 0 ? all.substr(before.size()) : "<lost>" + all;
    // An unchanged response maps to kKept rather than the empty suffix, even when `before` was
    // some other text.
    if (all == before) out = kKept;
    return rc;
  }
  // The request with {"data": data}.
  int Data(uint32_t id, const std::string& data, std::string& out) {
    // Wraps the given member text so the handler receives it as the request's "data" value.
    return Call(id, "{\"data\":" + data + "}", out);
  }

  // One expectation row: the id, the request, the result and the exact text appended.
  struct Row {
    uint32_t id;
    std::string request;  // the whole text, or with wrap the "data" member's
    int32_t rc;
    std::string text;  // appended, or kKept
  };
  // With wrap false each row's request is sent as the whole text, which the envelope test needs
  // for broken and data-less requests.
  void Check(const std::vector<Row>& rows, bool wrap = true) {
    for (const Row& row : rows) {
      // The hex id and the request are printed with any failure, so the failing row can be found
      // in long tables.
      SCOPED_TRACE(testing::Message() << std::hex << row.id << " " << row.request);
      std::string out;
      EXPECT_EQ(wrap ? Data(row.id, row.request, out) : Call(row.id, row.request, out), row.rc);
      EXPECT_EQ(out, row.text);
    }
  }

  // Declared before init_, so init_ is destroyed first. The address of alloc_ was handed to
  // initialize.
  RefusingAllocator alloc_;
  quv::Json::Initializer init_;
};

// The envelope: result and exact text for empty, broken and data-less requests, unknown ids and
// the progressive-install conversion (the result converted, "code" not).
TEST_F(JsonTest, Envelope) {
  // The result for a request whose text parses but holds no "data" object.
  const int32_t noData = obr::kObrErrNoData;
  // Rows are whole texts. An empty request answers kBad with an envelope. Unparseable text answers
  // kSyntax and appends nothing. On 0x300 the same cases give progressive-install results, while
  // the envelope keeps the unconverted code. A "data" that is null, missing, an array or a bare
  // number gives noData. Ids without a handler give kObrErrNoHandler. 0x309 is not in the
  // progressive-install set, so its result stays unconverted.
  Check(
      {
          {0x40000100, "", kBad, Envelope(kBad)},
          {0x300, "", obr::kTesvinErrInvalidArgument, Envelope(kBad)},
          {0x40000100, "not json", kSyntax, kKept},
          {0x40000100, "{\"data\":", kSyntax, kKept},
          {0x300, "{", obr::kTesvinErrNotFound, kKept},
          {0x40000100, "{\"data\":null}", noData, Envelope(noData)},
          {0x40000100, "{\"other\":1}", noData, Envelope(noData)},
          {0x40000100, "[1,2]", noData, Envelope(noData)},
          {0x40000100, "7", noData, Envelope(noData)},
          // The progressive-install set turns 0x80990005 and positive results into 0x80B20001.
          {0x301, "{\"data\":null}", obr::kTesvinErrNotFound, Envelope(noData)},
          {0x40000117, "{\"data\":{}}", obr::kObrErrNoHandler, Envelope(obr::kObrErrNoHandler)},
          {0x309, "{\"data\":{}}", obr::kObrErrNoHandler, Envelope(obr::kObrErrNoHandler)},
          {0x4000020D, "{\"data\":{}}", obr::kObrErrNoHandler, Envelope(obr::kObrErrNoHandler)},
          // Text after the first value is not read.
          {0x40000107, "{\"data\":{}} trailing", obr::kObrErrNotSupported,
           Envelope(obr::kObrErrNotSupported)},
      },
      false);
}

// The appended text goes behind what the response held; a handler's answer sits in key order.
TEST_F(JsonTest, AppendsAndOrdersMembers) {
  // The text before the call does not have to be JSON. The handler's envelope is simply added
  // after "abc".
  std::string out;
  EXPECT_EQ(Call(0x40000112, "{\"data\":{}}", out, "abc"), 0);
  EXPECT_EQ(out, Envelope(0, "{\"is_full\":0}"));
  // The existing object is neither parsed nor merged. The refusal's envelope lands right after it,
  // leaving two objects side by side.
  EXPECT_EQ(Call(0x40000112, "", out, "{\"x\":1}"), kBad);
  EXPECT_EQ(out, Envelope(kBad));
}

// The table: 61 ids, each once, and the 20 of the progressive-install set.
TEST(JsonTableTest, IdsAndTesvinSet) {
  // insert reports false for an id already seen, so any duplicate table entry fails here.
  std::set<uint32_t> ids;
  for (const auto& entry : ObrTaskJsonFacade::kTable) {
    EXPECT_TRUE(ids.insert(entry.apiId).second) << std::hex << entry.apiId;
    // Lookup must find each entry's own handler, so an entry hidden by an earlier one with the
    // same id would also show up here.
    EXPECT_EQ(ObrTaskJsonFacade::findHandler(entry.apiId), entry.handler);
  }
  // The set holds distinct ids, so this counts the table without its duplicates.
  EXPECT_EQ(ids.size(), 61u);
  // The progressive-install set is collected from the table's ids alone, so an id that isn't in
  // the table can't pass by luck.
  std::set<uint32_t> tesvin;
  for (uint32_t id : ids) {
    if (ObrTaskJsonFacade::isTesvinId(id)) tesvin.insert(id);
  }
  std::set<uint32_t> expected = {0x300,      0x301,      0x302,      0x303,      0x304,
                                 0x305,      0x306,      0x307,      0x308,      0x30A,
                                 0x30B,      0x80000309, 0x8000030C, 0x8000030D, 0x8000030E,
                                 0x8000030F, 0x80000310, 0x80000311, 0x80000312, 0x80000313};
  EXPECT_EQ(tesvin, expected);
  // Near misses on both sides of the set: ids below and above its ranges, and each id in the set's
  // other form (with or without the high bit).
  for (uint32_t id : {0x309u, 0x314u, 0x8000030Au, 0x8000030Bu, 0x2FFu, 0x30Cu, 0x80000314u}) {
    EXPECT_FALSE(ObrTaskJsonFacade::isTesvinId(id)) << std::hex << id;
  }
  // 0x40000104 sits among registered neighbours yet has no entry. 0 has none either.
  EXPECT_EQ(ObrTaskJsonFacade::findHandler(0x40000104), nullptr);
  EXPECT_EQ(ObrTaskJsonFacade::findHandler(0), nullptr);
}

// Without the manager nothing is written; a full JSON heap gives the library's code and leaves
// the response as it was, converted for the progressive-install set.
TEST_F(JsonTest, NoManagerAndFullJsonHeap) {
  // Task 3 exists throughout, so the only difference between the calls below is the heap flag and
  // then the manager.
  Add<ObrTaskDownload>(3, Package(6));
  std::string out;
  // From here every JSON allocation fails, including those for reading the request.
  alloc_.full = true;
  EXPECT_EQ(Data(0x4000010C, "{\"task_id\":3}", out), kSyntax);
  EXPECT_EQ(out, kKept);
  // An empty request, which with a working heap answers kBad with an envelope, here gives kSyntax
  // and appends nothing.
  EXPECT_EQ(Call(0x40000100, "", out), kSyntax);
  EXPECT_EQ(out, kKept);
  // 0x301 is in the progressive-install set, so the same failure comes back converted.
  EXPECT_EQ(Data(0x301, "{\"task_id\":3}", out), obr::kTesvinErrNotFound);
  EXPECT_EQ(out, kKept);
  alloc_.full = false;
  // With the heap restored, the same request succeeds, which shows the failures above came from
  // the refused allocations.
  EXPECT_EQ(Data(0x4000010C, "{\"task_id\":3}", out), 0);
  // Without the manager the result is kObrErrNotStarted, and unlike the handler refusals no
  // envelope is appended.
  DropManager();
  EXPECT_EQ(Data(0x4000010C, "{\"task_id\":3}", out), obr::kObrErrNotStarted);
  EXPECT_EQ(out, kKept);
}

}  // namespace

namespace {

// The progress object from a record: the status word's fields, a signed error result, remaining
// times without an estimate read as 32 unsigned bits.
TEST_F(JsonTest, ProgressObject) {
  QuvPyrkTaskProgress p{};
  // Packs state 2 in bits 0–1, runstate 3 in bits 2–4 and subtype 6 from bit 5, giving 2 + 12 +
  // 192 = 206. The answer splits this back into three members.
  p.status = 2 | 3 << 2 | 6 << 5;
  // A negative error result must come out as a signed decimal, not as its unsigned bit pattern.
  p.error_result = obr::kObrErrNoSuchTask;
  // 2^40 shows that lengths keep all 64 bits: 1099511627776.
  p.length = 1ull << 40;
  p.transferred = 7;
  // All 64 bits set are written unsigned, as 18446744073709551615.
  p.length_total = 0xFFFFFFFFFFFFFFFFull;
  p.transferred_total = 9;
  p.num_index = 2;
  p.num_total = 3;
  // -1 means no estimate and appears as 4294967295 (2^32 - 1). The estimated rest_sec_total of 5
  // is written as is.
  p.rest_sec = -1;
  p.rest_sec_total = 5;
  quv::Json::Value object(quv::Json::kObject);
  ASSERT_TRUE(obr::createResponse_getProgress(*object.referObject(), p));
  quv::Json::String text;
  // The object serializes its members in key order, so the expected text is sorted by key rather
  // than by field order.
  ASSERT_EQ(object.serialize(text), 0);
  EXPECT_EQ(std::string(text.data(), text.size()),
            "{\"error_result\":-2137456615,\"length\":1099511627776,"
            "\"length_total\":18446744073709551615,\"num_index\":2,\"num_total\":3,"
            "\"rest_sec\":4294967295,\"rest_sec_total\":5,\"runstate\":3,\"state\":2,"
            "\"subtype\":6,\"transferred\":7,\"transferred_total\":9}");
}

// Registrations: a refused one answers "task_id":-1; the image's required members and items;
// the patch reads nothing; the unsupported ids.
TEST_F(JsonTest, Registrations) {
  const int32_t notSup = obr::kObrErrNotSupported;
  // Refusals that come after the request was read answer "task_id":-1. A missing or null required
  // member refuses with no data. The image needs sub_type, source_type and total_size. An empty
  // item list still gets -1, while a null item gets no data. The upload registration refuses when
  // user_id is missing or an item is null.
  Check({
      {0x40000100, "{}", obr::kObrErrFailed, Envelope(obr::kObrErrFailed, "{\"task_id\":-1}")},
      {0x40000114, "{}", obr::kObrErrFailed, Envelope(obr::kObrErrFailed, "{\"task_id\":-1}")},
      // No file at the empty path: no package.
      {0x40000115, "{}", obr::kObrErrBadPackageFile,
       Envelope(obr::kObrErrBadPackageFile, "{\"task_id\":-1}")},
      {0x40000102, "{\"sub_type\":5,\"source_type\":0}", kBad, Envelope(kBad)},
      {0x40000102, "{\"sub_type\":5,\"total_size\":null,\"source_type\":0}", kBad, Envelope(kBad)},
      {0x40000102, "{\"sub_type\":5,\"source_type\":0,\"total_size\":9,\"items\":[]}", kBad,
       Envelope(kBad, "{\"task_id\":-1}")},
      {0x40000102, "{\"sub_type\":5,\"source_type\":0,\"total_size\":9,\"items\":[null]}", kBad,
       Envelope(kBad)},
      {0x40000103, "{\"items\":[{\"url\":\"http://x/y\"}],\"title\":\"t\"}", kBad,
       Envelope(kBad, "{\"task_id\":-1}")},
      {0x40000200, "{\"sub_type\":1,\"service_type\":1}", kBad, Envelope(kBad)},
      {0x40000200, "{\"sub_type\":1,\"service_type\":1,\"user_id\":1,\"items\":[null]}", kBad,
       Envelope(kBad)},
      {0x40000101, "{}", notSup, Envelope(notSup)},
      {0x40000107, "{}", notSup, Envelope(notSup)},
      {0x4000010D, "{}", notSup, Envelope(notSup)},
      {0x4000010E, "{}", notSup, Envelope(notSup)},
      {0x40000110, "{}", notSup, Envelope(notSup)},
      {0x4000020A, "{}", notSup, Envelope(notSup)},
      {0x4000020B, "{}", notSup, Envelope(notSup)},
      {0x4000020C, "{}", notSup, Envelope(notSup)},
  });
}

// A registration that the manager accepts answers its new id; the image's record carries every
// member.
TEST_F(JsonTest, ImageRegistered) {
  std::string out;
  // The first task registered in the empty manager is given id 1.
  EXPECT_EQ(Data(0x40000102,
                 "{\"sub_type\":5,\"source_type\":0,\"total_size\":100,\"title\":\"sys\","
                 "\"items\":[{\"url\":\"http://example.invalid/a.pup\",\"save_path\":"
                 "\"/update/a.pup\",\"size\":100,\"version\":3,\"sdk_version\":4}]}",
                 out),
            0);
  EXPECT_EQ(out, Envelope(0, "{\"task_id\":1}"));
  long long value = 0;
  // The record holds the request's total_size, and item 0 holds its size, both 100.
  EXPECT_EQ(quvPyrkGetTaskInfoValueInt(1, QUV_PYRK_TASK_INFO_TOTAL_SIZE, &value), 0);
  EXPECT_EQ(value, 100);
  EXPECT_EQ(quvPyrkGetTaskInfoValueIntIndex(1, 0, QUV_PYRK_TASK_INFO_ITEM_SIZE, &value), 0);
  EXPECT_EQ(value, 100);
  // A real number is no integer: a size of 5.0 reads 0, which the registration refuses.
  EXPECT_EQ(Data(0x40000102,
                 "{\"sub_type\":5,\"source_type\":1,\"total_size\":5,\"items\":[{\"url\":"
                 "\"/mnt/disc/a.pup\",\"save_path\":\"/update/b.pup\",\"size\":5.0}]}",
                 out),
            kBad);
}

// Texts given through the C interface are taken as they come, UTF-8 or not; the answers about
// them are always UTF-8 that the service's own parser reads back, each ill-formed piece as U+FFFD.
TEST_F(JsonTest, IllFormedTextsAnswerAsUtf8) {
  // The save path ends in a lone 0xFF and a cut-off 0xC3. Each becomes one U+FFFD in the expected
  // answer.
  QuvPyrkDownloadItemParam item{"http://example.invalid/a.pup", "/update/\xFF\xC3.pup", 100, 3, 4};
  // The icon path holds one cut-off three-byte sequence, which is answered as one U+FFFD. The
  // title's three surrogate bytes are answered as three.
  QuvPyrkDownloadDakParam dak{QUV_PYRK_TASK_SUB_TYPE_DAK,
                              QUV_PYRK_DOWNLOAD_SOURCE_NETWORK,
                              100,
                              "/icon\xE2\x82.png",
                              "sys \xED\xA0\x80",
                              &item,
                              1,
                              0};
  int32_t id = -1;
  // The C interface registers the task with these texts as given and reports its id through the
  // pointer.
  ASSERT_EQ(quvPyrkDownloadRegisterTaskDak(&dak, &id), 0);
  // Left open so each case can add its own members before closing the object.
  const std::string task = "{\"task_id\":" + std::to_string(id);
  struct Case {
    uint32_t api;
    std::string data;
    const char* member;
    std::string text;
  } cases[] = {
      {0x40000111, task + "}", "icon_path", "/icon\xEF\xBF\xBD.png"},
      {0x40000111, task + "}", "content_title", "sys \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {0x40000501, task + ",\"value_id\":11}", "value", "/update/\xEF\xBF\xBD\xEF\xBF\xBD.pup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.api << " " << c.member);
    std::string out;
    ASSERT_EQ(Data(c.api, c.data, out), 0);
    quv::Json::Value answer;
    // The service's own parser must read each answer back. That is the UTF-8 check; the member
    // compare below checks the replacements.
    ASSERT_EQ(quv::Json::Parser::parse(answer, out.data(), unsigned(out.size())), 0) << out;
    // rfind at position 0 checks that the answer starts with a code of 0.
    EXPECT_EQ(out.rfind("{\"code\":0,", 0), 0u) << out;
    const quv::Json::String& text = answer["data"][c.member].getString();
    EXPECT_EQ(std::string(text.data(), text.size()), c.text);
  }
}

}  // namespace

namespace {

// An upload record whose key 117 carries the user. Media(1) reads back user 1 through
// quvPyrkGetTaskUserId.
Keys Media(int user) {
  return With(Base(2, 1), {Key::I32(300, 1), Key::I32(117, user)});
}

// Queries: the limit rule, the list form, the empty service; progress and information.
TEST_F(JsonTest, QueriesProgressAndInformation) {
  // With no tasks, both list queries answer an empty array. A limit of 0 is accepted, while 129 is
  // refused on both sides.
  Check({
      {0x4000010F, "{}", 0, Envelope(0, "{\"tasks\":[]}")},
      {0x40000207, "{\"limit\":0}", 0, Envelope(0, "{\"tasks\":[]}")},
      {0x4000010F, "{\"limit\":129}", kBad, Envelope(kBad)},
      {0x40000207, "{\"limit\":129}", kBad, Envelope(kBad)},
  });
  // 131 tasks in all: 128 images, two progressive installs and one upload.
  for (int id = 1; id <= 128; ++id) Add<ObrTaskDownload>(id, Image(3));
  Add<ObrTaskTesvin>(129, Tesvin(2));
  Add<ObrTaskTesvin>(130, Tesvin(2));
  Add<ObrTaskUpload>(200, Media(0));
  // The upload's parameter word is read through the C interface so the upload list can be checked
  // against it.
  QuvPyrkTaskParam word{};
  ASSERT_EQ(quvPyrkGetTaskParam(200, &word), 0);
  std::string out;
  // No limit lists 128 tasks.
  EXPECT_EQ(Data(0x4000010F, "{}", out), 0);
  // Counts "task_id" occurrences in the answer. With no limit it finds 128 of them.
  size_t listed = 0;
  for (size_t at = out.find("\"task_id\""); at != std::string::npos;
       at = out.find("\"task_id\"", at + 1)) {
    ++listed;
  }
  EXPECT_EQ(listed, 128u);
  // A finished image: kind 1, sub type 5, state 3.
  const std::string param = std::to_string(1 | 5 << 4 | 3 << 8);
  // Offset 1 skips task 1, and limit 2 then gives tasks 2 and 3. The upload list holds only task
  // 200. 0x40000502 answers one task's word, and an unknown id answers with no data.
  Check({
      {0x4000010F, "{\"offset\":1,\"limit\":2}", 0,
       Envelope(0, "{\"tasks\":[{\"param\":" + param + ",\"task_id\":2},{\"param\":" + param +
                       ",\"task_id\":3}]}")},
      {0x40000207, "{}", 0,
       Envelope(0, "{\"tasks\":[{\"param\":" + std::to_string(word.value) + ",\"task_id\":200}]}")},
      {0x40000502, "{\"task_id\":2}", 0, Envelope(0, "{\"param\":" + param + "}")},
      {0x40000502, "{\"task_id\":999}", obr::kObrErrNoSuchTask, Envelope(obr::kObrErrNoSuchTask)},
  });
  // 0x4000010C and 0x40000208 read the same record for either side.
  std::string download, upload;
  // The download-side and upload-side progress requests give identical text for the upload task.
  EXPECT_EQ(Data(0x4000010C, "{\"task_id\":200}", download), 0);
  EXPECT_EQ(Data(0x40000208, "{\"task_id\":200}", upload), 0);
  EXPECT_EQ(download, upload);
  // A finished image with no transfer: both remaining times read 4294967295, and the counts are 1
  // of 1.
  EXPECT_EQ(Data(0x40000208, "{\"task_id\":2}", out), 0);
  EXPECT_EQ(out, Envelope(0,
                          "{\"error_result\":0,\"length\":0,\"length_total\":0,\"num_index\":1,"
                          "\"num_total\":1,\"rest_sec\":4294967295,\"rest_sec_total\":4294967295,"
                          "\"runstate\":0,\"state\":3,\"subtype\":5,\"transferred\":0,"
                          "\"transferred_total\":0}"));
  // A progressive install's progress is also answered, though only the result is checked.
  EXPECT_EQ(Data(0x4000010C, "{\"task_id\":130}", out), 0);
  EXPECT_EQ(Data(0x4000010C, "{\"task_id\":999}", out), obr::kObrErrNoSuchTask);
  EXPECT_EQ(out, Envelope(obr::kObrErrNoSuchTask));
}

}  // namespace

namespace {

// The full download side at 64 unfinished tasks; uploads unregistered by user.
TEST_F(JsonTest, FullQueueAndUploadsByUser) {
  // 63 unfinished downloads are still below full.
  for (int id = 1; id <= 63; ++id) Add<ObrTaskDownload>(id, Image(1));
  std::string out;
  EXPECT_EQ(Data(0x40000112, "{}", out), 0);
  EXPECT_EQ(out, Envelope(0, "{\"is_full\":0}"));
  // The 64th unfinished download makes the queue report full.
  Add<ObrTaskDownload>(64, Image(1));
  EXPECT_EQ(Data(0x40000112, "{}", out), 0);
  EXPECT_EQ(out, Envelope(0, "{\"is_full\":1}"));

  Add<ObrTaskUpload>(100, Media(0));
  Add<ObrTaskUpload>(101, Media(1));
  Add<ObrTaskUpload>(102, Media(2));
  const int32_t tesvinBad = obr::kTesvinErrInvalidArgument;
  // Without a user_id, or with a null one, the request is refused with the progressive-install
  // family's code. User 0 removes only its own upload.
  Check({{0x40000202, "{}", tesvinBad, Envelope(tesvinBad)},
         {0x40000202, "{\"user_id\":null}", tesvinBad, Envelope(tesvinBad)},
         {0x40000202, "{\"user_id\":0}", 0, Envelope(0)}});
  int32_t user = 0;
  // Task 100 (user 0) is gone, while task 101 keeps user 1.
  EXPECT_EQ(quvPyrkGetTaskUserId(100, &user), obr::kObrErrNoSuchTask);
  EXPECT_EQ(quvPyrkGetTaskUserId(101, &user), 0);
  EXPECT_EQ(user, 1);
  // User -1 removes the remaining uploads of users 1 and 2, so the upload list is left empty.
  Check({{0x40000202, "{\"user_id\":-1}", 0, Envelope(0)},
         {0x40000207, "{}", 0, Envelope(0, "{\"tasks\":[]}")}});
}

// An exhausted service heap answers 0x80990003 where a handler takes its records.
TEST_F(JsonTest, ServiceHeapExhausted) {
  // Halving from the whole heap size down to 8 bytes, each size is taken until the heap refuses
  // it. Even small records then fail. The vector itself grows on the standard heap.
  std::vector<void*> blocks;
  for (unsigned size = obr::ObrHeap::getSize(); size >= 8; size /= 2) {
    while (void* block = obr::ObrHeap::malloc(size)) blocks.push_back(block);
  }
  // Each handler that needs the service heap answers the no-heap result with an envelope, since
  // JSON allocation still works.
  const int32_t noHeap = obr::kObrErrNoHeap;
  Check({
      {0x40000102, "{\"sub_type\":5,\"source_type\":0,\"total_size\":1}", noHeap, Envelope(noHeap)},
      {0x40000200, "{\"sub_type\":1,\"service_type\":1,\"user_id\":1}", noHeap, Envelope(noHeap)},
      {0x4000010F, "{}", noHeap, Envelope(noHeap)},
      {0x40000209, "{\"task_id\":1}", noHeap, Envelope(noHeap)},
      // The progressive-install lists answer in their own family.
      {0x302, "{\"task_id\":1,\"chunk_ids\":[{\"chunk_id\":1}]}", obr::kTesvinErrNoMemory,
       Envelope(obr::kTesvinErrNoMemory)},
      {0x314, "{\"task_id\":1,\"chunk_ids\":[1,2,3]}", obr::kTesvinErrNoMemory,
       Envelope(obr::kTesvinErrNoMemory)},
  });
  // Every block goes back before teardown, so the manager's own shutdown has its heap again.
  for (void* block : blocks) obr::ObrHeap::free(block);
}

// Information records, lookups by content id, single values, and the operations by id.
TEST_F(JsonTest, InformationAndOperationsById) {
  // The quoted title and the path exercise escaping: quotes become \" and "/" becomes \/ in the
  // answer below.
  Add<ObrTaskDownload>(
      1, With(Package(8), {Key::Text(105, "Title \"one\""), Key::Text(106, "/icon.png"),
                           Key::U64(118, 637000000000000000ull)}));
  // A 300-character title is answered as 256 characters, longTitle below.
  Add<ObrTaskUpload>(2, With(Media(0), {Key::Text(105, std::string(300, 't'))}));
  std::string longTitle(256, 't');
  const int32_t none = obr::kObrErrNoSuchTask;
  // The content id finds task 1 with sub_type 8 but not 6. 0x40000503 needs task_type, refuses 2
  // and finds nothing for 3. value_id 15 is refused. 0x40000105 removes task 1, after which its
  // information is gone. 0x40000201 does the same for upload 2.
  Check({
      {0x40000111, "{\"task_id\":1}", 0,
       Envelope(0,
                "{\"content_title\":\"Title \\\"one\\\"\",\"icon_path\":\"\\/icon.png\","
                "\"registered_utc_tick\":637000000000000000}")},
      {0x40000111, "{\"task_id\":9}", none, Envelope(none)},
      {0x40000209, "{\"task_id\":2}", 0,
       Envelope(0, "{\"content_title\":\"" + longTitle +
                       "\",\"icon_path\":\"\",\"registered_utc_tick\":0,\"service_type\":1,"
                       "\"uploaded_url\":\"\"}")},
      {0x40000116, "{\"content_id\":\"XY0001-ABCD12345_00-0123456789ABCDEF\",\"sub_type\":8}", 0,
       Envelope(0, "{\"task_id\":1}")},
      {0x40000116, "{\"content_id\":\"XY0001-ABCD12345_00-0123456789ABCDEF\",\"sub_type\":6}", none,
       Envelope(none)},
      {0x40000503, "{\"content_id\":\"XY0001-ABCD12345_00-0123456789ABCDEF\"}", kBad,
       Envelope(kBad)},
      {0x40000503, "{\"content_id\":\"XY0001-ABCD12345_00-0123456789ABCDEF\",\"task_type\":2}",
       kBad, Envelope(kBad)},
      {0x40000503, "{\"content_id\":\"XY0001-ABCD12345_00-0123456789ABCDEF\",\"task_type\":3}",
       none, Envelope(none)},
      {0x40000500, "{\"task_id\":1,\"value_id\":15}", kBad, Envelope(kBad)},
      // No item count stored.
      {0x40000500, "{\"task_id\":1,\"value_id\":3}", obr::kObrErrKeyAbsent,
       Envelope(obr::kObrErrKeyAbsent)},
      {0x40000501, "{\"task_id\":1,\"value_id\":0}", 0, Envelope(0, "{\"value\":\"ABCD12345\"}")},
      {0x40000501, "{\"task_id\":9,\"value_id\":0}", none, Envelope(none)},
      {0x40000113, "{\"task_id\":9}", none, Envelope(none)},
      {0x40000113, "{\"task_id\":1}", 0, Envelope(0)},
      {0x4000010A, "{\"task_id\":1}", 0, Envelope(0)},
      {0x40000205, "{\"task_id\":1}", none, Envelope(none)},
      {0x40000205, "{\"task_id\":2}", 0, Envelope(0)},
      {0x4000010B, "{}", 0, Envelope(0)},
      {0x40000206, "{}", 0, Envelope(0)},
      {0x40000105, "{\"task_id\":1}", 0, Envelope(0)},
      {0x40000111, "{\"task_id\":1}", none, Envelope(none)},
      {0x40000201, "{\"task_id\":2}", 0, Envelope(0)},
      {0x40000209, "{\"task_id\":2}", none, Envelope(none)},
  });
  // The free space is answered for any task id (a fixed figure: other tests write to the disk).
  platform::SetStatFsOverride({4096, 1000000});
  std::string out;
  // No task 12345 exists, yet the free space is still answered with 0.
  EXPECT_EQ(Data(0x40000500, "{\"task_id\":12345,\"value_id\":6}", out), 0);
  long long space = -1;
  EXPECT_EQ(quvPyrkGetTaskInfoValueInt(12345, QUV_PYRK_TASK_INFO_FREE_SPACE, &space), 0);
  // The override is cleared right after the two reads, before any expectation, so no later disk
  // figure sees it.
  platform::ClearStatFsOverride();
  // 4096 × 1000000 = 4096000000, less the 1000000000 reserve, is 3096000000.
  EXPECT_EQ(space, 4096000000LL - 1000000000LL);  // less the reserve kept free
  EXPECT_EQ(out, Envelope(0, "{\"value\":" + std::to_string(space) + "}"));
  // The progress of a download found by content id is its record.
  Add<ObrTaskDownload>(3, Package(6));
  std::string byId, byTask;
  EXPECT_EQ(Data(0x40000503,
                 "{\"content_id\":\"XY0001-ABCD12345_00-0123456789ABCDEF\",\"task_type\":1}", byId),
            0);
  EXPECT_EQ(Data(0x4000010C, "{\"task_id\":3}", byTask), 0);
  EXPECT_EQ(byId, byTask);
}

}  // namespace

namespace {

// A Tesvin engine that records what it is given and answers from its fields.
class EngineDouble : public obr::ObrTesvin {
 public:
  // Chunk 3 gets locus -1 and every other chunk gets 2. The answer writes -1 as
  // 18446744073709551615.
  int getLocus(const obr::obrvector<uint16_t>& ids, obr::obrvector<int8_t>& loci) override {
    chunks.assign(ids.begin(), ids.end());
    for (uint16_t id : ids) loci.push_back(id == 3 ? -1 : 2);
    return answer;
  }
  int setTodoList(const obr::obrvector<QuvTesvinToDo>& list) override {
    todo.assign(list.begin(), list.end());
    return answer;
  }
  int getTodoList(obr::obrvector<QuvTesvinToDo>& list, unsigned maxCount) override {
    for (unsigned i = 0; i < todo.size() && i < maxCount; ++i) list.push_back(todo[i]);
    return answer;
  }
  int prefetch(const obr::obrvector<uint16_t>& ids, int8_t locus) override {
    chunks.assign(ids.begin(), ids.end());
    prefetchLocus = locus;
    return answer;
  }
  // -2 comes back as 18446744073709551614 in the answer.
  int getEta(const obr::obrvector<uint16_t>& ids, long long& seconds) override {
    chunks.assign(ids.begin(), ids.end());
    seconds = -2;
    return answer;
  }
  // 2^33 shows totals past 32 bits: 8589934592.
  int GetTransferStatus(const obr::obrvector<uint16_t>& ids, unsigned long long& done,
                        unsigned long long& total) override {
    chunks.assign(ids.begin(), ids.end());
    done = 10;
    total = 1ull << 33;
    return answer;
  }
  int setLanguageMask(unsigned long long m) override {
    mask = m;
    return answer;
  }
  int getLanguageMask(unsigned long long& m) override {
    m = mask;
    return answer;
  }
  int setInstallSpeed(int s) override {
    speed = s;
    return answer;
  }
  int getInstallSpeed(int& s) override {
    s = speed;
    return answer;
  }
  int snapshot(const char*) override { return answer; }
  int snapshotByFilename(const char*) override { return answer; }
  // Counts calls, so the settings test can check how many requests reached this method.
  int RequestNextChunks(unsigned count, unsigned& requested) override {
    requested = count;
    ++nextChunks;
    return answer;
  }

  // Every override returns this value, so one assignment makes every engine call fail.
  int answer = 0;
  // Starts as {99}: if the list is still 99 after a refused request, the engine was never asked.
  std::vector<uint16_t> chunks{99};
  std::vector<QuvTesvinToDo> todo;
  int8_t prefetchLocus = 0;
  unsigned long long mask = 0;
  int speed = 0;
  int nextChunks = 0;
};

// Adds progressive-install task 5 with the double linked as its engine. A fatal failure in the
// base setup skips this step.
class JsonTesvinTest : public JsonTest {
 protected:
  void SetUp() override {
    JsonTest::SetUp();
    if (HasFatalFailure()) return;
    task_ = Add<ObrTaskTesvin>(5, Tesvin(2));
    ASSERT_NE(task_, nullptr);
    engine_ = new EngineDouble();
    task_->linkTesvin(*engine_);
  }
  void TearDown() override {
    // The engine is unlinked before it is deleted, and both happen before the base fixture tears
    // the manager down.
    if (task_ != nullptr) task_->unlinkTesvin();
    delete engine_;
    JsonTest::TearDown();
  }
  ObrTaskTesvin* task_ = nullptr;
  EngineDouble* engine_ = nullptr;
};

// Builds a vector of the same type as engine_->chunks, so EXPECT_EQ compares like with like.
std::vector<uint16_t> Chunks(std::initializer_list<uint16_t> ids) {
  return ids;
}

// Chunk id lists: objects with "chunk_id" cut to 16 bits, anything else 0, a null element
// refused before the engine is asked; the answers' forms.
TEST_F(JsonTesvinTest, ChunkListsAndAnswers) {
  std::string out;
  // Only {"chunk_id":65539} gives a number: 65539 - 65536 = 3. The bare 7, {}, "s" and [1] each
  // give 0. Chunk 3 then answers locus -1.
  EXPECT_EQ(Data(0x302, "{\"task_id\":5,\"chunk_ids\":[7,{\"chunk_id\":65539},{},\"s\",[1]]}", out),
            0);
  EXPECT_EQ(engine_->chunks, Chunks({0, 3, 0, 0, 0}));
  EXPECT_EQ(out, Envelope(0,
                          "{\"locuses\":[{\"locus\":2},{\"locus\":18446744073709551615},"
                          "{\"locus\":2},{\"locus\":2},{\"locus\":2}]}"));
  // A missing list, an object or a bare number in place of the array each give an empty list of
  // loci.
  for (const char* list : {"", ",\"chunk_ids\":{\"chunk_id\":1}", ",\"chunk_ids\":4"}) {
    EXPECT_EQ(Data(0x302, std::string("{\"task_id\":5") + list + "}", out), 0);
    EXPECT_EQ(out, Envelope(0, "{\"locuses\":[]}"));
  }
  // The sentinel is restored so the null-element requests below can show the engine was skipped.
  engine_->chunks = {99};
  const std::string nullList = "{\"task_id\":5,\"chunk_ids\":[{\"chunk_id\":3},null]}";
  const int32_t bad = obr::kTesvinErrInvalidArgument;
  const int32_t failed = obr::kTesvinErrFailed;
  // The null element refuses the whole list, even though the first element was valid.
  EXPECT_EQ(Data(0x302, nullList, out), bad);
  EXPECT_EQ(out, Envelope(bad));
  // Outside the progressive-install set the code is not converted, nor "code".
  for (uint32_t id : {0x305u, 0x306u, 0x314u}) {
    EXPECT_EQ(Data(id, nullList, out), failed);
    EXPECT_EQ(out, Envelope(failed));
  }
  // None of the four refused requests reached the engine.
  EXPECT_EQ(engine_->chunks, Chunks({99}));

  // The double's eta of -2 is answered unsigned. The transfer totals come from the double. The
  // prefetch request passes minimum_locus 3 through.
  Check({
      {0x306, "{\"task_id\":5,\"chunk_ids\":[{\"chunk_id\":1}]}", 0,
       Envelope(0, "{\"eta\":18446744073709551614}")},
      {0x314, "{\"task_id\":5,\"chunk_ids\":[{\"chunk_id\":1}]}", 0,
       Envelope(0, "{\"progress_size\":10,\"total_size\":8589934592}")},
      {0x305, "{\"task_id\":5,\"minimum_locus\":3,\"chunk_ids\":[{\"chunk_id\":2}]}", 0,
       Envelope(0)},
  });
  EXPECT_EQ(engine_->prefetchLocus, 3);
  // The manager turns the engine's errors into the progressive-install family.
  engine_->answer = int32_t(0x80990019u);
  Check({
      {0x314, "{\"task_id\":5}", obr::kTesvinErrNotFound, Envelope(obr::kTesvinErrNotFound)},
      {0x302, "{\"task_id\":5}", obr::kTesvinErrNotFound, Envelope(obr::kTesvinErrNotFound)},
  });
}

// To-do lists: the low 32 bits of "todo", the entries written back unsigned in a signed integer.
TEST_F(JsonTesvinTest, ToDoLists) {
  std::string out;
  // 196613 = 0x30005 is chunk 5, locus 3. 4295163909 is 2^32 + 196613, so its low 32 bits give the
  // same. 4278321157 = 0xFF020005 puts 0xFF in the pad byte. {} gives 0.
  EXPECT_EQ(Data(0x303,
                 "{\"task_id\":5,\"todos\":[{\"todo\":196613},{\"todo\":4295163909},"
                 "{\"todo\":4278321157},{}]}",
                 out),
            0);
  EXPECT_EQ(out, Envelope(0));
  ASSERT_EQ(engine_->todo.size(), 4u);
  EXPECT_EQ(engine_->todo[0].chunkId, 5);
  EXPECT_EQ(engine_->todo[0].locus, 3);
  EXPECT_EQ(engine_->todo[1].chunkId, 5);
  EXPECT_EQ(engine_->todo[1].locus, 3);
  EXPECT_EQ(engine_->todo[2].pad, 0xFF);
  EXPECT_EQ(engine_->todo[3].chunkId, 0);
  // Locus -1 and pad 0xFF form 0xFFFF0007 = 4294901767 on the way out, and {5,2,0} gives 0x20005 =
  // 131077.
  engine_->todo = {{5, 2, 0}, {7, -1, 0xFF}};
  // num_of_entries caps the copied entries, and 0 gives an empty array. A null element refuses the
  // set before the engine's list is replaced.
  Check({
      {0x304, "{\"task_id\":5,\"num_of_entries\":2}", 0,
       Envelope(0, "{\"num_of_entries\":2,\"todos\":[{\"todo\":131077},{\"todo\":4294901767}]}")},
      {0x304, "{\"task_id\":5,\"num_of_entries\":0}", 0,
       Envelope(0, "{\"num_of_entries\":0,\"todos\":[]}")},
      {0x303, "{\"task_id\":5,\"todos\":[{\"todo\":1},null]}", obr::kTesvinErrInvalidArgument,
       Envelope(obr::kTesvinErrInvalidArgument)},
  });
  EXPECT_EQ(engine_->todo.size(), 2u);
}

// Speed, locus and mask checks of the manager, the mask round trip, unknown handles, the open
// without a launched content id, and the title requests.
TEST_F(JsonTesvinTest, SettingsHandlesAndTitles) {
  const int32_t noTask = obr::kTesvinErrNoTask;
  const int32_t notFound = obr::kTesvinErrNotFound;
  const int32_t none = obr::kObrErrNoSuchTask;
  // Speed 3 is refused. 2.0 is accepted but read as 0, as the next get shows, while 2 gives 2.
  // Loci 1 and 4 are refused, while 3 passed earlier. The all-ones mask makes the round trip.
  // Unknown handles, including a missing task_id, give noTask. Absent titles give notFound with an
  // unconverted code. 0x8000030F pauses a title and 0x80000310 resumes it.
  Check({
      {0x307, "{\"task_id\":5,\"install_speed\":3}", obr::kTesvinErrBadSpeed,
       Envelope(obr::kTesvinErrBadSpeed)},
      {0x307, "{\"task_id\":5,\"install_speed\":2.0}", 0, Envelope(0)},
      {0x308, "{\"task_id\":5}", 0, Envelope(0, "{\"install_speed\":0}")},
      {0x307, "{\"task_id\":5,\"install_speed\":2}", 0, Envelope(0)},
      {0x308, "{\"task_id\":5}", 0, Envelope(0, "{\"install_speed\":2}")},
      {0x305, "{\"task_id\":5,\"minimum_locus\":1}", obr::kTesvinErrBadLocus,
       Envelope(obr::kTesvinErrBadLocus)},
      {0x305, "{\"task_id\":5,\"minimum_locus\":4}", obr::kTesvinErrBadLocus,
       Envelope(obr::kTesvinErrBadLocus)},
      {0x30A, "{\"task_id\":5,\"language_mask\":18446744073709551615}", 0, Envelope(0)},
      {0x30B, "{\"task_id\":5}", 0, Envelope(0, "{\"language_mask\":18446744073709551615}")},
      {0x80000309, "{\"task_id\":5}", 0, Envelope(0)},
      {0x301, "{\"task_id\":5}", 0, Envelope(0)},
      {0x8000030C, "{\"task_id\":5,\"filename\":\"x\"}", 0, Envelope(0)},
      // Unknown handles: no data, in every handle request whose lists read.
      {0x301, "{\"task_id\":6}", noTask, Envelope(noTask)},
      {0x302, "{\"task_id\":6}", noTask, Envelope(noTask)},
      {0x304, "{\"task_id\":6}", noTask, Envelope(noTask)},
      {0x306, "{\"task_id\":6}", noTask, Envelope(noTask)},
      {0x308, "{}", noTask, Envelope(noTask)},
      {0x30B, "{\"task_id\":6}", noTask, Envelope(noTask)},
      {0x80000309, "{\"task_id\":6}", noTask, Envelope(noTask)},
      {0x314, "{\"task_id\":6}", noTask, Envelope(noTask)},
      // No launched content id here: 0x80990006, converted.
      {0x300, "{}", obr::kTesvinErrNotSupported, Envelope(obr::kObrErrNotSupported)},
      // Titles: an absent title finds nothing, converted to 0x80B20001.
      {0x8000030F, "{}", notFound, Envelope(none)},
      {0x80000310, "{\"title_id\":7}", notFound, Envelope(none)},
      {0x80000311, "{}", notFound, Envelope(none)},
      {0x8000030D, "{}", notFound, Envelope(none)},
      {0x8000030E, "{}", notFound, Envelope(none)},
      {0x80000313, "{}", notFound, Envelope(none)},
      {0x80000312, "{}", notFound, Envelope(none)},
      {0x80000311, "{\"title_id\":\"ABCD12345\"}", 0, Envelope(0, "{\"is_paused\":false}")},
      {0x8000030F, "{\"title_id\":\"ABCD12345\"}", 0, Envelope(0)},
      {0x80000311, "{\"title_id\":\"ABCD12345\"}", 0, Envelope(0, "{\"is_paused\":true}")},
      {0x80000310, "{\"title_id\":\"ABCD12345\"}", 0, Envelope(0)},
      {0x80000311, "{\"title_id\":\"ABCD12345\"}", 0, Envelope(0, "{\"is_paused\":false}")},
  });
  // The mask reached the engine with all 64 bits.
  EXPECT_EQ(engine_->mask, ~0ull);
  // Exactly one request in the table called RequestNextChunks.
  EXPECT_EQ(engine_->nextChunks, 1);
}

}  // namespace

namespace {

// Notification events: taken oldest first up to the limit (negative: all), each described with
// what its task still gives; a vanished task's item has only the event's own members.
TEST_F(JsonTest, NotificationEvents) {
  std::string out;
  // Before the history manager exists the request is refused, and it still appends an envelope.
  EXPECT_EQ(Data(0x40000600, "{\"limit\":5}", out), obr::kObrErrNotStarted);
  EXPECT_EQ(out, Envelope(obr::kObrErrNotStarted));
  ASSERT_EQ(obr::ObrHistoryManager::init(), 0);
  EXPECT_EQ(Data(0x40000600, "{\"limit\":-1}", out), 0);
  EXPECT_EQ(out, Envelope(0, "{\"items\":[]}"));

  // A download with a title and icon, and an upload with a title only. Their members fill the
  // event items.
  Add<ObrTaskDownload>(1, With(Package(6), {Key::Text(105, "Game"), Key::Text(106, "/i")}));
  Add<ObrTaskUpload>(2, With(Media(4), {Key::Text(105, "Clip")}));
  obr::ObrHistoryManager* history = obr::ObrHistoryManager::getInstance();
  // Events are {utc_tick, event_type, kind, task_id, user_id, do_popup, read_flag}, as the
  // expected items show. Kind 1 is DOWNLOAD and 2 is UPLOAD. Task 77 does not exist, and kind 3
  // has no item_type or setting_target.
  history->addHistoryEvent({100, 3, 1, 1, 4, 1, 0});
  history->addHistoryEvent({200, 14, 2, 2, 4, 0, 1});
  history->addHistoryEvent({300, int32_t(0xFFFFFFFFu), 1, 77, -5, 1, 1});
  history->addHistoryEvent({400, 9, 3, 1, 0, 0, 0});
  // Limit 0 takes none and leaves all four queued.
  EXPECT_EQ(Data(0x40000600, "{\"limit\":0}", out), 0);
  EXPECT_EQ(out, Envelope(0, "{\"items\":[]}"));
  const std::string game =
      "{\"do_popup\":true,\"error_result\":0,\"event_type\":3,\"icon_path\":\"\\/i\","
      "\"item_type\":\"DOWNLOAD\",\"read_flag\":false,\"setting_target\":\"DOWNLOAD\","
      "\"sub_type\":6,\"task_id\":1,\"title\":\"Game\",\"title_id\":\"ABCD12345\","
      "\"user_id\":4,\"utc_tick\":100}";
  const std::string clip =
      "{\"do_popup\":false,\"error_result\":0,\"event_type\":14,\"icon_path\":\"\","
      "\"item_type\":\"UPLOAD\",\"read_flag\":true,\"setting_target\":\"UPLOAD\",\"sub_type\":1,"
      "\"task_id\":2,\"title\":\"Clip\",\"user_id\":4,\"utc_tick\":200}";
  // The two oldest events are taken, in order.
  EXPECT_EQ(Data(0x40000600, "{\"limit\":2}", out), 0);
  EXPECT_EQ(out, Envelope(0, "{\"items\":[" + game + "," + clip + "]}"));
  const std::string vanished =
      "{\"do_popup\":true,\"event_type\":4294967295,\"item_type\":\"DOWNLOAD\","
      "\"read_flag\":true,\"setting_target\":\"DOWNLOAD\",\"task_id\":77,\"user_id\":-5,"
      "\"utc_tick\":300}";
  const std::string kind3 =
      "{\"do_popup\":false,\"error_result\":0,\"event_type\":9,\"read_flag\":false,"
      "\"sub_type\":6,\"task_id\":1,\"title_id\":\"ABCD12345\",\"user_id\":0,\"utc_tick\":400}";
  // A negative limit takes the rest. The vanished task's item keeps only the event's own members,
  // with event_type written unsigned.
  EXPECT_EQ(Data(0x40000600, "{\"limit\":-1}", out), 0);
  EXPECT_EQ(out, Envelope(0, "{\"items\":[" + vanished + "," + kind3 + "]}"));
  // Taken events are gone, so a request without a limit finds nothing.
  EXPECT_EQ(Data(0x40000600, "{}", out), 0);
  EXPECT_EQ(out, Envelope(0, "{\"items\":[]}"));
  obr::ObrHistoryManager::term();
}

}  // namespace
