// The game patch version check's HTTPS exchange: its network pool, TLS and HTTP contexts, the
// template (verification on, time checks included; the explicit proxy of the settings registry),
// the request URL with its HMAC segment, and the reading of the answer into the version file.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "core/hash/quv_hash.h"
#include "http/quv_http.h"
#include "net/libnet/quv_net.h"
#include "platform/settings.h"
#include "ssl/quv_ssl.h"
#include "update/game_update_internal.h"
#include "update/game_update_port.h"

namespace quv::Updater::GameUpdate {
namespace {

// Sets up and runs the one HTTPS GET of the game patch version check. GameUpdateHttpCreateTemplate
// brings up the net pool, TLS context, HTTP context and template in that order and stores each id
// in the GameUpdateHttp block, so GameUpdateHttpDeleteTemplate can undo whatever was made.
// GameUpdateHttpPrepareTransaction builds the URL from the registry environment, the host setting
// and the HMAC, then opens a connection and request on that template. GameUpdateHttpRunTransaction
// sends the request, maps the status and streams the body into the version file parser.
// GameUpdateHttpTerminateTransaction frees the request and connection, and
// GameUpdateHttpAbortTransaction cancels the request that a run is waiting on.
constexpr const char* kNetPoolName = "QuvGameUpdate";
constexpr int kNetPoolSize = 16 * 1024;
constexpr unsigned kSslPoolSize = 128 * 1024;
constexpr unsigned kHttpPoolSize = 32 * 1024;
constexpr const char* kUserAgent = "DromGameUpdate/1.00";
constexpr int kAutoProxy = 1;
// All three time-outs are in microseconds: 30 s to connect, and 60 s each to receive and to send.
constexpr unsigned kConnectTimeOutUs = 30'000'000;
constexpr unsigned kRecvTimeOutUs = 60'000'000;
constexpr unsigned kSendTimeOutUs = 60'000'000;
// Verification: the server's chain, its host name, a known root among the roots of built-in
// group 1; then the validity times of the certificates.
constexpr unsigned kHttpsOptions = 0x525;
// Enabled by a second call after kHttpsOptions; if either call fails, the whole set-up fails.
constexpr unsigned kHttpsTimeOptions = 0x18;
constexpr int kProxyOn = 1;
constexpr int kProxyVersion = 1;
constexpr int32_t kPortMax = 65535;
// At most 64 bytes of each credential are copied, so the copy plus its terminator takes at most 65
// bytes, the size of the registry credential buffers.
constexpr size_t kCredentialCopy = 64;
constexpr int kKeepAliveOff = 0;
constexpr int kNoCredentials = -1;

// A URL of 256 characters or more leaves no room for its terminator and is refused.
constexpr size_t kUrlSize = 256;
// The message "env_title" may have at most 29 characters; for example, "np" and a 12-character
// title give 2 + 1 + 12 = 15.
constexpr size_t kMessageSize = 30;
// Compared with strcasecmp, so "PROD-QA" also selects the fake-finalized file.
constexpr const char* kFakeFinalizedEnv = "prod-qa";
constexpr const char* kFinalFileSuffix = "-ver.xml";
constexpr const char* kFakeFinalizedFileSuffix = "-f-ver.xml";
// Only the first "%s" of the host pattern is replaced.
constexpr std::string_view kEnvMark = "%s";

constexpr size_t kBodyMax = 65536;  // a body of this length or more is refused
// Answers that mean "no patch", with the mandatory flag set.
constexpr int kNoPatchStatus[] = {403, 404, 500, 501, 503};
constexpr int kStatusOk = 200;
// Any other value means the length is unknown, as with a chunked answer; the run then treats the
// body as empty.
constexpr int kLengthKnown = 0;

// The environment goes into both the host and the URL path, so only ASCII letters, digits and '-'
// are accepted, from 1 to 16 of them. strnlen is bounded at 17, so a buffer with no terminator in
// its 17 bytes is refused instead of read past.
bool ValidEnv(const char* env) {
  const size_t length = strnlen(env, kEnvNameSize);
  if (length == 0 || length >= kEnvNameSize) return false;
  for (size_t i = 0; i < length; ++i) {
    const char c = env[i];
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The key of the settings: exactly 64 hexadecimal digits. The text is wiped once read.
bool ReadKey(uint8_t* key) {
  std::optional<std::string> text = platform::settings::Get(kHmacKeySetting);
  if (!text) return false;
  // The text must be exactly 64 characters; the loop stops at the first character that is not a
  // hex digit.
  bool ok = text->size() == kHmacHexSize;
  for (size_t i = 0; ok && i < kHmacKeySize; ++i) {
    const int high = HexValue((*text)[2 * i]);
    const int low = HexValue((*text)[2 * i + 1]);
    ok = high >= 0 && low >= 0;
    // Two digits make one byte, high digit first; for example "a5" gives 10 << 4 | 5 = 0xA5.
    key[i] = uint8_t(ok ? high << 4 | low : 0);
  }
  // The hex text is wiped on every path, and a partly filled key is zeroed when the read fails.
  explicit_bzero(text->data(), text->size());
  if (!ok) explicit_bzero(key, kHmacKeySize);
  return ok;
}

// The server's host for the environment: the setting's one "%s" replaced as text.
bool HostOf(const char* env, std::string* host) {
  std::optional<std::string> pattern = platform::settings::Get(kHostPatternSetting);
  if (!pattern || pattern->empty()) return false;
  *host = *pattern;
  // With pattern "%s.example.test:443" and env "np" the host becomes "np.example.test:443"; a
  // pattern with no "%s" is used as it is.
  if (size_t at = host->find(kEnvMark); at != std::string::npos) {
    host->replace(at, kEnvMark.size(), env);
  }
  return true;
}

int httpAuthCallback(int /*reqId*/, QuvHttpAuthType type, const char* /*realm*/, char* username,
                     char* password, int /*needEntity*/, unsigned char** /*entityBody*/,
                     unsigned* /*entitySize*/, int* /*save*/, void* arg) {
  // Only a proxy gets the proxy's credentials; a server that asks gets none.
  if (type != kQuvHttpAuthProxyBasic && type != kQuvHttpAuthProxyDigest) return kNoCredentials;
  // arg is the GameUpdateHttp block that SetExplicitProxy registered together with this callback.
  const auto* http = static_cast<const GameUpdateHttp*>(arg);
  // Each length is capped at 64, so the terminator lands at index 64 at most.
  const size_t user = strnlen(http->proxyUser, kCredentialCopy);
  const size_t pass = strnlen(http->proxyPassword, kCredentialCopy);
  std::memcpy(username, http->proxyUser, user);
  username[user] = '\0';
  std::memcpy(password, http->proxyPassword, pass);
  password[pass] = '\0';
  return 0;
}

// The explicit proxy of the settings registry, when every setting reads and makes sense.
void SetExplicitProxy(GameUpdateHttp* http) {
  int32_t flag = 0;
  // Each read that fails or gives an unusable value returns at once, and the template keeps the
  // proxy setting it was created with.
  if (quvNetRegMgrGetQonKwelProxyFlag(&flag) != 0 || flag == 0) return;
  char server[kQuvGameUpdateProxyServerBufferSize] = {};
  if (quvNetRegMgrGetQonKwelProxySvr(server) != 0 || server[0] == '\0') return;
  int32_t port = 0;
  // The range 1 to 65535 means the narrowing to uint16_t below keeps the value exactly; 0, -1 and
  // 65536 all leave no explicit proxy.
  if (quvNetRegMgrGetQonKwelProxyPort(&port) != 0 || port < 1 || port > kPortMax) return;
  // If either read fails, both buffers are wiped so no half-read credentials stay in the block.
  if (quvNetRegMgrGetQonKwelProxyUser(http->proxyUser) != 0 ||
      quvNetRegMgrGetQonKwelProxyPwd(http->proxyPassword) != 0) {
    explicit_bzero(http->proxyUser, sizeof http->proxyUser);
    explicit_bzero(http->proxyPassword, sizeof http->proxyPassword);
    return;
  }
  quvHttpSetProxy(http->templateId, kProxyOn, kProxyVersion, server, uint16_t(port));
  // The callback reads proxyUser and proxyPassword from this block, so the block must outlive the
  // template.
  quvHttpSetAuthInfoCallback(http->templateId, httpAuthCallback, http);
}

bool NoPatchStatus(int status) {
  for (int s : kNoPatchStatus) {
    if (s == status) return true;
  }
  return false;
}

}  // namespace

// -1 marks an id that was never created, so delete and terminate skip it.
void GameUpdateHttpInit(GameUpdateHttp* http) {
  http->netPoolId = -1;
  http->sslCtxId = -1;
  http->httpCtxId = -1;
  http->templateId = -1;
  http->connectionId = -1;
  http->requestId = -1;
}

int32_t GameUpdateHttpCreateTemplate(GameUpdateHttp* http) {
  int32_t rc = quvNetInit();
  if (rc < 0) return rc;
  // rc carries either the new id or the error, so each later step runs only while everything
  // before it has succeeded.
  rc = http->netPoolId = quvNetPoolCreate(kNetPoolName, kNetPoolSize, 0);
  if (rc >= 0) rc = http->sslCtxId = quvSslInit(kSslPoolSize);
  if (rc >= 0) rc = http->httpCtxId = quvHttpInit(http->netPoolId, http->sslCtxId, kHttpPoolSize);
  if (rc >= 0) {
    rc = http->templateId =
        quvHttpCreateTemplate(http->httpCtxId, kUserAgent, kQuvHttpVersion11, kAutoProxy);
  }
  if (rc >= 0) {
    quvHttpSetConnectTimeOut(http->templateId, kConnectTimeOutUs);
    quvHttpSetRecvTimeOut(http->templateId, kRecvTimeOutUs);
    quvHttpSetSendTimeOut(http->templateId, kSendTimeOutUs);
    // These headers are removed so the GET carries the user agent with no Accept fields.
    for (const char* name : {"Accept", "Accept-Encoding", "Accept-Charset"}) {
      quvHttpRemoveRequestHeader(http->templateId, name);
    }
    // Verification is never left off: an option that does not take fails the set-up.
    rc = quvHttpsEnableOptionPrivate(http->templateId, kHttpsOptions);
    if (rc >= 0) rc = quvHttpsEnableOptionPrivate(http->templateId, kHttpsTimeOptions);
  }
  // Rolls back whatever was created so far; the ids that are still -1 are skipped.
  if (rc < 0) {
    GameUpdateHttpDeleteTemplate(http);
    return rc;
  }
  // The proxy is optional: none of its failures fails the set-up.
  SetExplicitProxy(http);
  return 0;
}

void GameUpdateHttpDeleteTemplate(GameUpdateHttp* http) {
  if (http->templateId > 0) quvHttpDeleteTemplate(http->templateId);
  if (http->httpCtxId > 0) quvHttpTerm(http->httpCtxId);
  if (http->sslCtxId > 0) quvSslTerm(http->sslCtxId);
  if (http->netPoolId >= 0) quvNetPoolDestroy(http->netPoolId);
  // Reset to -1 so that a second delete does not free these ids again.
  http->templateId = http->httpCtxId = http->sslCtxId = http->netPoolId = -1;
  quvNetTerm();
}

int32_t GameUpdateGetHmacSha256Str(const char* first, const char* second, char* out,
                                   size_t outSize) {
  if (first == nullptr || second == nullptr || out == nullptr) return kQuvGameUpdateErrInvalidArg;
  char message[kMessageSize];
  // The message is first, "_" and second; a message that would be cut is refused rather than
  // hashed.
  const int length = std::snprintf(message, sizeof message, "%s_%s", first, second);
  if (length < 0 || size_t(length) >= sizeof message) return kQuvGameUpdateErrInvalidArg;
  uint8_t key[kHmacKeySize];
  if (!ReadKey(key)) return kQuvGameUpdateErrInvalidArg;
  uint8_t digest[kHmacKeySize];
  // The digest is 32 bytes, the same size as the key constant it is declared with.
  const int32_t rc = quvHmacSha256Digest(key, sizeof key, message, unsigned(length), digest);
  explicit_bzero(key, sizeof key);
  if (rc < 0) {
    explicit_bzero(digest, sizeof digest);
    return rc;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  // Only digit pairs that fit are written, with no terminator: outSize 65 or 64 writes all 64
  // digits, while outSize 10 writes 5 pairs.
  for (size_t i = 0; i < sizeof digest && 2 * i + 2 <= outSize; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  explicit_bzero(digest, sizeof digest);
  return 0;
}

int32_t GameUpdateHttpPrepareTransaction(GameUpdateContext* context, GameUpdateHttp* http) {
  // Reads at most 17 bytes into env, the size of the env buffer.
  int32_t rc = quvNetRegMgrGetQonEnv(http->env);
  if (rc != 0) return rc;
  if (!ValidEnv(http->env)) return kQuvGameUpdateErrInvalidArg;
  int32_t fakeFinalized = 0;
  // The switch is read only for prod-qa, and a failed read counts as 0; only the value 1 picks
  // "-f-ver.xml".
  if (strcasecmp(http->env, kFakeFinalizedEnv) == 0 &&
      quvNetRegMgrGetFakeFinalized(&fakeFinalized) != 0) {
    fakeFinalized = 0;
  }
  std::string host;
  if (!HostOf(http->env, &host)) return kQuvGameUpdateErrInvalidArg;
  // Zero-filled and one byte longer than the digits, so the 64 digits written below end with a
  // terminator.
  char hmac[kHmacHexSize + 1] = {};
  rc = GameUpdateGetHmacSha256Str(http->env, context->requestTitleId, hmac, sizeof hmac);
  if (rc < 0) return rc;
  const char* title = context->requestTitleId;
  char url[kUrlSize];
  const int length =
      std::snprintf(url, sizeof url, "https://%s/plo/%s/%s/%s/%s%s", host.c_str(), http->env, title,
                    hmac, title, fakeFinalized == 1 ? kFakeFinalizedFileSuffix : kFinalFileSuffix);
  // A URL that does not fit is refused, never cut.
  if (length < 0 || size_t(length) >= sizeof url) return kQuvGameUpdateErrInvalidArg;
  rc = http->connectionId = quvHttpCreateConnectionWithURL(http->templateId, url, kKeepAliveOff);
  if (rc < 0) return rc;
  // If creating the request fails, terminate deletes the connection; requestId is negative here,
  // so the request itself is skipped.
  rc = http->requestId = quvHttpCreateRequestWithURL(http->connectionId, kQuvHttpMethodGet, url, 0);
  if (rc < 0) {
    GameUpdateHttpTerminateTransaction(http);
    return rc;
  }
  return 0;
}

void GameUpdateHttpTerminateTransaction(GameUpdateHttp* http) {
  if (http->requestId > 0) quvHttpDeleteRequest(http->requestId);
  if (http->connectionId > 0) quvHttpDeleteConnection(http->connectionId);
  // After the reset, an abort returns 0 because there is no request.
  http->requestId = http->connectionId = -1;
}

int32_t GameUpdateHttpAbortTransaction(GameUpdateHttp* http) {
  // With no request open there is nothing to abort, and the call answers 0.
  return http->requestId > 0 ? quvHttpAbortRequest(http->requestId) : 0;
}

int32_t GameUpdateHttpRunTransaction(QuvGameUpdateHandleInternal* handle) {
  GameUpdateContext* context = ContextOf(handle);
  GameUpdateHttp* http = HttpOf(handle);
  int32_t rc = quvHttpSendRequest(http->requestId, nullptr, 0);
  if (rc < 0) return rc;
  int status = 0;
  rc = quvHttpGetStatusCode(http->requestId, &status);
  if (rc < 0) return rc;
  // The raw status is kept before it is mapped.
  http->statusCode = status;
  // A no-patch status skips the parser entirely: the length is 0 and only the mandatory flag is
  // set.
  if (NoPatchStatus(status)) {
    http->contentLength = 0;
    context->flags |= kQuvGameUpdateFlagMandatory;
    return 0;
  }
  // Every other status, such as 400, fails the run.
  if (status != kStatusOk) return kQuvGameUpdateErrBadAnswer;
  int known = 0;
  uint64_t length = 0;
  rc = quvHttpGetResponseContentLength(http->requestId, &known, &length);
  if (rc < 0) return rc;
  if (known != kLengthKnown) length = 0;
  // A body of 65,535 bytes is read, while one of 65,536 is refused.
  if (length >= kBodyMax) return kQuvGameUpdateErrBadAnswer;
  http->contentLength = length;
  // With an empty or unknown-length body, GameUpdateVersionFileParseTerm is never called.
  if (length == 0) return 0;
  // The body is read in pieces of at most 2048 bytes; a length of 5000 gives 2048, 2048 and 904.
  for (uint64_t read = 0; read < length;) {
    const uint64_t left = length - read;
    const unsigned piece = unsigned(left < kReadBufferSize ? left : kReadBufferSize);
    const int32_t n = quvHttpReadData(http->requestId, http->readBuffer, piece);
    if (n < 0) return n;
    // A read of 0 ends the loop early; GameUpdateVersionFileParseTerm then judges the document
    // that was parsed so far.
    if (n == 0) break;
    read += uint64_t(n);
    rc = GameUpdateVersionFileParse(handle, http->readBuffer, uint32_t(n));
    if (rc < 0) return rc;
  }
  return GameUpdateVersionFileParseTerm(handle);
}

}  // namespace quv::Updater::GameUpdate
