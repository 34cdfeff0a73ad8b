// The task object: restoring from the database, the state setters and their announcements, a
// run's act answers, start, stop, cancel, the notification events and waiting for a run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "mox/thread.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_ut.h"
#include "pyrk/tasks/task_test_support.h"
#include "tests/support/log_capture.h"

namespace {

using namespace tasktest;
using obr::ObrTask;
using obr::ObrTaskDownload;
using obr::ObrTaskUpload;
using quvtest::ActScript;
using quvtest::ActStep;

constexpr int32_t kPrevious = int32_t(0x80990001u);
constexpr int32_t kShortIo = int32_t(0x80990023u);
constexpr uint32_t kBit26 = 1u << 26;

// A listener that counts what it is told.
struct CountingListener : obr::IObrTaskListener {
  std::atomic<int> cancelled{0};
  std::atomic<int> runStates{0};
  void TaskCancelled(const ObrTask&) override { ++cancelled; }
  void TaskRunStateChanged(const ObrTask&) override { ++runStates; }
};

class TaskTest : public TaskFixture {};

// ---------------------------------------------------------------------------------------------
// Restore

TEST_F(TaskTest, RestoreRefusesWhatIsNotATask) {
  quvtest::LogCapture log;
  WriteTask(1, With(Without(Base(1, 5), 100), {Key::I32(100, 4)}));
  int rc = 0;
  EXPECT_EQ(Make<ObrTaskDownload>(1, &rc), nullptr);
  EXPECT_EQ(rc, obr::kObrErrFailed);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"[PYRK] ERROR [1005][134]INTERNAL 64"});

  // Each required key, missing.
  for (obr::ObrParamKey key : {100u, 107u, 101u, 120u, 102u, 104u}) {
    WriteTask(2, Without(Image(1), key));
    EXPECT_EQ(Make<ObrTaskDownload>(2, &rc), nullptr) << key;
    EXPECT_EQ(rc, obr::kObrErrKeyAbsent) << key;
  }
  // A required key of the wrong width is a read error too.
  WriteTask(3, With(Without(Image(1), 101), {Key::U64(101, 1)}));
  EXPECT_EQ(Make<ObrTaskDownload>(3, &rc), nullptr);
  EXPECT_EQ(rc, obr::kObrErrValueTooLong);
  // No database at all.
  EXPECT_EQ(Make<ObrTaskDownload>(4, &rc), nullptr);
  EXPECT_EQ(rc, int32_t(0x80020002u));
}

TEST_F(TaskTest, RestoreDefaultsAndItems) {
  // Without 108, 109, 114, 122, 123, 500, 501: everything 0, one item, index 1 as reported.
  auto task = Restored<ObrTaskUpload>(1, Base(2, 1));
  ASSERT_TRUE(task);
  QuvPyrkTaskProgress p{};
  task->getProgress(p);
  EXPECT_EQ(task->getPriority(), 0u);
  EXPECT_EQ(task->getRunStatus(), 0);
  EXPECT_EQ(p.length_total, 0u);
  EXPECT_EQ(p.num_total, 1u);
  EXPECT_EQ(p.num_index, 1u);
  EXPECT_EQ(p.rest_sec, -1);
  EXPECT_EQ(p.rest_sec_total, -1);

  // Three items at index 2: the earlier items' lengths must be there.
  Keys items =
      With(Base(2, 1), {Key::I32(500, 3), Key::I32(501, 2), Key::U64(123, 600), Key::U64(122, 450),
                        Key::U64(5002, 100), Key::U64(5066, 300), Key::U64(5067, 150)});
  int rc = 0;
  WriteTask(2, items);
  EXPECT_EQ(Make<ObrTaskUpload>(2, &rc), nullptr);
  EXPECT_EQ(rc, obr::kObrErrKeyAbsent);
  task = Restored<ObrTaskUpload>(2, With(items, {Key::U64(5034, 200), Key::U64(108, 9)}));
  ASSERT_TRUE(task);
  task->getProgress(p);
  EXPECT_EQ(p.length, 300u);
  EXPECT_EQ(p.transferred, 150u);
  EXPECT_EQ(p.length_total, 600u);
  EXPECT_EQ(p.transferred_total, 450u);
  EXPECT_EQ(p.num_index, 3u);
  EXPECT_EQ(p.num_total, 3u);
  EXPECT_EQ(task->getPriority(), 9u);

  // Count 0: the item is the whole task.
  task = Restored<ObrTaskUpload>(3, With(Base(2, 1), {Key::I32(500, 0), Key::I32(501, 4),
                                                      Key::U64(123, 70), Key::U64(122, 20)}));
  ASSERT_TRUE(task);
  task->getProgress(p);
  EXPECT_EQ(p.num_total, 1u);
  EXPECT_EQ(p.num_index, 1u);
  EXPECT_EQ(p.length, 70u);
  EXPECT_EQ(p.transferred, 20u);
}

