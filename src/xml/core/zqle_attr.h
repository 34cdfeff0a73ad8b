// Attribute record and ordered attribute list of the zQle core. The tokenizer fills one list per
// start tag; the document store takes lists when it creates elements.
#pragma once

#include <cstdint>

#include "xml/core/zqle_mem.h"
#include "xml/core/zqle_result.h"

// One attribute: growable name and value buffers (128 bytes each at first). After setName or
// setValue the text is NUL-terminated; after appendName or appendValue it is not. A length is
// always smaller than its capacity. A call that cannot grow a buffer changes nothing.
struct zQleAttr {
  static constexpr int32_t kInitialCapacity = 128;

  int32_t nameCapacity;
  int32_t valueCapacity;
  int32_t nameLength;
  int32_t valueLength;
  char* name;
  char* value;
  zQleAttr* next;
  uint32_t spare[2];  // cleared by Initialize, not used by the core

  zQResult Initialize();
  // A copy of `source` with buffers large enough for its whole name and value.
  zQResult Initialize(const zQleAttr& source);
  void clear();
  void Destroy();
  zQResult setName(const char* text, int length);
  zQResult setValue(const char* text, int length);
  zQResult appendName(const char* text, int length);
  zQResult appendValue(const char* text, int length);
  // Writes a NUL after the name or value (room is always there).
  void terminateName() { name[nameLength] = '\0'; }
  void terminateValue() { value[valueLength] = '\0'; }
};

// Attributes in insertion order; the list owns its records and recycles them through a 16-entry
// pool, so a start tag with up to 16 attributes allocates nothing once the list is warm.
struct zQleAttrList {
  zQleObjectPool* pool;
  zQleAttr* first;
  zQleAttr* last;
  int32_t length;

  zQResult Initialize();
  // As Initialize, then a copy of every attribute of `source` in order.
  zQResult Initialize(const zQleAttrList& source);
  int Length() const { return length; }
  zQleAttr* GetAttribute(int index) const;
  zQleAttr* GetAttribute(const char* name, int nameLength) const;
  // Name and value NUL-terminated. Empty name: kZQInvalidArgument; a name already in the list:
  // kZQDuplicateAttr; in both cases the list stays as it was.
  zQResult AddAttribute(const char* name, const char* value);
  // Appends a filled record; -1 when another attribute has the same name (the record stays).
  int addAttribute(zQleAttr* attr);
  // A cleared record from the pool, or a new one; null when neither can be had.
  zQleAttr* getAttrObject();
  // Gives a record that is not in the list back to the pool (or destroys it).
  void releaseAttrObject(zQleAttr* attr);
  void Clear();
  void Destroy();
};
