// The transfer task manager: the one object at the centre of the transfer service. It owns the
// task machinery (the event broadcaster, the factory, the three bounded queues, the download and
// upload executors with their workers, the dispatcher) and the priority counter, and every public
// operation of the service reaches the tasks through it.
//
// Each public operation exists twice: a static wrapper named in lower case with underscores
// (`get_task_param`) that takes the service lock, answers kObrErrNotStarted (0x80990002) while
// no manager exists, calls the member and releases the lock on every path; and the member in
// lower camel case (`getTaskParam`) that does the work and expects the lock held by its caller.
//
// Threads and locks:
// - The service lock "QuvTophRMutexUpdate" is one recursive mutex for the process, built before
//   main and never destroyed. It is the first lock of the service; then an executor mutex, that
//   executor's recursive mutex, a queue mutex (pyrk/tasks/obr_task_pooled_executor.h). Only the
//   disc-copy lock comes before it, held by a disc-copy registration (and its undo, done after
//   the service lock is released), by initialize and by shutdown.
// - Task events reach the listeners outside every lock of the service but the service lock: on a
//   caller's thread that holds it, or on a worker that holds nothing. A listener may call the
//   reading members (getUserId, getTaskInfoValueInt, getTaskParam, getTaskInfoValueString)
//   without the service lock: they read the task inside the executor's walk, so no removal can
//   release it meanwhile. A listener never calls a static wrapper: a caller that holds the
//   service lock may be waiting for the very worker that delivers the event.
// - The lookups return tasks that stay in their queues; a pointer is good only while the caller
//   holds the service lock. The priority counter and the manager's fetch locks change only under
//   it.
// - Whoever releases a task taken out of the queues does it through releaseRemovedTask, after
//   every worker has let go of it.
#pragma once

#include <cstdint>
#include <functional>

#include "mox/thread.h"
#include "pyrk/base/obr_allocator.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_tesvin_todo.h"
#include "pyrk/service/quv_pyrk.h"
#include "pyrk/tasks/obr_task_dispatcher.h"
#include "pyrk/tasks/obr_task_download_executor.h"
#include "pyrk/tasks/obr_task_event_broadcaster.h"
#include "pyrk/tasks/obr_task_factory.h"
#include "pyrk/tasks/obr_task_queue.h"
#include "pyrk/tasks/obr_task_upload_executor.h"

namespace obr {

class DiscCopyJournal;
class ObrParamExtraction;
class ObrTask;
class ObrTaskTesvin;

class ObrTaskManager : public ObrHeapObj, public IObrTaskQueueListener {
 public:
  // The queues' limits: tasks in all, and unfinished tasks.
  static constexpr unsigned kDownloadQueueMax = 128;
  static constexpr unsigned kDownloadQueueUnfinishedMax = 64;
  static constexpr unsigned kTesvinQueueMax = 1000;
  static constexpr unsigned kTesvinQueueUnfinishedMax = 1000;
  static constexpr unsigned kUploadQueueMax = 128;
  static constexpr unsigned kUploadQueueUnfinishedMax = 64;

  // Builds the members in order and listens to the three queues. Starts no thread and announces
  // nothing.
  ObrTaskManager();
  // Stops the workers, releases every task the queues hold (without announcing their removal)
  // and the dropped tasks that only the manager's fetch locks kept, then destroys the members in
  // reverse order: dispatcher, executors, queues, factory, broadcaster last.
  ~ObrTaskManager() override;
  ObrTaskManager(const ObrTaskManager&) = delete;
  ObrTaskManager& operator=(const ObrTaskManager&) = delete;

  // The service lock.
  static mox::thread::RMutex& serviceLock();

  // The service's folders.
  static constexpr const char* kRootDir = "/user/pyrk";
  static constexpr const char* kTaskDir = "/user/pyrk/task";
  static constexpr const char* kTrashDir = "/user/pyrk/trash";
  // Where the system-software images and their working files are.
  static constexpr const char* kUpdateDir = "/update";

  // Life cycle, each under the service lock.
  // The manager; null before initialize and after shutdown. Read without the lock.
  static ObrTaskManager* getInstance() { return m_instance; }
  static bool is_initialized();
  // Builds the manager on the service heap and publishes it, then Initialize(wipe):
  // kObrErrAlreadyStarted when one exists; kObrErrNoMemory when the heap cannot hold it (nothing
  // is left then); else Initialize's result, the manager staying published also on failure.
  static int initialize(bool wipe);
  // Startup on the manager: kObrErrNotStarted without one.
  static int startup();
  // Shuts both executors down (their workers joined) and destroys the manager; nothing without
  // one.
  static void shutdown();
  // AbortAllTask on the manager; nothing without one.
  static void abort_all_task();
  // Without a manager: deletes "/user/pyrk" with everything under it, true. With one: false,
  // nothing touched.
  static bool clear();

