/*
 * Uploads one file to an abstract-storage service for a task. preProcess sizes the transfer buffer
 * and brings up the storage manager and the service, noting which of them this act started so that
 * postProcess undoes only those. mainProcess waits for an IP address, uploads while the run status
 * is initial or uploading, then stores status uploaded and stops quietly. The helpers read the
 * upload keys from the task's parameters, parse a JSON metadata file inside the transfer buffer,
 * and stream the source file to a content in pieces, storing progress as they go.
 */
#include "pyrk/acts/obr_act_up_storage.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include "json/json.h"
#include "mox/file.h"
#include "platform/errno.h"
#include "platform/path.h"
#include "pyrk/base/obr_file.h"
#include "pyrk/base/obr_net_check.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/base/obr_param_key.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_ut.h"
#include "pyrk/tasks/obr_task_path_util.h"
#include "storage/item.h"
#include "storage/metadata/metadata.h"
#include "storage/metadata/value.h"
#include "storage/storage_manager.h"
#include "storage/storage_result.h"

namespace obr {
namespace {

namespace as = AbstractStorage;
namespace mrw = quvMetadataReaderWriter;

// The content is opened write-only and created, in the platform's open flags (0x201).
constexpr int kContentOpenFlags = platform::kOpenWriteOnly | platform::kOpenCreate;
// The file to send and the parameter file are read, never through a link at their end or on
// their way (platform/beneath.h).
constexpr unsigned kSourceOpenFlags = platform::kOpenReadOnly | platform::kOpenNoFollow;
constexpr unsigned kParamFileOpenFlags = platform::kOpenReadOnly | platform::kOpenNoFollow;
// The pause between the steps of dummySequence.
constexpr unsigned kDummyPauseMs = 1000;
// The item id that dummySequence stores as the uploaded item.
constexpr char kDummyItemId[] = "12345678";

}  // namespace

// A hundredth of the length, clamped to the min and max steps: 10,000 bytes gives 100, which is
// raised to kMinProgressStep when it falls below it.
uint64_t ObrActUpStorage::progressStep(uint64_t length) {
  uint64_t step = length / 100;
  if (step < kMinProgressStep) return kMinProgressStep;
  if (step > kMaxProgressStep) return kMaxProgressStep;
  return step;
}

ObrActUpStorage::ObrActUpStorage(ObrTask& task, as::ServiceType service)
    : ObrAct(task), m_service(service) {}

ObrActUpStorage::~ObrActUpStorage() = default;

int ObrActUpStorage::preProcess() {
  // Every failure here clears m_pending before returning, as the failing paths of mainProcess do.
  if (m_buffer.resize(kPieceSize) != 0) {
    m_pending = false;
    return kObrErrNoMemory;
  }
  int rc = initAbstractStorage();
  if (rc < 0) m_pending = false;
  return rc;
}

void ObrActUpStorage::postProcess() {
  termAbstractStorage();
}

int ObrActUpStorage::initAbstractStorage() {
  as::StorageManager* manager = as::StorageManager::GetInstance();
  if (!manager) return kObrErrNoMemory;
  int rc = manager->Initialize();
  // 0 means this act started the manager and must terminate it. kStorageErrAlready means it was
  // already up, so it is left running. A positive result counts as success but is not marked.
  if (rc == 0) {
    m_managerInitialized = true;
  } else if (rc != as::kStorageErrAlready && rc < 0) {
    return rc;
  }
  // The service follows the same rule as the manager.
  rc = manager->Load(m_service);
  if (rc == 0) {
    m_serviceLoaded = true;
  } else if (rc != as::kStorageErrAlready && rc < 0) {
    return rc;
  }
  return 0;
}

// Undoes only what this act started; the flags are reset, so a second call does nothing.
int ObrActUpStorage::termAbstractStorage() {
  as::StorageManager* manager = as::StorageManager::GetInstance();
  if (!manager) return 0;
  if (m_serviceLoaded) manager->Unload(m_service);
  if (m_managerInitialized) manager->Terminate();
  m_serviceLoaded = false;
  m_managerInitialized = false;
  return 0;
}

int ObrActUpStorage::mainProcess() {
  int rc = util::ObrNetCheck::waitIpObtained(&m_cancel);
  if (rc < 0) return rc;
  QuvPyrkTaskRunState status = m_task.getRunStatus();
  // Uploads only from initial or uploading; any other status skips straight to the check below.
  if (status == QUV_PYRK_TASK_RUN_STATE_INITIAL || status == QUV_PYRK_TASK_RUN_STATE_UPLOADING) {
    int up = upload();
    if (up < 0) {
      m_pending = false;
      return up;
    }
    // Read again after the upload, because the check below depends on the status the upload left.
    status = m_task.getRunStatus();
  }
  if (status == QUV_PYRK_TASK_RUN_STATE_UPLOADING || status == QUV_PYRK_TASK_RUN_STATE_UPLOADED) {
    // A run status 6 that could not be stored is no success: the next run would send again.
    if (int stored = setRunState(QUV_PYRK_TASK_RUN_STATE_UPLOADED); stored < 0) return stored;
    m_pending = false;
    return kObrActStopQuietly;
  }
  // Reached only for other statuses; rc is the IP wait's non-negative result.
  return rc;
}

int ObrActUpStorage::getStorage(const char* name, std::shared_ptr<as::Storage>& out) {
  as::StorageManager* manager = as::StorageManager::GetInstance();
  if (!manager) return kObrErrNoMemory;
  return manager->GetStorage(as::string(name), &out);
}

int ObrActUpStorage::readUploadKeys(UploadKeys& out, int openError) {
  // Set before any key is read, so any failure below leaves the run in uploading.
  int rc = setRunState(QUV_PYRK_TASK_RUN_STATE_UPLOADING);
  if (rc < 0) return rc;
  ObrParamExtraction ex(m_task.getTaskId());
  // A non-zero openError takes the place of the extraction's own open error.
  if ((rc = ex.open()) != 0) return openError != 0 ? openError : rc;
  if ((rc = ex.get(kObrParamSubType, out.subType)) != 0) return rc;
  if ((rc = ex.get(ObrParamItemSource(0), out.source)) != 0) return rc;
  // The source becomes the actual path before any other key is read, and fileName below comes from
  // that path.
  if ((rc = toActualPath(out.source)) != 0) return rc;
  if ((rc = ex.get(kObrParamUploadText, out.contentType)) != 0) return rc;
  obrstring name;
  if ((rc = ex.get(kObrParamUploadParamFile, name)) != 0) return rc;
  // The name stays inside the task's folder.
  if (ObrTaskPathUtil::GetFullPath(m_task.getTaskId(), name, out.paramFile) != 0) {
    return kObrErrNoUploadParam;
  }
  if ((rc = ex.get(ObrParamItemSize(0), out.length)) != 0) return rc;
  out.fileName = ObrUT::getFileBaseName(out.source.c_str());
  return 0;
}

int ObrActUpStorage::toActualPath(obrstring& path) {
  obrstring actual;
  // A failed mapping and a link in the folder chain both answer kObrErrNoAct.
  if (!ObrTaskPathUtil::GetAvContentsPath(path.c_str(), actual)) return kObrErrNoAct;
  // A link on the way could lead anywhere; one at the end is refused when the file is opened.
  if (platform::FolderChainHasLink(actual.c_str())) return kObrErrNoAct;
  // The path is replaced only on success; on failure it stays as given.
  path.swap(actual);
  return 0;
}

int ObrActUpStorage::getMetadata(const obrstring& path,
                                 std::unique_ptr<ObrActUploadMetadata[]>& records, unsigned& count,
                                 MetaFields fields, int parseError) {
  // Cleared first, so every failure returns with no records and a count of 0.
  records.reset();
  count = 0;
  int error = 0;
  mox::common::SharedPtr<mox::File> file =
      mox::LocalFile::Open(path.c_str(), kParamFileOpenFlags, kObrFileMode, &error);
  // The open's own error code is dropped; any failure counts as a missing parameter file.
  if (!file) return kObrErrNoUploadParam;
  // The length of the file opened, not of whatever stood at the name a moment before.
  int64_t size = file->GetFileSize();
  if (size <= 0) return kObrErrNoUploadParam;
  // The text is read into the transfer buffer and parsed there, so a file longer than the buffer
  // is refused before anything is read or allocated for it: its length is the file's to choose.
  if (uint64_t(size) > m_buffer.size()) return kObrErrNoUploadParam;
  // Loops until all size bytes have arrived; a read of 0 or less before that point fails. size
  // fits in unsigned because it is no larger than the buffer.
  for (unsigned at = 0; at < unsigned(size);) {
    int got = file->Read(m_buffer.begin() + at, unsigned(size) - at);
    if (got <= 0) return kObrErrNoUploadParam;
    at += unsigned(got);
  }
  // The file is released before parsing, which works only on the buffer.
  file.Reset();

  quv::Json::Value root;
  int rc = quv::Json::Parser::parse(root, reinterpret_cast<const char*>(m_buffer.begin()),
                                    unsigned(size));
  if (rc != 0) return parseError != 0 ? parseError : rc;
  const quv::Json::Value& meta = root["meta"];
  // A missing meta member or an empty meta array both answer kObrErrBadUploadMeta.
  if (meta.getType() == quv::Json::kNull) return kObrErrBadUploadMeta;
  const quv::Json::Array& list = meta.getArray();
  if (list.size() == 0) return kObrErrBadUploadMeta;
  std::unique_ptr<ObrActUploadMetadata[]> made(new (std::nothrow)
                                                   ObrActUploadMetadata[list.size()]);
  if (!made) return kObrErrNoMemory;
  // A null member leaves its field as it was constructed.
  auto copy = [](const quv::Json::Value& element, const char* key, obrstring& out) {
    const quv::Json::Value& member = element[key];
    if (member.getType() == quv::Json::kNull) return;
    const quv::Json::String& s = member.getString();
    out.assign(s.data(), s.size());
  };
  // A null element anywhere fails the whole call without touching records. kAll also copies title
  // and album_id; otherwise only description is copied.
  for (size_t i = 0; i < list.size(); ++i) {
    const quv::Json::Value& element = list[i];
    if (element.getType() == quv::Json::kNull) return kObrErrBadUploadMeta;
    if (fields == MetaFields::kAll) copy(element, "title", made[i].title);
    copy(element, "description", made[i].description);
    if (fields == MetaFields::kAll) copy(element, "album_id", made[i].album_id);
  }
  records = std::move(made);
  count = unsigned(list.size());
  return 0;
}

int ObrActUpStorage::sendFile(as::Content& content, const UploadKeys& keys) {
  int error = 0;
  mox::common::SharedPtr<mox::File> file =
      mox::LocalFile::Open(keys.source.c_str(), kSourceOpenFlags, kObrFileMode, &error);
  // Opened without following a link at its name or on its way (a folder swapped for a link
  // after toActualPath looked changes nothing).
  if (!file) {
    // ELOOP or ENOTDIR from the no-follow open means a link was met, answered as kObrErrNoAct;
    // every other failure counts as a short read.
    return errno == platform::kELOOP || errno == platform::kENOTDIR ? kObrErrNoAct
                                                                    : kObrErrShortRead;
  }
  // Every run sends from byte 0: the stored progress of a killed run must not stand for it.
  int rc = setValue(ObrParamItemTransferred(0), 0ULL);
  if (rc != 0) return rc;
  rc = content.Open(kContentOpenFlags, 0);
  if (rc < 0) return rc;

  const uint64_t length = keys.length;
  const uint64_t step = progressStep(length);
  transferStarted({length, 0, length, 0, 0, 1});
  uint64_t sent = 0;
  uint64_t storedSteps = 0;
  int result = 0;
  while (sent < length) {
    if (m_cancel.isCancelled()) {
      result = kObrErrCanceled;
      break;
    }
    // The last piece is whatever remains: with a length of kPieceSize + 10, the second piece is 10
    // bytes.
    const unsigned piece = unsigned(std::min<uint64_t>(kPieceSize, length - sent));
    int got = file->Read(m_buffer.begin(), piece);
    // A source shorter than the stored length fails here.
    if (got < 0 || unsigned(got) < piece) {
      result = kObrErrShortRead;
      break;
    }
    int written = 0;
    if ((rc = content.Write(m_buffer.begin(), int(piece), &written)) < 0) {
      result = rc;
      break;
    }
    // A content that took less than the piece would end up short: that is no success.
    if (written != int(piece)) {
      result = kObrErrStreamShortWrite;
      break;
    }
    sent += piece;
    transferProgressed({length, sent, length, sent, 0, 1});
    // Stores once each time sent reaches a new multiple of step. With a step of 1,000, pieces of
    // 4,096 store at 4,096 (4 steps), then at 8,192 (8 steps). A failed store is ignored.
    if (sent / step > storedSteps) {
      setValue(ObrParamItemTransferred(0), (unsigned long long)sent);  // progress only
      storedSteps = sent / step;
    }
    // Paces the upload after every piece.
    ObrUT::sleep(kPiecePauseMs);
  }
  file.Reset();
  // After a failed piece the upload is abandoned: closing would complete a short request.
  if (result < 0) return result;
  if ((rc = content.Close()) < 0) return rc;

  transferProgressed({length, length, length, length, 0, 1});
  // The final counts must be stored, unlike the per-step progress.
  if ((rc = setValue(ObrParamItemTransferred(0), (unsigned long long)length)) != 0) return rc;
  if ((rc = setValue(kObrParamTransferred, (unsigned long long)length)) != 0) return rc;
  as::string pathName = content.GetPathName();
  // The uploaded item is the base name of the content's path; an empty path answers
  // kObrErrNoHeaderValue.
  if (pathName.empty()) return kObrErrNoHeaderValue;
  return setValue(kObrParamUploadedItem, obrstring(ObrUT::getFileBaseName(pathName.c_str())));
}

void ObrActUpStorage::set_meta(mrw::Metadata& md, const char* key, const obrstring& value) {
  md.setField(key, mrw::Value::String(value.c_str(), uint32_t(value.size())));
}

void ObrActUpStorage::set_meta(mrw::Metadata& md, const char* key, unsigned long long value) {
  md.setField(key, mrw::Value::Integer(int64_t(value)));
}

// Zeroes, in place, the bytes of a string field held by the metadata; volatile keeps the stores
// from being dropped. Fields that are absent, not strings or null are left alone.
void ObrActUpStorage::wipe_meta(mrw::Metadata& md, const char* key) {
  mrw::Value value;
  if (md.getValue(key, value) != 0 || value.m_type != mrw::kValueString || !value.m_string) return;
  volatile char* p = const_cast<char*>(value.m_string);
  for (uint32_t i = 0; i < value.m_size; ++i) p[i] = 0;
}

// Zeroes the characters before clearing, so the text does not remain in the buffer.
void ObrActUpStorage::wipe(obrstring& text) {
  volatile char* p = text.data();
  for (size_t i = 0; i < text.size(); ++i) p[i] = 0;
  text.clear();
}

// Ends like the success path of mainProcess: status uploaded, m_pending cleared, quiet stop.
int ObrActUpStorage::deleteFile() {
  m_task.setRunStatus(QUV_PYRK_TASK_RUN_STATE_UPLOADED, nullptr, false, true);
  m_pending = false;
  return kObrActStopQuietly;
}

// Simulates an upload: it reports progress at 0, half and all of the stored size, one second
// apart, stores the size and the fixed item id, sets uploaded and then done. A missing size counts
// as 0; a size of 1,001 reports 500 at the halfway point.
int ObrActUpStorage::dummySequence() {
  m_task.setRunStatus(QUV_PYRK_TASK_RUN_STATE_UPLOADING, nullptr, false, true);
  unsigned long long length = 0;
  if (getValue(ObrParamItemSize(0), length) != 0) length = 0;
  transferStarted({length, 0, length, 0, 0, 1});
  ObrUT::sleep(kDummyPauseMs);
  transferProgressed({length, length / 2, length, length / 2, 0, 1});
  ObrUT::sleep(kDummyPauseMs);
  transferProgressed({length, length, length, length, 0, 1});
  setValue(ObrParamItemTransferred(0), length);
  setValue(kObrParamTransferred, length);
  setValue(kObrParamUploadedItem, obrstring(kDummyItemId));
  m_task.setRunStatus(QUV_PYRK_TASK_RUN_STATE_UPLOADED, nullptr, false, true);
  ObrUT::sleep(kDummyPauseMs);
  m_task.setRunStatus(QUV_PYRK_TASK_RUN_STATE_DONE, nullptr, false, true);
  return 0;
}

}  // namespace obr
