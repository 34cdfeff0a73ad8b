// Document store of the zQle XML core.
//
// A document lives in one of two forms:
// - packed (read-only): every node is a run of bytes in one node buffer and a node handle is its
//   byte offset in that buffer; the XML-to-document builder produces this form in document order;
// - writable: every node is a zQleNODE record linked to its first child and next sibling and a
//   node handle is the record's address; edits work only in this form.
// Both forms share three string stores: the element-name table and the attribute-name table (each
// distinct name once, found through a 211-bucket hash index) and the character table (every text,
// attribute value and skipped-markup text, one entry each).
//
// Handles of both forms travel as the opaque zQleNode*; attribute handles likewise (an offset into
// the node buffer, or an address inside an element's attribute buffer).
//
// Threads: none; one thread at a time per document (the core allocator is process-wide).
#pragma once

#include <cstdint>

#include "xml/core/zqle_attr.h"
#include "xml/core/zqle_mem.h"
#include "xml/core/zqle_result.h"

struct zQleNode;  // opaque node or attribute handle

// Kinds (low 4 bits of the kind byte) and flags.
enum zQleNodeKind : int32_t {
  kZQKindDocument = 0,
  kZQKindAttr = 1,
  kZQKindEntity = 2,
  kZQKindElementPacked = 4,
  kZQKindElement = 5,
  kZQKindElementWide = 6,
  kZQKindSkipped = 7,  // CDATA text (byte 0x07) or processing instruction (0x17)
  kZQKindText = 8,
  kZQKindProlog = 15,  // document type declaration (0x0F) or comment (0x1F)
};
constexpr uint8_t kZQFlagChildren = 0x10;
constexpr uint8_t kZQFlagSibling = 0x20;
constexpr uint8_t kZQFlagAttrs = 0x40;
constexpr uint8_t kZQKindByteCdata = 0x07;
constexpr uint8_t kZQKindBytePI = 0x17;
constexpr uint8_t kZQKindByteDoctype = 0x0F;
constexpr uint8_t kZQKindByteComment = 0x1F;
constexpr int32_t kZQTypePI = 23;       // GetNodeType of a processing instruction
constexpr int32_t kZQTypeComment = 31;  // GetNodeType of a comment

// Entity types of GetEntityType beyond the built-in kinds 0 to 4.
constexpr int32_t kZQEntityNamed = 5;
constexpr int32_t kZQEntityCharRef = 6;

// Limits.
constexpr int kZQMaxElementName = 1024;
constexpr int kZQMaxAttrName = 128;
constexpr int kZQMaxAttrs = 128;
constexpr int32_t kZQMaxNameOffset = 0xFFFE;
constexpr int32_t kZQMaxCharTable = 0xFFFFFF;

// Variable-length index: 1 byte up to 239, 240 + 2 bytes up to 0xFFFF, 241 + 3 bytes above.
namespace zQleIndex {
int Size(uint32_t value);
int Store(uint8_t* out, uint32_t value);  // returns the bytes written
uint32_t Read(const uint8_t* in, int* size);
}  // namespace zQleIndex

// Growable stack of plain records over the core allocator; the document walks keep their pending
// nodes here, so deep documents cost heap, not call stack.
template <class T>
class zQleStack {
 public:
  zQleStack() = default;
  zQleStack(const zQleStack&) = delete;
  zQleStack& operator=(const zQleStack&) = delete;
  ~zQleStack() { zQleMemFree(items_); }
  bool push(const T& item) {
    if (count_ == cap_) {
      const int cap = cap_ == 0 ? 32 : cap_ * 2;
      auto* fresh = static_cast<T*>(zQleMemAlloc(static_cast<unsigned>(cap) * sizeof(T)));
      if (fresh == nullptr) return false;
      for (int i = 0; i < count_; ++i) fresh[i] = items_[i];
      zQleMemFree(items_);
      items_ = fresh;
      cap_ = cap;
    }
    items_[count_++] = item;
    return true;
  }
  T pop() { return items_[--count_]; }
  T& top() { return items_[count_ - 1]; }
  bool empty() const { return count_ == 0; }
  int size() const { return count_; }
  void clear() { count_ = 0; }
  void release() {
    zQleMemFree(items_);
    items_ = nullptr;
    count_ = cap_ = 0;
  }

 private:
  T* items_ = nullptr;
  int count_ = 0;
  int cap_ = 0;
};

// A node of the writable form. Element headers hold the name offset in their upper 24 bits.
struct zQleNODE {
  uint32_t header;
  uint32_t entry;  // texts and skipped markup: their character-table entry
  uint8_t* attrs;  // elements: [total length][attribute block][NUL], or null
  zQleNODE* child;
  zQleNODE* sibling;
};

