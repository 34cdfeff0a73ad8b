#include "pyrk/base/obr_http_reader.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/quv_rtc.h"
#include "pyrk/base/obr_buffer.h"
#include "pyrk/base/obr_net_check.h"
#include "pyrk/base/obr_result.h"

namespace obr {
namespace {

constexpr int kStatusOk = 200;
constexpr int kStatusPartial = 206;
constexpr int kStatusRangeNotSatisfiable = 416;
constexpr int kSeekSet = 0;
// The most one read asks of the HTTP client: its result is a 32-bit count.
constexpr uint64_t kReadMax = 0x7FFFFFFF;
// Bytes before the offset that a 200 delivers are read and dropped in pieces of this size.
constexpr unsigned kSkipPiece = 64 * 1024;
// How long before its answer's date a modification date must lie to be a strong validator.
constexpr QuvRtcTick kStrongDateGap = 60 * 1000000ULL;

struct HeaderRow {
  const char* name;
  const char* value;
};
constexpr HeaderRow requestHeaders[] = {
    {"Pragma", "no-cache"},
    {"Cache-Control", "no-cache"},
    {"Accept", "*/*"},
};

// Decimal digits at p into out (at most INT64_MAX): the character after them, or null when
// there are none or too many.
const char* Digits(const char* p, int64_t& out) {
  uint64_t value = 0;
  int digits = 0;
  for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
    uint64_t digit = uint64_t(*p - '0');
    if (value > (uint64_t(INT64_MAX) - digit) / 10) return nullptr;
    value = value * 10 + digit;
  }
  if (digits == 0) return nullptr;
  out = int64_t(value);
  return p;
}

// The complete length of an unsatisfied range, "bytes */<complete>", or -1.
int64_t UnsatisfiedLength(const char* value) {
  if (std::strncmp(value, "bytes", 5) != 0 || (value[5] != ' ' && value[5] != '\t')) return -1;
  const char* p = value + 5;
  while (*p == ' ' || *p == '\t') ++p;
  int64_t complete = -1;
  if (*p++ != '*' || *p++ != '/' || !(p = Digits(p, complete))) return -1;
  while (*p == ' ' || *p == '\t') ++p;
  return *p == '\0' ? complete : -1;
}

}  // namespace

ObrHttpReader::ObrHttpReader(const CancelObj* cancel)
    : ObrAbstractReader(cancel), m_transaction(*ObrHttpClient::shared()) {}

ObrHttpReader::ObrHttpReader(ObrHttpClient& client, const CancelObj* cancel)
    : ObrAbstractReader(cancel), m_transaction(client) {}

ObrHttpReader::~ObrHttpReader() {
  close();
}

int ObrHttpReader::checkScheme(const char* url) {
  if (url == nullptr) return kObrErrInvalidArgument;
  if (std::strncmp(url, "http://", 7) == 0 || std::strncmp(url, "https://", 8) == 0) return 0;
  return kObrErrInvalidArgument;
}

int ObrHttpReader::open(const char* url, int64_t offset) {
  obrstring copy = url ? url : "";  // the URL may be the transaction's own, which close forgets
  close();
  if (int rc = checkScheme(url ? copy.c_str() : nullptr); rc < 0) return rc;
  if (int rc = util::ObrNetCheck::waitIpObtained(m_cancel); rc < 0) return rc;
  if (int rc = createTransaction(m_transaction, copy.c_str(), "GET", std::max<int64_t>(offset, 0));
      rc < 0)
    return rc;
  return sendRequest(m_transaction);
}

int ObrHttpReader::createTransaction(ObrHttpTransaction& transaction, const char* url,
                                     const char* method, int64_t offset) {
  if (int rc = util::ObrNetCheck::waitIpObtained(m_cancel); rc < 0) return rc;
  if (int rc = transaction.create(url, method, 0, m_cancel); rc < 0) return rc;
  if (int rc = setDefaultRequestHeaders(transaction); rc < 0) return rc;
  m_conditional = false;
  if (offset > 0) {
    if (int rc = setRangeHeader(transaction, offset); rc < 0) return rc;
    if (!m_ifRange.empty()) {
      if (int rc = transaction.setRequestHeader("If-Range", m_ifRange.c_str()); rc < 0) return rc;
      m_conditional = true;
    }
  }
  m_position = offset;
  return 0;
}

