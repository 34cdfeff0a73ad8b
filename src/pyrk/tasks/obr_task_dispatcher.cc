/*
 * Routes each task to the executor that serves its kind by double dispatch: Invoke calls the
 * task's Accept, which calls back the Visit overload for the task's concrete class, and that
 * overload adds the task to an executor and returns its result.
 */
#include "pyrk/tasks/obr_task_dispatcher.h"

#include "pyrk/tasks/obr_task.h"
#include "pyrk/tasks/obr_task_download_executor.h"
#include "pyrk/tasks/obr_task_upload_executor.h"

namespace obr {

ObrTaskDispatcher::ObrTaskDispatcher(ObrTaskDownloadExecutor& downloadExecutor,
                                     ObrTaskUploadExecutor& uploadExecutor)
    : m_downloadExecutor(downloadExecutor), m_uploadExecutor(uploadExecutor) {}

ObrTaskDispatcher::~ObrTaskDispatcher() = default;

int ObrTaskDispatcher::Invoke(ObrTask& task) {
  return task.Accept(*this);
}

int ObrTaskDispatcher::Visit(ObrTaskDownload& task) {
  return m_downloadExecutor.AddTask(task);
}

int ObrTaskDispatcher::Visit(ObrTaskUpload& task) {
  return m_uploadExecutor.AddTask(task);
}

// Tesvin tasks go to the download executor too, which files them in its own Tesvin queue.
int ObrTaskDispatcher::Visit(ObrTaskTesvin& task) {
  return m_downloadExecutor.AddTask(task);
}

}  // namespace obr
