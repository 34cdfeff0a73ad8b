// Registrations through the task manager: the record checks, like tasks in the queues, the
// contexts stored for each kind, the storage copy over synthetic package files, the full queue
// and what a restart brings back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/quv_regmgr.h"
#include "core/quv_user_service.h"
#include "core/regmgr_format.h"
#include "platform/statfs.h"
#include "pyrk/base/commerce_test_support.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/service/manager_test_support.h"
#include "pyrk/tasks/factory_test_support.h"
#include "pyrk/tasks/obr_task_result.h"
#include "tests/support/fifo_swap.h"
#include "tests/support/pkg_header.h"
#include "tests/support/planted.h"
#include "tests/support/power_cut.h"
#include "tests/support/temp_root.h"
#include "tools/regwriter.h"

namespace {

using managertest::ManagerFixture;
using obr::ObrTaskDownload;
using obr::ObrTaskManager;
using obr::ObrTaskTesvin;
using tasktest::kContentId;
using tasktest::Key;
using tasktest::Keys;
using tasktest::Package;
using tasktest::With;

constexpr char kOtherContentId[] = "XY0001-EFGH67890_00-FEDCBA9876543210";
constexpr int32_t kAlreadyQueued = int32_t(0x80990015u);
constexpr int32_t kInvalid = int32_t(0x80990004u);
constexpr int32_t kNotSupported = int32_t(0x80990006u);
constexpr int32_t kBadPackage = int32_t(0x80990053u);
constexpr int32_t kNoSpace = int32_t(0x80990039u);
constexpr int32_t kFull = int32_t(0x80990018u);
constexpr int32_t kLinkAtName = int32_t(0x8002003Eu);
constexpr int32_t kNotADirectory = int32_t(0x80020014u);
constexpr int32_t kStateFinished = 3;
// A manifest url that the fake-finalized mode rewrites, and what it becomes.
constexpr char kManifest[] = "http://cdn.example/p/manifest.json";
constexpr char kManifestFinal[] = "http://cdn.example/f/manifest.json";

class RegisterTest : public ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    if (HasFatalFailure()) return;
    WriteRegistry(false);
    ASSERT_EQ(quvUserServiceInitialize(nullptr), 0);
    platform::SetStatFsOverride({4096, 1000000});  // 4,096,000,000 bytes free
    ClearEvents();
  }
  void TearDown() override {
    platform::ClearStatFsOverride();
    quvUserServiceTerminate();
    ManagerFixture::TearDown();
  }
  void WriteRegistry(bool fakeFinalized) {
    quvtools::RegImage image;
    uint64_t account = 1;
    image.entries = {quvtools::IntEntry(0x256E2DC4, 5),
                     quvtools::IntEntry(0x2F447EA1, factorytest::kProductCode),
                     quvtools::IntEntry(0x2A447CA1, factorytest::kUser),
                     quvtools::IntEntry(0x05E1F1A6, fakeFinalized ? 1 : 0),
                     quvtools::StrEntry(0x239D256C, "Alice"),
                     quvtools::StrEntry(0x3D9D276C, "np"),
                     quvtools::BinEntry(0x1AA7692D, std::string(reinterpret_cast<char*>(&account),
                                                                sizeof account))};
    std::string error;
    ASSERT_TRUE(quvtools::WriteRegistry(root_.Path(quv::regmgr::kRegistryPath), image, &error))
        << error;
    ASSERT_EQ(quvRegMgrModuleStart(), 0);
  }

  // A package record with a url under "/mnt/" (no commerce server asked).
  static QuvPyrkDownloadParam Pkg(const char* contentId = kContentId,
                                  const char* url = "/mnt/usb0/a.pkg") {
    return QuvPyrkDownloadParam{factorytest::kUser, 0,       contentId, url,    "A game",
                                "/icon.png",        nullptr, 0,         nullptr};
  }
  // A patch record of the content id with the items' sources.
  struct Patch {
    std::vector<QuvPyrkDownloadItemParam> items;
    QuvPyrkDownloadPatchParam record{};
    Patch(std::vector<const char*> sources, uint32_t type = 0, const char* title = "Patch",
          const char* contentId = kContentId) {
      for (const char* s : sources) items.push_back({s, nullptr, 0, 0, 0});
      record.subType = QUV_PYRK_TASK_SUB_TYPE_GAME_PATCH;
      record.title = title;
      record.items = items.data();
      record.itemCount = uint32_t(items.size());
      std::memcpy(record.patchVersion2, "01.05", 6);
      record.patchType = type;
      record.contentId = contentId;
    }
  };

  std::string Text(int id, obr::ObrParamKey key) {
    obr::obrstring value;
    EXPECT_EQ(obr::ObrParamExtraction::get(id, key, value), 0) << "key " << key;
    return std::string(value.c_str());
  }
  bool MarkedDeleted(int id) {
    char name[16];
    std::snprintf(name, sizeof name, "%08x", id);
    return std::filesystem::exists(root_.Path("/user/pyrk/task") + "/" + name + "/delete");
  }
  bool Queued(int id) {
    obr::ObrTask* task = nullptr;
    return manager_->findTask(id, task);
  }
  // A package file on "USB storage" of the kind's header, size bytes long (the header's package
  // size is declared).
  std::string PackageFile(const char* name, uint32_t contentFlags, uint32_t type, uint64_t size,
                          uint64_t declared) {
    quvtest::PkgHeader header;
    header.contentType = type;
    header.contentFlags = contentFlags;
    header.packageSize = declared;
    // The progressive-install entries a game package (and a patch, both) must have.
    if (type == 26) header.entries = {{0x1001, 0, 0, 0x3000, 0x200}};
    if (type == 26 && contentFlags != 0) header.entries.push_back({0x1008, 0, 0, 0x3200, 0x80});
    std::vector<uint8_t> bytes = header.Build();
    bytes.resize(size);
    std::string path = root_.Path(std::string("/mnt/usb0/") + name);
    std::filesystem::create_directories(root_.Path("/mnt/usb0"));
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return std::string("/mnt/usb0/") + name;
  }
};

