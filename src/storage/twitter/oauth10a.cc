/*
 * Builds OAuth 1.0a authorisation. Init stores the consumer and token credentials, and
 * ResetAuthorizeParams fills the oauth_* parameters with a fresh timestamp and nonce; it must have
 * succeeded before GetAuthorizeHeader, which refuses without a nonce. The header lists those
 * parameters, each escaped, and ends with the signature from GetSignature: a base64 HMAC-SHA1 of
 * the method, the escaped URL and the sorted, escaped request and oauth parameters, keyed by the
 * two escaped secrets joined by '&'. Encode does all escaping through a 256-entry table and zeroes
 * its scratch bytes, and stored credentials and parameter values are wiped before they are
 * replaced or dropped.
 */
#include "storage/twitter/oauth10a.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/hash/quv_hash.h"
#include "core/quv_rtc.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/random.h"
#include "ssl/quv_base64.h"
#include "storage/facebook/wipe.h"
#include "storage/storage_result.h"
#include "storage/twitter/lx_buf.h"

namespace AbstractStorage {

namespace {

// 63 characters, chosen by index b % 63.
constexpr char kNonceAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
static_assert(sizeof kNonceAlphabet - 1 == 63);
constexpr unsigned kNonceMin = 15;
// Bytes below 252 (4 x 63) map evenly onto the alphabet; the rest are drawn again.
constexpr unsigned kNonceByteLimit = 252;
// GetTimestamp subtracts this from the network tick before dividing by 1,000,000 to get seconds.
constexpr uint64_t kTick1970 = 62135596800000000ULL;
// The first size of Encode's scratch block.
constexpr unsigned kEncoderStart = 256;

// The replacement text of each byte: itself for the unreserved bytes of RFC 3986, else %XX.
struct Replacement {
  char text[4];
  unsigned char length;
};
// Each byte maps to itself or to three characters: a space (0x20) becomes "%20", while '~' stays
// '~'.
constexpr std::array<Replacement, 256> MakeTable() {
  std::array<Replacement, 256> table{};
  const char hex[] = "0123456789ABCDEF";
  for (unsigned b = 0; b < 256; ++b) {
    bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                b == '-' || b == '.' || b == '_' || b == '~';
    if (keep) {
      table[b] = {{char(b), 0, 0, 0}, 1};
    } else {
      table[b] = {{'%', hex[b >> 4], hex[b & 15], 0}, 3};
    }
  }
  return table;
}
constexpr std::array<Replacement, 256> kTable = MakeTable();

// Null text gives an empty result and 0. In form mode a space becomes '+' instead of "%20". On a
// memory failure, out stays cleared.
int Encode(const char* text, bool form, std::string* out) {
  out->clear();
  if (text == nullptr) return 0;
  lxBuf block;
  if (!block.resize(kEncoderStart)) return kStorageErrNoMemory;
  unsigned used = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    const char* piece = kTable[*p].text;
    unsigned length = kTable[*p].length;
    if (form && *p == ' ') {
      piece = "+";
      length = 1;
    }
    // For example, a 256-byte block with 255 bytes used and a 3-byte piece grows to 512.
    if (used + length > block.size()) {
      // The block grows by its own size (or by the piece, when that is larger).
      if (!block.grow(block.size() + std::max(block.size(), length))) return kStorageErrNoMemory;
    }
    memcpy(block.data() + used, piece, length);
    used += length;
  }
  // Only the used bytes are copied; the block may be longer.
  out->assign(reinterpret_cast<const char*>(block.data()), used);
  // The signing key passes through here.
  volatile unsigned char* bytes = block.data();
  for (unsigned i = 0; i < used; ++i) bytes[i] = 0;
  return 0;
}

}  // namespace

bool OAuth10A::KeyComp::operator()(const KeyElem& a, const KeyElem& b) const {
  // Orders by the raw bytes of the names; the stable sort keeps a request parameter ahead of an
  // oauth parameter of the same name, since the request's are pushed first.
  return strcmp(a.name->c_str(), b.name->c_str()) < 0;
}

