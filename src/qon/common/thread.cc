/*
 * Implements the mutex, condition and thread wrappers over the C thread layer, and the wipe of a
 * thread's leftover register and stack contents. Mutex knows it is set up by a flag, Cond by the
 * platform mutex it bound at Init, and each destroys its platform object only when set up. A Cond
 * keeps a pointer into its Mutex object, so that Mutex must outlive it. A Thread goes from none to
 * init on Init, to running on Start and to joined on Join; the platform thread enters through
 * EntryFunc, which runs the derived ThreadMain and stores its result for Join.
 */
#include "qon/common/thread.h"

#include <string.h>

#include <cstring>

#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_arch.h"

namespace quv::qon {

// ---------------------------------------------------------------------------------------------
// Mutex

Mutex::Mutex() = default;

Mutex::~Mutex() {
  dtor();
}

// m_init is set only after the platform succeeds, so a failed Init can be tried again.
int32_t Mutex::Init(const char* name, uint32_t flags) {
  if (m_init) return kQuvQonWorkErrorAlreadyInit;
  int32_t rc = quvQonMutexInit(&m_mutex, name, flags & kQuvQonMutexRecursive);
  if (rc != 0) return rc;
  m_init = true;
  return 0;
}

// Clearing the flag allows a later Init; a second Destroy does nothing, because dtor checks the
// flag.
int32_t Mutex::Destroy() {
  dtor();
  m_init = false;
  return 0;
}

// A failing lock stops at the assertion; otherwise the result is always 0.
int32_t Mutex::Lock() {
  int32_t ret = quvQonMutexLock(&m_mutex);
  QUV_QON_ASSERT(ret == 0);
  return 0;
}

int32_t Mutex::Unlock() {
  int32_t ret = quvQonMutexUnlock(&m_mutex);
  QUV_QON_ASSERT(ret == 0);
  return 0;
}

// For memory no constructor ran over: marks the mutex not initialised without touching the
// platform object.
void Mutex::ctor() {
  m_init = false;
}

void Mutex::dtor() {
  if (m_init) quvQonMutexDestroy(&m_mutex);
}

// ---------------------------------------------------------------------------------------------
// Cond

Cond::Cond() = default;

Cond::~Cond() {
  dtor();
}

// A null Mutex leaves m_mutex null, so IsInit stays false and the assertion below is fatal.
int32_t Cond::Init(const char* name, Mutex* mutex) {
  if (IsInit()) return kQuvQonWorkErrorAlreadyInit;
  int32_t rc = quvQonCondInit(&m_cond, name, nullptr);
  if (rc != 0) return rc;
  m_mutex = mutex != nullptr ? mutex->Handle() : nullptr;
  QUV_QON_ASSERT(IsInit());
  return 0;
}

int32_t Cond::Destroy() {
  dtor();
  m_mutex = nullptr;
  return 0;
}

// Negative platform results such as a timeout pass through; positive ones become 0.
int32_t Cond::Wait(uint32_t microseconds) {
  int32_t rc = quvQonCondTimedwait(&m_cond, m_mutex, microseconds);
  return rc < 0 ? rc : 0;
}

int32_t Cond::Signal() {
  int32_t rc = quvQonCondSignal(&m_cond);
  return rc < 0 ? rc : 0;
}

int32_t Cond::SignalAll() {
  int32_t rc = quvQonCondSignalAll(&m_cond);
  return rc < 0 ? rc : 0;
}

// Clearing the bound mutex is what makes IsInit false.
void Cond::ctor() {
  m_cond = {};
  m_mutex = nullptr;
}

void Cond::dtor() {
  if (IsInit()) quvQonCondDestroy(&m_cond);
}

// ---------------------------------------------------------------------------------------------
// Thread

Thread::Thread() = default;

Thread::~Thread() {
  JoinIfRunning();
}

int32_t Thread::Init(const Param* param) {
  return Init(param->name, param->priority, param->stackSize, param->affinityMask);
}

// The name is zero-filled and then copied to at most 31 bytes, so a cut name stays terminated: a
// 40-character name keeps its first 31.
int32_t Thread::Init(const char* name, int32_t priority, uint32_t stackSize,
                     uint64_t affinityMask) {
  if (m_state.load() != STATE_NONE) return kQuvQonWorkErrorAlreadyInit;
  std::memset(m_name, 0, sizeof m_name);
  if (name != nullptr) std::strncpy(m_name, name, kNameSize - 1);
  m_priority = priority;
  m_stackSize = stackSize;
  m_affinityMask = affinityMask;
  m_result = kQuvQonThreadResultNone;
  m_state = STATE_INIT;
  return 0;
}

// From STATE_JOINED the same object runs again on a new platform thread; the state becomes running
// only when creation succeeded.
int32_t Thread::Start() {
  QUV_QON_ASSERT(m_state == STATE_INIT || m_state == STATE_JOINED);
  int32_t rc = quvQonCreateThread(&m_thread, EntryFunc, this, m_priority, m_stackSize,
                                  m_affinityMask, m_name);
  if (rc != 0) return rc;
  m_state = STATE_RUNNING;
  return 0;
}

// m_result is read after the join, once ThreadMain has stored it.
int32_t Thread::Join(int32_t* result) {
  QUV_QON_ASSERT(m_state == STATE_RUNNING);
  int32_t rc = quvQonJoinThread(m_thread, nullptr);
  if (rc != 0) return rc;
  m_state = STATE_JOINED;
  if (result != nullptr) *result = m_result;
  return 0;
}

int32_t Thread::Destroy() {
  JoinIfRunning();
  m_state = STATE_NONE;
  return 0;
}

// On the new thread, the atomic store makes the result visible to GetResult and Join.
int32_t Thread::DoThreadMain() {
  m_result = ThreadMain();
  return m_result;
}

void* Thread::EntryFunc(void* thread) {
  static_cast<Thread*>(thread)->DoThreadMain();
  return nullptr;
}

void Thread::ctor() {
  m_state = STATE_NONE;
}

void Thread::dtor() {
  JoinIfRunning();
}

// Shared by the destructor, dtor and Destroy; the join's result is ignored.
void Thread::JoinIfRunning() {
  if (m_state != STATE_RUNNING) return;
  quvQonJoinThread(m_thread, nullptr);
  m_state = STATE_JOINED;  // a handle is joined once
}

// ---------------------------------------------------------------------------------------------
// Residue

namespace {

#if defined(__x86_64__)
// vzeroall leaves zmm16-zmm31 alone, so they are cleared here; the target attribute allows these
// instructions in this function only.
__attribute__((target("avx512f"))) void ClearVectorRegisters16To31() {
  asm volatile(
      "vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
      "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
      "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
      "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
      "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
      "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
      "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
      "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31" ::
          : "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24",
            "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
}
#endif

// Every vector register that a call may change, zero. (On x86-64 all of them; on AArch64 the
// callee-saved halves of v8-v15 hold the callers' values and stay.)
__attribute__((noinline)) void ClearVectorRegisters() {
#if defined(__x86_64__)
  // The processor is asked once per process; the answers stay in statics.
  static const bool avx = __builtin_cpu_supports("avx");
  static const bool avx512 = __builtin_cpu_supports("avx512f");
  if (avx512) ClearVectorRegisters16To31();
  if (avx) {
    // The whole of ymm0-ymm15 (and of zmm0-zmm15 where the processor has them).
    asm volatile("vzeroall" ::
                     : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8",
                       "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
  } else {
    // Without AVX only the 128-bit xmm0-xmm15 exist to clear.
    asm volatile(
        "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\t"
        "pxor %%xmm3, %%xmm3\n\tpxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\t"
        "pxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\tpxor %%xmm8, %%xmm8\n\t"
        "pxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
        "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\t"
        "pxor %%xmm15, %%xmm15" ::
            : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
              "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
  }
#elif defined(__aarch64__)
  // v8-v15 are left out: their low halves are callee-saved and may hold the callers' values.
  asm volatile(
      "movi v0.16b, #0\n\tmovi v1.16b, #0\n\tmovi v2.16b, #0\n\tmovi v3.16b, #0\n\t"
      "movi v4.16b, #0\n\tmovi v5.16b, #0\n\tmovi v6.16b, #0\n\tmovi v7.16b, #0\n\t"
      "movi v16.16b, #0\n\tmovi v17.16b, #0\n\tmovi v18.16b, #0\n\tmovi v19.16b, #0\n\t"
      "movi v20.16b, #0\n\tmovi v21.16b, #0\n\tmovi v22.16b, #0\n\tmovi v23.16b, #0\n\t"
      "movi v24.16b, #0\n\tmovi v25.16b, #0\n\tmovi v26.16b, #0\n\tmovi v27.16b, #0\n\t"
      "movi v28.16b, #0\n\tmovi v29.16b, #0\n\tmovi v30.16b, #0\n\tmovi v31.16b, #0" ::
          : "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v16", "v17", "v18", "v19", "v20",
            "v21", "v22", "v23", "v24", "v25", "v26", "v27", "v28", "v29", "v30", "v31");
#endif
}

}  // namespace

// noinline keeps this frame apart from the caller's, so `area` covers stack below it.
__attribute__((noinline)) void WipeThreadResidue() {
  // The registers first: the stack's wipe must not be followed by a save of a register that still
  // holds a secret.
  ClearVectorRegisters();
  // This frame lies over the stack below the caller's.
  unsigned char area[kThreadResidueBytes];
  // explicit_bzero is not dropped as a dead store, and the empty asm that takes the array's
  // address with a memory clobber keeps the array and its clearing in place.
  explicit_bzero(area, sizeof area);
  asm volatile("" : : "r"(area) : "memory");
}

}  // namespace quv::qon
