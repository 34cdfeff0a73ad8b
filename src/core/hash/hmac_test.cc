/*
 * Tests both HMACs in four ways. The RFC 2202 and RFC 4231 vectors are run through the one-call
 * digest and through the block form fed in pieces. Keys of 64 and 65 bytes are checked against
 * OpenSSL and against the key-hashing rule. Every pointer argument of every entry point is checked
 * for null, and an empty key with empty data is compared to OpenSSL. The test support helpers pick
 * the algorithm by name and turn a failing call into an empty result, so a failure shows up as a
 * digest mismatch.
 */
#include <gtest/gtest.h>

#include "core/hash/hash_test_support.h"
#include "core/hash/quv_hash.h"

namespace {

using hashtest::Algo;
using hashtest::Bytes;
using hashtest::Find;
using hashtest::FromHex;
using hashtest::FromText;
using hashtest::ToHex;

Bytes Repeat(uint8_t b, size_t n) { return Bytes(n, b); }
// The loop variable is unsigned rather than uint8_t, so a range ending at 0xff still stops. For
// example, Counting(1, 25) gives the 25 bytes 0x01 through 0x19.
Bytes Counting(uint8_t from, uint8_t to) {
  Bytes out;
  for (unsigned v = from; v <= to; ++v) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// One published case: the algorithm name for Find, a label for the trace, the key, the message and
// the expected digest in lower-case hex.
struct Vector {
  const char* algo;
  const char* source;
  Bytes key;
  Bytes data;
  const char* digest;  // RFC 4231 case 5 gives only the first 128 bits
};

// The table is built once. Keys of 80 and 131 bytes exceed the 64-byte block and so take the
// hashed-key path.
const std::vector<Vector>& Vectors() {
  static const std::vector<Vector> kVectors = {
      {"HMAC-SHA-1", "RFC 2202 1", Repeat(0x0b, 20), FromText("Hi There"),
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"HMAC-SHA-1", "RFC 2202 2", FromText("Jefe"), FromText("what do ya want for nothing?"),
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"HMAC-SHA-1", "RFC 2202 3", Repeat(0xaa, 20), Repeat(0xdd, 50),
       "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {"HMAC-SHA-1", "RFC 2202 4", Counting(1, 25), Repeat(0xcd, 50),
       "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {"HMAC-SHA-1", "RFC 2202 5", Repeat(0x0c, 20), FromText("Test With Truncation"),
       "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {"HMAC-SHA-1", "RFC 2202 6", Repeat(0xaa, 80),
       FromText("Test Using Larger Than Block-Size Key - Hash Key First"),
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {"HMAC-SHA-1", "RFC 2202 7", Repeat(0xaa, 80),
       FromText("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
      {"HMAC-SHA-256", "RFC 4231 1", Repeat(0x0b, 20), FromText("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"HMAC-SHA-256", "RFC 4231 2", FromText("Jefe"), FromText("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"HMAC-SHA-256", "RFC 4231 3", Repeat(0xaa, 20), Repeat(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"HMAC-SHA-256", "RFC 4231 4", Counting(1, 25), Repeat(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"HMAC-SHA-256", "RFC 4231 5", Repeat(0x0c, 20), FromText("Test With Truncation"),
       "a3b6167473100ee06e0c796c2955552b"},
      {"HMAC-SHA-256", "RFC 4231 6", Repeat(0xaa, 131),
       FromText("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"HMAC-SHA-256", "RFC 4231 7", Repeat(0xaa, 131),
       FromText("This is a test using a larger than block-size key and a larger than block-size "
                "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  return kVectors;
}

TEST(Hmac, RfcVectorsOneCallAndBlock) {
  for (const Vector& v : Vectors()) {
    SCOPED_TRACE(v.source);
    const Algo& a = Find(v.algo);
    // n is the length in bytes of the vector's digest, 16 for the truncated case. Only the first
    // 2n hex digits of the computed 20- or 32-byte digest are compared.
    const size_t n = std::string(v.digest).size() / 2;
    EXPECT_EQ(v.digest, ToHex(hashtest::OneCall(a, v.key, v.data)).substr(0, 2 * n));
    // The data is fed as pieces of 1 and 7 bytes, then the rest. For the 8-byte "Hi There" the
    // rest is empty, so a zero-length final update is covered too.
    EXPECT_EQ(v.digest, ToHex(hashtest::Pieces(a, v.key, v.data, {1, 7})).substr(0, 2 * n));
  }
}

// A key of exactly one block is used as it is; one byte longer and it is replaced by its digest.
TEST(Hmac, KeysOfSixtyFourAndSixtyFiveBytes) {
  const Bytes data = FromText("message under a block-sized key");
  for (const char* name : {"HMAC-SHA-1", "HMAC-SHA-256"}) {
    SCOPED_TRACE(name);
    const Algo& a = Find(name);
    // Stripping the five characters of the "HMAC-" prefix gives the plain hash row, SHA-1 or
    // SHA-256.
    const Algo& hash = Find(std::string(name).substr(5));
    for (size_t len : {64, 65}) {
      // The key bytes count up from 0x40, so a 64-byte key ends at 0x7f and a 65-byte key ends at
      // 0x80.
      const Bytes key = Counting(0x40, static_cast<uint8_t>(0x40 + len - 1));
      const Bytes got = hashtest::OneCall(a, key, data);
      EXPECT_EQ(hashtest::Oracle(a, key, data), got) << len;
      EXPECT_EQ(got, hashtest::Pieces(a, key, data, {3})) << len;
      // The plain row ignores its key argument, so this is just the hash of the key.
      const Bytes keyDigest = hashtest::OneCall(hash, {}, key);
      // A 64-byte key is used as it is, so keying with its digest must give a different result. A
      // 65-byte key is replaced by its digest, so both results must agree.
      if (len == 64) {
        EXPECT_NE(hashtest::OneCall(a, keyDigest, data), got);
      } else {
        EXPECT_EQ(hashtest::OneCall(a, keyDigest, data), got);
      }
    }
  }
}

TEST(Hmac, NullArguments) {
  const char key[] = "key";
  unsigned char out[32];
  // Both contexts are initialised first, so the calls below on a real context can fail only on
  // their null argument.
  QuvHmacSha1Context c1;
  QuvHmacSha256Context c256;
  ASSERT_EQ(0, quvHmacSha1BlockInit(&c1, key, 3));
  ASSERT_EQ(0, quvHmacSha256BlockInit(&c256, key, 3));
  // Each pointer of each entry point is passed as null, including a null key or null data with
  // length 0, which must be rejected too. The index in the failure message identifies the call.
  const int32_t got[] = {
      quvHmacSha1Digest(nullptr, 0, "d", 1, out),
      quvHmacSha1Digest(key, 3, nullptr, 0, out),
      quvHmacSha1Digest(key, 3, "d", 1, nullptr),
      quvHmacSha1BlockInit(nullptr, key, 3),
      quvHmacSha1BlockInit(&c1, nullptr, 0),
      quvHmacSha1BlockUpdate(nullptr, "d", 1),
      quvHmacSha1BlockUpdate(&c1, nullptr, 0),
      quvHmacSha1BlockResult(nullptr, out),
      quvHmacSha1BlockResult(&c1, nullptr),
      quvHmacSha256Digest(nullptr, 0, "d", 1, out),
      quvHmacSha256Digest(key, 3, nullptr, 0, out),
      quvHmacSha256Digest(key, 3, "d", 1, nullptr),
      quvHmacSha256BlockInit(nullptr, key, 3),
      quvHmacSha256BlockInit(&c256, nullptr, 0),
      quvHmacSha256BlockUpdate(nullptr, "d", 1),
      quvHmacSha256BlockUpdate(&c256, nullptr, 0),
      quvHmacSha256BlockResult(nullptr, out),
      quvHmacSha256BlockResult(&c256, nullptr),
  };
  for (size_t i = 0; i < std::size(got); ++i) EXPECT_EQ(kQuvHmacErrorNullArgument, got[i]) << i;
}

// An empty key and empty data are valid input as long as the pointers are there.
TEST(Hmac, EmptyKeyAndData) {
  for (const char* name : {"HMAC-SHA-1", "HMAC-SHA-256"}) {
    const Algo& a = Find(name);
    // With no sizes given, Pieces feeds all of the data, here none, in its last update.
    EXPECT_EQ(hashtest::Oracle(a, {}, {}), hashtest::OneCall(a, {}, {})) << name;
    EXPECT_EQ(hashtest::Oracle(a, {}, {}), hashtest::Pieces(a, {}, {}, {})) << name;
  }
}

}  // namespace
