#include "pyrk/tasks/obr_task_event_broadcaster.h"

#include "pyrk/base/obr_log.h"
#include "pyrk/base/obr_result.h"

namespace obr {
namespace {

constexpr int kLocSlotsFull = 44;

using Lock = mox::thread::ScopedLock<mox::thread::Mutex>;

}  // namespace

ObrTaskEventBroadcaster::ObrTaskEventBroadcaster() = default;
ObrTaskEventBroadcaster::~ObrTaskEventBroadcaster() = default;

int ObrTaskEventBroadcaster::AddListener(QuvPyrkTaskEventCallback callback, void* user) {
  // A null callback would sit in a slot that counts as free.
  if (!callback) return kObrErrInvalidArgument;
  Lock lock(m_mutex);
  for (Slot& slot : m_slots) {
    if (slot.callback) continue;
    slot = Slot{callback, user};
    ++m_count;
    return 0;
  }
  ObrLogError(kObrUnitBroadcaster, kLocSlotsFull, "\n");
  return kObrErrFailed;
}

int ObrTaskEventBroadcaster::RemoveListener(QuvPyrkTaskEventCallback callback, void* user) {
  Lock lock(m_mutex);
  for (Slot& slot : m_slots) {
    if (!slot.callback || slot.callback != callback || slot.user != user) continue;
    slot = Slot{};
    --m_count;
    break;
  }
  return 0;
}

void ObrTaskEventBroadcaster::Broadcast(QuvPyrkTaskEventMsg msg, int taskId,
                                        const QuvPyrkTaskParam& param) {
  Lock lock(m_mutex);
  if (m_count == 0) return;
  for (const Slot& slot : m_slots) {
    if (!slot.callback) continue;
    QuvPyrkTaskEventParam record{taskId, param.value};
    slot.callback(msg, &record, slot.user);
  }
}

unsigned ObrTaskEventBroadcaster::getListenerCount() const {
  Lock lock(m_mutex);
  return m_count;
}

}  // namespace obr
