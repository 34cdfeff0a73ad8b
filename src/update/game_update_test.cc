// The game patch version check end to end: version files fetched from nginx over TLS by a host
// name that a scripted name server answers, the URL's HMAC segment checked against `openssl
// dgst`, the server's answers, certificate refusals, the handle's states, and the explicit proxy
// (tinyproxy with Basic authentication).
#include "update/game_update_fixture.h"

namespace {

using namespace game_update_test;
// Runs the version check end to end against local servers and checks the result, the packages, and
// what the web server and the name server saw. The fixture helpers Serve, Registry and Conf place
// files, registry entries and settings; RunCheck then runs a check against them, and Seen or
// SeenAtLeast read the server's request log. Registry and Conf stay in force for later steps of
// the same test, so the order of the steps matters. GameUpdateProxyTest adds a proxy with Basic
// authentication and a second web server in front of it.
TEST_F(GameUpdateTest, FetchesTheVersionFileAtItsHmacPath) {
  // The library's HMAC and openssl's agree on the message "ENV_TITLE".
  char hmac[quv::Updater::GameUpdate::kHmacHexSize] = {};
  // The buffer holds exactly 64 bytes with no terminator; with outSize 64, the check 2*i+2 <= 64
  // holds for all 32 digest bytes, so every digit is written.
  ASSERT_EQ(quv::Updater::GameUpdate::GameUpdateGetHmacSha256Str("np", kTitle, hmac, sizeof hmac),
            0);
  // The buffer has no terminator, so it is compared with an explicit length.
  ASSERT_EQ(std::string(hmac, sizeof hmac), OpensslHmac(kKey, "np_CUSA00001_00"));
  ASSERT_EQ(OpensslHmac(kKey, "np_CUSA00001_00").size(), 64u);

  Serve(FilePath("np", kTitle), kTwoPackages);
  Check c = RunCheck(Param(kTitle, "01.00"));
  ASSERT_EQ(c.init, 0);
  ASSERT_EQ(c.run, 0);
  EXPECT_EQ(c.result.kind, kQuvGameUpdateKindPatch);
  EXPECT_STREQ(c.result.version, "01.02");
  EXPECT_EQ(c.result.requiredSystemVersion, 16777216u);
  EXPECT_STREQ(c.result.tagName, "release");
  EXPECT_STREQ(c.result.title, "Patch 2");
  EXPECT_STREQ(c.result.changeInfoUrl, "http://info.example.test/2");
  EXPECT_EQ(c.result.packageCount, 2);
  EXPECT_EQ(c.result.flags, 0u);
  ASSERT_EQ(c.packages.size(), 2u);
  EXPECT_EQ(c.packages[0].size, 1000u);
  EXPECT_EQ(c.packages[0].sha1[0], 0xAA);
  EXPECT_STREQ(c.packages[0].manifestUrl, "http://cdn.example.test/01.01.json");
  EXPECT_EQ(c.packages[0].packageType, kQuvGameUpdatePkgIncremental);
  EXPECT_EQ(c.packages[1].size, 2000u);
  EXPECT_EQ(c.packages[1].sha1[0], 0x01);
  EXPECT_STREQ(c.packages[1].manifestUrl, "http://cdn.example.test/m2.json");
  EXPECT_EQ(c.packages[1].packageType, kQuvGameUpdatePkgCumulative);

  // One GET with nothing but the user agent: no Accept fields, no credentials.
  const std::vector<std::string> seen = SeenAtLeast(web_, 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].substr(0, seen[0].find('|')), FilePath("np", kTitle));
  // In the '|'-separated log line, the two fields before the user agent and the last two must be
  // "-".
  EXPECT_NE(seen[0].find("|-|-|DromGameUpdate/1.00 "), std::string::npos) << seen[0];
  EXPECT_EQ(seen[0].substr(seen[0].size() - 4), "|-|-") << seen[0];
  bool asked = false;
  // The environment replaces "%s" in the host pattern, so the name asked of the name server starts
  // with "np.".
  for (const auto& q : dns_.Requests()) asked |= q.name == "np.wild.example.test";
  EXPECT_TRUE(asked);

