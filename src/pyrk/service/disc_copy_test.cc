// The disc-copy registration over a synthetic disc package: the files it makes, checked against
// bitmaps built apart from the service's code, the task it queues, what it refuses without
// making anything, and what a failure after the first files leaves (nothing of its own).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/statfs.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/base/obr_tesvin_todo.h"
#include "pyrk/service/manager_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/other_user.h"
#include "tests/support/pkg_header.h"
#include "tests/support/planted.h"
#include "tests/support/qesk_table.h"
#include "tests/support/tesvin_files.h"

namespace {

using managertest::ManagerFixture;
using obr::ObrTaskManager;
using tasktest::kContentId;

constexpr uint64_t kBlock = 65536;
constexpr uint64_t kBlocks = 16;
constexpr uint64_t kPackageSize = kBlocks * kBlock;
// The copied range: header fields 0x420 (outer offset) + 0x410 (inner offset), 0x418 (length).
constexpr uint64_t kOuterOffset = 3 * kBlock;
constexpr uint64_t kInnerOffset = 5 * kBlock;
constexpr uint64_t kInnerSize = 6 * kBlock;
constexpr uint64_t kOuterSize = 9 * kBlock;
constexpr char kDisc[] = "/mnt/disc/app/ABCD12345/app.pkg";
constexpr char kInstallFolder[] = "/user/app/ABCD12345";
constexpr char kDestination[] = "/user/app/ABCD12345/app.pkg";
constexpr char kInstalled[] = "/user/app/ABCD12345/app.pbm";
constexpr char kTesvinFolder[] = "/system_data/tesvin/ABCD12345";
constexpr char kCopyBitmap[] = "/system_data/tesvin/ABCD12345/bdcopy.pbm";
// The journal that a registration cut short leaves: neither folder nor the package was there.
constexpr char kJournal[] = "/user/pyrk/bdcopy.ABCD12345.000.0000000000000000";
constexpr int32_t kAlreadyQueued = int32_t(0x80990015u);
constexpr int32_t kOtherContent = int32_t(0x80990038u);
constexpr int32_t kNoSpace = int32_t(0x80990039u);
constexpr int32_t kNoChunkTable = int32_t(0x80990053u);
constexpr int32_t kNotOwnFolder = int32_t(0x80020001u);

// Three chunks over blocks 2-3, 4-9 and 10-15; the default scenario (1) lists chunks 2 and 0.
quvtest::QeskTable Table() {
  quvtest::QeskTable t;
  t.mchunks = {
      {1, 2 * kBlock, 2 * kBlock}, {1, 4 * kBlock, 6 * kBlock}, {1, 10 * kBlock, 6 * kBlock}};
  t.chunks = {{true, 0, 1, 3, ~uint64_t(0), {0}},
              {true, 0, 1, 1, ~uint64_t(0), {1}},
              {true, 0, 1, 2, ~uint64_t(0), {2}}};
  t.scenarios = {{0, {0, 1, 2}}, {1, {2, 0}}};
  t.defaultScenario = 1;
  return t;
}

class DiscCopyTest : public ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    if (HasFatalFailure()) return;
    platform::SetStatFsOverride({4096, 1000000});  // 4,096,000,000 bytes free
    for (int i = 0; i < 32; ++i) header_.digest[i] = uint8_t(0xA0 + i);
    header_.packageSize = kPackageSize;
    header_.innerOffset = kInnerOffset;
    header_.innerSize = kInnerSize;
    header_.outerOffset = kOuterOffset;
    header_.outerSize = kOuterSize;
  }
  void TearDown() override {
    platform::ClearStatFsOverride();
    ManagerFixture::TearDown();
  }

  // The disc's package: header_ in block 0, the table (when it has chunks) in block 1.
  void WriteDisc(const quvtest::QeskTable& table) {
    quvtest::PkgHeader h = header_;
    const std::vector<uint8_t> t = table.Build();
    if (!table.chunks.empty()) h.entries = {{0x1001, 0, 0, uint32_t(kBlock), uint32_t(t.size())}};
    std::string bytes(kPackageSize, '\0');
    const std::vector<uint8_t> head = h.Build();
    bytes.replace(0, head.size(), std::string(head.begin(), head.end()));
    bytes.replace(kBlock, t.size(), std::string(t.begin(), t.end()));
    root_.MakeDir("/mnt/disc/app/ABCD12345");
    root_.WriteFile(kDisc, bytes);
  }
  int Register(const char* contentId, int& id) {
    const QuvPyrkDownloadParam record{0,       0,       contentId, nullptr, nullptr,
                                      nullptr, nullptr, 0,         nullptr};
    return ObrTaskManager::register_copy_pkg_from_disc(record, id);
  }
  bool Queued(int id) {
    obr::ObrTask* task = nullptr;
    return manager_->findTask(id, task);
  }
  bool Exists(const char* path) const { return std::filesystem::exists(root_.Path(path)); }
  std::string Read(const char* path) const { return root_.ReadFile(path); }
  std::string Text(int id, obr::ObrParamKey key) {
    obr::obrstring value;
    EXPECT_EQ(obr::ObrParamExtraction::get(id, key, value), 0) << "key " << key;
    return std::string(value.data(), value.size());
  }
  // What a link at the install folder or the Tesvin folder may name: the files a registration
  // makes there, and more.
  void PlantTargets(quvtest::PlantedTargets& outside) {
    for (const char* name : {"app.pkg", "app.pbm", "app.pbm.backup", "bdcopy.pbm", "keep"}) {
      outside.File(name, std::string("host's ") + name);
    }
    outside.File("sub/deep", "host's deeper file");
  }
  // None of the registration's files or folders.
  void ExpectNothingMade() {
    for (const char* path : {kInstallFolder, kTesvinFolder}) EXPECT_FALSE(Exists(path)) << path;
  }

  quvtest::PkgHeader header_;
};

