// The task factory: the one place where transfer tasks come into being. The task manager owns
// one and calls it on its own thread (a registration under the service lock, the start-up
// restore, or a Tesvin task that a package act asks for from a worker).
//
// A registration walks one task folder "/user/pyrk/task/%08x" through these steps:
//   id assigned (the folder created empty) -> database written in one transaction -> committed
//   -> task object restored from that database, exactly as after a restart.
// Any failure after the id was assigned marks the folder deleted (an empty file "delete", synced
// with its folder), so a registration reported as failed never comes back at the next start-up;
// the folder and its id stay used until the task manager removes the folder. An id whose folder
// exists for any reason is never given out.
//
// Locks: m_mutex guards m_nextTaskId only and is held for the whole id search (with the folder
// creations) and for the raise in RestoreTask; no database lock is taken under it. A
// registration holds the new task's writer lock while it writes; a Tesvin registration holds,
// inside it, the reader lock of its download task. RestoreTask holds the task's reader lock while
// it restores and takes m_mutex under it.
//
// Results are 0 or a negative code; `out` is written only on success and the caller owns the task
// it gets (Release).
#pragma once

#include <cstdint>

#include "mox/thread.h"
#include "pyrk/base/obr_allocator.h"
#include "pyrk/service/quv_pyrk.h"
#include "pyrk/tasks/obr_task_context.h"

namespace obr {

class ObrParamTransaction;
class ObrParamView;
class ObrTask;
class ObrTaskEventBroadcaster;

class ObrTaskFactory {
 public:
  // Ids are searched in increasing order from m_nextTaskId; this many tries, then
  // kObrErrFailed.
  static constexpr int kIdSearchLimit = 1024;

  explicit ObrTaskFactory(ObrTaskEventBroadcaster& broadcaster);
  ~ObrTaskFactory();
  ObrTaskFactory(const ObrTaskFactory&) = delete;
  ObrTaskFactory& operator=(const ObrTaskFactory&) = delete;

  // Builds the task object of a stored task and restores it from its database. Refused with
  // kObrErrFailed (logged with the id) when the folder holds "delete", before the database is
  // opened, and when key 128 reads as 1; a kind other than 1 to 3 is logged and kObrErrFailed.
  // With raiseNextId (the start-up restore) m_nextTaskId is moved above the id's low 24 bits.
  int RestoreTask(int taskId, ObrTask*& out, bool raiseNextId);
  // m_nextTaskId back to 1. Nothing in the service calls it.
  void ReassignTaskID();
  // Marks the task folder deleted: the flag file is created (a failure is not reported) and the
  // folder synced. 0, also when there is no folder; a failure to build the folder's name.
  int DeleteTaskFolder(int taskId);

  // The registrations. Each writes a new task and restores it (see the top of the file).
  int CreateNewTaskDownloadPkg(const ObrTaskContextPkg& context, ObrTask*& out);
  // The context's source type must be 2 (USB storage): 1 (disc) kObrErrNotSupported and any
  // other kObrErrInvalidArgument, both before an id is taken.
  int CreateNewTaskCopyPkg(const ObrTaskContextPkg& context, ObrTask*& out);
  int CreateNewTaskDownloadGameAc(const ObrTaskContextGameAc& context, ObrTask*& out);
  int CreateNewTaskDownloadGamePatch(const ObrTaskContextGamePatch& context, ObrTask*& out);
  int CreateNewTaskDownloadDak(const QuvPyrkDownloadDakParam& record, ObrTask*& out);
  // Nothing in the service calls it (the task manager refuses media registrations).
  int CreateNewTaskDownloadMediaContent(const QuvPyrkDownloadMediaContentParam& record,
                                        ObrTask*& out);
  // The Tesvin task for the package of a download task, from that task's database. Task id -1:
  // kTesvinErrInvalidArgument before an id is taken.
  int CreateNewTaskTesvin(int downloadTaskId, ObrTask*& out);
  int CreateNewTaskTesvinBdCopy(const ObrTaskContextTesvinBdCopy& context, ObrTask*& out);
  // Always kTesvinErrNotSupported; nothing is created.
  int CreateNewTaskTesvinWithEmufs(const ObrTaskContextTesvinWithEmuFs& context, ObrTask*& out);
  int CreateNewTaskUpload(const QuvPyrkUploadParam& record, ObrTask*& out);

