// The completion of a system-software image, killed on the disk: a driver of the public C
// interface registers the image, hears it transferred, reports it ready and completed, and dies
// at a step of the completion's store. After the restart the task is either still ready (the
// completion never reached the disk) or finished, never stopped with a run status that says
// done; the completion sent again succeeds, and a new image registers. A task that an older
// run left with run status 4 beside another state comes back finished and is never run.
//
// Nothing is left behind: an image's unfinished working file goes with its unregistered task, and
// after registrations killed a few milliseconds in, a start leaves no task folder without a
// restorable task or a "delete" marker and no working file that no task names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "net/libnet/quv_net.h"
#include "platform/clock.h"
#include "platform/durable.h"
#include "platform/statfs.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_ut.h"
#include "pyrk/service/crash_test_support.h"
#include "pyrk/service/quv_pyrk.h"
#include "pyrk/tasks/factory_test_support.h"
#include "pyrk/tasks/task_test_support.h"
#include "tests/support/act_double.h"
#include "tests/support/crash_child.h"
#include "tests/support/temp_root.h"

namespace {

using quvtest::ActScript;
using quvtest::CrashChild;
using namespace tasktest;

constexpr int kImage = QUV_PYRK_TASK_SUB_TYPE_DAK;

// The task folder's commit steps as named points: "completion written" when the new copy is on
// the disk, "completion stored" once the flag that makes it current has changed.
char g_folder[32];

void NameCompletionSteps(platform::durable::Step step, const std::string& path, bool done, int) {
  using platform::durable::Step;
  if (!done || path.rfind(g_folder, 0) != 0) return;
  if (step == Step::kSyncFile) CrashChild::Point("completion written");
  if (step == Step::kCreate || step == Step::kUnlink) CrashChild::Point("completion stored");
}

std::string Hex(int id) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", unsigned(id));
  return text;
}

// The state word's fields of a task, through the interface.
struct Word {
  uint32_t state, runStatus;
};
bool Read(int id, Word& out) {
  QuvPyrkTaskParam param{};
  if (quvPyrkGetTaskParam(id, &param) != 0) return false;
  out = {param.value >> 8 & 3, param.value >> 14 & 7};
  return true;
}

class CompletionCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetStatFsOverride({4096, 1000000});
    platform::clock::SetScale(1e6);  // the pauses after a run pass at once
  }
  void TearDown() override {
    ActScript::Release();
    quvPyrkTerm();
    platform::clock::Reset();
    obr::ObrUT::clearShutdownRequest();
    platform::ClearStatFsOverride();
  }

  // Stores a task folder with its own short-lived heap, as a run before this start left it.
  void Store(int id, const Keys& keys) {
    root_.MakeDir("/user/pyrk/task");
    ASSERT_EQ(obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, "QuvPyrkHeap"), 0);
    ASSERT_EQ(obr::ObrParamBase::init(false), 0);
    {
      obr::ObrParamTransaction t(id);
      ASSERT_EQ(t.open(), 0);
      for (const Key& k : keys) ASSERT_EQ(t.set(k.key, int(k.number)), 0);
      ASSERT_EQ(t.commit(), 0);
    }
    obr::ObrParamBase::term();
    obr::ObrHeap::term();
  }

  // Keys 101 (state) and 109 (run status) as the disk holds them.
  std::pair<int, int> Stored(int id) {
    std::pair<int, int> out{-1, -1};
    EXPECT_EQ(obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, "QuvPyrkHeap"), 0);
    EXPECT_EQ(obr::ObrParamBase::init(false), 0);
    EXPECT_EQ(obr::ObrParamExtraction::get(id, 101, out.first), 0);
    EXPECT_EQ(obr::ObrParamExtraction::get(id, 109, out.second), 0);
    obr::ObrParamBase::term();
    obr::ObrHeap::term();
    return out;
  }

  quvtest::TempRoot root_;
};

