// The library's frame: the context table, object ids and references, memory spaces and their
// statistics, the stack check, the version text, and what the frame relies on of the daemon
// core (recursive mutexes, thread stacks, the monotonic clock, the version word, heaps over a
// block).
#include <alloca.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/quv_kernel.h"
#include "core/quv_pthread.h"
#include "core/quv_regmgr.h"
#include "core/regmgr_format.h"
#include "http/http_internal.h"
#include "http/quv_http.h"
#include "mox/heap_allocator.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "tests/support/temp_root.h"
#include "tools/regwriter.h"

namespace {

constexpr unsigned kPool = 64 * 1024;

// Starts the settings registry of the test's root with this system software version word
// (none: no registry at all).
void StartRegistry(const quvtest::TempRoot& root, std::optional<uint32_t> version) {
  quvtools::RegImage image;
  if (version)
    image.entries.push_back(
        quvtools::IntEntry(kQuvRegKeySystemSwVersion, static_cast<int32_t>(*version)));
  std::string error;
  if (version) {
    ASSERT_TRUE(quvtools::WriteRegistry(root.Path(quv::regmgr::kRegistryPath), image, &error))
        << error;
  }
  ASSERT_EQ(quvKernelYolInit(), 0);
}

class HttpFrameTest : public ::testing::Test {
 protected:
  // Every test in the fixture starts over a registry whose version word is 0x01500000, the word
  // that SystemSoftwareVersionText shows as "1.50".
  void SetUp() override { StartRegistry(root_, 0x01500000); }
  // The default context parts are restored before the leftover contexts are ended, so a test that
  // fails between setting its own parts and clearing them does not run those parts again in the
  // term calls here.
  void TearDown() override {
    _quvHttpSetCtxPartsForTest(nullptr, 0);
    for (int id : contexts_) quvHttpTerm(id);
  }
  // Only positive ids are recorded, because failed inits return negative error codes and those ids
  // must never be passed to quvHttpTerm.
  int NewContext(unsigned size = kPool) {
    int id = quvHttpInit(0, 0, size);
    if (id > 0) contexts_.push_back(id);
    return id;
  }
  // The id is dropped from the list so that TearDown does not end it a second time, which would
  // return kQuvHttpErrorNotInitialized.
  void EndContext(int id) {
    EXPECT_EQ(quvHttpTerm(id), 0);
    std::erase(contexts_, id);
  }
  uint32_t InUse(int ctx) {
    // The stats are zero-initialized, so when the call fails the function reports the failure and
    // returns 0 instead of garbage.
    QuvHttpMemoryPoolStats stats{};
    EXPECT_EQ(quvHttpGetMemoryPoolStats(ctx, &stats), 0);
    return stats.currentInuseSize;
  }

