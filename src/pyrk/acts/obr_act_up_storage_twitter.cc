/*
 * Runs one upload in the same order as the other upload act, with four OAuth credentials in place
 * of a token, the fixed folder "twitter:/me" and only the first element's description. The storage
 * and the folder get no metadata; the credentials reach only the content's record, which a
 * scope-bound destructor clears.
 */
#include "pyrk/acts/obr_act_up_storage_twitter.h"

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

constexpr char kStorageName[] = "twitter:";
constexpr char kMeFolder[] = "twitter:/me";
constexpr const char* kCredentialKeys[] = {"oauth10_consumer_key", "oauth10_consumer_secret",
                                           "oauth10_token", "oauth10_token_secret"};

// The content's record holds the credentials: cleared before it frees its copies.
struct CredentialRecord {
  mrw::Metadata md;
  ~CredentialRecord() {
    for (const char* key : kCredentialKeys) ObrActUpStorage::wipe_meta(md, key);
  }
};

}  // namespace

ObrAct* NewObrActUpStorageTwitter(ObrTask& task) {
  return new ObrActUpStorageTwitter(task);
}

// Clears all four texts when a run's credentials go out of scope; with copying deleted, they move
// only by the swaps in getAccessToken.
ObrActUpStorageTwitter::ObrAuthInfo::~ObrAuthInfo() {
  wipe(consumerKey);
  wipe(consumerSecret);
  wipe(token);
  wipe(tokenSecret);
}

ObrActUpStorageTwitter::ObrActUpStorageTwitter(ObrTask& task)
    : ObrActUpStorage(task, as::kServiceTwitter) {}

int ObrActUpStorageTwitter::getAccessToken(ObrAuthInfo& auth) {
  int userId = 0;
  {
    // Only key 117 is read, inside a block that ends before the token request.
    ObrParamExtraction ex(m_task.getTaskId());
    int rc = ex.open();
    if (rc != 0) return rc;
    if ((rc = ex.get(kObrParamUserId, userId)) != 0) return rc;
  }
  ObrQonTwAuthInfo record;
  int rc = ObrQonUtil::getTwToken(userId, record, &m_cancel);
  if (rc == 0) {
    // Swapping moves each text without a copy, leaving auth's former empty texts in the record.
    auth.consumerKey.swap(record.m_consumerKey);
    auth.consumerSecret.swap(record.m_consumerSecret);
    auth.token.swap(record.m_token);
    auth.tokenSecret.swap(record.m_tokenSecret);
  }
  // Whatever the source left in the record.
  wipe(record.m_consumerKey);
  wipe(record.m_consumerSecret);
  wipe(record.m_token);
  wipe(record.m_tokenSecret);
  return rc;
}

int ObrActUpStorageTwitter::uploadToAbsTwitter() {
  UploadKeys keys;
  // Passing 0 makes a database that cannot be opened answer with the open's own error.
  int rc = readUploadKeys(keys, 0);
  if (rc != 0) return rc;
  if (m_cancel.isCancelled()) return kObrErrCanceled;
  std::unique_ptr<ObrActUploadMetadata[]> records;
  unsigned count = 0;
  // A parse error comes back as kObrErrBadUploadMeta; only descriptions are taken from the
  // records.
  rc = getMetadata(keys.paramFile, records, count, MetaFields::kDescriptionOnly,
                   kObrErrBadUploadMeta);
  if (rc != 0) return rc;

  ObrAuthInfo auth;
  if ((rc = getAccessToken(auth)) != 0) return rc;

  std::shared_ptr<as::Storage> storage;
  if ((rc = getStorage(kStorageName, storage)) < 0) return rc;
  std::shared_ptr<as::Item> item;
  if ((rc = storage->GetItem(as::string(kMeFolder), &item)) < 0) return rc;
  if (item->GetType() != as::kItemFolder) return as::kStorageErrWrongType;
  std::shared_ptr<as::Content> content;
  rc = std::static_pointer_cast<as::Folder>(item)->NewContent(as::string(), &content);
  if (rc < 0) return rc;

  // Checked before any credential is copied into a record, so this return leaves only auth to
  // clear.
  if (keys.contentType.empty()) return kObrErrFailed;
  CredentialRecord record;
  const obrstring* credentials[] = {&auth.consumerKey, &auth.consumerSecret, &auth.token,
                                    &auth.tokenSecret};
  // kCredentialKeys and this array share one order: consumer key, consumer secret, token, token
  // secret.
  for (size_t i = 0; i < 4; ++i) set_meta(record.md, kCredentialKeys[i], *credentials[i]);
  set_meta(record.md, "filename", keys.fileName);
  // An empty description is left out of the record rather than sent as an empty text.
  if (!records[0].description.empty()) set_meta(record.md, "description", records[0].description);
  set_meta(record.md, "filesize", keys.length);
  set_meta(record.md, "content_type", keys.contentType);
  if ((rc = content->SetMetadata(&record.md)) < 0) return rc;
  return sendFile(*content, keys);
}

}  // namespace obr
