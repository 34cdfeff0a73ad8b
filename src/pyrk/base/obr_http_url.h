// URL helpers of the service's HTTP layer: percent-encoding of URL components (ObrHttpUrl), and
// splitting a URL into its components and joining them again over the HTTP client library's URI
// routines (ObrHttpUri, ObrHttpUriElement). No shared state: any thread may call them.
#pragma once

#include <array>
#include <cstdint>

#include "pyrk/base/obr_allocator.h"

namespace obr {

// Each byte value's form in an encoded component: the 66 unreserved characters (A-Z, a-z, 0-9,
// "-", ".", "_", "~") stand for themselves, every other byte is "%" and two upper-case
// hexadecimal digits.
extern const std::array<std::array<char, 4>, 256> s_uri_escaped_str;

class ObrHttpUrl {
 public:
  // Every byte of text replaced by its form above; null or "" give "".
  static obrstring encode(const char* text);
  // "%" and two hexadecimal digits (either case) become that byte (a zero byte included); any
  // other character, "+" and a "%" without two digits among them, is copied. Null gives "".
  static obrstring decode(const char* text);
};

struct ObrHttpUriElement {
  bool valid = false;  // set once Parse has split a URL into it
  obrstring scheme;    // without ":"
  obrstring userName;
  obrstring password;
  obrstring hostName;
  obrstring path;
  obrstring query;
  obrstring fragment;
  uint16_t port = 0;  // as parsed (the scheme's default when the URL names none)
};

class ObrHttpUri {
 public:
  // Splits url into element (components it lacks become empty; valid set): 0, the library's
  // error (0x80433060 for a malformed URL), or kObrErrNoMemory. On failure element is unchanged.
  static int Parse(const char* url, ObrHttpUriElement& element);
  // Joins the components with "//" after the scheme, and the port when it is not 0 and not the
  // scheme's default; empty components are left out. valid is not read. 0, the library's error,
  // or kObrErrNoMemory.
  static int Build(obrstring& out, const ObrHttpUriElement& element);
};

}  // namespace obr
