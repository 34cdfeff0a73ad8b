#include "tests/support/run_end_watch.h"

namespace quvtest {

RunEndWatch::RunEndWatch(obr::ObrTaskEventBroadcaster& broadcaster) : m_broadcaster(broadcaster) {
  m_broadcaster.AddListener(&RunEndWatch::Heard, this);
}

RunEndWatch::~RunEndWatch() {
  // Returns once no delivery to us is in flight.
  m_broadcaster.RemoveListener(&RunEndWatch::Heard, this);
}

int RunEndWatch::Wait() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_ended.wait(lock, [&] { return m_end >= 0; });
  return m_end;
}

int RunEndWatch::Heard(QuvPyrkTaskEventMsg msg, const QuvPyrkTaskEventParam* param, void* user) {
  auto* self = static_cast<RunEndWatch*>(user);
  if (msg != QUV_PYRK_TASK_EVENT_CHANGED) return 0;
  int state = int(param->param >> 8 & 3);
  // Several workers may deliver at once: the watch's own mutex orders them.
  std::lock_guard<std::mutex> lock(self->m_mutex);
  if (state == QUV_PYRK_TASK_STATE_RUNNING) {
    self->m_running = true;
  } else if (self->m_running && self->m_end < 0) {
    self->m_end = state;
    self->m_ended.notify_all();
  }
  return 0;
}

}  // namespace quvtest
