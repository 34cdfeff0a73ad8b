// A Tesvin task (kind 3): the progressive install of a package that can be played while it is
// still being installed. Its acts transfer chunks in the order the game asks for them.
//
// While one of its acts runs, the act's engine (pyrk/acts/obr_tesvin.h) is linked into the task,
// and the task manager's Tesvin operations reach the engine through the forwarders below; between
// runs every forwarder answers 0x80B20008. The task never owns or deletes an engine. The link has
// a reader/writer lock: a forwarder holds it shared for the whole call into the engine, and the
// act's link and unlink take it exclusively, so an act that unlinks before it destroys its engine
// never pulls it from under a forwarded call. The lock lets a waiting link or unlink go before
// new forwarded calls, so a game that polls the engine without pause cannot hold its act back.
// An act unlinks while it holds no accessor of the task's database (a forwarded call may be
// waiting for one).
//
// The Tesvin task listeners and the game listener are the running act's; they are called under
// the class's listener mutex (one for all Tesvin tasks, not recursive): a listener changes no
// Tesvin listener or game listener from inside.
#pragma once

#include <atomic>

#include "mox/thread.h"
#include "pyrk/base/obr_tesvin_todo.h"
#include "pyrk/tasks/obr_task.h"
#include "pyrk/tasks/obr_task_package_ids.h"

namespace obr {

class ObrTesvin;

// Where a Tesvin task's package comes from (key 410).
enum ObrTesvinType : int {
  OBR_TESVIN_TYPE_NONE = 0,
  OBR_TESVIN_TYPE_BD_COPY = 1,  // being copied from a disc to storage
  OBR_TESVIN_TYPE_NETWORK = 2,
  OBR_TESVIN_TYPE_EMU = 3,    // host-emulated content
  OBR_TESVIN_TYPE_LOCAL = 4,  // a package on a disc or on USB storage
};

class ObrTaskTesvin : public ObrTask {
 public:
  // Guards every Tesvin task's Tesvin listeners and game listener. Never destroyed.
  static mox::thread::Mutex& g_listeners_mutex;

  ObrTaskTesvin(int taskId, ObrTaskEventBroadcaster& broadcaster);
  ~ObrTaskTesvin() override;

  // An event for this task's title goes to the game listener, when one is set; others are
  // ignored.
  void GameDiscInserted(const obrstring& titleId) override;
  void GameDiscEjected(const obrstring& titleId) override;
  void GameWillStart(const obrstring& titleId) override;
  void GameStopped(const obrstring& titleId) override;
  void GameSuspended(const obrstring& titleId) override;
  void GameWillResume(const obrstring& titleId) override;

  int getType() const override { return kTypeTesvin; }
  // A copy from a disc is never postponed.
  bool CanPostpone() const override;
  int Accept(IObrTaskVisitor& visitor) override { return visitor.Visit(*this); }
  bool IsEqualContentID(const ObrTaskContentId& contentId) const override;
  // Exactly the title id; null false.
  bool IsEqualTitleID(const char* titleId) const override;
  obrstring getTitleId() const;
  // By Tesvin type: 1 the disc-copy act, 2 and 4 the Tesvin act, 3 the emulated-content act.
  ObrAct* createNewActor() override;

  void setTesvinType(ObrTesvinType type) { m_tesvinType.store(type); }
  ObrTesvinType getTesvinType() const { return ObrTesvinType(m_tesvinType.load()); }

  bool hasTesvin() const { return m_tesvin.load() != nullptr; }
  ObrTesvin* getTesvin() const { return m_tesvin.load(); }
  // For the running act: waits for forwarded calls in progress.
  void linkTesvin(ObrTesvin& engine);
  void unlinkTesvin();

  // Forwarded to the linked engine, whose answer they return; 0x80B20008 without one, the
  // outputs untouched. snapshot and snapshotByFilename answer 0 for any result of 0 or more.
  int getLocus(const obrvector<uint16_t>& chunkIds, obrvector<int8_t>& loci);
  int setTodoList(const obrvector<QuvTesvinToDo>& todo);
  int getTodoList(obrvector<QuvTesvinToDo>& todo, unsigned maxCount);
  int prefetch(const obrvector<uint16_t>& chunkIds, int8_t locus);
  int getEta(const obrvector<uint16_t>& chunkIds, long long& seconds);
  int GetTransferStatus(const obrvector<uint16_t>& chunkIds, unsigned long long& transferred,
                        unsigned long long& total);
  int setInstallSpeed(int speed);
  int getInstallSpeed(int& speed);
  int setLanguageMask(unsigned long long mask);
  int getLanguageMask(unsigned long long& mask);
  int requestNextChunk();
  int snapshot(const char* folder);
  int snapshotByFilename(const char* name);
  int RequestNextChunks(unsigned count, unsigned& requested);

  // Kept once each, called in address order.
  void AddTaskTesvinListener(IObrTaskTesvinListener& listener);
  void RemoveTaskTesvinListener(IObrTaskTesvinListener& listener);
  void Suspend();
  void Resume();
  void Reset();
  void SetGameListener(IObrGameListener& listener);
  void ResetGameListener();

 protected:
  // Keys 116 (content id), 124 (a title id of nine characters, else logged and kObrErrFailed),
  // 410 (Tesvin type) and 117 (user id, when present). A copy from a disc comes back stopped
  // with run status 0 in the param word only: the database and the progress keep theirs.
  int postrestore(ObrParamExtraction& extraction, QuvPyrkTaskParam& param) override;

 private:
  template <class Call>
  int forward(Call&& call);
  template <class Event>
  void passGameEvent(const obrstring& titleId, Event event);
  template <class Event>
  void tellTesvinListeners(Event event);

  // Many forwarded calls or one link change; a waiting change goes first.
  class LinkLock {
   public:
    void lockShared();
    void unlockShared();
    void lock();
    void unlock();

   private:
    mox::thread::Mutex m_mutex{"QuvObrTaskTesvinLink"};
    mox::thread::Cond m_changed{m_mutex, "QuvObrTaskTesvinLink"};
    unsigned m_readers = 0;
    unsigned m_writersWaiting = 0;
    bool m_writer = false;
  };

  std::atomic<int> m_tesvinType{OBR_TESVIN_TYPE_NONE};
  std::atomic<ObrTesvin*> m_tesvin{nullptr};
  LinkLock m_linkLock;
  ObrTaskPackageIds m_ids;  // under paramMutex()
  // Under g_listeners_mutex.
  obrset<IObrTaskTesvinListener*> m_tesvinListeners;
  IObrGameListener* m_gameListener = nullptr;
};

}  // namespace obr
