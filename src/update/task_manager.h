// The front of the update tasks: the update daemon starts and stops it, the dispatcher creates
// system-image and game-patch tasks through it, and its other operations form the service's task
// interface. It owns the task queue and the task worker. A system image that is already listed
// stays when it is equal or newer (no task is added); an older one is cancelled, and the new task
// is created once the worker has dropped the old one.
//
// Threads and locks: operations run on their callers' threads. The manager holds no lock across
// any call; a short lock of its own only guards the queue and worker pointers, so that a caller
// keeps the queue alive while Finalize runs on another thread. The waits of createTask and
// DestroyTask poll every 500 ms of the daemon's clock and end with kTaskErrNotInitialized once
// the manager is finalised.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "update/download_task.h"
#include "update/task_queue.h"
#include "update/update_task.h"

namespace quv::Updater::Update {

// The wait step of createTask and DestroyTask, in microseconds of the daemon's clock.
inline constexpr uint32_t kTaskLeaveWaitUs = 500000;

class TaskManager {
 public:
  TaskManager() = default;
  // Finalises a manager that is still initialised.
  virtual ~TaskManager();
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;

  // Creates the queue (which restores the transfer tasks left registered) and starts the worker.
  // 0, kTaskErrAlreadyInitialized, kTaskErrNoObject, or the thread start's error.
  int Initialize();
  // Stops the worker, then the queue's listener; the listener unregistration's result.
  int Finalize();

  // By the task's file type: a system image through createTask, a game patch through PatchUtil
  // (id untouched); another type kTaskErrInvalid.
  int CreateTask(int* id, const DownloadTask& task);
  int CreateTask(int* id);
  int createTask(int* id, const DakDownloadTask& task);
  int createTask(int* id, const PatchDownloadTask& task);
  // Cancels the task and waits until the worker has dropped it; the cancel's result.
  int DestroyTask(int id);

  int SetDownloadTask(int id, const DownloadTask& task);
  int StartTask(int id);
  int GetTaskInfo(int id, TaskInfo& info);
  int SetRequester(int id, TaskRequester requester);
  int GetDownloadTask(int id, DownloadTask& out);
  int GetDownloadItems(int id, std::vector<DownloadItem>& out);
  int GetProgress(int id, QuvUpsrvUpdateProgressParams* out);
  int GetProgress(int id, TaskPhase phase, QuvUpsrvUpdateProgressParams* out);
  int GetPhase(int id, TaskPhase* out);
  int GetErrorCode(int id, int* out);
  int IsEulaRequired(int id, bool* out);
  int GetEula(int id, std::string& out);
  int GetFeatureList(int id, std::string& out);
  int AcceptEula(int id);
  int DoUpdate(int id);

  bool HasDownloadItem(const DownloadItem& item);
  bool IsBusy();
  int GetCurrentTask(int* id);
  int GetNumOfTasks();
  int GetNumOfCanceledTasks() { return 0; }
  // Sleeps one second at a time until the queue is empty; 0.
  int WaitForTaskCompleted();
  void Dump();
  int checkRebootFlag(int* flag);
  int checkIduFlag(int* flag);

  bool IsInitialized() const { return m_initialized.load(); }

  // Set by nothing; the reboot flag goes to TaskQueue::Initialize, an idu flag of 1 turns off
  // the timer's system-software check.
  static int s_reboot_flag;
  static int s_idu_flag;

 private:
  int createDakTask(int* id, const DownloadTask& task);
  // Polls GetTaskInfo every 500 ms until the task is gone (0) or the manager is finalised.
  int waitForTaskLeave(int id);
  std::shared_ptr<TaskQueue> queue() const;

  mutable std::mutex m_ptrMutex;  // guards the two pointers only, never held across a call
  std::shared_ptr<TaskQueue> m_queue;
  std::unique_ptr<TaskWorker> m_worker;
  std::atomic<bool> m_initialized{false};
};

// Has no effect; 0.
int setReootFlag(int flag);

}  // namespace quv::Updater::Update