TEST_F(DiscCopyTest, RegistrationMakesFilesAndTask) {
  WriteDisc(Table());
  int id = -1;
  ASSERT_EQ(Register(kContentId, id), 0);
  ASSERT_GT(id, 0);

  EXPECT_EQ(std::filesystem::file_size(root_.Path(kDestination)), kPackageSize);
  quvtest::PdbmFile installed;
  installed.packageSize = kPackageSize;
  std::copy(std::begin(header_.digest), std::end(header_.digest), installed.digest.begin());
  const std::vector<uint8_t> expectInstalled = installed.Build();
  EXPECT_EQ(Read(kInstalled), std::string(expectInstalled.begin(), expectInstalled.end()));
  quvtest::PdbmFile copy = installed;
  copy.trailer = false;
  // 1, 0, the bits byte of the range's first block (block 8: byte 1), the range's length.
  copy.range = {1, 0, uint32_t(0x100 + (kOuterOffset + kInnerOffset) / (8 * kBlock)),
                uint32_t(kInnerSize)};
  const std::vector<uint8_t> expectCopy = copy.Build();
  EXPECT_EQ(Read(kCopyBitmap), std::string(expectCopy.begin(), expectCopy.end()));

  ASSERT_TRUE(Queued(id));
  obr::ObrTaskTesvin* task = nullptr;
  ASSERT_TRUE(manager_->findTesvinTask(id, task));
  EXPECT_EQ(task->getTesvinType(), obr::OBR_TESVIN_TYPE_BD_COPY);
  EXPECT_EQ(Int(id, 101), QUV_PYRK_TASK_STATE_WAITING);
  EXPECT_EQ(Text(id, 405), std::string(3, '\2'));
  std::string todo;
  for (auto [chunk, locus] : {std::pair<uint16_t, int8_t>{2, 2}, {0, 3}}) {
    QuvTesvinToDo e{chunk, locus, 0};
    todo.append(reinterpret_cast<const char*>(&e), sizeof e);
  }
  EXPECT_EQ(Text(id, 401), todo);
  EXPECT_EQ(Text(id, 5000), kDisc);
  EXPECT_EQ(Text(id, 5001), kDestination);
  EXPECT_EQ(Text(id, 5009), kCopyBitmap);

  // A second registration of the title answers with the task it has, the disc not read.
  std::filesystem::remove(root_.Path(kDisc));
  int again = -1;
  EXPECT_EQ(Register(kContentId, again), kAlreadyQueued);
  EXPECT_EQ(again, id);
  // Restored after a restart, the files in place.
  NewManager();
  EXPECT_TRUE(Queued(id));
  EXPECT_EQ(std::filesystem::file_size(root_.Path(kDestination)), kPackageSize);
}

