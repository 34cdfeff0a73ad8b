// Contexts and connections without a peer: slots and their ring, the pool and its statistics,
// connection ids and their wrap, the lookups' errors, options, versions and the error fields.
#include <gtest/gtest.h>

#include <vector>

#include "ssl/ssl_internal.h"
#include "ssl/ssl_test_support.h"

namespace {

// Test fixture for context and connection checks that need no peer. Every socket made by Socket is
// recorded in sockets_ and closed in TearDown before the base fixture's own tear-down runs.
class ContextTest : public ssl_test::SslTest {
 protected:
  // A socket of the socket library that is never connected: enough where no I/O happens.
  int Socket() {
    int s = quvNetSocket("ssl_test", platform::net::kAfInet, platform::net::kSockStream, 0);
    EXPECT_GE(s, 0);
    sockets_.push_back(s);
    return s;
  }
  void TearDown() override {
    for (int s : sockets_) quvNetSocketClose(s);
    SslTest::TearDown();
  }

  std::vector<int> sockets_;
};

// TakeSlot starts its scan one past the slot handed out last, so ending a context does not make
// its id come back at once. For example, if a is 128, then b is 128 % 128 + 1 = 1.
TEST_F(ContextTest, SlotsAreHandedOutInRingOrderUpTo128) {
  // The next id follows the one handed out last, also after that one ended.
  int a = quvSslInit(64 * 1024);
  ASSERT_GT(a, 0);
  ASSERT_EQ(quvSslTerm(a), 0);
  int b = quvSslInit(64 * 1024);
  EXPECT_EQ(b, a % kQuvSslContextMax + 1);
  ASSERT_EQ(quvSslTerm(b), 0);

  // The fixture's context already holds one slot, so the loop fills the remaining ones until
  // TakeSlot finds none free and returns kQuvSslErrorNoSpace. At that point ids holds exactly
  // kQuvSslContextMax entries.
  std::vector<int> ids = {ctx_};
  for (;;) {
    int id = quvSslInit(32 * 1024);
    if (id < 0) {
      EXPECT_EQ(id, kQuvSslErrorNoSpace);
      break;
    }
    ids.push_back(id);
  }
  EXPECT_EQ(ids.size(), size_t(kQuvSslContextMax));
  // The only free slot is the one handed out last: it is found again.
  int last = ids.back();
  ASSERT_EQ(quvSslTerm(last), 0);
  // The ring scan examines the last slot handed out at step 128, its very last step, so a table
  // whose only free slot is that one still yields it.
  EXPECT_EQ(quvSslInit(32 * 1024), last);
  for (int id : ids) {
    if (id != ctx_) {
      EXPECT_EQ(quvSslTerm(id), 0);
    }
  }
  // last was handed out again and then ended inside the loop, because it is in ids and is not
  // ctx_. The second quvSslTerm therefore finds the slot free rather than live.
  EXPECT_EQ(quvSslTerm(last), kQuvSslErrorNotInitialized) << "ended twice";
}

TEST_F(ContextTest, ContextCheckErrors) {
  struct Case {
    int ctxId;
    int32_t expected;
  } cases[] = {{0, kQuvSslErrorBadId}, {129, kQuvSslErrorBadId}, {-1, kQuvSslErrorBadId}};
  for (const Case& c : cases) {
    QuvSslPoolStats stats;
    EXPECT_EQ(quvSslGetMemoryPoolStats(c.ctxId, &stats), c.expected) << c.ctxId;
    EXPECT_EQ(quvSslTerm(c.ctxId), c.expected) << c.ctxId;
  }
  int free_id = ctx_ % kQuvSslContextMax + 1;  // the next slot of the ring is free
  QuvSslPoolStats stats;
  // An in-range id passes the id check, but its slot is not live, so CtxCheck reports
  // NotInitialized instead of BadId.
  EXPECT_EQ(quvSslGetMemoryPoolStats(free_id, &stats), kQuvSslErrorNotInitialized);
  // A null stats pointer is rejected before the context check runs.
  EXPECT_EQ(quvSslGetMemoryPoolStats(ctx_, nullptr), kQuvSslErrorInvalidArgument);
  void* instance = nullptr;
  EXPECT_EQ(quvSslGetNanoSSLModuleId(ctx_, &instance), 0);
  EXPECT_NE(instance, nullptr);
}

TEST_F(ContextTest, PoolHoldsTheReservedBlocksAndEveryRecord) {
  QuvSslPoolStats stats{};
  ASSERT_EQ(quvSslGetMemoryPoolStats(ctx_, &stats), 0);
  EXPECT_EQ(stats.poolSize, kPoolSize);
  EXPECT_GE(stats.currentInuseSize, 16384u) << "the context's reserved block";
  uint32_t base = stats.currentInuseSize;

  int id = quvSslCreateSslConnection(ctx_, Socket(), "localhost");
  ASSERT_GT(id, 0);
  uint32_t one = InUse();
  // A connection takes at least one 16384-byte block plus its record. Deleting it brings the
  // in-use size back exactly to base, and the peak stays at the one-connection level.
  EXPECT_GE(one - base, 16384u + sizeof(QuvSslConnection));
  quvSslDeleteSslConnection(id);
  EXPECT_EQ(InUse(), base);
  ASSERT_EQ(quvSslGetMemoryPoolStats(ctx_, &stats), 0);
  EXPECT_EQ(stats.maxInuseSize, one);

  // A pool too small for its reserved block: nothing is left behind, the slot is free again.
  int next = ctx_ % kQuvSslContextMax + 1;
  // An 8 KiB pool cannot hold the reserved block, so quvSslInit fails after TakeSlot has advanced
  // the ring. ReleaseSlot frees the slot, and the next init therefore lands one slot further on.
  EXPECT_EQ(quvSslInit(8 * 1024), kQuvSslErrorNoMemory);
  int again = quvSslInit(64 * 1024);
  EXPECT_EQ(again, next % kQuvSslContextMax + 1) << "the failed slot was handed out and freed";
  EXPECT_EQ(quvSslTerm(again), 0);

  // Connections run out with the pool, and give back what they took.
  int small = quvSslInit(48 * 1024);
  ASSERT_GT(small, 0);
  int first = quvSslCreateSslConnection(small, Socket(), "h");
  EXPECT_GT(first, 0);
  EXPECT_EQ(quvSslCreateSslConnection(small, Socket(), "h"), kQuvSslErrorNoMemory);
  EXPECT_EQ(quvSslTerm(small), 0);
}

TEST_F(ContextTest, ConnectionIdsCarryTheContextAndWrap) {
  int s = Socket();
  int id = quvSslCreateSslConnection(ctx_, s, "localhost");
  ASSERT_GT(id, 0);
  // A connection id packs a 4 in the top four bits, the context id in bits 16..27 and a serial in
  // the low 16 bits. For example, context 1's first connection is 0x40010001.
  EXPECT_EQ(uint32_t(id) >> 28, 4u);
  EXPECT_EQ((uint32_t(id) >> 16) & 0xFFF, uint32_t(ctx_));
  EXPECT_EQ(uint32_t(id) & 0xFFFF, 1u);
  quvSslDeleteSslConnection(id);
  auto serials = [&](uint32_t from, uint32_t to) {
    for (uint32_t serial = from; serial <= to; ++serial) {
      id = quvSslCreateSslConnection(ctx_, s, "localhost");
      ASSERT_EQ(uint32_t(id) & 0xFFFF, serial);
      quvSslDeleteSslConnection(id);
    }
  };
  // Each create takes the next serial, even after the previous connection has been deleted.
  serials(2, 0x100);
  // Counting the whole way takes long under the sanitizers: the counter jumps near its end.
  {
    QuvSslCtx* ctx = _quvSslCtxOf(ctx_);
    // lastSerial is changed under the context lock, the same lock CtxCheck takes, so no create can
    // run while it is being changed. Since the next serial must be 0xFF00, kQuvSslSerialLast is
    // 0xFFFF here.
    QuvSslLockGuard guard(&ctx->lock);
    ctx->lastSerial = kQuvSslSerialLast - 0x100;
  }
  serials(0xFF00, 0xFFFF);
  id = quvSslCreateSslConnection(ctx_, s, "localhost");
  EXPECT_EQ(uint32_t(id) & 0xFFFF, 1u) << "after 0xFFFF the serial starts at 1 again";
  quvSslDeleteSslConnection(id);
}

TEST_F(ContextTest, LookupsAndArguments) {
  uint32_t base = InUse();
  // A null host name is rejected before anything is taken from the pool.
  EXPECT_EQ(quvSslCreateSslConnection(ctx_, Socket(), nullptr), kQuvSslErrorInvalidArgument);
  EXPECT_EQ(InUse(), base) << "nothing made";

  char host[] = "localhost";
  int id = quvSslCreateSslConnection(ctx_, Socket(), host);
  ASSERT_GT(id, 0);
  host[0] = 'X';  // the caller's text may change or go: the connection has its own
  EXPECT_STREQ(Peek(id)->verify.hostName, "localhost");

  int error = -1;
  unsigned flags = 1;
  // error and flags are preset to non-zero values so that the check shows both are actually
  // written.
  EXPECT_EQ(quvSslGetSslError(id, &error, &flags), 0);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(quvSslGetSslError(id, nullptr, &flags), kQuvSslErrorInvalidArgument);

  int other_ctx = ctx_ % kQuvSslContextMax + 1;  // a free slot
  struct Case {
    int32_t id;
    int32_t expected;
  } cases[] = {
      {int32_t((uint32_t(id) & 0xF000FFFF) | (uint32_t(other_ctx) << 16)),
       kQuvSslErrorNotInitialized},
      {int32_t(uint32_t(id) & 0xF000FFFF), kQuvSslErrorBadId},
      {id + 1, kQuvSslErrorBadId},
  };
  // These are three ids derived from a live one: one with its context field moved to a free slot,
  // one with context 0, and one with a serial that is not in use. Every call must reject them, and
  // quvSslClose and quvSslDeleteSslConnection must leave the real connection untouched.
  for (const Case& c : cases) {
    EXPECT_EQ(quvSslGetSslError(c.id, &error, &flags), c.expected) << std::hex << c.id;
    EXPECT_EQ(quvSslEnableOption(c.id, 1), c.expected);
    EXPECT_EQ(quvSslConnect(c.id), c.expected);
    quvSslClose(c.id);  // ignored
    quvSslDeleteSslConnection(c.id);
  }
  EXPECT_EQ(Peek(id)->id, id) << "untouched by the calls on other ids";
  quvSslDeleteSslConnection(id);
  EXPECT_EQ(quvSslGetSslError(id, &error, &flags), kQuvSslErrorBadId);
}

TEST_F(ContextTest, OptionMasks) {
  int id = quvSslCreateSslConnection(ctx_, Socket(), "localhost");
  ASSERT_GT(id, 0);
  EXPECT_EQ(Peek(id)->verify.options, kQuvSslOptionsDefault);
  struct Case {
    int32_t (*call)(int, unsigned);
    unsigned bits;
    int32_t expected;
    uint32_t after;
  } cases[] = {
      {quvSslEnableOption, 0x40, kQuvSslErrorInvalidArgument, 0x425},
      {quvSslEnableOption, 0x400, kQuvSslErrorInvalidArgument, 0x425},
      {quvSslEnableOption, 0x18, 0, 0x43D},
      {quvSslDisableOption, 0x05, 0, 0x438},
      {quvSslEnableOptionInternal, 0x400, 0, 0x438},
      {quvSslEnableOptionInternal, 0x902, 0, 0xD3A},
      {quvSslEnableOptionInternal, 0x1000, kQuvSslErrorInvalidArgument, 0xD3A},
      {quvSslDisableOptionInternal, 0x100, 0, 0xC3A},
      {quvSslDisableOptionInternalInsecure, 0xD3F, 0, 0},
      {quvSslDisableOptionInternalInsecure, 0x2000, kQuvSslErrorInvalidArgument, 0},
  };
  // The mask starts at 0x425. A rejected call leaves it whole: the public enable refuses 0x40 and
  // 0x400. Then 0x425|0x18 = 0x43D, clearing 0x05 gives 0x438, the internal enable of 0x902 gives
  // 0xD3A, clearing 0x100 gives 0xC3A, and the insecure disable of 0xD3F clears everything.
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(id, c.bits), c.expected) << std::hex << c.bits;
    EXPECT_EQ(Peek(id)->verify.options, c.after) << std::hex << c.bits;
  }
  quvSslDeleteSslConnection(id);
}

TEST_F(ContextTest, UnknownVersionFailsTheConnectWithoutAHandshake) {
  int id = quvSslCreateSslConnection(ctx_, Socket(), "localhost");
  ASSERT_GT(id, 0);
  // An unknown version is accepted when set and only fails at connect. The engine connection stays
  // open until quvSslClose clears both open and engine.
  for (int version : {5, -1, kQuvSslVersionSsl30}) {
    EXPECT_EQ(quvSslSetSslVersion(id, version), 0) << "stored, checked at connect";
    EXPECT_EQ(quvSslConnect(id), kQuvSslErrorInvalidArgument) << version;
    EXPECT_EQ(Peek(id)->open, 1) << "the engine connection stays";
  }
  quvSslClose(id);
  EXPECT_EQ(Peek(id)->open, 0);
  EXPECT_EQ(Peek(id)->engine, nullptr);
  quvSslDeleteSslConnection(id);
}

}  // namespace
