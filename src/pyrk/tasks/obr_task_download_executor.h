// The download executor: five workers running the tasks of the download queue and of the Tesvin
// queue. A worker takes the better candidate of the two queues (the higher priority; a download
// on a tie). While a task runs here the executor listens to it: a game patch that reaches "about
// to install" (run status 3) keeps its title's Tesvin task from being fetched, and one that
// reaches "installed" (4) lets it go again. Game events go to every Tesvin task, which keeps
// those of its own title.
//
// Every walk of a queue list holds the executor recursive mutex. The run-status hook is called
// under the task class's listener mutex and takes the executor mutex, then the recursive one
// (see the pooled executor for why nothing holds those while calling a task's listeners).
#pragma once

#include <cstdint>

#include "pyrk/base/obr_allocator.h"
#include "pyrk/tasks/obr_task_listener.h"
#include "pyrk/tasks/obr_task_pooled_executor.h"

namespace obr {

class ObrTaskDownload;
class ObrTaskFactory;
class ObrTaskTesvin;

class ObrTaskDownloadExecutor : public ObrTaskPooledExecutor,
                                public IObrGameListener,
                                public IObrTaskListener {
 public:
  static constexpr unsigned kWorkerCount = 5;

  // The factory is kept for the task manager's sake; the executor does not use it.
  ObrTaskDownloadExecutor(ObrTaskQueue& downloadQueue, ObrTaskQueue& tesvinQueue,
                          ObrTaskFactory& factory);
  ~ObrTaskDownloadExecutor() override;

  // Into the download or the Tesvin queue: 0, or the queue's refusal.
  int AddTask(ObrTaskDownload& task);
  int AddTask(ObrTaskTesvin& task);

  // Passed to every task of the Tesvin queue, in id order.
  void GameDiscInserted(const obrstring& titleId) override;
  void GameDiscEjected(const obrstring& titleId) override;
  void GameWillStart(const obrstring& titleId) override;
  void GameStopped(const obrstring& titleId) override;
  void GameSuspended(const obrstring& titleId) override;
  void GameWillResume(const obrstring& titleId) override;

  void TaskCancelled(const ObrTask&) override {}
  // A game patch (download sub type 8) at run status 3 or 4: patchWillInstall or
  // patchInstalled with its title (key 124); nothing when the title cannot be read.
  void TaskRunStateChanged(const ObrTask& task) override;

  // When the title is installed and its game is not running, the title's Tesvin task gets a
  // fetch lock (once per title until patchInstalled) and, when waiting, is stopped. A running one
  // is not cancelled from here: the hook runs under the listener mutex that a cancellation
  // takes; it keeps its worker until its run ends and is not fetched again.
  void patchWillInstall(const obrstring& titleId);
  // Takes back the fetch lock that patchWillInstall gave the title's Tesvin task; nothing else.
  void patchInstalled(const obrstring& titleId);
  // The first task of the Tesvin queue, in id order, of that title; out is set only when found.
  bool findTesvinTaskByTitleID(const obrstring& titleId, ObrTask*& out) const;
  // The in-memory priority of every add-on (sub type 7) and automatic package (12) of the title,
  // in both queues.
  void PrioritizeDownloadGameAc(const obrstring& titleId, uint64_t priority);

 protected:
  bool fetchTask(ObrTask*& out) override;
  void preRun(ObrTask& task) override;
  void postRun(ObrTask& task) override;
  // The download queue's tasks, then the Tesvin queue's.
  void forEach(const std::function<void(ObrTask*)>& fn) override;
  void forEach(const std::function<void(const ObrTask*)>& fn) const override;
  // A match in the download queue first.
  bool findIf(ObrTask*& out, const std::function<bool(ObrTask*)>& predicate) const override;
  void copy(ObrTaskList& out) const override;
  void copyIf(ObrTaskList& out, const std::function<bool(ObrTask*)>& predicate) const override;
  void remove(ObrTaskList& out) override;
  void removeIf(ObrTaskList& out, const std::function<bool(ObrTask*)>& predicate) override;
  // The Tesvin queue for a Tesvin task, else the download queue.
  ObrTaskQueue& queueOf(const ObrTask& task) override;

 private:
  template <class Event>
  void toTesvinTasks(Event event);

  ObrTaskQueue& m_downloadQueue;
  ObrTaskQueue& m_tesvinQueue;
  ObrTaskFactory& m_factory;
  // Titles whose Tesvin task patchWillInstall holds back; under the executor mutex.
  obrset<obrstring> m_heldTitles;
};

}  // namespace obr