  // Prepares the folders and restores the stored tasks. With wipe, "/user/pyrk" is deleted
  // first. "/user/pyrk/task" is created when missing and "/user/pyrk/trash" emptied: their
  // failures are returned. Then every folder of "/user/pyrk/task" named by 8 hexadecimal digits
  // whose task is still wanted (no "delete" file, no auto-delete mark, a known kind and the rule
  // of its kind) is restored (restoreTask), raises the priority counter to its priority and is
  // queued; a task that cannot be queued is skipped and left on disk. A folder without a "delete"
  // file whose task cannot be restored (a registration cut short, a task no start brings back)
  // is removed with the working files its database names, and so is every working file of
  // "/update" that no restored image names. 0 also when the folder cannot be listed or a task is
  // skipped. Last, the files of a disc-copy registration that a crash cut short are removed
  // unless its task came back.
  int Initialize(bool wipe);
  // Starts the download executor's workers, then the upload executor's: 0 or the first failure
  // (the upload executor is not started after a failed download executor).
  int Startup();
  // Shuts down the download executor, then the upload executor. 0. When the service's end was
  // asked, every running task is cancelled first (its stored state kept), so that no slow server
  // holds the end up.
  int Shutdown();
  // Takes the disc drive back from its owner, sets both executors' stop flags (workers woken, not
  // joined) and stops every task, running ones cancelled and waiting ones left waiting, their
  // stored states kept for the next start. 0.
  int AbortAllTask();

  // Static wrappers (each member below does the work).
  static int register_listener(QuvPyrkTaskEventCallback callback, void* user);
  static int unregister_listener(QuvPyrkTaskEventCallback callback, void* user);
  static int get_task_param(int taskId, QuvPyrkTaskParam& out);
  static int notify_event(int taskId, QuvPyrkNotifyEvent event, int arg);
  static int get_user_id(int taskId, int& out);
  static int get_task_info_value_int(int taskId, QuvPyrkTaskInfoValueId id, long long& out,
                                     unsigned index);
  static int get_task_info_value_string(int taskId, QuvPyrkTaskInfoValueId id, obrstring& out,
                                        unsigned index);
  static int get_active_task_count(int& out);
  static int task_fetch_lock(int taskId);
  static int task_fetch_unlock(int taskId);
  static int remove_applied_patch(const char* titleId);
  static int register_download_pkg(const QuvPyrkDownloadParam& record, int& outTaskId);
  static int register_download_game_ac(const QuvPyrkDownloadParam& record, int& outTaskId);
  static int register_download_game_patch(const QuvPyrkDownloadPatchParam& record, int& outTaskId);
  static int register_tesvin_host(const QuvPyrkDownloadParam& record, int& outTaskId);
  static int register_copy_pkg_from_disc(const QuvPyrkDownloadParam& record, int& outTaskId);
  static int register_copy_pkg_from_storage(const QuvPyrkDownloadParam& record, int& outTaskId);
  static int register_dak(const QuvPyrkDownloadDakParam& record, int& outTaskId);
  // kObrErrNotSupported with a manager (the member is not called), kObrErrNotStarted without.
  static int register_media_content(const QuvPyrkDownloadMediaContentParam& record, int& outTaskId);
  static int register_upload(const QuvPyrkUploadParam& record, int& outTaskId);
  static int start_task(int taskId);
  static int start_download_task(int taskId);
  static int start_upload_task(int taskId);
  static int start_all_task();
  static int start_all_download_task();
  static int start_all_upload_task();
  static int stop_task(int taskId);
  static int stop_download_task(int taskId);
  static int stop_upload_task(int taskId);
  static int stop_all_task();
  static int stop_all_download_task();
  static int stop_all_upload_task();
  static int unregister_task(int taskId);
  static int unregister_download_task(int taskId);
  static int unregister_upload_task(int taskId);
  // Every task of the download executor (the member's null title).
  static int unregister_all_download_task();
  static int unregister_all_upload_task(int userId);
  static int unregister_all_task(const QuvPyrkUnregisterParam* param);
  static int query_download_task(unsigned offset, unsigned count, QuvPyrkQueryTaskResult* results,
                                 unsigned& outCount, QuvPyrkTaskSubType subType,
                                 QuvPyrkTaskSortOrder sortOrder, QuvPyrkTaskFilter filter);
  static int query_download_task(const char* contentId, QuvPyrkTaskSubType subType, int& outTaskId);
  static int query_upload_task(unsigned offset, unsigned count, QuvPyrkQueryTaskResult* results,
                               unsigned& outCount, QuvPyrkTaskSubType subType,
                               QuvPyrkTaskSortOrder sortOrder, QuvPyrkTaskFilter filter);
  // kObrErrQueueRefused when the download queue is full, else 0.
  static int is_full_toph_queue();
  // The three read the same record of a task on either side.
  static int get_progress(int taskId, QuvPyrkTaskProgress& out);
  static int get_upload_progress(int taskId, QuvPyrkTaskProgress& out);
  static int get_install_progress(int taskId, QuvPyrkTaskProgress& out);
  static int get_progress_by_content_id(const char* contentId, QuvPyrkTaskProgress& out);
  static int get_download_info(int taskId, QuvPyrkDownloadTaskInfo& out);
  static int get_upload_info(int taskId, QuvPyrkUploadTaskInfo& out);

