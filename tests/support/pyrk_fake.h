// A fake of the transfer service's download contract, linked in place of the real service by the
// update service's unit tests: it defines the quvPyrk* calls that the update tasks make and keeps
// a table of system-image and game-patch tasks that a test fills, moves and breaks.
//
// As the real service does, every call runs under one recursive service lock, and a task's
// removal (an unregistration) reaches the event listeners on the removing thread, under the
// service lock and outside the fake's table lock. The record checks are the service's: a null
// record, no items, or an image item of 0 bytes or over 2^31 bytes is 0x80990004; a second
// unfinished patch of one content id 0x80990015.
//
// Threads: any; the table has its own lock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pyrk/service/quv_pyrk.h"

namespace quvtest {

inline constexpr int32_t kPyrkErrInvalidArgument = int32_t(0x80990004u);
inline constexpr int32_t kPyrkErrSubType = int32_t(0x80990006u);
inline constexpr int32_t kPyrkErrListenersFull = int32_t(0x80990008u);
inline constexpr int32_t kPyrkErrDuplicated = int32_t(0x80990015u);
inline constexpr int32_t kPyrkErrNoTask = int32_t(0x80990019u);
inline constexpr uint64_t kPyrkDakItemMaxSize = 1ULL << 31;

struct FakePyrkItem {
  std::string source;
  std::string destination;
  uint64_t size = 0;
  uint32_t version = 0;
  uint32_t sdkVersion = 0;
};

struct FakePyrkTask {
  int32_t id = -1;
  uint32_t subType = QUV_PYRK_TASK_SUB_TYPE_DAK;
  int32_t sourceType = 0;
  uint64_t totalSize = 0;
  std::string title;
  std::string icon;
  uint32_t option = 0;
  std::vector<FakePyrkItem> items;
  std::string patchVersion;  // the download patch version of a game patch
  std::string contentId;
  uint32_t patchType = 0;
  // Progress: state (0 stopped, 1 waiting, 2 running, 3 finished), run status, error result.
  uint32_t state = 1;
  uint32_t run = 0;
  int32_t error = 0;
  uint64_t transferred = 0;
  int32_t restSec = -1;
};

// The operations a test can make fail.
enum class FakePyrkOp {
  kRegisterDak,
  kRegisterPatch,
  kUnregister,
  kQuery,
  kGetProgress,
  kGetTaskInfo,
  kValueInt,
  kValueString,
  kNotify,
  kFind,
};

struct FakePyrkNotify {
  int32_t event;
  int32_t taskId;
  int32_t arg;
};

class FakePyrk {
 public:
  static FakePyrk& Get();

  // Empties the table, the faults, the counts and the listeners; ids start at 1 again.
  void Reset();
  // A task as an earlier run left it; its id is assigned (or kept, when given) and returned.
  int32_t Add(FakePyrkTask task);
  std::optional<FakePyrkTask> Find(int32_t id);
  std::vector<int32_t> Ids();
  // Moves a task's progress; listeners hear message 4.
  void SetProgress(int32_t id, uint32_t state, uint32_t run, uint64_t transferred,
                   int32_t error = 0);
  // The task's total length as the service reports it.
  void SetTotal(int32_t id, uint64_t total);
  // The service removing a task on its own (message 1 to the listeners, on this thread).
  int32_t Remove(int32_t id);

  // Calls of `op` (on `id`, or any id with -1) return `code` from now on; 0 clears.
  void Fail(FakePyrkOp op, int32_t code, int32_t id = -1);
  int Calls(FakePyrkOp op);
  std::vector<int32_t> Unregistered();
  std::vector<FakePyrkNotify> Notified();
  int Listeners();

  // The interface, as the quvPyrk* calls reach it.
  int32_t RegisterDak(const QuvPyrkDownloadDakParam* param, int32_t* taskId);
  int32_t RegisterPatch(const QuvPyrkDownloadPatchParam* param, int32_t* taskId);
  int32_t Unregister(int32_t taskId);
  int32_t Query(uint32_t offset, uint32_t count, QuvPyrkTaskSubType subType, uint32_t* outCount,
                QuvPyrkQueryTaskResult* results);
  int32_t FindByContentId(const char* contentId, QuvPyrkTaskSubType subType, int32_t* taskId);
  int32_t Progress(int32_t taskId, QuvPyrkTaskProgress* out);
  int32_t TaskInfo(int32_t taskId, QuvPyrkDownloadTaskInfo* out);
  int32_t ValueInt(int32_t taskId, int32_t index, QuvPyrkTaskInfoValueId id, long long* value);
  int32_t ValueString(int32_t taskId, int32_t index, QuvPyrkTaskInfoValueId id, char* buffer,
                      size_t size, size_t* length);
  int32_t Notify(QuvPyrkNotifyEvent event, int32_t taskId, int32_t arg);
  int32_t AddListener(QuvPyrkTaskEventCallback callback, void* user);
  int32_t RemoveListener(QuvPyrkTaskEventCallback callback, void* user);

  // The service lock, for a test that acts as the service itself.
  std::recursive_mutex& ServiceLock() { return m_service; }

 private:
  struct Listener {
    QuvPyrkTaskEventCallback callback;
    void* user;
  };
  static constexpr int kListenerPlaces = 16;

  // The table lock held.
  int32_t fault(FakePyrkOp op, int32_t id);
  FakePyrkTask* find(int32_t id);
  static uint32_t word(const FakePyrkTask& t);
  template <typename Record>
  static FakePyrkTask FromRecord(const Record& param);
  // Under the service lock, outside the table lock.
  void broadcast(QuvPyrkTaskEventMsg msg, int32_t id, uint32_t word);

  std::recursive_mutex m_service;
  std::mutex m_table;
  std::vector<FakePyrkTask> m_tasks;
  int32_t m_nextId = 1;
  std::map<std::pair<FakePyrkOp, int32_t>, int32_t> m_faults;
  std::map<FakePyrkOp, int> m_calls;
  std::vector<int32_t> m_unregistered;
  std::vector<FakePyrkNotify> m_notified;
  std::vector<Listener> m_listeners;
};

}  // namespace quvtest