TEST_F(TaskTest, ParamWordFromTheKeys) {
  // Upload, sub type 3, waiting, run status 5, hidden, key 114 = 13 (low bits 5), error -5,
  // service type 1.
  auto task = Restored<ObrTaskUpload>(
      1, With(Without(Base(2, 3, 1, -5), 120),
              {Key::I32(120, 1), Key::I32(109, 5), Key::I32(114, 13), Key::I32(300, 1)}));
  ASSERT_TRUE(task);
  EXPECT_EQ(task->getParam().value, 0x0EA14132u);
  EXPECT_FALSE(task->isVisible());
  EXPECT_EQ(task->getResult(), -5);
  EXPECT_EQ(task->getErrorResult(), 0);  // waiting

  // Package download, running, run status 3, package flag, hidden 2 (not 1: visible).
  task.reset();
  auto dl = Restored<ObrTaskDownload>(
      2, With(Without(Package(6, 2), 120), {Key::I32(120, 2), Key::I32(109, 3), Key::I32(131, 1)}));
  ASSERT_TRUE(dl);
  EXPECT_EQ(dl->getParam().value, 0x0040C261u);
  EXPECT_TRUE(dl->isVisible());
}

TEST_F(TaskTest, FailedReReadLeavesTheTaskAsItWas) {
  auto task = Restored<ObrTaskDownload>(1, Image(0, kPrevious));
  ASSERT_TRUE(task);
  uint32_t before = task->getParam().value;
  WriteTask(1, With(Without(Image(1), 100), {Key::I32(100, 9)}));
  EXPECT_EQ(task->Start(), obr::kObrErrFailed);
  EXPECT_EQ(task->getParam().value, before);
  EXPECT_EQ(task->getErrorResult(), kPrevious);
  EXPECT_TRUE(Events().empty());
}

// ---------------------------------------------------------------------------------------------
// State setters

TEST_F(TaskTest, SettersStoreThenAnnounce) {
  auto task = Restored<ObrTaskDownload>(1, Image(1));
  ASSERT_TRUE(task);

  // Unchanged: no write (the current copy stays), no event.
  bool flag = Flag(1);
  EXPECT_EQ(task->setState(QUV_PYRK_TASK_STATE_WAITING), 0);
  EXPECT_EQ(Flag(1), flag);
  EXPECT_TRUE(Events().empty());
  // setState2 writes and announces even so, once.
  EXPECT_EQ(task->setState2(QUV_PYRK_TASK_STATE_WAITING, 0), 0);
  EXPECT_NE(Flag(1), flag);
  EXPECT_EQ(Events(), (std::vector<Event>{{4, 1, task->getParam().value}}));
  ClearEvents();

  // The callback finds the database written.
  struct Seen {
    int state = -1, result = -1;
  } seen;
  auto check = [](QuvPyrkTaskEventMsg, const QuvPyrkTaskEventParam* p, void* user) {
    auto* s = static_cast<Seen*>(user);
    obr::ObrParamExtraction::get(p->taskId, 101, s->state);
    obr::ObrParamExtraction::get(p->taskId, 104, s->result);
    return 0;
  };
  ASSERT_EQ(broadcaster_->AddListener(check, &seen), 0);
  EXPECT_EQ(task->setState2(QUV_PYRK_TASK_STATE_STOPPED, kShortIo), 0);
  EXPECT_EQ(seen.state, 0);
  EXPECT_EQ(seen.result, kShortIo);
  EXPECT_EQ(task->getErrorResult(), kShortIo);
  EXPECT_EQ(task->getParam().value & kBit26, kBit26);
  broadcaster_->RemoveListener(check, &seen);

  // setResult stores and sets bit 26 without an event.
  ClearEvents();
  EXPECT_EQ(task->setResult(0), 0);
  EXPECT_EQ(Int(1, 104), 0);
  EXPECT_EQ(task->getParam().value & kBit26, 0u);
  EXPECT_TRUE(Events().empty());

  // A failed write is returned and changes nothing.
  BlockWrites(1);
  uint32_t before = task->getParam().value;
  EXPECT_LT(task->setState(QUV_PYRK_TASK_STATE_RUNNING), 0);
  EXPECT_LT(task->setState2(QUV_PYRK_TASK_STATE_RUNNING, -1), 0);
  EXPECT_LT(task->setResult(-1), 0);
  EXPECT_EQ(task->getParam().value, before);
  // setSubType keeps the new word even so.
  EXPECT_LT(task->setSubType(QUV_PYRK_TASK_SUB_TYPE_GAME_AC), 0);
  EXPECT_EQ(task->getSubType(), QUV_PYRK_TASK_SUB_TYPE_GAME_AC);
  EXPECT_TRUE(Events().empty());
  UnblockWrites(1);
  EXPECT_EQ(task->setSubType(QUV_PYRK_TASK_SUB_TYPE_GAME), 0);
  EXPECT_EQ(Int(1, 107), 6);

  task->setExtParam(0x23);  // the low five bits
  EXPECT_EQ(task->getExtParam(), 3);
  EXPECT_EQ(Int(1, 112), 0);  // memory only
}

