#include "json/value.h"

#include <cstring>
#include <new>
#include <utility>

namespace quv::Json {

const String* Value::s_nullstring = nullptr;
const Array* Value::s_nullarray = nullptr;
const Object* Value::s_nullobject = nullptr;
const long long Value::s_nullinteger = 0;
const unsigned long long Value::s_nulluinteger = 0;
const double Value::s_nullreal = 0.0;
const bool Value::s_nullbool = false;

namespace {

// The null that lookups return when the tree has no root record.
const Value s_nullvalue;

// Fallbacks for getters called while the library is not initialised: empty standard containers
// take no memory, so these never touch the allocator.
const String kUninitString;
const Array kUninitArray;
const Object kUninitObject;

template <class T, class... Args>
T* NewInHeap(Args&&... args) {
  void* p = Malloc(sizeof(T));
  if (p == nullptr) return nullptr;
  return new (p) T(std::forward<Args>(args)...);
}

template <class T>
void DeleteInHeap(T* p) {
  if (p == nullptr) return;
  p->~T();
  Free(p);
}

const String& NullString() {
  return Value::s_nullstring ? *Value::s_nullstring : kUninitString;
}
const Array& NullArray() {
  return Value::s_nullarray ? *Value::s_nullarray : kUninitArray;
}
const Object& NullObject() {
  return Value::s_nullobject ? *Value::s_nullobject : kUninitObject;
}

}  // namespace

Value::Value(ValueType t) : Value() {
  set(t);
}
Value::Value(bool b) : Value() {
  set(b);
}
Value::Value(long long i) : Value() {
  set(i);
}
Value::Value(unsigned long long u) : Value() {
  set(u);
}
Value::Value(double d) : Value() {
  set(d);
}
Value::Value(const char* s) : Value() {
  set(s);
}
Value::Value(const String& s) : Value() {
  set(s);
}
Value::Value(const Array& a) : Value() {
  set(a);
}
Value::Value(const Object& o) : Value() {
  set(o);
}
Value::Value(const Value& v) : Value() {
  set(v);
}

// After a move: the members name their container's new holder, and a root's null names its root.
void Value::adoptFrom(const Value* from) {
  relinkChildren(from);
  if (m_root != nullptr && m_root->nullValue != nullptr) m_root->nullValue->m_parent = this;
}

Value& Value::operator=(const Value& v) {
  (void)assign(v);
  return *this;
}

void Value::releasePayload() {
  switch (m_type) {
    case kString:
      DeleteInHeap(m_value.s);
      break;
    case kArray:
      DeleteInHeap(m_value.a);
      break;
    case kObject:
      DeleteInHeap(m_value.o);
      break;
    default:
      break;
  }
  m_type = kNull;
  m_value.u = 0;
}

void Value::destroyRoot() {
  if (m_root == nullptr) return;
  DeleteInHeap(m_root->nullValue);
  DeleteInHeap(m_root);
  m_root = nullptr;
}

// Members whose parent link names `from` (this value's old address) now name this value.
void Value::relinkChildren(const Value* from) {
  if (m_type == kArray) {
    for (Value& e : *m_value.a) {
      if (e.m_parent == from) e.m_parent = this;
    }
  } else if (m_type == kObject) {
    for (auto& m : *m_value.o) {
      if (m.second.m_parent == from) m.second.m_parent = this;
    }
  }
}

void Value::set(ValueType t) {
  if (t == m_type) return;
  releasePayload();
  switch (t) {
    case kString:
      m_value.s = NewInHeap<String>();
      break;
    case kArray:
      m_value.a = NewInHeap<Array>();
      break;
    case kObject:
      m_value.o = NewInHeap<Object>();
      break;
    default:
      break;
  }
  // Without memory for its container the value stays null rather than typed and empty-handed.
  if ((t == kString || t == kArray || t == kObject) && m_value.u == 0) return;
  if (t >= kNull && t <= kObject) m_type = t;
}

void Value::set(const char* s) {
  String* copy = NewInHeap<String>();
  if (copy == nullptr || !copy->assign(s)) {
    DeleteInHeap(copy);
    return;
  }
  releasePayload();
  m_value.s = copy;
  m_type = kString;
}

// Container assignments build the copy first, so a source that lies inside this value's own tree
// is still alive while it is read, and a copy that runs out of memory leaves this value as it was.
template <class C>
bool Value::assignContainer(const C& c, ValueType t) {
  C* copy = NewInHeap<C>();
  if (copy == nullptr || !copy->assign(c)) {
    DeleteInHeap(copy);
    return false;
  }
  releasePayload();
  if constexpr (std::is_same_v<C, String>) {
    m_value.s = copy;
  } else if constexpr (std::is_same_v<C, Array>) {
    m_value.a = copy;
  } else {
    m_value.o = copy;
  }
  m_type = t;
  return true;
}

void Value::set(const String& s) {
  (void)assignContainer(s, kString);
}

void Value::set(const Array& a) {
  (void)assignContainer(a, kArray);
}

void Value::set(const Object& o) {
  (void)assignContainer(o, kObject);
}

void Value::set(const Value& v) {
  (void)assign(v);
}

bool Value::assign(const Value& v) {
  if (&v == this) return true;
  switch (v.m_type) {
    case kNull:
      set(kNull);
      break;
    case kBoolean:
      set(v.m_value.b);
      break;
    case kInteger:
      set(static_cast<long long>(v.m_value.u));
      break;
    case kUInteger:
      set(v.m_value.u);
      break;
    case kReal:
      set(v.m_value.d);
      break;
    case kString:
      return assignContainer(*v.m_value.s, kString);
    case kArray:
      return assignContainer(*v.m_value.a, kArray);
    case kObject:
      return assignContainer(*v.m_value.o, kObject);
  }
  return true;
}

void Value::swap(Value& other) noexcept {
  if (&other == this) return;
  std::swap(m_value, other.m_value);
  std::swap(m_type, other.m_type);
  // Members follow their container, so their parent links must name its new holder.
  relinkChildren(&other);
  other.relinkChildren(this);
}

Value::operator bool() const {
  switch (m_type) {
    case kNull:
      return false;
    case kBoolean:
      return m_value.b;
    case kInteger:
    case kUInteger:
      return m_value.u != 0;
    case kReal:
      return m_value.d != 0.0;
    case kString:
      return !m_value.s->empty();
    case kArray:
    case kObject:
      return true;
  }
  return false;
}

unsigned Value::count() const {
  if (m_type == kArray) return static_cast<unsigned>(m_value.a->size());
  if (m_type == kObject) return static_cast<unsigned>(m_value.o->size());
  return 0;
}

const Value& Value::getRoot() const {
  const Value* v = this;
  while (v->m_parent != nullptr) v = v->m_parent;
  return *v;
}

// Offers a null to the root's callback once; a callback that answers with null again gets the
// fallback, so a callback can never keep the getter looping.
const Value* Value::resolveNull(ValueType requested) const {
  const Value* v = this;
  if (v->m_type != kNull) return v;
  const Value& root = v->getRoot();
  if (root.m_root == nullptr || root.m_root->callback == nullptr) return v;
  return &root.m_root->callback(requested, v->m_parent, root.m_root->userData);
}

const String& Value::getString() const {
  const Value* v = resolveNull(kString);
  return v->m_type == kString ? *v->m_value.s : NullString();
}
const Array& Value::getArray() const {
  const Value* v = resolveNull(kArray);
  return v->m_type == kArray ? *v->m_value.a : NullArray();
}
const Object& Value::getObject() const {
  const Value* v = resolveNull(kObject);
  return v->m_type == kObject ? *v->m_value.o : NullObject();
}
// Signed and unsigned integers share the 64 payload bits, read either way without conversion.
const long long& Value::getInteger() const {
  const Value* v = resolveNull(kInteger);
  if (v->m_type == kInteger || v->m_type == kUInteger) {
    return *reinterpret_cast<const long long*>(&v->m_value.u);
  }
  return s_nullinteger;
}
const unsigned long long& Value::getUInteger() const {
  const Value* v = resolveNull(kUInteger);
  if (v->m_type == kInteger || v->m_type == kUInteger) return v->m_value.u;
  return s_nulluinteger;
}
const double& Value::getReal() const {
  const Value* v = resolveNull(kReal);
  return v->m_type == kReal ? v->m_value.d : s_nullreal;
}
const bool& Value::getBoolean() const {
  const Value* v = resolveNull(kBoolean);
  return v->m_type == kBoolean ? v->m_value.b : s_nullbool;
}

Value* Value::referValue(unsigned index) {
  if (index >= count()) return nullptr;
  if (m_type == kArray) return &(*m_value.a)[index];
  return &(m_value.o->begin() + index)->second;
}

Value* Value::referValue(const String& key) {
  if (m_type != kObject) return nullptr;
  auto it = m_value.o->find(key);
  return it == m_value.o->end() ? nullptr : &it->second;
}

const Value& Value::nullFallback() const {
  const Value& root = getRoot();
  if (root.m_root != nullptr && root.m_root->nullValue != nullptr) return *root.m_root->nullValue;
  return s_nullvalue;
}

const Value& Value::getValue(unsigned index) const {
  const Value* v = const_cast<Value*>(this)->referValue(index);
  return v != nullptr ? *v : nullFallback();
}

const Value& Value::getValue(const String& key) const {
  const Value* v = const_cast<Value*>(this)->referValue(key);
  return v != nullptr ? *v : nullFallback();
}

const Value& Value::operator[](const char* key) const {
  if (m_type == kObject && key != nullptr) {
    // Looked up by view: no temporary key is taken from the heap.
    const Member* it = m_value.o->find(std::string_view(key));
    if (it != m_value.o->end()) return it->second;
  }
  return nullFallback();
}

// Gives this value a root record (if it has none) and clears its callback.
void Value::makeRoot() {
  if (m_root == nullptr) {
    RootParam* rec = NewInHeap<RootParam>();
    Value* nul = NewInHeap<Value>();
    if (rec == nullptr || nul == nullptr) {
      // No half-made roots: without memory the value simply has no root record.
      DeleteInHeap(nul);
      if (rec != nullptr) Free(rec);
      return;
    }
    nul->m_parent = this;
    rec->nullValue = nul;
    m_root = rec;
  }
  m_root->callback = nullptr;
  m_root->userData = nullptr;
}

int Value::setNullAccessCallBack(NullAccessCallBack callback, void* userData) {
  if (m_parent != nullptr || m_root == nullptr) return kResultNotRoot;
  m_root->callback = callback;
  m_root->userData = userData;
  return kResultOk;
}

}  // namespace quv::Json
