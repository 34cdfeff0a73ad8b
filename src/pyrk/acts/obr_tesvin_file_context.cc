/*
 * Implements the file-backed transfer context. Micro-chunk lists come straight from the chunk
 * resolver, and inner lists only from a nested table. Block marks go through the bitmap enabler,
 * and any commit of them waits until the package file's data is synced through a descriptor opened
 * from m_path. Progress is computed from the state's to-do list by ObrTesvinUT::ReflectProgress.
 */
#include "pyrk/acts/obr_tesvin_file_context.h"

#include "core/quv_kernel.h"
#include "platform/durable.h"
#include "pyrk/acts/obr_tesvin_chunk_resolver.h"
#include "pyrk/acts/obr_tesvin_state.h"
#include "pyrk/acts/obr_tesvin_ut.h"
#include "pyrk/base/obr_reader.h"

namespace obr {

ObrTesvinFileContext::ObrTesvinFileContext(ObrReader& reader, IObrOutputStream& writer,
                                           const ObrTesvinChunkResolver& resolver,
                                           ObrTesvinBitmap& bitmap, const obrstring& path)
    : m_reader(reader),
      m_writer(writer),
      m_resolver(resolver),
      m_bitmap(bitmap),
      m_enabler(bitmap),
      m_path(path) {}

ObrTesvinFileContext::~ObrTesvinFileContext() {
  if (m_flushWhenGone && !m_path.empty()) Flush();
}

int ObrTesvinFileContext::ReflectProgressOf(const ObrTesvinState& state,
                                            const obrvector<int8_t>& loci, uint64_t& done,
                                            uint64_t& total) const {
  obrvector<QuvTesvinToDo> todo;
  // GetToDoList keeps every entry whose chunk applies (valid, and a language within the mask),
  // whatever its locus, so chunks already installed count toward both done and total.
  if (int rc = state.GetToDoList(todo); rc < 0) return rc;
  return ObrTesvinUT::ReflectProgress(todo, m_resolver, loci, m_bitmap, done, total);
}

int ObrTesvinFileContext::GetMicroChunkList(uint16_t chunkId,
                                            obrvector<ObrTesvinMchunk>& out) const {
  return m_resolver.getMchunkList(chunkId, out);
}

int ObrTesvinFileContext::GetInnerMicroChunkList(uint16_t chunkId,
                                                 obrvector<ObrTesvinMchunk>& out) const {
  if (m_resolver.IsNested()) return m_resolver.getInnerMchunkList(chunkId, out);
  // Without a nested table there are no inner micro-chunks: out is cleared and the call succeeds,
  // so SetDone receives an empty inner list.
  out.clear();
  return 0;
}

bool ObrTesvinFileContext::IsBlockInstalled(uint64_t offset, uint64_t size) const {
  return m_enabler.IsEnabledBlock(offset, size);
}

int ObrTesvinFileContext::EnableBlock(uint64_t offset, uint64_t size) {
  // The enabler commits on its own once enough is pending: the bytes go to disk first.
  if (m_enabler.WouldCommit(size)) {
    if (int rc = SyncData(m_path); rc < 0) return rc;
  }
  return m_enabler.EnableBlock(offset, size);
}

int ObrTesvinFileContext::Flush() {
  // Sync before the enabler commits, so that no mark reaches the bitmap for a block whose bytes
  // are not yet on disk.
  if (int rc = SyncData(m_path); rc < 0) return rc;
  return m_enabler.Flush();
}

int ObrTesvinFileContext::SyncData(const obrstring& path) {
  ObrFileReader file(nullptr);
  if (int rc = file.open(path.c_str(), 0); rc < 0) return rc;
  // A nonzero DataSync result is mapped by quvKernelError to the negative result returned.
  if (int e = platform::durable::DataSync(file.fd()); e != 0) return quvKernelError(e);
  return 0;
}

}  // namespace obr