// The driver's life up to the completion: the image act's run is scripted to end as the real one
// does after its transfer (run status 3, stopped quietly).
void DriveToCompletion() {
  if (quvNetInit() != 0 || quvPyrkInit() != 0) CrashChild::Fail("start");
  factorytest::DakRecord dak;
  int32_t id = 0;
  if (int rc = quvPyrkDownloadRegisterTaskDak(&dak.record, &id); rc != 0) {
    CrashChild::Fail("register " + std::to_string(rc));
  }
  CrashChild::Ack(uint64_t(id));
  Word word{};
  if (!Eventually([&] { return Read(id, word) && word.state == kStopped && word.runStatus == 3; })) {
    CrashChild::Fail("never transferred");
  }
  if (int rc = quvPyrkNotifyEvent(QUV_PYRK_NOTIFY_EVENT_IMAGE_READY, id, 0); rc != 0) {
    CrashChild::Fail("ready " + std::to_string(rc));
  }
  std::snprintf(g_folder, sizeof g_folder, "/user/pyrk/task/%08x/", unsigned(id));
  platform::durable::SetStepHook(NameCompletionSteps);
  const int rc = quvPyrkNotifyEvent(QUV_PYRK_NOTIFY_EVENT_COMPLETED, id, 0);
  platform::durable::SetStepHook(nullptr);
  if (rc != 0) CrashChild::Fail("completed " + std::to_string(rc));
}

TEST_F(CompletionCrashTest, KilledWhileTheCompletionIsStored) {
  const struct {
    const char* point;
    uint32_t after;  // the state found after the restart, before the completion is sent again
  } cases[] = {
      {"completion written", kStopped},
      {"completion stored", kFinished},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    ActScript::Set({{.answer = obr::kObrActStopQuietly,
                     .during = [](obr::ObrTask& t) {
                       t.setRunStatus(QUV_PYRK_TASK_RUN_STATE_TRANSFERRED, nullptr, false, true);
                     }}});
    quvtest::CrashResult r = CrashChild::KillAt(DriveToCompletion, c.point);
    ASSERT_TRUE(r.failure.empty()) << r.failure;
    ASSERT_TRUE(r.reached);
    ASSERT_TRUE(r.Crashed());
    const int id = int(r.LastAck());
    ASSERT_GT(id, 0);

    // On the disk the pair is whole: still ready, or finished at run status 4.
    EXPECT_EQ(Stored(id), c.after == kFinished ? std::make_pair(int(kFinished), 4)
                                               : std::make_pair(int(kStopped), 7));

    // The restart: no run of the old task; whatever comes back, the completion succeeds.
    ActScript::Set({{.answer = obr::kObrErrNoAct, .pending = false}});
    ASSERT_EQ(quvNetInit(), 0);
    ASSERT_EQ(quvPyrkInit(), 0);
    Word word{};
    ASSERT_TRUE(Read(id, word));
    EXPECT_EQ(word.state, c.after);
    EXPECT_EQ(word.runStatus, c.after == kFinished ? 4u : 7u);
    EXPECT_EQ(quvPyrkNotifyEvent(QUV_PYRK_NOTIFY_EVENT_COMPLETED, id, 0), 0);
    ASSERT_TRUE(Read(id, word));
    EXPECT_EQ(word.state, uint32_t(kFinished));
    EXPECT_EQ(word.runStatus, 4u);
    EXPECT_EQ(ActScript::Ran(), 0);

    // The like-task rule lets a new image in.
    factorytest::DakRecord next;
    next.items[0].destination = "/update/c.img";
    next.items[1].destination = "/update/d.img";
    int32_t newer = 0;
    EXPECT_EQ(quvPyrkDownloadRegisterTaskDak(&next.record, &newer), 0);
    EXPECT_NE(newer, id);
    ASSERT_EQ(quvPyrkTerm(), 0);
    obr::ObrUT::clearShutdownRequest();
    std::filesystem::remove_all(root_.Path("/user/pyrk"));
    std::filesystem::remove_all(root_.Path("/update"));
  }
}

