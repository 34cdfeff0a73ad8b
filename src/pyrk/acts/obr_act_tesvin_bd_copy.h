// The act of a Tesvin task whose package is being copied from the disc (Tesvin type 1). It moves
// no data itself: the disc copy marks every copied 64 KiB block in the disc-copy bitmap file
// (key 5009), and the act follows it. Each pass reads that file afresh, merges its bits into the
// package's installed-block bitmap, commits it, and raises every valid chunk whose blocks are all
// installed to locus 3 ("chunk[%4u] is ready.\n"), in chunk-id order. While it runs it owns the
// content's progressive-install state, rebuilt from the task's database (keys 401, 403, 405) and
// the package's chunk table, and links it into the task; every change of the loci is stored
// under key 405 and then key 404, the to-do list under 401 and the language mask under 403.
//
// The watch ends when the copy is complete or the disc has been ejected (0x80990081 unless a game
// of the title still runs: then the act waits for the game to stop, a pass a second, and watches
// again), or at once with 0x8099000B when the act is cancelled, game or no game.
//
// A micro-chunk whose offset or length is not a multiple of 65,536 keeps its chunk not ready
// (logged once per chunk and run): the block scan never steps past a micro-chunk's end.
//
// Threads: preProcess, mainProcess and postProcess run on the task's worker, and so does every
// locus change (the act's own). The game events come on the thread that delivers them, under the
// task's game-listener mutex; to-do, mask and speed changes come on the thread that makes them.
// Those touch only the condition (its own mutex, innermost), the task's database and the disc-copy
// facade. The remaining-time queries read the chunk table (fixed while the state is linked) and
// the installed-block bitmap (under its own mutex).
#pragma once

#include <cstdint>

#include "mox/thread.h"
#include "pyrk/acts/obr_act.h"
#include "pyrk/acts/obr_tesvin_bitmap.h"
#include "pyrk/acts/obr_tesvin_chunk_resolver.h"
#include "pyrk/acts/obr_tesvin_install_speed_handler.h"
#include "pyrk/acts/obr_tesvin_state.h"
#include "pyrk/tasks/obr_task_listener.h"

namespace obr {

class ObrTaskTesvin;

class ObrActTesvinBdCopy : public ObrAct, public IObrTesvinListener, public IObrGameListener {
 public:
  // The sleep at the end of every pass, and between passes while a game of the title runs.
  static constexpr unsigned kPassPauseMs = 1000;
  // The copy rate the remaining-time estimate assumes, in bytes per second.
  static constexpr uint64_t kCopyBytesPerSec = 19692330;

  // The act's flags, each read and written under one mutex; every change wakes every waiter.
  // Cancelled, disc ejected and completed are final; only game running goes both ways.
  class Condition {
   public:
    Condition() = default;
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    void Cancel();
    void GameStarted();
    void GameStopped();
    void DiscEjected();
    void SetComplete();
    bool IsCancelled() const;
    bool IsGameRunning() const;
    bool IsDiscInserted() const;
    bool IsCompleted() const;
    // While not cancelled, the game runs, the copy is not complete and the disc is inserted.
    void WaitForGameStop();

   private:
    using Lock = mox::thread::ScopedLock<mox::thread::Mutex>;

    mutable mox::thread::Mutex m_mutex{"QuvPyrkTesvinBdCopyMutex", 0};
    mox::thread::Cond m_cond{m_mutex, "QuvPyrkTesvinBdCopyCond", 0};
    bool m_cancelled = false;
    bool m_gameRunning = false;
    bool m_discInserted = true;
    bool m_completed = false;
  };

  // The remaining time at the fixed copy rate, over the chunk table and the installed-block
  // bitmap. Registers itself with the state while it lives.
  class EtaCalculator : public IObrTesvinEtaCalculator {
   public:
    EtaCalculator(ObrTesvinState& state, const ObrTesvinChunkResolver& resolver,
                  ObrTesvinBitmap& bitmap);
    ~EtaCalculator() override;
    EtaCalculator(const EtaCalculator&) = delete;
    EtaCalculator& operator=(const EtaCalculator&) = delete;

    int GetTransferStatus(const obrvector<uint16_t>& chunkIds, unsigned long long& transferred,
                          unsigned long long& total) override;
    int GetTransferStatusInToDoList(const obrvector<uint16_t>& chunkIds,
                                    unsigned long long& transferred,
                                    unsigned long long& total) override;
    // 0 seconds when nothing is outstanding, else (total - done) / rate + 1; a failure leaves
    // seconds unchanged.
    int CalculateEta(const obrvector<uint16_t>& chunkIds, long long& seconds) override;

   private:
    ObrTesvinState& m_state;
    const ObrTesvinChunkResolver& m_resolver;
    ObrTesvinBitmap& m_bitmap;
  };

  explicit ObrActTesvinBdCopy(ObrTaskTesvin& task);
  // Unlinks the state from the task and leaves the state's and the task's listeners first.
  ~ObrActTesvinBdCopy() override;

  bool IsCanceled() const { return m_condition.IsCancelled(); }

  // Loci go to key 405, then (when that was stored) to key 404.
  void onChunkStatusChanged(const obrvector<int8_t>& loci) override;
  // Each stores the new value (key 401, key 403) and cancels the facade's pending requests.
  void onToDoListChanged() override;
  void onLanguageMaskChanged() override;
  // 1 or 2: the handler resumes; 0: it suspends and the facade's requests are cancelled.
  void onInstallSpeedChanged(int speed) override;

  // The task passes on only its own title's events.
  void GameDiscInserted(const obrstring&) override {}
  void GameDiscEjected(const obrstring&) override { m_condition.DiscEjected(); }
  void GameWillStart(const obrstring&) override { m_condition.GameStarted(); }
  void GameStopped(const obrstring&) override { m_condition.GameStopped(); }
  void GameSuspended(const obrstring&) override {}
  void GameWillResume(const obrstring&) override {}

  // Follows the copy until it completes (0), the disc is ejected (0), the act is cancelled
  // (0x8099000B) or a file step fails (its error).
  int watchBdCopy(ObrTesvinBitmap& installed);

  ObrTesvinState& state() { return m_state; }
  const Condition& condition() const { return m_condition; }

 protected:
  int preProcess() override;
  int mainProcess() override;
  void postProcess() override;
  void onCancelled() override;

 private:
  // Whether every block of every micro-chunk of the chunk is installed; a micro-chunk off the
  // block grid answers false. The micro-chunk list's error goes to rc.
  bool isChunkReady(uint16_t chunkId, ObrTesvinBitmap& installed, int& rc);
  // The facade's pending and prioritized requests, when there is a facade.
  static void cancelDiscRequests();
  // Leaves the state's listeners and unlinks the state from the task, once.
  void unlink();

  ObrTaskTesvin& m_taskTesvin;
  ObrTesvinState m_state;
  ObrTesvinInstallSpeedHandler m_speedHandler;
  ObrTesvinChunkResolver m_resolver;
  Condition m_condition;
  bool m_linked = false;
  obrvector<bool> m_offGridLogged;  // per chunk: its off-grid micro-chunk has been logged
};

}  // namespace obr
