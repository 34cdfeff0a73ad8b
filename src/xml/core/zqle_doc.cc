/*
 * Keeps an XML document in one of two forms over shared tables. In the packed form, nodes are
 * bytes in one buffer and a handle is a node's offset cast to a pointer. In the writable form,
 * each node is a heap record linked by child and sibling pointers, and a handle is the record's
 * address. Texts and attribute values sit in a character table as length-prefixed, NUL-terminated
 * entries written with the variable-length index coding, while element and attribute names are
 * interned in name tables, so nodes hold only offsets. The packed form is built in document order
 * under open ancestors, with an element's attributes held as pending until the next node shows
 * whether a child-distance byte must precede them; SetWritable turns it into records for editing,
 * and importPacked merges a writable tree back into the packed bytes, with failures reported
 * through status_.
 */
#include "xml/core/zqle_doc.h"

#include <bit>
#include <cstring>
#include <new>

namespace {

constexpr int kElementHead = 7;  // kind byte, 2-byte name offset, 4-byte sibling distance
constexpr int kSiblingBase = 3;  // sibling distances count from the element's fourth byte
// A child distance is one byte after the element's head, counted from that byte, and must cover
// itself plus the attribute block, so a block over 238 bytes cannot precede children.
constexpr int kMaxChildDistance = 239;
constexpr int kMaxAttrBuffer = 255;   // the attribute buffer's length byte
constexpr int kAttrBufferRoom = 246;  // room left for one more [0x01][name][value] entry
// Written after a text-like node that has a sibling; packedSibling steps over it, so the sibling
// starts one byte past the node's index.
constexpr uint8_t kFiller = 0x01;
constexpr uint8_t kAttrHead = 0x01;
// Head of the first entry of a block of two or more attributes; writeBlock puts the attribute
// count in the byte after it.
constexpr uint8_t kAttrBlockHead = 0x21;

// Packed handles are node offsets cast to pointers and writable handles are record addresses;
// these helpers switch views without any check.
zQleNode* H(uintptr_t v) {
  return reinterpret_cast<zQleNode*>(v);
}
// Truncates the handle to 32 bits, so it is only meaningful for packed handles, which are offsets
// into the node buffer.
int32_t Off(zQleNode* n) {
  return static_cast<int32_t>(reinterpret_cast<uintptr_t>(n));
}
zQleNODE* Rec(zQleNode* n) {
  return reinterpret_cast<zQleNODE*>(n);
}
zQleNode* H(zQleNODE* r) {
  return reinterpret_cast<zQleNode*>(r);
}

// Sibling distances are four big-endian bytes at the element's fourth byte, whatever the host's
// byte order.
uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

using HandleStack = zQleStack<zQleNode*>;

// The text of a character-table entry (after its length prefix), or null.
const char* EntryText(const uint8_t* entry) {
  if (entry == nullptr) return nullptr;
  int k = 0;
  // Only the prefix width is needed here; the stored length is not, because every entry ends with
  // a NUL.
  zQleIndex::Read(entry, &k);
  return reinterpret_cast<const char*>(entry + k);
}

}  // namespace

// ---- variable-length index ----

namespace zQleIndex {

// Index coding: up to 239 takes one byte; up to 0xFFFF a 240 marker plus two big-endian bytes;
// larger values a 241 marker plus three bytes. For example 1000 is stored as 240, 0x03, 0xE8.
int Size(uint32_t value) {
  return value <= 239 ? 1 : value <= 0xFFFF ? 3 : 4;
}

int Store(uint8_t* out, uint32_t value) {
  if (value <= 239) {
    out[0] = static_cast<uint8_t>(value);
    return 1;
  }
  if (value <= 0xFFFF) {
    out[0] = 240;
    out[1] = static_cast<uint8_t>(value >> 8);
    out[2] = static_cast<uint8_t>(value);
    return 3;
  }
  out[0] = 241;
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
  return 4;
}

// Returns the value and sets *size to the bytes consumed. 244 reads like 241; the other marker
// bytes count as a single byte, 255 reading as 0 and the rest as 1.
uint32_t Read(const uint8_t* in, int* size) {
  const uint8_t b = in[0];
  if (b <= 239) {
    *size = 1;
    return b;
  }
  if (b == 240) {
    *size = 3;
    return (uint32_t{in[1]} << 8) | in[2];
  }
  if (b == 241 || b == 244) {
    *size = 4;
    return (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) | in[3];
  }
  *size = 1;
  return b == 255 ? 0 : 1;
}

}  // namespace zQleIndex

// ---- name table ----

void zQleNameTable::Initialize() {
  // The table comes from raw zQleMemAlloc memory, so its buckets must be emptied here before any
  // lookNins.
  for (auto& b : buckets_) b = nullptr;
}

// Frees only the hash records; the name bytes live in the document's name buffer, which the
// document frees itself.
void zQleNameTable::Destroy() {
  for (auto& b : buckets_) {
    while (b != nullptr) {
      Record* next = b->next;
      zQleMemFree(b);
      b = next;
    }
  }
}

// Folds each byte in as a base-256 digit reduced modulo kBuckets, so the result is always a valid
// bucket, bucket 0 for an empty name.
uint32_t zQleNameTable::Hash(const char* name, int n) {
  uint32_t h = 0;
  for (int i = 0; i < n; ++i) h = (static_cast<uint8_t>(name[i]) | h << 8) % kBuckets;
  return h;
}

// Returns the offset of name in buffer, adding it when absent as [length byte][bytes][NUL] at
// *size. The returned offset points just past the length byte, and *size grows by n + 2. The
// caller must have made room for n + 2 bytes (enterName grows first). It returns -1 only when the
// hash record cannot be allocated, before anything is written. Equal names always share one
// offset, which collectPairs uses to spot duplicates.
int32_t zQleNameTable::lookNins(const char* name, int n, char* buffer, int32_t* size) {
  const uint32_t h = Hash(name, n);
  for (Record* r = buckets_[h]; r != nullptr; r = r->next) {
    if (r->length == n && std::memcmp(buffer + r->offset, name, static_cast<size_t>(n)) == 0) {
      return r->offset;
    }
  }
  auto* r = static_cast<Record*>(zQleMemAlloc(sizeof(Record)));
  if (r == nullptr) return -1;
  const int32_t at = *size;
  // The length byte keeps only the low 8 bits; lookups compare against the record's full length.
  buffer[at] = static_cast<char>(n & 0xFF);
  if (n > 0) std::memcpy(buffer + at + 1, name, static_cast<size_t>(n));
  buffer[at + 1 + n] = '\0';
  *size = at + n + 2;
  r->offset = at + 1;
  r->length = n;
  r->next = buckets_[h];
  buckets_[h] = r;
  return r->offset;
}

// ---- node list ----

zQResult zQleNodeList::Initialize(zQleDoc* doc) {
  // The list keeps the document only to look up node names in FindItem(const char*).
  doc_ = doc;
  first_ = last_ = nullptr;
  count_ = 0;
  flag_ = 0;
  return kZQOk;
}
// Only Initialize(zQleDoc*) sets a list up; these forms return kZQNotSupported and touch nothing.
zQResult zQleNodeList::Initialize() {
  return kZQNotSupported;
}
zQResult zQleNodeList::Initialize(const zQleNodeList&) {
  return kZQNotSupported;
}

// Allocates an entry and links it at the front or the back; on allocation failure returns null
// with the list unchanged. The list never frees the nodes it points to.
zQleNodeList::Entry* zQleNodeList::insert(zQleNode* node, bool front) {
  auto* it = static_cast<Entry*>(zQleMemAlloc(sizeof(Entry)));
  if (it == nullptr) return nullptr;
  it->node = node;
  // Each side links to its neighbour or, when there is none, sets the list's head or tail pointer,
  // so an empty list ends with first_ and last_ both on the new entry.
  it->prev = front ? nullptr : last_;
  it->next = front ? first_ : nullptr;
  (it->prev != nullptr ? it->prev->next : first_) = it;
  (it->next != nullptr ? it->next->prev : last_) = it;
  ++count_;
  return it;
}

zQleNodeList::Entry* zQleNodeList::InsertFirst(zQleNode* node) {
  return insert(node, true);
}
zQleNodeList::Entry* zQleNodeList::InsertLast(zQleNode* node) {
  return insert(node, false);
}

// Walks from the head, so index i costs i steps; out-of-range indexes give null.
zQleNode* zQleNodeList::Item(int index) const {
  if (index < 0 || index >= count_) return nullptr;
  Entry* it = first_;
  for (int i = 0; i < index; ++i) it = it->next;
  return it->node;
}

// Unlinks and frees only the first entry holding node; later duplicates stay, and an absent node
// changes nothing.
void zQleNodeList::RemoveItem(zQleNode* node) {
  for (Entry* it = first_; it != nullptr; it = it->next) {
    if (it->node != node) continue;
    if (it->prev != nullptr)
      it->prev->next = it->next;
    else
      first_ = it->next;
    if (it->next != nullptr)
      it->next->prev = it->prev;
    else
      last_ = it->prev;
    zQleMemFree(it);
    --count_;
    return;
  }
}

// Compares names with strcmp; text nodes compare on their text, since GetNodeName returns it for
// them.
zQleNode* zQleNodeList::FindItem(const char* name) const {
  if (name == nullptr || doc_ == nullptr) return nullptr;
  for (Entry* it = first_; it != nullptr; it = it->next) {
    const char* n = doc_->GetNodeName(it->node);
    if (n != nullptr && std::strcmp(n, name) == 0) return it->node;
  }
  return nullptr;
}

// Returns node itself when the list holds it, null otherwise.
zQleNode* zQleNodeList::FindItem(zQleNode* node) const {
  for (Entry* it = first_; it != nullptr; it = it->next) {
    if (it->node == node) return node;
  }
  return nullptr;
}

// Forgets the entries without freeing them; Destroy is the call that releases them.
void zQleNodeList::clear() {
  first_ = last_ = nullptr;
  count_ = 0;
}

// Frees every entry, never the nodes they point to.
void zQleNodeList::Destroy() {
  while (first_ != nullptr) {
    Entry* next = first_->next;
    zQleMemFree(first_);
    first_ = next;
  }
  last_ = nullptr;
  count_ = 0;
}

// ---- meta node ----

int zQleMetaNode::GetNodeType() const {
  // Kind byte of the prolog node GetXMLMeta or GetNextNode reached, or -1 once the walk has ended.
  return node == nullptr ? -1 : doc->KindByte(node);
}

// Steps to the next top-level prolog or skipped node in the packed form; null after the last one
// or in the writable form.
zQleNode* zQleMetaNode::GetNextNode() const {
  return node == nullptr ? nullptr : doc->NextPrologNode(node);
}

// ---- creation and release ----

void zQleDoc::zQInit() {
  // Resets every field without freeing anything, so callers free first (as Destroy does) or use it
  // on fresh memory.
  nodes_ = chars_ = elemNames_ = attrNames_ = nullptr;
  status_ = kZQOk;
  readOnly_ = true;
  nodeCap_ = charCap_ = elemCap_ = attrCap_ = 0;
  nodeUsed_ = charUsed_ = elemUsed_ = attrUsed_ = 0;
  pendingCount_ = 0;
  pendingNode_ = 0;
  attrTable_ = elemTable_ = nullptr;
  open_.clear();
  docRecord_ = nullptr;
  owner_ = nullptr;
}

// A read-only document starts without buffers; init allocates them later, as importPacked does for
// an empty document. A writable one gets its tables and an empty document record at once, and a
// failure leaves it destroyed.
zQResult zQleDoc::Initialize(bool writable) {
  zQInit();
  if (!writable) return status_ = kZQOk;
  if (initCommon() != kZQOk) return status_;
  // The document record carries only the children flag; its child chain holds the top-level nodes.
  docRecord_ = newRecord(kZQFlagChildren);
  if (docRecord_ == nullptr) {
    Destroy();
    return fail(kZQOutOfMemory);
  }
  readOnly_ = false;
  return status_ = kZQOk;
}

zQResult zQleDoc::Initialize(const zQleDoc&) {
  return fail(kZQNotSupported);
}

