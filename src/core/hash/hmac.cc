/*
 * HMAC over SHA-1 and SHA-256 is written once against a table of hash operations, and the public
 * entry points only pick the table. An HMAC context is the hash context followed by a 64-byte key
 * block. Init stores the padded key XOR 0x36 there and feeds it to the hash, and Update feeds the
 * message to that same hash. Result finishes the inner hash, then hashes the key block XOR 0x5c
 * followed by the inner digest in a separate stack context. The key block stays in the caller's
 * context, so Result may be asked again later.
 */
#include <cstring>

#include "core/hash/quv_hash.h"

namespace {

// The hash operations that the HMAC core runs on, one table per hash.
struct HashOps {
  // The size of the hash context in bytes, which is also the offset of the key block within an
  // HMAC context.
  uint32_t contextSize;
  unsigned (*blockSize)();
  unsigned (*digestSize)();
  int32_t (*digest)(const void* data, unsigned len, unsigned char* out);
  int32_t (*blockInit)(void* ctx);
  int32_t (*blockUpdate)(void* ctx, const void* data, unsigned len);
  int32_t (*blockResult)(void* ctx, unsigned char* out);
};

unsigned _quvHmacSha1GetBlockSize() { return kQuvHashBlockSize; }
unsigned _quvHmacSha256GetBlockSize() { return kQuvHashBlockSize; }
unsigned _quvHmacSha1GetDigestSize() { return kQuvSha1DigestSize; }
unsigned _quvHmacSha256GetDigestSize() { return kQuvSha256DigestSize; }

// These adapters turn the typed block functions into void* ones, so one HashOps type can hold the
// functions of either hash.
template <typename Context, int32_t (*Init)(Context*)>
int32_t InitAs(void* ctx) {
  return Init(static_cast<Context*>(ctx));
}
template <typename Context, int32_t (*Update)(Context*, const void*, unsigned)>
int32_t UpdateAs(void* ctx, const void* data, unsigned len) {
  return Update(static_cast<Context*>(ctx), data, len);
}
template <typename Context, int32_t (*Result)(Context*, unsigned char*)>
int32_t ResultAs(void* ctx, unsigned char* out) {
  return Result(static_cast<Context*>(ctx), out);
}

constexpr HashOps s_hashSha1 = {
    sizeof(QuvSha1Context),
    _quvHmacSha1GetBlockSize,
    _quvHmacSha1GetDigestSize,
    quvSha1Digest,
    InitAs<QuvSha1Context, quvSha1BlockInit>,
    UpdateAs<QuvSha1Context, quvSha1BlockUpdate>,
    ResultAs<QuvSha1Context, quvSha1BlockResult>,
};
constexpr HashOps s_hashSha256 = {
    sizeof(QuvSha256Context),
    _quvHmacSha256GetBlockSize,
    _quvHmacSha256GetDigestSize,
    quvSha256Digest,
    InitAs<QuvSha256Context, quvSha256BlockInit>,
    UpdateAs<QuvSha256Context, quvSha256BlockUpdate>,
    ResultAs<QuvSha256Context, quvSha256BlockResult>,
};

// Room on the stack for any of the hash contexts, HMAC contexts and digests above.
union HashStorage {
  QuvSha1Context sha1;
  QuvSha256Context sha256;
};
union HmacStorage {
  QuvHmacSha1Context sha1;
  QuvHmacSha256Context sha256;
};
// The largest inner digest, SHA-256's 32 bytes, which sizes the inner buffer in the result step.
constexpr unsigned kMaxDigest = kQuvSha256DigestSize;

// Relies on the header's static_asserts that keyBlock sits directly after the hash context.
uint8_t* KeyBlock(void* ctx, const HashOps& ops) {
  return static_cast<uint8_t*>(ctx) + ops.contextSize;
}

int32_t _quvHmacCommonBlockInit(void* ctx, const void* key, unsigned keyLen, const HashOps& ops) {
  // A null key is rejected even when keyLen is 0.
  if (ctx == nullptr || key == nullptr) return kQuvHmacErrorNullArgument;
  uint8_t* keyBlock = KeyBlock(ctx, ops);
  const unsigned blockSize = ops.blockSize();
  // Zeroing first pads a short key and also the tail after a hashed key. A 65-byte key under
  // SHA-256 leaves its 32-byte digest followed by 32 zeros, while a key of exactly 64 bytes is
  // copied unchanged.
  std::memset(keyBlock, 0, blockSize);
  if (keyLen > blockSize) {
    ops.digest(key, keyLen, keyBlock);
  } else {
    std::memcpy(keyBlock, key, keyLen);
  }
  // The key block is stored already XORed with 0x36, so the result step can derive the outer pad
  // from it without the original key.
  for (unsigned i = 0; i < blockSize; ++i) keyBlock[i] ^= 0x36;
  // blockInit writes only the first contextSize bytes, so the key block written above survives.
  // The code returned is the one from feeding the inner pad.
  ops.blockInit(ctx);
  return ops.blockUpdate(ctx, keyBlock, blockSize);
}

int32_t _quvHmacCommonBlockUpdate(void* ctx, const void* data, unsigned len, const HashOps& ops) {
  if (ctx == nullptr || data == nullptr) return kQuvHmacErrorNullArgument;
  // A corrupt inner context is reported rather than taken as fed.
  return ops.blockUpdate(ctx, data, len);
}

int32_t _quvHmacCommonBlockResult(void* ctx, unsigned char* out, const HashOps& ops) {
  if (ctx == nullptr || out == nullptr) return kQuvHmacErrorNullArgument;
  uint8_t inner[kMaxDigest];
  // The inner digest is taken from the caller's context. A non-zero code, such as the hash's
  // corrupt-context code, is returned before anything is written to out.
  const int32_t rc = ops.blockResult(ctx, inner);
  if (rc != 0) return rc;
  // key XOR 0x36 XOR 0x6A is key XOR 0x5C, the outer pad.
  const unsigned blockSize = ops.blockSize();
  uint8_t outerKey[kQuvHashBlockSize];
  const uint8_t* keyBlock = KeyBlock(ctx, ops);
  // outerKey is a copy, so the stored inner pad stays intact for a later Update or Result.
  for (unsigned i = 0; i < blockSize; ++i) outerKey[i] = keyBlock[i] ^ 0x6a;
  // The outer hash runs in its own stack context, so the caller's running inner hash is left as it
  // was; HashStorage fits either hash.
  HashStorage outer;
  ops.blockInit(&outer);
  ops.blockUpdate(&outer, outerKey, blockSize);
  ops.blockUpdate(&outer, inner, ops.digestSize());
  return ops.blockResult(&outer, out);
}

int32_t _quvHmacCommonDigest(const void* key, unsigned keyLen, const void* data, unsigned dataLen,
                             unsigned char* out, const HashOps& ops) {
  // All pointers are checked here. Once they pass, only the result step's code is passed back to
  // the caller.
  if (key == nullptr || data == nullptr || out == nullptr) return kQuvHmacErrorNullArgument;
  // HmacStorage is large enough for either HMAC context and lives only for this call.
  HmacStorage ctx;
  _quvHmacCommonBlockInit(&ctx, key, keyLen, ops);
  _quvHmacCommonBlockUpdate(&ctx, data, dataLen, ops);
  return _quvHmacCommonBlockResult(&ctx, out, ops);
}

}  // namespace

