// The end of the update road cut short. An update task downloads a system image from nginx through
// the real transfer service, sees the transfer complete (run status 3), ends its run and is
// deleted, which unregisters its transfer task. That stretch, from the step that gives the image
// its name to the unregistration, is cut at every durable step:
// - by a plain kill (SIGKILL in a child, the page cache kept) after each step, one life each;
// - by a power cut: a life recorded by tests/support/power_cut.h, and every disk a cut at a step
//   boundary of the stretch leaves under the strict model.
// Each disk is started again in a child: the service and the task manager restore what they find,
// and a second image (of two items, so queued behind whatever was rebuilt rather than matched with
// it) is asked for at once. Each must end as the road ends without a cut: no update task listed,
// no system-image transfer task registered, no task folder and no working file left, the first
// image whole under its name; and the second image reaches its download phase and arrives whole.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/libnet/quv_net.h"
#include "platform/durable.h"
#include "platform/path.h"
#include "platform/settings.h"
#include "pyrk/service/quv_pyrk.h"
#include "tests/support/crash_child.h"
#include "tests/support/netctl_state.h"
#include "tests/support/peers.h"
#include "tests/support/power_cut.h"
#include "tests/support/temp_root.h"
#include "update/task_manager.h"
#include "update/update_task_result.h"

namespace {

namespace fs = std::filesystem;
using namespace quv::Updater::Update;
using quvtest::CrashChild;
using quvtest::PowerCut;
using Step = platform::durable::Step;

// The roots on a memory file system when there is one: its syncs cost nothing, and what a sync
// makes durable is the recorder's model either way.
const bool kMemoryRoot = [] {
  if (::access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
  return true;
}();

constexpr const char* kImage = "/update/DROMUPDATE.DAK";
constexpr size_t kImageSize = (1 << 20) + 321;
constexpr const char* kNext[2] = {"/update/NEXT0.DAK", "/update/NEXT1.DAK"};
constexpr size_t kNextSize = 64 * 1024 + 7;
// A hang guard for each wait of a life, in real time.
constexpr auto kLifeLimit = std::chrono::seconds(90);

std::string Bytes(size_t size, uint64_t seed) {
  std::string data(size, '\0');
  std::mt19937_64 words(seed);
  for (char& c : data) c = char(words());
  return data;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The step that gives the image its name: the stretch starts there.
bool NamesTheImage(Step step, const std::string& path) {
  return step == Step::kRename && EndsWith(path, std::string(" -> ") + kImage);
}

// The plain kill's points: "step" after every step from the image's naming on.
std::atomic<bool> g_named{false};
void StepsFromTheImage(Step step, const std::string& path, bool done, int) {
  if (!done) return;
  if (NamesTheImage(step, path)) g_named.store(true);
  if (g_named.load()) CrashChild::Point("step");
}

template <typename Pred>
bool Within(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + kLifeLimit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The system-image transfer tasks registered (at most 8, with their task words); -1 when the
// query fails.
int ImageTransferTasks(QuvPyrkQueryTaskResult (*results)[8] = nullptr) {
  uint32_t count = 0;
  QuvPyrkQueryTaskResult local[8];
  int rc =
      quvPyrkDownloadQueryTask(0, 8, QUV_PYRK_TASK_SUB_TYPE_DAK, QUV_PYRK_TASK_SORT_ORDER_QUEUE,
                               QUV_PYRK_TASK_FILTER_ALL, &count, results ? *results : local);
  return rc == 0 ? int(count) : -1;
}

// The service, then a task manager, in a child; never finalised (the child ends with _exit).
void StartTransferService() {
  if (quvNetInit() != 0 || quvPyrkInit() != 0) CrashChild::Fail("no service");
}
TaskManager& StartTaskManager() {
  TaskManager& m = *new TaskManager();
  if (m.Initialize() != 0) CrashChild::Fail("no task manager");
  return m;
}

// Waits until no update task is listed and no image transfer task registered.
void WaitForTheEnd(TaskManager& m, const char* what) {
  if (!Within([&] { return m.GetNumOfTasks() == 0 && ImageTransferTasks() == 0; })) {
    CrashChild::Fail(std::string(what) + ": " + std::to_string(m.GetNumOfTasks()) +
                     " update tasks listed, " + std::to_string(ImageTransferTasks()) +
                     " image transfer tasks");
  }
}

class RoadCutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quvtest::SetNetCtlState(3);
    ASSERT_TRUE(web_.StartNginx()) << web_.why();
    image_ = Bytes(kImageSize, 1);
    web_.WriteFile("www/DROMUPDATE.DAK", image_);
    for (int i = 0; i < 2; ++i) {
      next_[i] = Bytes(kNextSize, 2 + i);
      web_.WriteFile("www/NEXT" + std::to_string(i) + ".DAK", next_[i]);
    }
  }

  std::string Url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(web_.port()) + "/" + name;
  }
  DakDownloadTask First() const {
    DakDownloadTask t("System Software", "");
    EXPECT_EQ(
        t.AddItem(DownloadItem(Url("DROMUPDATE.DAK").c_str(), kImage, kImageSize, 0x01050000, 0)),
        0);
    return t;
  }
  DakDownloadTask Next() const {
    DakDownloadTask t("System Software", "");
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(t.AddItem(DownloadItem(Url("NEXT" + std::to_string(i) + ".DAK").c_str(), kNext[i],
                                       kNextSize, 0x01060000, 0)),
                0);
    }
    return t;
  }

