// The scheme, the host builders over the settings, and the error tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qon/common/auth/quv_qon_auth_token.h"
#include "qon/common/qon_result.h"
#include "qon/common/qon_settings_fixture.h"

namespace {

// Each test writes its own settings file under the fixture's root and reloads it, so the builders
// read the patterns that test gave.
class AuthHosts : public quvtest::QonSettingsTest {
 protected:
  void Settings(const std::string& lines) {
    root_.WriteFile("/etc/yolcore.conf", lines, 0600);
    platform::settings::Reload();
  }
  // The two old-host entries use one blank and two blanks respectively, which exercises the blank
  // skipping in the old-host lookup.
  void Defaults() {
    Settings(
        "qon_auth_host_pattern = auth.%s.quv.example:8443\n"
        "qon_ticket_host_pattern = ticket.%s.quv.example\n"
        "qon_commerce_host_pattern = shop-%s.quv.example\n"
        "qon_old_host_1 = legacy-a 192.0.2.10\n"
        "qon_old_host_2 = legacy-b  198.51.100.7\n");
  }
};

TEST_F(AuthHosts, SchemeFollowsTheEnvironmentName) {
  // "rc" keeps the new auth scheme but the old user-info scheme; "np" uses the new one for both.
  WriteEnv("rc");
  EXPECT_EQ(quvQonAuthTokenIsNewAuth(), 1);
  EXPECT_EQ(quvQonAuthTokenIsNewHulUserInfo(), 0);
  // Called before each new WriteEnv so that the following calls read the name just written.
  quvQonUtilResetEnvCacheForTest();
  WriteEnv("np");
  EXPECT_EQ(quvQonAuthTokenIsNewAuth(), 1);
  EXPECT_EQ(quvQonAuthTokenIsNewHulUserInfo(), 1);
  EXPECT_EQ(quvQonAuthTokenDisableSslCertIfNecessary(7), 0);
}

TEST_F(AuthHosts, NoEnvironmentNameMeansTheOldSchemeAndNoHost) {
  // An empty registry makes the environment read fail, and every call below must return that same
  // error, not a format or lookup error.
  WriteRegistry({});
  Defaults();
  char env[kQuvQonEnvBufferSize];
  int32_t read = quvQonUtilGetEnv(env);
  ASSERT_LT(read, 0);
  EXPECT_EQ(quvQonAuthTokenIsNewAuth(), 0);
  EXPECT_EQ(quvQonAuthTokenIsNewHulUserInfo(), 0);
  EXPECT_EQ(quvQonAuthTokenDisableSslCertIfNecessary(7), read);
  char host[128];
  EXPECT_EQ(quvQonAuthTokenGetFqdn(host, sizeof host), read);
  EXPECT_EQ(quvQonAuthTokenGetTicketFqdn(host, sizeof host), read);
  EXPECT_EQ(quvQonAuthTokenGetCommerceFqdn(host, sizeof host), read);
  EXPECT_EQ(quvQonAuthTokenGetIpAddress(host, sizeof host), read);
}

TEST_F(AuthHosts, BuildersReplaceTheMarkAsTextAndCutShortBuffers) {
  WriteEnv("np");
  Defaults();
  struct Case {
    int32_t (*build)(char*, uint32_t);
    std::string host;
  } cases[] = {{quvQonAuthTokenGetFqdn, "auth.np.quv.example:8443"},
               {quvQonAuthTokenGetTicketFqdn, "ticket.np.quv.example"},
               {quvQonAuthTokenGetCommerceFqdn, "shop-np.quv.example/commerce/api"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    char buffer[128];
    // Filling with 'x' first proves that the builder writes its own terminator.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(c.build(buffer, sizeof buffer), int32_t(c.host.size()));
    EXPECT_EQ(std::string(buffer), c.host);
    // 8 bytes: 6 characters and the terminator, the full length returned.
    char small[8];
    std::memset(small, 'x', sizeof small);
    // The full length is returned even though only six characters fit, so callers can detect the
    // cut by comparing the result with the size.
    EXPECT_EQ(c.build(small, sizeof small), int32_t(c.host.size()));
    EXPECT_EQ(std::string(small), c.host.substr(0, 6));
    EXPECT_EQ(small[7], '\0');
    EXPECT_EQ(c.build(nullptr, 8), QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(c.build(buffer, 0), QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
  }
}

// A missing setting and a pattern without "%s" both fail before anything is written.
TEST_F(AuthHosts, MissingOrMarklessSettingIsAFormatError) {
  WriteEnv("np");
  for (const char* lines : {"# none\n", "qon_auth_host_pattern = auth.quv.example\n"}) {
    Settings(lines);
    char buffer[128];
    EXPECT_EQ(quvQonAuthTokenGetFqdn(buffer, sizeof buffer), kQuvQonAuthErrorFormat) << lines;
  }
  // A "%" other than the mark is plain text, never a format.
  Settings("qon_auth_host_pattern = a%d%n.%s.b\n");
  char buffer[128];
  // 10 is the length of "a%d%n.np.b": only "%s" was replaced.
  EXPECT_EQ(quvQonAuthTokenGetFqdn(buffer, sizeof buffer), 10);
  EXPECT_STREQ(buffer, "a%d%n.np.b");
}

TEST_F(AuthHosts, OldHostTable) {
  Defaults();
  struct Case {
    const char* env;
    int32_t rc;
    const char* host;
  } cases[] = {{"rc", 0, "auth.rc.quv.example:8443"},
               {"legacy-a", 0, "192.0.2.10"},
               {"legacy-b", 0, "198.51.100.7"},
               {"legacy", kQuvQonAuthErrorUnknownOldHost, ""},
               {"np", kQuvQonAuthErrorUnknownOldHost, ""}};
  // Each case switches the environment name, including the "rc" name that reads the auth pattern
  // instead of the table.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env);
    quvQonUtilResetEnvCacheForTest();
    WriteEnv(c.env);
    char buffer[128];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(quvQonAuthTokenGetIpAddress(buffer, sizeof buffer), c.rc);
    EXPECT_STREQ(buffer, c.host);
  }
  // A host that does not fit whole is not handed out cut.
  char exact[11];
  // The environment is still "np" from the last case, so the lookup fails before the buffer size
  // matters.
  EXPECT_EQ(quvQonAuthTokenGetIpAddress(exact, sizeof exact), kQuvQonAuthErrorUnknownOldHost);
  quvQonUtilResetEnvCacheForTest();
  WriteEnv("legacy-a");
  EXPECT_EQ(quvQonAuthTokenGetIpAddress(exact, sizeof exact), 0);
  EXPECT_STREQ(exact, "192.0.2.10");
  EXPECT_EQ(quvQonAuthTokenGetIpAddress(exact, sizeof exact - 1),
            QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(exact[0], '\0');
}

TEST(AuthErrors, ServerErrorTexts) {
  const char* names[] = {"invalid_request",           "unauthorized_client", "access_denied",
                         "unsupported_response_type", "invalid_scope",       "server_error",
                         "temporarily_unavailable",   "invalid_client",      "invalid_grant",
                         "unsupported_grant_type"};
  for (int i = 0; i < 10; ++i) {
    // Each name maps to the next consecutive code in the table's order.
    EXPECT_EQ(quvQonAuthTokenParseServerError(names[i], 1536), int32_t(0x80552A01 + i)) << names[i];
  }
  struct Case {
    const char* text;
    int32_t code;
  } cases[] = {{"4098", 4098},
               {"abc", kQuvQonAuthErrorBadAnswer},
               {"0", kQuvQonAuthErrorBadAnswer},
               {"", kQuvQonAuthErrorBadAnswer},
               {"invalid_grants", kQuvQonAuthErrorBadAnswer},
               {"Invalid_Grant", kQuvQonAuthErrorBadAnswer},
               {"-2141902335", int32_t(0x80552A01)},
               {"99999999999999999999", 0x7FFFFFFF}};
  // Covers digits, junk, zero, empty text, near misses of a name, case differences, a negative
  // number and a value past 32 bits.
  for (const Case& c : cases) {
    EXPECT_EQ(quvQonAuthTokenParseServerError(c.text, 1536), c.code) << c.text;
  }
  EXPECT_EQ(quvQonAuthTokenParseServerError(nullptr, 1536), kQuvQonAuthErrorBadAnswer);
  // Compared over the length given only.
  EXPECT_EQ(quvQonAuthTokenParseServerError("invalid_grant!", 13), kQuvQonAuthServerInvalidGrant);
  // Only "4098" is parsed, since the fifth character is beyond the given length.
  EXPECT_EQ(quvQonAuthTokenParseServerError("40981", 4), 4098);
}

// Covers the status table, each server number, unlisted numbers, a negative number and non-server
// codes passing through.
TEST(AuthErrors, NativeErrorTable) {
  constexpr int32_t kServer = kQuvQonAuthServerError;
  struct Case {
    int64_t code, status, number, result;  // codes as written, taken as 32-bit
  } cases[] = {
      {kServer, 400, 0, 0x80552A17},
      {kServer, 401, 0, 0x80552A82},
      {kServer, 410, 0, 0x80552A80},
      {kServer, 500, 0, 0x80552A83},
      {kServer, 503, 0, 0x80552A81},
      {kServer, 404, 0, kQuvQonAuthErrorBadAnswer},
      {kServer, 200, 0, kQuvQonAuthErrorBadAnswer},
      {kServer, 400, 1, 0x80552A17},
      {kServer, 400, 20, 0x80552A10},
      {kServer, 400, 27, 0x80552A18},
      {kServer, 400, 28, 0x80552A11},
      {kServer, 400, 29, 0x80552A12},
      {kServer, 400, 100, 0x80552A19},
      {kServer, 400, 103, 0x80552A1A},
      {kServer, 400, 4097, 0x80552A13},
      {kServer, 400, 4098, 0x80552A14},
      {kServer, 400, 4099, 0x80552A15},
      {kServer, 400, 4100, 0x80552A16},
      {kServer, 400, 4157, 0x80552A83},
      {kServer, 400, 4158, 0x80552A83},
      {kServer, 400, 4162, 0x80552A1B},
      {kServer, 401, 4165, 0x80552A1C},
      {kServer, 400, 2, kServer},
      {kServer, 400, 4166, kServer},
      {kServer, 400, -5, -5},
      {int32_t(0x80552A09), 400, 0, int32_t(0x80552A09)},
      {int32_t(0x80559B01), 401, 4165, int32_t(0x80559B01)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quvQonAuthTokenGetNativeError(int32_t(c.code), int32_t(c.status), int32_t(c.number)),
              int32_t(c.result))
        << std::hex << c.code << " " << std::dec << c.status << " " << c.number;
  }
}

}  // namespace
