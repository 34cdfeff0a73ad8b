#include "json/allocator.h"

#include <cassert>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "json/result.h"
#include "json/value.h"

namespace quv::Json {

// The set-up record's fields keep their documented order.
static_assert(offsetof(InitParameter, allocator) == 0);
static_assert(offsetof(InitParameter, userData) > offsetof(InitParameter, allocator));
static_assert(offsetof(InitParameter, fileBufferSize) > offsetof(InitParameter, userData));

namespace {
// The library's own copy of the set-up record; null while not initialised.
InitParameter* s_initparam = nullptr;
}  // namespace

MemAllocator::~MemAllocator() = default;

void* Malloc(unsigned size) {
  if (s_initparam == nullptr) return nullptr;
  return s_initparam->allocator->allocate(size, s_initparam->userData);
}

void Free(void* block) {
  assert(s_initparam != nullptr);
  assert(s_initparam->allocator != nullptr);
  if (s_initparam == nullptr) std::abort();
  s_initparam->allocator->deallocate(block, s_initparam->userData);
}

const InitParameter* InstalledParameter() {
  return s_initparam;
}

Initializer::~Initializer() {
  (void)terminate();
}

int Initializer::initialize(const InitParameter* param) {
  if (s_initparam != nullptr || m_initialized) return kResultAlreadyInitialized;
  assert(param != nullptr && param->allocator != nullptr);
  if (param == nullptr || param->allocator == nullptr) return kResultNotInitialized;
  MemAllocator* alloc = param->allocator;
  void* ud = param->userData;
  void* rec = alloc->allocate(sizeof(InitParameter), ud);
  void* str = alloc->allocate(sizeof(String), ud);
  void* arr = alloc->allocate(sizeof(Array), ud);
  void* obj = alloc->allocate(sizeof(Object), ud);
  if (rec == nullptr || str == nullptr || arr == nullptr || obj == nullptr) {
    // A failed set-up leaves nothing behind: the library stays uninitialised.
    for (void* p : {rec, str, arr, obj}) {
      if (p != nullptr) alloc->deallocate(p, ud);
    }
    return kResultNotInitialized;
  }
  s_initparam = new (rec) InitParameter(*param);
  Value::s_nullstring = new (str) String();
  Value::s_nullarray = new (arr) Array();
  Value::s_nullobject = new (obj) Object();
  m_initialized = true;
  return kResultOk;
}

int Initializer::terminate() {
  if (s_initparam == nullptr || !m_initialized) return kResultNotInitialized;
  auto* str = const_cast<String*>(Value::s_nullstring);
  auto* arr = const_cast<Array*>(Value::s_nullarray);
  auto* obj = const_cast<Object*>(Value::s_nullobject);
  str->~String();
  arr->~Array();
  obj->~Object();
  Free(str);
  Free(arr);
  Free(obj);
  Value::s_nullstring = nullptr;
  Value::s_nullarray = nullptr;
  Value::s_nullobject = nullptr;
  MemAllocator* alloc = s_initparam->allocator;
  void* ud = s_initparam->userData;
  InitParameter* rec = s_initparam;
  s_initparam = nullptr;
  rec->~InitParameter();
  alloc->deallocate(rec, ud);
  m_initialized = false;
  return kResultOk;
}

}  // namespace quv::Json
