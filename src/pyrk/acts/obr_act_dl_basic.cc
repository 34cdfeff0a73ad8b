#include "pyrk/acts/obr_act_dl_basic.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "core/quv_kernel.h"
#include "platform/durable.h"
#include "platform/errno.h"
#include "platform/log.h"
#include "pyrk/acts/obr_resume_rule.h"
#include "pyrk/acts/obr_store_helper.h"
#include "pyrk/acts/obr_system_logger.h"
#include "pyrk/base/obr_buffer.h"
#include "pyrk/base/obr_file.h"
#include "pyrk/base/obr_http_reader.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/base/obr_param_key.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_ut.h"

namespace obr {
namespace {

constexpr int kSeekSet = 0;

// Closes a kernel descriptor on every way out.
class FdGuard {
 public:
  explicit FdGuard(int fd) : m_fd(fd) {}
  ~FdGuard() {
    if (m_fd >= 0) quvKernelClose(m_fd);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  // Closes now: 0 or the error.
  int close() {
    int fd = m_fd;
    m_fd = -1;
    return fd >= 0 ? quvKernelClose(fd) : 0;
  }

 private:
  int m_fd;
};

// Writes all n bytes at the file position, however the kernel splits them: true when it did.
bool WriteAll(int fd, const unsigned char* data, uint64_t n) {
  while (n > 0) {
    int rc = quvKernelWrite(fd, data, size_t(n));
    if (rc <= 0) return false;
    data += rc;
    n -= uint64_t(rc);
  }
  return true;
}

// The length of an open file (its position untouched), or the error.
int64_t FileLength(int fd) {
  struct stat st;
  int rc = quvKernelFstat(fd, &st);
  return rc < 0 ? rc : int64_t(st.st_size);
}

bool IsNetworkSource(const obrstring& source) {
  return source.compare(0, 7, "http://") == 0 || source.compare(0, 8, "https://") == 0;
}

// Whether an open by a device path found no file of the daemon's own at the name: nothing, a link,
// or what beneath refuses to write (a FIFO, a device, a second name, another user's file or one
// that others may write). A link at a folder on the way answers the same, and the walk of a
// fresh create refuses it again.
bool NoOwnFile(int rc) {
  return rc == quvKernelError(platform::kENOENT) || rc == quvKernelError(platform::kELOOP) ||
         rc == quvKernelError(platform::kEFTYPE);
}

}  // namespace

// The stores of one item: its file's data synced through the writer's own descriptor, then the
// offset, the total and the validator committed.
class ObrActDlBasic::FileStore : public ObrStoreHelper::Store {
 public:
  FileStore(ObrActDlBasic& act, int fd, const obrstring* validator)
      : m_act(act), m_fd(fd), m_validator(validator) {}
  int Sync() override { return m_act.syncFile(m_fd); }
  int Commit(uint64_t offset) override { return m_act.commitOffset(offset, m_validator); }

