// The part of a chunk-transfer context that both acts installing a package in chunks share: the
// source and package file handed through, the chunk table's micro-chunks, and the installed-block
// marks, which reach the bitmap only after the package file's data is synced.
#pragma once

#include <cstdint>

#include "pyrk/acts/obr_tesvin_bitmap.h"
#include "pyrk/acts/obr_tesvin_context.h"
#include "pyrk/base/obr_allocator.h"

namespace obr {

class ObrTesvinChunkResolver;

class ObrTesvinFileContext : public IObrTesvinContext {
 public:
  ObrTesvinFileContext(ObrReader& reader, IObrOutputStream& writer,
                       const ObrTesvinChunkResolver& resolver, ObrTesvinBitmap& bitmap,
                       const obrstring& path);
  // Marks still pending (a chunk that failed part way) go to disk after their bytes; the
  // enabler's own commit then finds nothing new. Nothing for a context without a file, or for
  // one that made its last store itself (m_flushWhenGone false).
  ~ObrTesvinFileContext() override;
  ObrTesvinFileContext(const ObrTesvinFileContext&) = delete;
  ObrTesvinFileContext& operator=(const ObrTesvinFileContext&) = delete;

  ObrReader& GetReader() const override { return m_reader; }
  IObrOutputStream& GetWriter() const override { return m_writer; }
  int GetMicroChunkList(uint16_t chunkId, obrvector<ObrTesvinMchunk>& out) const override;
  // The inner list of a nested table; empty otherwise.
  int GetInnerMicroChunkList(uint16_t chunkId, obrvector<ObrTesvinMchunk>& out) const override;
  int InitializeHash(uint16_t) override { return 0; }
  int CalculateHash(const void*, uint64_t) override { return 0; }
  bool IsBlockInstalled(uint64_t offset, uint64_t size) const override;
  // The package file's data is synced before any commit of the marks.
  int EnableBlock(uint64_t offset, uint64_t size) override;
  int Flush() override;

  // fdatasync of the file at path ("datasync"), through a descriptor of its own: a shared output
  // stream may stand at another file by now, and a sync concerns the file, not the descriptor.
  // 0 or the error.
  static int SyncData(const obrstring& path);

 protected:
  // Bytes installed and in all over the chunks of the state's to-do list, with the given loci.
  int ReflectProgressOf(const ObrTesvinState& state, const obrvector<int8_t>& loci, uint64_t& done,
                        uint64_t& total) const;

  ObrReader& m_reader;
  IObrOutputStream& m_writer;
  const ObrTesvinChunkResolver& m_resolver;
  ObrTesvinBitmap& m_bitmap;
  mutable ObrTesvinBitmapEnabler m_enabler;
  const obrstring& m_path;
  bool m_flushWhenGone = true;
};

}  // namespace obr
