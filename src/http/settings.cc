// Settings of templates, connections and requests: copying them down, freeing them, and the
// parameter table behind the public setters and getters.
#include <cstring>
#include <initializer_list>

#include "core/quv_pthread.h"
#include "http/http_internal.h"

// ---------------------------------------------------------------------------------------------
// Access to the settings of an id.

int32_t QuvHttpObjectAccess::Open(int32_t id) {
  // Close first, so an access object that is opened again gives back the lock, lease or reference
  // of its previous id before taking new ones.
  Close();
  // A negative kind is an error code and goes back unchanged; at this point nothing is held and
  // every member is still cleared by Close.
  int32_t kind = _quvHttpWhichId(id);
  if (kind < 0) return kind;
  QuvHttpObject* object;
  // A successful lookup leaves a reference on the object; each branch below pairs it with the hold
  // that Close later undoes for that kind.
  if (int32_t rc = _quvHttpGetObjectOnCtx(id, kind, &object); rc != 0) return rc;
  m_ctxId = _quvHttpCtxIdOf(id);
  switch (kind) {
    case kQuvHttpKindTemplate:
      // A template's settings are guarded by the lock taken with _quvHttpLock; it stays held until
      // Close calls _quvHttpUnlock.
      m_tmpl = reinterpret_cast<QuvHttpTemplate*>(object);
      _quvHttpLock();
      m_settings = &m_tmpl->settings;
      break;
    case kQuvHttpKindConnection: {
      auto* conn = reinterpret_cast<QuvHttpConnection*>(object);
      uint32_t wait;
      {
        QuvHttpLockGuard guard(_quvHttpGlobalLock());
        // The connect time-out is read under the global lock, since setters write settings under
        // it. It becomes the wait handed to the lease by pointer.
        wait = conn->settings.connectTimeout;
      }
      // On a failed lease m_conn is not set yet, so Close would not drop the reference; it is
      // dropped here before returning.
      if (int32_t rc = _quvHttpLeaseConnection(conn, conn->header.id, false, &wait); rc != 0) {
        _quvHttpDecrementConnRefOnCtx(conn);
        return rc;
      }
      m_conn = conn;
      m_settings = &conn->settings;
      break;
    }
    default:
      // Any other kind is taken as a request, whose own mutex guards its settings until Close
      // unlocks it.
      m_req = reinterpret_cast<QuvHttpRequest*>(object);
      quvPthreadMutexLock(&m_req->lock);
      m_settings = &m_req->settings;
      break;
  }
  // m_kind is set only on success, so a failed Open leaves the -1 that Close stored.
  m_kind = kind;
  return 0;
}

// For each held pointer, Close first undoes the hold (unlock, release or mutex unlock) and then
// drops the reference. With every pointer null, as after a previous Close, it changes nothing.
void QuvHttpObjectAccess::Close() {
  if (m_tmpl) {
    _quvHttpUnlock();
    _quvHttpDecrementTemplateRefOnCtx(m_tmpl);
  }
  if (m_conn) {
    _quvHttpReleaseConnection(m_conn);
    _quvHttpDecrementConnRefOnCtx(m_conn);
  }
  if (m_req) {
    quvPthreadMutexUnlock(&m_req->lock);
    _quvHttpDecrementReqRefOnCtx(m_req);
  }
  m_tmpl = nullptr;
  m_conn = nullptr;
  m_req = nullptr;
  m_settings = nullptr;
  m_kind = -1;
}

// ---------------------------------------------------------------------------------------------
// Copy and free.

void _quvHttpFreeTmplMember(int ctxId, QuvHttpSettings* s) {
  // Secrets go through _quvHttpCtxFreeSecret and the proxy host through _quvHttpCtxFree. The
  // pointers are then nulled, so a later free or copy of these settings does not see them again.
  _quvHttpCtxFree(ctxId, s->proxyHost);
  _quvHttpCtxFreeSecret(ctxId, s->userName);
  _quvHttpCtxFreeSecret(ctxId, s->password);
  s->proxyHost = s->userName = s->password = nullptr;
  _quvHttpFreeHeaderListOnCtx(ctxId, &s->extraHeaders);
}

