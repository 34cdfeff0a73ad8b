/*
 * Tests the three digest families against published vectors and a reference oracle from the
 * hashtest support header. The inputs are fed whole, in fixed awkward pieces and in random pieces.
 * Other tests check that asking for a result leaves the running hash intact, and that a repeated
 * result returns the cached digest. Corrupt buffered counts, null arguments and a SHA-256 context
 * saved as raw bytes and restored elsewhere are also covered. The Algo entries wrap each family
 * behind make, Init, Update and Result, so most tests loop over every family alike.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "core/hash/hash_test_support.h"
#include "core/hash/quv_hash.h"

namespace {

using hashtest::Algo;
using hashtest::Bytes;
using hashtest::Find;
using hashtest::FromText;
using hashtest::ToHex;

// One published test case: the text repeated repeat times must hash to the hex digest for the
// named algorithm.
struct Vector {
  const char* algo;
  std::string text;
  size_t repeat;  // the text is fed this many times
  const char* digest;
};

// RFC 1321 appendix A.5 and the FIPS 180-4 examples (with the empty message).
const Vector kVectors[] = {
    {"MD5", "", 1, "d41d8cd98f00b204e9800998ecf8427e"},
    {"MD5", "a", 1, "0cc175b9c0f1b6a831c399e269772661"},
    {"MD5", "abc", 1, "900150983cd24fb0d6963f7d28e17f72"},
    {"MD5", "message digest", 1, "f96b697d7cb7938d525a2f31aaf161d0"},
    {"MD5", "abcdefghijklmnopqrstuvwxyz", 1, "c3fcd3d76192e4007dfb496cca67e13b"},
    {"MD5", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 1,
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"MD5", "1234567890", 8, "57edf4a22be3c955ac49da2e2107b67a"},
    {"SHA-1", "", 1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"SHA-1", "abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"SHA-1", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"SHA-1", "a", 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {"SHA-256", "", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"SHA-256", "abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"SHA-256", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"SHA-256", "a", 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Hash, StandardVectors) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(std::string(v.algo) + " of \"" + v.text + "\" x" + std::to_string(v.repeat));
    // Find looks an algorithm up by the same name string used in the vector table.
    const Algo& a = Find(v.algo);
    Bytes data;
    for (size_t i = 0; i < v.repeat; ++i) data.insert(data.end(), v.text.begin(), v.text.end());
    EXPECT_EQ(v.digest, ToHex(hashtest::OneCall(a, {}, data)));
    // Byte by byte for the short ones, in uneven pieces of 1000 + 1 for the long ones.
    std::vector<size_t> sizes(data.size() < 100 ? data.size() : data.size() / 1001,
                              data.size() < 100 ? 1 : 1001);
    EXPECT_EQ(v.digest, ToHex(hashtest::Pieces(a, {}, data, sizes)));
  }
}

// Fixed lengths around the block and padding boundaries, fed whole and in awkward pieces: 55
// buffered bytes leave room for the length in the last block, 56 need a second one.
TEST(Hash, BlockSplitsMatchOracle) {
  // The lengths bracket the one-block padding edge (55/56), the block edge (63/64/65) and the same
  // edges one block later (119/120, 128/129).
  const size_t lengths[] = {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 129};
  // An empty split means one call. {1, 63, 1} makes the second piece complete a partly buffered
  // block, and {64, 0} ends with an empty update.
  const std::vector<std::vector<size_t>> splits = {{}, {1, 63, 1}, {1, 63}, {55}, {56}, {64, 0}};
  // A fixed seed keeps the random data the same on every run, so failures can be reproduced.
  std::mt19937 rng(7);
  for (const Algo& a : hashtest::Algos()) {
    const Bytes key = {'k', 'e', 'y'};
    for (size_t n : lengths) {
      Bytes data(n);
      for (auto& b : data) b = static_cast<uint8_t>(rng());
      const Bytes want = hashtest::Oracle(a, key, data);
      EXPECT_EQ(ToHex(want), ToHex(hashtest::OneCall(a, key, data))) << a.name << " " << n;
      for (const auto& split : splits) {
        size_t total = 0;
        for (size_t s : split) total += s;
        // Splits whose pieces add up to more than the data are skipped for the short lengths.
        if (total > n) continue;
        EXPECT_EQ(ToHex(want), ToHex(hashtest::Pieces(a, key, data, split)))
            << a.name << " length " << n << " split after " << testing::PrintToString(split);
      }
    }
  }
}

TEST(Hash, OneSixtyThreeOneEqualsSixtyFiveAtOnce) {
  Bytes data(65);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  for (const Algo& a : hashtest::Algos()) {
    // The 1, 63, 1 split fills the buffer from one buffered byte and leaves one byte over. It must
    // agree with the same 65 bytes fed at once.
    const Bytes whole = hashtest::Pieces(a, {1, 2}, data, {});
    ASSERT_EQ(a.digestSize, whole.size()) << a.name;
    EXPECT_EQ(whole, hashtest::Pieces(a, {1, 2}, data, {1, 63, 1})) << a.name;
  }
}

// A result leaves the running hash alone: feeding on and asking again gives the digest of all.
TEST(Hash, ResultUpdateResult) {
  const Bytes first = FromText("The quick brown fox jumps over the lazy dog, twice, ");
  const Bytes second = FromText("and then once more over the rather longer and lazier dog.");
  Bytes both = first;
  both.insert(both.end(), second.begin(), second.end());
  for (const Algo& a : hashtest::Algos()) {
    SCOPED_TRACE(a.name);
    const Bytes key = FromText("Jefe");
    auto h = a.make(key);
    ASSERT_EQ(0, h->Init());
    Bytes out(a.digestSize), again(a.digestSize);
    ASSERT_EQ(0, h->Update(first.data(), static_cast<unsigned>(first.size())));
    ASSERT_EQ(0, h->Result(out.data()));
    // The first result must cover only the data fed so far.
    EXPECT_EQ(hashtest::Oracle(a, key, first), out);
    ASSERT_EQ(0, h->Update(second.data(), static_cast<unsigned>(second.size())));
    ASSERT_EQ(0, h->Result(out.data()));
    EXPECT_EQ(hashtest::Oracle(a, key, both), out);
    // A second result with no update in between must repeat the same digest.
    ASSERT_EQ(0, h->Result(again.data()));
    EXPECT_EQ(out, again);
  }
}

// Asking twice without feeding hands back the stored digest; feeding (even nothing) recomputes.
TEST(Hash, SecondResultIsTheStoredDigest) {
  QuvSha1Context ctx;
  ASSERT_EQ(0, quvSha1BlockInit(&ctx));
  ASSERT_EQ(0, quvSha1BlockUpdate(&ctx, "abc", 3));
  unsigned char first[20], second[20], third[20];
  ASSERT_EQ(0, quvSha1BlockResult(&ctx, first));
  EXPECT_EQ(1, ctx.resultReady);
  // Corrupting the state after the first result means only the cached digest can still match it.
  ctx.state[0] ^= 1;  // a recomputation would now differ
  ASSERT_EQ(0, quvSha1BlockResult(&ctx, second));
  EXPECT_EQ(0, std::memcmp(first, second, 20));
  // An empty update still clears the cached flag, so the next result is recomputed from the
  // damaged state and must differ.
  ASSERT_EQ(0, quvSha1BlockUpdate(&ctx, "", 0));
  EXPECT_EQ(0, ctx.resultReady);
  ASSERT_EQ(0, quvSha1BlockResult(&ctx, third));
  EXPECT_NE(0, std::memcmp(first, third, 20));
}

// A buffered count above 63 (a damaged stored context) is refused by Update and by Result, and
// neither touches the context or the output.
TEST(Hash, CorruptCountLeavesTheContextAlone) {
  const Bytes data(10, 0xab);
  for (const Algo& a : hashtest::Algos()) {
    // Both 64 and the largest 16-bit value are at or beyond one block, and both must be refused.
    for (uint16_t count : {uint16_t{64}, uint16_t{0xffff}}) {
      SCOPED_TRACE(std::string(a.name) + " count " + std::to_string(count));
      auto h = a.make(FromText("key"));
      ASSERT_EQ(0, h->Init());
      ASSERT_EQ(0, h->Update(data.data(), static_cast<unsigned>(data.size())));
      *h->BufferedCount() = count;
      const Bytes before = h->Raw();
      EXPECT_EQ(a.corruptCode, h->Update(data.data(), static_cast<unsigned>(data.size())));
      EXPECT_EQ(before, h->Raw());
      // The output is prefilled with 0xee so that any write by a refused result would show.
      Bytes out(a.digestSize, 0xee);
      EXPECT_EQ(a.corruptCode, h->Result(out.data()));
      EXPECT_EQ(before, h->Raw());
      EXPECT_EQ(Bytes(a.digestSize, 0xee), out);
    }
  }
}

TEST(Hash, NullArguments) {
  unsigned char out[32];
  QuvMd5Context md5;
  QuvSha1Context sha1;
  QuvSha256Context sha256;
  struct Case {
    const char* call;
    int32_t got;
    int32_t want;
  };
  // Each call runs while the array is built. The update-data cases first initialise a real context
  // through the comma operator, so the null data pointer is the only fault, and it is refused even
  // with length zero.
  const Case cases[] = {
      {"md5 digest data", quvMd5Digest(nullptr, 0, out), kQuvMd5ErrorNullArgument},
      {"md5 digest out", quvMd5Digest("a", 1, nullptr), kQuvMd5ErrorNullArgument},
      {"md5 init", quvMd5BlockInit(nullptr), kQuvMd5ErrorNullArgument},
      {"md5 update ctx", quvMd5BlockUpdate(nullptr, "a", 1), kQuvMd5ErrorNullArgument},
      {"md5 update data", (quvMd5BlockInit(&md5), quvMd5BlockUpdate(&md5, nullptr, 0)),
       kQuvMd5ErrorNullArgument},
      {"md5 result ctx", quvMd5BlockResult(nullptr, out), kQuvMd5ErrorNullArgument},
      {"md5 result out", quvMd5BlockResult(&md5, nullptr), kQuvMd5ErrorNullArgument},
      {"sha1 digest data", quvSha1Digest(nullptr, 0, out), kQuvSha1ErrorNullArgument},
      {"sha1 digest out", quvSha1Digest("a", 1, nullptr), kQuvSha1ErrorNullArgument},
      {"sha1 init", quvSha1BlockInit(nullptr), kQuvSha1ErrorNullArgument},
      {"sha1 update ctx", quvSha1BlockUpdate(nullptr, "a", 1), kQuvSha1ErrorNullArgument},
      {"sha1 update data", (quvSha1BlockInit(&sha1), quvSha1BlockUpdate(&sha1, nullptr, 0)),
       kQuvSha1ErrorNullArgument},
      {"sha1 result ctx", quvSha1BlockResult(nullptr, out), kQuvSha1ErrorNullArgument},
      {"sha1 result out", quvSha1BlockResult(&sha1, nullptr), kQuvSha1ErrorNullArgument},
      {"sha256 digest data", quvSha256Digest(nullptr, 0, out), kQuvSha256ErrorNullArgument},
      {"sha256 digest out", quvSha256Digest("a", 1, nullptr), kQuvSha256ErrorNullArgument},
      {"sha256 init", quvSha256BlockInit(nullptr), kQuvSha256ErrorNullArgument},
      {"sha256 update ctx", quvSha256BlockUpdate(nullptr, "a", 1), kQuvSha256ErrorNullArgument},
      {"sha256 update data",
       (quvSha256BlockInit(&sha256), quvSha256BlockUpdate(&sha256, nullptr, 0)),
       kQuvSha256ErrorNullArgument},
      {"sha256 result ctx", quvSha256BlockResult(nullptr, out), kQuvSha256ErrorNullArgument},
      {"sha256 result out", quvSha256BlockResult(&sha256, nullptr), kQuvSha256ErrorNullArgument},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, c.got) << c.call;
}

// The SHA-256 context is kept by callers as a 144-byte array: a hash saved half-way, restored into
// another context later, resumes where it stopped.
TEST(Hash, Sha256ContextSavedAndRestoredResumes) {
  // One whole block and six buffered bytes at the save.
  const Bytes head = FromText(std::string(64, 'h') + "tail:6");
  const Bytes tail = FromText("resumed in another context");
  unsigned char saved[144];
  {
    QuvSha256Context ctx;
    ASSERT_EQ(0, quvSha256BlockInit(&ctx));
    ASSERT_EQ(0, quvSha256BlockUpdate(&ctx, head.data(), static_cast<unsigned>(head.size())));
    static_assert(sizeof ctx == sizeof saved);
    std::memcpy(saved, &ctx, sizeof saved);
    // Scrubbing the original context makes the resumed hash depend only on the saved bytes.
    std::memset(&ctx, 0xff, sizeof ctx);
  }
  // The stored bytes: buffered count at 36, total length at 40, the buffered tail at 48.
  const size_t buffered = head.size() - 64;
  // The buffered count is read as a two-byte little-endian value.
  EXPECT_EQ(buffered, size_t{saved[36]} | size_t{saved[37]} << 8);
  uint64_t length = 0;
  // The eight length bytes are assembled little-endian, starting from the most significant at
  // offset 47.
  for (int i = 7; i >= 0; --i) length = length << 8 | saved[40 + i];
  EXPECT_EQ(head.size(), length);
  EXPECT_EQ(0, std::memcmp(saved + 48, head.data() + 64, buffered));

  QuvSha256Context restored;
  // Copying the bytes into a separate context shows that the context holds no pointers or other
  // ties to its first location.
  std::memcpy(&restored, saved, sizeof restored);
  ASSERT_EQ(0, quvSha256BlockUpdate(&restored, tail.data(), static_cast<unsigned>(tail.size())));
  unsigned char out[32];
  ASSERT_EQ(0, quvSha256BlockResult(&restored, out));
  Bytes all = head;
  all.insert(all.end(), tail.begin(), tail.end());
  EXPECT_EQ(hashtest::Oracle(Find("SHA-256"), {}, all), Bytes(out, out + 32));
}

// Random lengths, keys and splits, with results asked part-way, against OpenSSL.
TEST(Hash, RandomInputsMatchOracle) {
  std::mt19937 rng(20240601);
  for (const Algo& a : hashtest::Algos()) {
    SCOPED_TRACE(a.name);
    for (int round = 0; round < 60; ++round) {
      // Keys range from 0 to 149 bytes and data from 0 to 1999, so empty inputs are also covered.
      Bytes key(rng() % 150), data(rng() % 2000);
      for (auto& b : key) b = static_cast<uint8_t>(rng());
      for (auto& b : data) b = static_cast<uint8_t>(rng());
      const Bytes want = hashtest::Oracle(a, key, data);
      ASSERT_EQ(want, hashtest::OneCall(a, key, data)) << data.size();

      auto h = a.make(key);
      ASSERT_EQ(0, h->Init());
      size_t at = 0;
      Bytes out(a.digestSize);
      while (at < data.size()) {
        // A piece can be zero bytes long, which exercises empty updates in the middle of a stream.
        const size_t n = std::min<size_t>(data.size() - at, rng() % 200);
        ASSERT_EQ(0, h->Update(data.data() + at, static_cast<unsigned>(n)));
        at += n;
        // About one piece in four is followed by a result, checked against the oracle on the
        // prefix fed so far. This verifies that mid-stream results do not disturb the running
        // state.
        if (rng() % 4 == 0) {
          ASSERT_EQ(0, h->Result(out.data()));
          ASSERT_EQ(hashtest::Oracle(a, key, Bytes(data.begin(), data.begin() + at)), out);
        }
      }
      ASSERT_EQ(0, h->Result(out.data()));
      ASSERT_EQ(want, out) << "key " << key.size() << " data " << data.size();
    }
  }
}

}  // namespace