// The checks before anything is made: each leaves no folder and sends no event.
TEST_F(RegisterTest, RefusedRecords) {
  QuvPyrkDownloadParam badUser = Pkg();
  badUser.userId = -1;
  QuvPyrkDownloadParam shortId = Pkg("XY0001-ABCD");
  QuvPyrkDownloadParam nullId = Pkg(nullptr);
  Patch none({});
  Patch twoOfType0({"http://a/1.json", "http://a/2.json"}, 0);
  Patch twoOfType1({"http://a/1.json", "http://a/2.json"}, 1);
  Patch noTitle({"http://a/1.json"}, 2, "");
  Patch nullTitle({"http://a/1.json"}, 2, nullptr);
  Patch emptySource({"http://a/1.json", ""}, 2);
  Patch nullSource({nullptr}, 2);
  factorytest::DakRecord dak3;
  dak3.record.sourceType = 3;
  int id = 77;
  EXPECT_EQ(ObrTaskManager::register_download_pkg(badUser, id), kInvalid);
  EXPECT_EQ(ObrTaskManager::register_download_game_ac(badUser, id), kInvalid);
  EXPECT_EQ(ObrTaskManager::register_copy_pkg_from_storage(badUser, id), kInvalid);
  EXPECT_EQ(ObrTaskManager::register_download_pkg(nullId, id), kInvalid);
  EXPECT_LT(ObrTaskManager::register_download_pkg(shortId, id), 0);
  EXPECT_EQ(ObrTaskManager::register_download_game_patch(none.record, id), kInvalid);
  EXPECT_EQ(ObrTaskManager::register_download_game_patch(twoOfType0.record, id), kNotSupported);
  EXPECT_EQ(ObrTaskManager::register_download_game_patch(twoOfType1.record, id), kNotSupported);
  EXPECT_EQ(ObrTaskManager::register_download_game_patch(noTitle.record, id), kInvalid);
  EXPECT_EQ(ObrTaskManager::register_download_game_patch(nullTitle.record, id), kInvalid);
  EXPECT_EQ(ObrTaskManager::register_download_game_patch(emptySource.record, id), kInvalid);
  EXPECT_EQ(ObrTaskManager::register_download_game_patch(nullSource.record, id), kInvalid);
  EXPECT_EQ(ObrTaskManager::register_dak(dak3.record, id), kInvalid);
  QuvPyrkDownloadMediaContentParam media{"http://a/b", nullptr, nullptr, nullptr, "x"};
  EXPECT_EQ(ObrTaskManager::register_media_content(media, id), kNotSupported);
  EXPECT_EQ(manager_->registerMediaContent(media, id), kNotSupported);
  QuvPyrkDownloadParam host = Pkg();
  EXPECT_EQ(ObrTaskManager::register_tesvin_host(host, id), int32_t(0x80B2000Fu));
  // Without an http(s) or "/mnt/" url the entitlement is fetched: no commerce server here, so
  // the fetch's error comes back and nothing is made.
  QuvPyrkDownloadParam noUrl = Pkg(kContentId, "");
  EXPECT_LT(ObrTaskManager::register_download_pkg(noUrl, id), 0);
  noUrl.contentUrl = "ftp://cdn.example/a.json";
  EXPECT_LT(ObrTaskManager::register_download_game_ac(noUrl, id), 0);
  EXPECT_EQ(id, 77);
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(std::filesystem::is_empty(root_.Path("/user/pyrk/task")));

  // 1,000,000,000 bytes free is no more than the reserve.
  platform::SetStatFsOverride({1000, 1000000});
  QuvPyrkDownloadParam pkg = Pkg();
  Patch patch({"http://a/1.json"});
  EXPECT_EQ(ObrTaskManager::register_download_pkg(pkg, id), kNoSpace);
  EXPECT_EQ(ObrTaskManager::register_download_game_ac(pkg, id), kNoSpace);
  EXPECT_EQ(ObrTaskManager::register_download_game_patch(patch.record, id), kNoSpace);
  EXPECT_EQ(ObrTaskManager::register_copy_pkg_from_storage(pkg, id), kNoSpace);
  EXPECT_TRUE(std::filesystem::is_empty(root_.Path("/user/pyrk/task")));

  DropManager();
  EXPECT_EQ(ObrTaskManager::register_media_content(media, id), int32_t(0x80990002u));
  EXPECT_EQ(ObrTaskManager::register_download_pkg(pkg, id), int32_t(0x80990002u));
}