// Name table: a 211-bucket hash index over a name buffer of [length byte][bytes][NUL] entries.
// Records keep each name's full length, so names longer than 255 bytes compare correctly.
class zQleNameTable {
 public:
  static constexpr int kBuckets = 211;
  struct Record {
    int32_t offset;
    int32_t length;
    Record* next;
  };

  void Initialize();
  void Destroy();
  static uint32_t Hash(const char* name, int n);
  // Offset of the entry holding exactly these n bytes; otherwise appends one at *size (the caller
  // has made room for n + 2 bytes) and returns its offset. -1 when no record can be had.
  int32_t lookNins(const char* name, int n, char* buffer, int32_t* size);

 private:
  Record* buckets_[kBuckets];
};

class zQleDoc;

// A list of node handles of one document.
class zQleNodeList {
 public:
  struct Entry {
    zQleNode* node;
    Entry* next;
    Entry* prev;
  };

  zQResult Initialize(zQleDoc* doc);
  zQResult Initialize();                           // not supported
  zQResult Initialize(const zQleNodeList& other);  // not supported
  Entry* InsertFirst(zQleNode* node);
  Entry* InsertLast(zQleNode* node);
  zQleNode* Item(int index) const;
  void RemoveItem(zQleNode* node);
  zQleNode* FindItem(const char* name) const;
  zQleNode* FindItem(zQleNode* node) const;
  int Count() const { return count_; }
  zQleDoc* Document() const { return doc_; }
  void SetDocument(zQleDoc* doc) { doc_ = doc; }
  void clear();
  void Destroy();

 private:
  Entry* insert(zQleNode* node, bool front);

  zQleDoc* doc_ = nullptr;
  Entry* first_ = nullptr;
  Entry* last_ = nullptr;
  int32_t count_ = 0;
  uint8_t flag_ = 0;
};

// A view of a prolog node of the packed form.
struct zQleMetaNode {
  const zQleDoc* doc;
  zQleNode* node;
  int GetNodeType() const;
  zQleNode* GetNextNode() const;
};

class zQleDoc {
 public:
  static constexpr uint32_t kNodeCapacity = 5240;
  static constexpr uint32_t kCharCapacity = 5240;
  static constexpr uint32_t kNameCapacity = 2024;

  zQleDoc() { zQInit(); }
  zQleDoc(const zQleDoc&) = delete;
  zQleDoc& operator=(const zQleDoc&) = delete;

  void zQInit();
  // Empty document; `writable` creates the document record and the tables.
  zQResult Initialize(bool writable);
  zQResult Initialize(const zQleDoc& other);  // not supported
  // Packed form: a node buffer holding the document node, and the tables.
  zQResult init();
  zQleNode* createDocument();
  // Makes room in the node buffer and the character table ahead of building from `textLength`
  // bytes of XML text, so that a large document is not copied again and again while it grows.
  // Only a hint: room that cannot be had is not taken, and nothing fails.
  void reserveFor(uint32_t textLength);
  void Destroy();

  bool IsReadOnly() const { return readOnly_; }
  zQResult Status() const { return status_; }
  void SetStatus(zQResult status) { status_ = status; }
  void* Owner() const { return owner_; }
  void SetOwner(void* owner) { owner_ = owner; }

  // Navigation (both forms).
  zQleNode* GetDocRoot() const;
  zQleNode* GetRoot() const;
  zQleNode* GetChild(zQleNode* node) const;
  zQleNode* GetSibling(zQleNode* node) const;
  zQleNode* GetParent(zQleNode* node);
  zQleNode* GetLastChild(zQleNode* node) const;
  bool HasChildNodes(zQleNode* node) const;
  zQleNodeList* GetChildNodes(zQleNode* node);
  zQleNodeList* GetElementsByTagName(zQleNode* node, const char* name);
  zQResult GetElementsByTagName2(zQleNode* node, const char* name, int n, zQleNodeList** out);

  // Node contents.
  int GetNodeType(zQleNode* node) const;
  const char* GetNodeName(zQleNode* node) const;
  const char* GetText(zQleNode* node) const;
  const uint8_t* GetTextPtr(zQleNode* node) const;
  const char* GetSkippedText(zQleNode* node) const;
  const uint8_t* GetSkippedTextPtr(zQleNode* node) const;
  // Length of the text a node's character-table entry holds (texts, skipped markup).
  int GetTextLength(zQleNode* node) const;
  zQleMetaNode* GetXMLMeta(zQleMetaNode* out) const;
  int GetEntityType(zQleNode* node);
  // The text of an entity node: the name of an entity that is not built in, or the UTF-8 bytes of
  // a character reference (its length by GetTextLength). Named entities are kept as entity nodes
  // in the writable form too, so that they are written back as references.
  const char* GetEntity(zQleNode* node) const;
  // kZQEntityNamed, kZQEntityCharRef, a built-in kind 0 to 4, or -1 for another node.
  int EntityKind(zQleNode* node) const;
  uint8_t KindByte(zQleNode* node) const { return kindByte(node); }
  // The prolog or skipped node that follows a prolog node of the packed form, or null.
  zQleNode* NextPrologNode(zQleNode* node) const;
  int32_t GetStructSize() const { return nodeUsed_; }
  int32_t GetCharTableSize() const { return charUsed_; }
  int32_t GetElementTableSize() const { return elemUsed_; }
  int32_t GetAttrTableSize() const { return attrUsed_; }
  // The sum of the four used sizes, from which writers size their first buffer.
  uint32_t GetTotalSize() const;