  // The road without a cut, in a child: the image asked for and downloaded, its task ended and
  // gone with its transfer task.
  void Road() const {
    StartTransferService();
    TaskManager& m = StartTaskManager();
    int id = -1;
    if (int rc = m.CreateTask(&id, First()); rc != 0) {
      CrashChild::Fail("create: " + std::to_string(rc));
    }
    WaitForTheEnd(m, "the road does not end");
  }

  // A restart on the disk under `dir`, in a child: the image transfer task the service restored,
  // the task manager started, the second image asked for at once, its download phase, and the
  // end. "" when the life and the disk it leaves end as the road does, else what is wrong;
  // `restored` gets the run status of the restored image transfer task (-1: none was restored).
  std::string Restart(const std::string& dir, int* restored) const {
    const DakDownloadTask next = Next();
    quvtest::CrashResult r = CrashChild::KillAt(
        [&] {
          platform::SetRoot(dir);
          platform::settings::Reload();
          StartTransferService();
          QuvPyrkQueryTaskResult left[8];
          const int count = ImageTransferTasks(&left);
          if (count > 1) CrashChild::Fail(std::to_string(count) + " image transfer tasks restored");
          CrashChild::Ack(count == 1 ? std::to_string(left[0].param >> 14 & 7) : "-1");
          TaskManager& m = StartTaskManager();
          int id = -1;
          if (int rc = m.CreateTask(&id, next); rc != 0 || id == -1) {
            CrashChild::Fail("the second image: " + std::to_string(rc));
          }
          TaskPhase phase = kPhaseWaitForStart;
          if (!Within([&] {
                int rc = m.GetPhase(id, &phase);
                return rc == kTaskErrNotFound ||
                       (rc == 0 && (phase == kPhaseWaitForDownload || phase == kPhaseGetEula));
              })) {
            CrashChild::Fail("the second image stays in phase " + std::to_string(int(phase)));
          }
          WaitForTheEnd(m, "the service does not end");
        },
        "none", 1, 300000000);
    *restored = r.acks.empty() ? -1 : std::stoi(r.acks[0]);
    if (!r.finished) {
      return "the life did not end well: " + r.failure + " (status " + std::to_string(r.status) +
             ")";
    }
    return Ended(dir, true);
  }

  // "" when the disk under `dir` holds what the road leaves (with the second image when `next`),
  // else what differs.
  std::string Ended(const std::string& dir, bool next) const {
    std::string wrong;
    auto compare = [&](const char* path, const std::string& bytes) {
      const std::string local = quvtest::ReadHostFile(dir + path);
      if (local != bytes) {
        wrong += std::string(" ") + path + " holds " + std::to_string(local.size()) +
                 (local.size() == bytes.size() ? " other bytes" : " bytes");
      }
    };
    compare(kImage, image_);
    if (next) {
      for (int i = 0; i < 2; ++i) compare(kNext[i], next_[i]);
    }
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir + "/update", ec)) {
      const std::string name = e.path().filename();
      if (EndsWith(name, ".temp")) wrong += " " + name + " left";
    }
    // An unregistered task's folder keeps its "delete" mark until the next start-up.
    for (const auto& e : fs::directory_iterator(dir + "/user/pyrk/task", ec)) {
      if (!fs::exists(e.path() / "delete")) {
        wrong += " task folder " + e.path().filename().string() + " left unmarked";
      }
    }
    return wrong;
  }

  static std::string Report(const std::vector<std::string>& failures) {
    std::string text;
    for (const std::string& f : failures) text += "\n  " + f;
    return text;
  }

  quvtest::Peer web_;
  std::string image_;
  std::string next_[2];
};

