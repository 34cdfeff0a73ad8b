// Implementation objects behind the quv::Xml handles. Every implementation object is taken from
// the allocator of the Initializer its handle was initialised with and given back to it.
#pragma once

#include <new>

#include "xml/core/zqle_attr.h"
#include "xml/core/zqle_mem.h"
#include "xml/xml.h"

namespace quv::Xml {

// Makes the core allocate through the user's allocator.
class MemAllocatorAdapter : public quv::zQle::MemAllocator {
 public:
  explicit MemAllocatorAdapter(Xml::MemAllocator* user) : user_(user) {}
  void* Malloc(unsigned int size, void* userData) override {
    return user_->allocate(size, userData);
  }
  void Free(void* block, void* userData) override { user_->deallocate(block, userData); }

 private:
  Xml::MemAllocator* user_;
};

class Object {
 public:
  explicit Object(const Initializer* init) : init_(init) {}
  virtual ~Object() = default;
  const InitParameter* getInitializerImpl() const {
    return init_ != nullptr ? init_->getInitializerImpl() : nullptr;
  }
  const Initializer* initializer() const { return init_; }

 private:
  const Initializer* init_;
};

template <typename T>
class ImplBase : public Object {
 public:
  explicit ImplBase(const Initializer* init) : Object(init) {}
  T* core = nullptr;
  int lastError = 0;
  bool reference = false;  // the core object belongs to another owner
};

template <typename T>
class ImplBaseCopyable : public ImplBase<T> {
 public:
  using ImplBase<T>::ImplBase;
};

class AttrImpl : public ImplBaseCopyable<zQleAttr> {
 public:
  using ImplBaseCopyable<zQleAttr>::ImplBaseCopyable;
};

class AttributeListImpl : public Object {
 public:
  using Object::Object;
  zQleAttrList* list = nullptr;
  int32_t reference = 0;
};

// Implementation objects live in blocks of the Initializer's allocator.
template <typename T, typename... Args>
T* NewImpl(const Initializer* init, Args&&... args) {
  void* block = init->allocate(sizeof(T));
  return block != nullptr ? ::new (block) T(static_cast<Args&&>(args)...) : nullptr;
}

template <typename T>
void DeleteImpl(const Initializer* init, T* object) {
  if (object == nullptr) return;
  object->~T();
  init->deallocate(object);
}

}  // namespace quv::Xml