  quvtest::TempRoot root_;
  std::vector<int> contexts_;
};

TEST_F(HttpFrameTest, TheFirstContextOfAProcessIsOne) {
  // With the threadsafe style the death test re-executes the binary, so the child has made no
  // context before this init, and the child exits with 0 only if the id it gets is 1.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: nothing made before
  EXPECT_EXIT(std::exit(quvHttpInit(0, 0, kPool) == 1 ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(HttpFrameTest, TableOf128InRingOrder) {
  // Ring order: the slot after the last one taken.
  int a = NewContext();
  // A context taken and ended again tells where the ring stands; the next init must take the slot
  // after it, so a = 128 would give b = 1.
  ASSERT_GT(a, 0);
  EndContext(a);
  int b = NewContext();
  EXPECT_EQ(b, a % kQuvHttpContextMax + 1);
  EndContext(b);

  std::set<int> ids;
  // Both earlier contexts are ended, so all 128 slots are free here and the loop fills them with
  // ids 1 to 128 in some order.
  for (int i = 0; i < kQuvHttpContextMax; ++i) {
    int id = NewContext(4096);
    ASSERT_GT(id, 0) << i;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 128u);
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(*ids.rbegin(), 128);
  // The 129th init is refused because no slot is free, and nothing is pushed to contexts_ for it.
  EXPECT_EQ(quvHttpInit(0, 0, 4096), kQuvHttpErrorContextTableFull);

  // A freed slot is found again, also when it is the one taken last (every slot is examined).
  EndContext(50);
  // Slot 50 is the only free slot, so the next init must land on it.
  EXPECT_EQ(NewContext(4096), 50);
  EndContext(50);
  // Slot 50 was now the last one taken, so a search that starts after it has to go round the whole
  // table and come back to 50 to find it.
  EXPECT_EQ(NewContext(4096), 50) << "the last slot used, freed while all others are in use";
  EXPECT_EQ(quvHttpInit(0, 0, 4096), kQuvHttpErrorContextTableFull);
}

TEST_F(HttpFrameTest, StaleAndBadContextIds) {
  // The template outlives its context only as an id, which lets the cases below show that an id
  // whose context slot is empty yields NotInitialized and not BadId.
  int ctx = NewContext();
  int tmpl = quvHttpCreateTemplate(ctx, "ua", kQuvHttpVersion11, 0);
  ASSERT_GT(tmpl, 0);
  EndContext(ctx);
  QuvHttpMemoryPoolStats stats;
  // Each rc is evaluated in the braced initializer, in order from left to right, so "term again"
  // runs before the other calls on the ended context.
  struct Case {
    const char* what;
    int32_t rc;
    int32_t want;
  } cases[] = {
      {"term again", quvHttpTerm(ctx), kQuvHttpErrorNotInitialized},
      {"stats of an ended context", quvHttpGetMemoryPoolStats(ctx, &stats),
       kQuvHttpErrorNotInitialized},
      {"object of an ended context", quvHttpDeleteTemplate(tmpl), kQuvHttpErrorNotInitialized},
      {"template in an ended context", quvHttpCreateTemplate(ctx, nullptr, 1, 0),
       kQuvHttpErrorNotInitialized},
      {"context 0", quvHttpTerm(0), kQuvHttpErrorBadId},
      {"context 129", quvHttpTerm(129), kQuvHttpErrorBadId},
      {"negative", quvHttpGetMemoryPoolStats(-1, &stats), kQuvHttpErrorBadId},
      {"null stats", quvHttpGetMemoryPoolStats(ctx, nullptr), kQuvHttpErrorInvalidArgument},
  };
  // Ids 0 and 129 and negative ids lie outside 1 to 128 and give BadId. The null-stats case gives
  // InvalidArgument even though its context has ended, so arguments are checked before the
  // context.
  for (const auto& c : cases) EXPECT_EQ(c.rc, c.want) << c.what;
}

TEST_F(HttpFrameTest, PoolStatistics) {
  int ctx = NewContext();
  QuvHttpMemoryPoolStats stats{};
  ASSERT_EQ(quvHttpGetMemoryPoolStats(ctx, &stats), 0);
  EXPECT_EQ(stats.poolSize, kPool);
  uint32_t empty = stats.currentInuseSize;
  int tmpl = quvHttpCreateTemplate(ctx, "agent", kQuvHttpVersion11, 0);
  ASSERT_GT(tmpl, 0);
  ASSERT_EQ(quvHttpGetMemoryPoolStats(ctx, &stats), 0);
  // The test `> empty + sizeof - 1` means the template adds at least sizeof(QuvHttpTemplate) bytes
  // to the in-use count, counting its header text and any allocator overhead.
  EXPECT_GT(stats.currentInuseSize, empty + sizeof(QuvHttpTemplate) - 1);
  uint32_t peak = stats.currentInuseSize;
  EXPECT_GE(stats.maxInuseSize, peak);
  ASSERT_EQ(quvHttpDeleteTemplate(tmpl), 0);
  ASSERT_EQ(quvHttpGetMemoryPoolStats(ctx, &stats), 0);
  // Deleting the only object brings the in-use count back to exactly its empty value, while
  // maxInuseSize keeps the high mark.
  EXPECT_EQ(stats.currentInuseSize, empty);
  EXPECT_GE(stats.maxInuseSize, peak) << "the peak stays";
}

TEST_F(HttpFrameTest, FailedInitLeavesNothingBehind) {
  // A memory space that cannot be laid over the block.
  EXPECT_EQ(quvHttpInit(0, 0, 16), kQuvHttpErrorNoMemory);
  EXPECT_EQ(quvHttpInit(0, 0, 0), kQuvHttpErrorNoMemory);

  // A later part failing ends the parts made before it, last first, and frees the slot.
  static std::vector<std::string> calls;
  // Captureless lambdas are needed so they can convert to the function pointers in QuvHttpCtxPart,
  // which is why the state they record lives in statics.
  static int seen_ctx = 0;
  calls.clear();
  static const QuvHttpCtxPart parts[] = {
      {"jar",
       [](int c) {
         // A part reaches its own context while it is being set up.
         seen_ctx = c;
         calls.push_back("jar init");
         // The jar part allocates from the context it is given and registers the block as cookie
         // common info, and its term fetches the same block back and frees it.
         void* block = _quvHttpCtxMalloc(c, 64);
         if (block == nullptr) return kQuvHttpErrorNoMemory;
         return _quvHttpCtxSetCookieCommonInfo(c, static_cast<QuvHttpCookieCommonInfo*>(block));
       },
       [](int c) {
         calls.push_back("jar term");
         QuvHttpCookieCommonInfo* jar = nullptr;
         int32_t rc = _quvHttpCtxGetCookieCommonInfo(c, &jar);
         _quvHttpCtxFree(c, jar);
         return rc;
       }},
      {"cache",
       [](int) {
         calls.push_back("cache init");
         // The error of a failing part is passed straight out of quvHttpInit, which the check of
         // kQuvHttpErrorAlreadyInitialized below relies on.
         return kQuvHttpErrorAlreadyInitialized;
       },
       [](int) {
         calls.push_back("cache term");
         return 0;
       }},
  };
  _quvHttpSetCtxPartsForTest(parts, 2);
  EXPECT_EQ(quvHttpInit(0, 0, kPool), kQuvHttpErrorAlreadyInitialized);
  // The cache part never started, so its term is not called; only the jar part that did start is
  // ended.
  EXPECT_EQ(calls, (std::vector<std::string>{"jar init", "cache init", "jar term"}));
  EXPECT_EQ(_quvHttpCtxIdCheck(seen_ctx), kQuvHttpErrorNotInitialized) << "the slot is free";

  // With the parts succeeding, a context's term ends them in order.
  _quvHttpSetCtxPartsForTest(parts, 1);
  calls.clear();
  int ctx = NewContext();
  ASSERT_GT(ctx, 0);
  EndContext(ctx);
  EXPECT_EQ(calls, (std::vector<std::string>{"jar init", "jar term"}));
  _quvHttpSetCtxPartsForTest(nullptr, 0);

  // Nothing was lost: all 128 slots can be had.
  for (int i = 0; i < kQuvHttpContextMax; ++i) ASSERT_GT(NewContext(4096), 0) << i;
}

TEST_F(HttpFrameTest, IdsCarryKindContextAndSerial) {
  // The contexts before it are taken, so that this one is not context 1.
  int first = NewContext(4096), ctx = NewContext();
  // Ids pack the kind in bits 28 to 31 (1 template, 2 connection, 3 request), the context in bits
  // 16 to 27 and a serial in bits 0 to 15; in context 2 the first template is 0x10020001.
  ASSERT_GT(first, 0);
  ASSERT_GT(ctx, 0);
  int tmpl = quvHttpCreateTemplate(ctx, nullptr, kQuvHttpVersion11, 0);
  int conn = quvHttpCreateConnection(tmpl, "h", "http", 80, 0);
  int req = quvHttpCreateRequest(conn, kQuvHttpMethodGet, "/", 0);
  struct Case {
    int id;
    uint32_t kind;
  } cases[] = {{tmpl, 1}, {conn, 2}, {req, 3}};
  for (const auto& c : cases) {
    ASSERT_GT(c.id, 0);
    EXPECT_EQ(uint32_t(c.id) >> 28, c.kind);
    EXPECT_EQ((uint32_t(c.id) >> 16) & 0xFFF, uint32_t(ctx));
    EXPECT_EQ(uint32_t(c.id) & 0xFFFF, 1u) << "the first of its kind";
  }
  // The same serial under another kind names nothing.
  int status = 0;
  // Both conn and req are serial 1 in the same context, so this rebuilt id equals conn's id
  // exactly; the request call refuses it with BadId, which shows that each call checks the kind.
  EXPECT_EQ(quvHttpGetStatusCode(int((uint32_t(req) & 0x0FFFFFFF) | 0x20000000), &status),
            kQuvHttpErrorBadId);
  EXPECT_EQ(quvHttpDeleteConnection(req), kQuvHttpErrorBadId);
  EXPECT_EQ(quvHttpDeleteTemplate(conn), kQuvHttpErrorBadId);
  for (uint32_t nibble : {0u, 4u, 7u}) {
    // Nibbles 0, 4 and 7 are not object kinds, so the same context and serial under them match
    // nothing.
    int other = int((uint32_t(tmpl) & 0x0FFFFFFF) | (nibble << 28));
    EXPECT_EQ(quvHttpDeleteTemplate(other), kQuvHttpErrorBadId) << nibble;
  }
  EXPECT_EQ(quvHttpDeleteTemplate(tmpl + 1), kQuvHttpErrorBadId) << "unknown serial";
}

TEST_F(HttpFrameTest, SerialWrapsToOne) {
  // Templates are made directly with the internal allocator and inserted one by one, and each
  // earlier one is deleted as the next is made, so at most two are alive at any moment.
  int ctx = NewContext();
  QuvHttpTemplate* last = nullptr;
  for (uint32_t i = 1; i <= 0xFFFF + 1; ++i) {
    auto* t = static_cast<QuvHttpTemplate*>(_quvHttpCtxZalloc(ctx, sizeof(QuvHttpTemplate)));
    ASSERT_NE(t, nullptr);
    int32_t id = _quvHttpInsertObjectOnCtx(ctx, &t->header, kQuvHttpKindTemplate);
    // Serials run from 1 to 0xFFFF and then wrap to 1, skipping 0; on the 65536th insert, serial 1
    // is free because that template was deleted on the second pass.
    ASSERT_EQ(uint32_t(id) & 0xFFFF, i > 0xFFFF ? 1u : i) << i;
    if (last) {
      ASSERT_EQ(quvHttpDeleteTemplate(last->header.id), 0);
    }
    last = t;
  }
}

TEST_F(HttpFrameTest, DeletedWhileHeldIsFreedAtRelease) {
  int ctx = NewContext();
  uint32_t empty = InUse(ctx);
  int tmpl = quvHttpCreateTemplate(ctx, "ua", kQuvHttpVersion11, 0);
  uint32_t with = InUse(ctx);
  QuvHttpTemplate* held = nullptr;
  // _quvHttpGetTemplate takes a reference, so deleting the template now only marks it deleted and
  // unlinks it; its memory stays allocated until that reference is released.
  ASSERT_EQ(_quvHttpGetTemplate(tmpl, &held), 0);
  EXPECT_EQ(held->header.refCount, 1);
  ASSERT_EQ(quvHttpDeleteTemplate(tmpl), 0);
  EXPECT_EQ(InUse(ctx), with) << "still held";
  EXPECT_EQ(held->header.deleted, 1);
  // The "ua" user agent given at creation is stored as the first extra header, named "User-Agent",
  // and it can still be read through the held pointer.
  EXPECT_STREQ(held->settings.extraHeaders->name, "User-Agent") << "still usable";
  QuvHttpTemplate* again = nullptr;
  // The context is still alive, so a lookup of the unlinked template reports BadId, unlike the
  // NotInitialized of an ended context.
  EXPECT_EQ(_quvHttpGetTemplate(tmpl, &again), kQuvHttpErrorBadId) << "no longer findable";
  EXPECT_EQ(quvHttpDeleteTemplate(tmpl), kQuvHttpErrorBadId);
  // Dropping the last reference of an object marked deleted frees it, which brings the in-use
  // count back to its empty value.
  _quvHttpDecrementTemplateRefOnCtx(held);
  EXPECT_EQ(InUse(ctx), empty) << "freed with the last reference";
}

// ---------------------------------------------------------------------------------------------
// The stack check, on a thread whose stack the test owns.

struct StackRun {
  // rc is the call's result, probe is what the stack check saw, and stats_untouched shows whether
  // the call wrote its output at all.
  int32_t rc = 0;
  QuvHttpStackProbe probe{};
  bool stats_untouched = false;
};

// noinline keeps the alloca in its own frame, so burn bytes sit between the caller and the checked
// call. The volatile writes at both ends keep the block from being dropped.
__attribute__((noinline)) void CallAtDepth(size_t burn, int ctx, StackRun* out) {
  auto* p = static_cast<volatile char*>(alloca(burn + 16));
  p[0] = 1;
  QuvHttpMemoryPoolStats stats;
  // Filling stats with 0xAB before the call means a refused call leaves poolSize at 0xABABABAB,
  // while a call that runs writes the pool size over it.
  std::memset(&stats, 0xAB, sizeof stats);
  out->rc = quvHttpGetMemoryPoolStats(ctx, &stats);
  out->probe = _quvHttpLastStackProbe();
  out->stats_untouched = stats.poolSize == 0xABABABABu;
  p[burn] = 2;
}

struct StackSearch {
  // The thread reads ctx and stack; below and above receive the final runs, and found stays false
  // unless the largest burn was refused.
  int ctx = 0;
  void* stack = nullptr;
  StackRun below, above;  // the deepest call that ran, the first refused
  bool found = false;
};

void* SearchLimit(void* arg) {
  auto* s = static_cast<StackSearch*>(arg);
  // Binary search on the bytes burnt below the caller: the room the check sees shrinks with it.
  // At most all the room here but 8 KiB, which is too little for a call.
  auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  // The upper bound is the room left between this frame and the stack's lowest byte, less 8 KiB,
  // rounded down to 16. With 2 MiB of stack and this frame near the top, that is about 2 MiB less
  // 8 KiB.
  size_t lo = 0, hi = (here - reinterpret_cast<uintptr_t>(s->stack) - 8192) & ~size_t(15);
  StackRun run;
  CallAtDepth(hi, s->ctx, &run);
  // The search needs the upper end refused and assumes burn 0 runs, and it gives up, leaving found
  // false, if hi still runs.
  if (run.rc != kQuvHttpErrorStack) return nullptr;
  while (hi - lo > 16) {
    // Each midpoint is rounded down to 16, which keeps lo and hi multiples of 16; a run that
    // returns 0 raises lo and any other result lowers hi.
    size_t mid = (lo + hi) / 2 & ~size_t(15);
    CallAtDepth(mid, s->ctx, &run);
    (run.rc == 0 ? lo : hi) = mid;
  }
  // Once lo and hi are 16 apart, both ends are run again so that their rc, probe and stats flag
  // are kept.
  CallAtDepth(lo, s->ctx, &s->below);
  CallAtDepth(hi, s->ctx, &s->above);
  s->found = true;
  return nullptr;
}

TEST_F(HttpFrameTest, StackCheckOnBothSidesOfTheLimit) {
  int ctx = NewContext();
  // The stack is owned by the test so its lowest address is known; the 4096 alignment and the 2
  // MiB size go to pthread_attr_setstack, and the block is freed only after the join.
  constexpr size_t kStack = 2 * 1024 * 1024;  // the thread sanitizer needs about 900 KiB
  StackSearch search;
  search.ctx = ctx;
  search.stack = std::aligned_alloc(4096, kStack);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, search.stack, kStack);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, SearchLimit, &search), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  std::free(search.stack);
  ASSERT_TRUE(search.found);

  // A call is refused when the room the check measures drops below this many bytes.
  constexpr uintptr_t kLimit = 16336;  // bytes of stack a call needs left
  // The probe's base equals the block handed to pthread_attr_setstack, which is its lowest
  // address, so room is measured down to the bottom of the stack.
  EXPECT_EQ(search.below.probe.base, reinterpret_cast<uintptr_t>(search.stack))
      << "measured from the thread's own stack base";
  EXPECT_EQ(search.below.rc, 0);
  EXPECT_FALSE(search.below.stats_untouched);
  EXPECT_GE(search.below.probe.room, kLimit);
  EXPECT_EQ(search.above.rc, kQuvHttpErrorStack);
  EXPECT_TRUE(search.above.stats_untouched) << "a refused call does nothing";
  EXPECT_LT(search.above.probe.room, kLimit);
  // The two calls straddle the limit itself (steps of 16 bytes; 32 where the sanitizer pads).
  EXPECT_LT(search.below.probe.room - kLimit, 64u);
  // The two recorded calls lie on either side of kLimit, each within 64 bytes of it.
  EXPECT_LE(kLimit - search.above.probe.room, 64u);

  // The test thread's own stack is ample.
  QuvHttpMemoryPoolStats stats;
  EXPECT_EQ(quvHttpGetMemoryPoolStats(ctx, &stats), 0);
}

// ---------------------------------------------------------------------------------------------
// Small routines.

TEST_F(HttpFrameTest, SystemSoftwareVersionText) {
  // The top byte and the next byte each show their two hex digits as decimal digits, with the
  // first byte's leading zero dropped, so 0x01500000 gives "1.50". The low 16 bits are ignored, so
  // 0x0105FFFF gives "1.05".
  struct Case {
    std::optional<uint32_t> word;
    const char* text;
  } cases[] = {
      {0x01500000, "1.50"}, {0x12340000, "12.34"},  {0x99990000, "99.99"},
      {0x0105FFFF, "1.05"}, {std::nullopt, "0.00"},  // no version to read
  };
  for (const auto& c : cases) {
    quvtest::TempRoot root;
    // Each case makes a new root and runs StartRegistry again, so the kernel is set up afresh over
    // that case's registry, or over no registry for the nullopt case.
    StartRegistry(root, c.word);
    char text[kQuvHttpVersionTextSize];
    // The buffer is filled with 0x55 first, so EXPECT_STREQ also proves that a terminating NUL was
    // written.
    std::memset(text, 0x55, sizeof text);
    _quvHttpGetSystemSwVersion(text);
    EXPECT_STREQ(text, c.text);
  }
}

TEST_F(HttpFrameTest, GlobalParameterSixteenOnly) {
  int32_t v = 1;
  // Only parameter 16 is accepted, and only with a non-null value of at least 4 bytes; id 15, a
  // null value and a size of 2 are each refused.
  EXPECT_EQ(_quvHttpSetGlobalParam(15, &v, sizeof v), kQuvHttpErrorInvalidArgument);
  EXPECT_EQ(_quvHttpSetGlobalParam(16, nullptr, sizeof v), kQuvHttpErrorInvalidArgument);
  EXPECT_EQ(_quvHttpSetGlobalParam(16, &v, 2), kQuvHttpErrorInvalidArgument);
  EXPECT_EQ(_quvHttpGetGlobalParam(16, &v, sizeof v), 0);
  EXPECT_EQ(v, 0) << "initially off";
  // The default is read when a template is created: the template made after the set reports 1, and
  // the one made after the reset reports 0.
  ASSERT_EQ(quvHttpSetDefaultAcceptEncodingGZIPEnabled(1), 0);
  int ctx = NewContext();
  int gzip = -1;
  EXPECT_EQ(quvHttpGetAcceptEncodingGZIPEnabled(quvHttpCreateTemplate(ctx, nullptr, 2, 0), &gzip),
            0);
  EXPECT_EQ(gzip, 1) << "copied into new templates";
  ASSERT_EQ(quvHttpSetDefaultAcceptEncodingGZIPEnabled(0), 0);
  EXPECT_EQ(quvHttpGetAcceptEncodingGZIPEnabled(quvHttpCreateTemplate(ctx, nullptr, 2, 0), &gzip),
            0);
  EXPECT_EQ(gzip, 0);
}

TEST_F(HttpFrameTest, DebugPrintoutsStopAtTheCountLine) {
  std::string printed;
  // The log sink collects everything quvHttpDbgShowStat prints, and it is cleared again before the
  // checks run.
  platform::SetLogSink([&](std::string_view text) { printed += text; });
  quvHttpDbgShowStat();
  platform::SetLogSink(nullptr);
  for (const char* line :
       {"**** libhttp debug information ****\n", "\nMEMORY POOL\n", " current      max\n",
        "\nCONNECTION\n", "num. of active connection = 0\n", "\nREQUEST\n",
        "num. of current request = 0\n"})
    EXPECT_NE(printed.find(line), std::string::npos) << line;
  // Passing a null print function to quvHttpDbgSetPrintf is accepted and returns 0.
  EXPECT_EQ(quvHttpDbgSetPrintf(nullptr), 0);
}

// ---------------------------------------------------------------------------------------------
// What the frame relies on of the daemon core.

TEST(HttpNeighbourContract, RecursiveMutexOfTheThreadWrappers) {
  pthread_mutex_t m;
  // The lock is recursive: its holder takes it twice, so another thread's trylock stays busy until
  // both unlocks, one level being released per unlock.
  ASSERT_EQ(_quvHttpInitRecursiveLock(&m, "QuvLibHttp"), 0);
  ASSERT_EQ(quvPthreadMutexLock(&m), 0);
  ASSERT_EQ(quvPthreadMutexLock(&m), 0) << "taken again by its holder";
  std::atomic<int32_t> other{-1};
  std::thread([&] { other = quvPthreadMutexTrylock(&m); }).join();
  EXPECT_EQ(other.load(), kQuvKernelErrorBusy);
  EXPECT_EQ(quvPthreadMutexUnlock(&m), 0);
  std::thread([&] { other = quvPthreadMutexTrylock(&m); }).join();
  EXPECT_EQ(other.load(), kQuvKernelErrorBusy) << "one level per lock";
  EXPECT_EQ(quvPthreadMutexUnlock(&m), 0);
  // After the second unlock a new thread can take the lock, and it releases it again before
  // _quvHttpDestroyLock is called.
  std::thread([&] {
    other = quvPthreadMutexTrylock(&m);
    if (other == 0) quvPthreadMutexUnlock(&m);
  }).join();
  EXPECT_EQ(other.load(), 0);
  _quvHttpDestroyLock(&m);
}

TEST(HttpNeighbourContract, ThreadStackAttributesBracketTheCaller) {
  pthread_attr_t attr;
  ASSERT_EQ(quvPthreadAttrInit(&attr), 0);
  // The attributes come from the running thread; the stack address returned is its lowest byte, so
  // this frame must lie above it and within size bytes of it.
  ASSERT_EQ(quvPthreadAttrGet(quvPthreadSelf(), &attr), 0);
  void* low = nullptr;
  size_t size = 0;
  ASSERT_EQ(quvPthreadAttrGetstack(&attr, &low, &size), 0);
  quvPthreadAttrDestroy(&attr);
  auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  EXPECT_GT(here, reinterpret_cast<uintptr_t>(low)) << "the address is the lowest byte";
  EXPECT_LT(here, reinterpret_cast<uintptr_t>(low) + size);
}

TEST(HttpNeighbourContract, MonotonicClockFollowsTheDaemonClock) {
  // The scale of 1e-9 almost stops real time, so the measured gap comes nearly all from Advance;
  // 5000000 units must show as at least 5000000 and less than 6000000 in the wide time.
  platform::clock::SetScale(1e-9);  // nearly still
  uint64_t before = _quvHttpGetSystemTimeWide();
  platform::clock::Advance(5000000);
  uint64_t after = _quvHttpGetSystemTimeWide();
  platform::clock::Reset();
  EXPECT_GE(after - before, 5000000u);
  EXPECT_LT(after - before, 6000000u);
}

TEST(HttpNeighbourContract, HeapOverACallersBlock) {
  constexpr unsigned kSize = 8192;
  void* block = std::calloc(1, kSize);
  mox::memory::HeapAllocator::Option quiet;
  quiet.m_quiet = true;
  std::string printed;
  platform::SetLogSink([&](std::string_view text) { printed += text; });
  {
    // The heap is laid over the caller's 8192-byte block and destroyed at the end of this scope,
    // while the log sink is still set, so anything its destructor prints is captured as well.
    mox::memory::HeapAllocator heap(block, kSize, "QuvLibHttp", &quiet);
    ASSERT_TRUE(heap.IsValid());
    void* a = heap.quv_mox_malloc(100);
    ASSERT_NE(a, nullptr);
    unsigned used = heap.GetInUseSize();
    // In-use counts at least the 100 bytes requested, and may count more for the allocator's own
    // overhead.
    EXPECT_GE(used, 100u);
    // A request as large as the whole block cannot fit beside the heap's bookkeeping and the live
    // block, so it fails and leaves the counts as they were.
    EXPECT_EQ(heap.quv_mox_malloc(kSize), nullptr) << "never beyond the block";
    EXPECT_EQ(heap.GetInUseSize(), used) << "a refused request changes nothing";
    heap.quv_mox_free(a);
    EXPECT_EQ(heap.GetInUseSize(), 0u);
    EXPECT_GE(heap.GetPeakSize(), used);
  }
  platform::SetLogSink(nullptr);
  EXPECT_EQ(printed, "") << "a quiet heap prints nothing";
  std::free(block);
}

}  // namespace
