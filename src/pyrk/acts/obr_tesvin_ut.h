// Helpers of progressive installs that several parts of the engine share: languages as bits of a
// 64-bit mask, a scenario label read as a scenario id, the summed length of micro-chunks, and
// debug dumps of the engine's lists. Stateless; they run on the caller's thread.
//
// The language helpers stay in this header: the task factory, which sits below the acts, takes a
// new Tesvin task's language mask from getSystemLanguageBit.
#pragma once

#include <cstdint>

#include "pyrk/base/obr_allocator.h"
#include "pyrk/base/obr_tesvin_todo.h"
#include "pyrk/base/obr_ut.h"

namespace mox::common::cancel_obj {
class CancelObj;
}

namespace obr {

struct ObrTesvinChunk;
struct ObrTesvinMchunk;
struct ObrTaskProgressEx;
class ObrBuffer;
class ObrTesvinBitmap;
class ObrTesvinChunkResolver;
class ObrTesvinState;
class IObrTaskProgressListener;
class IObrTesvinContext;

class ObrTesvinUT {
 public:
  // Language n is bit (63 - n): language 0 the most significant bit. 0 for a language that,
  // taken as unsigned, is above 63 (a negative one included).
  static uint64_t getLanguageBit(int32_t language) {
    constexpr uint32_t kLastLanguage = 63;
    if (uint32_t(language) > kLastLanguage) return 0;
    return uint64_t(1) << (kLastLanguage - uint32_t(language));
  }
  // The mask of the system language; a failed registry read (a negative result) gives 0.
  static uint64_t getSystemLanguageBit() { return getLanguageBit(ObrUT::getSystemLanguage()); }

  // An empty label gives the table's default scenario (with getDefaultScenarioId's result);
  // otherwise the label's leading decimal digits, cut to 16 bits (no digits: 0), and 0. The id
  // is not checked here: the scenario query that takes it refuses a bad one.
  static int GetScenarioId(const obrstring& label, const ObrTesvinChunkResolver& resolver,
                           uint16_t& scenarioId);
  // The sum of the lengths (64-bit, wrapping); 0 for an empty list.
  static uint64_t SumLength(const obrvector<ObrTesvinMchunk>& mchunks);

  // The transfer unit and the unit of the installed-block bitmap.
  static constexpr uint64_t kBlockSize = 65536;

  // Moves one chunk of the package from the context's source into its package file, block by
  // block, skipping installed blocks: a run of missing blocks is one positioned read, then
  // sequential reads. Cancellation and TrySuspend are polled before every micro-chunk and every
  // block (both flush first). 0 when the chunk is complete (flushed, then SetDone); else
  // kObrErrNoMemory (buffer), kObrErrCanceled, kObrErrNoAct (a micro-chunk off the block grid),
  // kObrErrBadBitmapFile (a short block), or the reader's, writer's or context's code.
  static int TransferChunk(const QuvTesvinToDo& entry,
                           const mox::common::cancel_obj::CancelObj& cancel, ObrBuffer& buffer,
                           IObrTesvinContext& context, ObrTaskProgressEx& progress,
                           IObrTaskProgressListener& listener);
  // Works off the state's to-do list (PeekToDo, then setLocusValue per chunk). 0, or the first
  // failure (then no TransferEnded).
  static int DoTesvin(ObrTesvinState& state, const mox::common::cancel_obj::CancelObj& cancel,
                      IObrTesvinContext& context, IObrTaskProgressListener& listener);
  // The same with each entry moved through the base context, then the patch context; their two
  // progress records (items 0 and 1 of 2) carry one running total.
  static int DoTesvin(ObrTesvinState& state, const mox::common::cancel_obj::CancelObj& cancel,
                      IObrTesvinContext& base, IObrTesvinContext& patch,
                      IObrTaskProgressListener& listener);

  // Bytes installed (done) and bytes in all (total) over the blocks of the chunks' micro-chunks;
  // a block shared by several counts once. The resolver's error leaves the outputs untouched.
  static int ReflectProgress(const obrvector<uint16_t>& chunkIds,
                             const ObrTesvinChunkResolver& resolver, ObrTesvinBitmap& bitmap,
                             uint64_t& done, uint64_t& total);
  // Over the to-do entries' chunk ids (the status list is not used).
  static int ReflectProgress(const obrvector<QuvTesvinToDo>& todo,
                             const ObrTesvinChunkResolver& resolver,
                             const obrvector<int8_t>& chunkStatus, ObrTesvinBitmap& bitmap,
                             uint64_t& done, uint64_t& total);
  // Over those of the chunk ids that the to-do list names (its loci play no part).
  static int ReflectProgress(const obrvector<uint16_t>& chunkIds,
                             const obrvector<QuvTesvinToDo>& todo,
                             const ObrTesvinChunkResolver& resolver, ObrTesvinBitmap& bitmap,
                             uint64_t& done, uint64_t& total);

  // Each prints a header line, one line per element and an end line to standard output.
  static void dump(const obrvector<QuvTesvinToDo>& todo);
  static void dump(const obrvector<ObrTesvinChunk>& chunks);
  static void dump(const obrvector<int8_t>& loci);
  static void dump(const obrvector<ObrTesvinMchunk>& mchunks);

 private:
  static int WorkOff(ObrTesvinState& state, const mox::common::cancel_obj::CancelObj& cancel,
                     IObrTesvinContext* const* contexts, ObrTaskProgressEx* records, unsigned count,
                     IObrTaskProgressListener& listener);
};

}  // namespace obr
