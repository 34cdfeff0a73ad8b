// The social-network service's life cycle, memory layer and request list.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "http/http_internal.h"
#include "http/quv_http.h"
#include "net/libnet/quv_net.h"
#include "qon/common/qon_result.h"
#include "qon/manager/sns/quv_qon_sns.h"
#include "qon/manager/sns/sns_memory.h"
#include "qon/manager/sns/sns_request.h"
#include "ssl/quv_ssl.h"
#include "tests/support/log_capture.h"
#include "tests/support/netctl_info.h"
#include "tests/support/netctl_state.h"

namespace {

// Short names for the three manager codes the tests compare return values with most often.
constexpr int32_t kNotInit = QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
constexpr int32_t kInvalid = QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
constexpr int32_t kAlready = QUV_QON_MANAGER_ERROR_ALREADY_CREATED;

// Free slots of the process-wide tables the service takes one of each from.
struct Slots {
  // Counts of free slots per table; the defaulted == lets a whole snapshot taken before a test be
  // compared with one taken after it.
  int pools = 0, ssl = 0, http = 0;
  bool operator==(const Slots&) const = default;
};

// Counts the ids from 1 to 128 whose HTTP memory-pool statistics can be read (the call returns 0);
// FreeSlots takes these as the contexts in use.
int LiveHttpContexts() {
  int n = 0;
  for (int id = 1; id <= 128; ++id) {
    QuvHttpMemoryPoolStats stats = {};
    n += quvHttpGetMemoryPoolStats(id, &stats) == 0;
  }
  return n;
}

// Takes every free slot of one table (and gives them back on Release).
struct Hog {
  // Ids taken so far, kept so that Release can hand back each one.
  std::vector<int> pools, ssl, http;
  // Creates pools until the call returns a negative id; each name carries the count so far
  // ("hog0", "hog1", ...), so no two names are the same. Id 0 counts as taken here.
  void Pools() {
    for (int id;
         (id = quvNetPoolCreate(("hog" + std::to_string(pools.size())).c_str(), 4096, 0)) >= 0;)
      pools.push_back(id);
  }
  // Unlike pools, an id of 0 ends the loop here, as does any negative result.
  void Ssl() {
    for (int id; (id = quvSslInit(32 * 1024)) > 0;) ssl.push_back(id);
  }
  // HTTP contexts are made on the pool passed in, so the caller must keep that pool alive until
  // Release.
  void Http(int pool) {
    for (int id; (id = quvHttpInit(pool, 0, 16 * 1024)) > 0;) http.push_back(id);
  }
  // Contexts are ended before TLS contexts and pools, so no context outlives the pool it was made
  // on. Resetting to an empty Hog makes a second Release do nothing.
  void Release() {
    for (int id : http) quvHttpTerm(id);
    for (int id : ssl) quvSslTerm(id);
    for (int id : pools) quvNetPoolDestroy(id);
    *this = Hog();
  }
};

// Measures pools and TLS contexts by taking all of them and giving them back. HTTP contexts are
// counted instead, because taking them needs a pool and every pool is already held at that point.
// Example: if three pools can be created, pools is 3.
Slots FreeSlots() {
  Hog hog;
  Slots s;
  hog.Pools();
  s.pools = int(hog.pools.size());
  hog.Ssl();
  s.ssl = int(hog.ssl.size());
  hog.Release();
  s.http = 128 - LiveHttpContexts();
  return s;
}

// An HTTP context part that takes every byte of the context's memory at the context's start and
// gives it back at its end.
struct ContextMemoryHog {
  // A function-local static, because Init and Term are plain function pointers with no state
  // argument and must still share the list.
  static std::vector<void*>& Taken() {
    static std::vector<void*> taken;
    return taken;
  }
  static int32_t Init(int ctx) {
    // Takes 64 KiB blocks while it can, then halves the size on each refusal and tries again until
    // the size falls below 8, so the context is left with no free block of 8 bytes or more.
    // Example: 0x10000 refused, then 0x8000, and so on down to 8; after 8 fails, the size is 4 and
    // the loop ends.
    for (size_t size = 0x10000; size >= 8;) {
      void* block = _quvHttpCtxMalloc(ctx, size);
      if (block != nullptr)
        Taken().push_back(block);
      else
        size /= 2;
    }
    // Returns 0 so that starting the context itself succeeds; only the later template creation
    // finds no memory.
    return 0;
  }
  static int32_t Term(int ctx) {
    // Gives back every block and empties the list; test ARefusedTemplateIsUndone reads an empty
    // list as proof that the context was ended.
    for (void* block : Taken()) _quvHttpCtxFree(ctx, block);
    Taken().clear();
    return 0;
  }
  static constexpr QuvHttpCtxPart kPart = {"hog", Init, Term};
};

class SnsServiceTest : public ::testing::Test {
 protected:
  // Each test starts with the network library up and the simulated network control in a fixed
  // state with no proxy, so results do not depend on an earlier test.
  void SetUp() override {
    ASSERT_EQ(quvNetInit(), 0);
    quvtest::SetNetCtlState(3);
    quvtest::SetNetCtlProxy({});
  }
  void TearDown() override {
    // Ends the service even when a test left it running (otherwise the call just returns
    // not-initialized), and restores the process heap before the network library goes down.
    quvQonSnsHulTerm();
    quvQonSetProcessHeapForTest(nullptr, nullptr);
    quvNetTerm();
  }
};

// Before init, during it, after term and after a second init: calls outside a running service
// return not-initialized, a second init is refused and logged, and a fresh start hands out the
// first id again.
TEST_F(SnsServiceTest, InitOnceTermOnceAndNoCallOutside) {
  EXPECT_EQ(quvQonSnsHulTerm(), kNotInit);
  int32_t out = 0;
  EXPECT_EQ(quvQonSnsHulTest(5, &out), kNotInit);
  EXPECT_EQ(quvQonSnsHulCreateRequest(), kNotInit);

  ASSERT_EQ(quvQonSnsHulInit(), 0);
  int32_t id = quvQonSnsHulCreateRequest();
  EXPECT_EQ(id, 0x30000001);
  quvtest::LogCapture log;
  EXPECT_EQ(quvQonSnsHulInit(), kAlready);
  EXPECT_EQ(log.Text(), "[QonSnsHul\tE] quvQonSnsHulInit() Already initialized\n");
  // The running service is untouched: its request is still there.
  EXPECT_EQ(quvQonSnsHulCreateRequest(), 0x30000002);
  EXPECT_EQ(quvQonSnsHulTest(5, &out), 0);
  EXPECT_EQ(out, 7);
  // A null output pointer is accepted and still returns 0.
  EXPECT_EQ(quvQonSnsHulTest(5, nullptr), 0);

  // A running service holds blocks from its own heap, so the count is above 0 until term.
  EXPECT_GT(quv::qon::sns::LiveAllocations(), 0);
  EXPECT_EQ(quvQonSnsHulTerm(), 0);
  // Term destroys the memory slot as well.
  EXPECT_EQ(quv::qon::sns::MemorySlot().created, 0);
  EXPECT_EQ(quvQonSnsHulTerm(), kNotInit);
  // An id from before term is refused with not-initialized, not invalid-argument, because the
  // whole service is down.
  EXPECT_EQ(quvQonSnsHulDeleteRequest(id), kNotInit);
  EXPECT_EQ(quvQonSnsHulTest(1, &out), kNotInit);
  QuvQonCountryCode country = {{'u', 's'}, 0, 0};
  QuvQonSnsCheckServiceAvailabilityResult availability = {};
  EXPECT_EQ(quvQonSnsHulCheckServiceAvailability(id, &country, &availability), kNotInit);
  char uid[8] = {};
  EXPECT_EQ(quvQonSnsHulFbGetUid(id, "t", uid, sizeof uid), kNotInit);

  // Again from the start: the first id again.
  ASSERT_EQ(quvQonSnsHulInit(), 0);
  EXPECT_EQ(quvQonSnsHulCreateRequest(), 0x30000001);
}

// For each init step in turn, its resource is exhausted (or the process heap refuses), and init
// must fail, log that step and hold nothing afterwards. The test's own pool is created before the
// loop because Hog::Http needs one.
TEST_F(SnsServiceTest, EachFailingInitStepIsUndone) {
  Slots before = FreeSlots();
  int pool = quvNetPoolCreate("sns_test", 16 * 1024, 0);
  ASSERT_GE(pool, 0);
  struct Case {
    const char* name;
    const char* line;
  };
  // Each expected line stops at "0x", so the match does not depend on the code returned.
  const Case cases[] = {
      {"heap", "[QonSnsHul\tE] quvQonSnsHulInit() memory initialization failed. ret = 0x"},
      {"pool", "[QonSnsHul\tE] _networkInit() quvQonPoolCreate() failed. ret = 0x"},
      {"tls", "[QonSnsHul\tE] _networkInit() quvSslInit() failed. ret = 0x"},
      {"http", "[QonSnsHul\tE] _networkInit() quvHttpInit() failed. ret = 0x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hog hog;
    std::string what = c.name;
    if (what == "heap")
      quvQonSetProcessHeapForTest([](size_t) -> void* { return nullptr; }, nullptr);
    if (what == "pool") hog.Pools();
    if (what == "tls") hog.Ssl();
    if (what == "http") hog.Http(pool);
    quvtest::LogCapture log;
    int32_t rc = quvQonSnsHulInit();
    EXPECT_LT(rc, 0);
    EXPECT_TRUE(log.Contains(c.line)) << log.Text();
    EXPECT_EQ(quv::qon::sns::MemorySlot().created, 0);
    EXPECT_EQ(quvQonSnsHulCreateRequest(), kNotInit);
    // The heap hook is restored and the slots freed on every round, whichever case ran, so the
    // next case fails only at its own step.
    quvQonSetProcessHeapForTest(nullptr, nullptr);
    hog.Release();
  }
  // The test's pool was taken after the snapshot, so it must go before the comparison.
  quvNetPoolDestroy(pool);
  // Nothing of the failed attempts is held, and a retry succeeds.
  EXPECT_EQ(FreeSlots(), before);
  ASSERT_EQ(quvQonSnsHulInit(), 0);
  Slots running = FreeSlots();
  // A running service holds exactly one pool, one TLS context and one HTTP context.
  EXPECT_EQ(running.pools, before.pools - 1);
  EXPECT_EQ(running.ssl, before.ssl - 1);
  EXPECT_EQ(running.http, before.http - 1);
  EXPECT_EQ(quvQonSnsHulTerm(), 0);
  EXPECT_EQ(FreeSlots(), before);
}

// Each block init takes from the service's heap refused in turn (the request list's two locks):
// init answers the heap's refusal, logs which lock it could not have and undoes every step before.
TEST_F(SnsServiceTest, EachRefusedBlockAtInitIsUndone) {
  Slots before = FreeSlots();
  // Names of the two locks in the order init allocates them: the nth refused block names locks[n -
  // 1].
  const char* const locks[] = {"list", "abort"};
  int n = 1;
  // n is the allocation to refuse: n 1 refuses the list lock and n 2 the abort lock; with n 3 the
  // countdown only reaches 1 because init takes just two blocks, so init succeeds and the loop
  // ends.
  for (;; ++n) {
    SCOPED_TRACE(n);
    quvtest::LogCapture log;
    quv::qon::sns::RefuseAllocationForTest(n);
    int32_t rc = quvQonSnsHulInit();
    // The hook is turned off right after init, so no later allocation in the test is refused.
    quv::qon::sns::RefuseAllocationForTest(0);
    if (rc == 0) break;
    ASSERT_LE(n, 2) << "init takes no other block from the service's heap";
    EXPECT_EQ(rc, QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY);
    EXPECT_TRUE(log.Contains(
        std::string("[QonSns\tE] _quvQonSnsMallocImpl() malloc failed\n") +
        "[QonSnsReq\tE] _quvQonSnsInitRequestList() Cannot allocate QuvQonSnsMutex for " +
        locks[n - 1] +
        "\n[QonSnsHul\tE] quvQonSnsHulInit() _quvQonSnsInitRequestList failed. ret = "
        "0x80550005\n"))
        << log.Text();
    EXPECT_EQ(quv::qon::sns::MemorySlot().created, 0);
    EXPECT_EQ(quvQonSnsHulCreateRequest(), kNotInit);
    EXPECT_EQ(FreeSlots(), before);
  }
  // Init took exactly two blocks from the service heap.
  EXPECT_EQ(n, 3);
  EXPECT_EQ(quvQonSnsHulCreateRequest(), 0x30000001);
  EXPECT_EQ(quvQonSnsHulTerm(), 0);
  EXPECT_EQ(FreeSlots(), before);
}

// The HTTP context's memory all taken before init makes its template: init answers the HTTP
// library's refusal and ends the context, TLS context and pool it made. (Enabling cookies on the
// template made cannot fail.)
TEST_F(SnsServiceTest, ARefusedTemplateIsUndone) {
  Slots before = FreeSlots();
  // Every HTTP context started from here on has its memory drained at the start; the parts are
  // reset right after init so that later contexts are normal.
  _quvHttpSetCtxPartsForTest(&ContextMemoryHog::kPart, 1);
  quvtest::LogCapture log;
  int32_t rc = quvQonSnsHulInit();
  _quvHttpSetCtxPartsForTest(nullptr, 0);
  EXPECT_EQ(rc, kQuvHttpErrorNoMemory);
  EXPECT_TRUE(
      log.Contains("[QonSnsHul\tE] _networkInit() quvHttpCreateTemplate failed. ret = "
                   "0x80431022\n"))
      << log.Text();
  EXPECT_TRUE(ContextMemoryHog::Taken().empty()) << "the HTTP context was ended";
  EXPECT_EQ(quv::qon::sns::MemorySlot().created, 0);
  EXPECT_EQ(quvQonSnsHulCreateRequest(), kNotInit);
  EXPECT_EQ(FreeSlots(), before);

  ASSERT_EQ(quvQonSnsHulInit(), 0);
  EXPECT_EQ(quvQonSnsHulTerm(), 0);
  EXPECT_EQ(FreeSlots(), before);
}

// The memory layer on its own (the service is not running).
TEST_F(SnsServiceTest, MemoryLayerRefusals) {
  // The memory layer on its own: first bad arguments, then calls with no slot, then a failed
  // kernel creation, then a slot over the test's own vector.
  const std::string e = "[QonSns\tE] ";
  quvtest::LogCapture log;
  EXPECT_EQ(_quvQonSnsCreateMemoryFromKernel(1, 4096, "x"), kInvalid);
  EXPECT_EQ(_quvQonSnsCreateMemoryFromKernel(0, 4096, nullptr), kInvalid);
  std::vector<unsigned char> block(8192);
  EXPECT_EQ(_quvQonSnsCreateMemoryFromPool(0, 8192, nullptr, "x"), kInvalid);
  EXPECT_EQ(_quvQonSnsCreateMemoryFromPool(0, 8192, block.data(), nullptr), kInvalid);
  EXPECT_EQ(_quvQonSnsDestroyMemory(1), kInvalid);
  EXPECT_EQ(_quvQonSnsMallocImpl(1, 16), nullptr);
  EXPECT_EQ(_quvQonSnsGetQonMemAllocator(1), nullptr);
  EXPECT_EQ(log.Text(), "");  // a wrong type is refused quietly but in free

  // With the right type but no slot, each call logs "Not initialized" once, in the order the
  // expected text lists.
  EXPECT_EQ(_quvQonSnsDestroyMemory(0), kNotInit);
  EXPECT_EQ(_quvQonSnsDefaultMallocImpl(16), nullptr);
  EXPECT_EQ(_quvQonSnsDefaultReallocImpl(nullptr, 16), nullptr);
  _quvQonSnsFreeImpl(1, nullptr);
  _quvQonSnsDefaultFreeImpl(block.data());
  EXPECT_EQ(_quvQonSnsGetQonMemAllocator(0), nullptr);
  EXPECT_EQ(log.Text(), e + "_quvQonSnsDestroyMemory() Not initialized.\n" + e +
                            "_quvQonSnsMallocImpl() Not initialized(memType = 0).\n" + e +
                            "_quvQonSnsReallocImpl() Not initialized.\n" + e +
                            "_quvQonSnsFreeImpl() Invalid memtype.\n" + e +
                            "_quvQonSnsFreeImpl() Not initialized.\n" + e +
                            "_quvQonSnsGetQonMemAllocator() Not initialized.\n");
  log.Clear();

  // With the process heap refusing, the kernel allocation fails before any heap is laid.
  quvQonSetProcessHeapForTest([](size_t) -> void* { return nullptr; }, nullptr);
  EXPECT_EQ(_quvQonSnsCreateMemoryFromKernel(0, kQuvQonSnsHeapSize, kQuvQonSnsHeapName),
            kQuvQonErrorNoBlock);
  quvQonSetProcessHeapForTest(nullptr, nullptr);
  // The kernel memory is granted but quvQonHeapInit refuses 64 bytes; the create call gives that
  // memory back before returning.
  EXPECT_EQ(_quvQonSnsCreateMemoryFromKernel(0, 64, "Small"), kQuvQonErrorHeapRefused);
  EXPECT_EQ(log.Text(),
            e +
                "_quvQonSnsCreateMemoryFromKernel() quvQonAllocateKernelMemory() failed. ret = "
                "0xffffffff\n" +
                e + "_quvQonSnsCreateMemoryFromKernel() quvQonHeapInit failed. ret = 0x8055800a\n");
  log.Clear();

  // Over the caller's block: allocations counted, the allocator record finds the slot.
  ASSERT_EQ(_quvQonSnsCreateMemoryFromPool(0, 8192, block.data(), "Pool"), 0);
  // A slot from either source blocks any second creation, and the refusal is logged.
  EXPECT_EQ(_quvQonSnsCreateMemoryFromKernel(0, 4096, "again"), kAlready);
  EXPECT_EQ(log.Text(), e + "_quvQonSnsCreateMemoryFromKernel() Already created.\n");
  QuvQonAllocator* allocator = _quvQonSnsGetQonMemAllocator(0);
  ASSERT_NE(allocator, nullptr);
  void* a = allocator->mallocFunc(100, allocator->user);
  void* b = _quvQonSnsDefaultMallocImpl(200);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Blocks from the allocator record and from the default calls go to the same heap and the same
  // count.
  EXPECT_EQ(quv::qon::sns::LiveAllocations(), 2);
  a = allocator->reallocFunc(a, 300, allocator->user);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(quv::qon::sns::LiveAllocations(), 2);
  allocator->freeFunc(a, allocator->user);
  _quvQonSnsDefaultFreeImpl(b);
  EXPECT_EQ(quv::qon::sns::LiveAllocations(), 0);
  // A null user pointer is refused by the record's entry before the heap is reached.
  EXPECT_EQ(allocator->mallocFunc(16, nullptr), nullptr);
  // 1 MiB cannot fit in the 8 KiB heap, so the heap refuses and the failure is logged.
  EXPECT_EQ(_quvQonSnsDefaultMallocImpl(1 << 20), nullptr);
  EXPECT_TRUE(log.Contains(e + "_quvQonSnsMallocImpl() malloc failed\n"));
  EXPECT_EQ(quv::qon::sns::MemorySlot().source, kQuvQonSnsMemoryFromPool);
  // Destroy does not give back the vector's memory, which the vector still owns.
  EXPECT_EQ(_quvQonSnsDestroyMemory(0), 0);
  EXPECT_EQ(quv::qon::sns::MemorySlot().source, kQuvQonSnsMemoryDestroyed);
}

// Each test here starts with the service running; the base TearDown ends it.
class SnsRequestListTest : public SnsServiceTest {
 protected:
  void SetUp() override {
    SnsServiceTest::SetUp();
    ASSERT_EQ(quvQonSnsHulInit(), 0);
  }
};

// Trace: ids 1, 2 and 3 are made; deleting 1 and creating again gives 1; deleting 2 gives 2 back;
// the next id is 4, since 1 to 3 are taken.
TEST_F(SnsRequestListTest, IdsAreDenseAndTheSmallestFreeComesFirst) {
  EXPECT_EQ(quvQonSnsHulCreateRequest(), 0x30000001);
  EXPECT_EQ(quvQonSnsHulCreateRequest(), 0x30000002);
  EXPECT_EQ(quvQonSnsHulCreateRequest(), 0x30000003);
  EXPECT_EQ(quvQonSnsHulDeleteRequest(0x30000001), 0);
  // A second delete finds no listed request and is refused.
  EXPECT_EQ(quvQonSnsHulDeleteRequest(0x30000001), kInvalid);
  EXPECT_EQ(quvQonSnsHulCreateRequest(), 0x30000001);
  EXPECT_EQ(quvQonSnsHulDeleteRequest(0x30000002), 0);
  EXPECT_EQ(quvQonSnsHulCreateRequest(), 0x30000002);
  EXPECT_EQ(quvQonSnsHulCreateRequest(), 0x30000004);
  EXPECT_EQ(quv::qon::sns::LiveRequests(), 4);

  // Id 0 and unlisted ids, for every operation that takes one.
  for (int32_t id : {0, 0x30000000, 0x30000009}) {
    SCOPED_TRACE(id);
    int32_t v = 0;
    EXPECT_EQ(quvQonSnsHulDeleteRequest(id), kInvalid);
    EXPECT_EQ(quvQonSnsHulAbortRequest(id), kInvalid);
    EXPECT_EQ(_quvQonSnsRequestCancel(id), kInvalid);
    EXPECT_EQ(_quvQonSnsRequestIsAborted(id, &v), kInvalid);
    EXPECT_EQ(_quvQonSnsRequestSetResultCode(id, 1), kInvalid);
    EXPECT_EQ(_quvQonSnsRequestGetResultCode(id, &v), kInvalid);
    EXPECT_EQ(_quvQonSnsRequestSetLocalUserId(id, 1), kInvalid);
    EXPECT_EQ(_quvQonSnsRequestSetHttpRequestId(id, 1, 1), kInvalid);
    EXPECT_EQ(_quvQonSnsRequestCheckAbortAndCanceled(id), kInvalid);
    EXPECT_EQ(_quvQonSnsRequestReturnAbortOrCancel(-5, id), -5);
  }
  // None of the refused calls added or removed a request.
  EXPECT_EQ(quv::qon::sns::LiveRequests(), 4);
}

TEST_F(SnsRequestListTest, FieldsFlagsAndOneTimeSetters) {
  int32_t id = quvQonSnsHulCreateRequest();
  int32_t v = 0;
  EXPECT_EQ(_quvQonSnsRequestGetLocalUserId(id, &v), 0);
  // A new request's local user id reads as -1 until set; the setter works once only.
  EXPECT_EQ(v, -1);
  EXPECT_EQ(_quvQonSnsRequestSetLocalUserId(id, 7), 0);
  EXPECT_EQ(_quvQonSnsRequestSetLocalUserId(id, 8), kInvalid);
  EXPECT_EQ(_quvQonSnsRequestGetLocalUserId(id, &v), 0);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(_quvQonSnsRequestGetLocalUserId(id, nullptr), kInvalid);
  EXPECT_EQ(_quvQonSnsRequestSetProcessId(id, 99), 0);
  EXPECT_EQ(_quvQonSnsRequestGetProcessId(id, &v), 0);
  EXPECT_EQ(v, 99);

  QuvQonSnsRequest* r = nullptr;
  EXPECT_EQ(_quvQonSnsGetRequest(id, nullptr), kInvalid);
  ASSERT_EQ(_quvQonSnsGetRequest(id, &r), 0);
  // The record is reached through the pointer from here on; its fields are read directly.
  EXPECT_EQ(r->refCount, 1u);
  EXPECT_EQ(_quvQonSnsRequestSetHttpRequestId(id, 3, 4), 0);
  EXPECT_EQ(_quvQonSnsRequestSetHttpRequestId(id, 5, 6), kInvalid);
  EXPECT_EQ(r->httpConnectionId, 3);
  EXPECT_EQ(r->httpRequestId, 4);
  // Clearing resets the request id so it reads 0.
  EXPECT_EQ(_quvQonSnsRequestClearHttpRequestId(id), 0);
  EXPECT_EQ(r->httpRequestId, 0);
  EXPECT_EQ(_quvQonSnsRequestSetQonManagerId(id, 11), 0);
  EXPECT_EQ(_quvQonSnsRequestSetQonManagerId(id, 12), kInvalid);
  EXPECT_EQ(r->qonManagerId, 11);
  EXPECT_EQ(_quvQonSnsRequestSetTimeout(id, 2, 3, 4, 5, 6), 0);
  // 2 + 3 + 4 + 5 + 6 = 20, so each of the five values reached its own field.
  EXPECT_EQ(r->resolveRetry +
                int32_t(r->resolveTimeout + r->connectTimeout + r->sendTimeout + r->recvTimeout),
            20);

  // Cancel sets both flags, and passes on the account manager's answer to the abort of the
  // request registered (none runs here; SnsEndpointTest has the abort reach a live one).
  EXPECT_EQ(_quvQonSnsRequestCheckAbortAndCanceled(id), 0);
  EXPECT_EQ(_quvQonSnsRequestReturnAbortOrCancel(-5, id), -5);
  EXPECT_EQ(_quvQonSnsRequestCancel(id), QUV_QON_MANAGER_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(_quvQonSnsRequestIsAborted(id, &v), 0);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(_quvQonSnsRequestIsCanceled(id, &v), 0);
  EXPECT_EQ(v, 1);
  // Once cancelled, the check returns the aborted code, and the pass-through call replaces even 0
  // with it.
  EXPECT_EQ(_quvQonSnsRequestCheckAbortAndCanceled(id), kQuvQonSnsErrorAborted);
  EXPECT_EQ(_quvQonSnsRequestReturnAbortOrCancel(0, id), kQuvQonSnsErrorAborted);
  int32_t other = quvQonSnsHulCreateRequest();
  // Abort on its own sets the aborted flag but not the cancelled one.
  EXPECT_EQ(quvQonSnsHulAbortRequest(other), 0);
  EXPECT_EQ(_quvQonSnsRequestIsAborted(other, &v), 0);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(_quvQonSnsRequestIsCanceled(other, &v), 0);
  EXPECT_EQ(v, 0);

  // A result object is attached once and goes with the record.
  QuvQonAllocator* allocator = _quvQonSnsGetQonMemAllocator(0);
  // Both results come from the service heap through its allocator record.
  auto* result = new (*allocator) QuvQonSnsResult();
  auto* second = new (*allocator) QuvQonSnsResult();
  EXPECT_EQ(_quvQonSnsRequestSetResult(id, 5, result), 0);
  // A second result is refused, so the caller still owns it and frees it.
  EXPECT_EQ(_quvQonSnsRequestSetResult(id, 6, second), kQuvQonSnsErrorResultSet);
  delete second;
  EXPECT_EQ(_quvQonSnsRequestGetResultCode(id, &v), 0);
  EXPECT_EQ(v, 5);

  // Deleted while held: off the list at once, freed by the last release.
  int32_t live = quv::qon::sns::LiveAllocations();
  EXPECT_EQ(quvQonSnsHulDeleteRequest(id), 0);
  EXPECT_EQ(_quvQonSnsRequestGetResultCode(id, &v), kInvalid);
  EXPECT_EQ(quv::qon::sns::LiveAllocations(), live);
  _quvQonSnsDecrementRequestRef(r);
  EXPECT_EQ(quv::qon::sns::LiveAllocations(), live - 2);
  // A null pointer is accepted.
  _quvQonSnsDecrementRequestRef(nullptr);
}

// A list-wide abort marks each listed request (the third is checked); term then deletes all of
// them, and list calls after term return not-initialized.
TEST_F(SnsRequestListTest, TermDeletesEveryListedRequest) {
  for (int i = 0; i < 5; ++i) ASSERT_GT(quvQonSnsHulCreateRequest(), 0);
  EXPECT_EQ(_quvQonSnsAbortRequestList(), 0);
  int32_t v = 0;
  EXPECT_EQ(_quvQonSnsRequestIsAborted(0x30000003, &v), 0);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(quvQonSnsHulTerm(), 0);
  EXPECT_EQ(quv::qon::sns::LiveRequests(), 0);
  EXPECT_EQ(_quvQonSnsAbortRequestList(), kNotInit);
  EXPECT_EQ(_quvQonSnsTermRequestList(), kNotInit);
}

}  // namespace

namespace {

// Threads creating, using, aborting and deleting requests at once, with list-wide aborts beside
// them (also run under ThreadSanitizer).
TEST_F(SnsRequestListTest, ThreadsShareTheList) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 60;
  // One id list per thread, so no thread writes to another's vector.
  std::vector<std::vector<int32_t>> seen(kThreads);
  std::atomic<bool> stop{false};
  // Aborts the whole list over and over, racing every step of the workers, until they have all
  // joined.
  std::thread aborter([&] {
    while (!stop) _quvQonSnsAbortRequestList();
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        int32_t id = quvQonSnsHulCreateRequest();
        // An ASSERT failure here ends only this thread's function, not the test.
        ASSERT_GT(id, 0);
        seen[t].push_back(id);
        QuvQonSnsRequest* r = nullptr;
        ASSERT_EQ(_quvQonSnsGetRequest(id, &r), 0);
        EXPECT_EQ(_quvQonSnsRequestSetLocalUserId(id, t), 0);
        if (i % 2 == 0) {
          EXPECT_EQ(_quvQonSnsRequestCancel(id), 0);
        }
        // Deleted while this thread still holds it: freed by the release below.
        EXPECT_EQ(quvQonSnsHulDeleteRequest(id), 0);
        // Off the list (its id may already serve another thread's new request).
        EXPECT_EQ(r->deleted, 1);
        _quvQonSnsDecrementRequestRef(r);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // stop is set only after every worker has joined, so list-wide aborts run for the whole time.
  stop = true;
  aborter.join();
  // Every record was freed by its last release, so the smallest id is free again.
  EXPECT_EQ(quv::qon::sns::LiveRequests(), 0);
  EXPECT_EQ(quvQonSnsHulCreateRequest(), 0x30000001);
}

}  // namespace
