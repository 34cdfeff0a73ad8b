// quv::Json::Value: one JSON value tree (null, boolean, integer, unsigned integer, real, string,
// array, object). Getters never fail: on a type mismatch they hand back shared empty fallbacks, and
// a null reached in a tree whose root has a null-access callback is first offered to it.
// Its containers, String (json/string.h), Array and Object (below), live in the JSON heap, which
// documents from outside can fill: everything that needs memory reports a full heap to its caller
// (a result, false or null), and no value is ever left with a container type and no container.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "json/allocator.h"
#include "json/result.h"
#include "json/string.h"

namespace quv::Json {

enum ValueType : int32_t {
  kNull = 0,
  kBoolean = 1,
  kInteger = 2,
  kUInteger = 3,
  kReal = 4,
  kString = 5,
  kArray = 6,
  kObject = 7,
};

class Value;
class Array;
class Object;

// Byte-wise key order (unsigned bytes, a prefix first), usable with any text view as well.
struct KeyLess {
  using is_transparent = void;
  static bool Less(std::string_view a, std::string_view b) {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    // Keys are mostly short: comparing in line beats a call to memcmp.
    for (size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    return a.size() < b.size();
  }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return Less(View(a), View(b));
  }
  static std::string_view View(const String& s) { return std::string_view(s.data(), s.size()); }
  static std::string_view View(const std::string& s) { return s; }
  static std::string_view View(std::string_view s) { return s; }
  static std::string_view View(const char* s) { return s; }
};

// Supplies a value for a null that a getter reached: (requested type, the null's parent, user
// data).
using NullAccessCallBack = const Value& (*)(ValueType type, const Value* parent, void* userData);
// Receives the writer's output after every piece; a negative result stops the writing.
using DataReceiver = int (*)(String& out, void* userData);

// Present only on a root value.
struct RootParam {
  NullAccessCallBack callback;
  void* userData;
  Value* nullValue;  // what lookups of missing members return; its parent is the root
};

class Value {
 public:
  Value() noexcept : m_parent(nullptr), m_root(nullptr), m_type(kNull) { m_value.u = 0; }
  Value(ValueType t);
  Value(bool b);
  Value(long long i);
  Value(unsigned long long u);
  Value(double d);
  // Plain ints would be ambiguous between the types above; a character pointer would otherwise
  // turn into a boolean.
  Value(int i) : Value(static_cast<long long>(i)) {}
  Value(unsigned u) : Value(static_cast<unsigned long long>(u)) {}
  Value(long i) : Value(static_cast<long long>(i)) {}
  Value(unsigned long u) : Value(static_cast<unsigned long long>(u)) {}
  Value(const char* s);
  Value(const String& s);
  Value(const Array& a);
  Value(const Object& o);
  // A copy that finds no memory in the heap is null; assign() tells.
  Value(const Value& v);
  // Takes type, payload, parent link and root record; the members of a moved container are
  // re-linked to the new address. The source is left null.
  Value(Value&& v) noexcept
      : m_parent(v.m_parent), m_root(v.m_root), m_value(v.m_value), m_type(v.m_type) {
    v.m_root = nullptr;
    v.m_type = kNull;
    v.m_value.u = 0;
    if (m_type >= kArray || m_root != nullptr) adoptFrom(&v);
  }
  ~Value() {
    if (m_type >= kString) releasePayload();
    if (m_root != nullptr) destroyRoot();
  }

  // A copy that finds no memory leaves this value unchanged; assign() tells.
  Value& operator=(const Value& v);
  // Takes the source's type and payload (the source becomes null); like the copy assignment it
  // keeps this value's own parent link and root record.
  Value& operator=(Value&& v) noexcept {
    if (&v == this) return *this;
    // Taken before this value's payload goes, in case the source lies inside it.
    Payload payload = v.m_value;
    ValueType type = v.m_type;
    v.m_type = kNull;
    v.m_value.u = 0;
    if (m_type >= kString) releasePayload();
    m_value = payload;
    m_type = type;
    if (m_type >= kArray) relinkChildren(&v);
    return *this;
  }

