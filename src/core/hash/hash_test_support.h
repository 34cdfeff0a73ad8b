// Table-driven access to the five digests (MD5, SHA-1, SHA-256, HMAC-SHA-1, HMAC-SHA-256) for the
// tests, with OpenSSL as the oracle.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/hash/quv_hash.h"

namespace hashtest {

using Bytes = std::vector<uint8_t>;

// Copies the characters' bytes as they are, with no terminator, so "Jefe" gives four bytes.
inline Bytes FromText(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Reads two hex digits per byte, so "0b0c" gives {0x0b, 0x0c}. A trailing odd digit is dropped,
// and std::stoul throws on a pair that is not hex.
inline Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Writes two lower-case digits per byte, high nibble first, so the bytes 0xab and 0x05 give
// "ab05".
inline std::string ToHex(const Bytes& b) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) s += {kDigits[v >> 4], kDigits[v & 15]};
  return s;
}

// The block interface of one context, type-erased. An HMAC hasher keeps the key it was made with.
class Hasher {
 public:
  virtual ~Hasher() = default;
  virtual int32_t Init() = 0;
  virtual int32_t Update(const void* data, unsigned len) = 0;
  virtual int32_t Result(unsigned char* out) = 0;
  // Points at the live count field, so a test can set it above 63 and expect the corrupt-context
  // code. For an HMAC hasher this is the inner hash's count.
  virtual uint16_t* BufferedCount() = 0;  // of the (inner) hash context
  // A byte-for-byte copy of the whole context, sized by sizeof, so for an HMAC hasher it includes
  // the key block.
  virtual Bytes Raw() const = 0;          // the context's bytes
};

// Binds one hash's typed block functions at compile time. ctx_ is value-initialised, so Raw and
// BufferedCount see zeros before Init.
template <typename Ctx, auto InitFn, auto UpdateFn, auto ResultFn>
class PlainHasher : public Hasher {
 public:
  int32_t Init() override { return InitFn(&ctx_); }
  int32_t Update(const void* d, unsigned n) override { return UpdateFn(&ctx_, d, n); }
  int32_t Result(unsigned char* out) override { return ResultFn(&ctx_, out); }
  uint16_t* BufferedCount() override { return &ctx_.count; }
  Bytes Raw() const override {
    const auto* p = reinterpret_cast<const uint8_t*>(&ctx_);
    return Bytes(p, p + sizeof ctx_);
  }

 private:
  Ctx ctx_{};
};

template <typename Ctx, auto InitFn, auto UpdateFn, auto ResultFn>
class HmacHasher : public Hasher {
 public:
  // The hasher keeps its own key, so Init can be called again to restart the same HMAC.
  explicit HmacHasher(Bytes key) : key_(std::move(key)) {}
  int32_t Init() override {
    return InitFn(&ctx_, key_.data(), static_cast<unsigned>(key_.size()));
  }
  int32_t Update(const void* d, unsigned n) override { return UpdateFn(&ctx_, d, n); }
  int32_t Result(unsigned char* out) override { return ResultFn(&ctx_, out); }
  // The HMAC context begins with its hash context, so this is the inner hash's buffered count.
  uint16_t* BufferedCount() override { return &ctx_.hash.count; }
  Bytes Raw() const override {
    const auto* p = reinterpret_cast<const uint8_t*>(&ctx_);
    return Bytes(p, p + sizeof ctx_);
  }

 private:
  Bytes key_;
  Ctx ctx_{};
};

// One row per digest: the digest size, the OpenSSL digest used as the oracle, whether a key is
// taken, the codes the tests expect, a factory for a block-form hasher and the one-call digest.
struct Algo {
  const char* name;
  size_t digestSize;
  const EVP_MD* (*md)();
  bool hmac;
  int32_t nullCode;
  int32_t corruptCode;  // of the (inner) hash
  // Plain rows ignore the key. HMAC rows copy it into the new hasher.
  std::unique_ptr<Hasher> (*make)(const Bytes& key);
  int32_t (*oneCall)(const Bytes& key, const void* data, unsigned len, unsigned char* out);
};

// These adapters give the plain and HMAC one-call digests the same signature, so one function
// pointer type fits every row; the plain form drops the key.
template <auto Fn>
int32_t PlainOneCall(const Bytes&, const void* data, unsigned len, unsigned char* out) {
  return Fn(data, len, out);
}
template <auto Fn>
int32_t HmacOneCall(const Bytes& key, const void* data, unsigned len, unsigned char* out) {
  return Fn(key.data(), static_cast<unsigned>(key.size()), data, len, out);
}

