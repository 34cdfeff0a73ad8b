// The plain download act over a reader of bytes in memory: where it stores its offsets and in
// what order with the file's data, what it opens for items with nothing left to read, the run
// statuses it accepts, and its failures (a seek that lands elsewhere, a full disk, a heap without
// room for its buffer, a cancellation between items, a source that ends early).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/quv_kernel.h"
#include "platform/clock.h"
#include "platform/durable.h"
#include "platform/errno.h"
#include "pyrk/acts/act_test_support.h"
#include "pyrk/acts/obr_act_dl_basic.h"
#include "pyrk/acts/obr_store_helper.h"
#include "pyrk/base/obr_heap.h"
#include "tests/support/clock_drive.h"
#include "tests/support/planted.h"
#include "tests/support/syscall_fault.h"

namespace {

using acttest::ActFixture;
using acttest::MemoryAct;
using acttest::MemoryReader;
using Sources = std::map<std::string, std::string>;
using acttest::Words;
using tasktest::Image;
using tasktest::Key;
using tasktest::Keys;
using tasktest::With;

constexpr const char* kOut = "/update/out.bin";

// Items of a download task, each "source" read from memory into "/update/<n>.bin".
struct Item {
  std::string source;
  uint64_t length;
  uint64_t transferred = 0;
};

class DlBasicTest : public ActFixture {
 protected:
  // The task's keys for these items at run status `runStatus`, current item `current`.
  static Keys Items(const std::vector<Item>& items, int runStatus = 2, int current = 0) {
    Keys keys = tasktest::Without(Image(2), 109);
    keys.push_back(Key::I32(109, runStatus));
    uint64_t total = 0, done = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      obr::ObrParamKey base = obr::ObrParamKey(5000 + 32 * i);
      keys.push_back(Key::Text(base, items[i].source));
      keys.push_back(Key::Text(base + 1, "/update/" + std::to_string(i) + ".bin"));
      keys.push_back(Key::U64(base + 2, items[i].length));
      keys.push_back(Key::U64(base + 3, items[i].transferred));
      total += items[i].length;
      done += items[i].transferred;
    }
    keys.push_back(Key::I32(500, int(items.size())));
    keys.push_back(Key::I32(501, current));
    keys.push_back(Key::U64(122, done));
    keys.push_back(Key::U64(123, total));
    return keys;
  }
  // Destination files as the registration makes them: the items' lengths, zeros.
  void MakeFiles(const std::vector<Item>& items) {
    for (size_t i = 0; i < items.size(); ++i)
      root_.WriteFile("/update/" + std::to_string(i) + ".bin", std::string(items[i].length, '\0'));
  }
};