  // The request title id replaces the title id in the URL; a newer system software comes first.
  Serve(FilePath("np", "CUSA09999_00"),
        VersionFile(Package({.version = "01.01", .systemVer = "16777217"})));
  // The third argument is the request title id, and the URL path uses it in place of the title id.
  c = RunCheck(Param(kTitle, "", "CUSA09999_00"));
  ASSERT_EQ(c.run, 0);
  EXPECT_EQ(c.result.kind, kQuvGameUpdateKindNeedSystem);
  EXPECT_EQ(c.result.requiredSystemVersion, 16777217u);
  EXPECT_EQ(c.packages.size(), 1u);
  EXPECT_EQ(SeenAtLeast(web_, 2).size(), 2u);

  // Another key makes another path, which the server does not know.
  Conf(kOtherKey, "%s" + std::string(kDomain) + ":" + std::to_string(web_.port()));
  c = RunCheck(Param());
  EXPECT_EQ(c.run, 0);
  EXPECT_EQ(c.result.kind, kQuvGameUpdateKindNone);
  EXPECT_EQ(c.result.flags, kQuvGameUpdateFlagMandatory);
  const std::vector<std::string> all = Seen(web_);
  ASSERT_EQ(all.size(), 3u);
  // The fourth argument of FilePath is the key used for the HMAC segment of the path.
  EXPECT_EQ(all[2].substr(0, all[2].find('|')), FilePath("np", kTitle, false, kOtherKey));
}

TEST_F(GameUpdateTest, OnlyProdQaReadsTheFakeFinalizedFile) {
  struct Case {
    std::string env;
    int32_t fakeFinalized;  // -1: no setting
    bool fakeFile;
  };
  // Only prod-qa in either case with the value 1 reads the "-f" file; a missing setting or the
  // value 2 counts as not set, and "np" never reads the setting.
  const Case cases[] = {
      {"PROD-QA", 1, true},  {"prod-qa", 1, true}, {"prod-qa", -1, false},
      {"prod-qa", 2, false}, {"np", 1, false},
  };
  size_t requests = 0;
  for (const Case& c : cases) {
    // Both files are served with different versions, so the version in the result shows which file
    // was fetched.
    Serve(FilePath(c.env, kTitle, false), VersionFile(Package({.version = "01.01"})));
    Serve(FilePath(c.env, kTitle, true), VersionFile(Package({.version = "01.02"})));
    std::vector<quvtools::RegEntry> more;
    if (c.fakeFinalized >= 0) {
      more.push_back(quvtools::IntEntry(kQuvGameUpdateRegKeyFakeFinalized, c.fakeFinalized));
    }
    Registry(c.env, more);
    Check check = RunCheck(Param());
    ASSERT_EQ(check.run, 0) << c.env;
    EXPECT_STREQ(check.result.version, c.fakeFile ? "01.02" : "01.01") << c.env;
    // Each case adds exactly one request, and the last one must have the expected path.
    const std::string last = SeenAtLeast(web_, ++requests).back();
    EXPECT_EQ(last.substr(0, last.find('|')), FilePath(c.env, kTitle, c.fakeFile)) << c.env;
  }
}

