/*
 * Runs one upload to the storage service named by kStorageName. It reads the task's keys, the
 * parameter file and an access token for key 117's user. It then opens the storage and the target
 * folder, both given a record holding the token, and creates a content described by the first
 * "meta" element, which sendFile fills. The token's string and both records are cleared by
 * scope-bound destructors on every return.
 */
#include "pyrk/acts/obr_act_up_storage_facebook.h"

#include "pyrk/base/obr_param.h"
#include "pyrk/base/obr_param_key.h"
#include "pyrk/base/obr_qon_util.h"
#include "pyrk/base/obr_result.h"
#include "storage/item.h"
#include "storage/metadata/metadata.h"
#include "storage/storage_result.h"

namespace obr {
namespace {

namespace as = AbstractStorage;
namespace mrw = quvMetadataReaderWriter;

constexpr char kStorageName[] = "facebook:";
constexpr char kMeFolder[] = "facebook:/me/";
constexpr char kTokenKey[] = "access_token";

// Graph ids: letters, digits and "_" only, so that an id is one segment of the folder's path.
bool IsAlbumId(const obrstring& id) {
  // An empty text is never an id; "123_ab" passes, while "12/34" fails at the "/" and so can never
  // add a second path segment.
  if (id.empty()) return false;
  for (char c : id) {
    bool ok =
        (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The metadata records of one upload hold the token: cleared before they free their copies.
struct TokenRecords {
  mrw::Metadata storage;  // the storage's and the folder's
  mrw::Metadata content;
  // Runs on every return of the upload once md exists, so the token copies that set_meta made are
  // cleared even after an error.
  ~TokenRecords() {
    ObrActUpStorage::wipe_meta(storage, kTokenKey);
    ObrActUpStorage::wipe_meta(content, kTokenKey);
  }
};

}  // namespace

ObrAct* NewObrActUpStorageFacebook(ObrTask& task) {
  return new ObrActUpStorageFacebook(task);
}

ObrActUpStorageFacebook::ObrActUpStorageFacebook(ObrTask& task)
    : ObrActUpStorage(task, as::kServiceFacebook) {}

int ObrActUpStorageFacebook::folderPath(int subType, const ObrActUploadMetadata& first,
                                        obrstring& out) {
  out = kMeFolder;
  // Example: sub type 1 with album "987" gives "facebook:/me/987"; any other sub type, or an empty
  // album id, keeps "facebook:/me/" and the album id is not checked at all.
  if (subType != QUV_PYRK_TASK_SUB_TYPE_UPLOAD_1 || first.album_id.empty()) return 0;
  if (!IsAlbumId(first.album_id)) return kObrErrBadUploadMeta;
  out += first.album_id;
  return 0;
}

int ObrActUpStorageFacebook::getAccessToken(obrstring& token) {
  int userId = 0;
  {
    // The extraction lives only in this block, so it is gone before the token request; a failing
    // get of key 300 or 117 ends the call with that error.
    ObrParamExtraction ex(m_task.getTaskId());
    int rc = ex.open();
    if (rc != 0) return rc;
    int service = 0;
    if ((rc = ex.get(kObrParamUploadService, service)) != 0) return rc;
    if ((rc = ex.get(kObrParamUserId, userId)) != 0) return rc;
  }
  return ObrQonUtil::getFbToken(userId, token, &m_cancel);
}

int ObrActUpStorageFacebook::uploadToAbsFacebook() {
  UploadKeys keys;
  int rc = readUploadKeys(keys, kObrErrStoreNotOpen);
  if (rc != 0) return rc;
  if (m_cancel.isCancelled()) return kObrErrCanceled;
  std::unique_ptr<ObrActUploadMetadata[]> records;
  unsigned count = 0;
  if ((rc = getMetadata(keys.paramFile, records, count, MetaFields::kAll, 0)) != 0) return rc;

  obrstring token;
  struct TokenWipe {
    obrstring& token;
    ~TokenWipe() { wipe(token); }
  } tokenWipe{token};
  if ((rc = getAccessToken(token)) != 0) return rc;

  std::shared_ptr<as::Storage> storage;
  // Storage-layer answers count as failures only when negative.
  if ((rc = getStorage(kStorageName, storage)) < 0) return rc;
  TokenRecords md;
  set_meta(md.storage, kTokenKey, token);
  // The same record, token included, goes first to the storage and then to the folder item.
  if ((rc = storage->SetMetadata(&md.storage)) < 0) return rc;

  obrstring path;
  if ((rc = folderPath(keys.subType, records[0], path)) != 0) return rc;
  std::shared_ptr<as::Item> item;
  if ((rc = storage->GetItem(as::string(path.data(), path.size()), &item)) < 0) return rc;
  if ((rc = item->SetMetadata(&md.storage)) < 0) return rc;
  // An album id may name a photo: only a folder takes new contents.
  if (item->GetType() != as::kItemFolder) return as::kStorageErrWrongType;
  std::shared_ptr<as::Content> content;
  rc = std::static_pointer_cast<as::Folder>(item)->NewContent(as::string(), &content);
  if (rc < 0) return rc;

  // getMetadata succeeds only with at least one record, so element 0 exists.
  const ObrActUploadMetadata& first = records[0];
  if (!first.title.empty()) set_meta(md.content, "title", first.title);
  if (!first.description.empty()) set_meta(md.content, "description", first.description);
  set_meta(md.content, kTokenKey, token);
  set_meta(md.content, "filename", keys.fileName);
  set_meta(md.content, "filesize", keys.length);
  // An empty content type ends the run here, after the content was created but before its metadata
  // is set.
  if (keys.contentType.empty()) return kObrErrNoAct;
  set_meta(md.content, "content_type", keys.contentType);
  if ((rc = content->SetMetadata(&md.content)) < 0) return rc;
  return sendFile(*content, keys);
}

}  // namespace obr
