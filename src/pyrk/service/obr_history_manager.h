// The history recorder: listens to the task events of the task manager and, for each moment of a
// task worth a notification (added to the downloads, installed, failed, ready for an update), adds
// one 32-byte record to the download history ("/user/pyrk/history/download") or the upload
// history ("/user/pyrk/history/upload"). One instance on the service heap, from the service's
// start (its last step) to its stop (its first): events from before its start, among them those
// of the start-up restore, are not recorded.
//
// Threads and locks:
// - The history mutex "QuvPyrkHistoryManager" (recursive, one per process, built before main and
//   never destroyed) guards the instance pointer and the pending list.
// - Events arrive on the thread that changed the task (a worker, or a caller that holds the
//   service lock), outside the broadcaster's lock, so recordings are serialised by the record
//   mutex of the instance. A recording takes neither the history mutex nor the service lock: it
//   reads the task's owner and force-update value through the manager's members.
// - term unregisters the listener before it destroys the instance; once unregistered, no
//   recording is running or starts.
#pragma once

#include <cstdint>

#include "mox/thread.h"
#include "pyrk/base/obr_allocator.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_history.h"
#include "pyrk/service/quv_pyrk.h"

namespace obr {

// The notification events the recorder produces.
enum QuvPyrkNotificationEventType : int32_t {
  QUV_PYRK_NOTIFICATION_INSTALLED = 3,
  QUV_PYRK_NOTIFICATION_DOWNLOAD_ERROR = 4,
  QUV_PYRK_NOTIFICATION_INSTALL_ERROR = 5,
  QUV_PYRK_NOTIFICATION_READY_FOR_INSTALL = 7,
  QUV_PYRK_NOTIFICATION_READY_FOR_UPDATE = 9,
  QUV_PYRK_NOTIFICATION_UPDATE_FAILED = 10,
  QUV_PYRK_NOTIFICATION_ADDED_TO_DOWNLOAD = 11,
  QUV_PYRK_NOTIFICATION_UPLOAD_ERROR = 14,
};

// One pending notification, as the notification request reads it: 32 bytes.
struct ObrHistoryEvent {
  uint64_t tick;  // a QuvRtcTick
  int32_t eventType;
  int32_t itemKind;  // the task kind: 1 download, 2 upload
  int32_t taskId;
  int32_t userId;
  uint32_t popUp;  // 1: shown as a pop-up
  uint32_t read;   // 1: seen by the user
};
static_assert(sizeof(ObrHistoryEvent) == 32);

class ObrHistoryManager {
 public:
  static constexpr const char* kDownloadFolder = "/user/pyrk/history/download";
  static constexpr const char* kUploadFolder = "/user/pyrk/history/upload";

  // Under the history mutex: kObrErrAlreadyStarted when the instance exists; kObrErrNoMemory
  // when the service heap cannot hold it; otherwise the instance is built and its listener
  // registered with the task manager (without a manager, or with every listener slot taken, it
  // records nothing): 0.
  static int init();
  // Under the history mutex: unregisters the listener, destroys the instance. Nothing without one.
  static void term();
  static bool is_initialized();
  // The instance; null when absent. No lock.
  static ObrHistoryManager* getInstance() { return s_instance; }
  // Moves the first min(n, pending) pending events, oldest first, to the end of out: 0;
  // kObrErrNotStarted without the instance.
  static int get_event(obrvector<ObrHistoryEvent>& out, unsigned n);

  // The task manager's event callback: OnTaskEvent on user when user and param are not null.
  // Always 0.
  static int TaskEventCallback(QuvPyrkTaskEventMsg msg, const QuvPyrkTaskEventParam* param,
                               void* user);
  // The notification table: the first row whose message is msg and whose predicate holds for
  // the event gives the type and the row's flag: 0; -1 when no row matches.
  static int GetNotificationEventType(QuvPyrkTaskEventMsg msg, const QuvPyrkTaskEventParam& param,
                                      QuvPyrkNotificationEventType& type, bool& flag);

  // The predicates over a task param word (bits 0-3 kind, 4-7 sub type, 8-9 state, 14-16 run
  // status, 26 error). isReadyForUpdate also asks the task manager for the task's force-update
  // value.
  static bool isInstalled(int taskId, uint32_t param);
  static bool isErrorDownload(int taskId, uint32_t param);
  static bool isErrorInstall(int taskId, uint32_t param);
  static bool isReadyForInstall(int taskId, uint32_t param);
  static bool isReadyForUpdate(int taskId, uint32_t param);
  static bool isErrorUpdateFailed(int taskId, uint32_t param);
  static bool isErrorUpload(int taskId, uint32_t param);
  static bool isAddedToDownload(int taskId, uint32_t param);

  // Records the event when it is one of a visible download or upload that the table names and
  // its time and owner can be read; the history's failure is ignored.
  void OnTaskEvent(QuvPyrkTaskEventMsg msg, const QuvPyrkTaskEventParam& param);
  // The listener's registration and removal as members (the service uses init and term).
  int initialize();
  void terminate();
  // get_event without the mutex and the instance test.
  void getHistoryEvent(obrvector<ObrHistoryEvent>& out, unsigned n);
  // Appends to the pending list under the history mutex.
  void addHistoryEvent(const ObrHistoryEvent& event);

 private:
  ObrHistoryManager();
  ~ObrHistoryManager() = default;
  ObrHistoryManager(const ObrHistoryManager&) = delete;
  ObrHistoryManager& operator=(const ObrHistoryManager&) = delete;

  static ObrHistoryManager* s_instance;

  obrvector<ObrHistoryEvent> m_pending;
  ObrHistory m_downloadHistory;
  ObrHistory m_uploadHistory;
  mox::thread::Mutex m_recordMutex;
};

}  // namespace obr
