/*
 * Turns a reboot flag word into a Record, then either passes it to an installed hook or logs it
 * and ends the process. Decode maps exact flag values through a fixed table. Reboot checks a
 * one-shot injected failure and the hook under one shared mutex. Recorder installs a hook that
 * stores each record, and removes that hook when destroyed.
 */
#include "platform/boot.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "platform/errno.h"
#include "platform/log.h"

namespace platform::boot {
namespace {

std::mutex g_mutex;
Hook* g_hook = nullptr;
// A nonzero value is returned by the next valid Reboot call, then cleared.
int g_failure = 0;

}  // namespace

bool Decode(int howto, Record* out) {
  struct Row {
    int howto;
    Record record;
  };
  static constexpr Row kRows[] = {
      {kHowtoPowerOff, {0, 0, kHowtoPowerOff}},
      {kHowtoBootMain, {1, 0, kHowtoBootMain}},
      {kHowtoBootMain | kHowtoWakeLonvo, {1, 1, kHowtoBootMain | kHowtoWakeLonvo}},
      {kHowtoBootMain | kHowtoWakeCompanion, {1, 2, kHowtoBootMain | kHowtoWakeCompanion}},
      {kHowtoReboot, {2, 0, kHowtoReboot}},
  };
  for (const Row& row : kRows) {
    // Only exact matches count, so a combination with no row of its own makes Decode return false.
    if (row.howto != howto) continue;
    // A null out only checks whether the flags are valid.
    if (out) *out = row.record;
    return true;
  }
  return false;
}

int Reboot(int howto) {
  Record record;
  if (!Decode(howto, &record)) return kEINVAL;
  Hook hook;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_failure != 0) {
      int e = g_failure;
      g_failure = 0;
      Printf("[yol boot] reboot refused (flags=0x%08x, errno %d)\n", static_cast<unsigned>(howto),
             e);
      return e;
    }
    // The hook is copied under the lock and run after it is released, so a hook that calls SetHook
    // cannot deadlock.
    if (g_hook) hook = *g_hook;
  }
  if (hook) {
    Printf("[yol boot] request=%d cause=%d flags=0x%08x\n", record.request, record.cause,
           static_cast<unsigned>(record.flags));
    hook(record);
    return 0;
  }
  // The first caller ends the run; a second one (the shut-down timer racing main) waits here
  // until the process is gone, so there is only ever one hand-over and one record of it.
  static std::mutex ending;
  ending.lock();
  Printf("[yol boot] request=%d cause=%d flags=0x%08x\n", record.request, record.cause,
         static_cast<unsigned>(record.flags));
  // _exit skips stdio flushing, so output is flushed here first.
  FlushOutput();
  std::fflush(stderr);
  _exit(0);
}

void SetHook(Hook hook) {
  std::lock_guard<std::mutex> lock(g_mutex);
  delete g_hook;
  g_hook = hook ? new Hook(std::move(hook)) : nullptr;
}

void InjectFailure(int platform_errno) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_failure = platform_errno;
}

struct Recorder::State {
  mutable std::mutex mutex;
  std::vector<Record> records;
};

Recorder::Recorder() : state_(new State()) {
  State* state = state_;
  // The raw pointer stays valid because the destructor clears the hook before deleting state.
  SetHook([state](const Record& r) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->records.push_back(r);
  });
}

Recorder::~Recorder() {
  SetHook(nullptr);
  delete state_;
}

std::vector<Record> Recorder::Records() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Returns a copy, so callers read it without holding the lock.
  return state_->records;
}

}  // namespace platform::boot