// Which queued task refuses which registration.
TEST_F(RegisterTest, LikeTasks) {
  QuvPyrkDownloadParam pkg = Pkg();
  int first = 0;
  ASSERT_EQ(ObrTaskManager::register_download_pkg(pkg, first), 0);
  EXPECT_EQ((std::vector<tasktest::Event>{{0, first, Events().at(0).param}}), Events());
  EXPECT_EQ(Int(first, 107), QUV_PYRK_TASK_SUB_TYPE_AUTO);
  int id = 0;
  EXPECT_EQ(ObrTaskManager::register_download_pkg(pkg, id), kAlreadyQueued);
  EXPECT_EQ(ObrTaskManager::register_download_game_ac(pkg, id), kAlreadyQueued);

  // A patch of the same content id is not like a package; an unfinished patch is.
  Patch patch({"http://a/p/1.json"});
  int patchId = 0;
  ASSERT_EQ(ObrTaskManager::register_download_game_patch(patch.record, patchId), 0);
  EXPECT_EQ(ObrTaskManager::register_download_game_patch(patch.record, id), kAlreadyQueued);

  // Finished tasks: a package still refuses; a patch does not.
  Add<ObrTaskDownload>(50, Package(6, kStateFinished));
  QuvPyrkDownloadParam other = Pkg(kOtherContentId);
  Patch otherPatch({"http://a/p/2.json"}, 0, "Patch", kOtherContentId);
  Add<ObrTaskDownload>(51, With(tasktest::Base(1, 8, kStateFinished),
                                {Key::Text(116, kOtherContentId), Key::Text(124, "EFGH67890")}));
  EXPECT_EQ(ObrTaskManager::register_download_game_patch(otherPatch.record, id), 0);
  Add<ObrTaskDownload>(52, With(tasktest::Base(1, 7, kStateFinished),
                                {Key::Text(116, kOtherContentId), Key::Text(124, "EFGH67890")}));
  EXPECT_EQ(ObrTaskManager::register_download_pkg(other, id), kAlreadyQueued);

  // A Tesvin task of the content id refuses a package.
  const char* third = "XY0001-IJKL11111_00-0000000000000000";
  Keys tesvin = tasktest::Base(3, 6);
  tesvin.push_back(Key::Text(116, third));
  tesvin.push_back(Key::Text(124, "IJKL11111"));
  tesvin.push_back(Key::I32(410, 2));
  Add<ObrTaskTesvin>(53, tesvin);
  QuvPyrkDownloadParam thirdPkg = Pkg(third);
  EXPECT_EQ(ObrTaskManager::register_download_pkg(thirdPkg, id), kAlreadyQueued);
  EXPECT_EQ(ObrTaskManager::register_download_game_ac(thirdPkg, id), kAlreadyQueued);
}

