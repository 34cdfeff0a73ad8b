// Scripted acts and a scripted Tesvin engine for tests of the transfer tasks, in place of the
// real acts: the creation calls of pyrk/acts/obr_act.h made here hand out acts that follow a
// script.
//
//   quvtest::ActScript::Set({{.answer = obr::kObrActRetry}, {.answer = 0}});
//   task.execute();   // first act answers 0x80990082, the second (and any later one) 0
//
// Each act created takes the next step; the last step repeats (an empty script: every act
// answers 0). A step can leave the pending flag set or clear it before a failing answer, run a
// function on the task while the act is created or during the run, and block until Release or
// until the act's cancel object fires, when it answers 0x8099000B. Thread-safe; the counters
// start again with each Set.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pyrk/acts/obr_act.h"
#include "pyrk/acts/obr_tesvin.h"
#include "pyrk/base/obr_result.h"

namespace quvtest {

struct ActStep {
  int answer = 0;       // the main phase's answer
  bool pending = true;  // false: a failing answer is final (the act clears its pending flag)
  bool block = false;   // wait in the run until Release or a cancellation
  std::function<void(obr::ObrTask&)> during = nullptr;  // called at the start of the run
  // Called inside the creation call, before the act exists (as a cancellation that comes while a
  // worker makes the act would).
  std::function<void(obr::ObrTask&)> made = nullptr;
};

class ActScript {
 public:
  static void Set(std::vector<ActStep> steps);
  // Every creation call answers null (no act) until the next Set.
  static void NoActs();
  // The creation calls made since Set, by act name ("ObrActDlDak", ...), in order.
  static std::vector<std::string> Made();
  static int Alive();      // acts created and not yet deleted
  static int Cancelled();  // acts whose cancel object fired
  static int Ran();        // acts whose execute was called
  // Waits up to 30 s of real time until n acts in all have begun to block; false otherwise.
  static bool WaitBlocked(int n);
  // Lets blocked acts, and any that block from now on, answer their step.
  static void Release();
};

// An engine whose every operation answers `answer` and counts the call; the outputs get fixed
// values (a locus of 2 per chunk, 42 seconds, 1 of 2 bytes, the stored mask and speed).
class TesvinDouble : public obr::ObrTesvin {
 public:
  std::atomic<int> answer{0};
  std::atomic<int> calls{0};

  int getLocus(const obr::obrvector<uint16_t>& chunkIds, obr::obrvector<int8_t>& loci) override;
  int setTodoList(const obr::obrvector<QuvTesvinToDo>& todo) override;
  int getTodoList(obr::obrvector<QuvTesvinToDo>& todo, unsigned maxCount) override;
  int prefetch(const obr::obrvector<uint16_t>& chunkIds, int8_t locus) override;
  int getEta(const obr::obrvector<uint16_t>& chunkIds, long long& seconds) override;
  int GetTransferStatus(const obr::obrvector<uint16_t>& chunkIds, unsigned long long& transferred,
                        unsigned long long& total) override;
  int setLanguageMask(unsigned long long mask) override;
  int getLanguageMask(unsigned long long& mask) override;
  int setInstallSpeed(int speed) override;
  int getInstallSpeed(int& speed) override;
  int snapshot(const char* folder) override;
  int snapshotByFilename(const char* name) override;
  int RequestNextChunks(unsigned count, unsigned& requested) override;

  // The operations called, by name, in order.
  std::vector<std::string> Log() const;

 private:
  int Call(const char* name);

  mutable std::mutex mutex_;
  std::vector<std::string> log_;
  std::atomic<unsigned long long> mask_{0};
  std::atomic<int> speed_{1};
};

}  // namespace quvtest
