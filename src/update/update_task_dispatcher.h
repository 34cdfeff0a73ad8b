// The update task dispatcher: turns a finished check into work for the update task manager. A
// parsed update list that offers a newer system image becomes a system-image download task into
// the update folder; a game patch found by the patch checker becomes a patch download task (after
// a system-software check when the patch needs newer system software first).
//
// Every task is built on the stack, handed to TaskManager::CreateTask and dropped: a task that
// fails before CreateTask leaves nothing behind. An image over kDakItemMaxSize bytes (what the
// transfer service can take) is refused before anything is registered.
//
// Threads: no locks; each trigger owns one dispatcher and calls it from its own thread. The task
// manager serialises the two dispatchers' tasks.
#pragma once

#include <cstdint>
#include <string>

namespace quv::Updater::Update {
class TaskManager;
}  // namespace quv::Updater::Update

namespace quv::Updater::Checker {

class PatchChecker;
class UpdateChecker;

// Image destinations by the offered image's encoded version.
inline constexpr uint32_t kDakVersionZirunLast = 0x00930000;
inline constexpr const char* kDakPathDrom = "/update/DROMUPDATE.DAK";
inline constexpr const char* kDakPathZirun = "/update/ZIRUNUPDATE.DAK";
// The largest image the transfer service registers.
inline constexpr uint64_t kDakItemMaxSize = uint64_t(1) << 31;

class UpdateTaskDispatcher {
 public:
  UpdateTaskDispatcher() = default;
  virtual ~UpdateTaskDispatcher() = default;
  UpdateTaskDispatcher(const UpdateTaskDispatcher&) = delete;
  UpdateTaskDispatcher& operator=(const UpdateTaskDispatcher&) = delete;

  // 0; kUpdErrDispatcherInitialized (the first manager stays); kUpdErrDispatcherNoManager.
  int Initialize(Update::TaskManager* manager);
  // 0.
  int Finalize();

  // The system-image task when `checker` offers a newer image: 0 without one;
  // kUpdErrInvalidArgument for a null checker or an image over kDakItemMaxSize (logged with its
  // size); the checker's, the task record's or the task manager's failure.
  int PushTask(const UpdateChecker* checker);
  // The game-patch task of a patch checker's answer: 0 for "no patch"; kUpdErrPatchResultCode for
  // an answer kind other than 0, 1 and 2; with kind 2 a system-software check first.
  int PushTask(PatchChecker* checker);
  // A whole system-software check: list, decision, PushTask.
  int updateCheck();

  static int getDakLocalPath(uint32_t version, std::string& out);

  bool isInitialized() const { return m_isInitialized; }

 private:
  bool m_isInitialized = false;
  Update::TaskManager* m_taskManager = nullptr;
};

}  // namespace quv::Updater::Checker