// Allocates the character table and both name tables zero-filled, plus both hash tables. On any
// failure, all five are freed and their fields nulled, so no half-built state remains.
zQResult zQleDoc::initCommon() {
  auto take = [](uint32_t size) {
    auto* p = static_cast<char*>(zQleMemAlloc(size));
    if (p != nullptr) std::memset(p, 0, size);
    return p;
  };
  chars_ = take(kCharCapacity);
  elemNames_ = take(kNameCapacity);
  attrNames_ = take(kNameCapacity);
  elemTable_ = static_cast<zQleNameTable*>(zQleMemAlloc(sizeof(zQleNameTable)));
  attrTable_ = static_cast<zQleNameTable*>(zQleMemAlloc(sizeof(zQleNameTable)));
  if (chars_ == nullptr || elemNames_ == nullptr || attrNames_ == nullptr ||
      elemTable_ == nullptr || attrTable_ == nullptr) {
    zQleMemFree(chars_);
    zQleMemFree(elemNames_);
    zQleMemFree(attrNames_);
    zQleMemFree(elemTable_);
    zQleMemFree(attrTable_);
    chars_ = elemNames_ = attrNames_ = nullptr;
    elemTable_ = attrTable_ = nullptr;
    return fail(kZQOutOfMemory);
  }
  elemTable_->Initialize();
  attrTable_->Initialize();
  charCap_ = kCharCapacity;
  elemCap_ = attrCap_ = kNameCapacity;
  // Offset 0 of every table stays unused, so an entry or name offset of 0 means "none".
  charUsed_ = elemUsed_ = attrUsed_ = 1;
  return kZQOk;
}

// Starts an empty packed document. Byte 0 is unused, byte 1 is the document node (children flag
// only, which packedChild maps to packedRoot), and appending begins at offset 2. The document node
// is pushed as the only open parent, so children appended under handle 1 attach to it.
zQResult zQleDoc::init() {
  // Drops any earlier content; Destroy keeps only owner_.
  Destroy();
  nodes_ = static_cast<char*>(zQleMemAlloc(kNodeCapacity));
  if (nodes_ == nullptr) return fail(kZQOutOfMemory);
  std::memset(nodes_, 0, kNodeCapacity);
  nodeCap_ = kNodeCapacity;
  if (initCommon() != kZQOk) {
    zQleMemFree(nodes_);
    nodes_ = nullptr;
    nodeCap_ = 0;
    return status_;
  }
  nb()[0] = 0;
  nb()[1] = kZQFlagChildren;
  nodeUsed_ = 2;
  readOnly_ = true;
  if (pushOpen(1) != kZQOk) {
    Destroy();
    return fail(kZQOutOfMemory);
  }
  return status_ = kZQOk;
}

void zQleDoc::reserveFor(uint32_t textLength) {
  // Nothing happens before init has allocated both buffers.
  if (nodes_ == nullptr || chars_ == nullptr) return;
  // Texts and values take about the input's bytes at most (never more than the table's limit);
  // nodes take less than a byte per byte of input but for runs of tiny elements. The buffers are
  // still nearly empty, so they are replaced rather than grown: nothing is copied or cleared,
  // and pages that are never written cost no memory where the allocator maps them lazily. A
  // hint that cannot be had is dropped: the buffers then grow as the document needs.
  auto replace = [](char** buffer, uint32_t* capacity, int32_t used, uint32_t size) {
    if (size <= *capacity) return;
    auto* fresh = static_cast<char*>(zQleMemAlloc(size));
    if (fresh == nullptr) return;
    std::memcpy(fresh, *buffer, static_cast<size_t>(used));
    zQleMemFree(*buffer);
    *buffer = fresh;
    *capacity = size;
  };
  // Capped at kZQMaxCharTable, past which saveText refuses to grow the table anyway.
  const uint32_t chars = textLength < static_cast<uint32_t>(kZQMaxCharTable)
                             ? textLength
                             : static_cast<uint32_t>(kZQMaxCharTable);
  replace(&chars_, &charCap_, charUsed_, chars);
  replace(&nodes_, &nodeCap_, nodeUsed_, textLength);
}

// Starts another document node at the end of the packed buffer: a zero byte, then the node byte
// with the children flag at nodeUsed_ + 1. The open stack is reset to it alone, so later appends
// attach under it and earlier open elements can no longer take children.
zQleNode* zQleDoc::createDocument() {
  if (nodes_ == nullptr || growNodes(2) != kZQOk) return nullptr;
  const int32_t at = nodeUsed_ + 1;
  nb()[nodeUsed_] = 0;
  nb()[at] = kZQFlagChildren;
  nodeUsed_ += 2;
  open_.clear();
  if (pushOpen(at) != kZQOk) return nullptr;
  return H(static_cast<uintptr_t>(at));
}

// In the writable form, first frees the whole record tree below the document record. In both
// forms, frees the hash records, tables and node bytes, then resets the fields, keeping owner_
// across the reset.
void zQleDoc::Destroy() {
  if (!readOnly_ && docRecord_ != nullptr) {
    // RecurseDelete also frees the root's later siblings, so every top-level record goes.
    if (docRecord_->child != nullptr) RecurseDelete(H(docRecord_->child));
    zQleMemFree(docRecord_);
  }
  if (elemTable_ != nullptr) elemTable_->Destroy();
  if (attrTable_ != nullptr) attrTable_->Destroy();
  zQleMemFree(elemTable_);
  zQleMemFree(attrTable_);
  zQleMemFree(elemNames_);
  zQleMemFree(attrNames_);
  zQleMemFree(chars_);
  zQleMemFree(nodes_);
  open_.release();
  void* owner = owner_;
  zQInit();
  owner_ = owner;
}

// ---- buffers and tables ----

zQResult zQleDoc::grow(char** buffer, uint32_t* capacity, int32_t used, uint32_t extra,
                       uint32_t reserve) {
  // Computed in 64 bits so used + extra + reserve cannot wrap; offsets are int32_t, so no buffer
  // may pass INT32_MAX bytes. Only extra + reserve is asked of the growing helper, which updates
  // *capacity.
  const uint64_t need = uint64_t(static_cast<uint32_t>(used)) + extra + reserve;
  if (need <= *capacity) return kZQOk;
  if (need > INT32_MAX) return fail(kZQOutOfMemory);
  void* grown = zQleMemIncreaseBuf(*buffer, extra + reserve, capacity);
  if (grown == nullptr) return fail(kZQOutOfMemory);
  *buffer = static_cast<char*>(grown);
  return kZQOk;
}

// Bytes used in the node buffer and the three tables; records and attribute buffers of the
// writable form are not counted, and nodeUsed_ is 0 after SetWritable.
uint32_t zQleDoc::GetTotalSize() const {
  return static_cast<uint32_t>(nodeUsed_) + static_cast<uint32_t>(charUsed_) +
         static_cast<uint32_t>(elemUsed_) + static_cast<uint32_t>(attrUsed_);
}

// Appends [length index][bytes][NUL] and returns the entry's offset, or -1 with status_ set; the 5
// spare bytes cover the widest prefix (4) plus the NUL. Saving "abc" into a fresh table stores 3,
// a, b, c, 0 at offset 1, returns 1 and leaves charUsed_ at 6. Length 0 makes an entry holding
// just a 0 prefix and the NUL.
int32_t zQleDoc::saveText(const char* text, int length) {
  if (length < 0 || chars_ == nullptr) {
    fail(kZQInvalidArgument);
    return -1;
  }
  const int64_t total = int64_t{length} + charUsed_;
  if (total + 5 > kZQMaxCharTable) {
    fail(kZQSizeLimit);
    return -1;
  }
  if (growChars(static_cast<uint32_t>(length) + 5) != kZQOk) return -1;
  const int32_t at = charUsed_;
  auto* p = reinterpret_cast<uint8_t*>(chars_) + at;
  const int k = zQleIndex::Store(p, static_cast<uint32_t>(length));
  if (length > 0) std::memcpy(p + k, text, static_cast<size_t>(length));
  p[k + length] = 0;
  charUsed_ = at + k + length + 1;
  return at;
}

// Extends the entry, which must be the last one in the table: the new bytes go straight after its
// text, and charUsed_ is set to its new end. When the total crosses a prefix width, the old text
// moves right first. A 230-byte entry given 20 more bytes reaches 250, needs a 3-byte prefix, and
// so its text shifts by 2.
zQResult zQleDoc::appendEntry(int32_t entry, const char* text, int length) {
  if (length <= 0) return kZQOk;
  auto* p = reinterpret_cast<uint8_t*>(chars_) + entry;
  int k = 0;
  const uint32_t old = zQleIndex::Read(p, &k);
  const uint64_t len = uint64_t{old} + static_cast<uint32_t>(length);
  const int k2 = zQleIndex::Size(static_cast<uint32_t>(len));
  if (int64_t{charUsed_} + length + (k2 - k) + 5 > kZQMaxCharTable) return fail(kZQSizeLimit);
  if (growChars(static_cast<uint32_t>(length + (k2 - k))) != kZQOk) return status_;
  // The table may have moved while growing, so the entry pointer is taken again.
  p = reinterpret_cast<uint8_t*>(chars_) + entry;
  if (k2 != k) std::memmove(p + k2, p + k, old);
  zQleIndex::Store(p, static_cast<uint32_t>(len));
  std::memcpy(p + k2 + old, text, static_cast<size_t>(length));
  p[k2 + len] = 0;
  charUsed_ = entry + k2 + static_cast<int32_t>(len) + 1;
  return kZQOk;
}

// Returns a pointer to the entry's text and sets its length; entry 0 means no entry and gives
// null.
const uint8_t* zQleDoc::entryAt(uint32_t entry, int* length) const {
  if (chars_ == nullptr || entry == 0) return nullptr;
  int k = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(chars_) + entry;
  *length = static_cast<int>(zQleIndex::Read(p, &k));
  return p + k;
}

// Clears prefix, text and NUL; the bytes stay in the table unused, and a later Read there sees
// length 0.
void zQleDoc::zeroEntry(uint32_t entry) {
  int k = 0;
  auto* p = reinterpret_cast<uint8_t*>(chars_) + entry;
  const uint32_t n = zQleIndex::Read(p, &k);
  std::memset(p, 0, static_cast<size_t>(k) + n + 1);
}

// Grows the chosen name buffer for the worst case first (n bytes, length byte and NUL, plus 5
// spare), because lookNins writes without checking room. Returns the name's offset or -1 with
// status_ set.
int32_t zQleDoc::enterName(bool element, const char* name, int n) {
  char** buffer = element ? &elemNames_ : &attrNames_;
  uint32_t* cap = element ? &elemCap_ : &attrCap_;
  int32_t* used = element ? &elemUsed_ : &attrUsed_;
  if (grow(buffer, cap, *used, static_cast<uint32_t>(n) + 2, 5) != kZQOk) return -1;
  const int32_t off = (element ? elemTable_ : attrTable_)->lookNins(name, n, *buffer, used);
  if (off < 0) fail(kZQOutOfMemory);
  return off;
}

// Names longer than kZQMaxElementName are cut and *cut reports kZQSizeLimit; two names that differ
// only past the cut then share one offset.
int32_t zQleDoc::enterElementName(const char* name, int n, zQResult* cut) {
  if (n > kZQMaxElementName) {
    n = kZQMaxElementName;
    *cut = kZQSizeLimit;
  }
  const int32_t off = enterName(true, name, n);
  if (off < 0) return -1;
  // Both forms keep element-name offsets to 16 bits (the packed head has two bytes for them): a
  // larger offset would name another element.
  if (off > kZQMaxNameOffset) {
    fail(kZQElementTableFull);
    return -1;
  }
  return off;
}

// ---- node helpers ----

zQleNODE* zQleDoc::newRecord(uint32_t header) {
  // Records come from zQleMemAlloc and are released by deleteNode. The header holds the kind in
  // its low byte and, for elements, the name offset above it.
  auto* r = static_cast<zQleNODE*>(zQleMemAlloc(sizeof(zQleNODE)));
  if (r == nullptr) return nullptr;
  r->header = header;
  r->entry = 0;
  r->attrs = nullptr;
  r->child = nullptr;
  r->sibling = nullptr;
  return r;
}

