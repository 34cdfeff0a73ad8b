/*
 * Builds a zQleDoc from the parser's callbacks. Reset creates a document and an element-context
 * stack. Each start tag then becomes an element under parent_ and pushes the old parent; each end
 * tag pops it back. Runs of character data and predefined references merge into one text node, and
 * each PI, CDATA or doctype section becomes one node however many pieces it arrives in. text_ and
 * continued_ point at the node still being extended and are cleared whenever anything else comes
 * between. saveExtra, restoreExtra and releaseExtra park this state in a thread context, and the
 * zQUtils entry points hand the finished document to the caller.
 */
#include "xml/core/zqle_builder.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "platform/path.h"

namespace {
constexpr int kCdataTerminator = 3;  // "]]>"
}  // namespace

// ---- element context ----

zQResult zQleElementContext::Initialize() {
  top_ = nullptr;
  pool_ = static_cast<zQleObjectPool*>(zQleMemAlloc(sizeof(zQleObjectPool)));
  if (pool_ == nullptr) return kZQOutOfMemory;
  pool_->Initialize();
  return kZQOk;
}

void zQleElementContext::Destroy() {
  while (top_ != nullptr) {
    Node* next = top_->next;
    zQleMemFree(top_);
    top_ = next;
  }
  if (pool_ != nullptr) {
    for (void* r = pool_->getObject(); r != nullptr; r = pool_->getObject()) zQleMemFree(r);
    zQleMemFree(pool_);
    pool_ = nullptr;
  }
}

zQResult zQleElementContext::push(zQleNode* node) {
  // A record comes from the pool first; the heap is used only when the pool is empty.
  auto* r = static_cast<Node*>(pool_->getObject());
  if (r == nullptr) r = static_cast<Node*>(zQleMemAlloc(sizeof(Node)));
  if (r == nullptr) return kZQOutOfMemory;
  r->node = node;
  r->next = top_;
  top_ = r;
  return kZQOk;
}

zQleNode* zQleElementContext::pop() {
  if (top_ == nullptr) return nullptr;
  Node* r = top_;
  top_ = r->next;
  zQleNode* node = r->node;
  // A return of 0 means the pool did not take the record, so it is freed here.
  if (pool_->releaseObject(r) == 0) zQleMemFree(r);
  return node;
}

// ---- builder ----

zQleXMLToD::~zQleXMLToD() {
  Destroy();
}

zQResult zQleXMLToD::Initialize() {
  doc_ = nullptr;
  parent_ = continued_ = text_ = nullptr;
  context_ = nullptr;
  zQResult r = zQleParser::Initialize();
  // Stored texts hold the characters themselves; the writer escapes them again.
  SetResolveEntity(true);
  SetResolveAttributeEntity(true);
  return r;
}

void zQleXMLToD::releaseDocument() {
  if (doc_ != nullptr) {
    doc_->Destroy();
    // The document was built by placement new in core memory, so its destructor runs after Destroy
    // and before its block is freed.
    doc_->~zQleDoc();
    zQleMemFree(doc_);
    doc_ = nullptr;
  }
  if (context_ != nullptr) {
    context_->Destroy();
    zQleMemFree(context_);
    context_ = nullptr;
  }
  parent_ = continued_ = text_ = nullptr;
}

zQResult zQleXMLToD::Reset() {
  zQResult r = zQleParser::Reset();
  if (r != kZQOk) return r;
  releaseDocument();
  void* block = zQleMemAlloc(sizeof(zQleDoc));
  if (block == nullptr) return kZQOutOfMemory;
  doc_ = new (block) zQleDoc();
  if (doc_->init() != kZQOk) {
    releaseDocument();
    return kZQOutOfMemory;
  }
  // sizeHint_ is the value set through SizeHint; GetDocumentFromBuffer sets it to the input
  // length.
  doc_->reserveFor(sizeHint_);
  parent_ = doc_->GetDocRoot();
  context_ = static_cast<zQleElementContext*>(zQleMemAlloc(sizeof(zQleElementContext)));
  if (context_ == nullptr) {
    releaseDocument();
    return kZQOutOfMemory;
  }
  new (context_) zQleElementContext();
  if (context_->Initialize() != kZQOk) {
    zQleMemFree(context_);
    context_ = nullptr;
    releaseDocument();
    return kZQOutOfMemory;
  }
  return kZQOk;
}

