// The task manager's members as they come and go, and the walks its lookups make, seen through
// the members' own entry points: this binary is linked with --wrap for the members' constructors
// and destructors, the broadcast, the thread start and the executors' FindIf (CMakeLists.txt),
// so each call is recorded here before the real one runs.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pyrk/service/manager_test_support.h"

namespace {

// Collects what the wrapped entry points see. The call list is guarded by the mutex and the
// counters are atomic, so a wrapper reached from another thread can record safely alongside the
// test thread.
struct Trace {
  std::mutex mutex;
  std::vector<std::pair<std::string, const void*>> calls;  // members made and destroyed
  // Recording happens only while this is set. Fixture set-up and tear-down build and destroy
  // members of their own, and those calls stay out of the trace.
  std::atomic<bool> on{false};
  std::atomic<int> broadcasts{0}, threads{0}, walks{0};

  // Returns before taking the lock when tracing is off, so calls outside a test's window leave no
  // entry.
  void Add(const char* what, const void* self) {
    if (!on.load()) return;
    std::lock_guard<std::mutex> lock(mutex);
    calls.emplace_back(what, self);
  }
  // Resets the call list and all three counters, but leaves `on` as it is; callers clear first and
  // then switch tracing on.
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    calls.clear();
    broadcasts = threads = walks = 0;
  }
};
Trace g_trace;

}  // namespace

// The wrapped entry points (Itanium ABI: the object is the first argument).
#define QUV_WRAP_VOID(sym, what, params, args) \
  extern "C" void __real_##sym params;         \
  extern "C" void __wrap_##sym params {        \
    g_trace.Add(what, self);                   \
    __real_##sym args;                         \
  }

