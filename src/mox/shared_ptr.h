// A reference-counted pointer with a control block {object, use count, block count, deleter}.
// The counts are atomic, so copies of one pointer may be made and released on several threads
// (the job thread releases its copy while the submitter still holds one); one SharedPtr object
// itself is not to be changed by two threads at once.
#pragma once

#include <atomic>
#include <new>

namespace mox::common {

template <typename T>
class SharedPtr {
 public:
  struct Control {
    void* object;
    std::atomic<int> useCount;
    std::atomic<int> blockCount;
    void (*deleter)(void*);
  };

  // Destroys an object of type U through its (virtual) destructor.
  template <typename U>
  static void deleter(void* object) {
    if (object) delete static_cast<U*>(object);
  }

  SharedPtr() = default;
  // Takes ownership of object. When the control block cannot be allocated the object is
  // destroyed and the pointer stays empty.
  template <typename U>
  explicit SharedPtr(U* object) {
    if (!object) return;
    m_control = new (std::nothrow) Control{object, 1, 1, &deleter<U>};
    if (!m_control) {
      delete object;
      return;
    }
    m_object = object;
  }
  SharedPtr(const SharedPtr& other) : m_object(other.m_object), m_control(other.m_control) {
    if (m_control) m_control->useCount.fetch_add(1, std::memory_order_relaxed);
  }
  SharedPtr(SharedPtr&& other) noexcept : m_object(other.m_object), m_control(other.m_control) {
    other.m_object = nullptr;
    other.m_control = nullptr;
  }
  SharedPtr& operator=(const SharedPtr& other) {
    if (this != &other) {
      SharedPtr copy(other);
      Swap(copy);
    }
    return *this;
  }
  SharedPtr& operator=(SharedPtr&& other) noexcept {
    if (this != &other) {
      SharedPtr moved(static_cast<SharedPtr&&>(other));
      Swap(moved);
    }
    return *this;
  }
  ~SharedPtr() { Release(); }

  void Reset() {
    Release();
    m_object = nullptr;
    m_control = nullptr;
  }
  T* Get() const { return m_object; }
  T* operator->() const { return m_object; }
  T& operator*() const { return *m_object; }
  explicit operator bool() const { return m_object != nullptr; }
  int UseCount() const {
    return m_control ? m_control->useCount.load(std::memory_order_relaxed) : 0;
  }

 private:
  void Swap(SharedPtr& other) {
    T* o = m_object;
    Control* c = m_control;
    m_object = other.m_object;
    m_control = other.m_control;
    other.m_object = o;
    other.m_control = c;
  }
  void Release() {
    if (!m_control) return;
    if (m_control->useCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      m_control->deleter(m_control->object);
      if (m_control->blockCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete m_control;
    }
  }

  T* m_object = nullptr;
  Control* m_control = nullptr;
};

}  // namespace mox::common
