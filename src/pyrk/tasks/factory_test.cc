// The task factory: ids, every registration's keys (read from the database file by a reader of
// the tests' own and compared with golden tables of key, width and value), the checks that refuse
// a registration, uploads' files, restores and their refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/quv_regmgr.h"
#include "core/quv_rtc.h"
#include "core/regmgr_format.h"
#include "platform/clock.h"
#include "platform/durable.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/tasks/factory_test_support.h"
#include "tests/support/fifo_swap.h"
#include "tests/support/log_capture.h"
#include "tests/support/other_user.h"
#include "tests/support/planted.h"
#include "tools/regwriter.h"

namespace {

using namespace tasktest;
using factorytest::FactoryFixture;
using factorytest::Golden;
using factorytest::Goldens;
using factorytest::kLanguage5;
using obr::ObrTask;
using obr::ObrTaskFactory;

constexpr int32_t kBadArg = int32_t(0x80990004u);
constexpr int32_t kFailed = int32_t(0x80990008u);

// ---------------------------------------------------------------------------------------------
// Ids.

TEST_F(FactoryFixture, IdsSkipEveryExistingFolder) {
  for (int id = 1; id <= 5; ++id) root_.MakeDir(Folder(id));
  EXPECT_EQ(Register(), 6);
  EXPECT_EQ(Register(), 7);
  EXPECT_EQ(factory_->getNextTaskId(), 8);
}

TEST_F(FactoryFixture, IdSearchGivesUpAfter1024Folders) {
  // Entries that are not folders block their ids as well (the folder cannot be made), and they
  // cost a file system far less than 1,024 folders to make and remove.
  for (int id = 1; id <= 1024; ++id) root_.WriteFile(Folder(id), "");
  quvtest::LogCapture log;
  ObrTask* task = nullptr;
  EXPECT_EQ(factory_->CreateNewTaskDownloadDak(dak_.record, task), kFailed);
  EXPECT_EQ(task, nullptr);
  EXPECT_TRUE(log.Contains("[PYRK] ERROR [1017][1626]\n")) << log.Text();
  EXPECT_EQ(factory_->getNextTaskId(), 1025);
  EXPECT_EQ(Register(), 1025);
}

TEST_F(FactoryFixture, StartUpRestoreRaisesTheNextIdAboveTheLow24Bits) {
  EXPECT_EQ(Register(), 1);
  EXPECT_EQ(Register(), 2);
  ASSERT_EQ(factory_->getNextTaskId(), 3);
  const int high = (1 << 24) | 5;
  WriteTask(high, Image());
  EXPECT_EQ(RestoreOk(high, true), high);
  EXPECT_EQ(factory_->getNextTaskId(), 6);
  EXPECT_EQ(RestoreOk(2, true), 2);
  EXPECT_EQ(factory_->getNextTaskId(), 6);
  // A restore of a registration does not move it.
  WriteTask(40, Image());
  EXPECT_EQ(RestoreOk(40, false), 40);
  EXPECT_EQ(factory_->getNextTaskId(), 6);
  factory_->ReassignTaskID();
  EXPECT_EQ(factory_->getNextTaskId(), 1);
}

TEST_F(FactoryFixture, ConcurrentRegistrationsGetDistinctIds) {
  // A Tesvin task can be asked for from a worker while the task manager registers another task.
  constexpr int kThreads = 4, kEach = 3;
  std::vector<int> ids[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        ObrTask* task = nullptr;
        if (factory_->CreateNewTaskDownloadDak(dak_.record, task) != 0) return;
        ids[t].push_back(task->getTaskId());
        task->Release();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<int> all;
  for (const auto& list : ids) {
    EXPECT_EQ(list.size(), size_t(kEach));
    all.insert(list.begin(), list.end());
  }
  EXPECT_EQ(all, (std::set<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

// ---------------------------------------------------------------------------------------------
// Writers: every key of every kind, read back by a restore.

TEST_F(FactoryFixture, PackageDownload) {
  obr::ObrTaskContextPkg c = PackageContext();
  c.m_userId = factorytest::kUser;
  ObrTask* task = nullptr;
  ASSERT_EQ(factory_->CreateNewTaskDownloadPkg(c, task), 0);
  Own(task);
  EXPECT_EQ(task->getTaskId(), 1);
  EXPECT_EQ(task->getType(), ObrTask::kTypeDownload);
  EXPECT_EQ(task->getSubType(), QUV_PYRK_TASK_SUB_TYPE_AUTO);
  EXPECT_EQ(task->getState(), QUV_PYRK_TASK_STATE_WAITING);
  EXPECT_TRUE(task->IsEqualTitleID(kTitleId));
  EXPECT_NE(task->getParam().value & (1u << 22), 0u);  // the package flag
  ExpectKeys(1, {Golden::W(100, 1),
                 Golden::W(101, 1),
                 Golden::W(102, 0),
                 Golden::W(107, 12),
                 Golden::W(104, 0),
                 Golden::D(108, 0),
                 Golden::W(109, 0),
                 Golden::W(114, 0),
                 Golden::W(117, factorytest::kUser),
                 Golden::T(116, kContentId),
                 Golden::T(124, kTitleId),
                 Golden::T(106, "/user/icon0.png"),
                 Golden::T(105, "A game"),
                 Golden::W(112, 0),
                 Golden::D(403, kLanguage5),
                 Golden::W(500, 1),
                 Golden::T(5000, "http://cdn.example/app.pkg"),
                 Golden::D(119, 1234),
                 Golden::W(120, 0),
                 Golden::W(127, 0),
                 Golden::D(118, Now()),
                 Golden::W(131, 1),
                 Golden::T(133, factorytest::kUserQuery)});
}

TEST_F(FactoryFixture, PackageVariants) {
  // A scenario id is stored when there is one; a failing query (user 7 has no online account)
  // leaves key 133 out.
  obr::ObrTaskContextPkg c = PackageContext();
  c.m_scenarioId = "S01";
  EXPECT_EQ(RegisterPkg(c), 1);
  Goldens keys = Stored(1);
  EXPECT_EQ(keys.count(402), 1u);
  EXPECT_EQ(keys.count(133), 0u);
  EXPECT_EQ(keys.at(402).text, "S01");

  // The caller may ask for no query at all.
  c = PackageContext();
  c.m_userId = factorytest::kUser;
  c.m_skipCdnQuery = true;
  EXPECT_EQ(RegisterPkg(c), 2);
  EXPECT_EQ(Stored(2).count(133), 0u);

  // A copy from USB storage: never restored after a restart, no scenario.
  c = PackageContext();
  c.m_sourceType = QUV_PYRK_DOWNLOAD_SOURCE_USB;
  c.m_subType = QUV_PYRK_TASK_SUB_TYPE_GAME;
  c.m_hasScenarioId = false;
  c.m_autoDelete = true;
  c.m_contentUrl = "/mnt/usb/game.pkg";
  ObrTask* task = nullptr;
  ASSERT_EQ(factory_->CreateNewTaskCopyPkg(c, task), 0);
  Own(task);
  keys = Stored(3);
  EXPECT_EQ(keys.at(130), Golden::W(130, 1));
  EXPECT_EQ(keys.at(127), Golden::W(127, 1));
  EXPECT_EQ(keys.at(112), Golden::W(112, 2));
  EXPECT_EQ(keys.at(107), Golden::W(107, 6));

  // Only USB storage is a source for a copy; the disc is not supported here. No id is used.
  c.m_sourceType = QUV_PYRK_DOWNLOAD_SOURCE_DISC;
  EXPECT_EQ(factory_->CreateNewTaskCopyPkg(c, task), int32_t(0x80990006u));
  c.m_sourceType = QUV_PYRK_DOWNLOAD_SOURCE_NETWORK;
  EXPECT_EQ(factory_->CreateNewTaskCopyPkg(c, task), kBadArg);
  EXPECT_EQ(factory_->getNextTaskId(), 4);
}

TEST_F(FactoryFixture, AddOnContent) {
  obr::ObrTaskContextGameAc c;
  c.m_contentId.Assign(kContentId);
  c.m_userId = factorytest::kUser;
  c.m_contentUrl = "https://cdn.example/ac.pkg";
  c.m_contentName = "Extra";
  c.m_hasScenarioId = true;
  ObrTask* task = nullptr;
  ASSERT_EQ(factory_->CreateNewTaskDownloadGameAc(c, task), 0);
  Own(task);
  ExpectKeys(1, {Golden::W(100, 1),
                 Golden::W(101, 1),
                 Golden::W(102, 0),
                 Golden::W(107, 7),
                 Golden::W(104, 0),
                 Golden::D(108, 0),
                 Golden::W(109, 0),
                 Golden::W(114, 0),
                 Golden::W(117, factorytest::kUser),
                 Golden::T(116, kContentId),
                 Golden::T(124, kTitleId),
                 Golden::T(106, ""),
                 Golden::T(105, "Extra"),
                 Golden::W(112, 0),
                 Golden::D(403, kLanguage5),
                 Golden::W(500, 1),
                 Golden::T(5000, "https://cdn.example/ac.pkg"),
                 Golden::D(119, 0),
                 Golden::W(120, 0),
                 Golden::W(127, 0),
                 Golden::D(118, Now()),
                 Golden::W(131, 0),
                 Golden::T(133, factorytest::kUserQuery)});
}

TEST_F(FactoryFixture, GamePatchWithThreeUrls) {
  obr::ObrTaskContextGamePatch c;
  c.m_contentId.Assign(kContentId);
  c.m_contentName = "Patch";
  c.m_patchVersion.Assign("01.02");
  for (const char* url : {"http://p/1.pkg", "http://p/2.pkg", "http://p/3.pkg"})
    c.m_urls.push_back(url);
  ObrTask* task = nullptr;
  ASSERT_EQ(factory_->CreateNewTaskDownloadGamePatch(c, task), 0);
  Own(task);
  EXPECT_EQ(task->getSubType(), QUV_PYRK_TASK_SUB_TYPE_GAME_PATCH);
  ExpectKeys(1, {Golden::W(100, 1),
                 Golden::W(101, 1),
                 Golden::W(102, 0),
                 Golden::W(107, 8),
                 Golden::W(104, 0),
                 Golden::D(108, 0),
                 Golden::W(109, 0),
                 Golden::W(114, 0),
                 Golden::T(116, kContentId),
                 Golden::T(124, kTitleId),
                 Golden::T(106, ""),
                 Golden::T(105, "Patch"),
                 Golden::W(112, 0),
                 Golden::D(403, kLanguage5),
                 Golden::T(5000, "http://p/1.pkg"),
                 Golden::T(5032, "http://p/2.pkg"),
                 Golden::T(5064, "http://p/3.pkg"),
                 Golden::W(500, 3),
                 Golden::T(132, "01.02"),
                 Golden::W(120, 0),
                 Golden::W(127, 1),
                 Golden::D(118, Now()),
                 Golden::W(131, 0),
                 Golden::T(133, factorytest::kPatchQuery)});
}

TEST_F(FactoryFixture, SystemImageWithTwoItems) {
  root_.MakeDir("/update");
  dak_.record.title = "System software";
  dak_.record.iconPath = "/user/icon.png";
  dak_.record.option = QUV_PYRK_OPTION_FORCED_UPDATE;
  ObrTask* task = nullptr;
  ASSERT_EQ(factory_->CreateNewTaskDownloadDak(dak_.record, task), 0);
  Own(task);
  EXPECT_EQ(task->getSubType(), QUV_PYRK_TASK_SUB_TYPE_DAK);
  EXPECT_TRUE(task->isVisible());
  QuvPyrkTaskProgress progress{};
  task->getProgress(progress);
  EXPECT_EQ(progress.length_total, 3000u);
  EXPECT_EQ(progress.num_total, 2u);
  ExpectKeys(1, {Golden::W(100, 1),
                 Golden::W(107, 5),
                 Golden::W(101, 1),
                 Golden::W(120, 0),
                 Golden::W(102, 0),
                 Golden::W(104, 0),
                 Golden::D(108, 0),
                 Golden::W(109, 0),
                 Golden::W(114, 0),
                 Golden::D(118, Now()),
                 Golden::T(105, "System software"),
                 Golden::T(106, "/user/icon.png"),
                 Golden::W(129, 1),
                 Golden::W(500, 2),
                 Golden::W(501, 0),
                 Golden::W(112, 0),
                 Golden::D(5002, 1000),
                 Golden::D(5003, 0),
                 Golden::T(5000, "http://update.example/a.img"),
                 Golden::T(5001, "/update/a.img"),
                 Golden::W(5011, 11),
                 Golden::W(5012, 12),
                 Golden::D(5034, 2000),
                 Golden::D(5035, 0),
                 Golden::T(5032, "https://update.example/b.img"),
                 Golden::T(5033, "/update/b.img"),
                 Golden::W(5043, 21),
                 Golden::W(5044, 22),
                 Golden::D(123, 3000),
                 Golden::D(122, 0)});
  // Each item's download file is sized at registration.
  EXPECT_EQ(std::filesystem::file_size(root_.Path("/update/a.img.net.temp")), 1000u);
  EXPECT_EQ(std::filesystem::file_size(root_.Path("/update/b.img.net.temp")), 2000u);
}

// Links planted at a working file and at a folder on its way: the working file is made in place
// of the link at its name, and nothing is made or sized through the folder link. Hard links and
// FIFOs at the name are replaced the same way; a regular file left by an earlier registration is
// sized, not recreated.
TEST_F(FactoryFixture, SystemImageWorkingFilesNeverFollowALink) {
  quvtest::PlantedTargets outside;
  const std::string victim = outside.File("victim", "a host file that must keep its bytes");
  outside.File("b.img.net.temp", "a host file in a linked folder");
  root_.MakeDir("/update");
  root_.WriteFile("/user/other", "another file of the disk");
  quvtest::PlantLink(root_.Path("/update/a.img.net.temp"), victim);
  quvtest::PlantLink(root_.Path("/update/sub"), outside.dir());
  dak_.items[1].destination = "/update/sub/b.img";
  ObrTask* task = nullptr;
  ASSERT_EQ(factory_->CreateNewTaskDownloadDak(dak_.record, task), 0);
  Own(task);
  struct stat st {};
  ASSERT_EQ(::lstat(root_.Path("/update/a.img.net.temp").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 1000);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(outside.Changes(), "");

  // A second name of another file and a FIFO are replaced; a file of its own keeps its bytes.
  ASSERT_EQ(::link(root_.Path("/user/other").c_str(), root_.Path("/update/b.img.net.temp").c_str()),
            0);
  std::filesystem::remove(root_.Path("/update/a.img.net.temp"));
  ASSERT_EQ(::mkfifo(root_.Path("/update/a.img.net.temp").c_str(), 0666), 0);
  root_.WriteFile("/update/c.img.net.temp", "resume");
  factorytest::DakRecord again;
  again.items[1].destination = "/update/b.img";
  QuvPyrkDownloadItemParam three[3] = {
      again.items[0], again.items[1], {"http://update.example/c.img", "/update/c.img", 10, 1, 2}};
  again.record.items = three;
  again.record.itemCount = 3;
  again.record.totalSize = 3010;
  ASSERT_EQ(factory_->CreateNewTaskDownloadDak(again.record, task), 0);
  Own(task);
  EXPECT_EQ(root_.ReadFile("/user/other"), "another file of the disk");
  for (const char* name : {"/update/a.img.net.temp", "/update/b.img.net.temp"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(::lstat(root_.Path(name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
  }
  EXPECT_EQ(root_.ReadFile("/update/c.img.net.temp"), std::string("resume") + std::string(4, '\0'));
  EXPECT_EQ(outside.Changes(), "");
}

// A link planted at the task root: no task folder is made through it, so a registration fails
// and nothing appears outside the root.
TEST_F(FactoryFixture, NoTaskFolderIsMadeThroughALink) {
  quvtest::PlantedTargets outside;
  root_.MakeDir("/update");
  std::filesystem::remove_all(root_.Path("/user/pyrk/task"));
  quvtest::PlantLink(root_.Path("/user/pyrk/task"), outside.dir());
  ObrTask* task = nullptr;
  EXPECT_NE(factory_->CreateNewTaskDownloadDak(dak_.record, task), 0);
  EXPECT_EQ(task, nullptr);
  EXPECT_EQ(outside.Changes(), "");
}

// Task folders are made only in a task root of the daemon's own: one that others can write
// without the sticky bit refuses every new task (0x80020001, a line naming it) and no folder is
// made in it; with the sticky bit it serves.
TEST_F(FactoryFixture, NoTaskFolderIsMadeWhereOthersRenameEntries) {
  root_.MakeDir("/update");
  const std::string taskRoot = root_.Path("/user/pyrk/task");
  ASSERT_EQ(::chmod(taskRoot.c_str(), 0777), 0);
  quvtest::LogCapture log;
  ObrTask* task = nullptr;
  EXPECT_EQ(factory_->CreateNewTaskDownloadDak(dak_.record, task), int32_t(0x80020001u));
  EXPECT_EQ(task, nullptr);
  EXPECT_TRUE(std::filesystem::is_empty(taskRoot));
  EXPECT_TRUE(log.Contains("folder /user/pyrk/task refused")) << log.Text();
  ASSERT_EQ(::chmod(taskRoot.c_str(), 01777), 0);
  ASSERT_EQ(factory_->CreateNewTaskDownloadDak(dak_.record, task), 0);
  Own(task);
}

TEST_F(FactoryFixture, SystemImageChecks) {
  root_.MakeDir("/update");
  struct Case {
    const char* name;
    void (*change)(factorytest::DakRecord&);
    int32_t rc;
  };
  const Case cases[] = {
      {"total size 0", [](factorytest::DakRecord& d) { d.record.totalSize = 0; }, kBadArg},
      {"no items", [](factorytest::DakRecord& d) { d.record.itemCount = 0; }, kBadArg},
      {"null items", [](factorytest::DakRecord& d) { d.record.items = nullptr; }, kBadArg},
      // More items than a task's values can name (item indexes 0 to 31): refused before any is
      // read, so the count never sizes a list on the service heap.
      {"33 items", [](factorytest::DakRecord& d) { d.record.itemCount = 33; }, kBadArg},
      {"a million items", [](factorytest::DakRecord& d) { d.record.itemCount = 1000000; },
       kBadArg},
      {"source type 3", [](factorytest::DakRecord& d) { d.record.sourceType = 3; }, kBadArg},
      {"sub type 6", [](factorytest::DakRecord& d) { d.record.subType = 6; }, kBadArg},
      {"item of 1 byte", [](factorytest::DakRecord& d) { d.items[1].size = 1; }, 0},
      {"item of 2^31 bytes", [](factorytest::DakRecord& d) { d.items[1].size = 1ULL << 31; }, 0},
      {"item of 0 bytes", [](factorytest::DakRecord& d) { d.items[1].size = 0; }, kBadArg},
      {"item of 2^31 + 1 bytes",
       [](factorytest::DakRecord& d) { d.items[1].size = (1ULL << 31) + 1; }, kBadArg},
      {"null source", [](factorytest::DakRecord& d) { d.items[1].source = nullptr; }, kBadArg},
      {"empty source", [](factorytest::DakRecord& d) { d.items[1].source = ""; }, kBadArg},
      {"network source without http",
       [](factorytest::DakRecord& d) { d.items[1].source = "ftp://x/b.img"; }, kBadArg},
      {"USB path from the disc",
       [](factorytest::DakRecord& d) {
         d.record.sourceType = 1;
         d.items[0].source = "/mnt/disc/a.img";
         d.items[1].source = "/mnt/usb/b.img";
       },
       kBadArg},
      {"disc path climbing out",
       [](factorytest::DakRecord& d) {
         d.record.sourceType = 1;
         d.items[0].source = "/mnt/disc/../usb/a.img";
         d.items[1].source = "/mnt/disc/b.img";
       },
       kBadArg},
      {"null destination", [](factorytest::DakRecord& d) { d.items[1].destination = nullptr; },
       kBadArg},
      {"destination leaving /update/",
       [](factorytest::DakRecord& d) { d.items[1].destination = "/update/../etc/b.img"; }, kBadArg},
      {"destination /updates",
       [](factorytest::DakRecord& d) { d.items[1].destination = "/updates/b.img"; }, kBadArg},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    factorytest::DakRecord d;
    c.change(d);
    const int id = factory_->getNextTaskId();
    ObrTask* task = nullptr;
    ASSERT_EQ(factory_->CreateNewTaskDownloadDak(d.record, task), c.rc);
    if (c.rc == 0) {
      Own(task);
      EXPECT_FALSE(Exists(id, "delete"));
    } else {
      // A refused record leaves its folder marked: never restored, the id not given out again.
      EXPECT_EQ(task, nullptr);
      EXPECT_TRUE(Exists(id, "delete"));
      EXPECT_EQ(factory_->RestoreTask(id, task, true), kFailed);
    }
  }
}

TEST_F(FactoryFixture, SystemImageFromUsbAndDisc) {
  root_.MakeDir("/update");
  factorytest::DakRecord d;
  d.record.sourceType = QUV_PYRK_DOWNLOAD_SOURCE_USB;
  d.items[0].source = "/mnt/usb/../usb/a";
  d.items[1].source = "/mnt/usb//b";
  d.items[1].destination = "/update/x/../b.img";
  EXPECT_EQ(RegisterDak(d), 1);
  Goldens keys = Stored(1);
  EXPECT_EQ(keys.at(5000).text, "/mnt/usb/a");
  EXPECT_EQ(keys.at(5032).text, "/mnt/usb/b");
  EXPECT_EQ(keys.at(5033).text, "/update/b.img");
  EXPECT_EQ(keys.at(120), Golden::W(120, 1));  // USB and disc images are always hidden
  EXPECT_EQ(keys.at(112), Golden::W(112, 2));
  EXPECT_EQ(std::filesystem::file_size(root_.Path("/update/a.img.bd.temp")), 1000u);
  EXPECT_EQ(std::filesystem::file_size(root_.Path("/update/b.img.bd.temp")), 2000u);

  d = factorytest::DakRecord();
  d.record.sourceType = QUV_PYRK_DOWNLOAD_SOURCE_DISC;
  d.items[0].source = "/mnt/disc/a";
  d.items[1].source = "/mnt/disc/b";
  EXPECT_EQ(RegisterDak(d), 2);
  EXPECT_EQ(Stored(2).at(120), Golden::W(120, 1));
}

TEST_F(FactoryFixture, SystemImageKeepsEveryItemWhenPreSizingFails) {
  // No folder for the first item's file: its pre-sizing fails, which refuses nothing.
  root_.MakeDir("/update");
  factorytest::DakRecord d;
  d.items[0].destination = "/update/missing/a.img";
  EXPECT_EQ(RegisterDak(d), 1);
  Goldens keys = Stored(1);
  EXPECT_EQ(keys.at(5001).text, "/update/missing/a.img");
  for (obr::ObrParamKey k : {5032u, 5033u, 5034u, 5035u, 5043u, 5044u, 123u, 122u})
    EXPECT_EQ(keys.count(k), 1u) << k;
  EXPECT_FALSE(std::filesystem::exists(root_.Path("/update/missing/a.img.net.temp")));
  EXPECT_EQ(std::filesystem::file_size(root_.Path("/update/b.img.net.temp")), 2000u);
}

TEST_F(FactoryFixture, MediaContent) {
  QuvPyrkDownloadMediaContentParam r{"http://media/a.mp4", "two", "", "four", "five"};
  ObrTask* task = nullptr;
  ASSERT_EQ(factory_->CreateNewTaskDownloadMediaContent(r, task), 0);
  Own(task);
  ExpectKeys(1, {Golden::W(100, 1), Golden::W(107, 0), Golden::W(101, 1), Golden::W(120, 0),
                 Golden::W(102, 0), Golden::W(104, 0), Golden::D(108, 0), Golden::W(109, 0),
                 Golden::W(114, 0), Golden::D(118, Now()), Golden::W(500, 1), Golden::W(501, 0),
                 Golden::D(5002, 0), Golden::T(5000, "http://media/a.mp4"), Golden::T(200, "two"),
                 Golden::T(209, "four")});
  r.text5 = "";
  EXPECT_EQ(factory_->CreateNewTaskDownloadMediaContent(r, task), kBadArg);
  EXPECT_TRUE(Exists(2, "delete"));
}

TEST_F(FactoryFixture, DiscCopy) {
  obr::ObrTaskContextTesvinBdCopy c;
  c.m_contentId.Assign(kContentId);
  c.m_size = 5000000000ULL;
  c.m_sourcePath = "/mnt/disc/app.pkg";
  c.m_destinationPath = "/user/app/ABCD12345/app.pkg";
  c.m_bitmapPath = "/user/app/ABCD12345/app.pbm";
  c.m_bdCopyBitmapPath = "/user/app/ABCD12345/bdcopy.pbm";
  c.m_locusList = {2, 2, 2};
  c.m_scenarioToDos = {{1, 2, 0}, {0x102, 3, 0}};
  ObrTask* task = nullptr;
  ASSERT_EQ(factory_->CreateNewTaskTesvinBdCopy(c, task), 0);
  Own(task);
  EXPECT_EQ(task->getType(), ObrTask::kTypeTesvin);
  EXPECT_FALSE(task->CanPostpone());  // the disc-copy kind
  ExpectKeys(1, {Golden::W(100, 3),
                 Golden::W(107, 6),
                 Golden::W(101, 1),
                 Golden::W(120, 1),
                 Golden::W(102, 0),
                 Golden::W(104, 0),
                 Golden::D(108, 0),
                 Golden::W(109, 0),
                 Golden::D(118, Now()),
                 Golden::W(400, 1),
                 Golden::T(116, kContentId),
                 Golden::T(124, kTitleId),
                 Golden::W(410, 1),
                 Golden::T(405, "\x02\x02\x02"),
                 Golden::D(403, ~0ULL),
                 Golden::T(401, std::string("\x01\x00\x02\x00\x02\x01\x03\x00", 8)),
                 Golden::W(500, 1),
                 Golden::W(501, 0),
                 Golden::D(5002, 5000000000ULL),
                 Golden::T(5000, "/mnt/disc/app.pkg"),
                 Golden::T(5001, "/user/app/ABCD12345/app.pkg"),
                 Golden::T(5009, "/user/app/ABCD12345/bdcopy.pbm"),
                 Golden::T(5010, "")});
}

TEST_F(FactoryFixture, TesvinFromADownloadTask) {
  WriteTask(20, DownloadForTesvin());
  ObrTask* task = nullptr;
  ASSERT_EQ(factory_->CreateNewTaskTesvin(20, task), 0);
  Own(task);
  EXPECT_EQ(task->getTaskId(), 1);
  EXPECT_EQ(task->getType(), ObrTask::kTypeTesvin);
  EXPECT_EQ(static_cast<obr::ObrTaskTesvin*>(task)->getTesvinType(), obr::OBR_TESVIN_TYPE_NETWORK);
  ExpectKeys(1, {Golden::W(100, 3),
                 Golden::W(107, 6),
                 Golden::W(101, 1),
                 Golden::W(120, 1),
                 Golden::W(102, 0),
                 Golden::W(104, 0),
                 Golden::D(108, 0),
                 Golden::W(109, 0),
                 Golden::D(118, Now()),
                 Golden::W(400, 1),
                 Golden::T(116, kContentId),
                 Golden::T(124, kTitleId),
                 Golden::W(410, 2),
                 Golden::W(117, 9),
                 Golden::T(402, "scenario"),
                 Golden::D(403, 0x30),
                 Golden::T(405, "\x01\x02"),
                 Golden::T(404, "\x01\x02"),
                 Golden::W(112, 0),
                 Golden::T(133, "q=1"),
                 Golden::T(5008, "{\"m\":0}"),
                 Golden::T(5001, "/user/app/ABCD12345/a.pkg"),
                 Golden::T(5000, "http://c/a.pkg"),
                 Golden::T(5040, "{\"m\":1}"),
                 Golden::T(5033, "/user/app/ABCD12345/b.pkg"),
                 Golden::T(5032, "http://c/b.pkg"),
                 Golden::W(500, 2)});
}

TEST_F(FactoryFixture, TesvinFromIncompleteDownloadTasks) {
  // From USB storage, without a scenario id: a local package, and an empty scenario id.
  Keys local = Without(Without(DownloadForTesvin(), 402), 133);
  for (Key& k : local)
    if (k.key == 112) k.number = 2;
  WriteTask(20, local);
  ObrTask* task = nullptr;
  ASSERT_EQ(factory_->CreateNewTaskTesvin(20, task), 0);
  Own(task);
  EXPECT_EQ(static_cast<obr::ObrTaskTesvin*>(task)->getTesvinType(), obr::OBR_TESVIN_TYPE_LOCAL);
  Goldens keys = Stored(1);
  EXPECT_EQ(keys.at(402), Golden::T(402, ""));
  EXPECT_EQ(keys.count(133), 0u);

  // Without a language mask the registration fails and its folder is marked.
  WriteTask(20, Without(DownloadForTesvin(), 403));
  EXPECT_EQ(factory_->CreateNewTaskTesvin(20, task), int32_t(0x80990020u));
  EXPECT_TRUE(Exists(2, "delete"));

  // Refused before an id is taken: task -1, a task without a database, the emulated file system.
  EXPECT_EQ(factory_->CreateNewTaskTesvin(-1, task), int32_t(0x80B20004u));
  EXPECT_LT(factory_->CreateNewTaskTesvin(77, task), 0);
  obr::ObrTaskContextTesvinWithEmuFs emu;
  EXPECT_EQ(factory_->CreateNewTaskTesvinWithEmufs(emu, task), int32_t(0x80B2000Eu));
  EXPECT_EQ(factory_->getNextTaskId(), 3);
  EXPECT_FALSE(std::filesystem::exists(root_.Path(Folder(3))));
}

// ---------------------------------------------------------------------------------------------
// Uploads.

TEST_F(FactoryFixture, UploadActualPaths) {
  struct Case {
    QuvPyrkTaskSubType subType;
    const char* path;
    const char* actual;  // null: refused
  };
  const Case cases[] = {
      {QUV_PYRK_TASK_SUB_TYPE_UPLOAD_1, "/av_contents/photo/a.jpg",
       "/user/av_contents/photo/a.jpg"},
      {QUV_PYRK_TASK_SUB_TYPE_UPLOAD_3, "/user/av_contents/video//b.mp4",
       "/user/av_contents/video/b.mp4"},
      {QUV_PYRK_TASK_SUB_TYPE_UPLOAD_1, "/av_contents/../etc/passwd", nullptr},
      {QUV_PYRK_TASK_SUB_TYPE_UPLOAD_1, "/user/av_contents/../../etc/passwd", nullptr},
      {QUV_PYRK_TASK_SUB_TYPE_UPLOAD_1, "/../../av_contents/a", nullptr},
      {QUV_PYRK_TASK_SUB_TYPE_UPLOAD_1, "/user/home/a.jpg", nullptr},
      // A relative path reads as one from the root.
      {QUV_PYRK_TASK_SUB_TYPE_UPLOAD_1, "av_contents/a.jpg", "/user/av_contents/a.jpg"},
      {QUV_PYRK_TASK_SUB_TYPE_UPLOAD_1, "/av_contents/", nullptr},
      {QUV_PYRK_TASK_SUB_TYPE_UPLOAD_SAVEDATA, "/user/home/1/save", "/user/home/1/save"},
      {QUV_PYRK_TASK_SUB_TYPE_UPLOAD_SAVEDATA, "/user/home/", nullptr},
      {QUV_PYRK_TASK_SUB_TYPE_UPLOAD_SAVEDATA, "/user/home/../pyrk/task", nullptr},
      {QUV_PYRK_TASK_SUB_TYPE_UPLOAD_SAVEDATA, "/av_contents/a.jpg", nullptr},
      {QUV_PYRK_TASK_SUB_TYPE_UPLOAD_CRASHREPORT, "/user/data/quv_coredumps/c1",
       "/user/data/quv_coredumps/c1"},
      {QUV_PYRK_TASK_SUB_TYPE_UPLOAD_CRASHREPORT, "/user/data/quv_coredumps", nullptr},
      {QUV_PYRK_TASK_SUB_TYPE_UPLOAD_CRASHREPORT, "/user/home/1/c1", nullptr},
      {QUV_PYRK_TASK_SUB_TYPE_GAME, "/av_contents/a.jpg", nullptr},
      {QUV_PYRK_TASK_SUB_TYPE_UPLOAD_1, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path ? c.path : "(null)");
    obr::obrstring out = "untouched";
    int rc = ObrTaskFactory::toActualPath(c.subType, c.path, out);
    if (c.actual) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(out, c.actual);
    } else {
      EXPECT_EQ(rc, kBadArg);
      EXPECT_EQ(out, "untouched");
    }
  }
}

TEST_F(FactoryFixture, UploadOfAMediaFile) {
  root_.WriteFile("/user/av_contents/photo/a.jpg", std::string(1234, 'j'));
  root_.WriteFile("/user/av_contents/photo/a.json", "{\"caption\":\"x\"}");
  factorytest::UploadRecord u;
  ObrTask* task = nullptr;
  ASSERT_EQ(factory_->CreateNewTaskUpload(u.record, task), 0);
  Own(task);
  EXPECT_EQ(task->getType(), ObrTask::kTypeUpload);
  EXPECT_EQ(task->getExtParam(), 1);
  ExpectKeys(1, {Golden::W(130, 1),
                 Golden::W(100, 2),
                 Golden::W(107, 1),
                 Golden::W(101, 1),
                 Golden::W(120, 1),
                 Golden::W(102, 0),
                 Golden::W(104, 0),
                 Golden::D(108, 0),
                 Golden::W(109, 0),
                 Golden::D(118, Now()),
                 Golden::T(105, "Holiday"),
                 Golden::W(300, 1),
                 Golden::W(500, 1),
                 Golden::T(303, "image/jpeg"),
                 Golden::W(115, 1),
                 Golden::D(5003, 0),
                 Golden::W(501, 0),
                 Golden::W(117, 4),
                 Golden::T(106, "/av_contents/photo/icon.png"),
                 Golden::D(5002, 1234),
                 Golden::T(5000, "/av_contents/photo/a.jpg"),
                 Golden::D(123, 1234),
                 Golden::T(302, "upload_param.json")});
  // The metadata file lay on the hard disk: it is moved into the task folder.
  EXPECT_EQ(File(1, "upload_param.json"), "{\"caption\":\"x\"}");
  EXPECT_FALSE(std::filesystem::exists(root_.Path("/user/av_contents/photo/a.json")));
  EXPECT_TRUE(std::filesystem::exists(root_.Path("/user/av_contents/photo/a.jpg")));
}

TEST_F(FactoryFixture, UploadRefusals) {
  root_.WriteFile("/user/av_contents/photo/a.jpg", "jpeg");
  struct Case {
    const char* name;
    void (*change)(factorytest::UploadRecord&);
  };
  const Case cases[] = {
      {"sub type 2", [](factorytest::UploadRecord& u) { u.record.subType = 2; }},
      {"service type 4", [](factorytest::UploadRecord& u) { u.record.serviceType = 4; }},
      {"two items", [](factorytest::UploadRecord& u) { u.record.itemCount = 2; }},
      {"null item path", [](factorytest::UploadRecord& u) { u.item.path = nullptr; }},
      {"item outside the media", [](factorytest::UploadRecord& u) { u.item.path = "/etc/passwd"; }},
      {"no metadata", [](factorytest::UploadRecord& u) { u.record.metadataPath = nullptr; }},
      {"empty metadata", [](factorytest::UploadRecord& u) { u.record.metadataPath = ""; }},
      {"metadata outside the media",
       [](factorytest::UploadRecord& u) { u.record.metadataPath = "/user/pyrk/x.json"; }},
      // Size 0 and no file to measure: the size would be stored as all ones.
      {"unreadable size", [](factorytest::UploadRecord& u) { u.item.path = "/av_contents/b.jpg"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root_.WriteFile("/user/av_contents/photo/a.json", "{}");
    factorytest::UploadRecord u;
    c.change(u);
    const int id = factory_->getNextTaskId();
    ObrTask* task = nullptr;
    EXPECT_EQ(factory_->CreateNewTaskUpload(u.record, task), kBadArg);
    EXPECT_EQ(task, nullptr);
    EXPECT_TRUE(Exists(id, "delete"));
  }
  // A missing metadata file is the move's failure.
  std::filesystem::remove(root_.Path("/user/av_contents/photo/a.json"));
  factorytest::UploadRecord u;
  ObrTask* task = nullptr;
  EXPECT_EQ(factory_->CreateNewTaskUpload(u.record, task), int32_t(0x80AF5022u));
}

TEST_F(FactoryFixture, UploadOfSaveDataAndCrashReports) {
  root_.WriteFile("/user/home/00000004/save", "save");
  root_.WriteFile("/user/home/00000004/meta.json", "{}");
  root_.WriteFile("/user/home/00000004/icon.png", "png");
  factorytest::UploadRecord u;
  u.record.subType = QUV_PYRK_TASK_SUB_TYPE_UPLOAD_SAVEDATA;
  u.record.serviceType = 0;
  u.record.iconPath = "/user/home/00000004/icon.png";
  u.record.metadataPath = "/user/home/00000004/meta.json";
  u.item.path = "/user/home/00000004/save";
  u.item.size = 77;
  u.record.totalSize = 0;
  ObrTask* task = nullptr;
  ASSERT_EQ(factory_->CreateNewTaskUpload(u.record, task), 0);
  Own(task);
  Goldens keys = Stored(1);
  EXPECT_EQ(keys.at(106).text, "/user/pyrk/task/00000001/icon.dat");
  EXPECT_EQ(keys.at(5000).text, "/user/pyrk/task/00000001/savdata.dat");
  EXPECT_EQ(keys.at(5002), Golden::D(5002, 77));
  EXPECT_EQ(keys.at(123), Golden::D(123, 77));
  EXPECT_EQ(keys.at(300), Golden::W(300, 0));
  EXPECT_EQ(File(1, "savdata.dat"), "save");
  EXPECT_EQ(File(1, "icon.dat"), "png");
  EXPECT_EQ(File(1, "upload_param.json"), "{}");
  EXPECT_FALSE(std::filesystem::exists(root_.Path("/user/home/00000004/save")));

  // A crash report of size 0 keeps 0: it is measured when it is sent.
  root_.WriteFile("/user/data/quv_coredumps/core1", "core");
  root_.WriteFile("/user/data/quv_coredumps/core1.json", "{}");
  u = factorytest::UploadRecord();
  u.record.subType = QUV_PYRK_TASK_SUB_TYPE_UPLOAD_CRASHREPORT;
  u.record.serviceType = 9;  // not checked for reports
  u.record.iconPath = "/elsewhere/icon.png";
  u.record.metadataPath = "/user/data/quv_coredumps/core1.json";
  u.item.path = "/user/data/quv_coredumps/core1";
  u.item.size = 0;
  ASSERT_EQ(factory_->CreateNewTaskUpload(u.record, task), 0);
  Own(task);
  keys = Stored(2);
  EXPECT_EQ(keys.at(5000).text, "/user/pyrk/task/00000002/crashreport");
  EXPECT_EQ(keys.at(5002), Golden::D(5002, 0));
  EXPECT_EQ(keys.at(106).text, "/elsewhere/icon.png");  // stored as given: nothing reads it
  EXPECT_EQ(File(2, "crashreport"), "core");
}

TEST_F(FactoryFixture, RefusedUploadMovesNothing) {
  // Whatever refuses a save-data upload is found before its icon or data leave their folder.
  root_.WriteFile("/user/home/00000004/save", "save");
  root_.WriteFile("/user/home/00000004/icon.png", "png");
  root_.WriteFile("/user/home/00000004/meta.json", "{}");
  struct Case {
    const char* metadata;
    const char* item;
    int32_t rc;
  };
  const Case cases[] = {
      {"/user/av_contents/meta.json", "/user/home/00000004/save", kBadArg},  // outside the home
      {"/user/home/00000004/missing.json", "/user/home/00000004/save", int32_t(0x80AF5022u)},
      {"/user/home/00000004/meta.json", "/user/home/00000004/missing", int32_t(0x80AF5022u)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metadata);
    factorytest::UploadRecord u;
    u.record.subType = QUV_PYRK_TASK_SUB_TYPE_UPLOAD_SAVEDATA;
    u.record.iconPath = "/user/home/00000004/icon.png";
    u.record.metadataPath = c.metadata;
    u.item.path = c.item;
    u.item.size = 4;
    ObrTask* task = nullptr;
    EXPECT_EQ(factory_->CreateNewTaskUpload(u.record, task), c.rc);
    EXPECT_EQ(root_.ReadFile("/user/home/00000004/save"), "save");
    EXPECT_EQ(root_.ReadFile("/user/home/00000004/icon.png"), "png");
    EXPECT_EQ(root_.ReadFile("/user/home/00000004/meta.json"), "{}");
  }
}

// User 4's save-data upload naming what is not a regular file of user 4's own home: refused,
// and nothing anywhere moved or changed (the upload would move it into the task folder, and the
// task's removal delete it).
TEST_F(FactoryFixture, UploadOfAnotherUsersFilesMovesNothing) {
  quvtest::PlantedTargets outside;
  const std::string host = outside.File("host.bin", "a host file");
  root_.WriteFile("/user/home/00000004/meta.json", "{}");
  root_.WriteFile("/user/home/00000004/save", "mine");
  root_.WriteFile("/user/home/00000002/qon/account.dat", "user 2's credentials", 0600);
  root_.WriteFile("/user/home/00000002/save", "user 2's save data");
  ASSERT_EQ(::link(root_.Path("/user/home/00000002/save").c_str(),
                   root_.Path("/user/home/00000004/hard").c_str()),
            0);
  quvtest::PlantLink(root_.Path("/user/home/00000004/link"),
                     root_.Path("/user/home/00000002/save"));
  quvtest::PlantLink(root_.Path("/user/home/00000004/host"), outside.dir());
  quvtest::PlantLink(root_.Path("/user/home/00000004/other"), root_.Path("/user/home/00000002"));
  root_.MakeDir("/user/home/00000004/folder/inner");
  root_.WriteFile("/user/home/00000004/folder/inner/f", "in a folder");
  struct Case {
    const char* what;
    const char* item;
    const char* metadata;
    int32_t rc;
  };
  const Case cases[] = {
      {"another user's file", "/user/home/00000002/save", nullptr, kBadArg},
      {"another user's credentials", "/user/home/00000002/qon/account.dat", nullptr, kBadArg},
      {"another user's home", "/user/home/00000002", nullptr, kBadArg},
      {"through the parent", "/user/home/00000004/../00000002/save", nullptr, kBadArg},
      {"a folder of its own", "/user/home/00000004/folder", nullptr, kBadArg},
      {"a link", "/user/home/00000004/link", nullptr, kBadArg},
      {"a second name of another file", "/user/home/00000004/hard", nullptr, kBadArg},
      {"a path through a folder link", "/user/home/00000004/other/save", nullptr, kBadArg},
      {"a host file through a folder link", "/user/home/00000004/host/host.bin", nullptr, kBadArg},
      {"metadata of another user", "/user/home/00000004/save", "/user/home/00000002/save", kBadArg},
      {"metadata through a link", "/user/home/00000004/save", "/user/home/00000004/link", kBadArg},
  };
  root_.MakeDir("/user/data/quv_coredumps");
  const std::string before = quvtest::Capture("cd " + root_.dir() + " && find . | sort");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    factorytest::UploadRecord u;
    u.record.subType = QUV_PYRK_TASK_SUB_TYPE_UPLOAD_SAVEDATA;
    u.record.iconPath = nullptr;
    u.record.metadataPath = c.metadata ? c.metadata : "/user/home/00000004/meta.json";
    u.item.path = c.item;
    u.item.size = 4;
    ObrTask* task = nullptr;
    EXPECT_EQ(factory_->CreateNewTaskUpload(u.record, task), c.rc);
    EXPECT_EQ(task, nullptr);
  }
  // A crash report must be a regular file of the crash-report folder itself.
  quvtest::PlantLink(root_.Path("/user/data/quv_coredumps/core"),
                     root_.Path("/user/home/00000002/save"));
  root_.WriteFile("/user/data/quv_coredumps/core.json", "{}");
  factorytest::UploadRecord report;
  report.record.subType = QUV_PYRK_TASK_SUB_TYPE_UPLOAD_CRASHREPORT;
  report.record.metadataPath = "/user/data/quv_coredumps/core.json";
  report.item.path = "/user/data/quv_coredumps/core";
  ObrTask* refused = nullptr;
  EXPECT_EQ(factory_->CreateNewTaskUpload(report.record, refused), kBadArg);
  std::filesystem::remove(root_.Path("/user/data/quv_coredumps/core"));
  std::filesystem::remove(root_.Path("/user/data/quv_coredumps/core.json"));
  // Nothing of the homes moved (only the refused tasks' folders appeared).
  std::string after =
      quvtest::Capture("cd " + root_.dir() + " && find . | grep -v '^./user/pyrk' | sort");
  std::string expected;
  for (size_t at = 0; at < before.size();) {
    size_t end = before.find('\n', at);
    std::string line = before.substr(at, end - at + 1);
    if (line.rfind("./user/pyrk", 0) != 0) expected += line;
    at = end + 1;
  }
  EXPECT_EQ(after, expected);
  EXPECT_EQ(root_.ReadFile("/user/home/00000002/save"), "user 2's save data");
  EXPECT_EQ(root_.ReadFile("/user/home/00000002/qon/account.dat"), "user 2's credentials");
  EXPECT_EQ(outside.Changes(), "");
  // Its own regular file is brought in.
  factorytest::UploadRecord u;
  u.record.subType = QUV_PYRK_TASK_SUB_TYPE_UPLOAD_SAVEDATA;
  u.record.iconPath = nullptr;
  u.record.metadataPath = "/user/home/00000004/meta.json";
  u.item.path = "/user/home/00000004/save";
  ObrTask* task = nullptr;
  const int id = factory_->getNextTaskId();
  ASSERT_EQ(factory_->CreateNewTaskUpload(u.record, task), 0);
  Own(task);
  EXPECT_EQ(File(id, "savdata.dat"), "mine");
}

// Save data and crash reports are moved out of the caller's folder, so in a folder that is not the
// service's own only a file of its own goes: with the homes' and the crash reports' folders
// shared (root's, 01777), another user's file in a folder of that user's (0755, which only they
// may write, so nobody else could move the file out) is refused with 0x80020001 and a line naming
// it, whether it is the item or the metadata, and keeps its place, owner and bytes; nothing else
// moves. The service's own files in the shared folders themselves are brought in as before.
TEST_F(FactoryFixture, UploadOfAFileInAnotherUsersFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  constexpr uid_t kUser = quvtest::kOtherUser;
  constexpr int32_t kRefused = int32_t(0x80020001u);
  for (const char* shared : {"/user/home", "/user/data/quv_coredumps"}) {
    root_.MakeDir(shared);
    ASSERT_EQ(::chmod(root_.Path(shared).c_str(), 01777), 0);
  }
  // B's folders, with B's files, and files of the service's own beside them.
  auto users = [&](const std::string& path) {
    root_.WriteFile(path, "B's bytes of " + path, 0644);
    ASSERT_EQ(::chown(root_.Path(path).c_str(), kUser, kUser), 0);
  };
  for (const char* folder : {"/user/home/00000004", "/user/data/quv_coredumps/bsub"}) {
    root_.MakeDir(folder);
    ASSERT_EQ(::chown(root_.Path(folder).c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chmod(root_.Path(folder).c_str(), 0755), 0);
  }
  const std::vector<std::string> bs = {"/user/home/00000004/save", "/user/home/00000004/meta.json",
                                       "/user/data/quv_coredumps/bsub/core.b",
                                       "/user/data/quv_coredumps/bsub/core.json"};
  for (const std::string& path : bs) users(path);
  root_.WriteFile("/user/data/quv_coredumps/own.json", "{}");
  root_.WriteFile("/user/data/quv_coredumps/own.core", "own core");

  struct Case {
    const char* what;
    QuvPyrkTaskSubType subType;
    const char* item;
    const char* metadata;
    const char* refused;  // the path the line names
  };
  const Case cases[] = {
      {"save data in B's home", QUV_PYRK_TASK_SUB_TYPE_UPLOAD_SAVEDATA, "/user/home/00000004/save",
       "/user/home/00000004/meta.json", "/user/home/00000004/meta.json"},
      {"a crash report in B's folder", QUV_PYRK_TASK_SUB_TYPE_UPLOAD_CRASHREPORT,
       "/user/data/quv_coredumps/bsub/core.b", "/user/data/quv_coredumps/own.json",
       "/user/data/quv_coredumps/bsub/core.b"},
      {"a crash report's metadata in B's folder", QUV_PYRK_TASK_SUB_TYPE_UPLOAD_CRASHREPORT,
       "/user/data/quv_coredumps/own.core", "/user/data/quv_coredumps/bsub/core.json",
       "/user/data/quv_coredumps/bsub/core.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quvtest::LogCapture log;
    factorytest::UploadRecord u;
    u.record.subType = c.subType;
    u.record.iconPath = nullptr;
    u.record.metadataPath = c.metadata;
    u.record.userId = 4;
    u.item.path = c.item;
    u.item.size = 4;
    ObrTask* task = nullptr;
    EXPECT_EQ(factory_->CreateNewTaskUpload(u.record, task), kRefused);
    EXPECT_EQ(task, nullptr);
    EXPECT_TRUE(log.Contains(std::string("file ") + c.refused + " refused: another user owns it"))
        << log.Text();
    for (const std::string& path : bs) {
      struct stat st {};
      ASSERT_EQ(::lstat(root_.Path(path).c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_uid, kUser) << path;
      EXPECT_EQ(root_.ReadFile(path), "B's bytes of " + path);
    }
    EXPECT_EQ(root_.ReadFile("/user/data/quv_coredumps/own.core"), "own core");
    EXPECT_EQ(root_.ReadFile("/user/data/quv_coredumps/own.json"), "{}");
  }
  // The service's own crash report in the shared folder itself.
  factorytest::UploadRecord u;
  u.record.subType = QUV_PYRK_TASK_SUB_TYPE_UPLOAD_CRASHREPORT;
  u.record.metadataPath = "/user/data/quv_coredumps/own.json";
  u.item.path = "/user/data/quv_coredumps/own.core";
  const int id = factory_->getNextTaskId();
  ObrTask* task = nullptr;
  ASSERT_EQ(factory_->CreateNewTaskUpload(u.record, task), 0);
  Own(task);
  EXPECT_EQ(File(id, "crashreport"), "own core");
  EXPECT_FALSE(std::filesystem::exists(root_.Path("/user/data/quv_coredumps/own.core")));
}

// The paths of an upload are the caller's to name, in folders where a user may plant a link to a
// file only root may read (12,345 bytes of it). What a link leads to is never measured nor looked
// for: an item of size 0 is measured as the act will read it (a link, a FIFO or a folder is
// refused), and a link gets one answer whether its target exists or not. An item whose size the
// caller gives is stored with that size, unmeasured (the act refuses the link when it reads).
TEST_F(FactoryFixture, UploadPathsThroughALinkTellNothingOfTheirTargets) {
  constexpr int32_t kLink = int32_t(0x8002003Eu);
  quvtest::PlantedTargets outside;
  const std::string secret = outside.File("secret", std::string(12345, 's'));
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const std::string nothing = outside.dir() + "/nothing";
  root_.WriteFile("/user/av_contents/real.jpg", std::string(777, 'r'));
  quvtest::PlantLink(root_.Path("/user/av_contents/photo.jpg"), secret);
  quvtest::PlantLink(root_.Path("/user/av_contents/gone.jpg"), nothing);
  quvtest::PlantLink(root_.Path("/user/av_contents/linked"), outside.dir());
  quvtest::PlantLink(root_.Path("/user/av_contents/meta-secret.json"), secret);
  quvtest::PlantLink(root_.Path("/user/av_contents/meta-nothing.json"), nothing);
  ASSERT_EQ(::mkfifo(root_.Path("/user/av_contents/fifo.jpg").c_str(), 0666), 0);
  root_.MakeDir("/user/av_contents/folder.jpg");
  root_.WriteFile("/user/home/00000004/meta.json", "{}");
  quvtest::PlantLink(root_.Path("/user/home/00000004/secret"), secret);
  quvtest::PlantLink(root_.Path("/user/home/00000004/nothing"), nothing);
  struct Case {
    const char* what;
    QuvPyrkTaskSubType subType;
    const char* item;
    uint64_t size;         // as the caller gives it
    const char* metadata;  // null: a file of the caller's own
    int32_t rc;
    uint64_t stored;  // key 5002 of a registered task
  } cases[] = {
      {"a regular file", QUV_PYRK_TASK_SUB_TYPE_UPLOAD_1, "/user/av_contents/real.jpg", 0, nullptr,
       0, 777},
      {"a link to root's file", QUV_PYRK_TASK_SUB_TYPE_UPLOAD_1, "/user/av_contents/photo.jpg", 0,
       nullptr, kBadArg, 0},
      {"a link to nothing", QUV_PYRK_TASK_SUB_TYPE_UPLOAD_3, "/av_contents/gone.jpg", 0, nullptr,
       kBadArg, 0},
      {"through a folder link", QUV_PYRK_TASK_SUB_TYPE_UPLOAD_1, "/av_contents/linked/secret", 0,
       nullptr, kBadArg, 0},
      {"a FIFO", QUV_PYRK_TASK_SUB_TYPE_UPLOAD_1, "/av_contents/fifo.jpg", 0, nullptr, kBadArg, 0},
      {"a folder", QUV_PYRK_TASK_SUB_TYPE_UPLOAD_1, "/av_contents/folder.jpg", 0, nullptr, kBadArg,
       0},
      {"a link with its size given", QUV_PYRK_TASK_SUB_TYPE_UPLOAD_1, "/av_contents/photo.jpg", 5,
       nullptr, 0, 5},
      {"metadata a link to root's file", QUV_PYRK_TASK_SUB_TYPE_UPLOAD_1, "/av_contents/real.jpg",
       0, "/av_contents/meta-secret.json", kLink, 0},
      {"metadata a link to nothing", QUV_PYRK_TASK_SUB_TYPE_UPLOAD_1, "/av_contents/real.jpg", 0,
       "/av_contents/meta-nothing.json", kLink, 0},
      {"save data a link to root's file", QUV_PYRK_TASK_SUB_TYPE_UPLOAD_SAVEDATA,
       "/user/home/00000004/secret", 4, "/user/home/00000004/meta.json", kBadArg, 0},
      {"save data a link to nothing", QUV_PYRK_TASK_SUB_TYPE_UPLOAD_SAVEDATA,
       "/user/home/00000004/nothing", 4, "/user/home/00000004/meta.json", kBadArg, 0},
  };
  quvtest::HangGuard guard("an upload item that is a FIFO");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    root_.WriteFile("/user/av_contents/a.json", "{}");
    factorytest::UploadRecord u;
    u.record.subType = c.subType;
    u.record.iconPath = nullptr;
    u.record.metadataPath = c.metadata ? c.metadata : "/av_contents/a.json";
    u.item.path = c.item;
    u.item.size = c.size;
    const int id = factory_->getNextTaskId();
    ObrTask* task = nullptr;
    const int rc = factory_->CreateNewTaskUpload(u.record, task);
    EXPECT_EQ(rc, c.rc);
    if (rc != 0) {
      EXPECT_EQ(task, nullptr);
      EXPECT_TRUE(Exists(id, "delete"));
      continue;
    }
    Own(task);
    Goldens keys = Stored(id);
    EXPECT_EQ(keys.at(5002), Golden::D(5002, c.stored));
    EXPECT_EQ(keys.at(123), Golden::D(123, c.stored));
  }
  EXPECT_EQ(outside.Changes(), "");
  EXPECT_TRUE(std::filesystem::is_symlink(root_.Path("/user/av_contents/meta-secret.json")));
}

TEST_F(FactoryFixture, UploadIconsOfSaveData) {
  // Whatever goes wrong with the icon leaves the task without one, and the file where it was.
  root_.WriteFile("/user/app/icon.png", "png");
  root_.MakeDir("/user/home/00000004/icondir");
  struct Case {
    const char* icon;
    const char* stays;  // the file that must not have moved, if any
  };
  const Case cases[] = {
      {"/user/app/icon.png", "/user/app/icon.png"},  // outside the home folders
      {"/user/home/00000004/../../app/icon.png", "/user/app/icon.png"},
      {"/user/home/00000004/icondir", "/user/home/00000004/icondir"},  // not a file
      {"/user/home/00000004/missing.png", nullptr},
  };
  int id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.icon);
    root_.WriteFile("/user/home/00000004/save", "save");
    root_.WriteFile("/user/home/00000004/meta.json", "{}");
    factorytest::UploadRecord u;
    u.record.subType = QUV_PYRK_TASK_SUB_TYPE_UPLOAD_SAVEDATA;
    u.record.iconPath = c.icon;
    u.record.metadataPath = "/user/home/00000004/meta.json";
    u.item.path = "/user/home/00000004/save";
    ObrTask* task = nullptr;
    ASSERT_EQ(factory_->CreateNewTaskUpload(u.record, task), 0);
    Own(task);
    EXPECT_EQ(Stored(id).at(106), Golden::T(106, ""));
    EXPECT_FALSE(Exists(id, "icon.dat"));
    if (c.stays) {
      EXPECT_TRUE(std::filesystem::exists(root_.Path(c.stays)));
    }
    ++id;
  }
}

// ---------------------------------------------------------------------------------------------
// What a copy of a registration's database must hold to count as whole.

// The copy's chunk ends: the sizes of its prefixes that end between two chunks, from the header
// word alone to the whole copy.
std::vector<size_t> ChunkEnds(const std::string& copy) {
  std::vector<size_t> ends;
  size_t at = obr::kObrParamHeaderSize;
  while (at <= copy.size()) {
    ends.push_back(at);
    if (at + obr::kObrParamChunkHeaderSize > copy.size()) break;
    uint32_t capacity = 0;
    std::memcpy(&capacity, copy.data() + at + 4, 4);
    at += obr::kObrParamChunkHeaderSize + capacity;
  }
  return ends;
}

std::set<uint32_t> KeysOf(const std::string& copy) {
  std::set<uint32_t> keys;
  for (size_t at = obr::kObrParamHeaderSize; at + obr::kObrParamChunkHeaderSize <= copy.size();) {
    uint32_t key = 0, capacity = 0;
    std::memcpy(&key, copy.data() + at, 4);
    std::memcpy(&capacity, copy.data() + at + 4, 4);
    keys.insert(key);
    at += obr::kObrParamChunkHeaderSize + capacity;
  }
  return keys;
}

bool Holds(const std::string& copy) {
  return ObrTaskFactory::HoldsRegistration(
      obr::ObrParamView(reinterpret_cast<const unsigned char*>(copy.data()), copy.size()));
}

// Every kind of registration, its database cut at the end of each chunk: the copy holds its
// registration exactly when it holds every key the registration wrote, but for those that the
// record gave by choice. So a copy cut before an item's keys, or before the item count, does
// not; nor does one whose current item comes after an item without its size.
TEST_F(FactoryFixture, ACopyHoldsItsRegistrationOnlyWithEveryKeyItWrote) {
  root_.MakeDir("/update");
  root_.WriteFile("/user/av_contents/photo/a.jpg", std::string(1234, 'j'));
  root_.WriteFile("/user/av_contents/photo/a.json", "{}");
  WriteTask(20, DownloadForTesvin());
  obr::ObrTaskContextPkg package = PackageContext();
  package.m_userId = factorytest::kUser;  // the query, key 133, is stored
  obr::ObrTaskContextGameAc addOn;
  addOn.m_contentId.Assign(kContentId);
  addOn.m_contentUrl = "https://cdn.example/ac.pkg";
  obr::ObrTaskContextGamePatch patch;
  patch.m_contentId.Assign(kContentId);
  patch.m_patchVersion.Assign("01.02");
  for (const char* url : {"http://p/1.pkg", "http://p/2.pkg", "http://p/3.pkg"}) {
    patch.m_urls.push_back(url);
  }
  factorytest::DakRecord image;
  image.record.title = "System software";
  image.record.iconPath = "/user/icon.png";
  const QuvPyrkDownloadMediaContentParam media{"http://media/a.mp4", "two", "three", "four",
                                               "five"};
  obr::ObrTaskContextTesvinBdCopy discCopy;
  discCopy.m_contentId.Assign(kContentId);
  discCopy.m_size = 5000;
  discCopy.m_sourcePath = "/mnt/disc/app.pkg";
  discCopy.m_destinationPath = "/user/app/ABCD12345/app.pkg";
  discCopy.m_bdCopyBitmapPath = "/user/app/ABCD12345/bdcopy.pbm";
  discCopy.m_locusList = {2, 2};
  discCopy.m_scenarioToDos = {{1, 2, 0}};
  factorytest::UploadRecord upload;

  struct Case {
    const char* what;
    std::function<int(ObrTask*&)> create;
    std::set<uint32_t> optional;  // keys written only when the record gives them
  } cases[] = {
      {"package",
       [&](ObrTask*& t) { return factory_->CreateNewTaskDownloadPkg(package, t); },
       {133}},
      {"add-on",
       [&](ObrTask*& t) { return factory_->CreateNewTaskDownloadGameAc(addOn, t); },
       {133}},
      {"patch",
       [&](ObrTask*& t) { return factory_->CreateNewTaskDownloadGamePatch(patch, t); },
       {133}},
      {"image",
       [&](ObrTask*& t) { return factory_->CreateNewTaskDownloadDak(image.record, t); },
       {105, 106}},
      {"media",
       [&](ObrTask*& t) { return factory_->CreateNewTaskDownloadMediaContent(media, t); },
       {200, 201, 209}},
      {"disc copy",
       [&](ObrTask*& t) { return factory_->CreateNewTaskTesvinBdCopy(discCopy, t); },
       {}},
      {"Tesvin", [&](ObrTask*& t) { return factory_->CreateNewTaskTesvin(20, t); }, {133}},
      {"upload",
       [&](ObrTask*& t) { return factory_->CreateNewTaskUpload(upload.record, t); },
       {105, 106, 303}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ObrTask* task = nullptr;
    ASSERT_EQ(c.create(task), 0);
    Own(task);
    const int id = task->getTaskId();
    const std::string copy = File(id, Exists(id, "f0.pdb") ? "d1.pdb" : "d0.pdb");
    std::set<uint32_t> wanted = KeysOf(copy);
    for (uint32_t key : c.optional) wanted.erase(key);
    for (size_t end : ChunkEnds(copy)) {
      const std::set<uint32_t> held = KeysOf(copy.substr(0, end));
      const bool all = std::includes(held.begin(), held.end(), wanted.begin(), wanted.end());
      EXPECT_EQ(Holds(copy.substr(0, end)), all) << "cut at " << end << " of " << copy.size();
    }
    EXPECT_TRUE(Holds(copy));
  }

  // A patch whose second item is current: the first one's size, which its act stores as it
  // moves on, must be there too.
  ASSERT_EQ(obr::ObrParamTransaction::set(3, obr::kObrParamItemIndex, 1), 0);
  EXPECT_FALSE(Holds(File(3, Exists(3, "f0.pdb") ? "d1.pdb" : "d0.pdb")));
  ASSERT_EQ(obr::ObrParamTransaction::set(3, obr::ObrParamItemSize(0), 5000ULL), 0);
  EXPECT_TRUE(Holds(File(3, Exists(3, "f0.pdb") ? "d1.pdb" : "d0.pdb")));
}

// ---------------------------------------------------------------------------------------------
// Restores and refusals.

TEST_F(FactoryFixture, RestoreRefusals) {
  quvtest::LogCapture log;
  ObrTask* task = nullptr;

  // Marked deleted: refused before the database is opened (this folder has none).
  root_.MakeDir(Folder(0x2a));
  Write(0x2a, "delete", "");
  EXPECT_EQ(factory_->RestoreTask(0x2a, task, true), kFailed);
  EXPECT_TRUE(log.Contains("[PYRK] ERROR [1017][43]2a\n")) << log.Text();
  EXPECT_EQ(factory_->getNextTaskId(), 1);

  WriteTask(0x2b, With(Image(), {Key::I32(128, 1)}));
  EXPECT_EQ(factory_->RestoreTask(0x2b, task, true), kFailed);
  EXPECT_TRUE(log.Contains("[PYRK] ERROR [1017][55]2b\n")) << log.Text();

  WriteTask(0x2c, With(Without(Image(), 100), {Key::I32(100, 4)}));
  EXPECT_EQ(factory_->RestoreTask(0x2c, task, true), kFailed);
  EXPECT_TRUE(log.Contains("[PYRK] ERROR [1005][134]INTERNAL 64\n")) << log.Text();

  // Key 128 other than 1 does not refuse.
  WriteTask(0x2d, With(Image(), {Key::I32(128, 2)}));
  EXPECT_EQ(RestoreOk(0x2d, false), 0x2d);

  // No database, and a database that the task object refuses.
  root_.MakeDir(Folder(0x2e));
  EXPECT_LT(factory_->RestoreTask(0x2e, task, true), 0);
  WriteTask(0x2f, Without(Image(), 104));
  EXPECT_EQ(factory_->RestoreTask(0x2f, task, true), int32_t(0x80990020u));
  EXPECT_EQ(task, nullptr);
}

TEST_F(FactoryFixture, DeleteTaskFolderMarksAndSyncs) {
  EXPECT_EQ(Register(), 1);
  platform::durable::StartLog();
  EXPECT_EQ(factory_->DeleteTaskFolder(1), 0);
  EXPECT_EQ(factory_->DeleteTaskFolder(1), 0);  // already marked: no error line
  auto calls = platform::durable::StopLog();
  EXPECT_TRUE(Exists(1, "delete"));
  EXPECT_EQ(File(1, "delete"), "");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().step, platform::durable::Step::kSyncDir);
  EXPECT_EQ(calls.front().path, Folder(1));
  // The database stays; the id is not given out again while the folder exists.
  EXPECT_TRUE(Exists(1, "d0.pdb") || Exists(1, "d1.pdb"));
  EXPECT_EQ(factory_->DeleteTaskFolder(99), 0);  // no folder: nothing to do
  EXPECT_FALSE(std::filesystem::exists(root_.Path(Folder(99))));
  factory_->ReassignTaskID();
  EXPECT_EQ(Register(), 2);
}

TEST_F(FactoryFixture, FailedRestoreOfANewTaskMarksItsFolder) {
  // The database disappears between the commit and the restore: every kind of registration that
  // reports a failure must leave its folder marked.
  factorytest::LoseDatabaseAfterCommit(root_);
  ObrTask* task = nullptr;
  obr::ObrTaskContextPkg pkg = PackageContext();
  EXPECT_LT(factory_->CreateNewTaskDownloadPkg(pkg, task), 0);
  EXPECT_TRUE(Exists(1, "delete"));
  obr::ObrTaskContextGamePatch patch;
  patch.m_contentId.Assign(kContentId);
  EXPECT_LT(factory_->CreateNewTaskDownloadGamePatch(patch, task), 0);
  EXPECT_TRUE(Exists(2, "delete"));
  root_.MakeDir("/update");
  EXPECT_LT(factory_->CreateNewTaskDownloadDak(dak_.record, task), 0);
  EXPECT_TRUE(Exists(3, "delete"));
  EXPECT_EQ(task, nullptr);
  factorytest::KeepDatabaseAfterCommit();
}

TEST_F(FactoryFixture, WorkingFolder) {
  quvtest::LogCapture log;
  EXPECT_EQ(ObrTaskFactory::toWorkingFolder(nullptr, "/user/x"), kFailed);
  EXPECT_EQ(ObrTaskFactory::toWorkingFolder("/user/x", nullptr), kFailed);
  EXPECT_TRUE(log.Contains("[PYRK] ERROR [1017][1634]\n")) << log.Text();
  EXPECT_EQ(ObrTaskFactory::toWorkingFolder("/user/missing", "/user/y"), int32_t(0x80AF5022u));

  // Outside the hard disk a file or a folder is copied and stays where it was.
  root_.WriteFile("/mnt/usb/a.txt", "a");
  root_.WriteFile("/mnt/usb/d/b.txt", "b");
  root_.MakeDir("/user/t");
  EXPECT_EQ(ObrTaskFactory::toWorkingFolder("/mnt/usb/a.txt", "/user/t/a"), 0);
  EXPECT_EQ(ObrTaskFactory::toWorkingFolder("/mnt/usb/d", "/user/t/d"), 0);
  EXPECT_EQ(root_.ReadFile("/user/t/a"), "a");
  EXPECT_EQ(root_.ReadFile("/user/t/d/b.txt"), "b");
  EXPECT_EQ(root_.ReadFile("/mnt/usb/a.txt"), "a");
  // On it, moved.
  EXPECT_EQ(ObrTaskFactory::toWorkingFolder("/user/t/a", "/user/t/moved"), 0);
  EXPECT_EQ(root_.ReadFile("/user/t/moved"), "a");
  EXPECT_FALSE(std::filesystem::exists(root_.Path("/user/t/a")));
}

}  // namespace
