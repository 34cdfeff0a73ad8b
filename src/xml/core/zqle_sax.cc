/*
 * Wraps the zQle core parser and attribute list in the low-level SAX classes, and translates each
 * core result through zQResultToResult_t. Core objects are built in blocks from zQleMemAlloc
 * through NewCore and released with DeleteCore, while adapters use plain new and delete. A Parser
 * holds a ParserImpl with the scanner, the current adapter and one parked adapter per
 * saved-context slot. SaveContext moves the current adapter into a slot, and Resume moves it back,
 * deleting the adapter it replaces. Each adapter forwards scanner events to a DocumentHandler and
 * wraps the scanner's attribute list for startElement.
 */
#include "xml/core/zqle_sax.h"

#include <cstring>
#include <new>

#include "xml/core/zqle_mem.h"

namespace quv::zQle {

namespace {

template <typename T>
T* NewCore() {
  void* block = zQleMemAlloc(sizeof(T));
  // When allocation fails the constructor never runs and the caller gets null.
  return block != nullptr ? ::new (block) T : nullptr;
}

template <typename T>
void DeleteCore(T* object) {
  if (object == nullptr) return;
  // The destructor must run before the block is freed; freeing first would leave it running on
  // released memory.
  object->~T();
  zQleMemFree(object);
}

}  // namespace

Object::~Object() = default;

// ---- Attr ----

Attr::Attr() : zQleAttr{} {}

Attr::~Attr() {
  // Terminate releases buffers only when a name or value is set, so destroying a never-initialised
  // Attr does nothing to the core.
  Terminate();
}

int Attr::Initialize() {
  // Buffers from an earlier Initialize are released first so they are not lost.
  if (name != nullptr || value != nullptr) Terminate();
  return zQResultToResult_t(zQleAttr::Initialize());
}

int Attr::Terminate() {
  if (name != nullptr || value != nullptr) Destroy();
  return kResultOk;
}

// ---- AttributeList ----

AttributeListImpl::~AttributeListImpl() {
  // An owned list block goes back without its contents; Terminate releases those first.
  if (!referenced) zQleMemFree(list);
}

AttributeList::AttributeList() {
  impl_ = NewCore<AttributeListImpl>();
  if (impl_ == nullptr) return;
  // If either allocation fails, Initialize and AddAttribute later report kResultNotInitialized
  // instead of touching the list.
  impl_->list = static_cast<zQleAttrList*>(zQleMemAlloc(sizeof(zQleAttrList)));
  if (impl_->list != nullptr) *impl_->list = zQleAttrList{};
}

AttributeList::AttributeList(const zQleAttrList& list) {
  impl_ = NewCore<AttributeListImpl>();
  if (impl_ == nullptr) return;
  impl_->list = const_cast<zQleAttrList*>(&list);
  // A referenced list is neither destroyed by Terminate nor freed by the AttributeListImpl
  // destructor.
  impl_->referenced = true;
}

AttributeList::~AttributeList() {
  // A borrowed handle (ownsImpl_ false) leaves the implementation alone; the adapter's eventList_
  // lives inside the adapter.
  if (ownsImpl_) DeleteCore(impl_);
}

int AttributeList::Initialize() {
  if (impl_ == nullptr || impl_->list == nullptr) return kResultNotInitialized;
  return zQResultToResult_t(impl_->list->Initialize());
}

int AttributeList::Terminate() {
  if (impl_ == nullptr) return kResultOk;
  if (impl_->list == nullptr) return kResultNotInitialized;
  // Only the contents are released here; the owned list block itself goes back in the
  // AttributeListImpl destructor.
  if (!impl_->referenced) impl_->list->Destroy();
  return kResultOk;
}

int AttributeList::GetLength() const {
  return impl_ != nullptr && impl_->list != nullptr ? impl_->list->Length() : 0;
}

const Attr* AttributeList::GetAttribute(int index) const {
  if (impl_ == nullptr || impl_->list == nullptr) return nullptr;
  return static_cast<const Attr*>(impl_->list->GetAttribute(index));
}

const Attr* AttributeList::GetAttribute(const unsigned char* name, int length) const {
  if (impl_ == nullptr || impl_->list == nullptr || name == nullptr || length < 0) return nullptr;
  return static_cast<const Attr*>(
      impl_->list->GetAttribute(reinterpret_cast<const char*>(name), length));
}

int AttributeList::AddAttribute(const unsigned char* name, const unsigned char* value) {
  // A list whose pool is unset counts as not initialised.
  if (impl_ == nullptr || impl_->list == nullptr || impl_->list->pool == nullptr) {
    return kResultNotInitialized;
  }
  return zQResultToResult_t(impl_->list->AddAttribute(reinterpret_cast<const char*>(name),
                                                      reinterpret_cast<const char*>(value)));
}

void AttributeList::Clear() {
  if (impl_ != nullptr && impl_->list != nullptr) impl_->list->Clear();
}

// ---- strncpy_s ----

namespace PF {

int strncpy_s(char* destination, unsigned int size, const char* source, unsigned int count) {
  constexpr unsigned int kWhole = 0xFFFFFFFEu;
  if (destination == nullptr || source == nullptr || size == 0) return -1;
  // Example: size 4, source "hello", count 0xFFFFFFFE gives n = 5, which is cut to 3, so "hel" and
  // a NUL are written.
  size_t n = count == kWhole ? std::strlen(source) : count;
  // size 0 was rejected above because size - 1 would wrap to 0xFFFFFFFF.
  if (n > size - 1) n = size - 1;
  std::memcpy(destination, source, n);
  destination[n] = '\0';
  return 0;
}

}  // namespace PF

namespace SAX {

DocumentHandler::~DocumentHandler() = default;

// ---- adapter ----

int SaxDocumentHnadlerAdapter::startDocument(void* user) {
  return handler_->startDocument(user);
}

int SaxDocumentHnadlerAdapter::startElement(void* user, const char* name, int length,
                                            zQleAttrList& attrs) {
  // eventList_ points at the scanner's list only while the handler runs, and it is cleared
  // afterwards.
  eventList_.list = &attrs;
  eventList_.referenced = true;
  AttributeList wrapper(&eventList_);
  const int r = handler_->startElement(user, name, length, wrapper);
  eventList_.list = nullptr;
  return r;
}

int SaxDocumentHnadlerAdapter::characters(void* user, const char* text, int length) {
  return handler_->characters(user, text, length);
}

int SaxDocumentHnadlerAdapter::endElement(void* user, const char* name, int length) {
  return handler_->endElement(user, name, length);
}

int SaxDocumentHnadlerAdapter::endDocument(void* user) {
  return handler_->endDocument(user);
}

int SaxDocumentHnadlerAdapter::skippedText(void* user, int type, const char* text, int length) {
  return handler_->skippedText(user, type, text, length);
}

int SaxDocumentHnadlerAdapter::entityData(void* user, int type, const char* name, int length) {
  return handler_->entityData(user, type, name, length);
}

// dataType events stop here; the handler's dataType is never called.
int SaxDocumentHnadlerAdapter::dataType(void*, int, const void*, int) {
  return 0;
}

int SaxDocumentHnadlerAdapter::fatalError(void* user, int code) {
  // The handler sees the low-level code, and the scanner always gets 0 back.
  handler_->fatalError(user, zQResultToResult_t(code));
  return 0;
}

int SaxDocumentHnadlerAdapter::characters(void* user, const char* text, int length, int offset) {
  return handler_->characters(user, text, length, offset);
}

// ---- parser ----

Parser::~Parser() {
  Terminate();
}

int Parser::Initialize(const InitParam* param) {
  if (impl_ != nullptr) Terminate();
  int r = IncrementInstanceCount();
  if (r < 0) {
    // The instance was counted all the same; give it back so the core can be set up again.
    DecrementInstanceCount();
    return r;
  }
  ParserImpl* impl = NewCore<ParserImpl>();
  if (impl == nullptr) {
    DecrementInstanceCount();
    return kResultNoMemory;
  }
  // A failed scanner allocation is reported as kResultNotInitialized, not kResultNoMemory.
  impl->scanner = NewCore<zQleXMLParser>();
  if (impl->scanner == nullptr) {
    DeleteCore(impl);
    DecrementInstanceCount();
    return kResultNotInitialized;
  }
  if (param != nullptr) impl->param = *param;
  // impl_ is set before the scanner's Initialize, so Terminate can release everything even if that
  // call fails.
  impl_ = impl;
  return zQResultToResult_t(impl->scanner->Initialize());
}

int Parser::Terminate() {
  if (impl_ == nullptr) return kResultNotInitialized;
  int r = kResultNotInitialized;
  if (impl_->scanner != nullptr) {
    // The result is the scanner's Destroy result, translated; without a scanner it stays
    // kResultNotInitialized.
    r = zQResultToResult_t(impl_->scanner->Destroy());
    DeleteCore(impl_->scanner);
  }
  delete impl_->adapter;
  // Parked adapters belong to their slots, so they are deleted here along with the current
  // adapter.
  for (SaxDocumentHnadlerAdapter* a : impl_->parked) delete a;
  DeleteCore(impl_);
  impl_ = nullptr;
  // This balances the count taken by a successful Initialize.
  DecrementInstanceCount();
  return r;
}

void Parser::setHandler(DocumentHandler* handler, bool positions) {
  // The old adapter is deleted before the scanner is given the new one. A failed nothrow
  // allocation leaves the scanner with no handler.
  delete impl_->adapter;
  impl_->adapter =
      handler != nullptr ? new (std::nothrow) SaxDocumentHnadlerAdapter(handler) : nullptr;
  impl_->scanner->SetHandler(impl_->adapter, positions);
}

void Parser::SetHandler(DocumentHandler* handler) {
  if (impl_ == nullptr || impl_->scanner == nullptr) return;
  setHandler(handler, false);
}

int Parser::SetHandler2(DocumentHandler* handler) {
  if (impl_ == nullptr) return kResultOk;
  if (impl_->scanner == nullptr) return kResultNotInitialized;
  setHandler(handler, true);
  return kResultOk;
}

void Parser::SetUserData(void* user) {
  if (impl_ != nullptr && impl_->scanner != nullptr) impl_->scanner->SetUserData(user);
}

int Parser::Parse(const unsigned char* data, unsigned int length, bool last) {
  if (impl_ == nullptr || impl_->scanner == nullptr) return kResultNotInitialized;
  // The core takes an int length, so longer buffers cannot be passed through.
  if (length > INT32_MAX) return kResultInvalidArgument;
  return zQResultToResult_t(
      impl_->scanner->Parse(reinterpret_cast<const char*>(data), static_cast<int>(length), last));
}

int Parser::Reset() {
  if (impl_ == nullptr || impl_->scanner == nullptr) return kResultNotInitialized;
  return zQResultToResult_t(impl_->scanner->Reset());
}

int Parser::SaveContext() {
  if (impl_ == nullptr || impl_->scanner == nullptr) return -1;
  const int slot = impl_->scanner->SaveContext();
  // A negative slot means nothing was saved, and the current adapter stays in place.
  if (slot >= 0) {
    // The parked context points at the current adapter: the slot takes it over, and the parser
    // goes on without a handler until SetHandler.
    impl_->parked[slot] = impl_->adapter;
    impl_->adapter = nullptr;
  }
  return slot;
}

int Parser::Resume(unsigned int slot) {
  if (impl_ == nullptr || impl_->scanner == nullptr) return kResultNotInitialized;
  // Slots are checked here so that parked[slot] is never indexed out of range.
  if (slot >= zQleParser::kContextSlots) return kResultInvalidArgument;
  if (impl_->scanner->Resume(static_cast<unsigned char>(slot)) != 0) return kResultInvalidArgument;
  // The scanner now calls the parked document's adapter; the one it replaces is no longer used.
  delete impl_->adapter;
  impl_->adapter = impl_->parked[slot];
  impl_->parked[slot] = nullptr;
  return kResultOk;
}

void Parser::SkipIgnorableWhiteSpace(bool on) {
  if (impl_ != nullptr && impl_->scanner != nullptr) impl_->scanner->SkipIgnorableWhiteSpace(on);
}

void Parser::SetResolveEntity(bool on) {
  if (impl_ != nullptr && impl_->scanner != nullptr) impl_->scanner->SetResolveEntity(on);
}

void Parser::SetResolveAttributeEntity(bool on) {
  if (impl_ != nullptr && impl_->scanner != nullptr) impl_->scanner->SetResolveAttributeEntity(on);
}

void Parser::SetMarkupLimit(unsigned int bytes) {
  if (impl_ == nullptr || impl_->scanner == nullptr) return;
  // Example: 3,000,000,000 bytes is clamped to INT32_MAX.
  impl_->scanner->SetMarkupLimit(bytes > INT32_MAX ? INT32_MAX : static_cast<int32_t>(bytes));
}

}  // namespace SAX
}  // namespace quv::zQle
