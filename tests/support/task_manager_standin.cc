#include "tests/support/task_manager_standin.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/path.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/tasks/obr_task.h"

namespace quvtest {

TaskManagerStandIn::TaskManagerStandIn(obr::ObrTaskEventBroadcaster* broadcaster)
    : m_ownBroadcaster(broadcaster == nullptr),
      m_broadcaster(broadcaster ? broadcaster : new obr::ObrTaskEventBroadcaster()),
      m_factory(*m_broadcaster),
      m_downloadExecutor(m_downloadQueue, m_tesvinQueue, m_factory),
      m_uploadExecutor(m_uploadQueue),
      m_dispatcher(m_downloadExecutor, m_uploadExecutor) {
  m_downloadQueue.addListener(*this);
  m_tesvinQueue.addListener(*this);
  m_uploadQueue.addListener(*this);
}

TaskManagerStandIn::~TaskManagerStandIn() {
  Shutdown();
  ReleaseAll();
  if (m_ownBroadcaster) delete m_broadcaster;
}

int TaskManagerStandIn::RestoreAtStartup() {
  std::vector<int> ids;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator(platform::ResolvePath("/user/pyrk/task"), ec)) {
    std::string name = entry.path().filename().string();
    char* end = nullptr;
    unsigned long id = std::strtoul(name.c_str(), &end, 16);
    if (name.size() == 8 && *end == '\0' && entry.is_directory()) ids.push_back(int(id));
  }
  std::sort(ids.begin(), ids.end());
  int queued = 0;
  for (int id : ids) {
    bool autoDelete = false;
    if (obr::ObrParamExtraction::get(id, obr::kObrParamAutoDelete, autoDelete, false) == 0 &&
        autoDelete) {
      continue;
    }
    obr::ObrTask* task = nullptr;
    if (m_factory.RestoreTask(id, task, true) != 0) continue;
    if (task->getState() == QUV_PYRK_TASK_STATE_RUNNING) {
      task->setState(QUV_PYRK_TASK_STATE_WAITING);
    }
    if (m_dispatcher.Invoke(*task) != 0) {
      task->Release();
      continue;
    }
    ++queued;
  }
  return queued;
}

int TaskManagerStandIn::Startup() {
  int rc = m_downloadExecutor.Startup();
  if (rc < 0) return rc;
  return m_uploadExecutor.Startup();
}

void TaskManagerStandIn::Shutdown() {
  m_downloadExecutor.Shutdown();
  m_uploadExecutor.Shutdown();
}

int TaskManagerStandIn::Dispatch(obr::ObrTask* task) {
  int rc = m_dispatcher.Invoke(*task);
  if (rc < 0) {
    m_factory.DeleteTaskFolder(task->getTaskId());
    task->Release();
  }
  return rc;
}

void TaskManagerStandIn::ReleaseAll() {
  obr::ObrTaskList tasks;
  m_downloadExecutor.Remove(tasks);
  m_uploadExecutor.Remove(tasks);
  for (obr::ObrTask* task : tasks) {
    m_downloadExecutor.WaitForWorkerDone(*task);
    m_uploadExecutor.WaitForWorkerDone(*task);
    task->Release();
  }
}

void TaskManagerStandIn::insertedTask(const obr::ObrTask& task) {
  m_broadcaster->Broadcast(QUV_PYRK_TASK_EVENT_ADDED, task.getTaskId(), task.getParam());
}

void TaskManagerStandIn::deletedTask(const obr::ObrTask& task) {
  m_broadcaster->Broadcast(QUV_PYRK_TASK_EVENT_REMOVED, task.getTaskId(), task.getParam());
}

RunEndWatch::RunEndWatch(obr::ObrTaskEventBroadcaster& broadcaster) : m_broadcaster(broadcaster) {
  m_broadcaster.AddListener(&RunEndWatch::Heard, this);
}

RunEndWatch::~RunEndWatch() {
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