// Eight threads register the same patch at once: one gets the task, the seven others the like
// task's refusal, and only that one task was ever written, queued and announced.
TEST_F(RegisterTest, TheSamePatchFromEightThreadsAtOnce) {
  constexpr int kThreads = 8;
  const int next = manager_->factory().getNextTaskId();
  Patch patch({"http://a/p/1.json"});
  std::latch start(kThreads);
  std::vector<int> results(kThreads, 1), ids(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[size_t(i)] = ObrTaskManager::register_download_game_patch(patch.record, ids[size_t(i)]);
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<int> registered;
  for (int i = 0; i < kThreads; ++i) {
    if (results[size_t(i)] == 0) {
      registered.push_back(ids[size_t(i)]);
    } else {
      EXPECT_EQ(results[size_t(i)], kAlreadyQueued) << "thread " << i;
    }
  }
  ASSERT_EQ(registered, std::vector<int>{next});
  std::vector<int> added;
  for (const tasktest::Event& e : Events()) {
    if (e.msg == 0) added.push_back(e.taskId);
  }
  EXPECT_EQ(added, std::vector<int>{next});
  EXPECT_EQ(manager_->factory().getNextTaskId(), next + 1);
  EXPECT_FALSE(std::filesystem::exists(root_.Path(Folder(next + 1))));
  NewManager();
  EXPECT_TRUE(Queued(next));
}

// Network and local images: one unfinished of each at a time.
TEST_F(RegisterTest, Images) {
  factorytest::DakRecord net;
  factorytest::DakRecord usb;
  usb.record.sourceType = QUV_PYRK_DOWNLOAD_SOURCE_USB;
  usb.items[0].source = "/mnt/usb0/a.img";
  usb.items[1].source = "/mnt/usb0/b.img";
  int netId = 0;
  int usbId = 0;
  int id = 0;
  ASSERT_EQ(ObrTaskManager::register_dak(net.record, netId), 0);
  ASSERT_EQ(ObrTaskManager::register_dak(usb.record, usbId), 0);
  EXPECT_EQ(ObrTaskManager::register_dak(net.record, id), kAlreadyQueued);
  EXPECT_EQ(ObrTaskManager::register_dak(usb.record, id), kAlreadyQueued);
  obr::ObrTask* task = nullptr;
  ASSERT_TRUE(manager_->findTask(netId, task));
  ASSERT_EQ(task->setState(QUV_PYRK_TASK_STATE_FINISHED), 0);
  EXPECT_EQ(ObrTaskManager::register_dak(net.record, id), 0);
  EXPECT_NE(id, netId);
}

// The service's first start on a disk without "/user/pyrk", then an image's registration: a power
// cut anywhere after the registration answered keeps the task, so each folder the start made
// reached the disk (its entry synced in the folder above) before anything was kept in it.
TEST_F(RegisterTest, FoldersOfAFirstStartOutlastAPowerCut) {
  DropManager();
  std::filesystem::remove_all(root_.Path("/user/pyrk"));
  quvtest::PowerCut cut(root_.dir());
  NewManager();
  factorytest::DakRecord image;
  int id = 0;
  ASSERT_EQ(ObrTaskManager::register_dak(image.record, id), 0);
  cut.Ack();
  cut.Stop();
  DropManager();
  std::string lost;
  size_t after = 0;  // states that a cut after the answer leaves
  for (const quvtest::PowerCut::State& s : cut.States(quvtest::PowerCut::kReordered)) {
    if (s.acked == 0) continue;
    ++after;
    quvtest::TempRoot life;
    std::string why;
    ASSERT_TRUE(s.Build(life.dir(), &why)) << why;
    NewManager();
    if (HasFatalFailure()) return;
    QuvPyrkTaskParam word{};
    if (ObrTaskManager::get_task_param(id, word) != 0) lost += "\n  " + s.what;
    DropManager();
  }
  NewManager();
  std::printf("%zu states after the answer\n", after);
  EXPECT_GT(after, 0u);
  EXPECT_EQ(lost, "") << "the task was lost after its registration answered";
}

// What the package, add-on and patch registrations store.
TEST_F(RegisterTest, StoredContexts) {
  QuvPyrkDownloadParam pkg = Pkg(kContentId, "https://cdn.example/a.json");
  pkg.option =
      int32_t(QUV_PYRK_OPTION_HIDDEN | QUV_PYRK_OPTION_SCENARIO_ID | QUV_PYRK_OPTION_PACKAGE_FLAG);
  pkg.scenarioId = "2";
  int id = 0;
  ASSERT_EQ(ObrTaskManager::register_download_pkg(pkg, id), 0);
  EXPECT_EQ(Text(id, 5000), "https://cdn.example/a.json");
  EXPECT_EQ(Text(id, 105), "A game");
  EXPECT_EQ(Text(id, 106), "/icon.png");
  EXPECT_EQ(Text(id, 402), "2");
  EXPECT_EQ(Int(id, 120), 1);
  EXPECT_EQ(Int(id, 117), factorytest::kUser);

  QuvPyrkDownloadParam ac = Pkg(kOtherContentId, "/mnt/usb0/b.pkg");
  ac.contentName = nullptr;
  ac.iconPath = nullptr;
  ASSERT_EQ(ObrTaskManager::register_download_game_ac(ac, id), 0);
  EXPECT_EQ(Int(id, 107), QUV_PYRK_TASK_SUB_TYPE_GAME_AC);
  EXPECT_EQ(Text(id, 5000), "/mnt/usb0/b.pkg");

  Patch patch({"http://a/p/1.json", "http://a/p/2.json"}, 2);
  ASSERT_EQ(ObrTaskManager::register_download_game_patch(patch.record, id), 0);
  EXPECT_EQ(Int(id, 107), QUV_PYRK_TASK_SUB_TYPE_GAME_PATCH);
  EXPECT_EQ(Int(id, 500), 2);
  EXPECT_EQ(Text(id, 5000), "http://a/p/1.json");
  EXPECT_EQ(Text(id, 5032), "http://a/p/2.json");
  EXPECT_EQ(Text(id, 105), "Patch");
  EXPECT_EQ(Text(id, 132), "01.05");
}

// Without an http(s) or "/mnt/" url the entitlement of the scripted commerce server (over TLS,
// by name) gives url, name and icon; a url under "/mnt/" asks nothing; a refused lookup refuses
// the registration and makes nothing.
TEST_F(RegisterTest, CommerceServerForAnEmptyUrl) {
  commercetest::CommerceServer server;
  std::string why;
  if (!server.Start(root_, &why)) {
    if (!HasFailure()) GTEST_SKIP() << why;
    return;
  }
  const std::string path = std::string(commercetest::kApi) + "/internal_entitlements/" + kContentId;
  server.Route("GET " + path, 200, "entitlement.json");
  int id = 0;
  ASSERT_EQ(ObrTaskManager::register_download_pkg(Pkg(kContentId, ""), id), 0);
  EXPECT_EQ(Text(id, 5000), "https://cdn.example.test/p/first.json");
  EXPECT_EQ(Text(id, 105), "Quv \xC3\xA9t\xC3\xA9");
  EXPECT_EQ(Text(id, 106), "https://img.example.test/i.png");
  std::vector<commercetest::Sent> sent = server.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].target, path + "?fields=game_meta");

  ASSERT_EQ(ObrTaskManager::register_download_game_ac(Pkg(kOtherContentId, "/mnt/usb0/b.pkg"), id),
            0);
  EXPECT_EQ(server.Requests().size(), 1u);

  // No entitlement for this id (404): refused, nothing made.
  ClearEvents();
  QuvPyrkDownloadParam unknown = Pkg("XY0001-WXYZ11111_00-0000000000000000", nullptr);
  int untouched = -7;
  EXPECT_LT(ObrTaskManager::register_download_pkg(unknown, untouched), 0);
  EXPECT_EQ(untouched, -7);
  EXPECT_EQ(server.Requests().size(), 2u);
  EXPECT_TRUE(Events().empty());
}

