// The upload executor: one worker running the upload tasks of the upload queue.
#pragma once

#include "pyrk/tasks/obr_task_pooled_executor.h"

namespace obr {

class ObrTaskUpload;

class ObrTaskUploadExecutor : public ObrTaskPooledExecutor {
 public:
  static constexpr unsigned kWorkerCount = 1;

  explicit ObrTaskUploadExecutor(ObrTaskQueue& uploadQueue);
  ~ObrTaskUploadExecutor() override;

  // Into the upload queue: 0, or the queue's refusal.
  int AddTask(ObrTaskUpload& task);

 protected:
  bool fetchTask(ObrTask*& out) override;
  void forEach(const std::function<void(ObrTask*)>& fn) override;
  void forEach(const std::function<void(const ObrTask*)>& fn) const override;
  bool findIf(ObrTask*& out, const std::function<bool(ObrTask*)>& predicate) const override;
  void copy(ObrTaskList& out) const override;
  void copyIf(ObrTaskList& out, const std::function<bool(ObrTask*)>& predicate) const override;
  void remove(ObrTaskList& out) override;
  void removeIf(ObrTaskList& out, const std::function<bool(ObrTask*)>& predicate) override;
  ObrTaskQueue& queueOf(const ObrTask&) override { return m_uploadQueue; }

 private:
  ObrTaskQueue& m_uploadQueue;
};

}  // namespace obr
