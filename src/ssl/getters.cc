// Fields of a DER certificate: serial number, subject and issuer names with their entries, and
// the validity limits as ticks.
#include <openssl/x509.h>

#include <cstring>

#include "core/quv_rtc.h"
#include "ssl/ssl_internal.h"

// A name read from a certificate, in one pool block: the header, the entries, then their bytes.
struct QuvSslNameEntry {
  const uint8_t* oid;  // the attribute type's OID in DER, its length byte first
  // oidLength counts the leading length byte as well, so it is OBJ_length + 1.
  uint32_t oidLength;
  const uint8_t* value;
  uint32_t valueLength;
};

// A name is one pool block: this header, then count entries, then their OID and value bytes.
// Freeing the header therefore frees everything. magic and ctxId let IsOurName refuse foreign or
// freed names.
struct QuvSslCertName {
  uint32_t magic;
  int32_t ctxId;
  int32_t count;
  QuvSslNameEntry* entries;
};

namespace {

constexpr uint32_t kNameMagic = 0x51534E4D;  // "QSNM": a name of this library

// Frees the parsed certificate on every return path of the caller.
struct CertHolder {
  X509* cert = nullptr;
  ~CertHolder() { X509_free(cert); }
};

// Parses blob->size bytes of DER. A null blob or null data gives InvalidArgument, and a parse
// failure gives BadCertificate.
int32_t ReadCert(const QuvSslBlob* blob, CertHolder* holder) {
  if (blob == nullptr || blob->data == nullptr) return kQuvSslErrorInvalidArgument;
  const unsigned char* p = blob->data;
  holder->cert = d2i_X509(nullptr, &p, long(blob->size));
  return holder->cert ? 0 : kQuvSslEngineErrorBadCertificate;
}

// Works in two passes. The first sums each entry's length byte, OID content and value; the second
// allocates once and copies. For example, a 3-byte OID with a 9-byte value takes 13 bytes after
// the entry array. A context that is not live, a bad certificate and an empty pool all return null
// alike.
QuvSslCertName* MakeName(int ctxId, QuvSslBlob* blob, bool subject) {
  if (_quvSslCtxIsInitedId(ctxId) != 0) return nullptr;
  CertHolder holder;
  if (ReadCert(blob, &holder) != 0) return nullptr;
  const X509_NAME* name =
      subject ? X509_get_subject_name(holder.cert) : X509_get_issuer_name(holder.cert);
  int count = X509_NAME_entry_count(name);
  size_t bytes = 0;
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    bytes += 1 + OBJ_length(X509_NAME_ENTRY_get_object(e));
    bytes += size_t(ASN1_STRING_length(X509_NAME_ENTRY_get_data(e)));
  }
  size_t size = sizeof(QuvSslCertName) + size_t(count) * sizeof(QuvSslNameEntry) + bytes;
  auto* out = static_cast<QuvSslCertName*>(_quvSslCtxMalloc(ctxId, size));
  if (out == nullptr) return nullptr;
  out->magic = kNameMagic;
  out->ctxId = ctxId;
  out->count = count;
  // The entry array starts right after the header, and the byte area starts right after the array.
  out->entries = reinterpret_cast<QuvSslNameEntry*>(out + 1);
  auto* at = reinterpret_cast<uint8_t*>(out->entries + count);
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const ASN1_OBJECT* oid = X509_NAME_ENTRY_get_object(e);
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(e);
    size_t oidLength = OBJ_length(oid);
    QuvSslNameEntry& entry = out->entries[i];
    entry.oid = at;
    entry.oidLength = uint32_t(oidLength + 1);
    at[0] = uint8_t(oidLength);
    if (oidLength) std::memcpy(at + 1, OBJ_get0_data(oid), oidLength);
    at += oidLength + 1;
    entry.value = at;
    entry.valueLength = uint32_t(ASN1_STRING_length(value));
    if (entry.valueLength) std::memcpy(at, ASN1_STRING_get0_data(value), entry.valueLength);
    at += entry.valueLength;
  }
  return out;
}

// Both the magic and the owning context must match, so a name made under another context is
// refused.
bool IsOurName(int ctxId, const QuvSslCertName* name) {
  return name != nullptr && name->magic == kNameMagic && name->ctxId == ctxId;
}

