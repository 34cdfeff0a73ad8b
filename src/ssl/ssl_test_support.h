// Helpers of the TLS library's tests: a temporary device root with a CA list of test roots, the
// test certificates as blobs, and TCP sockets of the socket library to 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "net/libnet/quv_net.h"
#include "ssl/ca_list_format.h"
#include "ssl/quv_ssl.h"
#include "ssl/ssl_internal.h"
#include "tests/support/temp_root.h"
#include "tests/support/test_certs.h"
#include "tools/calist_writer.h"

namespace ssl_test {

inline const quvtest::TestCerts& Certs() {
  return quvtest::TestCertificates();
}

inline std::string Pem(const std::string& name) {
  return quvtest::ReadHostFile(Certs().Path(name));
}

// A blob over a text that the caller keeps alive.
inline QuvSslBlob Blob(const std::string& text) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())), uint32_t(text.size())};
}

// The certificate's DER, as the openssl tool writes it (asked once per file).
inline std::string Der(const std::string& name) {
  static std::map<std::string, std::string> cache;
  auto it = cache.find(name);
  if (it == cache.end())
    it = cache
             .emplace(name, quvtest::Capture("openssl x509 -outform DER -in '" +
                                             Certs().Path(name) + "'"))
             .first;
  return it->second;
}

struct ListCert {
  int group;
  uint32_t bit;
  std::string name;  // a test certificate
};

// Installs the built-in CA list of the current root.
inline void InstallCaList(const quvtest::TempRoot& root, const std::vector<ListCert>& certs) {
  std::vector<quvtools::CaListCert> list;
  for (const ListCert& c : certs) list.push_back({c.group, c.bit, Pem(c.name + ".pem")});
  std::string error;
  ASSERT_TRUE(quvtools::WriteCaList(root.Path(quv::ssl::kCaListPath),
                                    root.Path(quv::ssl::kCaTablePath), list, &error))
      << error;
}

// A socket of the socket library connected to 127.0.0.1:port; -1 on failure.
inline int ConnectTcp(uint16_t port) {
  int s = quvNetSocket("ssl_test", platform::net::kAfInet, platform::net::kSockStream, 0);
  if (s < 0) return -1;
  QuvNetSockaddrIn a{};
  a.length = sizeof a;
  a.family = platform::net::kAfInet;
  a.port = quvNetHtons(port);
  a.addr.s_addr = quvNetHtonl(0x7F000001);
  if (quvNetConnect(s, reinterpret_cast<const QuvNetSockaddr*>(&a), sizeof a) != 0) {
    quvNetSocketClose(s);
    return -1;
  }
  return s;
}

// A fresh root with the test CA as the built-in list's only certificate (group 1, bit 0x01), the
// socket library up, and one context.
class SslTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Certs().ok) << Certs().error;
    ASSERT_EQ(quvNetInit(), 0);
    InstallCaList(root_, {{1, 0x01, "ca"}});
    ctx_ = quvSslInit(kPoolSize);
    ASSERT_GT(ctx_, 0);
  }
  void TearDown() override {
    if (ctx_ > 0) {
      EXPECT_EQ(quvSslTerm(ctx_), 0);
    }
  }

  uint32_t InUse() {
    QuvSslPoolStats stats{};
    EXPECT_EQ(quvSslGetMemoryPoolStats(ctx_, &stats), 0);
    return stats.currentInuseSize;
  }

  // The record behind a connection id, without keeping a reference (the test owns it).
  static QuvSslConnection* Peek(int id) {
    QuvSslConnection* record = nullptr;
    if (_quvSslGetConn(&record, id) != 0) return nullptr;
    _quvSslDecrementConnRefOnCtx(record);
    return record;
  }

  static constexpr unsigned kPoolSize = 512 * 1024;
  quvtest::TempRoot root_;
  int ctx_ = 0;
};

}  // namespace ssl_test
