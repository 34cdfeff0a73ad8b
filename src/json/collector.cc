#include "json/collector.h"

#include <algorithm>

namespace quv::Json {

namespace {

uint32_t Hash(std::string_view key) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (unsigned char c : key) h = (h ^ c) * 16777619u;
  return h;
}

}  // namespace

MemberCollector::~MemberCollector() {
  if (m_index != nullptr) StlAlloc<uint32_t>().deallocate(m_index, m_indexCap);
}

Value* MemberCollector::insert(std::string_view key) {
  uint32_t n = m_members.m_size;
  if (n != 0 && !(m_sorted && KeyLess::Less(KeyLess::View(m_members.m_data[n - 1].first), key))) {
    // A small object stays in order: moving its few members costs less than sorting at the end.
    if (m_sorted && n < kLinear) return m_members.insert(key);
    if (Value* existing = find(key)) return existing;
    m_sorted = false;
    if (m_indexed) index(n + 1);  // without room the index goes, and find() compares one by one
  }
  Value* v = m_members.append(key);
  if (v != nullptr && m_indexed) addToIndex(n);
  return v;
}

Value* MemberCollector::find(std::string_view key) {
  Member* data = m_members.m_data;
  uint32_t n = m_members.m_size;
  if (m_sorted) {
    Member* it = m_members.find(key);
    return it != m_members.end() ? &it->second : nullptr;
  }
  if (n >= kLinear && !m_indexed) index(n);
  if (!m_indexed) {  // a small object, or no room for the index
    for (uint32_t i = 0; i < n; ++i) {
      if (KeyLess::View(data[i].first) == key) return &data[i].second;
    }
    return nullptr;
  }
  for (uint32_t slot = Hash(key) & (m_slots - 1);; slot = (slot + 1) & (m_slots - 1)) {
    uint32_t e = m_index[slot];
    if (e == 0) return nullptr;
    if (KeyLess::View(data[e - 1].first) == key) return &data[e - 1].second;
  }
}

bool MemberCollector::index(uint32_t count) {
  // At most half full; rebuilt when it would be fuller.
  if (m_indexed && static_cast<uint64_t>(count) * 2 <= m_slots) return true;
  uint64_t want = 64;
  while (want < static_cast<uint64_t>(count) * 4) want *= 2;
  m_indexed = false;
  if (want > 0xFFFFFFFFu / sizeof(uint32_t)) return false;
  if (m_indexCap < want) {
    uint32_t* block = StlAlloc<uint32_t>().allocate(want);
    if (block == nullptr) return false;
    if (m_index != nullptr) StlAlloc<uint32_t>().deallocate(m_index, m_indexCap);
    m_index = block;
    m_indexCap = static_cast<uint32_t>(want);
  }
  // A block left from a larger object is used in part: only the slots in use are cleared.
  m_slots = static_cast<uint32_t>(want);
  std::fill(m_index, m_index + m_slots, 0u);
  m_indexed = true;
  for (uint32_t i = 0; i < m_members.m_size; ++i) addToIndex(i);
  return true;
}

void MemberCollector::addToIndex(uint32_t member) {
  uint32_t slot = Hash(KeyLess::View(m_members.m_data[member].first)) & (m_slots - 1);
  while (m_index[slot] != 0) slot = (slot + 1) & (m_slots - 1);
  m_index[slot] = member + 1;
}

bool MemberCollector::adopt(Object& from) {
  if (!m_members.reserve(from.m_size)) return false;
  for (uint32_t i = 0; i < from.m_size; ++i) {
    new (m_members.m_data + i) Member(std::move(from.m_data[i]));
  }
  m_members.m_size = from.m_size;
  from.reset();
  return true;
}

bool MemberCollector::finish(Object& into) {
  uint32_t n = m_members.m_size;
  bool ok = true;
  if (m_sorted) {
    ok = into.take(m_members);
  } else {
    // The order is sorted as member numbers, in the index's block (or a small one on the stack),
    // and each member moves once, straight to its place.
    uint32_t local[kLinear];
    uint32_t* order = local;
    if (n > kLinear) {
      if (m_indexCap < n) {
        uint32_t* block = StlAlloc<uint32_t>().allocate(n);
        if (block != nullptr) {
          if (m_index != nullptr) StlAlloc<uint32_t>().deallocate(m_index, m_indexCap);
          m_index = block;
          m_indexCap = n;
        }
      }
      order = m_indexCap >= n ? m_index : nullptr;
      m_indexed = false;
    }
    Member* block = order != nullptr ? StlAlloc<Member>().allocate(n) : nullptr;
    if (block == nullptr) {
      ok = false;
    } else {
      Member* data = m_members.m_data;
      for (uint32_t i = 0; i < n; ++i) order[i] = i;
      std::sort(order, order + n, [data](uint32_t a, uint32_t b) {
        return KeyLess::Less(KeyLess::View(data[a].first), KeyLess::View(data[b].first));
      });
      for (uint32_t i = 0; i < n; ++i) new (block + i) Member(std::move(data[order[i]]));
      into.reset();
      into.m_data = block;
      into.m_size = into.m_cap = n;
    }
  }
  clear();
  return ok;
}

void MemberCollector::clear() noexcept {
  m_members.clear();
  m_sorted = true;
  m_indexed = false;
}

}  // namespace quv::Json