TEST_F(RoadCutTest, KilledAfterEveryStepFromTheImageToItsUnregistration) {
  std::vector<std::string> failures;
  int lives = 0;
  int restoredDone = 0;  // restarts that restored the image's transfer task complete
  for (int n = 1;; ++n) {
    quvtest::TempRoot life;
    life.MakeDir("/update");
    life.MakeDir("/user/pyrk");
    quvtest::CrashResult killed = CrashChild::KillAt(
        [&] {
          platform::durable::SetStepHook(StepsFromTheImage);
          Road();
        },
        "step", n, 300000000);
    if (!killed.reached) {
      // Past the last step: the road without a cut, for comparison.
      ASSERT_TRUE(killed.finished) << killed.failure;
      EXPECT_EQ(Ended(life.dir(), false), "") << "the road without a cut";
      break;
    }
    ASSERT_TRUE(killed.Crashed()) << "step " << n << ": " << killed.failure;
    ++lives;
    int restored = -1;
    const std::string wrong = Restart(life.dir(), &restored);
    if (restored == QUV_PYRK_TASK_RUN_STATE_TRANSFERRED) ++restoredDone;
    if (!wrong.empty()) {
      failures.push_back("killed after step " + std::to_string(n) + " (restored at run status " +
                         std::to_string(restored) + "):" + wrong);
    }
  }
  std::printf("%d kills\n", lives);
  EXPECT_GT(lives, 2);
  EXPECT_GT(restoredDone, 0) << "no kill left the download complete and registered";
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << lives
                                << " kills fail:" << Report(failures);
}

TEST_F(RoadCutTest, EveryPowerCutFromTheImageToItsUnregistration) {
  std::string base = (fs::temp_directory_path() / "quvroad.XXXXXX").string();
  ASSERT_NE(::mkdtemp(base.data()), nullptr);
  struct Removed {
    const std::string& dir;
    ~Removed() { fs::remove_all(dir); }
  } removed{base};
  // The recorded life builds the disks of its stretch under `base` and names them in its acks:
  // "<folder>\t<cut point>".
  quvtest::CrashResult first;
  {
    // A disk the service has run on before: its folder stands.
    quvtest::TempRoot life;
    life.MakeDir("/update");
    life.MakeDir("/user/pyrk");
    first = CrashChild::KillAt(
        [&] {
          PowerCut cut(life.dir());
          Road();
          cut.Stop();
          int named = -1;
          for (int i = 0; i < cut.cuts() && named < 0; ++i) {
            const std::string& name = cut.CutName(i);
            if (name.rfind("after rename ", 0) == 0 &&
                EndsWith(name, std::string(" -> ") + kImage)) {
              named = i;
            }
          }
          if (named < 0) CrashChild::Fail("the image never took its name");
          int built = 0;
          for (const PowerCut::State& s : cut.States(PowerCut::kStrict)) {
            if (s.cut < named) continue;
            const std::string dir = base + "/" + std::to_string(built++);
            std::string why;
            if (!s.Build(dir, &why)) CrashChild::Fail(why);
            CrashChild::Ack(dir + "\t" + s.what);
          }
        },
        "none", 1, 300000000);
  }
  ASSERT_TRUE(first.finished) << first.failure;
  std::vector<std::string> failures;
  int restoredDone = 0;
  for (const std::string& ack : first.acks) {
    const size_t tab = ack.find('\t');
    ASSERT_NE(tab, std::string::npos) << ack;
    const std::string dir = ack.substr(0, tab);
    int restored = -1;
    const std::string wrong = Restart(dir, &restored);
    if (restored == QUV_PYRK_TASK_RUN_STATE_TRANSFERRED) ++restoredDone;
    if (!wrong.empty()) {
      failures.push_back(ack.substr(tab + 1) + " (restored at run status " +
                         std::to_string(restored) + "):" + wrong);
    }
  }
  std::printf("%zu strict states\n", first.acks.size());
  EXPECT_GT(first.acks.size(), 2u);
  EXPECT_GT(restoredDone, 0) << "no cut left the download complete and registered";
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << first.acks.size()
                                << " states fail:" << Report(failures);
}

}  // namespace