TEST_F(GameUpdateTest, ServerAnswers) {
  // Bodies of 65,535 and 65,536 bytes: a version file padded with a comment.
  const std::string file = VersionFile(Package({.version = "01.01"}));
  auto padded = [&](size_t size) {
    const std::string open = "<!--", close = "-->";
    // The 'x' padding is size minus the file and the 7 comment characters, so the body is exactly
    // size bytes long.
    return file + open + std::string(size - file.size() - open.size() - close.size(), 'x') + close;
  };
  // 65,535 is one byte under kBodyMax and is parsed; 65,536 reaches it and is refused.
  Serve(FilePath("max", kTitle), padded(65535));
  Serve(FilePath("big", kTitle), padded(65536));
  Serve(FilePath("empty", kTitle), "");
  struct Case {
    std::string env;
    int32_t rc;
    int32_t kind;
    uint32_t flags;
  };
  // The expectations follow RunTransaction: the five no-patch statuses give 0, kind none and the
  // mandatory flag; any other non-200 answer fails with kQuvGameUpdateErrBadAnswer; an empty 200
  // body gives kind none with no flags.
  const Case cases[] = {
      {"s403", 0, kQuvGameUpdateKindNone, kQuvGameUpdateFlagMandatory},
      {"s404", 0, kQuvGameUpdateKindNone, kQuvGameUpdateFlagMandatory},
      {"s500", 0, kQuvGameUpdateKindNone, kQuvGameUpdateFlagMandatory},
      {"s501", 0, kQuvGameUpdateKindNone, kQuvGameUpdateFlagMandatory},
      {"s503", 0, kQuvGameUpdateKindNone, kQuvGameUpdateFlagMandatory},
      {"s400", kQuvGameUpdateErrBadAnswer, -1, 0},
      {"loop", kQuvGameUpdateErrBadAnswer, -1, 0},
      {"big", kQuvGameUpdateErrBadAnswer, -1, 0},
      {"max", 0, kQuvGameUpdateKindPatch, 0},
      {"empty", 0, kQuvGameUpdateKindNone, 0},
  };
  for (const Case& c : cases) {
    Registry(c.env);
    QuvGameUpdateResultInternal result{};
    // Starting from -1 shows that a failed run leaves the result untouched.
    result.kind = -1;
    QuvGameUpdateHandleInternal h{};
    ASSERT_EQ(Init(&h), 0) << c.env;
    EXPECT_EQ(quvGameUpdateRunInternal(&h, &result), c.rc) << c.env;
    EXPECT_EQ(result.kind, c.kind) << c.env;
    EXPECT_EQ(result.flags, c.flags) << c.env;
    QuvGameUpdatePkgInfo info{};
    EXPECT_EQ(quvGameUpdateGetPkgInfoInternal(&h, 0, &info),
              c.kind == kQuvGameUpdateKindPatch ? 0 : kQuvGameUpdateErrNoPackage)
        << c.env;
    EXPECT_EQ(quvGameUpdateTermInternal(&h), 0);
  }
}

// A body cut short fails the run. A chunked answer carries no length and reads as no patch.
TEST_F(GameUpdateTest, BodiesCutShortOrChunked) {
  const auto& certs = ssl_test::Certs();
  const std::string routes = root_.Path("/routes.json");
  root_.MakeDir("/fixtures");
  std::ofstream(routes) << "{}";
  quvtest::Peer scripted;
  ASSERT_TRUE(scripted.StartPython(
      "update_server.py", {"--fixtures", root_.Path("/fixtures"), "--routes", routes, "--cert",
                           certs.Path("wildcard-chain.pem"), "--key", certs.Path("wildcard.key")}))
      << scripted.why();
  Conf(kKey, "%s" + std::string(kDomain) + ":" + std::to_string(scripted.port()));
  const std::string body = kTwoPackages;
  // The cut falls at the second "<package", so the body ends just after the first complete
  // package.
  const size_t cut = body.find("<package", body.find("</package>"));
  std::ofstream(root_.Path("/fixtures/doc.xml"), std::ios::binary) << body;
  auto route = [&](const std::string& env, const std::string& option) {
    std::ofstream(routes) << "{\"" << FilePath(env, kTitle) << "\": {\"fixture\": \"doc.xml\""
                          << option << "}}";
  };
  route("cut", ", \"cut\": " + std::to_string(cut));
  Registry("cut");
  QuvGameUpdateHandleInternal h{};
  ASSERT_EQ(Init(&h), 0);
  QuvGameUpdateResultInternal r{};
  // The short body fails the run, and the handle still ends in state 4.
  EXPECT_EQ(quvGameUpdateRunInternal(&h, &r), kQuvHttpErrorBadResponse);
  EXPECT_EQ(ContextOf(&h)->state, 4);
  EXPECT_EQ(quvGameUpdateTermInternal(&h), 0);

  route("chunk", ", \"chunked\": true");
  Registry("chunk");
  // The chunked answer has no known length, so it is read as an empty body and gives kind none.
  Check c = RunCheck(Param());
  EXPECT_EQ(c.run, 0);
  EXPECT_EQ(c.result.kind, kQuvGameUpdateKindNone);
}