// Both forms of each constructor and destructor (complete object and base object): compilers
// call either for a class without virtual bases.
#define QUV_WRAP_BOTH(head, one, two, tail, what, params, args) \
  QUV_WRAP_VOID(head##one##tail, what, params, args)            \
  QUV_WRAP_VOID(head##two##tail, what, params, args)

// Each line declares `__real_` and defines `__wrap_` for both the complete-object and base-object
// symbol. The mangled tail fixes the parameter list; for example `Ejj` is two unsigned ints, so
// `params` must match it.
QUV_WRAP_BOTH(_ZN3obr23ObrTaskEventBroadcaster, C1, C2, Ev, "+broadcaster", (void* self), (self))
QUV_WRAP_BOTH(_ZN3obr23ObrTaskEventBroadcaster, D1, D2, Ev, "-broadcaster", (void* self), (self))
QUV_WRAP_BOTH(_ZN3obr14ObrTaskFactory, C1, C2, ERNS_23ObrTaskEventBroadcasterE, "+factory",
              (void* self, void* broadcaster), (self, broadcaster))
QUV_WRAP_BOTH(_ZN3obr14ObrTaskFactory, D1, D2, Ev, "-factory", (void* self), (self))
QUV_WRAP_BOTH(_ZN3obr12ObrTaskQueue, C1, C2, Ejj, "+queue",
              (void* self, unsigned total, unsigned open), (self, total, open))
QUV_WRAP_BOTH(_ZN3obr12ObrTaskQueue, D1, D2, Ev, "-queue", (void* self), (self))
QUV_WRAP_BOTH(_ZN3obr23ObrTaskDownloadExecutor, C1, C2,
              ERNS_12ObrTaskQueueES2_RNS_14ObrTaskFactoryE, "+download executor",
              (void* self, void* a, void* b, void* c), (self, a, b, c))
QUV_WRAP_BOTH(_ZN3obr23ObrTaskDownloadExecutor, D1, D2, Ev, "-download executor", (void* self),
              (self))
QUV_WRAP_BOTH(_ZN3obr21ObrTaskUploadExecutor, C1, C2, ERNS_12ObrTaskQueueE, "+upload executor",
              (void* self, void* queue), (self, queue))
QUV_WRAP_BOTH(_ZN3obr21ObrTaskUploadExecutor, D1, D2, Ev, "-upload executor", (void* self), (self))
QUV_WRAP_BOTH(_ZN3obr17ObrTaskDispatcher, C1, C2,
              ERNS_23ObrTaskDownloadExecutorERNS_21ObrTaskUploadExecutorE, "+dispatcher",
              (void* self, void* a, void* b), (self, a, b))
QUV_WRAP_BOTH(_ZN3obr17ObrTaskDispatcher, D1, D2, Ev, "-dispatcher", (void* self), (self))

extern "C" void
__real__ZN3obr23ObrTaskEventBroadcaster9BroadcastE19QuvPyrkTaskEventMsgiRK16QuvPyrkTaskParam(
    void* self, QuvPyrkTaskEventMsg msg, int taskId, const QuvPyrkTaskParam* param);
// Under the ABI the `const QuvPyrkTaskParam&` arrives as a pointer. The wrapper only counts
// broadcasts and adds nothing to the call list.
extern "C" void
__wrap__ZN3obr23ObrTaskEventBroadcaster9BroadcastE19QuvPyrkTaskEventMsgiRK16QuvPyrkTaskParam(
    void* self, QuvPyrkTaskEventMsg msg, int taskId, const QuvPyrkTaskParam* param) {
  if (g_trace.on.load()) g_trace.broadcasts.fetch_add(1);
  __real__ZN3obr23ObrTaskEventBroadcaster9BroadcastE19QuvPyrkTaskEventMsgiRK16QuvPyrkTaskParam(
      self, msg, taskId, param);
}

extern "C" int __real__ZN3mox6thread6Thread5StartEv(void* self);
// Counts thread starts, so the construction test can show that no thread starts.
extern "C" int __wrap__ZN3mox6thread6Thread5StartEv(void* self) {
  if (g_trace.on.load()) g_trace.threads.fetch_add(1);
  return __real__ZN3mox6thread6Thread5StartEv(self);
}

extern "C" bool __real__ZNK3obr21ObrTaskPooledExecutor6FindIfERPNS_7ObrTaskERKSt8functionIFbS2_EE(
    const void* self, obr::ObrTask** out, const std::function<bool(obr::ObrTask*)>* predicate);
// A const member taking `ObrTask*&` and `const std::function&`, which arrive as a
// pointer-to-pointer and a pointer. Every executor walk through FindIf adds one to `walks`.
extern "C" bool __wrap__ZNK3obr21ObrTaskPooledExecutor6FindIfERPNS_7ObrTaskERKSt8functionIFbS2_EE(
    const void* self, obr::ObrTask** out, const std::function<bool(obr::ObrTask*)>* predicate) {
  if (g_trace.on.load()) g_trace.walks.fetch_add(1);
  return __real__ZNK3obr21ObrTaskPooledExecutor6FindIfERPNS_7ObrTaskERKSt8functionIFbS2_EE(
      self, out, predicate);
}

namespace {

using namespace tasktest;
using obr::ObrTask;
using obr::ObrTaskManager;
using Calls = std::vector<std::pair<std::string, const void*>>;

class MembersTest : public managertest::ManagerFixture {
 protected:
  // Switches tracing off before the fixture's tear-down, so that a failed assertion inside a
  // window does not leave later destruction recorded.
  void TearDown() override {
    g_trace.on = false;
    ManagerFixture::TearDown();
  }
};

// Construction builds the members in their order, starts no thread and announces nothing;
// destruction takes them down in reverse, the dispatcher first and the broadcaster last.
TEST_F(MembersTest, MembersComeAndGoInOrder) {
  // Tracing is off here, so the fixture's own manager going away adds nothing to the trace.
  DropManager();
  g_trace.Clear();
  g_trace.on = true;
  // The window covers only the constructor; its member constructors must run in the order listed
  // in `made`.
  auto* manager = new ObrTaskManager();
  g_trace.on = false;
  EXPECT_EQ(g_trace.threads.load(), 0);
  EXPECT_EQ(g_trace.broadcasts.load(), 0);
  // Each entry is matched to its member by address, and each member is recorded once because a
  // construction goes through only one of its two wrapped symbols.
  Calls made = {{"+broadcaster", &manager->broadcaster()},
                {"+factory", &manager->factory()},
                {"+queue", &manager->downloadQueue()},
                {"+queue", &manager->tesvinQueue()},
                {"+queue", &manager->uploadQueue()},
                {"+download executor", &manager->downloadExecutor()},
                {"+upload executor", &manager->uploadExecutor()},
                {"+dispatcher", &manager->dispatcher()}};
  EXPECT_EQ(g_trace.calls, made);
  EXPECT_EQ(manager->getPriorityCounter(), 0u);

  // Built before the delete: after it the accessors cannot be called, and only the pointer values
  // are compared.
  Calls gone = {{"-dispatcher", &manager->dispatcher()},
                {"-upload executor", &manager->uploadExecutor()},
                {"-download executor", &manager->downloadExecutor()},
                {"-queue", &manager->uploadQueue()},
                {"-queue", &manager->tesvinQueue()},
                {"-queue", &manager->downloadQueue()},
                {"-factory", &manager->factory()},
                {"-broadcaster", &manager->broadcaster()}};
  // Drops the construction records so that only the destructors are compared.
  g_trace.Clear();
  g_trace.on = true;
  delete manager;
  g_trace.on = false;
  EXPECT_EQ(g_trace.calls, gone);
  // Gives the fixture a manager again for its tear-down.
  NewManager();
}

// A content id that is refused walks no queue; so do sub types outside the families, and the
// integer values that look up no task.
TEST_F(MembersTest, RefusedArgumentsWalkNothing) {
  // An add-on package, sub type 7, so the family 7 lookup finds task 1.
  Add<obr::ObrTaskDownload>(1, Package(7));
  ObrTask* task = nullptr;
  obr::ObrTaskTesvin* tesvin = nullptr;
  long long value = 0;
  struct Case {
    const char* what;
    std::function<bool()> call;  // whether it found something
    // The number of FindIf walks the call is expected to make.
    int walks;
  } cases[] = {
      {"35 characters",
       [&] { return manager_->findDownloadTask("XY0001-ABCD12345_00-0123456789ABCDE", task); }, 0},
      {"lower case",
       [&] { return manager_->findDownloadTask("XY0001-ABCD12345_00-0123456789abcdef", task); }, 0},
      {"null", [&] { return manager_->findTesvinTask(static_cast<const char*>(nullptr), tesvin); },
       0},
      {"family 5",
       [&] {
         // DAK is outside the families the lookup accepts, so it returns not found without
         // walking.
         return manager_->findDownloadTaskByContentId(kContentId, QUV_PYRK_TASK_SUB_TYPE_DAK, task);
       },
       0},
      {"family 7, lower case",
       [&] {
         // The lower-case prefix is refused before any walk.
         return manager_->findDownloadTaskByContentId("xy0001-ABCD12345_00-0123456789ABCDEF",
                                                      QUV_PYRK_TASK_SUB_TYPE_GAME_AC, task);
       },
       0},
      {"value 15",
       [&] { return manager_->getTaskInfoValueInt(1, QuvPyrkTaskInfoValueId(15), value, 0) == 0; },
       0},
      {"value 6",
       [&] {
         // Expected to succeed with no walk: this value is answered without looking up the task.
         return manager_->getTaskInfoValueInt(1, QUV_PYRK_TASK_INFO_FREE_SPACE, value, 0) == 0;
       },
       0},
      {"family 7",
       [&] {
         // One walk, of the download executor only, and task 1 matches.
         return manager_->findDownloadTaskByContentId(kContentId, QUV_PYRK_TASK_SUB_TYPE_GAME_AC,
                                                      task);
       },
       1},
      {"by id, upload side too", [&] { return manager_->findTask(42, task); }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own window, so `walks` counts only that call.
    g_trace.Clear();
    g_trace.on = true;
    bool found = c.call();
    g_trace.on = false;
    // Only "family 7" and "value 6" report success; every other case must find nothing.
    EXPECT_EQ(found, std::string(c.what) == "family 7" || std::string(c.what) == "value 6");
    EXPECT_EQ(g_trace.walks.load(), c.walks);
  }
}

}  // namespace