  // Event listeners. registListener: 0; all 16 slots used: kObrErrFailed. A pair registered
  // twice takes two slots. unregistListener: 0 always; once it returns, the callback is not
  // running and is not called again.
  int registListener(QuvPyrkTaskEventCallback callback, void* user);
  int unregistListener(QuvPyrkTaskEventCallback callback, void* user);
  // The task's param word: 0; kObrErrNoSuchTask with out unchanged. getParam is the same.
  int getTaskParam(int taskId, QuvPyrkTaskParam& out) const;
  int getParam(int taskId, QuvPyrkTaskParam& out) const;
  // QUV_PYRK_NOTIFY_EVENT_IGNORED: 0 for any id, nothing looked up. Otherwise the task's own
  // notifyEvent (image ready at run status 3, completed at run status 7, else
  // kObrErrInvalidState; a failed store is returned); kObrErrNoSuchTask without the task.
  int notifyEvent(int taskId, QuvPyrkNotifyEvent event, int arg);
  // Broadcasts the message with the task's id and its param word now; nothing without the task.
  void notifyListener(QuvPyrkTaskEventMsg msg, int taskId);
  // Broadcasts exactly these, looking nothing up.
  void notifyListener(QuvPyrkTaskEventMsg msg, int taskId, const QuvPyrkTaskParam& param);

  // Information. getUserId: the task's owner; kObrErrNoSuchTask.
  int getUserId(int taskId, int& out) const;
  // Integer values 3, 5, 7, 9, 12, 13, 14 read from the task (value 3 writes only the low 32
  // bits of out); 6 is the free space above the reserve under "/user/pyrk" for any task id (a
  // file-system error is returned with out unchanged); every other id kObrErrInvalidArgument
  // before any lookup. Index 0 to 31 for 12 to 14, else 0 (kObrErrInvalidArgument).
  int getTaskInfoValueInt(int taskId, QuvPyrkTaskInfoValueId id, long long& out,
                          unsigned index) const;
  // Text values 0, 1, 2, 4, 8, 10, 11 of the task (kObrErrNoSuchTask first); an empty stored
  // text leaves out as it was.
  int getTaskInfoValueString(int taskId, QuvPyrkTaskInfoValueId id, obrstring& out,
                             unsigned index) const;
  // The tasks whose state is running, on both executors. Always 0.
  int getActiveTaskCount(int& out) const;
  // Keeps the task from every worker until the matching unlock (locks nest); a running task runs
  // on. kObrErrNoSuchTask for an id no queue holds (or a task of no kind).
  int taskFetchLock(int taskId);
  // Takes back one lock of the manager's: the task may be fetched again and a worker is woken.
  // A finished task that a full queue dropped while locked is released at its last unlock.
  // kObrErrNoSuchTask for an id the manager neither finds nor holds; 0 and nothing done for a
  // task that the manager does not hold (the workers' own holds are theirs).
  int taskFetchUnlock(int taskId);
  // Accepted; nothing to remove here. 0.
  int removeAppliedPatch(const char* titleId);

  // Registrations. Each checks its record, refuses a like task already queued
  // (kObrErrAlreadyQueued), lets the factory write and build the task and queues it: 0 with the
  // new id in outTaskId (written only then). A queue full of unfinished tasks refuses it
  // (kObrErrQueueRefused) before the factory writes anything; a refusal at the dispatch all the
  // same marks the folder deleted, so a refused registration never comes back at the next
  // start, whatever its kind.
  // A package (sub type 12) or add-on content (7) download: more than the reserve free under
  // "/user/pyrk" (kObrErrNoFreeSpace), a valid user (kObrErrInvalidArgument) and content id.
  // Without an http(s) or "/mnt/" content url the commerce server's entitlement gives url, name
  // and icon. In the fake-finalized mode a rewritten manifest url puts "[★]" before the name.
  int registerDownloadPkg(const QuvPyrkDownloadParam& record, int& outTaskId);
  int registerDownloadGameAc(const QuvPyrkDownloadParam& record, int& outTaskId);
  // A game patch (sub type 8): at least one item, one only for patch types 0 and 1
  // (kObrErrNotSupported), a title and every item's source not empty. Each rewritten source puts
  // one more "[★]" before the title.
  int registerDownloadGamePatch(const QuvPyrkDownloadPatchParam& record, int& outTaskId);
  // Host Tesvin tasks need the development mode: always kTesvinErrRefused.
  int registerTesvinHost(const QuvPyrkDownloadParam& record, int& outTaskId);
  // A copy of the package file named by the content url (USB storage): a game package (6) or
  // add-on content (7) as a copy task marked auto-delete, a patch as a patch download of version
  // "99.99"; an empty or missing file, or one not of its header's size: kObrErrBadPackageFile;
  // another package kind kObrErrNotSupported.
  int registerCopyPkgFromStorage(const QuvPyrkDownloadParam& record, int& outTaskId);
  // A copy of the disc's package "/mnt/disc/app/<title>/app.pkg" (only the record's content id is
  // read) while its game is played: a Tesvin task of the title already queued answers
  // kObrErrAlreadyQueued with its id in outTaskId, the disc untouched. The package's header and
  // chunk table are read (no table, or no chunk: kObrErrNoChunkTable); another content id
  // kObrErrOtherContent, a package larger than the free space above the reserve
  // kObrErrNoFreeSpace, nothing made. Then "/user/app/<title>/app.pkg" at the package's size,
  // its installed-block bitmap ".pbm", "/system_data/tesvin/<title>/bdcopy.pbm" over the copied
  // range, and a Tesvin task (type 1) with every chunk at locus 2 and the default scenario's
  // to-do list. Every folder's entry (with the folders made above it), the package's length and
  // both bitmaps are on the disk before the task is committed. A failure after files were made
  // removes what the registration made (a folder only while its name gives the one it made; an
  // existing package file gets its length back) and is returned. The static wrapper does that
  // removal after the service lock is released, holding discCopyLock, which it takes before the
  // service lock (as initialize and shutdown do).
  int registerCopyPkgFromDisc(const QuvPyrkDownloadParam& record, int& outTaskId);
  // A system-software image: source type 0 to 2 (else kObrErrInvalidArgument); one unfinished
  // network image and one unfinished local one at a time. No free-space check.
  int registerDak(const QuvPyrkDownloadDakParam& record, int& outTaskId);
  // Always kObrErrNotSupported.
  int registerMediaContent(const QuvPyrkDownloadMediaContentParam& record, int& outTaskId);
  // An upload; the auto-delete mark the factory stores is cleared once it is queued.
  int registerUpload(const QuvPyrkUploadParam& record, int& outTaskId);

