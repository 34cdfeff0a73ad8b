// The package act against nginx: the manifest from each kind of source, the header's checks,
// the copy with resume and cancellation, progressive install from the end of the chunk table,
// what the daemon's own hooks make of each kind of package, and the variants' install steps
// through an installer double. The daemon's clock moves only when the act sleeps (the file
// sizing request polls it).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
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
#include "tests/support/fifo_swap.h"
#include "tests/support/heap_held.h"
#include "tests/support/installer_double.h"
#include "tests/support/other_user.h"
#include "tests/support/peers.h"
#include "tests/support/pkg_header.h"
#include "tests/support/planted.h"
#include "tests/support/run_end_watch.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_root.h"
#include "tests/support/tesvin_files.h"

namespace {

using acttest::ScriptedTask;
using acttest::Words;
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
constexpr int32_t kLinkAtName = int32_t(0x8002003Eu);
constexpr int32_t kNotAFile = int32_t(0x8002004Fu);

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

// A host file bound onto another (a regular file) in a mount namespace of the calling thread's
// own, which the threads it starts share: what stands at the target is then that file itself,
// with no link to it. The mount and the namespace end with the object. ok() is false where the
// process may not mount (not root, or a container that forbids it).
class BoundFile {
 public:
  BoundFile(const std::string& source, const std::string& target) : target_(target) {
    original_ = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (original_ < 0 || ::unshare(CLONE_NEWNS) != 0) return;
    unshared_ = true;
    // Nothing mounted here reaches the host's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    bound_ = ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  ~BoundFile() {
    if (bound_) ::umount2(target_.c_str(), MNT_DETACH);
    if (unshared_) {
      EXPECT_EQ(::setns(original_, CLONE_NEWNS), 0);
    }
    if (original_ >= 0) ::close(original_);
  }
  BoundFile(const BoundFile&) = delete;
  BoundFile& operator=(const BoundFile&) = delete;
  bool ok() const { return bound_; }

 private:
  std::string target_;
  int original_ = -1;
  bool unshared_ = false;
  bool bound_ = false;
};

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
  using ObrActDlPkgGamePatch::canInstall;
  using ObrActDlPkgGamePatch::install;
  using ObrActDlPkgGamePatch::ObrActDlPkgGamePatch;
  using ObrActDlPkgGamePatch::preInstall;
};

