// Chain checks that OpenSSL cannot finish. OpenSSL's allocations go through counting functions
// installed before its first one, and the library's call of X509_verify_cert through a probe of
// this program that forwards it; each allocation made while the check runs (its own, and those of
// the chain building, store lookups and checks under it) fails in turn, one per handshake against
// nginx serving a good chain. Some failures OpenSSL works around (a fingerprint it does without);
// others end the check, with a fault reported or without one. A check that did not end in
// success must refuse the server, every time; once no allocation failed, the handshake passes.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdlib>

#include "ssl/ssl_test_support.h"
#include "tests/support/peers.h"

namespace {

using CheckFunction = int (*)(X509_STORE_CTX*);

// OpenSSL's X509_verify_cert, and whether it runs on this thread.
CheckFunction g_check = nullptr;
thread_local bool t_inCheck = false;
// Allocations inside the check left before the one that fails; 0: none fails.
std::atomic<long> g_left{0};
std::atomic<long> g_failed{0};
std::atomic<int> g_checkResult{1};

bool Fails() {
  if (!t_inCheck || g_left.load() == 0) return false;
  if (--g_left != 0) return false;
  ++g_failed;
  return true;
}

void* Allocate(size_t size, const char*, int) {
  return Fails() ? nullptr : std::malloc(size);
}
void* Resize(void* block, size_t size, const char*, int) {
  return Fails() ? nullptr : std::realloc(block, size);
}
void Release(void* block, const char*, int) {
  std::free(block);
}

// Before every static initialiser, so before OpenSSL's first allocation.
__attribute__((constructor(101))) void InstallCounting() {
  if (CRYPTO_set_mem_functions(Allocate, Resize, Release) != 1) std::abort();
}

}  // namespace

// The library's call of the check comes here (this program's definition goes first) and on to
// OpenSSL's; the allocations on the way count, and the answer is kept.
extern "C" int X509_verify_cert(X509_STORE_CTX* store) {
  if (g_check == nullptr)
    g_check = reinterpret_cast<CheckFunction>(dlsym(RTLD_NEXT, "X509_verify_cert"));
  t_inCheck = true;
  int result = g_check(store);
  t_inCheck = false;
  g_checkResult = result;
  return result;
}

namespace {

class VerifyAllocationTest : public ssl_test::SslTest {};

TEST_F(VerifyAllocationTest, AChainCheckThatFailsInsideOpensslIsRefused) {
  ASSERT_NE(dlsym(RTLD_NEXT, "X509_verify_cert"), nullptr);
  quvtest::Peer web;
  const quvtest::TestCerts& certs = ssl_test::Certs();
  ASSERT_TRUE(web.StartNginx("", "", certs.Path("server-chain.pem"), certs.Path("server.key")))
      << web.why();
  constexpr long kMostAllocations = 5000;
  long count = 1;
  int unfinished = 0;  // checks that did not end in success
  for (; count < kMostAllocations; ++count) {
    int s = ssl_test::ConnectTcp(web.port());
    ASSERT_GE(s, 0);
    int id = quvSslCreateSslConnection(ctx_, s, "localhost");
    ASSERT_GT(id, 0);
    g_failed = 0;
    g_checkResult = 1;
    g_left = count;
    int32_t rc = quvSslConnect(id);
    g_left = 0;
    int32_t sslError = 0;
    unsigned flags = 0;
    EXPECT_EQ(quvSslGetSslError(id, &sslError, &flags), 0);
    quvSslClose(id);
    quvSslDeleteSslConnection(id);
    quvNetSocketClose(s);
    if (g_failed == 0) {
      // The whole check ran with every allocation served: the chain is good.
      EXPECT_EQ(g_checkResult, 1);
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(flags, 0u);
      break;
    }
    if (g_checkResult <= 0) {
      ++unfinished;
      // Refused with the fault found, or as out of memory.
      EXPECT_LT(rc, 0) << "allocation " << count << " ended the check, yet the server passed";
    }
    if (HasFailure()) break;
  }
  EXPECT_LT(count, kMostAllocations);
  EXPECT_GT(unfinished, 0) << "no failure ended the check";
}

}  // namespace