zQResult zQleXMLToD::Destroy() {
  zQleParser::Destroy();
  releaseDocument();
  return kZQOk;
}

zQleDoc* zQleXMLToD::TakeDocument() {
  zQleDoc* doc = doc_;
  // Once taken, the document belongs to the caller, and releaseDocument and Destroy no longer
  // touch it.
  doc_ = nullptr;
  return doc;
}

void zQleXMLToD::reportError(zQResult code) {
  if (doc_ != nullptr) doc_->SetStatus(code);
  // Unlike onFatalError, this also records the code as the parse result.
  st_.result = code;
}

void zQleXMLToD::onFatalError(zQResult code) {
  if (doc_ != nullptr) doc_->SetStatus(code);
}

// Called after a store operation refused: its status tells why.
zQResult zQleXMLToD::failed() {
  const zQResult s = doc_->Status();
  // A refusal that left the status at kZQOk is reported as out of memory.
  return s != kZQOk ? s : kZQOutOfMemory;
}

zQResult zQleXMLToD::onStartElement(const char* name, int length, zQleAttrList& attrs, bool empty) {
  // Clearing text_ makes text after the tag start a new text node instead of extending the one
  // before it.
  text_ = nullptr;
  // The tokenizer takes "<" followed by white space, "/" or ">" as a start tag of no name; as a
  // node it could only be written as "</>" or "<>", which no reader takes for an element.
  if (length == 0) return kZQTokenNotAllowed;
  zQleNode* el = doc_->addElement(parent_, name, length, &attrs);
  if (el == nullptr) return failed();
  // An empty tag's element is finished here: nothing is pushed and parent_ stays, so for
  // "<a><b/>x</a>" the x is still a child of a.
  if (empty) return doc_->updateAttribute() == kZQOk ? kZQOk : failed();
  if (context_->push(parent_) != kZQOk) return kZQOutOfMemory;
  parent_ = el;
  return kZQOk;
}

zQResult zQleXMLToD::onEndElement(const char*, int, bool fromEmptyTag) {
  text_ = nullptr;
  if (fromEmptyTag) return kZQOk;
  if (doc_->updateAttribute() != kZQOk) return failed();
  parent_ = context_->pop();
  return kZQOk;
}

zQResult zQleXMLToD::processCharData(const char* text, unsigned int length) {
  if (length == 0) return kZQOk;
  // Text split over chunks, or broken by a predefined reference, lands in one node: "a&amp;b"
  // gives "a", then one appended character, then "b".
  if (text_ != nullptr) {
    return doc_->appendText(text_, text, static_cast<int>(length)) == kZQOk ? kZQOk : failed();
  }
  text_ = doc_->addTextNode(parent_, text, static_cast<int>(length));
  return text_ != nullptr ? kZQOk : failed();
}

zQResult zQleXMLToD::onCharacters(const char* text, int length, int) {
  return processCharData(text, static_cast<unsigned int>(length));
}

zQResult zQleXMLToD::onSkippedText(int type, const char* text, int length) {
  text_ = nullptr;
  // Codes come in pairs: the even one marks a further piece and the odd one after it marks the
  // last, so 5 gives kind 4 with last set.
  const bool last = (type & 1) != 0;  // each kind's last piece has the odd code
  const int kind = last ? type - 1 : type;
  if (kind == kSkipCommentMore) return kZQOk;
  if (continued_ != nullptr) {
    if (doc_->appendText(continued_, text, length) != kZQOk) return failed();
  } else {
    // A PI outside every element goes to document level (null parent), CDATA always goes under
    // parent_, and any other kind becomes a doctype node at document level.
    const bool inRoot = !context_->empty();
    zQleNode* parent = nullptr;
    uint8_t kindByte = kZQKindByteDoctype;
    if (kind == kSkipPIMore) {
      kindByte = kZQKindBytePI;
      parent = inRoot ? parent_ : nullptr;
    } else if (kind == kSkipCdataMore) {
      kindByte = kZQKindByteCdata;
      parent = parent_;
    }
    continued_ = doc_->addSkippedNode(parent, kindByte, text, length);
    if (continued_ == nullptr) return failed();
  }
  if (!last) return kZQOk;
  // The section's text ends before its "]]>", even when the terminator came split over chunks.
  if (kind == kSkipCdataMore && doc_->GetTextLength(continued_) >= kCdataTerminator) {
    doc_->trimText(continued_, kCdataTerminator);
  }
  continued_ = nullptr;
  return kZQOk;
}