// A 3,000,000-byte item read 65,536 bytes at a time, on a clock that stands still but for two
// seconds moved by the reads: its offset is stored by the item's helper once each second passed
// (with every byte written by then) and once at the end, and nowhere else. Every store is the
// file's data synced by the writer's descriptor, then the database's copy committed.
TEST_F(DlBasicTest, StoresBehindASyncEachSecondAndAtTheEnd) {
  quvtest::FreezeClock();
  const std::string data = Words(3000000, 3);
  MemoryReader reader(Sources{{"src", data}});
  auto task = Scripted(1, Items({{"src", data.size()}}));
  MakeFiles({{"src", data.size()}});
  std::map<int, uint64_t> seen;  // read number -> offset stored before it
  reader.onRead = [&](int n) {
    if (n == 10 || n == 30) {
      // n reads written: a second passes, and the helper stores them.
      ASSERT_TRUE(quvtest::WaitForQuiet(1));
      platform::clock::Advance(obr::ObrStoreHelper::kIntervalUs);
      ASSERT_TRUE(quvtest::WaitForQuiet(1));
    }
    unsigned long long stored = 0;
    obr::ObrParamExtraction::get(1, 5003, stored);
    seen[n] = stored;
  };
  MemoryAct act(*task, reader);
  act.attachToTask();
  platform::durable::StartLog();
  EXPECT_EQ(act.execute(), 0);
  std::vector<platform::durable::Call> log = platform::durable::StopLog();
  platform::clock::Reset();

  EXPECT_EQ(reader.reads, 46);
  std::vector<std::pair<int, uint64_t>> changes;
  uint64_t last = 0;
  for (auto [n, stored] : seen) {
    if (stored != last) changes.push_back({n, stored});
    last = stored;
  }
  EXPECT_EQ(changes, (std::vector<std::pair<int, uint64_t>>{{10, 655360}, {30, 1966080}}));
  EXPECT_EQ(Wide(1, 5003), 3000000u);
  EXPECT_EQ(Wide(1, 122), 3000000u);
  EXPECT_EQ(Int(1, 109), QUV_PYRK_TASK_RUN_STATE_DONE);
  EXPECT_TRUE(root_.ReadFile("/update/0.bin") == data);
  // Three stores, each the file's data synced and then the database's copy committed (its
  // flag file created or removed), and the commit of run status 4 last: "d" a data sync of the
  // file, "c" a commit.
  std::string shape;
  for (const platform::durable::Call& call : log) {
    if (call.step == platform::durable::Step::kDataSync) {
      EXPECT_EQ(call.path, "/update/0.bin");
      EXPECT_EQ(call.result, 0);
      shape += 'd';
    }
    const bool flag = call.path.size() >= 7 && call.path.substr(call.path.size() - 7) == "/f0.pdb";
    if (flag && (call.step == platform::durable::Step::kCreate ||
                 call.step == platform::durable::Step::kUnlink)) {
      shape += 'c';
    }
  }
  EXPECT_EQ(shape, "dcdcdcc");
  QuvPyrkTaskProgress progress{};
  task->getProgress(progress);
  EXPECT_EQ(progress.transferred_total, 3000000u);
}

// Items with nothing left to read (the current one complete, its stored offset at its length, as
// a run that stopped before moving on leaves it; one of length 0) still have the source opened at
// their offset and the file opened and positioned; nothing is read from them.
TEST_F(DlBasicTest, ItemsWithNothingLeftOpenButReadNothing) {
  std::vector<Item> items = {{"full", 5, 5}, {"empty", 0}, {"three", 3}};
  MemoryReader reader({{"empty", ""}, {"full", "12345"}, {"three", "abc"}});
  auto task = Scripted(1, Items(items));
  MakeFiles(items);
  MemoryAct act(*task, reader);
  EXPECT_EQ(act.execute(), 0);
  EXPECT_EQ(reader.opens,
            (std::vector<MemoryReader::Open>{{"full", 5}, {"empty", 0}, {"three", 0}}));
  EXPECT_EQ(reader.reads, 1);
  EXPECT_EQ(root_.ReadFile("/update/2.bin"), "abc");
  EXPECT_EQ(Int(1, 501), 2);

  // The file is opened even so: one that is gone is made again, its folder synced before the
  // run goes on.
  ASSERT_EQ(obr::ObrParamTransaction::set(1, 501, 1), 0);
  ASSERT_EQ(obr::ObrParamTransaction::set(1, 109, 2), 0);
  std::remove(root_.Path("/update/1.bin").c_str());
  MemoryAct again(*task, reader);
  platform::durable::StartLog();
  EXPECT_EQ(again.execute(), 0);
  std::vector<platform::durable::Call> log = platform::durable::StopLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front().step, platform::durable::Step::kSyncDir);
  EXPECT_EQ(log.front().path, "/update");
  EXPECT_EQ(root_.ReadFile("/update/1.bin"), "");
  EXPECT_EQ(reader.reads, 2);  // the next item read again from its start, as a move to it does
  EXPECT_EQ(root_.ReadFile("/update/2.bin"), "abc");
}

