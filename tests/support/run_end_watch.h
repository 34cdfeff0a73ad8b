// Waits for the end of a run: the first state other than running that the broadcaster announces
// after a running one (any task's). A worker's run ends in finished, waiting (a failure that may
// be retried) or stopped.
//
//   quvtest::RunEndWatch watch(manager.broadcaster());
//   manager.dispatcher().Invoke(*task);
//   int state = watch.Wait();
//
// The watch listens from its construction to its destruction; it goes before its broadcaster.
#pragma once

#include <condition_variable>
#include <mutex>

#include "pyrk/tasks/obr_task_event_broadcaster.h"

namespace quvtest {

class RunEndWatch {
 public:
  explicit RunEndWatch(obr::ObrTaskEventBroadcaster& broadcaster);
  ~RunEndWatch();
  RunEndWatch(const RunEndWatch&) = delete;
  RunEndWatch& operator=(const RunEndWatch&) = delete;
  // The state the run ended in (QuvPyrkTaskState); waits without a time limit.
  int Wait();

 private:
  static int Heard(QuvPyrkTaskEventMsg msg, const QuvPyrkTaskEventParam* param, void* user);

  obr::ObrTaskEventBroadcaster& m_broadcaster;
  std::mutex m_mutex;
  std::condition_variable m_ended;
  bool m_running = false;
  int m_end = -1;
};

}  // namespace quvtest
