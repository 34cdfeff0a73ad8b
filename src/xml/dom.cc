/*
 * Wraps a core document store and its node lists behind the Document, NodeList and Node handles,
 * turning raw store pointers into NodeId values and store result codes into interface result
 * types. A Document allocates its store in initialize and frees it in terminate unless it is a
 * copy. It forwards navigation, reading and editing calls to that store, copying names into
 * terminated blocks first. Lists returned by the store are handed to a NodeList through prepare
 * and then adopt, and the list takes ownership of them. A Node caches the store and owning
 * Document found through a NodeId.
 */
#include "xml/dom.h"

#include <cstring>
#include <new>

#include "xml/core/zqle_doc.h"
#include "xml/xml_impl.h"

namespace quv::Xml {
namespace Dom {

// Document state: the inherited core store plus the reference flag, and the serialisation output
// that serialize fills and terminate frees.
class DocumentImpl : public ImplBase<zQleDoc> {
 public:
  using ImplBase<zQleDoc>::ImplBase;
  // Holds the last serialize result; `out` views its data, so it lives until the next serialize or
  // terminate.
  VarAllocBuffer out{nullptr, 0, 0};
};

// List state: the core list, plus the store whose nodes the list holds.
class NodeListImpl : public ImplBaseCopyable<zQleNodeList> {
 public:
  using ImplBaseCopyable<zQleNodeList>::ImplBaseCopyable;
  // Null until adopt or the first insert supplies a store; item and findItem stamp returned ids
  // with it.
  zQleDoc* store = nullptr;
};

// Default-constructed, so its document and node are null and meta is false; every check for
// invalid compares against it.
const NodeId invalidNodeId;

namespace {

// Recovers the core node pointer stored untyped in a NodeId.
zQleNode* N(NodeId id) {
  return static_cast<zQleNode*>(id.node);
}

// Maps a null C string to an empty String, so reads never hand out a null-buffer view with a
// length.
String View(const char* text) {
  return text != nullptr ? String(text) : String();
}

// A null buffer and a zero length both count as absent, so an empty name is rejected like a
// missing one.
bool Usable(String s) {
  return s.buffer != nullptr && s.length > 0;
}

// Placement-constructs the store in a block from the core allocator; DeleteStore undoes both steps
// in reverse.
zQleDoc* NewStore() {
  void* block = zQleMemAlloc(sizeof(zQleDoc));
  return block != nullptr ? new (block) zQleDoc() : nullptr;
}

void DeleteStore(zQleDoc* store) {
  if (store == nullptr) return;
  store->Destroy();
  store->~zQleDoc();
  zQleMemFree(store);
}

// Builds a core list bound to `store`; NodeList::initialize passes null and binds a store later.
zQleNodeList* NewCoreList(zQleDoc* store) {
  void* block = zQleMemAlloc(sizeof(zQleNodeList));
  if (block == nullptr) return nullptr;
  auto* list = new (block) zQleNodeList();
  list->Initialize(store);
  return list;
}

void DeleteCoreList(zQleNodeList* list) {
  if (list == nullptr) return;
  list->Destroy();
  zQleMemFree(list);
}

// Only PI and comment have their own byte; every other kind, including CDATA, falls to the CDATA
// byte.
uint8_t KindByteOf(NodeType type) {
  switch (type) {
    case kNodeTypePI:
      return kZQKindBytePI;
    case kNodeTypeComment:
      return kZQKindByteComment;
    default:
      return kZQKindByteCdata;
  }
}

}  // namespace

// ---- NodeId ----

bool NodeId::operator==(int value) const {
  // Only 0 can compare equal, and only for the invalid id: `id == 1` is always false.
  return value == 0 && *this == invalidNodeId;
}
// failedId carries the store, so `!` is false for it and true only for the fully null id.
bool NodeId::operator!() const {
  return *this == invalidNodeId;
}

// ---- kind rules ----

bool canHaveChildNode(NodeType type) {
  // Kinds that may hold children at all; the two-argument form tells which child kinds each parent
  // accepts.
  return type == kNodeTypeDocument || type == kNodeTypeAttr || type == kNodeTypeEntity ||
         type == kNodeTypeElementPacked || type == kNodeTypeElement || type == kNodeTypeTextHolder;
}

// For example, a document accepts an element but not text, while an attribute accepts only text.
bool canHaveChildNode(NodeType parent, NodeType child) {
  switch (parent) {
    case kNodeTypeDocument:
      return child == kNodeTypeElementPacked || child == kNodeTypeElement || child == kNodeTypePI ||
             child == kNodeTypeComment;
    case kNodeTypeElementPacked:
    case kNodeTypeElement:
      return child == kNodeTypeElementPacked || child == kNodeTypeElement ||
             child == kNodeTypeCdata || child == kNodeTypeText || child == kNodeTypePI ||
             child == kNodeTypeComment;
    case kNodeTypeTextHolder:
      return child == kNodeTypeEntity || child == kNodeTypeText;
    case kNodeTypeAttr:
      return child == kNodeTypeText;
    default:
      return false;
  }
}

// ---- Document: set-up ----

Document::~Document() {
  // Runs terminate so an owned store and any serialisation output are freed with the handle.
  if (impl_ != nullptr) terminate();
}

// The new handle shares the store with reference set, so its terminate never deletes that store.
Document::Document(const Document& other) {
  if (other.impl_ == nullptr) return;
  impl_ = NewImpl<DocumentImpl>(other.impl_->initializer(), other.impl_->initializer());
  if (impl_ == nullptr) return;
  impl_->core = other.impl_->core;
  impl_->reference = true;
  // Nodes of the shared store now report this copy through getOwnerDocument.
  if (impl_->core != nullptr) impl_->core->SetOwner(this);
}

Document& Document::operator=(const Document& other) {
  if (this == &other) return *this;
  if (impl_ != nullptr) terminate();
  if (other.impl_ == nullptr) return *this;
  impl_ = NewImpl<DocumentImpl>(other.impl_->initializer(), other.impl_->initializer());
  if (impl_ == nullptr) return *this;
  impl_->core = other.impl_->core;
  impl_->reference = true;
  return *this;
}

// Order matters: impl first, then the store, then the store's own set-up; each failure before that
// last step unwinds what was built.
int Document::initialize(const Initializer* init) {
  if (impl_ != nullptr) return kAlreadyInitialized;
  if (init == nullptr || !init->isInitialized()) return kNotInitialized;
  impl_ = NewImpl<DocumentImpl>(init, init);
  if (impl_ == nullptr) return kNoMemory;
  impl_->core = NewStore();
  if (impl_->core == nullptr) {
    DeleteImpl(init, impl_);
    impl_ = nullptr;
    return kNoMemory;
  }
  // After a failed set-up the handle stays initialised and must still be terminated.
  const int r = zQResultToResultType(impl_->core->Initialize(true));
  // Registering this handle as owner lets a Node built from any id of this store find its
  // Document.
  impl_->core->SetOwner(this);
  return r;
}

// Frees output and, for a non-copy, the store before the impl, because both are reached through
// impl_.
int Document::terminate() {
  if (impl_ == nullptr) return kNotInitialized;
  zQleMemFree(impl_->out.data);
  // A copy only borrowed the store, so the original keeps it alive.
  if (!impl_->reference) DeleteStore(impl_->core);
  DeleteImpl(impl_->initializer(), impl_);
  impl_ = nullptr;
  return kOk;
}

bool Document::isAvailable() const {
  return impl_ != nullptr && impl_->core != nullptr;
}

zQleDoc* Document::store() const {
  return isAvailable() ? impl_->core : nullptr;
}

// Wraps a raw node with this store; a null node gives the invalid id rather than one carrying the
// store.
NodeId Document::id(const void* node) const {
  if (node == nullptr || !isAvailable()) return invalidNodeId;
  return NodeId(impl_->core, const_cast<void*>(node), false);
}

// Unlike invalidNodeId, this id names the store, so callers can tell a refused edit from an
// unavailable document.
NodeId Document::failedId() const {
  return NodeId(store(), nullptr, false);
}

// Needs an initialised handle, as impl_ is used unchecked. For a view "ab" of length 2 it
// allocates 3 bytes and writes "ab" then a terminator.
char* Document::terminated(String text) const {
  const Initializer* init = impl_->initializer();
  auto* copy = static_cast<char*>(init->allocate(text.length + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.buffer, text.length);
  copy[text.length] = '\0';
  return copy;
}

void Document::release(char* copy) const {
  if (copy != nullptr) impl_->initializer()->deallocate(copy);
}

// ---- Document: navigation and reading ----

NodeId Document::getDocRoot() const {
  return isAvailable() ? id(store()->GetDocRoot()) : invalidNodeId;
}
NodeId Document::getRoot() const {
  return isAvailable() ? id(store()->GetRoot()) : invalidNodeId;
}

// Dispatches through a pointer to a store member, so each navigation call shares one availability
// check and the null-to-invalid mapping in id.
NodeId Document::step(zQleNode* (zQleDoc::*op)(zQleNode*) const, NodeId node) const {
  return isAvailable() ? id((store()->*op)(N(node))) : invalidNodeId;
}

NodeId Document::getFirstChild(NodeId node) const {
  return step(&zQleDoc::GetChild, node);
}
NodeId Document::getLastChild(NodeId node) const {
  return step(&zQleDoc::GetLastChild, node);
}
NodeId Document::getSibling(NodeId node) const {
  return step(&zQleDoc::GetSibling, node);
}
NodeId Document::getFirstAttr(NodeId node) const {
  return step(&zQleDoc::GetFirstAttr, node);
}
NodeId Document::getNextAttr(NodeId attr) const {
  return step(&zQleDoc::GetNextAttr, attr);
}
NodeId Document::getParent(NodeId node) const {
  return isAvailable() ? id(store()->GetParent(N(node))) : invalidNodeId;
}

// The meta node is the only one marked with meta true in its id.
NodeId Document::getXmlMeta() const {
  zQleMetaNode meta{};
  if (!isAvailable() || store()->GetXMLMeta(&meta) == nullptr) return invalidNodeId;
  return NodeId(store(), meta.node, true);
}

// A null node or a null result from the store both come back as an empty String.
String Document::text(const char* (zQleDoc::*op)(zQleNode*) const, NodeId node) const {
  return isAvailable() && node.node != nullptr ? View((store()->*op)(N(node))) : String();
}

String Document::getNodeName(NodeId node) const {
  return text(&zQleDoc::GetNodeName, node);
}
String Document::getText(NodeId node) const {
  return text(&zQleDoc::GetText, node);
}
String Document::getAttrName(NodeId attr) const {
  return text(&zQleDoc::GetAttrName, attr);
}
String Document::getAttrValue(NodeId attr) const {
  return text(&zQleDoc::GetAttrValue, attr);
}
String Document::getSkippedText(NodeId node) const {
  return text(&zQleDoc::GetSkippedText, node);
}
String Document::getEntity(NodeId node) const {
  return text(&zQleDoc::GetEntity, node);
}

// The name is copied with a terminator because the store takes a C string; the copy is released
// before the value is wrapped.
String Document::getAttribute(NodeId node, String name) const {
  if (!isAvailable() || node.node == nullptr || !Usable(name)) return String();
  char* copy = terminated(name);
  if (copy == nullptr) return String();
  const char* value = store()->GetAttribute(N(node), copy);
  release(copy);
  return View(value);
}

NodeType Document::getNodeType(NodeId node) const {
  return isAvailable() && node.node != nullptr ? store()->GetNodeType(N(node)) : kNodeTypeNone;
}

// Negative store results are error codes and are converted; zero also stands for an unavailable
// document or a null node.
int Document::getEntityType(NodeId node) const {
  if (!isAvailable() || node.node == nullptr) return 0;
  const int type = store()->GetEntityType(N(node));
  return type < 0 ? zQResultToResultType(type) : type;
}

bool Document::hasChildNodes(NodeId node) const {
  return isAvailable() && node.node != nullptr && store()->HasChildNodes(N(node));
}
bool Document::hasAttributes(NodeId node) const {
  return isAvailable() && node.node != nullptr && store()->HasAttributes(N(node));
}
// A document that is not available is reported as read-only.
bool Document::isReadOnly() const {
  return !isAvailable() || store()->IsReadOnly();
}

int Document::getStatus() const {
  return isAvailable() ? zQResultToResultType(store()->Status()) : kNotInitialized;
}

// Clears the error status left by a refused edit or by element's out-of-memory path.
void Document::resetStatus() {
  if (isAvailable()) store()->SetStatus(kZQOk);
}

// ---- Document: lists ----

int Document::listOf(NodeId node, NodeList* list, bool attrs) const {
  if (!isAvailable()) return kNotInitialized;
  if (list == nullptr) return kInvalidArgument;
  const int prepared = list->prepare(impl_->initializer());
  if (prepared != kOk) return prepared;
  zQleNodeList* core = attrs ? store()->GetAttributes(N(node)) : store()->GetChildNodes(N(node));
  // The list is then left with no core list and is not available.
  if (core == nullptr) return kNoNodeList;
  list->adopt(core, store());
  return kOk;
}

int Document::getChildNodes(NodeId node, NodeList* list) const {
  return listOf(node, list, false);
}
int Document::getAttributes(NodeId node, NodeList* list) const {
  return listOf(node, list, true);
}

// The name goes to the store with its length, so unlike other name calls it needs no terminated
// copy.
int Document::getElementsByTagName(NodeId node, const String* name, NodeList* list) const {
  if (!isAvailable()) return kNotInitialized;
  if (list == nullptr || name == nullptr || !Usable(*name)) return kInvalidArgument;
  const int prepared = list->prepare(impl_->initializer());
  if (prepared != kOk) return prepared;
  zQleNodeList* core = nullptr;
  const zQResult r =
      store()->GetElementsByTagName2(N(node), name->buffer, static_cast<int>(name->length), &core);
  // A store error returns before adopt, leaving the prepared list without a core list.
  if (r != kZQOk) return zQResultToResultType(r);
  list->adopt(core, store());
  return kOk;
}

// ---- Document: editing ----

NodeId Document::element(const NodeId* parent, String name, const AttributeList* attrs,
                         String text) {
  if (!isAvailable() || !Usable(name)) return invalidNodeId;
  char* copy = terminated(name);
  if (copy == nullptr) {
    // Recording the failure in the store status lets getStatus tell why the failed id came back.
    store()->SetStatus(kZQOutOfMemory);
    return failedId();
  }
  zQleAttrList* list = attrs != nullptr ? attrs->coreList() : nullptr;
  const bool withText = Usable(text);
  const char* bytes = withText ? text.buffer : nullptr;
  const int length = withText ? static_cast<int>(text.length) : 0;
  zQleNode* n = parent != nullptr ? store()->AddElementChild(N(*parent), copy, list, bytes, length)
                                  : store()->CreateElement(copy, list, bytes, length);
  // The temporary name copy is released once the store call returns.
  release(copy);
  return n != nullptr ? id(n) : failedId();
}

NodeId Document::createElement(String name, const AttributeList* attrs, String text) {
  return element(nullptr, name, attrs, text);
}

NodeId Document::addElementChild(NodeId parent, String name, const AttributeList* attrs,
                                 String text) {
  return element(&parent, name, attrs, text);
}

NodeId Document::insertNode(NodeId parent, NodeId ref, NodeId node) {
  if (!isAvailable()) return invalidNodeId;
  zQleNode* n = store()->InsertNode(N(parent), N(ref), N(node));
  return n != nullptr ? id(n) : failedId();
}

NodeId Document::createTextNode(String text) {
  if (!isAvailable() || !Usable(text)) return invalidNodeId;
  zQleNode* n = store()->CreateTextNode(text.buffer, static_cast<int>(text.length));
  return n != nullptr ? id(n) : failedId();
}

NodeId Document::removeChild(NodeId child, NodeId parent) {
  if (!isAvailable()) return invalidNodeId;
  // On success the returned id is the child rebuilt with this store, not the id passed in.
  return store()->RemoveChild(N(child), N(parent)) == kZQOk ? id(child.node) : failedId();
}

int Document::recurseDelete(NodeId node) {
  if (!isAvailable()) return kNotInitialized;
  // The store's result is not checked; any available document reports kOk.
  store()->RecurseDelete(N(node));
  return kOk;
}

int Document::setText(NodeId node, String text) {
  if (!isAvailable()) return kNotInitialized;
  // Only a null buffer is rejected; an empty view with a buffer is passed on with length 0.
  if (text.buffer == nullptr) return kInvalidArgument;
  return zQResultToResultType(
      store()->SetText(N(node), text.buffer, static_cast<int>(text.length)));
}

// setAttribute and setAttrValue both land here. A null value becomes an empty value of length 0
// rather than an error.
int Document::attrEdit(NodeId node, String name, String value) {
  if (!isAvailable()) return kNotInitialized;
  if (!Usable(name)) return kInvalidArgument;
  char* copy = terminated(name);
  if (copy == nullptr) return kNoMemory;
  const char* bytes = value.buffer != nullptr ? value.buffer : "";
  const int length = value.buffer != nullptr ? static_cast<int>(value.length) : 0;
  const zQResult r = store()->SetAttrValue(N(node), copy, bytes, length);
  release(copy);
  return zQResultToResultType(r);
}

int Document::setAttribute(NodeId node, String name, String value) {
  return attrEdit(node, name, value);
}
int Document::setAttrValue(NodeId node, String name, String value) {
  return attrEdit(node, name, value);
}

int Document::setAttributeList(NodeId node, const AttributeList* attrs) {
  if (!isAvailable()) return kNotInitialized;
  return zQResultToResultType(
      store()->SetAttributeList(N(node), attrs != nullptr ? attrs->coreList() : nullptr));
}

int Document::removeAttribute(NodeId node, String name) {
  if (!isAvailable()) return kNotInitialized;
  // An unusable name is passed to the store as null instead of being rejected.
  if (!Usable(name)) return zQResultToResultType(store()->RemoveAttribute(N(node), nullptr));
  char* copy = terminated(name);
  if (copy == nullptr) return kNoMemory;
  const zQResult r = store()->RemoveAttribute(N(node), copy);
  release(copy);
  return zQResultToResultType(r);
}

int Document::removeAttributes(NodeId node) {
  if (!isAvailable()) return kNotInitialized;
  // The one-argument store call is used here, while removeAttribute always passes a name.
  return zQResultToResultType(store()->RemoveAttribute(N(node)));
}

int Document::importParent(const Document* source, NodeId node) {
  if (!isAvailable()) return kNotInitialized;
  if (source == nullptr) return kInvalidArgument;
  return zQResultToResultType(store()->ImportParent(source->store(), N(node)));
}

NodeId Document::importNode(NodeId parent, NodeId ref, const Document* source, NodeId node) {
  if (!isAvailable() || source == nullptr) return invalidNodeId;
  zQleNode* n = store()->ImportNode(N(parent), N(ref), source->store(), N(node));
  return n != nullptr ? id(n) : failedId();
}

NodeId Document::setWritable() {
  if (!isAvailable()) return invalidNodeId;
  zQleNode* n = store()->SetWritable();
  return n != nullptr ? id(n) : failedId();
}

// ---- Document: serialisation ----

int Document::serialize(const SerializeParameter* param, String* out) {
  if (!isAvailable()) return kNotInitialized;
  if (out == nullptr) return kInvalidArgument;
  VarAllocBuffer& buf = impl_->out;
  zQleMemFree(buf.data);
  buf = {nullptr, 0, 0};
  *out = String();
  // Starts with the store's first buffer size; the writer may grow the block through the data and
  // capacity pointers it gets.
  unsigned int capacity = zQUtils::FirstBufferSize(store());
  char* data = static_cast<char*>(zQleMemAlloc(capacity));
  if (data == nullptr) return kNoMemory;
  unsigned int used = 0;
  if (param != nullptr && (param->flags & SerializeParameter::kDeclaration) != 0) {
    // sizeof counts the declaration's terminator, so one is taken off and only the visible bytes
    // are copied.
    used = sizeof(zQUtils::xmlDeclStr) - 1;
    std::memcpy(data, zQUtils::xmlDeclStr, used);
  }
  // Terminates the text so far, which needs the first buffer size to exceed the declaration
  // length.
  data[used] = '\0';
  const Initializer* init = impl_->initializer();
  zQUtils* writer = NewImpl<zQUtils>(init);
  if (writer == nullptr) {
    zQleMemFree(data);
    return kNoMemory;
  }
  writer->Initialize();
  zQResult r = kZQOk;
  zQleNode* root = store()->GetRoot();
  // An empty tree writes nothing, so the output is just the declaration or empty text.
  if (root != nullptr) r = writer->zQ2XML(store(), root, &data, &used, &capacity);
  DeleteImpl(init, writer);
  if (r != kZQOk) {
    zQleMemFree(data);  // the writer has released it already when it set it to null
    return zQResultToResultType(r);
  }
  // The buffer is kept in impl_ so terminate or the next serialize frees it.
  buf = {data, used, capacity};
  *out = String(data, used);
  return kOk;
}

// ---- NodeList ----

NodeList::NodeList(const NodeList& other) {
  // Copies entries one by one into a fresh core list bound to the same store; if any insert fails,
  // the copy is terminated and stays unavailable.
  if (!other.isAvailable()) return;
  const Initializer* init = other.impl_->initializer();
  if (initialize(init) != kOk) return;
  impl_->store = other.impl_->store;
  impl_->core->SetDocument(other.impl_->store);
  for (int i = 0; i < other.impl_->core->Count(); ++i) {
    if (impl_->core->InsertLast(other.impl_->core->Item(i)) == nullptr) {
      terminate();
      return;
    }
  }
}

NodeList::~NodeList() {
  if (impl_ != nullptr) terminate();
}

int NodeList::initialize(const Initializer* init) {
  if (impl_ != nullptr) return kAlreadyInitialized;
  // A missing or uninitialised Initializer is reported here as kNoMemory.
  if (init == nullptr || !init->isInitialized()) return kNoMemory;
  impl_ = NewImpl<NodeListImpl>(init, init);
  if (impl_ == nullptr) return kNoMemory;
  impl_->core = NewCoreList(nullptr);
  if (impl_->core == nullptr) {
    DeleteImpl(init, impl_);
    impl_ = nullptr;
    return kNoMemory;
  }
  return kOk;
}

int NodeList::terminate() {
  if (impl_ == nullptr) return kNotInitialized;
  // A list marked as reference only borrows its core list.
  if (!impl_->reference) DeleteCoreList(impl_->core);
  DeleteImpl(impl_->initializer(), impl_);
  impl_ = nullptr;
  return kOk;
}

// Leaves the list without a core list; the caller must adopt one before it is available. A new
// impl is made when there is none, otherwise an owned list is released.
int NodeList::prepare(const Initializer* init) {
  if (impl_ == nullptr) {
    impl_ = NewImpl<NodeListImpl>(init, init);
    if (impl_ == nullptr) return kNoMemory;
    return kOk;
  }
  if (!impl_->reference) DeleteCoreList(impl_->core);
  impl_->core = nullptr;
  impl_->store = nullptr;
  return kOk;
}

// Takes ownership of a core list from the store; clearing reference means terminate will destroy
// it.
void NodeList::adopt(zQleNodeList* list, zQleDoc* store) {
  impl_->core = list;
  impl_->store = store;
  impl_->reference = false;
}

bool NodeList::isAvailable() const {
  return impl_ != nullptr && impl_->core != nullptr;
}

unsigned int NodeList::getLength() const {
  return isAvailable() ? static_cast<unsigned int>(impl_->core->Count()) : 0;
}

// Empties the core list but keeps its pointer, so the list stays available with length 0.
void NodeList::clear() {
  if (isAvailable()) impl_->core->Destroy();
}

NodeId NodeList::item(unsigned int index) const {
  // With three entries, index 3 is out of range and gives the invalid id.
  if (!isAvailable() || index >= getLength()) return invalidNodeId;
  return NodeId(impl_->store, impl_->core->Item(static_cast<int>(index)), false);
}

NodeId NodeList::insert(NodeId node, bool front) {
  if (!isAvailable()) return invalidNodeId;
  // A list with no store takes the store of the first node inserted and binds its core list to it.
  if (impl_->store == nullptr) {
    impl_->store = static_cast<zQleDoc*>(node.document);
    impl_->core->SetDocument(impl_->store);
  }
  auto* entry = front ? impl_->core->InsertFirst(N(node)) : impl_->core->InsertLast(N(node));
  return entry != nullptr ? NodeId(node.document, node.node, false) : invalidNodeId;
}

NodeId NodeList::insertFirst(NodeId node) {
  return insert(node, true);
}
NodeId NodeList::insertLast(NodeId node) {
  return insert(node, false);
}

// Returns the node's id whether or not it was in the list.
NodeId NodeList::removeItem(NodeId node) {
  if (!isAvailable()) return invalidNodeId;
  impl_->core->RemoveItem(N(node));
  return NodeId(node.document, node.node, false);
}

// Makes its own terminated copy through the list's Initializer, in the same way as
// Document::terminated.
NodeId NodeList::findItem(const String* name) const {
  if (!isAvailable() || name == nullptr || !Usable(*name)) return invalidNodeId;
  const Initializer* init = impl_->initializer();
  auto* copy = static_cast<char*>(init->allocate(name->length + 1));
  if (copy == nullptr) return invalidNodeId;
  std::memcpy(copy, name->buffer, name->length);
  copy[name->length] = '\0';
  zQleNode* found = impl_->core->FindItem(copy);
  init->deallocate(copy);
  return found != nullptr ? NodeId(impl_->store, found, false) : invalidNodeId;
}

NodeId NodeList::findItem(NodeId node) const {
  // Returns an id stamped with the list's store, not the store of the id given.
  if (!isAvailable() || impl_->core->FindItem(N(node)) == nullptr) return invalidNodeId;
  return NodeId(impl_->store, node.node, false);
}

// ---- Node ----

Node::Node(NodeId id)
    : id_(id),
      store_(static_cast<zQleDoc*>(id.document)),
      node_(id.node),
      owner_(store_ != nullptr ? static_cast<Document*>(store_->Owner()) : nullptr) {}

// Availability depends only on the ids cached at construction, not on the Document still existing.
bool Node::isAvailable() const {
  return store_ != nullptr && node_ != nullptr;
}

NodeType Node::getNodeType() const {
  return isAvailable() ? store_->GetNodeType(static_cast<zQleNode*>(node_)) : kNodeTypeNone;
}

namespace {
// Maps a null core node to invalidNodeId; otherwise stamps the node with this store.
NodeId Wrap(zQleDoc* store, zQleNode* n) {
  return n != nullptr ? NodeId(store, n, false) : invalidNodeId;
}
}  // namespace

NodeId Node::getParentNode() const {
  return isAvailable() ? Wrap(store_, store_->GetParent(static_cast<zQleNode*>(node_)))
                       : invalidNodeId;
}
NodeId Node::getFirstChild() const {
  return isAvailable() ? Wrap(store_, store_->GetChild(static_cast<zQleNode*>(node_)))
                       : invalidNodeId;
}
NodeId Node::getLastChild() const {
  return isAvailable() ? Wrap(store_, store_->GetLastChild(static_cast<zQleNode*>(node_)))
                       : invalidNodeId;
}
NodeId Node::getNextSibling() const {
  return isAvailable() ? Wrap(store_, store_->GetSibling(static_cast<zQleNode*>(node_)))
                       : invalidNodeId;
}

// Only elements, attributes and the document have names; the document always reports the fixed
// name "xml".
String Node::getNodeName() const {
  const NodeType t = getNodeType();
  auto* n = static_cast<zQleNode*>(node_);
  if (t == kNodeTypeDocument) return String("xml");
  if (t == kNodeTypeElementPacked || t == kNodeTypeElement) return View(store_->GetNodeName(n));
  if (t == kNodeTypeAttr) return View(store_->GetAttrName(n));
  return String();
}

// The document has a fixed value; any other kind not matched above is read as skipped text.
String Node::getNodeValue() const {
  const NodeType t = getNodeType();
  auto* n = static_cast<zQleNode*>(node_);
  if (t == kNodeTypeNone) return String();
  if (t == kNodeTypeDocument) return String("version=\"1.0\"");
  if (t == kNodeTypeAttr) return View(store_->GetAttrValue(n));
  if (t == kNodeTypeText) return View(store_->GetText(n));
  return View(store_->GetSkippedText(n));
}

NodeId Node::insertBefore(NodeId newChild, NodeId refChild) {
  if (!isAvailable()) return invalidNodeId;
  // Arguments go to the store as parent, reference, new node, in the same order as
  // Document::insertNode.
  zQleNode* n = store_->InsertNode(static_cast<zQleNode*>(node_), N(refChild), N(newChild));
  return Wrap(store_, n);
}

NodeId Node::removeChild(NodeId child) {
  if (!isAvailable()) return invalidNodeId;
  // On refusal the invalid id is returned, not one carrying the store.
  if (store_->RemoveChild(N(child), static_cast<zQleNode*>(node_)) != kZQOk) return invalidNodeId;
  return Wrap(store_, N(child));
}

// Accepts only pairs allowed by canHaveChildNode; for element parents it adds new store content
// rather than linking the child node itself.
NodeId Node::appendChild(NodeId child) {
  if (!isAvailable() || child.node == nullptr) return invalidNodeId;
  const NodeType self = getNodeType();
  const NodeType kind = Node(child).getNodeType();
  if (!canHaveChildNode(self, kind)) return invalidNodeId;
  auto* n = static_cast<zQleNode*>(node_);
  if (self == kNodeTypeElementPacked || self == kNodeTypeElement) {
    if (kind == kNodeTypeText) {
      // The text is read from the child and added under this element as a new node; the caller
      // still gets back the child id it passed.
      const String value = Node(child).getNodeValue();
      if (store_->addTextNode(n, value.buffer, static_cast<int>(value.length)) == nullptr) {
        return invalidNodeId;
      }
      return child;
    }
    if (kind == kNodeTypeCdata || kind == kNodeTypePI || kind == kNodeTypeComment) {
      // Adds a skipped node of the child's kind with empty content; the child's own text is not
      // carried over.
      if (store_->addSkippedNode(n, KindByteOf(kind), "", 0) == nullptr) return invalidNodeId;
      return child;
    }
  }
  // Attribute and text-holder parents keep their texts elsewhere than a node's entry; elements
  // are linked with insertNode.
  return invalidNodeId;
}

bool Node::hasChildNodes() const {
  return isAvailable() && store_->HasChildNodes(static_cast<zQleNode*>(node_));
}
bool Node::hasAttributes() const {
  return isAvailable() && store_->HasAttributes(static_cast<zQleNode*>(node_));
}
// The owner was read from the store when this Node was built.
Document* Node::getOwnerDocument() const {
  return owner_;
}

}  // namespace Dom
}  // namespace quv::Xml
