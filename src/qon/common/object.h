// The root of the online-service libraries' objects: every instance is made through an allocator
// record and remembers it in a 16-byte header before the object, so that deleting it gives the
// memory back to the allocator it came from, whatever allocator the deleting code names. Only the
// record's address is stored: the record must outlive every object made from it.
//
//   auto* item = new (allocator) MyItem(...);  // null when the allocator has no memory
//   delete item;                               // back through the header's allocator
#pragma once

#include <cstddef>

#include "qon/common/quv_qon_memory.h"

namespace quv::qon {

class Object {
 public:
  // The header before every object; its first word is the allocator's address.
  static constexpr size_t kHeaderSize = 16;

  // Null, with nothing written, when the allocator's malloc answers null (the object is then not
  // constructed).
  static void* operator new(size_t size, QuvQonAllocator& allocator) noexcept;
  static void* operator new[](size_t size, QuvQonAllocator& allocator) noexcept;
  // Every form frees through the allocator in the header; a null object does nothing.
  static void operator delete(void* object, QuvQonAllocator& allocator) noexcept;
  static void operator delete(void* object) noexcept;
  static void operator delete[](void* object, QuvQonAllocator& allocator) noexcept;
  static void operator delete[](void* object) noexcept;

  QuvQonAllocator* GetAllocator() const;
};

}  // namespace quv::qon