OAuth10A::~OAuth10A() {
  Wipe(m_consumerKey);
  Wipe(m_consumerSecret);
  Wipe(m_token);
  Wipe(m_tokenSecret);
  for (auto& [name, value] : m_authorizeParams) Wipe(value);
}

int OAuth10A::Init(const char* consumerKey, const char* consumerSecret, const char* token,
                   const char* tokenSecret) {
  // A null argument is stored as an empty string, and an empty key or token then gets no oauth
  // parameter at all.
  auto store = [](std::string& field, const char* text) {
    Wipe(field);
    field.assign(text != nullptr ? text : "");
  };
  store(m_consumerKey, consumerKey);
  store(m_consumerSecret, consumerSecret);
  store(m_token, token);
  store(m_tokenSecret, tokenSecret);
  // Returns the reset's result, so a nonce that could not be drawn fails Init too.
  return ResetAuthorizeParams();
}

int OAuth10A::ResetAuthorizeParams() {
  // An empty value removes the parameter; any other value replaces the old one after wiping it.
  auto set = [this](const char* name, const std::string& value) {
    if (value.empty()) {
      auto it = m_authorizeParams.find(name);
      if (it == m_authorizeParams.end()) return;
      Wipe(it->second);
      m_authorizeParams.erase(it);
    } else {
      std::string& slot = m_authorizeParams[name];
      Wipe(slot);
      slot = value;
    }
  };
  set("oauth_consumer_key", m_consumerKey);
  set("oauth_token", m_token);
  set("oauth_signature_method", "HMAC-SHA1");
  set("oauth_timestamp", GetTimestamp());
  std::string nonce = GetNonce();
  set("oauth_nonce", nonce);  // erased when none could be drawn: no header without one
  set("oauth_version", "1.0");
  return nonce.empty() ? kStorageErrNoMemory : 0;
}

std::string OAuth10A::GetTimestamp() {
  QuvRtcTick tick = 0;
  int32_t r = quvRtcGetCurrentNetworkTick(&tick);
  uint64_t seconds;
  // A failed call or a zero tick falls back to the local real-time clock, with a logged warning.
  if (r == 0 && tick != 0) {
    // A tick of kTick1970 + 1,500,000 gives 1 second, since the division drops the rest.
    seconds = (uint64_t(tick) - kTick1970) / 1000000ULL;
  } else {
    platform::Printf("[TWITTER]quvRtcGetCurrentNetworkTick WARING use user time (%#x)\n",
                     unsigned(r));
    seconds = uint64_t(platform::clock::RealtimeUs() / 1000000);
  }
  char text[24];
  snprintf(text, sizeof text, "%lld", static_cast<long long>(seconds));
  return text;
}

std::string OAuth10A::GetNonce() {
  unsigned char lengthByte = 0;
  // An empty nonce means the random source failed; the caller treats that as a memory failure.
  if (!platform::random::Fill(&lengthByte, 1)) return std::string();
  // Between 15 and 30 characters: a length byte of 200 gives 15 + 8 = 23.
  unsigned length = kNonceMin + lengthByte % 16;
  std::string nonce;
  unsigned char bytes[32];
  while (nonce.size() < length) {
    if (!platform::random::Fill(bytes, sizeof bytes)) return std::string();
    for (unsigned char b : bytes) {
      // Bytes of 252 and above are dropped so that each character is equally likely; 130 gives 130
      // % 63 = 4, which is 'e'.
      if (b < kNonceByteLimit && nonce.size() < length) nonce += kNonceAlphabet[b % 63];
    }
  }
  return nonce;
}

int OAuth10A::FormEncode(const char* text, std::string* out) {
  return Encode(text, true, out);
}

int OAuth10A::EscEncode(const char* text, std::string* out) {
  return Encode(text, false, out);
}

