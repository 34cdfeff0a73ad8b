// OAuth 1.0a request signing (HMAC-SHA1) for the Twitter API: the four credentials of one upload,
// the protocol parameters of its next request, and the Authorization header built from them. It
// also offers the two percent encoders of form bodies. Strings and maps use the ordinary heap; the
// credentials are never printed and are wiped when the signer goes.
//
// Failures are result codes: an encoder or a digest that cannot be made, or a nonce that could
// not be drawn, answers kStorageErrNoMemory, and the caller must then send nothing.
#pragma once

#include <map>
#include <string>

namespace AbstractStorage {

class OAuth10A {
 public:
  // Parameters by name in plain byte order (std::string compares as unsigned bytes).
  using Params = std::map<std::string, std::string>;

  // One entry of the list sorted for the signature base string: a name and the map that holds
  // it, where its value is looked up again.
  struct KeyElem {
    const std::string* name;
    const Params* map;
  };
  // Orders by name with strcmp; values take no part.
  struct KeyComp {
    bool operator()(const KeyElem& a, const KeyElem& b) const;
  };

  OAuth10A() = default;
  ~OAuth10A();
  OAuth10A(const OAuth10A&) = delete;
  OAuth10A& operator=(const OAuth10A&) = delete;

  // Stores the credentials (a null text counts as empty), then ResetAuthorizeParams.
  int Init(const char* consumerKey, const char* consumerSecret, const char* token,
           const char* tokenSecret);
  // Rebuilds the protocol parameters with a new timestamp and nonce. kStorageErrNoMemory (and no
  // nonce, so that no header can be made) when the random source fails.
  int ResetAuthorizeParams();

  // Seconds since 1970 in decimal: the network clock, or this processor's own clock (with a
  // warning line) when the network clock has no time.
  static std::string GetTimestamp();
  // 15 to 30 characters of [a-zA-Z0-9_] from the kernel's random source; empty when it fails.
  static std::string GetNonce();
  // Form encoding ("+" for a space) and percent encoding (RFC 3986 unreserved bytes kept, every
  // other byte %XX). A null text gives an empty result.
  static int FormEncode(const char* text, std::string* out);
  static int EscEncode(const char* text, std::string* out);

  // The Base64 HMAC-SHA1 signature of a request whose own parameters are `params`.
  int GetSignature(const char* method, const char* url, const Params& params,
                   std::string* out) const;
  // The whole value of the Authorization header ("OAuth " and the protocol parameters in name
  // order, then oauth_signature). Timestamp and nonce are those of the last reset.
  int GetAuthorizeHeader(const char* method, const char* url, const Params& params,
                         std::string* out) const;

  const Params& authorize_params() const { return m_authorizeParams; }
  // Replaces one protocol parameter: fixed nonces and timestamps for known signatures.
  void SetAuthorizeParam(const std::string& name, const std::string& value);

 private:
  std::string m_consumerKey;
  std::string m_consumerSecret;
  std::string m_token;
  std::string m_tokenSecret;
  Params m_authorizeParams;
};

}  // namespace AbstractStorage
