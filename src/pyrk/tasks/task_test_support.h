// What the task tests share: a temporary root with the service heap and the parameter database,
// a broadcaster whose events are recorded, task databases written from tables of keys, tasks
// restored from them, and a way to make a task's next database write fail (TaskFixtureBase);
// TaskFixture adds the scripted acts (tests/support/act_double), which tests of the real acts
// never link.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/base/param_test_support.h"
#include "pyrk/tasks/obr_task.h"
#include "pyrk/tasks/obr_task_download.h"
#include "pyrk/tasks/obr_task_event_broadcaster.h"
#include "pyrk/tasks/obr_task_tesvin.h"
#include "pyrk/tasks/obr_task_upload.h"
#include "tests/support/act_double.h"

namespace tasktest {

inline constexpr char kContentId[] = "XY0001-ABCD12345_00-0123456789ABCDEF";
inline constexpr char kTitleId[] = "ABCD12345";

// The task states, as the tables of the tests spell them.
inline constexpr int kStopped = QUV_PYRK_TASK_STATE_STOPPED;
inline constexpr int kWaiting = QUV_PYRK_TASK_STATE_WAITING;
inline constexpr int kRunning = QUV_PYRK_TASK_STATE_RUNNING;
inline constexpr int kFinished = QUV_PYRK_TASK_STATE_FINISHED;

// One stored value: a 4-byte word, an 8-byte number or a text.
struct Key {
  enum Form { kWord, kWide, kText };
  obr::ObrParamKey key;
  Form form;
  uint64_t number;
  std::string text;

  static Key I32(obr::ObrParamKey k, int64_t v) { return {k, kWord, uint64_t(v), {}}; }
  static Key U64(obr::ObrParamKey k, uint64_t v) { return {k, kWide, v, {}}; }
  static Key Text(obr::ObrParamKey k, std::string v) { return {k, kText, 0, std::move(v)}; }
};
using Keys = std::vector<Key>;

// The keys that every restorable task has.
inline Keys Base(int kind, int subType, int state = 1, int result = 0) {
  return {Key::I32(100, kind), Key::I32(107, subType), Key::I32(101, state),
          Key::I32(120, 0),    Key::I32(102, 0),       Key::I32(104, result)};
}
// A game-package download (sub type 6) with its content id and title id.
inline Keys Package(int subType = 6, int state = 1) {
  Keys keys = Base(1, subType, state);
  keys.push_back(Key::Text(116, kContentId));
  keys.push_back(Key::Text(124, kTitleId));
  return keys;
}
// A system-software image download (sub type 5) from the network.
inline Keys Image(int state = 1, int result = 0) {
  Keys keys = Base(1, 5, state, result);
  keys.push_back(Key::I32(112, 0));
  keys.push_back(Key::I32(109, 0));
  return keys;
}
// A Tesvin task of the given type.
inline Keys Tesvin(int type, int state = 1) {
  Keys keys = Base(3, 6, state);
  keys.push_back(Key::Text(116, kContentId));
  keys.push_back(Key::Text(124, kTitleId));
  keys.push_back(Key::I32(410, type));
  return keys;
}
inline Keys With(Keys keys, const Keys& more) {
  keys.insert(keys.end(), more.begin(), more.end());
  return keys;
}
inline Keys Without(Keys keys, obr::ObrParamKey key) {
  std::erase_if(keys, [&](const Key& k) { return k.key == key; });
  return keys;
}

// Waits (real time, bounded by 30 s) until the condition holds: false when it never did.
template <class Cond>
bool Eventually(Cond cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A download task that records its release. The service heap gives every block still taken back
// when it ends, so the sanitizers' leak check never sees a task that nobody released: tests that
// are about who releases a task count the releases instead.
class CountedDownload : public obr::ObrTaskDownload {
 public:
  using ObrTaskDownload::ObrTaskDownload;
  ~CountedDownload() override {
    std::lock_guard<std::mutex> lock(mutex_);
    released_.push_back(getTaskId());
  }
  // How often the task with that id was released since the last Reset.
  static int Released(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return int(std::count(released_.begin(), released_.end(), id));
  }
  static void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_.clear();
  }

 private:
  static inline std::mutex mutex_;
  static inline std::vector<int> released_;
};

struct Event {
  int msg;
  int taskId;
  uint32_t param;
  bool operator==(const Event&) const = default;
};

struct TaskDeleter {
  void operator()(obr::ObrTask* task) const { task->Release(); }
};
template <class T>
using TaskPtr = std::unique_ptr<T, TaskDeleter>;

class TaskFixtureBase : public paramtest::ParamFixture {
 protected:
  void SetUp() override {
    ParamFixture::SetUp();
    broadcaster_ = new obr::ObrTaskEventBroadcaster();
    ASSERT_EQ(broadcaster_->AddListener(&TaskFixtureBase::Record, this), 0);
  }
  void TearDown() override {
    if (ownBroadcaster_) delete broadcaster_;
    broadcaster_ = nullptr;
    platform::clock::Reset();
    ParamFixture::TearDown();
  }

