// The download records (items, tasks, their registration records, comparisons and JSON form) and
// the patch tasks against the fake of the transfer service.
#include "update/download_task.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "json/json.h"
#include "tests/support/json_malloc.h"
#include "tests/support/pyrk_fake.h"
#include "update/patch_util.h"
#include "update/update_task_result.h"

namespace {

using namespace quv::Updater::Update;
using quvtest::FakePyrk;
using quvtest::FakePyrkOp;

// The version is always sdk + 1, so the two values can be told apart. The size and destination
// keep their defaults unless given.
DownloadItem Item(const char* src, uint32_t sdk, uint64_t size = 100,
                  const char* dst = "/update/a") {
  return DownloadItem(src, dst, size, sdk, sdk + 1);
}

// Every item has an http source, so the task stays a network image; the EXPECT reports an AddItem
// refusal at the call site.
DakDownloadTask WithSdks(std::initializer_list<uint32_t> sdks) {
  DakDownloadTask t("image", "");
  for (uint32_t sdk : sdks) EXPECT_EQ(t.AddItem(Item("http://h/x", sdk)), 0);
  return t;
}

TEST(DownloadTaskTest, AddItemTakesTheSourceTypeOfTheLastItemAndSumsTheSizes) {
  DakDownloadTask t("image", "icon");
  // The https source matches the "http" prefix.
  ASSERT_EQ(t.AddItem(Item("https://cdn/x", 1, 1000)), 0);
  EXPECT_EQ(t.GetSrcType(), kTaskSrcTypeNetwork);
  // A usb item after a network one switches the source type, and the total becomes 1000 + 24 =
  // 1024.
  ASSERT_EQ(t.AddItem(Item("/mnt/usb/x", 2, 24)), 0);
  EXPECT_EQ(t.GetSrcType(), kTaskSrcTypeUsb);
  EXPECT_EQ(t.TotalSize(), 1024u);
  // An unknown scheme changes nothing.
  EXPECT_EQ(t.AddItem(Item("ftp://h/x", 3, 5)), kTaskErrInvalid);
  EXPECT_EQ(t.Items().size(), 2u);
  EXPECT_EQ(t.TotalSize(), 1024u);
  EXPECT_EQ(t.SourceType(), kPyrkSourceUsb);
  ASSERT_EQ(t.AddItem(Item("/mnt/disc/x", 4, 1)), 0);
  EXPECT_EQ(t.GetSrcType(), kTaskSrcTypeDisc);
  // The task's SDK version comes from the first item (1), not the highest (4); an empty task gives
  // 0.
  EXPECT_EQ(t.GetSdkVersion(), 1u);
  EXPECT_EQ(DakDownloadTask().GetSdkVersion(), 0u);
}

TEST(DownloadTaskTest, ImageRecordFlagsAndKinds) {
  struct Case {
    TaskSrcType src;
    bool forced;
    uint32_t flags;
  };
  // Flags are 2 for a non-network source plus 8 when forced: a forced disc task gives 2 + 8 = 10,
  // network gives 0, usb gives 2, and a forced network task gives 8.
  for (const Case& c : {Case{kTaskSrcTypeDisc, true, 10}, Case{kTaskSrcTypeNetwork, false, 0},
                        Case{kTaskSrcTypeUsb, false, 2}, Case{kTaskSrcTypeNetwork, true, 8}}) {
    DakDownloadTask t("title", "icon");
    t.SetSrcType(c.src);
    t.SetForceUpdate(c.forced);
    QuvPyrkDownloadDakParam p;
    // The record is filled with 0xAB first, so option must be written by Get itself and not left
    // over from the buffer.
    std::memset(&p, 0xAB, sizeof(p));
    ASSERT_EQ(t.Get(&p), 0);
    EXPECT_EQ(p.option, c.flags) << c.src << " " << c.forced;
    EXPECT_EQ(p.subType, 5u);
    EXPECT_EQ(p.items, nullptr);
    EXPECT_STREQ(p.title, "title");
  }
  PatchDownloadTask patch("t", "");
  QuvPyrkDownloadDakParam dak;
  QuvPyrkDownloadPatchParam pp;
  EXPECT_EQ(patch.Get(&dak), kTaskErrInvalid);
  // A default DakDownloadTask has sub type 5, so it refuses a game-patch record.
  EXPECT_EQ(DakDownloadTask().Get(&pp), kTaskErrInvalid);
  EXPECT_EQ(DakDownloadTask().Get(static_cast<QuvPyrkDownloadDakParam*>(nullptr)), kTaskErrInvalid);
  EXPECT_EQ(DakDownloadTask().GetFileType(), kTaskFileTypeSystemImage);
  EXPECT_EQ(patch.GetFileType(), kTaskFileTypeGamePatch);
}

TEST(DownloadTaskTest, ItemRecordHasNoDestinationWhenEmpty) {
  // From the same empty input, the source still yields a non-null empty text, while the
  // destination yields null.
  DownloadItem item("", "", 7, 1, 2);
  QuvPyrkDownloadItemParam p;
  ASSERT_EQ(item.Get(&p), 0);
  ASSERT_NE(p.source, nullptr);
  EXPECT_STREQ(p.source, "");
  EXPECT_EQ(p.destination, nullptr);
  EXPECT_EQ(p.size, 7u);
  EXPECT_EQ(p.sdkVersion, 1u);
  EXPECT_EQ(p.version, 2u);
  EXPECT_EQ(item.Get(nullptr), kTaskErrInvalid);
}

TEST(DownloadTaskTest, ComparisonsGoItemByItem) {
  // With a = {1,5} and b = {3,2}, position 0 makes a < b and b > a, and position 1 makes a > b and
  // b < a. All four hold while == fails.
  DakDownloadTask a = WithSdks({1, 5});
  DakDownloadTask b = WithSdks({3, 2});
  EXPECT_TRUE(a < b);
  EXPECT_TRUE(a > b);
  EXPECT_FALSE(a == b);
  // An earlier position the other way round does not count.
  EXPECT_TRUE(b < a);
  EXPECT_TRUE(b > a);
  DakDownloadTask one = WithSdks({1});
  DakDownloadTask two = WithSdks({1, 2});
  // With different item counts there is neither an order nor equality.
  EXPECT_FALSE(one < two);
  EXPECT_FALSE(one > two);
  EXPECT_FALSE(one == two);
  EXPECT_TRUE(WithSdks({4, 4}) == WithSdks({4, 4}));
  EXPECT_TRUE(DakDownloadTask() == DakDownloadTask());
  EXPECT_TRUE(WithSdks({0x01010000}) > WithSdks({0x01000000}));  // unsigned
}

TEST(DownloadTaskTest, PatchFieldsSurviveOnlyAPatchCopy) {
  PatchDownloadTask p("t", "i");
  p.Set(QUV_PYRK_TASK_PATCH_TYPE_MULTI, "01.00", "01.05", "TITLE00001", "CONTENT-1");
  PatchDownloadTask copy(p);
  EXPECT_STREQ(copy.DownloadPatchVersion(), "01.05");
  EXPECT_EQ(copy.ContentId(), "CONTENT-1");
  // Copying through the base drops the version texts, ids and patch type, which then read as empty
  // and 0.
  DownloadTask base(p);
  EXPECT_STREQ(base.DownloadPatchVersion(), "");
  EXPECT_EQ(base.ContentId(), "");
  EXPECT_EQ(base.PatchType(), 0u);
  PatchDownloadTask assigned;
  assigned = p;
  EXPECT_STREQ(assigned.CurrentPatchVersion(), "01.00");
  EXPECT_EQ(assigned.TitleId(), "TITLE00001");
  // A null version leaves "01.05" in place.
  p.SetDownloadPatchVersion(nullptr);
  EXPECT_STREQ(p.DownloadPatchVersion(), "01.05");
  // Digits are read right to left with points skipped: "01.05" is 5 + 0*10 + 1*100 + 0*1000 = 105,
  // "1.5" is 15, and "10.00" is 1000.
  EXPECT_EQ(PatchDownloadTask::convertPatchVersionStrToUint32("01.05"), 105u);
  EXPECT_EQ(PatchDownloadTask::convertPatchVersionStrToUint32("1.5"), 15u);
  EXPECT_EQ(PatchDownloadTask::convertPatchVersionStrToUint32("10.00"), 1000u);
  EXPECT_EQ(PatchDownloadTask::convertPatchVersionStrToUint32(nullptr), 0u);
}

TEST(DownloadTaskTest, JsonRoundTripKeepsEveryField) {
  ASSERT_TRUE(quvtest::InitJsonWithMalloc());
  DakDownloadTask t("Système", "/icon.png");
  // A size above 32 bits and the highest 32-bit SDK version check that neither is narrowed in the
  // round trip.
  ASSERT_EQ(t.AddItem(DownloadItem("http://h/a", "/update/a", 5000000000ULL, 0xFFFFFFFFu, 7)), 0);
  ASSERT_EQ(t.AddItem(DownloadItem("http://h/b", "", 3, 2, 0)), 0);
  t.SetForceUpdate(true);
  quv::Json::Value v = t.ToJson();
  ASSERT_EQ(v.getType(), quv::Json::kObject);
  quv::Json::String text;
  ASSERT_EQ(v.serialize(text), 0);
  quv::Json::Value back;
  ASSERT_EQ(quv::Json::Parser::parse(back, text.c_str(), unsigned(text.size())), 0) << text.c_str();
  // The task id -1 survives the round trip as a signed value.
  EXPECT_EQ(JsonUtil::ToInt32(back["m_task_id"]), -1);
  DakDownloadTask read(back);
  EXPECT_EQ(read.PyrkTaskId(), -1);
  EXPECT_EQ(read.SubType(), 5);
  // Source type 0 is the network, set by the two http items.
  EXPECT_EQ(read.SourceType(), 0);
  EXPECT_EQ(read.Title(), "Système");
  EXPECT_EQ(read.Icon(), "/icon.png");
  // The total is 5000000000 + 3, from the two items.
  EXPECT_EQ(read.TotalSize(), 5000000003ULL);
  EXPECT_TRUE(read.IsForceUpdate());
  ASSERT_EQ(read.Items().size(), 2u);
  EXPECT_EQ(read.Items()[0].Size(), 5000000000ULL);
  EXPECT_EQ(read.Items()[0].SdkVersion(), 0xFFFFFFFFu);
  EXPECT_EQ(read.Items()[0].Version(), 7u);
  EXPECT_EQ(read.Items()[1].Destination(), "");
  // == compares only the items' SDK versions, 0xFFFFFFFF and 2 on both sides.
  EXPECT_TRUE(read == t);
}

TEST(DownloadTaskTest, JsonReadsMissingOrWrongKeysAsEmpty) {
  ASSERT_TRUE(quvtest::InitJsonWithMalloc());
  // m_task_id and m_title have the wrong types, m_items holds a source with an embedded zero, and
  // the download version has six characters.
  const char* text =
      R"({"m_task_id":"x","m_type":8,"m_title":7,"m_items":[{"m_src":"http://a\u0000b"}],)"
      R"("m_dl_patch_version":"01.105","m_cur_patch_version":"01.00","m_content_id":"C"})";
  quv::Json::Value v;
  ASSERT_EQ(quv::Json::Parser::parse(v, text, unsigned(std::strlen(text))), 0);
  PatchDownloadTask p(v);
  // A string where an integer is expected reads as 0, not the default -1.
  EXPECT_EQ(p.PyrkTaskId(), 0);
  EXPECT_EQ(p.Title(), "");
  EXPECT_FALSE(p.IsForceUpdate());
  ASSERT_EQ(p.Items().size(), 1u);
  EXPECT_EQ(p.Items()[0].Source(), "http://a");  // cut at the zero byte
  // The six-character version fills the field with no terminator, so exactly 6 bytes are compared.
  EXPECT_EQ(std::string(p.DownloadPatchVersion(), kPatchVersionSize), "01.105");  // 6 bytes
  EXPECT_STREQ(p.CurrentPatchVersion(), "01.00");
  EXPECT_EQ(p.ContentId(), "C");
}

// ---------------------------------------------------------------------------------------------
// Patch tasks.

class PatchUtilTest : public ::testing::Test {
 protected:
  // Resetting the fake before and after each test keeps tasks registered by one test out of the
  // next.
  void SetUp() override { FakePyrk::Get().Reset(); }
  void TearDown() override { FakePyrk::Get().Reset(); }

