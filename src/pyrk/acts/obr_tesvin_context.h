// What the chunk transfer loops (ObrTesvinUT::TransferChunk, DoTesvin) need of an act for one
// package file: the source, the package file, the chunk table, the installed-block bitmap and
// the act's bookkeeping. The loops touch no file, bitmap or parameter themselves.
//
// Results are 0 (or positive) for success, else a negative code, which ends the chunk.
#pragma once

#include <cstdint>

#include "pyrk/base/obr_allocator.h"

namespace obr {

class ObrReader;
class IObrOutputStream;
class ObrTesvinState;
struct ObrTesvinMchunk;

class IObrTesvinContext {
 public:
  virtual ~IObrTesvinContext() = default;

  // The source: a positioned readOffset for the first block of a run, sequential reads after.
  virtual ObrReader& GetReader() const = 0;
  // The package file: SeekSet before the first block of a run, Write for every block.
  virtual IObrOutputStream& GetWriter() const = 0;
  // Bytes installed and bytes in all over the chunks of the state's current work.
  virtual int ReflectProgress(const ObrTesvinState& state, uint64_t& done,
                              uint64_t& total) const = 0;
  // The chunk is written and flushed: record it at that locus.
  virtual int SetDone(uint16_t chunkId, int8_t locus, const obrvector<ObrTesvinMchunk>& mchunks,
                      const obrvector<ObrTesvinMchunk>& innerMchunks) = 0;
  // The chunk's byte ranges in table order, and its inner micro-chunks (only handed to SetDone).
  virtual int GetMicroChunkList(uint16_t chunkId, obrvector<ObrTesvinMchunk>& out) const = 0;
  virtual int GetInnerMicroChunkList(uint16_t chunkId, obrvector<ObrTesvinMchunk>& out) const = 0;
  // A micro-chunk begins; then every block read in sequence (never the first of a run).
  virtual int InitializeHash(uint16_t mchunkId) = 0;
  virtual int CalculateHash(const void* data, uint64_t size) = 0;
  // An installed block is skipped.
  virtual bool IsBlockInstalled(uint64_t offset, uint64_t size) const = 0;
  // The block is written: mark it installed.
  virtual int EnableBlock(uint64_t offset, uint64_t size) = 0;
  // Make the marks and the bookkeeping durable.
  virtual int Flush() = 0;
  // 0 to go on; a negative result stops the chunk (after a Flush) with that result.
  virtual int TrySuspend() = 0;
};

}  // namespace obr
