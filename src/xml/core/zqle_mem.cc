/*
 * Serves every allocation of the core from a process-wide slot that holds an interned (allocator,
 * user data) entry, read without the lock by allocations and changed only under g_mutex. Direct
 * blocks get a 16-byte header naming the entry that served them, so freeing goes back to that
 * entry whatever the slot holds by then. The first IncrementInstanceCount builds a zQleMemMgr
 * inside one direct block, followed by a small boundary-tag pool; the last DecrementInstanceCount
 * releases it, unless zQleMemInitialize set it up, in which case zQleMemDestroy does.
 * zQleMemAlloc, zQleMemFree and the buffer-growing routines all go through Mgr(), which falls back
 * to a detached manager when none exists.
 */
#include "xml/core/zqle_mem.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

// One entry per distinct (allocator, user data) pair ever installed. Entries live as long as the
// process, so a block header can always name the entry that served it.
struct SlotEntry {
  quv::zQle::MemAllocator* allocator;
  void* userData;
  // Only g_defaultEntry has this set; InternLocked never creates a default entry, so blocks it
  // served are freed with std::free even after the DefaultAllocator object is deleted.
  bool isDefault;  // the process heap: served by malloc/free directly
  SlotEntry* next;
};

SlotEntry g_defaultEntry{nullptr, nullptr, true, nullptr};

std::mutex g_mutex;  // counting, slot changes, manager set-up and tear-down
// Every store happens under g_mutex with release order; the lock-free acquire load in CurrentEntry
// pairs with them.
std::atomic<const SlotEntry*> g_slot{nullptr};
SlotEntry* g_interned = nullptr;
quv::zQle::DefaultAllocator* g_defaultAllocator = nullptr;
int32_t g_instanceCount = 0;
int32_t g_lastSetupResult = 0;
// Read without the lock by every allocation, written under it at set-up and tear-down.
std::atomic<zQleMemMgr*> g_manager{nullptr};
bool g_managerInitialized = false;
bool g_setUpByFunctionInterface = false;
std::atomic<int32_t> g_debugLevel{0};

// Size of the manager's initial pool: sentinel, one free block of 96 bytes and the end tag.
constexpr int32_t kInitialFreeBlock = 96;
constexpr int32_t kEndTagSize = 8;
// 16 + 96 + 8 = 120 bytes, above the 44-byte minimum MakePool demands, so Initialize on this
// region cannot fail.
constexpr int32_t kInitialPoolSize = zQleMemMgr::kHeaderSize + kInitialFreeBlock + kEndTagSize;

// Created lazily and recreated after DestroyDefaultAllocatorLocked; with nothrow new the result
// may be null.
quv::zQle::DefaultAllocator* DefaultAllocatorLocked() {
  if (g_defaultAllocator == nullptr)
    g_defaultAllocator = new (std::nothrow) quv::zQle::DefaultAllocator;
  return g_defaultAllocator;
}

// Null or the default allocator object maps to the shared default entry. A pair already seen is
// reused, so installing the same pair again adds no entry; new entries go to the list head, and
// null means the entry itself could not be allocated.
const SlotEntry* InternLocked(quv::zQle::MemAllocator* allocator, void* userData) {
  if (allocator == nullptr || allocator == g_defaultAllocator) return &g_defaultEntry;
  for (SlotEntry* e = g_interned; e != nullptr; e = e->next) {
    if (e->allocator == allocator && e->userData == userData) return e;
  }
  SlotEntry* e = new (std::nothrow) SlotEntry{allocator, userData, false, g_interned};
  if (e == nullptr) return nullptr;
  g_interned = e;
  return e;
}

// The current entry; an empty slot first receives the default allocator.
const SlotEntry* CurrentEntryLocked() {
  const SlotEntry* e = g_slot.load(std::memory_order_relaxed);
  if (e == nullptr) {
    DefaultAllocatorLocked();
    e = &g_defaultEntry;
    g_slot.store(e, std::memory_order_release);
  }
  return e;
}