// An item whose file is gone, or shorter than its stored offset, lost its bytes: it starts over
// from byte 0 (its offset stored as 0 before it writes), a gone file made again and its folder
// synced before any offset is stored. One that was complete before the current item is fetched
// again from there on, once the last item is whole. Whenever a source is opened, the task's
// stored total is what its items' stored offsets add up to (the earlier items whole, after a
// restart from a later one).
TEST_F(DlBasicTest, AnItemWhoseFileLostItsBytesStartsOver) {
  const std::string a = Words(200000, 31), b = Words(150000, 32);
  struct Case {
    const char* what;
    int current;
    uint64_t aStored, bStored;
    std::function<void()> lose;
    std::vector<MemoryReader::Open> opens;
    const char* madeAgain;  // the file made again, if any
  } cases[] = {
      {"the current one gone",
       0,
       120000,
       0,
       [&] { std::remove(root_.Path("/update/0.bin").c_str()); },
       {{"a", 0}, {"b", 0}},
       "/update/0.bin"},
      {"the current one cut short",
       1,
       200000,
       100000,
       [&] { root_.WriteFile("/update/1.bin", b.substr(0, 99999)); },
       {{"b", 0}},
       nullptr},
      {"an earlier one gone",
       1,
       200000,
       100000,
       [&] { std::remove(root_.Path("/update/0.bin").c_str()); },
       {{"b", 100000}, {"a", 0}, {"b", 0}},
       "/update/0.bin"},
      {"the current one gone once complete",
       1,
       200000,
       150000,
       [&] { std::remove(root_.Path("/update/1.bin").c_str()); },
       {{"b", 0}},
       "/update/1.bin"},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++id;
    std::vector<Item> items = {{"a", a.size(), c.aStored}, {"b", b.size(), c.bStored}};
    MemoryReader reader({{"a", a}, {"b", b}});
    auto task = Scripted(id, Items(items, 2, c.current));
    root_.WriteFile("/update/0.bin",
                    a.substr(0, c.aStored) + std::string(a.size() - c.aStored, 'x'));
    root_.WriteFile("/update/1.bin",
                    b.substr(0, c.bStored) + std::string(b.size() - c.bStored, 'x'));
    c.lose();
    reader.openAnswer = [&](const std::string& source) {
      EXPECT_EQ(Wide(id, 122), Wide(id, 5003) + Wide(id, 5035)) << "opening " << source;
      return 0;
    };
    MemoryAct act(*task, reader);
    platform::durable::StartLog();
    EXPECT_EQ(act.execute(), 0);
    std::vector<platform::durable::Call> log = platform::durable::StopLog();
    EXPECT_EQ(reader.opens, c.opens);
    EXPECT_TRUE(root_.ReadFile("/update/0.bin") == a);
    EXPECT_TRUE(root_.ReadFile("/update/1.bin") == b);
    EXPECT_EQ(Wide(id, 5003), a.size());
    EXPECT_EQ(Wide(id, 5035), b.size());
    EXPECT_EQ(Wide(id, 122), a.size() + b.size());
    // A file made again: its folder synced before its first data sync (and so before any offset
    // stored for it).
    auto first = [&](platform::durable::Step step, const char* path) {
      return std::find_if(log.begin(), log.end(), [&](const platform::durable::Call& call) {
        return call.step == step && call.path == path;
      });
    };
    auto syncDir = first(platform::durable::Step::kSyncDir, "/update");
    EXPECT_EQ(syncDir != log.end(), c.madeAgain != nullptr);
    if (c.madeAgain) {
      EXPECT_LT(syncDir, first(platform::durable::Step::kDataSync, c.madeAgain));
    }
  }
}

// The run statuses: 0 stores 2 and transfers, 2 transfers, 4 only stores 4; each then stores 4
// and the task finishes. Any other stops the task with 0x80990050: no later run would do better.
TEST_F(DlBasicTest, RunStatuses) {
  platform::clock::SetScale(1e6);  // a waiting task's pause passes at once
  struct Case {
    int runStatus;
    int answer;
    int reads;
    QuvPyrkTaskState state;
  } cases[] = {
      {0, 0, 1, QUV_PYRK_TASK_STATE_FINISHED},
      {2, 0, 1, QUV_PYRK_TASK_STATE_FINISHED},
      {4, 0, 0, QUV_PYRK_TASK_STATE_FINISHED},
      {1, obr::kObrErrNoAct, 0, QUV_PYRK_TASK_STATE_STOPPED},
      {3, obr::kObrErrNoAct, 0, QUV_PYRK_TASK_STATE_STOPPED},
      {5, obr::kObrErrNoAct, 0, QUV_PYRK_TASK_STATE_STOPPED},
      {6, obr::kObrErrNoAct, 0, QUV_PYRK_TASK_STATE_STOPPED},
      {7, obr::kObrErrNoAct, 0, QUV_PYRK_TASK_STATE_STOPPED},
      {8, obr::kObrErrNoAct, 0, QUV_PYRK_TASK_STATE_STOPPED},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("run status " + std::to_string(c.runStatus));
    ++id;
    MemoryReader reader(Sources{{"s", "abc"}});
    auto task = Scripted(id, Items({{"s", 3}}, c.runStatus));
    MakeFiles({{"s", 3}});
    task->make = [&](obr::ObrTask& t) { return new MemoryAct(t, reader); };
    EXPECT_EQ(Run(*task), c.answer);
    EXPECT_EQ(reader.reads, c.reads);
    EXPECT_EQ(task->getState(), c.state);
    EXPECT_EQ(Int(id, 109), c.state == QUV_PYRK_TASK_STATE_FINISHED ? 4 : c.runStatus);
    EXPECT_EQ(task->getErrorResult(), c.answer);
  }
}

