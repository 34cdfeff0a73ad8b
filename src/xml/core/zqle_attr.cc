/*
 * Keeps attribute text in growable buffers and links records into a singly linked list that
 * recycles them through a pool. The file-local helpers do the buffer work: Reserve grows a buffer
 * until a length plus its terminator fits, SetText and AppendText copy through it, and SameName
 * compares length first, then bytes. A list takes records only through getAttrObject and gives
 * them back only through releaseAttrObject, so Clear, Destroy and refused adds all return records
 * the same way.
 */
#include "xml/core/zqle_attr.h"

#include <cstring>

namespace {

// needed is a text length, so the loop stops only when capacity exceeds it by at least one byte
// for the terminator; 300 bytes from 128 grows twice and stops at 512.
zQResult Reserve(char** buffer, int* capacity, int needed) {
  // Doubling until the text and its terminator fit.
  while (needed >= *capacity) {
    if (zQleParserUtils::expandBuffer(buffer, capacity, 0) != kZQOk) return kZQOutOfMemory;
  }
  return kZQOk;
}

zQResult SetText(char** buffer, int* capacity, int32_t* length, const char* text, int n) {
  if (n < 0) return kZQInvalidArgument;
  // A failed Reserve returns before the copy, so the old text and length stay as they were.
  if (Reserve(buffer, capacity, n) != kZQOk) return kZQOutOfMemory;
  // With n of zero nothing is read from text; the buffer still becomes the empty string.
  if (n > 0) std::memcpy(*buffer, text, static_cast<size_t>(n));
  (*buffer)[n] = '\0';
  *length = n;
  return kZQOk;
}

zQResult AppendText(char** buffer, int* capacity, int32_t* length, const char* text, int n) {
  if (n < 0) return kZQInvalidArgument;
  // The sum is taken in 64 bits so that a length near INT32_MAX cannot wrap before the comparison.
  if (int64_t{*length} + n >= INT32_MAX) return kZQOutOfMemory;
  // Room is kept for a terminator after the new end, but none is written; terminateName or
  // terminateValue must follow before the text is read as a C string.
  if (Reserve(buffer, capacity, *length + n) != kZQOk) return kZQOutOfMemory;
  if (n > 0) std::memcpy(*buffer + *length, text, static_cast<size_t>(n));
  *length += n;
  return kZQOk;
}

bool SameName(const zQleAttr* a, const char* name, int length) {
  // A zero length matches an empty name without reading either pointer, so a null name with length
  // 0 is accepted.
  return a->nameLength == length &&
         (length == 0 || std::memcmp(a->name, name, static_cast<size_t>(length)) == 0);
}

}  // namespace

// ---- zQleAttr ----

zQResult zQleAttr::Initialize() {
  // Expects a record without buffers: any buffers it already holds are overwritten, not freed.
  nameLength = valueLength = 0;
  next = nullptr;
  spare[0] = spare[1] = 0;
  name = static_cast<char*>(zQleMemAlloc(kInitialCapacity));
  value = static_cast<char*>(zQleMemAlloc(kInitialCapacity));
  if (name == nullptr || value == nullptr) {
    zQleMemFree(name);
    zQleMemFree(value);
    name = value = nullptr;
    nameCapacity = valueCapacity = 0;
    return kZQOutOfMemory;
  }
  nameCapacity = valueCapacity = kInitialCapacity;
  name[0] = value[0] = '\0';
  return kZQOk;
}

zQResult zQleAttr::Initialize(const zQleAttr& source) {
  next = nullptr;
  spare[0] = spare[1] = 0;
  // Capacities fit the source exactly, one byte over each length: a 300-byte name gets 301, not
  // the source's 512.
  nameCapacity = source.nameLength + 1;
  valueCapacity = source.valueLength + 1;
  name = static_cast<char*>(zQleMemAlloc(static_cast<unsigned int>(nameCapacity)));
  if (name == nullptr) return kZQOutOfMemory;
  value = static_cast<char*>(zQleMemAlloc(static_cast<unsigned int>(valueCapacity)));
  if (value == nullptr) {
    zQleMemFree(name);
    name = nullptr;
    return kZQOutOfMemory;
  }
  nameLength = source.nameLength;
  valueLength = source.valueLength;
  if (nameLength > 0) std::memcpy(name, source.name, static_cast<size_t>(nameLength));
  if (valueLength > 0) std::memcpy(value, source.value, static_cast<size_t>(valueLength));
  name[nameLength] = '\0';
  value[valueLength] = '\0';
  return kZQOk;
}

// Buffers and capacities are kept so that a pooled record can be reused without allocating.
void zQleAttr::clear() {
  nameLength = valueLength = 0;
  next = nullptr;
}

void zQleAttr::Destroy() {
  zQleMemFree(name);
  zQleMemFree(value);
  name = value = nullptr;
  nameCapacity = valueCapacity = 0;
  nameLength = valueLength = 0;
}