// Lock-free fast path; only an empty slot takes the lock, and CurrentEntryLocked checks again
// under it, so two racing threads install the default entry once.
const SlotEntry* CurrentEntry() {
  const SlotEntry* e = g_slot.load(std::memory_order_acquire);
  if (e != nullptr) return e;
  std::lock_guard<std::mutex> lock(g_mutex);
  return CurrentEntryLocked();
}

void* EntryMalloc(const SlotEntry* e, unsigned int size) {
  if (e->isDefault) return std::malloc(size);
  return e->allocator->Malloc(size, e->userData);
}

void EntryFree(const SlotEntry* e, void* block) {
  if (e->isDefault) {
    std::free(block);
  } else {
    e->allocator->Free(block, e->userData);
  }
}

zQleBlockHeader* HeaderOf(void* block) {
  return reinterpret_cast<zQleBlockHeader*>(static_cast<char*>(block) - zQleMemMgr::kHeaderSize);
}

// A direct block of `total` bytes (header included) from the given slot entry.
void* DirectAlloc(uint64_t total, const SlotEntry* e) {
  // `total` already includes the header; callers keep it at or below INT32_MAX so the casts to
  // unsigned int and int32_t keep the value.
  auto* h = static_cast<zQleBlockHeader*>(EntryMalloc(e, static_cast<unsigned int>(total)));
  if (h == nullptr) return nullptr;
  // A positive size together with this marker is how MemFree and MemRelocate tell a direct block
  // from a pool block, whose in-use size is negative.
  h->tag = zQleMemMgr::kDirectMarker;
  h->size = static_cast<int32_t>(total);
  h->origin = e;
  return reinterpret_cast<char*>(h) + zQleMemMgr::kHeaderSize;
}

void DirectFree(zQleBlockHeader* h) {
  // Freed through the entry recorded at allocation, not through the current slot.
  EntryFree(static_cast<const SlotEntry*>(h->origin), h);
}

zQleBlockHeader* At(zQleBlockHeader* base, int32_t offset) {
  return reinterpret_cast<zQleBlockHeader*>(reinterpret_cast<char*>(base) + offset);
}
int32_t OffsetOf(zQleBlockHeader* base, zQleBlockHeader* h) {
  return static_cast<int32_t>(reinterpret_cast<char*>(h) - reinterpret_cast<char*>(base));
}
// The boundary tag that follows a block: word 0 of the next header.
int32_t* TagAfter(zQleBlockHeader* h, int32_t size) {
  return reinterpret_cast<int32_t*>(reinterpret_cast<char*>(h) + size);
}

// The manager object is placed at the start of one direct block and its first pool follows it in
// the same block, so a single DirectFree later releases both.
zQResult InitializeCoreLocked(zQleExpandCallback expand) {
  if (g_manager != nullptr && g_managerInitialized) return kZQAlreadyInitialized;
  const uint64_t total = zQleMemMgr::kHeaderSize + sizeof(zQleMemMgr) + kInitialPoolSize;
  void* block = DirectAlloc(total, CurrentEntryLocked());
  if (block == nullptr) {
    quv::zQle::TearDownMspace();
    return kZQOutOfMemory;
  }
  zQleMemMgr* mgr = ::new (block) zQleMemMgr(nullptr);
  char* region = static_cast<char*>(block) + sizeof(zQleMemMgr);
  mgr->Initialize(region, kInitialPoolSize, expand);
  g_manager = mgr;
  g_managerInitialized = true;
  return kZQOk;
}

void ReleaseManagerLocked() {
  // Destroy clears the sentinel first, so pool blocks freed afterwards are dropped instead of
  // linked into released memory.
  zQleMemMgr* mgr = g_manager.load();
  mgr->Destroy();
  g_managerInitialized = false;
  // Allocations that come later (without an instance) find no manager rather than a released one.
  g_manager.store(nullptr);
  DirectFree(HeaderOf(mgr));
}