// The fake-finalized mode rewrites manifest urls and marks the name once per rewritten url.
TEST_F(RegisterTest, FakeFinalized) {
  WriteRegistry(true);
  QuvPyrkDownloadParam pkg = Pkg(kContentId, kManifest);
  int id = 0;
  ASSERT_EQ(ObrTaskManager::register_download_pkg(pkg, id), 0);
  EXPECT_EQ(Text(id, 5000), kManifestFinal);
  EXPECT_EQ(Text(id, 105), "[★]A game");

  Patch patch({kManifest, "http://a/p/x.bin", kManifest}, 2, "Patch", kOtherContentId);
  ASSERT_EQ(ObrTaskManager::register_download_game_patch(patch.record, id), 0);
  EXPECT_EQ(Text(id, 105), "[★][★]Patch");
  EXPECT_EQ(Text(id, 5000), kManifestFinal);
  EXPECT_EQ(Text(id, 5032), "http://a/p/x.bin");
  EXPECT_EQ(Text(id, 5064), kManifestFinal);

  WriteRegistry(false);
  QuvPyrkDownloadParam ac = Pkg("XY0001-IJKL11111_00-0000000000000000", kManifest);
  ASSERT_EQ(ObrTaskManager::register_download_game_ac(ac, id), 0);
  EXPECT_EQ(Text(id, 5000), kManifest);
  EXPECT_EQ(Text(id, 105), "A game");
}

