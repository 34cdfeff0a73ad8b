// The Twitter upload act (upload service type 3): the file goes through the storage layer's
// Twitter service into "twitter:/me" as a tweet whose status is the parameter file's first
// "description". The OAuth 1.0a credentials come from ObrQonUtil::getTwToken; without a token
// source (the daemon has none) a run ends there with 0x80990008, after the parameter file was
// read and before anything is asked of the storage layer beyond loading the service. Where it
// differs from the Facebook act: a database that cannot be opened gives the open's own error, a
// parameter file that is not JSON gives 0x80990058, an empty content type (key 303) gives
// 0x80990008. The rest is obr_act_up_storage.h.
#pragma once

#include "pyrk/acts/obr_act_up_storage.h"

namespace obr {

class ObrActUpStorageTwitter : public ObrActUpStorage {
 public:
  using ObrActUploadMetadata = ObrActUpStorage::ObrActUploadMetadata;

  // The credentials of one run, cleared when it ends.
  struct ObrAuthInfo {
    obrstring consumerKey;
    obrstring consumerSecret;
    obrstring token;
    obrstring tokenSecret;
    ObrAuthInfo() = default;
    ObrAuthInfo(const ObrAuthInfo&) = delete;
    ObrAuthInfo& operator=(const ObrAuthInfo&) = delete;
    ~ObrAuthInfo();
  };

  explicit ObrActUpStorageTwitter(ObrTask& task);

 protected:
  int upload() override { return uploadToAbsTwitter(); }

  // One upload: keys, parameter file, credentials, storage, folder, content, then the file.
  int uploadToAbsTwitter();
  // Key 117 read, then the token source's answer; on success its four texts in order.
  int getAccessToken(ObrAuthInfo& auth);
};

}  // namespace obr
