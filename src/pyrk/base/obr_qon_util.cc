/*
 * Backs ObrQonUtil's account and commerce helpers. The entitlement and notification calls each
 * build an ObrQonWebApi for the user and assemble any request object under ObrQonJsonLock. They
 * then send the request and take the lock again to read the parsed answer, clearing their JSON
 * values before they return. The token hooks read one process-wide TokenSource pointer set by
 * setTokenSource. The account hash, the Twitter keys from the settings and the debug manifest URL
 * rewrite work without the network.
 */
#include "pyrk/base/obr_qon_util.h"

#include <atomic>
#include <cstdio>

#include "core/quv_user_service.h"
#include "json/value.h"
#include "net/libnet/quv_net.h"
#include "platform/settings.h"
#include "pyrk/base/obr_http_url.h"
#include "pyrk/base/obr_json_ut.h"
#include "pyrk/base/obr_qon_web_api.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_sha256.h"
#include "pyrk/base/obr_ut.h"

namespace obr {
namespace {

using quv::Json::Value;

constexpr const char* kEntitlementPath = "/commerce/api/v100/users/me/internal_entitlements/";
constexpr const char* kNotificationPath = "/commerce/api/v100/users/me/notification/download";
constexpr const char* kNotificationStatusPath =
    "/commerce/api/v100/users/me/notification/download/status";
constexpr const char* kPlatform = "drom";

// Copies the string by its length, so embedded zero bytes are kept.
obrstring Str(const Value& v) {
  const quv::Json::String& s = v.getString();
  return obrstring(s.data(), s.size());
}

Value JsonText(const obrstring& s) {
  return Value(quv::Json::String(s.data(), s.size()));
}

// Adds key = value to an object value; false when the JSON heap cannot hold it.
bool Put(Value& object, const char* key, const Value& value) {
  // A value that is not an object (null referObject), a failed insert or a failed assign each make
  // Put return false.
  quv::Json::Object* o = object.referObject();
  Value* slot = o ? o->insert(key) : nullptr;
  return slot && slot->assign(value);
}

// Only the pointer is atomic. A store on one thread is seen whole by a load on another.
std::atomic<const ObrQonUtil::TokenSource*> g_tokenSource{nullptr};

}  // namespace

int ObrQonUtil::getQonEnv(obrstring& out) {
  out = ObrUT::getQonEnv();
  return 0;
}

int ObrQonUtil::getToken(int32_t, obrstring&, const CancelObj*) {
  return 0;
}

int ObrQonUtil::getToken(int32_t, QuvPyrkUploadServiceType, obrstring&, const CancelObj*) {
  return kObrErrFailed;
}

void ObrQonUtil::setTokenSource(const TokenSource* source) {
  g_tokenSource.store(source);
}

int ObrQonUtil::getFbToken(int32_t userId, obrstring& token, const CancelObj* cancel) {
  // The pointer is loaded once, so a concurrent setTokenSource cannot change it between the null
  // test and the call.
  const TokenSource* source = g_tokenSource.load();
  return source ? source->fbToken(userId, token, cancel) : kObrErrFailed;
}

int ObrQonUtil::getYtToken(int32_t, obrstring&, obrstring&, const CancelObj*) {
  return kObrErrFailed;
}

int ObrQonUtil::getTwToken(int32_t userId, ObrQonTwAuthInfo& out, const CancelObj* cancel) {
  const TokenSource* source = g_tokenSource.load();
  return source ? source->twToken(userId, out, cancel) : kObrErrFailed;
}

int ObrQonUtil::getDebugToken(const obrstring&, obrstring&, const CancelObj*) {
  return kObrErrFailed;
}

int ObrQonUtil::getAccountCountry(int32_t, obrstring&) {
  return 0;
}

int ObrQonUtil::getAccountIdHash(int32_t userId, obrstring& out) {
  uint64_t account = 0;
  int rc = quvUserServiceGetQonAccountId(userId, &account);
  if (rc != 0) return rc;
  // The id is hashed in network byte order, so the digest is the same on any host. For example,
  // account 1 hashes the bytes 00 00 00 00 00 00 00 01.
  uint64_t wire = quvNetHtonll(account);
  unsigned char digest[32];
  rc = ObrSha256::Digest(&wire, sizeof wire, digest);
  if (rc != 0) return rc;
  char hex[65];
  // Each byte writes two hex digits and a terminator, and the next pair overwrites that
  // terminator. hex[64] holds the last terminator, and append takes only the 64 digits.
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  out.append(hex, 64);
  return rc;
}

int ObrQonUtil::getEntitlement(int32_t userId, const obrstring& entitlementId,
                               ObrQonEntitlement& out, const CancelObj* cancel) {
  ObrQonWebApi api(ObrQonWebApi::CreateParam(nullptr, userId, cancel));
  // The id stays one path segment whatever it holds.
  obrstring path =
      kEntitlementPath + ObrHttpUrl::encode(entitlementId.c_str()) + "?fields=game_meta";
  Value answer;
  Value none;
  int rc = api.Get(answer, path, none);
  // The lock is taken before the error branch so that both paths clear answer under it. answer is
  // declared before the lock, so its destructor would run after the unlock; that is why it is
  // cleared explicitly while the lock is held.
  ObrQonJsonLock lock;
  if (rc != 0) {
    answer.clear();
    return rc;
  }
  readEntitlement(answer, out);
  answer.clear();
  return 0;
}

void ObrQonUtil::readEntitlement(const quv::Json::Value& answer, ObrQonEntitlement& out) {
  out.m_entitlementType = ObrJsonUT::ToUInteger32(answer["entitlement_type"]);
  out.m_id = Str(answer["id"]);
  out.m_productId = Str(answer["product_id"]);
  // Only the first non-null attribute whose platform_id is "drom" is used. With no such attribute,
  // the package URL and file size keep their previous values.
  for (const Value& a : answer["entitlement_attributes"].getArray()) {
    if (a.getType() == quv::Json::kNull) continue;
    if (Str(a["platform_id"]) != kPlatform) continue;
    out.m_referencePackageUrl = Str(a["reference_package_url"]);
    out.m_packageFileSize = ObrJsonUT::ToUInteger64(a["package_file_size"]);
    break;
  }
  const Value& meta = answer["game_meta"];
  // Without game_meta, the name, icon URL and playable date stay as they were.
  if (meta.getType() != quv::Json::kNull) {
    out.m_name = Str(meta["name"]);
    out.m_iconUrl = Str(meta["icon_url"]);
    out.m_playableDate = Str(meta["playable_date"]);
  }
}

int ObrQonUtil::getContainer(int32_t, const obrstring&, ObrQonContainer&, const CancelObj*) {
  return kObrErrNotSupported;
}

int ObrQonUtil::getNotificationDetail(int32_t userId, ObrQonRemoteNotification& out, int32_t start,
                                      int32_t size, const CancelObj* cancel) {
  ObrQonWebApi api(ObrQonWebApi::CreateParam(nullptr, userId, cancel));
  Value request(quv::Json::kObject);
  {
    // The lock covers only the building of the request. Request takes the same lock itself to turn
    // the object into a query, so this lock is released before api.Get.
    ObrQonJsonLock lock;
    // A negative start or size is widened with its sign, as the server has always been sent.
    if (!Put(request, "platformString", Value(kPlatform)) ||
        !Put(request, "status", Value("notstarted")) ||
        !Put(request, "start", Value((unsigned long long)(long long)start)) ||
        !Put(request, "size", Value((unsigned long long)(long long)size))) {
      // A partly built request is cleared while the lock is still held.
      request.clear();
      return kObrErrFailed;
    }
  }
  Value answer;
  int rc = api.Get(answer, kNotificationPath, request);
  ObrQonJsonLock lock;
  // As in getEntitlement, request and answer outlive the lock, so both are cleared under it.
  request.clear();
  if (rc != 0) {
    answer.clear();
    return rc;
  }
  readNotifications(answer, size, out);
  answer.clear();
  return 0;
}

void ObrQonUtil::readNotifications(const quv::Json::Value& answer, int32_t size,
                                   ObrQonRemoteNotification& out) {
  out.m_start = ObrJsonUT::ToUInteger32(answer["start"]);
  out.m_totalResults = ObrJsonUT::ToUInteger32(answer["totalResults"]);
  unsigned taken = 0;
  for (const Value& n : answer["notifications"].getArray()) {
    // size is compared as unsigned, so a size of -1 becomes 4294967295 and admits every
    // notification, while 0 admits none.
    if (taken >= unsigned(size)) break;
    ObrQonRemoteNotification::Notification item;
    item.m_entitlementType = ObrJsonUT::ToUInteger32(n["entitlementType"]);
    item.m_entitlementId = Str(n["entitlementId"]);
    item.m_tesvinScenarioId = Str(n["tesvinScenarioId"]);
    item.m_createdTime = Str(n["createdTime"]);
    // Items are appended after whatever out already held.
    out.m_notifications.push_back(item);
    ++taken;
  }
}

int ObrQonUtil::updateNotificationStatus(int32_t userId, const obrstring& status,
                                         const obrstring& entitlementId,
                                         ObrQonRemoteDownloadReasonCode reason,
                                         const CancelObj* cancel) {
  ObrQonWebApi api(ObrQonWebApi::CreateParam(nullptr, userId, cancel));
  Value body(quv::Json::kObject);
  {
    ObrQonJsonLock lock;
    Value notification(quv::Json::kObject);
    bool ok = Put(notification, "status", JsonText(status)) &&
              Put(notification, "platformString", Value(kPlatform)) &&
              Put(notification, "entitlementId", JsonText(entitlementId));
    if (ok && reason != kObrQonReasonNone) {
      char code[16];
      // Reason 5 is sent as "05" and 123 as "123". The 16-byte buffer holds any int, since even
      // INT_MIN needs only 12 bytes.
      std::snprintf(code, sizeof code, "%02d", int(reason));
      ok = Put(notification, "reasonCode", Value(code));
    }
    Value list(quv::Json::kArray);
    // The notification becomes the only element of the array, and the array becomes body's
    // "notifications". Each step runs only if every earlier step succeeded.
    ok = ok && list.referArray()->push_back(notification) && Put(body, "notifications", list);
    notification.clear();
    list.clear();
    if (!ok) {
      body.clear();
      return kObrErrFailed;
    }
  }
  Value answer;
  int rc = api.Post(answer, kNotificationStatusPath, body);
  ObrQonJsonLock lock;
  // body and answer were declared before this lock, so they are cleared while it is held. The
  // answer's content is discarded, and only the request's result is returned.
  body.clear();
  answer.clear();
  return rc;
}

int ObrQonUtil::getTwApplicationKey(obrstring& key, obrstring& secret, const CancelObj*) {
  key += platform::settings::Get(kTwitterKeySetting).value_or("").c_str();
  secret += platform::settings::Get(kTwitterSecretSetting).value_or("").c_str();
  return 0;
}

bool ObrQonDebugUT::fakeFinalizedPackageManifest(obrstring& url) {
  ObrHttpUriElement e;
  if (ObrHttpUri::Parse(url.c_str(), e) != 0 || !e.valid) return false;
  if (e.scheme != "http" && e.scheme != "https") return false;
  // The suffix must equal "json" exactly, so ".JSON" is refused.
  const char* suffix = ObrUT::getFileSuffix(e.path.c_str());
  if (!suffix || obrstring(suffix) != "json") return false;
  obrlist<obrstring> segments;
  ObrUT::tokenize(segments, e.path, 0, '/');
  // A folder before the file name needs at least two segments. For example, "/a/p/x.json" has "p"
  // as its second-to-last segment and becomes "/a/f/x.json".
  if (segments.size() < 2) return false;
  auto folder = std::prev(segments.end(), 2);
  if (*folder != "p") return false;
  *folder = "f";
  obrstring path;
  // Each segment is joined with a leading '/', so the new path starts with a slash and never ends
  // with one.
  for (const obrstring& s : segments) path += "/" + s;
  e.path = path;
  obrstring rebuilt;
  if (ObrHttpUri::Build(rebuilt, e) != 0) return false;
  // url is replaced only after Build succeeds, so every false return leaves it as it was given.
  url = rebuilt;
  return true;
}

}  // namespace obr
