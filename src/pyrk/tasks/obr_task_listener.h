// The interfaces around a task: who hears of its cancellation and run status, of the console's
// game events, of a running Tesvin task's suspension, of transfer progress, and the visitor that
// hands a task to the code for its kind. None owns what it is given.
#pragma once

#include <cstdint>

#include "pyrk/base/obr_allocator.h"

namespace obr {

class ObrTask;
class ObrTaskDownload;
class ObrTaskUpload;
class ObrTaskTesvin;

// Told by a task on the thread that cancels it or changes its run status, while the task class's
// listener mutex is held: a listener adds or removes no task listener from inside.
class IObrTaskListener {
 public:
  virtual ~IObrTaskListener() = default;
  virtual void TaskCancelled(const ObrTask& task) = 0;
  virtual void TaskRunStateChanged(const ObrTask& task) = 0;
};

// The console's game events, each with the title id of the game concerned.
class IObrGameListener {
 public:
  virtual ~IObrGameListener() = default;
  virtual void GameDiscInserted(const obrstring& titleId) = 0;
  virtual void GameDiscEjected(const obrstring& titleId) = 0;
  virtual void GameWillStart(const obrstring& titleId) = 0;
  virtual void GameStopped(const obrstring& titleId) = 0;
  virtual void GameSuspended(const obrstring& titleId) = 0;
  virtual void GameWillResume(const obrstring& titleId) = 0;
};

// Dispatch on a task's kind (ObrTask::Accept).
class IObrTaskVisitor {
 public:
  virtual ~IObrTaskVisitor() = default;
  virtual int Visit(ObrTaskDownload& task) = 0;
  virtual int Visit(ObrTaskUpload& task) = 0;
  virtual int Visit(ObrTaskTesvin& task) = 0;
};

// Progress of one transfer as the acts and readers pass it on. Bytes; the item index counts
// from 0.
struct ObrTaskProgressEx {
  uint64_t length;       // of the current item
  uint64_t transferred;  // of the current item
  uint64_t lengthTotal;
  uint64_t transferredTotal;
  uint32_t index;
  uint32_t count;
};

class IObrTaskProgressListener {
 public:
  virtual ~IObrTaskProgressListener() = default;
  virtual void TransferStarted(const ObrTaskProgressEx& progress) = 0;
  virtual void TransferProgressed(const ObrTaskProgressEx& progress) = 0;
  virtual void TransferEnded(const ObrTaskProgressEx& progress) = 0;
};

// Told by a Tesvin task when the task manager suspends, resumes or resets it, under the Tesvin
// task class's listener mutex.
class IObrTaskTesvinListener {
 public:
  virtual ~IObrTaskTesvinListener() = default;
  virtual void TaskTesvinSuspended() = 0;
  virtual void TaskTesvinResumed() = 0;
  virtual void TaskTesvinReset() = 0;
};

}  // namespace obr