  // Starting and stopping. A single start on one executor: kObrErrNoSuchTask (counter unchanged)
  // for an id it does not hold; else the task gets the highest priority (setHighestPriority's
  // failure is returned); a running task is left running (0); any other is started (waiting
  // unless its database says finished) and a worker reserved, a busy executor cancelling its
  // least important running task and waiting for it (ReserveWorker's result). startTask tries
  // the download executor, then, after any failure there, the upload executor.
  int startTask(int taskId);
  int startDownloadTask(int taskId);
  int startUploadTask(int taskId);
  // Every task of the executors started, no priority changed, every worker woken: 0.
  int startAllTask();
  int startAllDownloadTask();
  int startAllUploadTask();
  // A waiting task stopped (error 0), a running one cancelled without waiting for its run to end
  // (kObrErrInvalidState when it may not be), others untouched: 0; kObrErrNoSuchTask.
  // stopTask tries the download executor, then, after any failure there, the upload executor.
  int stopTask(int taskId);
  int stopDownloadTask(int taskId);
  int stopUploadTask(int taskId);
  // Every task of the executors stopped as above: 0.
  int stopAllTask();
  int stopAllDownloadTask();
  int stopAllUploadTask();

  // Unregistering. The matching tasks leave their queues (download executor first: its download
  // queue, then its Tesvin queue; then the upload queue), each queue announcing its removals
  // (message 1) before any task is killed; then each is killed in that order. 0 whether or not a
  // task matched. By id: the download executor, then the upload executor; or one of them.
  int unregisterTask(int taskId);
  int unregisterDownloadTask(int taskId);
  int unregisterUploadTask(int taskId);
  // Download tasks (kind 1) of the title; a null title: every task of the download executor.
  int unregisterAllDownloadTask(const char* titleId);
  // Uploads whose stored owner (key 117) is the user; -1: every upload. An upload without the
  // key stays.
  int unregisterAllUploadTask(int userId);
  // Tesvin tasks (kind 3) of the title; a null title: every task of the download executor.
  int unregisterAllTesvinTask(const char* titleId);
  // Every task of both executors.
  int unregisterAllTask();
  // By the record's kind (a null record: 0): kObrErrInvalidArgument above 3, nothing removed.
  int unregisterAllTask(const QuvPyrkUnregisterParam* param);
  // One task already out of its queues: cancelled (while cancelling is prohibited the kill asks
  // again every second, without limit, unless a Tesvin task's title has left the set of launched
  // applications: the game is over, so the kill allows the cancel itself), waited for until no
  // run and no worker holds it, its folder marked deleted, released.
  void killTask(ObrTask& task);
  // Marks the task's folder deleted (the "delete" file, when the folder exists), nothing else.
  void deleteTask(int taskId);

