// The download C interface over the task manager with no worker running: pointer checks and
// their order, the query's own array and limits, progress copied only on success, image records
// refused, events, and every call answering kObrErrNotStarted while the service is down.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/statfs.h"
#include "pyrk/service/manager_test_support.h"
#include "pyrk/service/quv_pyrk.h"
#include "pyrk/tasks/factory_test_support.h"
#include "pyrk/tasks/obr_task_download.h"
#include "tests/support/log_capture.h"

namespace {

using namespace tasktest;
using managertest::ManagerFixture;
using obr::ObrTaskDownload;

// Codes compared with what the interface returns: kBad is what every pointer or range check here
// expects, and kNone is what an unknown or unmatched task gives.
constexpr int kBad = int32_t(0x80990004u);
constexpr int kNotSupported = int32_t(0x80990006u);
constexpr int kNone = int32_t(0x80990019u);
constexpr int kNotStarted = int32_t(0x80990002u);
constexpr int kNegative = int32_t(0x80990027u);
constexpr char kPatchId[] = "XY0001-ABCD12345_00-PATCHPATCHPATCH1";

// Each test gets the manager from ManagerFixture with a fixed statfs answer installed, so anything
// that reads free space sees the same numbers on every run.
class DownloadApiTest : public ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    // If the base setup failed, the override is never installed, so TearDown only clears an
    // override that may not have been set.
    if (HasFatalFailure()) return;
    platform::SetStatFsOverride({4096, 1000000});
  }
  void TearDown() override {
    // The override is cleared before the base teardown, so later tests and fixtures see the real
    // statfs again.
    platform::ClearStatFsOverride();
    ManagerFixture::TearDown();
  }
  // Adds the patch content id and the title id as text keys to a base record, which gives
  // FindByContentId a patch task it can match.
  static Keys Patch(int state = QUV_PYRK_TASK_STATE_WAITING) {
    return With(Base(1, 8, state), {Key::Text(116, kPatchId), Key::Text(124, kTitleId)});
  }
  // Packs each event into one int as msg * 1000 + taskId in the vector passed as user data; for
  // task 5, msg 0 gives 5 and msg 1 gives 1005.
  static int Events(QuvPyrkTaskEventMsg msg, const QuvPyrkTaskEventParam* param, void* user) {
    static_cast<std::vector<int>*>(user)->push_back(int(msg) * 1000 + param->taskId);
    return 0;
  }
};

