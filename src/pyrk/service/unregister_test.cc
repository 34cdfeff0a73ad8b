// Unregistering tasks through the task manager: the selections by id, kind, title and user, the
// announcements and their order, the "delete" marks a restart honours, running tasks waited
// for, and kills that wait for a prohibited cancel on the driven clock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/beneath.h"
#include "platform/clock.h"
#include "platform/errno.h"
#include "pyrk/base/obr_app_ut.h"
#include "pyrk/service/manager_test_support.h"
#include "tests/support/other_user.h"
#include "tests/support/planted.h"

namespace {

using managertest::ManagerFixture;
using obr::ObrTask;
using obr::ObrTaskDownload;
using obr::ObrTaskManager;
using obr::ObrTaskTesvin;
using obr::ObrTaskUpload;
using quvtest::ActScript;
using tasktest::Base;
using tasktest::Eventually;
using tasktest::Key;
using tasktest::Keys;
using tasktest::kTitleId;
using tasktest::kWaiting;
using tasktest::Package;
using tasktest::Tesvin;
using tasktest::With;
using tasktest::Without;

constexpr int kRemoved = QUV_PYRK_TASK_EVENT_REMOVED;
constexpr char kOtherTitle[] = "EFGH67890";
constexpr int64_t kSecondUs = 1000000;

Keys Titled(Keys keys, const char* title) {
  return With(Without(std::move(keys), 124), {Key::Text(124, title)});
}
Keys Upload(const Keys& more = {}) {
  return With(With(Base(2, 1, kWaiting), {Key::I32(300, 1)}), more);
}

class UnregisterTest : public ManagerFixture {
 protected:
  // The ids that message 1 announced, in order.
  std::vector<int> Announced() {
    std::vector<int> ids;
    for (const tasktest::Event& e : Events()) {
      if (e.msg == kRemoved) ids.push_back(e.taskId);
    }
    return ids;
  }
  bool Queued(int id) {
    ObrTask* task = nullptr;
    return manager_->findTask(id, task);
  }
  bool Marked(int id) { return Exists(id, "delete"); }
};

TEST_F(UnregisterTest, UnknownIdsBadKindAndNoManager) {
  Add<ObrTaskDownload>(1, Package());
  Add<ObrTaskUpload>(2, Upload());
  ClearEvents();
  EXPECT_EQ(ObrTaskManager::unregister_task(9), 0);
  // Each single form looks at its own executor only.
  EXPECT_EQ(ObrTaskManager::unregister_download_task(2), 0);
  EXPECT_EQ(ObrTaskManager::unregister_upload_task(1), 0);
  const QuvPyrkUnregisterParam bad{4, nullptr, -1};
  EXPECT_EQ(ObrTaskManager::unregister_all_task(&bad), int32_t(0x80990004u));
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(Queued(1));
  EXPECT_TRUE(Queued(2));
  EXPECT_FALSE(Marked(1));
  EXPECT_FALSE(Marked(2));

  DropManager();
  for (int rc :
       {ObrTaskManager::unregister_task(1), ObrTaskManager::unregister_download_task(1),
        ObrTaskManager::unregister_upload_task(2), ObrTaskManager::unregister_all_download_task(),
        ObrTaskManager::unregister_all_upload_task(-1),
        ObrTaskManager::unregister_all_task(nullptr)}) {
    EXPECT_EQ(rc, int32_t(0x80990002u));
  }
}

// A waiting task goes at once: announced with its param word, its folder marked, out of every
// lookup; the next start leaves it on disk and brings back only the task that stayed.
TEST_F(UnregisterTest, WaitingTaskGoesAtOnceAndStaysGone) {
  ObrTask* download = Add<ObrTaskDownload>(1, Package());
  ObrTask* upload = Add<ObrTaskUpload>(2, Upload());
  Add<ObrTaskDownload>(3, Package(8));
  Add<ObrTaskUpload>(4, Upload());
  Add<ObrTaskDownload>(5, tasktest::Image());
  const uint32_t param = download->getParam().value;
  const uint32_t uploadParam = upload->getParam().value;
  ClearEvents();
  // unregister_task reaches both executors.
  ASSERT_EQ(ObrTaskManager::unregister_task(1), 0);
  ASSERT_EQ(ObrTaskManager::unregister_task(2), 0);
  EXPECT_EQ(Events(),
            (std::vector<tasktest::Event>{{kRemoved, 1, param}, {kRemoved, 2, uploadParam}}));
  ASSERT_EQ(ObrTaskManager::unregister_upload_task(4), 0);
  ASSERT_EQ(ObrTaskManager::unregister_download_task(5), 0);
  EXPECT_EQ(Announced(), (std::vector<int>{1, 2, 4, 5}));
  for (int id : {1, 2, 4, 5}) {
    EXPECT_FALSE(Queued(id)) << id;
    EXPECT_TRUE(Marked(id)) << id;
  }
  EXPECT_TRUE(Queued(3));
  EXPECT_FALSE(Marked(3));
  EXPECT_TRUE(Exists(1, "f0.pdb") || Exists(1, "f1.pdb"));  // the database stays
  // A second unregistration finds nothing.
  ClearEvents();
  EXPECT_EQ(ObrTaskManager::unregister_task(1), 0);
  EXPECT_TRUE(Events().empty());

  NewManager();
  for (int id : {1, 2, 4, 5}) EXPECT_FALSE(Queued(id)) << id;
  EXPECT_TRUE(Queued(3));
}

// The unregister-all record by kind, and the two wrappers, over download tasks, Tesvin tasks and
// uploads of two titles and two users: what each removes, announced in queue order (download
// queue, Tesvin queue, uploads).
TEST_F(UnregisterTest, SelectionsByKindTitleAndUser) {
  struct Case {
    const char* name;
    std::function<int()> call;
    std::vector<int> removed;
  };
  auto all = [](uint32_t kind, const char* title, int user) {
    return [=] {
      const QuvPyrkUnregisterParam param{kind, title, user};
      return ObrTaskManager::unregister_all_task(&param);
    };
  };
  const std::vector<Case> cases = {
      {"null record",
       [] { return ObrTaskManager::unregister_all_task(nullptr); },
       {1, 2, 3, 4, 5, 6, 7}},
      {"kind 0", all(0, kTitleId, 5), {1, 2, 3, 4, 5, 6, 7}},
      {"kind 1, a title", all(1, kTitleId, -1), {1}},
      {"kind 1, null title", all(1, nullptr, 5), {1, 2, 3, 4}},
      {"kind 2, a user", all(2, nullptr, 5), {5}},
      {"kind 2, every user", all(2, kTitleId, -1), {5, 6, 7}},
      {"kind 3, a title", all(3, kOtherTitle, -1), {4}},
      {"kind 3, null title", all(3, nullptr, -1), {1, 2, 3, 4}},
      {"download wrapper",
       [] { return ObrTaskManager::unregister_all_download_task(); },
       {1, 2, 3, 4}},
      {"upload wrapper", [] { return ObrTaskManager::unregister_all_upload_task(6); }, {6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewManager(true);
    // Added out of id order: each queue announces in ascending id.
    Add<ObrTaskTesvin>(4, Titled(Tesvin(2), kOtherTitle));
    Add<ObrTaskTesvin>(3, Tesvin(2));
    Add<ObrTaskDownload>(2, Titled(Package(), kOtherTitle));
    Add<ObrTaskDownload>(1, Package());
    Add<ObrTaskUpload>(7, Upload());  // no owner stored
    Add<ObrTaskUpload>(6, Upload({Key::I32(117, 6)}));
    Add<ObrTaskUpload>(5, Upload({Key::I32(117, 5)}));
    ClearEvents();
    ASSERT_EQ(c.call(), 0);
    EXPECT_EQ(Announced(), c.removed);
    for (int id = 1; id <= 7; ++id) {
      const bool removed = std::ranges::find(c.removed, id) != c.removed.end();
      EXPECT_EQ(Queued(id), !removed) << id;
      EXPECT_EQ(Marked(id), removed) << id;
    }
  }
}

// A running task: the unregistration cancels it and returns once its run has ended and its act
// is gone; the removal is announced before the run's last state change.
TEST_F(UnregisterTest, RunningTaskWaitedFor) {
  ActScript::Set({{.block = true}});
  ASSERT_EQ(Startup(), 0);
  Add<ObrTaskDownload>(1, tasktest::Image());
  ASSERT_TRUE(ActScript::WaitBlocked(1));
  ClearEvents();
  ASSERT_EQ(ObrTaskManager::unregister_task(1), 0);
  EXPECT_EQ(ActScript::Cancelled(), 1);
  EXPECT_EQ(ActScript::Alive(), 0);
  EXPECT_TRUE(Marked(1));
  const std::vector<tasktest::Event> events = Events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().msg, kRemoved);
  EXPECT_EQ(events.back().taskId, 1);
  EXPECT_NE(events.back().msg, kRemoved);
  EXPECT_EQ(Announced(), std::vector<int>{1});
}

// A running task whose cancel is prohibited: the kill asks again every second of the daemon's
// clock, holding the service lock, until the cancel is allowed again; for a Tesvin task also
// once its title has left the launched applications (the game's end).
TEST_F(UnregisterTest, ProhibitedCancelRetriesEverySecond) {
  ASSERT_EQ(obr::ObrAppUT::Initialize(), 0);
  ActScript::Set({{.block = true}});
  ASSERT_EQ(Startup(), 0);
  ObrTask* download = Add<ObrTaskDownload>(1, tasktest::Image());
  ObrTask* tesvin = Add<ObrTaskTesvin>(2, Tesvin(2));
  ASSERT_TRUE(ActScript::WaitBlocked(2));
  download->ProhibitCancel();
  tesvin->ProhibitCancel();
  ASSERT_EQ(obr::ObrAppUT::AddLaunchedApplication(kTitleId), 0);
  platform::clock::SetScale(1e-9);  // stopped: only Advance moves it

  struct Case {
    const char* name;
    int id;
    std::function<void()> end;  // what lets the kill go on
  };
  const Case cases[] = {
      {"cancel allowed again", 1, [&] { download->AllowCancel(); }},
      {"the game stopped", 2, [] { obr::ObrAppUT::RemoveLaunchedApplication(kTitleId); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t sleeps = platform::clock::SleepCount();
    std::atomic<bool> done{false};
    std::thread caller([&] {
      EXPECT_EQ(ObrTaskManager::unregister_task(c.id), 0);
      done = true;
    });
    for (int i = 1; i <= 3; ++i) {
      ASSERT_TRUE(Eventually([&] { return platform::clock::SleepCount() >= sleeps + i; }));
      EXPECT_FALSE(done);
      // The service lock is held meanwhile (TryLock's reversed sense: busy).
      EXPECT_TRUE(ObrTaskManager::serviceLock().TryLock());
      platform::clock::Advance(kSecondUs);
    }
    c.end();
    platform::clock::Advance(kSecondUs);
    caller.join();
    EXPECT_TRUE(done);
    EXPECT_TRUE(Marked(c.id));
    EXPECT_FALSE(Queued(c.id));
  }
  EXPECT_EQ(ActScript::Cancelled(), 2);
  obr::ObrAppUT::Terminate();
}

// An unregistered image's working file goes with it, never through a link: the folder of its
// destination is a link to a folder outside the root, planted first and then swapped for the
// real folder and back by a thread while image tasks are registered and unregistered. Each
// removal takes the working file inside the root, or nothing; no file outside goes.
TEST_F(UnregisterTest, AnImagesWorkingFileIsNeverRemovedThroughALink) {
  quvtest::PlantedTargets outside;
  outside.File("x.img.net.temp", "host bytes");
  outside.File("x.img", "the host's image");
  const Keys image =
      With(tasktest::Image(), {Key::I32(500, 1), Key::Text(5001, "/update/sub/x.img")});
  int id = 0;
  auto unregisterOne = [&] {
    Add<ObrTaskDownload>(++id, image);
    // The registration's working file, made without following the link.
    int fd = platform::beneath::CreateBeneath("/update/sub/x.img.net.temp",
                                              platform::kOpenWriteOnly, 0770, 64);
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(ObrTaskManager::unregister_task(id), 0);
    EXPECT_FALSE(Queued(id));
  };
  quvtest::PlantLink(root_.Path("/update/sub"), outside.dir());
  unregisterOne();
  EXPECT_EQ(outside.Changes(), "");

  std::filesystem::remove(root_.Path("/update/sub"));
  root_.MakeDir("/update/sub");
  unregisterOne();
  EXPECT_FALSE(std::filesystem::exists(root_.Path("/update/sub/x.img.net.temp")));
  {
    quvtest::LinkSwapper swapper(root_.Path("/update/sub"), outside.dir());
    while ((id < 40 || swapper.swaps() < 20) && id < 1000) {
      unregisterOne();
      ASSERT_EQ(outside.Changes(), "") << "after " << id << " unregistrations";
    }
    EXPECT_GT(swapper.swaps(), 0u);
  }
}

// An image's working file in a folder that is not the service's own goes only when it is the
// service's: with "/update" shared (root's, 01777), an image registered to "/update/bsub/x.img"
// while "bsub" is missing, then another user's "bsub" (0755) with a file at the working file's
// name: the unregistration leaves the user's file as it is (place, owner, bytes). In a folder of
// the service's own beside it, its working file goes as before.
TEST_F(UnregisterTest, AWorkingFileInAnotherUsersFolderStaysTheirs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  root_.MakeDir("/update");
  ASSERT_EQ(::chmod(root_.Path("/update").c_str(), 01777), 0);
  const Keys later =
      With(tasktest::Image(), {Key::I32(500, 1), Key::Text(5001, "/update/bsub/x.img")});
  const Keys own =
      With(tasktest::Image(), {Key::I32(500, 1), Key::Text(5001, "/update/mine/x.img")});
  Add<ObrTaskDownload>(1, later);
  Add<ObrTaskDownload>(2, own);
  root_.MakeDir("/update/bsub");
  root_.WriteFile("/update/bsub/x.img.net.temp", "B's bytes", 0644);
  for (const char* path : {"/update/bsub", "/update/bsub/x.img.net.temp"}) {
    ASSERT_EQ(::chown(root_.Path(path).c_str(), quvtest::kOtherUser, quvtest::kOtherUser), 0);
  }
  ASSERT_EQ(::chmod(root_.Path("/update/bsub").c_str(), 0755), 0);
  root_.MakeDir("/update/mine");
  int fd = platform::beneath::CreateBeneath("/update/mine/x.img.net.temp", platform::kOpenWriteOnly,
                                            0770, 64);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(ObrTaskManager::unregister_task(1), 0);
  EXPECT_EQ(ObrTaskManager::unregister_task(2), 0);
  EXPECT_FALSE(Queued(1));
  EXPECT_FALSE(Queued(2));
  struct stat st {};
  ASSERT_EQ(::lstat(root_.Path("/update/bsub/x.img.net.temp").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, quvtest::kOtherUser);
  EXPECT_EQ(root_.ReadFile("/update/bsub/x.img.net.temp"), "B's bytes");
  EXPECT_FALSE(std::filesystem::exists(root_.Path("/update/mine/x.img.net.temp")));
}

}  // namespace