// Editing needs the writable form; the packed form, or a document without its record, fails with
// kZQReadOnly.
bool zQleDoc::writableOk() {
  if (readOnly_ || docRecord_ == nullptr) {
    fail(kZQReadOnly);
    return false;
  }
  return true;
}

zQleNode* zQleDoc::NextPrologNode(zQleNode* node) const {
  if (!readOnly_ || nodes_ == nullptr || node == nullptr) return nullptr;
  // The next node starts right after this one's index; only prolog and skipped kinds continue the
  // walk.
  const int32_t next = packedNext(Off(node));
  if (next >= nodeUsed_) return nullptr;
  const int kind = nb()[next] & 0x0F;
  return kind == kZQKindProlog || kind == kZQKindSkipped ? H(static_cast<uintptr_t>(next))
                                                         : nullptr;
}

uint8_t zQleDoc::kindByte(zQleNode* node) const {
  // A packed handle is an offset, and the kind byte is the node buffer's byte at that offset.
  if (readOnly_) return nb()[Off(node)];
  // A record's header keeps its kind in the low byte, which is its first byte in memory; an
  // attribute handle points at its entry's kind byte. Both read as the handle's first byte.
  static_assert(std::endian::native == std::endian::little, "header kind byte comes first");
  return *reinterpret_cast<const uint8_t*>(node);
}

bool zQleDoc::isElement(zQleNode* node) const {
  if (node == nullptr) return false;
  const int k = kindByte(node) & 0x0F;
  return k == kZQKindElementPacked || k == kZQKindElement || k == kZQKindElementWide;
}

// Kinds laid out as [kind byte][index] in the packed form; packedNext and packedSibling rely on
// that layout.
bool zQleDoc::isTextLike(int kind) const {
  return kind == kZQKindEntity || kind == kZQKindSkipped || kind == kZQKindText ||
         kind == kZQKindProlog;
}

// Walks the whole sibling chain, so appending under a parent costs one step per child it already
// has.
zQleNODE* zQleDoc::lastChildOf(zQleNODE* parent) const {
  zQleNODE* c = parent->child;
  if (c == nullptr) return nullptr;
  while (c->sibling != nullptr) c = c->sibling;
  return c;
}

// ---- packed navigation ----

int32_t zQleDoc::packedNext(int32_t node) const {
  // The byte after a text-like node's index.
  int k = 0;
  zQleIndex::Read(nb() + node + 1, &k);
  return node + 1 + k;
}

// The document node stores no child distance: its first child is the first node from offset 2 that
// is neither prolog nor skipped markup, found by stepping over those. Returns 0, the null handle,
// when there is none.
int32_t zQleDoc::packedRoot() const {
  int32_t p = 2;
  while (p < nodeUsed_) {
    const int kind = nb()[p] & 0x0F;
    if (kind != kZQKindProlog && kind != kZQKindSkipped) return p;
    p = packedNext(p);
  }
  return 0;
}

// Returns 0 without the children flag, and a byte equal to the bare flag marks a document node.
// For elements, the distance byte after the 7-byte head counts from itself: an element at 100 with
// distance 12 has its first child at 119, after an 11-byte attribute block.
int32_t zQleDoc::packedChild(int32_t node) const {
  const uint8_t b = nb()[node];
  if ((b & kZQFlagChildren) == 0) return 0;
  if (b == kZQFlagChildren) return packedRoot();
  const int kind = b & 0x0F;
  // Entities with the children flag (named references) give 0 here, as for them the flag marks the
  // reference kind.
  if (kind != kZQKindElementPacked && kind != kZQKindElementWide) return 0;
  return node + kElementHead + nb()[node + kElementHead];
}

// An element's sibling lies at its fourth byte plus the stored distance: an element at 100 with
// distance 40 has its sibling at 143. A text-like node's sibling follows its index and the filler
// byte.
int32_t zQleDoc::packedSibling(int32_t node) const {
  const uint8_t b = nb()[node];
  if ((b & kZQFlagSibling) == 0) return 0;
  const int kind = b & 0x0F;
  if (kind == kZQKindElementPacked || kind == kZQKindElementWide) {
    return node + kSiblingBase + static_cast<int32_t>(Be32(nb() + node + kSiblingBase));
  }
  if (isTextLike(kind)) return packedNext(node) + 1;
  return 0;
}

// ---- navigation ----

zQleNode* zQleDoc::GetDocRoot() const {
  // The packed document node always sits at offset 1.
  if (readOnly_) return nodes_ != nullptr ? H(uintptr_t{1}) : nullptr;
  return H(docRecord_);
}

// In the writable form, the root is the document record's first child.
zQleNode* zQleDoc::GetRoot() const {
  if (readOnly_) return nodes_ != nullptr ? H(static_cast<uintptr_t>(packedRoot())) : nullptr;
  return docRecord_ != nullptr ? H(docRecord_->child) : nullptr;
}

// A handle only fits the form the document is in now: SetWritable frees the packed bytes, and
// importPacked moves the former root's bytes.
zQleNode* zQleDoc::GetChild(zQleNode* node) const {
  if (node == nullptr) return nullptr;
  if (readOnly_) return H(static_cast<uintptr_t>(packedChild(Off(node))));
  return H(Rec(node)->child);
}

zQleNode* zQleDoc::GetSibling(zQleNode* node) const {
  if (node == nullptr) return nullptr;
  if (readOnly_) return H(static_cast<uintptr_t>(packedSibling(Off(node))));
  return H(Rec(node)->sibling);
}

// Walks the child's sibling chain through GetSibling, so it serves both forms.
zQleNode* zQleDoc::GetLastChild(zQleNode* node) const {
  zQleNode* c = GetChild(node);
  if (c == nullptr) return nullptr;
  for (zQleNode* s = GetSibling(c); s != nullptr; s = GetSibling(s)) c = s;
  return c;
}

bool zQleDoc::HasChildNodes(zQleNode* node) const {
  return GetChild(node) != nullptr;
}

// Neither form stores parent links, so the parent is searched for from the root element, scanning
// the children of each node pushed. The root itself gives null with status kZQOk. A node outside
// the root's subtree, such as a prolog node, ends with kZQNodeNotFound. The cost grows with the
// document.
zQleNode* zQleDoc::GetParent(zQleNode* node) {
  if (node == nullptr) {
    fail(kZQInvalidArgument);
    return nullptr;
  }
  zQleNode* root = GetRoot();
  status_ = kZQOk;
  if (node == root) return nullptr;
  HandleStack stack;
  if (root != nullptr && !stack.push(root)) {
    fail(kZQOutOfMemory);
    return nullptr;
  }
  while (!stack.empty()) {
    zQleNode* p = stack.pop();
    for (zQleNode* c = GetChild(p); c != nullptr; c = GetSibling(c)) {
      if (c == node) return p;
      if (GetChild(c) != nullptr && !stack.push(c)) {
        fail(kZQOutOfMemory);
        return nullptr;
      }
    }
  }
  fail(kZQNodeNotFound);
  return nullptr;
}

// The list lives in zQleMemAlloc memory, built by placement new, so it is released with Destroy
// and zQleMemFree, as listChain does on failure.
zQleNodeList* zQleDoc::newList() {
  auto* list = static_cast<zQleNodeList*>(zQleMemAlloc(sizeof(zQleNodeList)));
  if (list == nullptr) {
    fail(kZQOutOfMemory);
    return nullptr;
  }
  new (list) zQleNodeList();
  list->Initialize(this);
  return list;
}

// Collects first and every later sibling, or attribute when attrs is true, into a new list; any
// failure frees the partial list and returns null.
zQleNodeList* zQleDoc::listChain(zQleNode* first, bool attrs) {
  zQleNodeList* list = newList();
  if (list == nullptr) return nullptr;
  for (zQleNode* n = first; n != nullptr; n = attrs ? GetNextAttr(n) : GetSibling(n)) {
    if (list->InsertLast(n) == nullptr) {
      list->Destroy();
      zQleMemFree(list);
      fail(kZQOutOfMemory);
      return nullptr;
    }
  }
  return list;
}

// Children of node in order, in a list the caller owns.
zQleNodeList* zQleDoc::GetChildNodes(zQleNode* node) {
  return listChain(GetChild(node), false);
}

// `*` matches any name: with prefix it must be the whole n-byte prefix, without it the whole
// string. In prefix mode, a name matches when its first n bytes equal name's.
zQResult zQleDoc::collectElements(zQleNode* node, const char* name, int n, bool prefix,
                                  zQleNodeList* list) {
  const bool all = name[0] == '*' && (prefix ? n == 1 : name[1] == '\0');
  // Pre-order over `node` and its descendants; the stack holds nodes still to visit, with the
  // next sibling pushed below the first child.
  HandleStack stack;
  if (!stack.push(node)) return kZQOutOfMemory;
  bool first = true;
  while (!stack.empty()) {
    zQleNode* p = stack.pop();
    // Skipped for the start node, so its siblings stay out of the search.
    if (!first) {
      zQleNode* s = GetSibling(p);
      if (s != nullptr && !stack.push(s)) return kZQOutOfMemory;
    }
    first = false;
    // A non-element is never matched and its children are not searched, though its sibling was
    // already pushed.
    if (!isElement(p)) continue;
    const char* en = GetNodeName(p);
    const bool match = all || (prefix ? std::strncmp(en, name, static_cast<size_t>(n)) == 0
                                      : std::strcmp(en, name) == 0);
    if (match && list->InsertLast(p) == nullptr) return kZQOutOfMemory;
    zQleNode* c = GetChild(p);
    // The child is pushed after the sibling, so it is popped first and matches come in document
    // order.
    if (c != nullptr && !stack.push(c)) return kZQOutOfMemory;
  }
  return kZQOk;
}

// Exact, NUL-terminated match over node and its descendants, node included; the caller owns the
// list.
zQleNodeList* zQleDoc::GetElementsByTagName(zQleNode* node, const char* name) {
  if (node == nullptr || name == nullptr) {
    fail(kZQInvalidArgument);
    return nullptr;
  }
  zQleNodeList* list = newList();
  if (list == nullptr) return nullptr;
  if (collectElements(node, name, 0, false, list) != kZQOk) {
    list->Destroy();
    zQleMemFree(list);
    fail(kZQOutOfMemory);
    return nullptr;
  }
  status_ = kZQOk;
  return list;
}

// Prefix form: n bytes of name are compared, so name need not be terminated. *out stays null on
// any failure.
zQResult zQleDoc::GetElementsByTagName2(zQleNode* node, const char* name, int n,
                                        zQleNodeList** out) {
  if (node == nullptr || name == nullptr || n <= 0 || out == nullptr) {
    return fail(kZQInvalidArgument);
  }
  *out = nullptr;
  zQleNodeList* list = newList();
  if (list == nullptr) return status_;
  if (collectElements(node, name, n, true, list) != kZQOk) {
    list->Destroy();
    zQleMemFree(list);
    return fail(kZQOutOfMemory);
  }
  *out = list;
  return status_ = kZQOk;
}

// ---- contents ----

int zQleDoc::GetNodeType(zQleNode* node) const {
  // Prolog and skipped nodes keep one more bit of their byte (0x10) in the returned type; other
  // nodes return the kind alone.
  const uint8_t b = kindByte(node);
  const int kind = b & 0x0F;
  if (kind == kZQKindProlog || kind == kZQKindSkipped) return b & 0x1F;
  return kind;
}

// Element names come from the element name table: packed elements hold the 16-bit offset in bytes
// 1 and 2, records in header bits 8 and up. Text, skipped and prolog nodes answer with their text,
// and other kinds give null.
const char* zQleDoc::GetNodeName(zQleNode* node) const {
  if (node == nullptr) return nullptr;
  const uint8_t b = kindByte(node);
  const int kind = b & 0x0F;
  if (kind == kZQKindElementPacked || kind == kZQKindElementWide) {
    const uint32_t off = (uint32_t{nb()[Off(node) + 1]} << 8) | nb()[Off(node) + 2];
    return elemNames_ + off;
  }
  if (kind == kZQKindElement) return elemNames_ + (Rec(node)->header >> 8);
  if (kind == kZQKindText) return GetText(node);
  if (kind == kZQKindSkipped || kind == kZQKindProlog) return GetSkippedText(node);
  return nullptr;
}

