// The title list of the main system ("/hostapp/appdb.json") as the update triggers read it.
#include "update/app_db.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "json/result.h"
#include "tests/support/json_malloc.h"
#include "tests/support/temp_root.h"
#include "update/update_result.h"

namespace {

using quv::Updater::Scheduler::AppDbJson;
using quv::Updater::Scheduler::AppInfo;

// All `width` bytes are kept, zero padding included, so the tests compare the padding as well.
std::string Field(const char* field, size_t width) {
  return std::string(field, width);
}
// The expected contents of a field: the text cut to the width, then padded with zero bytes.
std::string Padded(const std::string& text, size_t width) {
  std::string out = text.substr(0, width);
  out.resize(width, '\0');
  return out;
}

class AppDbTest : public ::testing::Test {
 protected:
  // The JSON library must be set up before Open can parse anything.
  void SetUp() override { ASSERT_TRUE(quvtest::InitJsonWithMalloc()); }
  int Open(const std::string& json) {
    root_.WriteFile(AppDbJson::kPath, json);
    return db_.Open();
  }
  std::vector<std::string> Titles() {
    // Seeded with "stale" so the tests prove that GetRecentTitle replaces the vector rather than
    // appending to it.
    std::vector<std::string> ids = {"stale"};
    EXPECT_EQ(db_.GetRecentTitle(ids), 0);
    return ids;
  }
  quvtest::TempRoot root_;
  AppDbJson db_;
};

TEST_F(AppDbTest, RecordsAreReadInListOrderAndCutToTheirFields) {
  const std::string longTitle(200, 't');
  ASSERT_EQ(Open(R"([
    {"TITLE_ID": "CUSA00001_00", "CONTENT_ID": "UP0001-CUSA00001_00-A", "TITLE": "First",
     "APP_VER": "01.00", "OTHER": 5},
    {"TITLE_ID": "CUSA00002_00XYZ", "CONTENT_ID": ")" +
                 std::string(60, 'c') + R"(", "TITLE": ")" + longTitle +
                 R"(", "APP_VER": "01.005"},
    {"TITLE_ID": "CUSA00003_00", "TITLE": 7, "CONTENT_ID": null},
    42,
    {"TITLE_ID": "CUSA00001_00", "TITLE": "Duplicate"},
    {"TITLE_ID": "CUSA00002_00Y", "TITLE": "Thirteenth byte"}
  ])"),
            0);
  // The fourth element, 42, is not an object and yields an empty id. "CUSA00002_00XYZ" is cut to
  // its first 13 bytes, "CUSA00002_00X".
  EXPECT_EQ(Titles(), (std::vector<std::string>{"CUSA00001_00", "CUSA00002_00X", "CUSA00003_00", "",
                                                "CUSA00001_00", "CUSA00002_00Y"}));
  AppInfo info;
  // A field that the text fills has no terminator.
  ASSERT_EQ(db_.GetAppInfo("CUSA00002_00X", &info), 0);
  EXPECT_EQ(Field(info.titleId, 13), "CUSA00002_00X");
  // The 60 'c's are cut to the 48 bytes of the field.
  EXPECT_EQ(Field(info.contentId, 48), std::string(48, 'c'));
  EXPECT_EQ(Field(info.title, 128), std::string(128, 't'));
  // "01.005" is 6 bytes and fills appVersion exactly, leaving no terminator.
  EXPECT_EQ(Field(info.appVersion, 6), "01.005");
  // A longer id matches the field holding its first 13 bytes; all 13 count.
  ASSERT_EQ(db_.GetAppInfo("CUSA00002_00XYZ", &info), 0);
  EXPECT_EQ(Field(info.appVersion, 6), "01.005");
  // This id differs from "CUSA00002_00X" only in its 13th byte, so it finds its own record.
  ASSERT_EQ(db_.GetAppInfo("CUSA00002_00Y", &info), 0);
  EXPECT_STREQ(info.title, "Thirteenth byte");
  // Shorter texts are padded with zero bytes; missing members and other types read as empty.
  ASSERT_EQ(db_.GetAppInfo("CUSA00003_00", &info), 0);
  EXPECT_EQ(Field(info.titleId, 13), Padded("CUSA00003_00", 13));
  EXPECT_EQ(Field(info.contentId, 48), std::string(48, '\0'));
  EXPECT_EQ(Field(info.title, 128), std::string(128, '\0'));
  EXPECT_EQ(Field(info.appVersion, 6), std::string(6, '\0'));
  // Duplicates give the first record; an element that is no object gives an empty record, which
  // the empty title id matches.
  ASSERT_EQ(db_.GetAppInfo("CUSA00001_00", &info), 0);
  EXPECT_STREQ(info.title, "First");
  EXPECT_STREQ(info.contentId, "UP0001-CUSA00001_00-A");
  EXPECT_STREQ(info.appVersion, "01.00");
  ASSERT_EQ(db_.GetAppInfo("", &info), 0);
  EXPECT_EQ(Field(info.titleId, 13), std::string(13, '\0'));

  // Not listed, or nowhere to put it: the record is left alone.
  std::memset(&info, 0x5A, sizeof info);
  EXPECT_EQ(db_.GetAppInfo("CUSA09999_00", &info), quv::Updater::kUpdErrSchedulerArgument);
  // The id is one byte short: strncmp sees the field's '0' against the text's terminator, so it
  // does not match.
  EXPECT_EQ(db_.GetAppInfo("CUSA00001_0", &info), quv::Updater::kUpdErrSchedulerArgument);
  // The record still holds its 0x5A fill, showing that a failed lookup writes nothing.
  EXPECT_EQ(static_cast<unsigned char>(info.titleId[0]), 0x5A);
  EXPECT_EQ(db_.GetAppInfo("CUSA00001_00", nullptr), quv::Updater::kUpdErrSchedulerArgument);

  // Dump gives no visible result; it is run here so that it walks the loaded list.
  db_.Dump();
  db_.Close();
  EXPECT_TRUE(Titles().empty());
  EXPECT_EQ(db_.GetAppInfo("CUSA00001_00", &info), quv::Updater::kUpdErrSchedulerArgument);
}

TEST_F(AppDbTest, ListsOfOtherShapes) {
  struct Case {
    const char* name;
    const char* json;
    int rc;
    std::vector<std::string> titles;
  };
  // Each case reopens the same db_, and Open clears the previous list first, so no titles carry
  // over from one case to the next.
  const Case cases[] = {
      {"empty array", "[]", 0, {}},
      {"object, walked in key order",
       R"({"b": {"TITLE_ID": "B"}, "a": {"TITLE_ID": "A"}})",
       0,
       {"A", "B"}},
      {"string", R"("CUSA00001_00")", 0, {}},
      {"number", "12", 0, {}},
      {"not JSON", "[{\"TITLE_ID\": ", quv::Json::kResultSyntaxError, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Open(c.json), c.rc);
    EXPECT_EQ(Titles(), c.titles);
  }
}

TEST_F(AppDbTest, AMissingFileIsTheParsersError) {
  ASSERT_EQ(Open(R"([{"TITLE_ID": "CUSA00001_00"}])"), 0);
  ASSERT_EQ(Titles().size(), 1u);
  std::remove(root_.Path(AppDbJson::kPath).c_str());
  // The earlier list is cleared even though the open fails, as the next line checks.
  EXPECT_EQ(db_.Open(), quv::Json::kResultFileOpen);
  EXPECT_TRUE(Titles().empty());
}

}  // namespace
