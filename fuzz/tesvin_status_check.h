// What the fuzz targets of the progressive-install status document share: a chunk table of
// `count` valid chunks, and the check that the reader's results stay inside it (one locus per
// chunk, each 0, 2 or 3; to-do entries naming chunks of the table, no more of them than there
// are chunks), whatever the parse answered.
#pragma once

#include <cstdlib>

#include "pyrk/acts/obr_tesvin_status_xml_doc.h"

namespace quvfuzz {

inline obr::obrvector<obr::ObrTesvinChunk> StatusChunks(unsigned count) {
  obr::obrvector<obr::ObrTesvinChunk> chunks(count);
  for (unsigned i = 0; i < count; ++i) {
    chunks[i].id = uint16_t(i);
    chunks[i].valid = true;
    chunks[i].language = ~0ULL;
  }
  return chunks;
}

inline void CheckStatusResults(const obr::ObrTesvinStatusXmlDocHandler& handler, unsigned count) {
  auto check = [](bool condition) {
    if (!condition) __builtin_trap();
  };
  obr::obrvector<int8_t> loci;
  handler.getLoci(loci);
  check(loci.size() == count);
  for (int8_t l : loci) check(l == 0 || l == 2 || l == 3);
  obr::obrvector<QuvTesvinToDo> todo;
  handler.getToDoList(todo);
  check(todo.size() <= count);
  for (const QuvTesvinToDo& e : todo) {
    check(e.chunkId < count && e.pad == 0);
    check(e.locus == 0 || e.locus == 2 || e.locus == 3);
  }
}

}  // namespace quvfuzz
