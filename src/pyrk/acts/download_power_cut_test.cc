// Power cuts during downloads. The first life of a task, from its registration through the
// factory to the end of its download on the task manager's download executor, is recorded by
// tests/support/power_cut.h; then every disk that a power cut at any step boundary of that life
// leaves behind (strictly as POSIX promises, and with each folder's pending changes reordered) is
// rebuilt in a fresh root, and a new life of the service (a child process) restores it and runs
// the task again against the same nginx:
// - a system-software image of two items of 2 MiB each (the image act);
// - a game package of about 2 MiB split into three pieces by a manifest, installed progressively
//   from the end of its chunk table (the package act; this processor installs nothing, so the
//   task ends stopped at run status 3).
//
// What each state must come to: the task is restored and, run again (and, if that run stops with
// an error, started once more), ends complete: stopped without error at run status 3, every item
// as served (its bytes compared with nginx's file), no working file of the image left, the
// package's bitmap marking every block and every chunk stored as installed. A task counts as lost
// when the restore brings no task back; that is allowed only for a power cut before the
// registration call returned (its caller never heard of the task), and even then no destination
// may stand. A task that keeps failing (a failure again after a second start, or a run retried
// without end) fails its state.
//
// Beside the power cuts, the image task's current database copy is cut at the end of each of its
// chunks with the older copy whole, as damage that leaves a copy whose chunks still run to its end
// (an even sample of kSample cuts in CI, every one with QUV_POWER_CUT_ALL=1).
//
// The states number from dozens to a few hundred, and each takes a child's life; CI runs an even
// sample of them (kSample per test, the first and the last included), QUV_POWER_CUT_ALL=1 runs
// every one. The failures name the state (its cut point and which pending change was kept or
// lost), and QUV_POWER_CUT_MATCH=<part of that name> runs only the states so named.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/path.h"
#include "platform/settings.h"
#include "platform/statfs.h"
#include "pyrk/acts/obr_store_helper.h"
#include "pyrk/acts/tesvin_act_support.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/service/obr_job_manager.h"
#include "pyrk/service/obr_task_manager.h"
#include "tests/support/clock_drive.h"
#include "tests/support/crash_child.h"
#include "tests/support/peers.h"
#include "tests/support/power_cut.h"
#include "tests/support/tesvin_package.h"