class DlPkgTest : public tesvinacttest::TesvinActFixture {
 protected:
  void SetUp() override {
    TesvinActFixture::SetUp();
    if (HasFatalFailure()) return;
    // Manifests ending in ".cjson" come chunked, without a length.
    ASSERT_TRUE(
        web_.StartNginx("location ~ \\.cjson$ { sub_filter_types *; sub_filter 'qq' 'qq'; }"))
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
                {Key::I32(109, 0), Key::I32(112, 0), Key::I32(127, noScenario), Key::I32(500, 1),
                 Key::Text(5000, source), Key::U64(403, tesvinacttest::kAllLanguages)});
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
  for (const char* name : {"x.PKG", "y.pkg"})
    web_.WriteFile(std::string("www/") + name, pkg_.package.bytes);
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

// A manifest is as long as its server makes it, and part of the service heap may be held
// elsewhere (other workers): one as long as the act takes is read, stored and loaded; a longer
// one (1 MiB) is refused with 0x80990050 before a copy of it is made.
TEST_F(DlPkgTest, ManifestsBesideAHeapHeldElsewhere) {
  const size_t longest = size_t(obr::ObrActDlPkg::kMaxManifestSize);
  const std::string& text = pkg_.package.manifest;
  const std::string padded = std::string(longest - text.size(), ' ') + text;
  web_.WriteFile("www/long.json", padded);
  web_.WriteFile("www/huge.json", std::string((1 << 20) - text.size(), ' ') + text);
  struct Case {
    const char* name;
    unsigned heldKiB;
    int rc;
  };
  const Case cases[] = {
      {"long.json", 2048, 0},
      {"huge.json", 1024, obr::kObrErrNoAct},
      {"huge.json", 1536, obr::kObrErrNoAct},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", KiB held " + std::to_string(c.heldKiB));
    auto task = Task(PackageKeys(Url(c.name)));
    quvtest::HeapHeld held;
    ASSERT_TRUE(held.Take(c.heldKiB * 1024));
    RunDriven(*task);
    held.Release();
    EXPECT_EQ(task->getErrorResult(), c.rc);
    if (c.rc != 0) continue;
    EXPECT_EQ(Text(kId, 5008), padded);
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
      {"no space", PackageKeys(Url("app.pkg")), (1000000000 + pkg_.package.bytes.size() - 1) / 4096,
       obr::kObrErrNoFreeSpace},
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
    // The task itself, not the reference parameter, which ends with this call.
    act->onProgress = [task = &t](const obr::ObrTaskProgressEx& p) {
      if (p.transferred >= 5 * kB) task->Cancel();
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
  auto task =
      Task(With(PackageKeys(Url("app.pkg")),
                {Key::I32(500, 2), Key::I32(501, 1), Key::Text(5032, Url("app.pkg")),
                 Key::U64(5002, 77), Key::U64(5003, 7)}),
           [&seen](obr::ObrTask& t) -> obr::ObrAct* {
             auto* act = new OpenGame(t);
             act->onProgress = [&seen](const obr::ObrTaskProgressEx& p) { seen.push_back(p); };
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

// A package is kept only in folders of the daemon's own (0x80020001 otherwise, nothing written
// there): a task folder that others can write stops the task before its package file is sized;
// a title's install folder that another user owns takes no bitmap copy; a patch folder that
// others can write takes no staged patch.
TEST_F(DlPkgTest, PackagesAreKeptOnlyInFoldersOfTheDaemonsOwn) {
  constexpr int32_t kNotOwnFolder = int32_t(0x80020001u);
  InstallerDouble installer;
  auto task = Task(PackageKeys(Url("app.pkg")));
  const std::string taskFolder = Host("/user/pyrk/task/00000003");
  ASSERT_EQ(::chmod(taskFolder.c_str(), 0777), 0);
  RunDriven(*task);
  EXPECT_EQ(task->getState(), QUV_PYRK_TASK_STATE_STOPPED);
  EXPECT_EQ(task->getErrorResult(), kNotOwnFolder);
  EXPECT_FALSE(std::filesystem::exists(Host(kBitmap)));
  ASSERT_EQ(::chmod(taskFolder.c_str(), 0770), 0);

  WriteHost(Host(kOutput), pkg_.package.bytes);
  WriteHost(Host(kBitmap), BitmapWith(pkg_.package.bytes.size(), {0, 1, 2, 3}));
  OpenGame game(*task);
  root_.MakeDir("/user/app/ABCD12345");
  ASSERT_EQ(::chown(Host("/user/app/ABCD12345").c_str(), quvtest::kOtherUser, quvtest::kOtherUser),
            0);
  EXPECT_EQ(game.postInstall(tasktest::kTitleId, kOutput), kNotOwnFolder);
  EXPECT_TRUE(std::filesystem::is_empty(Host("/user/app/ABCD12345")));
  ASSERT_EQ(::chown(Host("/user/app/ABCD12345").c_str(), 0, 0), 0);
  WriteHost(Host("/user/app/ABCD12345/app.pkg"), pkg_.package.bytes);

  const char* patchPath = "/user/pyrk/task/00000003/patch.pkg";
  auto patchTask = Task(PackageKeys(Url("patch.pkg"), 8));
  WriteHost(Host(patchPath), pkg_.patch.bytes);
  OpenPatch patch(*patchTask);
  ASSERT_EQ(::chmod(Host("/user/patch").c_str(), 0777), 0);
  EXPECT_EQ(patch.preInstall(tasktest::kTitleId, patchPath), kNotOwnFolder);
  EXPECT_FALSE(std::filesystem::exists(Host("/user/patch/ABCD12345")));
  EXPECT_TRUE(Local(patchPath) == pkg_.patch.bytes);
  EXPECT_EQ(installer.Count("prohibit"), installer.Count("allow"));
}

// The whole download with the installer granting: the install runs with cancelling forbidden.
TEST_F(DlPkgTest, InstallRunsWithCancelForbidden) {
  InstallerDouble installer;
  root_.MakeDir("/user/app/ABCD12345");
  std::vector<bool> cancellable;
  auto task = Task(PackageKeys(Url("app.pkg")), [&](obr::ObrTask& t) -> obr::ObrAct* {
    auto* act = new OpenGame(t);
    act->atInstall = [task = &t, &cancellable] { cancellable.push_back(task->CanCancel()); };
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
  // The attribute file itself at the manifest's name: a link there is refused.
  root_.WriteFile("/mnt/usb/pkg.json", "");
  BoundFile bound(attribute, Host("/mnt/usb/pkg.json"));
  if (!bound.ok()) GTEST_SKIP() << "no bind mount: " << std::strerror(errno);
  auto task = Task(With(PackageKeys("/mnt/usb/pkg.json"), {Key::I32(112, 2)}));
  RunDriven(*task);
  EXPECT_EQ(task->getState(), QUV_PYRK_TASK_STATE_STOPPED);
  EXPECT_EQ(task->getErrorResult(), obr::kObrErrShortRead);
  obr::obrstring stored;
  EXPECT_EQ(obr::ObrParamExtraction::get(kId, 5008, stored), obr::kObrErrKeyAbsent);
  EXPECT_FALSE(std::filesystem::exists(Host(kOutput)));
}

// ---------------------------------------------------------------------------------------------
// Resumes after the server's package changed. A scripted server (tests/support/resume_server.py)
// serves the package, in one piece (".pkg") or in three (a ".json" manifest), from files it reads
// anew for every request, with a strong ETag or with no validator at all. The first run is cut
// short by the server inside the last piece; then the package is replaced by another of its
// length, or one of its pieces is (one fetched whole before the cut, or the one cut), or nothing
// changes, and the task runs again. The package file then is the server's package, whole and
// installed, or the run stops with 0x80990027 having written nothing: never blocks of both.

class PkgResumeTest : public DlPkgTest {
 protected:
  void SetUp() override {
    DlPkgTest::SetUp();
    if (HasFatalFailure()) return;
    root_.MakeDir("/fixtures");
    root_.MakeDir("/user/app/ABCD12345");
    WriteRoutes();
    ASSERT_TRUE(server_.StartPython("resume_server.py", {"--fixtures", root_.Path("/fixtures"),
                                                         "--routes", root_.Path("/routes.json")}))
        << server_.why();
    other_ = TesvinSplitPackage::Build(8);
    ASSERT_EQ(other_.package.bytes.size(), pkg_.package.bytes.size());
  }

  std::string Served(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
  }
  void WriteRoutes() {
    std::string json = "{";
    for (const auto& [path, route] : routes_) {
      json += (json.size() > 1 ? ", \"" : "\"") + path + "\": " + route;
    }
    root_.WriteFile("/routes.json", json + "}");
  }
  // The route of `path`: the fixture of that name, with the route's fields given (JSON).
  void Route(const std::string& path, const std::string& bytes, const std::string& fields) {
    const std::string name = path.substr(1);
    root_.WriteFile("/fixtures/" + name, bytes);
    routes_[path] = "{\"fixture\": \"" + name + "\"" + fields + "}";
  }
  // Where the pieces of a package of `size` bytes begin, and its end: uneven cuts inside blocks.
  static std::vector<uint64_t> Cuts(uint64_t size, unsigned pieces) {
    std::vector<uint64_t> at = {0};
    for (unsigned i = 1; i < pieces; ++i) at.push_back(size * i / pieces - 4099 * i);
    at.push_back(size);
    return at;
  }
  // The package as the server holds it: the source "/app.pkg" for one piece, else "/pkg.json"
  // with the pieces "/p<i>" (piece i's file given in `files` when it is not that part of `bytes`).
  // The last piece's answers are cut after `cut` bytes when that is not 0.
  std::string Serve(const std::string& bytes, unsigned pieces, const std::string& fields,
                    size_t cut, const std::map<unsigned, std::string>& files = {}) {
    const std::string cutField = cut ? ", \"cut\": " + std::to_string(cut) : "";
    if (pieces == 1) {
      Route("/app.pkg", bytes, fields + cutField);
      WriteRoutes();
      return Served("/app.pkg");
    }
    const std::vector<uint64_t> at = Cuts(bytes.size(), pieces);
    std::string manifest = "{\"numberOfSplitFiles\": " + std::to_string(pieces) + ", \"pieces\": [";
    for (unsigned i = 0; i < pieces; ++i) {
      const std::string path = "/p" + std::to_string(i);
      const auto file = files.find(i);
      Route(path, file != files.end() ? file->second : bytes.substr(at[i], at[i + 1] - at[i]),
            fields + (i + 1 == pieces ? cutField : ""));
      manifest += std::string(i ? ", " : "") + "{\"url\": \"" + Served(path) +
                  "\", \"fileOffset\": " + std::to_string(at[i]) +
                  ", \"fileSize\": " + std::to_string(at[i + 1] - at[i]) + "}";
    }
    Route("/pkg.json", manifest + "]}", "");
    WriteRoutes();
    return Served("/pkg.json");
  }
  // The server's request lines from `from` on ("<path> range=<Range> if-range=<If-Range>").
  std::vector<std::string> Requests(size_t from) const {
    std::vector<std::string> out;
    std::istringstream in(server_.Log().substr(from));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("REQ ", 0) == 0) out.push_back(line.substr(4));
    }
    return out;
  }
  // The package act of the game, whose progress records reach the test.
  static std::function<obr::ObrAct*(obr::ObrTask&)> Game(
      std::function<void(const obr::ObrTaskProgressEx&)> onProgress) {
    return [onProgress](obr::ObrTask& t) -> obr::ObrAct* {
      auto* act = new OpenGame(t);
      act->onProgress = onProgress;
      return act;
    };
  }

  quvtest::Peer server_;
  std::map<std::string, std::string> routes_;
  TesvinSplitPackage other_;  // another package of the same length
};

// Each way the package may change between two runs (a piece fetched whole may differ in its last
// byte only), with a strong ETag, without a validator, and with an ETag folded onto two lines,
// which a list of one validator a line cannot hold.
TEST_F(PkgResumeTest, AResumedPackageIsNeverMadeOfTwoVersions) {
  const struct {
    const char* what;
    const char* fields;
    bool ifRange;  // the second run sends the stored validator as If-Range
  } kinds[] = {{"a strong ETag", ", \"validators\": [\"etag\"]", true},
               {"no validator", "", false},
               // Not storable in a list of one a line: no validator either.
               {"a folded ETag", ", \"validators\": [\"folded-etag\"]", false}};
  enum class Change { kNone, kWhole, kMiddle, kMiddleEnd, kLast, kMiddleGrown };
  const struct {
    const char* what;
    unsigned pieces;
    Change change;
  } cases[] = {
      {"one piece, replaced", 1, Change::kWhole},
      {"three pieces, all replaced", 3, Change::kWhole},
      {"three pieces, the middle one (fetched whole) replaced", 3, Change::kMiddle},
      {"three pieces, the last byte of the middle one changed", 3, Change::kMiddleEnd},
      {"three pieces, the last one (the one cut) replaced", 3, Change::kLast},
      {"three pieces, unchanged", 3, Change::kNone},
      {"three pieces, the middle one grown by 1000 bytes", 3, Change::kMiddleGrown},
  };
  const std::string& first = pkg_.package.bytes;
  for (const auto& kind : kinds) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind.what) + ", " + c.what);
      InstallerDouble installer;
      // The cut leaves a third of the last piece (of the whole package, for one piece) unread.
      const std::vector<uint64_t> at = Cuts(first.size(), c.pieces);
      const size_t cut = size_t(at[c.pieces] - at[c.pieces - 1]) * 2 / 3;
      const std::string source = Serve(first, c.pieces, kind.fields, cut);
      auto task = Task(PackageKeys(source));
      EXPECT_LT(RunDriven(*task), 0) << "the first run ends with the answer cut";
      EXPECT_EQ(task->getState(), QUV_PYRK_TASK_STATE_STOPPED);
      const uint64_t stored = Wide(kId, 5003);
      ASSERT_GT(stored, at[c.pieces - 1] + kB) << "the cut piece was begun";
      const std::string kept = Local(kOutput);
      ASSERT_TRUE(kept.compare(0, stored, first, 0, stored) == 0);
      // Beside the offset, one validator a line, one line a piece (empty for a piece without).
      const std::string validators = Text(kId, 5013);
      EXPECT_EQ(size_t(std::count(validators.begin(), validators.end(), '\n')), c.pieces - 1)
          << validators;
      task.reset();

      std::string second = first;
      std::map<unsigned, std::string> files;
      switch (c.change) {
        case Change::kWhole:
          second = other_.package.bytes;
          break;
        case Change::kMiddle:
        case Change::kLast: {
          const unsigned i = c.change == Change::kMiddle ? 1 : 2;
          second.replace(at[i], at[i + 1] - at[i], other_.package.bytes, at[i], at[i + 1] - at[i]);
          break;
        }
        case Change::kMiddleEnd:
          second[at[2] - 1] ^= 0x5A;
          break;
        case Change::kMiddleGrown:
          files[1] = first.substr(at[1], at[2] - at[1]) + Words(1000, 5);
          break;
        case Change::kNone:
          break;
      }
      const size_t logged = server_.Log().size();
      Serve(second, c.pieces, kind.fields, 0, files);
      auto again = Make<ScriptedTask>(kId);
      ASSERT_TRUE(again);
      RunDriven(*again);
      // Every piece fetched is asked for from an offset with its stored validator, when there
      // is one; from its start (a start over) nothing is asked on a condition.
      bool whole = false;
      for (const std::string& line : Requests(logged)) {
        const bool ranged = line.find(" range=- ") == std::string::npos;
        whole |= !ranged;
        if (ranged) {
          EXPECT_EQ(line.find("if-range=-") == std::string::npos, kind.ifRange) << line;
        }
      }
      if (c.change == Change::kMiddleGrown) {
        // A piece of another length is refused before a byte of it is written.
        EXPECT_EQ(again->getState(), QUV_PYRK_TASK_STATE_STOPPED);
        EXPECT_EQ(again->getErrorResult(), obr::kObrErrHttpStatus);
        EXPECT_EQ(installer.Count("install"), 0);
        EXPECT_TRUE(Local(kOutput) == kept) << "a byte was written";
        continue;
      }
      EXPECT_EQ(again->getState(), QUV_PYRK_TASK_STATE_FINISHED);
      EXPECT_EQ(Int(kId, 109), 4);
      EXPECT_EQ(installer.Count("install"), 1);
      EXPECT_EQ(quvtest::Sha256Hex(Local(kOutput)), quvtest::Sha256Hex(second))
          << "first different block " << FirstDifferentBlock(kOutput, second);
      // A change starts the item over from byte 0; an unchanged package resumes.
      EXPECT_EQ(whole, c.change != Change::kNone);
    }
  }
}

// Progressive install asks for the chunks out of package order (2, 0, 1, 3), so a chunk after a
// jump is a request of its own within the open piece: a package replaced while chunk 2 comes is
// seen at chunk 0's request (its If-Range fails), the item starts over within the run (the
// bitmap made afresh: no block of the first version stays marked) and ends with the new
// package's bytes in every marked block.
TEST_F(PkgResumeTest, APackageReplacedBetweenChunksStartsOver) {
  InstallerDouble installer;
  const std::string source = Serve(pkg_.package.bytes, 1, ", \"validators\": [\"etag\"]", 0);
  const uint64_t size = pkg_.package.bytes.size();
  bool replaced = false;
  auto task = Task(With(PackageKeys(source, 6, 0),
                        {Key::Text(401, tesvinacttest::ToDo({{2, 3}, {0, 3}, {1, 3}, {3, 3}}))}),
                   Game([&](const obr::ObrTaskProgressEx& p) {
                     // The first record of the chunks (they count the to-do list, not the package).
                     if (p.length != size && !replaced) {
                       replaced = true;
                       Serve(other_.package.bytes, 1, ", \"validators\": [\"etag\"]", 0);
                     }
                   }));
  EXPECT_EQ(RunDriven(*task), 0);
  EXPECT_TRUE(replaced);
  EXPECT_EQ(task->getState(), QUV_PYRK_TASK_STATE_FINISHED);
  EXPECT_EQ(installer.Count("install"), 1);
  const std::vector<uint64_t> marked = TesvinSplitPackage::BitmapBlocks(Host(kOutput));
  EXPECT_EQ(marked.size(), pkg_.package.blocks()) << "the front and every chunk";
  const std::string local = Local(kOutput);
  for (uint64_t b : marked) {
    EXPECT_EQ(local.compare(b * kB, kB, other_.package.bytes, b * kB, kB), 0) << "block " << b;
  }
  EXPECT_EQ(StoredLoci(kId, obr::kObrParamInstalledLoci),
            std::vector<int8_t>(pkg_.package.chunks.size(), 3));
}

// A package that changes again within the run that started it over (here while its file is
// sized, between the header's request and the copy's) stops the task with 0x80990027 rather than
// start over without end; the next run fetches the package as the server then holds it.
TEST_F(PkgResumeTest, APackageChangingAgainInTheSameRunStopsTheTask) {
  InstallerDouble installer;
  const std::string third =
      Words(pkg_.package.bytes.size(), 99)
          .replace(0, 2 * kB, pkg_.package.bytes, 0, 2 * kB);  // the same header and chunk table
  const std::string source = Serve(pkg_.package.bytes, 1, ", \"validators\": [\"etag\"]", 600000);
  auto task = Task(PackageKeys(source));
  EXPECT_LT(RunDriven(*task), 0);
  ASSERT_GT(Wide(kId, 5003), kB);
  task.reset();

  Serve(other_.package.bytes, 1, ", \"validators\": [\"etag\"]", 0);
  installer.atTruncate = [&] { Serve(third, 1, ", \"validators\": [\"etag\"]", 0); };
  auto again = Make<ScriptedTask>(kId);
  ASSERT_TRUE(again);
  RunDriven(*again);
  EXPECT_EQ(again->getState(), QUV_PYRK_TASK_STATE_STOPPED);
  EXPECT_EQ(again->getErrorResult(), obr::kObrErrHttpStatus);
  EXPECT_EQ(installer.Count("install"), 0);
  // One sizing in the first run, one for the start over: none for a second one.
  EXPECT_EQ(installer.Count("truncate"), 2);
  // The start over took the package's size off the task's total before the header step added it
  // again, and no store came after: the task counts the package once, nothing of it fetched.
  EXPECT_EQ(Wide(kId, 123), pkg_.package.bytes.size());
  EXPECT_EQ(Wide(kId, 122), 0u);
  again.reset();

  installer.atTruncate = nullptr;
  auto last = Make<ScriptedTask>(kId);
  ASSERT_TRUE(last);
  EXPECT_EQ(RunDriven(*last), 0);
  EXPECT_EQ(last->getState(), QUV_PYRK_TASK_STATE_FINISHED);
  // The header checked before was the second version's: the item starts over (sized once more)
  // to check the third's.
  EXPECT_EQ(installer.Count("truncate"), 3);
  EXPECT_EQ(installer.Count("install"), 1);
  EXPECT_EQ(quvtest::Sha256Hex(Local(kOutput)), quvtest::Sha256Hex(third));
}

// A progressive install stores the validators of the pieces its chunks came from with the chunks'
// record: a run stopped in the last chunk leaves the validators of all three pieces (the last
// one first asked for by a chunk), and the next run checks each piece with its validator and
// ends the install with the bytes as served.
TEST_F(PkgResumeTest, ChunksStoreTheValidatorsOfTheirPieces) {
  InstallerDouble installer;
  const std::string& bytes = pkg_.package.bytes;
  const std::string etag = ", \"validators\": [\"etag\"]";
  const std::string source = Serve(bytes, 3, etag, 0);
  obr::ObrTask* running = nullptr;
  auto task = Task(PackageKeys(source, 6, 0), Game([&](const obr::ObrTaskProgressEx& p) {
                     // The chunks' records count their bytes: chunks 0 to 2 hold 9 blocks.
                     if (p.length != bytes.size() && p.transferred > 9 * kB) running->Cancel();
                   }));
  running = task.get();
  EXPECT_EQ(RunDriven(*task), obr::kObrErrCanceled);
  std::string validators;
  const std::vector<uint64_t> at = Cuts(bytes.size(), 3);
  for (unsigned i = 0; i < 3; ++i) {
    const std::string piece = bytes.substr(at[i], at[i + 1] - at[i]);
    validators += (i ? "\n\"" : "\"") + quvtest::Sha256Hex(piece).substr(0, 16) + "\"";
  }
  EXPECT_EQ(Text(kId, 5013), validators);
  EXPECT_EQ(StoredLoci(kId, obr::kObrParamInstalledLoci), (std::vector<int8_t>{3, 3, 3, 0}));
  task.reset();

  const size_t logged = server_.Log().size();
  auto again = Make<ScriptedTask>(kId);
  ASSERT_TRUE(again);
  EXPECT_EQ(RunDriven(*again), 0);
  EXPECT_EQ(installer.Count("install"), 1);
  for (const std::string& line : Requests(logged)) {
    EXPECT_EQ(line.find("if-range=-"), std::string::npos) << line;
  }
  EXPECT_EQ(FirstDifferentBlock(kOutput, bytes), -1);
}

// A piece fetched without a validator never takes one afterwards: the second run's answers come
// with a strong ETag, but the bytes of the first run were compared only in part, so the list
// stored beside the second run's offset names no validator for the piece.
TEST_F(PkgResumeTest, BytesFetchedWithoutAValidatorNeverGetOne) {
  InstallerDouble installer;
  const std::string& bytes = pkg_.package.bytes;
  const std::string source = Serve(bytes, 1, "", bytes.size() / 2);
  auto task = Task(PackageKeys(source));
  EXPECT_LT(RunDriven(*task), 0);
  const uint64_t first = Wide(kId, 5003);
  ASSERT_GT(first, kB);
  task.reset();

  // The resume's answer is cut after 3 blocks.
  Serve(bytes, 1, ", \"validators\": [\"etag\"]", 3 * kB + 100);
  auto again = Make<ScriptedTask>(kId);
  ASSERT_TRUE(again);
  EXPECT_LT(RunDriven(*again), 0);
  EXPECT_GT(Wide(kId, 5003), first);
  EXPECT_EQ(Text(kId, 5013), "");
}

// A USB package that is a FIFO or a link (to a package only root may read, outside the root) is
// never opened: the run stops at once with the open's code, while nobody ever opens the FIFO's
// other end, and nothing is copied.
TEST_F(DlPkgTest, AUsbPackageThatIsAFifoOrALinkIsNotRead) {
  quvtest::HangGuard guard("a run over a USB package that is a FIFO");
  quvtest::PlantedTargets outside;
  const std::string target = outside.File("app.pkg", pkg_.package.bytes);
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  root_.MakeDir("/mnt/usb");
  ASSERT_EQ(::mkfifo(Host("/mnt/usb/fifo.pkg").c_str(), 0666), 0);
  quvtest::PlantLink(Host("/mnt/usb/link.pkg"), target);
  struct Case {
    const char* source;
    int32_t rc;
  } cases[] = {{"/mnt/usb/fifo.pkg", kNotAFile}, {"/mnt/usb/link.pkg", kLinkAtName}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    auto task = Task(With(PackageKeys(c.source, 6, 0), {Key::I32(112, 2)}));
    EXPECT_EQ(RunDriven(*task), c.rc);
    EXPECT_EQ(task->getState(), QUV_PYRK_TASK_STATE_STOPPED);
    EXPECT_EQ(task->getErrorResult(), c.rc);
    EXPECT_FALSE(std::filesystem::exists(Host(kOutput)));
  }
  EXPECT_EQ(outside.Changes(), "");
}

// The package swapped for a FIFO and back while runs read it: every run ends, one that met the
// FIFO with 0x8002004F, one that met the file throughout with the whole package copied.
TEST_F(DlPkgTest, AUsbPackageRacingAFifo) {
  constexpr int kRuns = 10;
  quvtest::HangGuard guard("runs over a USB package racing a FIFO");
  root_.MakeDir("/mnt/usb");
  WriteHost(Host("/mnt/usb/app.keep"), pkg_.package.bytes);
  quvtest::FifoSwapper swapper(Host("/mnt/usb/app.pkg"), Host("/mnt/usb/app.keep"));
  int fifoMet = 0, fileMet = 0;
  for (int run = 0; run < kRuns || fifoMet == 0 || fileMet == 0; ++run) {
    auto task = Task(With(PackageKeys("/mnt/usb/app.pkg", 6, 0), {Key::I32(112, 2)}));
    const int rc = RunDriven(*task);
    if (rc == kNotAFile) {
      ++fifoMet;
    } else {
      ASSERT_EQ(rc, obr::kObrActStopQuietly);
      ASSERT_TRUE(Local(kOutput) == pkg_.package.bytes);
      ++fileMet;
    }
  }
}

// Through the service: a registered USB package swapped for a FIFO stops its task with
// 0x8002004F on a worker while nobody opens the FIFO's other end; the task's unregistration and
// the service's other callers answer.
TEST_F(DlPkgTest, AUsbPackageSwappedForAFifoHoldsNoCaller) {
  quvtest::HangGuard guard("a registered USB package swapped for a FIFO");
  ASSERT_EQ(obr::ObrTaskManager::initialize(false), 0);
  obr::ObrTaskManager* manager = obr::ObrTaskManager::getInstance();
  root_.MakeDir("/mnt/usb");
  WriteHost(Host("/mnt/usb/app.pkg"), pkg_.package.bytes);
  QuvPyrkDownloadParam record{1,       0, nullptr, "/mnt/usb/app.pkg", nullptr, nullptr,
                              nullptr, 0, nullptr};
  int id = 0;
  ASSERT_EQ(obr::ObrTaskManager::register_copy_pkg_from_storage(record, id), 0);
  ASSERT_EQ(::unlink(Host("/mnt/usb/app.pkg").c_str()), 0);
  ASSERT_EQ(::mkfifo(Host("/mnt/usb/app.pkg").c_str(), 0666), 0);

  quvtest::RunEndWatch watch(manager->broadcaster());
  ASSERT_EQ(obr::ObrTaskManager::startup(), 0);
  EXPECT_EQ(watch.Wait(), QUV_PYRK_TASK_STATE_STOPPED);
  EXPECT_EQ(Int(id, 104), kNotAFile);
  QuvPyrkTaskParam word{};
  EXPECT_EQ(obr::ObrTaskManager::get_task_param(id, word), 0);
  int again = 0;
  EXPECT_EQ(obr::ObrTaskManager::register_copy_pkg_from_storage(record, again),
            obr::kObrErrBadPackageFile);
  EXPECT_EQ(obr::ObrTaskManager::unregister_task(id), 0);
  EXPECT_EQ(obr::ObrTaskManager::get_task_param(id, word), obr::kObrErrNoSuchTask);
}

}  // namespace
