/*
 * Looks up one entry of a package header through ObrPkgHeader. It checks the header, then the
 * entry table, finds the first entry with the given id and copies its index, id, offset and size
 * into the caller's record. Bit 31 of flags 1, flags 2 and the presence of the marker entry then
 * choose the result code.
 */
#include "pyrk/base/quv_qon_drm_content.h"

#include <cstring>

#include "pyrk/base/obr_pkg_header.h"

int quvQonDrmContentGetEntryInfo(QuvQonDrmContentEntryInfo* out, unsigned entryId,
                                 const unsigned char* header, unsigned length) {
  if (!out || !header) return kQuvQonDrmErrNull;
  obr::ObrPkgHeader h(header, length);
  int rc = h.check();
  // The table is checked only when the header passed, so a header that fails check() reports that
  // check's code.
  if (rc == 0) rc = h.checkEntryTable();
  if (rc != 0) return rc;
  uint32_t index = 0;
  if (!h.findEntry(entryId, index)) return kQuvQonDrmErrNoEntry;
  obr::ObrPkgHeader::Entry e = h.entry(index);
  std::memset(out, 0, sizeof *out);
  out->index = index;
  out->id = e.id;
  out->m_offset = e.offset;
  out->m_size = e.size;
  // The record is already filled here, so a refused result still gives the caller the entry's
  // index and location.
  if (!(e.flags1 & kQuvQonDrmEntryRefusedFlag)) return 0;
  // The entry's data cannot be used. Which refusal it is depends on its flags 2 and on the
  // marker entry.
  if (((e.flags2 >> 12) & 0xF) != 3) return kQuvQonDrmErrEntryRefused;
  uint32_t marker = 0;
  return h.findEntry(kQuvQonDrmEntryMarkerId, marker) ? kQuvQonDrmErrEntryRefused
                                                       : kQuvQonDrmErrNoEntry;
}
