#include "pyrk/acts/obr_act_tesvin.h"

#include <algorithm>
#include <new>

#include "core/quv_kernel.h"
#include "platform/clock.h"
#include "platform/durable.h"
#include "platform/errno.h"
#include "pyrk/acts/obr_multipackage_reader.h"
#include "pyrk/acts/obr_tesvin_chunk_resolver.h"
#include "pyrk/acts/obr_tesvin_ut.h"
#include "pyrk/base/obr_app_ut.h"
#include "pyrk/base/obr_buffer.h"
#include "pyrk/base/obr_http_reader.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/base/obr_param_key.h"
#include "pyrk/base/obr_pkg_information.h"
#include "pyrk/base/obr_qon_resolver.h"
#include "pyrk/base/obr_reader.h"
#include "pyrk/base/obr_ut.h"
#include "pyrk/base/quv_qon_drm_content.h"
#include "pyrk/tasks/obr_task_path_util.h"
#include "pyrk/tasks/obr_task_progress.h"
#include "pyrk/tasks/obr_task_tesvin.h"

namespace obr {
namespace {

constexpr unsigned kItemPackage = 0;
constexpr unsigned kItemPatch = 1;
// The progress records name two items also without a patch.
constexpr uint32_t kRecordItems = 2;
constexpr int kSpeedFull = 2;
constexpr int kSpeedDefault = 1;
constexpr int kSpeedSuspended = 0;

bool IsNetworkUrl(const obrstring& url) {
  return url.compare(0, 7, "http://") == 0 || url.compare(0, 8, "https://") == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Condition.

void ObrActTesvin::Condition::set(bool& flag, bool value) {
  Lock lock(m_mutex);
  flag = value;
  ++m_changes;
  m_cond.NotifyAll();
}

bool ObrActTesvin::Condition::get(const bool& flag) const {
  Lock lock(m_mutex);
  return flag;
}

bool ObrActTesvin::Condition::IsInterrupted() const {
  Lock lock(m_mutex);
  return m_cancelled || m_suspended || m_modified;
}

void ObrActTesvin::Condition::WaitForResume() {
  Lock lock(m_mutex);
  while (!m_cancelled && m_suspended && !m_modified) m_cond.Wait(0);
}

void ObrActTesvin::Condition::WaitForGameStop() {
  Lock lock(m_mutex);
  while (!m_cancelled && !m_suspended && !m_modified && m_gameRunning) m_cond.Wait(0);
}

void ObrActTesvin::Condition::Wait(unsigned ms) {
  Lock lock(m_mutex);
  if (m_cancelled || m_suspended || m_modified) return;
  // A spurious wake-up does not end the pause early: only a change of a flag or the time does.
  // The change count is read between the slices of a driven clock's wait too, so a change whose
  // wake-up meets the end of a slice still ends it.
  struct Changed {
    const Condition* self;
    uint64_t changes;
    static bool Seen(void* arg) {
      const Changed* c = static_cast<const Changed*>(arg);
      return c->self->m_changes != c->changes;
    }
  } changed{this, m_changes};
  const int64_t deadline = platform::clock::MonotonicUs() + int64_t(ms) * 1000;
  while (!Changed::Seen(&changed)) {
    const int64_t left = deadline - platform::clock::MonotonicUs();
    if (left <= 0) return;
    m_cond.Wait(int((left + 999) / 1000), &Changed::Seen, &changed);
  }
}

// ---------------------------------------------------------------------------------------------
// ChunkStatus.

int ObrActTesvin::ChunkStatus::Load() {
  int rc = m_act.getValue(m_key, m_loci);
  return rc < 0 ? rc : 0;
}

void ObrActTesvin::ChunkStatus::Set(uint16_t chunkId, int8_t locus) {
  if (chunkId >= m_loci.size() || m_loci[chunkId] == locus) return;
  m_loci[chunkId] = locus;
  m_act.setValue(m_key, m_loci);
}

// ---------------------------------------------------------------------------------------------
// TesvinContext.

ObrActTesvin::TesvinContext::TesvinContext(ObrActTesvin& act, ObrTesvinState& state,
                                           ObrReader& reader, IObrOutputStream& writer,
                                           const ObrTesvinChunkResolver& resolver,
                                           ObrTesvinBitmap& bitmap, const obrstring& packagePath,
                                           ChunkStatus& status)
    : ObrTesvinFileContext(reader, writer, resolver, bitmap, packagePath),
      m_act(act),
      m_state(state),
      m_status(status) {
  // The last store is this context's own (FinishStores), never a sync of the file behind it.
  m_flushWhenGone = false;
  m_state.addListener(*this);
}

ObrActTesvin::TesvinContext::~TesvinContext() {
  m_state.removeListener(*this);
  FinishStores();
}

int ObrActTesvin::TesvinContext::StartStores() {
  return m_path.empty() ? 0 : m_stores.Start();
}

bool ObrActTesvin::TesvinContext::IsBlockInstalled(uint64_t offset, uint64_t size) const {
  // The written blocks first: the store marks a block before it lets go of its record, so a
  // block is always in one or the other.
  {
    Lock lock(m_writtenMutex);
    for (const Written& w : m_written) {
      if (offset >= w.offset && offset + size <= w.offset + w.length) return true;
    }
  }
  return m_bitmap.isBlockInstalled(offset, size, nullptr);
}

int ObrActTesvin::TesvinContext::EnableBlock(uint64_t offset, uint64_t size) {
  // The range is checked now, as a mark would be: the store must not fail on it later.
  int32_t check = 0;
  m_bitmap.isBlockInstalled(offset, size, &check);
  if (check < 0 && check != kObrErrBlockNotSet) return check;
  {
    Lock lock(m_writtenMutex);
    m_writtenBytes += size;
    if (!m_written.empty() && m_written.back().offset + m_written.back().length == offset) {
      m_written.back().length += size;
      m_written.back().end = m_writtenBytes;
    } else {
      m_written.push_back({offset, size, m_writtenBytes});
    }
  }
  return m_stores.Publish(m_writtenBytes);
}

int ObrActTesvin::TesvinContext::Commit(uint64_t position) {
  // The blocks whose writes the count covers (the count is published only once they returned,
  // and the sync began after that): the first of a row may be covered in part.
  obrvector<Written> covered;
  {
    Lock lock(m_writtenMutex);
    for (const Written& w : m_written) {
      const uint64_t start = w.end - w.length;
      if (start >= position) break;
      const uint64_t length = std::min(w.length, position - start);
      covered.push_back({w.offset, length, start + length});
    }
  }
  for (const Written& w : covered) {
    if (int rc = m_bitmap.enableBlock(w.offset, w.length); rc < 0) return rc;
  }
  if (int rc = m_bitmap.commit(); rc < 0) return rc;
  // Marked: the records go (the worker may have made the last row longer meanwhile).
  Lock lock(m_writtenMutex);
  size_t gone = 0;
  while (gone < m_written.size() && m_written[gone].end <= position) ++gone;
  m_written.erase(m_written.begin(), m_written.begin() + long(gone));
  if (!m_written.empty()) {
    Written& first = m_written.front();
    const uint64_t start = first.end - first.length;
    if (start < position) {
      first.offset += position - start;
      first.length -= position - start;
    }
  }
  return 0;
}

int ObrActTesvin::TesvinContext::ReflectProgress(const ObrTesvinState& state, uint64_t& done,
                                                 uint64_t& total) const {
  return ReflectProgressOf(state, m_status.loci(), done, total);
}

int ObrActTesvin::TesvinContext::Status(const obrvector<uint16_t>& chunkIds, bool inToDoList,
                                        uint64_t& done, uint64_t& total) const {
  if (!inToDoList) return ObrTesvinUT::ReflectProgress(chunkIds, m_resolver, m_bitmap, done, total);
  obrvector<QuvTesvinToDo> todo;
  if (int rc = m_state.GetToDoList(todo); rc < 0) return rc;
  return ObrTesvinUT::ReflectProgress(chunkIds, todo, m_resolver, m_bitmap, done, total);
}

int ObrActTesvin::TesvinContext::SetDone(uint16_t chunkId, int8_t locus,
                                         const obrvector<ObrTesvinMchunk>&,
                                         const obrvector<ObrTesvinMchunk>&) {
  m_status.Set(chunkId, locus);
  return 0;
}

int ObrActTesvin::TesvinContext::TrySuspend() {
  if (m_act.m_condition.IsSuspended()) return kObrActRetry;
  int rc = m_act.m_speedHandler.TrySuspend();
  return rc < 0 ? rc : 0;
}

void ObrActTesvin::TesvinContext::onChunkStatusChanged(const obrvector<int8_t>& loci) {
  m_act.setValue(kObrParamChunkLoci, loci);
}

void ObrActTesvin::TesvinContext::onInstallSpeedChanged(int speed) {
  switch (speed) {
    case kSpeedFull:
      m_reader.SetFullSpeed();
      m_act.m_speedHandler.Resume();
      break;
    case kSpeedDefault:
      m_reader.SetDefaultSpeed();
      m_act.m_speedHandler.Resume();
      break;
    case kSpeedSuspended:
      m_act.m_speedHandler.Suspend();
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// Remaining-time calculators.

int ObrActTesvin::AbstractEtaCalculator::updateBytesPerSec(const ObrTaskProgressEx& progress) {
  ObrTimeval now{};
  if (int rc = ObrUT::getTimeofday(now); rc < 0) return rc;
  const int64_t start = m_startTime.load();
  if (start == 0) {
    m_startTransferred.store(progress.transferredTotal);
    m_startTime.store(now.sec);
    return 0;
  }
  const uint64_t from = m_startTransferred.load();
  if (now.sec <= start || progress.transferredTotal <= from) return 0;
  m_bytesPerSec.store((progress.transferredTotal - from) / uint64_t(now.sec - start));
  return 0;
}

void ObrActTesvin::AbstractEtaCalculator::TransferStarted(const ObrTaskProgressEx& progress) {
  updateBytesPerSec(progress);
  m_next.TransferStarted(progress);
}

void ObrActTesvin::AbstractEtaCalculator::TransferProgressed(const ObrTaskProgressEx& progress) {
  updateBytesPerSec(progress);
  m_next.TransferProgressed(progress);
}

void ObrActTesvin::AbstractEtaCalculator::TransferEnded(const ObrTaskProgressEx& progress) {
  updateBytesPerSec(progress);
  m_next.TransferEnded(progress);
}

int ObrActTesvin::AbstractEtaCalculator::CalculateEta(const obrvector<uint16_t>& chunkIds,
                                                      long long& seconds) {
  seconds = ObrTesvinState::kNoEta;
  const uint64_t rate = m_bytesPerSec.load();
  if (rate == 0) return 0;
  unsigned long long done = 0, total = 0;
  if (int rc = GetTransferStatusInToDoList(chunkIds, done, total); rc < 0) return rc;
  seconds = total <= done ? 0 : (long long)((total - done) / rate + 1);
  return 0;
}

int ObrActTesvin::AbstractEtaCalculator::Sum(std::initializer_list<const TesvinContext*> contexts,
                                             const obrvector<uint16_t>& chunkIds, bool inToDoList,
                                             unsigned long long& transferred,
                                             unsigned long long& total) {
  uint64_t sumDone = 0, sumTotal = 0;
  for (const TesvinContext* context : contexts) {
    uint64_t done = 0, all = 0;
    if (int rc = context->Status(chunkIds, inToDoList, done, all); rc < 0) return rc;
    sumDone += done;
    sumTotal += all;
  }
  transferred = sumDone;
  total = sumTotal;
  return 0;
}

int ObrActTesvin::EtaCalculator::GetTransferStatus(const obrvector<uint16_t>& chunkIds,
                                                   unsigned long long& transferred,
                                                   unsigned long long& total) {
  return Sum({&m_package}, chunkIds, false, transferred, total);
}

int ObrActTesvin::EtaCalculator::GetTransferStatusInToDoList(const obrvector<uint16_t>& chunkIds,
                                                             unsigned long long& transferred,
                                                             unsigned long long& total) {
  return Sum({&m_package}, chunkIds, true, transferred, total);
}

int ObrActTesvin::EtaWithPatchCalculator::GetTransferStatus(const obrvector<uint16_t>& chunkIds,
                                                            unsigned long long& transferred,
                                                            unsigned long long& total) {
  return Sum({&m_package, &m_patch}, chunkIds, false, transferred, total);
}

int ObrActTesvin::EtaWithPatchCalculator::GetTransferStatusInToDoList(
    const obrvector<uint16_t>& chunkIds, unsigned long long& transferred,
    unsigned long long& total) {
  return Sum({&m_package, &m_patch}, chunkIds, true, transferred, total);
}

// ---------------------------------------------------------------------------------------------
// The act.

ObrActTesvin::ObrActTesvin(ObrTaskTesvin& task) : ObrAct(task), m_taskTesvin(task) {
  m_state.addListener(static_cast<IObrTesvinListener&>(*this));
  m_taskTesvin.AddTaskTesvinListener(*this);
  m_taskTesvin.SetGameListener(*this);
}

ObrActTesvin::~ObrActTesvin() {
  m_state.removeListener(static_cast<IObrTesvinListener&>(*this));
  // Waits for forwarded calls in the state; none reaches it afterwards.
  if (m_linked) m_taskTesvin.unlinkTesvin();
  m_taskTesvin.RemoveTaskTesvinListener(*this);
  m_taskTesvin.ResetGameListener();
}

void ObrActTesvin::onCancelled() {
  m_condition.Cancel();
  m_speedHandler.Cancel();
}

void ObrActTesvin::onToDoListChanged() {
  if (setValue(kObrParamTesvinToDo, m_state.getRealToDoList()) == 0) m_condition.SetModified();
}

void ObrActTesvin::onLanguageMaskChanged() {
  if (setValue(kObrParamLanguageMask, (unsigned long long)m_state.getLanguageMask()) == 0) {
    m_condition.SetModified();
  }
}

int ObrActTesvin::preProcess() {
  if (int rc = m_speedHandler.Initialize(); rc < 0) return rc;
  bool suspended = false;
  if (getValue(kObrParamTesvinSuspended, suspended) == 0 && suspended) m_condition.Suspend();
  obrstring titleId;
  if (int rc = getValue(kObrParamTitleId, titleId); rc < 0) return rc;
  bool running = false;
  if (ObrAppUT::IsApplicationRunning(titleId, running) == 0 && running) {
    m_condition.GameStarted();
  }
  return 0;
}

void ObrActTesvin::postProcess() {
  m_speedHandler.Finalize();
}

int ObrActTesvin::restoreToDoList(const ObrTesvinChunkResolver& resolver) {
  unsigned long long mask = 0;
  if (int rc = getValue(kObrParamLanguageMask, mask); rc < 0) return rc;
  obrvector<QuvTesvinToDo> todo;
  if (getValue(kObrParamTesvinToDo, todo) < 0) {
    obrstring label;
    if (int rc = getValue(kObrParamScenarioId, label); rc < 0) return rc;
    uint16_t scenario = 0;
    if (int rc = ObrTesvinUT::GetScenarioId(label, resolver, scenario); rc < 0) return rc;
    if (int rc = resolver.getScenario(todo, scenario); rc < 0) return rc;
    if (int rc = setValue(kObrParamTesvinToDo, todo); rc < 0) return rc;
  }
  obrvector<int8_t> loci;
  if (getValue(kObrParamChunkLoci, loci) < 0) {
    const unsigned count = resolver.getChunkCount();
    if (count == 0) return kObrErrBadBitmapFile;
    loci.assign(count, OBR_TESVIN_LOCUS_NOT_DOWNLOADED);
    if (int rc = setValue(kObrParamChunkLoci, loci); rc < 0) return rc;
  }
  if (int rc = m_state.setLanguageMask(mask); rc < 0) return rc;
  if (int rc = m_state.setChunkList(resolver.getChunkList()); rc < 0) return rc;
  if (int rc = m_state.assignChunkStatus(loci); rc < 0) return rc;
  return m_state.setTodoList(todo);
}

int ObrActTesvin::mainProcess() {
  if (int rc = setRunState(QUV_PYRK_TASK_RUN_STATE_TRANSFERRING); rc < 0) return rc;
  obrstring titleId;
  if (int rc = getValue(kObrParamTitleId, titleId); rc < 0) return rc;

  // What the task's database says of the run.
  int tesvinType = 0;
  unsigned items = 0;
  ObrBuffer manifest[2];
  obrstring path[2], source[2];
  {
    ObrParamExtraction ex(m_task.getTaskId());
    if (int rc = ex.open(); rc < 0) return rc;
    if (int rc = ex.get(kObrParamTesvinType, tesvinType); rc < 0) return rc;
    if (int rc = ex.get(kObrParamItemCount, items); rc < 0) return rc;
    if (items != 1 && items != 2) return kObrErrNoAct;
    for (unsigned i = 0; i < items; ++i) {
      // None longer than the reader takes is copied (kObrErrValueTooLong).
      const unsigned longest = unsigned(ObrMultipackageReader::kMaxManifestSize);
      if (int rc = ex.get(ObrParamItemManifest(i), manifest[i], longest); rc < 0) return rc;
      if (int rc = ex.get(ObrParamItemDestination(i), path[i]); rc < 0) return rc;
      if (int rc = ex.get(ObrParamItemSource(i), source[i]); rc < 0) return rc;
    }
  }
  const bool withPatch = items == 2;
  for (unsigned i = 0; i < items; ++i) {
    if (int rc = checkFolderOf(path[i]); rc < 0) return rc;
  }

  // Where the chunk tables lie: with a patch both in the patch file, else in the package file.
  // The file lies in the title's folder, where users can plant entries: it is judged through the
  // descriptor that its header and tables are read from.
  const obrstring& tableFile = withPatch ? path[kItemPatch] : path[kItemPackage];
  ObrFileReader tableReader(this);
  if (int rc = tableReader.open(tableFile.c_str(), 0); rc < 0) {
    if (!withPatch && (rc == kQuvKernelErrorNoent || rc == quvKernelError(platform::kEFTYPE))) {
      // The package is gone for good (no regular file at its name): the task stops and is not
      // restored.
      m_task.SetAutoDelete(true);
      m_pending = false;
      return kObrErrNoAct;
    }
    // A link planted there is never followed: the task stops with the open's code.
    if (rc == quvKernelError(platform::kELOOP) || rc == quvKernelError(platform::kENOTDIR)) {
      m_pending = false;
    }
    return rc;
  }
  ObrPkgInformation tableInfo;
  {
    int rc = ObrQonResolver::GetPkgInfo(tableReader, tableInfo);
    // A Tesvin entry missing from the header.
    if (rc == kQuvQonDrmErrNoEntry) return kObrErrNoAct;
    if (rc < 0) return rc;
  }
  if (!tableInfo.m_tesvinFirst.m_present) return kObrErrNoAct;
  if (withPatch && !tableInfo.m_tesvinSecond.m_present) return kObrErrNoAct;

  // The content server's query strings (a local source has none).
  obrstring suffix[2];
  if (IsNetworkUrl(source[kItemPackage])) getCdnQuery(source[kItemPackage], suffix[kItemPackage]);
  if (withPatch && IsNetworkUrl(source[kItemPatch])) {
    getCdnQueryGamePatch(source[kItemPatch], suffix[kItemPatch]);
  }

  ObrHttpReader http(this);
  ObrMultipackageReader packageReader(http, suffix[kItemPackage]);
  ObrMultipackageReader patchReader(http, suffix[kItemPatch]);
  // Each manifest is parsed from the block it was read into, and not kept past its pieces.
  for (unsigned i = 0; i < items; ++i) {
    ObrMultipackageReader& reader = i == kItemPackage ? packageReader : patchReader;
    const char* text = reinterpret_cast<const char*>(manifest[i].begin());
    if (int rc = reader.SetHfsManifest(text, manifest[i].size()); rc < 0) return rc;
    manifest[i].resize(0);
  }

  ObrOutputStream stream;
  ObrTesvinChunkResolver packageResolver, patchResolver;
  {
    const ObrPkgTesvinInformation& t = tableInfo.m_tesvinFirst;
    if (int rc = packageResolver.Load(tableReader, t.m_offset, t.m_size); rc < 0) return rc;
    if (withPatch) {
      const ObrPkgTesvinInformation& p = tableInfo.m_tesvinSecond;
      if (int rc = patchResolver.Load(tableReader, p.m_offset, p.m_size); rc < 0) return rc;
    }
    tableReader.close();
  }

  restoreToDoList(packageResolver);  // a state filled part way still serves what it has
  m_taskTesvin.linkTesvin(m_state);
  m_linked = true;

  {
    ObrPkgInformation packageInfo;
    ObrFileReader reader(this);
    if (int rc = reader.open(path[kItemPackage].c_str(), 0); rc < 0) return rc;
    if (int rc = ObrQonResolver::GetPkgInfo(reader, packageInfo); rc < 0) return rc;
  }

  // The installed-block bitmaps and what each file has received.
  ObrTesvinBitmap packageBitmap, patchBitmap;
  ChunkStatus packageStatus(*this, kObrParamInstalledLoci), patchStatus(*this, kObrParamPatchLoci);
  const obrstring noPath;
  for (unsigned i = 0; i < items; ++i) {
    obrstring bitmapPath;
    int rc = ObrTaskPathUtil::ChangeExtensionForTesvinBitmap(path[i], bitmapPath);
    if (rc == 0) rc = (i == kItemPackage ? packageBitmap : patchBitmap).open(bitmapPath.c_str());
    if (rc < 0) {
      m_pending = false;
      return rc;
    }
    rc = (i == kItemPackage ? packageStatus : patchStatus).Load();
    if (rc < 0) return rc;
  }

  // The contexts (both listen to the state, also without a patch), then the progress chain.
  TesvinContext package(*this, m_state, packageReader, stream, packageResolver, packageBitmap,
                        path[kItemPackage], packageStatus);
  TesvinContext patch(*this, m_state, patchReader, stream, patchResolver, patchBitmap,
                      withPatch ? path[kItemPatch] : noPath, patchStatus);
  if (int rc = package.StartStores(); rc < 0) return rc;
  if (int rc = patch.StartStores(); rc < 0) return rc;
  ObrTaskProgressUpdater updater(*this, m_task.getTaskId());
  AbstractEtaCalculator* calculator =
      withPatch ? static_cast<AbstractEtaCalculator*>(
                      new (std::nothrow) EtaWithPatchCalculator(package, patch, updater))
                : new (std::nothrow) EtaCalculator(package, updater);
  if (!calculator) return kObrErrNoMemory;
  m_state.setEtaCalculator(calculator);
  // Whatever ends the run, the calculator leaves the state before it and the contexts go: a
  // query in flight finishes first.
  struct CalculatorGuard {
    ObrTesvinState& state;
    AbstractEtaCalculator* calculator;
    ~CalculatorGuard() {
      state.setEtaCalculator(nullptr);
      delete calculator;
    }
  } guard{m_state, calculator};

  ObrBuffer buffer;
  if (buffer.resize(unsigned(ObrTesvinUT::kBlockSize)) < 0) return kObrErrNoMemory;

  uint64_t done[2] = {}, total[2] = {};
  package.ReflectProgress(m_state, done[kItemPackage], total[kItemPackage]);
  if (withPatch) patch.ReflectProgress(m_state, done[kItemPatch], total[kItemPatch]);
  ObrTaskProgressEx packageRecord{total[0],          done[0],      total[0] + total[1],
                                  done[0] + done[1], kItemPackage, kRecordItems};
  ObrTaskProgressEx patchRecord{total[1],          done[1],    total[0] + total[1],
                                done[0] + done[1], kItemPatch, kRecordItems};
  calculator->TransferStarted(packageRecord);
  if (withPatch) calculator->TransferStarted(patchRecord);

  int rc = work(tesvinType, withPatch, path[kItemPackage], withPatch ? path[kItemPatch] : noPath,
                stream, buffer, package, patch, *calculator, packageRecord, patchRecord);
  // Whatever ended the run, what was written since the helpers' last stores is synced and
  // marked now; a failed store fails a run that would otherwise end well.
  for (TesvinContext* context : {&package, &patch}) {
    const int stored = context->FinishStores();
    if (stored < 0 && (rc == kObrActStopQuietly || rc == kObrErrCanceled)) rc = stored;
  }
  return rc;
}

int ObrActTesvin::work(int tesvinType, bool withPatch, const obrstring& packagePath,
                       const obrstring& patchPath, ObrOutputStream& stream, ObrBuffer& buffer,
                       TesvinContext& package, TesvinContext& patch,
                       AbstractEtaCalculator& calculator, ObrTaskProgressEx& packageRecord,
                       ObrTaskProgressEx& patchRecord) {
  for (;;) {
    if (ObrUT::isShutdownRequested()) break;
    m_condition.ClearModified();
    for (;;) {
      if (m_condition.IsCancelled() || m_condition.IsModified()) break;
      if (m_condition.IsSuspended()) {
        m_condition.WaitForResume();
        continue;
      }
      QuvTesvinToDo entry{};
      if (!m_state.PeekToDo(entry)) break;
      bool transferred = false;
      if (tesvinType == OBR_TESVIN_TYPE_NETWORK) {
        // Each file's reader starts from a positioned read: the shared connection may stand in
        // the other file.
        if (int rc = stream.OpenLocalFile(packagePath.c_str()); rc < 0) return rc;
        package.GetReader().close();
        int rc =
            ObrTesvinUT::TransferChunk(entry, *this, buffer, package, packageRecord, calculator);
        if (withPatch) {
          patchRecord.transferredTotal = packageRecord.transferredTotal;
          if (int open = stream.OpenLocalFile(patchPath.c_str()); open < 0) return open;
          patch.GetReader().close();
          int patchRc =
              ObrTesvinUT::TransferChunk(entry, *this, buffer, patch, patchRecord, calculator);
          packageRecord.transferredTotal = patchRecord.transferredTotal;
          if (rc == 0) rc = patchRc;
        }
        stream.Close();
        transferred = rc == 0;
      }
      if (transferred) {
        m_state.setLocusValue(entry.chunkId, entry.locus);
        continue;
      }
      // A failed store fails the act: nothing written from here on could be marked.
      if (int rc = package.StoreFailure(); rc < 0) return rc;
      if (int rc = patch.StoreFailure(); rc < 0) return rc;
      // A local source, or a transfer that failed: the same entry again after a pause.
      m_condition.Wait(kRetryPauseMs);
    }
    // A cancelled act ends now, game or no game.
    if (m_condition.IsCancelled()) return kObrErrCanceled;
    m_condition.WaitForGameStop();
    if (m_condition.IsCancelled()) return kObrErrCanceled;
    // A change of the work starts a pass over it also when no game runs.
    if (!m_condition.IsGameRunning() && !m_condition.IsModified()) break;
  }
  return kObrActStopQuietly;
}

ObrAct* NewObrActTesvin(ObrTaskTesvin& task) {
  return new ObrActTesvin(task);
}

}  // namespace obr