// Attribute type texts by OID (length byte first), compared on their first 4 bytes; the e-mail
// OID on 10.
struct TypeText {
  uint8_t oid[10];
  size_t compared;
  const char* text;
};
// TextOfType returns the first row whose first `compared` bytes match the entry's OID. An entry
// shorter than that prefix never matches a row.
constexpr TypeText kTypeTexts[] = {
    {{0x03, 0x55, 0x04, 0x03}, 4, "commonName"},
    {{0x03, 0x55, 0x04, 0x06}, 4, "countryName"},
    {{0x03, 0x55, 0x04, 0x08}, 4, "stateOrProvinceName"},
    {{0x03, 0x55, 0x04, 0x07}, 4, "localityName"},
    {{0x03, 0x55, 0x04, 0x0A}, 4, "organizationName"},
    {{0x03, 0x55, 0x04, 0x0B}, 4, "organizationalUnitName"},
    {{0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x01}, 10, "pkcs9_emailAddress"},
};

// An unknown attribute type yields an empty text, so quvSslGetNameEntryInfo writes no type text
// for it.
const char* TextOfType(const QuvSslNameEntry& entry) {
  for (const TypeText& t : kTypeTexts)
    if (entry.oidLength >= t.compared && std::memcmp(entry.oid, t.oid, t.compared) == 0)
      return t.text;
  return "";
}

// The time text the engine gives: YYYYMMDDhhmmss (a two-digit UTCTime year is 1950..2049).
void TimeText(const ASN1_TIME* time, char text[15]) {
  std::memset(text, 'x', 14);  // a short field leaves non-digits behind
  text[14] = '\0';
  const auto* data = reinterpret_cast<const char*>(ASN1_STRING_get0_data(time));
  size_t length = size_t(ASN1_STRING_length(time));
  // A UTCTime's two-digit year gets a century: first digit 5..9 gives 19, otherwise 20. For
  // example, "491231235959Z" becomes "20491231235959". Only 12 characters are copied, which drops
  // the zone letter.
  if (ASN1_STRING_type(time) == V_ASN1_UTCTIME) {
    if (length >= 2) {
      bool early = data[0] >= '5';
      text[0] = early ? '1' : '2';
      text[1] = early ? '9' : '0';
    }
    std::memcpy(text + 2, data, length < 12 ? length : 12);
  } else {
    std::memcpy(text, data, length < 14 ? length : 14);
  }
}

// Runs the context check, then the tick check, then the parse. An unreadable time text returns
// getTickFromCertDNTime's RTC error code.
int32_t GetTime(int ctxId, QuvSslBlob* blob, uint64_t* tick, bool notBefore) {
  if (int32_t rc = _quvSslCtxIsInitedId(ctxId); rc != 0) return rc;
  if (tick == nullptr) return kQuvSslErrorInvalidArgument;
  CertHolder holder;
  if (int32_t rc = ReadCert(blob, &holder); rc != 0) return rc;
  const ASN1_TIME* time =
      notBefore ? X509_get0_notBefore(holder.cert) : X509_get0_notAfter(holder.cert);
  if (time == nullptr) return kQuvSslEngineErrorBadCertificate;
  char text[15];
  TimeText(time, text);
  return getTickFromCertDNTime(text, tick);
}

}  // namespace

// Reads fixed-width fields YYYY MM DD hh mm ss from the first 14 characters. Any non-digit, such
// as a leftover 'x', rejects the text. The day is checked only against 31, and tick is written
// only on success.
int32_t getTickFromCertDNTime(const char* text, uint64_t* tick) {
  int v[6] = {};
  const int widths[6] = {4, 2, 2, 2, 2, 2};
  // at advances by each field's width, so the fields start at 0, 4, 6, 8, 10 and 12.
  for (int f = 0, at = 0; f < 6; at += widths[f++]) {
    for (int i = 0; i < widths[f]; ++i) {
      char c = text[at + i];
      if (c < '0' || c > '9') return QUV_RTC_ERROR_INVALID_ARGUMENT;
      v[f] = v[f] * 10 + (c - '0');
    }
  }
  if (v[0] < 1 || v[0] > 9999 || v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > 31 || v[3] > 23 ||
      v[4] > 59 || v[5] > 59)
    return QUV_RTC_ERROR_INVALID_ARGUMENT;
  QuvRtcDateTime dt{uint16_t(v[0]),
                    uint16_t(v[1]),
                    uint16_t(v[2]),
                    uint16_t(v[3]),
                    uint16_t(v[4]),
                    uint16_t(v[5]),
                    0};
  QuvRtcTick out = 0;
  if (int32_t rc = quvRtcGetTick(&dt, &out); rc != 0) return rc;
  *tick = out;
  return 0;
}

