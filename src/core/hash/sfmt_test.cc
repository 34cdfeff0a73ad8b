#include "core/hash/quv_sfmt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One of the generator authors' published output files: the seed and key from its first lines, and
// the outputs after init-by-seed and after init-by-array, as 32-bit words in output order (a 64-bit
// value is two outputs, the first in its low half).
struct Published {
  uint32_t seed = 0;
  std::vector<uint32_t> key;
  std::vector<uint32_t> bySeed;
  std::vector<uint32_t> byArray;
};

Published Load(const std::string& name, int bits) {
  Published p;
  std::ifstream in(std::string(QUV_SOURCE_ROOT "/src/core/hash/testdata/") + name);
  EXPECT_TRUE(in.good()) << name;
  std::vector<uint32_t>* section = nullptr;
  std::string header, line;
  while (std::getline(in, line)) {
    if (line.rfind('#', 0) == 0) {
      header += line.substr(1);
      continue;
    }
    if (line.rfind("init_gen_rand", 0) == 0) {
      section = &p.bySeed;
      continue;
    }
    if (line.rfind("init_by_array", 0) == 0) {
      section = &p.byArray;
      continue;
    }
    if (section == nullptr) continue;
    std::istringstream words(line);
    unsigned long long v;
    while (words >> v) {
      section->push_back(static_cast<uint32_t>(v));
      if (bits == 64) section->push_back(static_cast<uint32_t>(v >> 32));
    }
  }
  // "init_gen_rand(1234)" and "init_by_array({0x1234, 0x5678, ...})" in the header.
  const std::string seedTag = "init_gen_rand(", keyTag = "init_by_array({";
  const size_t seedAt = header.find(seedTag), keyAt = header.find(keyTag);
  EXPECT_NE(seedAt, std::string::npos) << header;
  EXPECT_NE(keyAt, std::string::npos) << header;
  if (seedAt == std::string::npos || keyAt == std::string::npos) return p;
  p.seed = static_cast<uint32_t>(std::stoul(header.substr(seedAt + seedTag.size())));
  std::string keys = header.substr(keyAt + keyTag.size());
  keys = keys.substr(0, keys.find('}'));
  for (char& c : keys)
    if (c == ',') c = ' ';
  std::istringstream keyWords(keys);
  std::string k;
  while (keyWords >> k) p.key.push_back(static_cast<uint32_t>(std::stoul(k, nullptr, 0)));
  EXPECT_EQ(p.bySeed.size(), 1000u * bits / 32) << name;
  EXPECT_EQ(p.byArray.size(), 1000u * bits / 32) << name;
  return p;
}

struct Stream {
  const char* file;
  int bits;
  bool byArray;
};

const Stream kStreams[] = {
    {"sfmt-19937-32.txt", 32, false},
    {"sfmt-19937-32.txt", 32, true},
    {"sfmt-19937-64.txt", 64, false},
    {"sfmt-19937-64.txt", 64, true},
};

std::string Name(const Stream& s) {
  return std::string(s.file) + (s.byArray ? " init_by_array" : " init_gen_rand");
}

// The context initialised as the stream says, and the stream's expected 32-bit words.
std::vector<uint32_t> Init(const Stream& s, QuvSfmt19937Context* ctx) {
  Published p = Load(s.file, s.bits);
  if (s.byArray) {
    EXPECT_EQ(0, quvSfmt19937InitByArray(ctx, p.key.data(), static_cast<int>(p.key.size())));
    return p.byArray;
  }
  EXPECT_EQ(0, quvSfmt19937InitGenRand(ctx, p.seed));
  return p.bySeed;
}

uint64_t Pair(const std::vector<uint32_t>& w, size_t i) {
  return (static_cast<uint64_t>(w[i + 1]) << 32) | w[i];
}

TEST(Sfmt19937, PublishedOutputsThrough32BitReads) {
  for (const Stream& s : kStreams) {
    SCOPED_TRACE(Name(s));
    QuvSfmt19937Context ctx;
    const std::vector<uint32_t> want = Init(s, &ctx);
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(want[i], quvSfmt19937GenRand32(&ctx)) << i;
  }
}

TEST(Sfmt19937, PublishedOutputsThrough64BitReads) {
  for (const Stream& s : kStreams) {
    SCOPED_TRACE(Name(s));
    QuvSfmt19937Context ctx;
    const std::vector<uint32_t> want = Init(s, &ctx);
    for (size_t i = 0; i < want.size(); i += 2) {
      ASSERT_EQ(Pair(want, i), quvSfmt19937GenRand64(&ctx)) << i;
    }
  }
}

