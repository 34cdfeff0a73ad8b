// Hands a new or restored task to the executor that serves its kind: downloads and Tesvin tasks
// to the download executor (each into its own queue), uploads to the upload executor.
#pragma once

#include "pyrk/tasks/obr_task_listener.h"

namespace obr {

class ObrTask;
class ObrTaskDownloadExecutor;
class ObrTaskUploadExecutor;

class ObrTaskDispatcher : public IObrTaskVisitor {
 public:
  ObrTaskDispatcher(ObrTaskDownloadExecutor& downloadExecutor,
                    ObrTaskUploadExecutor& uploadExecutor);
  ~ObrTaskDispatcher() override;

  // 0, or the queue's refusal (kObrErrQueueRefused): the task is then in no queue.
  int Invoke(ObrTask& task);

  int Visit(ObrTaskDownload& task) override;
  int Visit(ObrTaskUpload& task) override;
  int Visit(ObrTaskTesvin& task) override;

 private:
  ObrTaskDownloadExecutor& m_downloadExecutor;
  ObrTaskUploadExecutor& m_uploadExecutor;
};

}  // namespace obr
