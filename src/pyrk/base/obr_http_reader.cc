#include "pyrk/base/obr_http_reader.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "pyrk/base/obr_buffer.h"
#include "pyrk/base/obr_net_check.h"
#include "pyrk/base/obr_result.h"

namespace obr {
namespace {

constexpr int kStatusOk = 200;
constexpr int kStatusPartial = 206;
constexpr int kSeekSet = 0;
// The most one read asks of the HTTP client: its result is a 32-bit count.
constexpr uint64_t kReadMax = 0x7FFFFFFF;
// Bytes before the offset that a 200 delivers are read and dropped in pieces of this size.
constexpr unsigned kSkipPiece = 64 * 1024;

struct HeaderRow {
  const char* name;
  const char* value;
};
constexpr HeaderRow requestHeaders[] = {
    {"Pragma", "no-cache"},
    {"Cache-Control", "no-cache"},
    {"Accept", "*/*"},
};

// The first byte position of a Content-Range value "bytes <first>-<last>/<length>", or -1 when
// the value does not have that form.
int64_t RangeStart(const obrstring& value) {
  const char* p = value.c_str();
  if (std::strncmp(p, "bytes", 5) != 0 || (p[5] != ' ' && p[5] != '\t')) return -1;
  p += 5;
  while (*p == ' ' || *p == '\t') ++p;
  uint64_t start = 0;
  int digits = 0;
  for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
    if (start > (uint64_t(INT64_MAX) - 9) / 10) return -1;
    start = start * 10 + uint64_t(*p - '0');
  }
  if (digits == 0 || *p != '-') return -1;
  return int64_t(start);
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
  if (offset > 0) {
    if (int rc = setRangeHeader(transaction, offset); rc < 0) return rc;
  }
  m_position = offset;
  return 0;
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
    if (RangeStart(range) != m_position) return kObrErrHttpStatus;
    if (known) {
      // A length that takes the end past the largest position is no answer to the request.
      if (length > uint64_t(INT64_MAX - m_position)) return kObrErrHttpStatus;
      m_contentLength = m_position + int64_t(length);
    }
    return 0;
  }
  // A 200: the whole resource from its first byte.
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