TEST_F(TaskTest, RunStatusAnnouncedOnlyOnRequest) {
  auto task = Restored<ObrTaskDownload>(1, Image(2));
  ASSERT_TRUE(task);
  CountingListener listener;
  task->AddListener(listener);
  task->AddListener(listener);  // kept once

  QuvPyrkTaskRunState out = QUV_PYRK_TASK_RUN_STATE_INITIAL;
  EXPECT_EQ(task->setRunStatus(QUV_PYRK_TASK_RUN_STATE_TRANSFERRING, &out, false, false), 0);
  EXPECT_EQ(out, QUV_PYRK_TASK_RUN_STATE_TRANSFERRING);  // the new run status
  EXPECT_EQ(Int(1, 109), 2);
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(listener.runStates, 1);
  EXPECT_EQ(task->setRunStatus(QUV_PYRK_TASK_RUN_STATE_TRANSFERRED, nullptr, false, true), 0);
  EXPECT_EQ(Events(), (std::vector<Event>{{4, 1, task->getParam().value}}));
  EXPECT_EQ(listener.runStates, 2);
  QuvPyrkTaskProgress p{};
  task->getProgress(p);
  EXPECT_EQ((p.status >> 2) & 7, 3u);

  // A failed store: memory changes, the listeners are told, the failure is returned.
  ClearEvents();
  BlockWrites(1);
  EXPECT_LT(task->setRunStatus(QUV_PYRK_TASK_RUN_STATE_DONE, nullptr, false, true), 0);
  EXPECT_EQ(task->getRunStatus(), QUV_PYRK_TASK_RUN_STATE_DONE);
  EXPECT_EQ(listener.runStates, 3);
  EXPECT_EQ(Events().size(), 1u);
  UnblockWrites(1);

  // Key 109 unreadable: nothing changes, nobody is told.
  WriteTask(1, Without(Image(2), 109));
  ClearEvents();
  EXPECT_EQ(task->setRunStatus(QUV_PYRK_TASK_RUN_STATE_TRANSFERRING, &out, false, true),
            obr::kObrErrKeyAbsent);
  EXPECT_EQ(task->getRunStatus(), QUV_PYRK_TASK_RUN_STATE_DONE);
  EXPECT_EQ(out, QUV_PYRK_TASK_RUN_STATE_TRANSFERRING);  // untouched since the first call
  EXPECT_EQ(listener.runStates, 3);
  EXPECT_TRUE(Events().empty());

  task->RemoveListener(listener);
  task->RemoveListener(listener);  // absent: ignored
}

// ---------------------------------------------------------------------------------------------
// A run's act answers

TEST_F(TaskTest, ActAnswers) {
  platform::clock::SetScale(1e6);  // the 100 ms pauses pass at once; they are counted
  struct Case {
    const char* name;
    std::vector<ActStep> steps;
    int answer;
    QuvPyrkTaskState state;
    int32_t result;
    int acts;
    int pauses;
  } cases[] = {
      {"done", {{.answer = 0}}, 0, QUV_PYRK_TASK_STATE_FINISHED, kPrevious, 1, 0},
      {"stop quietly",
       {{.answer = obr::kObrActStopQuietly}},
       obr::kObrActStopQuietly,
       QUV_PYRK_TASK_STATE_STOPPED,
       0,
       1,
       0},
      {"cancelled",
       {{.answer = obr::kObrErrCanceled}},
       obr::kObrErrCanceled,
       QUV_PYRK_TASK_STATE_STOPPED,
       0,
       1,
       0},
      {"retry",
       {{.answer = obr::kObrActRetry},
        {.answer = obr::kObrActRetry},
        {.answer = obr::kObrActRetry},
        {.answer = 0}},
       0,
       QUV_PYRK_TASK_STATE_FINISHED,
       kPrevious,
       4,
       3},
      {"pending",
       {{.answer = kShortIo, .pending = true}},
       kShortIo,
       QUV_PYRK_TASK_STATE_WAITING,
       kPrevious,
       1,
       1},
      {"final",
       {{.answer = kShortIo, .pending = false}},
       kShortIo,
       QUV_PYRK_TASK_STATE_STOPPED,
       kShortIo,
       1,
       0},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    auto task = Restored<ObrTaskDownload>(id, Image(2, kPrevious));
    ASSERT_TRUE(task);
    ActScript::Set(c.steps);
    ClearEvents();
    uint64_t sleeps = platform::clock::SleepCount();
    EXPECT_EQ(task->execute(), c.answer);
    EXPECT_EQ(platform::clock::SleepCount() - sleeps, uint64_t(c.pauses));
    EXPECT_EQ(int(ActScript::Made().size()), c.acts);
    EXPECT_EQ(ActScript::Made().front(), "ObrActDlDak");
    EXPECT_EQ(ActScript::Alive(), 0);
    EXPECT_EQ(task->getState(), c.state);
    EXPECT_EQ(task->getResult(), c.result);
    EXPECT_EQ((task->getParam().value & kBit26) != 0, c.result < 0);
    EXPECT_EQ(Int(id, 101), c.state);
    EXPECT_EQ(Int(id, 104), c.result);
    ASSERT_EQ(Events().size(), 1u);
    EXPECT_EQ(Events()[0], (Event{4, id, task->getParam().value}));
  }
}

