// The package act against nginx: the manifest from each kind of source, the header's checks,
// the copy with resume and cancellation, progressive install from the end of the chunk table,
// what the daemon's own hooks make of each kind of package, and the variants' install steps
// through an installer double. The daemon's clock moves only when the act sleeps (the file
// sizing request polls it).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/statfs.h"
#include "pyrk/acts/obr_act_dl_pkg.h"
#include "pyrk/acts/tesvin_act_support.h"
#include "pyrk/base/obr_app_ut.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/base/obr_pkg_information.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/service/obr_job_manager.h"
#include "pyrk/service/obr_task_manager.h"
#include "tests/support/installer_double.h"
#include "tests/support/peers.h"
#include "tests/support/planted.h"
#include "tests/support/pkg_header.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_root.h"
#include "tests/support/tesvin_files.h"

namespace {

using acttest::ScriptedTask;
using quvtest::InstallerDouble;
using quvtest::TesvinSplitPackage;
using tasktest::Key;
using tasktest::Keys;
using tasktest::With;

constexpr uint64_t kB = TesvinSplitPackage::kBlock;
constexpr int kId = 3;
constexpr char kOutput[] = "/user/pyrk/task/00000003/app.pkg";
constexpr char kBitmap[] = "/user/pyrk/task/00000003/app.pbm";
constexpr uint32_t kTypeGame = 26, kTypeAddOn = 27, kTypeAddOnData = 28, kFlagPatch = 0x40000000u;

// The package file's header rewritten for another kind (the rest of the file stays).
std::string WithKind(std::string bytes, uint32_t type, uint32_t flags = 0, uint32_t word400 = 1,
                     uint32_t word404 = 1) {
  quvtest::PkgHeader h;
  h.contentType = type;
  h.contentFlags = flags;
  h.word400 = word400;
  h.word404 = word404;
  h.packageSize = bytes.size();
  h.entries = {{0x1001, 0, 0, uint32_t(kB), 0x1000}};
  std::vector<uint8_t> header = h.Build();
  std::memcpy(bytes.data(), header.data(), header.size());
  return bytes;
}

void WriteHost(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

// An installed-block bitmap of the package with the given blocks set.
std::string BitmapWith(uint64_t packageSize, const std::vector<uint64_t>& blocks) {
  quvtest::PdbmFile bitmap;
  bitmap.titleId = TesvinSplitPackage::kTitleId;
  bitmap.packageSize = packageSize;
  bitmap.bits.assign(bitmap.BitsSize(), 0);
  for (uint64_t b : blocks) bitmap.bits[b / 8] |= uint8_t(0x80 >> (b % 8));
  std::vector<uint8_t> bytes = bitmap.Build();
  return std::string(bytes.begin(), bytes.end());
}

// Runs the act's task to its end on a thread, moving the clock past each sleep it begins.
int RunDriven(obr::ObrTask& task) {
  std::atomic<bool> done{false};
  int rc = 0;
  EXPECT_EQ(task.setState(QUV_PYRK_TASK_STATE_RUNNING), 0);
  std::thread worker([&] {
    rc = task.execute();
    done = true;
  });
  uint64_t seen = platform::clock::SleepCount();
  while (!done.load()) {
    if (platform::clock::SleepCount() > seen) {
      seen = platform::clock::SleepCount();
      platform::clock::Advance(200000);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  worker.join();
  return rc;
}

// The game variant with its protected steps in reach, and a hook on every progress record.
class OpenGame : public obr::ObrActDlPkgGame {
 public:
  using ObrActDlPkgGame::ObrActDlPkgGame;
  using ObrActDlPkgGame::onPkgInformationFixed;
  using ObrActDlPkgGame::postInstall;
  using ObrActDlPkgGame::preInstall;
  using ObrActDlPkgGame::validatePkgInformation;
  std::function<void(const obr::ObrTaskProgressEx&)> onProgress;
  std::function<void()> atInstall;
  void TransferProgressed(const obr::ObrTaskProgressEx& p) override {
    if (onProgress) onProgress(p);
    ObrActDlPkgGame::TransferProgressed(p);
  }
  int install(const obr::obrstring& title, const obr::obrstring& path) override {
    if (atInstall) atInstall();
    return ObrActDlPkgGame::install(title, path);
  }
};
class OpenAuto : public obr::ObrActDlPkgAuto {
 public:
  using ObrActDlPkgAuto::ObrActDlPkgAuto;
  using ObrActDlPkgAuto::validatePkgInformation;
};
class OpenPatch : public obr::ObrActDlPkgGamePatch {
 public:
  using ObrActDlPkgGamePatch::ObrActDlPkgGamePatch;
  using ObrActDlPkgGamePatch::canInstall;
  using ObrActDlPkgGamePatch::install;
  using ObrActDlPkgGamePatch::preInstall;
};

class DlPkgTest : public tesvinacttest::TesvinActFixture {
 protected:
  void SetUp() override {
    TesvinActFixture::SetUp();
    if (HasFatalFailure()) return;
    // Manifests ending in ".cjson" come chunked, without a length.
    ASSERT_TRUE(web_.StartNginx("location ~ \\.cjson$ { sub_filter_types *; sub_filter 'qq' 'qq'; }"))
        << web_.why();
    ASSERT_EQ(obr::ObrJobManager::init(), 0);
    platform::SetStatFsOverride({4096, uint64_t(1) << 30});
    pkg_ = TesvinSplitPackage::Build(7);
    pkg_.Serve(web_, 3);
    web_.WriteFile("www/app.pkg", pkg_.package.bytes);
    web_.WriteFile("www/pkg.json", pkg_.package.manifest);
    root_.MakeDir("/user/app");
    root_.MakeDir("/user/patch");
  }
  void TearDown() override {
    // A manager a test started takes its queued tasks along.
    obr::ObrTaskManager::shutdown();
    obr::ObrJobManager::term();
    platform::ClearStatFsOverride();
    TesvinActFixture::TearDown();
  }

  std::string Url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(web_.port()) + "/" + name;
  }
  // A network package task at run status 0, without progressive install unless asked.
  Keys PackageKeys(const std::string& source, int subType = 6, int noScenario = 1) {
    return With(tasktest::Package(subType),
                {Key::I32(109, 0), Key::I32(112, 0), Key::I32(127, noScenario),
                 Key::I32(500, 1), Key::Text(5000, source),
                 Key::U64(403, tesvinacttest::kAllLanguages)});
  }
  // The task with the act the test makes (null: the task's own).
  tasktest::TaskPtr<ScriptedTask> Task(const Keys& keys,
                                       std::function<obr::ObrAct*(obr::ObrTask&)> make = {}) {
    auto task = Scripted(kId, keys);
    task->make = std::move(make);
    return task;
  }
  std::string Local(const char* path) { return quvtest::ReadHostFile(Host(path)); }

  quvtest::Peer web_;
  TesvinSplitPackage pkg_;
};

// What the daemon's own hooks make of each kind: the game package is copied whole and waits at
// run status 3 (install not supported); add-on content waits there too; a patch stops with
// 0x80990006 when the title's install state is asked; a disc source fails before any transfer.
TEST_F(DlPkgTest, DaemonHooksStopEachKindWhereExpected) {
  auto game = Task(PackageKeys(Url("app.pkg")));
  EXPECT_EQ(RunDriven(*game), obr::kObrActStopQuietly);
  EXPECT_EQ(Int(kId, 109), 3);
  EXPECT_EQ(game->getState(), QUV_PYRK_TASK_STATE_STOPPED);
  EXPECT_EQ(game->getErrorResult(), 0);
  EXPECT_TRUE(Local(kOutput) == pkg_.package.bytes);
  EXPECT_EQ(Wide(kId, 123), pkg_.package.bytes.size());
  EXPECT_EQ(TesvinSplitPackage::BitmapBlocks(Host(kOutput)).size(), pkg_.package.blocks());
  game.reset();

  web_.WriteFile("www/ac.pkg", WithKind(pkg_.package.bytes, kTypeAddOn));
  auto addOn = Task(PackageKeys(Url("ac.pkg"), 7));
  EXPECT_EQ(RunDriven(*addOn), obr::kObrActStopQuietly);
  EXPECT_EQ(Int(kId, 109), 3);
  EXPECT_EQ(addOn->getErrorResult(), 0);
  addOn.reset();

  web_.WriteFile("www/patch.pkg", pkg_.patch.bytes);
  auto patch = Task(PackageKeys(Url("patch.pkg"), 8));
  EXPECT_EQ(RunDriven(*patch), obr::kObrErrNotSupported);
  EXPECT_EQ(patch->getState(), QUV_PYRK_TASK_STATE_STOPPED);
  EXPECT_EQ(patch->getErrorResult(), obr::kObrErrNotSupported);
  EXPECT_EQ(Int(kId, 109), 3);
  patch.reset();

  auto disc = Task(With(PackageKeys(Url("app.pkg")), {Key::I32(112, 1)}));
  std::unique_ptr<obr::ObrAct> act(obr::NewObrActDlPkgGame(*disc));
  EXPECT_EQ(act->execute(), obr::kObrErrNotSupported);
  EXPECT_TRUE(act->isPending());
}

// The manifest each source gives, and the sources refused.
TEST_F(DlPkgTest, ManifestFromEachSource) {
  const std::string size = std::to_string(pkg_.package.bytes.size());
  struct Case {
    std::string name;  // served as this
    std::string query;
    int rc;
    std::string manifest;  // "" for the served pieces' manifest
  };
  for (const char* name : {"x.PKG", "y.pkg"}) web_.WriteFile(std::string("www/") + name, pkg_.package.bytes);
  web_.WriteFile("www/z.txt", pkg_.package.bytes);
  web_.WriteFile("www/c.cjson", pkg_.package.manifest);
  web_.WriteFile("www/big.json", std::string(obr::ObrActDlPkg::kMaxManifestSize + 1, ' '));
  const std::vector<Case> cases = {
      {"app.pkg", "", 0, "url"},
      {"x.PKG", "", 0, "url"},
      {"y.pkg", "?a=1", 0, "url"},
      {"pkg.json", "", 0, ""},
      {"z.txt", "", obr::kObrErrNotSupported, "-"},
      {"c.cjson?x.json", "", obr::kObrErrNoContentLength, "-"},
      {"big.json", "", obr::kObrErrNoAct, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = Url(c.name) + c.query;
    auto task = Task(PackageKeys(source));
    RunDriven(*task);
    if (c.rc != 0) {
      EXPECT_EQ(task->getErrorResult(), c.rc);
      continue;
    }
    const std::string want = c.manifest.empty()
                                 ? pkg_.package.manifest
                                 : "{\"numberOfSplitFiles\":1,\"pieces\":[{\"fileOffset\":0,"
                                   "\"fileSize\":" +
                                       size + ",\"url\":\"" + source + "\"}]}";
    EXPECT_EQ(Text(kId, 5008), want);
    EXPECT_EQ(Int(kId, 109), 3);
    EXPECT_TRUE(Local(kOutput) == pkg_.package.bytes);
  }
}

// From USB storage: the package file copied as it is, no progressive install.
TEST_F(DlPkgTest, CopiesFromUsbStorage) {
  root_.MakeDir("/mnt/usb");
  WriteHost(Host("/mnt/usb/app.pkg"), pkg_.package.bytes);
  auto task = Task(With(PackageKeys("/mnt/usb/app.pkg", 6, 0), {Key::I32(112, 2)}));
  EXPECT_EQ(RunDriven(*task), obr::kObrActStopQuietly);
  EXPECT_EQ(Int(kId, 109), 3);
  EXPECT_TRUE(Local(kOutput) == pkg_.package.bytes);
  obr::obrstring todo;
  EXPECT_EQ(obr::ObrParamExtraction::get(kId, 401, todo), obr::kObrErrKeyAbsent);
}

// A finished item ends the run at once; the header's checks each stop the task with their code
// and leave no output prepared.
TEST_F(DlPkgTest, HeaderChecks) {
  auto finished = Task(With(PackageKeys(Url("app.pkg")), {Key::I32(500, 0)}));
  EXPECT_EQ(RunDriven(*finished), 0);
  EXPECT_EQ(finished->getState(), QUV_PYRK_TASK_STATE_FINISHED);
  EXPECT_FALSE(std::filesystem::exists(Host(kOutput)));
  finished.reset();

  std::string digested = pkg_.package.manifest;
  digested.insert(1, "\"packageDigest\":\"" + std::string(64, 'a') + "\",");
  web_.WriteFile("www/digest.json", digested);
  struct Case {
    const char* what;
    Keys keys;
    uint64_t freeBlocks;
    int rc;
  } cases[] = {
      {"other content id",
       With(PackageKeys(Url("app.pkg")), {Key::Text(116, "XY0001-ABCD12346_00-0123456789ABCDEF")}),
       uint64_t(1) << 30, obr::kObrErrOtherContent},
      {"no space", PackageKeys(Url("app.pkg")),
       (1000000000 + pkg_.package.bytes.size() - 1) / 4096, obr::kObrErrNoFreeSpace},
      {"digest", PackageKeys(Url("digest.json")), uint64_t(1) << 30, obr::kObrErrBadBitmapFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::SetStatFsOverride({4096, c.freeBlocks});
    auto task = Task(c.keys);
    RunDriven(*task);
    EXPECT_EQ(task->getState(), QUV_PYRK_TASK_STATE_STOPPED);
    EXPECT_EQ(task->getErrorResult(), c.rc);
    bool verified = false;
    EXPECT_EQ(obr::ObrParamExtraction::get(kId, 5004, verified, false), 0);
    EXPECT_FALSE(verified);
    EXPECT_FALSE(std::filesystem::exists(Host(kBitmap)));
  }
}

// A rerun in run status 2 keeps the manifest, skips the header step (key 123 raised once),
// restarts at the stored offset and leaves marked blocks as they are on disk.
TEST_F(DlPkgTest, RerunResumesAtStoredOffsetAndSkipsMarkedBlocks) {
  auto task = Task(PackageKeys(Url("app.pkg")));
  ASSERT_EQ(RunDriven(*task), obr::kObrActStopQuietly);
  const uint64_t size = pkg_.package.bytes.size();
  ASSERT_EQ(Wide(kId, 123), size);

  // As a stop at block 4 leaves it: blocks 0 and 2 to 5 marked. Since then block 1 (not marked,
  // before the offset: not fetched again) and block 5 (marked, after the offset: kept) changed on
  // disk; block 7 is not yet right (rewritten).
  WriteHost(Host(kBitmap), BitmapWith(size, {0, 2, 3, 4, 5}));
  std::string local = pkg_.package.bytes;
  std::memset(local.data() + 1 * kB, 0x33, kB);
  std::memset(local.data() + 5 * kB, 0x5A, kB);
  std::memset(local.data() + 7 * kB, 0, kB);
  WriteHost(Host(kOutput), local);
  {
    obr::ObrParamTransaction t(kId);
    ASSERT_EQ(t.open(), 0);
    ASSERT_EQ(t.set(109, 2), 0);
    ASSERT_EQ(t.set(5003, (unsigned long long)(4 * kB)), 0);
    ASSERT_EQ(t.commit(), 0);
  }
  task.reset();
  auto again = Make<ScriptedTask>(kId);
  ASSERT_TRUE(again);
  RunDriven(*again);
  EXPECT_EQ(Wide(kId, 123), size);
  std::string want = pkg_.package.bytes;
  std::memset(want.data() + 1 * kB, 0x33, kB);
  std::memset(want.data() + 5 * kB, 0x5A, kB);
  EXPECT_TRUE(Local(kOutput) == want);
  // Block 1 was never marked: the install refuses the package.
  std::vector<uint64_t> marked = TesvinSplitPackage::BitmapBlocks(Host(kOutput));
  EXPECT_EQ(marked.size(), pkg_.package.blocks() - 1);
  EXPECT_EQ(Int(kId, 109), 3);
  EXPECT_EQ(again->getErrorResult(), obr::kObrErrBadBitmapFile);
}

// A cancelled copy commits the marks of the blocks written so far.
TEST_F(DlPkgTest, CancelCommitsBitmap) {
  auto task = Task(PackageKeys(Url("app.pkg")), [](obr::ObrTask& t) -> obr::ObrAct* {
    auto* act = new OpenGame(t);
    act->onProgress = [&t](const obr::ObrTaskProgressEx& p) {
      if (p.transferred >= 5 * kB) t.Cancel();
    };
    return act;
  });
  EXPECT_EQ(RunDriven(*task), obr::kObrErrCanceled);
  EXPECT_EQ(task->getState(), QUV_PYRK_TASK_STATE_STOPPED);
  EXPECT_EQ(Int(kId, 109), 2);
  const std::vector<uint64_t> marked = TesvinSplitPackage::BitmapBlocks(Host(kOutput));
  EXPECT_EQ(marked, (std::vector<uint64_t>{0, 1, 2, 3, 4}));
  const std::string local = Local(kOutput);
  for (uint64_t block : marked) {
    EXPECT_EQ(local.compare(block * kB, kB, pkg_.package.bytes, block * kB, kB), 0) << block;
  }
}

// A cancel raised while the package file is being sized ends the run as cancelled, whether the
// sizing completes anyway or is not supported: no bitmap beside the file and none of the header
// step's keys, so that the next run checks the header again.
TEST_F(DlPkgTest, ACancelWhileTheFileIsSizedLeavesNoBitmapAndNoFlags) {
  struct Case {
    const char* what;
    int32_t answer;
  };
  const Case cases[] = {{"sized anyway", 0}, {"sizing not supported", obr::kObrErrNotSupported}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InstallerDouble installer;
    installer.truncate = c.answer;
    auto task = Task(PackageKeys(Url("app.pkg")));
    installer.atTruncate = [&task] { task->Cancel(); };
    EXPECT_EQ(RunDriven(*task), obr::kObrErrCanceled);
    EXPECT_EQ(installer.Count("truncate"), 1);
    EXPECT_EQ(task->getState(), QUV_PYRK_TASK_STATE_STOPPED);
    EXPECT_FALSE(std::filesystem::exists(Host(kBitmap)));
    for (obr::ObrParamKey key : {5001u, 5002u, 5004u, 5009u}) {
      obr::obrstring stored;
      EXPECT_EQ(obr::ObrParamExtraction::get(kId, key, stored), obr::kObrErrKeyAbsent) << key;
    }
  }
}

// The copy of a later item stores that item's own progress (keys 5034 and 5035 for item 1) and
// reports it as that item; the first item's keys stay as they were.
TEST_F(DlPkgTest, ALaterItemStoresItsOwnProgress) {
  std::vector<obr::ObrTaskProgressEx> seen;
  auto task = Task(With(PackageKeys(Url("app.pkg")),
                        {Key::I32(500, 2), Key::I32(501, 1), Key::Text(5032, Url("app.pkg")),
                         Key::U64(5002, 77), Key::U64(5003, 7)}),
                   [&seen](obr::ObrTask& t) -> obr::ObrAct* {
                     auto* act = new OpenGame(t);
                     act->onProgress = [&seen](const obr::ObrTaskProgressEx& p) {
                       seen.push_back(p);
                     };
                     return act;
                   });
  EXPECT_EQ(RunDriven(*task), obr::kObrActStopQuietly);
  const uint64_t size = pkg_.package.bytes.size();
  EXPECT_EQ(Wide(kId, 5034), size);
  EXPECT_EQ(Wide(kId, 5035), size);
  EXPECT_EQ(Wide(kId, 5002), 77u);
  EXPECT_EQ(Wide(kId, 5003), 7u);
  EXPECT_TRUE(Local(kOutput) == pkg_.package.bytes);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().index, 1u);
  EXPECT_EQ(seen.back().count, 2u);
  EXPECT_EQ(seen.back().transferred, size);
}

// From the end of the chunk table the progressive-install loop takes over: the to-do list comes
// from the initial chunks of the default scenario, the loci start at zero and record each done
// chunk, and the install runs once the bitmap holds the front and the chunks asked for.
TEST_F(DlPkgTest, ProgressiveInstallFromChunkTableEnd) {
  InstallerDouble installer;
  auto task = Task(PackageKeys(Url("pkg.json"), 6, 0));
  root_.MakeDir("/user/app/ABCD12345");
  EXPECT_EQ(RunDriven(*task), 0);
  EXPECT_EQ(task->getState(), QUV_PYRK_TASK_STATE_FINISHED);
  EXPECT_EQ(Wide(kId, 5007), pkg_.package.tableAt + pkg_.package.tableSize);
  EXPECT_EQ(Int(kId, 109), 4);
  const auto todo = StoredToDo(kId);
  ASSERT_FALSE(todo.empty());
  std::vector<uint16_t> ids;
  for (auto [id, locus] : todo) ids.push_back(id);
  const std::vector<int8_t> loci = StoredLoci(kId, obr::kObrParamInstalledLoci);
  ASSERT_EQ(loci.size(), pkg_.package.chunks.size());
  for (size_t c = 0; c < loci.size(); ++c) {
    const bool asked = std::find(ids.begin(), ids.end(), uint16_t(c)) != ids.end();
    EXPECT_EQ(loci[c], asked ? 3 : 0) << "chunk " << c;
  }
  // The state reported its last change: every chunk at the locus it reached.
  EXPECT_EQ(StoredLoci(kId, obr::kObrParamChunkLoci), loci);
  std::vector<uint64_t> want = {0, 1};
  for (uint64_t b : pkg_.package.BlocksOf(ids)) want.push_back(b);
  EXPECT_EQ(TesvinSplitPackage::BitmapBlocks(Host(kOutput)), want);
  const std::string local = Local(kOutput);
  for (uint64_t b : want) {
    EXPECT_EQ(local.compare(b * kB, kB, pkg_.package.bytes, b * kB, kB), 0) << b;
  }
  EXPECT_EQ(installer.Count("install"), 1);
}

// An install never starts on a package the bitmap does not hold whole.
TEST_F(DlPkgTest, InstallRefusesMissingBlocks) {
  InstallerDouble installer;
  auto task = Task(PackageKeys(Url("app.pkg")));
  installer.install = obr::kObrErrNotSupported;
  ASSERT_EQ(RunDriven(*task), obr::kObrActStopQuietly);
  ASSERT_EQ(Int(kId, 109), 3);
  std::vector<uint64_t> allButLast;
  for (uint64_t b = 0; b + 1 < pkg_.package.blocks(); ++b) allButLast.push_back(b);
  WriteHost(Host(kBitmap), BitmapWith(pkg_.package.bytes.size(), allButLast));
  task.reset();
  installer.install = 0;
  auto again = Make<ScriptedTask>(kId);
  ASSERT_TRUE(again);
  RunDriven(*again);
  EXPECT_EQ(again->getErrorResult(), obr::kObrErrBadBitmapFile);
  EXPECT_EQ(installer.Count("install"), 1);  // the first run's only
}

// The automatic variant turns the task into the header's kind and runs again; an unknown kind
// changes nothing. A game entry of size 0 is refused.
TEST_F(DlPkgTest, AutomaticAndGameHeaderChecks) {
  web_.WriteFile("www/patch.pkg", pkg_.patch.bytes);
  auto task = Task(PackageKeys(Url("patch.pkg"), 12));
  RunDriven(*task);
  EXPECT_EQ(Int(kId, 107), 8);
  // The patch variant ran: it stopped where this processor's hooks stop it.
  EXPECT_EQ(task->getErrorResult(), obr::kObrErrNotSupported);
  EXPECT_EQ(Int(kId, 109), 3);
  task.reset();

  auto plain = Task(PackageKeys(Url("app.pkg"), 12));
  OpenAuto automatic(*plain);
  obr::ObrPkgInformation info;
  info.m_kind = 5;
  EXPECT_EQ(automatic.validatePkgInformation(0, info), obr::kObrErrNoAct);
  EXPECT_EQ(Int(kId, 107), 12);
  OpenGame game(*plain);
  info.m_kind = obr::ObrPkgInformation::kKindApplication;
  EXPECT_EQ(game.validatePkgInformation(0, info), 0);
  info.m_tesvinFirst = {true, kB, 0};
  EXPECT_EQ(game.validatePkgInformation(0, info), obr::kObrErrNotSupported);
  info.m_kind = obr::ObrPkgInformation::kKindPatch;
  info.m_tesvinFirst = {};
  EXPECT_EQ(game.validatePkgInformation(0, info), obr::kObrErrNotSupported);
}

// A job that does nothing, to fill the job queue.
class NoJob : public obr::ObrJob {
 public:
  NoJob() : ObrJob("") {}
  int Run() override { return 0; }
};

// The game variant stores its thresholds and, for a network source only, queues one patch check.
TEST_F(DlPkgTest, GameQueuesPatchCheckForNetworkOnly) {
  obr::ObrJobManager* manager = obr::ObrJobManager::getInstance();
  ASSERT_NE(manager, nullptr);
  for (int source : {0, 2}) {
    SCOPED_TRACE(source);
    auto task = Task(With(PackageKeys(Url("app.pkg")), {Key::I32(112, source)}));
    OpenGame game(*task);
    obr::ObrPkgInformation info;
    info.m_kind = obr::ObrPkgInformation::kKindApplication;
    ASSERT_EQ(info.m_contentId.Assign(tasktest::kContentId), 0);
    info.m_prepromoteSize = 3 * kB;
    info.m_tesvinFirst = {true, kB, 0x1000};
    // Queued jobs stay queued while the job thread is stopped.
    ASSERT_EQ(manager->Terminate(), 0);
    EXPECT_EQ(game.onPkgInformationFixed(0, info), 0);
    unsigned room = 0;
    while (room <= obr::ObrJobManager::kMaxQueued &&
           obr::ObrJobManager::Enqueue(obr::ObrJobManager::JobPtr(new NoJob())) == 0) {
      ++room;
    }
    EXPECT_EQ(obr::ObrJobManager::kMaxQueued - room, source == 0 ? 1u : 0u);
    manager->Abort();
    ASSERT_EQ(manager->Initialize(), 0);
    EXPECT_EQ(Wide(kId, 5006), 3 * kB);
    EXPECT_EQ(Wide(kId, 5007), kB + 0x1000);
  }
}

// With key 127 = 1 the game's install marks exactly the chunks whose blocks are all installed;
// the install runs with cancelling forbidden; the bitmap goes to the title's folder.
TEST_F(DlPkgTest, GameInstallStepsWithoutScenario) {
  InstallerDouble installer;
  auto task = Task(With(PackageKeys(Url("app.pkg")), {Key::Text(5001, kOutput)}));
  WriteHost(Host(kOutput), pkg_.package.bytes);
  // Chunks 0 (blocks 2-3) and 2 (7-10) whole, chunk 1 (4-6) without block 6.
  WriteHost(Host(kBitmap), BitmapWith(pkg_.package.bytes.size(), {0, 1, 2, 3, 4, 5, 7, 8, 9, 10}));
  OpenGame game(*task);
  testing::internal::CaptureStdout();
  EXPECT_EQ(game.preInstall(tasktest::kTitleId, kOutput), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "chunk #0 enable\nchunk #2 enable\n");
  EXPECT_EQ(StoredLoci(kId, obr::kObrParamInstalledLoci), (std::vector<int8_t>{3, 0, 3, 0}));

  root_.MakeDir("/user/app/ABCD12345");
  EXPECT_EQ(game.postInstall(tasktest::kTitleId, kOutput), 0);
  EXPECT_EQ(Local("/user/app/ABCD12345/app.pbm"), Local(kBitmap));
}

// The whole download with the installer granting: the install runs with cancelling forbidden.
TEST_F(DlPkgTest, InstallRunsWithCancelForbidden) {
  InstallerDouble installer;
  root_.MakeDir("/user/app/ABCD12345");
  std::vector<bool> cancellable;
  auto task = Task(PackageKeys(Url("app.pkg")), [&](obr::ObrTask& t) -> obr::ObrAct* {
    auto* act = new OpenGame(t);
    act->atInstall = [&t, &cancellable] { cancellable.push_back(t.CanCancel()); };
    return act;
  });
  EXPECT_EQ(RunDriven(*task), 0);
  EXPECT_EQ(cancellable, std::vector<bool>{false});
  EXPECT_EQ(task->getState(), QUV_PYRK_TASK_STATE_FINISHED);
  EXPECT_EQ(Int(kId, 109), 4);
  EXPECT_TRUE(task->CanCancel());
  EXPECT_EQ(installer.Calls().back(), std::string("install ") + kOutput);
  EXPECT_EQ(installer.Count("truncate"), 1);
  EXPECT_TRUE(std::filesystem::exists(Host("/user/app/ABCD12345/app.pbm")));
}

// The patch: not while its title runs; not onto another package's layout; staged with ".new"
// and the launch allowed again when the staging fails; a title without a Tesvin task is named.
TEST_F(DlPkgTest, PatchInstallSteps) {
  InstallerDouble installer;
  const char* patchPath = "/user/pyrk/task/00000003/patch.pkg";
  auto task = Task(PackageKeys(Url("patch.pkg"), 8));
  quvtest::TesvinSplitPackage::WriteLocal(pkg_.patch, Host(patchPath));
  WriteHost(Host(patchPath), pkg_.patch.bytes);
  root_.MakeDir("/user/app/ABCD12345");
  WriteHost(Host("/user/app/ABCD12345/app.pkg"), pkg_.package.bytes);
  OpenPatch patch(*task);

  ASSERT_EQ(obr::ObrAppUT::Initialize(), 0);
  EXPECT_TRUE(patch.canInstall(tasktest::kTitleId, patchPath));
  ASSERT_EQ(obr::ObrAppUT::AddLaunchedApplication(tasktest::kTitleId), 0);
  EXPECT_FALSE(patch.canInstall(tasktest::kTitleId, patchPath));
  obr::ObrAppUT::Terminate();

  installer.installed = false;
  EXPECT_EQ(patch.preInstall(tasktest::kTitleId, patchPath), obr::kObrActStopQuietly);
  installer.installed = true;

  // The installed package cannot be read: the launch is allowed again.
  std::filesystem::remove(Host("/user/app/ABCD12345/app.pkg"));
  EXPECT_LT(patch.preInstall(tasktest::kTitleId, patchPath), 0);
  EXPECT_EQ(installer.Count("prohibit"), 1);
  EXPECT_EQ(installer.Count("allow"), 1);
  // The installed package has another layout (its word at 0x400 differs: a kind that does not
  // keep it at 1): 0x80990050, nothing staged, the launch allowed again.
  WriteHost(Host("/user/app/ABCD12345/app.pkg"),
            WithKind(pkg_.package.bytes, kTypeAddOnData, 0, 7, 9));
  EXPECT_EQ(patch.preInstall(tasktest::kTitleId, patchPath), obr::kObrErrNoAct);
  EXPECT_EQ(installer.Count("prohibit"), 2);
  EXPECT_EQ(installer.Count("allow"), 2);
  EXPECT_FALSE(std::filesystem::exists(Host("/user/patch/ABCD12345/patch.pkg.new")));
  EXPECT_TRUE(Local(patchPath) == pkg_.patch.bytes);
  WriteHost(Host("/user/app/ABCD12345/app.pkg"), pkg_.package.bytes);

  testing::internal::CaptureStdout();
  EXPECT_EQ(patch.preInstall(tasktest::kTitleId, patchPath), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Tesvin task for ABCD12345 not found.\n");
  EXPECT_TRUE(Local("/user/patch/ABCD12345/patch.pkg.new") == pkg_.patch.bytes);
  EXPECT_TRUE(std::filesystem::exists(Host("/user/patch/ABCD12345/patch.pbm.new")));
  EXPECT_FALSE(std::filesystem::exists(Host(patchPath)));
  EXPECT_EQ(installer.Count("prohibit"), installer.Count("allow") + 1);
  // A patch the installer cannot apply leaves the title launchable.
  installer.applyPatch = obr::kObrErrNotSupported;
  EXPECT_EQ(patch.install(tasktest::kTitleId, patchPath), obr::kObrErrNotSupported);
  EXPECT_EQ(installer.Count("prohibit"), installer.Count("allow"));
}

// A thread swaps the title's patch folder for a link to a folder outside the root, and back,
// while patches are staged over and over: each staging lands in the real folder or fails, and no
// file outside is replaced or removed.
TEST_F(DlPkgTest, PatchStagingNeverGoesThroughALink) {
  InstallerDouble installer;
  const char* patchPath = "/user/pyrk/task/00000003/patch.pkg";
  auto task = Task(PackageKeys(Url("patch.pkg"), 8));
  root_.MakeDir("/user/app/ABCD12345");
  WriteHost(Host("/user/app/ABCD12345/app.pkg"), pkg_.package.bytes);
  root_.MakeDir("/user/patch/ABCD12345");
  quvtest::PlantedTargets outside;
  outside.File("patch.pkg.new", "the host's bytes");
  outside.File("patch.pbm.new", "the host's bitmap");
  OpenPatch patch(*task);
  quvtest::LinkSwapper swapper(Host("/user/patch/ABCD12345"), outside.dir());
  int staged = 0;
  for (int i = 0; (i < 30 || swapper.swaps() < 20) && i < 300; ++i) {
    quvtest::TesvinSplitPackage::WriteLocal(pkg_.patch, Host(patchPath));
    WriteHost(Host(patchPath), pkg_.patch.bytes);
    testing::internal::CaptureStdout();
    staged += patch.preInstall(tasktest::kTitleId, patchPath) == 0;
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(outside.Changes(), "") << "after " << i + 1 << " stagings";
  }
  EXPECT_GT(swapper.swaps(), 0u);
  EXPECT_EQ(installer.Count("prohibit"), installer.Count("allow") + staged);
  RecordProperty("staged", staged);
}

// With the task manager up, the install steps reach the title's Tesvin task: the game's whole
// run ends in postInstall, which creates it from the download task (loci and the package's place
// in the title's folder included); a patch staged later finds it and stores every chunk of the
// patch's own table at locus 3 in its key 407.
TEST_F(DlPkgTest, InstallStepsReachTheTitlesTesvinTask) {
  InstallerDouble installer;
  ASSERT_EQ(obr::ObrTaskManager::initialize(false), 0);
  obr::ObrTaskManager* manager = obr::ObrTaskManager::getInstance();
  ASSERT_NE(manager, nullptr);
  constexpr int kPatchId = 4;
  const char* patchPath = "/user/pyrk/task/00000004/patch.pkg";
  auto patchTask = Scripted(kPatchId, With(PackageKeys(Url("patch.pkg"), 8), {Key::I32(117, 1)}));
  quvtest::TesvinSplitPackage::WriteLocal(pkg_.patch, Host(patchPath));
  WriteHost(Host(patchPath), pkg_.patch.bytes);
  root_.MakeDir("/user/app/ABCD12345");

  int tesvin = 0;
  EXPECT_EQ(manager->findTesvinTaskId(tasktest::kTitleId, tesvin), obr::kObrErrNoSuchTask);
  auto game = Task(With(PackageKeys(Url("app.pkg")), {Key::I32(117, 1)}));
  testing::internal::CaptureStdout();
  EXPECT_EQ(RunDriven(*game), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(game->getState(), QUV_PYRK_TASK_STATE_FINISHED);
  ASSERT_EQ(manager->findTesvinTaskId(tasktest::kTitleId, tesvin), 0);
  EXPECT_NE(tesvin, kId);
  EXPECT_NE(tesvin, kPatchId);
  const std::vector<int8_t> whole(pkg_.package.chunks.size(), 3);
  EXPECT_EQ(StoredLoci(tesvin, obr::kObrParamInstalledLoci), whole);
  EXPECT_EQ(Text(tesvin, 5001), "/user/app/ABCD12345/app.pkg");
  obr::obrstring none;
  EXPECT_EQ(obr::ObrParamExtraction::get(tesvin, obr::kObrParamPatchLoci, none),
            obr::kObrErrKeyAbsent);
  // The installer put the package in the title's folder.
  WriteHost(Host("/user/app/ABCD12345/app.pkg"), pkg_.package.bytes);

  OpenPatch patch(*patchTask);
  testing::internal::CaptureStdout();
  EXPECT_EQ(patch.preInstall(tasktest::kTitleId, patchPath), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(Local("/user/patch/ABCD12345/patch.pkg.new") == pkg_.patch.bytes);
  ASSERT_EQ(pkg_.patch.chunks.size(), 4u);
  EXPECT_EQ(StoredLoci(tesvin, obr::kObrParamPatchLoci), std::vector<int8_t>(4, 3));
  // The Tesvin task's own loci stay as the game left them.
  EXPECT_EQ(StoredLoci(tesvin, obr::kObrParamInstalledLoci), whole);
  EXPECT_EQ(installer.Count("prohibit"), installer.Count("allow") + 1);
}

// A manifest whose answer ends before its announced length (the server closes the connection
// early) stops the task with 0x8099003A and stores nothing of it; the whole answer from the same
// server is stored and the run goes on.
TEST_F(DlPkgTest, ManifestShorterThanItsLength) {
  const std::string& manifest = pkg_.package.manifest;
  struct Case {
    const char* what;
    size_t sent;  // body bytes sent before the close
    int rc;
  };
  const Case cases[] = {
      {"whole", manifest.size(), 0},
      {"one byte short", manifest.size() - 1, obr::kObrErrShortRead},
      {"half", manifest.size() / 2, obr::kObrErrShortRead},
      {"no body", 0, obr::kObrErrShortRead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quvtest::ScriptedServer server;
    server.SetDefault(
        quvtest::Script()
            .ReadRequest()
            .Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(manifest.size()) +
                  "\r\n\r\n" + manifest.substr(0, c.sent))
            .Close());
    ASSERT_TRUE(server.Start());
    auto task =
        Task(PackageKeys("http://127.0.0.1:" + std::to_string(server.port()) + "/m/pkg.json"));
    RunDriven(*task);
    ASSERT_GE(server.Accepted(), 1u);
    EXPECT_EQ(server.Received(0).rfind("GET /m/pkg.json HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(task->getState(), QUV_PYRK_TASK_STATE_STOPPED);
    EXPECT_EQ(task->getErrorResult(), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(Text(kId, 5008), manifest);
      EXPECT_EQ(Int(kId, 109), 3);
      EXPECT_TRUE(Local(kOutput) == pkg_.package.bytes);
      continue;
    }
    obr::obrstring stored;
    EXPECT_EQ(obr::ObrParamExtraction::get(kId, 5008, stored), obr::kObrErrKeyAbsent);
    EXPECT_FALSE(std::filesystem::exists(Host(kBitmap)));
  }
}

// A manifest file that ends before the length its file system announces (a kernel attribute file
// says 4096 bytes and holds a few) is refused as a short read, and nothing of it is stored.
TEST_F(DlPkgTest, AManifestFileShorterThanItsLength) {
  const char* attribute = "/sys/devices/system/cpu/online";
  struct stat st {};
  if (::stat(attribute, &st) != 0 || st.st_size <= 0) GTEST_SKIP() << "no " << attribute;
  root_.MakeDir("/mnt/usb");
  std::filesystem::create_symlink(attribute, Host("/mnt/usb/pkg.json"));
  auto task = Task(With(PackageKeys("/mnt/usb/pkg.json"), {Key::I32(112, 2)}));
  RunDriven(*task);
  EXPECT_EQ(task->getState(), QUV_PYRK_TASK_STATE_STOPPED);
  EXPECT_EQ(task->getErrorResult(), obr::kObrErrShortRead);
  obr::obrstring stored;
  EXPECT_EQ(obr::ObrParamExtraction::get(kId, 5008, stored), obr::kObrErrKeyAbsent);
  EXPECT_FALSE(std::filesystem::exists(Host(kOutput)));
}

}  // namespace
