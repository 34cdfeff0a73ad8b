#include "pyrk/acts/obr_multipackage_reader.h"

#include <cstring>
#include <limits>

#include "json/parser.h"
#include "json/value.h"
#include "pyrk/base/obr_buffer.h"
#include "pyrk/base/obr_json_ut.h"
#include "pyrk/base/obr_qon_web_api.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_ut.h"

namespace obr {

namespace {

constexpr char kUsbPrefix[] = "/mnt/usb/";
constexpr size_t kDigestBytes = 32;
constexpr uint64_t kMaxPackageLength = uint64_t(std::numeric_limits<int64_t>::max());

bool StartsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// An HTTP(S) URL, or a file path that stays under the USB mount once normalised: a manifest on
// removable storage must not make the service read any other local file.
bool IsAcceptedSource(const obrstring& url) {
  if (StartsWith(url.c_str(), "http://") || StartsWith(url.c_str(), "https://")) return true;
  if (!StartsWith(url.c_str(), kUsbPrefix)) return false;
  obrstring path(url);
  return ObrUT::normalize(path) == 0 && StartsWith(path.c_str(), kUsbPrefix);
}

obrstring StringOf(const quv::Json::Value& v) {
  if (v.getType() != quv::Json::kString) return obrstring();
  const quv::Json::String& s = v.getString();
  return obrstring(s.data(), s.size());
}

}  // namespace

ObrMultipackageReader::ObrMultipackageReader(ObrReader& inner, const obrstring& suffix)
    : m_inner(inner), m_suffix(suffix) {}

int ObrMultipackageReader::SetHfsManifest(const char* text, size_t size) {
  if (size > kMaxManifestSize) {
    m_pieces.clear();
    m_current = kNone;
    m_position = 0;
    return kObrErrNoAct;
  }
  ObrQonJsonLock lock;
  quv::Json::Value doc;
  int rc = quv::Json::Parser::parse(doc, text, unsigned(size));
  if (rc < 0) return rc;
  const uint32_t count = ObrJsonUT::ToUInteger32(doc["numberOfSplitFiles"]);
  if (count == 0) return kObrErrInvalidArgument;
  m_digest = StringOf(doc["packageDigest"]);
  m_pieces.clear();
  m_current = kNone;
  m_position = 0;
  const quv::Json::Value& list = doc["pieces"];
  if (list.getType() != quv::Json::kArray) return kObrOk;
  // Positioning needs contiguous, ascending, non-empty pieces from 0, addressable as signed
  // 64-bit offsets. Every place is checked before the list is sized, so it is sized only for
  // entries that are pieces (each some 30 bytes of the text at least), never for empty ones.
  uint64_t next = 0;  // where the next piece must start
  for (const quv::Json::Value& p : list.getArray()) {
    const uint64_t offset = ObrJsonUT::ToUInteger64(p["fileOffset"]);
    const uint64_t length = ObrJsonUT::ToUInteger64(p["fileSize"]);
    if (offset != next || length == 0 || length > kMaxPackageLength - next) return kObrErrNoAct;
    next += length;
  }
  m_pieces.reserve(list.count());
  for (const quv::Json::Value& p : list.getArray()) {
    Source s{StringOf(p["url"]), ObrJsonUT::ToUInteger64(p["fileOffset"]),
             ObrJsonUT::ToUInteger64(p["fileSize"])};
    if (!IsAcceptedSource(s.url)) {
      m_pieces.clear();
      return kObrErrNoAct;
    }
    m_pieces.push_back(std::move(s));
  }
  return kObrOk;
}

int ObrMultipackageReader::VerifyPkgDigest(const uint8_t (&digest)[32]) const {
  if (m_digest.empty()) return kObrOk;
  if (m_digest.size() != 2 * kDigestBytes) return kObrErrBadBitmapFile;
  for (size_t i = 0; i < kDigestBytes; ++i) {
    int hi = ObrUT::hexDigit(m_digest[2 * i]);
    int lo = ObrUT::hexDigit(m_digest[2 * i + 1]);
    if (hi < 0 || lo < 0 || uint8_t(hi * 16 + lo) != digest[i]) return kObrErrBadBitmapFile;
  }
  return kObrOk;
}

int ObrMultipackageReader::open(const char*) {
  if (m_pieces.empty()) return kObrErrNoAct;
  m_position = m_pieces.front().fileOffset;
  return openPiece(0, 0);
}

int ObrMultipackageReader::open(const char*, int64_t offset) {
  if (m_pieces.empty()) return kObrErrNoAct;
  int rc = seekSet(uint64_t(offset));
  return rc < 0 ? rc : kObrOk;
}

int ObrMultipackageReader::close() {
  m_current = kNone;
  return m_inner.close();
}
int ObrMultipackageReader::abort() {
  return m_inner.abort();
}
int ObrMultipackageReader::SetFullSpeed() {
  return m_inner.SetFullSpeed();
}
int ObrMultipackageReader::SetDefaultSpeed() {
  return m_inner.SetDefaultSpeed();
}

int ObrMultipackageReader::seek(int64_t offset, int whence, int64_t* position) {
  if (whence != 0 || offset < 0) return kObrErrNotSupported;
  int rc = seekSet(uint64_t(offset));
  if (rc >= 0 && position) *position = offset;
  return rc;
}

int ObrMultipackageReader::seekSet(uint64_t offset) {
  if (m_pieces.empty()) return kObrErrNoAct;
  // The pieces are contiguous from 0 (SetHfsManifest), so the one holding offset is found by
  // its start; at or past the end no piece is current.
  size_t index = 0;
  while (index < m_pieces.size() &&
         offset >= m_pieces[index].fileOffset + m_pieces[index].fileSize) {
    ++index;
  }
  if (index == m_pieces.size()) {
    m_current = kNone;
    m_position = totalLength();
    return m_inner.close();
  }
  const uint64_t local = offset - m_pieces[index].fileOffset;
  if (index != m_current) {
    m_position = offset;
    return openPiece(index, local);
  }
  // The inner reader already stands at the position: no new request.
  if (offset == m_position) return kObrOk;
  m_position = offset;
  if (m_watch) return openPiece(index, local);
  int rc = m_inner.seek(int64_t(local), 0, nullptr);
  if (rc < 0) m_current = kNone;  // the inner reader's place is unknown: reopen next time
  return rc;
}

int ObrMultipackageReader::read(void* buffer, uint64_t size, uint64_t* count) {
  if (!buffer || size == 0) return kObrErrInvalidArgument;
  if (m_current == kNone) return kObrErrShortRead;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint64_t total = 0;
  while (total < size) {
    const Source& piece = m_pieces[m_current];
    const uint64_t end = piece.fileOffset + piece.fileSize;
    // Never past the piece's end: bytes beyond its fileSize are not part of the package.
    uint64_t want = size - total;
    if (want > end - m_position) want = end - m_position;
    uint64_t n = 0;
    int rc = m_inner.read(out + total, want, &n);
    if (rc < 0) return rc;
    if (n > want) return kObrErrShortRead;  // a reader that claims more than it was asked
    // The inner reader may deliver fewer bytes than asked; only its end inside the piece means
    // the piece is shorter than its manifest says.
    if (n == 0) return kObrErrShortRead;
    m_position += n;
    total += n;
    if (m_position == end) {
      if (m_current + 1 == m_pieces.size()) {
        m_current = kNone;
        break;
      }
      rc = openPiece(m_current + 1, 0);
      if (rc < 0) return rc;
    }
  }
  if (count) *count = total;
  return kObrOk;
}

int ObrMultipackageReader::read(ObrBuffer& buffer, uint64_t* count) {
  return read(buffer.begin(), buffer.size(), count);
}

int ObrMultipackageReader::readOffset(void* buffer, uint64_t size, int64_t offset,
                                      uint64_t* count) {
  if (offset < 0) return kObrErrNotSupported;
  int rc = seekSet(uint64_t(offset));
  if (rc < 0) return rc;
  rc = read(buffer, size, count);
  return rc < 0 ? rc : kObrOk;
}

int ObrMultipackageReader::readOffset(ObrBuffer& buffer, int64_t offset, uint64_t* count) {
  return readOffset(buffer.begin(), buffer.size(), offset, count);
}

bool ObrMultipackageReader::isEof() const {
  return m_current == kNone;
}

int ObrMultipackageReader::getLength(uint64_t* length) const {
  if (length) *length = totalLength();
  return kObrOk;
}

int ObrMultipackageReader::openPiece(size_t index, uint64_t local) {
  obrstring url = m_pieces[index].url + m_suffix;
  if (m_watch) m_watch->Opening(index, local);
  int rc = m_inner.open(url.c_str(), int64_t(local));
  if (rc >= 0 && m_watch) rc = m_watch->Opened(index, local);
  // A piece that did not open is not current, so the next positioning opens it again.
  m_current = rc < 0 ? kNone : index;
  return rc;
}

uint64_t ObrMultipackageReader::totalLength() const {
  return m_pieces.empty() ? 0 : m_pieces.back().fileOffset + m_pieces.back().fileSize;
}

}  // namespace obr