// Returns the start of the node's entry, its length prefix rather than its text, or null for index
// 0. Only meaningful for [kind][index] nodes and for records that carry an entry.
const uint8_t* zQleDoc::GetTextPtr(zQleNode* node) const {
  if (node == nullptr || chars_ == nullptr) return nullptr;
  if (readOnly_) {
    int k = 0;
    const uint32_t e = zQleIndex::Read(nb() + Off(node) + 1, &k);
    return e == 0 ? nullptr : reinterpret_cast<const uint8_t*>(chars_) + e;
  }
  const uint32_t e = Rec(node)->entry;
  return e == 0 ? nullptr : reinterpret_cast<const uint8_t*>(chars_) + e;
}

// Read from the entry prefix; a missing entry also gives 0.
int zQleDoc::GetTextLength(zQleNode* node) const {
  const uint8_t* p = GetTextPtr(node);
  if (p == nullptr) return 0;
  int k = 0;
  return static_cast<int>(zQleIndex::Read(p, &k));
}

// Only text nodes answer; other kinds give null even when they have an entry.
const char* zQleDoc::GetText(zQleNode* node) const {
  if (node == nullptr || (kindByte(node) & 0x0F) != kZQKindText) return nullptr;
  const uint8_t* p = GetTextPtr(node);
  return EntryText(p);
}

const uint8_t* zQleDoc::GetSkippedTextPtr(zQleNode* node) const {
  if (node == nullptr) return nullptr;
  const int kind = kindByte(node) & 0x0F;
  if (kind != kZQKindSkipped && kind != kZQKindProlog) return nullptr;
  return GetTextPtr(node);
}

const char* zQleDoc::GetSkippedText(zQleNode* node) const {
  const uint8_t* p = GetSkippedTextPtr(node);
  return EntryText(p);
}

// Fills out with the first top-level node when it is prolog or skipped markup; null in the
// writable form, or when the document starts with its root.
zQleMetaNode* zQleDoc::GetXMLMeta(zQleMetaNode* out) const {
  if (!readOnly_ || nodes_ == nullptr || nodeUsed_ <= 2 || out == nullptr) return nullptr;
  const int kind = nb()[2] & 0x0F;
  if (kind != kZQKindProlog && kind != kZQKindSkipped) return nullptr;
  out->doc = this;
  out->node = H(uintptr_t{2});
  return out;
}

// Named references carry the children flag, character references the attributes flag. Any other
// entity is a built-in whose number is its index byte; the writable form has no such byte, so it
// gives -1 there.
int zQleDoc::EntityKind(zQleNode* node) const {
  if (node == nullptr || (kindByte(node) & 0x0F) != kZQKindEntity) return -1;
  const uint8_t b = kindByte(node);
  if (b & kZQFlagChildren) return kZQEntityNamed;
  if (b & kZQFlagAttrs) return kZQEntityCharRef;
  // Built-in entities carry their kind in the byte after the kind byte (packed form only).
  return readOnly_ ? nb()[Off(node) + 1] : -1;
}

// Packed form only; same flags as EntityKind, but a writable document or a null node gives
// kZQNotPacked through fail.
int zQleDoc::GetEntityType(zQleNode* node) {
  if (node == nullptr || !readOnly_) return fail(kZQNotPacked);
  const uint8_t b = nb()[Off(node)];
  if (b & kZQFlagChildren) return kZQEntityNamed;
  if (b & kZQFlagAttrs) return kZQEntityCharRef;
  return nb()[Off(node) + 1];
}

// Built-ins hold no text of their own, so only named and character references give one.
const char* zQleDoc::GetEntity(zQleNode* node) const {
  const int kind = EntityKind(node);
  if (kind != kZQEntityNamed && kind != kZQEntityCharRef) return nullptr;
  return EntryText(GetTextPtr(node));
}

// ---- attributes ----

bool zQleDoc::HasAttributes(zQleNode* node) const {
  // The packed form keeps a flag; the writable form keeps a buffer, which is null once the last
  // attribute goes.
  if (!isElement(node)) return false;
  if (readOnly_) return (nb()[Off(node)] & kZQFlagAttrs) != 0;
  return Rec(node)->attrs != nullptr;
}

zQleNode* zQleDoc::GetFirstAttr(zQleNode* node) const {
  if (!HasAttributes(node)) return nullptr;
  if (readOnly_) {
    const int32_t off = Off(node);
    // The block starts after the 7-byte head, one byte later when the element has children, to
    // skip the child distance byte.
    const int32_t at = off + kElementHead + ((nb()[off] & kZQFlagChildren) ? 1 : 0);
    return H(static_cast<uintptr_t>(at));
  }
  // Buffer byte 0 holds the buffer's length, so the first entry starts at byte 1.
  return reinterpret_cast<zQleNode*>(Rec(node)->attrs + 1);
}

namespace {
// Packed attribute handles are offsets into the node buffer; writable ones point into the record's
// attribute buffer.
const uint8_t* AttrBytes(const uint8_t* base, zQleNode* attr, bool packed) {
  return packed ? base + Off(attr) : reinterpret_cast<const uint8_t*>(attr);
}
// Offsets of an attribute entry's name index and its total size.
int AttrNamePos(const uint8_t* p) {
  // An entry head with the sibling flag is followed by one extra byte before the name index.
  return (p[0] & kZQFlagSibling) ? 2 : 1;
}
}  // namespace

// Entries follow without gaps, so the next starts right after this one's value index. The chain
// ends at the first byte whose kind is not an attribute: the 0 ending a writable buffer, or
// whatever follows the block in the packed form.
zQleNode* zQleDoc::GetNextAttr(zQleNode* attr) const {
  if (attr == nullptr) return nullptr;
  const uint8_t* p = AttrBytes(nb(), attr, readOnly_);
  if ((p[0] & 0x0F) != kZQKindAttr) return nullptr;
  int pos = AttrNamePos(p);
  int k = 0;
  zQleIndex::Read(p + pos, &k);
  pos += k;
  zQleIndex::Read(p + pos, &k);
  pos += k;
  if ((p[pos] & 0x0F) != kZQKindAttr) return nullptr;
  if (readOnly_) return H(static_cast<uintptr_t>(Off(attr) + pos));
  return reinterpret_cast<zQleNode*>(const_cast<uint8_t*>(p + pos));
}

// Name indexes are offsets into the attribute name table.
const char* zQleDoc::GetAttrName(zQleNode* attr) const {
  if (attr == nullptr) return nullptr;
  const uint8_t* p = AttrBytes(nb(), attr, readOnly_);
  int k = 0;
  return attrNames_ + zQleIndex::Read(p + AttrNamePos(p), &k);
}

// Returns the value's entry start (its prefix) in the character table.
const uint8_t* zQleDoc::GetAttrValuePtr(zQleNode* attr) const {
  if (attr == nullptr) return nullptr;
  const uint8_t* p = AttrBytes(nb(), attr, readOnly_);
  int pos = AttrNamePos(p);
  int k = 0;
  zQleIndex::Read(p + pos, &k);
  pos += k;
  const uint32_t e = zQleIndex::Read(p + pos, &k);
  return reinterpret_cast<const uint8_t*>(chars_) + e;
}

const char* zQleDoc::GetAttrValue(zQleNode* attr) const {
  const uint8_t* p = GetAttrValuePtr(attr);
  return EntryText(p);
}

int zQleDoc::GetAttrValueLength(zQleNode* attr) const {
  const uint8_t* p = GetAttrValuePtr(attr);
  if (p == nullptr) return 0;
  int k = 0;
  return static_cast<int>(zQleIndex::Read(p, &k));
}

// Compares full stored names; the first match wins, and a missing attribute or a non-element gives
// null.
const char* zQleDoc::GetAttribute(zQleNode* node, const char* name) const {
  if (name == nullptr) return nullptr;
  for (zQleNode* a = GetFirstAttr(node); a != nullptr; a = GetNextAttr(a)) {
    if (std::strcmp(GetAttrName(a), name) == 0) return GetAttrValue(a);
  }
  return nullptr;
}

zQleNodeList* zQleDoc::GetAttributes(zQleNode* node) {
  return listChain(GetFirstAttr(node), true);
}

// ---- attribute blocks ----

zQResult zQleDoc::collectPairs(const zQleAttrList* attrs, AttrPair* pairs, int* count) {
  *count = 0;
  // Enters each name and saves each value, filling pairs in list order. A name cut to
  // kZQMaxAttrName still returns kZQOk; the cut shows only in status_ (kZQSizeLimit), which
  // callers read right after. Names and values entered before a failure stay in the tables. No
  // list or an empty one yields count 0.
  if (attrs == nullptr || attrs->Length() == 0) return kZQOk;
  if (attrs->Length() > kZQMaxAttrs) return fail(kZQTooManyAttrs);
  zQResult cut = kZQOk;
  for (zQleAttr* a = attrs->first; a != nullptr; a = a->next) {
    int n = a->nameLength;
    if (n > kZQMaxAttrName) {
      n = kZQMaxAttrName;
      cut = kZQSizeLimit;
    }
    const int32_t name = enterName(false, a->name, n);
    if (name < 0) return status_;
    if (name > kZQMaxNameOffset) return fail(kZQAttrTableFull);
    const int32_t value = saveText(a->value, a->valueLength);
    if (value < 0) return status_;
    pairs[*count].name = name;
    pairs[*count].value = value;
    ++*count;
  }
  if (cut != kZQOk) {
    // Names that differed only past the cut are one name now: two attributes of one name
    // would make an element that no reader accepts. Each name has one offset in its table.
    for (int i = 1; i < *count; ++i) {
      for (int j = 0; j < i; ++j) {
        if (pairs[i].name == pairs[j].name) return fail(kZQDuplicateAttr);
      }
    }
  }
  // Callers take kZQSizeLimit here as a warning, not a failure.
  status_ = cut;
  return kZQOk;
}

// Each entry takes a head byte plus its name and value index widths; two or more add one count
// byte. Two attributes with name offsets 1 and 5 and values at 300 and 310 take 1 + (1 + 1 + 3) +
// (1 + 1 + 3) = 11 bytes.
int zQleDoc::blockSize(const AttrPair* pairs, int count) {
  int size = count >= 2 ? 1 : 0;
  for (int i = 0; i < count; ++i) {
    size += 1 + zQleIndex::Size(static_cast<uint32_t>(pairs[i].name)) +
            zQleIndex::Size(static_cast<uint32_t>(pairs[i].value));
  }
  return size;
}

// Writes entries exactly as blockSize counts them: the first of two or more gets kAttrBlockHead
// and the count byte, all others kAttrHead. Returns the bytes written.
int zQleDoc::writeBlock(uint8_t* out, const AttrPair* pairs, int count) {
  int pos = 0;
  for (int i = 0; i < count; ++i) {
    if (i == 0 && count >= 2) {
      out[pos++] = kAttrBlockHead;
      out[pos++] = static_cast<uint8_t>(count);
    } else {
      out[pos++] = kAttrHead;
    }
    pos += zQleIndex::Store(out + pos, static_cast<uint32_t>(pairs[i].name));
    pos += zQleIndex::Store(out + pos, static_cast<uint32_t>(pairs[i].value));
  }
  return pos;
}

// Writable attribute buffer: byte 0 holds size + 1, the offset of the terminating 0, and entries
// start at byte 1. The 11-byte block above becomes 13 bytes with byte 0 = 12 and byte 12 = 0. Byte
// 0 is a single byte, so blocks over 254 bytes are refused. No pairs gives no buffer.
zQResult zQleDoc::buildAttrBuffer(const AttrPair* pairs, int count, uint8_t** out) {
  *out = nullptr;
  if (count == 0) return kZQOk;
  const int size = blockSize(pairs, count);
  if (size + 1 > kMaxAttrBuffer) return fail(kZQSizeLimit);
  auto* buf = static_cast<uint8_t*>(zQleMemAlloc(static_cast<unsigned>(size) + 2));
  if (buf == nullptr) return fail(kZQOutOfMemory);
  buf[0] = static_cast<uint8_t>(size + 1);
  writeBlock(buf + 1, pairs, count);
  buf[size + 1] = 0;
  *out = buf;
  return kZQOk;
}

// ---- editing ----

