// libFuzzer target: the id token's payload reader and the server error texts of the account
// service. The first byte chooses: 0, the rest is an id token's text as given; 1, the rest is a
// payload's JSON, base64url-encoded between a header and a signature; 2, the rest is a server
// error text read over a length taken from the second byte. Every result must be one the reader
// documents.
#include <cstddef>
#include <cstdint>
#include <string>

#include "qon/common/auth/quv_qon_auth_token.h"
#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_base64.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

void IdToken(const std::string& text) {
  uint32_t id = 0xA5A5A5A5u;
  int32_t rc = quvQonAuthTokenParseIdToken(text.c_str(), &id);
  Check(rc == 0 || rc == QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT ||
        rc == QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY || rc == kQuvQonAuthErrorBadAnswer);
  if (rc != 0 && rc != kQuvQonAuthErrorBadAnswer) Check(id == 0xA5A5A5A5u);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      IdToken(rest);
      break;
    case 1: {
      std::string payload(rest.size() * 4 / 3 + 4, '\0');
      int32_t n = quvQonBase64UrlEncoder(reinterpret_cast<const uint8_t*>(rest.data()),
                                         payload.data(), uint32_t(rest.size()));
      payload.resize(size_t(n > 0 ? n : 0));
      IdToken("eyJhbGciOiJub25lIn0." + payload + ".c2ln");
      break;
    }
    default: {
      uint32_t length = rest.empty() ? 0 : uint8_t(rest[0]);
      std::string text = rest.empty() ? "" : rest.substr(1);
      int32_t rc = quvQonAuthTokenParseServerError(text.c_str(), length);
      Check(rc != 0);
      int32_t mapped = quvQonAuthTokenGetNativeError(kQuvQonAuthServerError, 400, rc);
      Check(mapped != 0);
      break;
    }
  }
  return 0;
}