namespace {

namespace fs = std::filesystem;
using quvtest::CrashChild;
using quvtest::PowerCut;

// The roots on a memory file system when there is one: its syncs cost nothing, and what a sync
// makes durable is the recorder's model either way.
const bool kMemoryRoot = [] {
  if (::access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
  return true;
}();

constexpr int kTaskId = 1;  // the factory's first id in a fresh root
// A ThreadSanitizer build (QUV_CRASH_SAMPLE) runs a smaller sample: its lives are slow.
#ifdef QUV_CRASH_SAMPLE
constexpr size_t kSample = 4;
#else
constexpr size_t kSample = 10;
#endif
// Runs of one life beyond which a task counts as retried without end.
constexpr int kRunLimit = 12;
constexpr uint64_t kItem = 2 << 20;
// How far the clock moves past each sleep a life begins.
constexpr int64_t kSleepStepUs = 200000;

// The state changes of a life's one task, heard from the broadcaster.
class Runs {
 public:
  explicit Runs(obr::ObrTaskEventBroadcaster& broadcaster) : broadcaster_(broadcaster) {
    broadcaster_.AddListener(&Runs::Heard, this);
  }
  ~Runs() { broadcaster_.RemoveListener(&Runs::Heard, this); }
  int started() const { return started_.load(); }

 private:
  static int Heard(QuvPyrkTaskEventMsg msg, const QuvPyrkTaskEventParam* param, void* user) {
    if (msg == QUV_PYRK_TASK_EVENT_CHANGED &&
        (param->param >> 8 & 3) == QUV_PYRK_TASK_STATE_RUNNING) {
      ++static_cast<Runs*>(user)->started_;
    }
    return 0;
  }
  obr::ObrTaskEventBroadcaster& broadcaster_;
  std::atomic<int> started_{0};
};

// Moves the daemon's clock for a life until its task rests (stopped or finished, no worker
// holding it): 200 ms each time a thread begins a sleep (the back-off of a retried run, the
// pauses of the progressive install, the polls of a file sizing on the job thread), through the
// life's one `sleeps`, made before its threads started, so that a sleep begun before this call
// (a slow driver, fast workers) is moved past too; `tick` may move it more. False when the task
// began more than kRunLimit runs.
bool Drive(obr::ObrTaskManager& manager, obr::ObrTask& task, const Runs& runs,
           quvtest::SleepDriver& sleeps, const std::function<void()>& tick = {}) {
  for (;;) {
    const int state = task.getState();
    if (state == QUV_PYRK_TASK_STATE_STOPPED || state == QUV_PYRK_TASK_STATE_FINISHED) {
      manager.downloadExecutor().WaitForWorkerDone(task);
      if (task.getState() == state) return true;
    }
    if (runs.started() > kRunLimit) return false;
    sleeps.Step();
    if (tick) tick();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

std::string Describe(const obr::ObrTask& task) {
  return std::to_string(int(task.getState())) + " " + std::to_string(task.getErrorResult()) + " " +
         std::to_string(int(task.getRunStatus()));
}

// A task's state, error and run status, as a life tells them.
struct End {
  int state = -1, error = 0, runStatus = -1;
  std::string Text() const {
    char text[80];
    std::snprintf(text, sizeof text, "state %d, error 0x%08x, run status %d", state,
                  unsigned(error), runStatus);
    return text;
  }
};

// What a life of the restored service told: "restored S E R" (state, error, run status), "ended
// S E R", "again S E R" after a second start, or "lost"; "endless" for a task retried without
// end; the kind's own lines ("extra ...") after those.
struct Life {
  bool lost = false;
  bool endless = false;
  bool restarted = false;
  End restored;
  End first;  // the end of the first run, when a second start followed
  End last;
  std::vector<std::string> extra;
};

Life Read(const quvtest::CrashResult& r) {
  Life life;
  for (const std::string& ack : r.acks) {
    std::istringstream in(ack);
    std::string word;
    in >> word;
    if (word == "lost") life.lost = true;
    if (word == "endless") life.endless = true;
    if (word == "again") {
      life.restarted = true;
      life.first = life.last;
    }
    End* end = word == "restored"                   ? &life.restored
               : word == "ended" || word == "again" ? &life.last
                                                    : nullptr;
    if (end) in >> end->state >> end->error >> end->runStatus;
    if (word == "extra") life.extra.push_back(ack.substr(6));
  }
  return life;
}

class PowerCutTest : public tesvinacttest::TesvinActFixture {
 protected:
  void SetUp() override {
    TesvinActFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(web_.StartNginx()) << web_.why();
    platform::SetStatFsOverride({4096, uint64_t(1) << 30});
  }
  void TearDown() override {
    platform::ClearStatFsOverride();
    TesvinActFixture::TearDown();
  }

  std::string Url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(web_.port()) + "/" + name;
  }

  // The service restored from the disk under `dir` (a child's whole life): the task run until it
  // rests, and started once more when that run stopped it with an error. `check` adds the kind's
  // lines once the task rests.
  static void RestoredLife(const std::string& dir, const std::function<void()>& check) {
    platform::SetRoot(dir);
    platform::settings::Reload();
    quvtest::SleepDriver sleeps(kSleepStepUs);  // before any thread of the life
    if (obr::ObrJobManager::init() != 0) CrashChild::Fail("job manager");
    // Never destroyed: the child ends with _exit, and a task retried without end would keep the
    // manager's end waiting for its worker's pause on the standing clock.
    obr::ObrTaskManager& manager = *new obr::ObrTaskManager();
    const Runs& runs = *new Runs(manager.broadcaster());
    if (manager.Initialize(false) != 0) CrashChild::Fail("restore");
    obr::ObrTask* task = nullptr;
    manager.downloadExecutor().FindIf(task,
                                      [](obr::ObrTask* t) { return t->getTaskId() == kTaskId; });
    if (!task) {
      CrashChild::Ack("lost");
      return;
    }
    CrashChild::Ack("restored " + Describe(*task));
    if (manager.downloadExecutor().Startup() != 0) CrashChild::Fail("startup");
    if (!Drive(manager, *task, runs, sleeps)) {
      CrashChild::Ack("endless");
      return;
    }
    CrashChild::Ack("ended " + Describe(*task));
    if (task->getErrorResult() != 0) {
      if (manager.startTask(kTaskId) != 0) CrashChild::Fail("start again");
      if (!Drive(manager, *task, runs, sleeps)) {
        CrashChild::Ack("endless");
        return;
      }
      CrashChild::Ack("again " + Describe(*task));
    }
    if (check) check();
  }

  // A restored life of the disk under `dir` (RestoredLife): what is wrong with it, "" when
  // nothing. A task may be lost only when `lostAllowed` (the cut came before its registration
  // returned), and then no destination may stand; `judge` says what is wrong with a complete
  // task, the common rules the rest.
  static std::string LiveAndJudge(
      const std::string& dir, bool lostAllowed, const std::function<void()>& check,
      const std::function<std::string(const Life&, const std::string& dir)>& judge,
      const std::vector<std::string>& destinations) {
    quvtest::CrashResult r =
        CrashChild::KillAt([&] { RestoredLife(dir, check); }, "none", 1, 60000000);
    std::string wrong;
    const Life life = Read(r);
    if (!r.finished) {
      wrong =
          "the life did not end well: " + r.failure + " (status " + std::to_string(r.status) + ")";
    } else if (life.lost) {
      if (!lostAllowed) wrong = "the task was lost after its registration returned";
      for (const std::string& d : destinations) {
        if (fs::exists(dir + d)) wrong += " " + d + " stands without its task";
      }
    } else if (life.endless) {
      wrong = "the task is retried without end";
    } else if (life.restarted && life.last.error != 0) {
      wrong = "fails for ever: " + life.first.Text() + ", then " + life.last.Text();
    } else if (life.last.state != QUV_PYRK_TASK_STATE_STOPPED || life.last.error != 0 ||
               life.last.runStatus != QUV_PYRK_TASK_RUN_STATE_TRANSFERRED) {
      wrong = "not complete: " + life.last.Text();
    } else {
      wrong = judge(life, dir);
    }
    if (!wrong.empty() && r.finished && !life.lost) {
      wrong += " (restored " + life.restored.Text() + ")";
    }
    return wrong;
  }

  // Runs every sampled state in a restored life (LiveAndJudge). All failures are reported at
  // the end, one line each.
  void RunStates(const PowerCut& cut, int registered, const std::function<void()>& check,
                 const std::function<std::string(const Life&, const std::string& dir)>& judge,
                 const std::vector<std::string>& destinations) {
    const std::vector<PowerCut::State> all = cut.States(PowerCut::kReordered);
    const std::vector<PowerCut::State> states = PowerCut::Sample(all, kSample);
    std::printf("%d cut points, %zu states (%zu strict), %zu run\n", cut.cuts(), all.size(),
                cut.States(PowerCut::kStrict).size(), states.size());
    std::fflush(stdout);  // not again from each child
    std::vector<std::string> failures;
    for (const PowerCut::State& s : states) {
      std::string dir = (fs::temp_directory_path() / "quvcut.XXXXXX").string();
      ASSERT_NE(::mkdtemp(dir.data()), nullptr);
      std::string why;
      ASSERT_TRUE(s.Build(dir, &why)) << why;
      const std::string wrong = LiveAndJudge(dir, s.cut < registered, check, judge, destinations);
      if (!wrong.empty()) failures.push_back(s.what + ": " + wrong);
      fs::remove_all(dir);
    }
    std::string text;
    for (const std::string& f : failures) text += "\n  " + f;
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << states.size()
                                  << " states fail:" << text;
  }

  // The first life, recorded by `cut`: the task registered through the factory by `create`
  // (the cut point "registered" marks the call's return), dispatched and run on the download
  // executor until it rests, complete. `tick` may move the clock as the run goes. The cut
  // point's number; -1 (reported) when the life went wrong.
  int FirstLife(PowerCut& cut,
                const std::function<int(obr::ObrTaskFactory&, obr::ObrTask*&)>& create,
                const std::function<void(obr::ObrTask&)>& tick = {}) {
    quvtest::SleepDriver sleeps(kSleepStepUs);  // before any thread of the life
    if (obr::ObrJobManager::init() != 0) return -1;
    struct JobThread {
      ~JobThread() { obr::ObrJobManager::term(); }
    } jobThread;
    // The manager goes (its workers joined) before the job thread, and the test forks only then.
    auto owner = std::make_unique<obr::ObrTaskManager>();
    obr::ObrTaskManager& manager = *owner;
    Runs runs(manager.broadcaster());
    obr::ObrTask* task = nullptr;
    const int rc = create(manager.factory(), task);
    const int registered = cut.Mark("registered");
    EXPECT_EQ(rc, 0) << "registration";
    if (rc != 0) return -1;
    EXPECT_EQ(task->getTaskId(), kTaskId);
    EXPECT_EQ(manager.dispatcher().Invoke(*task), 0);
    EXPECT_EQ(manager.downloadExecutor().Startup(), 0);
    EXPECT_TRUE(Drive(manager, *task, runs, sleeps, [&] {
      if (tick) tick(*task);
    }));
    EXPECT_EQ(Describe(*task), "0 0 3");
    return HasFailure() ? -1 : registered;
  }

  // "" when the file at the device path under the host folder holds the bytes, else what
  // differs.
  static std::string Compare(const std::string& dir, const std::string& path,
                             const std::string& bytes) {
    const std::string local = quvtest::ReadHostFile(dir + path);
    if (local == bytes) return "";
    if (local.size() != bytes.size()) {
      return " " + path + " has " + std::to_string(local.size()) + " bytes, not " +
             std::to_string(bytes.size());
    }
    size_t at = 0;
    while (local[at] == bytes[at]) ++at;
    return " " + path + " differs from byte " + std::to_string(at);
  }

  // The image task: two items of kItem bytes served by nginx, into these destinations.
  static constexpr const char* kImageDestinations[2] = {"/update/a.img", "/update/b.img"};
  static std::string ImageData(int i) { return acttest::Words(kItem, 61 + i); }

  // Serves the image task's items and records its first life with `cut` (FirstLife). A second
  // of the daemon's clock passes each time the task has transferred another MiB, so that the
  // items' store helpers store in the middle of each item too. The "registered" cut point, or
  // -1 (reported).
  int RecordImage(PowerCut& cut) {
    std::string urls[2];
    for (int i = 0; i < 2; ++i) {
      const std::string name = fs::path(kImageDestinations[i]).filename();
      web_.WriteFile("www/" + name, ImageData(i));
      urls[i] = Url(name);
    }
    std::vector<QuvPyrkDownloadItemParam> items;
    for (int i = 0; i < 2; ++i) {
      items.push_back({urls[i].c_str(), kImageDestinations[i], kItem, 1, 1});
    }
    const QuvPyrkDownloadDakParam record{QUV_PYRK_TASK_SUB_TYPE_DAK,
                                         QUV_PYRK_DOWNLOAD_SOURCE_NETWORK,
                                         2 * kItem,
                                         nullptr,
                                         nullptr,
                                         items.data(),
                                         2,
                                         0};
    uint64_t next = 1 << 20;
    const int registered = FirstLife(
        cut,
        [&](obr::ObrTaskFactory& factory, obr::ObrTask*& task) {
          return factory.CreateNewTaskDownloadDak(record, task);
        },
        [&](obr::ObrTask& task) {
          QuvPyrkTaskProgress progress{};
          task.getProgress(progress);
          while (progress.transferred_total >= next) {
            next += 1 << 20;
            platform::clock::Advance(obr::ObrStoreHelper::kIntervalUs);
          }
        });
    cut.Stop();
    if (registered < 0) return -1;
    for (int i = 0; i < 2; ++i) {
      const std::string wrong = Compare(root_.dir(), kImageDestinations[i], ImageData(i));
      EXPECT_EQ(wrong, "");
      if (!wrong.empty()) return -1;
    }
    return registered;
  }

  // What is wrong with a complete image task's files under the host folder `dir`: both items
  // as served, no working file left.
  static std::string JudgeImage(const std::string& dir) {
    std::string wrong;
    for (int i = 0; i < 2; ++i) wrong += Compare(dir, kImageDestinations[i], ImageData(i));
    for (const auto& e : fs::directory_iterator(dir + "/update")) {
      const std::string name = e.path().filename();
      if (name.size() > 5 && name.compare(name.size() - 5, 5, ".temp") == 0) {
        wrong += " " + name + " left";
      }
    }
    return wrong;
  }

  quvtest::Peer web_;
};

TEST_F(PowerCutTest, ImageTaskComesBackFromEveryPowerCut) {
  PowerCut cut(root_.dir());
  const int registered = RecordImage(cut);
  ASSERT_GE(registered, 0);
  RunStates(cut, registered, {},
            [&](const Life&, const std::string& dir) { return JudgeImage(dir); },
            {kImageDestinations[0], kImageDestinations[1]});
}

// The image task's current database copy cut at the end of each of its chunks, the older copy
// whole beside it (a copy whose chunks run to its end reads, however many of them are gone):
// the task comes back with both its items and ends with the served bytes. A cut that loses only
// what a later run stores again (an item's validator) keeps the copy; one that loses a key the
// registration wrote brings back the older copy.
TEST_F(PowerCutTest, ImageTaskComesBackFromACurrentCopyCutAtEveryChunk) {
  PowerCut cut(root_.dir());
  const int registered = RecordImage(cut);
  ASSERT_GE(registered, 0);
  // The first disk, in the strict model, on which the second item has stored progress: every
  // key of the task is in its current copy, and the copy before it is whole.
  const std::string folder = "/user/pyrk/task/00000001";
  const PowerCut::State* chosen = nullptr;
  std::string current, older;
  const std::vector<PowerCut::State> states = cut.States(PowerCut::kStrict);
  for (const PowerCut::State& s : states) {
    const bool flag = s.Find(folder + "/f0.pdb") != nullptr;
    const std::string* d0 = s.Bytes(folder + "/d0.pdb");
    const std::string* d1 = s.Bytes(folder + "/d1.pdb");
    if (!d0 || !d1) continue;
    const std::string& c = flag ? *d1 : *d0;
    unsigned long long transferred = 0;
    obr::ObrParamSpot spot;
    if (obr::ObrParamFind(reinterpret_cast<const unsigned char*>(c.data()), c.size(),
                          obr::ObrParamItemTransferred(1), spot) != 0) {
      continue;
    }
    std::memcpy(&transferred, c.data() + spot.at + obr::kObrParamChunkHeaderSize, 8);
    if (transferred == 0) continue;
    chosen = &s;
    current = flag ? "/d1.pdb" : "/d0.pdb";
    older = flag ? "/d0.pdb" : "/d1.pdb";
    break;
  }
  ASSERT_NE(chosen, nullptr) << "no disk with the second item under way";
  const std::string copy = *chosen->Bytes(folder + current);
  const std::string& before = *chosen->Bytes(folder + older);
  ASSERT_TRUE(
      obr::ObrParamWhole(reinterpret_cast<const unsigned char*>(before.data()), before.size()));
  std::vector<size_t> ends;  // of every chunk but the last: the copy's whole prefixes
  for (size_t at = obr::kObrParamHeaderSize; at < copy.size();) {
    ends.push_back(at);
    uint32_t capacity = 0;
    std::memcpy(&capacity, copy.data() + at + 4, 4);
    at += obr::kObrParamChunkHeaderSize + capacity;
  }
  // An even sample, the first and the last cut included, unless every one is asked for.
  const char* every = std::getenv("QUV_POWER_CUT_ALL");
  if (!(every && std::string(every) == "1") && ends.size() > kSample) {
    std::vector<size_t> sample;
    for (size_t i = 0; i < kSample; ++i)
      sample.push_back(ends[i * (ends.size() - 1) / (kSample - 1)]);
    ends = sample;
  }
  std::printf("%s: %zu cuts\n", chosen->what.c_str(), ends.size());
  std::fflush(stdout);
  std::vector<std::string> failures;
  for (size_t end : ends) {
    std::string dir = (fs::temp_directory_path() / "quvcut.XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    std::string why;
    ASSERT_TRUE(chosen->Build(dir, &why)) << why;
    std::ofstream(dir + folder + current, std::ios::binary | std::ios::trunc)
        << copy.substr(0, end);
    const std::string wrong = LiveAndJudge(
        dir, false, {}, [&](const Life&, const std::string& d) { return JudgeImage(d); },
        {kImageDestinations[0], kImageDestinations[1]});
    if (!wrong.empty()) failures.push_back("cut at " + std::to_string(end) + ": " + wrong);
    fs::remove_all(dir);
  }
  std::string text;
  for (const std::string& f : failures) text += "\n  " + f;
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << ends.size()
                                << " cuts fail:" << text;
}

TEST_F(PowerCutTest, PackageTaskComesBackFromEveryPowerCut) {
  quvtest::TesvinSplitPackage p = quvtest::TesvinSplitPackage::Build(71, 1, 2);
  p.Serve(web_, 3);
  web_.WriteFile("www/pkg.json", p.package.manifest);
  const std::string output = "/user/pyrk/task/00000001/app.pkg";

  // The first life, recorded: a game package with progressive install from the end of its
  // chunk table.
  PowerCut cut(root_.dir());
  obr::ObrTaskContextPkg c;
  ASSERT_EQ(c.m_contentId.Assign(tasktest::kContentId), 0);
  c.m_userId = 7;
  c.m_contentUrl = Url("pkg.json").c_str();
  c.m_contentName = "A game";
  c.m_hasScenarioId = true;
  c.m_packageFlag = true;
  c.m_skipCdnQuery = true;
  c.m_subType = QUV_PYRK_TASK_SUB_TYPE_GAME;
  const int registered = FirstLife(cut, [&](obr::ObrTaskFactory& factory, obr::ObrTask*& task) {
    return factory.CreateNewTaskDownloadPkg(c, task);
  });
  cut.Stop();
  ASSERT_GE(registered, 0);
  ASSERT_EQ(Compare(root_.dir(), output, p.package.bytes), "");

  // The restored life adds the stored loci.
  auto loci = [] {
    obr::ObrParamExtraction ex(kTaskId);
    obr::obrvector<signed char> v;
    std::string text = "loci";
    if (ex.open() == 0 && ex.get(obr::kObrParamInstalledLoci, v) == 0) {
      for (signed char l : v) text += " " + std::to_string(int(l));
    }
    CrashChild::Ack("extra " + text);
  };
  RunStates(cut, registered, loci,
            [&](const Life& life, const std::string& dir) {
              std::string wrong = Compare(dir, output, p.package.bytes);
              const size_t marked = quvtest::TesvinSplitPackage::BitmapBlocks(dir + output).size();
              if (marked != p.package.blocks()) {
                wrong += " the bitmap marks " + std::to_string(marked) + " blocks of " +
                         std::to_string(p.package.blocks());
              }
              std::string all = "loci";
              for (size_t i = 0; i < p.package.chunks.size(); ++i) all += " 3";
              if (life.extra.empty() || life.extra.back() != all) {
                wrong +=
                    " stored " + (life.extra.empty() ? std::string("nothing") : life.extra.back());
              }
              return wrong;
            },
            {output});
}

}  // namespace