zQleNode* zQleDoc::CreateElement(const char* name, const zQleAttrList* attrs, const char* text,
                                 int textLength) {
  // Makes a detached element record, optionally with one text child, for the caller to link in.
  // status_ ends as kZQSizeLimit when the name or an attribute name was cut. Names and texts saved
  // before a failure stay in the tables.
  if (!writableOk()) return nullptr;
  if (name == nullptr) {
    fail(kZQInvalidArgument);
    return nullptr;
  }
  if (attrs != nullptr && attrs->Length() > kZQMaxAttrs) {
    fail(kZQTooManyAttrs);
    return nullptr;
  }
  zQResult cut = kZQOk;
  // Measured with strlen, so the name must be NUL-terminated.
  const int32_t off = enterElementName(name, static_cast<int>(std::strlen(name)), &cut);
  if (off < 0) return nullptr;
  AttrPair pairs[kZQMaxAttrs];
  int count = 0;
  if (collectPairs(attrs, pairs, &count) != kZQOk) return nullptr;
  // collectPairs reports cut attribute names only through status_.
  if (status_ == kZQSizeLimit) cut = kZQSizeLimit;
  uint8_t* buffer = nullptr;
  if (buildAttrBuffer(pairs, count, &buffer) != kZQOk) return nullptr;
  // Name offset above the kind byte, the layout GetNodeName and kindByte read.
  zQleNODE* element = newRecord((static_cast<uint32_t>(off) << 8) | kZQKindElement);
  if (element == nullptr) {
    zQleMemFree(buffer);
    fail(kZQOutOfMemory);
    return nullptr;
  }
  element->attrs = buffer;
  if (text != nullptr) {
    zQleNode* t = CreateTextNode(text, textLength);
    if (t == nullptr) {
      zQleMemFree(buffer);
      zQleMemFree(element);
      return nullptr;
    }
    element->child = Rec(t);
  }
  // Set last, since CreateTextNode resets status_ to kZQOk.
  status_ = cut;
  return H(element);
}

// Creates the element and appends it as the parent's last child; the parent must be a record of
// this writable document, and its kind is not checked.
zQleNode* zQleDoc::AddElementChild(zQleNode* parent, const char* name, const zQleAttrList* attrs,
                                   const char* text, int textLength) {
  if (!writableOk()) return nullptr;
  if (parent == nullptr || name == nullptr) {
    fail(kZQInvalidArgument);
    return nullptr;
  }
  zQleNode* element = CreateElement(name, attrs, text, textLength);
  if (element == nullptr) return nullptr;
  // Linked only after creation succeeds, so a failure leaves the parent unchanged.
  zQleNODE* last = lastChildOf(Rec(parent));
  if (last == nullptr)
    Rec(parent)->child = Rec(element);
  else
    last->sibling = Rec(element);
  return element;
}

// Empty text is refused, so every record made here has a non-zero entry.
zQleNode* zQleDoc::CreateTextNode(const char* text, int length) {
  if (!writableOk()) return nullptr;
  if (text == nullptr || length <= 0) {
    fail(kZQInvalidArgument);
    return nullptr;
  }
  const int32_t entry = saveText(text, length);
  if (entry < 0) return nullptr;
  zQleNODE* r = newRecord(kZQKindText);
  if (r == nullptr) {
    fail(kZQOutOfMemory);
    return nullptr;
  }
  r->entry = static_cast<uint32_t>(entry);
  status_ = kZQOk;
  return H(r);
}

// Links node as the only child, first when ref is null, else right after ref. Its own sibling link
// is overwritten, so it must be detached first; its children move with it. A ref not among
// parent's children gives kZQNodeNotFound and changes nothing.
zQleNode* zQleDoc::InsertNode(zQleNode* parent, zQleNode* ref, zQleNode* node) {
  if (!writableOk()) return nullptr;
  if (parent == nullptr || node == nullptr) {
    fail(kZQInvalidArgument);
    return nullptr;
  }
  zQleNODE* p = Rec(parent);
  zQleNODE* n = Rec(node);
  if (p->child == nullptr) {
    p->child = n;
    n->sibling = nullptr;
  } else if (ref == nullptr) {
    n->sibling = p->child;
    p->child = n;
  } else {
    zQleNODE* c = p->child;
    while (c != nullptr && c != Rec(ref)) c = c->sibling;
    if (c == nullptr) {
      fail(kZQNodeNotFound);
      return nullptr;
    }
    n->sibling = c->sibling;
    c->sibling = n;
  }
  status_ = kZQOk;
  return node;
}

// Unlinks node and clears its sibling link; the record and subtree are not freed and stay the
// caller's, to insert again or free with RecurseDelete.
zQResult zQleDoc::RemoveChild(zQleNode* node, zQleNode* parent) {
  if (!writableOk()) return status_;
  if (node == nullptr || parent == nullptr) return fail(kZQInvalidArgument);
  zQleNODE* p = Rec(parent);
  zQleNODE* n = Rec(node);
  if (p->child == n) {
    p->child = n->sibling;
  } else {
    zQleNODE* c = p->child;
    while (c != nullptr && c->sibling != n) c = c->sibling;
    if (c == nullptr) return fail(kZQNodeNotFound);
    c->sibling = n->sibling;
  }
  n->sibling = nullptr;
  return status_ = kZQOk;
}

// Frees one record and its attribute buffer; its text entry stays in the character table. Ignored
// in the packed form, where handles are offsets.
void zQleDoc::deleteNode(zQleNode* node) {
  if (node == nullptr || readOnly_) return;
  zQleNODE* r = Rec(node);
  zQleMemFree(r->attrs);
  zQleMemFree(r);
}

// Frees node, all its descendants and every sibling that follows it.
void zQleDoc::nonRecurseDelete(zQleNode* node) {
  if (node == nullptr || readOnly_) return;
  // Children are spliced into the sibling chain ahead of the rest, so one loop frees the whole
  // chain without a stack.
  zQleNODE* r = Rec(node);
  // Example: A with children B and C and sibling D first becomes the chain A, B, C, D; A is freed,
  // then B, C and D in turn, each splicing in its own children the same way.
  while (r != nullptr) {
    if (r->child != nullptr) {
      zQleNODE* last = r->child;
      while (last->sibling != nullptr) last = last->sibling;
      last->sibling = r->sibling;
      r->sibling = r->child;
      r->child = nullptr;
    }
    zQleNODE* next = r->sibling;
    deleteNode(H(r));
    r = next;
  }
}

// Also frees node's later siblings; to free only a subtree, detach it with RemoveChild first.
void zQleDoc::RecurseDelete(zQleNode* node) {
  nonRecurseDelete(node);
}

// Replaces a text record's text. A text no longer than the old one is written over the old entry;
// a longer one gets a new entry, and the old one is zeroed and never reused.
zQResult zQleDoc::SetText(zQleNode* node, const char* text, int length) {
  if (!writableOk()) return status_;
  if (node == nullptr || text == nullptr || length <= 0) return fail(kZQInvalidArgument);
  zQleNODE* r = Rec(node);
  if ((r->header & 0x0F) != kZQKindText) return fail(kZQWrongNodeKind);
  int k = 0;
  auto* p = reinterpret_cast<uint8_t*>(chars_) + r->entry;
  const uint32_t old = r->entry != 0 ? zQleIndex::Read(p, &k) : 0;
  if (r->entry != 0 && old >= static_cast<uint32_t>(length)) {
    // The new prefix is never wider than the old one, so the text fits the old entry.
    zeroEntry(r->entry);
    // The zeroing just above cleared the old tail, so bytes past the new NUL read as 0.
    const int k2 = zQleIndex::Store(p, static_cast<uint32_t>(length));
    std::memcpy(p + k2, text, static_cast<size_t>(length));
    p[k2 + length] = 0;
    return status_ = kZQOk;
  }
  // The new entry is saved before the old one is zeroed, so a failure keeps the old text.
  const int32_t entry = saveText(text, length);
  if (entry < 0) return status_;
  if (r->entry != 0) zeroEntry(r->entry);
  r->entry = static_cast<uint32_t>(entry);
  return status_ = kZQOk;
}

// Sets one attribute of a writable element, matching its name cut to kZQMaxAttrName. A new value
// no longer than the old overwrites it in place. A longer one gets a new entry whose index
// replaces the old one: in place when the index width is unchanged, by rebuilding the buffer when
// it grows. A missing attribute is appended.
zQResult zQleDoc::SetAttrValue(zQleNode* node, const char* name, const char* value,
                               int valueLength) {
  if (!writableOk()) return status_;
  if (node == nullptr || name == nullptr || value == nullptr || valueLength < 0) {
    return fail(kZQInvalidArgument);
  }
  if (!isElement(node)) return fail(kZQWrongNodeKind);
  zQleNODE* r = Rec(node);
  // Refused before any change when the buffer cannot take one more entry of at most 9 bytes.
  if (r->attrs != nullptr && r->attrs[0] > kAttrBufferRoom) return fail(kZQSizeLimit);
  int n = static_cast<int>(std::strlen(name));
  if (n > kZQMaxAttrName) n = kZQMaxAttrName;
  for (zQleNode* a = GetFirstAttr(node); a != nullptr; a = GetNextAttr(a)) {
    const char* an = GetAttrName(a);
    if (static_cast<int>(std::strlen(an)) != n ||
        std::memcmp(an, name, static_cast<size_t>(n)) != 0) {
      continue;
    }
    // In the writable form, an attribute handle is the entry's address in the record's buffer.
    auto* entry = reinterpret_cast<uint8_t*>(a);
    int pos = AttrNamePos(entry);
    int k = 0;
    zQleIndex::Read(entry + pos, &k);
    pos += k;
    int kv = 0;
    const uint32_t ve = zQleIndex::Read(entry + pos, &kv);
    auto* vp = reinterpret_cast<uint8_t*>(chars_) + ve;
    int kl = 0;
    const uint32_t oldLen = zQleIndex::Read(vp, &kl);
    // Example: an old 10-byte value replaced by 4 bytes is written over the old entry, its tail
    // zeroed first.
    if (oldLen >= static_cast<uint32_t>(valueLength)) {
      zeroEntry(ve);
      const int k2 = zQleIndex::Store(vp, static_cast<uint32_t>(valueLength));
      if (valueLength > 0) std::memcpy(vp + k2, value, static_cast<size_t>(valueLength));
      vp[k2 + valueLength] = 0;
      return status_ = kZQOk;
    }
    const int32_t fresh = saveText(value, valueLength);
    if (fresh < 0) return status_;
    // A new entry offset can need a wider index: one below 240 takes 1 byte, one of 240 or more
    // takes 3.
    const int kn = zQleIndex::Size(static_cast<uint32_t>(fresh));
    if (kn == kv) {
      zeroEntry(ve);
      zQleIndex::Store(entry + pos, static_cast<uint32_t>(fresh));
      return status_ = kZQOk;
    }
    // The wider index needs a rebuilt buffer.
    const int total = r->attrs[0];
    const int grown = total + (kn - kv);
    if (grown > kMaxAttrBuffer) return fail(kZQSizeLimit);
    auto* buf = static_cast<uint8_t*>(zQleMemAlloc(static_cast<unsigned>(grown) + 1));
    if (buf == nullptr) return fail(kZQOutOfMemory);
    // at is the value index's offset in the buffer: the bytes before it are copied, then the new
    // index, then the rest up to the terminator, which goes at the new end. Total 12 with a 1-byte
    // index becoming 3 gives grown 14.
    const int at = static_cast<int>(entry - r->attrs) + pos;
    std::memcpy(buf, r->attrs, static_cast<size_t>(at));
    zQleIndex::Store(buf + at, static_cast<uint32_t>(fresh));
    std::memcpy(buf + at + kn, r->attrs + at + kv, static_cast<size_t>(total - at - kv));
    buf[0] = static_cast<uint8_t>(grown);
    buf[grown] = 0;
    zeroEntry(ve);
    zQleMemFree(r->attrs);
    r->attrs = buf;
    return status_ = kZQOk;
  }
  // Entered with the cut length n, matching what the loop above compared.
  const int32_t nameOff = enterName(false, name, n);
  if (nameOff < 0) return status_;
  if (nameOff > kZQMaxNameOffset) return fail(kZQAttrTableFull);
  const int32_t fresh = saveText(value, valueLength);
  if (fresh < 0) return status_;
  const AttrPair pair{nameOff, fresh};
  const int add = blockSize(&pair, 1);
  // A missing buffer counts as just its length byte, so the first entry lands at byte 1.
  const int total = r->attrs != nullptr ? r->attrs[0] : 1;
  auto* buf = static_cast<uint8_t*>(zQleMemAlloc(static_cast<unsigned>(total + add) + 1));
  if (buf == nullptr) return fail(kZQOutOfMemory);
  if (r->attrs != nullptr) std::memcpy(buf, r->attrs, static_cast<size_t>(total));
  // An appended entry gets kAttrHead without a count byte, even after existing entries;
  // GetNextAttr walks entries by their kind byte.
  writeBlock(buf + total, &pair, 1);
  buf[0] = static_cast<uint8_t>(total + add);
  buf[total + add] = 0;
  zQleMemFree(r->attrs);
  r->attrs = buf;
  return status_ = kZQOk;
}