  // Attributes (both forms).
  bool HasAttributes(zQleNode* node) const;
  zQleNode* GetFirstAttr(zQleNode* node) const;
  zQleNode* GetNextAttr(zQleNode* attr) const;
  const char* GetAttrName(zQleNode* attr) const;
  const char* GetAttrValue(zQleNode* attr) const;
  const uint8_t* GetAttrValuePtr(zQleNode* attr) const;
  int GetAttrValueLength(zQleNode* attr) const;
  const char* GetAttribute(zQleNode* node, const char* name) const;
  zQleNodeList* GetAttributes(zQleNode* node);

  // Editing (writable form only; a packed document refuses with kZQReadOnly).
  zQleNode* CreateElement(const char* name, const zQleAttrList* attrs, const char* text,
                          int textLength);
  zQleNode* AddElementChild(zQleNode* parent, const char* name, const zQleAttrList* attrs,
                            const char* text, int textLength);
  zQleNode* CreateTextNode(const char* text, int length);
  zQleNode* InsertNode(zQleNode* parent, zQleNode* ref, zQleNode* node);
  zQResult RemoveChild(zQleNode* node, zQleNode* parent);
  void RecurseDelete(zQleNode* node);
  void deleteNode(zQleNode* node);
  void nonRecurseDelete(zQleNode* node);
  zQResult SetText(zQleNode* node, const char* text, int length);
  zQResult SetAttrValue(zQleNode* node, const char* name, const char* value, int valueLength);
  zQResult AddAttr(zQleNode* node, const char* name, const char* value, int valueLength) {
    return SetAttrValue(node, name, value, valueLength);
  }
  zQResult RemoveAttribute(zQleNode* node, const char* name);
  zQResult RemoveAttribute(zQleNode* node);
  zQResult SetAttributeList(zQleNode* node, const zQleAttrList* attrs);

  // Form conversion and import.
  zQleNode* SetWritable();
  zQleNode* ImportNode(zQleNode* parent, zQleNode* ref, const zQleDoc* source,
                       zQleNode* sourceNode);
  // Makes the tree of `node` (an element of the writable `source`) the outer part of this
  // document. Into a packed document the source's tables are appended to this one's and the tree
  // is packed right after the document node (after this document's prolog nodes); this
  // document's former root follows it as the children of the last packed node when that is an
  // element, else as its next sibling. Fails with the document unchanged.
  zQResult ImportParent(const zQleDoc* source, zQleNode* node);

  // Appending in document order (the builder's operations; the text and skipped-node ones also
  // work on the writable form). A null parent of addSkippedNode makes a prolog node.
  zQleNode* addElement(zQleNode* parent, const char* name, int length, zQleAttrList* attrs);
  zQResult updateAttribute();
  zQleNode* addTextNode(zQleNode* parent, const char* text, int length);
  zQResult appendText(zQleNode* node, const char* text, int length);
  zQleNode* addSkippedNode(zQleNode* parent, uint8_t kindByte, const char* text, int length);
  zQleNode* addEntityNode(zQleNode* parent, uint8_t flag, const char* text, int length);

  // Drops the last n bytes of a text or skipped node's text, in place.
  void trimText(zQleNode* node, int n);

  // Character table: appends an entry, returning its offset (-1 with the status set).
  int32_t saveText(const char* text, int length);
  // Extends the table's last entry (at `entry`) in place.
  zQResult appendEntry(int32_t entry, const char* text, int length);

 private:
  struct OpenParent {
    int32_t node;
    int32_t lastChild;
  };
  struct AttrPair {
    int32_t name;
    int32_t value;
  };

