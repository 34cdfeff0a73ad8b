// A process killed while it registers packages and disc copies, starts tasks and unregisters
// them (at random moments, and at every step on the disk) loses nothing and invents nothing:
// after each restart no id was given twice, every registration that answered 0 is back, every
// refused one is gone, every unregistration that returned stays gone, and the disc-copy files
// are whole wherever they stand, with no registration's journal left.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/durable.h"
#include "platform/statfs.h"
#include "pyrk/acts/obr_tesvin_bdcopy_bitmap.h"
#include "pyrk/acts/obr_tesvin_bitmap.h"
#include "pyrk/service/crash_test_support.h"
#include "pyrk/service/manager_test_support.h"
#include "tests/support/crash_child.h"
#include "tests/support/pkg_header.h"
#include "tests/support/qesk_table.h"

namespace {

using quvtest::CrashChild;

using managertest::EveryStep;

constexpr uint64_t kBlock = 65536;
constexpr uint64_t kPackageSize = 16 * kBlock;
constexpr int kDiscTitles = 3;
constexpr int kOpsPerLife = 40;
// Package registrations of the last life: more than a queue takes.
constexpr int kFillOps = 100;
constexpr int32_t kAlreadyQueued = int32_t(0x80990015u);

std::string DiscTitle(int i) {
  return "DISC0000" + std::to_string(i);
}
std::string ContentIdOf(const std::string& title) {
  return "XY0001-" + title + "_00-0123456789ABCDEF";
}
std::string PackageTitle(uint64_t n) {
  char text[16];
  std::snprintf(text, sizeof text, "PKGA%05llu", (unsigned long long)n);
  return text;
}

// One life of the child: a start (the restore), then operations drawn from the seed, each
// acknowledged as "b <op> <arg>" before and "e <op> <arg> <rc> <id>" after; with `fill`, package
// registrations only, until the queue refuses one.
void Life(uint32_t seed, uint64_t firstPackage, bool fill = false) {
  if (int rc = obr::ObrTaskManager::initialize(false); rc != 0) {
    CrashChild::Fail("initialize " + std::to_string(rc));
  }
  obr::ObrTaskManager& manager = *obr::ObrTaskManager::getInstance();
  std::vector<int> ids;
  for (const auto& [id, count] : managertest::QueuedTasks(manager)) ids.push_back(id);
  std::mt19937 rng(seed);
  auto ack = [](const std::string& what, const std::string& arg, int rc, int id) {
    CrashChild::Ack(what + " " + arg + " " + std::to_string(rc) + " " + std::to_string(id));
  };
  for (int op = 0; op < (fill ? kFillOps : kOpsPerLife); ++op) {
    const unsigned pick = fill ? 0 : rng() % 8;
    if (pick < 3) {
      const std::string title = PackageTitle(firstPackage + uint64_t(op));
      const std::string cid = ContentIdOf(title);
      const QuvPyrkDownloadParam record{
          0, 0, cid.c_str(), "/mnt/usb0/a.pkg", "A game", nullptr, nullptr, 0, nullptr};
      CrashChild::Ack("b pkg " + cid);
      int id = -1;
      const int rc = obr::ObrTaskManager::register_download_pkg(record, id);
      ack("e pkg", cid, rc, id);
      if (rc == 0) ids.push_back(id);
      if (fill && rc != 0) break;
    } else if (pick < 5) {
      const std::string title = DiscTitle(int(rng() % kDiscTitles));
      const std::string cid = ContentIdOf(title);
      const QuvPyrkDownloadParam record{0,       0,       cid.c_str(), nullptr, nullptr,
                                        nullptr, nullptr, 0,           nullptr};
      CrashChild::Ack("b disc " + cid);
      int id = -1;
      const int rc = obr::ObrTaskManager::register_copy_pkg_from_disc(record, id);
      ack("e disc", cid, rc, id);
      if (rc == 0) ids.push_back(id);
    } else if (!ids.empty() && pick == 5) {
      const int id = ids[rng() % ids.size()];
      obr::ObrTaskManager::start_task(id);
    } else if (!ids.empty()) {
      const size_t at = rng() % ids.size();
      const int id = ids[at];
      CrashChild::Ack("b unreg " + std::to_string(id));
      const int rc = obr::ObrTaskManager::unregister_task(id);
      ack("e unreg", std::to_string(id), rc, id);
      ids.erase(ids.begin() + long(at));
    }
  }
  obr::ObrTaskManager::shutdown();
}

class RegisterCrashTest : public managertest::ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    if (HasFatalFailure()) return;
    DropManager();
    platform::SetStatFsOverride({4096, 1000000});  // 4,096,000,000 bytes free
    for (int i = 0; i < kDiscTitles; ++i) WriteDisc(DiscTitle(i));
  }
  void TearDown() override {
    platform::ClearStatFsOverride();
    ManagerFixture::TearDown();
  }

  void WriteDisc(const std::string& title) {
    quvtest::QeskTable t;
    t.mchunks = {{1, 2 * kBlock, 14 * kBlock}};
    t.chunks = {{true, 0, 1, 3, ~uint64_t(0), {0}}};
    t.scenarios = {{0, {0}}};
    const std::vector<uint8_t> table = t.Build();
    quvtest::PkgHeader h;
    h.contentId = ContentIdOf(title);
    h.packageSize = kPackageSize;
    h.entries = {{0x1001, 0, 0, uint32_t(kBlock), uint32_t(table.size())}};
    std::string bytes(kPackageSize, '\0');
    const std::vector<uint8_t> head = h.Build();
    bytes.replace(0, head.size(), std::string(head.begin(), head.end()));
    bytes.replace(kBlock, table.size(), std::string(table.begin(), table.end()));
    root_.MakeDir("/mnt/disc/app/" + title);
    root_.WriteFile("/mnt/disc/app/" + title + "/app.pkg", bytes);
  }

  // Reads the child's records into the model and checks a restart against it.
  void Check(const quvtest::CrashResult& r, const std::string& what) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(r.failure.empty()) << r.failure;
    if (!r.killed) ++finished_;
    std::string inFlight;  // the operation begun and not answered, if any
    for (const std::string& record : r.acks) {
      std::istringstream in(record);
      std::string phase, op, arg;
      int rc = 0, id = 0;
      in >> phase >> op >> arg;
      if (phase == "b") {
        inFlight = op + " " + arg;
        continue;
      }
      inFlight.clear();
      in >> rc >> id;
      if (op == "disc" && rc == 0) ++discCopies_;
      if (op == "unreg") {
        present_.erase(id);
        gone_.insert(id);
      } else if (rc == 0) {
        EXPECT_TRUE(given_.insert(id).second) << "id " << id << " given twice";
        present_[id] = arg;
      } else if (rc != kAlreadyQueued) {
        refused_.insert(arg);
        ++refusals_[rc];
      }
    }

    if (!inFlight.empty()) ++cutShort_[inFlight.substr(0, inFlight.find(' '))];
    NewManager();
    std::map<int, int> queued = managertest::QueuedTasks(*manager_);
    std::set<std::string> contents;
    for (const auto& [id, count] : queued) {
      EXPECT_EQ(count, 1) << "task " << id << " queued twice";
      obr::obrstring cid;
      ASSERT_EQ(obr::ObrParamExtraction::get(id, 116, cid), 0);
      const std::string content(cid.c_str());
      if (present_.count(id)) {
        EXPECT_EQ(present_[id], content) << id;
      } else {
        // Only the registration cut short may have left a task, of an id never given before.
        EXPECT_EQ(inFlight,
                  (content.find("_00-") != std::string::npos && content.rfind("XY0001-DISC", 0) == 0
                       ? "disc "
                       : "pkg ") +
                      content)
            << "phantom task " << id;
        EXPECT_FALSE(given_.count(id)) << "id " << id << " given twice";
        given_.insert(id);
        present_[id] = content;
      }
      EXPECT_FALSE(refused_.count(content)) << "refused " << content << " came back";
      contents.insert(content);
    }
    for (const auto& [id, content] : std::map<int, std::string>(present_)) {
      if (queued.count(id)) continue;
      // Only the unregistration cut short may have taken a task.
      EXPECT_EQ(inFlight, "unreg " + std::to_string(id))
          << "task " << id << " lost, " << queued.size() << " queued";
      present_.erase(id);
      gone_.insert(id);
    }
    for (int id : gone_) EXPECT_FALSE(queued.count(id)) << "unregistered " << id << " is back";
    ExpectDiscFiles(contents);
    DropManager();
  }

  // No journal left; every disc-copy file whole wherever it stands, and all three there for a
  // title with a task.
  void ExpectDiscFiles(const std::set<std::string>& contents) {
    for (const auto& entry : std::filesystem::directory_iterator(root_.Path("/user/pyrk"))) {
      EXPECT_NE(entry.path().filename().string().rfind("bdcopy.", 0), 0u)
          << "journal left: " << entry.path();
    }
    for (int i = 0; i < kDiscTitles; ++i) {
      const std::string title = DiscTitle(i);
      const std::string pkg = "/user/app/" + title + "/app.pkg";
      const std::string installed = "/user/app/" + title + "/app.pbm";
      const std::string copy = "/system_data/tesvin/" + title + "/bdcopy.pbm";
      const bool task = contents.count(ContentIdOf(title)) != 0;
      SCOPED_TRACE(title + (task ? " with its task" : " without a task"));
      if (task || std::filesystem::exists(root_.Path(pkg))) {
        ASSERT_TRUE(std::filesystem::exists(root_.Path(pkg)));
        EXPECT_EQ(std::filesystem::file_size(root_.Path(pkg)), kPackageSize);
      }
      if (task || std::filesystem::exists(root_.Path(installed))) {
        obr::ObrTesvinBitmap bitmap;
        EXPECT_EQ(bitmap.open(installed.c_str()), 0);
      }
      if (task || std::filesystem::exists(root_.Path(copy))) {
        obr::ObrTesvinBdCopyBitmap bitmap;
        EXPECT_EQ(bitmap.Open(copy.c_str()), 0);
      }
    }
  }

  std::map<int, std::string> present_;  // id -> content id
  std::set<int> given_, gone_;
  std::set<std::string> refused_;
  std::map<std::string, int> cutShort_;  // operations a kill cut short, by kind
  int discCopies_ = 0, finished_ = 0;
  std::map<int, int> refusals_;
};