// Each retry pauses 100 ms of the daemon's clock before the next act.
TEST_F(TaskTest, RetriesPauseAndHonourACancel) {
  auto task = Restored<ObrTaskDownload>(1, Image(2));
  ASSERT_TRUE(task);
  platform::clock::SetScale(1e-9);  // stopped: only Advance moves it
  ActScript::Set({{.answer = obr::kObrActRetry}, {.answer = obr::kObrActRetry}, {.answer = 0}});
  uint64_t sleeps = platform::clock::SleepCount();
  int rc = -1;
  std::thread runner([&] { rc = task->execute(); });
  for (uint64_t i = 1; i <= 2; ++i) {
    ASSERT_TRUE(Eventually([&] { return platform::clock::SleepCount() >= sleeps + i; }));
    platform::clock::Advance(99000);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ActScript::Made().size(), i);  // still pausing
    platform::clock::Advance(1000);
  }
  runner.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(task->getState(), QUV_PYRK_TASK_STATE_FINISHED);

  // A cancel during the pause: stopped without error, and the run answers the retry.
  task = Restored<ObrTaskDownload>(2, Image(2, kPrevious));
  ActScript::Set({{.answer = obr::kObrActRetry}});
  sleeps = platform::clock::SleepCount();
  std::thread canceled([&] { rc = task->execute(); });
  ASSERT_TRUE(Eventually([&] { return platform::clock::SleepCount() > sleeps; }));
  EXPECT_EQ(task->Cancel(), 0);
  platform::clock::Advance(100000);
  canceled.join();
  EXPECT_EQ(rc, obr::kObrActRetry);
  EXPECT_EQ(ActScript::Made().size(), 1u);
  EXPECT_EQ(task->getState(), QUV_PYRK_TASK_STATE_STOPPED);
  EXPECT_EQ(task->getResult(), 0);
}

// A failure that keeps the task waiting pauses 100 ms; each one in a row doubles the pause, up to
// 60 s (slept in 100 ms slices, counted here). A run that ends well, or a start, brings it back
// to 100 ms.
TEST_F(TaskTest, RepeatedPendingFailuresBackOff) {
  platform::clock::SetScale(1e6);  // the pauses pass at once; their slices are counted
  auto task = Restored<ObrTaskDownload>(1, Image(2));
  ASSERT_TRUE(task);
  auto slices = [&](ActStep step) {
    EXPECT_EQ(task->setState(QUV_PYRK_TASK_STATE_RUNNING), 0);
    ActScript::Set({step});
    uint64_t sleeps = platform::clock::SleepCount();
    task->execute();
    return platform::clock::SleepCount() - sleeps;
  };
  std::vector<uint64_t> got;
  for (int i = 0; i < 12; ++i) got.push_back(slices({.answer = kShortIo}));
  EXPECT_EQ(got, (std::vector<uint64_t>{1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 600, 600}));
  EXPECT_EQ(task->getState(), QUV_PYRK_TASK_STATE_WAITING);
  EXPECT_EQ(slices({.answer = obr::kObrActStopQuietly}), 0u);
  EXPECT_EQ(slices({.answer = kShortIo}), 1u);
  EXPECT_EQ(slices({.answer = kShortIo}), 2u);
  EXPECT_EQ(slices({.answer = kShortIo}), 4u);
  ASSERT_EQ(task->Start(), 0);
  EXPECT_EQ(slices({.answer = kShortIo}), 1u);
}