  // Queries (obr_task_manager_query.cc). A page of the download side (download queue, then
  // Tesvin queue, each by id; reversed with sort order 1): the first `offset` tasks of the sub
  // type (0: any) skipped, then up to `count` records written; with filter 1 hidden tasks are
  // left out. outCount is set to 0 first; a sub type above 12: kObrErrInvalidArgument, nothing
  // written. The records carry bit 26 exactly when the task is stopped with a negative error.
  int downloadQueryTask(unsigned offset, unsigned count, QuvPyrkQueryTaskResult* results,
                        unsigned& outCount, QuvPyrkTaskSubType subType,
                        QuvPyrkTaskSortOrder sortOrder, QuvPyrkTaskFilter filter) const;
  // The first download task (kind 1) of exactly that sub type with the content id: the content
  // id's own error, kObrErrInvalidArgument for a sub type above 12, kObrErrNoSuchTask.
  int downloadQueryTask(const char* contentId, QuvPyrkTaskSubType subType, int& outTaskId) const;
  // The same page on the upload queue: sub type 0, 1, 3, 10 or 11 (else kObrErrInvalidArgument);
  // bit 0 of the filter leaves hidden tasks out.
  int uploadQueryTask(unsigned offset, unsigned count, QuvPyrkQueryTaskResult* results,
                      unsigned& outCount, QuvPyrkTaskSubType subType,
                      QuvPyrkTaskSortOrder sortOrder, QuvPyrkTaskFilter filter) const;
  // The download queue holds kDownloadQueueUnfinishedMax unfinished tasks or more: the number at
  // which it refuses a new task.
  bool isFullTophQueue() const;
  // The task's progress record (either side): 0; kObrErrNoSuchTask.
  int getProgress(int taskId, QuvPyrkTaskProgress& out) const;
  // The download task (kind 1) with the content id: 0; kObrErrNoSuchTask (also for an id of the
  // wrong form).
  int getDownloadProgress(const char* contentId, QuvPyrkTaskProgress& out) const;
  // The task's information records, from its database: 0, the open error with out untouched, or
  // kObrErrNoSuchTask.
  int getTaskInfo(int taskId, QuvPyrkDownloadTaskInfo& out) const;
  int getTaskUploadInfo(int taskId, QuvPyrkUploadTaskInfo& out) const;

  // Priorities. The counter goes up by one (64-bit, carrying into the high word) and stays up;
  // the value is stored under key 108 and then given to the task: 0, or the store's failure with
  // the task's priority unchanged. By id: kObrErrNoSuchTask, counter unchanged.
  int setHighestPriority(ObrTask& task);
  int setHighestPriority(int taskId);
  uint64_t getPriorityCounter() const { return m_priority; }
  // The start-up restore: the counter becomes the task's stored priority when that is larger.
  void raisePriorityCounter(uint64_t priority);

  // Lookups (see obr_task_predicate.h for what each matches). A content id that
  // ObrTaskContentId refuses finds nothing and walks no queue.
  // Download executor (download queue, then Tesvin queue), then upload executor.
  bool findTask(int taskId, ObrTask*& out) const;
  // A download task (kind 1) with the content id.
  bool findDownloadTask(const char* contentId, ObrTask*& out) const;
  // A download task of the sub type's family: 8 patches; 7 add-ons and automatic packages (12);
  // 6 game packages and automatic packages. Any other sub type finds nothing, without a walk.
  bool findDownloadTaskByContentId(const char* contentId, QuvPyrkTaskSubType subType,
                                   ObrTask*& out) const;
  bool findTesvinTask(const char* contentId, ObrTaskTesvin*& out) const;
  // The task with that id when it is a Tesvin task.
  bool findTesvinTask(int taskId, ObrTaskTesvin*& out) const;
  // The first Tesvin task of the title: 0; kObrErrInvalidArgument for a null title;
  // kObrErrNoSuchTask.
  int findTesvinTaskId(const char* titleId, int& out) const;

  // ---------------------------------------------------------------------------------------------
  // Progressive-install (Tesvin) tasks (obr_task_manager_tesvin.cc). The members run under the
  // service lock, except createTesvinTask, which the install act calls on its worker without it.
  // Errors of the Tesvin family (0x80B2) are kTesvinErr* of pyrk/tasks/obr_task_result.h.

  // Gives the task (restored from its database and queued when no queue holds it; a failed
  // hand-over releases it) the highest priority, after prohibiting its cancellation when asked;
  // a running task answers 0 then. Otherwise it is started and a worker reserved, and the call
  // waits, polling every 100 ms of the daemon's clock, while the task is still waiting, nobody
  // but a worker holds it from the workers, no shutdown is requested and for at most 10 s: 0.
  // The first error of the steps otherwise.
  int startTesvinTask(int taskId, bool prohibitCancel);
  // A new Tesvin task for the package of the download task, queued: 0 or the factory's or the
  // hand-over's error. A refused hand-over prints "Could not add new Tesvin task.", marks the
  // new task's folder deleted and releases it.
  int createTesvinTask(int downloadTaskId);
  // Stops and closes the disc copy (a negative answer of either is returned), then stops the
  // title's Tesvin task: 0, kObrErrInvalidArgument, kObrErrNoSuchTask or the stop's error.
  int stopBdCopy(const char* titleId);
  // The title's add-ons and automatic packages get the current counter value, not advanced.
  void prioritizeDownloadGameAc(const obrstring& titleId);
  // The title's Tesvin task may be cancelled again: 0; kObrErrInvalidArgument; kObrErrNoSuchTask.
  int allowCancelTesvinTask(const char* titleId);
  // The progress of the content's Tesvin task: its getProgress; kObrErrNoSuchTask.
  int getTesvinProgress(const char* contentId, QuvPyrkTaskProgress& out);
  // The total or transferred bytes of the chunks: 0; kTesvinErrNoTask for an id that is not a
  // queued Tesvin task's; the engine's error converted to the Tesvin family.
  int tesvinGetTotalSize(int taskId, const obrvector<uint16_t>& chunkIds, uint64_t& out);
  int tesvinGetTransferredSize(int taskId, const obrvector<uint16_t>& chunkIds, uint64_t& out);
  // Key 411 of the title's Tesvin task set to 1 (suspend) or 0 (resume), then the task told when
  // a queue holds it: 0; kTesvinErrInvalidArgument for a null title; the lookup's or the store's
  // error (the task is then not told).
  int tesvinSuspend(const char* titleId);
  int tesvinResume(const char* titleId);
  // Key 411 read: 0 with out true for 1; an absent key gives false and 0; other failures of the
  // read are returned. kTesvinErrInvalidArgument; the lookup's error.
  int tesvinIsSuspended(const char* titleId, bool& out);