zQResult zQleXMLToD::onReference(int kind, const char* text, int length, int) {
  // Predefined references go in as one character of char data, so they join the current text node.
  if (kind >= kEntAmp && kind <= kEntApos) return processCharData(text, 1);
  if (kind == kEntInvalid) return kZQOk;  // the parse ends with the invalid-reference error
  text_ = nullptr;
  const uint8_t flag = kind == kEntCharRef ? kZQFlagAttrs : kZQFlagChildren;
  // An unnamed reference of the other kind builds no node.
  if (kind == kEntOther && length == 0) return kZQOk;
  return doc_->addEntityNode(parent_, flag, text, length) != nullptr ? kZQOk : failed();
}

void zQleXMLToD::saveExtra(zQleThreadContextId& ctx) {
  auto* e = static_cast<Extra*>(zQleMemAlloc(sizeof(Extra)));
  ctx.extra = e;
  if (e == nullptr) return;
  *e = {doc_, parent_, continued_, text_, context_};
  // The builder is left empty so that it can start another parse; if the block cannot be had,
  // ctx.extra is null and the builder keeps its state.
  doc_ = nullptr;
  context_ = nullptr;
  parent_ = continued_ = text_ = nullptr;
}

void zQleXMLToD::restoreExtra(zQleThreadContextId& ctx) {
  auto* e = static_cast<Extra*>(ctx.extra);
  if (e == nullptr) return;
  // Whatever the builder holds now is discarded before the saved state comes back.
  releaseDocument();
  doc_ = e->doc;
  parent_ = e->parent;
  continued_ = e->continued;
  text_ = e->text;
  context_ = e->context;
  zQleMemFree(e);
  ctx.extra = nullptr;
}

void zQleXMLToD::releaseExtra(zQleThreadContextId& ctx) {
  auto* e = static_cast<Extra*>(ctx.extra);
  if (e == nullptr) return;
  if (e->doc != nullptr) {
    e->doc->Destroy();
    e->doc->~zQleDoc();
    zQleMemFree(e->doc);
  }
  if (e->context != nullptr) {
    e->context->Destroy();
    zQleMemFree(e->context);
  }
  zQleMemFree(e);
  ctx.extra = nullptr;
}

// ---- entry points ----

zQResult zQUtils::GetDocumentFromBuffer(const char* text, int length, zQleDoc** out) {
  if (text == nullptr || out == nullptr || length < 0) return kZQInvalidArgument;
  void* block = zQleMemAlloc(sizeof(zQleXMLToD));
  if (block == nullptr) return kZQOutOfMemory;
  auto* builder = new (block) zQleXMLToD();
  *out = nullptr;
  zQResult r = builder->Initialize();
  builder->SizeHint(static_cast<uint32_t>(length));
  if (r == kZQOk) r = builder->Parse(text, length, true);
  if (r == kZQOk) *out = builder->TakeDocument();
  builder->~zQleXMLToD();
  zQleMemFree(block);
  return r;
}

zQResult zQUtils::GetDocument(const char* path, zQleDoc** out) {
  if (path == nullptr || out == nullptr) return kZQInvalidArgument;
  const std::string resolved = platform::ResolvePath(path);
  std::FILE* f = std::fopen(resolved.c_str(), "rb");
  // Every failure here, including a file that cannot be opened, is reported as kZQOutOfMemory.
  if (f == nullptr) return kZQOutOfMemory;
  zQResult r = kZQOutOfMemory;
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  // The size must fit the int length that GetDocumentFromBuffer takes; a short read also fails.
  if (size >= 0 && size < INT32_MAX && std::fseek(f, 0, SEEK_SET) == 0) {
    auto* buffer = static_cast<char*>(zQleMemAlloc(static_cast<unsigned int>(size)));
    if (buffer != nullptr) {
      if (std::fread(buffer, 1, static_cast<size_t>(size), f) == static_cast<size_t>(size)) {
        r = GetDocumentFromBuffer(buffer, static_cast<int>(size), out);
      }
      zQleMemFree(buffer);
    }
  }
  std::fclose(f);
  return r;
}
