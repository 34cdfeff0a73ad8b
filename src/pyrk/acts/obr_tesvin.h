// The Tesvin engine: the progressive-install state of one content (chunk loci, to-do list,
// language mask, install speed) behind its own lock. A running Tesvin act links its engine into
// its task (ObrTaskTesvin::linkTesvin), and the task manager's Tesvin operations reach it through
// the task's forwarders. These are the operations the forwarders call; the engine itself is
// the acts' (a concrete engine derives from this class).
#pragma once

#include <cstdint>

#include "pyrk/base/obr_allocator.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_tesvin_todo.h"

namespace obr {

class ObrTesvin : public ObrHeapObj {
 public:
  virtual ~ObrTesvin() = default;

  // One locus per chunk id.
  virtual int getLocus(const obrvector<uint16_t>& chunkIds, obrvector<int8_t>& loci) = 0;
  virtual int setTodoList(const obrvector<QuvTesvinToDo>& todo) = 0;
  virtual int getTodoList(obrvector<QuvTesvinToDo>& todo, unsigned maxCount) = 0;
  virtual int prefetch(const obrvector<uint16_t>& chunkIds, int8_t locus) = 0;
  virtual int getEta(const obrvector<uint16_t>& chunkIds, long long& seconds) = 0;
  virtual int GetTransferStatus(const obrvector<uint16_t>& chunkIds,
                                unsigned long long& transferred, unsigned long long& total) = 0;
  virtual int setLanguageMask(unsigned long long mask) = 0;
  virtual int getLanguageMask(unsigned long long& mask) = 0;
  virtual int setInstallSpeed(int speed) = 0;
  virtual int getInstallSpeed(int& speed) = 0;
  virtual int snapshot(const char* folder) = 0;
  virtual int snapshotByFilename(const char* name) = 0;
  virtual int RequestNextChunks(unsigned count, unsigned& requested) = 0;

  int requestNextChunk() {
    unsigned requested = 0;
    return RequestNextChunks(1, requested);
  }
};

}  // namespace obr
