// The acts: one act carries out one run of a task. The task creates it through the creation call
// for its kind (below), attaches it (attachToTask), calls execute once, turns the answer into its
// own state and deletes it. Answers with a meaning for the task: 0 done; 0x80990081 stop without
// an error; 0x80990082 run a new act; 0x8099000B cancelled; any other negative value an error,
// final when the act's pending flag is clear and tried again later when it is set.
//
// The base binds the act to its task. While attached it is the task's listener, so a
// cancellation of the task fires the act's cancel object (once) and its onCancelled, on the
// cancelling thread under the task class's listener mutex. The act attaches only once it is fully
// built and detaches before it is deleted: a cancelling thread never calls onCancelled through a
// half-made or half-destroyed object. A cancellation that comes before the attachment is the task's
// to honour (it reads its own cancelled flag after attaching the act). Everything else runs on the
// worker thread that runs the task.
#pragma once

#include <cstdint>

#include "mox/cancel.h"
#include "mox/thread.h"
#include "pyrk/base/obr_allocator.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_param_key.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_tesvin_todo.h"
#include "pyrk/tasks/obr_task.h"

namespace obr {

class ObrBuffer;
class ObrTaskContentId;
class ObrTaskTesvin;

// An act's cancel object: readers and loops poll it. Set once, never cleared.
class ObrActCancel : public mox::common::cancel_obj::CancelObj {
 public:
  using CancelCall = mox::common::cancel_obj::CancelCall;

  bool IsCanceled() const override { return isCancelled(); }
  bool isCancelled() const {
    mox::thread::ScopedLock<mox::thread::Mutex> lock(m_mutex);
    return m_cancelled;
  }
  // Sets the flag and fires the attached watches on this thread: a reader waiting for the
  // network has its request aborted now, whatever the server sends meanwhile.
  void cancel() {
    mox::thread::ScopedLock<mox::thread::Mutex> lock(m_mutex);
    m_cancelled = true;
    for (CancelCall* watch : m_watches) {
      if (watch) watch->Fire();
    }
  }
  // A watch is fired under the mutex, so that Detach returns only once no call of it runs.
  bool Attach(CancelCall& watch) const override {
    mox::thread::ScopedLock<mox::thread::Mutex> lock(m_mutex);
    for (CancelCall*& slot : m_watches) {
      if (slot) continue;
      slot = &watch;
      if (m_cancelled) watch.Fire();
      return true;
    }
    return false;  // left to the readers' own checks
  }
  void Detach(CancelCall& watch) const override {
    mox::thread::ScopedLock<mox::thread::Mutex> lock(m_mutex);
    for (CancelCall*& slot : m_watches) {
      if (slot == &watch) slot = nullptr;
    }
  }

 private:
  static constexpr int kWatches = 4;  // a reader holds one request at a time

  mutable mox::thread::Mutex m_mutex{"QuvPyrkActCancel", 0};
  bool m_cancelled = false;
  mutable CancelCall* m_watches[kWatches] = {};
};

class ObrAct : public ObrHeapObj, private IObrTaskListener {
 public:
  explicit ObrAct(ObrTask& task) : m_task(task) {}
  // The listener mutex that RemoveListener takes keeps a cancellation from reaching a deleted
  // act.
  ~ObrAct() override { m_task.RemoveListener(*this); }
  ObrAct(const ObrAct&) = delete;
  ObrAct& operator=(const ObrAct&) = delete;

  // Makes the act its task's listener. Called by the task once the act is built, before execute.
  void attachToTask() { m_task.AddListener(*this); }
  // Ends that before the act is deleted (the destructor's own removal comes only after the
  // derived parts are destroyed). Once it returns no cancellation reaches the act.
  void detachFromTask() { m_task.RemoveListener(*this); }

  // The pre phase; when it fails, the post phase and its error. Otherwise the main and the post
  // phase: the main phase's error, or 0 with the pending flag cleared.
  int execute() {
    int rc = preProcess();
    if (rc < 0) {
      postProcess();
      return rc;
    }
    rc = mainProcess();
    postProcess();
    if (rc < 0) return rc;
    m_pending = false;
    return 0;
  }

  // Set: a failed run may be tried again later; clear: its error is final.
  bool isPending() const { return m_pending; }
  // The answer for a stored run status the act cannot work in: final, since no later run finds
  // another one (a task that waited again would be run for ever).
  int wrongRunStatus() {
    m_pending = false;
    return kObrErrNoAct;
  }

  // Stores and announces the task's run status; a failed store is final for the act.
  int setRunState(QuvPyrkTaskRunState runStatus) {
    int rc = m_task.setRunStatus(runStatus, nullptr, false, true);
    if (rc < 0) {
      m_pending = false;
      return rc;
    }
    return 0;
  }