int32_t quvHmacSha1Digest(const void* key, unsigned keyLen, const void* data, unsigned dataLen,
                          unsigned char* out) {
  // Each public function only selects the SHA-1 or SHA-256 table. The typed context converts to
  // void*, and the ops see its leading hash context.
  return _quvHmacCommonDigest(key, keyLen, data, dataLen, out, s_hashSha1);
}
int32_t quvHmacSha1BlockInit(QuvHmacSha1Context* ctx, const void* key, unsigned keyLen) {
  return _quvHmacCommonBlockInit(ctx, key, keyLen, s_hashSha1);
}
int32_t quvHmacSha1BlockUpdate(QuvHmacSha1Context* ctx, const void* data, unsigned len) {
  return _quvHmacCommonBlockUpdate(ctx, data, len, s_hashSha1);
}
int32_t quvHmacSha1BlockResult(QuvHmacSha1Context* ctx, unsigned char* out) {
  return _quvHmacCommonBlockResult(ctx, out, s_hashSha1);
}

int32_t quvHmacSha256Digest(const void* key, unsigned keyLen, const void* data, unsigned dataLen,
                            unsigned char* out) {
  return _quvHmacCommonDigest(key, keyLen, data, dataLen, out, s_hashSha256);
}
int32_t quvHmacSha256BlockInit(QuvHmacSha256Context* ctx, const void* key, unsigned keyLen) {
  return _quvHmacCommonBlockInit(ctx, key, keyLen, s_hashSha256);
}
int32_t quvHmacSha256BlockUpdate(QuvHmacSha256Context* ctx, const void* data, unsigned len) {
  return _quvHmacCommonBlockUpdate(ctx, data, len, s_hashSha256);
}
int32_t quvHmacSha256BlockResult(QuvHmacSha256Context* ctx, unsigned char* out) {
  return _quvHmacCommonBlockResult(ctx, out, s_hashSha256);
}