  static PatchDownloadTask Patch(const char* version, const char* title = "Game") {
    PatchDownloadTask p(title, "/icon");
    // Every patch has the same content id, so a second CreateTask in a test meets the first task
    // as a duplicate.
    p.Set(QUV_PYRK_TASK_PATCH_TYPE_1, "01.00", version, "TITLE00001", "UP0001-TITLE00001_00");
    // One network item of 1234 bytes gives the non-zero total that CreateTask requires.
    EXPECT_EQ(p.AddItem(DownloadItem("https://patch/p.pkg", "", 1234, 0, 0)), 0);
    return p;
  }
  // A patch task of the same content that the service holds already.
  static quvtest::FakePyrkTask Listed(const char* version) {
    quvtest::FakePyrkTask t;
    t.subType = QUV_PYRK_TASK_SUB_TYPE_GAME_PATCH;
    t.items.push_back({"https://p", "", 1, 0, 0});
    t.patchVersion = version;
    t.contentId = "UP0001-TITLE00001_00";
    return t;
  }
  static std::string QueuedVersion() {
    // Returns the first id's version, or empty when the fake holds no task; the tests call it with
    // at most one task listed.
    for (int32_t id : FakePyrk::Get().Ids()) return FakePyrk::Get().Find(id)->patchVersion;
    return "";
  }
};

TEST_F(PatchUtilTest, RegistersWithNoTitleAndNoIcon) {
  ASSERT_EQ(PatchUtil::CreateTask(Patch("01.05", "")), 0);
  ASSERT_EQ(FakePyrk::Get().Ids().size(), 1u);
  auto t = FakePyrk::Get().Find(FakePyrk::Get().Ids()[0]);
  EXPECT_EQ(t->title, "NO TITLE");
  EXPECT_EQ(t->icon, "");
  EXPECT_EQ(t->patchVersion, "01.05");
  EXPECT_EQ(t->contentId, "UP0001-TITLE00001_00");
  EXPECT_EQ(t->totalSize, 1234u);
  ASSERT_EQ(t->items.size(), 1u);
  EXPECT_EQ(t->items[0].source, "https://patch/p.pkg");
}

TEST_F(PatchUtilTest, NewerPatchReplacesTheListedOneEqualOrOlderKeepsIt) {
  struct Case {
    const char* queued;
    const char* fresh;
    bool replaced;
  };
  // Versions compare as numbers: "09.99" is 999 and "10.00" is 1000, so the newer one replaces the
  // listed one.
  for (const Case& c : {Case{"01.05", "01.10", true}, Case{"01.10", "01.10", false},
                        Case{"01.10", "01.05", false}, Case{"09.99", "10.00", true}}) {
    FakePyrk::Get().Reset();
    ASSERT_EQ(PatchUtil::CreateTask(Patch(c.queued)), 0);
    int32_t first = FakePyrk::Get().Ids()[0];
    EXPECT_EQ(PatchUtil::CreateTask(Patch(c.fresh)), 0) << c.queued << " " << c.fresh;
    ASSERT_EQ(FakePyrk::Get().Ids().size(), 1u);
    EXPECT_EQ(QueuedVersion(), c.replaced ? c.fresh : c.queued);
    // A replacement is registered afresh, so the listed id changes exactly when the version does.
    EXPECT_EQ(FakePyrk::Get().Ids()[0] != first, c.replaced);
  }
}

TEST_F(PatchUtilTest, RefusedRecordsMakeNoCall) {
  PatchDownloadTask empty("Game", "");
  empty.Set(QUV_PYRK_TASK_PATCH_TYPE_1, "01.00", "01.05", "T", "C");
  EXPECT_EQ(PatchUtil::CreateTask(empty), kTaskErrInvalid);
  // The copy has no items; after an item of size 0 is added, the total is still zero, and that is
  // refused too.
  PatchDownloadTask zero = empty;
  ASSERT_EQ(zero.AddItem(DownloadItem("https://patch/p.pkg", "", 0, 0, 0)), 0);
  EXPECT_EQ(PatchUtil::CreateTask(zero), kTaskErrInvalid);
  EXPECT_EQ(PatchUtil::CreateTask(WithSdks({1})), kTaskErrInvalid);  // not a patch
  // None of the refused records reaches the service's register call.
  EXPECT_EQ(FakePyrk::Get().Calls(FakePyrkOp::kRegisterPatch), 0);
}

TEST_F(PatchUtilTest, VersionTexts) {
  unsigned v = 0;
  // Six characters are refused, while five with a point convert as convertPatchVersionStrToUint32
  // does, giving 105.
  EXPECT_EQ(PatchUtil::convertAppVersion("01.005", 6, &v), kTaskErrInvalid);
  EXPECT_EQ(PatchUtil::convertAppVersion("01.05", 6, &v), 0);
  EXPECT_EQ(v, 105u);
  // A listed patch whose stored version has 6 characters is kept, and so is one that the
  // service cannot describe; the new one is not registered.
  FakePyrk::Get().Add(Listed("01.005"));
  EXPECT_EQ(PatchUtil::CreateTask(Patch("02.00")), 0);
  EXPECT_EQ(QueuedVersion(), "01.005");
  QuvPyrkDownloadPatchParam p;
  PatchDownloadTask fresh = Patch("02.00");
  ASSERT_EQ(fresh.Get(&p), 0);
  int32_t id = -1;
  EXPECT_EQ(PatchUtil::handleDuplicatedTask(&p, &id), kTaskErrInvalid);
  EXPECT_EQ(PatchUtil::handleDuplicatedTask(nullptr, &id), kTaskErrInvalid);
  // The new version too long: the same.
  std::memcpy(p.patchVersion2, "02.000", 6);
  FakePyrk::Get().Reset();
  FakePyrk::Get().Add(Listed("01.00"));
  EXPECT_EQ(PatchUtil::handleDuplicatedTask(&p, &id), kTaskErrInvalid);
  // Neither refusal removes the listed patch.
  EXPECT_TRUE(FakePyrk::Get().Unregistered().empty());
}

TEST_F(PatchUtilTest, ReplacementThatFailsHalfWayReportsTheFailure) {
  ASSERT_EQ(PatchUtil::CreateTask(Patch("01.05")), 0);
  // The listed patch cannot be removed: it stays, and the new one is no failure.
  FakePyrk::Get().Fail(FakePyrkOp::kUnregister, int32_t(0x80990019u));
  EXPECT_EQ(PatchUtil::CreateTask(Patch("01.10")), 0);
  EXPECT_EQ(QueuedVersion(), "01.05");
  FakePyrk::Get().Fail(FakePyrkOp::kUnregister, 0);
  // Removed, but the new one is refused after it: nothing is left, and the caller hears why.
  constexpr int32_t kFull = int32_t(0x80990010u);
  int calls = FakePyrk::Get().Calls(FakePyrkOp::kRegisterPatch);
  FakePyrk::Get().Fail(FakePyrkOp::kFind, 0);
  // The first registration answers the duplicate; the replacement then meets the fault.
  struct Once {
    // The failure is armed on the removal event, which falls between the first registration (which
    // reports the duplicate) and the second (which registers the replacement).
    static int Listener(QuvPyrkTaskEventMsg msg, const QuvPyrkTaskEventParam*, void*) {
      if (msg == QUV_PYRK_TASK_EVENT_REMOVED)
        FakePyrk::Get().Fail(FakePyrkOp::kRegisterPatch, kFull);
      return 0;
    }
  };
  ASSERT_EQ(quvPyrkDownloadRegisterEventCallback(&Once::Listener, nullptr), 0);
  // The error code of the second registration is passed back to the caller unchanged.
  EXPECT_EQ(PatchUtil::CreateTask(Patch("01.10")), kFull);
  EXPECT_TRUE(FakePyrk::Get().Ids().empty());
  EXPECT_EQ(FakePyrk::Get().Calls(FakePyrkOp::kRegisterPatch), calls + 2);
}

}  // namespace
