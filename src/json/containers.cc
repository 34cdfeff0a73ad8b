// Array and Object: the library's growable blocks of values and members. Both grow by doubling
// and, when the heap has no room for that, by exactly what is needed, so that a document that
// nearly fills the heap still fits. Values are moved with their own move operations, which
// re-link the parent links of their members to the new address.
#include "json/value.h"

namespace quv::Json {

namespace {

template <class T>
T* Allocate(size_t n) {
  return StlAlloc<T>().allocate(n);
}

// Doubles (from `first`); near the end of the heap a quarter more, and at last the one more
// element that is needed.
template <class T>
T* AllocateMore(size_t size, size_t cap, size_t first, size_t& newCap) {
  const size_t tries[] = {cap == 0 ? first : cap * 2, cap + cap / 4, size + 1};
  for (size_t n : tries) {
    if (n < size + 1) continue;
    newCap = n;
    if (T* block = Allocate<T>(n)) return block;
  }
  return nullptr;
}

}  // namespace

// ---- Array

Array::Array(std::initializer_list<Value> init) : Array() {
  Array copy;
  if (!copy.reserve(init.size())) return;
  for (const Value& v : init) {
    Value* e = new (copy.m_data + copy.m_size) Value();
    ++copy.m_size;
    if (!e->assign(v)) return;
  }
  swap(copy);
}

// Small arrays are the common case: room for two first, then double.
bool Array::grow() {
  size_t cap;
  Value* block = AllocateMore<Value>(m_size, m_cap, 2, cap);
  if (block == nullptr) return false;
  moveInto(block, cap, m_size);
  return true;
}

Value* Array::push_back(Value&& v) {
  // Swapped, not moved, so that `v` keeps its own parent link and root record, and so that an
  // element of this array can be appended: it is out of the block before the block moves.
  Value taken;
  taken.swap(v);
  if (m_size == m_cap && !grow()) {
    v.swap(taken);
    return nullptr;
  }
  Value* e = new (m_data + m_size++) Value();
  e->swap(taken);
  return e;
}

Value* Array::push_back(const Value& v) {
  Value copy;
  if (!copy.assign(v)) return nullptr;
  return push_back(std::move(copy));
}

Value* Array::insert(const Value* pos, Value&& v) {
  size_t index = static_cast<size_t>(pos - m_data);
  if (index > m_size) index = m_size;
  if (push_back(std::move(v)) == nullptr) return nullptr;
  for (size_t i = m_size - 1; i > index; --i) m_data[i].swap(m_data[i - 1]);
  return m_data + index;
}

Value* Array::erase(const Value* first, const Value* last) {
  size_t from = static_cast<size_t>(first - m_data);
  size_t n = static_cast<size_t>(last - first);
  if (n == 0) return m_data + from;
  for (size_t i = from; i + n < m_size; ++i) m_data[i] = std::move(m_data[i + n]);
  for (size_t i = m_size - n; i < m_size; ++i) m_data[i].~Value();
  m_size -= static_cast<uint32_t>(n);
  return m_data + from;
}

bool Array::assign(const Array& other) {
  if (&other == this) return true;
  Array copy;
  if (!copy.reserve(other.size())) return false;
  for (const Value& v : other) {
    Value* e = new (copy.m_data + copy.m_size) Value();
    ++copy.m_size;
    if (!e->assign(v)) return false;
  }
  swap(copy);
  return true;
}

// ---- Object

bool Object::Slot::operator=(Value&& v) const {
  // `v` may be a member of this object: it is taken out before the members move.
  Value taken;
  taken.swap(v);
  Value* member = m_object.insert(m_key);
  if (member == nullptr) {
    v.swap(taken);
    return false;
  }
  member->swap(taken);
  return true;
}

bool Object::Slot::operator=(const Value& v) const {
  Value copy;
  return copy.assign(v) && (*this = std::move(copy));
}

Value* Object::insert(std::string_view key) {
  // Keys often come in order (as this writer and many others write them): a key after the last
  // one goes to the end without a search.
  if (m_size == 0 || KeyLess::Less(KeyLess::View(m_data[m_size - 1].first), key)) {
    return append(key);
  }
  const Member* it = lowerBound(key);
  if (it != end() && KeyLess::View(it->first) == key) return &const_cast<Member*>(it)->second;
  return insertAt(static_cast<size_t>(it - m_data), key);
}

Value* Object::insertAt(size_t pos, std::string_view key) {
  String k;  // first: `key` may lie in a member that moves
  if (!k.assign(key)) return nullptr;
  if (m_size == m_cap) {
    size_t cap;
    Member* block = AllocateMore<Member>(m_size, m_cap, 1, cap);
    if (block == nullptr) return nullptr;
    moveInto(block, cap, pos);  // one pass that leaves the gap for the new member
    new (m_data + pos) Member{std::move(k), Value()};
  } else if (pos == m_size) {
    new (m_data + pos) Member{std::move(k), Value()};
  } else {
    new (m_data + m_size) Member(std::move(m_data[m_size - 1]));
    for (size_t i = m_size - 1; i > pos; --i) m_data[i] = std::move(m_data[i - 1]);
    m_data[pos].first = std::move(k);
    m_data[pos].second = Value();
  }
  ++m_size;
  return &m_data[pos].second;
}

bool Object::assign(const Object& other) {
  if (&other == this) return true;
  Object copy;
  if (other.m_size != 0) {
    copy.m_data = Allocate<Member>(other.m_size);
    if (copy.m_data == nullptr) return false;
    copy.m_cap = other.m_size;
  }
  for (const Member& m : other) {  // already in order
    Member* d = new (copy.m_data + copy.m_size) Member();
    ++copy.m_size;
    if (!d->first.assign(m.first) || !d->second.assign(m.second)) return false;
  }
  swap(copy);
  return true;
}

bool Object::take(Object& from) {
  if (from.m_size == 0) return true;
  Member* block = Allocate<Member>(from.m_size);
  if (block == nullptr) return false;
  for (uint32_t i = 0; i < from.m_size; ++i) {
    new (block + i) Member(std::move(from.m_data[i]));
    from.m_data[i].~Member();
  }
  reset();
  m_data = block;
  m_size = m_cap = from.m_size;
  from.m_size = 0;
  return true;
}

size_t Object::erase(std::string_view key) {
  Member* it = find(key);
  if (it == end()) return 0;
  erase(it);
  return 1;
}

Member* Object::erase(const Member* pos) {
  size_t from = static_cast<size_t>(pos - m_data);
  if (from >= m_size) return end();
  for (size_t i = from; i + 1 < m_size; ++i) m_data[i] = std::move(m_data[i + 1]);
  m_data[--m_size].~Member();
  return m_data + from;
}

}  // namespace quv::Json