int ObrHttpReader::setIfRange(const char* validator) {
  m_ifRange = validator ? validator : "";
  return 0;
}

int ObrHttpReader::getValidator(obrstring& out) const {
  out.clear();
  obrstring etag;
  if (m_transaction.getResponseHeader("ETag", etag) == 0 && !etag.empty()) {
    // A weak ETag never matches in If-Range, and beside one a date may not be sent there either
    // (RFC 9110, 13.1.5).
    if (isStrongValidator(etag.c_str())) out = etag;
    return 0;
  }
  // A modification date is strong only when the answer's own date lies a minute or more after
  // it: a file changed twice within one second keeps its date (RFC 9110, 8.8.2.2).
  obrstring modified, date;
  if (m_transaction.getResponseHeader("Last-Modified", modified) != 0 ||
      m_transaction.getResponseHeader("Date", date) != 0) {
    return 0;
  }
  QuvRtcTick modifiedAt = 0, dateAt = 0;
  if (quvRtcParseDateTime(&modifiedAt, modified.c_str()) != 0 ||
      quvRtcParseDateTime(&dateAt, date.c_str()) != 0) {
    return 0;
  }
  if (dateAt >= modifiedAt && dateAt - modifiedAt >= kStrongDateGap) out = modified;
  return 0;
}

bool ObrHttpReader::isStrongValidator(const char* validator) {
  return validator != nullptr && validator[0] != '\0' && std::strncmp(validator, "W/", 2) != 0;
}

bool ObrHttpReader::parseContentRange(const char* value, int64_t& first, int64_t& last,
                                      int64_t& complete) {
  if (value == nullptr) return false;
  const char* p = value;
  if (std::strncmp(p, "bytes", 5) != 0 || (p[5] != ' ' && p[5] != '\t')) return false;
  p += 5;
  while (*p == ' ' || *p == '\t') ++p;
  int64_t a = 0, b = 0, total = -1;
  if (!(p = Digits(p, a)) || *p++ != '-' || !(p = Digits(p, b)) || *p++ != '/') return false;
  if (*p == '*') {
    ++p;
  } else if (!(p = Digits(p, total))) {
    return false;
  }
  while (*p == ' ' || *p == '\t') ++p;
  if (*p != '\0' || b < a || (total >= 0 && b >= total)) return false;
  first = a;
  last = b;
  complete = total;
  return true;
}

int ObrHttpReader::setDefaultRequestHeaders(ObrHttpTransaction& transaction) {
  for (const HeaderRow& h : requestHeaders) {
    if (int rc = transaction.setRequestHeader(h.name, h.value); rc < 0) return rc;
  }
  return 0;
}

int ObrHttpReader::setRangeHeader(ObrHttpTransaction& transaction, int64_t offset) {
  char value[32];
  int n = std::snprintf(value, sizeof value, "bytes=%" PRId64 "-", offset);
  if (n < 0 || size_t(n) >= sizeof value) return kObrErrInvalidArgument;
  return transaction.setRequestHeader("Range", value);
}

int ObrHttpReader::sendRequest(ObrHttpTransaction& transaction) {
  if (int rc = transaction.sendRequest(nullptr, 0); rc < 0) return rc;
  if (int rc = checkUserCancelled(); rc < 0) return rc;
  return checkStatusCode(transaction);
}