  void set(ValueType t);
  void set(bool b) {
    setScalarType(kBoolean);
    m_value.u = 0;
    m_value.b = b;
  }
  void set(long long i) {
    setScalarType(kInteger);
    m_value.u = static_cast<unsigned long long>(i);
  }
  void set(unsigned long long u) {
    setScalarType(kUInteger);
    m_value.u = u;
  }
  void set(double d) {
    setScalarType(kReal);
    m_value.d = d;
  }
  void set(int i) { set(static_cast<long long>(i)); }
  void set(unsigned u) { set(static_cast<unsigned long long>(u)); }
  void set(long i) { set(static_cast<long long>(i)); }
  void set(unsigned long u) { set(static_cast<unsigned long long>(u)); }
  void set(const char* s);
  void set(const String& s);
  void set(const Array& a);
  void set(const Object& o);
  void set(const Value& v);
  // As set(v), deep copy of the type and payload; false when the heap cannot hold the copy, and
  // this value is then unchanged. The source may lie inside this value's own tree.
  [[nodiscard]] bool assign(const Value& v);
  void clear() { set(kNull); }
  void swap(Value& other) noexcept;

  ValueType getType() const { return m_type; }
  explicit operator bool() const;
  unsigned count() const;

  const String& getString() const;
  const Array& getArray() const;
  const Object& getObject() const;
  const long long& getInteger() const;
  const unsigned long long& getUInteger() const;
  const double& getReal() const;
  const bool& getBoolean() const;

  String* referString() { return m_type == kString ? m_value.s : nullptr; }
  Array* referArray() { return m_type == kArray ? m_value.a : nullptr; }
  Object* referObject() { return m_type == kObject ? m_value.o : nullptr; }
  long long* referInteger() {
    return m_type == kInteger || m_type == kUInteger ? reinterpret_cast<long long*>(&m_value.u)
                                                     : nullptr;
  }
  unsigned long long* referUInteger() {
    return m_type == kInteger || m_type == kUInteger ? &m_value.u : nullptr;
  }
  double* referReal() { return m_type == kReal ? &m_value.d : nullptr; }
  bool* referBoolean() { return m_type == kBoolean ? &m_value.b : nullptr; }
  Value* referValue(unsigned index);
  Value* referValue(const String& key);

  const Value& getValue(unsigned index) const;
  const Value& getValue(const String& key) const;
  const Value& operator[](unsigned index) const { return getValue(index); }
  const Value& operator[](int index) const { return getValue(static_cast<unsigned>(index)); }
  const Value& operator[](const String& key) const { return getValue(key); }
  const Value& operator[](const char* key) const;

  const Value* getParent() const { return m_parent; }
  // A root with its root record, as the parser and the writer make the top value (false also
  // when the heap had no room for the record).
  bool isRoot() const { return m_parent == nullptr && m_root != nullptr; }
  const Value& getRoot() const;
  // Null makes this value a root (with a root record, callback cleared); a parent drops the record.
  void setParent(const Value* parent) {
    m_parent = parent;
    if (parent == nullptr) {
      makeRoot();
    } else if (m_root != nullptr) {
      destroyRoot();
    }
  }
  // 0, or kResultNotRoot.
  int setNullAccessCallBack(NullAccessCallBack callback, void* userData);

  // Appends the compact JSON text of the tree (writer.cc). 0 or kResultNotInitialized.
  int serialize(String& out);
  // The same, calling `receiver` after every piece; a negative receiver result stops the writing
  // and is returned, otherwise the last receiver result is.
  int serialize(String& out, DataReceiver receiver, void* userData);
  // Appends the text of this one value: scalars as in JSON, a string raw, "array", "object".
  void toString(String& out) const;

  static const String* s_nullstring;
  static const Array* s_nullarray;
  static const Object* s_nullobject;
  static const long long s_nullinteger;
  static const unsigned long long s_nulluinteger;
  static const double s_nullreal;
  static const bool s_nullbool;

 private:
  friend class Initializer;
  union Payload {
    bool b;
    unsigned long long u;
    double d;
    String* s;
    Array* a;
    Object* o;
  };

  template <class C>
  bool assignContainer(const C& c, ValueType t);
  void setScalarType(ValueType t) {
    if (m_type >= kString) releasePayload();
    m_type = t;
  }
  void releasePayload();
  void relinkChildren(const Value* from);
  void adoptFrom(const Value* from);
  void makeRoot();
  const Value& nullFallback() const;
  const Value* resolveNull(ValueType requested) const;
  void destroyRoot();