// Tasks an older run left with run status 4 beside a state other than finished (the state's store
// lost to a crash) come back finished and are never run, whatever their source; the completion
// sent again answers 0.
TEST_F(CompletionCrashTest, RunStatusDoneComesBackFinished) {
  const struct {
    int id, source, state;
  } cases[] = {
      {0x61, 0, kStopped},
      {0x62, 1, kStopped},  // disc: otherwise restored only when finished or ready
      {0x63, 2, kWaiting},
      {0x64, 0, kRunning},
  };
  for (const auto& c : cases) {
    Store(c.id, With(Without(Without(Image(c.state), 109), 112),
                     {Key::I32(109, 4), Key::I32(112, c.source)}));
  }
  ActScript::Set({{.answer = obr::kObrErrNoAct, .pending = false}});
  ASSERT_EQ(quvNetInit(), 0);
  ASSERT_EQ(quvPyrkInit(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Word word{};
    ASSERT_TRUE(Read(c.id, word));
    EXPECT_EQ(word.state, uint32_t(kFinished));
    EXPECT_EQ(word.runStatus, 4u);
    EXPECT_EQ(quvPyrkNotifyEvent(QUV_PYRK_NOTIFY_EVENT_COMPLETED, c.id, 0), 0);
  }
  EXPECT_EQ(ActScript::Ran(), 0);
  factorytest::DakRecord next;
  int32_t id = 0;
  EXPECT_EQ(quvPyrkDownloadRegisterTaskDak(&next.record, &id), 0);
}

// ---------------------------------------------------------------------------------------------
// Leftovers.

namespace fs = std::filesystem;

// The working files in "/update", by name.
std::vector<std::string> WorkingFiles(const quvtest::TempRoot& root) {
  std::vector<std::string> out;
  if (!fs::exists(root.Path("/update"))) return out;
  for (const auto& e : fs::directory_iterator(root.Path("/update"))) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".net.temp") || name.ends_with(".bd.temp")) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The task folders in "/user/pyrk/task", by id.
std::vector<int> TaskFolders(const quvtest::TempRoot& root) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator(root.Path("/user/pyrk/task"))) {
    out.push_back(int(std::stoul(e.path().filename().string(), nullptr, 16)));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// An obsolete image replaced by a newer one, as the update service does it: the old task's
// unfinished working files go with it, its destination's other files stay.
TEST_F(CompletionCrashTest, AnUnregisteredImageTakesItsWorkingFiles) {
  ActScript::Set({{.answer = obr::kObrActStopQuietly}});
  ASSERT_EQ(quvNetInit(), 0);
  ASSERT_EQ(quvPyrkInit(), 0);
  root_.WriteFile("/update/keep.bin", "other");
  factorytest::DakRecord old;
  int32_t oldId = 0;
  ASSERT_EQ(quvPyrkDownloadRegisterTaskDak(&old.record, &oldId), 0);
  EXPECT_EQ(WorkingFiles(root_), (std::vector<std::string>{"a.img.net.temp", "b.img.net.temp"}));
  EXPECT_EQ(quvPyrkDownloadUnregisterTaskAll(), 0);
  factorytest::DakRecord newer;
  newer.items[0].destination = "/update/c.img";
  newer.items[1].destination = "/update/d.img";
  int32_t newId = 0;
  ASSERT_EQ(quvPyrkDownloadRegisterTaskDak(&newer.record, &newId), 0);
  EXPECT_EQ(WorkingFiles(root_), (std::vector<std::string>{"c.img.net.temp", "d.img.net.temp"}));
  EXPECT_TRUE(fs::exists(root_.Path("/update/keep.bin")));
  EXPECT_TRUE(fs::exists(root_.Path("/user/pyrk/task/" + Hex(oldId) + "/delete")));
}

// What a start keeps and removes: a folder with a restorable task and its working files stay, as
// does a folder marked deleted; a folder with a database that restores nothing, one without a
// database, and a working file that no task names go.
TEST_F(CompletionCrashTest, AStartRemovesWhatNoTaskHolds) {
  Store(0x71, Image(kStopped));  // restorable; its item's working file is named below
  Store(0x72, {Key::I32(100, 1)});  // cut short: no sub type, nothing to restore
  Store(0x73, {Key::I32(100, 1)});
  root_.WriteFile("/user/pyrk/task/00000073/delete", "");
  root_.MakeDir("/user/pyrk/task/00000074");  // no database at all
  {
    ASSERT_EQ(obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, "QuvPyrkHeap"), 0);
    ASSERT_EQ(obr::ObrParamBase::init(false), 0);
    {
      obr::ObrParamTransaction t(0x71);
      ASSERT_EQ(t.open(), 0);
      ASSERT_EQ(t.set(500, 1u), 0);
      ASSERT_EQ(t.set(5001, "/update/kept.img"), 0);
      ASSERT_EQ(t.commit(), 0);
    }
    obr::ObrParamBase::term();
    obr::ObrHeap::term();
  }
  root_.WriteFile("/update/kept.img.net.temp", "x");
  root_.WriteFile("/update/stray.img.net.temp", "x");
  root_.WriteFile("/update/stray.img.bd.temp", "x");
  root_.WriteFile("/update/stray.img", "an image");
  ActScript::Set({{.answer = obr::kObrActStopQuietly, .block = true}});
  ASSERT_EQ(quvNetInit(), 0);
  ASSERT_EQ(quvPyrkInit(), 0);
  EXPECT_EQ(TaskFolders(root_), (std::vector<int>{0x71, 0x73}));
  EXPECT_EQ(WorkingFiles(root_), (std::vector<std::string>{"kept.img.net.temp"}));
  EXPECT_TRUE(fs::exists(root_.Path("/update/stray.img")));
}

