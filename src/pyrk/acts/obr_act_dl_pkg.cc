#include "pyrk/acts/obr_act_dl_pkg.h"

#include <algorithm>
#include <bitset>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

#include "core/quv_kernel.h"
#include "http/quv_http.h"
#include "platform/durable.h"
#include "pyrk/acts/obr_multipackage_reader.h"
#include "pyrk/acts/obr_piece_guard.h"
#include "pyrk/acts/obr_store_helper.h"
#include "pyrk/acts/obr_tesvin_chunk_resolver.h"
#include "pyrk/acts/obr_tesvin_ut.h"
#include "pyrk/base/obr_buffer.h"
#include "pyrk/base/obr_file_ut.h"
#include "pyrk/base/obr_http_reader.h"
#include "pyrk/base/obr_output_stream.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/base/obr_param_key.h"
#include "pyrk/base/obr_pkg_information.h"
#include "pyrk/base/obr_pkg_installer.h"
#include "pyrk/base/obr_qon_resolver.h"
#include "pyrk/base/obr_reader.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_ut.h"
#include "pyrk/service/obr_job_truncate.h"
#include "pyrk/tasks/obr_task_path_util.h"
#include "pyrk/tasks/obr_task_result.h"

namespace obr {
namespace {

constexpr int kSourceNetwork = 0;
constexpr int kSourceUsb = 2;
constexpr int kNoScenario = 1;  // key 127: no progressive install during the transfer

bool IsNetworkUrl(const obrstring& url) {
  return url.compare(0, 7, "http://") == 0 || url.compare(0, 8, "https://") == 0;
}

// The text as a JSON string, quotes included.
void AppendJsonString(const obrstring& text, obrstring& out) {
  out += '"';
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  out += '"';
}

// The manifest of a package in one piece, keys in ascending order.
obrstring SinglePieceManifest(uint64_t size, const obrstring& url) {
  char number[32];
  std::snprintf(number, sizeof number, "%" PRIu64, size);
  obrstring out = "{\"numberOfSplitFiles\":1,\"pieces\":[{\"fileOffset\":0,\"fileSize\":";
  out += number;
  out += ",\"url\":";
  AppendJsonString(url, out);
  out += "}]}";
  return out;
}

// The one place where the copy's progress meets the disk: the package bytes written so far
// synced, then the bitmap's marks for them committed; only then may an offset be stored, so no
// stored offset outruns its marked bytes. As the item's store helper's store, it marks the blocks
// below the synced offset only (the copy marks none itself), commits the bitmap and stores the
// keys, with the pieces' validators when a guard has them; as the progress updater's fence it
// syncs and commits before the updater stores.
class CopyFence : public ObrTaskProgressUpdater::Fence, public ObrStoreHelper::Store {
 public:
  CopyFence(const obrstring& path, ObrTesvinBitmap& bitmap, int taskId,
            const ObrTaskProgressEx& progress, const ObrPieceGuard* guard)
      : m_path(path),
        m_bitmap(bitmap),
        m_taskId(taskId),
        m_progress(progress),
        m_marked(progress.transferred),
        m_guard(guard) {}
  int BeforeStore() override {
    if (int rc = Sync(); rc < 0) return rc;
    return m_bitmap.commit();
  }
  int Sync() override { return ObrTesvinFileContext::SyncData(m_path); }
  // Every block below offset was written (or found installed) and synced.
  int Commit(uint64_t offset) override {
    if (offset > m_marked) {
      if (int rc = m_bitmap.enableBlock(m_marked, offset - m_marked); rc < 0) return rc;
      m_marked = offset;
    }
    if (int rc = m_bitmap.commit(); rc < 0) return rc;
    ObrTaskProgressEx progress = m_progress;
    progress.transferredTotal += offset - progress.transferred;
    progress.transferred = offset;
    int rc = m_guard ? storeProgress(m_taskId, progress, ObrParamItemValidator(progress.index),
                                     m_guard->Stored())
                     : storeProgress(m_taskId, progress);
    return rc < 0 ? rc : 0;
  }