  const Value* m_parent;
  RootParam* m_root;
  Payload m_value;
  ValueType m_type;
};

// The block that Array and Object keep their elements in: a pointer, a count and a capacity,
// taken with StlAlloc. Moving a container moves the pointer; the elements stay where they are.
template <class T>
class Block {
 public:
  using value_type = T;
  using size_type = size_t;
  using iterator = T*;
  using const_iterator = const T*;

  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  size_t size() const noexcept { return m_size; }
  bool empty() const noexcept { return m_size == 0; }
  size_t capacity() const noexcept { return m_cap; }
  // Room for `n` elements; false (and unchanged) when the heap cannot supply it.
  [[nodiscard]] bool reserve(size_t n) {
    if (n <= m_cap) return true;
    T* block = StlAlloc<T>().allocate(n);
    if (block == nullptr) return false;
    moveInto(block, n, m_size);
    return true;
  }
  T* begin() noexcept { return m_data; }
  T* end() noexcept { return m_data + m_size; }
  const T* begin() const noexcept { return m_data; }
  const T* end() const noexcept { return m_data + m_size; }

  void clear() noexcept {
    for (uint32_t i = 0; i < m_size; ++i) m_data[i].~T();
    m_size = 0;
  }
  // Gives the block back as well.
  void reset() noexcept {
    clear();
    if (m_data != nullptr) StlAlloc<T>().deallocate(m_data, m_cap);
    m_data = nullptr;
    m_cap = 0;
  }

 protected:
  Block() noexcept : m_data(nullptr), m_size(0), m_cap(0) {}
  Block(Block&& other) noexcept : m_data(other.m_data), m_size(other.m_size), m_cap(other.m_cap) {
    other.m_data = nullptr;
    other.m_size = other.m_cap = 0;
  }
  Block& operator=(Block&& other) noexcept {
    Block taken(std::move(other));
    swapBlock(taken);
    return *this;
  }
  ~Block() { reset(); }
  void swapBlock(Block& other) noexcept {
    std::swap(m_data, other.m_data);
    std::swap(m_size, other.m_size);
    std::swap(m_cap, other.m_cap);
  }
  // Moves the elements into `block` (of `cap` elements), leaving a gap of one at `gap` (none when
  // `gap` is at least the size), and gives the old block back.
  void moveInto(T* block, size_t cap, size_t gap) noexcept {
    for (uint32_t i = 0; i < m_size; ++i) {
      new (block + i + (i >= gap)) T(std::move(m_data[i]));
      m_data[i].~T();
    }
    if (m_data != nullptr) StlAlloc<T>().deallocate(m_data, m_cap);
    m_data = block;
    m_cap = static_cast<uint32_t>(cap);
  }

  T* m_data;
  uint32_t m_size;
  uint32_t m_cap;
};

// Elements in insertion order. Element addresses change when the array grows or shifts; the parent
// links of the elements' own members follow them (see Value's move constructor). Every operation
// that needs memory reports whether it got it (null or false, the array then unchanged); there is
// no implicit copy, a copy that can fail goes through assign().
class Array : public Block<Value> {
 public:
  Array() noexcept = default;
  // Without memory for all of `init` the array is empty.
  Array(std::initializer_list<Value> init);
  Array(Array&&) noexcept = default;
  Array& operator=(Array&&) noexcept = default;

  Value& operator[](size_t i) noexcept { return m_data[i]; }
  const Value& operator[](size_t i) const noexcept { return m_data[i]; }
  Value& front() noexcept { return m_data[0]; }
  Value& back() noexcept { return m_data[m_size - 1]; }
  const Value& front() const noexcept { return m_data[0]; }
  const Value& back() const noexcept { return m_data[m_size - 1]; }