TEST_F(GameUpdateTest, CertificatesThatAreRefused) {
  Serve(FilePath("np", kTitle), kTwoPackages);
  // A certificate for another name.
  quvtest::Peer wrong;
  StartWeb(&wrong, "wronghost");
  Serve(FilePath("np", kTitle), kTwoPackages, &wrong);
  Conf(kKey, "%s" + std::string(kDomain) + ":" + std::to_string(wrong.port()));
  // The certificate was made for another name, so the host name check refuses it.
  EXPECT_EQ(RunCheck(Param()).run, kQuvSslErrorVerifyHostName);
  Conf(kKey, "%s" + std::string(kDomain) + ":" + std::to_string(web_.port()));
  // Roots the list does not trust, or trusts outside group 1.
  InstallCaList({{1, 0x01, "other-ca"}});
  EXPECT_EQ(RunCheck(Param()).run, kQuvSslErrorVerifyNoTrustedRoot);
  InstallCaList({{2, 0x01, "ca"}});
  EXPECT_EQ(RunCheck(Param()).run, kQuvSslErrorVerifyNoTrustedRoot);
  // With the root back in group 1 the same server is taken, until its certificate has expired.
  InstallCaList({{1, 0x01, "ca"}});
  EXPECT_EQ(RunCheck(Param()).result.kind, kQuvGameUpdateKindPatch);
  // Moving the realtime clock about 20 years forward (20 × 366 days in microseconds) makes the
  // validity time checks refuse the certificate.
  platform::clock::SetRealtimeUs(platform::clock::RealtimeUs() +
                                 int64_t(20) * 366 * 86400 * 1000000);
  EXPECT_EQ(RunCheck(Param()).run, kQuvSslErrorVerifyExpired);
  // Every refusal happens before a request is sent, so only the exchange at 867 reaches the
  // server.
  EXPECT_EQ(Seen(web_).size(), 1u) << "only the trusted exchange reached the server";
  EXPECT_TRUE(Seen(wrong).empty());
}

TEST_F(GameUpdateTest, TestSwitchAnswersWithoutTheServer) {
  // With the test switch set, the run answers by itself: no name is looked up and no request is
  // sent.
  Registry("np", {quvtools::IntEntry(kQuvGameUpdateRegKeyTestPatch, 1)});
  QuvGameUpdateHandleInternal h{};
  ASSERT_EQ(Init(&h), 0);
  QuvGameUpdateResultInternal r{};
  r.packageCount = 77;
  std::snprintf(r.title, sizeof r.title, "kept");
  ASSERT_EQ(quvGameUpdateRunInternal(&h, &r), 0);
  EXPECT_EQ(r.kind, kQuvGameUpdateKindPatch);
  EXPECT_STREQ(r.version, "00.00");
  EXPECT_EQ(r.flags, 0x12u);
  // Fields the switch does not set keep the caller's values.
  EXPECT_EQ(r.packageCount, 77);
  EXPECT_STREQ(r.title, "kept");
  QuvGameUpdatePkgInfo info{};
  EXPECT_EQ(quvGameUpdateGetPkgInfoInternal(&h, 0, &info), kQuvGameUpdateErrNoPackage);
  EXPECT_EQ(quvGameUpdateTermInternal(&h), 0);
  EXPECT_TRUE(Seen(web_).empty());
  EXPECT_EQ(dns_.Count(), 0u);
}

