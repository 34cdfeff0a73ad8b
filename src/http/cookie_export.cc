// The cookie export and import block:
//
//   bytes 0-3   body length (32-bit, little-endian)
//   bytes 4-19  MD5 of the body
//   bytes 20-   one record per cookie: items {tag byte, 16-bit length (little-endian), bytes},
//               1 expiry tick (8 bytes, always first), 2 domain, 3 name, 4 value, 5 path,
//               6 comment, 7 comment URL, 8 ports (16 bits each), 9 port count (4 bytes),
//               10 secure (0 bytes), 0xFF end of the record (0 bytes, always last)
//
// Tag 10 keeps a secure cookie secure across an export and an import; a reader that does not
// know it skips it, as it skips every unknown tag.
#include <algorithm>
#include <cstring>

#include "core/hash/quv_hash.h"
#include "core/quv_pthread.h"
#include "http/cookie_jar.h"

namespace {

constexpr uint32_t kHeaderSize = 20;
constexpr uint32_t kItemHeader = 3;
constexpr uint32_t kTextMax = 0xFFFF;

enum : uint8_t {
  kTagExpiry = 1,
  kTagDomain = 2,
  kTagName = 3,
  kTagValue = 4,
  kTagPath = 5,
  kTagComment = 6,
  kTagCommentUrl = 7,
  kTagPorts = 8,
  kTagPortCount = 9,
  kTagSecure = 10,
  kTagEnd = 0xFF,
};

void PutLe(uint8_t* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint64_t GetLe(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

// Writes one record at out (when not null) and returns its length; 0 when a text is too long
// for its 16-bit length, so the cookie cannot be written.
uint32_t Record(const QuvHttpCookieElement* c, uint8_t* out) {
  uint32_t at = 0;
  bool fits = true;
  // An item's header, then its bytes from write (when writing).
  auto item = [&](uint8_t tag, size_t length, auto&& write) {
    if (length > kTextMax) fits = false;
    if (out && fits) {
      out[at] = tag;
      PutLe(out + at + 1, length, 2);
      write(out + at + kItemHeader);
    }
    at += kItemHeader + uint32_t(length);
  };
  auto bytes = [&](uint8_t tag, const void* data, size_t length) {
    item(tag, length, [&](uint8_t* to) {
      if (length) std::memcpy(to, data, length);
    });
  };
  auto text = [&](uint8_t tag, const char* s) {
    if (s) bytes(tag, s, std::strlen(s));
  };
  uint8_t expiry[8];
  PutLe(expiry, c->expiry, 8);
  bytes(kTagExpiry, expiry, sizeof expiry);
  text(kTagDomain, c->domain);
  text(kTagName, c->name);
  text(kTagValue, c->value);
  text(kTagPath, c->path);
  text(kTagComment, c->comment);
  text(kTagCommentUrl, c->commentUrl);
  if (c->portCount > 0) {
    item(kTagPorts, 2 * size_t(c->portCount), [&](uint8_t* to) {
      for (uint32_t i = 0; i < c->portCount; ++i) PutLe(to + 2 * i, c->ports[i], 2);
    });
    uint8_t count[4];
    PutLe(count, c->portCount, 4);
    bytes(kTagPortCount, count, sizeof count);
  }
  if (c->secure) bytes(kTagSecure, nullptr, 0);
  bytes(kTagEnd, nullptr, 0);
  return fits ? at : 0;
}

bool Exported(const QuvHttpCookieElement* c, QuvRtcTick now) {
  return !c->removed && !c->discard && c->expiry != 0 && !_quvHttpCookieExpired(c->expiry, now);
}

// What one record of an import holds so far; the texts point into the block.
struct Pending {
  bool haveExpiry = false;
  QuvRtcTick expiry = 0;
  const uint8_t* text[8] = {};  // by tag 2..7
  uint32_t length[8] = {};
  const uint8_t* ports = nullptr;
  uint32_t portBytes = 0;
  uint32_t portCount = 0;
  bool secure = false;
};

bool HasLineBreakOrNul(const uint8_t* p, uint32_t n) {
  return std::memchr(p, '\r', n) || std::memchr(p, '\n', n) || std::memchr(p, '\0', n);
}

// Makes and stores the cookie of a finished record; 0 when it was skipped, else the store's
// result (kQuvHttpErrorNoMemory when it could not be made).
int32_t StoreRecord(QuvHttpCookieCommonInfo* jar, const Pending& r, QuvRtcTick now, bool* stored) {
  *stored = false;
  if (r.haveExpiry && _quvHttpCookieExpired(r.expiry, now)) return 0;
  const uint8_t* domain = r.text[kTagDomain];
  const uint8_t* path = r.text[kTagPath];
  const uint8_t* name = r.text[kTagName];
  const uint8_t* value = r.text[kTagValue];
  if (domain == nullptr || path == nullptr || (name == nullptr && value == nullptr)) return 0;
  // The texts become C strings, and name and value go into a Cookie field: none may hold a NUL
  // or a line break.
  for (int tag = kTagDomain; tag <= kTagCommentUrl; ++tag) {
    if (r.text[tag] && HasLineBreakOrNul(r.text[tag], r.length[tag])) return 0;
  }
  int ctx = jar->ctxId;
  char* copies[8] = {};
  bool ok = true;
  for (int tag = kTagDomain; tag <= kTagCommentUrl; ++tag) {
    if (r.text[tag] == nullptr) continue;
    copies[tag] =
        _quvHttpCtxStrndup(ctx, reinterpret_cast<const char*>(r.text[tag]), r.length[tag]);
    if (copies[tag] == nullptr) ok = false;
  }
  // The port count never reaches past the ports given.
  uint32_t portCount = r.ports ? std::min(r.portCount, r.portBytes / 2) : 0;
  uint16_t* ports = nullptr;
  if (ok && portCount > 0) {
    ports = static_cast<uint16_t*>(_quvHttpCtxMalloc(ctx, sizeof(uint16_t) * portCount));
    if (ports == nullptr) ok = false;
    for (uint32_t i = 0; ports && i < portCount; ++i)
      ports[i] = uint16_t(GetLe(r.ports + 2 * i, 2));
  }
  int32_t rc = kQuvHttpErrorNoMemory;
  if (ok) {
    QuvHttpCookieParts parts{};
    parts.name = copies[kTagName];
    parts.nameLength = name ? r.length[kTagName] : 0;
    parts.value = copies[kTagValue];
    parts.valueLength = value ? r.length[kTagValue] : 0;
    parts.domain = copies[kTagDomain];
    parts.path = copies[kTagPath];
    parts.comment = copies[kTagComment];
    parts.commentUrl = copies[kTagCommentUrl];
    parts.ports = ports;
    parts.portCount = portCount;
    parts.expiry = r.haveExpiry ? r.expiry : 0;
    parts.secure = r.secure ? 1 : 0;
    QuvHttpCookieElement* element = nullptr;
    rc = createCookie(jar, parts, &element);
    if (rc == kQuvHttpErrorBufferTooSmall) rc = 0;  // over the limits: skipped
    if (element != nullptr) {
      QuvHttpCookieList list{element, 1, element->size};
      rc = insertCookie(jar, &list);
      *stored = true;
    }
  }
  for (char* copy : copies) _quvHttpCtxFree(ctx, copy);
  _quvHttpCtxFree(ctx, ports);
  return rc;
}

}  // namespace

int32_t _quvHttpCookieExport(int ctxId, void* buf, unsigned prepare, unsigned* require) {
  if (buf == nullptr && require == nullptr) return kQuvHttpErrorInvalidArgument;
  QuvHttpCookieCommonInfo* jar;
  if (int32_t rc = _quvHttpCookieJarOf(ctxId, &jar); rc != 0) return rc;
  if (buf != nullptr && prepare < kHeaderSize) return kQuvHttpErrorBufferTooSmall;
  auto* out = static_cast<uint8_t*>(buf);
  QuvRtcTick now = _quvHttpCookieNow();
  uint64_t body = 0;
  {
    QuvHttpLockGuard lock(&jar->lock);
    for (QuvHttpCookieDomain* d = jar->lruTail; d != nullptr; d = d->lruPrev) {
      if (d->removed) continue;
      for (QuvHttpCookieElement* c = d->cookies; c != nullptr; c = c->next) {
        if (!Exported(c, now)) continue;
        uint32_t length = Record(c, nullptr);
        if (length == 0) continue;
        if (out != nullptr) {
          // A record that does not fit ends this domain's part of the export.
          if (kHeaderSize + body + length > prepare) break;
          Record(c, out + kHeaderSize + body);
        }
        body += length;
      }
    }
  }
  if (body > UINT32_MAX - kHeaderSize) return kQuvHttpErrorBufferTooSmall;
  if (out != nullptr) {
    PutLe(out, body, 4);
    QuvMd5Context md5;
    quvMd5BlockInit(&md5);
    quvMd5BlockUpdate(&md5, out + kHeaderSize, unsigned(body));
    quvMd5BlockResult(&md5, out + 4);
  }
  if (require) *require = unsigned(body + kHeaderSize);
  return 0;
}

int32_t _quvHttpCookieImport(int ctxId, const void* buf, unsigned size) {
  if (buf == nullptr || size == 0) return kQuvHttpErrorInvalidArgument;
  QuvHttpCookieCommonInfo* jar;
  if (int32_t rc = _quvHttpCookieJarOf(ctxId, &jar); rc != 0) return rc;
  // The block is checked before anything changes: a damaged block leaves the jar as it was.
  auto* in = static_cast<const uint8_t*>(buf);
  if (size < kHeaderSize) return kQuvHttpErrorInvalidArgument;
  uint64_t body = GetLe(in, 4);
  if (body > size - kHeaderSize) return kQuvHttpErrorInvalidArgument;
  unsigned char digest[16];
  QuvMd5Context md5;
  quvMd5BlockInit(&md5);
  quvMd5BlockUpdate(&md5, in + kHeaderSize, unsigned(body));
  quvMd5BlockResult(&md5, digest);
  if (std::memcmp(digest, in + 4, sizeof digest) != 0) return kQuvHttpErrorInvalidArgument;

  if (int32_t rc = _quvHttpCookieFlush(ctxId); rc != 0) return rc;
  QuvRtcTick now = _quvHttpCookieNow();
  const uint8_t* p = in + kHeaderSize;
  const uint8_t* end = p + body;
  Pending record;
  int32_t result = 0;
  while (size_t(end - p) >= kItemHeader) {
    uint8_t tag = p[0];
    uint32_t length = uint32_t(GetLe(p + 1, 2));
    const uint8_t* data = p + kItemHeader;
    if (length > size_t(end - data)) break;  // an item past the body ends the reading
    p = data + length;
    switch (tag) {
      case kTagExpiry:
        if (length != 8) return 0;
        record.haveExpiry = true;
        record.expiry = GetLe(data, 8);
        break;
      case kTagDomain:
      case kTagName:
      case kTagValue:
      case kTagPath:
      case kTagComment:
      case kTagCommentUrl:
        record.text[tag] = data;
        record.length[tag] = length;
        break;
      case kTagPorts:
        record.ports = data;
        record.portBytes = length;
        break;
      case kTagPortCount:
        if (length != 4) return result;
        record.portCount = uint32_t(GetLe(data, 4));
        break;
      case kTagSecure:
        record.secure = true;
        break;
      case kTagEnd: {
        bool stored = false;
        int32_t rc = StoreRecord(jar, record, now, &stored);
        if (rc == kQuvHttpErrorNoMemory) return 0;
        if (stored) result = rc;
        record = Pending{};
        break;
      }
      default:
        break;  // unknown tags are skipped
    }
  }
  return result;
}

int32_t quvHttpCookieExport(int ctxId, void* buf, unsigned prepare, unsigned* require) {
  if (int32_t rc = _quvHttpEntry(buf != nullptr || require != nullptr); rc != 0) return rc;
  if (int32_t rc = _quvHttpCtxIdCheck(ctxId); rc != 0) return rc;
  return _quvHttpCookieExport(ctxId, buf, prepare, require);
}

int32_t quvHttpCookieImport(int ctxId, const void* buf, unsigned size) {
  if (int32_t rc = _quvHttpEntry(buf != nullptr && size != 0); rc != 0) return rc;
  if (int32_t rc = _quvHttpCtxIdCheck(ctxId); rc != 0) return rc;
  return _quvHttpCookieImport(ctxId, buf, size);
}
