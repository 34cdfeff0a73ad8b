// Response header blocks: receiving one up to its empty line, the public status-line and field
// parsers, and the fields the library acts on (length, chunking, gzip, closing, Location).
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "http/http_internal.h"

namespace {

// Receive states of a block.
enum : int32_t {
  kRecvStart = 0,
  kRecvInLine = 1,
  kRecvCr = 2,       // CR inside a line
  kRecvLineEnd = 3,  // after CR LF or a lone LF
  kRecvBlankCr = 4,  // CR at the start of a line
  kRecvComplete = 5,
};

constexpr char kHttp09Block[] = "HTTP/0.9 200 OK\r\n\r\n";

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// A field's value (empty: null) from the block.
struct Field {
  const char* value = nullptr;
  unsigned length = 0;
  bool present = false;
};
Field Find(const char* block, uint32_t length, const char* name) {
  Field f;
  f.present = quvHttpParseResponseHeader(block, length, name, &f.value, &f.length) >= 0;
  return f;
}
bool BeginsWith(const Field& f, const char* word) {
  size_t n = std::strlen(word);
  return f.length >= n && strncasecmp(f.value, word, n) == 0;
}

int32_t Grow(QuvHttpRequest* req) {
  uint32_t limit = req->settings.maxResponseHeaderSize;
  if (req->responseHeaderSize >= limit) return kQuvHttpErrorHeaderTooLarge;
  uint32_t size = std::min(limit, req->responseHeaderSize + kQuvHttpResponseHeaderStep);
  auto* grown = static_cast<char*>(
      _quvHttpCtxReallocSecret(req->ctxId, req->responseHeader, req->responseHeaderSize, size));
  if (grown == nullptr) return kQuvHttpErrorNoMemory;
  req->responseHeader = grown;
  req->responseHeaderSize = size;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The public parsers: plain functions over the caller's text.

int32_t quvHttpParseStatusLine(const char* line, unsigned lineLen, int* major, int* minor,
                               int* code, const char** reason, int* reasonLen) {
  if (line == nullptr) return kQuvHttpErrorMalformedHeader;
  if (!major || !minor || !code || !reason || !reasonLen) return kQuvHttpErrorHeaderArgument;
  *major = 0;
  *minor = 0;
  if (lineLen <= 7 || std::memcmp(line, "HTTP/", 5) != 0) return kQuvHttpErrorMalformedHeader;
  unsigned i = 5;
  // One or more digits, then the separator; no number wider than an int.
  auto number = [&](char separator, int* out) {
    unsigned start = i;
    int value = 0;
    while (i < lineLen && IsDigit(line[i])) {
      if (value > (INT32_MAX - 9) / 10) return false;
      value = value * 10 + (line[i] - '0');
      ++i;
    }
    if (i == start || i >= lineLen || line[i] != separator) return false;
    ++i;
    *out = value;
    return true;
  };
  if (!number('.', major) || !number(' ', minor)) return kQuvHttpErrorMalformedHeader;
  if (lineLen - i < 3 || !IsDigit(line[i]) || !IsDigit(line[i + 1]) || !IsDigit(line[i + 2]))
    return kQuvHttpErrorMalformedHeader;
  *code = (line[i] - '0') * 100 + (line[i + 1] - '0') * 10 + (line[i + 2] - '0');
  i += 3;
  const void* lf = std::memchr(line + i, '\n', lineLen - i);
  if (lf == nullptr) return kQuvHttpErrorMalformedHeader;
  unsigned end = unsigned(static_cast<const char*>(lf) - line);
  unsigned reasonEnd = end > i && line[end - 1] == '\r' ? end - 1 : end;
  *reason = line + i;
  *reasonLen = int(reasonEnd - i);
  return int32_t(end + 1);
}

namespace {

// The first field named `name` on a line that starts at or after `from`: the bounds of its value
// (leading white space and a CR before the line's end left out) and where its logical line ends
// (folded lines belong to it).
struct FoundField {
  unsigned value = 0, end = 0, lineEnd = 0;
};
bool FindField(const char* header, unsigned headerLen, const char* fieldName, unsigned from,
               FoundField* out) {
  size_t nameLen = std::strlen(fieldName);
  // The end of a logical line: a LF not followed by a blank or a tab (folded lines continue).
  auto lineEnd = [&](unsigned at) {
    return header[at] == '\n' && (at + 1 >= headerLen || !IsBlank(header[at + 1]));
  };
  unsigned start = from;
  if (start > 0 && start < headerLen && header[start - 1] != '\n') {
    const void* lf = std::memchr(header + start, '\n', headerLen - start);
    start = lf ? unsigned(static_cast<const char*>(lf) - header) + 1 : headerLen;
  }
  while (start < headerLen) {
    if (!IsSpace(header[start]) && headerLen - start > nameLen &&
        strncasecmp(header + start, fieldName, nameLen) == 0 && header[start + nameLen] == ':') {
      unsigned v = unsigned(start + nameLen + 1);
      while (v < headerLen && IsSpace(header[v]) && !lineEnd(v)) ++v;
      unsigned e = v;
      while (e < headerLen && !lineEnd(e)) ++e;
      unsigned end = e;
      if (e < headerLen && end > v && header[end - 1] == '\r') --end;
      out->value = v;
      out->end = end;
      out->lineEnd = e;
      return true;
    }
    const void* lf = std::memchr(header + start, '\n', headerLen - start);
    if (lf == nullptr) break;
    start = unsigned(static_cast<const char*>(lf) - header) + 1;
  }
  return false;
}

}  // namespace

int32_t quvHttpParseResponseHeader(const char* header, unsigned headerLen, const char* fieldName,
                                   const char** value, unsigned* valueLen) {
  if (header == nullptr) return kQuvHttpErrorMalformedHeader;
  if (fieldName == nullptr || value == nullptr || valueLen == nullptr)
    return kQuvHttpErrorHeaderArgument;
  FoundField f;
  if (!FindField(header, headerLen, fieldName, 0, &f)) return kQuvHttpErrorFieldNotFound;
  if (f.end == f.value) {
    *value = nullptr;
    *valueLen = 0;
    return 0;
  }
  *value = header + f.value;
  *valueLen = f.end - f.value;
  return int32_t(f.end);
}

bool _quvHttpNextField(const char* block, uint32_t length, const char* name, uint32_t* at,
                       const char** value, unsigned* valueLength) {
  FoundField f;
  if (block == nullptr || *at >= length || !FindField(block, length, name, *at, &f)) return false;
  *value = f.end == f.value ? nullptr : block + f.value;
  *valueLength = f.end - f.value;
  *at = f.lineEnd;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Receiving a block.

void _quvHttpReinitHeaderState(QuvHttpRequest* req) {
  req->headerRecvState = kRecvStart;
  req->headerRecvPos = 0;
  req->responseHeaderLength = 0;
  req->location = nullptr;
  req->locationLength = 0;
  // A copy handed out earlier described the block that is now forgotten.
  _quvHttpCtxFree(req->ctxId, req->allResponseHeaders);
  req->allResponseHeaders = nullptr;
  req->allResponseHeadersSize = 0;
}

int32_t _quvHttpRecvHeaderUntilCRLFCRLF(QuvHttpRequest* req, QuvHttpConnection* conn) {
  // The receive works on the request's current connection, which counts the blocks.
  conn = _quvHttpGetCurrentConnectionFromRequest(req);
  if (req->headerRecvState == kRecvComplete) return int32_t(req->responseHeaderLength);
  if (req->headerRecvState == kRecvStart) {
    req->headerRecvPos = 0;
    req->responseHeaderLength = 0;
    if (req->settings.acceptHttp09) {
      // A response whose first bytes are not "HTTP/" has no header at all: everything on the
      // connection is body. Only the first answer on a connection can be one: later, such bytes
      // are left over from an earlier answer (a body longer than its length, an answer nobody
      // asked for), and taking them for this request's answer would hand out another's bytes.
      constexpr uint32_t kPeek = 5;
      if (req->responseHeaderSize < sizeof kHttp09Block) return kQuvHttpErrorBadResponse;
      char first[kPeek];
      int32_t rc = _quvHttpByteArrayPeekRecv(req, first, kPeek);
      if (rc <= 0) return rc;
      if (std::memcmp(first, "HTTP/", size_t(rc)) != 0) {
        if (conn->answers != 0) return kQuvHttpErrorMalformedHeader;
        std::memcpy(req->responseHeader, kHttp09Block, sizeof kHttp09Block);
        req->responseHeaderLength = sizeof kHttp09Block - 1;
        req->headerRecvState = kRecvComplete;
        ++conn->answers;
        return int32_t(req->responseHeaderLength);
      }
    }
    req->headerRecvState = kRecvInLine;
  }
  for (;;) {
    if (req->headerRecvPos >= req->responseHeaderSize) {
      if (int32_t rc = Grow(req); rc != 0) return rc;
    }
    char c;
    int32_t rc = _quvHttpByteArrayRecv(req, &c, 1);
    if (rc < 0) return rc;  // would-block keeps the state for the next call
    if (rc == 0) return kQuvHttpErrorBadResponse;
    req->responseHeader[req->headerRecvPos++] = c;
    int32_t& s = req->headerRecvState;
    switch (s) {
      case kRecvInLine:
      case kRecvCr:
        s = c == '\n' ? kRecvLineEnd : c == '\r' ? kRecvCr : kRecvInLine;
        break;
      case kRecvLineEnd:
      case kRecvBlankCr:
        s = c == '\n'                          ? kRecvComplete
            : (c == '\r' && s == kRecvLineEnd) ? kRecvBlankCr
                                               : kRecvInLine;
        break;
    }
    if (s == kRecvComplete) {
      ++conn->answers;
      req->responseHeaderLength = req->headerRecvPos;
      return int32_t(req->responseHeaderLength);
    }
  }
}

bool _quvHttpParseContentLength(const char* value, uint32_t length, uint64_t* out) {
  uint64_t n = 0;
  uint32_t i = 0;
  if (length == 0 || !IsDigit(value[0])) return false;
  for (; i < length && IsDigit(value[i]); ++i) {
    unsigned d = unsigned(value[i] - '0');
    if (n > (uint64_t(INT64_MAX) - d) / 10) return false;
    n = n * 10 + d;
  }
  for (; i < length; ++i) {
    if (!IsBlank(value[i])) return false;
  }
  *out = n;
  return true;
}

bool _quvHttpParseTransferCodings(const char* block, uint32_t length, QuvHttpTransferCodings* out) {
  *out = QuvHttpTransferCodings{};
  unsigned codings = 0;
  bool ok = true;
  uint32_t at = 0;
  const char* value;
  unsigned valueLength;
  while (_quvHttpNextField(block, length, "Transfer-Encoding", &at, &value, &valueLength)) {
    out->present = true;
    for (unsigned i = 0; i < valueLength;) {
      // One list element: a coding's name, then perhaps parameters after ';'.
      unsigned end = i;
      while (end < valueLength && value[end] != ',') ++end;
      unsigned nameEnd = i;
      while (nameEnd < end && value[nameEnd] != ';') ++nameEnd;
      unsigned b = i, e = nameEnd;
      while (b < e && IsSpace(value[b])) ++b;
      while (e > b && IsSpace(value[e - 1])) --e;
      i = end + 1;
      if (b == e) continue;  // an empty element
      auto is = [&](const char* name) {
        return e - b == std::strlen(name) && strncasecmp(value + b, name, e - b) == 0;
      };
      ++codings;
      // A coding after "chunked" would have been applied to the chunks themselves.
      if (out->chunked) ok = false;
      if (is("chunked")) {
        out->chunked = true;
      } else if (is("gzip") || is("x-gzip") || is("deflate")) {
        if (out->compressed) ok = false;  // one inflate reads one compression
        out->compressed = true;
      } else if (!is("identity")) {
        ok = false;
      }
    }
  }
  return ok && (!out->present || codings > 0);
}

int32_t _quvHttpRecvParseResponseHeader(QuvHttpRequest* req, QuvHttpConnection* conn) {
  for (;;) {
    int32_t length = _quvHttpRecvHeaderUntilCRLFCRLF(req, conn);
    if (length <= 0) return length;
    const char* block = req->responseHeader;
    uint32_t n = uint32_t(length);

    int major, minor, code, reasonLen;
    const char* reason;
    if (int32_t rc = quvHttpParseStatusLine(block, n, &major, &minor, &code, &reason, &reasonLen);
        rc < 0)
      return rc;
    req->httpMajor = major;
    req->httpMinor = minor;
    req->statusCode = code;
    Field location = Find(block, n, "Location");
    req->location = location.value;
    req->locationLength = location.length;

    Field contentLength = Find(block, n, "Content-Length");
    if (contentLength.present && contentLength.length > 0) {
      uint64_t value;
      if (!_quvHttpParseContentLength(contentLength.value, contentLength.length, &value))
        return kQuvHttpErrorBadResponse;
      req->hasLength = 1;
      req->chunked = 0;
      req->contentLength = value;
    } else {
      req->hasLength = 0;
    }

    if (req->settings.cookieEnabled) {
      if (int32_t rc = _quvHttpRecvCookies(req, conn); rc < 0) return rc;
    }

    // Transfer codings frame the body whatever a Content-Length beside them says: chunked when
    // "chunked" is the last of them, else up to the peer's close. A compression among them is
    // inflated like a gzip content coding.
    QuvHttpTransferCodings codings;
    bool codingsKnown = _quvHttpParseTransferCodings(block, n, &codings);
    bool contentGzip = BeginsWith(Find(block, n, "Content-Encoding"), "gzip");
    if (codings.present) {
      req->contentLength = 0;
      req->hasLength = 0;
    }
    req->chunked = codings.chunked ? 1 : 0;
    req->gzip = contentGzip || codings.compressed ? 1 : 0;

    bool proxyField = conn->settings.proxyEnabled &&
                      (conn->scheme == kQuvHttpSchemeHttp || req->method == kQuvHttpMethodConnect);
    Field connection = Find(block, n, proxyField ? "Proxy-Connection" : "Connection");
    if (connection.present) {
      req->close =
          strncasecmp(connection.value ? connection.value : "", "close", connection.length) == 0;
    } else {
      req->close = (conn->settings.proxyEnabled && conn->scheme != kQuvHttpSchemeHttps) ||
                   !(major == 1 && minor == 1);
    }

    if (code >= 100 && code <= 102) {
      _quvHttpReinitHeaderState(req);
      continue;
    }
    // These answers never carry a body, whatever their fields say; reading one to the peer's
    // close would hang on a kept-alive connection.
    if (code == 204 || code == 304) {
      req->hasLength = 1;
      req->contentLength = 0;
      req->chunked = 0;
      return length;
    }
    if (req->method == kQuvHttpMethodHead) return length;
    // A body whose codings cannot all be undone, or that is compressed twice, cannot be told
    // apart from its framing: none of it is handed out as body.
    if (!codingsKnown || (contentGzip && codings.compressed)) return kQuvHttpErrorBadResponse;
    if (codings.present && !codings.chunked) req->close = 1;  // the body ends with the connection
    return length;
  }
}

int32_t _quvHttpRecvResponseHeader(QuvHttpRequest* req) {
  return _quvHttpRecvParseResponseHeader(req, _quvHttpGetCurrentConnectionFromRequest(req));
}