// Storage copies over package files: sizes, kinds, and never restored.
TEST_F(RegisterTest, StorageCopy) {
  constexpr uint32_t kGame = 26, kAddOn = 27, kPatchFlag = 0x40000000u;
  constexpr uint64_t kSize = 0x30000;
  struct Case {
    const char* name;
    uint32_t flags;
    uint32_t type;
    uint64_t size;
    uint64_t declared;
    int rc;
    int subType;
  } cases[] = {
      {"empty.pkg", 0, kGame, 0, 0, kBadPackage, 0},
      {"short.pkg", 0, kGame, kSize, kSize + 1, kBadPackage, 0},
      {"game.pkg", 0, kGame, kSize, kSize, 0, QUV_PYRK_TASK_SUB_TYPE_GAME},
      {"game2.pkg", 0, kGame, kSize, kSize, kAlreadyQueued, 0},
      {"patch.pkg", kPatchFlag, kGame, kSize, kSize, 0, QUV_PYRK_TASK_SUB_TYPE_GAME_PATCH},
      {"ac.pkg", 0, kAddOn, kSize, kSize, kAlreadyQueued, 0},  // same content as the game
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuvPyrkDownloadParam record = Pkg(nullptr, nullptr);
    std::string path = PackageFile(c.name, c.flags, c.type, c.size, c.declared);
    record.contentUrl = path.c_str();
    record.contentName = nullptr;
    int id = 0;
    EXPECT_EQ(ObrTaskManager::register_copy_pkg_from_storage(record, id), c.rc);
    if (c.rc != 0) continue;
    EXPECT_EQ(Int(id, 107), c.subType);
    EXPECT_EQ(Int(id, 112), QUV_PYRK_DOWNLOAD_SOURCE_USB);
    EXPECT_EQ(Text(id, 5000), path);
    if (c.subType == QUV_PYRK_TASK_SUB_TYPE_GAME_PATCH) {
      EXPECT_EQ(Text(id, 132), "99.99");
    }
  }
  QuvPyrkDownloadParam missing = Pkg(nullptr, "/mnt/usb0/none.pkg");
  int id = 0;
  EXPECT_EQ(ObrTaskManager::register_copy_pkg_from_storage(missing, id), kBadPackage);
  // A header of no known kind.
  std::string odd = PackageFile("odd.pkg", 0, 30, kSize, kSize);
  missing.contentUrl = odd.c_str();
  EXPECT_LT(ObrTaskManager::register_copy_pkg_from_storage(missing, id), 0);

  // The game copy carries the auto-delete mark: gone after a restart; the patch copy stays.
  NewManager();
  int count = 0;
  EXPECT_EQ(manager_->getActiveTaskCount(count), 0);
  obr::ObrTask* task = nullptr;
  EXPECT_FALSE(
      manager_->findDownloadTaskByContentId(kContentId, QUV_PYRK_TASK_SUB_TYPE_GAME, task));
  EXPECT_TRUE(
      manager_->findDownloadTaskByContentId(kContentId, QUV_PYRK_TASK_SUB_TYPE_GAME_PATCH, task));
}

