/*
 * Binds the pooled executor to the upload queue: its one worker fetches from that queue, and every
 * walk, copy and removal the base asks for is done on it.
 */
#include "pyrk/tasks/obr_task_upload_executor.h"

#include "pyrk/tasks/obr_task_upload.h"

namespace obr {

ObrTaskUploadExecutor::ObrTaskUploadExecutor(ObrTaskQueue& uploadQueue)
    : ObrTaskPooledExecutor(kWorkerCount), m_uploadQueue(uploadQueue) {}

ObrTaskUploadExecutor::~ObrTaskUploadExecutor() = default;

int ObrTaskUploadExecutor::AddTask(ObrTaskUpload& task) {
  return addTask(m_uploadQueue, task);
}

bool ObrTaskUploadExecutor::fetchTask(ObrTask*& out) {
  return m_uploadQueue.fetchTask(out);
}

void ObrTaskUploadExecutor::forEach(const std::function<void(ObrTask*)>& fn) {
  // Walks the queue's list without the queue mutex; the caller must hold the executor's recursive
  // mutex, under which every change to the list is made.
  for (ObrTask* task : m_uploadQueue.tasks()) fn(task);
}

void ObrTaskUploadExecutor::forEach(const std::function<void(const ObrTask*)>& fn) const {
  for (const ObrTask* task : m_uploadQueue.tasks()) fn(task);
}

bool ObrTaskUploadExecutor::findIf(ObrTask*& out,
                                   const std::function<bool(ObrTask*)>& predicate) const {
  return findIn(m_uploadQueue, out, predicate);
}

void ObrTaskUploadExecutor::copy(ObrTaskList& out) const {
  copyFrom(m_uploadQueue, out, nullptr);
}

void ObrTaskUploadExecutor::copyIf(ObrTaskList& out,
                                   const std::function<bool(ObrTask*)>& predicate) const {
  copyFrom(m_uploadQueue, out, predicate);
}

void ObrTaskUploadExecutor::remove(ObrTaskList& out) {
  // Moves every task out in id order. The queue announces nothing, so the caller notifies the
  // deletions.
  m_uploadQueue.deleteAllTask(out);
}

void ObrTaskUploadExecutor::removeIf(ObrTaskList& out,
                                     const std::function<bool(ObrTask*)>& predicate) {
  m_uploadQueue.deleteIfTaskExists(predicate, out);
}

}  // namespace obr
