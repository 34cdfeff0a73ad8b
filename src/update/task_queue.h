// The update tasks in the order they were added, and the worker thread that runs them one at a
// time, oldest first. At start the queue listens to the transfer service and rebuilds update
// tasks for the system-image transfer tasks an earlier run left registered; afterwards the
// listener cancels the update task whose transfer task the service removes.
//
// Threads and locks: the queue mutex guards the list, the count, the last id and the shutdown
// flag; it comes before a task's phase mutex. The list holds shared references: an operation by id
// takes the task's reference under the mutex and calls the task after releasing it, so that no
// queue lock is held across a call into the transfer service (whose removal reports come back
// to the listener, which takes the queue mutex). A task leaves the list under the mutex and is
// destroyed (which can unregister its transfer task) after it, when its last reference goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mox/thread.h"
#include "update/download_task.h"
#include "update/update_task.h"

namespace quv::Updater::Update {

// At most this many system-image transfer tasks are looked at (restore and clean-up).
inline constexpr uint32_t kPyrkQueryCount = 8;
// Removed whenever a transfer task is unregistered by the queue.
inline constexpr const char* kEulaPath = "/update/eula.xml";

struct TaskInfo {
  int32_t id = -1;
  TaskPhase phase = kPhaseWaitForStart;
  TaskSrcType srcType = kTaskSrcTypeNone;
  TaskFileType fileType = kTaskFileTypeNone;
  uint32_t sdkVersion = 0;
  TaskRequester requester = kRequesterNone;
};

class TaskQueue {
 public:
  TaskQueue() = default;
  // Frees the list; tasks still referenced elsewhere live on until their last reference goes.
  virtual ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Listens to the transfer service and restores its system-image tasks (at most 8). The result
  // of the last record handled, or the query's failure.
  int Initialize(int rebootFlag);
  // Stops listening; listed tasks stay, and so do their transfer tasks (the next start restores
  // them). The unregistration's result.
  int Finalize();

  int CreateTask(int* id);
  // Lists `task` (the queue takes it) under the next id.
  int CreateTask(Task* task, int* id);
  // The head task of the same file type compared with `task`: its id and how it compares.
  int FindTask(const DownloadTask& task, int* id, DownloadTask::ComparisonResult* result);
  // Waits for a task; null once shut down. The task stays listed until DelTask.
  std::shared_ptr<Task> GetNextTask();
  int DelTask(Task* task);
  int GetCurrentTaskId();
  bool IsBusy();
  bool HasDownloadItem(const DownloadItem& item);
  int CancelTask(int id);
  int CancelTaskbyQuvPyrkTaskId(int pyrkTaskId);
  void Shutdown();
  int32_t GetTaskCount() const { return m_taskCount.load(); }

  // By id: kTaskErrNotFound when no listed task has it.
  int GetTaskInfo(int id, TaskInfo& info);
  int SetRequester(int id, TaskRequester requester);
  int GetDownloadTask(int id, DownloadTask& out);
  int SetDownloadTask(int id, const DownloadTask& task);
  int GetDownloadItems(int id, std::vector<DownloadItem>& out);
  int StartTask(int id);
  int GetProgress(int id, QuvUpsrvUpdateProgressParams* out);
  int GetProgress(int id, TaskPhase phase, QuvUpsrvUpdateProgressParams* out);
  int GetPhase(int id, TaskPhase* out);
  int GetErrorCode(int id, int* out);
  int IsEulaRequired(int id, bool* out);
  int GetEula(int id, std::string& out);
  int GetFeatureList(int id, std::string& out);
  int AcceptEula(int id);
  int DoUpdate(int id);

  void Lock() { m_mutex.Lock(); }
  void Unlock() { m_mutex.Unlock(); }
  void Wait() { m_cond.Wait(0); }
  void Dump();

  // The transfer service's event listener: message 1 cancels the task of that transfer task.
  static int pyrkCallbackFunction(QuvPyrkTaskEventMsg msg, const QuvPyrkTaskEventParam* param,
                                  void* user);

 private:
  int restoreTask(const QuvPyrkQueryTaskResult* record);
  int restoreDownloadTask(int32_t pyrkTaskId, DownloadTask& task);
  int restoreDownloadItem(int32_t pyrkTaskId, uint32_t index, DownloadItem& item);
  int unregisterTask(int32_t pyrkTaskId);
  // The queue mutex held; the pointer is good while it is (the list keeps the task alive).
  Task* findTask(int id);
  Task* findTaskByPyrkTaskId(int32_t pyrkTaskId);
  // The task of `id`, taken under the mutex; null when none.
  std::shared_ptr<Task> refTask(int id);

  std::atomic<int32_t> m_taskCount{0};
  int32_t m_lastId = 0;
  std::vector<std::shared_ptr<Task>> m_list;
  mox::thread::Mutex m_mutex{"quv::Updater::TaskQueue::Mutex"};
  mox::thread::Cond m_cond{m_mutex, "quv::Updater::TaskQueue::Cond"};
  bool m_shutdown = false;
};

// The thread that runs the queue's tasks.
class TaskWorker : public mox::thread::Thread {
 public:
  static constexpr int kPriority = 767;
  static constexpr unsigned kStackSize = 0x10000;

  explicit TaskWorker(TaskQueue* queue);
  ~TaskWorker() override = default;

  void Run() override;
  // Cancels the thread object and the head task, wakes the queue and joins the thread; 0.
  int Stop();
  bool IsBusy();

 private:
  TaskQueue* m_queue;
};

}  // namespace quv::Updater::Update