 private:
  ObrActDlBasic& m_act;
  const int m_fd;
  const obrstring* const m_validator;
};

ObrActDlBasic::ObrActDlBasic(ObrTask& task) : ObrAct(task) {}

ObrActDlBasic::~ObrActDlBasic() {
  delete m_reader;
}

int ObrActDlBasic::preProcess() {
  return createReader(m_reader);
}

void ObrActDlBasic::postProcess() {
  destroyReader();
}

int ObrActDlBasic::createReader(ObrReader*& reader) {
  reader = new (std::nothrow) ObrHttpReader(&m_cancel);
  return reader ? 0 : kObrErrNoMemory;
}

int ObrActDlBasic::destroyReader() {
  delete m_reader;
  m_reader = nullptr;
  return 0;
}

int ObrActDlBasic::getSrcUri(const ObrParamExtraction& ex, obrstring& out, unsigned index) {
  return ex.get(ObrParamItemSource(index), out);
}

int ObrActDlBasic::getDstUri(const ObrParamExtraction& ex, obrstring& out, unsigned index) {
  return ex.get(ObrParamItemDestination(index), out);
}

bool ObrActDlBasic::shouldContinueTransfer(const obrstring&, uint64_t offset, uint64_t length,
                                           int& result) {
  result = 0;
  return offset < length;
}

int ObrActDlBasic::getStoredRunStatus(int& out) const {
  int stored = 0;
  int rc = getValue(kObrParamRunStatus, stored);
  if (rc == kObrErrKeyAbsent) {
    out = int(m_task.getRunStatus());
    return 0;
  }
  if (rc != 0) return rc;
  out = stored;
  return 0;
}

int ObrActDlBasic::mainProcess() {
  int runStatus = 0;
  if (int rc = getStoredRunStatus(runStatus); rc < 0) return rc;
  switch (runStatus) {
    case QUV_PYRK_TASK_RUN_STATE_INITIAL:
    case QUV_PYRK_TASK_RUN_STATE_TRANSFERRING:
      if (int rc = transferFrom(runStatus); rc < 0) return rc;
      break;
    case QUV_PYRK_TASK_RUN_STATE_DONE:
      break;
    default:
      return wrongRunStatus();
  }
  return setRunState(QUV_PYRK_TASK_RUN_STATE_DONE);
}

int ObrActDlBasic::transferFrom(int runStatus) {
  if (runStatus == QUV_PYRK_TASK_RUN_STATE_INITIAL) {
    if (int rc = setRunState(QUV_PYRK_TASK_RUN_STATE_TRANSFERRING); rc < 0) return rc;
  }
  return transferFiles();
}

int ObrActDlBasic::transferFiles() {
  auto fail = [this](int rc) {
    m_pending = false;
    return rc;
  };
  int rc = preMultiUri();
  if (rc < 0) return fail(rc);
  transferStarted(m_progress);
  int changes = 0;
  for (;;) {
    if (m_cancel.isCancelled()) return fail(kObrErrCanceled);
    if ((rc = transfer(*m_reader)) < 0) return fail(rc);
    const int result = rc;
    Finding finding = m_finding;
    unsigned first = m_findingItem;
    if (finding == Finding::kNone) {
      bool last = m_progress.index + 1 >= m_progress.count;
      if ((rc = postMultiUri()) < 0) return fail(rc);
      if (!last) continue;
      // Every item is whole; those the checks at the last item's answer left open are compared.
      if ((rc = confirmUndecided(first, finding)) < 0) return fail(rc);
      if (finding == Finding::kNone) return result;
    }
    if (finding == Finding::kChanged) {
      // A source that changed: the items of the old version are fetched again with it.
      if (++changes > kMaxChanges) return fail(kObrErrHttpStatus);
      first = 0;
    }
    if ((rc = restartFrom(first)) < 0) return fail(rc);
  }
}

int ObrActDlBasic::preMultiUri() {
  ObrParamExtraction ex(m_task.getTaskId());
  int rc = ex.open();
  if (rc != 0) return rc;
  unsigned count = 0;
  int index = 0;
  unsigned long long total = 0, totalTransferred = 0, length = 0, transferred = 0;
  obrstring source, destination;
  if ((rc = ex.get(kObrParamItemCount, count)) != 0) return rc;
  if ((rc = ex.get(kObrParamItemIndex, index)) != 0) return rc;
  // An index outside the addressed items names no item.
  if (index < 0 || unsigned(index) >= kObrParamItemMax) return kObrErrKeyAbsent;
  const unsigned i = unsigned(index);
  if ((rc = ex.get(kObrParamTotalSize, total)) != 0) return rc;
  if ((rc = ex.get(kObrParamTransferred, totalTransferred)) != 0) return rc;
  if ((rc = ex.get(ObrParamItemSource(i), source)) != 0) return rc;
  if ((rc = ex.get(ObrParamItemDestination(i), destination)) != 0) return rc;
  if ((rc = ex.get(ObrParamItemSize(i), length)) != 0) return rc;
  if ((rc = ex.get(ObrParamItemTransferred(i), transferred)) != 0) return rc;
  uint64_t earlier = 0;
  for (unsigned j = 0; j < i; ++j) {
    unsigned long long before = 0;
    if ((rc = ex.get(ObrParamItemSize(j), before)) != 0) return rc;
    earlier += before;
  }
  m_progress = ObrTaskProgressEx{length, transferred, total, totalTransferred, i, count};
  m_earlier = earlier;
  return 0;
}

int ObrActDlBasic::postMultiUri() {
  const unsigned next = m_progress.index + 1;
  if (next >= m_progress.count) return 0;
  unsigned long long length = 0;
  int rc = getValue(ObrParamItemSize(next), length);
  if (rc != 0) return rc;
  {
    ObrParamTransaction t(m_task.getTaskId());
    rc = t.open();
    if (rc == 0) rc = t.set(kObrParamItemIndex, int(next));
    if (rc == 0) rc = t.commit();
    if (rc != 0) return rc;
  }
  m_earlier += m_progress.transferred;
  m_progress.length = length;
  m_progress.transferred = 0;
  m_progress.transferredTotal = m_earlier;
  m_progress.index = next;
  return 0;
}

int ObrActDlBasic::restartFrom(unsigned first) {
  const int id = m_task.getTaskId();
  unsigned long long before = 0;  // the items before `first`, whole
  for (unsigned k = 0; k < first; ++k) {
    unsigned long long length = 0;
    if (int rc = getValue(ObrParamItemSize(k), length); rc != 0) return rc;
    before += length;
  }
  {
    ObrParamTransaction t(id);
    int rc = t.open();
    for (unsigned k = first; rc == 0 && k < m_progress.count; ++k) {
      rc = t.set(ObrParamItemTransferred(k), 0ULL);
    }
    if (rc == 0) rc = t.set(kObrParamItemIndex, int(first));
    if (rc == 0) rc = t.set(kObrParamTransferred, before);
    if (rc == 0) rc = t.commit();
    if (rc != 0) return rc;
  }
  return preMultiUri();
}

int ObrActDlBasic::confirmItems() {
  m_undecided.clear();
  // The checks' own requests: the current item's answer stays open meanwhile.
  ObrHttpReader* probe = nullptr;
  if (dynamic_cast<ObrHttpReader*>(m_reader) != nullptr) {
    probe = new (std::nothrow) ObrHttpReader(&m_cancel);
    if (probe == nullptr) return kObrErrNoMemory;
  }
  int rc = 0;
  for (unsigned j = 0; j + 1 < m_progress.count; ++j) {
    rc = m_cancel.isCancelled() ? kObrErrCanceled : confirmItem(j, probe, false, m_finding);
    if (rc < 0) break;
    if (m_finding != Finding::kNone) {
      m_findingItem = j;
      break;
    }
  }
  delete probe;
  return rc < 0 ? rc : 0;
}

int ObrActDlBasic::confirmUndecided(unsigned& index, Finding& finding) {
  finding = Finding::kNone;
  if (m_undecided.empty()) return 0;
  ObrHttpReader* http = dynamic_cast<ObrHttpReader*>(m_reader);
  for (unsigned j : m_undecided) {
    if (m_cancel.isCancelled()) return kObrErrCanceled;
    if (int rc = confirmItem(j, http, true, finding); rc < 0) return rc;
    if (finding != Finding::kNone) {
      index = j;
      break;
    }
  }
  m_undecided.clear();
  return 0;
}

int ObrActDlBasic::confirmItem(unsigned index, ObrHttpReader* probe, bool whole, Finding& finding) {
  finding = Finding::kNone;
  obrstring source, path, validator;
  unsigned long long length = 0, transferred = 0;
  {
    ObrParamExtraction ex(m_task.getTaskId());
    int rc = ex.open();
    if (rc != 0) return rc;
    if ((rc = getSrcUri(ex, source, index)) < 0) return rc;
    if ((rc = getDstUri(ex, path, index)) < 0) return rc;
    if ((rc = ex.get(ObrParamItemSize(index), length)) != 0) return rc;
    if ((rc = ex.get(ObrParamItemTransferred(index), transferred)) != 0) return rc;
    ex.get(ObrParamItemValidator(index), validator);  // none stored: its end is compared
  }
  // An item short of its length is left to the caller's own check (the image act's renames
  // refuse it).
  if (transferred != length) return 0;
  // Opened as its writer would, nothing written: a file that is not the daemon's own is no item.
  int fd = ObrOpenBeneath(path.c_str(), kObrOpenReadWrite, 0);
  if (NoOwnFile(fd)) {
    finding = Finding::kLost;
    return 0;
  }
  if (fd < 0) return fd;
  FdGuard file(fd);
  const int64_t size = FileLength(fd);
  if (size < 0) return int(size);
  if (uint64_t(size) < length) {
    finding = Finding::kLost;
    return 0;
  }
  if (probe == nullptr) return 0;
  using Verdict = ObrResumeRule::Verdict;
  Verdict verdict = Verdict::kSame;
  int rc = whole ? ObrResumeRule::CheckWhole(*probe, source.c_str(), fd, length, m_cancel, verdict)
                 : ObrResumeRule::Check(*probe, source.c_str(), fd, length, validator, m_cancel,
                                        verdict);
  if (rc < 0) return rc;
  if (verdict == Verdict::kChanged) finding = Finding::kChanged;
  if (verdict == Verdict::kUndecided) m_undecided.push_back(index);
  return 0;
}

int ObrActDlBasic::syncFolderOf(const obrstring& path) {
  obrstring folder = ObrUT::getDirName(path.c_str());
  int rc = platform::durable::SyncDir(folder.empty() ? "/" : folder.c_str());
  return rc == 0 ? 0 : quvKernelError(rc);
}

int ObrActDlBasic::openItemFile(const obrstring& path, uint64_t offset, bool& lost) {
  lost = false;
  int fd = ObrOpenBeneath(path.c_str(), kObrOpenReadWrite, kObrFileMode);
  if (NoOwnFile(fd)) {
    // Gone (its name lost in a power cut, or removed), or something the daemon never made put at
    // its name: made afresh, what stood there removed unread, and its name put on the disk before
    // any offset stored for it relies on the file. A folder that is gone or a link is not made.
    fd = ObrCreateBeneath(path.c_str(), kObrOpenReadWrite, 0);
    if (fd < 0) return fd;
    if (int rc = syncFolderOf(path); rc < 0) {
      quvKernelClose(fd);
      return rc;
    }
    lost = offset > 0;
    return fd;
  }
  if (fd < 0 || offset == 0) return fd;
  const int64_t size = FileLength(fd);
  if (size < 0) {
    quvKernelClose(fd);
    return int(size);
  }
  lost = uint64_t(size) < offset;
  return fd;
}

int ObrActDlBasic::storeOffset(int fd, uint64_t offset, const obrstring* validator) {
  if (int rc = syncFile(fd); rc < 0) return rc;
  return commitOffset(offset, validator);
}

int ObrActDlBasic::syncFile(int fd) {
  int rc = platform::durable::DataSync(fd);
  return rc == 0 ? 0 : quvKernelError(rc);
}

int ObrActDlBasic::commitOffset(uint64_t offset, const obrstring* validator) {
  const unsigned i = m_progress.index;
  ObrParamTransaction t(m_task.getTaskId());
  int rc = t.open();
  if (rc == 0) rc = t.set(ObrParamItemTransferred(i), (unsigned long long)offset);
  if (rc == 0) rc = t.set(kObrParamTransferred, (unsigned long long)(m_earlier + offset));
  if (rc == 0 && validator) rc = t.set(ObrParamItemValidator(i), *validator);
  if (rc == 0) rc = t.commit();
  return rc;
}

static_assert(ObrActDlBasic::kOverlap == ObrResumeRule::kOverlap);

uint64_t ObrActDlBasic::resumeOverlap(uint64_t offset, const obrstring& validator) {
  return ObrResumeRule::Overlap(offset, validator);
}

int ObrActDlBasic::checkLength(const ObrReader& reader) const {
  return ObrResumeRule::CheckLength(reader, m_progress.length);
}

int ObrActDlBasic::checkAnswer(ObrHttpReader& http, uint64_t overlap, uint64_t& offset,
                               obrstring& validator, bool& changed) {
  if (ObrResumeRule::StartsOver(http, offset - overlap)) {
    // The validator sent as If-Range did not match: the resource changed, and its new bytes
    // start at 0.
    offset = 0;
    changed = true;
  }
  if (offset == 0) http.getValidator(validator);
  return checkLength(http);
}

int ObrActDlBasic::checkEnd(ObrReader& reader, ObrBuffer& buffer) {
  uint64_t count = 0;
  int rc = reader.read(buffer.begin(), buffer.size(), &count);
  if (rc < 0) return rc;
  return count == 0 ? 0 : kObrErrHttpStatus;
}

int ObrActDlBasic::transfer(ObrReader& reader) {
  const int id = m_task.getTaskId();
  const unsigned i = m_progress.index;
  const uint64_t length = m_progress.length;
  uint64_t offset = m_progress.transferred;

  obrstring source, destination, validator;
  {
    ObrParamExtraction ex(id);
    int rc = ex.open();
    if (rc != 0) return rc;
    if ((rc = getSrcUri(ex, source, i)) < 0) return rc;
    if ((rc = getDstUri(ex, destination, i)) < 0) return rc;
    ex.get(ObrParamItemValidator(i), validator);  // none stored: an unconditional resume
  }

  ObrBuffer buffer;
  if (buffer.resize(kPieceSize) != 0) return kObrErrNoMemory;

  // The working file the registration made: never reached through a link, never a FIFO or a
  // second name of another file. One whose bytes below the offset are gone starts the item over;
  // a complete item is started over through its keys, so that nothing is ever written into a
  // destination it was moved to.
  const bool complete = offset >= length;
  m_finding = Finding::kNone;
  m_findingItem = i;
  bool lost = false;
  int fd = openItemFile(destination, offset, lost);
  if (fd < 0) return fd;
  FdGuard file(fd);
  bool restarted = false;
  if (lost) {
    if (complete) {
      m_finding = Finding::kLost;
      return 0;
    }
    offset = 0;
    restarted = true;
  }

  auto* http = dynamic_cast<ObrHttpReader*>(&reader);
  const uint64_t overlap = http ? resumeOverlap(offset, validator) : 0;
  if (http) ObrResumeRule::SetCondition(*http, offset, overlap, validator);
  int rc = reader.open(source.c_str(), int64_t(offset - overlap));
  if (rc < 0) return rc;
  bool changed = false;
  if (http && (rc = checkAnswer(*http, overlap, offset, validator, changed)) < 0) return rc;
  if (overlap > 0) {
    bool same = true;
    rc = ObrResumeRule::CompareWithFile(*http, fd, offset - overlap, overlap, m_cancel, same);
    if (rc < 0) return rc;
    changed = !same;
  }
  if (changed) {
    // The source is not the one the item's bytes came from. The earlier items came from its old
    // version too, and a complete item may stand at its destination: every item starts over.
    if (complete || i > 0) {
      m_finding = Finding::kChanged;
      return 0;
    }
    if (overlap > 0) {
      // This one starts over, from the source's first byte.
      http->setIfRange(nullptr);
      if ((rc = http->open(source.c_str(), 0)) < 0) return rc;
      offset = 0;
      bool ignored = false;
      if ((rc = checkAnswer(*http, 0, offset, validator, ignored)) < 0) return rc;
    }
    restarted = true;
  }
  if (i > 0 && i + 1 == m_progress.count) {
    // The last item's answer has come, and with it the version it is of: every earlier item is
    // checked now, before its bytes are fetched for nothing.
    if ((rc = confirmItems()) < 0) return rc;
    if (m_finding != Finding::kNone) return 0;
  }
  if (offset != 0 && quvKernelLseek(fd, int64_t(offset), kSeekSet) != int64_t(offset)) {
    return kObrErrStreamCannotSeek;
  }
  const obrstring* stored = http ? &validator : nullptr;
  if (restarted) {
    if ((rc = storeOffset(fd, 0, stored)) != 0) return rc;
    m_progress.transferred = 0;
    m_progress.transferredTotal = m_earlier;
  }

  // The offset goes to the database from the item's store helper; this thread syncs and stores
  // only when it leaves the item.
  FileStore store(*this, fd, stored);
  ObrStoreHelper helper(store, offset);
  if ((rc = helper.Start()) < 0) return rc;
  // A cancellation is not a failure of the item, unless its last store failed.
  auto leave = [&helper](int why) {
    int last = helper.Finish();
    return why == kObrErrCanceled && last < 0 ? last : why;
  };

  ObrSystemLogger::Bandwidth meter;
  meter.StartLog();
  const bool network = IsNetworkSource(source);

  // An answer that declares no length may hold more than the item: its end is seen first, and
  // its last offset is published only then.
  const bool endKnown = http == nullptr || http->getLength(nullptr) == 0;
  int result = 0;
  while (shouldContinueTransfer(destination, offset, length, result)) {
    if (m_cancel.isCancelled()) return leave(kObrErrCanceled);
    uint64_t count = 0;
    rc = reader.read(buffer.begin(), std::min<uint64_t>(length - offset, kPieceSize), &count);
    if (rc < 0) return leave(rc);
    result = rc;
    if (count == 0) {
      // The source ended before the item's length: keep what came, report it short.
      if ((rc = helper.Finish()) < 0) return rc;
      return kObrErrShortRead;
    }
    if (!WriteAll(fd, buffer.begin(), count)) {
      m_pending = false;
      return leave(kObrErrStreamShortWrite);
    }
    offset += count;
    if ((offset < length || endKnown) && (rc = helper.Publish(offset)) < 0) return leave(rc);
    m_progress.transferred = offset;
    m_progress.transferredTotal = m_earlier + offset;
    transferProgressed(m_progress);
    meter.TransferLog(count);
  }
  if (!endKnown && offset == length) {
    if ((rc = checkEnd(reader, buffer)) < 0) return leave(rc);
    helper.Publish(offset);
  }
  if ((rc = helper.Finish()) < 0) return rc;
  if ((rc = file.close()) < 0) return rc;

  meter.EndLog();
  if (network) {
    int kbps = int(meter.GetKbps());
    ObrSystemLogger::ReportBandwidthDownloadData(kbps);
    platform::Printf("averageRate : %d\n", kbps);
  }
  return result;
}

}  // namespace obr