// Removes every attribute named name (exact, NUL-terminated match) by rebuilding the buffer from
// the others. A missing name or buffer changes nothing and returns kZQOk. Removing the last
// attribute leaves no buffer.
zQResult zQleDoc::RemoveAttribute(zQleNode* node, const char* name) {
  if (!writableOk()) return status_;
  if (name == nullptr) return status_ = kZQOk;
  if (!isElement(node)) return fail(kZQWrongNodeKind);
  zQleNODE* r = Rec(node);
  if (r->attrs == nullptr) return status_ = kZQOk;
  // The other attributes are written again as one block over their stored names and values;
  // the block never grows, so removing always fits.
  AttrPair pairs[kZQMaxAttrs];
  int count = 0;
  bool found = false;
  for (zQleNode* a = GetFirstAttr(node); a != nullptr; a = GetNextAttr(a)) {
    if (std::strcmp(GetAttrName(a), name) == 0) {
      found = true;
      continue;
    }
    // Limited by the local array's size, kZQMaxAttrs.
    if (count == kZQMaxAttrs) return fail(kZQTooManyAttrs);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(a);
    int pos = AttrNamePos(p), k = 0;
    pairs[count].name = static_cast<int32_t>(zQleIndex::Read(p + pos, &k));
    pos += k;
    pairs[count].value = static_cast<int32_t>(zQleIndex::Read(p + pos, &k));
    ++count;
  }
  if (!found) return status_ = kZQOk;
  uint8_t* buffer = nullptr;
  // A failed rebuild leaves the old buffer in place.
  if (buildAttrBuffer(pairs, count, &buffer) != kZQOk) return status_;
  zQleMemFree(r->attrs);
  r->attrs = buffer;
  return status_ = kZQOk;
}

// Drops all attributes of a writable element; their values stay in the character table.
zQResult zQleDoc::RemoveAttribute(zQleNode* node) {
  if (!writableOk()) return status_;
  if (!isElement(node)) return fail(kZQWrongNodeKind);
  zQleMemFree(Rec(node)->attrs);
  Rec(node)->attrs = nullptr;
  return status_ = kZQOk;
}

// Replaces all attributes; the old buffer is freed only once the new one exists, so a failure
// keeps them. An empty list removes them all.
zQResult zQleDoc::SetAttributeList(zQleNode* node, const zQleAttrList* attrs) {
  if (!writableOk()) return status_;
  if (node == nullptr || attrs == nullptr) return fail(kZQInvalidArgument);
  if (!isElement(node)) return fail(kZQWrongNodeKind);
  AttrPair pairs[kZQMaxAttrs];
  int count = 0;
  if (collectPairs(attrs, pairs, &count) != kZQOk) return status_;
  const zQResult cut = status_;
  uint8_t* buffer = nullptr;
  if (buildAttrBuffer(pairs, count, &buffer) != kZQOk) return status_;
  zQleMemFree(Rec(node)->attrs);
  Rec(node)->attrs = buffer;
  return status_ = cut;
}

// ---- form conversion and import ----

zQleNode* zQleDoc::SetWritable() {
  // Converts the packed document to records in one pass and then frees the node buffer; tables
  // stay, and records keep their entries and name offsets. Returns the new document record, or
  // null with kZQOk when already writable. A failure keeps the packed form in use. Packed handles
  // are invalid afterwards.
  if (!readOnly_) {
    status_ = kZQOk;
    return nullptr;
  }
  if (nodes_ == nullptr) {
    fail(kZQOutOfMemory);
    return nullptr;
  }
  // Convert in document order: a stack pairs each packed node awaiting conversion with the
  // record its copy hangs from (as child when `asChild`, else as sibling).
  struct Job {
    int32_t src;
    zQleNODE* anchor;
    bool asChild;
  };
  zQleNODE* doc = newRecord(kZQFlagChildren);
  zQleStack<Job> jobs;
  bool ok = doc != nullptr;
  zQResult why = kZQOutOfMemory;
  const int32_t root = packedRoot();
  // A document without a root converts to a lone document record.
  if (ok && root != 0) ok = jobs.push({root, doc, true});
  while (ok && !jobs.empty()) {
    const Job j = jobs.pop();
    const uint8_t b = nb()[j.src];
    const int kind = b & 0x0F;
    zQleNODE* r = nullptr;
    if (kind == kZQKindElementPacked || kind == kZQKindElementWide) {
      // The 16-bit name offset carries over unchanged, as the name table stays.
      const uint32_t name = (uint32_t{nb()[j.src + 1]} << 8) | nb()[j.src + 2];
      r = newRecord((name << 8) | kZQKindElement);
      if (r != nullptr && (b & kZQFlagAttrs)) {
        // The raw block is copied: its indexes need no change, as the tables stay. Its end is
        // found by walking to the last entry and past its two indexes.
        zQleNode* first = GetFirstAttr(H(static_cast<uintptr_t>(j.src)));
        zQleNode* a = first;
        int32_t end = Off(a);
        while (a != nullptr) {
          zQleNode* next = GetNextAttr(a);
          if (next == nullptr) {
            const uint8_t* p = nb() + Off(a);
            int pos = AttrNamePos(p), k = 0;
            zQleIndex::Read(p + pos, &k);
            pos += k;
            zQleIndex::Read(p + pos, &k);
            end = Off(a) + pos + k;
          }
          a = next;
        }
        const int size = end - Off(first);
        if (size + 1 > kMaxAttrBuffer) {
          // An element without children may hold a longer block than the writable form can.
          ok = false;
          why = kZQSizeLimit;
        } else {
          r->attrs = static_cast<uint8_t*>(zQleMemAlloc(static_cast<unsigned>(size) + 2));
          if (r->attrs == nullptr) {
            ok = false;
          } else {
            r->attrs[0] = static_cast<uint8_t>(size + 1);
            std::memcpy(r->attrs + 1, nb() + Off(first), static_cast<size_t>(size));
            r->attrs[size + 1] = 0;
          }
        }
      }
    } else {
      // Texts and skipped markup keep their entries. Resolved references become texts of what
      // they stand for (their bytes, or a built-in's character); a reference to an entity that
      // is not built in stays an entity node holding its name, so that it is written back as a
      // reference and not as plain text.
      int k = 0;
      uint32_t entry = zQleIndex::Read(nb() + j.src + 1, &k);
      // A built-in reference (neither flag set) stores its built-in number as its index; it
      // becomes a one-character text from kBuiltIn, numbers past 4 giving '&'.
      if (kind == kZQKindEntity && (b & (kZQFlagChildren | kZQFlagAttrs)) == 0) {
        static constexpr char kBuiltIn[] = {'&', '"', '<', '>', '\''};
        const int32_t e = saveText(&kBuiltIn[entry < 5 ? entry : 0], 1);
        ok = e >= 0;
        entry = static_cast<uint32_t>(e);
      }
      const bool named = kind == kZQKindEntity && (b & kZQFlagChildren) != 0;
      const bool toText = kind == kZQKindEntity && !named;
      // Records keep the low five bits of the packed byte; converted references become plain text
      // records.
      r = ok ? newRecord(toText ? kZQKindText : (b & 0x1F)) : nullptr;
      if (r != nullptr) r->entry = entry;
    }
    if (r == nullptr) {
      ok = false;
      break;
    }
    // The job carries the record made for the parent or previous sibling, which this copy hangs
    // from.
    if (j.asChild)
      j.anchor->child = r;
    else
      j.anchor->sibling = r;
    const int32_t sib = packedSibling(j.src);
    // Pushed before the child, so the child is converted first, in document order.
    if (sib != 0 && !jobs.push({sib, r, false})) ok = false;
    const int32_t child = (b & kZQFlagChildren) ? packedChild(j.src) : 0;
    if (ok && child != 0 && !jobs.push({child, r, true})) ok = false;
    if (!ok) break;
  }
  if (!ok) {
    if (doc != nullptr) {
      // deleteNode does nothing while readOnly_ is set, so the flag is lowered just for the
      // cleanup.
      readOnly_ = false;
      if (doc->child != nullptr) RecurseDelete(H(doc->child));
      readOnly_ = true;
      zQleMemFree(doc);
    }
    fail(why);
    return nullptr;
  }
  // From here the records hold the whole document; the building state on open_ names packed
  // offsets, so it goes too.
  zQleMemFree(nodes_);
  nodes_ = nullptr;
  nodeCap_ = 0;
  nodeUsed_ = 0;
  open_.release();
  docRecord_ = doc;
  readOnly_ = false;
  status_ = kZQOk;
  return H(doc);
}

// Copies sourceNode and every sibling after it into this writable document, inserting the copies
// in order under parent after ref (first when ref is null). Only elements (name and attributes)
// and non-empty texts are copied; other nodes are left out with their subtrees. source may be in
// either form. Returns parent, or null with status_ set.
zQleNode* zQleDoc::ImportNode(zQleNode* parent, zQleNode* ref, const zQleDoc* source,
                              zQleNode* sourceNode) {
  if (!writableOk()) return nullptr;
  if (parent == nullptr || source == nullptr || sourceNode == nullptr) {
    fail(kZQInvalidArgument);
    return nullptr;
  }
  // Copies are made in document order. Top-level copies go after `ref` one after the other;
  // copies of descendants are appended as last children of their parent's copy.
  struct Job {
    zQleNode* src;
    zQleNode* parent;  // null: top level
  };
  zQleStack<Job> jobs;
  zQleNode* after = ref;
  bool ok = jobs.push({sourceNode, nullptr});
  while (ok && !jobs.empty()) {
    const Job j = jobs.pop();
    const int type = source->GetNodeType(j.src);
    zQleNode* copy = nullptr;
    if (type == kZQKindElementPacked || type == kZQKindElement || type == kZQKindElementWide) {
      // Attributes go through SetAttrValue one at a time, entering names and values in this
      // document's tables.
      copy = CreateElement(source->GetNodeName(j.src), nullptr, nullptr, 0);
      ok = copy != nullptr;
      for (zQleNode* a = source->GetFirstAttr(j.src); ok && a != nullptr;
           a = source->GetNextAttr(a)) {
        ok = SetAttrValue(copy, source->GetAttrName(a), source->GetAttrValue(a),
                          source->GetAttrValueLength(a)) == kZQOk;
      }
    } else if (type == kZQKindText && source->GetTextLength(j.src) > 0) {
      copy = CreateTextNode(source->GetText(j.src), source->GetTextLength(j.src));
      ok = copy != nullptr;
    }
    if (!ok) {
      if (copy != nullptr) RecurseDelete(copy);
      break;
    }
    if (copy != nullptr) {
      if (j.parent == nullptr) {
        // Top-level copies chain after one another: `after` moves to each new copy.
        ok = InsertNode(parent, after, copy) != nullptr;
        after = copy;
      } else {
        // Descendant copies come in document order, so appending each as a last child rebuilds the
        // order.
        zQleNODE* last = lastChildOf(Rec(j.parent));
        if (last == nullptr)
          Rec(j.parent)->child = Rec(copy);
        else
          last->sibling = Rec(copy);
      }
    }
    zQleNode* sib = source->GetSibling(j.src);
    if (ok && sib != nullptr) ok = jobs.push({sib, j.parent});
    zQleNode* child = copy != nullptr ? source->GetChild(j.src) : nullptr;
    if (ok && child != nullptr) ok = jobs.push({child, copy});
  }
  if (!ok) {
    // Failures that set no status of their own, such as a failed push, report kZQOutOfMemory.
    if (status_ == kZQOk) fail(kZQOutOfMemory);
    return nullptr;
  }
  status_ = kZQOk;
  return parent;
}