void DestroyCoreLocked() {
  // Kept while any instance exists or while the function interface owns the manager.
  if (g_manager != nullptr && !g_setUpByFunctionInterface && g_instanceCount <= 0 &&
      g_managerInitialized) {
    ReleaseManagerLocked();
  }
}

void DestroyDefaultAllocatorLocked() {
  // The slot is emptied only when it holds the default entry, so the next read reinstalls it; a
  // custom allocator stays installed.
  if (g_slot.load(std::memory_order_relaxed) == &g_defaultEntry) {
    g_slot.store(nullptr, std::memory_order_release);
  }
  delete g_defaultAllocator;
  g_defaultAllocator = nullptr;
}

}  // namespace

namespace quv::zQle {

MemAllocator::~MemAllocator() = default;

void* DefaultAllocator::Malloc(unsigned int size, void*) {
  return std::malloc(size);
}
void DefaultAllocator::Free(void* block, void*) {
  std::free(block);
}

int SetAllocator(MemAllocator* allocator, void* userData) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // A null allocator makes sure the default object exists and forces the user data to null, so the
  // pair interns to g_defaultEntry.
  if (allocator == nullptr) {
    DefaultAllocatorLocked();
    userData = nullptr;
  }
  const SlotEntry* e = InternLocked(allocator, userData);
  // On failure the slot keeps its previous entry.
  if (e == nullptr) return kZQOutOfMemory;
  g_slot.store(e, std::memory_order_release);
  return kZQOk;
}

int SetAllocatorInternal(MemAllocator* allocator, void* userData) {
  return SetAllocator(allocator, userData);
}

int SetDefaultAllocator() {
  return SetAllocator(nullptr, nullptr);
}

DefaultAllocator* GetDefaultAllocator() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return DefaultAllocatorLocked();
}

MemAllocator* GetAllocator(void** userData) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const SlotEntry* e = g_slot.load(std::memory_order_relaxed);
  if (userData != nullptr) *userData = e != nullptr ? e->userData : nullptr;
  if (e == nullptr) return nullptr;
  // For the default entry the DefaultAllocator object is returned, recreated if it was deleted,
  // since the entry itself stores no allocator pointer.
  return e->isDefault ? DefaultAllocatorLocked() : e->allocator;
}

void* Malloc(unsigned int size) {
  return EntryMalloc(CurrentEntry(), size);
}
void Free(void* block) {
  EntryFree(CurrentEntry(), block);
}
void* Realloc(void*, unsigned int) {
  return nullptr;
}
void* MemAlign(unsigned int, unsigned int) {
  return nullptr;
}

void DestroyDefaultAllocator() {
  std::lock_guard<std::mutex> lock(g_mutex);
  DestroyDefaultAllocatorLocked();
}

int IncrementInstanceCount() {
  std::lock_guard<std::mutex> lock(g_mutex);
  zQResult r = kZQOk;
  // The first instance sets the manager up (the size it would hand over, 204800, is not used).
  if (g_instanceCount == 0) r = InitializeCoreLocked(nullptr);
  // Counted even when set-up failed; GetMemInitializeResult reports the stored result.
  ++g_instanceCount;
  g_lastSetupResult = zQResultToResult_t(r);
  return g_lastSetupResult;
}

int DecrementInstanceCount() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // The count never goes below zero, and reaching or staying at zero always attempts the
  // tear-down, which DestroyCoreLocked guards on its own.
  if (g_instanceCount > 0) --g_instanceCount;
  if (g_instanceCount == 0) {
    DestroyCoreLocked();
    DestroyDefaultAllocatorLocked();
  }
  return kResultOk;
}

int GetInstanceCount() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_instanceCount;
}

int GetMemInitializeResult() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_lastSetupResult;
}

void SetMemManagerDebugLevel(int level) {
  g_debugLevel.store(level);
}
int GetMemManagerDebugLevel() {
  return g_debugLevel.load();
}
int SetupMspace(unsigned int) {
  return 0;
}
void TearDownMspace() {}

}  // namespace quv::zQle