// A failed run's pause (1.6 s by now) ends within 1 s of the daemon's clock once the task is
// stopped, or cancelled as an unregistration cancels a task whose run it then waits for.
TEST_F(TaskTest, AFailedRunsPauseEndsOnAStopOrACancel) {
  const struct {
    const char* what;
    int (*ask)(ObrTask&);
  } cases[] = {
      {"stop", [](ObrTask& t) { return t.Stop(false); }},
      {"cancel", [](ObrTask& t) { return t.Cancel(); }},
  };
  int id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto task = Restored<ObrTaskDownload>(++id, Image(2));
    ASSERT_TRUE(task);
    platform::clock::SetScale(1e6);
    ActScript::Set({{.answer = kShortIo}});
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(task->setState(QUV_PYRK_TASK_STATE_RUNNING), 0);
      task->execute();
    }
    ASSERT_EQ(task->setState(QUV_PYRK_TASK_STATE_RUNNING), 0);
    platform::clock::SetScale(1e-9);  // stopped: only Advance moves it
    uint64_t sleeps = platform::clock::SleepCount();
    std::atomic<bool> done{false};
    std::thread runner([&] {
      task->execute();
      done = true;
    });
    ASSERT_TRUE(Eventually([&] { return platform::clock::SleepCount() > sleeps; }));
    EXPECT_EQ(c.ask(*task), 0);
    int64_t passed = 0;
    while (!done && passed < 1000000) {
      sleeps = platform::clock::SleepCount();
      platform::clock::Advance(100000);
      passed += 100000;
      ASSERT_TRUE(Eventually([&] { return done || platform::clock::SleepCount() > sleeps; }));
    }
    EXPECT_TRUE(done) << "the pause went on after 1 s";
    platform::clock::Advance(10000000);
    runner.join();
  }
}

TEST_F(TaskTest, RunWithoutAnActOrAFinishedState) {
  quvtest::LogCapture log;
  // Sub type 9 has no act.
  auto task = Restored<ObrTaskDownload>(1, Base(1, 9, 2));
  ASSERT_TRUE(task);
  EXPECT_EQ(task->execute(), obr::kObrErrNoAct);
  EXPECT_TRUE(ActScript::Made().empty());
  EXPECT_EQ(task->getState(), QUV_PYRK_TASK_STATE_STOPPED);
  EXPECT_EQ(task->getErrorResult(), obr::kObrErrNoAct);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"[PYRK] ERROR [1013][175]"});

  // The act succeeds but the finished state cannot be written: logged and returned, and the
  // task stays running.
  log.Clear();
  task = Restored<ObrTaskDownload>(2, Image(2));
  ActScript::Set({{.answer = 0, .during = [this](ObrTask&) { BlockWrites(2); }}});
  int rc = task->execute();
  EXPECT_LT(rc, 0);
  EXPECT_EQ(task->getState(), QUV_PYRK_TASK_STATE_RUNNING);
  char line[64];
  std::snprintf(line, sizeof line, "[PYRK] ERROR [1013][190]%x", unsigned(rc));
  EXPECT_EQ(log.Lines(), std::vector<std::string>{line});
  UnblockWrites(2);
  EXPECT_EQ(Int(2, 101), 2);
}

// Keys written inside a run (the act's run status) are on disk when the act's message arrives.
TEST_F(TaskTest, ActsRunStatusIsStoredAndAnnounced) {
  auto task = Restored<ObrTaskDownload>(1, Image(2));
  ASSERT_TRUE(task);
  ActScript::Set({{.answer = obr::kObrActStopQuietly, .during = [](ObrTask& t) {
                     t.setRunStatus(QUV_PYRK_TASK_RUN_STATE_TRANSFERRED, nullptr, false, true);
                   }}});
  EXPECT_EQ(task->execute(), obr::kObrActStopQuietly);
  EXPECT_EQ(Int(1, 109), 3);
  std::vector<Event> events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ((events[0].param >> 14) & 7, 3u);  // running, run status 3
  EXPECT_EQ((events[0].param >> 8) & 3, 2u);
  EXPECT_EQ((events[1].param >> 8) & 3, 0u);  // then stopped
}

// ---------------------------------------------------------------------------------------------
// Start, stop, cancel, notifications

