// The task manager's lookups by task id, content id and title id, and the predicates of its
// walks, over queues holding every kind of task.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pyrk/service/manager_test_support.h"
#include "pyrk/service/obr_task_predicate.h"
#include "pyrk/tasks/obr_task_content_id.h"

namespace {

using namespace tasktest;
using managertest::ManagerFixture;
using obr::ObrTask;
using obr::ObrTaskDownload;
using obr::ObrTaskPredicate;
using obr::ObrTaskTesvin;
using obr::ObrTaskUpload;

constexpr char kOtherContentId[] = "XY0001-EFGH67890_00-FEDCBA9876543210";
constexpr char kOtherTitleId[] = "EFGH67890";

class LookupTest : public ManagerFixture {
 protected:
  // A package download of the sub type with the other content and title ids.
  static Keys Other(int subType, int state = QUV_PYRK_TASK_STATE_WAITING) {
    Keys keys = Without(Without(Package(subType, state), 116), 124);
    keys.push_back(Key::Text(116, kOtherContentId));
    keys.push_back(Key::Text(124, kOtherTitleId));
    return keys;
  }
  static int IdOf(const ObrTask* task) { return task ? task->getTaskId() : 0; }
};

// Ids 1 to 9 in the queues: image 1 (whose database also holds the content and title ids),
// add-on 2, automatic package 3, Tesvin 4, upload 5, game package 6 and patch 7 of the other
// title, Tesvin 8 of the other title, automatic package 9 of the other title.
class FilledLookupTest : public LookupTest {
 protected:
  void SetUp() override {
    LookupTest::SetUp();
    if (HasFatalFailure()) return;
    Add<ObrTaskDownload>(1, With(Image(), {Key::Text(116, kContentId), Key::Text(124, kTitleId)}));
    Add<ObrTaskDownload>(2, Package(7));
    Add<ObrTaskDownload>(3, Package(12));
    Add<ObrTaskTesvin>(4, Tesvin(2));
    Add<ObrTaskUpload>(5, With(Base(2, 1), {Key::I32(300, 1)}));
    Add<ObrTaskDownload>(6, Other(6));
    Add<ObrTaskDownload>(7, Other(8));
    Keys otherTesvin = Without(Without(Tesvin(2), 116), 124);
    otherTesvin.push_back(Key::Text(116, kOtherContentId));
    otherTesvin.push_back(Key::Text(124, kOtherTitleId));
    Add<ObrTaskTesvin>(8, otherTesvin);
    Add<ObrTaskDownload>(9, Other(12));
  }
};

TEST_F(FilledLookupTest, ById) {
  struct Case {
    int id;
    int task, tesvin;  // what findTask and findTesvinTask find
  } cases[] = {{1, 1, 0}, {4, 4, 4}, {5, 5, 0}, {9, 9, 0}, {42, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ObrTask* task = nullptr;
    EXPECT_EQ(manager_->findTask(c.id, task), c.task != 0);
    EXPECT_EQ(IdOf(task), c.task);
    ObrTaskTesvin* tesvin = nullptr;
    EXPECT_EQ(manager_->findTesvinTask(c.id, tesvin), c.tesvin != 0);
    EXPECT_EQ(IdOf(tesvin), c.tesvin);
  }
}

// The content-id lookups: the first match in id order of the download queue, then the Tesvin
// queue; the image task never matches, whatever its database holds.
TEST_F(FilledLookupTest, ByContentId) {
  struct Case {
    const char* contentId;
    int download;                            // findDownloadTask
    int family6, family7, family8, family5;  // findDownloadTaskByContentId
    int tesvin;                              // findTesvinTask
  } cases[] = {
      {kContentId, 2, 3, 2, 0, 0, 4},
      {kOtherContentId, 6, 6, 9, 7, 0, 8},
      {"XY0001-ABCD12345_00-0123456789ABCDEF-and-more", 2, 3, 2, 0, 0, 4},  // 36 count
      {"XY0001-ABCD12345_00-0123456789ABCDE", 0, 0, 0, 0, 0, 0},            // 35
      {"XY0001-ABCD12345_00-0123456789abcdef", 0, 0, 0, 0, 0, 0},           // lower case
      {"XY0001-ABCD12345_00-0123456789ABCDEE", 0, 0, 0, 0, 0, 0},           // no such id
      {nullptr, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contentId ? c.contentId : "null");
    ObrTask* task = nullptr;
    EXPECT_EQ(manager_->findDownloadTask(c.contentId, task), c.download != 0);
    EXPECT_EQ(IdOf(task), c.download);
    struct Family {
      QuvPyrkTaskSubType subType;
      int expected;
    } families[] = {{QUV_PYRK_TASK_SUB_TYPE_GAME, c.family6},
                    {QUV_PYRK_TASK_SUB_TYPE_GAME_AC, c.family7},
                    {QUV_PYRK_TASK_SUB_TYPE_GAME_PATCH, c.family8},
                    {QUV_PYRK_TASK_SUB_TYPE_DAK, c.family5},
                    {QUV_PYRK_TASK_SUB_TYPE_AUTO, 0}};
    for (const Family& f : families) {
      SCOPED_TRACE(f.subType);
      task = nullptr;
      EXPECT_EQ(manager_->findDownloadTaskByContentId(c.contentId, f.subType, task),
                f.expected != 0);
      EXPECT_EQ(IdOf(task), f.expected);
    }
    ObrTaskTesvin* tesvin = nullptr;
    EXPECT_EQ(manager_->findTesvinTask(c.contentId, tesvin), c.tesvin != 0);
    EXPECT_EQ(IdOf(tesvin), c.tesvin);
  }
}

TEST_F(FilledLookupTest, TesvinByTitle) {
  int id = -1;
  EXPECT_EQ(manager_->findTesvinTaskId(kTitleId, id), 0);
  EXPECT_EQ(id, 4);
  EXPECT_EQ(manager_->findTesvinTaskId(kOtherTitleId, id), 0);
  EXPECT_EQ(id, 8);
  id = -1;
  EXPECT_EQ(manager_->findTesvinTaskId("NONE00000", id), obr::kObrErrNoSuchTask);
  EXPECT_EQ(manager_->findTesvinTaskId("ABCD1234", id), obr::kObrErrNoSuchTask);
  EXPECT_EQ(manager_->findTesvinTaskId(nullptr, id), obr::kObrErrInvalidArgument);
  EXPECT_EQ(id, -1);
}

// Each predicate over the queued tasks, in the order the executors walk them.
TEST_F(FilledLookupTest, Predicates) {
  obr::ObrTaskContentId mine{obr::obrstring(kContentId)}, other{obr::obrstring(kOtherContentId)};
  ASSERT_FALSE(mine.empty());
  // States and owners: 7 finished, 9 hidden and owned by 0x10000000, 3 running, 5 owned.
  ObrTask* task = nullptr;
  ASSERT_TRUE(manager_->findTask(7, task));
  ASSERT_EQ(task->setState(QUV_PYRK_TASK_STATE_FINISHED), 0);
  ASSERT_TRUE(manager_->findTask(9, task));
  task->setParam(QuvPyrkTaskParam{task->getParam().value | 1u << 21});
  ASSERT_TRUE(manager_->findTask(3, task));
  ASSERT_EQ(task->setState(QUV_PYRK_TASK_STATE_RUNNING), 0);
  for (int id : {5, 9}) {
    ASSERT_EQ(obr::ObrParamTransaction::set(id, obr::kObrParamUserId, 0x10000000), 0);
  }
  struct Case {
    const char* what;
    ObrTaskPredicate::Fn predicate;
    std::vector<int> matches;
  } cases[] = {
      {"task id", ObrTaskPredicate::taskId(4), {4}},
      {"task id of kind", ObrTaskPredicate::taskIdOfKind(4, ObrTask::kTypeDownload), {}},
      {"content id, downloads", ObrTaskPredicate::contentId(ObrTask::kTypeDownload, mine), {2, 3}},
      {"content id, Tesvin", ObrTaskPredicate::contentId(ObrTask::kTypeTesvin, other), {8}},
      {"family 7", ObrTaskPredicate::downloadFamily(QUV_PYRK_TASK_SUB_TYPE_GAME_AC, other), {9}},
      {"family 5", ObrTaskPredicate::downloadFamily(QUV_PYRK_TASK_SUB_TYPE_DAK, mine), {}},
      {"title, downloads", ObrTaskPredicate::titleId(ObrTask::kTypeDownload, kTitleId), {2, 3}},
      {"title, null", ObrTaskPredicate::titleId(ObrTask::kTypeDownload, nullptr), {}},
      {"title, Tesvin", ObrTaskPredicate::titleId(ObrTask::kTypeTesvin, kOtherTitleId), {8}},
      {"owner", ObrTaskPredicate::owner(0x10000000), {9, 5}},
      {"owner, other user", ObrTaskPredicate::owner(0x10000001), {}},
      {"visible", ObrTaskPredicate::visible(), {1, 2, 3, 6, 7, 4, 8, 5}},
      {"upload query, any",
       ObrTaskPredicate::uploadQuery(QUV_PYRK_TASK_SUB_TYPE_ANY, false),
       {1, 2, 3, 6, 7, 9, 4, 8, 5}},
      {"upload query, 12 visible",
       ObrTaskPredicate::uploadQuery(QUV_PYRK_TASK_SUB_TYPE_AUTO, true),
       {3}},
      {"download query", ObrTaskPredicate::downloadQuery(QUV_PYRK_TASK_SUB_TYPE_AUTO, other), {9}},
      {"running", ObrTaskPredicate::running(), {3}},
      {"package conflict", ObrTaskPredicate::packageConflict(other), {6, 9, 8}},
      {"patch conflict, finished", ObrTaskPredicate::patchConflict(other), {}},
      {"same content", ObrTaskPredicate::sameContent(other), {6, 7, 9, 8}},
      {"image from the network", ObrTaskPredicate::imageConflict(true), {1}},
      {"image from a disc", ObrTaskPredicate::imageConflict(false), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    obr::ObrTaskList found;
    manager_->downloadExecutor().CopyIf(found, c.predicate);
    manager_->uploadExecutor().CopyIf(found, c.predicate);
    std::vector<int> ids;
    for (ObrTask* t : found) ids.push_back(t->getTaskId());
    EXPECT_EQ(ids, c.matches);
  }
}

// The conflicts that refuse a registration: an unfinished patch, and an image of the same
// source kind while it is unfinished.
TEST_F(LookupTest, RegistrationConflicts) {
  obr::ObrTaskContentId mine{obr::obrstring(kContentId)};
  Add<ObrTaskDownload>(1, Package(8));
  Add<ObrTaskDownload>(2, With(Without(Image(), 112), {Key::I32(112, 1)}));
  auto exists = [&](const ObrTaskPredicate::Fn& p) {
    return manager_->downloadQueue().isExists(p);
  };
  EXPECT_TRUE(exists(ObrTaskPredicate::patchConflict(mine)));
  EXPECT_FALSE(exists(ObrTaskPredicate::packageConflict(mine)));
  EXPECT_FALSE(exists(ObrTaskPredicate::imageConflict(true)));
  EXPECT_TRUE(exists(ObrTaskPredicate::imageConflict(false)));
  ObrTask* task = nullptr;
  ASSERT_TRUE(manager_->findTask(2, task));
  ASSERT_EQ(task->setState(QUV_PYRK_TASK_STATE_FINISHED), 0);
  EXPECT_FALSE(exists(ObrTaskPredicate::imageConflict(false)));
}

}  // namespace
