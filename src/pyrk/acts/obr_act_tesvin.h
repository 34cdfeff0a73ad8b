// The act of a Tesvin task whose package comes from the network (Tesvin type 2) or from a local
// source (type 4). While it runs it owns the content's progressive-install state and links it
// into the task, so that the task manager's Tesvin operations and the game reach it. It rebuilds
// the state from the task's database and the package's chunk table, stores every change of the
// to-do list, the language mask and the chunk loci back, and (type 2 only) moves the chunks the
// to-do list asks for, in to-do order, from the content server into the package file and, with a
// patch, into the patch file, marking each 64 KiB block in the installed-block bitmaps. It keeps
// running while the game of its title runs, serving new to-do entries as they come, and ends
// (0x80990081) when no entry is pending and no game runs.
//
// Threads: preProcess, mainProcess and postProcess run on the task's worker. The listener
// callbacks (task suspend, resume and reset, game events, state changes, cancellation) run on
// the thread that causes the event, under its locks; they touch only the condition (its own
// mutex, innermost) and the task's database. The worker holds the condition's mutex only to read
// a flag or to wait, never while it transfers. Each file's store helper thread syncs the file and
// commits its marks behind the worker (TesvinContext).
//
// Pauses: before every block the install-speed handler waits one second; between attempts that
// failed or found nothing to do the act waits one second, or until a flag changes. A cancelled
// act ends at once with 0x8099000B, game or no game.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>

#include "mox/cancel.h"
#include "mox/thread.h"
#include "pyrk/acts/obr_act.h"
#include "pyrk/acts/obr_store_helper.h"
#include "pyrk/acts/obr_tesvin_bitmap.h"
#include "pyrk/acts/obr_tesvin_file_context.h"
#include "pyrk/acts/obr_tesvin_install_speed_handler.h"
#include "pyrk/acts/obr_tesvin_state.h"
#include "pyrk/base/obr_output_stream.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/tasks/obr_task_listener.h"