// ---- memory manager ----

zQleMemMgr::zQleMemMgr(quv::zQle::MemAllocator* allocator) : allocator_(allocator) {}

zQResult zQleMemMgr::Initialize(char* region, unsigned int length, zQleExpandCallback expand) {
  base_ = this;
  expand_ = expand;
  // MakePool's checks decide the result; on failure initialized_ stays false.
  zQResult r = MakePool(region, static_cast<int>(length));
  if (r != kZQOk) return r;
  initialized_ = true;
  return kZQOk;
}

zQResult zQleMemMgr::MakePool(void* region, int size) {
  // Sentinel, one header, four data bytes and the end tag: 16 + 16 + 4 + 8 = 44 bytes.
  const int32_t minimum = kHeaderSize + kHeaderSize + 4 + kEndTagSize;
  if (region == nullptr || size < minimum) return kZQInvalidArgument;
  auto* s = static_cast<zQleBlockHeader*>(region);
  s->tag = 0;
  s->size = 0;
  // Rounded down to a multiple of 4; for 120 bytes: (120 - 16 - 8) / 4 * 4 = 96.
  const int32_t freeSize = ((size - kHeaderSize - kEndTagSize) / 4) * 4;
  zQleBlockHeader* b = At(s, kHeaderSize);
  b->tag = 0;
  b->size = freeSize;
  b->link.next = 0;  // back to the sentinel
  b->link.prev = 0;
  // Offsets are relative to the sentinel, so offset 0 is the sentinel itself and a single free
  // block forms a circular list with it.
  s->link.next = kHeaderSize;
  s->link.prev = kHeaderSize;
  zQleBlockHeader* end = At(b, freeSize);
  // The end tag records the free block before it, and its size stays negative, so MemFree never
  // merges past it.
  end->tag = freeSize;
  end->size = kEndMarker;
  sentinel_ = s;
  return kZQOk;
}

void* zQleMemMgr::MemAlloc(unsigned int size) {
  // Zero is served as one byte. For size 10 the direct total is (10 + 3 + 32) & ~3 = 44 bytes.
  const uint64_t n = size == 0 ? 1 : size;
  const uint64_t direct = (n + 3 + 2 * kHeaderSize) & ~uint64_t{3};
  if (direct <= INT32_MAX) return DirectAlloc(direct, CurrentEntry());
  // Reached only when the direct total overflows int32 while the pooled total, one header smaller,
  // still fits.
  const uint64_t pooled = (n + 3 + kHeaderSize) & ~uint64_t{3};
  if (pooled > INT32_MAX) return nullptr;
  // A pool that cannot serve fails: the block would otherwise come from a heap that MemFree
  // does not return it to.
  void* p = alloc(static_cast<int32_t>(pooled));
  // The callback may hand the manager a new region, so it runs without the lock.
  if (p == nullptr && expand_ != nullptr &&
      expand_(static_cast<unsigned int>(n)) == kZQExpandRetry) {
    // Retried once, and only when the callback returns kZQExpandRetry.
    p = alloc(static_cast<int32_t>(pooled));
  }
  return p;
}

void* zQleMemMgr::alloc(int size) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return allocPool(size);
}

// First fit over the free list; callers hold g_mutex.
void* zQleMemMgr::allocPool(int size) {
  zQleBlockHeader* s = sentinel_;
  if (s == nullptr || size <= 0) return nullptr;
  for (zQleBlockHeader* b = At(s, s->link.next); b != s; b = At(s, b->link.next)) {
    if (b->size < size) continue;
    const int32_t rest = b->size - size;
    // A remainder under 20 bytes could not hold a header plus four bytes, so the whole block is
    // handed out: unlinked, the following tag zeroed to say its predecessor is in use, size
    // negated.
    if (rest < kHeaderSize + 4) {
      At(s, b->link.prev)->link.next = b->link.next;
      At(s, b->link.next)->link.prev = b->link.prev;
      *TagAfter(b, b->size) = 0;
      b->size = -b->size;
      return reinterpret_cast<char*>(b) + kHeaderSize;
    }
    // The tail is carved off so the front part keeps its list links. Example: free 96, request 40
    // gives rest 56, the front stays free with 56 bytes and the carved block's tag says 56.
    b->size = rest;
    zQleBlockHeader* carved = At(b, rest);
    carved->tag = rest;
    carved->size = -size;
    *TagAfter(carved, size) = 0;
    return reinterpret_cast<char*>(carved) + kHeaderSize;
  }
  return nullptr;
}

