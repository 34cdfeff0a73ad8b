// The task dispatcher: which checks become tasks, and what the tasks hand the transfer service
// (its fake, tests/support/pyrk_fake): the image's destination, size and flags, and the game
// patch's items. The lists come from the scripted update server; patch answers from the double
// of the game patch version check.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/clock_drive.h"
#include "tests/support/pyrk_fake.h"
#include "update/patch_checker.h"
#include "update/task_manager.h"
#include "update/update_checker.h"
#include "update/update_result.h"
#include "update/update_task_dispatcher.h"
#include "update/updater_fixture.h"

namespace {

using namespace quv::Updater;
using quv::Updater::Checker::PatchChecker;
using quv::Updater::Checker::UpdateChecker;
using quv::Updater::Checker::UpdateTaskDispatcher;
using quvtest::FakePyrk;
using quvtest::FakePyrkTask;
using update_test::ListOffering;

// kDevelopment is passed as the region and selects development-unit lists; kFlagForced is tested
// as a bit of a registered task's option.
constexpr int32_t kDevelopment = 385;
constexpr uint32_t kFlagForced = 8;

// Zeroes the whole field, then copies at most N bytes. Shorter texts end in zeros; a text of N or
// more characters is cut to N bytes.
template <size_t N>
void SetText(char (&field)[N], const char* text) {
  std::memset(field, 0, N);
  std::memcpy(field, text, std::min(N, std::strlen(text)));
}

class DispatcherTest : public update_test::ListServerTest {
 protected:
  // The manager starts before the dispatcher, because dispatcher Initialize refuses a null
  // manager. The clock is frozen so that nothing depends on real time.
  void SetUp() override {
    ListServerTest::SetUp();
    FakePyrk::Get().Reset();
    quvtest::FreezeClock();
    ASSERT_EQ(manager_.Initialize(), 0);
    ASSERT_EQ(dispatcher_.Initialize(&manager_), 0);
  }
  // Shuts down in the reverse order of SetUp.
  void TearDown() override {
    dispatcher_.Finalize();
    manager_.Finalize();
    FakePyrk::Get().Reset();
    ListServerTest::TearDown();
  }
  // A check of the list served: ParseUpdateList's result.
  int Check(UpdateChecker& checker) { return checker.ParseUpdateList(false, nullptr); }
  // The transfer tasks registered, once `n` are (the image task registers on the worker).
  std::vector<FakePyrkTask> Registered(size_t n) {
    // Waits, because the image task registers on the task worker, not on the test thread. After a
    // timeout the caller's size assertion reports what arrived.
    EXPECT_TRUE(WaitFor([&] { return FakePyrk::Get().Ids().size() >= n; }));
    std::vector<FakePyrkTask> out;
    for (int32_t id : FakePyrk::Get().Ids()) out.push_back(*FakePyrk::Get().Find(id));
    return out;
  }