  zQResult initCommon();
  zQResult fail(zQResult code) { return status_ = code; }
  zQResult grow(char** buffer, uint32_t* capacity, int32_t used, uint32_t extra, uint32_t reserve);
  zQResult growNodes(uint32_t extra) { return grow(&nodes_, &nodeCap_, nodeUsed_, extra, 12); }
  zQResult growChars(uint32_t extra) { return grow(&chars_, &charCap_, charUsed_, extra, 10); }
  int32_t enterName(bool element, const char* name, int n);
  // Enters an element name cut to 1024 bytes (*cut then kZQSizeLimit); -1 with the status set.
  int32_t enterElementName(const char* name, int n, zQResult* cut);
  const uint8_t* entryAt(uint32_t entry, int* length) const;
  void zeroEntry(uint32_t entry);
  zQResult collectPairs(const zQleAttrList* attrs, AttrPair* pairs, int* count);
  zQResult buildAttrBuffer(const AttrPair* pairs, int count, uint8_t** out);
  static int blockSize(const AttrPair* pairs, int count);
  static int writeBlock(uint8_t* out, const AttrPair* pairs, int count);
  zQleNODE* newRecord(uint32_t header);
  bool writableOk();
  bool isElement(zQleNode* node) const;
  bool isTextLike(int kind) const;
  uint8_t kindByte(zQleNode* node) const;
  zQleNODE* lastChildOf(zQleNODE* parent) const;
  zQleNodeList* newList();
  // A new list of `first` and its following siblings, or of an attribute and the following ones.
  zQleNodeList* listChain(zQleNode* first, bool attrs);
  zQResult collectElements(zQleNode* node, const char* name, int n, bool prefix,
                           zQleNodeList* list);
  // Packed-form building.
  zQResult packedAttach(int32_t parent, int32_t* at);
  zQResult flushPending(bool withChildren);
  zQResult pushOpen(int32_t node);
  int32_t packedSibling(int32_t node) const;
  int32_t packedChild(int32_t node) const;
  int32_t packedRoot() const;
  int32_t packedNext(int32_t node) const;
  // Merging a writable tree into the packed form (ImportParent).
  struct TableShift {
    uint32_t elem, attr, chars;  // added to the source's element-name, attribute-name and
                                 // character-table offsets
  };
  struct PackBuffer;
  zQResult importPacked(const zQleDoc& source, const zQleNODE* top);
  // Packs `top` (a record of a writable document) and its subtree, not its siblings, into `out`,
  // every table offset shifted; *last is the position of the last node written.
  zQResult serialize(const zQleNODE* top, const TableShift& shift, PackBuffer* out, int32_t* last);
  // Appends the source's character table and name buffers to this document's.
  zQResult UpdateTables(const zQleDoc& source);

  uint8_t* nb() const { return reinterpret_cast<uint8_t*>(nodes_); }

  char* nodes_ = nullptr;
  char* chars_ = nullptr;
  char* elemNames_ = nullptr;
  char* attrNames_ = nullptr;
  zQResult status_ = kZQOk;
  bool readOnly_ = true;
  uint32_t nodeCap_ = 0, charCap_ = 0, elemCap_ = 0, attrCap_ = 0;
  int32_t nodeUsed_ = 0, charUsed_ = 0, elemUsed_ = 0, attrUsed_ = 0;
  AttrPair pending_[kZQMaxAttrs];
  int32_t pendingCount_ = 0;
  int32_t pendingNode_ = 0;  // the element whose attributes wait to be written
  zQleNameTable* attrTable_ = nullptr;
  zQleNameTable* elemTable_ = nullptr;
  zQleStack<OpenParent> open_;  // packed building: open parents and their last children
  zQleNODE* docRecord_ = nullptr;
  void* owner_ = nullptr;
};

// Builds a document from XML text (see zqle_builder.cc) and writes documents as XML text (see
// zqle_writer.cc).
class zQUtils {
 public:
  static constexpr char xmlDeclStr[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  static const char zQUtilsEntityChrsRes[5];
  static const char* const entityChrs[5];

  zQUtils() : open_(false) {}
  void Initialize() { open_ = false; }
  void Destroy() {}

  // Writes `node`, its following siblings and all their subtrees at *used in *buffer (capacity
  // *capacity), growing the buffer through the core allocator. On failure the buffer is released,
  // *buffer becomes null and the result is kZQOutOfMemory. The text is NUL-terminated.
  zQResult zQ2XML(const zQleDoc* doc, zQleNode* node, char** buffer, unsigned int* used,
                  unsigned int* capacity);
  // Writes the whole document into a new buffer, optionally after the XML declaration.
  zQResult zQToXML(const zQleDoc* doc, char** buffer, unsigned int* capacity, bool declaration);
  static char* increaseBuf(char** buffer, int needed, int used, unsigned int* capacity);
  // The first buffer size for a document: S + 288 when S + 32 > 399, else 512.
  static unsigned int FirstBufferSize(const zQleDoc* doc);

  static zQResult GetDocumentFromBuffer(const char* text, int length, zQleDoc** out);
  static zQResult GetDocument(const char* path, zQleDoc** out);

 private:
  bool open_;
};
