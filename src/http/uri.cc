// URI routines: percent-encoding, splitting and building URLs, dot-segment removal, resolving a
// relative reference, copying a parsed URL, and the scheme tables. No state, no locks, no
// allocation: every call works on its caller's buffers.
#include <strings.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "http/http_internal.h"

namespace {

enum : uint8_t {
  kSchemeChar = 0x01,  // letters, digits, '+', '-', '.'
  kUserChar = 0x02,    // unreserved, '%', sub-delimiters and ':'
  kHostChar = 0x04,    // letters, digits, '-', '.', '_'
  kUnreserved = 0x08,  // letters, digits, '-', '.', '_', '~'
  kHexDigit = 0x10,
  kDigit = 0x20,
};

constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> t{};
  auto add = [&t](const char* chars, uint8_t bits) {
    for (const char* c = chars; *c; ++c) t[uint8_t(*c)] |= bits;
  };
  for (int c = 0; c < 256; ++c) {
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool digit = c >= '0' && c <= '9';
    if (alpha || digit) t[c] |= kSchemeChar | kUserChar | kHostChar | kUnreserved;
    if (digit) t[c] |= kDigit | kHexDigit;
    if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) t[c] |= kHexDigit;
  }
  add("+-.", kSchemeChar);
  add("-._~%!$&'()*+,;=:", kUserChar);
  add("-._", kHostChar);
  add("-._~", kUnreserved);
  return t;
}
constexpr std::array<uint8_t, 256> kClass = MakeClasses();

inline bool Is(char c, uint8_t bits) {
  return (kClass[uint8_t(c)] & bits) != 0;
}

inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

constexpr unsigned kSchemeScanMax = 32;

// The default port of a scheme given by its text and length: compared without regard to case
// and as a prefix.
uint16_t DefaultPort(const char* scheme, size_t length) {
  auto begins = [&](const char* prefix, size_t n) {
    return length >= n && strncasecmp(scheme, prefix, n) == 0;
  };
  if (scheme == nullptr) return 0;
  if (begins("https", 5)) return 443;
  if (begins("http", 4) || begins("ttp", 3)) return 80;
  return 0;
}

size_t Length(const char* text) {
  return text ? std::strlen(text) : 0;
}

// Copies [text, text + length) and a NUL to *at; the caller checked the room.
char* Put(char* at, const char* text, size_t length) {
  if (length) std::memcpy(at, text, length);
  at[length] = '\0';
  return at + length + 1;
}

// Appends text to *at without a NUL.
inline void Append(char** at, const char* text, size_t length) {
  if (length) std::memcpy(*at, text, length);
  *at += length;
}