// A resume seeks the file to the stored offset and asks the source from there. A FIFO at the
// name is no working file: it is removed unopened and the item fetched from byte 0 into a fresh
// file.
TEST_F(DlBasicTest, ResumeSeeksToTheStoredOffset) {
  const std::string data = Words(200000, 5);
  MemoryReader reader(Sources{{"src", data}});
  auto task = Scripted(1, Items({{"src", data.size(), 70000}}));
  root_.WriteFile("/update/0.bin", data.substr(0, 70000) + std::string(130000, 'x'));
  MemoryAct act(*task, reader);
  EXPECT_EQ(act.execute(), 0);
  EXPECT_EQ(reader.opens, (std::vector<MemoryReader::Open>{{"src", 70000}}));
  EXPECT_TRUE(root_.ReadFile("/update/0.bin") == data);

  auto piped = Scripted(2, Items({{"src", data.size(), 70000}}));
  std::remove(root_.Path("/update/0.bin").c_str());
  ASSERT_EQ(::mkfifo(root_.Path("/update/0.bin").c_str(), 0600), 0);
  reader.opens.clear();
  MemoryAct fresh(*piped, reader);
  EXPECT_EQ(fresh.execute(), 0);
  EXPECT_EQ(reader.opens, (std::vector<MemoryReader::Open>{{"src", 0}}));
  struct stat st {};
  ASSERT_EQ(::lstat(root_.Path("/update/0.bin").c_str(), &st), 0);
  ASSERT_TRUE(S_ISREG(st.st_mode)) << "the FIFO is still there";
  EXPECT_TRUE(root_.ReadFile("/update/0.bin") == data);
  EXPECT_EQ(Wide(2, 5003), data.size());
}

// A link planted at the working file or at a folder on its way, or a second name of another file
// there: no byte of what they name changes. A link or a second name at the file's own name is
// removed and the item fetched into a fresh file; a link at a folder is refused.
TEST_F(DlBasicTest, NoWriteThroughALink) {
  const std::string data = Words(100000, 3);
  MemoryReader reader(Sources{{"src", data}});
  quvtest::PlantedTargets outside;
  const std::string victim = outside.File("victim", "host bytes that must stay");
  outside.File("update/0.bin", std::string(100000, 'h'));
  struct Case {
    const char* what;
    void (*plant)(const quvtest::TempRoot&, const std::string& victim, const std::string& dir);
    std::vector<int32_t> rc;  // what the act may answer
  };
  const int32_t loop = quvKernelError(platform::kELOOP);
  const int32_t notDir = quvKernelError(platform::kENOTDIR);
  const Case cases[] = {
      {"a link at the working file",
       [](const quvtest::TempRoot& root, const std::string& v, const std::string&) {
         quvtest::PlantLink(root.Path("/update/0.bin"), v);
       },
       {0}},
      {"a link at its folder",
       [](const quvtest::TempRoot& root, const std::string&, const std::string& dir) {
         quvtest::PlantLink(root.Path("/update"), dir + "/update");
       },
       {loop, notDir}},
      {"a second name of another file",
       [](const quvtest::TempRoot& root, const std::string&, const std::string&) {
         root.WriteFile("/user/other", "another file of the disk");
         root.MakeDir("/update");
         ASSERT_EQ(::link(root.Path("/user/other").c_str(), root.Path("/update/0.bin").c_str()), 0);
       },
       {0}},
  };
  int id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root_.Path("/update"));
    c.plant(root_, victim, outside.dir());
    auto task = Scripted(id, Items({{"src", data.size()}}));
    MemoryAct act(*task, reader);
    int rc = act.execute();
    EXPECT_NE(std::find(c.rc.begin(), c.rc.end(), rc), c.rc.end()) << std::hex << rc;
    if (rc == 0) {
      struct stat st {};
      ASSERT_EQ(::lstat(root_.Path("/update/0.bin").c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1);
      EXPECT_TRUE(root_.ReadFile("/update/0.bin") == data);
    }
    EXPECT_EQ(outside.Changes(), "");
    ++id;
  }
  EXPECT_EQ(root_.ReadFile("/user/other"), "another file of the disk");
}

