// quv::Json::Value: one JSON value tree (null, boolean, integer, unsigned integer, real, string,
// array, object). Getters never fail: on a type mismatch they hand back shared empty fallbacks, and
// a null reached in a tree whose root has a null-access callback is first offered to it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "json/allocator.h"
#include "json/result.h"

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

using String = std::basic_string<char, std::char_traits<char>, StlAlloc<char>>;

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
// Elements in insertion order. Element addresses change when the array grows; the parent links of
// the elements' own members follow them (see Value's move constructor).
using Array = std::vector<Value, StlAlloc<Value>>;
// Members in byte-wise key order.
using Object = std::map<String, Value, KeyLess, StlAlloc<std::pair<const String, Value>>>;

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

  Value& operator=(const Value& v);
  // Takes the source's type and payload (the source becomes null); like the copy assignment it
  // keeps this value's own parent link and root record.
  Value& operator=(Value&& v) noexcept;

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

}  // namespace quv::Json
