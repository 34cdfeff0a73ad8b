#include "pyrk/tasks/obr_task_event_broadcaster.h"

#include "pyrk/base/obr_log.h"
#include "pyrk/base/obr_result.h"

namespace obr {
namespace {

constexpr int kLocSlotsFull = 44;

using Lock = mox::thread::ScopedLock<mox::thread::Mutex>;

// The deliveries in progress on this thread, innermost first (a callback may broadcast again),
// so that a callback removing a pair does not wait for its own call.
struct Delivery {
  const void* slot;
  const Delivery* outer;
};
thread_local const Delivery* t_deliveries = nullptr;

unsigned OwnDeliveries(const void* slot) {
  unsigned n = 0;
  for (const Delivery* d = t_deliveries; d; d = d->outer) n += d->slot == slot;
  return n;
}

}  // namespace

ObrTaskEventBroadcaster::ObrTaskEventBroadcaster() = default;
ObrTaskEventBroadcaster::~ObrTaskEventBroadcaster() = default;

int ObrTaskEventBroadcaster::AddListener(QuvPyrkTaskEventCallback callback, void* user) {
  // A null callback would sit in a slot that counts as free.
  if (!callback) return kObrErrInvalidArgument;
  Lock lock(m_mutex);
  for (Slot& slot : m_slots) {
    if (slot.callback) continue;
    slot.callback = callback;
    slot.user = user;
    slot.removing = false;
    ++m_count;
    return 0;
  }
  ObrLogError(kObrUnitBroadcaster, kLocSlotsFull, "\n");
  return kObrErrFailed;
}

int ObrTaskEventBroadcaster::RemoveListener(QuvPyrkTaskEventCallback callback, void* user) {
  if (!callback) return 0;
  Lock lock(m_mutex);
  for (;;) {
    Slot* target = nullptr;
    bool draining = false;  // another thread is removing the pair from some slot
    for (Slot& slot : m_slots) {
      if (slot.callback != callback || slot.user != user) continue;
      if (!slot.removing) {
        target = &slot;
        break;
      }
      draining = true;
    }
    if (target) {
      target->removing = true;
      unsigned own = OwnDeliveries(target);
      while (target->inFlight > own) m_drained.Wait(0);
      target->callback = nullptr;
      target->user = nullptr;
      target->removing = false;
      --m_count;
      m_drained.NotifyAll();
      return 0;
    }
    // The pair's only slot is being freed by another thread: returning now could leave its call
    // running, so wait for that removal to end.
    if (!draining) return 0;
    m_drained.Wait(0);
  }
}

void ObrTaskEventBroadcaster::Broadcast(QuvPyrkTaskEventMsg msg, int taskId,
                                        const QuvPyrkTaskParam& param) {
  Lock lock(m_mutex);
  if (m_count == 0) return;
  for (Slot& slot : m_slots) {
    if (!slot.callback || slot.removing) continue;
    QuvPyrkTaskEventCallback callback = slot.callback;
    void* user = slot.user;
    ++slot.inFlight;
    m_mutex.Unlock();
    Delivery delivery{&slot, t_deliveries};
    t_deliveries = &delivery;
    QuvPyrkTaskEventParam record{taskId, param.value};
    callback(msg, &record, user);
    t_deliveries = delivery.outer;
    m_mutex.Lock();
    --slot.inFlight;
    if (slot.removing) m_drained.NotifyAll();
  }
}

unsigned ObrTaskEventBroadcaster::getListenerCount() const {
  Lock lock(m_mutex);
  return m_count;
}

}  // namespace obr
