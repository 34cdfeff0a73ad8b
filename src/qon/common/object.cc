/*
 * Gives every Object a hidden 16-byte header holding the address of the allocator record it came
 * from. Both new forms request the object size plus the header, store the record's address in the
 * header's first word, and return the address just past the header. Every delete form and
 * GetAllocator read that word back. The deletes ignore any allocator named at the call and free
 * the whole block through the stored record.
 */
#include "qon/common/object.h"

#include <cstdint>
#include <cstring>

namespace quv::qon {
namespace {

static_assert(Object::kHeaderSize >= sizeof(QuvQonAllocator*) && Object::kHeaderSize % 16 == 0,
              "the header holds the allocator's address and keeps the object 16-byte aligned");

void* Allocate(size_t size, QuvQonAllocator& allocator) {
  // The check comes before the addition so that size + 16 cannot wrap the 32-bit request. For
  // example, UINT32_MAX - 8 returns null without calling malloc.
  if (size > UINT32_MAX - Object::kHeaderSize) return nullptr;
  void* block = allocator.mallocFunc(uint32_t(size + Object::kHeaderSize), allocator.user);
  if (block == nullptr) return nullptr;
  QuvQonAllocator* owner = &allocator;
  // memcpy writes the pointer's bytes without assuming a typed pointer object already lives in the
  // raw block.
  std::memcpy(block, &owner, sizeof owner);
  return static_cast<char*>(block) + Object::kHeaderSize;
}

QuvQonAllocator* OwnerOf(const void* object) {
  QuvQonAllocator* owner;
  std::memcpy(&owner, static_cast<const char*>(object) - Object::kHeaderSize, sizeof owner);
  return owner;
}

void Release(void* object) {
  if (object == nullptr) return;
  QuvQonAllocator* owner = OwnerOf(object);
  // The block start, 16 bytes before the object, is the address malloc returned, so that is the
  // address given back.
  owner->freeFunc(static_cast<char*>(object) - Object::kHeaderSize, owner->user);
}

}  // namespace

void* Object::operator new(size_t size, QuvQonAllocator& allocator) noexcept {
  return Allocate(size, allocator);
}

void* Object::operator new[](size_t size, QuvQonAllocator& allocator) noexcept {
  return Allocate(size, allocator);
}

void Object::operator delete(void* object, QuvQonAllocator&) noexcept {
  Release(object);
}

void Object::operator delete(void* object) noexcept {
  Release(object);
}

void Object::operator delete[](void* object, QuvQonAllocator&) noexcept {
  Release(object);
}

void Object::operator delete[](void* object) noexcept {
  Release(object);
}

QuvQonAllocator* Object::GetAllocator() const {
  return OwnerOf(this);
}

}  // namespace quv::qon