// "/user/app" is writable by others without the sticky bit: a user renames another title's
// install folder, root's, into this title's name and out again, which needs no right on the
// folder moved. Once before a registration, then again and again while registrations run: each
// is refused with 0x80020001 and a line naming "/user/app" before it makes or undoes anything,
// and the other title's files never change.
TEST_F(DiscCopyTest, NothingIsKeptWhereOthersRenameEntries) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  WriteDisc(Table());
  constexpr char kOther[] = "/user/app/EFGH67890";
  std::string package(300000, '\0');
  for (size_t i = 0; i < package.size(); ++i) package[i] = char('a' + i * 7 % 26);
  const std::map<std::string, std::string> files = {{"app.pkg", package},
                                                    {"app.pbm", "the other title's bitmap"}};
  for (const auto& [name, bytes] : files) root_.WriteFile(std::string(kOther) + "/" + name, bytes);
  ASSERT_EQ(::chmod(root_.dir().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(root_.Path("/user/app").c_str(), 0777), 0);
  const std::string other = root_.Path(kOther), mine = root_.Path(kInstallFolder);
  // The other title's files, wherever the folder stands now.
  const auto expectIntact = [&](const char* when) {
    const std::string folder = Exists(kOther) ? other : mine;
    for (const auto& [name, bytes] : files) {
      const std::string path = folder + "/" + name;
      ASSERT_TRUE(std::filesystem::exists(path)) << name << " gone " << when;
      EXPECT_EQ(std::filesystem::file_size(path), bytes.size()) << name << " " << when;
      EXPECT_EQ(quvtest::HostFileSha256(path), quvtest::Sha256Hex(bytes)) << name << " " << when;
    }
  };

  quvtest::LogCapture log;
  const auto rename = [](const std::string& from, const std::string& to) {
    return quvtest::RunAs(quvtest::kOtherUser,
                          [&] { return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno; });
  };
  ASSERT_EQ(rename(other, mine), 0);
  int id = -7;
  EXPECT_EQ(Register(kContentId, id), kNotOwnFolder);
  EXPECT_EQ(id, -7);
  EXPECT_TRUE(log.Contains("folder /user/app refused")) << log.Text();
  expectIntact("after a registration");
  ASSERT_EQ(rename(mine, other), 0);

  {
    quvtest::UserLoop swaps(quvtest::kOtherUser, [&] {
      return std::rename(other.c_str(), mine.c_str()) == 0 &&
             std::rename(mine.c_str(), other.c_str()) == 0;
    });
    int registrations = 0;
    for (; (registrations < 300 || swaps.done() < 300) && registrations < 100000; ++registrations) {
      const int rc = Register(kContentId, id);
      ASSERT_EQ(rc, kNotOwnFolder) << "registration " << registrations + 1;
    }
    ASSERT_TRUE(swaps.Stop());
    EXPECT_GT(swaps.done(), 0u);
    RecordProperty("registrations", registrations);
  }
  expectIntact("after the registrations");
  EXPECT_FALSE(Queued(1));
  EXPECT_FALSE(Exists(kTesvinFolder));
}

