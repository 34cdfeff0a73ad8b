/*
 * Does the task manager's start-up work for tests. Publish sets the static instance under the
 * service lock. RestoreAtStartup scans the task folder, restores each stored task in ascending id
 * order and hands it to the manager's dispatcher, counting those queued.
 */
#include "tests/support/task_manager_standin.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/path.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/base/obr_param_key.h"
#include "pyrk/service/obr_task_manager.h"
#include "pyrk/tasks/obr_task.h"

namespace quvtest {

void TaskManagerStandIn::Publish(obr::ObrTaskManager* manager) {
  mox::thread::ScopedLock<mox::thread::RMutex> lock(obr::ObrTaskManager::serviceLock());
  obr::ObrTaskManager::m_instance = manager;
}

int TaskManagerStandIn::RestoreAtStartup(obr::ObrTaskManager& manager) {
  std::vector<int> ids;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator(platform::ResolvePath("/user/pyrk/task"), ec)) {
    std::string name = entry.path().filename().string();
    char* end = nullptr;
    unsigned long id = std::strtoul(name.c_str(), &end, 16);
    // Only directories named by exactly 8 hex digits count: "0000001a" gives 26, while "1a",
    // "0000001g" or a plain file is skipped.
    if (name.size() == 8 && *end == '\0' && entry.is_directory()) ids.push_back(int(id));
  }
  std::sort(ids.begin(), ids.end());
  int queued = 0;
  for (int id : ids) {
    bool autoDelete = false;
    // Skipped only when the flag is read and true; a failed read counts as not set.
    if (obr::ObrParamExtraction::get(id, obr::kObrParamAutoDelete, autoDelete, false) == 0 &&
        autoDelete) {
      continue;
    }
    obr::ObrTask* task = nullptr;
    if (obr::restoreTask(manager.factory(), id, task) != 0) continue;
    // The counter is raised even when the dispatcher then refuses the task.
    manager.raisePriorityCounter(task->getPriority());
    if (manager.dispatcher().Invoke(*task) != 0) {
      task->Release();
      continue;
    }
    ++queued;
  }
  return queued;
}

}  // namespace quvtest