void zQleMemMgr::MemFree(void* block) {
  if (block == nullptr) return;
  zQleBlockHeader* h = HeaderOf(block);
  // Positive sizes are direct blocks only when tagged with the marker; other positive sizes are
  // ignored.
  if (h->size > 0) {
    if (h->tag == kDirectMarker) DirectFree(h);
    return;
  }
  // Size zero is the sentinel's.
  if (h->size == 0) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  zQleBlockHeader* s = sentinel_;
  if (s == nullptr) return;  // the pool it came from is gone
  const int32_t size = -h->size;
  zQleBlockHeader* f;
  // A nonzero tag is the size of a free block just before this one, which absorbs it and is
  // already linked; otherwise the block is appended at the list tail.
  if (h->tag != 0) {
    f = reinterpret_cast<zQleBlockHeader*>(reinterpret_cast<char*>(h) - h->tag);
    f->size += size;
  } else {
    f = h;
    f->size = size;
    f->link.next = 0;
    f->link.prev = s->link.prev;
    At(s, s->link.prev)->link.next = OffsetOf(s, f);
    s->link.prev = OffsetOf(s, f);
  }
  // The following block is merged when free; in-use blocks and the end tag have negative sizes.
  zQleBlockHeader* n = At(f, f->size);
  if (n->size > 0) {
    At(s, n->link.prev)->link.next = n->link.next;
    At(s, n->link.next)->link.prev = n->link.prev;
    f->size += n->size;
  }
  *TagAfter(f, f->size) = f->size;
}

void* zQleMemMgr::MemRelocate(void* block, unsigned int increment) {
  if (block == nullptr) return nullptr;
  zQleBlockHeader* h = HeaderOf(block);
  uint64_t oldData;
  void* fresh;
  if (h->size > 0 && h->tag == kDirectMarker) {
    // A direct block's data spans its total size less one header; the new total adds the increment
    // and one more header, matching what MemAlloc would add. Example: total 44 and increment 100
    // give 28 old bytes and a total of 160.
    oldData = static_cast<uint64_t>(h->size) - kHeaderSize;
    const uint64_t total = static_cast<uint64_t>(h->size) + increment + kHeaderSize;
    if (total > INT32_MAX) return nullptr;
    fresh = DirectAlloc(total, CurrentEntry());
  } else if (h->size < 0) {
    oldData = static_cast<uint64_t>(-h->size) - kHeaderSize;
    if (oldData + increment > UINT32_MAX) return nullptr;
    // Pool blocks are regrown through MemAlloc, so the new block may be direct.
    fresh = MemAlloc(static_cast<unsigned int>(oldData + increment));
  } else {
    return nullptr;
  }
  // Growth keeps the old block when no new one can be had; callers keep their buffer.
  if (fresh == nullptr) return nullptr;
  std::memcpy(fresh, block, oldData);
  // The added bytes are zeroed and the old block is freed only after the copy.
  std::memset(static_cast<char*>(fresh) + oldData, 0, increment);
  MemFree(block);
  return fresh;
}

void zQleMemMgr::Destroy() {
  // Later MemFree calls find no sentinel and drop pool blocks; allocPool returns null.
  sentinel_ = nullptr;
  initialized_ = false;
}

void* zQleMemMgr::operator new(size_t size) {
  return zQleMemAlloc(static_cast<unsigned int>(size));
}
void zQleMemMgr::operator delete(void* block) {
  zQleMemFree(block);
}
void zQleMemMgr::operator delete[](void* block) {
  zQleMemFree(block);
}

