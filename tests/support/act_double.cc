/*
 * Stands in for the obr act creation calls with scripted acts, and provides a Tesvin engine double
 * whose operations log their names and return one shared answer. Every creation call goes through
 * Make, which records the act name, picks the next step from a single process-wide Script and
 * builds a ScriptedAct. Each ScriptedAct counts itself in that Script as alive, ran, blocked and
 * cancelled, all under one mutex. Blocked acts wait on the Script's condition variable, which is
 * notified by Release, by each cancellation and by each new block, so a test can pair WaitBlocked
 * with Release or with a cancel.
 */
#include "tests/support/act_double.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>

#include "pyrk/tasks/obr_task_tesvin.h"

namespace quvtest {
namespace {

// Shared by every act and by ActScript, and touched only under mutex; `changed` serves both
// blocked acts and WaitBlocked.
struct Script {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<ActStep> steps;
  // Keeps rising past the last step, and Make clamps it.
  size_t next = 0;
  bool none = false;
  bool released = false;
  std::vector<std::string> made;
  // Set does not reset this, so it counts acts still living from earlier scripts.
  int alive = 0;
  int blocked = 0;
  int cancelled = 0;
  int ran = 0;
};

// Heap-allocated and never freed, so acts destroyed late in static teardown still find a live
// mutex.
Script& S() {
  static Script* script = new Script();
  return *script;
}

class ScriptedAct : public obr::ObrAct {
 public:
  ScriptedAct(obr::ObrTask& task, ActStep step) : ObrAct(task), step_(std::move(step)) {
    std::lock_guard<std::mutex> lock(S().mutex);
    ++S().alive;
  }
  ~ScriptedAct() override {
    std::lock_guard<std::mutex> lock(S().mutex);
    --S().alive;
  }

 protected:
  // Counts the run and always answers 0.
  int preProcess() override {
    std::lock_guard<std::mutex> lock(S().mutex);
    ++S().ran;
    return 0;
  }

  int mainProcess() override {
    // Runs without the Script lock held, so the callback may call ActScript or cancel the task
    // without deadlocking in onCancelled.
    if (step_.during) step_.during(m_task);
    if (step_.block) {
      std::unique_lock<std::mutex> lock(S().mutex);
      // Counted and announced before waiting, which is what WaitBlocked watches.
      ++S().blocked;
      S().changed.notify_all();
      // The predicate also covers a Release or cancel that came before the wait began.
      S().changed.wait(lock, [&] { return S().released || m_cancel.isCancelled(); });
      // Release wins over a cancel: once released, the act answers its step even if it was also
      // cancelled.
      if (!S().released) return obr::kObrErrCanceled;
    }
    // The flag is cleared only for a negative answer with pending false; every other answer leaves
    // it as the base class set it.
    if (step_.answer < 0 && !step_.pending) m_pending = false;
    return step_.answer;
  }

  void postProcess() override {}

  // Runs on the cancelling thread.
  void onCancelled() override {
    std::lock_guard<std::mutex> lock(S().mutex);
    ++S().cancelled;
    S().changed.notify_all();
  }

 private:
  ActStep step_;
};

// The name is recorded even under NoActs, so Made lists every call; with an empty script the step
// stays default (answer 0, pending, no block). With steps {A, B}, three creations take A, B, B,
// because next = 2 clamps to index 1.
obr::ObrAct* Make(obr::ObrTask& task, const char* name) {
  ActStep step;
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().made.push_back(name);
    if (S().none) return nullptr;
    if (!S().steps.empty()) {
      step = S().steps[std::min(S().next, S().steps.size() - 1)];
      ++S().next;
    }
  }
  // Called after the lock is released, so the callback may use ActScript.
  if (step.made) step.made(task);
  return new ScriptedAct(task, std::move(step));
}

}  // namespace

// Clears the index, both flags and the counters, but not alive.
void ActScript::Set(std::vector<ActStep> steps) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().steps = std::move(steps);
  S().next = 0;
  S().none = false;
  S().released = false;
  S().made.clear();
  S().blocked = 0;
  S().cancelled = 0;
  S().ran = 0;
}

void ActScript::NoActs() {
  Set({});
  std::lock_guard<std::mutex> lock(S().mutex);
  S().none = true;
}

std::vector<std::string> ActScript::Made() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().made;
}

int ActScript::Alive() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().alive;
}

int ActScript::Ran() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().ran;
}

int ActScript::Cancelled() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().cancelled;
}

// blocked is a running total since Set, and it includes acts already released or cancelled.
bool ActScript::WaitBlocked(int n) {
  std::unique_lock<std::mutex> lock(S().mutex);
  // wait_for with a predicate returns the predicate's last value, so it gives false after 30 s.
  return S().changed.wait_for(lock, std::chrono::seconds(30), [&] { return S().blocked >= n; });
}