TEST_F(TaskTest, Start) {
  struct Case {
    const char* name;
    int state;
    int storedState;  // what the database says when Start re-reads it
    QuvPyrkTaskState after;
    size_t events;
  } cases[] = {
      {"stopped", 0, 0, QUV_PYRK_TASK_STATE_WAITING, 1},
      {"waiting again", 1, 1, QUV_PYRK_TASK_STATE_WAITING, 1},
      {"finished", 3, 3, QUV_PYRK_TASK_STATE_FINISHED, 0},
      {"running", 2, 2, QUV_PYRK_TASK_STATE_RUNNING, 0},
      {"finished meanwhile", 0, 3, QUV_PYRK_TASK_STATE_FINISHED, 0},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    auto task = Restored<ObrTaskDownload>(id, Image(c.state, c.state == 0 ? kShortIo : 0));
    ASSERT_TRUE(task);
    task->Cancel();
    if (c.storedState != c.state) WriteTask(id, Image(c.storedState));
    ClearEvents();
    EXPECT_EQ(task->Start(), 0);
    EXPECT_EQ(task->getState(), c.after);
    EXPECT_EQ(Events().size(), c.events);
    if (c.after == QUV_PYRK_TASK_STATE_WAITING) {
      EXPECT_EQ(task->getResult(), 0);
      EXPECT_EQ(Int(id, 104), 0);
      EXPECT_FALSE(task->isCanceled());
    }
  }
  // The re-read fails: its error.
  auto task = Restored<ObrTaskDownload>(9, Image(0));
  WriteTask(9, Without(Image(0), 102));
  EXPECT_EQ(task->Start(), obr::kObrErrKeyAbsent);
}

TEST_F(TaskTest, StopAndCancel) {
  auto task = Restored<ObrTaskDownload>(1, Image(1));
  ASSERT_TRUE(task);
  EXPECT_EQ(task->Stop(true), 0);  // keeps a waiting task waiting
  EXPECT_EQ(task->getState(), QUV_PYRK_TASK_STATE_WAITING);
  EXPECT_EQ(task->Stop(false), 0);
  EXPECT_EQ(task->getState(), QUV_PYRK_TASK_STATE_STOPPED);
  EXPECT_EQ(Int(1, 101), 0);
  EXPECT_EQ(Events().size(), 1u);
  auto finished = Restored<ObrTaskDownload>(2, Image(3));
  ClearEvents();
  EXPECT_EQ(finished->Stop(false), 0);
  EXPECT_EQ(finished->getState(), QUV_PYRK_TASK_STATE_FINISHED);
  EXPECT_TRUE(Events().empty());

  // A running task is cancelled: listeners hear of it once; the state is the run's business.
  auto running = Restored<ObrTaskDownload>(3, Image(2));
  CountingListener listener;
  running->AddListener(listener);
  EXPECT_TRUE(running->CanCancel());
  EXPECT_TRUE(running->CanPostpone());
  EXPECT_EQ(running->Stop(false), 0);
  EXPECT_EQ(running->Cancel(), 0);
  EXPECT_EQ(listener.cancelled, 1);
  EXPECT_TRUE(running->isCanceled());
  EXPECT_EQ(running->getState(), QUV_PYRK_TASK_STATE_RUNNING);

  // Prohibited: refused and unchanged, until allowed again.
  auto guarded = Restored<ObrTaskDownload>(4, Image(2));
  guarded->AddListener(listener);
  guarded->ProhibitCancel();
  EXPECT_FALSE(guarded->CanCancel());
  EXPECT_FALSE(guarded->CanPostpone());
  EXPECT_EQ(guarded->Cancel(), obr::kObrErrInvalidState);
  EXPECT_EQ(guarded->Stop(false), obr::kObrErrInvalidState);
  EXPECT_FALSE(guarded->isCanceled());
  EXPECT_EQ(listener.cancelled, 1);
  guarded->AllowCancel();
  EXPECT_EQ(guarded->Cancel(), 0);
  EXPECT_EQ(listener.cancelled, 2);
  running->RemoveListener(listener);
  guarded->RemoveListener(listener);
}

// Keys 130 and 128 are one-shot writes of 1 or 0, announced to nobody; the fetch lock counts.
TEST_F(TaskTest, StoredFlagsAndFetchLock) {
  auto task = Restored<ObrTaskDownload>(1, Image(1));
  ASSERT_TRUE(task);
  EXPECT_EQ(task->SetAutoDelete(true), 0);
  EXPECT_EQ(task->SetIgnored(true), 0);
  EXPECT_EQ(Int(1, 130), 1);
  EXPECT_EQ(Int(1, 128), 1);
  EXPECT_EQ(task->SetAutoDelete(false), 0);
  EXPECT_EQ(Int(1, 130), 0);
  BlockWrites(1);
  EXPECT_LT(task->SetIgnored(false), 0);
  UnblockWrites(1);
  EXPECT_EQ(Int(1, 128), 1);
  EXPECT_TRUE(Events().empty());

  task->raiseFetchLock();
  task->raiseFetchLock();
  EXPECT_EQ(task->getFetchLockCount(), 2);
  EXPECT_FALSE(task->lowerFetchLock());
  EXPECT_FALSE(task->lowerFetchLock());
  EXPECT_FALSE(task->lowerFetchLock());  // never below 0
  EXPECT_EQ(task->getFetchLockCount(), 0);
  task->raiseFetchLock();
  EXPECT_EQ(task->getFetchLockCount(), 1);
}

