// The fixture the HTTP client's tests share: a temporary root with a settings registry that
// names system software 1.50 (so User-Agent texts are fixed), the network library, one context
// and an HTTP/1.1 template with the user agent "ua/1". With TLS, the root's built-in CA list
// holds the test root CA and the context is bound to a TLS context of its own.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/quv_kernel.h"
#include "core/quv_regmgr.h"
#include "core/regmgr_format.h"
#include "http/http_internal.h"
#include "http/quv_http.h"
#include "net/libnet/quv_net.h"
#include "platform/clock.h"
#include "ssl/ssl_test_support.h"
#include "tests/support/temp_root.h"
#include "tools/regwriter.h"

namespace httptest {

// n bytes of text that compresses well but not to nothing.
inline std::string Sample(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i * 7919 % 1000) + "\n";
  s.resize(n);
  return s;
}

// What became of one request: the send call's result, then (when it succeeded) the status, the
// header block, and the body read to its end (`end`: the read that stopped, 0 at the end).
struct Exchange {
  int32_t send = 1;
  int status = 0;
  std::string header;
  std::string body;
  int32_t end = 1;
};

// Sends req with body (one call) and reads what came back; the request stays the caller's.
inline Exchange Perform(int req, const std::string& body = "") {
  Exchange x;
  x.send = quvHttpSendRequest(req, body.empty() ? nullptr : body.data(), unsigned(body.size()));
  if (x.send != 0) return x;
  EXPECT_EQ(quvHttpGetStatusCode(req, &x.status), 0);
  char* all = nullptr;
  unsigned size = 0;
  if (quvHttpGetAllResponseHeaders(req, &all, &size) == 0) x.header.assign(all, size - 1);
  char buf[16384];
  int32_t n;
  while ((n = quvHttpReadData(req, buf, sizeof buf)) > 0) x.body.append(buf, size_t(n));
  x.end = n;
  return x;
}

class HttpContextTest : public ::testing::Test {
 protected:
  explicit HttpContextTest(unsigned poolSize = 256 * 1024, bool tls = false)
      : poolSize_(poolSize), tls_(tls) {}

  void SetUp() override {
    quvtools::RegImage image;
    image.entries.push_back(quvtools::IntEntry(kQuvRegKeySystemSwVersion, 0x01500000));
    std::string error;
    ASSERT_TRUE(quvtools::WriteRegistry(root_.Path(quv::regmgr::kRegistryPath), image, &error));
    ASSERT_EQ(quvKernelYolInit(), 0);
    ASSERT_EQ(quvNetInit(), 0);
    if (tls_) {
      ASSERT_TRUE(ssl_test::Certs().ok) << ssl_test::Certs().error;
      ssl_test::InstallCaList(root_, {{1, 0x01, "ca"}});
      sslCtx_ = quvSslInit(512 * 1024);
      ASSERT_GT(sslCtx_, 0);
    }
    ctx_ = quvHttpInit(netPool_, sslCtx_, poolSize_);
    ASSERT_GT(ctx_, 0);
    tmpl_ = quvHttpCreateTemplate(ctx_, "ua/1", kQuvHttpVersion11, 0);
    ASSERT_GT(tmpl_, 0);
  }
  void TearDown() override {
    platform::clock::Reset();
    EXPECT_EQ(quvHttpTerm(ctx_), 0);
    if (sslCtx_ > 0) {
      EXPECT_EQ(quvSslTerm(sslCtx_), 0);
    }
  }

  // The record behind an id, without keeping a reference (the test owns every object).
  template <typename T>
  T* Peek(int id) {
    QuvHttpObject* o = nullptr;
    if (_quvHttpGetObjectOnCtx(id, _quvHttpWhichId(id), &o) != 0) return nullptr;
    --o->refCount;
    return reinterpret_cast<T*>(o);
  }

  quvtest::TempRoot root_;
  unsigned poolSize_;
  bool tls_;
  int sslCtx_ = 0;
  int netPool_ = 0;  // a fixture that resolves names sets it before SetUp
  int ctx_ = 0;
  int tmpl_ = 0;
};

}  // namespace httptest