  // Deep copy of `other` (which may lie inside this array); false leaves this array unchanged.
  [[nodiscard]] bool assign(const Array& other);
  // Each gives the new element, or null when the heap cannot hold it.
  Value* emplace_back() {
    if (m_size == m_cap && !grow()) return nullptr;
    return new (m_data + m_size++) Value();
  }
  // Constructs the element with Value's own constructors, which make it null when a text or
  // container they copy finds no memory; a copied Value goes through push_back.
  template <class... A>
  Value* emplace_back(A&&... args) {
    if constexpr (sizeof...(A) == 1 && (std::is_same_v<std::decay_t<A>, Value> && ...) &&
                  !(std::is_rvalue_reference_v<A&&> && ...)) {
      return push_back(args...);
    } else {
      Value v(std::forward<A>(args)...);  // first: an argument may lie in this array
      return push_back(std::move(v));
    }
  }
  Value* push_back(Value&& v);
  Value* push_back(const Value& v);
  Value* insert(const Value* pos, Value&& v);
  // The elements after the erased ones move down; gives the element now at the erased position.
  Value* erase(const Value* pos) { return erase(pos, pos + 1); }
  Value* erase(const Value* first, const Value* last);
  void pop_back() { erase(end() - 1); }
  void swap(Array& other) noexcept { swapBlock(other); }

 private:
  bool grow();
};

// One member of an Object. The key must not be changed in place (the order depends on it).
struct Member {
  String first;
  Value second;
};

// Members in byte-wise key order (KeyLess), kept in one sorted block: lookups are binary searches,
// access by position is direct, and keys that come in order are appended without moving anything.
// Member addresses change when the object grows or a member is added or erased before them. As
// with Array, every operation that needs memory reports whether it got it.
class Object : public Block<Member> {
 public:
  // What `object[key] = value` goes through: it stores a copy (or takes the value) and gives
  // false when the heap cannot hold the member or the copy; the object is then unchanged. It
  // refers to the key it was given, so it is used within the one expression. Reading goes
  // through find() (or Value's getters), which never insert.
  class Slot {
   public:
    Slot(Object& object, std::string_view key) : m_object(object), m_key(key) {}
    bool operator=(Value&& v) const;
    bool operator=(const Value& v) const;

   private:
    Object& m_object;
    std::string_view m_key;
  };

  Object() noexcept = default;
  Object(Object&&) noexcept = default;
  Object& operator=(Object&&) noexcept = default;

  // Looked up by any text (String, std::string, std::string_view, const char*).
  template <class K>
  Member* find(const K& key) noexcept {
    return const_cast<Member*>(std::as_const(*this).find(key));
  }
  template <class K>
  const Member* find(const K& key) const noexcept {
    std::string_view k = KeyLess::View(key);
    const Member* it = lowerBound(k);
    return it != end() && KeyLess::View(it->first) == k ? it : end();
  }
  template <class K>
  size_t count(const K& key) const noexcept {
    return find(key) != end() ? 1 : 0;
  }
  template <class K>
  bool contains(const K& key) const noexcept {
    return find(key) != end();
  }

  // The member's value, a null member inserted when the key is missing; null when the heap cannot
  // hold the new member.
  Value* insert(std::string_view key);
  Slot operator[](std::string_view key) noexcept { return Slot(*this, key); }
  // Deep copy of `other` (which may lie inside this object); false leaves this object unchanged.
  [[nodiscard]] bool assign(const Object& other);
  // Replaces this object's members with those of `from`, moved into a block of the exact size;
  // `from` is left empty and keeps its block for reuse. False (both unchanged) when the heap
  // cannot supply the block.
  [[nodiscard]] bool take(Object& from);
  size_t erase(std::string_view key);
  // Gives the member now at the erased position.
  Member* erase(const Member* pos);
  void swap(Object& other) noexcept { swapBlock(other); }

 private:
  const Member* lowerBound(std::string_view key) const noexcept {
    const Member* lo = m_data;
    size_t n = m_size;
    while (n > 0) {
      size_t half = n / 2;
      if (KeyLess::Less(KeyLess::View(lo[half].first), key)) {
        lo += half + 1;
        n -= half + 1;
      } else {
        n = half;
      }
    }
    return lo;
  }
  Value* insertAt(size_t pos, std::string_view key);
  // insertAt() at the end, the key built in place when the block has room.
  Value* append(std::string_view key) {
    if (m_size == m_cap) return insertAt(m_size, key);  // copies the key before the block moves
    Member* m = new (m_data + m_size) Member();
    if (!m->first.assign(key)) {
      m->~Member();
      return nullptr;
    }
    ++m_size;
    return &m->second;
  }

  friend class MemberCollector;  // appends in arrival order and sorts once (json/collector.h)
};

}  // namespace quv::Json
