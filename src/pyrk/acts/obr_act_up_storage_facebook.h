// The Facebook upload act (upload service type 1): the file goes through the storage layer's
// Facebook service into the user's folder "facebook:/me/", or, for sub type 1 with an "album_id"
// in the parameter file, into that album. The access token comes from ObrQonUtil::getFbToken;
// without a token source (the daemon has none) a run ends there with 0x80990008, after the
// parameter file was read and before anything is asked of the storage layer beyond loading the
// service. The rest is obr_act_up_storage.h.
//
// An "album_id" must be one path segment of [0-9A-Za-z_] (else 0x80990058): it becomes part of
// the folder's path.
#pragma once

#include "pyrk/acts/obr_act_up_storage.h"

namespace obr {

class ObrActUpStorageFacebook : public ObrActUpStorage {
 public:
  using ObrActUploadMetadata = ObrActUpStorage::ObrActUploadMetadata;

  explicit ObrActUpStorageFacebook(ObrTask& task);

 protected:
  int upload() override { return uploadToAbsFacebook(); }

  // One upload: keys, parameter file, token, storage, folder, content, then the file.
  int uploadToAbsFacebook();
  // Keys 300 and 117 read, then the token source's answer.
  int getAccessToken(obrstring& token);
  // The folder to upload into.
  static int folderPath(int subType, const ObrActUploadMetadata& first, obrstring& out);
};

}  // namespace obr
