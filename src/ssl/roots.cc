// What a context trusts and presents: the roots the user loaded, the client identity, the
// sequence of trusted roots that the trust-anchor search and the CA list walk (loaded roots, then
// the built-in list), and the public load, unload and CA list calls.
#include <openssl/pem.h>

#include <cstring>

#include "core/quv_kernel.h"
#include "ssl/ca_list_format.h"
#include "ssl/ssl_internal.h"

namespace {

// The root list and the client identity of a slot, under their locks, whatever the slot's
// state (the context's end empties them after marking it busy).
void FlushRoots(QuvSslCtx* ctx) {
  QuvSslLockGuard guard(&ctx->rootLock);
  for (QuvSslRootNode* node = ctx->roots; node;) {
    QuvSslRootNode* next = node->next;
    _quvSslCtxFree(ctx->id, node->der);
    _quvSslCtxFree(ctx->id, node);
    node = next;
  }
  ctx->roots = nullptr;
}

void FreeIdentity(int ctxId, QuvSslClientIdentity* identity) {
  if (identity == nullptr) return;
  _quvSslCtxFree(ctxId, identity->cert);
  _quvSslCtxFreeSecret(ctxId, identity->key, identity->keyLength);
  _quvSslCtxFree(ctxId, identity);
}

void FlushClient(QuvSslCtx* ctx) {
  QuvSslLockGuard guard(&ctx->clientLock);
  FreeIdentity(ctx->id, ctx->client);
  ctx->client = nullptr;
}

// Replaces the certificate or the key of the identity (made when missing). Running out of memory
// drops the whole identity.
int32_t SetIdentityPart(int ctxId, const uint8_t* data, uint32_t length, bool key) {
  QuvSslClientIdentity** identity;
  if (int32_t rc = _quvSslCtxGetClietCertAndLock(ctxId, &identity); rc != 0) return rc;
  int32_t rc = 0;
  if (*identity == nullptr)
    *identity =
        static_cast<QuvSslClientIdentity*>(_quvSslCtxZalloc(ctxId, sizeof(QuvSslClientIdentity)));
  uint8_t* copy = *identity ? _quvSslCtxMemdup(ctxId, data, length) : nullptr;
  if (copy == nullptr) {
    FreeIdentity(ctxId, *identity);
    *identity = nullptr;
    rc = kQuvSslErrorNoMemory;
  } else if (key) {
    _quvSslCtxFreeSecret(ctxId, (*identity)->key, (*identity)->keyLength);
    (*identity)->key = copy;
    (*identity)->keyLength = length;
  } else {
    _quvSslCtxFree(ctxId, (*identity)->cert);
    (*identity)->cert = copy;
    (*identity)->certLength = length;
  }
  _quvSslCtxClietCertUnlock(ctxId);
  return rc;
}

int32_t GetIdentityPart(int ctxId, void* buffer, uint32_t size, uint32_t* length, bool key) {
  QuvSslClientIdentity** identity;
  if (int32_t rc = _quvSslCtxGetClietCertAndLock(ctxId, &identity); rc != 0) return rc;
  int32_t rc = kQuvSslErrorNoCertificate;
  const uint8_t* data = nullptr;
  uint32_t n = 0;
  if (*identity) {
    data = key ? (*identity)->key : (*identity)->cert;
    n = key ? (*identity)->keyLength : (*identity)->certLength;
  }
  if (data != nullptr) {
    *length = n;
    if (buffer != nullptr && size >= n) std::memcpy(buffer, data, n);
    rc = 0;
  }
  _quvSslCtxClietCertUnlock(ctxId);
  return rc;
}

// A PEM blob as a NUL-terminated pool copy converted to DER.
int32_t BlobToDer(int ctxId, const QuvSslBlob* blob, uint8_t** der, uint32_t* length) {
  if (blob == nullptr || blob->data == nullptr || blob->size == 0) return kQuvSslErrorPemConversion;
  auto* text = static_cast<char*>(_quvSslCtxMalloc(ctxId, size_t(blob->size) + 1));
  if (text == nullptr) return kQuvSslErrorNoMemory;
  std::memcpy(text, blob->data, blob->size);
  text[blob->size] = '\0';
  int32_t rc = _quvSslPemToPoolDer(ctxId, text, der, length);
  _quvSslCtxFree(ctxId, text);
  if (rc != 0) return rc;
  // A text whose body is no certificate would make every later trust-anchor search fail.
  const unsigned char* p = *der;
  X509* cert = d2i_X509(nullptr, &p, long(*length));
  bool whole = cert != nullptr && p == *der + *length;
  X509_free(cert);
  if (!whole) {
    _quvSslCtxFree(ctxId, *der);
    *der = nullptr;
    return kQuvSslErrorPemConversion;
  }
  return 0;
}

// The built-in list's next certificate for the sequence: a pool blob, none at the end. Groups
// are walked in order (only group 1 with option 0x100), each group's bits from 0x01 upwards.
int32_t NextBuiltIn(int ctxId, uint32_t options, QuvSslSequenceState* state, QuvSslBlob* blob) {
  const bool group1Only = (options & kQuvSslOptionGroup1Only) != 0;
  if (!state->tableRead) {
    // A system without a built-in list has no built-in roots: the search has looked at every
    // root there is, and the verification reports what it found (no trusted root, say) rather
    // than the list's absence. A list that is there but cannot be read still fails the search.
    int32_t rc = _quvSslCaListPresentBits(state->present);
    if (rc == kQuvKernelErrorNoent) {
      for (uint32_t& bits : state->present) bits = 0;
    } else if (rc != 0) {
      return rc;
    }
    state->tableRead = true;
  }
  for (;;) {
    if (state->group == 0 || state->groupEnded) {
      if (state->groupEnded && (group1Only || state->group >= quv::ssl::kCaGroupMax)) return 0;
      state->group = group1Only ? 1 : state->group + 1;
      state->mask = 0;
      state->groupEnded = false;
    }
    // The next bit of the group that names a certificate; a group without one is passed over.
    uint32_t above = state->mask == 0 ? ~0u : ~((state->mask << 1) - 1);
    uint32_t rest = state->present[state->group] & above;
    if (rest == 0) {
      state->groupEnded = true;
      continue;
    }
    state->mask = rest & (~rest + 1);
    int used = 0;
    int32_t rc =
        _quvSslLoadCertFromFlash(state->group, int(state->mask), nullptr, nullptr, 0, &used);
    if (rc < 0) return rc;
    if (rc == 0) continue;  // the table changed under the search
    auto* text = static_cast<char*>(_quvSslCtxMalloc(ctxId, size_t(used)));
    if (text == nullptr) return kQuvSslErrorNoMemory;
    QuvSslPemNode* list = nullptr;
    rc = _quvSslLoadCertFromFlash(state->group, int(state->mask), &list, text, used, &used);
    if (rc >= 0 && (rc != 1 || list == nullptr)) rc = kQuvSslErrorInconsistent;
    if (rc >= 0) {
      rc = _quvSslPemToPoolDer(ctxId, list->text, &blob->data, &blob->size);
      if (rc < 0 && rc != kQuvSslErrorNoMemory) rc = kQuvSslErrorInconsistent;
    }
    _quvSslCtxFree(ctxId, text);
    return rc < 0 ? rc : 0;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Loaded roots and the client identity.

int32_t _quvSslAddRootCACert(int ctxId, const uint8_t* der, uint32_t length) {
  auto* node = static_cast<QuvSslRootNode*>(_quvSslCtxZalloc(ctxId, sizeof(QuvSslRootNode)));
  uint8_t* copy = node ? _quvSslCtxMemdup(ctxId, der, length) : nullptr;
  if (copy == nullptr) {
    _quvSslCtxFree(ctxId, node);
    return kQuvSslErrorNoMemory;
  }
  node->der = copy;
  node->length = length;
  QuvSslRootNode** head;
  if (int32_t rc = _quvSslCtxGetRootCAListTopAndLock(ctxId, &head); rc != 0) {
    _quvSslCtxFree(ctxId, copy);
    _quvSslCtxFree(ctxId, node);
    return rc;
  }
  QuvSslRootNode** tail = head;
  while (*tail) tail = &(*tail)->next;
  *tail = node;
  _quvSslCtxRootCAListUnlock(ctxId);
  return 0;
}

int32_t _quvSslAddClientCert(int ctxId, const uint8_t* der, uint32_t length) {
  return SetIdentityPart(ctxId, der, length, false);
}

int32_t _quvSslAddPrivKey(int ctxId, const uint8_t* text, uint32_t length) {
  return SetIdentityPart(ctxId, text, length, true);
}

int32_t _quvSslGetLoadedRootCACert(int ctxId, int index, void* buffer, uint32_t size,
                                   uint32_t* length) {
  QuvSslRootNode** head;
  if (int32_t rc = _quvSslCtxGetRootCAListTopAndLock(ctxId, &head); rc != 0) return rc;
  QuvSslRootNode* node = index < 0 ? nullptr : *head;
  for (int i = 0; node && i < index; ++i) node = node->next;
  int32_t rc = kQuvSslErrorBadId;
  if (node) {
    *length = node->length;
    if (buffer != nullptr && size >= node->length) std::memcpy(buffer, node->der, node->length);
    rc = 0;
  }
  _quvSslCtxRootCAListUnlock(ctxId);
  return rc;
}

int32_t _quvSslGetLoadedClientCert(int ctxId, void* buffer, uint32_t size, uint32_t* length) {
  return GetIdentityPart(ctxId, buffer, size, length, false);
}

int32_t _quvSslGetLoadedPrivKey(int ctxId, void* buffer, uint32_t size, uint32_t* length) {
  return GetIdentityPart(ctxId, buffer, size, length, true);
}

void _quvSslFlushRootCACert(int ctxId) {
  if (QuvSslCtx* ctx = _quvSslCtxOf(ctxId); ctx && ctx->locksMade) FlushRoots(ctx);
}

void _quvSslFlushClientCert(int ctxId) {
  if (QuvSslCtx* ctx = _quvSslCtxOf(ctxId); ctx && ctx->locksMade) FlushClient(ctx);
}

void _quvSslCertListsTerm(int ctxId) {
  _quvSslFlushRootCACert(ctxId);
  _quvSslFlushClientCert(ctxId);
}

namespace {

int NoPassword(char*, int, int, void*) {
  return 0;  // an encrypted key is refused, never asked for
}

}  // namespace

int32_t _quvSslMakeClientStore(int ctxId, QuvSslClientStore** store) {
  *store = nullptr;
  uint32_t certLength = 0, keyLength = 0;
  if (int32_t rc = _quvSslGetLoadedClientCert(ctxId, nullptr, 0, &certLength); rc != 0)
    return rc == kQuvSslErrorNoCertificate ? 0 : rc;
  if (int32_t rc = _quvSslGetLoadedPrivKey(ctxId, nullptr, 0, &keyLength); rc != 0) return rc;
  auto* cert = static_cast<uint8_t*>(_quvSslCtxMalloc(ctxId, certLength ? certLength : 1));
  auto* key = static_cast<uint8_t*>(_quvSslCtxMalloc(ctxId, keyLength ? keyLength : 1));
  int32_t rc = cert && key ? 0 : kQuvSslErrorNoMemory;
  // The identity may have changed between the size query and the copy.
  if (rc == 0 && (_quvSslGetLoadedClientCert(ctxId, cert, certLength, &certLength) != 0 ||
                  _quvSslGetLoadedPrivKey(ctxId, key, keyLength, &keyLength) != 0))
    rc = kQuvSslErrorInconsistent;
  QuvSslClientStore made{};
  if (rc == 0) {
    const unsigned char* p = cert;
    made.cert = d2i_X509(nullptr, &p, long(certLength));
    BIO* bio = BIO_new_mem_buf(key, int(keyLength));
    made.key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, NoPassword, nullptr) : nullptr;
    BIO_free(bio);
    if (made.cert == nullptr || made.key == nullptr)
      rc = kQuvSslErrorPemConversion;
    else if (X509_check_private_key(made.cert, made.key) != 1)
      rc = kQuvSslErrorInvalidArgument;  // a key that does not belong to the certificate
  }
  if (rc == 0) {
    *store = new (std::nothrow) QuvSslClientStore(made);
    if (*store == nullptr) rc = kQuvSslErrorNoMemory;
  }
  if (rc != 0) {
    X509_free(made.cert);
    EVP_PKEY_free(made.key);
  }
  _quvSslCtxFree(ctxId, cert);
  _quvSslCtxFreeSecret(ctxId, key, keyLength);
  return rc;
}

void _quvSslFreeClientStore(QuvSslClientStore* store) {
  X509_free(store->cert);
  EVP_PKEY_free(store->key);
  delete store;
}

// ---------------------------------------------------------------------------------------------
// The root sequence and the trust-anchor search.

namespace {

// One DER element at p (before end): its content and where the next element starts. False for
// an element that does not fit.
bool NextElement(const uint8_t** p, const uint8_t* end, uint8_t* tag, const uint8_t** content,
                 size_t* length) {
  if (end - *p < 2) return false;
  *tag = (*p)[0];
  size_t n = (*p)[1];
  const uint8_t* at = *p + 2;
  if (n & 0x80) {
    size_t bytes = n & 0x7F;
    if (bytes == 0 || bytes > 4 || size_t(end - at) < bytes) return false;
    n = 0;
    for (size_t i = 0; i < bytes; ++i) n = n << 8 | at[i];
    at += bytes;
  }
  if (size_t(end - at) < n) return false;
  *content = at;
  *length = n;
  *p = at + n;
  return true;
}

}  // namespace

bool _quvSslDerSubject(const uint8_t* der, size_t size, const uint8_t** name, size_t* length) {
  const uint8_t* p = der;
  const uint8_t* end = der + size;
  uint8_t tag;
  const uint8_t* content;
  size_t n;
  // Certificate ::= SEQUENCE { tbsCertificate SEQUENCE { [0] version OPTIONAL, serialNumber,
  // signature, issuer, validity, subject, ... } ... }
  if (!NextElement(&p, end, &tag, &content, &n) || tag != 0x30) return false;
  p = content;
  end = content + n;
  if (!NextElement(&p, end, &tag, &content, &n) || tag != 0x30) return false;
  p = content;
  end = content + n;
  const uint8_t* element = p;
  if (!NextElement(&p, end, &tag, &content, &n)) return false;
  if (tag == 0xA0) {
    element = p;
    if (!NextElement(&p, end, &tag, &content, &n)) return false;  // the serial number
  }
  for (int skip = 0; skip < 3; ++skip) {  // signature, issuer, validity
    if (!NextElement(&p, end, &tag, &content, &n)) return false;
  }
  element = p;
  if (!NextElement(&p, end, &tag, &content, &n) || tag != 0x30) return false;
  *name = element;
  *length = size_t(p - element);
  return true;
}

int32_t sequentialLoadCaCert(int ctxId, uint32_t options, QuvSslSequenceState* state,
                             QuvSslBlob* blob) {
  *blob = {};
  if (state->phase == 0) {
    uint32_t length = 0;
    int32_t rc = _quvSslGetLoadedRootCACert(ctxId, int(state->mask), nullptr, 0, &length);
    if (rc == 0) {
      auto* der = static_cast<uint8_t*>(_quvSslCtxMalloc(ctxId, length ? length : 1));
      if (der == nullptr) return kQuvSslErrorNoMemory;
      // Another thread may have unloaded the roots meanwhile: then the list is over.
      uint32_t copied = 0;
      rc = _quvSslGetLoadedRootCACert(ctxId, int(state->mask), der, length, &copied);
      if (rc == 0 && copied == length) {
        ++state->mask;
        *blob = {der, length};
        return 0;
      }
      _quvSslCtxFree(ctxId, der);
    }
    if (rc != 0 && rc != kQuvSslErrorBadId) return rc;
    *state = {};
    state->phase = 1;
  }
  if (state->phase != 1) return kQuvSslErrorInconsistent;
  return NextBuiltIn(ctxId, options, state, blob);
}

int32_t verifyGetCertByDN(const X509_NAME* wanted, QuvSslVerifyRecord* v, X509** found) {
  *found = nullptr;
  QuvSslSequenceState state{};
  for (;;) {
    QuvSslBlob blob;
    if (int32_t rc = sequentialLoadCaCert(v->ctxId, v->options, &state, &blob); rc != 0) return rc;
    if (blob.data == nullptr) return 0;
    // Roots are named by their subject (for a self-signed root the same as its issuer). Only the
    // name is read of a candidate: reading a whole certificate costs far more.
    const uint8_t* at = nullptr;
    size_t length = 0;
    X509_NAME* subject = nullptr;
    if (_quvSslDerSubject(blob.data, blob.size, &at, &length))
      subject = d2i_X509_NAME(nullptr, &at, long(length));
    bool equal = subject != nullptr && X509_NAME_cmp(subject, wanted) == 0;
    X509_NAME_free(subject);
    X509* candidate = nullptr;
    if (equal) {
      const unsigned char* p = blob.data;
      candidate = d2i_X509(nullptr, &p, long(blob.size));
    }
    if (subject == nullptr || (equal && candidate == nullptr)) {
      _quvSslCtxFree(v->ctxId, blob.data);
      return kQuvSslErrorInconsistent;
    }
    if (equal) {
      v->anchor = blob.data;
      v->anchorLength = blob.size;
      *found = candidate;
      return 0;
    }
    _quvSslCtxFree(v->ctxId, blob.data);
  }
}

// ---------------------------------------------------------------------------------------------
// Public calls.

int32_t quvSslLoadCert(int ctxId, int caCount, QuvSslBlob** caCerts, QuvSslBlob* clientCert,
                       QuvSslBlob* privateKey) {
  if (int32_t rc = _quvSslCtxIsInitedId(ctxId); rc != 0) return rc;
  for (int i = 0; caCerts != nullptr && i < caCount; ++i) {
    uint8_t* der = nullptr;
    uint32_t length = 0;
    if (int32_t rc = BlobToDer(ctxId, caCerts[i], &der, &length); rc != 0) return rc;
    int32_t rc = _quvSslAddRootCACert(ctxId, der, length);
    _quvSslCtxFree(ctxId, der);
    if (rc != 0) return rc;
  }
  if (clientCert != nullptr) {
    uint8_t* der = nullptr;
    uint32_t length = 0;
    if (int32_t rc = BlobToDer(ctxId, clientCert, &der, &length); rc != 0) return rc;
    int32_t rc = _quvSslAddClientCert(ctxId, der, length);
    _quvSslCtxFree(ctxId, der);
    if (rc != 0) return rc;
  }
  if (privateKey != nullptr) {
    // Kept as given: the key is converted when a connection presents it.
    if (privateKey->data == nullptr || privateKey->size == 0) return kQuvSslErrorPemConversion;
    return _quvSslAddPrivKey(ctxId, privateKey->data, privateKey->size);
  }
  return 0;
}

int32_t quvSslUnloadCert(int ctxId) {
  if (int32_t rc = _quvSslCtxIsInitedId(ctxId); rc != 0) return rc;
  _quvSslCertListsTerm(ctxId);
  return 0;
}

int32_t quvSslFreeCaList(int ctxId, QuvSslCaCerts* list) {
  if (int32_t rc = _quvSslCtxIsInitedId(ctxId); rc != 0) return rc;
  if (list == nullptr || list->count < 1) return kQuvSslErrorInvalidArgument;
  for (int i = 0; i < list->count; ++i) {
    if (list->certs[i] == nullptr) continue;
    _quvSslCtxFree(ctxId, list->certs[i]->data);
    _quvSslCtxFree(ctxId, list->certs[i]);
  }
  _quvSslCtxFree(ctxId, list->certs);
  *list = {nullptr, 0};
  return 0;
}

int32_t quvSslGetCaList(int ctxId, QuvSslCaCerts* list) {
  if (int32_t rc = _quvSslCtxIsInitedId(ctxId); rc != 0) return rc;
  if (list == nullptr) return kQuvSslErrorInvalidArgument;
  QuvSslCaCerts collected{nullptr, 0};
  QuvSslSequenceState state{};
  int32_t rc = 0;
  for (;;) {
    QuvSslBlob blob;
    rc = sequentialLoadCaCert(ctxId, 0, &state, &blob);
    if (rc != 0 || blob.data == nullptr) break;
    auto* entry = static_cast<QuvSslBlob*>(_quvSslCtxMalloc(ctxId, sizeof(QuvSslBlob)));
    auto* grown = static_cast<QuvSslBlob**>(_quvSslCtxRealloc(
        ctxId, collected.certs, sizeof(QuvSslBlob*) * size_t(collected.count + 1)));
    if (grown) collected.certs = grown;
    if (entry == nullptr || grown == nullptr) {
      _quvSslCtxFree(ctxId, entry);
      _quvSslCtxFree(ctxId, blob.data);
      rc = kQuvSslErrorNoMemory;
      break;
    }
    *entry = blob;
    collected.certs[collected.count++] = entry;
  }
  if (rc != 0) {
    if (collected.count > 0)
      quvSslFreeCaList(ctxId, &collected);
    else
      _quvSslCtxFree(ctxId, collected.certs);
    return rc;
  }
  *list = collected;
  return 0;
}