namespace obr {

class ObrTaskTesvin;
class ObrTesvinChunkResolver;

class ObrActTesvin : public ObrAct,
                     public IObrTesvinListener,
                     public IObrGameListener,
                     public IObrTaskTesvinListener,
                     public IObrTaskProgressListener,
                     public mox::common::cancel_obj::CancelObj {
 public:
  // The pause between failed or idle attempts, and the longest wait for a flag to change there.
  static constexpr unsigned kRetryPauseMs = 1000;

  // The act's flags, each read and written under one mutex; every change wakes every waiter.
  class Condition {
   public:
    Condition() = default;
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    void Cancel() { set(m_cancelled, true); }
    void Suspend() { set(m_suspended, true); }
    void Resume() { set(m_suspended, false); }
    void SetModified() { set(m_modified, true); }
    void ClearModified() { set(m_modified, false); }
    void GameStarted() { set(m_gameRunning, true); }
    void GameStopped() { set(m_gameRunning, false); }
    bool IsCancelled() const { return get(m_cancelled); }
    bool IsSuspended() const { return get(m_suspended); }
    bool IsModified() const { return get(m_modified); }
    bool IsGameRunning() const { return get(m_gameRunning); }
    // Cancelled, suspended or modified.
    bool IsInterrupted() const;

    // While not cancelled, suspended and not modified.
    void WaitForResume();
    // While not cancelled, not suspended, not modified and the game runs.
    void WaitForGameStop();
    // One wait of at most ms milliseconds, ended early by any change, when the act is not
    // cancelled, not suspended and not modified; otherwise returns at once.
    void Wait(unsigned ms);

   private:
    using Lock = mox::thread::ScopedLock<mox::thread::Mutex>;
    void set(bool& flag, bool value);
    bool get(const bool& flag) const;

    mutable mox::thread::Mutex m_mutex{"QuvPyrkTesvinMutex", 0};
    mox::thread::Cond m_cond{m_mutex, "QuvPyrkTesvinCond", 0};
    bool m_cancelled = false;
    bool m_suspended = false;
    bool m_modified = true;
    bool m_gameRunning = false;
    uint64_t m_changes = 0;  // every write counts: a timed wait ends at the first
  };

  // The locus to which each chunk has been written into one package file, as stored under key.
  class ChunkStatus {
   public:
    ChunkStatus(const ObrAct& act, ObrParamKey key) : m_act(act), m_key(key) {}
    // The stored list: 0, or the read's error.
    int Load();
    // A chunk id beyond the list, or the same locus: nothing. Else stored (the store's result
    // is not used: the chunk's blocks are in the bitmap either way).
    void Set(uint16_t chunkId, int8_t locus);
    const obrvector<int8_t>& loci() const { return m_loci; }

   private:
    const ObrAct& m_act;
    ObrParamKey m_key;
    obrvector<int8_t> m_loci;
  };

  // The transfer loops' view of one package file: the source, the shared output stream, the
  // chunk table, the installed-block bitmap and the chunk status. It listens to the state while
  // it lives.
  //
  // Marks reach the bitmap behind the file's store helper: EnableBlock only records the block
  // (the loops see it as installed from then on) and publishes the count of bytes whose writes
  // returned; the helper, once a second and at least every 64 MiB, syncs the file's data and
  // only then marks the blocks that count covers and commits the bitmap. Flush stores at once on
  // the worker's thread: a chunk's end (the loops call SetDone after it, the act raises the
  // chunk's locus), a stop or a cancellation. So no mark, stored chunk status or locus outlives
  // the bytes it stands for, and the worker waits for the disk only where a chunk ends or stops.
  class TesvinContext : public ObrTesvinFileContext,
                        public IObrTesvinListener,
                        private ObrStoreHelper::Store {
   public:
    TesvinContext(ObrActTesvin& act, ObrTesvinState& state, ObrReader& reader,
                  IObrOutputStream& writer, const ObrTesvinChunkResolver& resolver,
                  ObrTesvinBitmap& bitmap, const obrstring& packagePath, ChunkStatus& status);
    // Stops listening, then the last store (FinishStores).
    ~TesvinContext() override;

    // Starts the file's store helper: 0, or kObrErrNoMemory. Nothing for a context without a
    // file.
    int StartStores();
    // Ends the helper, then syncs and marks what was written since its last store: 0 or the
    // failure, the same on later calls.
    int FinishStores() { return m_stores.Finish(); }
    // The helper's failure, which fails the act; 0 while none.
    int StoreFailure() const { return m_stores.failure(); }

    // Installed in the bitmap, or written and waiting for its store.
    bool IsBlockInstalled(uint64_t offset, uint64_t size) const override;
    // Records the written block (a range the bitmap refuses is its error) and publishes it to
    // the helper: 0, or the helper's failure.
    int EnableBlock(uint64_t offset, uint64_t size) override;
    // Syncs and marks everything written so far, now: 0 or the failure.
    int Flush() override { return m_stores.StoreNow(); }

    int ReflectProgress(const ObrTesvinState& state, uint64_t& done,
                        uint64_t& total) const override;
    int SetDone(uint16_t chunkId, int8_t locus, const obrvector<ObrTesvinMchunk>& mchunks,
                const obrvector<ObrTesvinMchunk>& innerMchunks) override;
    // 0x80990082 while the act is suspended; else the install-speed handler's pause.
    int TrySuspend() override;

    // The loci of every chunk are stored under key 404.
    void onChunkStatusChanged(const obrvector<int8_t>& loci) override;
    void onToDoListChanged() override {}
    void onLanguageMaskChanged() override {}
    // 2: the source at full speed; 1: at its default speed; both resume the handler. 0 suspends
    // the handler.
    void onInstallSpeedChanged(int speed) override;

    // The bytes installed and in all of the given chunks (of those the to-do list names when
    // inToDoList), by this context's table and bitmap.
    int Status(const obrvector<uint16_t>& chunkIds, bool inToDoList, uint64_t& done,
               uint64_t& total) const;

   private:
    // Blocks written in a row, in the order of their writes: end is the count of bytes written
    // once the last of them returned.
    struct Written {
      uint64_t offset;
      uint64_t length;
      uint64_t end;
    };
    using Lock = mox::thread::ScopedLock<mox::thread::Mutex>;

    // The store: the file's data synced, then the written blocks the count covers marked and the
    // bitmap committed.
    int Sync() override { return SyncData(m_path); }
    int Commit(uint64_t position) override;

    ObrActTesvin& m_act;
    ObrTesvinState& m_state;
    ChunkStatus& m_status;
    // Written blocks not marked yet: the worker adds, the store takes them off once marked.
    mutable mox::thread::Mutex m_writtenMutex{"QuvPyrkTesvinWritten", 0};
    obrvector<Written> m_written;
    uint64_t m_writtenBytes = 0;  // worker only: what has been published
    ObrStoreHelper m_stores{*this, 0};
  };

  // The remaining-time calculators: the rate is measured from the progress records that pass
  // through (the run's plain average since its first record), the bytes come from the chunk
  // table and the bitmap. The rate fields are atomic: the worker writes them, the asking thread
  // reads them.
  class AbstractEtaCalculator : public IObrTesvinEtaCalculator, public IObrTaskProgressListener {
   public:
    explicit AbstractEtaCalculator(IObrTaskProgressListener& next) : m_next(next) {}

    // 2^63 - 1 until a rate is known; else the outstanding bytes of the chunks in the to-do list
    // over the rate, plus one second (0 when nothing is outstanding).
    int CalculateEta(const obrvector<uint16_t>& chunkIds, long long& seconds) override;
    // Each updates the rate, then passes the record on.
    void TransferStarted(const ObrTaskProgressEx& progress) override;
    void TransferProgressed(const ObrTaskProgressEx& progress) override;
    void TransferEnded(const ObrTaskProgressEx& progress) override;
    // The rate update alone: 0, or the clock's error (nothing changed).
    int updateBytesPerSec(const ObrTaskProgressEx& progress);

    uint64_t bytesPerSec() const { return m_bytesPerSec.load(); }

   protected:
    // The sums over the contexts' files; the first failure leaves the outputs untouched.
    static int Sum(std::initializer_list<const TesvinContext*> contexts,
                   const obrvector<uint16_t>& chunkIds, bool inToDoList,
                   unsigned long long& transferred, unsigned long long& total);

   private:
    IObrTaskProgressListener& m_next;
    std::atomic<int64_t> m_startTime{0};  // whole seconds of the wall clock; 0 not started
    std::atomic<uint64_t> m_startTransferred{0};
    std::atomic<uint64_t> m_bytesPerSec{0};  // 0 not known
  };

  // A package alone.
  class EtaCalculator : public AbstractEtaCalculator {
   public:
    EtaCalculator(const TesvinContext& package, IObrTaskProgressListener& next)
        : AbstractEtaCalculator(next), m_package(package) {}
    int GetTransferStatus(const obrvector<uint16_t>& chunkIds, unsigned long long& transferred,
                          unsigned long long& total) override;
    int GetTransferStatusInToDoList(const obrvector<uint16_t>& chunkIds,
                                    unsigned long long& transferred,
                                    unsigned long long& total) override;

   private:
    const TesvinContext& m_package;
  };

  // A package and its patch: the sums over both files.
  class EtaWithPatchCalculator : public AbstractEtaCalculator {
   public:
    EtaWithPatchCalculator(const TesvinContext& package, const TesvinContext& patch,
                           IObrTaskProgressListener& next)
        : AbstractEtaCalculator(next), m_package(package), m_patch(patch) {}
    int GetTransferStatus(const obrvector<uint16_t>& chunkIds, unsigned long long& transferred,
                          unsigned long long& total) override;
    int GetTransferStatusInToDoList(const obrvector<uint16_t>& chunkIds,
                                    unsigned long long& transferred,
                                    unsigned long long& total) override;

   private:
    const TesvinContext& m_package;
    const TesvinContext& m_patch;
  };

  explicit ObrActTesvin(ObrTaskTesvin& task);
  // Unlinks the state from the task and leaves the task's listeners before the state goes.
  ~ObrActTesvin() override;

  // True when cancelled, suspended or modified: a transfer stops at its next check.
  bool IsCanceled() const override { return m_condition.IsInterrupted(); }
  int TrySuspend() const { return m_condition.IsSuspended() ? kObrActRetry : 0; }

  // The state's to-do list (key 401) and mask (key 403) are stored; a stored change marks the
  // act modified.
  void onChunkStatusChanged(const obrvector<int8_t>&) override {}
  void onToDoListChanged() override;
  void onLanguageMaskChanged() override;
  void onInstallSpeedChanged(int) override {}

  void TaskTesvinSuspended() override { m_condition.Suspend(); }
  void TaskTesvinResumed() override { m_condition.Resume(); }
  void TaskTesvinReset() override { m_condition.SetModified(); }

  void TransferStarted(const ObrTaskProgressEx& progress) override { transferStarted(progress); }
  void TransferProgressed(const ObrTaskProgressEx& progress) override {
    transferProgressed(progress);
  }
  void TransferEnded(const ObrTaskProgressEx& progress) override { transferEnded(progress); }

  // The task passes on only its own title's events.
  void GameDiscInserted(const obrstring&) override {}
  void GameDiscEjected(const obrstring&) override {}
  void GameWillStart(const obrstring&) override { m_condition.GameStarted(); }
  void GameStopped(const obrstring&) override { m_condition.GameStopped(); }
  void GameSuspended(const obrstring&) override {}
  void GameWillResume(const obrstring&) override {}

  // Rebuilds the state from the database (language mask, to-do list or the scenario of key
  // 402, loci or all 0) and the resolver's chunks. The first failure; the state may be filled
  // part way.
  int restoreToDoList(const ObrTesvinChunkResolver& resolver);

  ObrTesvinState& state() { return m_state; }

 protected:
  int preProcess() override;
  int mainProcess() override;
  void postProcess() override;
  void onCancelled() override;

 private:
  // The passes over the to-do list once everything is set up.
  int work(int tesvinType, bool withPatch, const obrstring& packagePath, const obrstring& patchPath,
           ObrOutputStream& stream, ObrBuffer& buffer, TesvinContext& package, TesvinContext& patch,
           AbstractEtaCalculator& calculator, ObrTaskProgressEx& packageRecord,
           ObrTaskProgressEx& patchRecord);

  ObrTaskTesvin& m_taskTesvin;
  ObrTesvinState m_state;
  ObrTesvinInstallSpeedHandler m_speedHandler;
  Condition m_condition;
  bool m_linked = false;
};

}  // namespace obr
