// HTTP authentication: reading Basic and Digest challenges of servers (401) and proxies (407),
// answering them with credentials from the request's URL, the context's authentication cache or
// the application's callback, sending qualified credentials ahead of the challenge, and the
// cache's export and import.
//
// Every buffer that held a password or a value derived from it is wiped before it is freed or
// goes out of scope. The export block holds passwords in the clear: whoever keeps it keeps a
// secret.
#include <strings.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "core/hash/quv_hash.h"
#include "http/http_internal.h"
#include "ssl/quv_base64.h"

namespace {

constexpr uint32_t kFieldSize = kQuvHttpCredentialSize;  // user name and password fields
constexpr int32_t kDefaultEntryMax = 4;

// Entry states.
enum : int32_t { kUnregistered = 0, kRegistered = 1, kQualified = 2 };

void Wipe(void* p, size_t n) {
  if (p != nullptr && n != 0) explicit_bzero(p, n);
}

bool IsProxyType(int32_t type) {
  return type == kQuvHttpAuthProxyBasic || type == kQuvHttpAuthProxyDigest;
}
bool IsDigestType(int32_t type) {
  return type == kQuvHttpAuthDigest || type == kQuvHttpAuthProxyDigest;
}

size_t Bounded(const char* text, size_t max) {
  return text ? strnlen(text, max) : 0;
}

}  // namespace

// One protection space with its credentials.
struct QuvHttpAuthCacheEntry {
  int32_t lockCount;  // requests holding it; a held entry is never freed
  int32_t state;
  QuvHttpAuthElement challenge;  // the last challenge; texts in challengeBuffer
  char* challengeBuffer;
  QuvHttpUriElement url;  // scheme, host, port and path (cut after its last '/'), in urlPool
  void* urlPool;
  uint8_t realmDigest[kQuvMd5DigestSize];  // of the realm, or zeros for an empty realm
  char userName[kFieldSize];
  char password[kFieldSize];
  QuvHttpAuthCacheEntry* prev;  // the list, most recently added or used first
  QuvHttpAuthCacheEntry* next;
  int32_t saveStatus;  // written by an export
  int32_t deleted;     // flushed while held: freed at the last release
};

struct QuvHttpAuthCache {
  pthread_mutex_t lock;  // recursive, "QuvLibHttpAuthCache"; guards everything here
  int32_t entryMax;
  int32_t entryCount;
  QuvHttpAuthCacheEntry* head;
  QuvHttpAuthCacheEntry* tail;
  int32_t initialized;
};