void ActScript::Release() {
  std::lock_guard<std::mutex> lock(S().mutex);
  // Stays true until the next Set, so later blocking steps pass straight through.
  S().released = true;
  S().changed.notify_all();
}

int TesvinDouble::Call(const char* name) {
  // calls is atomic and needs no lock; the log is appended under mutex_ so that Log can copy it
  // from another thread.
  ++calls;
  std::lock_guard<std::mutex> lock(mutex_);
  log_.push_back(name);
  return answer.load();
}

std::vector<std::string> TesvinDouble::Log() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

int TesvinDouble::getLocus(const obr::obrvector<uint16_t>& chunkIds, obr::obrvector<int8_t>& loci) {
  // One locus of 2 per chunk id, matching its length.
  loci.assign(chunkIds.size(), 2);
  return Call("getLocus");
}

int TesvinDouble::setTodoList(const obr::obrvector<QuvTesvinToDo>&) {
  return Call("setTodoList");
}

int TesvinDouble::getTodoList(obr::obrvector<QuvTesvinToDo>& todo, unsigned maxCount) {
  // At most one entry: maxCount 0 empties the list, and any larger value yields a single {7, 2,
  // 0}.
  todo.assign(std::min(maxCount, 1u), QuvTesvinToDo{7, 2, 0});
  return Call("getTodoList");
}

int TesvinDouble::prefetch(const obr::obrvector<uint16_t>&, int8_t) {
  return Call("prefetch");
}

int TesvinDouble::getEta(const obr::obrvector<uint16_t>&, long long& seconds) {
  seconds = 42;
  return Call("getEta");
}

int TesvinDouble::GetTransferStatus(const obr::obrvector<uint16_t>&,
                                    unsigned long long& transferred, unsigned long long& total) {
  transferred = 1;
  total = 2;
  return Call("GetTransferStatus");
}

int TesvinDouble::setLanguageMask(unsigned long long mask) {
  // Read back by getLanguageMask.
  mask_ = mask;
  return Call("setLanguageMask");
}

int TesvinDouble::getLanguageMask(unsigned long long& mask) {
  mask = mask_;
  return Call("getLanguageMask");
}

int TesvinDouble::setInstallSpeed(int speed) {
  speed_ = speed;
  return Call("setInstallSpeed");
}

int TesvinDouble::getInstallSpeed(int& speed) {
  speed = speed_;
  return Call("getInstallSpeed");
}

int TesvinDouble::snapshot(const char*) {
  return Call("snapshot");
}

int TesvinDouble::snapshotByFilename(const char*) {
  return Call("snapshotByFilename");
}

int TesvinDouble::RequestNextChunks(unsigned count, unsigned& requested) {
  // Every requested chunk is granted.
  requested = count;
  return Call("RequestNextChunks");
}

}  // namespace quvtest

// The creation calls of the acts header.
namespace obr {

// Each call hands its act's name to Make, which Made reports back in order.
ObrAct* NewObrActDlDak(ObrTask& task) {
  return quvtest::Make(task, "ObrActDlDak");
}
ObrAct* NewObrActDlPkgGame(ObrTask& task) {
  return quvtest::Make(task, "ObrActDlPkgGame");
}
ObrAct* NewObrActDlPkgGameAc(ObrTask& task) {
  return quvtest::Make(task, "ObrActDlPkgGameAc");
}
ObrAct* NewObrActDlPkgGamePatch(ObrTask& task) {
  return quvtest::Make(task, "ObrActDlPkgGamePatch");
}
ObrAct* NewObrActDlPkgAuto(ObrTask& task) {
  return quvtest::Make(task, "ObrActDlPkgAuto");
}
ObrAct* NewObrActUpStorageFacebook(ObrTask& task) {
  return quvtest::Make(task, "ObrActUpStorageFacebook");
}
ObrAct* NewObrActUpStorageTwitter(ObrTask& task) {
  return quvtest::Make(task, "ObrActUpStorageTwitter");
}
// The ObrTaskTesvin is passed to Make as its ObrTask base.
ObrAct* NewObrActTesvin(ObrTaskTesvin& task) {
  return quvtest::Make(task, "ObrActTesvin");
}
ObrAct* NewObrActTesvinBdCopy(ObrTaskTesvin& task) {
  return quvtest::Make(task, "ObrActTesvinBdCopy");
}
ObrAct* NewObrActTesvinEmu(ObrTaskTesvin& task) {
  return quvtest::Make(task, "ObrActTesvinEmu");
}

}  // namespace obr
