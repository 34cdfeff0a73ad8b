#include "pyrk/base/obr_http_multipart.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "core/quv_kernel.h"
#include "net/libnet/quv_net.h"
#include "platform/clock.h"
#include "pyrk/base/obr_buffer.h"
#include "pyrk/base/obr_file.h"
#include "pyrk/base/obr_http.h"
#include "pyrk/base/obr_reader.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_ut.h"

namespace obr {
namespace {

constexpr char kCrlf[] = "\r\n";
constexpr unsigned kCrlfLength = 2;
constexpr unsigned kFilePiece = 8192;
constexpr int kBoundaryWords = 4;  // 32 hexadecimal digits

// One piece of the body. The HTTP client refuses an empty piece, and an empty text has nothing
// to send.
int Send(ObrHttpTransaction& transaction, const void* data, size_t length) {
  if (length == 0) return 0;
  int rc = transaction.sendRequest(data, uint32_t(length));
  return rc < 0 ? rc : 0;
}

int Send(ObrHttpTransaction& transaction, const obrstring& text) {
  return Send(transaction, text.data(), text.size());
}

// A 32-bit random word: the network library's generator, else a mix of the clock and a counter
// (a boundary has to differ from the content, not to be secret).
uint32_t RandomWord() {
  unsigned word = 0;
  if (quvNetGetRandom(&word) == 0) return word;
  static std::atomic<uint64_t> counter{0};
  uint64_t x = uint64_t(platform::clock::MonotonicUs()) + 0x9E3779B97F4A7C15ull * ++counter;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return uint32_t(x ^ (x >> 31));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Progress.

void ObrHttpProgress::setSize(uint64_t size) {
  if (size > m_total || size == m_size) return;
  m_size = size;
  onProgress(m_size, m_total);
}

void ObrHttpProgress::appnedSize(uint64_t n) {
  if (m_size <= m_total && n <= m_total - m_size) {
    if (n == 0) return;
    m_size += n;
    onProgress(m_size, m_total);
    return;
  }
  if (m_size == m_total) return;
  m_size = m_total;
  onProgress(m_total, m_total);
}

// ---------------------------------------------------------------------------------------------
// Parts.

ObrHttpMultiPart::Part::Part(BodyType t, const obrstring& b, const obrlist<obrstring>& h)
    : type(t), body(b), headers(h) {}

int ObrHttpMultiPart::Part::getContentLength(uint64_t& out) const {
  uint64_t length = 0;
  for (const obrstring& line : headers) length += line.size() + kCrlfLength;
  length += kCrlfLength;
  if (type == kFile) {
    // Judged as the read that sends it judges the file: a link's target is never measured, so
    // its length is never announced.
    unsigned long long size = 0;
    if (int rc = ObrFileLengthBeneath(body.c_str(), size); rc != 0) {
      return rc == kQuvKernelErrorNoent ? -1 : rc;  // a missing file, as the send answers it
    }
    length += size;
  } else {
    length += body.size();
  }
  out = length + kCrlfLength;
  return 0;
}

int ObrHttpMultiPart::Part::sendRequest(ObrHttpTransaction& transaction,
                                        ObrHttpProgress* progress) const {
  for (const obrstring& line : headers) {
    if (int rc = Send(transaction, line); rc < 0) return rc;
    if (int rc = Send(transaction, kCrlf, kCrlfLength); rc < 0) return rc;
  }
  if (int rc = Send(transaction, kCrlf, kCrlfLength); rc < 0) return rc;
  if (type == kText) {
    if (int rc = Send(transaction, body); rc < 0) return rc;
  } else {
    ObrBuffer buffer;
    if (buffer.resize(kFilePiece) < 0) return kObrErrNoMemory;
    // The length of the file that is read, not of whatever stood at its name before the open.
    ObrFileReader reader(nullptr);
    if (int rc = reader.open(body.c_str(), 0); rc < 0) {
      return rc == kQuvKernelErrorNoent ? -1 : rc;  // a missing file, as its length says it
    }
    uint64_t size = 0;
    if (int rc = reader.getLength(&size); rc < 0) return rc;
    if (progress != nullptr) progress->setTotal(size);
    for (uint64_t offset = 0; offset < size;) {
      uint64_t want = std::min<uint64_t>(kFilePiece, size - offset);
      uint64_t got = 0;
      if (int rc = reader.readOffset(buffer.begin(), want, int64_t(offset), &got); rc < 0)
        return rc;
      // The file became shorter than the length announced: fail rather than wait or send less.
      if (got == 0) return kObrErrShortIo;
      if (int rc = Send(transaction, buffer.begin(), size_t(got)); rc < 0) return rc;
      if (progress != nullptr) progress->appnedSize(got);
      offset += got;
    }
  }
  return Send(transaction, kCrlf, kCrlfLength);
}

// ---------------------------------------------------------------------------------------------
// The body.

ObrHttpMultiPart::ObrHttpMultiPart() {
  setBoundary(obrstring());
}

void ObrHttpMultiPart::setBoundary(const obrstring& boundary) {
  if (!boundary.empty()) {
    m_boundary = boundary;
    return;
  }
  m_boundary = "--";
  for (int i = 0; i < kBoundaryWords; ++i) {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08x", RandomWord());
    m_boundary += digits;
  }
}

obrstring ObrHttpMultiPart::quoteSafe(const obrstring& text) {
  obrstring out;
  for (char c : text) {
    switch (c) {
      case '"':
        out += "%22";
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void ObrHttpMultiPart::pushBack(BodyType type, const obrstring& body,
                                const obrlist<obrstring>& headers) {
  m_parts.emplace_back(type, body, headers);
}

void ObrHttpMultiPart::pushBackFormDataString(const obrstring& name, const obrstring& value) {
  obrlist<obrstring> headers;
  headers.push_back("Content-Disposition: form-data; name=\"" + quoteSafe(name) + "\"");
  pushBack(kText, value, headers);
}

void ObrHttpMultiPart::pushBackFormDataFile(const obrstring& name, const obrstring& path,
                                            const obrstring& contentType) {
  obrlist<obrstring> headers;
  headers.push_back("Content-Disposition: form-data; name=\"" + quoteSafe(name) +
                    "\"; filename=\"" + quoteSafe(ObrUT::getFileBaseName(path.c_str())) + "\"");
  if (!contentType.empty()) headers.push_back("Content-Type: " + contentType);
  headers.push_back("Content-Transfer-Encoding: binary");
  pushBack(kFile, path, headers);
}

void ObrHttpMultiPart::getContentType(obrstring& out) const {
  out = "multipart/form-data; boundary=" + m_boundary;
}

int ObrHttpMultiPart::getContentLength(uint64_t& out) const {
  out = 0;
  if (m_parts.empty()) return 0;
  for (const Part& part : m_parts) {
    uint64_t length = 0;
    if (int rc = part.getContentLength(length); rc < 0) return rc;
    out += length;
  }
  // A delimiter line per part and the closing line, whose two extra hyphens make the 2.
  out += (m_parts.size() + 1) * (m_boundary.size() + 4) + 2;
  return 0;
}

int ObrHttpMultiPart::setRequestHeader(ObrHttpTransaction& transaction) const {
  obrstring type;
  getContentType(type);
  return transaction.setRequestHeader("Content-type", type.c_str());
}

int ObrHttpMultiPart::sendRequest(ObrHttpTransaction& transaction) const {
  if (m_parts.empty()) return 0;
  obrstring delimiter = "--" + m_boundary;
  for (const Part& part : m_parts) {
    if (int rc = Send(transaction, delimiter + kCrlf); rc < 0) return rc;
    if (int rc = part.sendRequest(transaction, m_progress); rc < 0) return rc;
  }
  if (int rc = Send(transaction, delimiter); rc < 0) return rc;
  return Send(transaction, "--\r\n", 4);
}

}  // namespace obr