namespace {

using Entry = QuvHttpAuthCacheEntry;
using Cache = QuvHttpAuthCache;

// ---------------------------------------------------------------------------------------------
// Challenges, read as RFC 9110 writes them: a field is a list of challenges, each a scheme and
// then either one token68 or auth-params (name "=" token or quoted-string, names matched whole).

struct Text {
  const char* p = nullptr;
  uint32_t n = 0;
};

bool Equals(const Text& t, const char* word) {
  size_t n = std::strlen(word);
  return t.n == n && strncasecmp(t.p, word, n) == 0;
}
bool BeginsWith(const Text& t, const char* word) {
  size_t n = std::strlen(word);
  return t.n >= n && strncasecmp(t.p, word, n) == 0;
}

bool IsTchar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}
bool IsToken68Char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c != '\0' && std::strchr("-._~+/", c) != nullptr);
}
// White space between the items of a field; CR and LF only appear in folded values.
bool IsOws(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

struct Challenge {
  Text scheme, realm, qop, nonce, opaque, algorithm, domain, stale;
};

// Reads the challenges of one field value in turn.
class ChallengeReader {
 public:
  // Unescaped quoted values go to scratch (null: a value with escapes does not parse), from
  // *used on.
  ChallengeReader(const char* text, uint32_t length, char* scratch, uint32_t* used)
      : t_(text), n_(length), scratch_(scratch), used_(used) {}

  // The next challenge: false at the end of the list, and at text that does not parse (the rest
  // of the field is passed over then, since nothing tells where its next challenge begins).
  bool Next(Challenge* c) {
    *c = Challenge{};
    while (i_ < n_ && (IsOws(t_[i_]) || t_[i_] == ',')) ++i_;  // empty list elements
    if (i_ >= n_) return false;
    uint32_t b = i_;
    if (Token() == 0) return Stop();
    c->scheme = {t_ + b, i_ - b};
    uint32_t afterScheme = i_;
    SkipOws();
    if (i_ >= n_ || t_[i_] == ',') return true;  // a scheme alone
    if (i_ == afterScheme) return Stop();
    if (!Param(c)) return Token68() || Stop();
    for (;;) {
      SkipOws();
      if (i_ >= n_) return true;
      if (t_[i_] != ',') return Stop();
      while (i_ < n_ && (IsOws(t_[i_]) || t_[i_] == ',')) ++i_;
      if (i_ >= n_) return true;
      if (!LooksLikeParam()) return true;  // a token not followed by "=": the next scheme
      if (!Param(c)) return Stop();
    }
  }

 private:
  bool Stop() {
    i_ = n_;
    return false;
  }
  void SkipOws() {
    while (i_ < n_ && IsOws(t_[i_])) ++i_;
  }
  uint32_t Token() {
    uint32_t b = i_;
    while (i_ < n_ && IsTchar(t_[i_])) ++i_;
    return i_ - b;
  }
  // The rest of the challenge is one token68: characters, then "=" padding, then the end of the
  // list element.
  bool Token68() {
    uint32_t b = i_;
    while (i_ < n_ && IsToken68Char(t_[i_])) ++i_;
    if (i_ == b) return false;
    while (i_ < n_ && t_[i_] == '=') ++i_;
    SkipOws();
    return i_ >= n_ || t_[i_] == ',';
  }
  bool LooksLikeParam() const {
    uint32_t j = i_;
    while (j < n_ && IsTchar(t_[j])) ++j;
    if (j == i_) return false;
    while (j < n_ && (t_[j] == ' ' || t_[j] == '\t')) ++j;
    return j < n_ && t_[j] == '=';
  }
  // A quoted-string from the opening quote at i_: its content, unescaped into the scratch
  // buffer when it holds quoted-pairs. False (i_ anywhere) when it is not one.
  bool Quoted(Text* out) {
    uint32_t j = i_ + 1;
    bool escapes = false;
    for (;; ++j) {
      if (j >= n_) return false;
      unsigned char c = static_cast<unsigned char>(t_[j]);
      if (c == '"') break;
      if (c == '\\') {
        if (++j >= n_) return false;
        c = static_cast<unsigned char>(t_[j]);
        escapes = true;
      }
      // qdtext and quoted-pair: tab, blank, visible characters and obs-text; no CR or LF.
      if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    if (!escapes) {
      *out = {t_ + i_ + 1, j - i_ - 1};
    } else {
      if (scratch_ == nullptr) return false;
      char* to = scratch_ + *used_;
      uint32_t k = 0;
      for (uint32_t at = i_ + 1; at < j; ++at) {
        if (t_[at] == '\\') ++at;
        to[k++] = t_[at];
      }
      *used_ += k;
      *out = {to, k};
    }
    i_ = j + 1;
    return true;
  }
  // One auth-param at i_, stored in c when its name is one the library reads. False (i_ back
  // where it was) when i_ does not start one that ends its list element.
  bool Param(Challenge* c) {
    uint32_t start = i_;
    uint32_t b = i_;
    if (Token() == 0) return Back(start);
    Text name{t_ + b, i_ - b};
    while (i_ < n_ && (t_[i_] == ' ' || t_[i_] == '\t')) ++i_;
    if (i_ >= n_ || t_[i_] != '=') return Back(start);
    ++i_;
    while (i_ < n_ && (t_[i_] == ' ' || t_[i_] == '\t')) ++i_;
    Text value;
    if (i_ < n_ && t_[i_] == '"') {
      if (!Quoted(&value)) return Back(start);
    } else {
      uint32_t v = i_;
      Token();  // an empty value is taken as one
      value = {t_ + v, i_ - v};
    }
    uint32_t j = i_;
    while (j < n_ && IsOws(t_[j])) ++j;
    if (j < n_ && t_[j] != ',') return Back(start);
    struct Known {
      const char* name;
      Text* to;
    } known[] = {{"realm", &c->realm},        {"nonce", &c->nonce}, {"opaque", &c->opaque},
                 {"stale", &c->stale},        {"qop", &c->qop},     {"domain", &c->domain},
                 {"algorithm", &c->algorithm}};
    for (const Known& k : known) {
      if (Equals(name, k.name)) *k.to = value;  // a later one replaces an earlier one
    }
    return true;
  }
  bool Back(uint32_t to) {
    i_ = to;
    return false;
  }

  const char* t_;
  uint32_t n_;
  uint32_t i_ = 0;
  char* scratch_;
  uint32_t* used_;
};

// The element from "qop": "auth" when the list names it, else "auth-int" answered as "auth";
// any other list is kept as it came.
Text ChooseQop(const Text& qop) {
  Text authInt;
  for (uint32_t i = 0; i < qop.n;) {
    uint32_t e = i;
    while (e < qop.n && qop.p[e] != ',') ++e;
    Text item{qop.p + i, e - i};
    while (item.n > 0 && IsOws(*item.p)) ++item.p, --item.n;
    while (item.n > 0 && IsOws(item.p[item.n - 1])) --item.n;
    if (Equals(item, "auth")) return item;
    if (Equals(item, "auth-int") && authInt.p == nullptr) authInt = {item.p, 4};
    i = e + 1;
  }
  return authInt.p ? authInt : qop;
}

}  // namespace

int32_t _quvHttpParseAuth(QuvHttpAuthElement* out, const char* header, uint32_t headerLen,
                          int status, uint32_t schemes, char* scratch) {
  if (status != 401 && status != 407) return kQuvHttpErrorNotFound;
  const char* field = status == 407 ? "Proxy-Authenticate" : "WWW-Authenticate";
  uint32_t at = 0;
  const char* value = nullptr;
  unsigned valueLen = 0;
  if (!_quvHttpNextField(header, headerLen, field, &at, &value, &valueLen))
    return kQuvHttpErrorNotFound;
  if (out == nullptr) return kQuvHttpErrorInvalidArgument;
  *out = QuvHttpAuthElement{};
  // Every challenge of every field is looked at; the strongest the library speaks wins: a
  // scheme switched on over one switched off, then Digest with MD5 or MD5-sess over Basic over a
  // Digest of another algorithm (answered with MD5 all the same, when it is all there is), the
  // first among equals.
  Challenge best;
  bool bestDigest = false;
  int bestRank = -1;
  uint32_t used = 0;
  do {
    ChallengeReader reader(value, valueLen, scratch, &used);
    Challenge c;
    while (reader.Next(&c)) {
      bool digest = Equals(c.scheme, "Digest");
      if (!digest && !Equals(c.scheme, "Basic")) continue;
      bool md5 =
          c.algorithm.n == 0 || Equals(c.algorithm, "MD5") || Equals(c.algorithm, "MD5-sess");
      int strength = !digest ? 1 : md5 ? 2 : 0;
      uint32_t bit = digest ? kQuvHttpAuthSchemeDigest : kQuvHttpAuthSchemeBasic;
      int rank = ((schemes & bit) != 0 ? 3 : 0) + strength;
      if (rank > bestRank) {
        best = c;
        bestDigest = digest;
        bestRank = rank;
      }
    }
  } while (_quvHttpNextField(header, headerLen, field, &at, &value, &valueLen));
  if (bestRank < 0) return kQuvHttpErrorAuthScheme;

  bool digest = bestDigest;
  out->type = status == 407 ? (digest ? kQuvHttpAuthProxyDigest : kQuvHttpAuthProxyBasic)
                            : (digest ? kQuvHttpAuthDigest : kQuvHttpAuthBasic);
  Text qop = ChooseQop(best.qop);
  struct Copy {
    const Text& from;
    const char** text;
    uint32_t* length;
  } copies[] = {{best.realm, &out->realm, &out->realmLen},
                {qop, &out->qop, &out->qopLen},
                {best.nonce, &out->nonce, &out->nonceLen},
                {best.opaque, &out->opaque, &out->opaqueLen},
                {best.algorithm, &out->algorithm, &out->algorithmLen},
                {best.domain, &out->domain, &out->domainLen}};
  for (const Copy& c : copies) {
    *c.text = c.from.p;
    *c.length = c.from.n;
  }
  if (BeginsWith(best.stale, "true")) out->stale = 1;
  return 0;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Answers.

using Writer = QuvHttpTextWriter;

struct Md5 {
  QuvMd5Context ctx;
  Md5() { quvMd5BlockInit(&ctx); }
  ~Md5() { Wipe(&ctx, sizeof ctx); }
  Md5& Add(const void* data, size_t length) {
    quvMd5BlockUpdate(&ctx, data, unsigned(length));
    return *this;
  }
  Md5& Add(const char* text) { return Add(text, std::strlen(text)); }
  void Hex(char out[2 * kQuvMd5DigestSize + 1]) {
    uint8_t digest[kQuvMd5DigestSize];
    quvMd5BlockResult(&ctx, digest);
    for (unsigned i = 0; i < kQuvMd5DigestSize; ++i)
      std::snprintf(out + 2 * i, 3, "%02x", digest[i]);
    Wipe(digest, sizeof digest);
  }
  void Binary(uint8_t out[kQuvMd5DigestSize]) { quvMd5BlockResult(&ctx, out); }
};

// The Digest view of a challenge: NUL-terminated copies in one block of the context.
struct QuvHttpDigestAuthElement {
  char* block;
  const char* realm;
  const char* qop;
  const char* nonce;
  const char* opaque;
  const char* algorithm;
  const char* domain;
  uint32_t nc;
};

int32_t _quvHttpAuthElementToDigestAuthElementOnCtx(int ctxId, QuvHttpDigestAuthElement* out,
                                                    const QuvHttpAuthElement* in) {
  struct Text {
    const char* text;
    uint32_t length;
    const char** to;
  } texts[] = {{in->realm, in->realmLen, &out->realm},
               {in->qop, in->qopLen, &out->qop},
               {in->nonce, in->nonceLen, &out->nonce},
               {in->opaque, in->opaqueLen, &out->opaque},
               {in->algorithm, in->algorithmLen, &out->algorithm},
               {in->domain, in->domainLen, &out->domain}};
  uint64_t size = 0;
  for (const Text& t : texts) size += uint64_t(t.text ? t.length : 0) + 1;
  if (size > UINT32_MAX) return kQuvHttpErrorNoMemory;
  out->block = static_cast<char*>(_quvHttpCtxMalloc(ctxId, size_t(size)));
  if (out->block == nullptr) return kQuvHttpErrorNoMemory;
  char* at = out->block;
  for (const Text& t : texts) {
    uint32_t n = t.text ? t.length : 0;
    if (n) std::memcpy(at, t.text, n);
    at[n] = '\0';
    *t.to = at;
    at += n + 1;
  }
  out->nc = 1;
  return 0;
}

void _quvHttpFreeDigestAuthElementOnCtx(int ctxId, QuvHttpDigestAuthElement* e) {
  _quvHttpCtxFree(ctxId, e->block);
  e->block = nullptr;
}

const char* const kMethodNames[] = {"GET", "POST",   "HEAD",  "OPTIONS",
                                    "PUT", "DELETE", "TRACE", "CONNECT"};

// The Digest value (RFC 2617, MD5 and MD5-sess) in the size-query protocol. A challenge without
// qop is answered in the older form, which has no qop, nc or cnonce.
int32_t _quvHttpCreateDigestAuthHeader(char* out, uint32_t* require, uint32_t prepare,
                                       const char* userName, const char* password,
                                       const char* uri, int method, const void* entityBody,
                                       uint32_t entitySize, const QuvHttpDigestAuthElement* e) {
  if (userName == nullptr || password == nullptr || uri == nullptr || e == nullptr ||
      e->realm == nullptr || e->qop == nullptr || e->nonce == nullptr)
    return kQuvHttpErrorInvalidArgument;
  if (method < 0 || method > kQuvHttpMethodConnect) return kQuvHttpErrorMethod;
  const char* methodName = kMethodNames[method];
  size_t userLen = Bounded(userName, kFieldSize), passLen = Bounded(password, kFieldSize);

  char entity[33];
  Md5().Add(entityBody ? entityBody : "", entityBody ? entitySize : 0).Hex(entity);
  uint32_t now = _quvHttpGetSystemTimeLow();
  uint8_t nowBytes[4] = {uint8_t(now), uint8_t(now >> 8), uint8_t(now >> 16), uint8_t(now >> 24)};
  char cnonce[33];
  Md5().Add(nowBytes, sizeof nowBytes).Hex(cnonce);

  char ha1[33];
  bool sess = strcasecmp(e->algorithm ? e->algorithm : "", "md5-sess") == 0;
  {
    Md5 h;
    h.Add(userName, userLen).Add(":").Add(e->realm).Add(":").Add(password, passLen);
    if (sess) {
      uint8_t first[kQuvMd5DigestSize];
      h.Binary(first);
      Md5().Add(first, sizeof first).Add(":").Add(e->nonce).Add(":").Add(cnonce).Hex(ha1);
      Wipe(first, sizeof first);
    } else {
      h.Hex(ha1);
    }
  }
  char nc[9];
  std::snprintf(nc, sizeof nc, "%08x", e->nc);
  char ha2[33];
  {
    Md5 h;
    h.Add(methodName).Add(":").Add(uri);
    if (strcasecmp(e->qop, "auth-int") == 0) h.Add(":").Add(entity);
    h.Hex(ha2);
  }
  bool qop = *e->qop != '\0';
  char response[33];
  {
    Md5 h;
    h.Add(ha1).Add(":").Add(e->nonce).Add(":");
    if (qop) h.Add(nc).Add(":").Add(cnonce).Add(":").Add(e->qop).Add(":");
    h.Add(ha2).Hex(response);
  }
  Wipe(ha1, sizeof ha1);

  auto write = [&](Writer* w) {
    // Quoted-strings: a quote or a backslash of the value goes out escaped.
    auto item = [&](const char* name, const char* value, size_t length) {
      w->Put(name);
      w->Put("=\"");
      for (size_t i = 0; i < length;) {
        size_t run = i;
        while (run < length && value[run] != '"' && value[run] != '\\') ++run;
        w->Put(value + i, run - i);
        if (run < length) {
          w->Put("\\");
          w->Put(value + run, 1);
          ++run;
        }
        i = run;
      }
      w->Put("\", ");
    };
    w->Put("Digest ");
    item("username", userName, userLen);
    item("realm", e->realm, std::strlen(e->realm));
    item("nonce", e->nonce, std::strlen(e->nonce));
    item("uri", uri, std::strlen(uri));
    if (qop) {
      item("qop", e->qop, std::strlen(e->qop));
      item("nc", nc, 8);
      item("cnonce", cnonce, 32);
    }
    item("response", response, 32);
    // The server must know that HA1 was made with its nonce and our cnonce.
    if (sess) item("algorithm", e->algorithm, std::strlen(e->algorithm));
    if (*e->opaque != '\0') item("opaque", e->opaque, std::strlen(e->opaque));
  };
  Writer count{nullptr};
  write(&count);
  if (count.n + 1 > UINT32_MAX) return kQuvHttpErrorInvalidArgument;
  if (require) *require = uint32_t(count.n + 1);
  if (out == nullptr) return require ? 0 : kQuvHttpErrorInvalidArgument;
  if (prepare < count.n + 1) return kQuvHttpErrorBufferTooSmall;
  Writer w{out};
  write(&w);
  out[w.n] = '\0';
  return 0;
}

// The Basic value in the size-query protocol.
int32_t _quvHttpCreateBasicAuthHeaderOnCtx(int ctxId, char* out, uint32_t* require,
                                           uint32_t prepare, const char* userName,
                                           const char* password) {
  if (userName == nullptr || password == nullptr) return kQuvHttpErrorInvalidArgument;
  size_t userLen = Bounded(userName, kFieldSize), passLen = Bounded(password, kFieldSize);
  uint32_t plain = uint32_t(userLen + 1 + passLen);
  uint32_t need = 6 + 4 * ((plain + 2) / 3) + 1;
  if (require) *require = need;
  if (out == nullptr) return require ? 0 : kQuvHttpErrorInvalidArgument;
  if (prepare < need) return kQuvHttpErrorNoMemory;
  auto* work = static_cast<uint8_t*>(_quvHttpCtxMalloc(ctxId, plain));
  if (work == nullptr) return kQuvHttpErrorNoMemory;
  std::memcpy(work, userName, userLen);
  work[userLen] = ':';
  std::memcpy(work + userLen + 1, password, passLen);
  std::memcpy(out, "Basic ", 6);
  quvBase64Encoder(out + 6, work, plain);
  Wipe(work, plain);
  _quvHttpCtxFree(ctxId, work);
  return 0;
}

// The Digest "uri": host:port for the tunnel request, else path, query and fragment as sent.
int32_t _quvHttpBuildDigestAuthUri(int ctxId, QuvHttpRequest* req, bool tunnel, char** out) {
  QuvHttpConnection* conn = _quvHttpGetCurrentConnectionFromRequest(req);
  QuvHttpUriElement e{};
  e.opaque = 1;
  unsigned option;
  if (tunnel) {
    e.hostname = conn->host;
    e.port = conn->port;
    option = kQuvHttpUriHost | kQuvHttpUriPort;
  } else {
    e.path = req->path;
    if (e.path == nullptr || e.path[0] == '\0' || std::strcmp(e.path, " ") == 0) e.path = "/";
    e.query = req->query;
    e.fragment = req->fragment;
    option = kQuvHttpUriPath | kQuvHttpUriQuery | kQuvHttpUriFragment;
  }
  unsigned need = 0;
  if (int32_t rc = quvHttpUriBuild(nullptr, &need, 0, &e, option); rc != 0) return rc;
  auto* text = static_cast<char*>(_quvHttpCtxMalloc(ctxId, need));
  if (text == nullptr) return kQuvHttpErrorNoMemory;
  if (int32_t rc = quvHttpUriBuild(text, nullptr, need, &e, option); rc != 0) {
    _quvHttpCtxFreeSecret(ctxId, text);
    return rc;
  }
  *out = text;
  return 0;
}

// A proxy's credentials on an https connection ride on the tunnel request, so a Digest answer
// for them is made for CONNECT host:port.
bool ForTunnel(QuvHttpRequest* req, int32_t type) {
  QuvHttpConnection* conn = _quvHttpGetCurrentConnectionFromRequest(req);
  return IsProxyType(type) && conn->scheme == kQuvHttpSchemeHttps;
}

// The field value answering challenge for the request, allocated in its context (the caller
// wipes and frees it).
int32_t BuildAnswer(QuvHttpRequest* req, const QuvHttpAuthElement& challenge, const char* userName,
                    const char* password, const void* entity, uint32_t entitySize, char** out) {
  int ctx = req->ctxId;
  int32_t type = challenge.type;
  uint32_t need = 0;
  if (type == kQuvHttpAuthBasic || type == kQuvHttpAuthProxyBasic) {
    if (int32_t rc = _quvHttpCreateBasicAuthHeaderOnCtx(ctx, nullptr, &need, 0, userName, password);
        rc != 0)
      return rc;
    auto* value = static_cast<char*>(_quvHttpCtxMalloc(ctx, need));
    if (value == nullptr) return kQuvHttpErrorNoMemory;
    int32_t rc = _quvHttpCreateBasicAuthHeaderOnCtx(ctx, value, nullptr, need, userName, password);
    if (rc != 0) {
      _quvHttpCtxFreeSecret(ctx, value);
      return rc;
    }
    *out = value;
    return 0;
  }
  if (!IsDigestType(type)) return kQuvHttpErrorInternal;
  bool tunnel = ForTunnel(req, type);
  QuvHttpDigestAuthElement element{};
  char* uri = nullptr;
  int32_t rc = _quvHttpAuthElementToDigestAuthElementOnCtx(ctx, &element, &challenge);
  if (rc == 0) rc = _quvHttpBuildDigestAuthUri(ctx, req, tunnel, &uri);
  int method = tunnel ? kQuvHttpMethodConnect : req->method;
  if (rc == 0)
    rc = _quvHttpCreateDigestAuthHeader(nullptr, &need, 0, userName, password, uri, method, entity,
                                        entitySize, &element);
  char* value = nullptr;
  if (rc == 0) {
    value = static_cast<char*>(_quvHttpCtxMalloc(ctx, need));
    if (value == nullptr) rc = kQuvHttpErrorNoMemory;
  }
  if (rc == 0)
    rc = _quvHttpCreateDigestAuthHeader(value, nullptr, need, userName, password, uri, method,
                                        entity, entitySize, &element);
  _quvHttpCtxFreeSecret(ctx, uri);  // the path and query sent
  _quvHttpFreeDigestAuthElementOnCtx(ctx, &element);
  if (rc != 0) {
    _quvHttpCtxFreeSecret(ctx, value);
    return rc;
  }
  *out = value;
  return 0;
}

void FreeAnswer(int ctxId, char* value) {
  _quvHttpCtxFreeSecret(ctxId, value);
}

// Sets "Proxy-Authorization" or "Authorization" to value, replacing any such field.
int32_t SetField(QuvHttpRequest* req, bool proxy, const char* value) {
  const char* name = proxy ? "Proxy-Authorization" : "Authorization";
  QuvHttpExtraHeader* field;
  if (int32_t rc = _quvHttpCreateExtraHeaderOnCtx(req->ctxId, name, std::strlen(name), value,
                                                  std::strlen(value), &field);
      rc != 0)
    return rc;
  QuvHttpLockGuard guard(_quvHttpGlobalLock());
  _quvHttpPutExtraHeaderOnCtx(req->ctxId, &req->settings.extraHeaders, field, 0);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The cache.

Cache* CacheOf(int ctxId) {
  Cache* c = nullptr;
  if (_quvHttpCtxGetAuthConf(ctxId, &c) != 0 || c == nullptr || !c->initialized) return nullptr;
  return c;
}

void FreeEntry(int ctxId, Entry* e) {
  _quvHttpCtxFreeSecret(ctxId, e->urlPool);
  _quvHttpCtxFree(ctxId, e->challengeBuffer);
  Wipe(e, sizeof *e);
  _quvHttpCtxFree(ctxId, e);
}

// DeleteAuthInfo: unlinked and freed when nobody holds it.
void DeleteAuthInfo(int ctxId, Cache* c, Entry* e) {
  if (e->lockCount != 0) return;
  _quvHttpListUnlink(c, e);
  if (c->entryCount > 0) --c->entryCount;
  FreeEntry(ctxId, e);
}

void Unlock(int ctxId, Cache* c, Entry* e) {
  if (e->lockCount > 0) --e->lockCount;
  if (e->deleted) DeleteAuthInfo(ctxId, c, e);
}

// copyAuth: the challenge's six texts into one new buffer of the entry.
int32_t copyAuth(int ctxId, Entry* e, const QuvHttpAuthElement& from) {
  const char* texts[] = {from.realm, from.qop, from.nonce, from.opaque, from.algorithm, from.domain};
  const uint32_t lengths[] = {from.realmLen,  from.qopLen,       from.nonceLen,
                              from.opaqueLen, from.algorithmLen, from.domainLen};
  uint64_t size = 1;
  for (int i = 0; i < 6; ++i) size += texts[i] ? lengths[i] : 0;
  if (size > UINT32_MAX) return kQuvHttpErrorNoMemory;
  auto* buffer = static_cast<char*>(_quvHttpCtxMalloc(ctxId, size_t(size)));
  if (buffer == nullptr) return kQuvHttpErrorNoMemory;
  QuvHttpAuthElement copy = from;
  const char** to[] = {&copy.realm, &copy.qop, &copy.nonce, &copy.opaque, &copy.algorithm,
                       &copy.domain};
  uint32_t* toLength[] = {&copy.realmLen,  &copy.qopLen,       &copy.nonceLen,
                          &copy.opaqueLen, &copy.algorithmLen, &copy.domainLen};
  char* at = buffer;
  for (int i = 0; i < 6; ++i) {
    uint32_t n = texts[i] ? lengths[i] : 0;
    if (n) std::memcpy(at, texts[i], n);
    *to[i] = at;
    *toLength[i] = n;
    at += n;
  }
  *at = '\0';
  _quvHttpCtxFree(ctxId, e->challengeBuffer);
  e->challengeBuffer = buffer;
  e->challenge = copy;
  return 0;
}

void RealmDigest(const char* realm, uint32_t length, uint8_t* out) {
  std::memset(out, 0, kQuvMd5DigestSize);
  if (realm != nullptr && length > 0) Md5().Add(realm, length).Binary(out);
}

// The key of a search or addition: a server's scheme, host, port and path, or the proxy's
// (scheme "http", its host and port). A server's is the request's current target: after a
// redirect the new one, so credentials are sought and kept for the origin they are sent to.
QuvHttpUriElement MakeKey(QuvHttpRequest* req, bool proxy) {
  QuvHttpConnection* conn = _quvHttpGetCurrentConnectionFromRequest(req);
  QuvHttpUriElement key{};
  key.username = key.password = key.query = key.fragment = "";
  if (proxy) {
    key.scheme = "http";
    key.hostname = conn->settings.proxyHost ? conn->settings.proxyHost : "";
    key.port = conn->settings.proxyPort;
    key.path = "";
    return key;
  }
  key.scheme = conn->scheme == kQuvHttpSchemeHttps ? "https" : "http";
  key.hostname = conn->host;
  key.port = conn->port;
  // The path as the request line sends it.
  const char* path = req->path;
  key.path = path == nullptr || path[0] == '\0' || std::strcmp(path, " ") == 0 ? "/" : path;
  return key;
}

enum class Search { kPreemptive, kPrompted };

// searchAuthCache, under the cache lock: the best entry for key, moved to the head. A prompted
// search also matches type and realm.
Entry* searchAuthCache(Cache* c, const QuvHttpUriElement& key, bool proxy, Search kind,
                       int32_t type, const uint8_t* realmDigest) {
  Entry* best = nullptr;
  size_t bestLength = 0;
  size_t keyPathLength = std::strlen(key.path);
  for (Entry* e = c->head; e; e = e->next) {
    if (e->deleted) continue;
    if (kind == Search::kPreemptive && e->state != kQualified) continue;
    // A proxy's credentials never answer for a server, nor a server's for a proxy.
    if (IsProxyType(e->challenge.type) != proxy) continue;
    if (!proxy && std::strcmp(e->url.scheme, key.scheme) != 0) continue;
    if (e->url.port != key.port || std::strcmp(e->url.hostname, key.hostname) != 0) continue;
    if (kind == Search::kPrompted &&
        (e->challenge.type != type ||
         std::memcmp(e->realmDigest, realmDigest, sizeof e->realmDigest) != 0))
      continue;
    if (proxy) {
      best = e;  // the one nearest the tail
      continue;
    }
    size_t length = std::strlen(e->url.path);
    bool prefix = keyPathLength == 0 ? length == 0
                                     : std::strncmp(key.path, e->url.path, length) == 0;
    if (!prefix) continue;
    if (best == nullptr || length >= bestLength) {
      best = e;
      bestLength = length;
    }
  }
  if (best) {
    _quvHttpListUnlink(c, best);
    _quvHttpListLinkAtHead(c, best);
  }
  return best;
}

// _quvHttpAuthCacheAdd: a new entry for key, held, or none when the cache is full (the first
// entry from the head that nobody holds then goes).
int32_t _quvHttpAuthCacheAdd(int ctxId, Cache* c, const QuvHttpUriElement& key,
                             const QuvHttpAuthElement& challenge, const char* userName,
                             const char* password, int32_t save, Entry** out) {
  *out = nullptr;
  if (c->entryCount >= c->entryMax) {
    for (Entry* e = c->head; e; e = e->next) {
      if (e->lockCount == 0) {
        DeleteAuthInfo(ctxId, c, e);
        break;
      }
    }
    return 0;
  }
  auto* e = static_cast<Entry*>(_quvHttpCtxZalloc(ctxId, sizeof(Entry)));
  if (e == nullptr) return kQuvHttpErrorNoMemory;
  unsigned need = 0;
  int32_t rc = quvHttpUriCopy(nullptr, &key, nullptr, 0, &need);
  if (rc == 0) {
    e->urlPool = _quvHttpCtxMalloc(ctxId, need);
    rc = e->urlPool ? quvHttpUriCopy(&e->url, &key, e->urlPool, need, nullptr)
                    : kQuvHttpErrorNoMemory;
  }
  if (rc == 0) {
    // The space is the folder of the path.
    auto* path = const_cast<char*>(e->url.path);
    if (char* slash = std::strrchr(path, '/')) slash[1] = '\0';
    rc = copyAuth(ctxId, e, challenge);
  }
  if (rc != 0) {
    FreeEntry(ctxId, e);
    return rc;
  }
  std::memcpy(e->userName, userName, Bounded(userName, kFieldSize - 1));
  std::memcpy(e->password, password, Bounded(password, kFieldSize - 1));
  RealmDigest(challenge.realm, challenge.realmLen, e->realmDigest);
  e->state = kUnregistered;
  e->saveStatus = save;
  e->lockCount = 1;
  _quvHttpListLinkAtHead(c, e);
  ++c->entryCount;
  *out = e;
  return 0;
}

// The entry a request holds for server or proxy.
void** Held(QuvHttpRequest* req, bool proxy) {
  return proxy ? &req->proxyAuthEntry : &req->serverAuthEntry;
}

// Gives back the entry the request holds for server or proxy. Accepted credentials leave it
// qualified; failed ones free it (_quvHttpAuthCacheFree) unless another request holds it.
void ReleaseHeld(QuvHttpRequest* req, bool proxy, bool accepted) {
  void** slot = Held(req, proxy);
  Cache* c = CacheOf(req->ctxId);
  if (*slot == nullptr) return;
  if (c != nullptr) {
    QuvHttpLockGuard guard(&c->lock);
    auto* e = static_cast<Entry*>(*slot);
    if (accepted) {
      e->state = kQualified;
      Unlock(req->ctxId, c, e);
    } else {
      if (e->lockCount > 0) --e->lockCount;
      DeleteAuthInfo(req->ctxId, c, e);
    }
  }
  *slot = nullptr;
}

void QualifyAndRelease(QuvHttpRequest* req, bool proxy) {
  ReleaseHeld(req, proxy, true);
}

void FreeHeld(QuvHttpRequest* req, bool proxy) {
  ReleaseHeld(req, proxy, false);
}

// Bits of authAnswered.
constexpr uint32_t kAnsweredServer = 1;
constexpr uint32_t kAnsweredProxy = 2;

// The preemptive field for the request, from a qualified entry. Not on the send that answers a
// challenge: another space's credentials cached for the same path (another realm) would take the
// answer's place, and the challenge could never be met.
int32_t SetPreemptive(QuvHttpRequest* req, bool proxy) {
  uint32_t answered = proxy ? kAnsweredProxy : kAnsweredServer;
  if (req->authAnswered & answered) {
    req->authAnswered &= ~answered;
    return 0;
  }
  Cache* c = CacheOf(req->ctxId);
  if (c == nullptr) return 0;
  QuvHttpUriElement key = MakeKey(req, proxy);
  char* value = nullptr;
  int32_t rc = 0;
  {
    QuvHttpLockGuard guard(&c->lock);
    Entry* e = searchAuthCache(c, key, proxy, Search::kPreemptive, 0, nullptr);
    if (e == nullptr) return 0;
    rc = BuildAnswer(req, e->challenge, e->userName, e->password, nullptr, 0, &value);
  }
  // A value that cannot be built (a cached challenge the answer cannot be made for) is no
  // reason to stop the request: it goes without and meets the challenge.
  if (rc == kQuvHttpErrorNoMemory) return rc;
  if (rc != 0) return 0;
  rc = SetField(req, proxy, value);
  FreeAnswer(req->ctxId, value);
  return rc;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// What the transaction calls.

int32_t _quvHttpSetProxyAuthInfo(QuvHttpRequest* req) {
  return SetPreemptive(req, true);
}

int32_t _quvHttpSetAuthInfo(QuvHttpRequest* req) {
  return SetPreemptive(req, false);
}

void _quvHttpAuthTunnelRefused(QuvHttpRequest* req) {
  FreeHeld(req, true);
}

void _quvHttpAuthReleaseRequest(QuvHttpRequest* req) {
  Cache* c = CacheOf(req->ctxId);
  for (void** slot : {&req->serverAuthEntry, &req->proxyAuthEntry}) {
    if (*slot != nullptr && c != nullptr) {
      QuvHttpLockGuard guard(&c->lock);
      Unlock(req->ctxId, c, static_cast<Entry*>(*slot));
    }
    *slot = nullptr;
  }
  Wipe(req->authUserName, sizeof req->authUserName);
  Wipe(req->authPassword, sizeof req->authPassword);
}

int32_t _quvHttpNeedRetryTransWithAuthInfo(QuvHttpRequest* req) {
  int32_t state = _quvHttpReqState(req);
  bool tunnel = state == kQuvHttpReqTunnelSend || state == kQuvHttpReqTunnelRecv;
  if (state != kQuvHttpReqHeaderReceived && !tunnel) return 0;
  int status = req->statusCode;
  if (status != 407 && req->proxyAuthEntry != nullptr) {
    QualifyAndRelease(req, true);
    req->authRetryCount = 0;
  }
  if (status != 401 && status != 407) {
    QualifyAndRelease(req, false);
    return 0;
  }
  // Quoted values with escapes are read into a block of the context that lives as long as the
  // challenge is used here.
  int ctx = req->ctxId;
  struct Scratch {
    int ctx;
    char* p;
    ~Scratch() { _quvHttpCtxFree(ctx, p); }
  } scratch{ctx, static_cast<char*>(_quvHttpCtxMalloc(ctx, req->responseHeaderLength + 1))};
  if (scratch.p == nullptr) return kQuvHttpErrorNoMemory;
  uint32_t schemes = 0;
  if (status == 407) {
    if (req->settings.proxyAuthEnabled)
      schemes = kQuvHttpAuthSchemeBasic | kQuvHttpAuthSchemeDigest;
  } else {
    if (req->settings.basicAuthEnabled) schemes |= kQuvHttpAuthSchemeBasic;
    if (req->settings.digestAuthEnabled) schemes |= kQuvHttpAuthSchemeDigest;
  }
  QuvHttpAuthElement challenge;
  int32_t rc = _quvHttpParseAuth(&challenge, req->responseHeader, req->responseHeaderLength, status,
                                 schemes, scratch.p);
  if (rc == kQuvHttpErrorAuthScheme) return 0;
  if (rc == kQuvHttpErrorNotFound) {
    FreeHeld(req, false);
    FreeHeld(req, true);
    return 0;
  }
  if (rc != 0) return rc;
  bool proxy = IsProxyType(challenge.type);
  if (challenge.stale) {
    // The credentials were right; only the nonce was old.
    QualifyAndRelease(req, proxy);
    if (proxy) req->authRetryCount = 0;
  }
  FreeHeld(req, proxy);  // still held: its credentials failed

  int32_t enabled = challenge.type == kQuvHttpAuthBasic    ? req->settings.basicAuthEnabled
                    : challenge.type == kQuvHttpAuthDigest ? req->settings.digestAuthEnabled
                                                           : req->settings.proxyAuthEnabled;
  if (!enabled || req->authRetryCount >= req->settings.authRetryLimit) return 0;
  // A body that earlier calls gave cannot be sent again: the challenge goes to the caller.
  if (!tunnel && !_quvHttpBodyAtHand(req)) return 0;

  Cache* c = CacheOf(ctx);
  QuvHttpUriElement key = MakeKey(req, proxy);
  const unsigned char* entity = nullptr;
  unsigned entitySize = 0;
  Entry* entry = nullptr;
  bool fromUrl = !proxy && _quvHttpHasValidLength(req->settings.userName) &&
                 _quvHttpHasValidLength(req->settings.password);
  if (fromUrl) {
    // The URL's credentials are tried once.
    if (req->authRetryCount != 0) return 0;
    std::memset(req->authUserName, 0, kFieldSize);
    std::memset(req->authPassword, 0, kFieldSize);
    std::memcpy(req->authUserName, req->settings.userName,
                Bounded(req->settings.userName, kFieldSize - 1));
    std::memcpy(req->authPassword, req->settings.password,
                Bounded(req->settings.password, kFieldSize - 1));
    if (c != nullptr) {
      QuvHttpLockGuard guard(&c->lock);
      rc = _quvHttpAuthCacheAdd(ctx, c, key, challenge, req->authUserName, req->authPassword, 0,
                                &entry);
    }
  } else {
    if (req->settings.authInfoCallback == nullptr) return 0;
    uint8_t realmDigest[kQuvMd5DigestSize];
    RealmDigest(challenge.realm, challenge.realmLen, realmDigest);
    if (c != nullptr) {
      QuvHttpLockGuard guard(&c->lock);
      entry = searchAuthCache(c, key, proxy, Search::kPrompted, challenge.type, realmDigest);
      if (entry != nullptr) {
        rc = copyAuth(ctx, entry, challenge);  // the new challenge is kept
        ++entry->lockCount;
        std::memcpy(req->authUserName, entry->userName, kFieldSize);
        std::memcpy(req->authPassword, entry->password, kFieldSize);
      }
    }
    if (entry == nullptr) {
      char* realm = _quvHttpCtxStrndup(ctx, challenge.realm ? challenge.realm : "",
                                       challenge.realm ? challenge.realmLen : 0);
      if (realm == nullptr) return kQuvHttpErrorNoMemory;
      std::memset(req->authUserName, 0, kFieldSize);
      std::memset(req->authPassword, 0, kFieldSize);
      unsigned char* body = nullptr;
      int save = 0;
      // The callback runs without the cache lock: it may call into the library.
      int answer = req->settings.authInfoCallback(req->header.id, challenge.type, realm,
                                                  req->authUserName, req->authPassword, 0, &body,
                                                  &entitySize, &save, req->settings.authInfoArg);
      _quvHttpCtxFree(ctx, realm);
      // A callback may fill a buffer to its last byte: the texts end within it.
      req->authUserName[kFieldSize - 1] = '\0';
      req->authPassword[kFieldSize - 1] = '\0';
      if (answer < 0) {
        Wipe(req->authUserName, kFieldSize);  // whatever the callback may have written
        Wipe(req->authPassword, kFieldSize);
        return 0;
      }
      entity = body;
      if (c != nullptr) {
        QuvHttpLockGuard guard(&c->lock);
        rc = _quvHttpAuthCacheAdd(ctx, c, key, challenge, req->authUserName, req->authPassword,
                                  save, &entry);
      }
    }
  }
  if (entry != nullptr) *Held(req, proxy) = entry;
  char* value = nullptr;
  if (rc == 0)
    rc = BuildAnswer(req, challenge, req->authUserName, req->authPassword, entity, entitySize,
                     &value);
  Wipe(req->authUserName, kFieldSize);
  Wipe(req->authPassword, kFieldSize);
  // An answer that cannot be built leaves the challenge to the caller, its body unread.
  if (rc != 0) return rc == kQuvHttpErrorNoMemory ? rc : 0;
  // A tunnel's refusal has no body worth reading: its connection is closed for the next try.
  rc = _quvHttpPrepareResend(req, !tunnel, proxy, !proxy);
  if (rc == 0) rc = SetField(req, proxy, value);
  FreeAnswer(ctx, value);
  if (rc != 0) return rc;
  req->authAnswered |= proxy ? kAnsweredProxy : kAnsweredServer;
  ++req->authRetryCount;
  return 1;
}

// ---------------------------------------------------------------------------------------------
// The cache of a context.

int32_t _quvHttpAuthCacheInit(int ctxId) {
  Cache* c = nullptr;
  if (int32_t rc = _quvHttpCtxGetAuthConf(ctxId, &c); rc != 0) return rc;
  if (c != nullptr) return kQuvHttpErrorAlreadyInitialized;
  c = static_cast<Cache*>(_quvHttpCtxZalloc(ctxId, sizeof(Cache)));
  if (c == nullptr) return kQuvHttpErrorNoMemory;
  if (_quvHttpInitRecursiveLock(&c->lock, "QuvLibHttpAuthCache") != 0) {
    _quvHttpCtxFree(ctxId, c);
    return kQuvHttpErrorNoMemory;
  }
  c->entryMax = kDefaultEntryMax;
  c->initialized = 1;
  if (int32_t rc = _quvHttpCtxSetAuthConf(ctxId, c); rc != 0) {
    _quvHttpDestroyLock(&c->lock);
    _quvHttpCtxFree(ctxId, c);
    return rc;
  }
  return 0;
}

int32_t _quvHttpAuthCacheTerm(int ctxId) {
  Cache* c = CacheOf(ctxId);
  if (c == nullptr) return kQuvHttpErrorNotInitialized;
  _quvHttpCtxSetAuthConf(ctxId, nullptr);
  while (Entry* e = c->head) {
    _quvHttpListUnlink(c, e);
    FreeEntry(ctxId, e);
  }
  _quvHttpDestroyLock(&c->lock);
  _quvHttpCtxFree(ctxId, c);
  return 0;
}

namespace {

// The cache of a context id given to a public call: entry checks, context check, cache.
int32_t PublicCache(int ctxId, bool argumentsOk, Cache** out) {
  if (int32_t rc = _quvHttpEntry(argumentsOk); rc != 0) return rc;
  if (int32_t rc = _quvHttpCtxIdCheck(ctxId); rc != 0) return rc;
  *out = CacheOf(ctxId);
  return *out ? 0 : kQuvHttpErrorNotInitialized;
}

// The export block, little-endian, counted (out null) or written within size.
struct Block {
  uint8_t* out;
  uint64_t size;
  uint64_t n = 0;
  bool Put(const void* data, uint64_t length) {
    if (out != nullptr) {
      if (n + length > size) return false;
      std::memcpy(out + n, data, length);
    }
    n += length;
    return true;
  }
  bool Byte(uint8_t b) { return Put(&b, 1); }
  bool Word(uint32_t v) {
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return Put(b, 4);
  }
};

uint32_t ReadWord(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

enum : uint8_t {
  kFormatVersion = 1,
  kTagRealm = 2,
  kTagUser = 3,
  kTagPassword = 4,
  kTagChallenge = 5,
  kTagUrl = 6,
  kTagEnd = 0xFF,
};
constexpr uint64_t kHeaderSize = 9;
constexpr uint64_t kFixedPart = 561;  // an entry up to its six texts

bool ExportEntry(int ctxId, const Entry* e, Block* b) {
  const QuvHttpAuthElement& ch = e->challenge;
  const char* texts[] = {ch.realm, ch.qop, ch.nonce, ch.opaque, ch.algorithm, ch.domain};
  const uint32_t lengths[] = {ch.realmLen,  ch.qopLen,       ch.nonceLen,
                              ch.opaqueLen, ch.algorithmLen, ch.domainLen};
  constexpr unsigned kUrl = kQuvHttpUriScheme | kQuvHttpUriHost | kQuvHttpUriPort | kQuvHttpUriPath;
  unsigned need = 0;
  if (quvHttpUriBuild(nullptr, &need, 0, &e->url, kUrl) != 0) return false;
  auto* url = static_cast<char*>(_quvHttpCtxMalloc(ctxId, need));
  if (url == nullptr || quvHttpUriBuild(url, nullptr, need, &e->url, kUrl) != 0) {
    _quvHttpCtxFree(ctxId, url);
    return false;
  }
  bool ok = b->Byte(kTagRealm) && b->Put(e->realmDigest, sizeof e->realmDigest) &&
            b->Byte(kTagUser) && b->Put(e->userName, kFieldSize) && b->Byte(kTagPassword) &&
            b->Put(e->password, kFieldSize) && b->Byte(kTagChallenge) &&
            b->Byte(ch.stale == 1 ? 1 : 0) && b->Word(uint32_t(ch.type));
  for (int i = 0; ok && i < 6; ++i) ok = b->Word(lengths[i]);
  for (int i = 0; ok && i < 6; ++i) ok = b->Put(texts[i], lengths[i]);
  // The text as built: a size query may count more than it writes.
  ok = ok && b->Byte(kTagUrl) && b->Put(url, std::strlen(url) + 1) && b->Byte(kTagEnd);
  _quvHttpCtxFree(ctxId, url);
  return ok;
}

}  // namespace

int32_t quvHttpAuthCacheFlush(int ctxId) {
  Cache* c;
  if (int32_t rc = PublicCache(ctxId, true, &c); rc != 0) return rc;
  QuvHttpLockGuard guard(&c->lock);
  for (Entry* e = c->head; e;) {
    Entry* next = e->next;
    // A held entry is found no more and goes with its last holder.
    e->deleted = 1;
    DeleteAuthInfo(ctxId, c, e);
    e = next;
  }
  return 0;
}

int32_t quvHttpAuthCacheSetEntryMax(int ctxId, int max) {
  Cache* c;
  if (int32_t rc = PublicCache(ctxId, true, &c); rc != 0) return rc;
  QuvHttpLockGuard guard(&c->lock);
  c->entryMax = max;
  return 0;
}

int32_t quvHttpAuthCacheGetEntryMax(int ctxId, int* max) {
  Cache* c;
  if (int32_t rc = PublicCache(ctxId, max != nullptr, &c); rc != 0) return rc;
  QuvHttpLockGuard guard(&c->lock);
  *max = c->entryMax;
  return 0;
}

int32_t quvHttpAuthCacheExport(int ctxId, void* buf, unsigned size, unsigned* require) {
  Cache* c;
  if (int32_t rc = PublicCache(ctxId, buf != nullptr || require != nullptr, &c); rc != 0) return rc;
  QuvHttpLockGuard guard(&c->lock);
  Block b{static_cast<uint8_t*>(buf), size};
  bool ok = b.Byte(kFormatVersion) && b.Word(uint32_t(c->entryMax)) && b.Word(uint32_t(c->entryCount));
  for (const Entry* e = c->tail; ok && e; e = e->prev) {
    if (e->saveStatus != 0 && !e->deleted) ok = ExportEntry(ctxId, e, &b);
  }
  if (!ok) return buf == nullptr ? kQuvHttpErrorNoMemory : kQuvHttpErrorBufferTooSmall;
  if (b.n > UINT32_MAX) return kQuvHttpErrorBufferTooSmall;
  if (require) *require = unsigned(b.n);
  return 0;
}

int32_t quvHttpAuthCacheImport(int ctxId, const void* buf, unsigned size) {
  Cache* c;
  if (int32_t rc = PublicCache(ctxId, true, &c); rc != 0) return rc;
  if (buf == nullptr || size == 0) return kQuvHttpErrorInvalidArgument;
  if (size < kHeaderSize) return kQuvHttpErrorBufferTooSmall;
  const auto* p = static_cast<const uint8_t*>(buf);
  if (p[0] != kFormatVersion) return kQuvHttpErrorInvalidArgument;
  QuvHttpLockGuard guard(&c->lock);
  // Counts are compared in 64 bits: a count near 2^32 must not wrap below the limit.
  uint64_t count = ReadWord(p + 5);
  if (c->entryMax < 0 || uint64_t(c->entryCount) + count >= uint64_t(c->entryMax))
    return kQuvHttpErrorBufferTooSmall;
  uint64_t at = kHeaderSize;
  while (at < size) {
    const uint8_t* e = p + at;
    uint64_t left = size - at;
    if (left < kFixedPart) return kQuvHttpErrorBufferTooSmall;
    if (e[0] != kTagRealm || e[17] != kTagUser || e[274] != kTagPassword || e[531] != kTagChallenge)
      return kQuvHttpErrorInvalidArgument;
    uint64_t lengths[6];
    uint64_t texts = 0;
    for (int i = 0; i < 6; ++i) {
      lengths[i] = ReadWord(e + 537 + 4 * i);
      texts += lengths[i];
    }
    if (left - kFixedPart < texts + 1) return kQuvHttpErrorBufferTooSmall;
    uint64_t urlAt = kFixedPart + texts;
    if (e[urlAt] != kTagUrl) return kQuvHttpErrorInvalidArgument;
    const void* nul = std::memchr(e + urlAt + 1, '\0', size_t(left - urlAt - 1));
    if (nul == nullptr) return kQuvHttpErrorBufferTooSmall;
    uint64_t endAt = uint64_t(static_cast<const uint8_t*>(nul) - e) + 1;
    if (endAt >= left) return kQuvHttpErrorBufferTooSmall;
    if (e[endAt] != kTagEnd) return kQuvHttpErrorInvalidArgument;

    // The challenge as an element over the block's texts, copied by copyAuth.
    QuvHttpAuthElement challenge{};
    challenge.stale = e[532] == 1 ? 1 : 0;
    challenge.type = QuvHttpAuthType(ReadWord(e + 533));
    const char** to[] = {&challenge.realm,  &challenge.qop,       &challenge.nonce,
                         &challenge.opaque, &challenge.algorithm, &challenge.domain};
    uint32_t* toLength[] = {&challenge.realmLen,  &challenge.qopLen,       &challenge.nonceLen,
                            &challenge.opaqueLen, &challenge.algorithmLen, &challenge.domainLen};
    uint64_t textAt = kFixedPart;
    for (int i = 0; i < 6; ++i) {
      *to[i] = reinterpret_cast<const char*>(e + textAt);
      *toLength[i] = uint32_t(lengths[i]);
      textAt += lengths[i];
    }
    auto* entry = static_cast<Entry*>(_quvHttpCtxZalloc(ctxId, sizeof(Entry)));
    if (entry == nullptr) return kQuvHttpErrorNoMemory;
    int32_t rc = _quvHttpUriParseOnCtx(ctxId, reinterpret_cast<const char*>(e + urlAt + 1),
                                       &entry->url, &entry->urlPool);
    if (rc == 0) rc = copyAuth(ctxId, entry, challenge);
    if (rc != 0) {
      FreeEntry(ctxId, entry);
      return rc;
    }
    std::memcpy(entry->realmDigest, e + 1, kQuvMd5DigestSize);
    // The fields end within themselves whatever the block says.
    std::memcpy(entry->userName, e + 18, kFieldSize - 1);
    std::memcpy(entry->password, e + 275, kFieldSize - 1);
    entry->state = kRegistered;
    entry->saveStatus = 1;
    _quvHttpListLinkAtHead(c, entry);
    ++c->entryCount;
    at += endAt + 1;
    if (c->entryCount >= c->entryMax) return kQuvHttpErrorBufferTooSmall;
  }
  return 0;
}