// A folder with a default access list that grants a user write. The user's own, as the install
// folder, is refused and nothing is made in it. One of root's is used, and the user can write
// none of the files the registration made there (the package, its bitmap and the bitmap's
// backup), nor the disc-copy bitmap in the Tesvin folder it made in a folder with such a list.
TEST_F(DiscCopyTest, AnAccessListHandsNoUserTheFilesItMakes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  WriteDisc(Table());
  ASSERT_EQ(::chmod(root_.dir().c_str(), 0755), 0);
  root_.MakeDir(kInstallFolder);
  root_.MakeDir("/system_data/tesvin");
  const std::string install = root_.Path(kInstallFolder);
  for (const std::string& folder : {install, root_.Path("/system_data/tesvin")}) {
    ASSERT_EQ(
        quvtest::SetRawAcl(folder, quvtest::kDefaultAcl, quvtest::AclGranting(quvtest::kOtherUser)),
        0);
  }
  ASSERT_EQ(::chown(install.c_str(), quvtest::kOtherUser, quvtest::kOtherUser), 0);
  int id = -7;
  EXPECT_EQ(Register(kContentId, id), kNotOwnFolder);
  EXPECT_TRUE(std::filesystem::is_empty(install));

  ASSERT_EQ(::chown(install.c_str(), 0, 0), 0);
  ASSERT_EQ(Register(kContentId, id), 0);
  std::vector<std::string> made;
  for (const char* folder : {kInstallFolder, kTesvinFolder}) {
    for (const auto& entry : std::filesystem::directory_iterator(root_.Path(folder))) {
      made.push_back(entry.path().string());
    }
  }
  EXPECT_EQ(made.size(), 4u);
  for (const std::string& path : made) {
    EXPECT_EQ(quvtest::WriteOpenAs(quvtest::kOtherUser, path), EACCES) << path;
    EXPECT_FALSE(quvtest::HasXattr(path, quvtest::kAccessAcl)) << path;
  }
  EXPECT_FALSE(quvtest::HasXattr(root_.Path(kTesvinFolder), quvtest::kAccessAcl));
  const std::string planted = root_.Path(kTesvinFolder) + "/planted";
  EXPECT_EQ(quvtest::RunAs(quvtest::kOtherUser,
                           [&] { return ::mkdir(planted.c_str(), 0777) == 0 ? 0 : errno; }),
            EACCES);
}

