// quv::Json::MemberCollector: gathers the members of one object as the parser reads them, and
// hands them over in key order in one block of the exact size. Keys that come in order (as most
// writers write them) are appended with no search at all, and a small object is kept in order as
// it grows. In a large one keys out of order are appended too and sorted once at the end, with a
// hash index over the keys for finding duplicates, so that an object of n members costs
// O(n log n) whatever the order of its keys.
#pragma once

#include <cstdint>
#include <string_view>

#include "json/value.h"

namespace quv::Json {

class MemberCollector {
 public:
  MemberCollector() noexcept = default;
  MemberCollector(const MemberCollector&) = delete;
  MemberCollector& operator=(const MemberCollector&) = delete;
  ~MemberCollector();

  // The value of the member with this key: the one already collected (a duplicate key), or a
  // new null member. Null when the heap cannot hold the member.
  Value* insert(std::string_view key);
  // Takes the members of `from` (in key order, as an Object keeps them) as the first ones of an
  // empty collector; `from` is left empty. False (both unchanged) when the heap has no room.
  [[nodiscard]] bool adopt(Object& from);
  // Replaces the members of `into` with the collected ones, in key order, in a block of the
  // exact size. The collector is left empty either way and keeps its blocks for the next object.
  // False when the heap cannot supply the block (the collected members are then dropped).
  [[nodiscard]] bool finish(Object& into);

 private:
  // Up to this many members the members are kept in order (moved to make room), and in an
  // object that is out of order duplicates are found by comparing with each member.
  static constexpr uint32_t kLinear = 16;

  Value* find(std::string_view key);
  // Makes the index cover every member, with room for `count` of them; false (and no index)
  // when the heap has no room for it.
  bool index(uint32_t count);
  void addToIndex(uint32_t member);
  void clear() noexcept;

  Object m_members;             // in the order they came
  bool m_sorted = true;         // ... which is key order
  uint32_t* m_index = nullptr;  // open addressing: member number + 1, 0 for a free slot
  uint32_t m_indexCap = 0;      // the block's size in entries (0: no block)
  uint32_t m_slots = 0;         // the entries in use, a power of two
  bool m_indexed = false;       // the index covers the members
};

}  // namespace quv::Json
