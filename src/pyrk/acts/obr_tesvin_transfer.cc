// The chunk transfer loops and the progress over chunk sets (ObrTesvinUT).
#include <cstring>

#include "mox/cancel.h"
#include "pyrk/acts/obr_tesvin_bitmap.h"
#include "pyrk/acts/obr_tesvin_chunk_resolver.h"
#include "pyrk/acts/obr_tesvin_context.h"
#include "pyrk/acts/obr_tesvin_state.h"
#include "pyrk/acts/obr_tesvin_ut.h"
#include "pyrk/base/obr_buffer.h"
#include "pyrk/base/obr_output_stream.h"
#include "pyrk/base/obr_reader.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/tasks/obr_task_listener.h"

namespace obr {

namespace {

// Every transfer step moves exactly this many bytes, so micro-chunk offsets and lengths must be
// multiples of it; TransferChunk checks this before any block of a micro-chunk moves.
constexpr uint64_t kBlock = ObrTesvinUT::kBlockSize;

// Between blocks: a suspension or a cancellation stops the chunk after a Flush.
int Poll(const mox::common::cancel_obj::CancelObj& cancel, IObrTesvinContext& context) {
  // Suspension is tried before cancellation. Either way the context is flushed first, so blocks
  // already written reach storage before the error propagates.
  int rc = context.TrySuspend();
  if (rc < 0) {
    context.Flush();
    return rc;
  }
  if (cancel.IsCanceled()) {
    context.Flush();
    return kObrErrCanceled;
  }
  return kObrOk;
}

// Moves the missing blocks of one micro-chunk.
int TransferMchunk(const ObrTesvinMchunk& m, const mox::common::cancel_obj::CancelObj& cancel,
                   ObrBuffer& buffer, IObrTesvinContext& context, ObrTaskProgressEx& progress,
                   IObrTaskProgressListener& listener) {
  ObrReader& reader = context.GetReader();
  IObrOutputStream& writer = context.GetWriter();
  uint64_t offset = m.offset;
  uint64_t remaining = m.length;
  bool inRun = false;  // the reader and the writer stand at offset
  while (remaining > 0) {
    int rc = Poll(cancel, context);
    if (rc < 0) return rc;
    if (context.IsBlockInstalled(offset, kBlock)) {
      offset += kBlock;
      remaining -= kBlock;
      inRun = false;
      continue;
    }
    uint64_t n = 0;
    // At the start of a micro-chunk, or after a skipped block, the read is positioned and the
    // writer seeks. Inside a run, the previous read and write already ended at offset, so plain
    // sequential calls follow.
    if (!inRun) {
      rc = reader.readOffset(buffer.begin(), kBlock, int64_t(offset), &n);
      if (rc < 0) return rc;
      // A short read means the source holds less than the micro-chunk promises; the block is
      // returned on before any of it is written.
      if (n < kBlock) return kObrErrBadBitmapFile;
      rc = writer.SeekSet((long long)offset);
      if (rc < 0) return rc;
      rc = writer.Write(buffer.begin(), kBlock);
      if (rc < 0) return rc;
    } else {
      rc = reader.read(buffer.begin(), kBlock, &n);
      if (rc < 0) return rc;
      if (n < kBlock) return kObrErrBadBitmapFile;
      rc = writer.Write(buffer.begin(), kBlock);
      if (rc < 0) return rc;
      rc = context.CalculateHash(buffer.begin(), kBlock);
      if (rc < 0) return rc;
    }
    // The block is marked installed only after its write succeeded, so a failed write leaves it
    // counted as missing.
    rc = context.EnableBlock(offset, kBlock);
    if (rc < 0) return rc;
    // transferred counts this context's bytes, and transferredTotal the running total shared with
    // the other contexts' records (see WorkOff). The listener hears after every block.
    progress.transferred += kBlock;
    progress.transferredTotal += kBlock;
    listener.TransferProgressed(progress);
    offset += kBlock;
    remaining -= kBlock;
    // Example: a 0x30000-byte micro-chunk whose middle block is installed. Block 0 is positioned,
    // block 1 is skipped, and block 2 is positioned again because the skip cleared inRun.
    inRun = true;
  }
  return kObrOk;
}

int MakeBuffer(ObrBuffer& buffer) {
  // A buffer that already holds a block is reused as is, so WorkOff's one buffer serves every
  // chunk and context.
  if (buffer.size() >= kBlock) return kObrOk;
  return buffer.resize(unsigned(kBlock)) < 0 ? kObrErrNoMemory : kObrOk;
}

// This is a linear scan per call, so filtering n ids against m entries costs n times m
// comparisons.
bool InToDo(uint16_t id, const obrvector<QuvTesvinToDo>& todo) {
  for (const QuvTesvinToDo& e : todo) {
    if (e.chunkId == id) return true;
  }
  return false;
}

}  // namespace

// Each entry moves through every context in turn; the records carry one running total.
int ObrTesvinUT::WorkOff(ObrTesvinState& state, const mox::common::cancel_obj::CancelObj& cancel,
                         IObrTesvinContext* const* contexts, ObrTaskProgressEx* records,
                         unsigned count, IObrTaskProgressListener& listener) {
  // Every record hears TransferStarted before any byte moves, even when the to-do list turns out
  // to be empty.
  for (unsigned i = 0; i < count; ++i) listener.TransferStarted(records[i]);
  ObrBuffer buffer;
  if (MakeBuffer(buffer) < 0) return kObrErrNoMemory;
  QuvTesvinToDo entry{};
  // The loop ends only when PeekToDo returns false. Each entry it yields is moved through all
  // contexts before its locus is stored.
  while (state.PeekToDo(entry)) {
    for (unsigned i = 0; i < count; ++i) {
      // Each later record starts its running total where the previous context left it. Example:
      // from 100, base moves 10 bytes to reach 110; patch starts at 110 and ends at 115.
      if (i > 0) records[i].transferredTotal = records[i - 1].transferredTotal;
      int rc = TransferChunk(entry, cancel, buffer, *contexts[i], records[i], listener);
      if (rc < 0) return rc;
    }
    // Carrying the last total back to record 0 makes the next entry's chain start from 115 rather
    // than from base's 110.
    records[0].transferredTotal = records[count - 1].transferredTotal;
    int rc = state.setLocusValue(entry.chunkId, entry.locus);
    if (rc < 0) return rc;
  }
  for (unsigned i = 0; i < count; ++i) listener.TransferEnded(records[i]);
  return kObrOk;
}

int ObrTesvinUT::TransferChunk(const QuvTesvinToDo& entry,
                               const mox::common::cancel_obj::CancelObj& cancel, ObrBuffer& buffer,
                               IObrTesvinContext& context, ObrTaskProgressEx& progress,
                               IObrTaskProgressListener& listener) {
  // The buffer is checked here as well because TransferChunk is public and may be called with an
  // empty buffer.
  if (MakeBuffer(buffer) < 0) return kObrErrNoMemory;
  if (cancel.IsCanceled()) {
    context.Flush();
    return kObrErrCanceled;
  }
  obrvector<ObrTesvinMchunk> mchunks;
  obrvector<ObrTesvinMchunk> inner;
  int rc = context.GetMicroChunkList(entry.chunkId, mchunks);
  if (rc < 0) return rc;
  rc = context.GetInnerMicroChunkList(entry.chunkId, inner);
  if (rc < 0) return rc;
  for (const ObrTesvinMchunk& m : mchunks) {
    rc = Poll(cancel, context);
    if (rc < 0) return rc;
    // The grid is checked per micro-chunk as it comes, so earlier micro-chunks of the list may
    // already be written when an off-grid one returns kObrErrNoAct.
    if (m.offset % kBlock != 0 || m.length % kBlock != 0) return kObrErrNoAct;
    rc = context.InitializeHash(m.id);
    if (rc < 0) return rc;
    rc = TransferMchunk(m, cancel, buffer, context, progress, listener);
    if (rc < 0) return rc;
  }
  rc = context.Flush();
  if (rc < 0) return rc;
  rc = context.SetDone(entry.chunkId, entry.locus, mchunks, inner);
  return rc < 0 ? rc : kObrOk;
}

int ObrTesvinUT::DoTesvin(ObrTesvinState& state, const mox::common::cancel_obj::CancelObj& cancel,
                          IObrTesvinContext& context, IObrTaskProgressListener& listener) {
  uint64_t done = 0, total = 0;
  int rc = context.ReflectProgress(state, done, total);
  if (rc < 0) return rc;
  IObrTesvinContext* contexts[] = {&context};
  ObrTaskProgressEx records[] = {{total, done, total, done, 0, 1}};
  return WorkOff(state, cancel, contexts, records, 1, listener);
}

int ObrTesvinUT::DoTesvin(ObrTesvinState& state, const mox::common::cancel_obj::CancelObj& cancel,
                          IObrTesvinContext& base, IObrTesvinContext& patch,
                          IObrTaskProgressListener& listener) {
  uint64_t baseDone = 0, baseTotal = 0, patchDone = 0, patchTotal = 0;
  int rc = base.ReflectProgress(state, baseDone, baseTotal);
  if (rc < 0) return rc;
  rc = patch.ReflectProgress(state, patchDone, patchTotal);
  if (rc < 0) return rc;
  // Example: base has 100 of 300 done and patch 50 of 200, so total is 500 and done is 150; both
  // records start their running total at 150.
  const uint64_t total = baseTotal + patchTotal;
  const uint64_t done = baseDone + patchDone;
  IObrTesvinContext* contexts[] = {&base, &patch};
  ObrTaskProgressEx records[] = {{baseTotal, baseDone, total, done, 0, 2},
                                 {patchTotal, patchDone, total, done, 1, 2}};
  return WorkOff(state, cancel, contexts, records, 2, listener);
}

int ObrTesvinUT::ReflectProgress(const obrvector<uint16_t>& chunkIds,
                                 const ObrTesvinChunkResolver& resolver, ObrTesvinBitmap& bitmap,
                                 uint64_t& done, uint64_t& total) {
  uint32_t blockSize = 0;
  uint64_t packageSize = 0;
  int rc = bitmap.GetBlockSize(blockSize);
  if (rc < 0) return rc;
  rc = bitmap.GetPackageSize(packageSize);
  if (rc < 0) return rc;
  uint64_t bytes = 0;
  rc = ObrTesvinBitmapBlock::CalcBitmapSize(packageSize, blockSize, bytes);
  if (rc < 0) return rc;
  // ObrBuffer sizes are unsigned, so a bitmap that does not fit in an unsigned cannot be held and
  // is reported as no memory.
  if (bytes > ~0u) return kObrErrNoMemory;
  ObrBuffer bits;
  if (bits.resize(unsigned(bytes)) < 0) return kObrErrNoMemory;
  std::memset(bits.begin(), 0, size_t(bytes));
  ObrTesvinBitmapBlock scratch;
  rc = scratch.Attach(bits.begin(), blockSize, packageSize);
  if (rc < 0) return rc;
  obrvector<ObrTesvinMchunk> mchunks;
  for (uint16_t id : chunkIds) {
    // The list is emptied per id so that it holds only this chunk's micro-chunks.
    mchunks.clear();
    rc = resolver.getMchunkList(id, mchunks);
    if (rc < 0) return rc;
    // A range the bitmap refuses (outside the package, off the grid) counts for nothing.
    for (const ObrTesvinMchunk& m : mchunks) (void)scratch.SetBits(m.offset, m.length);
  }
  uint64_t all = 0, installed = 0;
  // all counts the blocks that the chunks cover; the intersection counts those of them already
  // installed.
  rc = scratch.GetBits(all);
  if (rc < 0) return rc;
  rc = bitmap.GetIntersectedBits(scratch, installed);
  if (rc < 0) return rc;
  // Counts become bytes with the bitmap's own block size. Example: 3 covered blocks of 65536 with
  // 1 installed give total 196608 and done 65536.
  total = all * blockSize;
  done = installed * blockSize;
  return kObrOk;
}

int ObrTesvinUT::ReflectProgress(const obrvector<QuvTesvinToDo>& todo,
                                 const ObrTesvinChunkResolver& resolver, const obrvector<int8_t>&,
                                 ObrTesvinBitmap& bitmap, uint64_t& done, uint64_t& total) {
  obrvector<uint16_t> ids;
  ids.reserve(todo.size());
  // Duplicate chunk ids are harmless here, because marking a block twice still leaves one bit.
  for (const QuvTesvinToDo& e : todo) ids.push_back(e.chunkId);
  return ReflectProgress(ids, resolver, bitmap, done, total);
}

int ObrTesvinUT::ReflectProgress(const obrvector<uint16_t>& chunkIds,
                                 const obrvector<QuvTesvinToDo>& todo,
                                 const ObrTesvinChunkResolver& resolver, ObrTesvinBitmap& bitmap,
                                 uint64_t& done, uint64_t& total) {
  obrvector<uint16_t> ids;
  for (uint16_t id : chunkIds) {
    // The order of chunkIds is kept; ids that the to-do list does not name are dropped.
    if (InToDo(id, todo)) ids.push_back(id);
  }
  return ReflectProgress(ids, resolver, bitmap, done, total);
}

}  // namespace obr
