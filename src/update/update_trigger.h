// The two triggers that decide when the update service looks for updates. Each holds the
// service's configuration ("/hostfs/updater_config.json", read when the trigger is made), its own
// title source and its own task dispatcher. A check cycle is the system-software check (the
// update list) followed by a game-patch check.
//
// - UpdateTimer runs cycles on its worker thread "Quv::Update::AutoUpdater": in daily mode once a
//   night between 01:00 and 03:00 local time (02:00 plus a random offset of up to an hour either
//   way), then a cool-down of about 71.6 minutes; in interval mode ("interval" seconds in the
//   configuration, or registry int 0x5163A41D) each cycle that long after the previous one ended.
//   The worker ends only when its stop flag is set: any other wake-up waits out the rest of the
//   same deadline. Waits are 64-bit microseconds against one monotonic deadline.
// - UpdateNetTrigger runs a cycle on its watcher thread "Quv::Update::NetTrigger" whenever a check
//   is requested (RequestCheck); requests made before or during a cycle are served by one cycle.
//   Its first cycle checks the recently played titles, later ones the current title.
//
// Threads: the timer worker holds its mutex while a cycle runs, so Finalize waits for a running
// cycle; the watcher runs its cycle outside its lock and Finalize joins it. The triggers' JSON
// work (configuration, title list) runs under TriggerJsonMutex. Cycles of the two triggers are not
// serialised: they share only the task manager, which locks itself.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "core/quv_rtc.h"
#include "json/value.h"
#include "mox/thread.h"
#include "update/app_db.h"
#include "update/update_task_dispatcher.h"

namespace quv::Updater::Scheduler {

inline constexpr const char* kConfigPath = "/hostfs/updater_config.json";
// A larger configuration file counts as absent.
inline constexpr int32_t kConfigMaxSize = 64 * 1024;
inline constexpr uint32_t kRegKeyUpdateInterval = 0x5163A41D;  // int, seconds
inline constexpr int32_t kDailyInterval = 86400;
inline constexpr int32_t kDailyHour = 2;
inline constexpr int32_t kDailySpread = 3600;
// The wait after a daily cycle, so that the next target falls on the next day.
inline constexpr int64_t kCoolDownUs = 4294967295LL;
inline constexpr int kTriggerPriority = 767;
inline constexpr unsigned kTriggerStackSize = 0x8000;

class UpdateTrigger {
 public:
  UpdateTrigger();
  virtual ~UpdateTrigger();
  UpdateTrigger(const UpdateTrigger&) = delete;
  UpdateTrigger& operator=(const UpdateTrigger&) = delete;

  // The dispatcher's Initialize (manager).
  virtual int Initiliaze(Update::TaskManager* manager);
  virtual int Finalize() { return 0; }

  // Parses the file at `path` into the configuration: 0 when it cannot be opened or is over
  // kConfigMaxSize (the configuration stays null), else the parser's result.
  int loadConfig(const char* path);
  // One key: the integer forms take a JSON integer (64 bits, or their low 32 bits), the bool form
  // a boolean, the string form a string; kUpdErrSchedulerArgument otherwise, `out` unchanged.
  int getConfiguration(const char* key, int32_t* out) const;
  int getConfiguration(const char* key, uint32_t* out) const;
  int getConfiguration(const char* key, int64_t* out) const;
  int getConfiguration(const char* key, uint64_t* out) const;
  int getConfiguration(const char* key, bool* out) const;
  int getConfiguration(const char* key, std::string& out) const;
  void dumpConfig() const {}

  // The list, the decision and the image task.
  int checkSystemSoftwareUpdate();
  // checkGamePatch for every recently played title; the last title's result (0 for none).
  int checkGamePatchForRecentlyPlayedGame();
  int checkGamePatch(const AppInfo* info);
  int checkGamePatch(const char* titleId);
  // checkSystemSoftwareUpdate (its task result dropped), then the recently played titles; 0.
  int checkUpdate();

  // Replaces the title source (owned from here on; null: none).
  void setAppDb(AppDb* appDb);
  Checker::UpdateTaskDispatcher& dispatcher() { return m_dispatcher; }

