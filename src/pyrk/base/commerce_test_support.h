// The scripted commerce server of the web API's tests, for any test that reaches it: the test's
// own network namespace, a scripted DNS server that resolves only the commerce host to
// 127.0.0.1, the test CA as the only trusted root, tests/support/commerce_server.py over TLS
// answering from testdata/commerce and the routes the test writes, the daemon's settings naming
// it, and the HTTP library and JSON started. No system proxy is set here: a test that links the
// proxy double sets its own. The registry (environment "np" under 0x3D9D276C,
// the user and the online account id) is the test's.
//
//   commercetest::CommerceServer server;
//   if (!server.Start(root_, &why)) GTEST_SKIP() << why;   // not root: no namespace
//   server.Route("GET /commerce/...", 200, "entitlement.json");
//   ... server.Requests() ...
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "json/json.h"
#include "json/parser.h"
#include "net/libnet/quv_net.h"
#include "platform/settings.h"
#include "pyrk/base/obr_http.h"
#include "ssl/ssl_test_support.h"
#include "tests/support/dns_server.h"
#include "tests/support/netctl_state.h"
#include "tests/support/netns.h"
#include "tests/support/peers.h"
#include "tests/support/temp_root.h"

namespace commercetest {

inline constexpr const char* kHost = "np-commerce.wild.example.test";
inline constexpr const char* kApi = "/commerce/api/v100/users/me";

// What the server was sent, one record a request.
struct Sent {
  std::string method, target, body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string Header(const std::string& name) const {
    for (const auto& h : headers) {
      if (h.first == name) return h.second;
    }
    return "(none)";
  }
};

class CommerceServer {
 public:
  ~CommerceServer() { Stop(); }

  // False with *why when the namespace cannot be made (not root: the caller skips); a failed
  // set-up as root fails the test.
  bool Start(const quvtest::TempRoot& root, std::string* why) {
    if (!ns_.Start(why)) return false;
    const quvtest::TestCerts& certs = quvtest::TestCertificates();
    EXPECT_TRUE(certs.ok) << certs.error;
    if (!certs.ok) return false;
    quv::Json::InitParameter param;
    param.allocator = &allocator_;
    EXPECT_EQ(json_.initialize(&param), 0);
    jsonStarted_ = true;

    ssl_test::InstallCaList(root, {{1, 0x01, "ca"}});
    EXPECT_TRUE(dns_.Start("127.0.0.2", false));
    dns_.OnUdp([](const quvtest::DnsRequest& q) {
      if (q.name != kHost || q.qtype != 1) {
        return std::vector<quvtest::Bytes>{quvtest::DnsReply(q, {}, 3)};
      }
      return std::vector<quvtest::Bytes>{
          quvtest::DnsReply(q, {{"", 1, 60, quvtest::DnsA("127.0.0.1")}})};
    });
    EXPECT_EQ(quvNetInit(), 0);
    QuvNetInAddr servers[2] = {};
    servers[0].s_addr = quvNetHtonl(0x7F000002);
    EXPECT_EQ(quvNetSetDnsInfoToKernel(servers, 0), 0);
    quvtest::SetNetCtlState(3);

    routes_ = root.Path("/routes.json");
    Routes("{}");
    if (!server_.StartPython(
            "commerce_server.py",
            {"--cert", certs.Path("wildcard-chain.pem"), "--key", certs.Path("wildcard.key"),
             "--fixtures", std::string(QUV_SOURCE_ROOT) + "/src/pyrk/base/testdata/commerce",
             "--routes", routes_})) {
      ADD_FAILURE() << server_.why();
      return false;
    }
    root.WriteFile(
        "/etc/yolcore.conf",
        "commerce_host_pattern = %s-commerce.wild.example.test:" + std::to_string(server_.port()) +
            "\n" + "twitter_app_key = k23456789012345678901Kx\n" +
            "twitter_app_secret = s2345678901234567890123456789012345678901S\n");
    platform::settings::Reload();
    EXPECT_EQ(obr::ObrHttp::init(-1, -1), 0);
    httpStarted_ = true;
    return true;
  }
  void Stop() {
    if (httpStarted_) obr::ObrHttp::term();
    httpStarted_ = false;
    server_.Stop();
    dns_.Stop();
    if (jsonStarted_) json_.terminate();
    jsonStarted_ = false;
    platform::settings::Reload();
  }

  int port() const { return server_.port(); }
  void Routes(const std::string& json) { std::ofstream(routes_) << json; }
  // One route: "<METHOD> <path>" answered with the fixture (or a body given as "=text").
  void Route(const std::string& key, int status, const std::string& fixture) {
    std::string value = fixture.rfind("=", 0) == 0 ? "\"body\": \"" + fixture.substr(1) + "\""
                                                   : "\"fixture\": \"" + fixture + "\"";
    Routes("{\"" + key + "\": {\"status\": " + std::to_string(status) + ", " + value + "}}");
  }
  std::vector<Sent> Requests() {
    std::vector<Sent> out;
    std::istringstream log(server_.Log());
    for (std::string line; std::getline(log, line);) {
      if (line.rfind("REQ ", 0) != 0) continue;
      quv::Json::Value v;
      EXPECT_EQ(quv::Json::Parser::parse(v, line.data() + 4, unsigned(line.size() - 4)), 0);
      Sent s{Str(v["method"]), Str(v["target"]), Str(v["body"]), {}};
      for (const quv::Json::Value& h : v["headers"].getArray()) {
        s.headers.push_back({Str(h[0]), Str(h[1])});
      }
      out.push_back(s);
    }
    return out;
  }
  std::string Log() const { return server_.Log(); }

 private:
  class MallocJson : public quv::Json::MemAllocator {
   public:
    void* allocate(unsigned size, void*) override { return std::malloc(size ? size : 1); }
    void deallocate(void* block, void*) override { std::free(block); }
  };
  static std::string Str(const quv::Json::Value& v) {
    return std::string(v.getString().data(), v.getString().size());
  }

  quvtest::NetNs ns_;
  MallocJson allocator_;
  quv::Json::Initializer json_;
  bool jsonStarted_ = false;
  quvtest::DnsServer dns_;
  quvtest::Peer server_;
  std::string routes_;
  bool httpStarted_ = false;
};

}  // namespace commercetest