TEST_F(GameUpdateTest, HandleStates) {
  Serve(FilePath("np", kTitle), kTwoPackages);
  QuvGameUpdateHandleInternal empty{};
  QuvGameUpdateResultInternal r{};
  QuvGameUpdatePkgInfo info{};
  EXPECT_EQ(quvGameUpdateRunInternal(&empty, &r), kQuvGameUpdateErrNoContext);
  EXPECT_EQ(quvGameUpdateGetPkgInfoInternal(&empty, 0, &info), kQuvGameUpdateErrNoContext);
  EXPECT_EQ(quvGameUpdateAbortInternal(&empty), kQuvGameUpdateErrNoContext);
  EXPECT_EQ(quvGameUpdateTermInternal(&empty), kQuvGameUpdateErrNoContext);
  EXPECT_EQ(quvGameUpdateRunInternal(nullptr, &r), kQuvGameUpdateErrInvalidArg);
  EXPECT_EQ(quvGameUpdateRunInternal(&empty, nullptr), kQuvGameUpdateErrInvalidArg);
  EXPECT_EQ(quvGameUpdateGetPkgInfoInternal(nullptr, 0, &info), kQuvGameUpdateErrInvalidArg);
  EXPECT_EQ(quvGameUpdateGetPkgInfoInternal(&empty, 0, nullptr), kQuvGameUpdateErrInvalidArg);
  EXPECT_EQ(quvGameUpdateAbortInternal(nullptr), kQuvGameUpdateErrInvalidArg);
  EXPECT_EQ(quvGameUpdateTermInternal(nullptr), kQuvGameUpdateErrInvalidArg);
  EXPECT_EQ(quvGameUpdateInitInternal(nullptr, &empty), kQuvGameUpdateErrInvalidArg);

  QuvGameUpdateHandleInternal h{};
  ASSERT_EQ(Init(&h), 0);
  EXPECT_EQ(ContextOf(&h)->state, 1);
  EXPECT_EQ(quvGameUpdateGetPkgInfoInternal(&h, 0, &info), kQuvGameUpdateErrNoPackage);
  EXPECT_EQ(quvGameUpdateAbortInternal(&h), 0) << "nothing to abort";
  ASSERT_EQ(quvGameUpdateRunInternal(&h, &r), 0);
  EXPECT_EQ(ContextOf(&h)->state, 4);
  // Index 1 is the second of the two packages, while 2 and -1 are out of range.
  EXPECT_EQ(quvGameUpdateGetPkgInfoInternal(&h, 1, &info), 0);
  EXPECT_EQ(quvGameUpdateGetPkgInfoInternal(&h, 2, &info), kQuvGameUpdateErrNoPackage);
  EXPECT_EQ(quvGameUpdateGetPkgInfoInternal(&h, -1, &info), kQuvGameUpdateErrNoPackage);
  // A second run answers 0 and leaves the answer as it was.
  QuvGameUpdateResultInternal again{};
  again.kind = 9;
  // The second run returns 0 without sending anything, as the single logged request shows.
  EXPECT_EQ(quvGameUpdateRunInternal(&h, &again), 0);
  EXPECT_EQ(again.kind, 9);
  EXPECT_EQ(Seen(web_).size(), 1u);
  EXPECT_EQ(quvGameUpdateTermInternal(&h), 0);
  // The first term releases the context, so a second term finds none.
  EXPECT_EQ(quvGameUpdateTermInternal(&h), kQuvGameUpdateErrNoContext);
}