// Count 128 is the most; 0 answers 0 with a count of 0; a refused sub type leaves the caller's
// count and array as they were.
TEST_F(DownloadApiTest, QueryLimits) {
  // Ids 1 to 66 are finished images and 67 to 130 use Image's default state, so there are finished
  // tasks the queue can drop when it goes past 128.
  for (int id = 1; id <= 130; ++id) {
    Add<ObrTaskDownload>(id, id <= 66 ? Image(QUV_PYRK_TASK_STATE_FINISHED) : Image());
  }
  // 200 slots preset to taskId -1, so slot 128 still holding -1 shows the call wrote only count
  // entries.
  std::vector<QuvPyrkQueryTaskResult> results(200, QuvPyrkQueryTaskResult{-1, 0});
  // 77 marks the count as untouched, so the refused calls below can be checked for leaving it as
  // it was.
  uint32_t count = 77;
  // The download queue keeps 128 tasks: two finished ones were dropped for the last two.
  ASSERT_EQ(
      quvPyrkDownloadQueryTask(0, 128, QUV_PYRK_TASK_SUB_TYPE_ANY, QUV_PYRK_TASK_SORT_ORDER_QUEUE,
                               QUV_PYRK_TASK_FILTER_ALL, &count, results.data()),
      0);
  EXPECT_EQ(count, 128u);
  EXPECT_EQ(results[0].taskId, 3);
  EXPECT_EQ(results[127].taskId, 130);
  EXPECT_EQ(results[128].taskId, -1);

  count = 77;
  // 129 is one past the limit and is refused before anything is written.
  EXPECT_EQ(
      quvPyrkDownloadQueryTask(0, 129, QUV_PYRK_TASK_SUB_TYPE_ANY, QUV_PYRK_TASK_SORT_ORDER_QUEUE,
                               QUV_PYRK_TASK_FILTER_ALL, &count, results.data()),
      kBad);
  EXPECT_EQ(count, 77u);
  // Sub type 13 is outside the enum, and the count still stays at 77.
  EXPECT_EQ(quvPyrkDownloadQueryTask(0, 1, QuvPyrkTaskSubType(13), QUV_PYRK_TASK_SORT_ORDER_QUEUE,
                                     QUV_PYRK_TASK_FILTER_ALL, &count, results.data()),
            kBad);
  EXPECT_EQ(count, 77u);
  // Slot 0 is reset so that the check below shows a limit of 0 writes no entry.
  results[0].taskId = -1;
  EXPECT_EQ(
      quvPyrkDownloadQueryTask(0, 0, QUV_PYRK_TASK_SUB_TYPE_ANY, QUV_PYRK_TASK_SORT_ORDER_QUEUE,
                               QUV_PYRK_TASK_FILTER_ALL, &count, results.data()),
      0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(results[0].taskId, -1);
  // Reverse order lists 130 down to 3; skipping the first 126 leaves only 4 and 3, so count is 2
  // even though the limit is 128, and the image tasks match the DAK sub type.
  ASSERT_EQ(quvPyrkDownloadQueryTask(126, 128, QUV_PYRK_TASK_SUB_TYPE_DAK,
                                     QUV_PYRK_TASK_SORT_ORDER_REVERSE, QUV_PYRK_TASK_FILTER_ALL,
                                     &count, results.data()),
            0);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(results[0].taskId, 4);
  EXPECT_EQ(results[1].taskId, 3);
  // A null count and a null array are each refused.
  EXPECT_EQ(
      quvPyrkDownloadQueryTask(0, 1, QUV_PYRK_TASK_SUB_TYPE_ANY, QUV_PYRK_TASK_SORT_ORDER_QUEUE,
                               QUV_PYRK_TASK_FILTER_ALL, nullptr, results.data()),
      kBad);
  EXPECT_EQ(
      quvPyrkDownloadQueryTask(0, 1, QUV_PYRK_TASK_SUB_TYPE_ANY, QUV_PYRK_TASK_SORT_ORDER_QUEUE,
                               QUV_PYRK_TASK_FILTER_ALL, &count, nullptr),
      kBad);
  // Asked while the 128 tasks added above are still queued.
  EXPECT_EQ(quvPyrkDownloadIsFullQueue(), int32_t(0x80990018u));
}

// Patches only, with the sub type tested before the task id pointer.
TEST_F(DownloadApiTest, FindByContentId) {
  Add<ObrTaskDownload>(3, Patch());
  Add<ObrTaskDownload>(4, Image());
  int32_t id = -1;
  EXPECT_EQ(quvPyrkDownloadFindTaskByContentId(kPatchId, QUV_PYRK_TASK_SUB_TYPE_GAME_PATCH, &id),
            0);
  EXPECT_EQ(id, 3);
  id = -1;
  // Only game patches can be looked up; the DAK sub type is refused before the id pointer is
  // looked at, so a null pointer below still gets kNotSupported, while with GAME_PATCH it gets
  // kBad.
  EXPECT_EQ(quvPyrkDownloadFindTaskByContentId(kPatchId, QUV_PYRK_TASK_SUB_TYPE_DAK, &id),
            kNotSupported);
  EXPECT_EQ(quvPyrkDownloadFindTaskByContentId(kPatchId, QUV_PYRK_TASK_SUB_TYPE_DAK, nullptr),
            kNotSupported);
  EXPECT_EQ(
      quvPyrkDownloadFindTaskByContentId(kPatchId, QUV_PYRK_TASK_SUB_TYPE_GAME_PATCH, nullptr),
      kBad);
  // A null content id gets kBad even with the DAK sub type, so the content id is checked before
  // the sub type.
  EXPECT_EQ(quvPyrkDownloadFindTaskByContentId(nullptr, QUV_PYRK_TASK_SUB_TYPE_DAK, &id), kBad);
  // A content id that no patch holds answers kNone and leaves id at -1.
  EXPECT_EQ(quvPyrkDownloadFindTaskByContentId(kContentId, QUV_PYRK_TASK_SUB_TYPE_GAME_PATCH, &id),
            kNone);
  EXPECT_EQ(id, -1);
}

// Progress: an unknown id leaves the record; a stopped task gives its error, a running one 0.
TEST_F(DownloadApiTest, Progress) {
  // Both tasks carry kNegative, but only the stopped one reports it; the running one reports an
  // error of 0.
  Add<ObrTaskDownload>(1, Image(QUV_PYRK_TASK_STATE_RUNNING, kNegative));
  Add<ObrTaskDownload>(2, Image(QUV_PYRK_TASK_STATE_STOPPED, kNegative));
  QuvPyrkTaskProgress before;
  // Fills the record with 0x5A bytes so the memcmp shows that a failed call wrote nothing into it.
  std::memset(&before, 0x5A, sizeof before);
  QuvPyrkTaskProgress p = before;
  EXPECT_EQ(quvPyrkDownloadGetProgress(99, &p), kNone);
  EXPECT_EQ(std::memcmp(&p, &before, sizeof p), 0);
  EXPECT_EQ(quvPyrkDownloadGetProgress(1, nullptr), kBad);
  ASSERT_EQ(quvPyrkDownloadGetProgress(1, &p), 0);
  EXPECT_EQ(p.error_result, 0);
  // The task state is read from the low two bits of status.
  EXPECT_EQ(p.status & 3u, unsigned(QUV_PYRK_TASK_STATE_RUNNING));
  EXPECT_EQ(p.num_index, 1u);
  ASSERT_EQ(quvPyrkDownloadGetProgress(2, &p), 0);
  EXPECT_EQ(p.error_result, kNegative);

  QuvPyrkDownloadTaskInfo info;
  // For task info, the null pointer check and the unknown id both come before any copy; the copied
  // info itself is not checked.
  EXPECT_EQ(quvPyrkDownloadGetTaskInfo(1, nullptr), kBad);
  EXPECT_EQ(quvPyrkDownloadGetTaskInfo(99, &info), kNone);
  EXPECT_EQ(quvPyrkDownloadGetTaskInfo(1, &info), 0);
}

// Image records that the service refuses, through the interface; a good one is registered,
// started, stopped and unregistered, its events seen by a callback.
TEST_F(DownloadApiTest, ImageRecords) {
  // Each case changes one field of a DakRecord that is otherwise accepted; each must give kBad and
  // leave the caller's id at -7.
  struct Case {
    const char* name;
    void (*change)(factorytest::DakRecord&);
  } cases[] = {
      {"source type 3", [](factorytest::DakRecord& d) { d.record.sourceType = 3; }},
      {"item size 0", [](factorytest::DakRecord& d) { d.items[1].size = 0; }},
      {"item size above 2^31", [](factorytest::DakRecord& d) { d.items[0].size = 0x80000001ull; }},
      {"save path outside /update/",
       [](factorytest::DakRecord& d) { d.items[0].destination = "/user/a.img"; }},
      {"save path leaving /update/",
       [](factorytest::DakRecord& d) { d.items[1].destination = "/update/../user/b.img"; }},
      {"save path /update itself",
       [](factorytest::DakRecord& d) { d.items[1].destination = "/update"; }},
      {"no items", [](factorytest::DakRecord& d) { d.record.itemCount = 0; }},
      {"total size 0", [](factorytest::DakRecord& d) { d.record.totalSize = 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    factorytest::DakRecord dak;
    c.change(dak);
    int32_t id = -7;
    EXPECT_EQ(quvPyrkDownloadRegisterTaskDak(&dak.record, &id), kBad);
    EXPECT_EQ(id, -7);
  }
  factorytest::DakRecord dak;
  // These are the edge values that are still accepted: a size of exactly 0x80000000, and a path
  // whose ".." stays under /update/.
  dak.items[0].size = 0x80000000ull;
  dak.items[1].destination = "/update/x/../b.img";
  // A valid record with a null id pointer is still refused.
  EXPECT_EQ(quvPyrkDownloadRegisterTaskDak(&dak.record, nullptr), kBad);
  EXPECT_EQ(quvPyrkDownloadRegisterTaskDak(nullptr, nullptr), kBad);

  std::vector<int> events;
  // A null callback is refused before anything is registered.
  EXPECT_EQ(quvPyrkDownloadRegisterEventCallback(nullptr, &events), kBad);
  ASSERT_EQ(quvPyrkDownloadRegisterEventCallback(&DownloadApiTest::Events, &events), 0);
  int32_t id = -7;
  ASSERT_EQ(quvPyrkDownloadRegisterTaskDak(&dak.record, &id), 0);
  EXPECT_GT(id, 0);
  // Stop and start on the task just registered both answer 0, and so do the calls that act on
  // every task.
  EXPECT_EQ(quvPyrkDownloadStopTask(id), 0);
  EXPECT_EQ(quvPyrkDownloadStartTask(id), 0);
  EXPECT_EQ(quvPyrkDownloadStopTaskAll(), 0);
  EXPECT_EQ(quvPyrkDownloadStartTaskAll(), 0);
  // Unknown id: start answers kNone, but unregister answers 0.
  EXPECT_EQ(quvPyrkDownloadStartTask(id + 1), kNone);
  EXPECT_EQ(quvPyrkDownloadUnregisterTask(id + 1), 0);
  EXPECT_EQ(quvPyrkDownloadUnregisterTask(id), 0);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), id);        // added
  EXPECT_EQ(events.back(), 1000 + id);  // removed
  EXPECT_EQ(quvPyrkDownloadUnregisterEventCallback(nullptr, &events), kBad);
  EXPECT_EQ(quvPyrkDownloadUnregisterEventCallback(&DownloadApiTest::Events, &events), 0);
  // Once the callback is gone, registering and unregistering all tasks must add no entries to
  // events.
  size_t seen = events.size();
  ASSERT_EQ(quvPyrkDownloadRegisterTaskDak(&dak.record, &id), 0);
  EXPECT_EQ(quvPyrkDownloadUnregisterTaskAll(), 0);
  EXPECT_EQ(events.size(), seen);
  // The id is gone after UnregisterTaskAll, yet a null pointer still gets kBad, so the pointer is
  // checked before the task lookup.
  EXPECT_EQ(quvPyrkDownloadGetProgress(id, nullptr), kBad);
  QuvPyrkTaskProgress p;
  EXPECT_EQ(quvPyrkDownloadGetProgress(id, &p), kNone);
}

// The other pointer checks, the calls that do nothing, and the service down.
TEST_F(DownloadApiTest, NullPointersStubsAndNoService) {
  QuvPyrkDownloadParam pkg{};
  QuvPyrkDownloadPatchParam patch{};
  QuvPyrkDownloadMediaContentParam media{};
  int32_t id = 0;
  // These four register calls share one signature; each refuses a null parameter and a null id
  // pointer.
  for (auto fn : {&quvPyrkDownloadRegisterTask, &quvPyrkDownloadRegisterTaskByStorage,
                  &quvPyrkDownloadRegisterTaskBDCopy, &quvPyrkDownloadRegisterTaskAddcont}) {
    EXPECT_EQ(fn(nullptr, &id), kBad);
    EXPECT_EQ(fn(&pkg, nullptr), kBad);
  }
  EXPECT_EQ(quvPyrkDownloadRegisterTaskPatch(nullptr, &id), kBad);
  EXPECT_EQ(quvPyrkDownloadRegisterTaskPatch(&patch, nullptr), kBad);
  EXPECT_EQ(quvPyrkDownloadRegisterTaskMediaContent(nullptr, &id), kBad);
  // Valid pointers to a zeroed media parameter still give kNotSupported.
  EXPECT_EQ(quvPyrkDownloadRegisterTaskMediaContent(&media, &id), kNotSupported);
  EXPECT_EQ(quvPyrkDownloadRecoveryTesvinTask(nullptr), kBad);
  EXPECT_EQ(quvPyrkDownloadRecoveryTesvinTask(kTitleId), 0);
  {
    // The capture collects log output only inside this block, so the exact message written by
    // UpdateDLList can be compared.
    quvtest::LogCapture log;
    EXPECT_EQ(quvPyrkDownloadUpdateDLList(), kNotSupported);
    EXPECT_EQ(log.Text(), "[QuvPyrk] quvPyrkDownloadUpdateDLList are not implemented yet.\n");
  }

  // With the manager dropped, each call below is given valid arguments and must answer
  // kNotStarted.
  DropManager();
  factorytest::DakRecord dak;
  QuvPyrkTaskProgress p;
  QuvPyrkDownloadTaskInfo info;
  uint32_t count = 0;
  QuvPyrkQueryTaskResult results[1];
  EXPECT_EQ(quvPyrkDownloadRegisterTaskDak(&dak.record, &id), kNotStarted);
  EXPECT_EQ(quvPyrkDownloadUnregisterTask(1), kNotStarted);
  EXPECT_EQ(quvPyrkDownloadUnregisterTaskAll(), kNotStarted);
  EXPECT_EQ(quvPyrkDownloadStartTaskAll(), kNotStarted);
  EXPECT_EQ(quvPyrkDownloadGetProgress(1, &p), kNotStarted);
  EXPECT_EQ(quvPyrkDownloadGetTaskInfo(1, &info), kNotStarted);
  EXPECT_EQ(quvPyrkDownloadIsFullQueue(), kNotStarted);
  EXPECT_EQ(
      quvPyrkDownloadQueryTask(0, 1, QUV_PYRK_TASK_SUB_TYPE_ANY, QUV_PYRK_TASK_SORT_ORDER_QUEUE,
                               QUV_PYRK_TASK_FILTER_ALL, &count, results),
      kNotStarted);
  EXPECT_EQ(quvPyrkDownloadFindTaskByContentId(kPatchId, QUV_PYRK_TASK_SUB_TYPE_GAME_PATCH, &id),
            kNotStarted);
  EXPECT_EQ(quvPyrkDownloadRegisterEventCallback(&DownloadApiTest::Events, nullptr), kNotStarted);
  EXPECT_EQ(quvPyrkDownloadRecoveryTesvinTask(kTitleId), kNotStarted);
}

}  // namespace
