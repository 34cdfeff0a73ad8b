// The transfer service's view of the user's online account and of the commerce web API: the
// environment name, the account id hash of content-delivery queries, the entitlement fetch of
// package registrations, the download notifications, and the token and account hooks, most of
// which have nothing behind them in this system and answer fixed results. Also the manifest URL
// rewrite of the fake-finalized debug mode (ObrQonDebugUT).
//
// All static; each request makes its own ObrQonWebApi on the shared default client.
#pragma once

#include <cstdint>

#include "json/value.h"
#include "pyrk/base/obr_allocator.h"
#include "pyrk/service/quv_pyrk.h"

namespace mox::common::cancel_obj {
class CancelObj;
}

namespace obr {

struct ObrQonEntitlement {
  uint32_t m_entitlementType = 0;
  obrstring m_id;
  obrstring m_productId;
  uint32_t m_unused = 0;  // filled and read by nothing
  obrstring m_referencePackageUrl;
  uint64_t m_packageFileSize = 0;
  obrstring m_iconUrl;
  obrstring m_name;
  obrstring m_playableDate;  // as the server sends it
};

struct ObrQonRemoteNotification {
  struct Notification {
    uint32_t m_entitlementType = 0;
    obrstring m_entitlementId;
    obrstring m_tesvinScenarioId;
    obrstring m_createdTime;
  };
  obrlist<Notification> m_notifications;
  uint32_t m_start = 0;
  uint32_t m_totalResults = 0;
};

// A reason sent with a notification status; 0: none to report. Other values are sent as given.
using ObrQonRemoteDownloadReasonCode = int32_t;
inline constexpr ObrQonRemoteDownloadReasonCode kObrQonReasonNone = 0;

// The OAuth 1.0a credentials of a Twitter upload: the application's key and secret, then the
// user's access token and its secret.
struct ObrQonTwAuthInfo {
  obrstring m_consumerKey;
  obrstring m_consumerSecret;
  obrstring m_token;
  obrstring m_tokenSecret;
};
// Output of a hook that nothing fills in this system.
struct ObrQonContainer {
  obrstring m_id;
};

class ObrQonUtil {
 public:
  using CancelObj = mox::common::cancel_obj::CancelObj;

  // Where getFbToken and getTwToken take the user's social-network credentials from. The daemon
  // has no such source: without one both answer kObrErrFailed and change nothing. Tests install
  // one (tests/support/token_double.h).
  struct TokenSource {
    int (*fbToken)(int32_t userId, obrstring& token, const CancelObj* cancel);
    int (*twToken)(int32_t userId, ObrQonTwAuthInfo& out, const CancelObj* cancel);
  };
  // Null: none. The source must outlive every call that may reach it.
  static void setTokenSource(const TokenSource* source);

  // The settings that hold the Twitter application key (23 characters) and secret (44).
  static constexpr const char* kTwitterKeySetting = "twitter_app_key";
  static constexpr const char* kTwitterSecretSetting = "twitter_app_secret";

  // out = the online environment's name (empty when unreadable); 0.
  static int getQonEnv(obrstring& out);
  // No token provider: 0 with the token unchanged.
  static int getToken(int32_t userId, obrstring& token, const CancelObj* cancel);
  // No social-network credentials: kObrErrFailed, nothing changed.
  static int getToken(int32_t userId, QuvPyrkUploadServiceType type, obrstring& token,
                      const CancelObj* cancel);
  // The token source's answer; kObrErrFailed, nothing changed, without one.
  static int getFbToken(int32_t userId, obrstring& token, const CancelObj* cancel);
  static int getYtToken(int32_t userId, obrstring& token, obrstring& second,
                        const CancelObj* cancel);
  // The same for the Twitter credentials.
  static int getTwToken(int32_t userId, ObrQonTwAuthInfo& out, const CancelObj* cancel);
  static int getDebugToken(const obrstring& in, obrstring& out, const CancelObj* cancel);
  // 0; the country is left as it was.
  static int getAccountCountry(int32_t userId, obrstring& country);
  // Appends the lower-case hex SHA-256 of the user's online account id as 8 big-endian bytes
  // (64 characters; out not cleared): 0, or the user service's error with out unchanged.
  static int getAccountIdHash(int32_t userId, obrstring& out);
  // GET the entitlement (its id percent-encoded into its path segment) with its game metadata:
  // 0 with out filled, or the request's error with out unchanged.
  static int getEntitlement(int32_t userId, const obrstring& entitlementId, ObrQonEntitlement& out,
                            const CancelObj* cancel);
  // Not supported: kObrErrNotSupported, out unchanged.
  static int getContainer(int32_t userId, const obrstring& id, ObrQonContainer& out,
                          const CancelObj* cancel);
  // GET the not-started download notifications of the platform "drom" from start, at most size
  // of them appended to out (size compared as unsigned; 0 appends none but still sets start and
  // total): 0, or the request's error with out unchanged.
  static int getNotificationDetail(int32_t userId, ObrQonRemoteNotification& out, int32_t start,
                                   int32_t size, const CancelObj* cancel);
  // POST one notification's status, with "reasonCode" ("%02d") unless the reason is 0.
  static int updateNotificationStatus(int32_t userId, const obrstring& status,
                                      const obrstring& entitlementId,
                                      ObrQonRemoteDownloadReasonCode reason,
                                      const CancelObj* cancel);
  // Appends the key and secret from the settings (nothing for a missing setting); 0.
  static int getTwApplicationKey(obrstring& key, obrstring& secret, const CancelObj* cancel);

  // The readers of the two answers, on a parsed answer (the caller holds ObrQonJsonLock): the
  // fields that getEntitlement fills, and what getNotificationDetail adds to out for a size.
  static void readEntitlement(const quv::Json::Value& answer, ObrQonEntitlement& out);
  static void readNotifications(const quv::Json::Value& answer, int32_t size,
                                ObrQonRemoteNotification& out);
};

class ObrQonDebugUT {
 public:
  // An http(s) URL of a ".json" file in a folder named "p" is rewritten in place to the same
  // file in a folder "f" (doubled slashes of the path dropped): true. Anything else: false, url
  // untouched.
  static bool fakeFinalizedPackageManifest(obrstring& url);
};

}  // namespace obr