zQResult zQleAttr::setName(const char* text, int length) {
  return SetText(&name, &nameCapacity, &nameLength, text, length);
}
zQResult zQleAttr::setValue(const char* text, int length) {
  return SetText(&value, &valueCapacity, &valueLength, text, length);
}
zQResult zQleAttr::appendName(const char* text, int length) {
  return AppendText(&name, &nameCapacity, &nameLength, text, length);
}
zQResult zQleAttr::appendValue(const char* text, int length) {
  return AppendText(&value, &valueCapacity, &valueLength, text, length);
}

// ---- zQleAttrList ----

zQResult zQleAttrList::Initialize() {
  first = last = nullptr;
  length = 0;
  pool = static_cast<zQleObjectPool*>(zQleMemAlloc(sizeof(zQleObjectPool)));
  if (pool == nullptr) return kZQOutOfMemory;
  pool->Initialize();
  return kZQOk;
}

zQResult zQleAttrList::Initialize(const zQleAttrList& source) {
  // The copy goes through AddAttribute, which reads each name and value as a C string and refuses
  // a repeated name, so the copy can be shorter than the source.
  zQResult r = Initialize();
  if (r != kZQOk) return r;
  // Results are not checked: a record that cannot be copied is left out.
  for (zQleAttr* a = source.first; a != nullptr; a = a->next) AddAttribute(a->name, a->value);
  return kZQOk;
}

zQleAttr* zQleAttrList::GetAttribute(int index) const {
  if (index < 0 || index >= length) return nullptr;
  zQleAttr* a = first;
  while (index-- > 0) a = a->next;
  return a;
}

zQleAttr* zQleAttrList::GetAttribute(const char* name, int nameLength) const {
  if (name == nullptr && nameLength > 0) return nullptr;
  for (zQleAttr* a = first; a != nullptr; a = a->next) {
    if (SameName(a, name, nameLength)) return a;
  }
  return nullptr;
}

zQResult zQleAttrList::AddAttribute(const char* name, const char* value) {
  if (name == nullptr || value == nullptr) return kZQInvalidArgument;
  const size_t nameLength = std::strlen(name);
  if (nameLength == 0) return kZQInvalidArgument;
  const size_t valueLength = std::strlen(value);
  if (nameLength >= INT32_MAX || valueLength >= INT32_MAX) return kZQInvalidArgument;
  // Every refusal comes before a record is taken, so a refused call leaves both the list and the
  // pool untouched.
  if (GetAttribute(name, static_cast<int>(nameLength)) != nullptr) return kZQDuplicateAttr;
  zQleAttr* a = getAttrObject();
  if (a == nullptr) return kZQOutOfMemory;
  if (a->setName(name, static_cast<int>(nameLength)) != kZQOk ||
      a->setValue(value, static_cast<int>(valueLength)) != kZQOk) {
    releaseAttrObject(a);
    return kZQOutOfMemory;
  }
  addAttribute(a);
  return kZQOk;
}

int zQleAttrList::addAttribute(zQleAttr* attr) {
  // The check runs before the record is linked, so it cannot find the record itself; the record is
  // appended either way.
  const bool duplicate = GetAttribute(attr->name, attr->nameLength) != nullptr;
  attr->next = nullptr;
  if (last == nullptr) {
    first = attr;
  } else {
    last->next = attr;
  }
  last = attr;
  ++length;
  return duplicate ? -1 : 0;
}

zQleAttr* zQleAttrList::getAttrObject() {
  if (pool != nullptr) {
    if (auto* a = static_cast<zQleAttr*>(pool->getObject())) {
      a->clear();
      return a;
    }
  }
  auto* a = static_cast<zQleAttr*>(zQleMemAlloc(sizeof(zQleAttr)));
  if (a == nullptr) return nullptr;
  if (a->Initialize() != kZQOk) {
    zQleMemFree(a);
    return nullptr;
  }
  return a;
}

void zQleAttrList::releaseAttrObject(zQleAttr* attr) {
  // A return of 1 means the pool kept the record with its buffers; otherwise the record is taken
  // apart here.
  if (pool != nullptr && pool->releaseObject(attr) == 1) return;
  attr->Destroy();
  zQleMemFree(attr);
}

void zQleAttrList::Clear() {
  zQleAttr* a = first;
  while (a != nullptr) {
    // The link is read before the release, because the release pools or frees the record.
    zQleAttr* next = a->next;
    releaseAttrObject(a);
    a = next;
  }
  first = last = nullptr;
  length = 0;
}

void zQleAttrList::Destroy() {
  Clear();
  if (pool != nullptr) {
    // Records in the pool still own their name and value buffers, so each one is destroyed before
    // its block is freed.
    while (auto* a = static_cast<zQleAttr*>(pool->getObject())) {
      a->Destroy();
      zQleMemFree(a);
    }
    zQleMemFree(pool);
    pool = nullptr;
  }
}