 private:
  const obrstring& m_path;
  ObrTesvinBitmap& m_bitmap;
  const int m_taskId;
  const ObrTaskProgressEx m_progress;  // where the item resumed
  uint64_t m_marked;                   // blocks below are marked
  const ObrPieceGuard* const m_guard;  // the validators of the bytes marked, for HTTP pieces
};

// Which blocks the bitmap marked installed before the copy reached them, read a window of 256 MiB
// at a time, so that the copy's check of each block never waits for the bitmap's lock while the
// store helper commits the bitmap. The marks ahead of the copy do not change while it runs: the
// helper marks only blocks that the copy has passed.
class InstalledWindow {
 public:
  InstalledWindow(ObrTesvinBitmap& bitmap, uint64_t packageSize)
      : m_bitmap(bitmap), m_size(packageSize) {}
  // Whether the block at offset (a block boundary below the package size) is marked.
  bool has(uint64_t offset) {
    if (offset < m_from || offset - m_from >= kBlocks * ObrTesvinUT::kBlockSize) {
      m_from = offset;
      for (size_t i = 0; i < kBlocks; ++i) {
        const uint64_t at = m_from + i * ObrTesvinUT::kBlockSize;
        m_marked[i] = at < m_size &&
                      m_bitmap.isBlockInstalled(
                          at, std::min<uint64_t>(ObrTesvinUT::kBlockSize, m_size - at), nullptr);
      }
    }
    return m_marked[(offset - m_from) / ObrTesvinUT::kBlockSize];
  }

