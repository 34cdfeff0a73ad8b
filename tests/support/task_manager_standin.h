// The task manager's set-up of the transfer tasks, for tests until the task manager exists: one
// broadcaster, one factory, the three queues (downloads 128/64, Tesvin 1000/1000, uploads
// 128/64) with itself as their listener (message 0 for a task that enters one, 1 for one that
// leaves), the download executor (5 workers), the upload executor (1) and the dispatcher.
//
//   quvtest::TaskManagerStandIn manager;
//   manager.RestoreAtStartup();   // the stored tasks, running ones set waiting
//   manager.Startup();            // the six workers
//   manager.Dispatch(task);       // a new task into its queue
//
// The stand-in owns every task it holds and releases them when it is destroyed, after the
// workers have ended. Its calls stand for the task manager's under its service lock: one thread
// at a time.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "pyrk/tasks/obr_task_dispatcher.h"
#include "pyrk/tasks/obr_task_download_executor.h"
#include "pyrk/tasks/obr_task_event_broadcaster.h"
#include "pyrk/tasks/obr_task_factory.h"
#include "pyrk/tasks/obr_task_queue.h"
#include "pyrk/tasks/obr_task_upload_executor.h"

namespace quvtest {

class TaskManagerStandIn : public obr::IObrTaskQueueListener {
 public:
  // With a broadcaster of the caller's (kept by the caller), else one of its own.
  explicit TaskManagerStandIn(obr::ObrTaskEventBroadcaster* broadcaster = nullptr);
  ~TaskManagerStandIn() override;
  TaskManagerStandIn(const TaskManagerStandIn&) = delete;
  TaskManagerStandIn& operator=(const TaskManagerStandIn&) = delete;

  // Every task folder under "/user/pyrk/task", in id order, that the factory restores and that
  // is not set to delete itself (key 130): a running task becomes waiting, then the dispatcher
  // queues it. Tasks that cannot be restored or queued are left on disk and released. The
  // number of tasks queued.
  int RestoreAtStartup();
  // The download executor, then (when that started) the upload executor: 0 or the first
  // failure.
  int Startup();
  // Both executors shut down (running tasks end their run first).
  void Shutdown();
  // Queues a new task: 0. A refusal marks its folder deleted, releases it and is returned.
  int Dispatch(obr::ObrTask* task);
  // Removes every task from the queues and releases it (the workers have ended).
  void ReleaseAll();

  void insertedTask(const obr::ObrTask& task) override;
  void deletedTask(const obr::ObrTask& task) override;

  obr::ObrTaskEventBroadcaster& broadcaster() { return *m_broadcaster; }
  obr::ObrTaskFactory& factory() { return m_factory; }
  obr::ObrTaskQueue& downloadQueue() { return m_downloadQueue; }
  obr::ObrTaskQueue& tesvinQueue() { return m_tesvinQueue; }
  obr::ObrTaskQueue& uploadQueue() { return m_uploadQueue; }
  obr::ObrTaskDownloadExecutor& downloadExecutor() { return m_downloadExecutor; }
  obr::ObrTaskUploadExecutor& uploadExecutor() { return m_uploadExecutor; }
  obr::ObrTaskDispatcher& dispatcher() { return m_dispatcher; }

 private:
  const bool m_ownBroadcaster;
  obr::ObrTaskEventBroadcaster* m_broadcaster;
  obr::ObrTaskFactory m_factory;
  obr::ObrTaskQueue m_downloadQueue{128, 64};
  obr::ObrTaskQueue m_tesvinQueue{1000, 1000};
  obr::ObrTaskQueue m_uploadQueue{128, 64};
  obr::ObrTaskDownloadExecutor m_downloadExecutor;
  obr::ObrTaskUploadExecutor m_uploadExecutor;
  obr::ObrTaskDispatcher m_dispatcher;
};

// Waits for the end of a run: the first state other than running that the broadcaster announces
// after a running one (any task's). A worker's run ends in finished, waiting (a failure that may
// be retried) or stopped.
//
//   quvtest::RunEndWatch watch(manager.broadcaster());
//   manager.Dispatch(task);
//   int state = watch.Wait();
class RunEndWatch {
 public:
  explicit RunEndWatch(obr::ObrTaskEventBroadcaster& broadcaster);
  ~RunEndWatch();
  RunEndWatch(const RunEndWatch&) = delete;
  RunEndWatch& operator=(const RunEndWatch&) = delete;
  // The state the run ended in (QuvPyrkTaskState); waits without a time limit.
  int Wait();

 private:
  static int Heard(QuvPyrkTaskEventMsg msg, const QuvPyrkTaskEventParam* param, void* user);

  obr::ObrTaskEventBroadcaster& m_broadcaster;
  std::mutex m_mutex;
  std::condition_variable m_ended;
  bool m_running = false;
  int m_end = -1;
};

}  // namespace quvtest