TEST(Sfmt19937, PublishedOutputsThroughFills) {
  for (const Stream& s : kStreams) {
    SCOPED_TRACE(Name(s));
    QuvSfmt19937Context ctx;
    const std::vector<uint32_t> want = Init(s, &ctx);
    std::vector<uint32_t> words(want.size());
    ASSERT_EQ(0, quvSfmt19937FillArray32(&ctx, words.data(), static_cast<int>(words.size())));
    EXPECT_EQ(want, words);
    EXPECT_EQ(624, ctx.index);

    Init(s, &ctx);
    std::vector<uint64_t> pairs(want.size() / 2);
    ASSERT_EQ(0, quvSfmt19937FillArray64(&ctx, pairs.data(), static_cast<int>(pairs.size())));
    for (size_t i = 0; i < pairs.size(); ++i) ASSERT_EQ(Pair(want, 2 * i), pairs[i]) << i;
  }
}

TEST(Sfmt19937, The625thReadRegenerates) {
  QuvSfmt19937Context ctx;
  const std::vector<uint32_t> want = Init(kStreams[0], &ctx);
  for (int i = 0; i < 624; ++i) quvSfmt19937GenRand32(&ctx);
  EXPECT_EQ(624, ctx.index);
  const uint32_t lastOfOldBlock = ctx.state[623];
  EXPECT_EQ(want[624], quvSfmt19937GenRand32(&ctx));
  EXPECT_EQ(1, ctx.index);
  EXPECT_EQ(want[624], ctx.state[0]);
  EXPECT_NE(lastOfOldBlock, ctx.state[623]);

  // The same boundary through 64-bit reads: the 313th read regenerates and stands at index 2.
  Init(kStreams[0], &ctx);
  for (int i = 0; i < 312; ++i) quvSfmt19937GenRand64(&ctx);
  EXPECT_EQ(Pair(want, 624), quvSfmt19937GenRand64(&ctx));
  EXPECT_EQ(2, ctx.index);
}

TEST(Sfmt19937, A32BitReadThen64BitReadsRealign) {
  QuvSfmt19937Context ctx;
  const std::vector<uint32_t> want = Init(kStreams[0], &ctx);
  EXPECT_EQ(want[0], quvSfmt19937GenRand32(&ctx));
  EXPECT_EQ(uint64_t{want[1]}, quvSfmt19937GenRand64(&ctx));
  EXPECT_EQ(Pair(want, 2), quvSfmt19937GenRand64(&ctx));
  EXPECT_EQ(Pair(want, 4), quvSfmt19937GenRand64(&ctx));

  // At the end of a block the odd word is the block's last; the next 64-bit read regenerates.
  Init(kStreams[0], &ctx);
  for (int i = 0; i < 623; ++i) quvSfmt19937GenRand32(&ctx);
  EXPECT_EQ(uint64_t{want[623]}, quvSfmt19937GenRand64(&ctx));
  EXPECT_EQ(Pair(want, 624), quvSfmt19937GenRand64(&ctx));
}

TEST(Sfmt19937, ReadsAfterAFillContinueTheStream) {
  const Stream& s = kStreams[3];  // 2000 words
  QuvSfmt19937Context ctx;
  const std::vector<uint32_t> want = Init(s, &ctx);
  std::vector<uint32_t> words(640);
  ASSERT_EQ(0, quvSfmt19937FillArray32(&ctx, words.data(), 640));
  // The fill leaves its last 156 words as the state: the next block follows the filled words.
  for (size_t i = 640; i < want.size(); ++i) ASSERT_EQ(want[i], quvSfmt19937GenRand32(&ctx)) << i;

  // A second fill straight after the first continues the stream too.
  Init(s, &ctx);
  ASSERT_EQ(0, quvSfmt19937FillArray32(&ctx, words.data(), 640));
  std::vector<uint64_t> more(312);
  ASSERT_EQ(0, quvSfmt19937FillArray64(&ctx, more.data(), 312));
  for (size_t i = 0; i < more.size(); ++i) ASSERT_EQ(Pair(want, 640 + 2 * i), more[i]) << i;
}

struct FillCase {
  int bits;
  int count;
  int readsBefore;  // 32-bit reads made before the fill
  int32_t want;
};

