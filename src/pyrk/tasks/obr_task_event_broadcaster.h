// Delivers task events to the callbacks that clients of the transfer service register: the task
// manager's queues announce tasks that enter and leave them (messages 0 and 1), every task
// announces its own changes (message 4). One broadcaster serves all tasks of the service.
//
// Sixteen slots, each a callback with its user data, called in slot order on the thread that
// made the change. The callbacks run outside the broadcaster's mutex, so that a callback may walk
// the executors and queues, broadcast, and add or remove pairs; several threads may deliver at
// once. Each delivery checks its slot under the mutex just before the call and counts itself in
// flight there, so once RemoveListener has returned its pair is not running (but in the remover's
// own call, when a callback removes itself) and is not called again.
#pragma once

#include "mox/thread.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/service/quv_pyrk.h"

namespace obr {

class ObrTaskEventBroadcaster : public ObrHeapObj {
 public:
  static constexpr unsigned kMaxListeners = 16;

  ObrTaskEventBroadcaster();
  // Registered callbacks are dropped without notice; no delivery may be in progress.
  virtual ~ObrTaskEventBroadcaster();
  ObrTaskEventBroadcaster(const ObrTaskEventBroadcaster&) = delete;
  ObrTaskEventBroadcaster& operator=(const ObrTaskEventBroadcaster&) = delete;

  // Takes the lowest free slot: 0. Nothing looks for an equal pair, so a pair added twice is
  // called twice per event. All slots used: kObrErrFailed, logged. A null callback:
  // kObrErrInvalidArgument.
  int AddListener(QuvPyrkTaskEventCallback callback, void* user);
  // Frees the first slot holding exactly this pair, once no delivery to it is in flight on
  // another thread (it waits for them); nothing when no slot holds it. Always 0.
  int RemoveListener(QuvPyrkTaskEventCallback callback, void* user);
  // Calls every used slot, in slot order, with a record of the task id and the param word.
  void Broadcast(QuvPyrkTaskEventMsg msg, int taskId, const QuvPyrkTaskParam& param);

  unsigned getListenerCount() const;

 private:
  struct Slot {
    QuvPyrkTaskEventCallback callback;
    void* user;
    // Deliveries to the slot between their check and the end of their call; kept when the slot
    // is freed and taken again, since a callback that removed itself is still in its call.
    unsigned inFlight;
    bool removing;  // RemoveListener waits for the deliveries; no new one starts
  };

  mutable mox::thread::Mutex m_mutex{"QuvPyrkMutexObrListeners"};
  // Woken when a delivery to a slot being removed ends, and when a slot is freed.
  mox::thread::Cond m_drained{m_mutex, "QuvPyrkMutexObrListeners"};
  Slot m_slots[kMaxListeners] = {};
  unsigned m_count = 0;
};

}  // namespace obr