  // Operations by handle (a Tesvin task's id). Each: kTesvinErrNoTask when no queued Tesvin task
  // has the id; the checks named; then the task's forwarder (kTesvinErrNoState while no act has
  // linked an engine), a negative answer converted to the Tesvin family.
  static int tesvin_open(int& handle, const void* unused);
  static int tesvin_close(int handle);
  static int tesvin_get_locus(int handle, const obrvector<uint16_t>& chunkIds,
                              obrvector<int8_t>& loci);
  static int tesvin_set_todo_list(int handle, const obrvector<QuvTesvinToDo>& todo);
  static int tesvin_get_todo_list(int handle, obrvector<QuvTesvinToDo>& todo, unsigned maxCount);
  static int tesvin_prefetch(int handle, const obrvector<uint16_t>& chunkIds, int8_t locus);
  static int tesvin_get_eta(int handle, const obrvector<uint16_t>& chunkIds, long long& seconds);
  static int tesvin_set_install_speed(int handle, int speed);
  static int tesvin_get_install_speed(int handle, int& speed);
  static int tesvin_set_language_mask(int handle, unsigned long long mask);
  static int tesvin_get_language_mask(int handle, unsigned long long& mask);
  static int tesvin_request_next_chunk(int handle, const void* option);
  static int tesvin_snapshot(int handle, const char* fileName);
  static int tesvin_get_progress(int handle, const obrvector<uint16_t>& chunkIds,
                                 QuvTesvinProgress& out);
  static int tesvin_request_next_chunk_by_host(const char* titleId, unsigned count,
                                               unsigned& requested);
  static int tesvin_snapshot_by_host(const char* titleId, const char* destination);
  static int tesvin_snapshot(const char* titleId, const char* destination);
  static int tesvin_setup_chunk_info(const char* first, const char* second);

  // The Tesvin task of the content: 0 with its id; kTesvinErrNoState when none.
  int tesvinOpen(int& handle, const char* contentId);
  // 0 when the task has an engine linked, kTesvinErrNoState when not; nothing changes.
  int tesvinClose(int handle);
  int tesvinGetLocus(int handle, const obrvector<uint16_t>& chunkIds, obrvector<int8_t>& loci);
  int tesvinSetToDoList(int handle, const obrvector<QuvTesvinToDo>& todo);
  int tesvinGetToDoList(int handle, obrvector<QuvTesvinToDo>& todo, unsigned maxCount);
  // A locus of 1, or of 4 and above as an unsigned byte: kTesvinErrBadLocus before the task.
  int tesvinPrefetch(int handle, const obrvector<uint16_t>& chunkIds, int8_t locus);
  int tesvinGetEta(int handle, const obrvector<uint16_t>& chunkIds, long long& seconds);
  // A speed above 2 as unsigned: kTesvinErrBadSpeed before the task.
  int tesvinSetInstallSpeed(int handle, int speed);
  int tesvinGetInstallSpeed(int handle, int& speed);
  int tesvinSetLanguageMask(int handle, unsigned long long mask);
  int tesvinGetLanguageMask(int handle, unsigned long long& mask);
  // A non-null option: kTesvinErrInvalidArgument before the task.
  int tesvinRequestNextChunk(int handle, const void* option);
  // The engine refuses every snapshot by file name (kObrErrInvalidState), which counts as 0:
  // nothing is written.
  int tesvinSnapshot(int handle, const char* fileName);
  int tesvinGetProgress(int handle, const obrvector<uint16_t>& chunkIds, QuvTesvinProgress& out);
  // Host operations, by title. A count of 0: 0 at once. A null title (or destination):
  // kTesvinErrInvalidArgument; the title lookup's error unconverted (kObrErrNoSuchTask).
  int tesvinRequestNextChunks(const char* titleId, unsigned count, unsigned& requested);
  int tesvinCreateSnapshot(const char* titleId, const char* destination);
  // The status document of the title's stored install state (its database and the package's
  // chunk table, rebuilt in an engine of its own, so that the task need not run) written to the
  // destination. Errors are not converted: kTesvinErrInvalidArgument for a null argument;
  // kObrErrNoSuchTask; kObrErrNoAct for a package without a chunk table; kObrErrNoChunkTable for
  // a table without chunks and no stored loci; the database's, the file's, the header's, the
  // table's and the engine's errors.
  int tesvinSnapshot(const char* titleId, const char* destination);
  // Not supported here: kObrErrNotSupported.
  int tesvinSetupChunkInfo(const char* first, const char* second);