// Refusals before anything is made: no file, no folder, no task, the out id untouched.
TEST_F(DiscCopyTest, RefusalsMakeNothing) {
  struct Case {
    const char* name;
    std::function<void()> setUp;
    const char* contentId;
    int32_t rc;  // 0: any error
  };
  const Case cases[] = {
      {"another content id on the disc",
       [&] {
         header_.contentId = "XY0001-ABCD12345_00-FFFFFFFFFFFFFFFF";
         WriteDisc(Table());
       },
       kContentId, kOtherContent},
      {"free space below the package",
       [&] {
         WriteDisc(Table());
         // The reserve and one block less than the package.
         platform::SetStatFsOverride({4096, (1000000000 + kPackageSize - kBlock) / 4096});
       },
       kContentId, kNoSpace},
      {"no chunk table", [&] { WriteDisc(quvtest::QeskTable()); }, kContentId, kNoChunkTable},
      {"no disc", [] {}, kContentId, 0},
      {"bad content id", [&] { WriteDisc(Table()); }, "XY0001-ABCD", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewManager(true);
    std::filesystem::remove_all(root_.Path("/mnt/disc"));
    platform::SetStatFsOverride({4096, 1000000});
    header_.contentId = kContentId;
    c.setUp();
    int id = -7;
    const int rc = Register(c.contentId, id);
    if (c.rc != 0) {
      EXPECT_EQ(rc, c.rc);
    }
    EXPECT_LT(rc, 0);
    EXPECT_EQ(id, -7);
    ExpectNothingMade();
    EXPECT_FALSE(Queued(1));
  }
}

// A failure after the first files: the disc-copy bitmap cannot be made (a folder stands at its
// path). What the registration made goes; a package file that was there keeps its bytes and
// length; folders that were there stay.
TEST_F(DiscCopyTest, FailureRemovesWhatItMade) {
  WriteDisc(Table());
  root_.MakeDir(kCopyBitmap);
  int id = -7;
  EXPECT_LT(Register(kContentId, id), 0);
  EXPECT_EQ(id, -7);
  EXPECT_FALSE(Exists(kInstallFolder));
  EXPECT_TRUE(Exists(kCopyBitmap));  // not ours

  root_.MakeDir(kInstallFolder);
  root_.WriteFile(kDestination, "an earlier copy");
  EXPECT_LT(Register(kContentId, id), 0);
  EXPECT_EQ(Read(kDestination), "an earlier copy");
  EXPECT_FALSE(Exists(kInstalled));
  EXPECT_FALSE(Exists("/user/app/ABCD12345/app.pbm.backup"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_.Path(kInstallFolder)),
                          std::filesystem::directory_iterator()),
            1);
  EXPECT_FALSE(Queued(1));

  // With the path free the same registration succeeds over the earlier file.
  std::filesystem::remove(root_.Path(kCopyBitmap));
  ASSERT_EQ(Register(kContentId, id), 0);
  EXPECT_EQ(std::filesystem::file_size(root_.Path(kDestination)), kPackageSize);
}

// Links at the install folder and the Tesvin folder, planted before a registration that fails and
// before a start that undoes one a crash cut short: what the undo removes is inside the root (a
// link itself, never what it names), and no file outside changes or goes.
TEST_F(DiscCopyTest, UndoNeverGoesThroughAPlantedLink) {
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"failed registration",
       [&] {
         WriteDisc(Table());
         int id = -7;
         EXPECT_LT(Register(kContentId, id), 0);
       }},
      {"undo at the start",
       [&] {
         root_.WriteFile(kJournal, "");
         NewManager();
         EXPECT_FALSE(Exists(kJournal));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quvtest::PlantedTargets outside;
    PlantTargets(outside);
    quvtest::PlantLink(root_.Path(kInstallFolder), outside.dir());
    quvtest::PlantLink(root_.Path(kTesvinFolder), outside.dir());
    c.run();
    EXPECT_EQ(outside.Changes(), "");
    EXPECT_FALSE(Queued(1));
  }
}

// A thread swaps the install folder for a link to a folder outside the root, and back, while
// registrations fail after making their files (a folder stands at the disc-copy bitmap's path)
// and starts undo a registration that a crash cut short: nothing outside changes or goes.
TEST_F(DiscCopyTest, UndoNeverFollowsAnInstallFolderSwappedForALink) {
  WriteDisc(Table());
  quvtest::PlantedTargets outside;
  PlantTargets(outside);
  quvtest::LinkSwapper swapper(root_.Path(kInstallFolder), outside.dir());
  for (int i = 0; (i < 20 || swapper.swaps() < 20) && i < 2000; ++i) {
    // The start's undo removes the Tesvin folder that the journal says was not there.
    root_.MakeDir(kCopyBitmap);
    int id = -7;
    EXPECT_LT(Register(kContentId, id), 0);
    root_.WriteFile(kJournal, "");
    NewManager();
    EXPECT_FALSE(Exists(kJournal));
    ASSERT_EQ(outside.Changes(), "") << "after " << i + 1 << " registrations and starts";
  }
  EXPECT_FALSE(Queued(1));
  EXPECT_GT(swapper.swaps(), 0u);
  RecordProperty("swaps", int(swapper.swaps()));
}

}  // namespace