int32_t _quvHttpCopyTmpl(int ctxId, QuvHttpSettings* dst, const QuvHttpSettings* src) {
  // The copy is made under the global lock, which setters hold while changing settings, so src is
  // never read halfway through a change.
  QuvHttpLockGuard guard(_quvHttpGlobalLock());
  // Scalars and callbacks come over by value. The owned pointers are cleared so a failure frees
  // only what this copy allocated and never src's strings.
  QuvHttpSettings copy = *src;
  copy.proxyHost = copy.userName = copy.password = nullptr;
  copy.extraHeaders = nullptr;
  struct Text {
    const char* from;
    char** to;
  } texts[] = {{src->proxyHost, &copy.proxyHost},
               {src->userName, &copy.userName},
               {src->password, &copy.password}};
  // A null source string stays null. For example, with proxyHost set and userName null, only
  // proxyHost and password are duplicated.
  for (const Text& t : texts) {
    if (t.from == nullptr) continue;
    *t.to = _quvHttpCtxStrndup(ctxId, t.from, std::strlen(t.from));
    // If one duplicate fails, the strings already duplicated are freed and dst is left as it was.
    if (*t.to == nullptr) {
      _quvHttpFreeTmplMember(ctxId, &copy);
      return kQuvHttpErrorNoMemory;
    }
  }
  // The header list is copied last; if it fails, the strings duplicated above are freed.
  if (int32_t rc = _quvHttpCopyHeaderListOnCtx(ctxId, src->extraHeaders, &copy.extraHeaders);
      rc != 0) {
    _quvHttpFreeTmplMember(ctxId, &copy);
    return rc;
  }
  *dst = copy;
  // dst is written only after every allocation succeeded, and whatever pointers it held before are
  // overwritten here, not freed.
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The parameter table.

namespace {

// These numbers are the number argument of _quvHttpSetParam and _quvHttpGetParam, and SetLocked,
// IntField, TimeoutField and the getter all switch on them, so each must stay distinct.
enum Param : int {
  kAutoRedirect = 0,
  kRedirectCallback = 1,
  kResolveRetry = 2,
  kResolveTimeout = 3,
  kConnectTimeout = 4,
  kSendTimeout = 5,
  kRecvTimeout = 6,
  kNonBlocking = 7,
  kEpollId = 8,
  kEpollHandle = 9,
  kCookieEnabled = 10,
  kCookieSendCallback = 11,
  kCookieRecvCallback = 12,
  kHttpsOptions = 13,
  kIfMode = 14,
  kIcmOption = 15,
  kAcceptGzip = 16,
  kProxyEnabled = 17,
  kProxyHost = 18,
  kPriorityOption = 19,
  kPolicyOption = 20,
  kChunkedTransfer = 21,
};

template <typename T>
bool Read(const void* p, unsigned size, T* out) {
  // Only an exact size is accepted: quvHttpSetIfMode passes 1 byte, which matches the uint8_t read
  // for kIfMode, while a 4-byte int for that number would be refused.
  if (p == nullptr || size != sizeof(T)) return false;
  std::memcpy(out, p, sizeof(T));
  return true;
}

template <typename T>
bool Write(void* p, unsigned size, const T& v) {
  // The same exact-size rule applies to getters; GetInt always offers sizeof(int32_t).
  if (p == nullptr || size != sizeof(T)) return false;
  std::memcpy(p, &v, sizeof(T));
  return true;
}

// The int fields that a plain 4-byte value sets.
int32_t* IntField(QuvHttpSettings* s, int number) {
  // The fields listed here take any int32_t unchanged. A null result sends SetLocked on to the
  // time-outs and then its switch.
  switch (number) {
    case kAutoRedirect:
      return &s->autoRedirect;
    case kNonBlocking:
      return &s->nonBlocking;
    case kEpollId:
      return &s->epollId;
    case kCookieEnabled:
      return &s->cookieEnabled;
    case kAcceptGzip:
      return &s->acceptGzip;
    case kPriorityOption:
      return &s->priorityOption;
    case kPolicyOption:
      return &s->policyOption;
    case kChunkedTransfer:
      return &s->chunkedTransfer;
    default:
      return nullptr;
  }
}

// These fields hold unsigned time-outs, which SetLocked refuses when they are zero.
uint32_t* TimeoutField(QuvHttpSettings* s, int number) {
  switch (number) {
    case kResolveTimeout:
      return &s->resolveTimeout;
    case kConnectTimeout:
      return &s->connectTimeout;
    case kSendTimeout:
      return &s->sendTimeout;
    case kRecvTimeout:
      return &s->recvTimeout;
    default:
      return nullptr;
  }
}

// A callback and its argument, stored together.
template <typename F>
bool SetCallback(const void* value, unsigned size, const void* second, unsigned secondSize,
                 F* callback, void** arg) {
  F f;
  void* a;
  // Both values are read before either field is stored. A wrong size for the argument therefore
  // leaves the callback and its argument as they were.
  if (!Read(value, size, &f) || !Read(second, secondSize, &a)) return false;
  *callback = f;
  *arg = a;
  return true;
}

// Applies one change to settings that the caller holds; false: the value is refused. The caller
// also holds the global lock, so copies made under it never see half a change.
int32_t SetLocked(const QuvHttpObjectAccess& access, int number, const void* value, unsigned size,
                  const void* second, unsigned secondSize) {
  QuvHttpSettings* s = access.settings();
  int32_t v = 0;
  uint32_t u = 0;
  // After a priority or policy value is stored on a request, _quvHttpResetSockPriorityToReq is
  // called. Templates and connections only store it.
  if (int32_t* field = IntField(s, number)) {
    if (!Read(value, size, &v)) return kQuvHttpErrorInvalidArgument;
    *field = v;
    if ((number == kPriorityOption || number == kPolicyOption) && access.req())
      _quvHttpResetSockPriorityToReq(access.req());
    return 0;
  }
  if (uint32_t* field = TimeoutField(s, number)) {
    // A zero time-out is refused: quvHttpSetConnectTimeOut(id, 0) returns
    // kQuvHttpErrorInvalidArgument and the field is unchanged.
    if (!Read(value, size, &u) || u == 0) return kQuvHttpErrorInvalidArgument;
    *field = u;
    return 0;
  }
  switch (number) {
    case kResolveRetry:
      // The retry count must be at least 1; quvHttpSetResolveRetry also checks this before opening
      // the object.
      if (!Read(value, size, &v) || v <= 0) return kQuvHttpErrorInvalidArgument;
      s->resolveRetry = v;
      return 0;
    case kRedirectCallback:
      return SetCallback(value, size, second, secondSize, &s->redirectCallback, &s->redirectArg)
                 ? 0
                 : kQuvHttpErrorInvalidArgument;
    case kCookieSendCallback:
      return SetCallback(value, size, second, secondSize, &s->cookieSendCallback, &s->cookieSendArg)
                 ? 0
                 : kQuvHttpErrorInvalidArgument;
    case kCookieRecvCallback:
      return SetCallback(value, size, second, secondSize, &s->cookieRecvCallback, &s->cookieRecvArg)
                 ? 0
                 : kQuvHttpErrorInvalidArgument;
    case kEpollHandle: {
      QuvHttpEpoll* handle;
      void* arg;
      if (!Read(value, size, &handle)) return kQuvHttpErrorInvalidArgument;
      // The second value is optional here. With second null, only the handle changes and the
      // stored epollArg stays.
      if (second != nullptr && !Read(second, secondSize, &arg)) return kQuvHttpErrorInvalidArgument;
      s->epollHandle = handle;
      if (second != nullptr) s->epollArg = arg;
      return 0;
    }
    case kHttpsOptions:
      if (!Read(value, size, &u)) return kQuvHttpErrorInvalidArgument;
      s->httpsOptions = u;
      return 0;
    case kIfMode: {
      uint8_t b;
      if (!Read(value, size, &b)) return kQuvHttpErrorInvalidArgument;
      s->ifMode = b;
      return 0;
    }
    case kIcmOption:
      // icmOption is kept in the request itself, not in its settings, so a template or connection
      // id is refused.
      if (access.req() == nullptr || !Read(value, size, &v)) return kQuvHttpErrorInvalidArgument;
      access.req()->icmOption = v;
      return 0;
    case kProxyEnabled: {
      int32_t version;
      // version must be a readable int32_t, but only the mode is stored. Setting the mode also
      // turns off autoProxyConf.
      if (!Read(value, size, &v) || !Read(second, secondSize, &version))
        return kQuvHttpErrorInvalidArgument;
      s->proxyEnabled = v;
      s->autoProxyConf = 0;
      return 0;
    }
    case kProxyHost: {
      uint16_t port;
      auto* host = static_cast<const char*>(value);
      // The host must be non-null, at most kQuvHttpUriHostMax bytes, and size must equal its
      // strlen: "proxy" with size 5 passes, while size 4 or 6 is refused. The port must be exactly
      // 2 bytes.
      if (host == nullptr || size > kQuvHttpUriHostMax || std::strlen(host) != size ||
          !Read(second, secondSize, &port))
        return kQuvHttpErrorInvalidArgument;
      // The whole text decides: a host that merely begins like the stored one is another host.
      if (s->proxyHost == nullptr || std::strcmp(s->proxyHost, host) != 0) {
        // The new copy is made before the old host is freed, so a failed allocation keeps the old
        // host. When the host is equal, the stored string is kept and only the port changes.
        char* copy = _quvHttpCtxStrndup(access.ctxId(), host, size);
        if (copy == nullptr) return kQuvHttpErrorNoMemory;
        _quvHttpCtxFree(access.ctxId(), s->proxyHost);
        s->proxyHost = copy;
      }
      s->proxyPort = port;
      return 0;
    }
    default:
      // Every number not handled above is refused, including the numbers of the auth and HTTP/0.9
      // setters, which write their fields directly.
      return kQuvHttpErrorInvalidArgument;
  }
}

}  // namespace

int32_t _quvHttpSetParam(int32_t id, int number, const void* value, unsigned size,
                         const void* second, unsigned secondSize) {
  QuvHttpObjectAccess access;
  if (int32_t rc = access.Open(id); rc != 0) return rc;
  // The guard is declared after access, so on return the global lock is released before access is
  // destroyed.
  QuvHttpLockGuard guard(_quvHttpGlobalLock());
  return SetLocked(access, number, value, size, second, secondSize);
}

int32_t _quvHttpGetParam(int32_t id, int number, void* value, unsigned size, void* second,
                         unsigned secondSize) {
  QuvHttpObjectAccess access;
  if (int32_t rc = access.Open(id); rc != 0) return rc;
  QuvHttpSettings* s = access.settings();
  bool ok = false;
  // Only these numbers can be read; any other, such as kPriorityOption, ends as
  // kQuvHttpErrorInvalidArgument.
  switch (number) {
    case kAutoRedirect:
    case kNonBlocking:
    case kEpollId:
    case kCookieEnabled:
    case kAcceptGzip:
      // IntField returns a field for each of these five numbers, so the dereference has a target.
      ok = Write(value, size, *IntField(s, number));
      break;
    case kRedirectCallback:
      // The redirect callback is readable only when both value and second have the exact sizes of
      // the callback and its argument.
      ok = Write(value, size, s->redirectCallback) && Write(second, secondSize, s->redirectArg);
      break;
    case kHttpsOptions:
      ok = Write(value, size, s->httpsOptions);
      break;
    case kIfMode:
      ok = Write(value, size, s->ifMode);
      break;
    default:
      break;
  }
  return ok ? 0 : kQuvHttpErrorInvalidArgument;
}

// ---------------------------------------------------------------------------------------------
// Public setters and getters.

namespace {

int32_t SetInt(int id, int number, int32_t v) {
  if (int32_t rc = _quvHttpEntry(true); rc != 0) return rc;
  return _quvHttpSetParam(id, number, &v, sizeof v, nullptr, 0);
}

int32_t SetUnsigned(int id, int number, uint32_t v) {
  if (int32_t rc = _quvHttpEntry(true); rc != 0) return rc;
  return _quvHttpSetParam(id, number, &v, sizeof v, nullptr, 0);
}

int32_t GetInt(int id, int number, int* out) {
  // A null out is refused before the object is opened, and out is written only after a successful
  // read.
  if (int32_t rc = _quvHttpEntry(out != nullptr); rc != 0) return rc;
  int32_t v;
  if (int32_t rc = _quvHttpGetParam(id, number, &v, sizeof v, nullptr, 0); rc != 0) return rc;
  *out = v;
  return 0;
}

template <typename F>
int32_t SetCallbackParam(int id, int number, F callback, void* arg) {
  if (int32_t rc = _quvHttpEntry(true); rc != 0) return rc;
  // The callback goes by address with sizeof its own type F, matching Read<F> in SetCallback; the
  // argument goes as a pointer-sized second value.
  return _quvHttpSetParam(id, number, &callback, sizeof callback, &arg, sizeof arg);
}

// Reads the option bits, changes the mask and writes them back in one hold of the settings.
int32_t ChangeHttpsOptions(int id, unsigned mask, unsigned allowed, bool enable) {
  // Bits outside allowed refuse the call before the object is opened. The bits are then changed in
  // one hold of the global lock, so two concurrent changes cannot lose each other's bits. For
  // example, bits 0101 with mask 0010 enabled become 0111; disabling 0100 from 0101 gives 0001.
  if (int32_t rc = _quvHttpEntry((mask & ~allowed) == 0); rc != 0) return rc;
  QuvHttpObjectAccess access;
  if (int32_t rc = access.Open(id); rc != 0) return rc;
  QuvHttpLockGuard guard(_quvHttpGlobalLock());
  uint32_t bits = access.settings()->httpsOptions;
  bits = enable ? bits | mask : bits & ~mask;
  return SetLocked(access, kHttpsOptions, &bits, sizeof bits, nullptr, 0);
}

}  // namespace

int32_t quvHttpSetAutoRedirect(int id, int enable) {
  return SetInt(id, kAutoRedirect, enable);
}
int32_t quvHttpGetAutoRedirect(int id, int* enable) {
  return GetInt(id, kAutoRedirect, enable);
}

int32_t quvHttpSetRedirectCallback(int id, QuvHttpRedirectCallback callback, void* arg) {
  return SetCallbackParam(id, kRedirectCallback, callback, arg);
}

int32_t quvHttpSetResolveRetry(int id, int retry) {
  // A retry below 1 is refused before the object is opened.
  if (int32_t rc = _quvHttpEntry(retry > 0); rc != 0) return rc;
  return _quvHttpSetParam(id, kResolveRetry, &retry, sizeof retry, nullptr, 0);
}
int32_t quvHttpSetResolveTimeOut(int id, unsigned us) {
  return SetUnsigned(id, kResolveTimeout, us);
}
int32_t quvHttpSetConnectTimeOut(int id, unsigned us) {
  return SetUnsigned(id, kConnectTimeout, us);
}
int32_t quvHttpSetSendTimeOut(int id, unsigned us) {
  return SetUnsigned(id, kSendTimeout, us);
}
int32_t quvHttpSetRecvTimeOut(int id, unsigned us) {
  return SetUnsigned(id, kRecvTimeout, us);
}

int32_t quvHttpSetNonblock(int id, int enable) {
  return SetInt(id, kNonBlocking, enable);
}
int32_t quvHttpGetNonblock(int id, int* enable) {
  return GetInt(id, kNonBlocking, enable);
}

int32_t quvHttpSetEpollId(int id, int epollId, void* arg) {
  if (int32_t rc = _quvHttpEntry(true); rc != 0) return rc;
  return _quvHttpSetParam(id, kEpollId, &epollId, sizeof epollId, &arg, sizeof arg);
}
int32_t quvHttpGetEpollId(int id, int* epollId) {
  return GetInt(id, kEpollId, epollId);
}

int32_t quvHttpSetCookieEnabled(int id, int enable) {
  return SetInt(id, kCookieEnabled, enable);
}
int32_t quvHttpGetCookieEnabled(int id, int* enable) {
  return GetInt(id, kCookieEnabled, enable);
}
int32_t quvHttpSetCookieSendCallback(int id, QuvHttpCookieSendCallback callback, void* arg) {
  return SetCallbackParam(id, kCookieSendCallback, callback, arg);
}
int32_t quvHttpSetCookieRecvCallback(int id, QuvHttpCookieRecvCallback callback, void* arg) {
  return SetCallbackParam(id, kCookieRecvCallback, callback, arg);
}

int32_t quvHttpsEnableOption(int id, unsigned mask) {
  return ChangeHttpsOptions(id, mask, kQuvHttpsOptionsPublicMask, true);
}
int32_t quvHttpsDisableOption(int id, unsigned mask) {
  return ChangeHttpsOptions(id, mask, kQuvHttpsOptionsPublicMask, false);
}
int32_t quvHttpsEnableOptionPrivate(int id, unsigned mask) {
  return ChangeHttpsOptions(id, mask, kQuvHttpsOptionsPrivateMask, true);
}
int32_t quvHttpsDisableOptionPrivate(int id, unsigned mask) {
  return ChangeHttpsOptions(id, mask, kQuvHttpsOptionsPrivateMask, false);
}

int32_t quvHttpSetIfMode(int id, uint8_t mode) {
  if (int32_t rc = _quvHttpEntry(true); rc != 0) return rc;
  return _quvHttpSetParam(id, kIfMode, &mode, sizeof mode, nullptr, 0);
}
int32_t quvHttpGetIfMode(int id, uint8_t* mode) {
  if (int32_t rc = _quvHttpEntry(mode != nullptr); rc != 0) return rc;
  // The mode is written straight into the caller's byte, with size 1 matching the uint8_t ifMode.
  return _quvHttpGetParam(id, kIfMode, mode, sizeof *mode, nullptr, 0);
}

int32_t quvHttpSetIcmOption(int reqId, int option) {
  return SetInt(reqId, kIcmOption, option);
}
int32_t quvHttpGetIcmOption(int id, int* option) {
  return GetInt(id, kIcmOption, option);
}

int32_t quvHttpSetAcceptEncodingGZIPEnabled(int id, int enable) {
  return SetInt(id, kAcceptGzip, enable);
}
int32_t quvHttpGetAcceptEncodingGZIPEnabled(int id, int* enable) {
  return GetInt(id, kAcceptGzip, enable);
}

int32_t quvHttpSetProxy(int id, int mode, int version, const char* host, unsigned short port) {
  // A null host is refused here, before strlen could read it.
  if (int32_t rc = _quvHttpEntry(host != nullptr); rc != 0) return rc;
  size_t length = std::strlen(host);
  // The length is checked before the object is opened, so an overlong host costs no lock or lease;
  // SetLocked checks it again.
  if (length > kQuvHttpUriHostMax) return kQuvHttpErrorInvalidArgument;
  // Both parameters change in one hold of the settings, so a refused host leaves the mode too.
  QuvHttpObjectAccess access;
  if (int32_t rc = access.Open(id); rc != 0) return rc;
  QuvHttpLockGuard guard(_quvHttpGlobalLock());
  // This snapshot restores the proxy mode when the host step fails, for example when duplicating a
  // new host runs out of memory.
  QuvHttpSettings before = *access.settings();
  // The port is passed as a uint16_t so it matches the 2-byte read for kProxyHost.
  uint16_t p = port;
  if (int32_t rc = SetLocked(access, kProxyEnabled, &mode, sizeof mode, &version, sizeof version);
      rc != 0)
    return rc;
  int32_t rc = SetLocked(access, kProxyHost, host, unsigned(length), &p, sizeof p);
  if (rc != 0) {
    access.settings()->proxyEnabled = before.proxyEnabled;
    access.settings()->autoProxyConf = before.autoProxyConf;
  }
  return rc;
}

int32_t quvHttpSetPriorityOption(int id, int value) {
  return SetInt(id, kPriorityOption, value);
}
int32_t quvHttpSetPolicyOption(int id, int value) {
  return SetInt(id, kPolicyOption, value);
}
int32_t quvHttpSetChunkedTransferEnabled(int id, int enable) {
  return SetInt(id, kChunkedTransfer, enable);
}

int32_t quvHttpSetAuthInfoCallback(int id, QuvHttpAuthInfoCallback callback, void* arg) {
  if (int32_t rc = _quvHttpEntry(true); rc != 0) return rc;
  QuvHttpObjectAccess access;
  if (int32_t rc = access.Open(id); rc != 0) return rc;
  QuvHttpLockGuard guard(_quvHttpGlobalLock());
  // The callback and argument are stored as given, without a size check or a null check.
  access.settings()->authInfoCallback = callback;
  access.settings()->authInfoArg = arg;
  return 0;
}

int32_t quvHttpSetAuthEnabled(int id, int enable) {
  if (int32_t rc = _quvHttpEntry(true); rc != 0) return rc;
  QuvHttpObjectAccess access;
  if (int32_t rc = access.Open(id); rc != 0) return rc;
  QuvHttpLockGuard guard(_quvHttpGlobalLock());
  // One flag sets both basic and digest authentication.
  access.settings()->basicAuthEnabled = enable;
  access.settings()->digestAuthEnabled = enable;
  return 0;
}

int32_t quvHttpGetAuthEnabled(int id, int* enable) {
  if (int32_t rc = _quvHttpEntry(enable != nullptr); rc != 0) return rc;
  QuvHttpObjectAccess access;
  if (int32_t rc = access.Open(id); rc != 0) return rc;
  *enable = access.settings()->basicAuthEnabled || access.settings()->digestAuthEnabled ? 1 : 0;
  return 0;
}

int32_t quvHttpSetAcceptHttp09(int id, int enable) {
  if (int32_t rc = _quvHttpEntry(true); rc != 0) return rc;
  QuvHttpObjectAccess access;
  if (int32_t rc = access.Open(id); rc != 0) return rc;
  QuvHttpLockGuard guard(_quvHttpGlobalLock());
  // Any nonzero value is stored as 1, so enable 7 reads back as 1.
  access.settings()->acceptHttp09 = enable != 0 ? 1 : 0;
  return 0;
}

int32_t quvHttpGetAcceptHttp09(int id, int* enable) {
  if (int32_t rc = _quvHttpEntry(enable != nullptr); rc != 0) return rc;
  QuvHttpObjectAccess access;
  if (int32_t rc = access.Open(id); rc != 0) return rc;
  *enable = access.settings()->acceptHttp09;
  return 0;
}