TEST_F(GameUpdateTest, InitRefusesWhatCannotMakeASafeRequest) {
  struct Case {
    const char* what;
    QuvGameUpdateInitParamInternal param;
    int32_t rc;
  };
  QuvGameUpdateInitParamInternal reserved = Param();
  reserved.reserved = 1;
  QuvGameUpdateInitParamInternal noAlloc = Param();
  noAlloc.allocate = nullptr;
  QuvGameUpdateInitParamInternal unterminated = Param();
  std::memset(unterminated.titleId, 'A', sizeof unterminated.titleId);
  const Case cases[] = {
      {"a title id that climbs", Param("../x"), kQuvGameUpdateErrInvalidArg},
      {"a request title id with a slash", Param(kTitle, "", "CUSA/0001"),
       kQuvGameUpdateErrInvalidArg},
      {"an empty title id", Param(""), kQuvGameUpdateErrInvalidArg},
      {"an unterminated title id", unterminated, kQuvGameUpdateErrInvalidArg},
      {"version 1.2", Param(kTitle, "1.2"), kQuvGameUpdateErrInvalidArg},
      {"reserved word", reserved, kQuvGameUpdateErrInvalidArg},
      {"no allocation function", noAlloc, kQuvGameUpdateErrInvalidArg},
  };
  for (const Case& c : cases) {
    // The handle starts with non-null pointers, so the checks below prove that a failed init sets
    // them to null.
    QuvGameUpdateHandleInternal h{&h, &h, &h};
    EXPECT_EQ(quvGameUpdateInitInternal(&c.param, &h), c.rc) << c.what;
    EXPECT_EQ(h.context, nullptr) << c.what;
    EXPECT_EQ(h.http, nullptr) << c.what;
  }
  // Settings: the environment's name, the key and the host. The URL is "https://", the host
  // (here N letters and ".np"), "/plo/np/", the title, "/", 64 digits, "/", the title and
  // "-ver.xml": 117 + N characters.
  constexpr size_t kHostFor256 = 256 - 117;
  const std::string host = "%s" + std::string(kDomain) + ":" + std::to_string(web_.port());
  struct SettingCase {
    const char* what;
    std::string env, key, pattern;
    int32_t rc;
  };
  // With no environment, init returns the registry's own error unchanged.
  const SettingCase settings[] = {
      {"no environment", "", kKey, host, kRegNoSuchKey},
      {"an environment with a slash", "n/p", kKey, host, kQuvGameUpdateErrInvalidArg},
      {"an environment with a dot", "n.p", kKey, host, kQuvGameUpdateErrInvalidArg},
      {"no key", "np", "", host, kQuvGameUpdateErrInvalidArg},
      {"a short key", "np", std::string(kKey).substr(2), host, kQuvGameUpdateErrInvalidArg},
      {"a key that is not hexadecimal", "np", "x" + std::string(kKey).substr(1), host,
       kQuvGameUpdateErrInvalidArg},
      {"no host", "np", kKey, "", kQuvGameUpdateErrInvalidArg},
      {"a URL of 256 characters", "np", kKey, std::string(kHostFor256, 'h') + ".%s",
       kQuvGameUpdateErrInvalidArg},
  };
  for (const SettingCase& c : settings) {
    Registry(c.env);
    Conf(c.key, c.pattern);
    QuvGameUpdateHandleInternal h{};
    EXPECT_EQ(Init(&h), c.rc) << c.what;
    EXPECT_EQ(h.context, nullptr) << c.what;
  }
  // One character less fits.
  Registry("np");
  // 138 'h' plus ".np" make a 141-character host, so the URL is 117 + 138 = 255 characters and
  // fits with its terminator.
  Conf(kKey, std::string(kHostFor256 - 1, 'h') + ".%s");
  QuvGameUpdateHandleInternal h{};
  EXPECT_EQ(Init(&h), 0);
  EXPECT_EQ(quvGameUpdateTermInternal(&h), 0);
  // Init only builds the request, so nothing is sent and no name is looked up.
  EXPECT_TRUE(Seen(web_).empty()) << "nothing was sent";
  EXPECT_EQ(dns_.Count(), 0u);
}

