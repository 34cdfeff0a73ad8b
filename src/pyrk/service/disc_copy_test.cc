// The disc-copy registration over a synthetic disc package: the files it makes, checked against
// bitmaps built apart from the service's code, the task it queues, what it refuses without
// making anything, and what a failure after the first files leaves (nothing of its own). Then
// what power cuts during a registration leave, the restore of a disc copy whose files are gone,
// and the undo of a failed registration against another title's folder renamed in and out of
// the title's name, a 5,000-folder tree (other callers are served meanwhile) and a refilled one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/durable.h"
#include "platform/statfs.h"
#include "pyrk/acts/obr_tesvin_bdcopy_bitmap.h"
#include "pyrk/acts/obr_tesvin_bitmap.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/base/obr_tesvin_todo.h"
#include "pyrk/service/crash_test_support.h"
#include "pyrk/service/manager_test_support.h"
#include "tests/support/crash_child.h"
#include "tests/support/fs_hooks.h"
#include "tests/support/log_capture.h"
#include "tests/support/other_user.h"
#include "tests/support/pkg_header.h"
#include "tests/support/planted.h"
#include "tests/support/power_cut.h"
#include "tests/support/qesk_table.h"
#include "tests/support/tesvin_files.h"

namespace {

// The roots on a memory file system when there is one: a disk's rmdir of thousands of folders
// or its syncs would only make the run slower, and what a sync makes durable is the power-cut
// recorder's model either way.
const bool kMemoryRoot = [] {
  if (::access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
  return true;
}();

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
constexpr int32_t kFailed = int32_t(0x80990008u);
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
  // The files of a registered disc copy: "" when the install folder holds the package at its full
  // size and an installed-block bitmap that opens, and the disc-copy bitmap opens; else what is
  // wrong.
  std::string FilesWrong() const {
    if (!std::filesystem::is_directory(root_.Path(kInstallFolder))) return " no install folder";
    std::string wrong;
    std::error_code ec;
    const auto size = std::filesystem::file_size(root_.Path(kDestination), ec);
    if (ec || size != kPackageSize) {
      wrong += " a package of " + (ec ? std::string("no") : std::to_string(size)) + " bytes";
    }
    obr::ObrTesvinBitmap installed;
    if (installed.open(kInstalled) != 0) wrong += " the installed-block bitmap does not open";
    obr::ObrTesvinBdCopyBitmap copy;
    if (copy.Open(kCopyBitmap) != 0) wrong += " the disc-copy bitmap does not open";
    return wrong;
  }
  // A registration's journal left in "/user/pyrk".
  bool JournalLeft() const {
    for (const auto& entry : std::filesystem::directory_iterator(root_.Path("/user/pyrk"))) {
      if (entry.path().filename().string().rfind("bdcopy.", 0) == 0) return true;
    }
    return false;
  }
  void RemoveFolders() {
    for (const char* path : {"/user/app", "/system_data"}) {
      std::filesystem::remove_all(root_.Path(path));
    }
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

static std::string Hex(int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", unsigned(value));
  return text;
}

// Power cuts at every step of successful registrations, with "/user/app" and
// "/system_data/tesvin" there before and without them: each disk that a cut leaves (strictly as
// POSIX promises, and with each folder's unsynced changes reordered) is restored in a root of its
// own. The task comes back with its install folder, its package at full size and both bitmaps;
// or, only for a cut before the registration answered, not at all, and then the title registers
// again. No journal is left either way.
TEST_F(DiscCopyTest, PowerCutLeavesTheTaskWithItsFilesOrNone) {
  WriteDisc(Table());
  for (const bool present : {false, true}) {
    SCOPED_TRACE(present ? "folders there before" : "folders made");
    NewManager(true);
    RemoveFolders();
    if (present) {
      root_.MakeDir("/user/app");
      root_.MakeDir("/system_data/tesvin");
    }
    quvtest::PowerCut cut(root_.dir());
    int id = -1;
    ASSERT_EQ(Register(kContentId, id), 0);
    const int answered = cut.Mark("answered");
    cut.Stop();
    DropManager();
    const std::vector<quvtest::PowerCut::State> states = cut.States(quvtest::PowerCut::kReordered);
    std::printf("%d cut points, %zu states (%zu strict)\n", cut.cuts(), states.size(),
                cut.States(quvtest::PowerCut::kStrict).size());
    std::vector<std::string> failures;
    size_t back = 0;  // states whose task came back
    for (const quvtest::PowerCut::State& s : states) {
      quvtest::TempRoot life;
      std::string why;
      ASSERT_TRUE(s.Build(life.dir(), &why)) << why;
      NewManager();
      if (HasFatalFailure()) return;
      std::string wrong;
      int found = 0, again = -1;
      if (manager_->findTesvinTaskId(tasktest::kTitleId, found) == 0) {
        ++back;
        if (found != id) wrong += " task " + Hex(found) + " came back, not " + Hex(id);
        wrong += FilesWrong();
        if (Register(kContentId, again) != kAlreadyQueued || again != found) {
          wrong += " a second registration was not refused with the task's id";
        }
      } else {
        if (s.cut >= answered) wrong += " the task was lost after the registration answered";
        const int rc = Register(kContentId, again);
        wrong += rc == 0 ? FilesWrong() : " registering the title again answered " + Hex(rc);
      }
      if (JournalLeft()) wrong += " a journal is left";
      DropManager();
      if (!wrong.empty()) failures.push_back(s.what + ":" + wrong);
    }
    NewManager();
    // The cuts reach both sides of the task's commit.
    EXPECT_GT(back, 0u);
    EXPECT_LT(back, states.size());
    std::string text;
    for (const std::string& f : failures) text += "\n  " + f;
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << states.size()
                                  << " states fail:" << text;
  }
}

// A process killed at each step on the disk of a registration, one that succeeds and one that
// fails at its last file, with "/user/app" and "/system_data/tesvin" absent before: after the
// restart the task is there with its files, or nothing of the registration is (its folders go by
// the identities its journal noted), and no journal is left.
TEST_F(DiscCopyTest, KilledAtEachStepLeavesTheTaskOrNothing) {
  WriteDisc(Table());
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failing registration" : "registration");
    bool reached = true;
    int nth = 1;
    for (; reached; ++nth) {
      SCOPED_TRACE("killed at step " + std::to_string(nth));
      NewManager(true);
      RemoveFolders();
      if (fails) root_.MakeDir(kCopyBitmap);
      DropManager();
      const quvtest::CrashResult r = quvtest::CrashChild::KillAt(
          [&] {
            if (ObrTaskManager::initialize(false) != 0) quvtest::CrashChild::Fail("initialize");
            platform::durable::SetStepHook(&managertest::EveryStep);
            int id = -1;
            const int rc = Register(kContentId, id);
            quvtest::CrashChild::Ack(std::to_string(rc));
          },
          "step", nth);
      reached = r.reached;
      ASSERT_TRUE(r.failure.empty()) << r.failure;
      NewManager();
      int found = 0;
      if (manager_->findTesvinTaskId(tasktest::kTitleId, found) == 0) {
        EXPECT_FALSE(fails);
        EXPECT_EQ(FilesWrong(), "");
      } else {
        // Lost only by a registration that never answered, or answered with its failure.
        EXPECT_TRUE(r.killed || fails) << "the registration answered " << r.acks.back();
        EXPECT_FALSE(Exists(kInstallFolder));
        EXPECT_EQ(Exists(kTesvinFolder), fails);
      }
      EXPECT_FALSE(JournalLeft());
      if (HasFailure()) return;
    }
    EXPECT_GT(nth, 10);
  }
}

// A disc copy whose files went (a disk that lost them, a hand from outside) is not restored, and
// the line names the file: it could never follow its copy, and it would keep the title from
// being registered again, which then succeeds. A bitmap whose backup stays is not missing.
TEST_F(DiscCopyTest, RestoreDropsADiscCopyWithoutItsFiles) {
  WriteDisc(Table());
  const std::string backup = std::string(kInstalled) + ".backup";
  struct Case {
    const char* name;
    std::function<void()> damage;
    const char* missing;  // null: the task comes back
  };
  const Case cases[] = {
      {"package removed", [&] { std::filesystem::remove(root_.Path(kDestination)); }, kDestination},
      {"package cut short",
       [&] { std::filesystem::resize_file(root_.Path(kDestination), kPackageSize - kBlock); },
       kDestination},
      {"install folder removed", [&] { std::filesystem::remove_all(root_.Path(kInstallFolder)); },
       kDestination},
      {"installed-block bitmap and its backup removed",
       [&] {
         std::filesystem::remove(root_.Path(kInstalled));
         std::filesystem::remove(root_.Path(backup));
       },
       kInstalled},
      {"disc-copy bitmap removed", [&] { std::filesystem::remove(root_.Path(kCopyBitmap)); },
       kCopyBitmap},
      {"installed-block bitmap removed, its backup kept",
       [&] { std::filesystem::remove(root_.Path(kInstalled)); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewManager(true);
    RemoveFolders();
    int id = -1;
    ASSERT_EQ(Register(kContentId, id), 0);
    c.damage();
    quvtest::LogCapture log;
    NewManager();
    EXPECT_EQ(Queued(id), c.missing == nullptr);
    if (c.missing == nullptr) continue;
    EXPECT_TRUE(log.Contains("task " + Hex(id) + " dropped: " + c.missing + " missing"))
        << log.Text();
    EXPECT_FALSE(Exists(("/user/pyrk/task/" + Hex(id)).c_str()));
    int again = -1;
    EXPECT_EQ(Register(kContentId, again), 0);
    EXPECT_EQ(FilesWrong(), "");
  }
}

// Another title's install folder renamed in and out of the title's name, again and again (as a
// user who can rename entries of "/user/app" may), while registrations of the title fail at their
// last file (a folder stands at the disc-copy bitmap's path) and undo what they made. The undo
// judges a folder by the identity it had when the registration made or saw it, so the other
// title's folder is never removed, nor a file in it that the registration did not make; with the
// undo by name, the folder that stood at the name then went whole.
TEST_F(DiscCopyTest, UndoNeverRemovesAnotherTitlesFolderRenamedIn) {
  WriteDisc(Table());
  root_.MakeDir(kCopyBitmap);
  const std::string other = root_.Path("/user/app/OTHER0001");
  const std::string name = root_.Path(kInstallFolder);
  root_.WriteFile("/user/app/OTHER0001/app.pkg", std::string(300000, 'p'));
  root_.WriteFile("/user/app/OTHER0001/keep", "the other title's file");
  struct stat before {};
  ASSERT_EQ(::lstat(other.c_str(), &before), 0);
  // Renamed in over the folder that the registration has just made: not taken for it.
  quvtest::SetMkdirHook([&](int, const char* made) {
    if (std::string(made) == tasktest::kTitleId) ::rename(other.c_str(), name.c_str());
  });
  int id = -7;
  EXPECT_EQ(Register(kContentId, id), kFailed);
  quvtest::SetMkdirHook({});
  EXPECT_EQ(root_.ReadFile(kInstallFolder + std::string("/app.pkg")), std::string(300000, 'p'));
  ASSERT_EQ(::rename(name.c_str(), other.c_str()), 0);
  // The folder the registration made, or the one it found, renamed away and the other one in at
  // its name once the registration's last step before its failure is on the disk: the undo
  // leaves both as they are, and says so.
  static std::string s_other, s_name;
  s_other = other;
  s_name = name;
  for (const bool found : {false, true}) {
    SCOPED_TRACE(found ? "a folder found" : "a folder made");
    if (found) root_.WriteFile(kDestination, "an earlier copy");
    platform::durable::SetStepHook(
        [](platform::durable::Step step, const std::string& path, bool done, int) {
          if (step != platform::durable::Step::kSyncDir || !done || path != "/system_data/tesvin") {
            return;
          }
          ::rename(s_name.c_str(), (s_name + ".moved").c_str());
          ::rename(s_other.c_str(), s_name.c_str());
        });
    quvtest::LogCapture log;
    EXPECT_LT(Register(kContentId, id), 0);
    platform::durable::SetStepHook(nullptr);
    EXPECT_TRUE(log.Contains("[PYRK] ERROR [1005][362]/user/app/ABCD12345\n")) << log.Text();
    EXPECT_EQ(root_.ReadFile("/user/app/ABCD12345/keep"), "the other title's file");
    EXPECT_EQ(root_.ReadFile("/user/app/ABCD12345/app.pkg"), std::string(300000, 'p'));
    EXPECT_EQ(std::filesystem::file_size(root_.Path("/user/app/ABCD12345.moved/app.pkg")),
              kPackageSize);
    ASSERT_EQ(::rename(name.c_str(), other.c_str()), 0);
    std::filesystem::remove_all(name + ".moved");
  }
  // Then in and out again and again.
  std::atomic<bool> stop{false}, lost{false};
  std::atomic<uint64_t> swaps{0};
  std::thread renamer([&] {
    while (!stop && !lost) {
      // Onto the title's name only while nothing stands there but an empty folder.
      if (::rename(other.c_str(), name.c_str()) != 0) {
        if (errno == ENOENT) lost = true;
        continue;
      }
      ++swaps;
      if (::rename(name.c_str(), other.c_str()) != 0) lost = true;
    }
  });
  int registrations = 0;
  for (; (registrations < 200 || swaps < 200) && registrations < 5000 && !lost; ++registrations) {
    EXPECT_LT(Register(kContentId, id), 0);
  }
  stop = true;
  renamer.join();
  EXPECT_FALSE(lost) << "the other title's folder went, after " << registrations
                     << " registrations and " << swaps << " renames";
  struct stat after {};
  ASSERT_EQ(::lstat(other.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(root_.ReadFile("/user/app/OTHER0001/keep"), "the other title's file");
  EXPECT_TRUE(Exists("/user/app/OTHER0001/app.pkg"));
  EXPECT_FALSE(JournalLeft());
  EXPECT_GT(swaps, 0u);
  RecordProperty("renames", int(swaps));
  RecordProperty("registrations", registrations);
}

// The undo of a failed registration removes a tree of 5,000 folders (put into the install
// folder while the registration sized its package) without the service lock. Held in the middle
// of that removal (before its 2,500th folder goes), it lets another client's queue query answer;
// with the undo under the service lock the query waits for the removal, and the test fails when
// its guard ends.
TEST_F(DiscCopyTest, UndoOfALargeTreeKeepsNoCallerWaiting) {
  constexpr int kFolders = 5000;
  WriteDisc(Table());
  root_.MakeDir(kCopyBitmap);  // the registration fails at its last file
  static std::string s_install;
  s_install = root_.Path(kInstallFolder);
  platform::durable::SetStepHook(
      [](platform::durable::Step step, const std::string& path, bool done, int) {
        if (step != platform::durable::Step::kSyncFile || done || path != kDestination) return;
        for (int i = 0; i < kFolders; ++i) {
          ::mkdir((s_install + "/sub" + std::to_string(i)).c_str(), 0700);
        }
      });
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false, release = false;
  int removed = 0;
  quvtest::SetUnlinkHook([&](int, const char* entry, int flags) {
    if ((flags & AT_REMOVEDIR) == 0 || std::strncmp(entry, "sub", 3) != 0 ||
        ++removed != kFolders / 2) {
      return;
    }
    std::unique_lock<std::mutex> lock(mutex);
    held = true;
    changed.notify_all();
    // The hang guard of a query that never answers: the removal goes on after it.
    changed.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
  });
  int rc = 0, id = -7;
  std::thread registration([&] { rc = Register(kContentId, id); });
  bool reached = false;
  {
    std::unique_lock<std::mutex> lock(mutex);
    reached = changed.wait_for(lock, std::chrono::seconds(120), [&] { return held; });
  }
  EXPECT_TRUE(reached) << "the undo never reached the middle of the tree";
  // The removal is under way: some of the folders are gone, some are there.
  size_t left = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(s_install, ec)) {
    if (entry.path().filename().string().rfind("sub", 0) == 0) ++left;
  }
  // Another client's query, on a thread of its own: it may wait for the service lock.
  bool answered = false;
  std::thread query([&] {
    QuvPyrkQueryTaskResult results[4];
    unsigned count = 0;
    ObrTaskManager::query_download_task(0, 4, results, count, QuvPyrkTaskSubType(0),
                                        QuvPyrkTaskSortOrder(0), QuvPyrkTaskFilter(0));
    std::lock_guard<std::mutex> lock(mutex);
    answered = true;
    changed.notify_all();
  });
  bool answeredWhileHeld = false;
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The guard of a query that waits for the service lock; it normally answers at once.
    answeredWhileHeld =
        reached && changed.wait_for(lock, std::chrono::seconds(30), [&] { return answered; });
    release = true;
    changed.notify_all();
  }
  query.join();
  registration.join();
  quvtest::SetUnlinkHook({});
  platform::durable::SetStepHook(nullptr);
  EXPECT_GT(left, 0u);
  EXPECT_LT(left, size_t(kFolders));
  EXPECT_TRUE(answeredWhileHeld) << "the queue query waited for the undo's removal";
  EXPECT_LT(rc, 0);
  EXPECT_EQ(id, -7);
  EXPECT_EQ(removed, kFolders);
  EXPECT_FALSE(Exists(kInstallFolder));
  EXPECT_FALSE(JournalLeft());
}

// A second registration of the title made while the first one's undo is held in the middle of
// its removal: it waits for the undo and then makes its files afresh, rather than write them into
// the folder that the undo goes on to remove. (It is given half a second to get ahead of the
// undo, which only a registration that does not wait takes.)
TEST_F(DiscCopyTest, ASecondRegistrationWaitsForTheUndo) {
  WriteDisc(Table());
  root_.MakeDir(kCopyBitmap);  // the first registration fails at its last file
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false, release = false, stepped = false;
  // Only the undo removes a package file here.
  quvtest::SetUnlinkHook([&](int, const char* entry, int) {
    if (std::string(entry) != "app.pkg" || held) return;
    std::unique_lock<std::mutex> lock(mutex);
    held = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(60), [&] { return release; });  // hang guard
  });
  int firstRc = 0, secondRc = 1, id = -7;
  std::thread one([&] { firstRc = Register(kContentId, id); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(120), [&] { return held; }));
  }
  std::filesystem::remove(root_.Path(kCopyBitmap));
  static std::function<void()> s_stepped;
  s_stepped = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    stepped = true;
    changed.notify_all();
  };
  platform::durable::SetStepHook(
      [](platform::durable::Step, const std::string&, bool, int) { s_stepped(); });
  std::thread two([&] {
    int secondId = -1;
    secondRc = Register(kContentId, secondId);
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::milliseconds(500), [&] { return stepped; });
    release = true;
    changed.notify_all();
  }
  one.join();
  two.join();
  platform::durable::SetStepHook(nullptr);
  quvtest::SetUnlinkHook({});
  EXPECT_LT(firstRc, 0);
  EXPECT_EQ(secondRc, 0);
  EXPECT_EQ(FilesWrong(), "");
  EXPECT_FALSE(JournalLeft());
}

// The undo of a failed registration whose install folder someone keeps filling (each entry the
// removal takes brings two new ones): the removal ends after its bounded passes, the registration
// answers its failure, and the folder is left, named by the line. A later registration goes on
// over what was left.
TEST_F(DiscCopyTest, UndoOfARefilledFolderEnds) {
  WriteDisc(Table());
  root_.MakeDir(kCopyBitmap);
  const std::string install = root_.Path(kInstallFolder);
  constexpr int kRefillLimit = 100000;  // the guard of an undo that would never end
  int made = 0;
  quvtest::SetUnlinkHook([&](int folder, const char*, int flags) {
    struct stat in {};
    struct stat at {};
    if (flags != 0 || ::fstat(folder, &in) != 0 || ::stat(install.c_str(), &at) != 0 ||
        in.st_ino != at.st_ino) {
      return;
    }
    for (int i = 0; i < 2 && made < kRefillLimit; ++i) {
      const std::string entry = "new" + std::to_string(made++);
      ::close(::openat(folder, entry.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    }
  });
  quvtest::LogCapture log;
  int id = -7;
  EXPECT_LT(Register(kContentId, id), 0);
  quvtest::SetUnlinkHook({});
  EXPECT_LT(made, kRefillLimit);
  EXPECT_TRUE(log.Contains("[PYRK] ERROR [1005][362]/user/app/ABCD12345\n")) << log.Text();
  EXPECT_TRUE(Exists(kInstallFolder));
  EXPECT_FALSE(JournalLeft());
  std::filesystem::remove(root_.Path(kCopyBitmap));
  EXPECT_EQ(Register(kContentId, id), 0);
  EXPECT_EQ(FilesWrong(), "");
}

}  // namespace