int ObrHttpReader::checkStatusCode(ObrHttpTransaction& transaction) {
  int status = 0;
  if (int rc = transaction.getStatusCode(status); rc < 0) return rc;
  if (status == kStatusRangeNotSatisfiable && m_position > 0) {
    // Asked for the bytes from the resource's end on: none are left. Its body is no part of the
    // resource and is never delivered.
    obrstring range;
    transaction.getResponseHeader("Content-Range", range);
    if (UnsatisfiedLength(range.c_str()) != m_position) return kObrErrHttpStatus;
    m_contentLength = m_position;
    return 0;
  }
  if (status != kStatusOk && status != kStatusPartial) return kObrErrHttpStatus;
  m_contentLength = -1;
  uint64_t length = UINT64_MAX;
  if (int rc = transaction.getContentLength(length); rc < 0) return rc;
  bool known = length != UINT64_MAX;
  if (m_position <= 0) {
    if (known) m_contentLength = int64_t(length);
    return 0;
  }
  if (status == kStatusPartial) {
    obrstring range;
    transaction.getResponseHeader("Content-Range", range);
    int64_t first = 0, last = 0, complete = 0;
    if (!parseContentRange(range.c_str(), first, last, complete) || first != m_position) {
      return kObrErrHttpStatus;
    }
    // The body is the range it names, and its end a position there can be.
    if (known && length != uint64_t(last - first + 1)) return kObrErrHttpStatus;
    if (last == INT64_MAX) return kObrErrHttpStatus;
    if (complete >= 0) {
      m_contentLength = complete;
    } else if (known) {
      m_contentLength = m_position + int64_t(length);
    }
    return 0;
  }
  // A 200: the whole resource from its first byte.
  if (m_conditional) {
    // The validator did not match: a new resource, delivered from its start.
    m_position = 0;
    if (known) m_contentLength = int64_t(length);
    return 0;
  }
  if (known) {
    if (length < uint64_t(m_position)) return kObrErrHttpStatus;
    m_contentLength = int64_t(length);
  }
  return skipToPosition(transaction);
}

int ObrHttpReader::skipToPosition(ObrHttpTransaction& transaction) {
  ObrBuffer scratch;
  if (int rc = scratch.resize(kSkipPiece); rc < 0) return rc;
  uint64_t left = uint64_t(m_position);
  while (left > 0) {
    if (int rc = checkUserCancelled(); rc < 0) return rc;
    uint32_t count = 0;
    uint32_t want = uint32_t(std::min<uint64_t>(left, scratch.size()));
    if (int rc = transaction.receiveResponse(scratch.begin(), want, &count); rc < 0) return rc;
    if (count == 0) return kObrErrHttpStatus;  // the body ended before the offset
    left -= count;
  }
  return 0;
}

int ObrHttpReader::destroyTransaction(ObrHttpTransaction& transaction) {
  return transaction.destroy();
}

int ObrHttpReader::close() {
  m_position = -1;
  m_contentLength = -1;
  return destroyTransaction(m_transaction);
}

int ObrHttpReader::reopen(int64_t offset) {
  obrstring url = m_transaction.url();
  return open(url.c_str(), offset);
}

int ObrHttpReader::seek(int64_t offset, int whence, int64_t* position) {
  if (position != nullptr) return kObrErrNotSupported;
  if (whence != kSeekSet) return kObrErrInvalidArgument;
  return reopen(offset);
}

int ObrHttpReader::read(void* buffer, uint64_t size, uint64_t* count) {
  if (isEof()) {
    if (count != nullptr) *count = 0;
    return 0;
  }
  uint32_t n = 0;
  int rc = m_transaction.receiveResponse(buffer, uint32_t(std::min(size, kReadMax)), &n);
  if (rc < 0) return rc;
  if (count != nullptr) *count = n;
  m_position += n;
  return 0;
}

int ObrHttpReader::readOffset(void* buffer, uint64_t size, int64_t offset, uint64_t* count) {
  if (offset != m_position) {
    if (int rc = reopen(offset); rc < 0) return rc;
  }
  return read(buffer, size, count);
}

bool ObrHttpReader::isEof() const {
  return m_contentLength >= 0 && m_position == m_contentLength;
}

int ObrHttpReader::getLength(uint64_t* length) const {
  if (m_contentLength < 0) return kObrErrNoContentLength;
  if (length != nullptr) *length = uint64_t(m_contentLength);
  return 0;
}

int ObrHttpReader::SetFullSpeed() {
  m_transaction.setPriority(-1);
  m_transaction.setPolicy(-1);
  return 0;
}

int ObrHttpReader::SetDefaultSpeed() {
  return SetFullSpeed();
}

}  // namespace obr