// A task that a full queue drops is released by exactly one party: the queue when nobody holds
// it, else whoever lowers the last hold; every hold counts, whatever the order, and threads
// racing for the last hold leave exactly one of them to release it.
TEST_F(TaskTest, DroppedTaskHasOneReleaser) {
  auto task = Restored<ObrTaskDownload>(1, Image(1));
  EXPECT_TRUE(task->markDropped());
  EXPECT_FALSE(task->lowerFetchLock());
  auto held = Restored<ObrTaskDownload>(2, Image(1));
  held->raiseFetchLock();
  held->raiseFetchLock();
  EXPECT_FALSE(held->markDropped());
  EXPECT_EQ(held->getFetchLockCount(), 2);
  EXPECT_FALSE(held->lowerFetchLock());
  EXPECT_TRUE(held->lowerFetchLock());
  EXPECT_FALSE(held->lowerFetchLock());
  EXPECT_FALSE(held->markDropped());

  for (int round = 0; round < 200; ++round) {
    auto raced = Restored<ObrTaskDownload>(3, Image(1));
    for (int i = 0; i < 4; ++i) raced->raiseFetchLock();
    std::atomic<int> releasers{0};
    std::vector<std::thread> holders;
    for (int i = 0; i < 4; ++i) {
      holders.emplace_back([&] { releasers += raced->lowerFetchLock(); });
    }
    releasers += raced->markDropped();
    for (std::thread& t : holders) t.join();
    EXPECT_EQ(releasers.load(), 1) << "round " << round;
  }
}

TEST_F(TaskTest, NotifyEvents) {
  struct Case {
    const char* name;
    int runStatus;
    QuvPyrkNotifyEvent event;
    int arg;
    int answer;
    QuvPyrkTaskState state;
    int runAfter;
    int32_t result;
    size_t events;
  } cases[] = {
      {"image ready", 3, QUV_PYRK_NOTIFY_EVENT_IMAGE_READY, 0, 0, QUV_PYRK_TASK_STATE_STOPPED, 7, 0,
       1},
      {"image refused", 3, QUV_PYRK_NOTIFY_EVENT_IMAGE_READY, kPrevious, 0,
       QUV_PYRK_TASK_STATE_STOPPED, 3, kPrevious, 1},
      {"completed", 7, QUV_PYRK_NOTIFY_EVENT_COMPLETED, 0, 0, QUV_PYRK_TASK_STATE_FINISHED, 4, 0,
       1},
      {"update failed", 7, QUV_PYRK_NOTIFY_EVENT_COMPLETED, kShortIo, 0,
       QUV_PYRK_TASK_STATE_STOPPED, 7, kShortIo, 1},
      {"completed too early", 3, QUV_PYRK_NOTIFY_EVENT_COMPLETED, 0, obr::kObrErrInvalidState,
       QUV_PYRK_TASK_STATE_STOPPED, 3, 0, 0},
      {"ready while transferring", 2, QUV_PYRK_NOTIFY_EVENT_IMAGE_READY, 0,
       obr::kObrErrInvalidState, QUV_PYRK_TASK_STATE_STOPPED, 2, 0, 0},
      {"ignored", 3, QUV_PYRK_NOTIFY_EVENT_IGNORED, 0, 0, QUV_PYRK_TASK_STATE_STOPPED, 3, 0, 0},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    auto task =
        Restored<ObrTaskDownload>(id, With(Without(Image(0), 109), {Key::I32(109, c.runStatus)}));
    ASSERT_TRUE(task);
    ClearEvents();
    EXPECT_EQ(task->notifyEvent(c.event, c.arg), c.answer);
    EXPECT_EQ(task->getState(), c.state);
    EXPECT_EQ(task->getRunStatus(), c.runAfter);
    EXPECT_EQ(Int(id, 109), c.runAfter);
    EXPECT_EQ(task->getErrorResult(), c.result);
    EXPECT_EQ(Events().size(), c.events);
  }

  // The inner write's failure is the answer.
  auto task = Restored<ObrTaskDownload>(20, With(Without(Image(0), 109), {Key::I32(109, 3)}));
  BlockWrites(20);
  EXPECT_LT(task->notifyEvent(QUV_PYRK_NOTIFY_EVENT_IMAGE_READY, kPrevious), 0);
  EXPECT_EQ(task->getState(), QUV_PYRK_TASK_STATE_STOPPED);
  EXPECT_EQ(task->getErrorResult(), 0);
  UnblockWrites(20);
  WriteTask(20, Without(Image(0), 109));
  EXPECT_EQ(task->notifyEvent(QUV_PYRK_NOTIFY_EVENT_IMAGE_READY, 0), obr::kObrErrKeyAbsent);
}