// A null buffer turns this into a size query. Otherwise it copies min(content, *size) bytes and
// leaves *size unchanged.
int32_t quvSslGetSerialNumber(int ctxId, QuvSslBlob* cert, void* buffer, uint32_t* size) {
  if (int32_t rc = _quvSslCtxIsInitedId(ctxId); rc != 0) return rc;
  if (cert == nullptr || size == nullptr) return kQuvSslErrorInvalidArgument;
  CertHolder holder;
  if (int32_t rc = ReadCert(cert, &holder); rc != 0) return rc;
  // The serial's content octets as they stand in the certificate (a leading 0 byte included).
  const ASN1_INTEGER* serial = X509_get0_serialNumber(holder.cert);
  unsigned char* der = nullptr;
  int length = i2d_ASN1_INTEGER(serial, &der);
  if (length < 2) {
    OPENSSL_free(der);
    return kQuvSslEngineErrorBadCertificate;
  }
  // In short form the header is tag plus length, 2 bytes; in long form it adds the counted length
  // bytes. For example, a length byte of 0x81 gives a 3-byte header, and 02 02 00 80 yields
  // content 00 80.
  size_t header = (der[1] & 0x80) ? 2 + (der[1] & 0x7F) : 2;
  size_t content = size_t(length) > header ? size_t(length) - header : 0;
  if (buffer == nullptr)
    *size = uint32_t(content);
  else
    std::memcpy(buffer, der + header, content < *size ? content : *size);
  OPENSSL_free(der);
  return 0;
}

QuvSslCertName* quvSslGetSubjectName(int ctxId, QuvSslBlob* cert) {
  return MakeName(ctxId, cert, true);
}

QuvSslCertName* quvSslGetIssuerName(int ctxId, QuvSslBlob* cert) {
  return MakeName(ctxId, cert, false);
}

int32_t quvSslGetNameEntryCount(int ctxId, QuvSslCertName* name) {
  if (int32_t rc = _quvSslCtxIsInitedId(ctxId); rc != 0) return rc;
  if (!IsOurName(ctxId, name)) return kQuvSslErrorInvalidArgument;
  return name->count;
}

// typeText is zeroed over its full size and receives at most typeTextSize - 1 characters, so it
// stays terminated. The value is cut to valueSize, while *valueLength reports the full length so
// the caller can tell the copy was cut.
int32_t quvSslGetNameEntryInfo(int ctxId, QuvSslCertName* name, int index, char* typeText,
                               uint32_t typeTextSize, void* value, uint32_t valueSize,
                               uint32_t* valueLength) {
  if (int32_t rc = _quvSslCtxIsInitedId(ctxId); rc != 0) return rc;
  if (!IsOurName(ctxId, name) || typeText == nullptr || value == nullptr ||
      valueLength == nullptr || index < 0 || index >= name->count)
    return kQuvSslErrorInvalidArgument;
  const QuvSslNameEntry& entry = name->entries[index];
  std::memset(typeText, 0, typeTextSize);
  if (typeTextSize > 0) {
    const char* text = TextOfType(entry);
    size_t n = std::strlen(text);
    if (n > typeTextSize - 1) n = typeTextSize - 1;
    std::memcpy(typeText, text, n);
  }
  std::memcpy(value, entry.value, entry.valueLength < valueSize ? entry.valueLength : valueSize);
  *valueLength = entry.valueLength;
  return 0;
}

int32_t quvSslFreeSslCertName(int ctxId, QuvSslCertName* name) {
  if (int32_t rc = _quvSslCtxIsInitedId(ctxId); rc != 0) return rc;
  if (!IsOurName(ctxId, name)) return kQuvSslErrorInvalidArgument;
  // Clearing the magic makes the name fail IsOurName from now on.
  name->magic = 0;
  _quvSslCtxFree(ctxId, name);
  return 0;
}

// Checks the start of the validity period; quvSslGetNotAfter below reads the end.
int32_t quvSslGetNotBefore(int ctxId, QuvSslBlob* cert, uint64_t* tick) {
  return GetTime(ctxId, cert, tick, true);
}

int32_t quvSslGetNotAfter(int ctxId, QuvSslBlob* cert, uint64_t* tick) {
  return GetTime(ctxId, cert, tick, false);
}