  Update::TaskManager manager_;
  UpdateTaskDispatcher dispatcher_;
};

TEST_F(DispatcherTest, ChecksWithoutANewerImageMakeNoTask) {
  struct Case {
    const char* name;
    int32_t region;
    std::vector<quvtools::RegEntry> more;
  };
  // Both cases parse cleanly and push with 0, yet neither may produce a task.
  const Case cases[] = {
      {"1.00.000 on a retail unit", 388, {}},
      {"a development unit not opted in: skipped", kDevelopment, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registry(c.more, c.region);
    UpdateChecker checker;
    ASSERT_EQ(Check(checker), 0);
    EXPECT_EQ(dispatcher_.PushTask(&checker), 0);
  }
  // The cast picks the UpdateChecker overload; a null checker is refused with
  // kUpdErrInvalidArgument.
  EXPECT_EQ(dispatcher_.PushTask(static_cast<const UpdateChecker*>(nullptr)),
            kUpdErrInvalidArgument);
  // Nothing was queued and the transfer fake saw no image registration.
  EXPECT_EQ(manager_.GetNumOfTasks(), 0);
  EXPECT_EQ(FakePyrk::Get().Calls(quvtest::FakePyrkOp::kRegisterDak), 0);
}

TEST_F(DispatcherTest, ImagesGoToTheirFileByVersion) {
  struct Case {
    const char* name;
    int32_t region;
    const char* version;
    const char* more;  // further list content (a force version)
    const char* destination;
    uint32_t sdkVersion;
    bool forced;
  };
  const Case cases[] = {
      {"development 0x00930000", kDevelopment, "0.930.0", "", "/update/ZIRUNUPDATE.DAK", 0x00930000,
       false},
      {"development 0x00930001", kDevelopment, "0.930.1", "", "/update/DROMUPDATE.DAK", 0x00930001,
       false},
      {"retail, newer", 388, "1.0.1", "", "/update/DROMUPDATE.DAK", 0x01000001, false},
      {"retail, level-1 force version", 388, "1.0.1",
       "<force_update><system level0_system_version=\"0.0.0\" "
       "level1_system_version=\"1.0.1\"/></force_update>",
       "/update/DROMUPDATE.DAK", 0x01000001, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case restarts the manager and the fake, so Registered(1) sees only this case's task.
    // The dispatcher keeps its pointer to manager_ throughout.
    ASSERT_EQ(manager_.Finalize(), 0);
    FakePyrk::Get().Reset();
    ASSERT_EQ(manager_.Initialize(), 0);
    // Every case carries the DevelopmentCheck(1) entry. The development case without it, in the
    // earlier test, made no task.
    Registry({update_test::DevelopmentCheck(1)}, c.region);
    List(ListOffering(c.version, "123456", "http://127.0.0.1:1/img.dak", c.more,
                      c.region == kDevelopment ? "257" : "us"));
    UpdateChecker checker;
    ASSERT_EQ(Check(checker), 0);
    EXPECT_EQ(dispatcher_.PushTask(&checker), 0);
    const std::vector<FakePyrkTask> tasks = Registered(1);
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].subType, QUV_PYRK_TASK_SUB_TYPE_DAK);
    // The forced bit is set only in the case whose list names 1.0.1 as the level-1 force version.
    EXPECT_EQ((tasks[0].option & kFlagForced) != 0, c.forced);
    ASSERT_EQ(tasks[0].items.size(), 1u);
    EXPECT_EQ(tasks[0].items[0].source, "http://127.0.0.1:1/img.dak");
    EXPECT_EQ(tasks[0].items[0].destination, c.destination);
    EXPECT_EQ(tasks[0].items[0].size, 123456u);
    // The version string becomes sdkVersion: "1.0.1" gives 0x01000001 and "0.930.1" gives
    // 0x00930001. The destination follows it, with 0x00930000 going to ZIRUNUPDATE.DAK and the
    // others to DROMUPDATE.DAK.
    EXPECT_EQ(tasks[0].items[0].sdkVersion, c.sdkVersion);
  }
}

TEST_F(DispatcherTest, AnImageOverTheLimitIsRefusedBeforeAnythingIsMade) {
  // 2^31 bytes is taken; one more is not.
  List(ListOffering("1.0.1", "2147483649", "http://127.0.0.1:1/img.dak"));
  UpdateChecker checker;
  ASSERT_EQ(Check(checker), 0);
  EXPECT_EQ(dispatcher_.PushTask(&checker), kUpdErrInvalidArgument);
  EXPECT_NE(log_.Text().find("2147483649"), std::string::npos) << log_.Text();
  EXPECT_EQ(manager_.GetNumOfTasks(), 0);
  EXPECT_EQ(FakePyrk::Get().Calls(quvtest::FakePyrkOp::kRegisterDak), 0);

  List(ListOffering("1.0.1", "2147483648", "http://127.0.0.1:1/img.dak"));
  UpdateChecker whole;
  ASSERT_EQ(Check(whole), 0);
  EXPECT_EQ(dispatcher_.PushTask(&whole), 0);
  const std::vector<FakePyrkTask> tasks = Registered(1);
  ASSERT_EQ(tasks.size(), 1u);
  // Exactly 2^31 is taken, and the size arrives intact as a 64-bit value.
  EXPECT_EQ(tasks[0].items[0].size, uint64_t(1) << 31);
}

class PatchDispatchTest : public DispatcherTest {
 protected:
  // A checker that asked the double for a game and got an answer of the kind given, with the
  // packages given.
  void Ask(PatchChecker& checker, int32_t kind, int packages) {
    // Fills the double's answer: package i gets size 1000 × (i + 1) and a manifest URL ending in
    // i.json, so package 1 has size 2000 and URL 1.json.
    QuvGameUpdateResultInternal& a = update_test::GameUpdate().answer;
    a.kind = kind;
    SetText(a.version, "01.05");
    SetText(a.title, "A Game");
    a.packageCount = packages;
    update_test::GameUpdate().packages.clear();
    for (int i = 0; i < packages; ++i) {
      QuvGameUpdatePkgInfo p{};
      p.size = 1000u * uint64_t(i + 1);
      SetText(p.manifestUrl, ("http://patch.example/" + std::to_string(i) + ".json").c_str());
      update_test::GameUpdate().packages.push_back(p);
    }
    QuvUpsrvUpdateCheckGameUpdateParam request{};
    SetText(request.titleId, "CUSA00001_00");
    SetText(request.appVersion, "01.02");
    SetText(request.contentId, "UP0001-CUSA00001_00-GAME");
    QuvUpsrvUpdateCheckGameUpdateResult answer{};
    // Check must succeed so the checker holds an answer for PushTask to read.
    ASSERT_EQ(checker.Check(&request, &answer), 0);
  }
};

TEST_F(PatchDispatchTest, APatchThatNeedsNewerSystemSoftwareBringsTheImageFirst) {
  List(ListOffering("1.0.1", "5000", "http://127.0.0.1:1/img.dak"));
  PatchChecker checker;
  // A need-system answer makes the dispatcher run the system-software check against the served
  // list. The newer image found there is registered alongside the patch.
  Ask(checker, kQuvGameUpdateKindNeedSystem, 2);
  EXPECT_EQ(dispatcher_.PushTask(&checker), 0);
  EXPECT_EQ(Requests(), 1u);  // the system-software check
  const std::vector<FakePyrkTask> tasks = Registered(2);
  ASSERT_EQ(tasks.size(), 2u);
  // The patch registers on this thread, the image on the task worker: both are there.
  const FakePyrkTask* image = nullptr;
  const FakePyrkTask* patch = nullptr;
  // Told apart by sub-type, since the two registrations happen on different threads in no fixed
  // order.
  for (const FakePyrkTask& t : tasks)
    (t.subType == QUV_PYRK_TASK_SUB_TYPE_DAK ? image : patch) = &t;
  ASSERT_NE(image, nullptr);
  ASSERT_NE(patch, nullptr);
  EXPECT_EQ(image->items[0].destination, "/update/DROMUPDATE.DAK");
  EXPECT_EQ(patch->title, "A Game");
  EXPECT_EQ(patch->contentId, "UP0001-CUSA00001_00-GAME");
  EXPECT_EQ(patch->patchVersion, "01.05");
  ASSERT_EQ(patch->items.size(), 2u);
  EXPECT_EQ(patch->items[0].source, "http://patch.example/0.json");
  EXPECT_EQ(patch->items[1].size, 2000u);
  EXPECT_EQ(patch->items[1].sdkVersion, 0x01000000u);
}

TEST_F(PatchDispatchTest, AnswersThatMakeNoPatchTask) {
  {
    PatchChecker none;
    Ask(none, kQuvGameUpdateKindNone, 0);
    EXPECT_EQ(dispatcher_.PushTask(&none), 0);
  }
  {
    PatchChecker empty;
    // A patch answer with no packages gives 0 and makes no task.
    Ask(empty, kQuvGameUpdateKindPatch, 0);
    EXPECT_EQ(dispatcher_.PushTask(&empty), 0);
  }
  {
    PatchChecker odd;
    // A kind the dispatcher does not handle gives kUpdErrPatchResultCode.
    Ask(odd, 3, 1);
    EXPECT_EQ(dispatcher_.PushTask(&odd), kUpdErrPatchResultCode);
  }
  {
    // A package that cannot be read: no task.
    PatchChecker broken;
    Ask(broken, kQuvGameUpdateKindPatch, 2);
    // Dropping a package leaves the answer claiming two packages while the double holds one, so
    // reading the second fails.
    update_test::GameUpdate().packages.pop_back();
    EXPECT_EQ(dispatcher_.PushTask(&broken), kQuvGameUpdateErrNoPackage);
  }
  {
    // A checker that never answered.
    PatchChecker unasked;
    // With no stored answer, PushTask gives kUpdErrNoPatchResult.
    EXPECT_EQ(dispatcher_.PushTask(&unasked), kUpdErrNoPatchResult);
  }
  EXPECT_EQ(dispatcher_.PushTask(static_cast<PatchChecker*>(nullptr)), kUpdErrInvalidArgument);
  // None of these answers reached the list server, and none registered a transfer task.
  EXPECT_EQ(Requests(), 0u);
  EXPECT_TRUE(FakePyrk::Get().Ids().empty());
}

TEST(DispatcherSetUp, InitializeKeepsTheFirstManager) {
  Update::TaskManager first, second;
  UpdateTaskDispatcher dispatcher;
  EXPECT_EQ(dispatcher.Initialize(nullptr), kUpdErrDispatcherNoManager);
  EXPECT_EQ(dispatcher.Initialize(&first), 0);
  // A second manager is refused while the first is kept, and Finalize clears the initialised
  // state.
  EXPECT_EQ(dispatcher.Initialize(&second), kUpdErrDispatcherInitialized);
  EXPECT_TRUE(dispatcher.isInitialized());
  EXPECT_EQ(dispatcher.Finalize(), 0);
  EXPECT_FALSE(dispatcher.isInitialized());
  std::string path;
  // getDakLocalPath is static and maps an sdkVersion to its image file without needing a
  // dispatcher.
  EXPECT_EQ(UpdateTaskDispatcher::getDakLocalPath(0x00930000, path), 0);
  EXPECT_EQ(path, "/update/ZIRUNUPDATE.DAK");
}

}  // namespace