// ---------------------------------------------------------------------------------------------
// Runs and waiting for them

class Worker {
 public:
  explicit Worker(ObrTask& first, ObrTask* second = nullptr)
      : thread_([this, &first, second] {
          mox::thread::Mutex runMutex("run_mutex");
          mox::thread::Cond runCond(runMutex, "run_cond");
          for (ObrTask* task : {&first, second}) {
            if (!task) continue;
            task->setState(QUV_PYRK_TASK_STATE_RUNNING);
            task->Run(runMutex, runCond);
          }
        }) {}
  ~Worker() { thread_.join(); }

 private:
  std::thread thread_;
};

TEST_F(TaskTest, WaitForNotRunningWaitsForThisTasksRunOnly) {
  auto a = Restored<ObrTaskDownload>(1, Image(1));
  auto b = Restored<ObrTaskDownload>(2, Image(1));
  a->WaitForNotRunning(0);  // no run: at once

  // The worker runs a, then b, each blocking until released.
  ActScript::Set({{.block = true}});
  std::atomic<bool> aDone{false};
  {
    Worker worker(*a, b.get());
    ASSERT_TRUE(ActScript::WaitBlocked(1));
    std::thread waiter([&] {
      a->WaitForNotRunning(0);
      aDone = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(aDone);
    // a's act is cancelled; its run ends while b blocks on the same worker.
    EXPECT_EQ(a->Cancel(), 0);
    waiter.join();
    EXPECT_TRUE(aDone);
    ASSERT_TRUE(ActScript::WaitBlocked(2));
    EXPECT_EQ(a->getState(), QUV_PYRK_TASK_STATE_STOPPED);
    EXPECT_EQ(b->getState(), QUV_PYRK_TASK_STATE_RUNNING);
    // Bounded waits are repeated until the run has ended.
    std::thread releaser([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ActScript::Release();
    });
    b->WaitForNotRunning(1);
    EXPECT_EQ(b->getState(), QUV_PYRK_TASK_STATE_FINISHED);
    releaser.join();
  }
  EXPECT_EQ(ActScript::Cancelled(), 1);
}

// Once the service is shutting down a run changes nothing, retries end, a prohibited cancel
// passes, and waiting for a run that ended there returns. The flag is for good, so this runs in
// a child process.
TEST_F(TaskTest, ShuttingDown) {
  auto task = Restored<ObrTaskDownload>(1, Image(2));
  ASSERT_TRUE(task);
  auto retrying = Restored<ObrTaskDownload>(2, Image(2));
  auto failing = Restored<ObrTaskDownload>(3, Image(2));
  EXPECT_EXIT(
      {
        int failures = 0;
        auto check = [&](bool ok, const char* what) {
          if (!ok) {
            std::fprintf(stderr, "failed: %s\n", what);
            ++failures;
          }
        };
        platform::clock::SetScale(1e6);

        // The act asks for the shut-down while it runs, and answers a retry: the pause ends
        // the run without a state change.
        ActScript::Set({{.answer = obr::kObrActRetry,
                         .during = [](ObrTask&) { obr::ObrUT::requestShutdown(); }}});
        check(retrying->execute() == 0, "retry after shut-down");
        check(retrying->getState() == QUV_PYRK_TASK_STATE_RUNNING, "retry state");
        check(ActScript::Made().size() == 1, "one act");

        ActScript::Set({});
        check(task->execute() == 0, "execute");
        check(ActScript::Made().empty(), "no act");
        check(task->getState() == QUV_PYRK_TASK_STATE_RUNNING && Int(1, 101) == 2, "unchanged");
        { Worker worker(*task); }
        task->WaitForNotRunning(0);
        check(task->getState() == QUV_PYRK_TASK_STATE_RUNNING, "still running");
        task->ProhibitCancel();
        check(task->CanCancel(), "can cancel");
        check(task->Cancel() == 0, "cancel");
        std::fflush(stderr);
        _exit(failures);
      },
      ::testing::ExitedWithCode(0), "");

  // A failed run's pause, 1.6 s by now, ends after its first slice once the service shuts down.
  EXPECT_EXIT(
      {
        platform::clock::SetScale(1e6);
        ActScript::Set({{.answer = kShortIo}});
        for (int i = 0; i < 4; ++i) failing->execute();
        ActScript::Set(
            {{.answer = kShortIo, .during = [](ObrTask&) { obr::ObrUT::requestShutdown(); }}});
        uint64_t sleeps = platform::clock::SleepCount();
        bool ok = failing->execute() == kShortIo && platform::clock::SleepCount() - sleeps == 1;
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