  // Files are kept only in folders of the daemon's own (ObrFileUT::CheckOwnFolder): 0 when the
  // folder that holds path, and every folder on its way, is (or is missing, or is reached through
  // a link: the act's own opens meet that); else 0x80020001, logged with the folder, which is
  // final: a later run would find the same folder.
  int checkFolderOf(const obrstring& path);
  // In a shared folder only the daemon's own entries are changed (ObrFileUT::CheckOwnEntry): 0
  // when the entry at path is missing or may be changed; else 0x80020001, logged with the path,
  // which is final as above.
  int checkEntry(const obrstring& path);

  // The progress record, passed on to the task.
  void transferStarted(const ObrTaskProgressEx& progress) { m_task.transferStarted(progress); }
  void transferProgressed(const ObrTaskProgressEx& progress) {
    m_task.transferProgressed(progress);
  }
  void transferEnded(const ObrTaskProgressEx& progress) { m_task.transferEnded(progress); }

  // The query string of a content-server request for url (obr_cdn.h): "?" and the pairs
  // "downloadId" (this task's id) and "serverIpAddr" (the address url's host resolves to, left
  // out when that fails), then "&" and the task's stored query (key 133) as it is, when there is
  // a non-empty one. out is replaced in every case; the answer is that of reading key 133.
  int getCdnQuery(const obrstring& url, obrstring& out) const;
  // The same with the patch query of ObrCdn::getCdnQueryGamePatch in place of key 133; its
  // answer.
  int getCdnQueryGamePatch(const obrstring& url, obrstring& out) const;

  // One key of the task's database, each call one complete access (open, read or write and
  // commit, close): 0, kObrErrKeyAbsent, or the database's error. A bool is a 4-byte word that
  // reads true when it is 1; the forms with a default give it for an absent key.
  int getValue(ObrParamKey key, ObrBuffer& out) const;
  int getValue(ObrParamKey key, obrstring& out) const;
  int getValue(ObrParamKey key, bool& out) const;
  int getValue(ObrParamKey key, bool& out, bool dflt) const;
  int getValue(ObrParamKey key, int& out) const;
  int getValue(ObrParamKey key, unsigned int& out) const;
  int getValue(ObrParamKey key, long long& out) const;
  int getValue(ObrParamKey key, unsigned long long& out) const;
  int getValue(ObrParamKey key, unsigned long long& out, unsigned long long dflt) const;
  int getValue(ObrParamKey key, obrvector<signed char>& out) const;
  int getValue(ObrParamKey key, obrvector<QuvTesvinToDo>& out) const;
  // Read as text, then assigned: the assignment's error, else 0.
  int getValue(ObrParamKey key, ObrTaskContentId& out) const;
  int setValue(ObrParamKey key, const ObrBuffer& value) const;
  int setValue(ObrParamKey key, const obrstring& value) const;
  int setValue(ObrParamKey key, bool value) const;
  int setValue(ObrParamKey key, int value) const;
  int setValue(ObrParamKey key, unsigned int value) const;
  int setValue(ObrParamKey key, long long value) const;
  int setValue(ObrParamKey key, unsigned long long value) const;
  int setValue(ObrParamKey key, const obrvector<signed char>& value) const;
  int setValue(ObrParamKey key, const obrvector<QuvTesvinToDo>& value) const;
  int setValue(ObrParamKey key, const ObrTaskContentId& value) const;

 protected:
  virtual int preProcess() = 0;
  virtual int mainProcess() = 0;
  virtual void postProcess() = 0;
  virtual void onCancelled() {}

  ObrTask& m_task;
  ObrActCancel m_cancel;
  bool m_pending = true;

 private:
  void TaskCancelled(const ObrTask&) override {
    if (m_cancel.isCancelled()) return;
    m_cancel.cancel();
    onCancelled();
  }
  void TaskRunStateChanged(const ObrTask&) override {}
};

// One creation call per act, each a new act on the service heap for the task, or null where the
// daemon has no such act.
ObrAct* NewObrActDlDak(ObrTask& task);               // system-software image (download sub type 5)
ObrAct* NewObrActDlPkgGame(ObrTask& task);           // game package (6)
ObrAct* NewObrActDlPkgGameAc(ObrTask& task);         // add-on content (7)
ObrAct* NewObrActDlPkgGamePatch(ObrTask& task);      // game patch (8)
ObrAct* NewObrActDlPkgAuto(ObrTask& task);           // package whose header decides its kind (12)
ObrAct* NewObrActUpStorageFacebook(ObrTask& task);   // upload service type 1
ObrAct* NewObrActUpStorageTwitter(ObrTask& task);    // upload service type 3
ObrAct* NewObrActTesvin(ObrTaskTesvin& task);        // Tesvin types 2 and 4
ObrAct* NewObrActTesvinBdCopy(ObrTaskTesvin& task);  // Tesvin type 1, a copy from a disc
ObrAct* NewObrActTesvinEmu(ObrTaskTesvin& task);     // Tesvin type 3, host-emulated content

}  // namespace obr