  // Reverts of the title's install state (obr_task_manager_revert.cc): as if only the initial
  // chunks of the selected scenario were installed, as if every chunk of the scenario that the
  // mask selects were, or as a status document says. The selector picks the scenario by its
  // first two characters: "sp" type 1, "mp" type 2, else the package's default. The title's launch
  // is prohibited for the whole revert (kTesvinErrRefused when it cannot be, nothing done) and
  // its task suspended; the installed-block bitmap is rewritten, then keys 403, 401, 404, 405
  // and 411 (1) in one commit, and the task reset. A failure after the suspension resumes the
  // task when key 411 was 0 before. 0 or the first error: kTesvinErrInvalidArgument for a null
  // argument, kObrErrNoSuchTask, kObrErrNoChunkTable for a package without chunk table or chunks,
  // else the steps' own errors unconverted.
  int tesvinRevertToInitialState(const char* titleId, const char* scenario);
  int tesvinRevertToFullState(const char* titleId, const char* scenario, uint64_t languageMask);
  int tesvinRevertToSnapshot(const char* titleId, const char* statusPath);

  // ---------------------------------------------------------------------------------------------
  // Game, disc and system notifications (obr_task_manager_notify.cc). A title is nine
  // characters; a bad title or boot type: kObrErrInvalidArgument.
  static int notify_game_disc_inserted(const char* titleId);
  static int notify_game_disc_ejected(const char* titleId);
  static int notify_game_start_boot(const char* titleId, QuvPyrkGameBootType bootType);
  static int notify_game_stop_boot(const char* titleId, QuvPyrkGameBootType bootType);
  // The title joins (leaves) the launched applications before the service lock is taken and
  // before anything is checked but a null title; that update's failure is returned.
  static int notify_game_will_start(const char* titleId, QuvPyrkGameBootType bootType);
  static int notify_game_stopped(const char* titleId, QuvPyrkGameBootType bootType);
  static int notify_game_will_resume(const char* titleId, QuvPyrkGameBootType bootType);
  static int notify_game_suspended(const char* titleId, QuvPyrkGameBootType bootType);
  static int notify_game_will_delete(const char* titleId);
  // Marks the system ready under the service lock, with or without a manager: 0.
  static int notify_system_ready();

  // The title's Tesvin task started (kObrErrNoSuchTask without one, the disc copy untouched)
  // after the disc copy was opened and its ripping started.
  int notifyGameDiscInserted(const char* titleId);
  // stopBdCopy's result, the event forwarded whatever it was.
  int notifyGameDiscEjected(const char* titleId);
  // Boot types 2 to 4: nothing. 1: the disc copy stopped (start) or ripping again (stop).
  int notifyGameStartBoot(const char* titleId, QuvPyrkGameBootType bootType);
  int notifyGameStopBoot(const char* titleId, QuvPyrkGameBootType bootType);
  // Boot types 1 to 3 start the title's Tesvin task with cancelling prohibited; 1 starts the
  // game copy; 1 and 2 give the title's add-ons the current counter value; 1 to 4 forward.
  int notifyGameWillStart(const char* titleId, QuvPyrkGameBootType bootType);
  // Boot types 1 to 3: cancelling allowed again (1 also starts ripping), forwarded.
  int notifyGameStopped(const char* titleId, QuvPyrkGameBootType bootType);
  // Boot types 1 (game copy, then forwarded) and 2 (forwarded).
  int notifyGameWillResume(const char* titleId, QuvPyrkGameBootType bootType);
  // Boot types 1 (ripping, then forwarded) and 2 (forwarded).
  int notifyGameSuspended(const char* titleId, QuvPyrkGameBootType bootType);
  // The disc copy gives the drive back when this title holds it: 0.
  int notifyGameWillDelete(const char* titleId);
  // 0, nothing done.
  int notifySystemReady();

  // JSON requests (obr_task_json_facade.h): ObrTaskJsonFacade::registerJson on the manager, under
  // the service lock; kObrErrNotStarted without a manager, the response then left as it was.
  static int register_json(QuvPyrkApiId apiId, const quv::Json::String& request,
                           quv::Json::String& response);
  int registerJson(QuvPyrkApiId apiId, const quv::Json::String& request,
                   quv::Json::String& response);

  // Releases a task taken out of the queues (by an unregistration): waits until no worker holds
  // it, forgets the manager's fetch locks on it, releases it. The caller holds the service lock.
  void releaseRemovedTask(ObrTask& task);

  // The queues' announcements: messages 0 (a task entered a queue) and 1 (it left one by a
  // removal), each with the task's id and current param word.
  void insertedTask(const ObrTask& task) override;
  void deletedTask(const ObrTask& task) override;