// Registrations killed at each of their first 25 steps on the disk (the registration's first
// milliseconds), each followed by a start: no folder is left without a restorable task or a
// "delete" marker, and no working file without the task that names it.
TEST_F(CompletionCrashTest, RegistrationsKilledEarlyLeaveNothingBehind) {
  for (int step = 1; step <= 25; ++step) {
    SCOPED_TRACE(step);
    ActScript::Set({{.answer = obr::kObrActStopQuietly, .block = true}});
    quvtest::CrashResult r = CrashChild::KillAt(
        [] {
          if (quvNetInit() != 0 || quvPyrkInit() != 0) CrashChild::Fail("start");
          quvPyrkDownloadUnregisterTaskAll();
          factorytest::DakRecord dak;
          int32_t id = 0;
          platform::durable::SetStepHook(managertest::EveryStep);
          const int rc = quvPyrkDownloadRegisterTaskDak(&dak.record, &id);
          platform::durable::SetStepHook(nullptr);
          if (rc != 0) CrashChild::Fail("register " + std::to_string(rc));
          CrashChild::Ack(uint64_t(id));
        },
        "step", step);
    ASSERT_TRUE(r.failure.empty()) << r.failure;

    ASSERT_EQ(quvNetInit(), 0);
    ASSERT_EQ(quvPyrkInit(), 0);
    std::vector<std::string> named;
    for (int id : TaskFolders(root_)) {
      const bool marked = fs::exists(root_.Path("/user/pyrk/task/" + Hex(id) + "/delete"));
      QuvPyrkTaskParam param{};
      const bool queued = quvPyrkGetTaskParam(id, &param) == 0;
      EXPECT_TRUE(marked || queued) << "folder " << Hex(id) << " holds nothing";
      if (queued) named = {"a.img.net.temp", "b.img.net.temp"};
    }
    // A registration killed before it sized its files leaves a task without them (its run then
    // ends in error); never a file without its task.
    for (const std::string& file : WorkingFiles(root_)) {
      EXPECT_NE(std::find(named.begin(), named.end(), file), named.end()) << file << " left";
    }
    ActScript::Release();
    ASSERT_EQ(quvPyrkTerm(), 0);
    obr::ObrUT::clearShutdownRequest();
  }
}

}  // namespace