// Built once on first use. The HMAC rows reuse the SHA-1 and SHA-256 digest sizes, OpenSSL digests
// and corrupt-context codes, because corruption is reported by the inner hash.
inline const std::vector<Algo>& Algos() {
  static const std::vector<Algo> kAlgos = {
      {"MD5", kQuvMd5DigestSize, EVP_md5, false, kQuvMd5ErrorNullArgument,
       kQuvMd5ErrorCorruptContext,
       [](const Bytes&) -> std::unique_ptr<Hasher> {
         return std::make_unique<
             PlainHasher<QuvMd5Context, quvMd5BlockInit, quvMd5BlockUpdate, quvMd5BlockResult>>();
       },
       PlainOneCall<quvMd5Digest>},
      {"SHA-1", kQuvSha1DigestSize, EVP_sha1, false, kQuvSha1ErrorNullArgument,
       kQuvSha1ErrorCorruptContext,
       [](const Bytes&) -> std::unique_ptr<Hasher> {
         return std::make_unique<PlainHasher<QuvSha1Context, quvSha1BlockInit, quvSha1BlockUpdate,
                                             quvSha1BlockResult>>();
       },
       PlainOneCall<quvSha1Digest>},
      {"SHA-256", kQuvSha256DigestSize, EVP_sha256, false, kQuvSha256ErrorNullArgument,
       kQuvSha256ErrorCorruptContext,
       [](const Bytes&) -> std::unique_ptr<Hasher> {
         return std::make_unique<PlainHasher<QuvSha256Context, quvSha256BlockInit,
                                             quvSha256BlockUpdate, quvSha256BlockResult>>();
       },
       PlainOneCall<quvSha256Digest>},
      {"HMAC-SHA-1", kQuvSha1DigestSize, EVP_sha1, true, kQuvHmacErrorNullArgument,
       kQuvSha1ErrorCorruptContext,
       [](const Bytes& key) -> std::unique_ptr<Hasher> {
         return std::make_unique<HmacHasher<QuvHmacSha1Context, quvHmacSha1BlockInit,
                                            quvHmacSha1BlockUpdate, quvHmacSha1BlockResult>>(key);
       },
       HmacOneCall<quvHmacSha1Digest>},
      {"HMAC-SHA-256", kQuvSha256DigestSize, EVP_sha256, true, kQuvHmacErrorNullArgument,
       kQuvSha256ErrorCorruptContext,
       [](const Bytes& key) -> std::unique_ptr<Hasher> {
         return std::make_unique<HmacHasher<QuvHmacSha256Context, quvHmacSha256BlockInit,
                                            quvHmacSha256BlockUpdate, quvHmacSha256BlockResult>>(
             key);
       },
       HmacOneCall<quvHmacSha256Digest>},
  };
  return kAlgos;
}

// A name that matches no row falls back to the first row, MD5, rather than failing.
inline const Algo& Find(const std::string& name) {
  for (const Algo& a : Algos()) {
    if (name == a.name) return a;
  }
  return Algos().front();
}

// OpenSSL's digest (or HMAC) of data.
inline Bytes Oracle(const Algo& a, const Bytes& key, const Bytes& data) {
  // EVP_MAX_MD_SIZE holds any OpenSSL digest. len receives the actual length, for example 20 for
  // SHA-1 or 32 for SHA-256.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (a.hmac) {
    HMAC(a.md(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &len);
  } else {
    EVP_Digest(data.data(), data.size(), out, &len, a.md(), nullptr);
  }
  return Bytes(out, out + len);
}

// Our one-call digest of data; an empty result on failure.
inline Bytes OneCall(const Algo& a, const Bytes& key, const Bytes& data) {
  Bytes out(a.digestSize);
  // Empty data is passed as a pointer to this one-byte constant with length 0, because the digests
  // reject a null pointer even for length 0 and an empty vector's data() may be null.
  static const uint8_t kEmpty = 0;
  const void* p = data.empty() ? &kEmpty : data.data();
  // Any non-zero code gives an empty vector, which differs from every expected digest.
  if (a.oneCall(key, p, static_cast<unsigned>(data.size()), out.data()) != 0) return {};
  return out;
}

// Our block-form digest of data fed in pieces of the given sizes (the rest in one last piece).
inline Bytes Pieces(const Algo& a, const Bytes& key, const Bytes& data,
                    const std::vector<size_t>& sizes) {
  // Ten bytes with sizes {1, 7} are fed as pieces of 1, 7 and a last piece of 2. The sizes must
  // add up to at most data.size().
  auto h = a.make(key);
  // Init, each Update and Result all stop at the first non-zero code and give an empty result.
  if (h->Init() != 0) return {};
  static const uint8_t kEmpty = 0;
  size_t at = 0;
  for (size_t s : sizes) {
    if (h->Update(data.data() + at, static_cast<unsigned>(s)) != 0) return {};
    at += s;
  }
  // The last piece is always fed, even when it is empty; an empty last piece is given the one-byte
  // constant and length 0, so no null pointer reaches Update.
  if (h->Update(at < data.size() ? data.data() + at : &kEmpty,
                static_cast<unsigned>(data.size() - at)) != 0) {
    return {};
  }
  Bytes out(a.digestSize);
  if (h->Result(out.data()) != 0) return {};
  return out;
}

}  // namespace hashtest
