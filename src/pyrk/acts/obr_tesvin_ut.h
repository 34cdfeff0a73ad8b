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

namespace obr {

struct ObrTesvinChunk;
struct ObrTesvinMchunk;
class ObrTesvinChunkResolver;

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

  // Each prints a header line, one line per element and an end line to standard output.
  static void dump(const obrvector<QuvTesvinToDo>& todo);
  static void dump(const obrvector<ObrTesvinChunk>& chunks);
  static void dump(const obrvector<int8_t>& loci);
  static void dump(const obrvector<ObrTesvinMchunk>& mchunks);
};

}  // namespace obr
