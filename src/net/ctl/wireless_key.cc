// Wireless network names and keys: their checks and their preparation for a join.
#include <string.h>

#include <cstring>

#include "net/ctl/settings.h"

namespace {

// Field sizes bound every strnlen, so a name or key without a terminator is measured only up to
// its field.
constexpr size_t kSsidField = sizeof(QuvNetCtlSettings::ssid);
constexpr size_t kKeyField = sizeof(QuvNetCtlSettings::key);
constexpr int kMaxSecurity = 6;
// WEP keys are 5 or 13 printable characters, or twice as many hexadecimal digits.
constexpr size_t kWepShort = 5, kWepLong = 13;
// WPA passphrases are 8 to 63 printable characters; exactly 64 characters are taken as
// hexadecimal.
constexpr size_t kWpaMin = 8, kWpaMax = 63, kWpaHex = 64;

bool Printable(char c) {
  return c >= 0x20 && c <= 0x7E;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool All(const char* text, size_t n, bool (*ok)(char)) {
  for (size_t i = 0; i < n; ++i)
    if (!ok(text[i])) return false;
  return true;
}

bool IsHex(char c) {
  return HexValue(c) >= 0;
}

// The form of a key text of `security`: printable (copied) or hexadecimal (converted).
enum class Form { kPrintable, kHex };

// 0 with the form of the key, or the refusal.
int32_t Classify(int32_t security, const char* key, const QuvNetKeyRules& rules, Form* form) {
  // A null key counts as length 0, which no security accepts.
  size_t n = key ? strnlen(key, kKeyField) : 0;
  // Security 1 is WEP: for example 10 characters choose the hexadecimal form, while 6 are a length
  // error.
  if (security == 1) {
    if (n == kWepShort || n == kWepLong)
      *form = Form::kPrintable;
    else if (n == 2 * kWepShort || n == 2 * kWepLong)
      *form = Form::kHex;
    else
      return rules.bad_length;
  } else if (security >= rules.wpa_first && security <= kMaxSecurity) {
    // Securities from rules.wpa_first to kMaxSecurity follow the WPA lengths; anything else, 0
    // included, is refused below, so callers handle 0 before calling.
    if (n >= kWpaMin && n <= kWpaMax)
      *form = Form::kPrintable;
    else if (n == kWpaHex)
      *form = Form::kHex;
    else
      return rules.bad_length;
  } else {
    return rules.bad_security;
  }
  // The characters are checked in the chosen form, so "0a1B2c3D4g" has a valid WEP length but
  // fails on its last digit.
  bool ok = *form == Form::kPrintable ? All(key, n, Printable) : All(key, n, IsHex);
  return ok ? 0 : kQuvNetCtlErrorKeyCharacter;
}

}  // namespace

// Copies length bytes and stops at the first non-printable one, leaving out partly written.
int _quv_net_set_str_key(uint8_t* out, const char* text, int length) {
  for (int i = 0; i < length; ++i) {
    if (!Printable(text[i])) return kQuvNetCtlErrorKeyCharacter;
    out[i] = uint8_t(text[i]);
  }
  return 0;
}

// Writes one byte per pair of digits, high digit first; with an odd length the last character is
// not read.
int _quv_net_set_hex_key(uint8_t* out, const char* text, int length) {
  for (int i = 0; i + 1 < length; i += 2) {
    int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return kQuvNetCtlErrorKeyCharacter;
    out[i / 2] = uint8_t(hi << 4 | lo);
  }
  return 0;
}

int _quv_net_check_ssid_security(const char* ssid, int32_t security, const char* key,
                                 bool allow_empty, const QuvNetKeyRules& rules) {
  // A null or empty name passes only with allow_empty; with security 0, no key is looked at.
  if (!ssid || strnlen(ssid, kSsidField) == 0) return allow_empty ? 0 : rules.empty_ssid;
  if (security == 0) return 0;
  Form form;
  return Classify(security, key, rules, &form);
}

int _quv_net_prepare_wireless_key(int32_t security, const char* key, const QuvNetKeyRules& rules,
                                  QuvNetCtlKey* out) {
  if (!out) return rules.bad_security;
  // The output is cleared before any check, so a refused key leaves length 0, hex 0 and all-zero
  // bytes.
  explicit_bzero(out->key, sizeof out->key);
  out->length = 0;
  out->hex = 0;
  if (security == 0) return 0;
  Form form;
  if (int32_t rc = Classify(security, key, rules, &form)) return rc;
  int n = int(strnlen(key, kKeyField));
  // Converts into a local buffer and copies only on success, then wipes the buffer either way.
  uint8_t bytes[sizeof out->key] = {};
  int rc = form == Form::kPrintable ? _quv_net_set_str_key(bytes, key, n)
                                    : _quv_net_set_hex_key(bytes, key, n);
  if (rc == 0) {
    int length = form == Form::kPrintable ? n : n / 2;
    std::memcpy(out->key, bytes, size_t(length));
    out->length = length;
    // Only WPA keys given as hexadecimal set the flag; a hexadecimal WEP key is converted but
    // flagged 0.
    out->hex = security != 1 && form == Form::kHex;
  }
  explicit_bzero(bytes, sizeof bytes);
  return rc;
}

// The record's own device decides: wired needs no key and leaves out untouched, while wireless
// uses the control rules.
int _quv_net_prepare_key(const QuvNetCtlSettings* s, QuvNetCtlKey* out) {
  if (!s) return kQuvNetCtlErrorDevice;
  if (s->device == kQuvNetCtlDeviceWired) return 0;
  if (s->device != kQuvNetCtlDeviceWireless) return kQuvNetCtlErrorDevice;
  return _quv_net_prepare_wireless_key(s->security, s->key, kQuvNetCtlKeyRules, out);
}