  ObrTaskEventBroadcaster& broadcaster() { return m_broadcaster; }
  ObrTaskFactory& factory() { return m_factory; }
  ObrTaskQueue& downloadQueue() { return m_downloadQueue; }
  ObrTaskQueue& tesvinQueue() { return m_tesvinQueue; }
  ObrTaskQueue& uploadQueue() { return m_uploadQueue; }
  ObrTaskDownloadExecutor& downloadExecutor() { return m_downloadExecutor; }
  ObrTaskUploadExecutor& uploadExecutor() { return m_uploadExecutor; }
  ObrTaskDispatcher& dispatcher() { return m_dispatcher; }

 private:
  // One lock taken by taskFetchLock, with the task it was taken on.
  struct FetchLock {
    int taskId;
    ObrTask* task;
  };

  // The wrapper's steps around one member call.
  static int locked(const std::function<int(ObrTaskManager&)>& member);
  // Runs fn on the task with that id inside the executor's walk (so no removal can release the
  // task meanwhile): its result, or kObrErrNoSuchTask.
  int withTask(int taskId, const std::function<int(ObrTask&)>& fn) const;
  // Before the factory writes a new task: kObrErrQueueRefused when the queue that will take it
  // is full, so that a refused registration leaves nothing on the disk, and a crash between the
  // factory's write and the dispatch cannot bring back more tasks than the queue holds (the next
  // start would refuse one of the tasks that were queued before).
  int roomIn(const ObrTaskQueue& queue) const;
  // The last steps of every registration: the factory's result, then the dispatch (a refusal
  // marks the folder deleted and releases the task), then the id.
  int queueNewTask(int created, ObrTask* task, int& outTaskId);
  // The package and add-on downloads' common steps; package selects the package's fields.
  template <class Context>
  int fillDownloadContext(const QuvPyrkDownloadParam& record, Context& context);
  // A single start on one executor.
  int startOn(ObrTaskPooledExecutor& executor, int taskId);
  // At the start, after the restore: each disc-copy registration that a crash cut short is
  // undone, unless its title's task came back.
  void finishDiscCopies();
  // The disc copy's steps, with the journal that the caller's end undoes after a failure.
  int registerCopyPkgFromDisc(const QuvPyrkDownloadParam& record, int& outTaskId,
                              DiscCopyJournal& journal);
  // Disc-copy registrations and their undo, one at a time; taken before the service lock.
  static mox::thread::RMutex& discCopyLock();
  // Whether a disc-copy task's files stand (the restore's rule for Tesvin type 1): the package
  // file at the task's size, its installed-block bitmap or that bitmap's backup, the disc-copy
  // bitmap, each a regular file reached without a link. A task without them could never follow
  // its copy, and would keep the title from a new registration: it is dropped, and the line
  // names the file.
  static bool DiscCopyFilesStand(int taskId, const ObrParamExtraction& param);
  // Kills every task of the list, in order.
  void killAll(const ObrTaskList& tasks);
  // The storage copy's package and patch forms.
  int copyPackage(const QuvPyrkDownloadParam& record, const ObrTaskContentId& contentId,
                  int32_t subType, int& outTaskId);
  int copyPatch(const QuvPyrkDownloadParam& record, const ObrTaskContentId& contentId,
                int& outTaskId);

  // The download executor's first task that matches.
  bool findDownload(ObrTask*& out, const std::function<bool(ObrTask*)>& predicate) const;
  // The queue that holds tasks of this one's kind; null for another kind.
  ObrTaskQueue* queueOf(const ObrTask& task);
  ObrTaskPooledExecutor* executorOf(const ObrTask& task);

  // Whether the stored task (its database open) is one to restore.
  static bool IsRestorable(int taskId, const ObrParamExtraction& param);
  // Whether the task's folder holds the "delete" marker.
  static bool isMarkedDeleted(int taskId);
  // Removes the working files that the task's database names, then its folder.
  static void removeTaskFolder(int taskId);
  // Removes every working file of the daemon's own in the update folder that is not in `named`,
  // each as the folder is read (nothing of the listing kept); other users' entries stay.
  static void removeStrayWorkingFiles(const obrvector<obrstring>& named);

  // Set by initialize and cleared by shutdown, under the service lock.
  static ObrTaskManager* m_instance;

  ObrTaskEventBroadcaster m_broadcaster;
  ObrTaskFactory m_factory;
  ObrTaskQueue m_downloadQueue;
  ObrTaskQueue m_tesvinQueue;
  ObrTaskQueue m_uploadQueue;
  ObrTaskDownloadExecutor m_downloadExecutor;
  ObrTaskUploadExecutor m_uploadExecutor;
  ObrTaskDispatcher m_dispatcher;
  uint64_t m_priority = 0;
  obrvector<FetchLock> m_fetchLocks;
};

// Builds the task stored under the id (raising the factory's next id above it) and returns an
// interrupted one to waiting: running, or stopped without an error result at run status 2, 5 or
// 6, or at 3 for a game package or patch (sub types 6 and 8). Waiting, finished and other stopped
// tasks stay as they are. 0 with out set; the factory's error; or the failed write of the waiting
// state, after the task was released (out null).
int restoreTask(ObrTaskFactory& factory, int taskId, ObrTask*& out);

}  // namespace obr