// Puts a copy of node from the writable source above this document's content: the copy becomes the
// root and the former root is nested inside it. A packed target merges through importPacked.
zQResult zQleDoc::ImportParent(const zQleDoc* source, zQleNode* node) {
  if (source == nullptr || node == nullptr) return fail(kZQInvalidArgument);
  if (source->readOnly_) return fail(kZQReadOnly);
  if (readOnly_) return importPacked(*source, Rec(node));
  zQleNODE* former = docRecord_->child;
  docRecord_->child = nullptr;
  // With the chain emptied, the copies become the document record's only children; on failure the
  // former chain is restored.
  if (ImportNode(H(docRecord_), nullptr, source, node) == nullptr) {
    docRecord_->child = former;
    return status_;
  }
  zQleNODE* copy = docRecord_->child;
  // Drop copied siblings of the new root: only one root element.
  if (copy->sibling != nullptr) {
    RecurseDelete(H(copy->sibling));
    copy->sibling = nullptr;
  }
  if (former != nullptr) {
    // The former root goes first under the innermost last element: the last child of the copy's
    // last child, or the copy's last child, or the copy itself (never under a text).
    zQleNODE* target = copy;
    zQleNODE* last = lastChildOf(copy);
    if (last != nullptr && isElement(H(last))) {
      target = last;
      zQleNODE* inner = lastChildOf(last);
      if (inner != nullptr && isElement(H(inner))) target = inner;
    }
    // Example: copying a(b(c)) over a former root r puts r first under c.
    former->sibling = target->child;
    target->child = former;
  }
  return status_ = kZQOk;
}

// ---- merging into the packed form ----

// Growable scratch bytes: the merged tree is packed here first, so that nothing in the document
// changes before every allocation has succeeded.
struct zQleDoc::PackBuffer {
  // size counts bytes written, cap the allocation.
  uint8_t* bytes = nullptr;
  uint32_t size = 0;
  uint32_t cap = 0;

  PackBuffer() = default;
  PackBuffer(const PackBuffer&) = delete;
  PackBuffer& operator=(const PackBuffer&) = delete;
  // Frees the scratch bytes on every return from importPacked.
  ~PackBuffer() { zQleMemFree(bytes); }

  // Room for n more bytes at `size`; null when it cannot be had.
  uint8_t* reserve(uint32_t n) {
    // Doubles the capacity, to at least 256 bytes and at least what is needed, capped at
    // INT32_MAX. Does not advance size, and a pointer from it is only valid until the next
    // reserve, which may move the bytes.
    const uint64_t need = uint64_t{size} + n;
    if (need > cap) {
      if (need > INT32_MAX) return nullptr;
      uint64_t grown = cap < 256 ? 256 : uint64_t{cap} * 2;
      if (grown < need) grown = need;
      if (grown > INT32_MAX) grown = need;
      auto* fresh = static_cast<uint8_t*>(zQleMemAlloc(static_cast<unsigned>(grown)));
      if (fresh == nullptr) return nullptr;
      if (size > 0) std::memcpy(fresh, bytes, size);
      zQleMemFree(bytes);
      bytes = fresh;
      cap = static_cast<uint32_t>(grown);
    }
    return bytes + size;
  }
};

// Packs the writable subtree under top, without top's siblings, into out, adding shift to every
// name, attribute name and text index, since the source tables go after this document's. Elements
// are always written with the packed element kind. *last gets the offset of the last node written,
// where importPacked hangs the former root.
zQResult zQleDoc::serialize(const zQleNODE* top, const TableShift& shift, PackBuffer* out,
                            int32_t* last) {
  // Pre-order with pending siblings pushed below first children. An element's sibling distance
  // is only known when its sibling is reached: the sibling's job carries the element's position.
  struct Job {
    const zQleNODE* node;
    int32_t prevElement;  // -1: none
  };
  // An attribute entry grows at most from 3 to 9 bytes; the buffer holds at most 254.
  constexpr uint32_t kMaxPackedBlock = 3 * kMaxAttrBuffer + 2;
  zQleStack<Job> jobs;
  if (!jobs.push({top, -1})) return fail(kZQOutOfMemory);
  while (!jobs.empty()) {
    const Job j = jobs.pop();
    const zQleNODE* r = j.node;
    const auto at = static_cast<int32_t>(out->size);
    // The previous sibling element's distance is patched now that this node's offset is known: an
    // element at 10 and this node at 60 give 47.
    if (j.prevElement >= 0) {
      PutBe32(out->bytes + j.prevElement + kSiblingBase,
              static_cast<uint32_t>(at - j.prevElement - kSiblingBase));
    }
    const bool hasSibling = r != top && r->sibling != nullptr;
    const bool element = (r->header & 0x0F) == kZQKindElement;
    if (element) {
      const uint64_t name = uint64_t{r->header >> 8} + shift.elem;
      if (name > static_cast<uint64_t>(kZQMaxNameOffset)) return fail(kZQElementTableFull);
      // Taken after reserve, which may move the bytes.
      uint8_t* p = out->reserve(kElementHead + 1 + kMaxPackedBlock);
      if (p == nullptr) return fail(kZQOutOfMemory);
      p[0] = static_cast<uint8_t>(kZQKindElementPacked | (hasSibling ? kZQFlagSibling : 0));
      p[1] = static_cast<uint8_t>(name >> 8);
      p[2] = static_cast<uint8_t>(name);
      PutBe32(p + kSiblingBase, 0);
      // With children, the child distance byte sits between head and attribute block.
      int pos = kElementHead + (r->child != nullptr ? 1 : 0);
      const int blockStart = pos;
      if (r->attrs != nullptr) {
        // The same entries, their name and value indexes shifted (and possibly wider).
        const uint8_t* a = r->attrs + 1;
        const uint8_t* end = r->attrs + r->attrs[0];
        while (a < end && (a[0] & 0x0F) == kZQKindAttr) {
          int i = AttrNamePos(a), k = 0;
          // Head and count bytes are copied unchanged.
          for (int h = 0; h < i; ++h) p[pos++] = a[h];
          const uint64_t an = uint64_t{zQleIndex::Read(a + i, &k)} + shift.attr;
          if (an > static_cast<uint64_t>(kZQMaxNameOffset)) return fail(kZQAttrTableFull);
          i += k;
          const uint64_t av = uint64_t{zQleIndex::Read(a + i, &k)} + shift.chars;
          i += k;
          pos += zQleIndex::Store(p + pos, static_cast<uint32_t>(an));
          pos += zQleIndex::Store(p + pos, static_cast<uint32_t>(av));
          a += i;
        }
        p[0] |= kZQFlagAttrs;
      }
      if (r->child != nullptr) {
        // Counted from the distance byte: an 11-byte block gives 12, so the first child, packed
        // next, starts right after the block.
        const int distance = 1 + pos - blockStart;
        if (distance > kMaxChildDistance) return fail(kZQSizeLimit);
        p[0] |= kZQFlagChildren;
        p[kElementHead] = static_cast<uint8_t>(distance);
      }
      out->size += static_cast<uint32_t>(pos);
    } else {
      // Texts, skipped markup and prolog nodes: [kind][entry], a filler before a sibling.
      uint8_t* p = out->reserve(1 + 4 + 1);
      if (p == nullptr) return fail(kZQOutOfMemory);
      const uint32_t entry = r->entry != 0 ? r->entry + shift.chars : 0;
      // The sibling flag is set below only when the node has a sibling, and never for top.
      p[0] = static_cast<uint8_t>((r->header & 0xFF) & ~uint32_t{kZQFlagSibling});
      int pos = 1 + zQleIndex::Store(p + 1, entry);
      if (hasSibling) {
        p[0] |= kZQFlagSibling;
        p[pos++] = kFiller;
      }
      out->size += static_cast<uint32_t>(pos);
    }
    *last = at;
    // The sibling's job carries this element's offset for the patch above; text-like nodes already
    // placed their filler.
    if (hasSibling && !jobs.push({r->sibling, element ? at : -1})) return fail(kZQOutOfMemory);
    if (element && r->child != nullptr && !jobs.push({r->child, -1})) {
      return fail(kZQOutOfMemory);
    }
  }
  return kZQOk;
}

zQResult zQleDoc::UpdateTables(const zQleDoc& source) {
  // Every buffer is grown before any is written, so a failure changes no content. The source's
  // tables are appended whole (their unused byte 0 included): its offsets grow by this
  // document's used sizes.
  if (grow(&chars_, &charCap_, charUsed_, static_cast<uint32_t>(source.charUsed_), 10) != kZQOk ||
      grow(&elemNames_, &elemCap_, elemUsed_, static_cast<uint32_t>(source.elemUsed_), 5) !=
          kZQOk ||
      grow(&attrNames_, &attrCap_, attrUsed_, static_cast<uint32_t>(source.attrUsed_), 5) !=
          kZQOk) {
    return status_;
  }
  auto append = [](char* buffer, int32_t* used, const char* from, int32_t n) {
    std::memcpy(buffer + *used, from, static_cast<size_t>(n));
    *used += n;
  };
  append(chars_, &charUsed_, source.chars_, source.charUsed_);
  append(elemNames_, &elemUsed_, source.elemNames_, source.elemUsed_);
  append(attrNames_, &attrUsed_, source.attrNames_, source.attrUsed_);
  return kZQOk;
}

// Merges the writable subtree top into this packed document: top is packed with offsets shifted
// into this document's tables, the former root and everything after it move past the packed tree,
// and the source tables are appended. The former root goes under the packed tree's last node, as
// children of a childless element, else as its next siblings. Failures return before node bytes or
// tables change.
zQResult zQleDoc::importPacked(const zQleDoc& source, const zQleNODE* top) {
  // Only an element can stand as the outer part around the former root.
  if ((top->header & 0x0F) != kZQKindElement) return fail(kZQWrongNodeKind);
  // An empty document without buffers gets them; a failure later takes them away again.
  const bool fresh = nodes_ == nullptr;
  if (fresh && init() != kZQOk) return status_;
  auto undo = [&](zQResult why) {
    if (fresh) Destroy();
    return status_ = why;
  };
  // Attributes still waiting for their element are written first (room made beforehand, so
  // that writing them cannot fail).
  if (pendingNode_ != 0) {
    if (growNodes(static_cast<uint32_t>(blockSize(pending_, pendingCount_)) + 1) != kZQOk) {
      return undo(status_);
    }
    flushPending(false);
  }
  // The whole source table is appended, so both must fit together under kZQMaxCharTable.
  if (int64_t{charUsed_} + source.charUsed_ + 5 > kZQMaxCharTable) return undo(kZQSizeLimit);
  const TableShift shift{static_cast<uint32_t>(elemUsed_), static_cast<uint32_t>(attrUsed_),
                         static_cast<uint32_t>(charUsed_)};
  PackBuffer packed;
  int32_t last = 0;
  if (serialize(top, shift, &packed, &last) != kZQOk) return undo(status_);
  // This document's prolog nodes stay in front; its former root follows the packed tree.
  const int32_t former = packedRoot();
  // The packed tree goes in at the former root's offset, pushing it and all after it along.
  if (former != 0) {
    uint8_t* p = packed.bytes + last;
    const int kind = p[0] & 0x0F;
    if (kind == kZQKindElementPacked) {
      // The last node is an element without children: it takes the former nodes as children,
      // its child distance skipping its attribute block.
      const auto block = static_cast<int32_t>(packed.size) - last - kElementHead;
      // block counts the attribute bytes after the head: a 20-byte block gives distance 21,
      // putting the former root right after the block.
      if (1 + block > kMaxChildDistance) return undo(fail(kZQSizeLimit));
      if (packed.reserve(1) == nullptr) return undo(fail(kZQOutOfMemory));
      p = packed.bytes + last;
      std::memmove(p + kElementHead + 1, p + kElementHead, static_cast<size_t>(block));
      p[kElementHead] = static_cast<uint8_t>(1 + block);
      p[0] |= kZQFlagChildren;
    } else {
      if (packed.reserve(1) == nullptr) return undo(fail(kZQOutOfMemory));
      p = packed.bytes + last;
      p[0] |= kZQFlagSibling;
      // The filler makes packedSibling land on the former root right after it.
      packed.bytes[packed.size] = kFiller;
    }
    ++packed.size;
  }
  // Both growths run before any byte moves; either failing leaves the document as it was, a fresh
  // one destroyed.
  if (growNodes(packed.size) != kZQOk) return undo(status_);
  if (UpdateTables(source) != kZQOk) return undo(status_);
  // Nothing below can fail.
  const int32_t at = former != 0 ? former : nodeUsed_;
  // Distances inside the moved nodes are relative, so they stay correct after the move.
  std::memmove(nb() + at + packed.size, nb() + at, static_cast<size_t>(nodeUsed_ - at));
  std::memcpy(nb() + at, packed.bytes, packed.size);
  nodeUsed_ += static_cast<int32_t>(packed.size);
  // The building state names offsets that have moved: appending after a merge is refused.
  open_.clear();
  pendingNode_ = 0;
  pendingCount_ = 0;
  return status_ = kZQOk;
}

