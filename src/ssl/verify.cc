// Server verification: the hooks the engine instance calls during a handshake. OpenSSL builds
// and checks the chain (signatures, extensions, key usage, times against the daemon's clock),
// asking the trust-anchor lookup below for each issuer; every finding comes back through the
// verify callback of the store and is sorted into the error classes of the checks the connection
// asked for. A chain check that OpenSSL ends without a finding (it could not build or check the
// chain at all) counts as a fault of its own: nothing is accepted that was not checked. The host
// name (by OpenSSL's own matcher), weak signature algorithms and the user's verify callback are
// judged here.
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

#include "ssl/ssl_internal.h"

namespace {

// X509_check_ip_asc's answer for a text that is not an IPv4 or IPv6 address.
constexpr int kNotAnAddress = -2;

QuvSslEngineConn* EngineOfStore(X509_STORE_CTX* store) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  return ssl ? static_cast<QuvSslEngineConn*>(SSL_get_app_data(ssl)) : nullptr;
}

QuvSslVerifyRecord* RecordOfStore(X509_STORE_CTX* store) {
  QuvSslEngineConn* e = EngineOfStore(store);
  return e ? e->verify : nullptr;
}

bool IsTrustFault(int error) {
  switch (error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return true;
    default:
      return false;
  }
}

// Every finding of OpenSSL's check goes on; only those of the checks asked for count.
int CollectFault(int ok, X509_STORE_CTX* store) {
  if (ok) return 1;
  QuvSslVerifyRecord* v = RecordOfStore(store);
  if (v == nullptr) return 0;
  int error = X509_STORE_CTX_get_error(store);
  if (error == X509_V_ERR_OUT_OF_MEM) {
    if (v->lookupError == 0) v->lookupError = kQuvSslErrorNoMemory;
    return 0;
  }
  if (error == X509_V_ERR_STORE_LOOKUP) return 0;  // the lookup's own error is recorded
  if (error == X509_V_ERR_CERT_HAS_EXPIRED) {
    if (v->checks & kQuvSslOptionNotAfter) v->faults |= kQuvSslVerifyFlagExpired;
  } else if (error == X509_V_ERR_CERT_NOT_YET_VALID) {
    if (v->checks & kQuvSslOptionNotBefore) v->faults |= kQuvSslVerifyFlagNotYetValid;
  } else if (IsTrustFault(error)) {
    if (v->checks & kQuvSslOptionTrustedRoot) v->faults |= kQuvSslVerifyFlagNoTrustedRoot;
  } else {
    v->faults |= kQuvSslVerifyFlagOther;  // signature, usage, structure
  }
  return 1;
}

int32_t CodeOfFlags(uint32_t flags) {
  if (flags & kQuvSslVerifyFlagHostName) return kQuvSslErrorVerifyHostName;
  if (flags & kQuvSslVerifyFlagNoTrustedRoot) return kQuvSslErrorVerifyNoTrustedRoot;
  if (flags & kQuvSslVerifyFlagExpired) return kQuvSslErrorVerifyExpired;
  if (flags & kQuvSslVerifyFlagNotYetValid) return kQuvSslErrorVerifyNotYetValid;
  if (flags & kQuvSslVerifyFlagOther) return kQuvSslErrorVerify;
  return 0;
}

// The alert the server is sent when the chain is refused.
int AlertErrorOf(int32_t result) {
  switch (result) {
    case kQuvSslErrorVerifyHostName:
      return X509_V_ERR_HOSTNAME_MISMATCH;
    case kQuvSslErrorVerifyNoTrustedRoot:
      return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
    case kQuvSslErrorVerifyExpired:
      return X509_V_ERR_CERT_HAS_EXPIRED;
    case kQuvSslErrorVerifyNotYetValid:
      return X509_V_ERR_CERT_NOT_YET_VALID;
    default:
      return X509_V_ERR_APPLICATION_VERIFICATION;
  }
}

void DropAnchor(QuvSslVerifyRecord* v) {
  _quvSslCtxFree(v->ctxId, v->anchor);
  v->anchor = nullptr;
  v->anchorLength = 0;
}

// The user's callback with the examined certificates (DER copies in the pool) and the anchor.
int32_t CallUser(QuvSslVerifyRecord* v, STACK_OF(X509) * chain, int count) {
  int total = count + (v->anchor ? 1 : 0);
  size_t slots = size_t(std::max(total, 1));
  auto* blobs = static_cast<QuvSslBlob*>(_quvSslCtxZalloc(v->ctxId, slots * sizeof(QuvSslBlob)));
  auto* ptrs = static_cast<QuvSslBlob**>(_quvSslCtxZalloc(v->ctxId, slots * sizeof(QuvSslBlob*)));
  int32_t result = 0;
  if (blobs == nullptr || ptrs == nullptr) result = kQuvSslErrorNoMemory;
  for (int i = 0; result == 0 && i < count; ++i) {
    X509* cert = sk_X509_value(chain, i);
    int length = i2d_X509(cert, nullptr);
    auto* der =
        length > 0 ? static_cast<uint8_t*>(_quvSslCtxMalloc(v->ctxId, size_t(length))) : nullptr;
    if (der == nullptr) {
      result = kQuvSslErrorNoMemory;
      break;
    }
    uint8_t* p = der;
    i2d_X509(cert, &p);
    blobs[i] = {der, uint32_t(length)};
    ptrs[i] = &blobs[i];
  }
  if (result == 0) {
    if (v->anchor) {
      blobs[count] = {v->anchor, v->anchorLength};
      ptrs[count] = &blobs[count];
    }
    int answer = v->callback(v->ctxId, v->lastVerifyFlags, ptrs, total, v->callbackArg);
    result = answer < 0 ? answer : 0;
  }
  for (int i = 0; blobs && i < count; ++i) _quvSslCtxFree(v->ctxId, blobs[i].data);
  _quvSslCtxFree(v->ctxId, blobs);
  _quvSslCtxFree(v->ctxId, ptrs);
  return result;
}