// What stands at a storage package's name and is not a regular file of its own is never read:
// a FIFO answers at once as no package (nobody ever opens its other end), and a link to a package
// only root may read, outside the root, is refused at the name and at a folder on the way.
// Nothing is registered.
TEST_F(RegisterTest, StorageCopyOfAFifoOrALink) {
  constexpr uint64_t kSize = 0x30000;
  quvtest::HangGuard guard("a storage copy of a FIFO");
  quvtest::PlantedTargets outside;
  const std::string made = PackageFile("made.pkg", 0, 26, kSize, kSize);
  const std::string bytes = quvtest::ReadHostFile(root_.Path(made));
  std::filesystem::remove(root_.Path(made));
  for (const char* name : {"root.pkg", "dir/a.pkg"}) {
    ASSERT_EQ(::chmod(outside.File(name, bytes).c_str(), 0600), 0);
  }
  ASSERT_EQ(::mkfifo(root_.Path("/mnt/usb0/fifo.pkg").c_str(), 0666), 0);
  quvtest::PlantLink(root_.Path("/mnt/usb0/link.pkg"), outside.dir() + "/root.pkg");
  quvtest::PlantLink(root_.Path("/mnt/usb0/linked"), outside.dir() + "/dir");
  struct Case {
    const char* path;
    int32_t rc, orRc;
  } cases[] = {
      {"/mnt/usb0/fifo.pkg", kBadPackage, kBadPackage},
      {"/mnt/usb0/link.pkg", kLinkAtName, kLinkAtName},
      {"/mnt/usb0/linked/a.pkg", kLinkAtName, kNotADirectory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    QuvPyrkDownloadParam record = Pkg(nullptr, c.path);
    int id = 0;
    const int rc = ObrTaskManager::register_copy_pkg_from_storage(record, id);
    EXPECT_TRUE(rc == c.rc || rc == c.orRc) << std::hex << rc;
  }
  obr::ObrTask* task = nullptr;
  EXPECT_FALSE(
      manager_->findDownloadTaskByContentId(kContentId, QUV_PYRK_TASK_SUB_TYPE_GAME, task));
  EXPECT_EQ(outside.Changes(), "");
}

// A package swapped for a FIFO and back while it is registered again and again: every call
// answers, the FIFO met as no package, and the service's other callers are served meanwhile.
TEST_F(RegisterTest, StorageCopyRacingAFifoHoldsNoCaller) {
  constexpr uint64_t kSize = 0x30000;
  constexpr int kCalls = 300;
  quvtest::HangGuard guard("storage copies racing a FIFO");
  const std::string keep = PackageFile("swap.keep", 0, 26, kSize, kSize);
  const std::string path = "/mnt/usb0/swap.pkg";
  QuvPyrkDownloadParam record = Pkg(nullptr, path.c_str());
  {
    quvtest::FifoSwapper swapper(root_.Path(path), root_.Path(keep));
    const int rc = CallsBesideOtherTasks(
        kCalls,
        [&] {
          int id = 0;
          return ObrTaskManager::register_copy_pkg_from_storage(record, id);
        },
        kBadPackage, kAlreadyQueued);
    EXPECT_EQ(rc, 0) << std::hex << rc;
  }
  // The package, registered once.
  obr::ObrTask* task = nullptr;
  EXPECT_TRUE(manager_->findDownloadTaskByContentId(kContentId, QUV_PYRK_TASK_SUB_TYPE_GAME, task));
}

// An upload is queued with its auto-delete mark cleared, and survives a restart.
TEST_F(RegisterTest, Upload) {
  factorytest::UploadRecord upload;
  root_.WriteFile("/user/av_contents/photo/a.jpg", std::string(1234, 'j'));
  root_.WriteFile("/user/av_contents/photo/a.json", "{\"caption\":\"x\"}");
  int id = 0;
  ASSERT_EQ(ObrTaskManager::register_upload(upload.record, id), 0);
  EXPECT_EQ(Int(id, 130), 0);
  NewManager();
  EXPECT_TRUE(Queued(id));
}

// A download queue of 64 unfinished tasks refuses the next: its folder is marked deleted and
// does not come back.
TEST_F(RegisterTest, FullQueue) {
  for (int i = 0; i < 64; ++i) {
    char cid[40];
    std::snprintf(cid, sizeof cid, "XY0001-ABCD%05d_00-0123456789ABCDEF", i);
    QuvPyrkDownloadParam pkg = Pkg(cid);
    int id = 0;
    ASSERT_EQ(ObrTaskManager::register_download_pkg(pkg, id), 0) << i;
  }
  factorytest::DakRecord dak;
  QuvPyrkDownloadParam pkg = Pkg(kOtherContentId);
  int id = 555;
  const int next = manager_->factory().getNextTaskId();
  EXPECT_EQ(ObrTaskManager::register_download_pkg(pkg, id), kFull);
  EXPECT_EQ(ObrTaskManager::register_dak(dak.record, id), kFull);
  EXPECT_EQ(id, 555);
  // Refused before the factory wrote anything: no folder, no id taken.
  EXPECT_FALSE(std::filesystem::exists(root_.Path(Folder(next))));
  EXPECT_EQ(manager_->factory().getNextTaskId(), next);
  NewManager();
  EXPECT_FALSE(Queued(next));
  EXPECT_FALSE(Queued(next + 1));
}

}  // namespace