// The explicit proxy of the registry, and a server that asks for credentials.
class GameUpdateProxyTest : public GameUpdateTest {
 protected:
  void SetUp() override {
    GameUpdateTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The proxy resolves the server's name itself: "localhost", with the certificate for it.
    StartWeb(&local_, "server",
             "location /plo/localhost/AUTH00001_00/ { auth_basic \"gp\"; "
             "auth_basic_user_file users; }\n");
    // The users file backs the auth_basic location, so only the AUTH00001_00 path asks for
    // credentials.
    local_.WriteFile("users", "gpuser:{PLAIN}gpsecret\n");
    ASSERT_TRUE(proxy_.StartTinyproxy("BasicAuth gpuser gpsecret")) << proxy_.why();
    // With env "localhost" the host becomes "localhost:port", and the proxy resolves it.
    Conf(kKey, "%s:" + std::to_string(local_.port()));
    Serve(FilePath("localhost", kTitle), kTwoPackages, &local_);
    Serve(FilePath("localhost", "AUTH00001_00"), kTwoPackages, &local_);
  }
  // Writes the five registry entries SetExplicitProxy reads, with env "localhost".
  void Proxy(int32_t port, const std::string& password = "gpsecret") {
    Registry("localhost", {quvtools::IntEntry(kQuvGameUpdateRegKeyProxyFlag, 1),
                           quvtools::StrEntry(kQuvGameUpdateRegKeyProxyServer, "127.0.0.1"),
                           quvtools::IntEntry(kQuvGameUpdateRegKeyProxyPort, port),
                           quvtools::StrEntry(kQuvGameUpdateRegKeyProxyUser, "gpuser"),
                           quvtools::StrEntry(kQuvGameUpdateRegKeyProxyPassword, password)});
  }
  // Counts the CONNECT lines in the proxy's log that target the local server's port.
  size_t Tunnels() const {
    std::istringstream log(quvtest::ReadHostFile(proxy_.dir() + "/tinyproxy.log"));
    size_t n = 0;
    for (std::string line; std::getline(log, line);) {
      n += line.find("CONNECT localhost:" + std::to_string(local_.port())) != std::string::npos;
    }
    return n;
  }

  quvtest::Peer local_;
  quvtest::Peer proxy_;
};

TEST_F(GameUpdateProxyTest, ProxyCredentialsGoOnlyToTheProxy) {
  Proxy(proxy_.port());
  // The credentials are wiped before their block is given back.
  QuvGameUpdateInitParamInternal scanned = Param();
  scanned.allocate = AllocateCounted;
  scanned.release = ReleaseScanned;
  g_secretsFreed = 0;
  Check c = RunCheck(scanned);
  // A count of 0 means no block given back still held the credentials.
  EXPECT_EQ(g_secretsFreed.load(), 0);
  ASSERT_EQ(c.run, 0);
  EXPECT_EQ(c.result.kind, kQuvGameUpdateKindPatch);
  EXPECT_GE(Tunnels(), 1u);
  // A wrong password: the proxy refuses the tunnel.
  const size_t tunnels = Tunnels();
  Proxy(proxy_.port(), "wrong");
  // The proxy refuses the tunnel, so the run fails before anything reaches the server.
  EXPECT_LT(RunCheck(Param()).run, 0);
  // The server asks for credentials: none are given, and the run fails.
  Proxy(proxy_.port());
  // The callback gives no credentials to a server, so the server's refusal is a non-200 status
  // that is not a no-patch one.
  EXPECT_EQ(RunCheck(Param("AUTH00001_00")).run, kQuvGameUpdateErrBadAnswer);
  const std::vector<std::string> seen = Seen(local_);
  // Only the first check and the AUTH check reached the server; the wrong-password run did not.
  ASSERT_EQ(seen.size(), 2u);
  for (const std::string& line : seen) {
    EXPECT_NE(line.find("|-|-|DromGameUpdate"), std::string::npos) << line;
  }
  EXPECT_GT(Tunnels(), tunnels);
}

TEST_F(GameUpdateProxyTest, PortsOutOfRangeMeanNoProxy) {
  // None of these ports is in the range 1 to 65535, so no proxy is set and each check connects
  // directly.
  for (int32_t port : {0, 65536, -1}) {
    Proxy(port);
    const size_t tunnels = Tunnels();
    Check c = RunCheck(Param());
    ASSERT_EQ(c.run, 0) << port;
    EXPECT_EQ(c.result.kind, kQuvGameUpdateKindPatch) << port;
    EXPECT_EQ(Tunnels(), tunnels) << port;
  }
  // The three direct checks are the only requests the local server sees.
  EXPECT_EQ(Seen(local_).size(), 3u);
}

}  // namespace