int OAuth10A::GetSignature(const char* method, const char* url, const Params& params,
                           std::string* out) const {
  out->clear();
  // Each key is a name together with the map it came from, so its value can be looked up after the
  // sort.
  std::vector<KeyElem> keys;
  keys.reserve(params.size() + m_authorizeParams.size());
  for (const auto& entry : params) keys.push_back({&entry.first, &params});
  for (const auto& entry : m_authorizeParams) keys.push_back({&entry.first, &m_authorizeParams});
  std::stable_sort(keys.begin(), keys.end(), KeyComp());

  std::string parameters, piece;
  // Parameters are joined as name=value with '&' between them, each name and value escaped on its
  // own.
  for (const KeyElem& key : keys) {
    if (!parameters.empty()) parameters += '&';
    if (EscEncode(key.name->c_str(), &piece) != 0) return kStorageErrNoMemory;
    parameters += piece;
    parameters += '=';
    if (EscEncode(key.map->at(*key.name).c_str(), &piece) != 0) return kStorageErrNoMemory;
    parameters += piece;
  }
  // The base string is method & escaped URL & escaped parameter string; the second escaping turns
  // the inner '=' and '&' into %3D and %26.
  std::string base = method != nullptr ? method : "";
  base += '&';
  if (EscEncode(url, &piece) != 0) return kStorageErrNoMemory;
  base += piece;
  base += '&';
  if (EscEncode(parameters.c_str(), &piece) != 0) return kStorageErrNoMemory;
  base += piece;

  // With an empty token secret, the key ends in '&'.
  std::string key;
  int r = EscEncode(m_consumerSecret.c_str(), &key);
  if (r == 0) {
    key += '&';
    r = EscEncode(m_tokenSecret.c_str(), &piece);
    key += piece;
    Wipe(piece);
  }
  unsigned char digest[kQuvSha1DigestSize];
  // Any nonzero result from the digest is reported as a memory failure.
  if (r == 0 && quvHmacSha1Digest(key.data(), unsigned(key.size()), base.data(),
                                  unsigned(base.size()), digest) != 0) {
    r = kStorageErrNoMemory;
  }
  Wipe(key);
  if (r != 0) return r;
  // The buffer is sized by quvBase64EncodedSize for one SHA-1 digest.
  char text[quvBase64EncodedSize(kQuvSha1DigestSize)];
  if (quvBase64Encoder(text, digest, kQuvSha1DigestSize) < 0) return kStorageErrNoMemory;
  out->assign(text);
  return 0;
}

int OAuth10A::GetAuthorizeHeader(const char* method, const char* url, const Params& params,
                                 std::string* out) const {
  out->clear();
  // A missing nonce means the last ResetAuthorizeParams failed, so no header is made.
  if (m_authorizeParams.find("oauth_nonce") == m_authorizeParams.end()) {
    return kStorageErrNoMemory;
  }
  std::string header = "OAuth ", piece;
  // Each parameter is written as name="value" followed by ", ", with the signature added last.
  for (const auto& [name, value] : m_authorizeParams) {
    if (EscEncode(name.c_str(), &piece) != 0) return kStorageErrNoMemory;
    header += piece;
    header += "=\"";
    if (EscEncode(value.c_str(), &piece) != 0) {
      Wipe(header);
      return kStorageErrNoMemory;
    }
    header += piece;
    Wipe(piece);
    header += "\", ";
  }
  std::string signature;
  int r = GetSignature(method, url, params, &signature);
  // The base64 signature is escaped again, because '+', '/' and '=' are not unreserved bytes.
  if (r == 0) r = EscEncode(signature.c_str(), &piece);
  if (r != 0) {
    Wipe(header);
    return r;
  }
  header += "oauth_signature=\"";
  header += piece;
  header += '"';
  *out = std::move(header);
  Wipe(piece);
  return 0;
}

// Unlike the setter in ResetAuthorizeParams, this stores an empty value instead of removing the
// parameter.
void OAuth10A::SetAuthorizeParam(const std::string& name, const std::string& value) {
  std::string& slot = m_authorizeParams[name];
  Wipe(slot);
  slot = value;
}

}  // namespace AbstractStorage