int DecimalLength(unsigned v) {
  int n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

void WriteDecimal(char** at, unsigned v) {
  int n = DecimalLength(v);
  for (int i = n - 1; i >= 0; --i) {
    (*at)[i] = char('0' + v % 10);
    v /= 10;
  }
  *at += n;
}

// The dot-segment removal of a path that begins with '/', from src (length bytes) into dst;
// dst may be src, since the output never runs ahead of the input. Returns the output length.
size_t Sweep(char* dst, const char* src, size_t length) {
  size_t out = 1;
  dst[0] = '/';
  size_t in = 1;
  while (in < length) {
    const char* seg = src + in;
    size_t rest = length - in;
    if (rest >= 2 && seg[0] == '.' && seg[1] == '/') {
      in += 2;
      continue;
    }
    if (rest >= 3 && seg[0] == '.' && seg[1] == '.' && seg[2] == '/') {
      in += 3;
      if (out > 1) {
        // Back to just after the '/' that precedes the last segment written.
        size_t cut = out - 1;
        while (cut > 0 && dst[cut - 1] != '/') --cut;
        out = cut;
      }
      continue;
    }
    const char* slash = static_cast<const char*>(std::memchr(seg, '/', rest));
    size_t n = slash ? size_t(slash - seg) + 1 : rest;
    std::memmove(dst + out, seg, n);
    out += n;
    in += n;
  }
  return out;
}

// What Sweep makes of a path that begins with '/', without writing it: the output's length, and
// whether it begins with "//" (its first segment kept is empty). The last segment (after the last
// '/') is always kept as it is; the segments before it are read from the end: each "../" drops
// the next one kept, "./" only itself, and "../" beyond the root nothing.
struct SweptShape {
  size_t length;
  bool doubleSlash;
};

SweptShape Swept(const char* p, size_t length) {
  const char* last = static_cast<const char*>(memrchr(p, '/', length));
  size_t end = size_t(last - p);  // the '/' that ends the segment looked at
  SweptShape shape{1 + (length - end - 1), false};
  size_t skip = 0;
  while (end > 0) {
    size_t start = end;
    while (p[start - 1] != '/') --start;
    size_t n = end - start;
    if (n == 1 && p[start] == '.') {
      // "./"
    } else if (n == 2 && p[start] == '.' && p[start + 1] == '.') {
      ++skip;
    } else if (skip > 0) {
      --skip;
    } else {
      shape.length += n + 1;
      shape.doubleSlash = n == 0;  // the earliest segment kept so far
    }
    end = start - 1;
  }
  return shape;
}

size_t SweptLength(const char* p, size_t length) {
  return Swept(p, length).length;
}

// Scheme: a run of scheme characters within the first 32 bytes, not beginning with a digit, then
// ':'. The run is not empty: a URL that begins with ':' has no scheme, since build writes no
// empty one.
bool ReadScheme(const char* url, uint32_t* length) {
  uint32_t run = 0;
  while (run < kSchemeScanMax && Is(url[run], kSchemeChar)) ++run;
  if (run == 0 || Is(url[0], kDigit) || url[run] != ':') return false;
  *length = run;
  return true;
}

// Whether build writes a port: whenever it differs from the scheme's default (0 without one), so
// that an explicit port 0 reads back as 0, not as the default.
bool WritesPort(uint16_t port, const char* scheme, size_t schemeLength) {
  return port != DefaultPort(scheme, schemeLength);
}

// The lengths of the components quvHttpUriBuild writes, checked against their limits.
struct BuildPlan {
  size_t scheme, user, password, host, path, query, fragment;
  bool port;      // the port is written
  size_t need;    // bytes with the NUL
};

int32_t PlanBuild(const QuvHttpUriElement* e, unsigned option, BuildPlan* p) {
  p->scheme = Length(e->scheme);
  p->user = Length(e->username);
  p->password = Length(e->password);
  p->host = Length(e->hostname);
  p->path = Length(e->path);
  p->query = Length(e->query);
  p->fragment = Length(e->fragment);
  // A component above its limit would have to be cut, and a cut URL names another resource.
  if (p->scheme > kQuvHttpUriSchemeMax || p->user > kQuvHttpUriUserMax ||
      p->password > kQuvHttpUriUserMax || p->host > kQuvHttpUriHostMax ||
      p->path > kQuvHttpUriPathMax || p->query > kQuvHttpUriPathMax ||
      p->fragment > kQuvHttpUriPathMax)
    return kQuvHttpErrorInvalidArgument;
  size_t need = 1;
  if ((option & kQuvHttpUriScheme) && e->scheme) need += p->scheme + 1;
  if (e->opaque != 1) need += 2;
  bool user = (option & kQuvHttpUriUser) && e->username;
  if (user) need += p->user + 1;
  if ((option & kQuvHttpUriPassword) && e->password) {
    need += p->password + 1;
    if (!user || p->user == 0) need += 1;
  }
  if (option & kQuvHttpUriHost) need += p->host;
  p->port = (option & kQuvHttpUriPort) && WritesPort(e->port, e->scheme, p->scheme);
  if (p->port) need += 1 + DecimalLength(e->port);
  if (option & kQuvHttpUriPath) need += p->path;
  if (option & kQuvHttpUriQuery) need += p->query;
  if (option & kQuvHttpUriFragment) need += p->fragment;
  p->need = need;
  return 0;
}

void WriteBuild(char* out, const QuvHttpUriElement* e, unsigned option, const BuildPlan& p) {
  char* at = out;
  if ((option & kQuvHttpUriScheme) && p.scheme > 0) {
    Append(&at, e->scheme, p.scheme);
    *at++ = ':';
  }
  if (e->opaque != 1) Append(&at, "//", 2);
  bool wroteUser = (option & kQuvHttpUriUser) && p.user > 0;
  if (wroteUser) Append(&at, e->username, p.user);
  bool wrotePassword = (option & kQuvHttpUriPassword) && p.password > 0;
  if (wrotePassword) {
    *at++ = ':';
    Append(&at, e->password, p.password);
  }
  if (wroteUser || wrotePassword) *at++ = '@';
  if (option & kQuvHttpUriHost) Append(&at, e->hostname, p.host);
  if (p.port) {
    *at++ = ':';
    WriteDecimal(&at, e->port);
  }
  if (option & kQuvHttpUriPath) Append(&at, e->path, p.path);
  if (option & kQuvHttpUriQuery) Append(&at, e->query, p.query);
  if (option & kQuvHttpUriFragment) Append(&at, e->fragment, p.fragment);
  *at = '\0';
}

// The beginning of the text that build writes for parts without a scheme and without "//", up
// to what the scheme's scan reads, into head (NUL-terminated).
void WriteOpaqueHead(const char* url, const QuvHttpUriParts& parts, bool port,
                     char (&head)[kSchemeScanMax + 2]) {
  size_t n = 0;
  auto put = [&](const char* text, size_t length) {
    while (length-- > 0 && n < sizeof head - 1) head[n++] = *text++;
  };
  auto span = [&](const QuvHttpUriSpan& s) { put(url + s.offset, s.length); };
  span(parts.username);
  if (parts.password.length > 0) {
    put(":", 1);
    span(parts.password);
  }
  if (parts.username.length > 0 || parts.password.length > 0) put("@", 1);
  span(parts.hostname);
  if (port) {
    char digits[8];
    char* at = digits;
    WriteDecimal(&at, parts.port);
    put(":", 1);
    put(digits, size_t(at - digits));
  }
  // The path as written, swept or not: one that begins with '/' ends the scan there either way.
  span(parts.path);
  span(parts.query);
  span(parts.fragment);
  head[n] = '\0';
}

// What parse accepts, build writes, and the text that build writes parses back to the same
// components. So a component above its limit, which build refuses, parse refuses with the same
// code; and a URL whose components build would write as another URL is malformed. Build writes
// no empty user information and no default port, so the text it writes is read afresh:
// - opaque, with nothing written between the scheme and a path that begins with "//" once swept
//   ("http:://h/p", "http::@//h/p"): the text names the host h;
// - no user information, and a path that does not begin with '/' holding an '@' behind user
//   characters only ("http://@h~@x"): the text reads "h~" as user information;
// - opaque without a scheme, and the text begins with one ("@h:81/" comes back as scheme "h").
int32_t CheckReadsBack(const char* url, const QuvHttpUriParts& parts) {
  const char* path = url + parts.path.offset;
  SweptShape swept{parts.path.length, false};
  if (parts.path.length > 0 && path[0] == '/') swept = Swept(path, parts.path.length);
  if (parts.username.length > kQuvHttpUriUserMax || parts.password.length > kQuvHttpUriUserMax ||
      parts.hostname.length > kQuvHttpUriHostMax || swept.length > kQuvHttpUriPathMax ||
      parts.query.length > kQuvHttpUriPathMax || parts.fragment.length > kQuvHttpUriPathMax)
    return kQuvHttpErrorInvalidArgument;
  const bool userInfo = parts.username.length > 0 || parts.password.length > 0;
  if (!userInfo && parts.path.length > 0 && path[0] != '/') {
    // The host and the port are user characters too: the scan goes on into the path.
    size_t i = 0;
    while (i < parts.path.length && Is(path[i], kUserChar)) ++i;
    if (i < parts.path.length && path[i] == '@') return kQuvHttpErrorMalformedUri;
  }
  if (parts.opaque != 1) return 0;
  const bool port = WritesPort(parts.port, url + parts.scheme.offset, parts.scheme.length);
  if (swept.doubleSlash && !userInfo && parts.hostname.length == 0 && !port)
    return kQuvHttpErrorMalformedUri;
  if (parts.scheme.length == 0) {
    char head[kSchemeScanMax + 2];
    WriteOpaqueHead(url, parts, port, head);
    uint32_t run;
    if (ReadScheme(head, &run)) return kQuvHttpErrorMalformedUri;
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Schemes.

void _set_default_port(const char* scheme, unsigned short* port) {
  *port = DefaultPort(scheme, Length(scheme));
}

int32_t _quvHttpParseScheme(const char* scheme, int* number) {
  if (number == nullptr) return kQuvHttpErrorInvalidArgument;
  *number = -1;
  if (scheme == nullptr) return kQuvHttpErrorInvalidArgument;
  if (strcasecmp(scheme, "http") == 0) {
    *number = kQuvHttpSchemeHttp;
    return 0;
  }
  if (strcasecmp(scheme, "https") == 0) {
    *number = kQuvHttpSchemeHttps;
    return 0;
  }
  return kQuvHttpErrorScheme;
}

int _quvHttpSchemeStrtoi(const char* scheme) {
  return scheme != nullptr && strcasecmp(scheme, "http") == 0 ? 0 : -1;
}

// ---------------------------------------------------------------------------------------------
// Escape and unescape.

int32_t quvHttpUriEscape(char* out, unsigned* require, unsigned prepare, const char* in) {
  if (in == nullptr || (out == nullptr && require == nullptr)) return kQuvHttpErrorInvalidArgument;
  size_t need = 1;
  for (const char* p = in; *p; ++p) need += Is(*p, kUnreserved) ? 1 : 3;
  if (need > UINT32_MAX) return kQuvHttpErrorInvalidArgument;
  if (require) *require = unsigned(need);
  if (out == nullptr) return 0;
  if (prepare < need) return kQuvHttpErrorNoMemory;
  static constexpr char kHex[] = "0123456789ABCDEF";
  char* o = out;
  for (const char* p = in; *p; ++p) {
    if (Is(*p, kUnreserved)) {
      *o++ = *p;
    } else {
      uint8_t b = uint8_t(*p);
      o[0] = '%';
      o[1] = kHex[b >> 4];
      o[2] = kHex[b & 0xF];
      o += 3;
    }
  }
  *o = '\0';
  return 0;
}

int32_t quvHttpUriUnescape(char* out, unsigned* require, unsigned prepare, const char* in) {
  if (in == nullptr || (out == nullptr && require == nullptr)) return kQuvHttpErrorInvalidArgument;
  size_t need = 1;
  for (const char* p = in; *p; ++p, ++need) {
    if (*p != '%') continue;
    if (!Is(p[1], kHexDigit) || !Is(p[2], kHexDigit)) return kQuvHttpErrorMalformedUri;
    p += 2;
  }
  if (need > UINT32_MAX) return kQuvHttpErrorInvalidArgument;
  if (require) *require = unsigned(need);
  if (out == nullptr) return 0;
  if (prepare < need) return kQuvHttpErrorNoMemory;
  char* o = out;
  for (const char* p = in; *p; ++p) {
    if (*p == '%') {
      *o++ = char(HexValue(p[1]) << 4 | HexValue(p[2]));
      p += 2;
    } else {
      *o++ = *p;
    }
  }
  *o = '\0';
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Parse.

int32_t _quvHttpUriSplit(const char* url, QuvHttpUriParts* parts) {
  if (url == nullptr) return kQuvHttpErrorMalformedUri;
  *parts = QuvHttpUriParts{};
  uint32_t pos = 0;

  uint32_t run = 0;
  if (ReadScheme(url, &run)) {
    parts->scheme = {0, run};
    pos = run + 1;
  }

  // Authority marker: exactly two slashes are taken; user information and host are read in
  // either case.
  if (url[pos] == '/' && url[pos + 1] == '/') {
    pos += 2;
  } else {
    parts->opaque = 1;
  }

  // User information up to '@'; without one, the scan is forgotten.
  uint32_t i = pos, colon = 0;
  bool sawColon = false;
  while (Is(url[i], kUserChar)) {
    if (url[i] == ':' && !sawColon) {
      sawColon = true;
      colon = i;
    }
    ++i;
  }
  if (url[i] == '@') {
    if (sawColon) {
      parts->username = {pos, colon - pos};
      parts->password = {colon + 1, i - colon - 1};
    } else {
      parts->username = {pos, i - pos};
      parts->password = {i, 0};
    }
    pos = i + 1;
  }

  // Host: a run of host characters, empty when it would begin with '.'.
  i = pos;
  if (url[i] != '.') {
    while (Is(url[i], kHostChar)) ++i;
  }
  parts->hostname = {pos, i - pos};
  pos = i;

  // Port: at most five digits and at most 65535, followed by the end or '/'.
  uint16_t port = DefaultPort(url + parts->scheme.offset, parts->scheme.length);
  if (url[pos] == ':') {
    ++pos;
    uint32_t digits = 0, value = 0;
    while (Is(url[pos], kDigit)) {
      if (digits == 5) return kQuvHttpErrorMalformedUri;
      value = value * 10 + uint32_t(url[pos] - '0');
      ++digits;
      ++pos;
    }
    if (value > 65535 || (url[pos] != '\0' && url[pos] != '/')) return kQuvHttpErrorMalformedUri;
    if (digits > 0) port = uint16_t(value);
  }
  parts->port = port;

  // Path, query, fragment.
  i = pos;
  while (url[i] != '\0' && url[i] != '?' && url[i] != '#') ++i;
  parts->path = {pos, i - pos};
  pos = i;
  if (url[pos] == '?') {
    while (url[i] != '\0' && url[i] != '#') ++i;
    parts->query = {pos, i - pos};
    pos = i;
  } else {
    parts->query = {pos, 0};
  }
  parts->fragment = {pos, uint32_t(std::strlen(url + pos))};
  return 0;
}

int32_t quvHttpUriParse(QuvHttpUriElement* out, const char* url, void* pool, unsigned* require,
                        unsigned prepare) {
  if (url == nullptr) return kQuvHttpErrorMalformedUri;
  bool fill = out != nullptr && pool != nullptr;
  if (!fill && require == nullptr) return kQuvHttpErrorInvalidArgument;
  if (fill) *out = QuvHttpUriElement{};
  QuvHttpUriParts parts;
  if (int32_t rc = _quvHttpUriSplit(url, &parts); rc != 0) return rc;
  if (int32_t rc = CheckReadsBack(url, parts); rc != 0) return rc;
  const QuvHttpUriSpan spans[] = {parts.scheme, parts.username, parts.password, parts.hostname,
                                  parts.path,   parts.query,    parts.fragment};
  size_t need = 0;
  for (const QuvHttpUriSpan& s : spans) need += s.length + 1;
  if (need > UINT32_MAX) return kQuvHttpErrorInvalidArgument;
  if (fill) {
    const char** fields[] = {&out->scheme, &out->username, &out->password, &out->hostname,
                             &out->path,   &out->query,    &out->fragment};
    char* at = static_cast<char*>(pool);
    size_t left = prepare;
    for (size_t k = 0; k < 7; ++k) {
      if (left < spans[k].length + 1) return kQuvHttpErrorNoMemory;
      *fields[k] = at;
      at = Put(at, url + spans[k].offset, spans[k].length);
      left -= spans[k].length + 1;
    }
    char* path = const_cast<char*>(out->path);
    if (path[0] == '/') path[Sweep(path, path, parts.path.length)] = '\0';
    out->opaque = parts.opaque;
    out->port = parts.port;
  }
  if (require) *require = unsigned(need);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Build.

int32_t quvHttpUriBuild(char* out, unsigned* require, unsigned prepare,
                        const QuvHttpUriElement* src, unsigned option) {
  if (src == nullptr) return kQuvHttpErrorMalformedUri;
  if (out == nullptr && require == nullptr) return kQuvHttpErrorInvalidArgument;
  BuildPlan plan;
  if (int32_t rc = PlanBuild(src, option, &plan); rc != 0) return rc;
  if (require) *require = unsigned(plan.need);
  if (out == nullptr) return 0;
  if (prepare < plan.need) return kQuvHttpErrorNoMemory;
  WriteBuild(out, src, option, plan);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Sweep.

int32_t quvHttpUriSweepPath(char* dst, const char* src, unsigned srcSize) {
  if (srcSize == 0) return 0;
  if (dst == nullptr || src == nullptr) return kQuvHttpErrorInvalidArgument;
  size_t length = strnlen(src, srcSize - 1);
  if (src[0] != '/') {
    std::memmove(dst, src, length);
    dst[length] = '\0';
    return 0;
  }
  dst[Sweep(dst, src, length)] = '\0';
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Merge.

int32_t quvHttpUriMerge(char* mergedUrl, const char* url, const char* relativeUri,
                        unsigned* require, unsigned prepare, unsigned option) {
  if (option != 0 || url == nullptr || relativeUri == nullptr ||
      (mergedUrl == nullptr && require == nullptr))
    return kQuvHttpErrorInvalidArgument;
  size_t urlLength = std::strlen(url), relLength = std::strlen(relativeUri);
  if (urlLength > kQuvHttpUriPathMax || relLength > kQuvHttpUriPathMax)
    return kQuvHttpErrorInvalidArgument;
  QuvHttpUriParts base, rel;
  if (int32_t rc = _quvHttpUriSplit(url, &base); rc != 0) return rc;
  if (int32_t rc = _quvHttpUriSplit(relativeUri, &rel); rc != 0) return rc;
  size_t pool = 0;
  for (const QuvHttpUriSpan& s : {base.scheme, base.username, base.password, base.hostname,
                                  base.path, base.query, base.fragment})
    pool += s.length + 1;
  size_t need = pool + 2 * (urlLength + relLength) + 2;

  // A relative reference keeps the base's scheme, user information, host and port, and the base
  // path up to its last '/' as the parse sweeps it; every limit is checked here, so that a size
  // query fails as the full call would.
  std::string_view scheme(url + base.scheme.offset, base.scheme.length);
  std::string_view user(url + base.username.offset, base.username.length);
  std::string_view password(url + base.password.offset, base.password.length);
  std::string_view host(url + base.hostname.offset, base.hostname.length);
  const char* basePath = url + base.path.offset;
  size_t keep = 0;  // bytes of the swept base path before the reference
  bool slash = false;
  if (rel.opaque != 0) {
    if (user.size() > kQuvHttpUriUserMax || password.size() > kQuvHttpUriUserMax ||
        host.size() > kQuvHttpUriHostMax)
      return kQuvHttpErrorInvalidArgument;
    if (relativeUri[0] != '/') {
      const void* last = memrchr(basePath, '/', base.path.length);
      if (last == nullptr) {
        keep = base.path.length;
        slash = true;
      } else {
        size_t tail = base.path.length - size_t(static_cast<const char*>(last) - basePath) - 1;
        size_t swept = base.path.length > 0 && basePath[0] == '/'
                           ? SweptLength(basePath, base.path.length)
                           : base.path.length;
        keep = swept - tail;
      }
    }
    if (keep + (slash ? 1 : 0) + relLength > kQuvHttpUriPathMax)
      return kQuvHttpErrorInvalidArgument;
  }
  if (require) *require = unsigned(need);
  if (mergedUrl == nullptr) return 0;
  if (prepare < need) return kQuvHttpErrorNoMemory;

  if (rel.opaque == 0) {
    Put(mergedUrl, relativeUri, relLength);
    if (require) *require = unsigned(relLength + 1);
    return 0;
  }

  // The swept base path waits behind the space the result can take (at most the two texts, a
  // '/' and the NUL).
  char* work = mergedUrl + urlLength + relLength + 2;
  if (keep > 0) {
    std::memcpy(work, basePath, base.path.length);
    if (basePath[0] == '/') Sweep(work, work, base.path.length);
  }
  char* at = mergedUrl;
  if (!scheme.empty()) {
    Append(&at, scheme.data(), scheme.size());
    *at++ = ':';
  }
  if (base.opaque != 1) Append(&at, "//", 2);
  Append(&at, user.data(), user.size());
  if (!password.empty()) {
    *at++ = ':';
    Append(&at, password.data(), password.size());
  }
  if (!user.empty() || !password.empty()) *at++ = '@';
  Append(&at, host.data(), host.size());
  if (WritesPort(base.port, scheme.data(), scheme.size())) {
    *at++ = ':';
    WriteDecimal(&at, base.port);
  }
  std::memmove(at, work, keep);
  at += keep;
  if (slash) *at++ = '/';
  Append(&at, relativeUri, relLength);
  *at = '\0';
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Copy.

int32_t quvHttpUriCopy(QuvHttpUriElement* dst, const QuvHttpUriElement* src, void* pool,
                       unsigned prepare, unsigned* require) {
  if (src == nullptr) return kQuvHttpErrorMalformedUri;
  bool fill = dst != nullptr && pool != nullptr;
  if (!fill && require == nullptr) return kQuvHttpErrorInvalidArgument;
  const char* texts[] = {src->scheme, src->hostname, src->path, src->username, src->password};
  size_t need = 0;
  for (const char* t : texts) need += Length(t) + 1;
  if (need > UINT32_MAX) return kQuvHttpErrorInvalidArgument;
  if (require) *require = unsigned(need);
  if (!fill) return 0;
  *dst = QuvHttpUriElement{};
  std::memset(pool, 0, prepare);
  if (prepare < need) return kQuvHttpErrorNoMemory;
  const char** fields[] = {&dst->scheme, &dst->hostname, &dst->path, &dst->username,
                           &dst->password};
  char* at = static_cast<char*>(pool);
  for (size_t k = 0; k < 5; ++k) {
    *fields[k] = at;
    at = Put(at, texts[k] ? texts[k] : "", Length(texts[k]));
  }
  dst->port = src->port;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Parsing into a context's memory.

int32_t _quvHttpUriParseOnCtx(int ctxId, const char* url, QuvHttpUriElement* element, void** pool) {
  *pool = nullptr;
  unsigned need = 0;
  if (int32_t rc = quvHttpUriParse(nullptr, url, nullptr, &need, 0); rc != 0) return rc;
  *pool = _quvHttpCtxMalloc(ctxId, need);
  if (*pool == nullptr) return kQuvHttpErrorNoMemory;
  return quvHttpUriParse(element, url, *pool, nullptr, need);
}