// A full disk: every write of the file fails with ENOSPC (a seccomp filter in a child).
void FullDiskChild(obr::ObrTask& task, MemoryReader& reader) {
  int probe = ::open("/dev/null", O_RDONLY);
  ::close(probe);
  // Every descriptor from here on is the act's: the file is the first it opens.
  if (!quvtest::FailSyscallFrom(__NR_write, probe, ENOSPC)) _exit(2);
  MemoryAct act(task, reader);
  int rc = act.execute();
  _exit(rc == obr::kObrErrStreamShortWrite && !act.isPending() ? 0 : 1);
}

TEST_F(DlBasicTest, FullDiskIsAShortWrite) {
  if (!quvtest::CanFailSyscalls()) GTEST_SKIP() << "seccomp filters are not available";
  GTEST_FLAG_SET(death_test_style, "fast");
  MemoryReader reader(Sources{{"src", Words(100000, 1)}});
  auto task = Scripted(1, Items({{"src", 100000}}));
  MakeFiles({{"src", 100000}});
  EXPECT_EXIT(FullDiskChild(*task, reader), testing::ExitedWithCode(0), "");
}

// A disk whose data syncs fail with EIO (a seccomp filter in a child, inherited by the item's
// helper thread): the item fails with the error, whether the helper met it (a second passed
// after `advanceAt` reads) or the writer's last store did, and no offset is ever stored.
void FailedSyncChild(obr::ObrTask& task, MemoryReader& reader, int advanceAt) {
  int probe = ::open("/dev/null", O_RDONLY);
  ::close(probe);
  if (!quvtest::FailSyscallFrom(__NR_fdatasync, probe, EIO)) _exit(2);
  reader.onRead = [advanceAt](int n) {
    if (n != advanceAt) return;
    if (!quvtest::WaitForQuiet(1)) _exit(3);
    platform::clock::Advance(obr::ObrStoreHelper::kIntervalUs);
  };
  MemoryAct act(task, reader);
  int rc = act.execute();
  unsigned long long stored = 1, total = 1;
  obr::ObrParamExtraction::get(1, 5003, stored);
  obr::ObrParamExtraction::get(1, 122, total);
  _exit(rc == quvKernelError(EIO) && !act.isPending() && stored == 0 && total == 0 ? 0 : 1);
}

TEST_F(DlBasicTest, AFailedDataSyncFailsTheItem) {
  if (!quvtest::CanFailSyscalls()) GTEST_SKIP() << "seccomp filters are not available";
  GTEST_FLAG_SET(death_test_style, "fast");
  quvtest::FreezeClock();
  for (int advanceAt : {10, -1}) {
    SCOPED_TRACE(advanceAt < 0 ? "the last store" : "the helper's store");
    MemoryReader reader(Sources{{"src", Words(3000000, 4)}});
    auto task = Scripted(1, Items({{"src", 3000000}}));
    MakeFiles({{"src", 3000000}});
    EXPECT_EXIT(FailedSyncChild(*task, reader, advanceAt), testing::ExitedWithCode(0), "");
  }
  platform::clock::Reset();
}

