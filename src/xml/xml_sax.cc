/*
 * Implements the quv::Xml SAX Parser over the core scanner zQleXMLParser. initialize takes a
 * Record, a ParserImplCore and the scanner, in that order, from the Initializer's allocator, and
 * terminate gives them back together with the adapter. setDocumentHandler wraps the user's handler
 * in a SaxDocumentHnadlerAdapter, which the scanner calls. The adapter turns pointer-and-length
 * events into String views, the scanner's attribute list into an AttributeList handle, and core
 * error codes into interface codes. The other methods forward to the scanner only once the parser
 * is initialized, and pass its result through zQResultToResultType.
 */
#include "xml/xml_sax.h"

#include <cstdint>

#include "xml/core/zqle_parser.h"
#include "xml/xml_impl.h"

namespace quv::Xml::Sax {

DocumentHandler::~DocumentHandler() = default;

// Turns the scanner's events into handler calls.
class SaxDocumentHnadlerAdapter : public zQleXMLProcessor, public Object {
 public:
  // eventList_ points at this adapter's own eventImpl_ and is marked as not owning it, so a single
  // member handle serves every start tag.
  SaxDocumentHnadlerAdapter(const Initializer* init, DocumentHandler* handler)
      : Object(init), handler_(handler), eventImpl_(init) {
    eventImpl_.reference = 1;
    eventList_.impl_ = &eventImpl_;
    eventList_.ownsImpl_ = false;
  }

  int startDocument(void* user) override { return handler_->startDocument(user); }
  int startElement(void* user, const char* name, int length, zQleAttrList& attrs) override {
    // The handler sees the scanner's own list, not a copy; the handle is reused for every tag.
    eventImpl_.list = &attrs;
    const String n(name, static_cast<unsigned int>(length));
    const int r = handler_->startElement(user, &n, &eventList_);
    // Cleared after the call so the handle does not point into the scanner's list between events;
    // a handler must not keep attrs past its own call.
    eventImpl_.list = nullptr;
    return r;
  }
  int characters(void* user, const char* text, int length) override {
    const String t(text, static_cast<unsigned int>(length));
    return handler_->characters(user, &t);
  }
  int endElement(void* user, const char* name, int length) override {
    const String n(name, static_cast<unsigned int>(length));
    return handler_->endElement(user, &n);
  }
  int endDocument(void* user) override { return handler_->endDocument(user); }
  int skippedText(void* user, int type, const char* text, int length) override {
    const String t(text, static_cast<unsigned int>(length));
    return handler_->skippedText(user, static_cast<TokenType>(type), &t);
  }
  int entityData(void* user, int type, const char* name, int length) override {
    const String n(name, static_cast<unsigned int>(length));
    return handler_->entityData(user, static_cast<EntityType>(type), &n);
  }
  int dataType(void*, int, const void*, int) override { return 0; }
  int fatalError(void* user, int code) override {
    // The handler sees the translated code, and the scanner always gets 0 back from here.
    handler_->fatalError(user, zQResultToResultType(code));
    return 0;
  }
  int characters(void*, const char*, int, int) override { return 0; }

 private:
  DocumentHandler* handler_;
  AttributeListImpl eventImpl_;
  AttributeList eventList_;
};

// Holds the scanner and the adapter; adapter stays null until a handler is set.
class ParserImplCore : public Object {
 public:
  using Object::Object;
  zQleXMLParser* scanner = nullptr;
  SaxDocumentHnadlerAdapter* adapter = nullptr;
};

Parser::~Parser() {
  if (record_ != nullptr) terminate();
}

// Each allocation failure gives back what was already taken, so kNoMemory leaves nothing behind.
// record_ is set before the scanner's Initialize runs, so the handle counts as initialized even if
// that call reports an error, and terminate then releases it.
int Parser::initialize(const Initializer* init) {
  if (record_ != nullptr) return kAlreadyInitialized;
  if (init == nullptr || !init->isInitialized()) return kNotInitialized;
  auto* record = static_cast<Record*>(init->allocate(sizeof(Record)));
  if (record == nullptr) return kNoMemory;
  ParserImplCore* impl = NewImpl<ParserImplCore>(init, init);
  if (impl == nullptr) {
    init->deallocate(record);
    return kNoMemory;
  }
  impl->scanner = NewImpl<zQleXMLParser>(init);
  if (impl->scanner == nullptr) {
    DeleteImpl(init, impl);
    init->deallocate(record);
    return kNoMemory;
  }
  record->init = init;
  record->impl = impl;
  record_ = record;
  return zQResultToResultType(impl->scanner->Initialize());
}

int Parser::terminate() {
  if (record_ == nullptr) return kNotInitialized;
  const Initializer* init = record_->init;
  ParserImplCore* impl = record_->impl;
  // The adapter goes first, then the scanner is destroyed and freed, then impl and the record; the
  // code returned is that of Destroy.
  DeleteImpl(init, impl->adapter);
  const zQResult r = impl->scanner->Destroy();
  DeleteImpl(init, impl->scanner);
  DeleteImpl(init, impl);
  init->deallocate(record_);
  record_ = nullptr;
  return zQResultToResultType(r);
}

void Parser::setDocumentHandler(DocumentHandler* handler) {
  if (record_ == nullptr) return;
  ParserImplCore* impl = record_->impl;
  // Any earlier adapter is deleted first; with a null handler the scanner is given a null handler
  // and parse then reports kNoHandler.
  DeleteImpl(record_->init, impl->adapter);
  impl->adapter = handler != nullptr
                      ? NewImpl<SaxDocumentHnadlerAdapter>(record_->init, record_->init, handler)
                      : nullptr;
  impl->scanner->SetHandler(impl->adapter, false);
}

void Parser::setUserData(void* user) {
  if (record_ != nullptr) record_->impl->scanner->SetUserData(user);
}

int Parser::parse(const String* chunk, bool last) {
  if (record_ == nullptr) return kNotInitialized;
  // Null, empty and over-INT32_MAX chunks are refused before the scanner sees them, since it takes
  // an int length; a refused chunk leaves the document where it was.
  if (chunk == nullptr || chunk->buffer == nullptr || chunk->length == 0 ||
      chunk->length > INT32_MAX) {
    return kInvalidArgument;
  }
  return zQResultToResultType(
      record_->impl->scanner->Parse(chunk->buffer, static_cast<int>(chunk->length), last));
}

int Parser::reset() {
  if (record_ == nullptr) return kNotInitialized;
  return zQResultToResultType(record_->impl->scanner->Reset());
}

void Parser::setSkipIgnorableWhiteSpace(bool on) {
  if (record_ != nullptr) record_->impl->scanner->SkipIgnorableWhiteSpace(on);
}

void Parser::setMarkupLimit(unsigned bytes) {
  if (record_ != nullptr) {
    // Clamps to the scanner's int32 range: 3000000000 becomes 2147483647.
    record_->impl->scanner->SetMarkupLimit(bytes > INT32_MAX ? INT32_MAX : int32_t(bytes));
  }
}

void Parser::setResolveEntity(bool on) {
  if (record_ == nullptr) return;
  // One switch covers references in content and in attribute values alike.
  record_->impl->scanner->SetResolveEntity(on);
  record_->impl->scanner->SetResolveAttributeEntity(on);
}

}  // namespace quv::Xml::Sax
