// The DOM document of the quv::Xml interface: a handle over one document store of the core
// (writable from initialize on), with navigation, editing and serialisation to XML text, the node
// handle NodeId, the node list NodeList and the node object Node.
//
// Every handle is initialised from an initialised Initializer (xml.h) and allocates through its
// allocator. Names handed to the store are copied with a terminator first, so String views need
// not be NUL-terminated. Texts returned as String views stay valid until the document changes.
// Edits that the store refuses leave the tree as it was; getStatus tells why.
//
// Threads: none; one thread at a time per Initializer and its handles.
#pragma once

#include <cstdint>

#include "xml/xml.h"
#include "xml/xml_result.h"

class zQleDoc;
class zQleNodeList;
struct zQleNode;

namespace quv::Xml {

// Serialisation options; bit 0 of the first byte: write the XML declaration first.
struct SerializeParameter {
  static constexpr uint8_t kDeclaration = 0x01;
  SerializeParameter() : flags(0), reserved{} {}
  uint32_t flags;
  uint32_t reserved[4];
};
static_assert(sizeof(SerializeParameter) == 20, "five 32-bit words");

// Output buffer of a document: data, bytes used, capacity.
struct VarAllocBuffer {
  char* data;
  unsigned int used;
  unsigned int capacity;
};

namespace Dom {

using NodeType = int;
constexpr NodeType kNodeTypeNone = -1;
constexpr NodeType kNodeTypeDocument = 0;
constexpr NodeType kNodeTypeAttr = 1;
constexpr NodeType kNodeTypeEntity = 2;
constexpr NodeType kNodeTypeElementPacked = 4;
constexpr NodeType kNodeTypeElement = 5;
constexpr NodeType kNodeTypeCdata = 7;
constexpr NodeType kNodeTypeText = 8;
constexpr NodeType kNodeTypeDoctype = 15;
constexpr NodeType kNodeTypePI = 23;
constexpr NodeType kNodeTypeComment = 31;
constexpr NodeType kNodeTypeTextHolder = 40;  // known to the interface, never reported by a store

// Names a node: the store it belongs to, the node inside it, and whether it is the XML meta node.
struct NodeId {
  NodeId() : document(nullptr), node(nullptr), meta(false) {}
  NodeId(void* doc, void* n, bool isMeta) : document(doc), node(n), meta(isMeta) {}
  bool operator==(const NodeId& o) const {
    return document == o.document && node == o.node && meta == o.meta;
  }
  bool operator!=(const NodeId& o) const { return !(*this == o); }
  // Only 0 compares: equal to 0 means invalid.
  bool operator==(int value) const;
  bool operator!=(int value) const { return !(*this == value); }
  bool operator!() const;

  void* document;
  void* node;
  bool meta;
};

extern const NodeId invalidNodeId;

class DocumentImpl;
class NodeListImpl;
class Document;

bool canHaveChildNode(NodeType type);
bool canHaveChildNode(NodeType parent, NodeType child);

class NodeList {
 public:
  NodeList() = default;
  NodeList(const NodeList& other);
  NodeList& operator=(const NodeList&) = delete;
  ~NodeList();

  int initialize(const Initializer* init);
  int terminate();
  unsigned int getLength() const;
  void clear();
  NodeId item(unsigned int index) const;
  NodeId operator[](unsigned int index) const { return item(index); }
  NodeId insertFirst(NodeId node);
  NodeId insertLast(NodeId node);
  NodeId removeItem(NodeId node);
  NodeId findItem(const String* name) const;
  NodeId findItem(NodeId node) const;
  bool isAvailable() const;

 private:
  friend class Document;
  // Gives the list a fresh core list of `store` (the old one released); kNoMemory on failure.
  int prepare(const Initializer* init);
  void adopt(zQleNodeList* list, zQleDoc* store);
  NodeId insert(NodeId node, bool front);
  NodeListImpl* impl_ = nullptr;
};

class Document {
 public:
  Document() = default;
  ~Document();
  // A second handle on the same store; it never destroys that store.
  Document(const Document& other);
  Document& operator=(const Document& other);

