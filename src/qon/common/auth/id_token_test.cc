// The id token's issuer-environment number, read from its payload (base64url JSON between the
// first and the second dot). Payloads are encoded here with Python's base64 module's alphabet.
#include <gtest/gtest.h>

#include <string>

#include "qon/common/auth/quv_qon_auth_token.h"
#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_base64.h"

namespace {

std::string Url64(const std::string& bytes) {
  std::string out(bytes.size() * 4 / 3 + 4, '\0');
  int32_t n = quvQonBase64UrlEncoder(reinterpret_cast<const uint8_t*>(bytes.data()), out.data(),
                                     uint32_t(bytes.size()));
  out.resize(size_t(n));
  return out;
}

TEST(IdToken, PayloadBetweenTheFirstTwoDots) {
  // {"env_iss_id":256} as python3's base64.urlsafe_b64encode writes it.
  EXPECT_EQ(Url64(R"({"env_iss_id":256})"), "eyJlbnZfaXNzX2lkIjoyNTZ9");
  struct Case {
    std::string token;
    int32_t rc;
    uint32_t id;
  } cases[] = {
      {"eyJhbGciOiJub25lIn0.eyJlbnZfaXNzX2lkIjoyNTZ9.c2ln", 0, 256},
      {"h.eyJlbnZfaXNzX2lkIjoyNTZ9", 0, 256},  // no signature part
      {"h." + Url64(R"({"iss":"x","ENV_ISS_ID":"4294967295","env":1})") + ".s", 0, 4294967295u},
      // Only the middle part counts: the header and the signature carry other numbers.
      {Url64(R"({"env_iss_id":1})") + "." + Url64(R"({"env_iss_id":2})") + "." +
           Url64(R"({"env_iss_id":3})"),
       0, 2},
      {"h." + Url64(R"({"nested":{"env_iss_id":9}})") + ".s", kQuvQonAuthErrorBadAnswer, 7},
      {"h." + Url64(R"({"iss":"x"})") + ".s", kQuvQonAuthErrorBadAnswer, 7},
      {"no-dots-at-all", QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT, 7},
      {"h..s", QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT, 7},
      {"h.eyJlbnZfaXNzX2lkIjoyNTZ9..s", QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT, 7},
      {"h.eyJlbnZfaXNzX2lkIjoyNTZ9.s.t", 0, 256},            // the scan ends after the second dot
      {"h.e.s", QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT, 7},  // one character decodes to nothing
      {"h.eyJl*nZf.s", QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT, 7},
      {"h." + std::string(1535, 'A') + ".s", kQuvQonAuthErrorBadAnswer, 7},  // zero bytes
      {"h." + std::string(1536, 'A') + ".s", QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY, 7},
      {"h." + std::string(5000, 'A'), QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token.substr(0, 80));
    uint32_t id = 7;
    EXPECT_EQ(quvQonAuthTokenParseIdToken(c.token.c_str(), &id), c.rc);
    EXPECT_EQ(id, c.id);
  }
  EXPECT_EQ(quvQonAuthTokenParseIdToken(cases[0].token.c_str(), nullptr), 0);
  EXPECT_EQ(quvQonAuthTokenParseIdToken(nullptr, nullptr), QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
}

TEST(IdToken, LongestPayloadThatFits) {
  // 1,535 characters decode to 1,151 bytes: a JSON object padded with blanks.
  std::string json = R"({"env_iss_id":77)" + std::string(1151 - 17, ' ') + "}";
  ASSERT_EQ(json.size(), 1151u);
  std::string payload = Url64(json);
  ASSERT_EQ(payload.size(), 1535u);
  uint32_t id = 0;
  EXPECT_EQ(quvQonAuthTokenParseIdToken(("h." + payload + ".s").c_str(), &id), 0);
  EXPECT_EQ(id, 77u);
}

}  // namespace