TEST(Sfmt19937, FillCountRules) {
  const FillCase cases[] = {
      {32, 624, 0, 0},
      {32, 628, 0, 0},
      {32, 623, 0, kQuvSfmtErrorInvalidLength},   // not a multiple of 4
      {32, 626, 0, kQuvSfmtErrorInvalidLength},   // even, but not a multiple of 4
      {32, 620, 0, kQuvSfmtErrorInvalidLength},   // less than one state
      {32, -624, 0, kQuvSfmtErrorInvalidLength},  // negative
      {32, 624, 1, kQuvSfmtErrorInvalidLength},   // the generator has been read
      {32, 624, 624, 0},                          // ... and is used up again
      {64, 312, 0, 0},
      {64, 314, 0, 0},
      {64, 313, 0, kQuvSfmtErrorInvalidLength},   // odd
      {64, 310, 0, kQuvSfmtErrorInvalidLength},   // less than one state
      {64, 312, 2, kQuvSfmtErrorInvalidLength},
      {64, 312, 624, 0},
  };
  for (const FillCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << "-bit fill of " << c.count << " after "
                                    << c.readsBefore << " reads");
    QuvSfmt19937Context ctx;
    ASSERT_EQ(0, quvSfmt19937InitGenRand(&ctx, 5489));
    for (int i = 0; i < c.readsBefore; ++i) quvSfmt19937GenRand32(&ctx);
    const QuvSfmt19937Context before = ctx;
    const size_t n = c.count > 0 ? c.count : 1;
    std::vector<uint32_t> words(n, 0x5a5a5a5a);
    std::vector<uint64_t> pairs(n, 0x5a5a5a5a5a5a5a5aULL);
    const std::vector<uint32_t> wordsBefore = words;
    const std::vector<uint64_t> pairsBefore = pairs;
    const int32_t got = c.bits == 32 ? quvSfmt19937FillArray32(&ctx, words.data(), c.count)
                                     : quvSfmt19937FillArray64(&ctx, pairs.data(), c.count);
    EXPECT_EQ(c.want, got);
    if (got != 0) {
      EXPECT_EQ(0, std::memcmp(&before, &ctx, sizeof ctx));
      EXPECT_EQ(wordsBefore, words);
      EXPECT_EQ(pairsBefore, pairs);
    } else {
      EXPECT_EQ(624, ctx.index);
    }
  }
}

TEST(Sfmt19937, NullPointers) {
  QuvSfmt19937Context ctx;
  ASSERT_EQ(0, quvSfmt19937InitGenRand(&ctx, 1));
  const QuvSfmt19937Context before = ctx;
  const uint32_t key[1] = {1};
  uint32_t words[624];
  uint64_t pairs[312];
  EXPECT_EQ(kQuvSfmtErrorNullPointer, quvSfmt19937InitGenRand(nullptr, 1));
  EXPECT_EQ(kQuvSfmtErrorNullPointer, quvSfmt19937InitByArray(nullptr, key, 1));
  EXPECT_EQ(kQuvSfmtErrorNullPointer, quvSfmt19937InitByArray(&ctx, nullptr, 1));
  EXPECT_EQ(kQuvSfmtErrorNullPointer, quvSfmt19937FillArray32(nullptr, words, 624));
  EXPECT_EQ(kQuvSfmtErrorNullPointer, quvSfmt19937FillArray32(&ctx, nullptr, 624));
  EXPECT_EQ(kQuvSfmtErrorNullPointer, quvSfmt19937FillArray64(nullptr, pairs, 312));
  EXPECT_EQ(kQuvSfmtErrorNullPointer, quvSfmt19937FillArray64(&ctx, nullptr, 312));
  EXPECT_EQ(0, std::memcmp(&before, &ctx, sizeof ctx));
}

// Every initialisation leaves a state whose first word has odd parity against the certification
// vector (low bit of word 0 and 0x13c9e684 in word 3), which keeps the generator on its full period.
TEST(Sfmt19937, InitialisationCertifiesThePeriod) {
  auto parity = [](const QuvSfmt19937Context& c) {
    return __builtin_parity(c.state[0] & 1u) ^ __builtin_parity(c.state[3] & 0x13c9e684u);
  };
  int flipped = 0;
  for (uint32_t seed = 0; seed < 64; ++seed) {
    QuvSfmt19937Context ctx;
    ASSERT_EQ(0, quvSfmt19937InitGenRand(&ctx, seed));
    EXPECT_EQ(1, parity(ctx)) << seed;
    flipped += seed != 0 && ctx.state[0] != seed;
    ASSERT_EQ(0, quvSfmt19937InitByArray(&ctx, &seed, 1));
    EXPECT_EQ(1, parity(ctx)) << seed;
  }
  // Roughly half the seeds start with even parity and have their low bit flipped.
  EXPECT_GT(flipped, 0);
}

}  // namespace
