/*
 * Percent-encodes and decodes URL components through a byte table built at start-up. It also
 * splits and joins whole URLs through the library's URI routines, each sized by a first call with
 * no buffer and then filled by a second call into an ObrBuffer.
 */
#include "pyrk/base/obr_http_url.h"

#include <cstring>

#include "http/quv_http.h"
#include "pyrk/base/obr_buffer.h"
#include "pyrk/base/obr_result.h"

namespace obr {
namespace {

// The RFC 3986 unreserved set, tested by byte value.
constexpr bool Unreserved(unsigned c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Each entry is NUL-terminated so encode can append it as a C string: 'a' gives "a", a space
// (0x20) gives "%20", and 0xC3 gives "%C3".
constexpr std::array<std::array<char, 4>, 256> MakeEscapeTable() {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::array<std::array<char, 4>, 256> table{};
  for (unsigned c = 0; c < 256; ++c) {
    if (Unreserved(c)) {
      table[c] = {char(c), '\0', '\0', '\0'};
    } else {
      table[c] = {'%', kHex[c >> 4], kHex[c & 0xF], '\0'};
    }
  }
  return table;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char* OrEmpty(const char* text) {
  return text ? text : "";
}

}  // namespace

const std::array<std::array<char, 4>, 256> s_uri_escaped_str = MakeEscapeTable();

obrstring ObrHttpUrl::encode(const char* text) {
  obrstring out;
  // Reads bytes as unsigned char so values above 0x7F index the table's upper half instead of
  // going negative.
  if (text == nullptr) return out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
    out += s_uri_escaped_str[*p].data();
  return out;
}

obrstring ObrHttpUrl::decode(const char* text) {
  obrstring out;
  if (text == nullptr) return out;
  for (const char* p = text; *p;) {
    int high, low;
    // The && chain stops at the first non-digit, so a "%" near the end never reads past the NUL:
    // "%41" gives "A", while "%4" and "%4G" copy the "%" and go on.
    if (p[0] == '%' && (high = HexDigit(p[1])) >= 0 && (low = HexDigit(p[2])) >= 0) {
      out += char(high << 4 | low);
      p += 3;
    } else {
      out += *p++;
    }
  }
  return out;
}

int ObrHttpUri::Parse(const char* url, ObrHttpUriElement& element) {
  unsigned need = 0;
  // The first call only reports the pool size; element is written only after the second call
  // succeeds.
  if (int32_t rc = quvHttpUriParse(nullptr, url, nullptr, &need, 0); rc < 0) return rc;
  ObrBuffer pool;
  if (int rc = pool.resize(need); rc < 0) return rc;
  QuvHttpUriElement parsed{};
  if (int32_t rc = quvHttpUriParse(&parsed, url, pool.begin(), &need, pool.size()); rc < 0)
    return rc;
  element.scheme = OrEmpty(parsed.scheme);
  element.userName = OrEmpty(parsed.username);
  element.password = OrEmpty(parsed.password);
  element.hostName = OrEmpty(parsed.hostname);
  element.path = OrEmpty(parsed.path);
  element.query = OrEmpty(parsed.query);
  element.fragment = OrEmpty(parsed.fragment);
  element.port = parsed.port;
  element.valid = true;
  return 0;
}

int ObrHttpUri::Build(obrstring& out, const ObrHttpUriElement& element) {
  QuvHttpUriElement record{};
  record.opaque = 0;
  record.scheme = element.scheme.c_str();
  record.username = element.userName.c_str();
  record.password = element.password.c_str();
  record.hostname = element.hostName.c_str();
  record.path = element.path.c_str();
  record.query = element.query.c_str();
  record.fragment = element.fragment.c_str();
  record.port = element.port;
  // Port 0 is this element's "none"; the URI routines write any port but the scheme's default.
  constexpr unsigned kEverything = 0xFFFF;
  // Port 0 clears kQuvHttpUriPort from the mask, so no port is written.
  const unsigned option = element.port != 0 ? kEverything : kEverything & ~kQuvHttpUriPort;
  unsigned need = 0;
  if (int32_t rc = quvHttpUriBuild(nullptr, &need, 0, &record, option); rc < 0) return rc;
  ObrBuffer text;
  if (int rc = text.resize(need); rc < 0) return rc;
  char* begin = reinterpret_cast<char*>(text.begin());
  if (int32_t rc = quvHttpUriBuild(begin, &need, text.size(), &record, option); rc < 0) return rc;
  // strnlen stops at the first NUL within the buffer, so a buffer longer than the text adds no
  // bytes.
  out.assign(begin, strnlen(begin, text.size()));
  return 0;
}

}  // namespace obr