// A service heap with room for the act but not for its 64 KiB buffer: 0x80990011, final.
TEST_F(DlBasicTest, NoRoomForTheBuffer) {
  MemoryReader reader(Sources{{"src", "abc"}});
  auto task = Scripted(1, Items({{"src", 3}}));
  MakeFiles({{"src", 3}});
  auto* act = new MemoryAct(*task, reader);
  void* filler = obr::ObrHeap::malloc(obr::ObrHeap::getFreeSize() - 48 * 1024);
  ASSERT_NE(filler, nullptr);
  int rc = act->execute();
  obr::ObrHeap::free(filler);
  EXPECT_EQ(rc, obr::kObrErrNoMemory);
  EXPECT_FALSE(act->isPending());
  EXPECT_EQ(reader.reads, 0);
  delete act;
}

// A cancellation that comes while the first item ends stops the run before the second item:
// 0x8099000B, the task stopped without an error, keys 501 and 5003 + 32 i where the run left
// them.
TEST_F(DlBasicTest, CancelBetweenItems) {
  std::vector<Item> items = {{"a", 100000}, {"b", 100000}};
  MemoryReader reader({{"a", Words(100000, 1)}, {"b", Words(100000, 2)}});
  auto task = Scripted(1, Items(items));
  MakeFiles(items);
  reader.onRead = [&](int n) {
    if (n == 1) task->Cancel();  // during the last read of the first item
  };
  task->make = [&](obr::ObrTask& t) { return new MemoryAct(t, reader); };
  EXPECT_EQ(Run(*task), obr::kObrErrCanceled);
  EXPECT_EQ(task->getState(), QUV_PYRK_TASK_STATE_STOPPED);
  EXPECT_EQ(task->getErrorResult(), 0);
  EXPECT_EQ(reader.opens.size(), 1u);
  EXPECT_EQ(Int(1, 501), 1);
  EXPECT_EQ(Wide(1, 5003), 100000u);
  EXPECT_EQ(Wide(1, 5035), 0u);
  EXPECT_EQ(Wide(1, 122), 100000u);
}

// A source that ends before the item's length: the offset reached is stored, the run ends with
// 0x8099003A and the task stops with it; a later start resumes from there.
TEST_F(DlBasicTest, ASourceThatEndsEarlyIsAShortItem) {
  const std::string data = Words(1500000, 9);
  std::map<std::string, std::string> sources = {{"src", data.substr(0, 1200000)}};
  auto reader = std::make_unique<MemoryReader>(sources);
  auto task = Scripted(1, Items({{"src", data.size()}}));
  MakeFiles({{"src", data.size()}});
  task->make = [&](obr::ObrTask& t) { return new MemoryAct(t, *reader); };
  EXPECT_EQ(Run(*task), obr::kObrErrShortRead);
  EXPECT_EQ(task->getState(), QUV_PYRK_TASK_STATE_STOPPED);
  EXPECT_EQ(task->getErrorResult(), obr::kObrErrShortRead);
  EXPECT_EQ(Wide(1, 5003), 1200000u);
  EXPECT_EQ(Int(1, 109), QUV_PYRK_TASK_RUN_STATE_TRANSFERRING);

  reader = std::make_unique<MemoryReader>(std::map<std::string, std::string>{{"src", data}});
  ASSERT_EQ(task->Start(), 0);
  EXPECT_EQ(Run(*task), 0);
  EXPECT_EQ(reader->opens, (std::vector<MemoryReader::Open>{{"src", 1200000}}));
  EXPECT_EQ(task->getState(), QUV_PYRK_TASK_STATE_FINISHED);
  EXPECT_TRUE(root_.ReadFile("/update/0.bin") == data);
}

// A reader that cannot open its source ends the run with its error, final.
TEST_F(DlBasicTest, ReaderFailureIsFinal) {
  MemoryReader reader(Sources{{"src", "abc"}});
  reader.openAnswer = [](const std::string&) { return obr::kObrErrHttpStatus; };
  auto task = Scripted(1, Items({{"src", 3}}));
  MakeFiles({{"src", 3}});
  task->make = [&](obr::ObrTask& t) { return new MemoryAct(t, reader); };
  EXPECT_EQ(Run(*task), obr::kObrErrHttpStatus);
  EXPECT_EQ(task->getState(), QUV_PYRK_TASK_STATE_STOPPED);
  EXPECT_EQ(task->getErrorResult(), obr::kObrErrHttpStatus);
}

}  // namespace