 protected:
  // Calls read(value of key) under the JSON mutex; its result (false: the type is refused).
  template <typename Read>
  bool readKey(const char* key, Read read) const;
  template <typename T>
  int getInteger(const char* key, T* out) const;

  quv::Json::Value m_config;
  AppDb* m_appDb = nullptr;
  Checker::UpdateTaskDispatcher m_dispatcher;
};

class UpdateTimer : public UpdateTrigger {
 public:
  class UpdateTimedWorker : public mox::thread::Thread {
   public:
    UpdateTimedWorker();
    ~UpdateTimedWorker() override;

    void Run() override;
    // Sets the stop flag and wakes the worker; a running cycle finishes first.
    void Cancel();
    // The wait that Run would compute now, in microseconds.
    int64_t getWaitingTime();
    // Wakes the worker without stopping it, as a spurious wake-up would.
    void Wake();
    // Cycles completed so far, and whether the worker sits in a wait (tests read both).
    uint32_t Cycles() const { return m_cycles.load(); }
    bool Waiting() const { return m_waiting.load(); }

   private:
    friend class UpdateTimer;
    // Waits until the monotonic deadline `us` from now or the stop flag; true when stopped.
    bool waitFor(int64_t us);

    bool m_stop = false;
    pthread_mutex_t m_mutex;
    pthread_cond_t m_cond;
    int32_t m_interval = kDailyInterval;
    int32_t m_spread = kDailySpread;
    UpdateTrigger* m_trigger = nullptr;
    std::atomic<uint32_t> m_cycles{0};
    std::atomic<bool> m_waiting{false};
  };

  UpdateTimer() = default;
  ~UpdateTimer() override = default;

  // Reads the interval ("interval" in the configuration, else registry int 0x5163A41D, else
  // daily; 0 or below is daily) and starts the worker.
  int Initialize(Update::TaskManager* manager);
  // Stops the worker (after a running cycle) and joins it; 0.
  int Finalize() override;
  // One cycle on the caller's thread: the last game-patch result.
  int Check();

  // The next daily target after `now` (UTC): `hour`:00 local time today, or tomorrow when the
  // local hour is not below `hour`, plus a random offset within +-`spread` seconds (NextRandom30).
  static int GetNextUpdateDateTime(const QuvRtcTick* now, int hour, int spread, QuvRtcTick* next);
  // Microseconds from now to next, 0 when next is not later (or either is null).
  static int64_t GetWaitingTime(const QuvRtcTick* now, const QuvRtcTick* next);

  UpdateTimedWorker& worker() { return m_worker; }
  int32_t interval() const { return m_worker.m_interval; }

 private:
  UpdateTimedWorker m_worker;
};

class UpdateNetTrigger : public UpdateTrigger {
 public:
  class NetWatcher : public mox::thread::Thread {
   public:
    NetWatcher();
    ~NetWatcher() override = default;

    void Run() override;
    // Asks for a cycle; several requests before the watcher wakes give one. 0.
    int RequestCheck();
    // Stops the watcher at its next wake-up, without waiting.
    void Cancel();
    // One cycle on the caller's thread: kUpdErrNoTrigger without a trigger, else the game-patch
    // result.
    int check();
    int initialize() { return 0; }
    int finalize() { return 0; }
    uint32_t Cycles() const { return m_cycles.load(); }

   private:
    friend class UpdateNetTrigger;
    int cycle();

    mox::thread::Mutex m_mutex;
    mox::thread::Cond m_cond;
    UpdateNetTrigger* m_trigger = nullptr;
    bool m_isFirst = true;
    int32_t m_pending = 0;
    std::atomic<uint32_t> m_cycles{0};
  };

  UpdateNetTrigger() = default;
  ~UpdateNetTrigger() override = default;

  int Initialize(Update::TaskManager* manager);
  // Cancels the watcher, wakes it and joins it (after a running cycle); 0.
  int Finalize() override;
  // The system-software check, then the recently played titles or the current title.
  int Check(bool recentTitles);
  // Provides no title: 0 with the buffer untouched, kUpdErrSchedulerArgument for null.
  int getCurrentTitleId(char* titleId);

  NetWatcher& watcher() { return m_watcher; }

 private:
  NetWatcher m_watcher;
};

}  // namespace quv::Updater::Scheduler