// ---- function interface ----

zQResult zQleMemInitializeCore(unsigned int, zQleExpandCallback expand) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return InitializeCoreLocked(expand);
}

zQResult zQleMemInitialize(unsigned int size, zQleExpandCallback expand) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Set before the set-up attempt and kept even when it fails; it stops DecrementInstanceCount
    // from releasing the manager.
    g_setUpByFunctionInterface = true;
  }
  return zQleMemInitializeCore(size, expand);
}

void zQleMemDestroyCore() {
  std::lock_guard<std::mutex> lock(g_mutex);
  DestroyCoreLocked();
}

void zQleMemDestroy() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_setUpByFunctionInterface) return;
  g_setUpByFunctionInterface = false;
  // The flag is cleared either way, but the manager survives while instances remain; the last
  // DecrementInstanceCount releases it then.
  if (g_manager != nullptr && g_instanceCount < 1 && g_managerInitialized) ReleaseManagerLocked();
}

zQResult zQleMemExpand(void* region, unsigned int size) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_manager == nullptr || !g_managerInitialized) return kZQNotInitialized;
  // The new region becomes the pool; the sentinel is replaced, not chained.
  return g_manager.load()->MakePool(region, static_cast<int>(size));
}

bool zQleMemIsInitialized() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_manager != nullptr && g_managerInitialized;
}

namespace {
// The direct path needs no manager state; only pool blocks reach the manager's pool.
zQleMemMgr& Mgr() {
  // Its sentinel stays null: direct allocation and freeing work without a manager, while pool
  // requests return null.
  static zQleMemMgr detached(nullptr);
  zQleMemMgr* mgr = g_manager.load(std::memory_order_acquire);
  return mgr != nullptr ? *mgr : detached;
}
}  // namespace

void* zQleMemAlloc(unsigned int size) {
  return Mgr().MemAlloc(size);
}
void zQleMemFree(void* block) {
  Mgr().MemFree(block);
}

void* zQleMemIncreaseBuf(void* buffer, unsigned int needed, unsigned int* capacity) {
  if (buffer == nullptr || capacity == nullptr) return nullptr;
  constexpr uint64_t kStep = 5240;
  const uint64_t cap = *capacity;
  // Example: capacity 1000 and needed 200 give increment 6240 and capacity 7240; needed 10000
  // gives increment 20000 and capacity 21000.
  const uint64_t increment = needed < cap + kStep ? cap + kStep : 2 * uint64_t{needed};
  if (cap + increment > INT32_MAX) return nullptr;
  void* grown = Mgr().MemRelocate(buffer, static_cast<unsigned int>(increment));
  // *capacity changes only on success.
  if (grown != nullptr) *capacity = static_cast<unsigned int>(cap + increment);
  return grown;
}

int zQleMemUsed() {
  return -1;
}
int zQleMemPeak() {
  return -1;
}
int zQleMemRemain() {
  return -1;
}

namespace zQleParserUtils {

zQResult expandBuffer(char** buffer, int* capacity, unsigned int step) {
  // A capacity of 0 with step 0 stays 0 and fails the growth check below; overflow past INT32_MAX
  // also fails.
  const int64_t grown = step == 0 ? int64_t{*capacity} * 2 : int64_t{*capacity} + step;
  if (grown <= *capacity || grown > INT32_MAX) return kZQOutOfMemory;
  char* fresh = static_cast<char*>(zQleMemAlloc(static_cast<unsigned int>(grown)));
  if (fresh == nullptr) return kZQOutOfMemory;
  if (*buffer != nullptr) {
    // The full old capacity is copied; the added bytes are not cleared.
    std::memcpy(fresh, *buffer, static_cast<size_t>(*capacity));
    zQleMemFree(*buffer);
  }
  *buffer = fresh;
  *capacity = static_cast<int>(grown);
  return kZQOk;
}

}  // namespace zQleParserUtils
