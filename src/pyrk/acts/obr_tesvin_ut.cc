/*
 * Holds the out-of-line helpers: the scenario lookup, the micro-chunk length sum, and four debug
 * dumps that print each list through platform::Printf. Every one takes its inputs by const
 * reference and touches no other state.
 */
#include "pyrk/acts/obr_tesvin_ut.h"

#include "platform/log.h"
#include "pyrk/acts/obr_tesvin_chunk_resolver.h"
#include "pyrk/tasks/obr_task_cnv.h"

namespace obr {

int ObrTesvinUT::GetScenarioId(const obrstring& label, const ObrTesvinChunkResolver& resolver,
                               uint16_t& scenarioId) {
  // An empty label never reaches the label table or the number conversion.
  if (label.empty()) return resolver.getDefaultScenarioId(scenarioId);
  // A known label wins over its numeric reading; only an unknown label is converted.
  if (resolver.findScenarioIdByLabel(label, scenarioId) == 0) return 0;
  // The conversion result is cut to 16 bits, so a result of 70000 becomes 4464; the return stays 0
  // whatever the text held.
  scenarioId = uint16_t(ObrTaskValueCnv::cnvString2Val_int32(label));
  return 0;
}

uint64_t ObrTesvinUT::SumLength(const obrvector<ObrTesvinMchunk>& mchunks) {
  uint64_t sum = 0;
  for (const ObrTesvinMchunk& m : mchunks) sum += m.length;
  return sum;
}

void ObrTesvinUT::dump(const obrvector<QuvTesvinToDo>& todo) {
  // size_t is cast to unsigned long to match %lu.
  platform::Printf("===== ObrTesvinToDoList (size=%lu) ====\n", (unsigned long)todo.size());
  for (size_t i = 0; i < todo.size(); ++i) {
    platform::Printf(" +- todo[%d] : id=%d, locus=%d\n", int(i), int(todo[i].chunkId),
                     int(todo[i].locus));
  }
  platform::Printf("===== ObrTesvinToDoList (end) ====\n");
}

void ObrTesvinUT::dump(const obrvector<ObrTesvinChunk>& chunks) {
  platform::Printf("===== ObrTesvinChunkList (size=%lu) ====\n", (unsigned long)chunks.size());
  for (size_t i = 0; i < chunks.size(); ++i) {
    const ObrTesvinChunk& c = chunks[i];
    platform::Printf(" +- chunk[%d] : id=%d, valid=%s, language=0x%016lX, reqLocus=%d\n", int(i),
                     int(c.id), c.valid ? "1" : "0", (unsigned long)c.language, int(c.reqLocus));
  }
  platform::Printf("===== ObrTesvinChunkList (end) ====\n");
}

void ObrTesvinUT::dump(const obrvector<int8_t>& loci) {
  platform::Printf("===== ObrTesvinLocusList (size=%lu) ====\n", (unsigned long)loci.size());
  for (size_t i = 0; i < loci.size(); ++i) {
    // The position in the list is printed both as the status index and as the id.
    platform::Printf(" +- status[%d] : id=%d, locus=%d\n", int(i), int(i), int(loci[i]));
  }
  platform::Printf("===== ObrTesvinLocusList (end) ====\n");
}

void ObrTesvinUT::dump(const obrvector<ObrTesvinMchunk>& mchunks) {
  platform::Printf("===== ObrTesvinMChunkList (size=%lu) ====\n", (unsigned long)mchunks.size());
  for (const ObrTesvinMchunk& m : mchunks) {
    // Offsets and lengths are padded with spaces to 16 hex digits, since there is no zero flag;
    // the chunk dump's language mask is zero-padded.
    platform::Printf(" +- mchunk[%4u] : image_no=%u, offset=0x%16lx, length=0x%16lx\n",
                     unsigned(m.id), unsigned(m.image_no), (unsigned long)m.offset,
                     (unsigned long)m.length);
  }
  platform::Printf("===== ObrTesvinMChunkList (end) ====\n");
}

}  // namespace obr