  // From now on tasks are made with, and events recorded from, a broadcaster that someone else
  // owns (a task manager's), which must outlive the test's tasks; the fixture's own goes.
  void RecordFrom(obr::ObrTaskEventBroadcaster& broadcaster) {
    if (ownBroadcaster_) delete broadcaster_;
    ownBroadcaster_ = false;
    broadcaster_ = &broadcaster;
    ASSERT_EQ(broadcaster_->AddListener(&TaskFixtureBase::Record, this), 0);
  }

  // Replaces the task's database by one holding exactly these keys.
  void WriteTask(int id, const Keys& keys) {
    std::filesystem::remove_all(root_.Path(Folder(id)));
    obr::ObrParamTransaction t(id);
    ASSERT_EQ(t.open(), 0);
    for (const Key& k : keys) {
      switch (k.form) {
        case Key::kWord:
          ASSERT_EQ(t.set(k.key, int(k.number)), 0);
          break;
        case Key::kWide:
          ASSERT_EQ(t.set(k.key, (unsigned long long)k.number), 0);
          break;
        case Key::kText:
          ASSERT_EQ(t.set(k.key, k.text.data(), unsigned(k.text.size())), 0);
          break;
      }
    }
    ASSERT_EQ(t.commit(), 0);
  }

  // A task of kind T built on the database: null when Restore fails (its result in *rc).
  template <class T>
  TaskPtr<T> Make(int id, int* rc = nullptr) {
    TaskPtr<T> task(new T(id, *broadcaster_));
    int result = task->recovery();
    if (rc) *rc = result;
    if (result != 0) return nullptr;
    return task;
  }
  template <class T>
  TaskPtr<T> Restored(int id, const Keys& keys) {
    WriteTask(id, keys);
    int rc = 0;
    TaskPtr<T> task = Make<T>(id, &rc);
    EXPECT_EQ(rc, 0) << "restore of task " << id;
    return task;
  }

  int32_t Int(int id, obr::ObrParamKey key) {
    int value = -12345;
    EXPECT_EQ(obr::ObrParamExtraction::get(id, key, value), 0) << "key " << key;
    return value;
  }
  uint64_t Wide(int id, obr::ObrParamKey key) {
    unsigned long long value = 0;
    EXPECT_EQ(obr::ObrParamExtraction::get(id, key, value), 0) << "key " << key;
    return value;
  }
  // Which copy is current: every commit flips it.
  bool Flag(int id) const { return Exists(id, "f0.pdb"); }

  // The next commit of the task fails: its scratch copy is a folder. Reads still work.
  void BlockWrites(int id) {
    const char* scratch = Flag(id) ? "d0.pdb" : "d1.pdb";
    std::string path = root_.Path(Folder(id) + "/" + scratch);
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
  }
  void UnblockWrites(int id) {
    for (const char* name : {"d0.pdb", "d1.pdb"}) {
      std::string path = root_.Path(Folder(id) + "/" + name);
      if (std::filesystem::is_directory(path)) std::filesystem::remove(path);
    }
  }

  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(events_mutex_);
    return events_;
  }
  void ClearEvents() {
    std::lock_guard<std::mutex> lock(events_mutex_);
    events_.clear();
  }

  obr::ObrTaskEventBroadcaster* broadcaster_ = nullptr;

 private:
  bool ownBroadcaster_ = true;
  static int Record(QuvPyrkTaskEventMsg msg, const QuvPyrkTaskEventParam* param, void* user) {
    auto* self = static_cast<TaskFixtureBase*>(user);
    std::lock_guard<std::mutex> lock(self->events_mutex_);
    self->events_.push_back({msg, param->taskId, param->param});
    return 0;
  }

  std::mutex events_mutex_;
  std::vector<Event> events_;
};

// With the scripted acts: each test starts with an empty script and ends with no act alive.
class TaskFixture : public TaskFixtureBase {
 protected:
  void SetUp() override {
    quvtest::ActScript::Set({});
    TaskFixtureBase::SetUp();
  }
  void TearDown() override {
    EXPECT_EQ(quvtest::ActScript::Alive(), 0);
    TaskFixtureBase::TearDown();
  }
};

}  // namespace tasktest