  int initialize(const Initializer* init);
  int terminate();
  bool isAvailable() const;

  // Navigation and reading.
  NodeId getDocRoot() const;
  NodeId getRoot() const;
  NodeId getFirstChild(NodeId node) const;
  NodeId getLastChild(NodeId node) const;
  NodeId getSibling(NodeId node) const;
  NodeId getParent(NodeId node) const;
  NodeId getFirstAttr(NodeId node) const;
  NodeId getNextAttr(NodeId attr) const;
  NodeId getXmlMeta() const;
  String getNodeName(NodeId node) const;
  String getText(NodeId node) const;
  String getAttrName(NodeId attr) const;
  String getAttrValue(NodeId attr) const;
  String getSkippedText(NodeId node) const;
  String getEntity(NodeId node) const;
  String getAttribute(NodeId node, String name) const;
  NodeType getNodeType(NodeId node) const;
  int getEntityType(NodeId node) const;
  bool hasChildNodes(NodeId node) const;
  bool hasAttributes(NodeId node) const;
  bool isReadOnly() const;
  int getStatus() const;
  void resetStatus();

  // Lists.
  int getChildNodes(NodeId node, NodeList* list) const;
  int getAttributes(NodeId node, NodeList* list) const;
  // Elements among `node` and its descendants whose names start with the given bytes; "*": all.
  int getElementsByTagName(NodeId node, const String* name, NodeList* list) const;

  // Editing.
  NodeId createElement(String name, const AttributeList* attrs, String text);
  NodeId addElementChild(NodeId parent, String name, const AttributeList* attrs, String text);
  // Links `node` under `parent` right after the child `ref` (first when ref is invalid).
  NodeId insertNode(NodeId parent, NodeId ref, NodeId node);
  NodeId createTextNode(String text);
  NodeId removeChild(NodeId child, NodeId parent);
  int recurseDelete(NodeId node);
  int setText(NodeId node, String text);
  int setAttribute(NodeId node, String name, String value);
  int setAttrValue(NodeId node, String name, String value);
  int setAttributeList(NodeId node, const AttributeList* attrs);
  int removeAttribute(NodeId node, String name);
  int removeAttributes(NodeId node);
  int importParent(const Document* source, NodeId node);
  NodeId importNode(NodeId parent, NodeId ref, const Document* source, NodeId node);
  NodeId setWritable();

  // Writes the tree as XML text; `out` views it until the next serialize or terminate.
  int serialize(const SerializeParameter* param, String* out);

  // The store (for nodes and tests); null when not initialised.
  zQleDoc* store() const;

 private:
  NodeId id(const void* node) const;
  NodeId step(zQleNode* (zQleDoc::*op)(zQleNode*) const, NodeId node) const;
  String text(const char* (zQleDoc::*op)(zQleNode*) const, NodeId node) const;
  NodeId failedId() const;
  // Copies a view into a terminated block of the Initializer's allocator; null on failure.
  char* terminated(String text) const;
  void release(char* copy) const;
  int listOf(NodeId node, NodeList* list, bool attrs) const;
  int attrEdit(NodeId node, String name, String value);
  // Creates an element, appended under *parent unless parent is null.
  NodeId element(const NodeId* parent, String name, const AttributeList* attrs, String text);

  DocumentImpl* impl_ = nullptr;
};

class Node {
 public:
  explicit Node(NodeId id);
  ~Node() = default;

  NodeType getNodeType() const;
  NodeId getParentNode() const;
  NodeId getFirstChild() const;
  NodeId getLastChild() const;
  NodeId getNextSibling() const;
  String getNodeName() const;
  String getNodeValue() const;
  // Places `newChild` right after `refChild` (first when refChild is invalid).
  NodeId insertBefore(NodeId newChild, NodeId refChild);
  NodeId removeChild(NodeId child);
  NodeId appendChild(NodeId child);
  bool hasChildNodes() const;
  bool hasAttributes() const;
  bool isAvailable() const;
  Document* getOwnerDocument() const;

 private:
  NodeId id_;
  zQleDoc* store_;
  void* node_;
  Document* owner_;
};

}  // namespace Dom
}  // namespace quv::Xml