// The verification proper; 0 accepts, a negative value fails the handshake with it.
int32_t Verify(QuvSslVerifyRecord* v, X509_STORE_CTX* store) {
  v->checks = v->options & (kQuvSslOptionHostName | kQuvSslOptionNotBefore | kQuvSslOptionNotAfter |
                            kQuvSslOptionTrustedRoot);
  v->faults = 0;
  v->lookupError = 0;
  v->chainCount = 0;
  DropAnchor(v);

  int64_t now = 0;
  if (int32_t rc = _quvSslPortNow(&now); rc != 0) return rc;
  X509_STORE_CTX_set_time(store, 0, time_t(now));
  // A trusted root need not be self-signed: the search ends at the first one found.
  X509_STORE_CTX_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  X509_STORE_CTX_set_verify_cb(store, CollectFault);
  // Its findings came through CollectFault; a failure that reported none is a fault all the same.
  int checked = X509_verify_cert(store);
  if (v->lookupError != 0) {
    DropAnchor(v);
    return v->lookupError;
  }
  if (checked <= 0 && v->faults == 0) v->faults |= kQuvSslVerifyFlagOther;
  if ((v->checks & kQuvSslOptionHostName) &&
      !_quvSslCertMatchesHost(X509_STORE_CTX_get0_cert(store), v->hostName))
    v->faults |= kQuvSslVerifyFlagHostName;
  v->lastVerifyFlags = v->faults;
  if (v->faults != 0) v->lastError = kQuvSslErrorVerify;

  // The certificates the trust-anchor search examined, in chain order from the server's.
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(store);
  int examined = std::min(
      {v->chainCount, X509_STORE_CTX_get_num_untrusted(store), chain ? sk_X509_num(chain) : 0});
  examined = std::max(examined, 0);
  for (int i = 0; i < examined; ++i) {
    if (_quvSslIsWeakSignature(sk_X509_value(chain, i))) {
      v->lastError = kQuvSslErrorVerify;
      v->lastVerifyFlags |= kQuvSslVerifyFlagOther;
    }
  }
  int32_t result = v->callback ? CallUser(v, chain, examined) : CodeOfFlags(v->lastVerifyFlags);
  DropAnchor(v);
  return result;
}

}  // namespace

bool _quvSslCertMatchesHost(X509* cert, const char* host) {
  if (cert == nullptr || host == nullptr || *host == '\0') return false;
  // An address is matched against the certificate's IP addresses only.
  int address = X509_check_ip_asc(cert, host, 0);
  if (address != kNotAnAddress) return address == 1;
  return X509_check_host(cert, host, 0, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
}

bool _quvSslIsWeakSignature(X509* cert) {
  // 1.2.840.113549.1.1.x (RSA under PKCS #1) and 1.3.14.3.2.29 (OIW sha1WithRSASignature).
  static const uint8_t kPkcs1[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01};
  static const uint8_t kOiwSha1Rsa[] = {0x2B, 0x0E, 0x03, 0x02, 0x1D};
  const X509_ALGOR* algorithm = nullptr;
  X509_get0_signature(nullptr, &algorithm, cert);
  const ASN1_OBJECT* oid = nullptr;
  X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
  if (oid == nullptr) return true;
  const unsigned char* der = OBJ_get0_data(oid);
  size_t length = OBJ_length(oid);
  if (der == nullptr) return true;
  if (length == sizeof kPkcs1 + 1 && std::memcmp(der, kPkcs1, sizeof kPkcs1) == 0) {
    uint8_t hash = der[sizeof kPkcs1];
    return hash == 2 || hash == 3 || hash == 4;  // MD2, MD4, MD5
  }
  return !(length == sizeof kOiwSha1Rsa && std::memcmp(der, kOiwSha1Rsa, length) == 0);
}

int externalCertChainVerify(X509_STORE_CTX* store, void*) {
  QuvSslVerifyRecord* v = RecordOfStore(store);
  if (v == nullptr) return 0;
  if ((v->options & kQuvSslOptionVerify) == 0) return 1;
  int32_t result = Verify(v, store);
  if (result >= 0) {
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  v->result = result;
  X509_STORE_CTX_set_error(store, AlertErrorOf(result));
  return 0;
}

int findCertificateInStore(X509** issuer, X509_STORE_CTX* store, X509* cert) {
  *issuer = nullptr;
  QuvSslVerifyRecord* v = RecordOfStore(store);
  if (v == nullptr || (v->checks & kQuvSslOptionTrustedRoot) == 0) return 0;
  if (v->lookupError != 0) return -1;
  // A search right after a found anchor looks beyond it and is not counted.
  if (v->anchor)
    DropAnchor(v);
  else
    ++v->chainCount;
  int32_t rc = verifyGetCertByDN(X509_get_issuer_name(cert), v, issuer);
  if (rc < 0) {
    v->lookupError = rc;
    return -1;
  }
  return *issuer ? 1 : 0;
}
