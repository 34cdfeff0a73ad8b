// A listener of the progressive-install state for tests: it records each call it receives, in
// order, with whether the state's mutex ("QuvObrTesvin") was held at that moment (asked from a
// thread of its own, so the answer is right only while no other thread of the test takes the
// mutex). Header only: it stands on the acts' library, which the shared helpers do not link.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pyrk/acts/obr_tesvin_state.h"

namespace quvtest {

class TesvinListenerDouble : public obr::IObrTesvinListener {
 public:
  struct Call {
    std::string name;  // "chunk", "todo", "mask", "speed <n>"
    bool locked;       // the state's mutex was held
    bool operator==(const Call& other) const = default;
  };

  // Tell the calls apart without the probe (threads that race for the mutex).
  explicit TesvinListenerDouble(bool probe = true) : probe_(probe) {}

  void onChunkStatusChanged(const obr::obrvector<int8_t>&) override { Record("chunk"); }
  void onToDoListChanged() override { Record("todo"); }
  void onLanguageMaskChanged() override { Record("mask"); }
  void onInstallSpeedChanged(int speed) override { Record("speed " + std::to_string(speed)); }

  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const Call& c : Calls()) names.push_back(c.name);
    return names;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

 private:
  static bool StateLocked() {
    bool busy = false;
    std::thread probe([&] {
      // TryLock's reversed sense: true when the mutex was busy and not taken.
      busy = obr::ObrTesvinState::g_mutex.TryLock();
      if (!busy) obr::ObrTesvinState::g_mutex.Unlock();
    });
    probe.join();
    return busy;
  }
  void Record(std::string name) {
    bool locked = probe_ && StateLocked();
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({std::move(name), locked});
  }

  const bool probe_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace quvtest