  // For tests and the task manager's reports.
  int getNextTaskId();

  // Whether a copy of a task's database holds every key that the registration of its kind
  // (by keys 100, 107 and 410) writes whatever its record holds, the source of each item that
  // key 500 counts, and the size of each item before the current one (key 501). Keys are never
  // taken out of a database, so a copy that lacks one was cut or damaged: the start-up restore
  // takes the older copy then (ObrParamTransaction::repair).
  static bool HoldsRegistration(const ObrParamView& copy);

  // The file an upload names, as it lies on the hard disk: normalised, and by sub type 1 and 3
  // under "/user/av_contents/" (a path under "/av_contents/" gets "/user" in front), 10 under
  // "/user/home/", 11 under "/user/data/quv_coredumps/". Anything else kObrErrInvalidArgument.
  static int toActualPath(QuvPyrkTaskSubType subType, const char* path, obrstring& out);
  // Save data, crash reports and their icons and metadata are moved out of the caller's folder:
  // only a regular file of one link, reached without a link anywhere on its path, and for save
  // data only one in the registering user's own home "/user/home/<user id, 8 hex digits>/"; in a
  // folder that is not the service's own (shared, or another user's) only a file of its own.
  // 0; kMoxErrFileNotFound when nothing is there; 0x80020001 with a line naming the path for
  // another user's file there; else kObrErrInvalidArgument.
  static int checkMovedFile(QuvPyrkTaskSubType subType, int32_t userId, const obrstring& actual);
  // Brings a file or folder into a task folder: a regular file under "/user/" is moved
  // (ObrFileUT::moveFile: never a folder, never through a link), anything else copied. Null:
  // kObrErrFailed (logged); a missing source: kMoxErrFileNotFound.
  static int toWorkingFolder(const char* source, const char* destination);

 private:
  int assignNewTaskId(int& out);
  // Assigns an id and writes the record's keys in one committed transaction; on any failure
  // after the id was assigned the folder is marked deleted.
  template <class T>
  int generateTaskInfo(const T& record, int& out);
  // Restores the task just written; a failure marks its folder deleted.
  int restoreNewTask(int taskId, ObrTask*& out);
  template <class T>
  int createTask(const T& record, ObrTask*& out);

  // The writers, one per kind: the keys in their order.
  int generateTaskInfo(int taskId, const ObrTaskContextPkg& context, ObrParamTransaction& t);
  int generateTaskInfo(int taskId, const ObrTaskContextGameAc& context, ObrParamTransaction& t);
  int generateTaskInfo(int taskId, const ObrTaskContextGamePatch& context, ObrParamTransaction& t);
  int generateTaskInfo(int taskId, const QuvPyrkDownloadDakParam& record, ObrParamTransaction& t);
  int generateTaskInfo(int taskId, const QuvPyrkDownloadMediaContentParam& record,
                       ObrParamTransaction& t);
  int generateTaskInfo(int taskId, const ObrTaskContextTesvin& context, ObrParamTransaction& t);
  int generateTaskInfo(int taskId, const ObrTaskContextTesvinBdCopy& context,
                       ObrParamTransaction& t);
  int generateTaskInfo(int taskId, const QuvPyrkUploadParam& record, ObrParamTransaction& t);

  ObrTaskEventBroadcaster& m_broadcaster;
  mox::thread::RMutex m_mutex{"QuvPyrkObrTaskFactory"};
  int m_nextTaskId = 1;  // under m_mutex
};

}  // namespace obr
