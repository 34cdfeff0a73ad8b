// Memory of the zQle XML core: the process-wide allocator slot, the library instance count, the
// memory manager and its function interface, the object pool and the buffer-growing routine.
//
// Every byte of the core comes from the allocator installed in the slot. Blocks handed out by
// zQleMemAlloc carry a 16-byte header that remembers which slot entry served them, so a block
// always goes back to the allocator it came from even when another service has installed a
// different allocator meanwhile. An installed allocator must be thread-safe and must outlive
// every block it served.
//
// Threads: the slot, the instance count and the manager are process-wide. One process-wide mutex
// guards counting, slot changes, manager set-up and tear-down; the slot itself is read atomically,
// so allocation takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xml/core/zqle_result.h"

namespace quv::zQle {

// Allocator interface of the core. Implementations must be thread-safe.
class MemAllocator {
 public:
  virtual ~MemAllocator();
  virtual void* Malloc(unsigned int size, void* userData) = 0;
  virtual void Free(void* block, void* userData) = 0;
};

// The process heap; ignores the user data.
class DefaultAllocator : public MemAllocator {
 public:
  void* Malloc(unsigned int size, void* userData) override;
  void Free(void* block, void* userData) override;
};

// Allocator slot. A null allocator installs the default allocator with null user data.
int SetAllocator(MemAllocator* allocator, void* userData);
int SetAllocatorInternal(MemAllocator* allocator, void* userData);
int SetDefaultAllocator();
DefaultAllocator* GetDefaultAllocator();
// The allocator in the slot (the default allocator object when the slot holds it) and its user
// data; null when the slot is empty.
MemAllocator* GetAllocator(void** userData);
// Raw slot calls without header: the block must be freed while the same allocator is installed.
void* Malloc(unsigned int size);
void Free(void* block);
void* Realloc(void* block, unsigned int size);
void* MemAlign(unsigned int alignment, unsigned int size);
void DestroyDefaultAllocator();

// Library instances: the first creates the memory manager, the last releases it.
int IncrementInstanceCount();
int DecrementInstanceCount();
int GetInstanceCount();
int GetMemInitializeResult();
void SetMemManagerDebugLevel(int level);
int GetMemManagerDebugLevel();
int SetupMspace(unsigned int size);
void TearDownMspace();

}  // namespace quv::zQle

using zQleExpandCallback = zQResult (*)(unsigned int);

// Header of every block handed out by the manager; the caller's pointer lies 16 bytes past it.
// Direct blocks: marker, total size, the slot entry that served the block.
// Pool blocks: boundary tag, size (negated while in use), free-list links as offsets from the
// pool's sentinel.
struct zQleBlockHeader {
  int32_t tag;
  int32_t size;
  union {
    const void* origin;
    struct {
      int32_t next;
      int32_t prev;
    } link;
  };
};
static_assert(sizeof(zQleBlockHeader) == 16, "block header is 16 bytes");

class zQleMemMgr {
 public:
  static constexpr int32_t kHeaderSize = 16;
  static constexpr int32_t kBlockOverhead = 16;
  static constexpr int32_t kDirectMarker = INT32_MIN;  // word 0 of a direct block
  static constexpr int32_t kEndMarker = INT32_MIN;     // size word of a pool's end tag

  explicit zQleMemMgr(quv::zQle::MemAllocator* allocator);

  zQResult Initialize(char* region, unsigned int length, zQleExpandCallback expand);
  // Makes the region (its size in bytes) the pool: sentinel, one free block, end tag.
  zQResult MakePool(void* region, int size);
  void* MemAlloc(unsigned int size);
  // First-fit allocation of `size` pool bytes (header included) from the pool.
  void* alloc(int size);
  void MemFree(void* block);
  // Grows a block by `increment` bytes; the old block is kept (and null returned) on failure.
  void* MemRelocate(void* block, unsigned int increment);
  void Destroy();
  bool isInitialized() const { return initialized_; }
  int MemUsed() const { return -1; }
  int MemRemain() const { return -1; }
  int MemPeak() const { return -1; }
  void DumpLeak() {}
  void MemReset() {}

  static void* operator new(size_t size);
  static void operator delete(void* block);
  static void operator delete[](void* block);

 private:
  friend zQResult zQleMemInitializeCore(unsigned int, zQleExpandCallback);
  friend struct zQleMemAccess;
  void* allocPool(int size);

  zQleExpandCallback expand_ = nullptr;
  zQleBlockHeader* sentinel_ = nullptr;
  void* base_ = nullptr;
  int32_t headerSize_ = kHeaderSize;
  int32_t blockOverhead_ = kBlockOverhead;
  bool initialized_ = false;
  quv::zQle::MemAllocator* allocator_ = nullptr;
};

// Function interface of the process-wide manager.
zQResult zQleMemInitializeCore(unsigned int size, zQleExpandCallback expand);
zQResult zQleMemInitialize(unsigned int size, zQleExpandCallback expand);
void zQleMemDestroyCore();
void zQleMemDestroy();
zQResult zQleMemExpand(void* region, unsigned int size);
void* zQleMemAlloc(unsigned int size);
void zQleMemFree(void* block);
// Grows a buffer for `needed` more bytes; on success *capacity grows by the increment.
void* zQleMemIncreaseBuf(void* buffer, unsigned int needed, unsigned int* capacity);
int zQleMemUsed();
int zQleMemPeak();
int zQleMemRemain();
// True while the process-wide manager exists.
bool zQleMemIsInitialized();

// Last-in first-out cache of up to 16 released objects.
struct zQleObjectPool {
  static constexpr int kCapacity = 16;
  void* objects[kCapacity];
  int32_t count;

  void Initialize() { count = 0; }
  void* getObject() { return count > 0 ? objects[--count] : nullptr; }
  // 1 when kept, 0 when full (the caller then destroys the object).
  int releaseObject(void* object) {
    if (count >= kCapacity) return 0;
    objects[count++] = object;
    return 1;
  }
};

namespace zQleParserUtils {
// Grows a buffer by `step` bytes (doubles it when step is 0), copying the whole old capacity.
// On failure buffer and capacity are unchanged and the result is kZQOutOfMemory.
zQResult expandBuffer(char** buffer, int* capacity, unsigned int step);
}  // namespace zQleParserUtils
