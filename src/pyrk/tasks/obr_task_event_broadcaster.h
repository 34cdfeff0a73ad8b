// Delivers task events to the callbacks that clients of the transfer service register: the task
// manager's queues announce tasks that enter and leave them (messages 0 and 1), every task
// announces its own changes (message 4). One broadcaster serves all tasks of the service.
//
// Sixteen slots, each a callback with its user data, called in slot order on the thread that
// made the change, one call at a time, under the broadcaster's mutex. That mutex is not
// recursive: a callback never registers, removes or broadcasts on the same broadcaster, and
// never waits for a thread that could broadcast. Once RemoveListener has returned, its callback
// is not called again.
#pragma once

#include "mox/thread.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/service/quv_pyrk.h"

namespace obr {

class ObrTaskEventBroadcaster : public ObrHeapObj {
 public:
  static constexpr unsigned kMaxListeners = 16;

  ObrTaskEventBroadcaster();
  // Registered callbacks are dropped without notice.
  virtual ~ObrTaskEventBroadcaster();
  ObrTaskEventBroadcaster(const ObrTaskEventBroadcaster&) = delete;
  ObrTaskEventBroadcaster& operator=(const ObrTaskEventBroadcaster&) = delete;

  // Takes the lowest free slot: 0. Nothing looks for an equal pair, so a pair added twice is
  // called twice per event. All slots used: kObrErrFailed, logged. A null callback:
  // kObrErrInvalidArgument.
  int AddListener(QuvPyrkTaskEventCallback callback, void* user);
  // Frees the first slot holding exactly this pair; nothing when none does. Always 0.
  int RemoveListener(QuvPyrkTaskEventCallback callback, void* user);
  // Calls every used slot with a record of the task id and the param word, read anew for each
  // slot.
  void Broadcast(QuvPyrkTaskEventMsg msg, int taskId, const QuvPyrkTaskParam& param);

  unsigned getListenerCount() const;

 private:
  struct Slot {
    QuvPyrkTaskEventCallback callback;
    void* user;
  };

  mutable mox::thread::Mutex m_mutex{"QuvPyrkMutexObrListeners"};
  Slot m_slots[kMaxListeners] = {};
  unsigned m_count = 0;
};

}  // namespace obr