TEST_F(RegisterCrashTest, KilledAnywhereLosesNothing) {
  const unsigned seed = CrashChild::Seed();
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int64_t> delay(0, 40000);
  std::uniform_int_distribution<int> step(1, 400);
  uint64_t package = 0;
  for (int round = 0; round < 60; ++round) {
    const bool random = round < 30;
    const uint32_t life = uint32_t(rng());
    const uint64_t first = package;
    package += kOpsPerLife;
    quvtest::CrashResult r;
    if (random) {
      r = CrashChild::KillAfter([&] { Life(life, first); }, delay(rng));
    } else {
      const int nth = step(rng);
      r = CrashChild::KillAt(
          [&] {
            platform::durable::SetStepHook(&EveryStep);
            Life(life, first);
          },
          "step", nth);
    }
    Check(r, std::string(random ? "random" : "step") + " round " + std::to_string(round) +
                 ", seed " + std::to_string(seed));
    if (HasFatalFailure()) return;
  }
  // A last life, not killed, fills the queue: how many lives the kills left unfinished depends on
  // the machine's speed, a refusal must not.
  const quvtest::CrashResult last =
      CrashChild::KillAt([&] { Life(uint32_t(rng()), package, true); }, "never", 1, 300000000);
  Check(last, "fill, seed " + std::to_string(seed));
  EXPECT_FALSE(last.killed);
  std::printf(
      "%zu ids given, %zu unregistered, %zu refused, %d disc copies; cut short: %d "
      "package, %d disc-copy registrations, %d unregistrations; %d lives ended unkilled\n",
      given_.size(), gone_.size(), refused_.size(), discCopies_, cutShort_["pkg"],
      cutShort_["disc"], cutShort_["unreg"], finished_);
  for (auto [rc, n] : refusals_) std::printf("refused %x: %d\n", unsigned(rc), n);
  // The work reached every kind of answer at least once.
  EXPECT_FALSE(given_.empty());
  EXPECT_FALSE(gone_.empty());
  EXPECT_FALSE(refused_.empty());
  EXPECT_GT(discCopies_, 0);
}

}  // namespace
