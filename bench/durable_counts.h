// What a transfer's progress stores cost and risk, for the download benchmarks: the data syncs and
// the task database's commits (each a flag file created or removed at "/f0.pdb") per GiB, and the
// largest redo a crash could cost, from platform/durable's step hook.
//
// The redo: a crash just before a store's commit returns loses every byte written since the sync
// of the store before it began (the offset that store committed). The bytes are the process's
// written bytes (/proc/self/io "wchar", so the database's and the bitmap's own few KiB count too).
//
//   quvbench::DurableCounts::Start();
//   ... the transfer ...
//   quvbench::DurableCounts::Stop();
//   quvbench::DurableCounts::Print("pyrk_image", bytes);
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/durable.h"

namespace quvbench {

class DurableCounts {
 public:
  static void Start() {
    State& s = Get();
    s.datasyncs = 0;
    s.commits = 0;
    s.redo = 0;
    s.syncStart = Written();
    s.storedFrom = s.syncStart.load();
    platform::durable::SetStepHook(&Hook);
  }
  static void Stop() { platform::durable::SetStepHook(nullptr); }

  // "<name> datasyncs_per_GiB <d>", "<name> commits_per_GiB <c>", "<name> largest_redo_MiB <r>"
  // for a run that fetched `bytes`.
  static void Print(const char* name, uint64_t bytes) {
    State& s = Get();
    const double gib = double(bytes) / double(1ULL << 30);
    std::printf("%s datasyncs_per_GiB %.0f\n", name, gib > 0 ? double(s.datasyncs) / gib : 0.0);
    std::printf("%s commits_per_GiB %.0f\n", name, gib > 0 ? double(s.commits) / gib : 0.0);
    std::printf("%s largest_redo_MiB %.1f\n", name, double(s.redo) / double(1 << 20));
  }

 private:
  struct State {
    std::atomic<uint64_t> datasyncs{0}, commits{0}, redo{0};
    std::atomic<uint64_t> syncStart{0};   // written bytes when the last data sync began
    std::atomic<uint64_t> storedFrom{0};  // written bytes below the last committed offset
    std::atomic<bool> synced{false};      // a data sync since the last commit
  };
  static State& Get() {
    static State state;
    return state;
  }

  static uint64_t Written() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value) {
      if (key == "wchar:") return value;
    }
    return 0;
  }

  static void Hook(platform::durable::Step step, const std::string& path, bool done, int) {
    using platform::durable::Step;
    State& s = Get();
    if (step == Step::kDataSync && !done) {
      ++s.datasyncs;
      s.syncStart = Written();
      s.synced = true;
    }
    const bool flag = path.size() >= 7 && path.compare(path.size() - 7, 7, "/f0.pdb") == 0;
    if (done && flag && (step == Step::kCreate || step == Step::kUnlink)) {
      ++s.commits;
      if (s.synced.exchange(false)) {
        const uint64_t lost = Written() - s.storedFrom;
        uint64_t was = s.redo;
        while (lost > was && !s.redo.compare_exchange_weak(was, lost)) {
        }
        s.storedFrom = s.syncStart.load();
      }
    }
  }
};

}  // namespace quvbench