// ---- appending in document order ----

zQResult zQleDoc::pushOpen(int32_t node) {
  // Each open parent is kept with its last appended child (0 for none), which packedAttach uses to
  // link the next child.
  return open_.push({node, 0}) ? kZQOk : fail(kZQOutOfMemory);
}

// Writes the pending attributes right after their element's 7-byte head, so nothing may have been
// appended since addElement. With withChildren, a distance byte of size + 1 comes first and the
// children flag is set: an 11-byte block is written as 12 then the block. Pending state is cleared
// even when writing fails.
zQResult zQleDoc::flushPending(bool withChildren) {
  const int32_t el = pendingNode_;
  const int count = pendingCount_;
  pendingNode_ = 0;
  pendingCount_ = 0;
  const int size = count > 0 ? blockSize(pending_, count) : 0;
  // The one-byte distance cannot reach past a block over 238 bytes.
  if (withChildren && size + 1 > kMaxChildDistance) return fail(kZQSizeLimit);
  if (growNodes(static_cast<uint32_t>(size) + 1) != kZQOk) return status_;
  uint8_t* p = nb() + nodeUsed_;
  if (withChildren) {
    *p++ = static_cast<uint8_t>(size + 1);
    nb()[el] |= kZQFlagChildren;
  }
  if (count > 0) {
    writeBlock(p, pending_, count);
    nb()[el] |= kZQFlagAttrs;
  }
  nodeUsed_ += size + (withChildren ? 1 : 0);
  return kZQOk;
}

// Prepares the buffer for a new child of parent and sets *at to where it goes. Open elements above
// parent are closed, their pending attributes written without children. parent must still be open,
// else kZQNodeNotFound, so appending follows document order. A first child writes the parent's
// distance; later ones make the previous child point here.
zQResult zQleDoc::packedAttach(int32_t parent, int32_t* at) {
  while (!open_.empty() && open_.top().node != parent) {
    if (open_.top().node == pendingNode_ && flushPending(false) != kZQOk) return status_;
    open_.pop();
  }
  if (open_.empty()) return fail(kZQNodeNotFound);
  OpenParent& top = open_.top();
  if (top.lastChild == 0) {
    if (parent == pendingNode_) {
      if (flushPending(true) != kZQOk) return status_;
    } else if (nb()[parent] != kZQFlagChildren) {
      // The document node needs no distance byte, packedRoot finding its children; other parents
      // get the children flag and a distance of 1.
      if (growNodes(1) != kZQOk) return status_;
      nb()[parent] |= kZQFlagChildren;
      nb()[nodeUsed_++] = 1;
    }
  } else {
    const int32_t last = top.lastChild;
    const int kind = nb()[last] & 0x0F;
    nb()[last] |= kZQFlagSibling;
    if (kind == kZQKindElementPacked || kind == kZQKindElementWide) {
      // Example: a previous element at 40 and the new node at 95 give 52, which packedSibling
      // turns back into 40 + 3 + 52 = 95.
      PutBe32(nb() + last + kSiblingBase, static_cast<uint32_t>(nodeUsed_ - last - kSiblingBase));
    } else {
      if (growNodes(1) != kZQOk) return status_;
      // A text-like previous child gets the filler; its sibling is the byte after it.
      nb()[nodeUsed_++] = kFiller;
    }
  }
  *at = nodeUsed_;
  return kZQOk;
}

// Appends an element as the parent's last child in the packed form, returning its offset as
// handle. Its attributes wait in pending_ until the next node, or updateAttribute, shows whether a
// child distance byte must precede them. status_ ends as kZQSizeLimit when a name was cut.
zQleNode* zQleDoc::addElement(zQleNode* parent, const char* name, int length, zQleAttrList* attrs) {
  if (!readOnly_) {
    // The writable form appends through AddElementChild (the name must be terminated there).
    return AddElementChild(parent, name, attrs, nullptr, 0);
  }
  if (nodes_ == nullptr || parent == nullptr || name == nullptr || length < 0) {
    fail(kZQInvalidArgument);
    return nullptr;
  }
  // The parent takes its child first: its own pending attributes are written with the child
  // distance before this element's attributes become the pending ones.
  int32_t at = 0;
  if (packedAttach(Off(parent), &at) != kZQOk) return nullptr;
  zQResult cut = kZQOk;
  const int32_t off = enterElementName(name, length, &cut);
  if (off < 0) return nullptr;
  int count = 0;
  // pending_ is shared: packedAttach above already wrote the parent's pending attributes before
  // these overwrite them.
  if (collectPairs(attrs, pending_, &count) != kZQOk) return nullptr;
  if (status_ == kZQSizeLimit) cut = kZQSizeLimit;
  if (growNodes(kElementHead) != kZQOk) return nullptr;
  uint8_t* p = nb() + at;
  p[0] = kZQKindElementPacked;
  p[1] = static_cast<uint8_t>(off >> 8);
  p[2] = static_cast<uint8_t>(off);
  PutBe32(p + kSiblingBase, 0);
  nodeUsed_ = at + kElementHead;
  open_.top().lastChild = at;
  if (pushOpen(at) != kZQOk) return nullptr;
  pendingNode_ = at;
  pendingCount_ = count;
  status_ = cut;
  return H(static_cast<uintptr_t>(at));
}

// Writes the newest element's pending attributes, with no child distance.
zQResult zQleDoc::updateAttribute() {
  if (!readOnly_ || pendingNode_ == 0) return kZQOk;
  return flushPending(false);
}

// Appends a [kind][index] node holding a saved text, empty when length is 0 or less. Writable
// form: a record appended as the parent's last child. Packed form: with a parent it attaches like
// addElement's elements; with none it goes at the buffer's end as a top-level node, such as prolog
// markup.
zQleNode* zQleDoc::addSkippedNode(zQleNode* parent, uint8_t kindByte, const char* text,
                                  int length) {
  if (text == nullptr && length > 0) {
    fail(kZQInvalidArgument);
    return nullptr;
  }
  // Saved before the form is checked, so a later failure leaves the entry in the table.
  const int32_t entry = saveText(text, length < 0 ? 0 : length);
  if (entry < 0) return nullptr;
  if (!readOnly_) {
    if (parent == nullptr) {
      fail(kZQInvalidArgument);
      return nullptr;
    }
    zQleNODE* r = newRecord(kindByte);
    if (r == nullptr) {
      fail(kZQOutOfMemory);
      return nullptr;
    }
    r->entry = static_cast<uint32_t>(entry);
    zQleNODE* last = lastChildOf(Rec(parent));
    if (last == nullptr)
      Rec(parent)->child = r;
    else
      last->sibling = r;
    status_ = kZQOk;
    return H(r);
  }
  if (nodes_ == nullptr) {
    fail(kZQInvalidArgument);
    return nullptr;
  }
  int32_t at = nodeUsed_;
  if (parent != nullptr) {
    // Another element's pending attributes must be written before anything follows its head.
    if (pendingNode_ != 0 && pendingNode_ != Off(parent) && flushPending(false) != kZQOk) {
      return nullptr;
    }
    if (packedAttach(Off(parent), &at) != kZQOk) return nullptr;
    open_.top().lastChild = at;
  } else if (pendingNode_ != 0 && flushPending(false) != kZQOk) {
    return nullptr;
  }
  if (growNodes(5) != kZQOk) return nullptr;
  nb()[at] = kindByte;
  // No filler yet: packedAttach adds one when a sibling follows.
  nodeUsed_ = at + 1 + zQleIndex::Store(nb() + at + 1, static_cast<uint32_t>(entry));
  status_ = kZQOk;
  return H(static_cast<uintptr_t>(at));
}

zQleNode* zQleDoc::addTextNode(zQleNode* parent, const char* text, int length) {
  if (parent == nullptr) {
    fail(kZQInvalidArgument);
    return nullptr;
  }
  return addSkippedNode(parent, kZQKindText, text, length);
}

// flag is ORed into the kind byte: the children flag marks a named reference, the attributes flag
// a character reference, as EntityKind reads them.
zQleNode* zQleDoc::addEntityNode(zQleNode* parent, uint8_t flag, const char* text, int length) {
  if (parent == nullptr) {
    fail(kZQInvalidArgument);
    return nullptr;
  }
  return addSkippedNode(parent, static_cast<uint8_t>(kZQKindEntity | flag), text, length);
}

// Adds text to a node's entry. When that entry is the table's last, it is extended in place: an
// entry at 100 with a 1-byte prefix and 10 bytes ends at 112, so it is extended when charUsed_ is
// 112. Otherwise, in the writable form, old text plus addition become a new entry and the old one
// is zeroed.
zQResult zQleDoc::appendText(zQleNode* node, const char* text, int length) {
  if (node == nullptr || text == nullptr) return fail(kZQInvalidArgument);
  if (length <= 0) return kZQOk;
  const uint8_t* p = GetTextPtr(node);
  // A node without an entry cannot be extended.
  if (p == nullptr) return fail(kZQWrongNodeKind);
  const int32_t entry = static_cast<int32_t>(p - reinterpret_cast<const uint8_t*>(chars_));
  int k = 0;
  const uint32_t old = zQleIndex::Read(p, &k);
  if (entry + k + static_cast<int32_t>(old) + 1 == charUsed_)
    return appendEntry(entry, text, length);
  // Not the last entry: the joined text becomes a new entry (only the writable form gets here,
  // the builder always extends the entry it has just written).
  if (readOnly_) return fail(kZQNotSupported);
  const int32_t fresh = saveText(reinterpret_cast<const char*>(p + k), static_cast<int>(old));
  if (fresh < 0) return status_;
  if (appendEntry(fresh, text, length) != kZQOk) return status_;
  zeroEntry(static_cast<uint32_t>(entry));
  Rec(node)->entry = static_cast<uint32_t>(fresh);
  return status_ = kZQOk;
}

// Removes up to n bytes from the end of a node's text in place; an n past the length empties it.
void zQleDoc::trimText(zQleNode* node, int n) {
  auto* p = const_cast<uint8_t*>(GetTextPtr(node));
  if (p == nullptr || n <= 0) return;
  int k = 0;
  const uint32_t len = zQleIndex::Read(p, &k);
  const uint32_t cut = static_cast<uint32_t>(n) < len ? static_cast<uint32_t>(n) : len;
  const uint32_t kept = len - cut;
  // The prefix keeps its width; readers take any width.
  if (k == 1) {
    p[0] = static_cast<uint8_t>(kept);
  } else if (k == 3) {
    p[1] = static_cast<uint8_t>(kept >> 8);
    p[2] = static_cast<uint8_t>(kept);
  } else {
    p[1] = static_cast<uint8_t>(kept >> 16);
    p[2] = static_cast<uint8_t>(kept >> 8);
    p[3] = static_cast<uint8_t>(kept);
  }
  // Zeroing the cut bytes also puts the NUL right after the kept text.
  std::memset(p + k + kept, 0, cut);
}