 private:
  static constexpr size_t kBlocks = 4096;
  ObrTesvinBitmap& m_bitmap;
  const uint64_t m_size;
  uint64_t m_from = UINT64_MAX;
  std::bitset<kBlocks> m_marked;
};

// 0 when every micro-chunk of each to-do entry's chunk is marked, else kObrErrBadBitmapFile (also
// for a chunk without a list); kTesvinErrNoMemory when a list cannot be had.
int ChunksInstalled(const obrvector<QuvTesvinToDo>& todo, const ObrTesvinChunkResolver& resolver,
                    ObrTesvinBitmap& bitmap) {
  obrvector<ObrTesvinMchunk> mchunks;
  for (const QuvTesvinToDo& entry : todo) {
    mchunks.clear();
    if (int rc = resolver.getMchunkList(entry.chunkId, mchunks); rc < 0) {
      return rc == kTesvinErrNoMemory ? rc : kObrErrBadBitmapFile;
    }
    for (const ObrTesvinMchunk& m : mchunks) {
      if (!bitmap.isBlockInstalled(m.offset, m.length, nullptr)) return kObrErrBadBitmapFile;
    }
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TesvinContext.

ObrActDlPkg::TesvinContext::TesvinContext(ObrActDlPkg& act, ObrTesvinState& state,
                                          ObrReader& reader, IObrOutputStream& writer,
                                          const ObrTesvinChunkResolver& resolver,
                                          ObrTesvinBitmap& bitmap, const obrstring& path,
                                          obrvector<int8_t>& loci)
    : ObrTesvinFileContext(reader, writer, resolver, bitmap, path),
      m_act(act),
      m_state(state),
      m_loci(loci) {
  m_state.addListener(*this);
}

ObrActDlPkg::TesvinContext::~TesvinContext() {
  m_state.removeListener(*this);
}

int ObrActDlPkg::TesvinContext::ReflectProgress(const ObrTesvinState& state, uint64_t& done,
                                                uint64_t& total) const {
  return ReflectProgressOf(state, m_loci, done, total);
}

int ObrActDlPkg::TesvinContext::SetDone(uint16_t chunkId, int8_t locus,
                                        const obrvector<ObrTesvinMchunk>&,
                                        const obrvector<ObrTesvinMchunk>&) {
  if (chunkId >= m_loci.size()) return kObrErrInvalidArgument;
  m_loci[chunkId] = locus;
  // The chunk's bytes are synced and marked: the validators of the pieces they came from go
  // with the loci.
  ObrParamTransaction t(m_act.m_task.getTaskId());
  int rc = t.open();
  if (rc == 0) rc = t.set(kObrParamInstalledLoci, m_loci);
  if (rc == 0 && m_act.m_guard)
    rc = t.set(ObrParamItemValidator(m_act.m_item), m_act.m_guard->Stored());
  if (rc == 0) rc = t.commit();
  return rc < 0 ? rc : 0;
}

void ObrActDlPkg::TesvinContext::onChunkStatusChanged(const obrvector<int8_t>& loci) {
  m_act.setValue(kObrParamChunkLoci, loci);
}

// ---------------------------------------------------------------------------------------------
// The act.

ObrActDlPkg::ObrActDlPkg(ObrTask& task) : ObrAct(task) {}

ObrActDlPkg::~ObrActDlPkg() {
  delete m_reader;
}

int ObrActDlPkg::getDataSource(int& out) const {
  return getValue(kObrParamSourceType, out);
}

int ObrActDlPkg::install(const obrstring&, const obrstring& path) {
  int rc = ObrPkgInstaller::Install(path);
  return rc < 0 ? rc : 0;
}

int ObrActDlPkg::preProcess() {
  if (m_reader) return kObrErrNoAct;
  int source = 0;
  if (int rc = getDataSource(source); rc < 0) return rc;
  if (source == kSourceUsb) {
    m_reader = new (std::nothrow) ObrFileReader(&m_cancel);
  } else if (source == kSourceNetwork) {
    m_reader = new (std::nothrow) ObrHttpReader(&m_cancel);
  } else {
    return kObrErrNotSupported;
  }
  return m_reader ? 0 : kObrErrNoMemory;
}

void ObrActDlPkg::postProcess() {
  delete m_reader;
  m_reader = nullptr;
}

int ObrActDlPkg::mainProcess() {
  if (m_cancel.isCancelled()) return fail(kObrErrCanceled);
  unsigned count = 0;
  if (getValue(kObrParamItemCount, count) < 0) return fail(kObrErrNoAct);
  int current = 0;
  if (int rc = getValue(kObrParamItemIndex, current); rc < 0 && rc != kObrErrKeyAbsent) {
    return fail(kObrErrNoAct);
  }
  const unsigned item = unsigned(current);
  if (item >= count) return 0;

  switch (m_task.getRunStatus()) {
    case QUV_PYRK_TASK_RUN_STATE_INITIAL:
      if (int rc = setRunState(QUV_PYRK_TASK_RUN_STATE_TRANSFERRING); rc < 0) return rc;
      [[fallthrough]];
    case QUV_PYRK_TASK_RUN_STATE_TRANSFERRING:
      if (int rc = downloadPkg(item); rc < 0) return rc;
      if (int rc = setRunState(QUV_PYRK_TASK_RUN_STATE_TRANSFERRED); rc < 0) return rc;
      [[fallthrough]];
    case QUV_PYRK_TASK_RUN_STATE_TRANSFERRED: {
      int rc = installPkg(item);
      if (rc < 0 && rc != kObrActInstallLater) return rc;
      return setRunState(QUV_PYRK_TASK_RUN_STATE_DONE);
    }
    case QUV_PYRK_TASK_RUN_STATE_DONE:
      return 0;
    default:
      return wrongRunStatus();
  }
}

int ObrActDlPkg::downloadPkg(unsigned item) {
  if (int rc = verifyHfsManifest(item); rc < 0) return fail(rc);
  obrstring source;
  if (int rc = getValue(ObrParamItemSource(item), source); rc < 0) return rc;
  obrstring suffix;
  if (IsNetworkUrl(source)) getCdnQuery(source, suffix);
  ObrMultipackageReader reader(*m_reader, suffix);
  {
    // The text is parsed from the one block it is read into (none for a text longer than the
    // reader takes), and not kept past its pieces.
    ObrBuffer manifest;
    {
      ObrParamExtraction ex(m_task.getTaskId());
      int rc = ex.open();
      if (rc == 0) rc = ex.get(ObrParamItemManifest(item), manifest, unsigned(kMaxManifestSize));
      if (rc < 0) return rc;
    }
    const char* text = reinterpret_cast<const char*>(manifest.begin());
    if (int rc = reader.SetHfsManifest(text, manifest.size()); rc < 0) return rc;
  }
  // Pieces from a server are guarded: none is joined to bytes of another version of it.
  std::optional<ObrPieceGuard> guard;
  if (auto* http = dynamic_cast<ObrHttpReader*>(m_reader)) {
    guard.emplace(*http, reader, m_cancel);
    reader.SetPieceWatch(&*guard);
  }
  m_guard = guard ? &*guard : nullptr;
  m_item = item;
  int rc = transferGuarded(item, reader);
  m_guard = nullptr;
  return rc;
}

int ObrActDlPkg::transferGuarded(unsigned item, ObrMultipackageReader& reader) {
  bool restarted = false;
  for (;;) {
    int rc = m_guard ? checkResume(item, reader) : 0;
    if (rc >= 0 && !(m_guard && m_guard->changed())) {
      rc = verifyPkgHeader(item, reader);
      if (rc >= 0) rc = transferPkg(item, reader);
      if (rc >= 0) return 0;
    }
    if (!m_guard || !m_guard->changed()) return fail(rc);
    // The server's package is not the one whose bytes the file holds: the item starts over from
    // byte 0, once a run (a server that changes its file under every run fails it).
    if (restarted) return fail(kObrErrHttpStatus);
    if ((rc = restartItem(item)) < 0) return fail(rc);
    restarted = true;
  }
}

int ObrActDlPkg::checkResume(unsigned item, ObrMultipackageReader& reader) {
  obrstring stored;
  if (int rc = getValue(ObrParamItemValidator(item), stored); rc < 0 && rc != kObrErrKeyAbsent) {
    return rc;
  }
  m_guard->Load(stored);
  bool verified = false;
  if (int rc = getValue(ObrParamItemHeaderVerified(item), verified, false); rc < 0) return rc;
  // Before the header step the item holds no byte: its bitmap is made afresh there.
  if (!verified) {
    m_guard->Forget();
    return 0;
  }
  // A copy that is complete joins nothing more: its pieces are not asked for again.
  unsigned long long size = 0, transferred = 0;
  if (int rc = getValue(ObrParamItemSize(item), size); rc < 0) return rc;
  if (int rc = getValue(ObrParamItemTransferred(item), transferred); rc < 0) return rc;
  if (size != 0 && transferred >= size) return 0;
  obrstring output, bitmapPath;
  if (int rc = getValue(ObrParamItemDestination(item), output); rc < 0) return rc;
  if (int rc = ObrTaskPathUtil::ChangeExtensionForTesvinBitmap(output, bitmapPath); rc < 0) {
    return rc;
  }
  ObrTesvinBitmap bitmap;
  if (int rc = bitmap.open(bitmapPath.c_str()); rc < 0) return rc;
  int rc = m_guard->CheckHeld(bitmap, output);
  // The HTTP reader was moved: the multi-piece reader opens its piece again at the next read.
  reader.close();
  return rc;
}

int ObrActDlPkg::restartItem(unsigned item) {
  unsigned long long size = 0, total = 0;
  bool present[3] = {};
  const ObrParamKey lists[3] = {kObrParamTesvinToDo, kObrParamChunkLoci, kObrParamInstalledLoci};
  {
    ObrParamExtraction ex(m_task.getTaskId());
    if (int rc = ex.open(); rc < 0) return rc;
    if (int rc = ex.get(ObrParamItemSize(item), size); rc < 0 && rc != kObrErrKeyAbsent) return rc;
    if (int rc = ex.get(kObrParamTotalSize, total); rc < 0 && rc != kObrErrKeyAbsent) return rc;
    for (int k = 0; k < 3; ++k) {
      ObrBuffer value;
      present[k] = ex.get(lists[k], value) == 0;
    }
  }
  // One transaction: nothing of the item counts as fetched any more, the header is checked and
  // the bitmap made afresh by the next header step (the package size taken off the total, which
  // that step adds again), no validator stands for any piece, and the chunks' lists of a
  // progressive install are built again from the new chunk table.
  ObrParamTransaction t(m_task.getTaskId());
  int rc = t.open();
  const unsigned long long zero = 0;
  if (rc == 0) rc = t.set(ObrParamItemTransferred(item), zero);
  if (rc == 0) rc = t.set(kObrParamTransferred, zero);
  if (rc == 0) rc = t.set(kObrParamTotalSize, total - std::min(total, size));
  if (rc == 0) rc = t.set(ObrParamItemHeaderVerified(item), 0);
  if (rc == 0) rc = t.set(ObrParamItemPromoted(item), 0);
  if (rc == 0) rc = t.set(ObrParamItemValidator(item), obrstring());
  for (int k = 0; k < 3 && rc == 0; ++k) {
    if (present[k]) rc = t.set(lists[k], ObrBuffer());
  }
  if (rc == 0) rc = t.commit();
  return rc < 0 ? rc : 0;
}

int ObrActDlPkg::readManifest(const obrstring& source, ObrBuffer& out, unsigned& textLength) {
  if (int rc = m_reader->open(source.c_str(), 0); rc < 0) return rc;
  uint64_t length = 0;
  if (int rc = m_reader->getLength(&length); rc < 0) return rc;
  if (length > kMaxManifestSize) return kObrErrNoAct;
  if (out.resize(unsigned(length)) < 0) return kObrErrNoMemory;
  uint64_t have = 0;
  while (have < length) {
    uint64_t n = 0;
    if (int rc = m_reader->read(out.begin() + have, length - have, &n); rc < 0) {
      // The HTTP client answers a body that ends before its announced length as a bad response:
      // the manifest is short.
      return rc == kQuvHttpErrorBadResponse ? kObrErrShortRead : rc;
    }
    if (n == 0) break;
    have += n;
  }
  m_reader->close();
  if (have < length) return kObrErrShortRead;
  const void* zero = std::memchr(out.begin(), 0, size_t(length));
  textLength =
      zero ? unsigned(static_cast<const unsigned char*>(zero) - out.begin()) : unsigned(length);
  return 0;
}

int ObrActDlPkg::verifyHfsManifest(unsigned item) {
  if (m_cancel.isCancelled()) return fail(kObrErrCanceled);
  {
    // Whether a manifest is stored, without a copy of it.
    ObrParamExtraction ex(m_task.getTaskId());
    ObrParamExtraction::ChunkHeader header;
    if (ex.open() == 0 && ex.seek(ObrParamItemManifest(item), header) == 0) return 0;
  }
  obrstring source, extension;
  if (int rc = getValue(ObrParamItemSource(item), source); rc < 0) return rc;
  if (int rc = ObrTaskPathUtil::GetExtension(source, extension); rc < 0) return rc;
  obrstring suffix;
  if (IsNetworkUrl(source)) getCdnQuery(source, suffix);

  int rc = 0;
  if (extension.compare(0, 4, ".pkg") == 0 || extension.compare(0, 4, ".PKG") == 0) {
    const obrstring url = source + suffix;
    if ((rc = m_reader->open(url.c_str(), 0)) < 0) return rc;
    ObrPkgInformation info;
    rc = ObrQonResolver::GetPkgInfo(*m_reader, info);
    m_reader->close();
    if (rc < 0) return rc;
    rc = setValue(ObrParamItemManifest(item), SinglePieceManifest(info.m_packageSize, source));
  } else if (extension.compare(0, 5, ".json") == 0) {
    // Stored from the block it was read into.
    ObrBuffer manifest;
    unsigned length = 0;
    if ((rc = readManifest(source, manifest, length)) < 0) return rc;
    rc = ObrParamTransaction::set(m_task.getTaskId(), ObrParamItemManifest(item), manifest.begin(),
                                  length);
  } else {
    return kObrErrNotSupported;
  }
  return rc < 0 ? rc : 0;
}

int ObrActDlPkg::verifyPkgHeader(unsigned item, ObrMultipackageReader& reader) {
  if (m_cancel.isCancelled()) return fail(kObrErrCanceled);
  bool verified = false;
  if (int rc = getValue(ObrParamItemHeaderVerified(item), verified, false); rc < 0) return rc;
  if (verified) return 0;

  ObrPkgInformation info;
  if (int rc = ObrQonResolver::GetPkgInfo(reader, info); rc < 0) return rc;
  if (int rc = reader.VerifyPkgDigest(info.m_packageDigest); rc < 0) return rc;
  unsigned long long total = 0;
  if (int rc = getValue(kObrParamTotalSize, total, 0); rc < 0) return rc;

  obrstring contentId;
  if (int rc = getValue(kObrParamContentId, contentId); rc < 0) return rc;
  if (contentId.compare(0, ObrTaskContentId::kLength, info.m_contentId.str(), 0,
                        ObrTaskContentId::kLength) != 0) {
    return kObrErrOtherContent;
  }
  if (int rc = validatePkgInformation(item, info); rc < 0) return rc;
  if (int rc = onPkgInformationFixed(item, info); rc < 0) return rc;

  unsigned long long freeSpace = 0;
  if (int rc = ObrFileUT::getAvailableFreeSpace(freeSpace); rc < 0) return rc;
  if (freeSpace < info.m_packageSize) return kObrErrNoFreeSpace;

  obrstring titleId, output;
  if (int rc = info.m_contentId.GetTitleId(titleId); rc < 0) return rc;
  if (int rc = getOutputPath(output); rc < 0) return rc;
  if (int rc = checkFolderOf(output); rc < 0) return rc;
  // A file system without pre-allocation leaves the created file empty: the copy gives it its
  // length.
  if (int rc = RequestUfsTruncate(output, info.m_packageSize, &m_cancel);
      rc < 0 && rc != kObrErrNotSupported) {
    return rc;
  }
  if (m_cancel.isCancelled()) return kObrErrCanceled;

  obrstring bitmapPath;
  if (int rc = ObrTaskPathUtil::ChangeExtensionForTesvinBitmap(output, bitmapPath); rc < 0) {
    return rc;
  }
  ObrTesvinBitmap::CreateParam param;
  param.path = bitmapPath.c_str();
  std::memcpy(param.title_id, titleId.data(), std::min(titleId.size(), sizeof param.title_id));
  param.block_size = uint32_t(ObrTesvinUT::kBlockSize);
  param.package_size = info.m_packageSize;
  std::memcpy(param.digest, info.m_packageDigest, sizeof param.digest);
  if (int rc = ObrTesvinBitmap::Create(param); rc < 0) return rc;

  ObrParamTransaction tx(m_task.getTaskId());
  if (int rc = tx.open(); rc < 0) return rc;
  const int one = 1;
  const unsigned long long size = info.m_packageSize, zero = 0, newTotal = total + size;
  int rc = tx.set(ObrParamItemDestination(item), output.c_str(), unsigned(output.size()));
  if (rc == 0)
    rc = tx.set(ObrParamItemBitmapPath(item), bitmapPath.c_str(), unsigned(bitmapPath.size()));
  if (rc == 0) rc = tx.set(ObrParamItemSize(item), size);
  if (rc == 0) rc = tx.set(ObrParamItemTransferred(item), zero);
  if (rc == 0) rc = tx.set(kObrParamTotalSize, newTotal);
  if (rc == 0) rc = tx.set(ObrParamItemHeaderVerified(item), one);
  // The header checked is that of the version the pieces read so far came from.
  if (rc == 0 && m_guard) rc = tx.set(ObrParamItemValidator(item), m_guard->Stored());
  if (rc == 0) rc = tx.commit();
  return rc < 0 ? rc : 0;
}

int ObrActDlPkg::setUpDownloadContext(unsigned item, DownloadContext& context) {
  ObrParamExtraction ex(m_task.getTaskId());
  if (int rc = ex.open(); rc < 0) return rc;
  context.itemIndex = item;
  unsigned long long size = 0, transferred = 0, threshold = 0, start = 0;
  int flag = 0, source = 0;
  if (int rc = ex.get(kObrParamTitleId, context.titleId); rc < 0) return rc;
  if (int rc = ex.get(ObrParamItemDestination(item), context.outputPath); rc < 0) return rc;
  if (int rc = ex.get(ObrParamItemSize(item), size); rc < 0) return rc;
  if (int rc = ex.get(ObrParamItemTransferred(item), transferred); rc < 0) return rc;
  int rc = ex.get(ObrParamItemHeaderVerified(item), flag);
  if (rc < 0 && rc != kObrErrKeyAbsent) return rc;
  context.headerVerified = rc == 0 && flag == 1;
  rc = ex.get(ObrParamItemPromoted(item), flag);
  if (rc < 0 && rc != kObrErrKeyAbsent) return rc;
  context.prepromoted = rc == 0 && flag == 1;
  rc = ex.get(ObrParamItemPrepromoteThreshold(item), threshold);
  if (rc < 0 && rc != kObrErrKeyAbsent) return rc;
  if (int e = ex.get(kObrParamSourceType, source); e < 0) return e;
  context.noTesvin = true;
  if (source == kSourceNetwork) {
    int noScenario = 0;
    if (int e = ex.get(kObrParamNoScenarioId, noScenario); e < 0) return e;
    context.noTesvin = noScenario == kNoScenario;
    if (!context.noTesvin) {
      rc = ex.get(ObrParamItemTesvinStart(item), start);
      if (rc < 0 && rc != kObrErrKeyAbsent) return rc;
    }
  }
  context.packageSize = size;
  context.transferred = transferred;
  context.prepromoteThreshold = threshold;
  context.tesvinStart = start;
  return 0;
}

int ObrActDlPkg::transferPkg(unsigned item, ObrMultipackageReader& reader) {
  if (m_cancel.isCancelled()) return fail(kObrErrCanceled);
  if (setValue(kObrParamItemIndex, int(item)) < 0) return fail(kObrErrNoAct);
  DownloadContext context;
  if (setUpDownloadContext(item, context) < 0) return fail(kObrErrNoAct);
  if (context.packageSize == 0 || context.transferred >= context.packageSize) return 0;
  if (int rc = reader.seek(int64_t(context.transferred), 0, nullptr); rc < 0) return rc;
  ObrOutputStream out;
  if (int rc = out.OpenLocalFile(context.outputPath.c_str()); rc < 0) return rc;
  if (context.transferred != 0) {
    if (int rc = out.SeekSet((long long)context.transferred); rc < 0) return rc;
  }
  int rc = copy(item, reader, out, context);
  return rc < 0 ? rc : 0;
}

int ObrActDlPkg::copy(unsigned item, ObrMultipackageReader& reader, IObrOutputStream& out,
                      DownloadContext& context) {
  obrstring bitmapPath;
  if (int rc = ObrTaskPathUtil::ChangeExtensionForTesvinBitmap(context.outputPath, bitmapPath);
      rc < 0) {
    return rc;
  }
  ObrTesvinBitmap bitmap;
  if (int rc = bitmap.open(bitmapPath.c_str()); rc < 0) return rc;

  // The item's own keys (5002, 5003 + 32 item) take its progress.
  unsigned count = 0;
  if (getValue(kObrParamItemCount, count) < 0 || count <= item) count = item + 1;
  ObrTaskProgressEx progress{context.packageSize,
                             context.transferred,
                             context.packageSize,
                             context.transferred,
                             item,
                             count};
  CopyFence fence(context.outputPath, bitmap, m_task.getTaskId(), progress, m_guard);
  ObrTaskProgressUpdater updater(*this, m_task.getTaskId(), &fence);
  updater.TransferStarted(progress);
  ObrBuffer buffer;
  if (buffer.resize(unsigned(ObrTesvinUT::kBlockSize)) < 0) return fail(kObrErrNoMemory);
  InstalledWindow installed(bitmap, context.packageSize);
  // The offset (with the marks below it) goes to the disk from the item's store helper; this
  // thread syncs and stores only when it leaves the copy.
  ObrStoreHelper helper(fence, context.transferred);
  if (int rc = helper.Start(); rc < 0) return fail(rc);
  // A cancellation is not a failure of the item, unless its last store failed.
  auto leave = [this, &helper](int why) {
    int last = helper.Finish();
    return fail(why == kObrErrCanceled && last < 0 ? last : why);
  };

  while (context.transferred < context.packageSize) {
    if (m_cancel.isCancelled()) return leave(kObrErrCanceled);
    if (context.prepromoteThreshold != 0 && !context.prepromoted &&
        context.transferred >= context.prepromoteThreshold) {
      if (int rc = prepromotePkg(context); rc < 0) return leave(rc);
    }
    if (!context.noTesvin && context.tesvinStart != 0 &&
        context.transferred >= context.tesvinStart &&
        (context.prepromoteThreshold == 0 || context.prepromoted)) {
      if (int rc = helper.Finish(); rc < 0) return fail(rc);
      int rc = doTesvin(reader, context, bitmap);
      return rc < 0 ? fail(rc) : 0;
    }
    // One whole block (the package's last one may be shorter), also over a piece's end.
    const uint64_t want =
        std::min<uint64_t>(ObrTesvinUT::kBlockSize, context.packageSize - context.transferred);
    uint64_t n = 0;
    while (n < want) {
      uint64_t got = 0;
      if (int rc = reader.read(buffer.begin() + n, want - n, &got); rc < 0) return leave(rc);
      if (got == 0) return leave(kObrErrShortRead);
      n += got;
    }
    if (installed.has(context.transferred)) {
      // Installed bytes stay as they are; the file position must follow them exactly.
      if (int rc = out.SeekCur((long long)n); rc < 0) return leave(rc);
    } else if (int rc = out.Write(buffer.begin(), n); rc < 0) {
      return leave(rc);
    }
    context.transferred += n;
    progress.transferred += n;
    progress.transferredTotal += n;
    if (int rc = helper.Publish(context.transferred); rc < 0) return leave(rc);
    TransferProgressed(progress);
  }
  if (int rc = helper.Finish(); rc < 0) return rc;
  TransferEnded(progress);
  return 0;
}

int ObrActDlPkg::prepromotePkg(DownloadContext& context) {
  ObrUT::waitForSystemReady(&m_cancel);
  int rc = ObrPkgInstaller::Prepromote(context.outputPath);
  if (rc == kObrErrNotSupported) return 0;
  if (rc < 0) return rc;
  context.prepromoted = true;
  rc = setValue(ObrParamItemPromoted(context.itemIndex), true);
  return rc < 0 ? rc : 0;
}

int ObrActDlPkg::doTesvin(ObrMultipackageReader& reader, DownloadContext& context,
                          ObrTesvinBitmap& bitmap) {
  if (int rc = ObrTesvinFileContext::SyncData(context.outputPath); rc < 0) return rc;
  if (int rc = bitmap.commit(); rc < 0) return rc;

  ObrTesvinChunkResolver resolver;
  {
    ObrFileReader file(&m_cancel);
    if (int rc = file.open(context.outputPath.c_str(), 0); rc < 0) return rc;
    ObrPkgInformation info;
    if (int rc = ObrQonResolver::GetPkgInfo(file, info); rc < 0) return rc;
    if (!info.m_tesvinFirst.m_present) return kObrErrBadBitmapFile;
    const ObrPkgTesvinInformation& t = info.m_tesvinFirst;
    if (int rc = resolver.Load(file, t.m_offset, t.m_size); rc < 0) return rc;
  }

  // An empty list is one that a restart of the item left: built again like a missing one.
  obrvector<QuvTesvinToDo> todo;
  if (getValue(kObrParamTesvinToDo, todo) < 0 || todo.empty()) {
    obrstring label;
    if (int rc = getValue(kObrParamScenarioId, label); rc < 0 && rc != kObrErrKeyAbsent) {
      return rc;
    }
    uint16_t scenario = 0;
    if (int rc = ObrTesvinUT::GetScenarioId(label, resolver, scenario); rc < 0) return rc;
    if (int rc = resolver.getScenarioForIniChunks(todo, scenario); rc < 0) return rc;
    if (int rc = setValue(kObrParamTesvinToDo, todo); rc < 0) return rc;
  }

  ObrTesvinState state;
  unsigned long long mask = 0;
  if (int rc = state.setChunkList(resolver.getChunkList()); rc < 0) return rc;
  if (int rc = getValue(kObrParamLanguageMask, mask); rc < 0) return rc;
  if (int rc = state.setLanguageMask(mask); rc < 0) return rc;
  if (int rc = state.setTodoList(todo); rc < 0) return rc;

  obrvector<int8_t> loci;
  if (getValue(kObrParamInstalledLoci, loci) < 0 || loci.empty()) {
    const unsigned count = resolver.getChunkCount();
    if (count == 0) return kObrErrBadBitmapFile;
    loci.assign(count, OBR_TESVIN_LOCUS_NOT_DOWNLOADED);
    if (int rc = setValue(kObrParamInstalledLoci, loci); rc < 0) return rc;
  }
  if (int rc = state.assignChunkStatus(loci); rc < 0) return rc;

  ObrOutputStream out;
  if (int rc = out.OpenLocalFile(context.outputPath.c_str()); rc < 0) return rc;
  TesvinContext tesvin(*this, state, reader, out, resolver, bitmap, context.outputPath, loci);
  // The loop's records count the to-do chunks: they reach the task's progress, while the stored
  // keys (122, 123, 5002, 5003) keep counting the package.
  int rc = ObrTesvinUT::DoTesvin(state, m_cancel, tesvin, *this);
  if (rc < 0) return rc;
  return tesvin.Flush();
}

int ObrActDlPkg::checkTransferred(unsigned item) {
  DownloadContext context;
  if (int rc = setUpDownloadContext(item, context); rc < 0) return rc;
  obrstring bitmapPath;
  if (int rc = ObrTaskPathUtil::ChangeExtensionForTesvinBitmap(context.outputPath, bitmapPath);
      rc < 0) {
    return rc;
  }
  ObrTesvinBitmap bitmap;
  if (int rc = bitmap.open(bitmapPath.c_str()); rc < 0) return rc;
  uint64_t size = 0;
  if (int rc = bitmap.GetPackageSize(size); rc < 0) return rc;
  if (size != context.packageSize) return kObrErrBadBitmapFile;

  obrvector<QuvTesvinToDo> todo;
  const bool progressive = !context.noTesvin && context.tesvinStart != 0 &&
                           context.tesvinStart < size && getValue(kObrParamTesvinToDo, todo) == 0 &&
                           !todo.empty();
  if (!progressive) {
    return bitmap.isBlockInstalled(0, size, nullptr) ? 0 : kObrErrBadBitmapFile;
  }
  // Up to the start (rounded up to a whole block) front to back, then the chunks asked for.
  uint64_t front = (context.tesvinStart + ObrTesvinUT::kBlockSize - 1) / ObrTesvinUT::kBlockSize *
                   ObrTesvinUT::kBlockSize;
  if (front > size) front = size;
  if (!bitmap.isBlockInstalled(0, front, nullptr)) return kObrErrBadBitmapFile;
  ObrTesvinChunkResolver resolver;
  {
    ObrFileReader file(&m_cancel);
    if (int rc = file.open(context.outputPath.c_str(), 0); rc < 0) return rc;
    ObrPkgInformation info;
    if (int rc = ObrQonResolver::GetPkgInfo(file, info); rc < 0) return rc;
    if (!info.m_tesvinFirst.m_present) return kObrErrBadBitmapFile;
    const ObrPkgTesvinInformation& t = info.m_tesvinFirst;
    if (int rc = resolver.Load(file, t.m_offset, t.m_size); rc < 0) return rc;
  }
  return ChunksInstalled(todo, resolver, bitmap);
}

int ObrActDlPkg::installPkg(unsigned item) {
  ObrUT::waitForSystemReady(&m_cancel);
  if (m_cancel.isCancelled()) return fail(kObrErrCanceled);
  obrstring output, titleId;
  if (int rc = getValue(ObrParamItemDestination(item), output); rc < 0) return rc;
  if (int rc = getValue(kObrParamTitleId, titleId); rc < 0) return rc;
  if (int rc = checkTransferred(item); rc < 0) return fail(rc);
  if (!canInstall(titleId, output)) return kObrActStopQuietly;

  m_task.ProhibitCancel();
  int rc = preInstall(titleId, output);
  if (rc < 0 && rc != kObrActInstallLater) {
    m_task.AllowCancel();
    return fail(rc);
  }
  rc = install(titleId, output);
  if (rc == kObrErrNotSupported) {
    m_task.AllowCancel();
    return kObrActStopQuietly;
  }
  if (rc < 0) {
    m_task.AllowCancel();
    return fail(rc);
  }
  rc = postInstall(titleId, output);
  m_task.AllowCancel();
  return rc < 0 ? fail(rc) : 0;
}

}  // namespace obr
