// The task manager's reading operations with no worker running: paged queries of both sides
// (offset, count, order, sub type, filter, bit 26), the patch by content id, the full download
// queue, and the progress and information records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pyrk/service/manager_test_support.h"
#include "pyrk/tasks/obr_task_download.h"
#include "pyrk/tasks/obr_task_tesvin.h"
#include "pyrk/tasks/obr_task_upload.h"

namespace {

using namespace tasktest;
using managertest::ManagerFixture;
using obr::ObrTaskDownload;
using obr::ObrTaskManager;
using obr::ObrTaskTesvin;
using obr::ObrTaskUpload;

constexpr int kBad = obr::kObrErrInvalidArgument;
constexpr int kNone = obr::kObrErrNoSuchTask;
constexpr int kStopped = QUV_PYRK_TASK_STATE_STOPPED;
constexpr int kWaiting = QUV_PYRK_TASK_STATE_WAITING;
constexpr int kFinished = QUV_PYRK_TASK_STATE_FINISHED;
constexpr uint32_t kBit26 = 1u << 26;
constexpr int kNegative = int32_t(0x80990027u);
constexpr char kPatchId[] = "XY0001-ABCD12345_00-PATCHPATCHPATCH1";

using Ids = std::vector<int>;

class QueryTest : public ManagerFixture {
 protected:
  // The ids a download query lists.
  static Ids Download(unsigned offset, unsigned count, int subType = 0, int order = 0,
                      int filter = 0) {
    QuvPyrkQueryTaskResult results[16];
    unsigned written = 99;
    int rc = ObrTaskManager::query_download_task(
        offset, count, results, written, QuvPyrkTaskSubType(subType), QuvPyrkTaskSortOrder(order),
        QuvPyrkTaskFilter(filter));
    EXPECT_EQ(rc, 0);
    return IdsOf(results, written);
  }
  static Ids Upload(unsigned offset, unsigned count, int subType = 0, int order = 0,
                    int filter = 0) {
    QuvPyrkQueryTaskResult results[16];
    unsigned written = 99;
    int rc = ObrTaskManager::query_upload_task(
        offset, count, results, written, QuvPyrkTaskSubType(subType), QuvPyrkTaskSortOrder(order),
        QuvPyrkTaskFilter(filter));
    EXPECT_EQ(rc, 0);
    return IdsOf(results, written);
  }
  static Ids IdsOf(const QuvPyrkQueryTaskResult* results, unsigned written) {
    Ids ids;
    for (unsigned i = 0; i < written; ++i) ids.push_back(results[i].taskId);
    return ids;
  }
  static Keys Hidden(Keys keys) { return With(Without(keys, 120), {Key::I32(120, 1)}); }
  static Keys Media(int subType = 1) { return With(Base(2, subType), {Key::I32(300, 1)}); }
};

// Paging by offset and count, in queue order and reversed, over three downloads.
TEST_F(QueryTest, PagesByOffsetAndCount) {
  for (int id : {9, 3, 5}) Add<ObrTaskDownload>(id, Package(6));
  struct Case {
    unsigned offset, count;
    int order;
    Ids ids;
  } cases[] = {
      {1, 1, 0, {5}}, {1, 1, 1, {5}}, {0, 1, 1, {9}}, {0, 3, 0, {3, 5, 9}}, {0, 3, 1, {9, 5, 3}},
      {0, 0, 0, {}},  {3, 5, 0, {}},  {2, 5, 0, {9}}, {1, 16, 2, {5, 9}},   {0, 2, 7, {3, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "/" << c.count << " order " << c.order);
    EXPECT_EQ(Download(c.offset, c.count, 0, c.order), c.ids);
  }
}

// Sub type 0 lists the Tesvin queue after the download queue (before it reversed); another sub
// type skips only its own matches. The upload query pages the upload queue alone.
TEST_F(QueryTest, SubTypesAndQueues) {
  Add<ObrTaskTesvin>(2, Tesvin(2));
  Add<ObrTaskDownload>(4, Package(8));
  Add<ObrTaskDownload>(6, Package(6));
  Add<ObrTaskDownload>(8, Package(8));
  Add<ObrTaskUpload>(1, Media(1));
  Add<ObrTaskUpload>(3, Media(3));
  EXPECT_EQ(Download(0, 16), (Ids{4, 6, 8, 2}));
  EXPECT_EQ(Download(0, 16, 0, 1), (Ids{2, 8, 6, 4}));
  EXPECT_EQ(Download(0, 16, 6), (Ids{6, 2}));  // a Tesvin task has sub type 6
  EXPECT_EQ(Download(1, 16, 8), (Ids{8}));
  EXPECT_EQ(Download(0, 16, 7), (Ids{}));
  EXPECT_EQ(Upload(0, 16), (Ids{1, 3}));
  EXPECT_EQ(Upload(0, 16, 3), (Ids{3}));
  EXPECT_EQ(Upload(0, 1, 0, 1), (Ids{3}));
}

// Filter 1 leaves hidden tasks out of both; 3 lists them in the download query but leaves them
// out of the upload query (which reads bit 0 only).
TEST_F(QueryTest, Filters) {
  Add<ObrTaskDownload>(1, Package(6));
  Add<ObrTaskDownload>(2, Hidden(Package(6)));
  Add<ObrTaskUpload>(3, Media());
  Add<ObrTaskUpload>(4, Hidden(Media()));
  struct Case {
    int filter;
    Ids downloads, uploads;
  } cases[] = {{0, {1, 2}, {3, 4}}, {1, {1}, {3}}, {2, {1, 2}, {3, 4}}, {3, {1, 2}, {3}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(Download(0, 16, 0, 0, c.filter), c.downloads);
    EXPECT_EQ(Upload(0, 16, 0, 0, c.filter), c.uploads);
  }
}

// Bit 26 of a record says "stopped with a negative error", whatever the word in memory holds.
TEST_F(QueryTest, ErrorBitOnlyWhenStoppedWithANegativeError) {
  Add<ObrTaskDownload>(1, Image(kStopped, kNegative));
  Add<ObrTaskDownload>(2, Image(kWaiting, kNegative));  // restored with bit 26 set
  Add<ObrTaskDownload>(3, Image(kStopped, 0));
  Add<ObrTaskDownload>(4, Image(kFinished, kNegative));
  Add<ObrTaskDownload>(5, Image(kStopped, 5));
  QuvPyrkQueryTaskResult results[8];
  unsigned written = 0;
  ASSERT_EQ(
      ObrTaskManager::query_download_task(0, 8, results, written, QUV_PYRK_TASK_SUB_TYPE_ANY,
                                          QUV_PYRK_TASK_SORT_ORDER_QUEUE, QUV_PYRK_TASK_FILTER_ALL),
      0);
  ASSERT_EQ(written, 5u);
  const bool bit[] = {true, false, false, false, false};
  for (unsigned i = 0; i < written; ++i) {
    SCOPED_TRACE(results[i].taskId);
    QuvPyrkTaskParam param{0};
    ASSERT_EQ(ObrTaskManager::get_task_param(results[i].taskId, param), 0);
    EXPECT_EQ((results[i].param & kBit26) != 0, bit[i]);
    EXPECT_EQ(results[i].param & ~kBit26, param.value & ~kBit26);
  }
}

// Refused sub types write nothing and set the count to 0; the array is untouched.
TEST_F(QueryTest, RefusedSubTypes) {
  Add<ObrTaskDownload>(1, Package(6));
  Add<ObrTaskUpload>(2, Media());
  QuvPyrkQueryTaskResult results[2] = {{-7, 7}, {-7, 7}};
  for (int subType : {13, -1, 99}) {
    unsigned written = 5;
    EXPECT_EQ(ObrTaskManager::query_download_task(
                  0, 2, results, written, QuvPyrkTaskSubType(subType),
                  QUV_PYRK_TASK_SORT_ORDER_QUEUE, QUV_PYRK_TASK_FILTER_ALL),
              kBad);
    EXPECT_EQ(written, 0u);
  }
  for (int subType : {2, 5, 6, 12, 13}) {
    unsigned written = 5;
    EXPECT_EQ(
        ObrTaskManager::query_upload_task(0, 2, results, written, QuvPyrkTaskSubType(subType),
                                          QUV_PYRK_TASK_SORT_ORDER_QUEUE, QUV_PYRK_TASK_FILTER_ALL),
        kBad);
    EXPECT_EQ(written, 0u);
  }
  EXPECT_EQ(results[0].taskId, -7);
  EXPECT_EQ(results[1].param, 7u);
  EXPECT_EQ(Upload(0, 2, 10), Ids{});
  EXPECT_EQ(Upload(0, 2, 11), Ids{});
}

// The download by content id takes exactly the sub type given, of kind 1: sub type 0 finds
// nothing, nor does a Tesvin task of the content id.
TEST_F(QueryTest, ByContentId) {
  Add<ObrTaskTesvin>(1, Tesvin(2));
  Add<ObrTaskDownload>(2, Package(6));
  Add<ObrTaskDownload>(3, With(Base(1, 8), {Key::Text(116, kPatchId), Key::Text(124, kTitleId)}));
  Add<ObrTaskDownload>(4, With(Base(1, 8), {Key::Text(116, kPatchId), Key::Text(124, kTitleId)}));
  struct Case {
    const char* id;
    int subType;
    int rc;
    int task;
  } cases[] = {
      {kPatchId, 8, 0, 3},
      {kContentId, 6, 0, 2},
      {kContentId, 0, kNone, -1},
      {kPatchId, 6, kNone, -1},
      {kContentId, 13, kBad, -1},
      {nullptr, 8, kBad, -1},
      {"XY0001-ABCD12345_00-SHORT", 8, obr::kObrErrFailed, -1},
      {"XY0001-abcd12345_00-PATCHPATCHPATCH1", 8, int32_t(0x80990055u), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.id ? c.id : "null") << " " << c.subType);
    int task = -1;
    EXPECT_EQ(ObrTaskManager::query_download_task(c.id, QuvPyrkTaskSubType(c.subType), task), c.rc);
    EXPECT_EQ(task, c.task);
  }
}

// Full at 64 unfinished downloads, waiting or stopped, with no task running; finished tasks and
// Tesvin tasks do not count.
TEST_F(QueryTest, FullDownloadQueue) {
  EXPECT_EQ(ObrTaskManager::is_full_toph_queue(), 0);
  for (int id = 1; id <= 10; ++id) Add<ObrTaskTesvin>(id, Tesvin(2));
  for (int id = 11; id <= 15; ++id) Add<ObrTaskDownload>(id, Image(kFinished));
  for (int id = 16; id < 16 + 63; ++id) {
    Add<ObrTaskDownload>(id, Image(id % 2 ? kStopped : kWaiting));
  }
  EXPECT_FALSE(manager_->isFullTophQueue());
  EXPECT_EQ(ObrTaskManager::is_full_toph_queue(), 0);
  Add<ObrTaskDownload>(100, Image(kStopped));
  EXPECT_TRUE(manager_->isFullTophQueue());
  EXPECT_EQ(ObrTaskManager::is_full_toph_queue(), obr::kObrErrQueueRefused);
  // The same number refuses the next unfinished task.
  WriteTask(101, Image());
  obr::ObrTask* refused = Make<ObrTaskDownload>(101).release();
  EXPECT_EQ(Dispatch(refused), obr::kObrErrQueueRefused);

  DropManager();
  EXPECT_EQ(ObrTaskManager::is_full_toph_queue(), obr::kObrErrNotStarted);
}

// A task that has reported nothing: item 1 of its items, no estimates; a stopped task gives its
// error, any other none. Unknown ids and content ids leave the record alone.
TEST_F(QueryTest, Progress) {
  Add<ObrTaskDownload>(
      1, With(Without(Image(kStopped, kNegative), 109),
              {Key::I32(109, 2), Key::U64(123, 300), Key::U64(122, 40), Key::I32(500, 3),
               Key::I32(501, 0), Key::U64(5002, 100), Key::U64(5003, 40)}));
  Add<ObrTaskDownload>(2, With(Package(6, kWaiting), {Key::I32(104, kNegative)}));
  Add<ObrTaskUpload>(3, Media());

  QuvPyrkTaskProgress p;
  std::memset(&p, 0x5A, sizeof p);
  ASSERT_EQ(ObrTaskManager::get_progress(1, p), 0);
  EXPECT_EQ(p.num_index, 1u);
  EXPECT_EQ(p.num_total, 3u);
  EXPECT_EQ(p.rest_sec, -1);
  EXPECT_EQ(p.rest_sec_total, -1);
  EXPECT_EQ(p.error_result, kNegative);
  EXPECT_EQ(p.status, 0u | (2u << 2) | (5u << 5));
  EXPECT_EQ(p.length, 100u);
  EXPECT_EQ(p.transferred, 40u);
  EXPECT_EQ(p.length_total, 300u);
  EXPECT_EQ(p.transferred_total, 40u);

  ASSERT_EQ(ObrTaskManager::get_progress_by_content_id(kContentId, p), 0);
  EXPECT_EQ(p.error_result, 0);
  EXPECT_EQ(p.status, 1u | (6u << 5));
  for (auto getter : {&ObrTaskManager::get_upload_progress, &ObrTaskManager::get_install_progress,
                      &ObrTaskManager::get_progress}) {
    ASSERT_EQ(getter(3, p), 0);
    EXPECT_EQ(p.status, 1u | (1u << 5));
  }

  QuvPyrkTaskProgress before;
  std::memset(&before, 0x5A, sizeof before);
  p = before;
  EXPECT_EQ(ObrTaskManager::get_progress(99, p), kNone);
  EXPECT_EQ(ObrTaskManager::get_progress_by_content_id(kPatchId, p), kNone);
  EXPECT_EQ(ObrTaskManager::get_progress_by_content_id("bad", p), kNone);
  EXPECT_EQ(ObrTaskManager::get_progress_by_content_id(nullptr, p), kNone);
  EXPECT_EQ(std::memcmp(&p, &before, sizeof p), 0);
}

// The information records from the database: a title of 256 characters fills its field with no
// terminator, a shorter one ends inside it; an upload without key 300 reports service type 1;
// either record from a task of either kind; a task whose database is gone leaves the record.
TEST_F(QueryTest, Information) {
  const std::string longTitle(300, 'T');
  Add<ObrTaskDownload>(1, With(Package(6), {Key::Text(105, longTitle), Key::Text(106, "/icon"),
                                            Key::U64(118, 0x0102030405060708ull)}));
  Add<ObrTaskUpload>(2, With(Base(2, 10), {Key::Text(105, "short"), Key::Text(306, "text")}));

  QuvPyrkDownloadTaskInfo info;
  std::memset(&info, 0x5A, sizeof info);
  ASSERT_EQ(ObrTaskManager::get_download_info(1, info), 0);
  EXPECT_EQ(std::string(info.title, sizeof info.title), longTitle.substr(0, 256));
  EXPECT_STREQ(info.icon_path, "/icon");
  EXPECT_EQ(info.register_time, 0x0102030405060708ull);

  QuvPyrkUploadTaskInfo up;
  std::memset(&up, 0x5A, sizeof up);
  ASSERT_EQ(ObrTaskManager::get_upload_info(2, up), 0);
  EXPECT_STREQ(up.title, "short");
  EXPECT_EQ(up.icon_path[0], '\0');
  EXPECT_EQ(up.register_time, 0u);
  EXPECT_STREQ(up.text, "text");
  EXPECT_EQ(up.service_type, 1);
  ASSERT_EQ(ObrTaskManager::get_upload_info(1, up), 0);
  EXPECT_EQ(std::string(up.title, sizeof up.title), longTitle.substr(0, 256));
  EXPECT_EQ(up.service_type, 1);
  ASSERT_EQ(ObrTaskManager::get_download_info(2, info), 0);
  EXPECT_STREQ(info.title, "short");

  std::memset(&info, 0x5A, sizeof info);
  QuvPyrkDownloadTaskInfo before = info;
  EXPECT_EQ(ObrTaskManager::get_download_info(99, info), kNone);
  for (const char* name : {"d0.pdb", "d1.pdb", "f0.pdb"}) Remove(1, name);
  EXPECT_NE(ObrTaskManager::get_download_info(1, info), 0);
  EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0);
}

}  // namespace
